// sysfs through its paths: platform devices and drivers, device
// attributes with the one-page rule, binary attributes, groups, plain
// kobjects, attribute polling and module parameters.
#include <gtest/gtest.h>
#include <linux/kernel.h>
#include <linux/device.h>
#include <linux/platform_device.h>
#include <linux/ioport.h>
#include <linux/kobject.h>
#include <linux/sysfs.h>
#include <linux/slab.h>
#include <linux/poll.h>
#include <sim/kernel.h>
#include <sim/mem.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <fcntl.h>

#include <atomic>
#include <string>

namespace {

/* ---- a platform driver and its device ---- */

int probes, removes;
// What toy_probe returns; a negative errno makes the probe fail.
int probe_result;
struct platform_device *probed;
// Belongs to the device, which frees it on a failed probe or on unbinding, so tests may compare it
// with nullptr but not follow it.
void *probe_alloc;

// Allocates before it looks at probe_result, so a failing probe leaves managed memory behind for
// the driver core to release.
int toy_probe(struct platform_device *pdev)
{
	probes++;
	probed = pdev;
	probe_alloc = devm_kzalloc(&pdev->dev, 32, GFP_KERNEL);
	if (probe_result)
		return probe_result;
	// Reached on success only. toy_remove expects this same pointer, which shows that the driver
	// data lasts from probe to remove.
	platform_set_drvdata(pdev, &probes);
	return 0;
}

int toy_remove(struct platform_device *pdev)
{
	removes++;
	EXPECT_EQ(platform_get_drvdata(pdev), &probes);
	return 0;
}

// The driver is matched to a device by name, so .driver.name must equal the "toy" in pdev.name.
struct platform_driver toy_driver = {
	.probe = toy_probe,
	.remove = toy_remove,
	.driver = { .name = "toy" },
};

int released;
// Counts and frees nothing, because the device it is called for is a member of the fixture and not
// a heap object.
void toy_release(struct device *) { released++; }

// The end address is inclusive: 0x8007FFFF - 0x80000000 + 1 gives the size 0x80000. The two
// interrupts let a lookup by index tell 5 from 7.
struct resource toy_res[] = {
	{ .start = 0x80000000, .end = 0x8007FFFF, .name = "toy", .flags = IORESOURCE_MEM },
	{ .start = 5, .end = 5, .name = "toy", .flags = IORESOURCE_IRQ },
	{ .start = 7, .end = 7, .name = "toy", .flags = IORESOURCE_IRQ },
};

// Prepares a device but does not register it, and has no TearDown: a test that registers pdev must
// also take it away again, since the driver core keeps pointers into the fixture.
class Platform : public ::testing::Test {
protected:
	void SetUp() override
	{
		probes = removes = released = 0;
		probe_result = 0;
		probed = nullptr;
		// pdev has no initializer, so without this the core would read indeterminate fields.
		memset(&pdev, 0, sizeof(pdev));
		pdev.name = "toy";
		// With id -1 the directory is plain "toy"; an id of 3 gives "toy.3", as in
		// AllocatedDevicesAndFailures.
		pdev.id = -1;
		pdev.resource = toy_res;
		pdev.num_resources = ARRAY_SIZE(toy_res);
		pdev.dev.release = toy_release;
	}
	struct platform_device pdev;
};

TEST_F(Platform, DriverBindsDeviceEitherOrder)
{
	ASSERT_EQ(platform_device_register(&pdev), 0);
	EXPECT_TRUE(sim::exists("/sys/devices/platform/toy"));
	EXPECT_EQ(sim::readlink("/sys/bus/platform/devices/toy"), "/sys/devices/platform/toy");
	EXPECT_EQ(sim::cat("/sys/devices/platform/toy/modalias"), "platform:toy\n");
	// Registering a device without a matching driver succeeds and leaves it unbound.
	EXPECT_EQ(probes, 0);
	ASSERT_EQ(platform_driver_register(&toy_driver), 0);
	EXPECT_EQ(probes, 1);
	EXPECT_EQ(probed, &pdev);
	EXPECT_EQ(sim::readlink("/sys/devices/platform/toy/driver"), "/sys/bus/platform/drivers/toy");
	// The link inside the driver's directory carries the device's name; here both are "toy".
	EXPECT_EQ(sim::readlink("/sys/bus/platform/drivers/toy/toy"), "/sys/devices/platform/toy");
	EXPECT_EQ(platform_driver_register(&toy_driver), -EBUSY) << "one driver of a name per bus";

	struct resource *mem = platform_get_resource(&pdev, IORESOURCE_MEM, 0);
	ASSERT_NE(mem, nullptr);
	EXPECT_EQ(resource_size(mem), 0x80000u);
	EXPECT_EQ(platform_get_irq(&pdev, 1), 7);
	// There are two interrupt resources, with indexes 0 and 1, so index 2 finds none.
	EXPECT_EQ(platform_get_irq(&pdev, 2), -ENXIO);

	// Unregistering a bound device runs the driver's remove first and, with the last reference
	// gone, the release function.
	platform_device_unregister(&pdev);
	EXPECT_EQ(removes, 1);
	EXPECT_EQ(released, 1);
	EXPECT_FALSE(sim::exists("/sys/devices/platform/toy"));
	EXPECT_FALSE(sim::exists("/sys/bus/platform/drivers/toy/toy"));

	/* the driver first, then the device */
	memset(&pdev.dev, 0, sizeof(pdev.dev));
	// Registering the same structure again needs a fresh struct device, and clearing it wiped the
	// release pointer too.
	pdev.dev.release = toy_release;
	ASSERT_EQ(platform_device_register(&pdev), 0);
	EXPECT_EQ(probes, 2);
	// Removing the driver unbinds the device but leaves it registered, so remove runs a second
	// time and the "driver" link goes.
	platform_driver_unregister(&toy_driver);
	EXPECT_EQ(removes, 2);
	EXPECT_FALSE(sim::exists("/sys/bus/platform/drivers/toy"));
	EXPECT_FALSE(sim::exists("/sys/devices/platform/toy/driver"));
	platform_device_unregister(&pdev);
}

TEST_F(Platform, FailedProbeLeavesDeviceUnboundAndReleasesResources)
{
	// Done before the snapshot, so that whatever this lookup sets up is not counted as a leak.
	ASSERT_TRUE(sim::exists("/sys/devices/platform"));
	auto snap = sim::mem_snapshot();
	probe_result = -EIO;
	ASSERT_EQ(platform_device_register(&pdev), 0);
	// A failed probe is not a failed registration: both calls return 0, and the error is seen only
	// in the log and in the unbound device.
	ASSERT_EQ(platform_driver_register(&toy_driver), 0);
	EXPECT_EQ(probes, 1);
	EXPECT_NE(probe_alloc, nullptr);
	EXPECT_EQ(pdev.dev.driver, nullptr);
	EXPECT_FALSE(sim::exists("/sys/devices/platform/toy/driver"));
	// The 5 is EIO, from the value put into probe_result.
	EXPECT_TRUE(sim::log_contains("toy: probe of toy failed with error -5"));
	platform_driver_unregister(&toy_driver);
	// remove is the counterpart of a successful probe, so it must not run for a device that never
	// bound.
	EXPECT_EQ(removes, 0);
	platform_device_unregister(&pdev);
	// Taken after driver and device are both gone. The 32 bytes from toy_probe would be listed
	// here if the failed probe had not released them.
	EXPECT_TRUE(sim::mem_leaks_since(snap).empty()) << sim::mem_describe(sim::mem_leaks_since(snap));
}

TEST_F(Platform, AllocatedDevicesAndFailures)
{
	struct platform_device *p = platform_device_alloc("toy", 3);
	ASSERT_NE(p, nullptr);
	// The count of 1 takes the memory resource and leaves the two interrupts out.
	ASSERT_EQ(platform_device_add_resources(p, toy_res, 1), 0);
	ASSERT_EQ(platform_device_add(p), 0);
	EXPECT_TRUE(sim::exists("/sys/devices/platform/toy.3"));
	/* a second device of the same name and id */
	struct platform_device *q = platform_device_alloc("toy", 3);
	EXPECT_EQ(platform_device_add(q), -EEXIST);
	// The name clash is reported twice, as -EEXIST and as a recorded warning. The warning was
	// provoked on purpose and is cleared before the test goes on.
	EXPECT_EQ(sim::faults().warns, 1);
	sim::faults_clear();
	// q was allocated but never added, so its reference is dropped with a put; unregistering is
	// for devices that were added.
	platform_device_put(q);
	// platform_device_register passes through the add step, so a failure armed for
	// platform_device_add reaches it.
	sim::vfs_fail("platform_device_add", -ENOMEM);
	EXPECT_EQ(platform_device_register(&pdev), -ENOMEM);
	EXPECT_FALSE(sim::exists("/sys/devices/platform/toy"));
	put_device(&pdev.dev); /* what its owner does after a failed register */
	EXPECT_EQ(released, 1);
	platform_device_unregister(p);
	EXPECT_FALSE(sim::exists("/sys/devices/platform/toy.3"));
}

TEST_F(Platform, StaticDeviceWithoutReleaseIsAFault)
{
	// Without a release function nobody can tell when the structure may be reused; the core warns
	// about it when the last reference goes, not at registration.
	pdev.dev.release = nullptr;
	ASSERT_EQ(platform_device_register(&pdev), 0);
	platform_device_unregister(&pdev);
	EXPECT_EQ(sim::faults().warns, 1);
	EXPECT_TRUE(sim::log_contains("Device 'toy' does not have a release() function"));
	sim::faults_clear();
}

/* ---- device attributes ---- */

char stored[8192];
// The count handed to reg_store, without the terminator that is copied along with the data.
size_t stored_len;
int stored_calls;
// What big_show claims to have written. It may exceed a page, though the bytes really written may
// not.
ssize_t show_len;

ssize_t reg_show(struct device *, struct device_attribute *, char *buf)
{
	return sprintf(buf, "cp_status: %08X\n", 0x12AB34CDu);
}

// Copies count + 1 bytes to take the terminator along. With at most 4095 bytes per store that is
// 4096, well within stored.
ssize_t reg_store(struct device *, struct device_attribute *, const char *buf, size_t count)
{
	stored_calls++;
	stored_len = count;
	memcpy(stored, buf, count + 1); /* the page is NUL-terminated */
	return count;
}

/* fills show_len bytes (of at most one page) */
ssize_t big_show(struct device *, struct device_attribute *, char *buf)
{
	// Limits the filling, not the return value, so a test can have show claim too much without
	// writing past the page.
	size_t n = show_len < (ssize_t)PAGE_SIZE ? (size_t)show_len : PAGE_SIZE;
	memset(buf, 'x', n);
	return show_len;
}

ssize_t fail_show(struct device *, struct device_attribute *, char *)
{
	return -EIO;
}

// Each DEVICE_ATTR defines a variable named dev_attr_ plus the attribute's name, which the fixture
// and the groups below refer to.
DEVICE_ATTR(reg_cp_status, 0644, reg_show, reg_store);
DEVICE_ATTR(reg_cp_version, 0444, reg_show, nullptr);
DEVICE_ATTR(big, 0444, big_show, nullptr);
DEVICE_ATTR(broken, 0444, fail_show, nullptr);

// Adds a registered device with four attribute files to Platform. No driver is involved: the files
// belong to the device itself.
class Attributes : public Platform {
protected:
	void SetUp() override
	{
		// Has to come first: it clears pdev and sets the release function, which registration and
		// TearDown rely on.
		Platform::SetUp();
		stored_calls = 0;
		stored_len = 0;
		ASSERT_EQ(platform_device_register(&pdev), 0);
		for (auto *a : {&dev_attr_reg_cp_status, &dev_attr_reg_cp_version, &dev_attr_big, &dev_attr_broken})
			ASSERT_EQ(device_create_file(&pdev.dev, a), 0);
	}
	void TearDown() override
	{
		// Some tests end with a descriptor still open on an attribute. Closing them before the
		// device goes keeps an open file from outliving it.
		sim::close_all_fds();
		platform_device_unregister(&pdev);
		EXPECT_EQ(released, 1);
	}
};

TEST_F(Attributes, ShowAndStoreThroughTheirPaths)
{
	const std::string d = "/sys/devices/platform/toy/";
	EXPECT_EQ(sim::cat(d + "reg_cp_status"), "cp_status: 12AB34CD\n");
	// The store sees the text as written: the newline is neither stripped nor added.
	EXPECT_EQ(sim::write_file(d + "reg_cp_status", "ff\n"), 3);
	EXPECT_EQ(stored_calls, 1);
	EXPECT_EQ(std::string(stored, stored_len), "ff\n");
	sim::Stat st;
	ASSERT_EQ(sim::stat(d + "reg_cp_version", &st), 0);
	EXPECT_EQ(st.mode, 0444u);
	/* a file without store cannot be opened for writing, not even by root */
	EXPECT_EQ(sim::write_file(d + "reg_cp_version", "1"), -EACCES);
	EXPECT_EQ(sim::write_file(d + "missing", "1"), -ENOENT);
	std::string s;
	// An error returned by show becomes the result of the read.
	EXPECT_EQ(sim::read_file(d + "broken", &s), -EIO);
	/* a writable file for the owner only */
	struct task_struct *p = sim::process_create("user", false);
	sim::ActAs as(p);
	EXPECT_EQ(sim::cat(d + "reg_cp_status"), "cp_status: 12AB34CD\n");
	EXPECT_EQ(sim::write_file(d + "reg_cp_status", "1"), -EACCES);
}

TEST_F(Attributes, OnePageRule)
{
	const std::string f = "/sys/devices/platform/toy/big";
	// The longest text that passes uncut: one page less the byte for the terminator.
	show_len = 4095;
	EXPECT_EQ(sim::cat(f).size(), 4095u);
	/* a show that claims a whole page or more is cut to 4095 bytes */
	show_len = 4096;
	sim::log_clear();
	EXPECT_EQ(sim::cat(f).size(), 4095u);
	EXPECT_TRUE(sim::log_contains("returned bad count"));
	/* a store gets at most 4095 bytes, terminated */
	std::string big(6000, 'a');
	// The result tells the writer how much was taken, 4095 of 6000 bytes; the rest would need
	// another write.
	EXPECT_EQ(sim::write_file("/sys/devices/platform/toy/reg_cp_status", big), 4095);
	EXPECT_EQ(stored_len, 4095u);
	EXPECT_EQ(stored[4095], '\0');
	/* read in pieces: one show, served at the position */
	show_len = 3000;
	int fd = sim::sys_open(f, O_RDONLY);
	ASSERT_GE(fd, 0);
	std::string part;
	EXPECT_EQ(sim::read_some(fd, &part, 1000), 1000);
	// Of the 3000 bytes 1000 are already read, so a request for 5000 gets the remaining 2000, and
	// the next one gets 0.
	EXPECT_EQ(sim::read_some(fd, &part, 5000), 2000);
	EXPECT_EQ(sim::read_some(fd, &part, 5000), 0);
	EXPECT_EQ(sim::sys_lseek(fd, 0, SEEK_SET), 0);
	// Changed after the seek, so the 10 bytes below can come only from a new call of big_show and
	// not from the 3000 bytes kept from the first.
	show_len = 10;
	EXPECT_EQ(sim::read_some(fd, &part, 5000), 10) << "reading from the start shows again";
}

TEST_F(Attributes, RemovedWhileOpen)
{
	int fd = sim::sys_open("/sys/devices/platform/toy/reg_cp_status", O_RDWR);
	ASSERT_GE(fd, 0);
	device_remove_file(&pdev.dev, &dev_attr_reg_cp_status);
	EXPECT_FALSE(sim::exists("/sys/devices/platform/toy/reg_cp_status"));
	std::string s;
	// The open descriptor stays valid as a number, but it no longer leads to the attribute: reads
	// and writes fail and reg_store is not called.
	EXPECT_EQ(sim::read_some(fd, &s, 100), -ENODEV);
	EXPECT_EQ(sim::write_some(fd, "1"), -ENODEV);
	EXPECT_EQ(stored_calls, 0);
	/* the name is free again */
	EXPECT_EQ(device_create_file(&pdev.dev, &dev_attr_reg_cp_status), 0);
	EXPECT_EQ(device_create_file(&pdev.dev, &dev_attr_reg_cp_status), -EEXIST);
	// The refused duplicate is an expected fault, so its record is dropped before the next step.
	sim::faults_clear();
	sim::vfs_fail("device_create_file", -ENOMEM);
	// The name has to be free here, or the create below could fail with -EEXIST instead of the
	// armed -ENOMEM.
	device_remove_file(&pdev.dev, &dev_attr_reg_cp_status);
	EXPECT_EQ(device_create_file(&pdev.dev, &dev_attr_reg_cp_status), -ENOMEM);
	EXPECT_FALSE(sim::exists("/sys/devices/platform/toy/reg_cp_status"));
}

/* A "remove" file: writing it takes the device away, the file with it. */
ssize_t remove_store(struct device *dev, struct device_attribute *, const char *, size_t count)
{
	// Runs inside a store on the very file it removes, so removal must not wait for this call to
	// end. Afterwards dev may be gone; just count, a plain value, is still used.
	platform_device_unregister(to_platform_device(dev));
	return count;
}
// Write-only for the owner, which fits an attribute without a show function.
DEVICE_ATTR(remove, 0200, nullptr, remove_store);

TEST_F(Platform, AttributeThatRemovesItsDevice)
{
	ASSERT_EQ(platform_device_register(&pdev), 0);
	ASSERT_EQ(device_create_file(&pdev.dev, &dev_attr_remove), 0);
	// The writer still gets its byte count, although file and device have vanished by the time the
	// write returns.
	EXPECT_EQ(sim::write_file("/sys/devices/platform/toy/remove", "1"), 1);
	EXPECT_EQ(released, 1);
	EXPECT_FALSE(sim::exists("/sys/devices/platform/toy"));
}

TEST_F(Platform, ClassDeviceBelowAPlatformDevice)
{
	ASSERT_EQ(platform_device_register(&pdev), 0);
	struct class_ *cls = class_create(THIS_MODULE, "tulvane");
	ASSERT_FALSE(IS_ERR(cls));
	// The parent is not a class device, so a directory named after the class is put between them.
	// Class and device share a name here, hence "tulvane/tulvane" in the paths below.
	struct device *d = device_create(cls, &pdev.dev, MKDEV(240, 1), nullptr, "tulvane");
	ASSERT_FALSE(IS_ERR(d));
	EXPECT_TRUE(sim::exists("/sys/devices/platform/toy/tulvane/tulvane/dev"));
	EXPECT_EQ(sim::readlink("/sys/dev/char/240:1"), "/sys/devices/platform/toy/tulvane/tulvane");
	EXPECT_EQ(sim::readlink("/sys/devices/platform/toy/tulvane/tulvane/device"), "/sys/devices/platform/toy");
	// The device is found again by its number, so this must be the same MKDEV pair as at creation.
	// The class is destroyed after its device.
	device_destroy(cls, MKDEV(240, 1));
	EXPECT_FALSE(sim::exists("/sys/devices/platform/toy/tulvane")) << "the class directory goes with its last device";
	class_destroy(cls);
	platform_device_unregister(&pdev);
	EXPECT_EQ(released, 1);
}

/* ---- binary attributes ---- */

char eeprom[8192];

// Copies without a check of its own and relies on the caller to keep off + count within the
// attribute's size. BinaryFileBoundedBySize tests that clipping.
ssize_t ee_read(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
	memcpy(buf, eeprom + off, count);
	return count;
}

ssize_t ee_write(struct file *, struct kobject *, struct bin_attribute *, char *buf, loff_t off, size_t count)
{
	memcpy(eeprom + off, buf, count);
	return count;
}

// .size is both the file size that stat reports and the limit to which reads and writes are
// clipped.
struct bin_attribute ee_attr = {
	.attr = { .name = "eeprom", .mode = 0644 },
	.size = sizeof(eeprom),
	.read = ee_read,
	.write = ee_write,
};

TEST_F(Attributes, BinaryFileBoundedBySize)
{
	// Steps of 7 give 256 different byte values before the pattern repeats, so data shifted by
	// fewer than 256 bytes would fail the comparison.
	for (size_t i = 0; i < sizeof(eeprom); i++)
		eeprom[i] = (char)(i * 7);
	ASSERT_EQ(sysfs_create_bin_file(&pdev.dev.kobj, &ee_attr), 0);
	const std::string f = "/sys/devices/platform/toy/eeprom";
	sim::Stat st;
	ASSERT_EQ(sim::stat(f, &st), 0);
	EXPECT_EQ(st.size, 8192);
	std::string all;
	// Gathers the file over several reads, since a single call yields one page at most.
	ASSERT_EQ(sim::read_file(f, &all), 0);
	ASSERT_EQ(all.size(), 8192u);
	EXPECT_EQ(memcmp(all.data(), eeprom, 8192), 0);

	int fd = sim::sys_open(f, O_RDWR);
	ASSERT_GE(fd, 0);
	uint32_t buf = sim::user_map(3 * 4096);
	EXPECT_EQ(sim::sys_pread(fd, buf, 3 * 4096, 0), 4096) << "one page per call";
	// From 8150 to the end at 8192 there are 42 bytes; a read that starts at the end gets 0.
	EXPECT_EQ(sim::sys_pread(fd, buf, 100, 8150), 42);
	EXPECT_EQ(sim::sys_pread(fd, buf, 100, 8192), 0);
	// Two bytes before the end, so that a write of four has room for half of them.
	EXPECT_EQ(sim::sys_lseek(fd, -2, SEEK_END), 8190);
	EXPECT_EQ(sim::write_some(fd, "ABCD"), 2) << "writes stop at the end";
	EXPECT_EQ(eeprom[8190], 'A');
	EXPECT_EQ(eeprom[8191], 'B');
	sim::sys_close(fd);
	sysfs_remove_bin_file(&pdev.dev.kobj, &ee_attr);
	EXPECT_FALSE(sim::exists(f));
}

/* ---- groups and plain kobjects ---- */

umode_t hide_version(struct kobject *, struct attribute *a, int)
{
	// A mode of 0 keeps the file from being created; any other value becomes its mode.
	return a == &dev_attr_reg_cp_version.attr ? 0 : a->mode;
}

// The null pointer ends the list. Both groups share it, so they differ just in directory and
// visibility.
struct attribute *cp_attrs[] = { &dev_attr_reg_cp_status.attr, &dev_attr_reg_cp_version.attr, nullptr };
struct attribute_group named_group = { .name = "cp", .is_visible = hide_version, .attrs = cp_attrs };
struct attribute_group plain_group = { .attrs = cp_attrs };

TEST_F(Platform, GroupsNamedAndPlain)
{
	ASSERT_EQ(platform_device_register(&pdev), 0);
	// .name puts the files into a subdirectory "cp". The plain group below puts the same
	// attributes straight into the device's directory, so the two do not collide.
	ASSERT_EQ(sysfs_create_group(&pdev.dev.kobj, &named_group), 0);
	EXPECT_TRUE(sim::exists("/sys/devices/platform/toy/cp/reg_cp_status"));
	EXPECT_FALSE(sim::exists("/sys/devices/platform/toy/cp/reg_cp_version"));
	EXPECT_EQ(sim::cat("/sys/devices/platform/toy/cp/reg_cp_status"), "cp_status: 12AB34CD\n");
	ASSERT_EQ(sysfs_create_group(&pdev.dev.kobj, &plain_group), 0);
	EXPECT_TRUE(sim::exists("/sys/devices/platform/toy/reg_cp_version"));
	/* a group that collides undoes what it made */
	EXPECT_EQ(sysfs_create_group(&pdev.dev.kobj, &plain_group), -EEXIST);
	sim::faults_clear();
	// The undo covers what the failed call made itself; files from the earlier, successful call
	// must survive it.
	EXPECT_TRUE(sim::exists("/sys/devices/platform/toy/reg_cp_status"));
	sysfs_remove_group(&pdev.dev.kobj, &plain_group);
	EXPECT_FALSE(sim::exists("/sys/devices/platform/toy/reg_cp_status"));
	sysfs_remove_group(&pdev.dev.kobj, &named_group);
	EXPECT_FALSE(sim::exists("/sys/devices/platform/toy/cp"));
	// The named group was removed just before, so the name is free and the error can come only
	// from the armed failure.
	sim::vfs_fail("sysfs_create_group", -ENOMEM);
	EXPECT_EQ(sysfs_create_group(&pdev.dev.kobj, &named_group), -ENOMEM);
	EXPECT_FALSE(sim::exists("/sys/devices/platform/toy/cp"));
	platform_device_unregister(&pdev);
}

// Keeps its value between tests, so the first read of "di is 8" holds only as long as no earlier
// test has stored another number.
int knob = 8;
ssize_t knob_show(struct kobject *, struct kobj_attribute *, char *buf)
{
	return sprintf(buf, "di is %d\n", knob);
}
ssize_t knob_store(struct kobject *, struct kobj_attribute *, const char *buf, size_t count)
{
	int v;
	// Text that is no number, or one outside 0 to 32, is ignored without an error. Writing "40"
	// therefore returns 2 while knob stays at 11.
	if (sscanf(buf, "%d", &v) == 1 && v >= 0 && v <= 32)
		knob = v;
	return count;
}
struct kobj_attribute knob_attr = __ATTR(vpkt_set_rx_di, 0644, knob_show, knob_store);

TEST(Kobjects, DirectoriesUnderTheClassNumberDirectory)
{
	struct class_ *cls = class_create(THIS_MODULE, "pakvo");
	ASSERT_FALSE(IS_ERR(cls));
	// The class's dev_kobj stands for /sys/dev/char, so a kobject created below it appears there
	// beside the device number links.
	struct kobject *top = kobject_create_and_add("vpktdrv", cls->dev_kobj);
	ASSERT_NE(top, nullptr);
	struct kobject *asic = kobject_create_and_add("asic0", top);
	ASSERT_NE(asic, nullptr);
	ASSERT_EQ(sysfs_create_file(top, &knob_attr.attr), 0);
	EXPECT_TRUE(sim::exists("/sys/dev/char/vpktdrv/asic0"));
	EXPECT_EQ(sim::cat("/sys/dev/char/vpktdrv/vpkt_set_rx_di"), "di is 8\n");
	EXPECT_EQ(sim::write_file("/sys/dev/char/vpktdrv/vpkt_set_rx_di", "11"), 2);
	EXPECT_EQ(knob, 11);
	EXPECT_EQ(sim::write_file("/sys/dev/char/vpktdrv/vpkt_set_rx_di", "40"), 2);
	EXPECT_EQ(knob, 11);
	// The path is relative to the sysfs mount, without "/sys". The string is allocated for the
	// caller, who frees it.
	char *path = kobject_get_path(asic, GFP_KERNEL);
	EXPECT_STREQ(path, "/dev/char/vpktdrv/asic0");
	kfree(path);
	// The child goes before its parent, and each put drops the reference from creation, which
	// takes the directory away.
	kobject_put(asic);
	EXPECT_FALSE(sim::exists("/sys/dev/char/vpktdrv/asic0"));
	kobject_put(top);
	EXPECT_FALSE(sim::exists("/sys/dev/char/vpktdrv"));
	class_destroy(cls);
	sim::vfs_fail("kobject_create_and_add", -ENOMEM);
	EXPECT_EQ(kobject_create_and_add("vpktdrv", nullptr), nullptr);
}

TEST(Kobjects, NotifyWakesPollers)
{
	struct kobject *k = kobject_create_and_add("notifier", kernel_kobj);
	ASSERT_NE(k, nullptr);
	ASSERT_EQ(sysfs_create_file(k, &knob_attr.attr), 0);
	int fd = sim::sys_open("/sys/kernel/notifier/vpkt_set_rx_di", O_RDONLY);
	ASSERT_GE(fd, 0);
	std::string s;
	// Polling reports changes since the last read, so the file has to be read once before waiting
	// makes sense.
	ASSERT_GT(sim::read_some(fd, &s, 100), 0);
	EXPECT_EQ(sim::poll_fd(fd, POLLPRI, 0), 0);
	// A value that poll does not return, so the check after settle can tell "still waiting" from a
	// result.
	std::atomic<int> got{-1000};
	sim::ProcessThread t(sim::test_process(), [&] { got = sim::poll_fd(fd, POLLPRI, -1); });
	sim::settle();
	EXPECT_EQ(got.load(), -1000);
	// The null second argument means that the attribute lies directly in the kobject's directory
	// and not in a group.
	sysfs_notify(k, nullptr, "vpkt_set_rx_di");
	t.join();
	EXPECT_EQ(got.load(), POLLPRI | POLLERR);
	/* read again: quiet until the next notification */
	sim::sys_lseek(fd, 0, SEEK_SET);
	ASSERT_GT(sim::read_some(fd, &s, 100), 0);
	EXPECT_EQ(sim::poll_fd(fd, POLLPRI, 0), 0);
	sim::sys_close(fd);
	kobject_put(k);
}

/* ---- module parameters ---- */

TEST(ModuleParams, ShownOnlyWithPermission)
{
	ASSERT_EQ(sim::insmod("test_vfsmod", "level=4 hidden=6"), 0);
	const std::string d = "/sys/module/test_vfsmod/parameters/";
	auto names = sim::list_dir(d);
	// "hidden" was set at load time like "level", but it gets no file.
	EXPECT_EQ(names, (std::vector<std::string>{"fixed", "level"}));
	sim::Stat st;
	ASSERT_EQ(sim::stat(d + "level", &st), 0);
	EXPECT_EQ(st.mode, 0644u);
	EXPECT_EQ(sim::cat(d + "level"), "4\n");
	EXPECT_EQ(sim::write_file(d + "level", "7\n"), 2);
	// The write goes straight to the module's own variable, whose name differs from that of the
	// parameter.
	EXPECT_EQ(*(int *)sim::module_symbol("test_vfsmod", "vfsmod_level"), 7);
	EXPECT_EQ(sim::cat(d + "level"), "7\n");
	// A refused value gives an error here, unlike knob_store, which drops it silently.
	EXPECT_EQ(sim::write_file(d + "level", "seven"), -EINVAL);
	EXPECT_EQ(sim::cat(d + "fixed"), "9\n");
	EXPECT_EQ(sim::write_file(d + "fixed", "1"), -EACCES);
	EXPECT_FALSE(sim::exists(d + "hidden"));
	{
		// The inner block limits how long the test acts as this process, so that rmmod below runs
		// with the test's own rights again.
		struct task_struct *p = sim::process_create("user", false);
		sim::ActAs as(p);
		EXPECT_EQ(sim::cat(d + "level"), "7\n");
		EXPECT_EQ(sim::write_file(d + "level", "1"), -EACCES);
	}
	ASSERT_EQ(sim::rmmod("test_vfsmod"), 0);
	EXPECT_FALSE(sim::exists("/sys/module/test_vfsmod"));

	/* a module whose parameters are all hidden has no parameters directory */
	ASSERT_EQ(sim::insmod("test_failinit", "fail_with=0"), 0);
	EXPECT_TRUE(sim::exists("/sys/module/test_failinit"));
	EXPECT_FALSE(sim::exists("/sys/module/test_failinit/parameters"));
	ASSERT_EQ(sim::rmmod("test_failinit"), 0);
	/* a failed load leaves nothing */
	EXPECT_EQ(sim::insmod("test_failinit"), -ENODEV);
	EXPECT_FALSE(sim::exists("/sys/module/test_failinit"));
	ASSERT_EQ(sim::insmod("test_provider"), 0);
	// Loaded without arguments, so this is the value the module starts with.
	EXPECT_EQ(sim::cat("/sys/module/test_provider/parameters/provider_level"), "3\n");
	sim::rmmod("test_provider");
}

} // namespace

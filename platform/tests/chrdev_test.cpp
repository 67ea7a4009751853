// Misc devices and device classes: nodes, their numbers and modes, the
// sysfs entries of class devices, failures of class and node creation,
// and the module a file keeps loaded.
#include <gtest/gtest.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/miscdevice.h>
#include <linux/uaccess.h>
#include <sim/kernel.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <fcntl.h>

#include <string>

namespace {

// Registers misc devices, cdevs with their classes, and a test module, then checks the nodes,
// links and error codes through simulated system calls. The misc and cdev tests share rec_fops;
// its open handler records what it was given in globals that the Misc fixture resets before each
// test. Failures are injected with sim::vfs_fail just before the call that should meet them.
// devfs_create and devfs_destroy work as a pair: destroy is also called after a failed create, and
// undoes whatever was made by then.
struct miscdevice *opened_with;
int misc_opens;

int rec_open(struct inode *, struct file *file)
{
	// The misc core stores the registered struct in private_data before it calls the driver's
	// open, and the Misc tests rely on that. The tests on a plain cdev do not read the value.
	opened_with = static_cast<struct miscdevice *>(file->private_data);
	misc_opens++;
	return 0;
}

/* Copies a u32 from the user, returns it plus one through the same buffer. */
long rec_ioctl(struct file *, unsigned int cmd, unsigned long arg)
{
	// With direction read/write, size 4, type 'z' (0x7A) and number 216 (0xD8) this is 0xC0047AD8,
	// the literal the tests pass. Another command is refused before arg is touched.
	if (cmd != _IOWR('z', 216, u32))
		return -ENOTTY;
	u32 v;
	// A non-zero result means the user address could not be read, so v is not used.
	if (get_user(v, (u32 __user *)arg))
		return -EFAULT;
	return put_user(v + 1, (u32 __user *)arg);
}

const struct file_operations rec_fops = {
	.owner = nullptr,
	.unlocked_ioctl = rec_ioctl,
	.open = rec_open,
};

class Misc : public ::testing::Test {
protected:
	void SetUp() override
	{
		opened_with = nullptr;
		misc_opens = 0;
	}
	// Closes files a test left open, for instance when an ASSERT ended it early, so that they do
	// not reach into the next test.
	void TearDown() override { sim::close_all_fds(); }
	struct miscdevice make(const char *name, int minor)
	{
		// Zeroing leaves mode and nodename unset, which gives a 0600 node named after the device.
		// Registration links the struct itself, so a test registers its own local and must
		// deregister it before that goes out of scope.
		struct miscdevice m = {};
		m.minor = minor;
		m.name = name;
		m.fops = &rec_fops;
		return m;
	}
};

TEST_F(Misc, FixedMinorNodeAndSysfs)
{
	struct miscdevice cpld = make("cpld", 13);
	ASSERT_EQ(misc_register(&cpld), 0);
	sim::Stat st;
	ASSERT_EQ(sim::stat("/dev/cpld", &st), 0);
	EXPECT_EQ(st.type, 'c');
	EXPECT_EQ(st.major, 10u);
	EXPECT_EQ(st.minor, 13u);
	EXPECT_EQ(st.mode, 0600u);
	EXPECT_EQ(sim::readlink("/sys/class/misc/cpld"), "/sys/devices/virtual/misc/cpld");
	EXPECT_EQ(sim::readlink("/sys/dev/char/10:13"), "/sys/devices/virtual/misc/cpld");
	EXPECT_EQ(sim::cat("/sys/class/misc/cpld/dev"), "10:13\n");
	EXPECT_EQ(sim::readlink("/sys/devices/virtual/misc/cpld/subsystem"), "/sys/class/misc");
	// Attributes and callbacks that get only the struct device find the miscdevice this way.
	EXPECT_EQ(dev_get_drvdata(cpld.this_device), &cpld);

	/* the minor is taken */
	struct miscdevice twin = make("twin", 13);
	// The clash is on the minor alone, as the names differ. The refused call must leave no node
	// behind.
	EXPECT_EQ(misc_register(&twin), -EBUSY);
	EXPECT_FALSE(sim::exists("/dev/twin"));

	EXPECT_EQ(misc_deregister(&cpld), 0);
	EXPECT_FALSE(sim::exists("/dev/cpld"));
	EXPECT_FALSE(sim::exists("/sys/class/misc/cpld"));
	EXPECT_FALSE(sim::exists("/sys/dev/char/10:13"));
	EXPECT_FALSE(sim::exists("/sys/devices/virtual/misc/cpld"));
	/* the number is free again */
	EXPECT_EQ(misc_register(&twin), 0);
	EXPECT_EQ(misc_deregister(&twin), 0);
	// twin is no longer registered, so a second removal is refused with a warning. That warning is
	// expected and has to be cleared, or the test main would count this test as faulty.
	EXPECT_EQ(misc_deregister(&twin), -EINVAL);
	EXPECT_EQ(sim::faults().warns, 1);
	sim::faults_clear();
}

TEST_F(Misc, OpenGivesTheDeviceAndIoctlUsesUserMemory)
{
	struct miscdevice cc = make("cpld-virtual-cc", 15);
	ASSERT_EQ(misc_register(&cc), 0);
	int fd = sim::sys_open("/dev/cpld-virtual-cc", O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(opened_with, &cc);
	EXPECT_EQ(misc_opens, 1);
	EXPECT_EQ(sim::fd_file(fd)->f_op, &rec_fops);
	u32 v = 41;
	// User addresses are 32 bits wide here. The ioctl reads 41 from this buffer and writes 42 back
	// to the same place.
	uint32_t u = sim::user_alloc(&v, sizeof(v));
	EXPECT_EQ(sim::sys_ioctl(fd, 0xC0047AD8, u), 0);
	ASSERT_TRUE(sim::user_read(u, &v, sizeof(v)));
	EXPECT_EQ(v, 42u);
	// Nothing is allocated at this address, so get_user fails and the handler returns before
	// put_user.
	EXPECT_EQ(sim::sys_ioctl(fd, 0xC0047AD8, 0x1000), -EFAULT);
	EXPECT_EQ(sim::sys_ioctl(fd, 0x20007A01, 0), -ENOTTY);
	sim::sys_close(fd);
	misc_deregister(&cc);
	/* after deregistration the number reaches nothing */
	ASSERT_EQ(sim::mknod("/dev/stale", 0600, 10, 15), 0);
	EXPECT_EQ(sim::sys_open("/dev/stale", O_RDWR), -ENODEV);
	sim::unlink("/dev/stale");
}

TEST_F(Misc, DynamicMinorsModeAndNodeName)
{
	struct miscdevice a = make("dyn_a", MISC_DYNAMIC_MINOR);
	struct miscdevice b = make("dyn_b", MISC_DYNAMIC_MINOR);
	b.mode = 0666;
	// The node name replaces the device name below /dev, and its slash calls for a directory.
	b.nodename = "board/dyn_b";
	ASSERT_EQ(misc_register(&a), 0);
	ASSERT_EQ(misc_register(&b), 0);
	// Dynamic minors are handed out from 63 downwards and written back into the struct. The exact
	// values hold only while no other dynamic misc device is registered.
	EXPECT_EQ(a.minor, 63);
	EXPECT_EQ(b.minor, 62);
	sim::Stat st;
	ASSERT_EQ(sim::stat("/dev/board/dyn_b", &st), 0);
	EXPECT_EQ(st.mode, 0666u);
	EXPECT_FALSE(sim::exists("/dev/dyn_b"));
	misc_deregister(&b);
	EXPECT_FALSE(sim::exists("/dev/board")) << "the directory made for the node goes with it";
	misc_deregister(&a);
	/* a failed registration gives the dynamic minor back */
	struct miscdevice c = make("dyn_c", MISC_DYNAMIC_MINOR);
	sim::vfs_fail("device_create", -ENOMEM);
	EXPECT_EQ(misc_register(&c), -ENOMEM);
	// The field is set back to the request value, so the same struct could be registered again and
	// would ask for a new minor.
	EXPECT_EQ(c.minor, MISC_DYNAMIC_MINOR);
	EXPECT_FALSE(sim::exists("/dev/dyn_c"));
}

/* A character device made as the board's modules make theirs: region,
 * cdev, a class named like the node, the node. */
struct devfs {
	char name[12];
	dev_t devt;
	struct cdev cdev;
	// Null when no class was made; devfs_destroy decides by this.
	struct class_ *cls;
	// After a failed device_create this keeps the error pointer, so it must be checked before use.
	struct device *node;
};

// Steps that fail after cdev_add return -EFAULT whatever the cause and undo nothing, so the caller
// must still call devfs_destroy. An error of cdev_add itself is passed on unchanged.
int devfs_create(devfs *e)
{
	int err = cdev_add(&e->cdev, e->devt, 1);
	if (err)
		return err;
	e->cls = class_create(THIS_MODULE, e->name);
	if (IS_ERR_OR_NULL(e->cls)) {
		// An error pointer is not null and would pass the check in devfs_destroy, which would then
		// use it as a class.
		e->cls = nullptr;
		return -EFAULT;
	}
	e->node = device_create(e->cls, nullptr, e->devt, nullptr, "%s", e->name);
	if (IS_ERR_OR_NULL(e->node))
		return -EFAULT;
	return 0;
}

void devfs_destroy(devfs *e)
{
	if (e->cls) {
		// The device is looked up by number, so this also works when node holds an error pointer.
		// It goes before its class, and the class before the cdev.
		device_destroy(e->cls, e->devt);
		class_destroy(e->cls);
	}
	cdev_del(&e->cdev);
}

class DeviceFile : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The major is chosen at run time, so the tests build paths and nodes from MAJOR(base).
		ASSERT_EQ(alloc_chrdev_region(&base, 0, 4, "devfs"), 0);
		memset(&e, 0, sizeof(e));
		// The limit of 10 fits exactly: eight letters, the digit and the terminating zero. One
		// less would cut off the digit.
		snprintf(e.name, 10, "%s%c", "kelbepci", '0');
		e.devt = base;
		cdev_init(&e.cdev, &rec_fops);
		// Set after cdev_init, which clears the whole structure.
		e.cdev.owner = THIS_MODULE;
	}
	void TearDown() override { unregister_chrdev_region(base, 4); }
	dev_t base = 0;
	devfs e;
};

TEST_F(DeviceFile, NineCharacterNameGivesNodeAndClass)
{
	ASSERT_EQ(strlen(e.name), 9u);
	ASSERT_EQ(devfs_create(&e), 0);
	EXPECT_TRUE(sim::exists("/dev/kelbepci0"));
	EXPECT_TRUE(sim::exists("/sys/class/kelbepci0"));
	EXPECT_EQ(sim::readlink("/sys/class/kelbepci0/kelbepci0"), "/sys/devices/virtual/kelbepci0/kelbepci0");
	char num[24];
	snprintf(num, sizeof(num), "/sys/dev/char/%u:0", MAJOR(base));
	EXPECT_EQ(sim::readlink(num), "/sys/devices/virtual/kelbepci0/kelbepci0");
	// This choice puts the device's number link below /sys/dev/char.
	EXPECT_EQ(e.cls->dev_kobj, sysfs_dev_char_kobj);
	int fd = sim::sys_open("/dev/kelbepci0", O_RDONLY);
	EXPECT_GE(fd, 0);
	sim::sys_close(fd);
	devfs_destroy(&e);
	EXPECT_FALSE(sim::exists("/dev/kelbepci0"));
	EXPECT_FALSE(sim::exists("/sys/class/kelbepci0"));
	EXPECT_FALSE(sim::exists(num));
	EXPECT_FALSE(sim::exists("/sys/devices/virtual/kelbepci0"));
}

TEST_F(DeviceFile, ClassFailureLeavesOnlyTheCdev)
{
	sim::vfs_fail("class_create", -ENOMEM);
	EXPECT_EQ(devfs_create(&e), -EFAULT);
	EXPECT_EQ(e.cls, nullptr);
	EXPECT_FALSE(sim::exists("/sys/class/kelbepci0"));
	/* the cdev is bound until destroy */
	ASSERT_EQ(sim::mknod("/dev/byhand", 0600, MAJOR(base), 0), 0);
	int fd = sim::sys_open("/dev/byhand", O_RDONLY);
	EXPECT_GE(fd, 0);
	sim::sys_close(fd);
	devfs_destroy(&e);
	// With the cdev gone the number has no driver at all, although the node made by hand still
	// exists.
	EXPECT_EQ(sim::sys_open("/dev/byhand", O_RDONLY), -ENXIO);
	sim::unlink("/dev/byhand");
	/* the numbers can be bound again */
	cdev_init(&e.cdev, &rec_fops);
	EXPECT_EQ(cdev_add(&e.cdev, e.devt, 1), 0);
	cdev_del(&e.cdev);
}

TEST_F(DeviceFile, NodeFailureKeepsClassForDestroy)
{
	sim::vfs_fail("device_create", -ENOMEM);
	EXPECT_EQ(devfs_create(&e), -EFAULT);
	EXPECT_TRUE(IS_ERR(e.node));
	// The real cause survives in the node pointer, while devfs_create reported -EFAULT.
	EXPECT_EQ(PTR_ERR(e.node), -ENOMEM);
	EXPECT_TRUE(sim::exists("/sys/class/kelbepci0"));
	EXPECT_FALSE(sim::exists("/dev/kelbepci0"));
	devfs_destroy(&e);
	EXPECT_FALSE(sim::exists("/sys/class/kelbepci0"));
}

TEST_F(DeviceFile, ClassNamesAreUnique)
{
	struct class_ *a = class_create(THIS_MODULE, "uniq");
	ASSERT_FALSE(IS_ERR(a));
	struct class_ *b = class_create(THIS_MODULE, "uniq");
	EXPECT_TRUE(IS_ERR(b));
	EXPECT_EQ(PTR_ERR(b), -EEXIST);
	sim::faults_clear(); /* the kernel warns about the duplicate */
	/* nodes of a class below a parent device */
	struct device *parent = device_create(a, nullptr, 0, nullptr, "parentdev");
	ASSERT_FALSE(IS_ERR(parent));
	struct class_ *c = class_create(THIS_MODULE, "childcls");
	struct device *child = device_create(c, parent, base + 1, nullptr, "childdev");
	ASSERT_FALSE(IS_ERR(child));
	/* below a class device directly, as the kernel places it */
	EXPECT_TRUE(sim::exists("/sys/devices/virtual/uniq/parentdev/childdev"));
	EXPECT_EQ(sim::readlink("/sys/devices/virtual/uniq/parentdev/childdev/device"),
		  "/sys/devices/virtual/uniq/parentdev");
	EXPECT_EQ(sim::readlink("/sys/class/childcls/childdev"), "/sys/devices/virtual/uniq/parentdev/childdev");
	EXPECT_TRUE(sim::exists("/dev/childdev"));
	EXPECT_FALSE(sim::exists("/dev/parentdev")) << "a device without a number has no node";
	// The child goes first, since its directory lies inside the parent's.
	device_destroy(c, base + 1);
	EXPECT_FALSE(sim::exists("/sys/devices/virtual/uniq/parentdev/childdev"));
	class_destroy(c);
	device_unregister(parent);
	class_destroy(a);
	EXPECT_FALSE(sim::exists("/sys/class/uniq"));
	/* class_destroy accepts what a failed class_create returned */
	class_destroy(b);
	class_destroy(nullptr);
}

TEST(ModuleFiles, OpenFileHoldsTheModule)
{
	ASSERT_EQ(sim::insmod("test_vfsmod"), 0);
	// Both counters live in the module's own data, so they may be read only while it is loaded;
	// the last read comes before the successful rmmod.
	int *opens = (int *)sim::module_symbol("test_vfsmod", "vfsmod_opens");
	int *releases = (int *)sim::module_symbol("test_vfsmod", "vfsmod_releases");
	ASSERT_NE(opens, nullptr);
	int fd = sim::sys_open("/dev/vfsmod", O_RDONLY);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(*opens, 1);
	std::string s;
	EXPECT_EQ(sim::read_fd(fd, &s), 0);
	EXPECT_EQ(s, "level=3\n");
	// The open file holds a reference on the module. Closing it runs release and drops the
	// reference, after which the same call succeeds.
	EXPECT_EQ(sim::rmmod("test_vfsmod"), -EBUSY);
	sim::sys_close(fd);
	EXPECT_EQ(*releases, 1);
	EXPECT_EQ(sim::rmmod("test_vfsmod"), 0);
	EXPECT_FALSE(sim::exists("/dev/vfsmod"));
	EXPECT_FALSE(sim::exists("/proc/vfsmod"));
	EXPECT_FALSE(sim::exists("/proc/sys/vfsmod"));
	EXPECT_FALSE(sim::exists("/sys/module/test_vfsmod"));
}

} // namespace

// tovrin: /proc/im_rescan brings the interface module on 0002:05 in,
// /proc/im_remove takes it out through its sysfs "remove" file.
#include <gtest/gtest.h>

#include <sim/kernel.h>
#include <sim/of.h>
#include <sim/boot.h>
#include <sim/ppc.h>
#include <sim/pci.h>
#include <sim/pci_dev.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <linux/errno.h>
#include <linux/fcntl.h>
#include <linux/pci.h>
#include <asm/pci-bridge.h>
#include <asm/machdep.h>
#include <linux/vexmor_board.h>

#include "../tovrin.h"

#include <string>

namespace {

// Tests the module on a simulated board with an interface module plugged in at 0002:05:00.0 behind
// a link that starts out down. The fixture loads the device tree, builds the bus and registers a
// small PCI driver whose callbacks only count; the tests then load the module. A write to
// im_rescan should make the device appear and be probed, and a write to im_remove should take it
// away, which completes only when run_pending runs the deferred work.
int probes, removes;
int im_probe(struct pci_dev *, const struct pci_device_id *)
{
	probes++;
	return 0;
}
void im_remove(struct pci_dev *) { removes++; }
// The empty entry ends the table; the PCI core stops matching there.
const struct pci_device_id im_ids[] = {{PCI_DEVICE(0x1E5F, 0x0A10)}, {}};
struct pci_driver im_driver = {};

class TovrinTest : public ::testing::Test {
protected:
	struct pci_dev *root = nullptr;
	u32 saved_subtype = 0;

	void SetUp() override
	{
		// This variable outlives a test and the board's fix-up changes it, so its value is saved
		// here and put back in teardown.
		saved_subtype = zovp_subtype;
		probes = removes = 0;
		/* the TALUN machine: its PCI fix-up hook runs for every added device */
		ASSERT_EQ(sim::of_load_file(sim::dtb_path("talun")), 0);
		ASSERT_EQ(probe_machine(), 0);
		root = sim::pci_board_domain2(false);
		ASSERT_NE(root, nullptr);
		sim::pci_slot_insert(sim::pci_board_im());
		im_driver.name = "im_test";
		im_driver.id_table = im_ids;
		im_driver.probe = im_probe;
		im_driver.remove = im_remove;
		// Registered while the device is still unknown, so a probe can only come from a later
		// rescan.
		ASSERT_EQ(pci_register_driver(&im_driver), 0);
		sim::log_clear();
	}
	void TearDown() override
	{
		// Teardown undoes setup in reverse: the module goes before the driver and the bus, and the
		// machine before its device tree.
		if (sim::module_loaded("tovrin")) {
			EXPECT_EQ(sim::rmmod("tovrin"), 0);
		}
		pci_unregister_driver(&im_driver);
		sim::pci_forget_domain(2);
		sim::machine_reset();
		sim::of_reset();
		zovp_subtype = saved_subtype;
	}
	void load(bool debug = true)
	{
		// Without debug no parameter is passed at all, so the quiet test also checks that logging
		// is off by default.
		ASSERT_EQ(sim::insmod("tovrin", debug ? "im_rescan_debug=1" : ""), 0);
	}
	long write_proc(const char *file, const std::string &data)
	{
		int fd = sim::sys_open(std::string("/proc/") + file, O_WRONLY);
		if (fd < 0)
			return fd;
		uint32_t ubuf = sim::user_alloc(data.data(), data.size());
		long r = sim::sys_write(fd, ubuf, data.size());
		sim::sys_close(fd);
		return r;
	}
	// Bus 5 of domain 2 must exist, so this is of no use once a test has dropped the domain.
	struct pci_controller *hose() { return pci_bus_to_host(pci_find_bus(2, 5)); }
	struct pci_dev *im() { return sim::pci_find(2, 5, 0); }
};

TEST_F(TovrinTest, RescanRetrainsTheLinkAndAddsTheModule)
{
	load();
	EXPECT_TRUE(sim::log_contains("IM_RESCAN:Hello World!"));
	ASSERT_NE(hose()->indirect_type & PPC_INDIRECT_TYPE_NO_PCIE_LINK, 0u);
	u16 vendor = 0;
	EXPECT_EQ(pci_bus_read_config_word(pci_find_bus(2, 5), 0, PCI_VENDOR_ID, &vendor),
		  PCIBIOS_DEVICE_NOT_FOUND);
	EXPECT_EQ(vendor, 0xFFFF) << "nothing answers beyond the host bridge while the link is down";
	EXPECT_EQ(im(), nullptr);

	// Bit 0x0040 is set beforehand to show that the rescan changes the register by read and
	// modify: 0x0040 with 0x0020 added gives the 0x0060 expected below.
	sim::pci_config_set(root, 0x5C, 2, 0x0040);
	sim::pci_config_writes_clear(root);
	// Zeroed so that the value checked after the rescan must come from the fix-up hook.
	zovp_subtype = 0;
	EXPECT_EQ(write_proc("im_rescan", "1\n"), 2);

	auto writes = sim::pci_config_writes(root);
	// Only the first two writes are pinned down, 0x7C before 0x5C; further ones are allowed.
	ASSERT_GE(writes.size(), 2u);
	EXPECT_EQ(writes[0].offset, 0x7Cu);
	EXPECT_EQ(writes[0].size, 2u);
	EXPECT_EQ(writes[0].value, 0x0001u);
	EXPECT_EQ(writes[1].offset, 0x5Cu);
	EXPECT_EQ(writes[1].size, 2u);
	EXPECT_EQ(writes[1].value, 0x0060u) << "retrain set, other bits kept";
	EXPECT_EQ(hose()->indirect_type & PPC_INDIRECT_TYPE_NO_PCIE_LINK, 0u);

	ASSERT_NE(im(), nullptr);
	EXPECT_TRUE(sim::exists("/sys/bus/pci/devices/0002:05:00.0"));
	EXPECT_EQ(sim::pci_state(im()).driver, &im_driver);
	EXPECT_EQ(probes, 1);
	EXPECT_EQ(zovp_subtype, (u32)ZOVP_SUBTYPE_TALUN) << "the board's fix-up ran";
	EXPECT_TRUE(sim::log_contains(" Data received : 1"));
	EXPECT_TRUE(sim::log_contains(", bytes : 2"));
	EXPECT_TRUE(sim::log_contains(" device : a10 "));
	EXPECT_TRUE(sim::log_contains("IM_RESCAN: vendor : 1e5f "));

	/* a second rescan adds nothing twice */
	EXPECT_EQ(write_proc("im_rescan", "1"), 1);
	EXPECT_EQ(probes, 1);
}

TEST_F(TovrinTest, LongWriteLogsItsFirst31Bytes)
{
	load();
	// The full 100 is returned although the log shows less. A shorter count would tell the writer
	// to send the rest again.
	EXPECT_EQ(write_proc("im_rescan", std::string(100, 'x')), 100);
	EXPECT_TRUE(sim::log_contains(" Data received : " + std::string(31, 'x') + ", bytes : 64"))
		<< sim::dmesg();
}

TEST_F(TovrinTest, WithoutDebugNothingIsLogged)
{
	load(false);
	EXPECT_EQ(write_proc("im_rescan", "1"), 1);
	EXPECT_NE(im(), nullptr);
	EXPECT_EQ(write_proc("im_remove", "1"), 1);
	ASSERT_EQ(sim::rmmod("tovrin"), 0);
	// Checked after the unload, so it covers loading, both writes and the exit message.
	EXPECT_FALSE(sim::log_contains("IM_RESCAN")) << sim::dmesg();
}

TEST_F(TovrinTest, MissingBusesAreSkipped)
{
	sim::pci_forget_domain(2);
	ASSERT_EQ(pci_find_bus(2, 4), nullptr);
	load();
	// With no bus to scan, the write still reports its two bytes as taken.
	EXPECT_EQ(write_proc("im_rescan", "go"), 2);
	EXPECT_FALSE(sim::log_contains(" device : "));
	EXPECT_EQ(im(), nullptr);
}

TEST_F(TovrinTest, RemovalTakesTheModuleOutAndRescanBringsItBack)
{
	load();
	ASSERT_EQ(write_proc("im_rescan", "1"), 1);
	ASSERT_NE(im(), nullptr);
	sim::log_clear();
	// The content does not matter: any text triggers the removal, and its length, here 8, is
	// returned.
	EXPECT_EQ(write_proc("im_remove", "anything"), 8);
	// This line is logged before the deferred removal has run, so it does not prove that the
	// device is gone; the checks after run_pending do.
	EXPECT_TRUE(sim::log_contains("0002:05:00.0 IM removed"));
	/* the platform removes the device from a deferred callback */
	sim::run_pending();
	EXPECT_EQ(im(), nullptr);
	EXPECT_EQ(removes, 1);
	EXPECT_FALSE(sim::exists("/sys/bus/pci/devices/0002:05:00.0"));

	zovp_subtype = 0;
	EXPECT_EQ(write_proc("im_rescan", "1"), 1);
	ASSERT_NE(im(), nullptr);
	// One probe for each time the device appeared.
	EXPECT_EQ(probes, 2);
	EXPECT_EQ(zovp_subtype, (u32)ZOVP_SUBTYPE_TALUN) << "the fix-ups ran again";

	// Called by symbol while the module stays loaded, this takes the device out as im_remove does,
	// and again needs run_pending to finish.
	auto exit_fn = sim::module_fn<decltype(&talun_pcie_im_exit_func)>("tovrin", "talun_pcie_im_exit_func");
	EXPECT_EQ(exit_fn(), 1);
	sim::run_pending();
	EXPECT_EQ(im(), nullptr);
}

TEST_F(TovrinTest, RemovalWithoutTheDeviceReportsTheOpenError)
{
	load();
	// Nothing was rescanned, so the device has no sysfs file to open. The write still returns its
	// length, and the removed message follows the error.
	EXPECT_EQ(write_proc("im_remove", "1"), 1);
	EXPECT_TRUE(sim::log_contains("IM filp_open error!!."));
	EXPECT_TRUE(sim::log_contains("0002:05:00.0 IM removed"));
}

TEST_F(TovrinTest, FilesAreForPrivilegedWritersOnly)
{
	load();
	for (const char *f : {"/proc/im_rescan", "/proc/im_remove"}) {
		sim::Stat st;
		ASSERT_EQ(sim::stat(f, &st), 0) << f;
		// No write bit is set for anyone; the other tests can write because their process
		// overrides file permissions.
		EXPECT_EQ(st.mode & 0777, 0444u) << f;
	}
	struct task_struct *user = sim::process_create("user", false);
	ASSERT_NE(user, nullptr);
	{
		sim::ActAs as(user);
		EXPECT_EQ(sim::sys_open("/proc/im_rescan", O_WRONLY), -EACCES);
		EXPECT_EQ(sim::sys_open("/proc/im_remove", O_WRONLY), -EACCES);
	}
	// The refused opens must not have started a rescan.
	EXPECT_EQ(im(), nullptr);
	sim::log_clear();
	ASSERT_EQ(sim::rmmod("tovrin"), 0);
	EXPECT_TRUE(sim::log_contains("IM_RESCAN:Goodbye, Cruel World!"));
	EXPECT_FALSE(sim::exists("/proc/im_rescan"));
	EXPECT_FALSE(sim::exists("/proc/im_remove"));
}

} // namespace

// A whole boot of the TALUN device tree, as the boot program runs it.
#include <gtest/gtest.h>

#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/of.h>
#include <linux/of_platform.h>
#include <linux/syspage.h>
#include <asm/machdep.h>
#include <asm/setup.h>
#include <sim/boot.h>
#include <sim/irq.h>
#include <sim/kernel.h>
#include <sim/of.h>
#include <sim/ppc.h>

#include <string>

namespace {

/* What the start-up had done when the built-in initcalls began. */
bool initcall_ran;
bool syspage_ready_at_initcalls;

// Samples the state from inside an early initcall, since a look at syspage_kaddr after the boot
// could not tell whether it was set before the initcalls or later.
int boot_test_first_initcall(void)
{
	initcall_ran = true;
	syspage_ready_at_initcalls = syspage_kaddr != NULL;
	return 0;
}
early_initcall(boot_test_first_initcall);

// Starts nonzero so that the tests' check for 0 fails unless a boot has really stored its result
// here.
int boot_result = 1;

class TalunBoot : public ::testing::Test {
protected:
	// Boots once for the whole suite, as a second boot in the same process is refused with -EBUSY;
	// the tests share the booted state.
	static void SetUpTestSuite()
	{
		sim::BootConfig cfg;
		cfg.dtb_path = sim::dtb_path("talun");
		cfg.cmdline = "console=ttyS0";
		boot_result = sim::boot(cfg);
	}

	// Position of the first record whose whole text equals the given one, or -1 when none does.
	static int index_of(const std::string &text)
	{
		auto recs = sim::log_records();
		for (size_t i = 0; i < recs.size(); i++)
			if (recs[i].text == text)
				return (int)i;
		return -1;
	}
};

TEST_F(TalunBoot, BootsAsTheTalunMachine)
{
	ASSERT_EQ(boot_result, 0) << sim::dmesg();
	EXPECT_EQ(sim::machine_name(), "tqz_t104x_qds");
	EXPECT_TRUE(machine_is(tqz_t104x_qds));
	EXPECT_STREQ(ppc_md.name, "TALUN");
	EXPECT_EQ(sim::boot({}), -EBUSY);
}

TEST_F(TalunBoot, LogShowsTheBoardsStartInOrder)
{
	ASSERT_EQ(boot_result, 0);
	int welcome = index_of("Welcome to TALUN");
	int cmdline = index_of("Kernel command line: isolcpus=2-3 console=ttyS0 ");
	int rev = index_of("TALUN Board Rev from GPIO: 2");
	int board = index_of("TALUN board from Vexmor Systems Inc");
	int irq = index_of("ext irq: 0 virq: 16");
	// Only the first position needs a check against -1: a missing later line yields -1 and breaks
	// the rising chain. Without the revision line, for example, welcome < -1 fails.
	EXPECT_GE(welcome, 0) << sim::dmesg();
	EXPECT_LT(welcome, rev);
	EXPECT_LT(rev, board);
	EXPECT_LT(board, cmdline);
	EXPECT_LT(cmdline, irq);
	EXPECT_EQ(sim::log_records()[welcome].level, 1);
	EXPECT_STREQ(boot_command_line, "isolcpus=2-3 console=ttyS0 ");
}

TEST_F(TalunBoot, StartRoutineSetsUpTheSystemPageBeforeTheInitcalls)
{
	ASSERT_EQ(boot_result, 0);
	// Checked apart from the next flag, which would also be false if the initcall had never run.
	EXPECT_TRUE(initcall_ran);
	EXPECT_TRUE(syspage_ready_at_initcalls);
}

TEST_F(TalunBoot, MachineInitcallsActOnThisBoard)
{
	ASSERT_EQ(boot_result, 0);
	bool published = false, notifier = false;
	// The flags accumulate over the recorded calls, so neither order nor other entries matter.
	for (auto &c : sim::platform_calls()) {
		published |= c.name == "corenet_ds_publish_devices";
		notifier |= c.name == "swiotlb_setup_bus_notifier";
	}
	EXPECT_TRUE(published);
	EXPECT_TRUE(notifier);
	/* the SoC's devices are platform devices now */
	struct device_node *serial = of_find_node_by_path("/soc/serial@11c500");
	ASSERT_NE(serial, nullptr);
	EXPECT_NE(of_find_device_by_node(serial), nullptr);
	/* and the interrupt controller came up with the board's interrupts */
	ASSERT_EQ(sim::mpics().size(), 1u);
}

} // namespace

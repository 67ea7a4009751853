// Booting another board's device tree: the TALUN image refuses it.
#include <gtest/gtest.h>

#include <linux/kernel.h>
#include <linux/init.h>
#include <asm/machdep.h>
#include <sim/boot.h>
#include <sim/kernel.h>
#include <sim/of.h>
#include <sim/ppc.h>

namespace {

bool initcall_ran;
int refuse_test_initcall(void)
{
	initcall_ran = true;
	return 0;
}
early_initcall(refuse_test_initcall);

TEST(ForeignBoard, NoMachineMatchesAndTheBootStops)
{
	sim::BootConfig cfg;
	cfg.dtb_path = sim::dtb_path("other_board");
	cfg.cmdline = "console=ttyS0,115200";
	EXPECT_EQ(sim::boot(cfg), -ENODEV);
	EXPECT_EQ(sim::machine_name(), "");
	EXPECT_FALSE(machine_is(tqz_t104x_qds));
	EXPECT_TRUE(sim::log_contains("No machine description matches this device tree")) << sim::dmesg();
	/* nothing of the board's set-up or of the rest of the start ran */
	EXPECT_FALSE(sim::log_contains("Vexmor Systems"));
	EXPECT_FALSE(sim::log_contains("ext irq"));
	EXPECT_FALSE(initcall_ran);
}

} // namespace

// An image with a second machine description that takes another board:
// the TALUN board's initcalls act only when its own machine runs.
#include <gtest/gtest.h>

#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/of_fdt.h>
#include <asm/machdep.h>
#include <sim/boot.h>
#include <sim/kernel.h>
#include <sim/of.h>
#include <sim/ppc.h>

namespace {

bool pelda_set_up;

int pelda_probe(void)
{
	return of_flat_dt_is_compatible(of_get_flat_dt_root(), "vexmor,PELDA");
}

void pelda_setup_arch(void)
{
	pelda_set_up = true;
}

} // namespace

define_machine(sim_pelda) {
	.name = "PELDA",
	.probe = pelda_probe,
	.setup_arch = pelda_setup_arch,
};

namespace {

TEST(OtherMachine, TalunInitcallsDoNothingOnAnotherMachine)
{
	sim::BootConfig cfg;
	cfg.dtb_path = sim::dtb_path("other_board");
	cfg.cmdline = "";
	ASSERT_EQ(sim::boot(cfg), 0) << sim::dmesg();
	EXPECT_EQ(sim::machine_name(), "sim_pelda");
	EXPECT_TRUE(machine_is(sim_pelda));
	EXPECT_FALSE(machine_is(tqz_t104x_qds));
	EXPECT_TRUE(pelda_set_up);
	for (auto &c : sim::platform_calls()) {
		EXPECT_NE(c.name, "corenet_ds_publish_devices");
		EXPECT_NE(c.name, "swiotlb_setup_bus_notifier");
	}
	EXPECT_FALSE(sim::log_contains("Vexmor Systems"));
}

} // namespace

// pelwick: hands ravlet's mux reset hook to the PCA954x mux driver at load
// and withdraws it at unload.
#include <gtest/gtest.h>

#include <sim/kernel.h>
#include <sim/fpga_cpld.h>
#include <sim/pci.h>

#include <linux/errno.h>
#include <linux/i2c.h>

#include "cpld_ha.h"
#include "pca954x_reset.h"
#include <linux/vexmor_board.h>

#include <memory>
#include <string>

namespace {

using HookGetFn = i2c_mux_reset_fn (*)(void);
using CountFn = int (*)(void);
using CheckFn = int (*)(struct i2c_client *);

// Fixture around one simulated FPGA per test. SetUp saves the zovp_* globals, overrides them and
// plugs the FPGA but loads no module, so a test picks its own load order; TearDown restores the
// globals, because they outlive the test.
class PelwickTest : public ::testing::Test {
protected:
	std::unique_ptr<sim::CpldFpga> fpga;
	u32 saved_gbd = 0, saved_bd = 0, saved_sub = 0;

	void SetUp() override
	{
		saved_gbd = zovp_gbdtype;
		saved_bd = zovp_bdtype;
		saved_sub = zovp_subtype;
		zovp_gbdtype = zovp_bdtype = 16;
		zovp_subtype = 30;
		fpga.reset(new sim::CpldFpga());
		ASSERT_EQ(fpga->plug(), 0);
		sim::log_clear();
	}
	void TearDown() override
	{
		// Reverse of the load order, since a module that another one still uses refuses removal
		// with -EBUSY. The loaded check lets a test leave just some of the modules behind.
		for (const char *m : { "pelwick", "pca954x", "ravlet", "hartel" }) {
			if (sim::module_loaded(m)) {
				EXPECT_EQ(sim::rmmod(m), 0) << m;
			}
		}
		fpga.reset();
		sim::pci_reset();
		zovp_gbdtype = saved_gbd;
		zovp_bdtype = saved_bd;
		zovp_subtype = saved_sub;
	}
	/* the platform OS's order */
	void load_all()
	{
		for (const char *m : { "hartel", "ravlet", "pca954x", "pelwick" })
			ASSERT_EQ(sim::insmod(m), 0) << m << "\n" << sim::dmesg();
	}
	i2c_mux_reset_fn held()
	{
		return sim::module_fn<HookGetFn>("pca954x", "pca954x_reset_callback")();
	}
	int registrations()
	{
		return sim::module_fn<CountFn>("pca954x", "pca954x_reset_registrations")();
	}
};

TEST_F(PelwickTest, LoadRegistersRavletsHookAndUnloadWithdrawsIt)
{
	load_all();
	EXPECT_TRUE(sim::log_contains("Register CPLD-MUX reset Callback from init ...")) << sim::dmesg();
	// Comparing addresses shows that the mux driver holds ravlet's own function, not a wrapper
	// around it.
	EXPECT_EQ((void *)held(), sim::module_symbol("ravlet", "ikv_pca954x_reset"));
	EXPECT_EQ(registrations(), 1);
	/* ravlet stays while pelwick holds its hook in the mux driver */
	EXPECT_EQ(sim::rmmod("ravlet"), -EBUSY);
	EXPECT_EQ(sim::rmmod("pca954x"), -EBUSY);

	ASSERT_EQ(sim::rmmod("pelwick"), 0);
	EXPECT_EQ(held(), nullptr);
	// Withdrawal counts as a registration too: one at load plus one at unload gives 2.
	EXPECT_EQ(registrations(), 2);
	EXPECT_EQ(sim::rmmod("ravlet"), 0);
}

TEST_F(PelwickTest, TheMuxDriverResetsAStuckMuxThroughTheHook)
{
	load_all();
	// Static because a member function of a local class cannot use the enclosing function's
	// automatic variables.
	static int calls;
	struct Stuck {
		static int xfer(struct i2c_adapter *, struct i2c_msg *, int)
		{
			calls++;
			return -ENXIO;
		}
	};
	struct i2c_algorithm algo {};
	algo.master_xfer = Stuck::xfer;
	struct i2c_adapter adap {};
	adap.algo = &algo;
	adap.nr = 1;
	struct i2c_client mux {};
	mux.adapter = &adap;
	mux.addr = 0x71;
	calls = 0;
	fpga->set_reg(0xB8, 0);
	// Drops the writes logged so far, so that the two found later come from the check alone.
	fpga->clear_writes();
	auto check = sim::module_fn<CheckFn>("pca954x", "pca954x_check_stuck");
	EXPECT_EQ(check(&mux), -ENXIO);
	EXPECT_EQ(calls, 1);
	auto w = fpga->writes_at(0xB8);
	ASSERT_EQ(w.size(), 2u);
	// The reset is a pulse: the bus 1 value is written first, then 0 releases it.
	EXPECT_EQ(w[0].value, CPLD_MUX_RESET_BUS1);
	EXPECT_EQ(w[1].value, 0u);
	/* withdrawn: the driver no longer calls into ravlet */
	ASSERT_EQ(sim::rmmod("pelwick"), 0);
	EXPECT_EQ(check(&mux), -ENODEV);
	// Still 1: with no hook held, the check gives up before it tries a transfer.
	EXPECT_EQ(calls, 1);
}

TEST_F(PelwickTest, NeedsTheMuxDriverAndRavlet)
{
	ASSERT_EQ(sim::insmod("hartel"), 0);
	ASSERT_EQ(sim::insmod("ravlet"), 0);
	EXPECT_EQ(sim::insmod("pelwick"), -ENOENT);
	EXPECT_TRUE(sim::log_contains("pelwick: Unknown symbol register_pca954x_reset_callback"))
		<< sim::dmesg();
	ASSERT_EQ(sim::rmmod("ravlet"), 0);
	ASSERT_EQ(sim::insmod("pca954x"), 0);
	// Cleared so that the message looked for next can come from the second attempt alone.
	sim::log_clear();
	EXPECT_EQ(sim::insmod("pelwick"), -ENOENT);
	EXPECT_TRUE(sim::log_contains("pelwick: Unknown symbol get_i2c_mux_reset_func")) << sim::dmesg();
	EXPECT_EQ(registrations(), 0);
}

} // namespace

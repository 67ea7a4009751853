// After a whole boot: the watchdog is off (no "wdt"), its notifiers are on
// the reboot and panic chains; the RTC bridge is hooked up with its
// workqueue.
#include <gtest/gtest.h>

#include <linux/kernel.h>
#include <linux/notifier.h>
#include <linux/jiffies.h>
#include <linux/timer.h>
#include <asm/machdep.h>
#include <asm/reg_booke.h>
#include <sim/boot.h>
#include <sim/kernel.h>
#include <sim/of.h>
#include <sim/ppc.h>
#include <sim/rtc.h>
#include <sim/time.h>

#include "../booke_wdt.h"

extern "C" int kqx_set_rtc_time(struct rtc_time *tm);
extern "C" void kqx_get_rtc_time(struct rtc_time *tm);

namespace {

int boot_result = 1;

class WdtBoot : public ::testing::Test {
protected:
	static void SetUpTestSuite()
	{
		sim::rtc_model().register_device();
		sim::BootConfig cfg;
		cfg.dtb_path = sim::dtb_path("talun");
		cfg.cmdline = "console=ttyS0";
		boot_result = sim::boot(cfg);
	}
};

TEST_F(WdtBoot, TheWatchdogIsOffAndItsNotifiersAreOnBothChains)
{
	ASSERT_EQ(boot_result, 0) << sim::dmesg();
	EXPECT_EQ(booke_wdt_enabled, 0u);
	EXPECT_EQ(sim::spr_get(SPRN_TCR) & TCR_WRC_MASK, 0u) << "started without \"wdt\"";
	EXPECT_TRUE(sim::log_contains("PowerPC Book-E Watchdog Timer Loaded"));

	/* armed as "wdt" would have, then the chains stop it */
	sim::spr_set(SPRN_TCR, 0xE8000000);
	booke_wdt_enabled = 1;
	blocking_notifier_call_chain(&reboot_notifier_list, SYS_POWER_OFF, NULL);
	EXPECT_EQ(sim::spr_get(SPRN_TCR), 0x20000000u);
	EXPECT_EQ(booke_wdt_enabled, 0u);
	sim::spr_set(SPRN_TCR, 0xE8000000);
	atomic_notifier_call_chain(&panic_notifier_list, 0, NULL);
	EXPECT_EQ(sim::spr_get(SPRN_TCR), 0x20000000u);
}

TEST_F(WdtBoot, TheRtcBridgeIsHookedUp)
{
	ASSERT_EQ(boot_result, 0);
	EXPECT_EQ(ppc_md.set_rtc_time, kqx_set_rtc_time);
	EXPECT_EQ(ppc_md.get_rtc_time, kqx_get_rtc_time);
	/* a write asked from a timer runs on the bridge's worker */
	static struct timer_list t;
	static int result = -1;
	setup_timer(&t, [](unsigned long) { struct rtc_time tm = {}; result = ppc_md.set_rtc_time(&tm); }, 0);
	mod_timer(&t, jiffies + 1);
	sim::advance_jiffies(1);
	sim::run_pending();
	sim::settle();
	EXPECT_EQ(result, 0);
	EXPECT_EQ(sim::rtc_model().sets().size(), 1u);
	bool worker = false;
	for (auto &t : sim::threads())
		worker |= t.comm.find("kqx-rtc-wq") != std::string::npos;
	EXPECT_TRUE(worker) << sim::threads_report();
}

} // namespace

// The watchdog crash hooks: the exception handler, the reboot and panic
// notifiers over TCR and TSR, the driver's registration, an expiry through
// the Book-E timer model.
#include <gtest/gtest.h>

#include <linux/kernel.h>
#include <linux/notifier.h>
#include <asm/ptrace.h>
#include <asm/reg_booke.h>
#include <sim/kernel.h>
#include <sim/ppc.h>

#include "../booke_wdt.h"

#include <cstring>

namespace {

constexpr u32 kArmed = 0xF81F1234;     /* WP, WRC, WIE, WPEXT and more set */
// 0xF81F1234 & 0x37E1FFFF is 0x30011234. The reset bit 0x20000000 survives the mask, so it is the
// guard and not the register that keeps a handler from acting twice.
constexpr u32 kStopped = kArmed & 0x37E1FFFF;

class BookeWdt : public ::testing::Test {
protected:
	// The guards are globals that outlive a test; left set, they would make the handlers of the
	// next one do nothing.
	void SetUp() override
	{
		reboot_event_handled = panic_event_handled = wdog_panic_handled = 0;
		panic_on_oops = 0;
		sim::spr_set(SPRN_TCR, 0);
		sim::spr_set(SPRN_TSR, 0);
		booke_wdt_enabled = 0;
	}
	void arm(u32 tcr = kArmed)
	{
		sim::spr_set(SPRN_TCR, tcr);
		// spr_set stores the value as it is, whereas a driver's mtspr to TSR clears the bits
		// written as one.
		sim::spr_set(SPRN_TSR, TSR_ENW | TSR_WIS);
		booke_wdt_enabled = 1;
	}
	struct pt_regs regs = {};
};

TEST_F(BookeWdt, FirstExceptionForcesACoreDumpASecondOnlyMasksItself)
{
	arm();
	EXPECT_TRUE(sim::catch_panic([&] { sim_watchdog_exception(&regs); }));
	EXPECT_NE(sim::last_panic().find("Forcing core dump"), std::string::npos);
	EXPECT_TRUE(sim::log_contains("booke_wdt: PowerPC Book-E Watchdog Exception"));
	EXPECT_EQ(sim::spr_get(SPRN_TCR), 0xC0000000u);
	EXPECT_EQ(panic_on_oops, 1);
	EXPECT_EQ(wdog_panic_handled, 1u);

	// The period bits plus the interrupt enable 0x08000000, which is the one bit the second
	// exception has to take away.
	sim::spr_set(SPRN_TCR, 0xC8000000);
	int panics = sim::panic_count();
	EXPECT_FALSE(sim::catch_panic([&] { sim_watchdog_exception(&regs); }));
	EXPECT_EQ(sim::panic_count(), panics);
	EXPECT_EQ(sim::spr_get(SPRN_TCR), 0xC0000000u);
	// The handler prints before it looks at its guard, so the second exception is logged as well.
	EXPECT_EQ(sim::log_count("booke_wdt: PowerPC Book-E Watchdog Exception"), 2);
}

// Each case is a run of steps on one pair of guards; a step names the chain, the event, the TCR
// before the call and whether the handler should act.
TEST_F(BookeWdt, NotifiersStopAWatchdogArmedForResetOnce)
{
	struct step {
		bool panic_chain;
		unsigned long event;
		u32 tcr;          /* before the call */
		bool acts;
	};
	struct {
		const char *what;
		std::vector<step> steps;
	} cases[] = {
		{"reboot event 0 leaves it running", {{false, 0, kArmed, false}}},
		{"system down", {{false, SYS_DOWN, kArmed, true}}},
		{"halt", {{false, SYS_HALT, kArmed, true}}},
		{"power off", {{false, SYS_POWER_OFF, kArmed, true}}},
		{"reboot event 4", {{false, 4, kArmed, false}}},
		{"panic, any event", {{true, 0, kArmed, true}}},
		{"panic, event 7", {{true, 7, kArmed, true}}},
		{"reset bit clear: untouched", {{false, SYS_HALT, kArmed & ~0x20000000u, false},
						{true, 0, kArmed & ~0x20000000u, false}}},
		{"a second event does nothing", {{false, SYS_DOWN, kArmed, true}, {false, SYS_HALT, kArmed, false}}},
		{"second panic does nothing", {{true, 0, kArmed, true}, {true, 0, kArmed, false}}},
		{"the two guards are apart", {{false, SYS_DOWN, kArmed, true}, {true, 0, kArmed, true}}},
		{"bit clear, then set", {{false, SYS_DOWN, 0xD8000000, false}, {false, SYS_DOWN, kArmed, true}}},
	};
	for (auto &c : cases) {
		// Clears the guards between cases but not between steps, so a second step meets what the
		// first one left. In the last case 0xD8000000 lacks the reset bit, the handler returns
		// before setting its guard, and the next event still acts.
		SetUp();
		for (auto &s : c.steps) {
			arm(s.tcr);
			int ret = s.panic_chain ? wdog_panic_handler(&wdog_panic_nb, s.event, NULL)
						: wdog_reboot_handler(&wdog_reboot_nb, s.event, NULL);
			EXPECT_EQ(ret, NOTIFY_OK) << c.what;
			EXPECT_EQ(sim::spr_get(SPRN_TCR), s.acts ? s.tcr & 0x37E1FFFF : s.tcr) << c.what;
			// Both bits are written as one and so end up clear; a handler that does not act leaves
			// them set.
			EXPECT_EQ(sim::spr_get(SPRN_TSR), s.acts ? 0u : TSR_ENW | TSR_WIS) << c.what;
			EXPECT_EQ(booke_wdt_enabled, s.acts ? 0u : 1u) << c.what;
		}
	}
}

TEST_F(BookeWdt, InitRegistersTheNotifiersBeforeTheDeviceAndExitRemovesThem)
{
	/* started when enabled: armed for a chip reset with its interrupt */
	booke_wdt_enabled = 1;
	sim::platform_calls_clear();
	// Forces the registration to fail, to show that the notifiers do not depend on it.
	sim::watchdog_fail_register(-EBUSY);
	EXPECT_EQ(booke_wdt_init(), -EBUSY);
	u32 tcr = sim::spr_get(SPRN_TCR);
	EXPECT_EQ(tcr & (TCR_WRC_MASK | TCR_WIE), TCR_WRC_CHIP | TCR_WIE);
	ASSERT_EQ(sim::platform_calls().size(), 1u);
	EXPECT_EQ(sim::platform_calls()[0].name, "watchdog_register_device");

	/* the device failed, the notifiers stayed: both chains stop it */
	blocking_notifier_call_chain(&reboot_notifier_list, SYS_HALT, NULL);
	EXPECT_EQ(sim::spr_get(SPRN_TCR), tcr & 0x37E1FFFF);
	EXPECT_EQ(booke_wdt_enabled, 0u);
	arm();
	atomic_notifier_call_chain(&panic_notifier_list, 0, NULL);
	EXPECT_EQ(sim::spr_get(SPRN_TCR), kStopped);

	booke_wdt_exit();
	EXPECT_EQ(sim::platform_calls().back().name, "watchdog_unregister_device");
	// With the guards still set a leftover notifier would do nothing and go unnoticed.
	reboot_event_handled = panic_event_handled = 0;
	arm();
	blocking_notifier_call_chain(&reboot_notifier_list, SYS_HALT, NULL);
	atomic_notifier_call_chain(&panic_notifier_list, 0, NULL);
	EXPECT_EQ(sim::spr_get(SPRN_TCR), kArmed) << "a notifier is still registered";

	/* without "wdt" the watchdog is not started; the device registers */
	booke_wdt_enabled = 0;
	sim::spr_set(SPRN_TCR, 0);
	// Succeeds without further preparation: the forced failure was used up by the first call.
	EXPECT_EQ(booke_wdt_init(), 0);
	EXPECT_EQ(sim::spr_get(SPRN_TCR), 0u);
	booke_wdt_exit();
}

// The timer goes one step per expiry: the first sets ENW, the second raises the interrupt, the
// third would carry out the reset chosen in TCR.
TEST_F(BookeWdt, AnExpiryEndsInTheCoreDumpPanicAndNoBoardReset)
{
	booke_wdt_enabled = 1;
	__booke_wdt_enable(NULL);
	int resets = sim::board_resets();
	EXPECT_EQ(sim::booke_wdt_expire(), sim::WatchdogStep::Enabled);
	EXPECT_TRUE(sim::catch_panic([&] { sim::booke_wdt_expire(); }));
	EXPECT_NE(sim::last_panic().find("Forcing core dump"), std::string::npos);
	// The handler's 0xC0000000 has cleared the reset selection, so the third step has nothing to
	// carry out.
	EXPECT_EQ(sim::booke_wdt_expire(), sim::WatchdogStep::Nothing) << "the reset stayed armed";
	EXPECT_EQ(sim::board_resets(), resets);
	/* another expiry while the panic runs only masks the interrupt */
	wdog_panic_handled = 1;
	arm();
	// With ENW alone set the next expiry is the interrupt step; the handler then turns 0xF81F1234
	// into 0xF01F1234.
	sim::spr_set(SPRN_TSR, TSR_ENW);
	EXPECT_EQ(sim::booke_wdt_expire(), sim::WatchdogStep::Interrupt);
	EXPECT_EQ(sim::spr_get(SPRN_TCR), kArmed & ~TCR_WIE);
}

// Checks the model itself: the stop tests expect TSR to read 0 after both bits are written, which
// holds only with this behaviour.
TEST_F(BookeWdt, TsrBitsAreWriteOneToClear)
{
	sim::spr_set(SPRN_TSR, TSR_ENW | TSR_WIS);
	mtspr(SPRN_TSR, TSR_WIS);
	EXPECT_EQ(sim::spr_get(SPRN_TSR), TSR_ENW);
}

} // namespace

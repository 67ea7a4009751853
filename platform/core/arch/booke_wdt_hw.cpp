// The Book-E watchdog as the platform has it: the "wdt" boot parameter,
// the start routine, the exception entry with its default handler, the
// timer's steps (ENW, then WIS with the interrupt, then the reset), and
// the watchdog core's device registration.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/init.h>
#include <linux/watchdog.h>
#include <asm/reg.h>
#include <asm/reg_booke.h>
#include <asm/ptrace.h>
#include <sim/ppc.h>

#include <cstring>

extern "C" void sim_board_reset(void);
void sim_record_platform_call(const char *name);

u32 booke_wdt_enabled;
u32 booke_wdt_period = 38;

/* The image's handler, when it has one. */
extern "C" __attribute__((weak)) void WatchdogHandler(struct pt_regs *regs);

namespace {
int register_error;

int early_parse_wdt(char *p)
{
	booke_wdt_enabled = 1;
	return 0;
}

/* The period bits of TCR for a period: WP in bits 0-1, WPEXT in 11-14. */
u32 period_bits(u32 period)
{
	u32 p = 63 - period;
	return ((p & 3) << 30) | (((p >> 2) & 0xf) << 17);
}

void default_watchdog_handler(struct pt_regs *)
{
	mtspr(SPRN_TCR, mfspr(SPRN_TCR) & ~TCR_WIE);
}
} // namespace

early_param("wdt", early_parse_wdt);

extern "C" void __booke_wdt_enable(void *)
{
	u32 val = (u32)mfspr(SPRN_TCR);
	val &= ~(TCR_WP_MASK | TCR_WPEXT_MASK | TCR_WRC_MASK);
	val |= TCR_WIE | TCR_WRC_CHIP | period_bits(booke_wdt_period);
	mtspr(SPRN_TCR, val);
}

extern "C" void sim_watchdog_exception(struct pt_regs *regs)
{
	if (WatchdogHandler)
		WatchdogHandler(regs);
	else
		default_watchdog_handler(regs);
}

extern "C" int watchdog_register_device(struct watchdog_device *wdd)
{
	sim_record_platform_call("watchdog_register_device");
	if (!wdd || !wdd->info || !wdd->ops)
		return -EINVAL;
	if (register_error) {
		int err = register_error;
		register_error = 0;
		return err;
	}
	return 0;
}

extern "C" void watchdog_unregister_device(struct watchdog_device *)
{
	sim_record_platform_call("watchdog_unregister_device");
}

namespace sim {

void watchdog_fail_register(int err) { register_error = err; }

WatchdogStep booke_wdt_expire()
{
	u32 tsr = spr_get(SPRN_TSR), tcr = spr_get(SPRN_TCR);
	if (!(tsr & TSR_ENW)) {
		spr_set(SPRN_TSR, tsr | TSR_ENW);
		return WatchdogStep::Enabled;
	}
	if (!(tsr & TSR_WIS)) {
		spr_set(SPRN_TSR, tsr | TSR_WIS);
		if (tcr & TCR_WIE) {
			struct pt_regs regs;
			memset(&regs, 0, sizeof(regs));
			sim_watchdog_exception(&regs);
			return WatchdogStep::Interrupt;
		}
		return WatchdogStep::Status;
	}
	if (tcr & TCR_WRC_MASK) {
		sim_board_reset();
		return WatchdogStep::Reset;
	}
	return WatchdogStep::Nothing;
}

} // namespace sim

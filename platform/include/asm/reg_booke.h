#pragma once
/* The Book-E timer registers. */
#include <linux/types.h>

#define SPRN_TSR 0x150
#define SPRN_TCR 0x154

#define TCR_WP_MASK 0xC0000000u
#define TCR_WRC_MASK 0x30000000u
#define TCR_WRC_CHIP 0x20000000u /* reset control: chip reset */
#define TCR_WIE 0x08000000u
#define TCR_WPEXT_MASK 0x001E0000u
#define TSR_ENW 0x80000000u
#define TSR_WIS 0x40000000u

#ifdef __cplusplus
extern "C" {
#endif
struct pt_regs;
/* "wdt" on the command line starts the watchdog at driver start-up. */
extern u32 booke_wdt_enabled;
extern u32 booke_wdt_period;
/* The platform's start routine: arms TCR for a chip reset with the
 * watchdog interrupt, at booke_wdt_period. */
void __booke_wdt_enable(void *data);
/* The processor's watchdog interrupt handler: a driver's WatchdogHandler
 * when the image has one, else the platform's (it only clears WIE). */
void sim_watchdog_exception(struct pt_regs *regs);
#ifdef __cplusplus
}
#endif

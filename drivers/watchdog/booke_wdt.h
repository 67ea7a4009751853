/*
 * Exposes the exception handler, both notifiers and their run-once guards with C linkage, so that
 * a caller can clear the guards and invoke a handler directly or through its chain.
 */
#pragma once
/* The Book-E watchdog driver's crash hooks. */
#include <linux/notifier.h>
#include <linux/watchdog.h>

struct pt_regs;

#ifdef __cplusplus
extern "C" {
#endif
extern u32 reboot_event_handled;
extern u32 panic_event_handled;
extern u32 wdog_panic_handled;
extern struct notifier_block wdog_reboot_nb;
extern struct notifier_block wdog_panic_nb;
extern struct watchdog_device booke_wdt_dev;
void WatchdogHandler(struct pt_regs *regs);
int wdog_reboot_handler(struct notifier_block *nb, unsigned long event, void *data);
int wdog_panic_handler(struct notifier_block *nb, unsigned long event, void *data);
int booke_wdt_init(void);
void booke_wdt_exit(void);
#ifdef __cplusplus
}
#endif

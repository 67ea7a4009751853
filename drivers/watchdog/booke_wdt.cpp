/*
 * The Book-E watchdog with the board's crash hooks: its first-stage
 * interrupt panics ("Forcing core dump") so that the crash capture records
 * the hang, and it is stopped on reboot, halt, power-off and panic so that
 * neither an orderly shutdown nor a dump in progress is cut short.
 */
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/irqflags.h>
#include <linux/module.h>
#include <linux/notifier.h>
#include <linux/watchdog.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/reg_booke.h>

#include "booke_wdt.h"

u32 reboot_event_handled;
u32 panic_event_handled;
u32 wdog_panic_handled;

/* the processor's watchdog interrupt */
void WatchdogHandler(struct pt_regs *regs)
{
	printk(KERN_EMERG "booke_wdt: PowerPC Book-E Watchdog Exception\n");
	if (wdog_panic_handled) {
		mtspr(SPRN_TCR, mfspr(SPRN_TCR) & ~TCR_WIE);
		return;
	}
	wdog_panic_handled = 1;
	/* period bits only: no reset, no further interrupt */
	mtspr(SPRN_TCR, 0xC0000000);
	panic_on_oops = 1;
	panic("Forcing core dump");
}

/* Stops a watchdog armed to reset the board, once per guard. */
static void wdog_stop(u32 *guard)
{
	unsigned long flags;

	if (!(mfspr(SPRN_TCR) & TCR_WRC_CHIP) || *guard)
		return;
	*guard = 1;
	local_irq_save(flags);
	mtspr(SPRN_TCR, mfspr(SPRN_TCR) & 0x37E1FFFF);
	mtspr(SPRN_TSR, TSR_ENW | TSR_WIS);
	local_irq_restore(flags);
	booke_wdt_enabled = 0;
}

int wdog_reboot_handler(struct notifier_block *nb, unsigned long event, void *data)
{
	if (event == SYS_DOWN || event == SYS_HALT || event == SYS_POWER_OFF)
		wdog_stop(&reboot_event_handled);
	return NOTIFY_OK;
}

int wdog_panic_handler(struct notifier_block *nb, unsigned long event, void *data)
{
	wdog_stop(&panic_event_handled);
	return NOTIFY_OK;
}

struct notifier_block wdog_reboot_nb = {wdog_reboot_handler, NULL, 0};
struct notifier_block wdog_panic_nb = {wdog_panic_handler, NULL, 0};

static int booke_wdt_start(struct watchdog_device *wdog)
{
	__booke_wdt_enable(NULL);
	booke_wdt_enabled = 1;
	return 0;
}

static int booke_wdt_stop(struct watchdog_device *wdog)
{
	mtspr(SPRN_TCR, mfspr(SPRN_TCR) & ~(TCR_WIE | TCR_WRC_MASK));
	booke_wdt_enabled = 0;
	return 0;
}

static int booke_wdt_ping(struct watchdog_device *wdog)
{
	mtspr(SPRN_TSR, TSR_ENW | TSR_WIS);
	return 0;
}

static const struct watchdog_info booke_wdt_info = {
	WDIOF_SETTIMEOUT | WDIOF_MAGICCLOSE | WDIOF_KEEPALIVEPING,
	0,
	"PowerPC Book-E Watchdog",
};

static const struct watchdog_ops booke_wdt_ops = {
	THIS_MODULE, booke_wdt_start, booke_wdt_stop, booke_wdt_ping, NULL,
};

struct watchdog_device booke_wdt_dev = {&booke_wdt_info, &booke_wdt_ops, 0, 1, 0, 0};

int booke_wdt_init(void)
{
	printk(KERN_INFO "PowerPC Book-E Watchdog Timer Loaded\n");
	if (booke_wdt_enabled)
		booke_wdt_start(&booke_wdt_dev);
	/* the notifiers stop what the start above armed, even when the
	 * device cannot be registered */
	register_reboot_notifier(&wdog_reboot_nb);
	atomic_notifier_chain_register(&panic_notifier_list, &wdog_panic_nb);
	return watchdog_register_device(&booke_wdt_dev);
}
module_init(booke_wdt_init);

void booke_wdt_exit(void)
{
	watchdog_unregister_device(&booke_wdt_dev);
	unregister_reboot_notifier(&wdog_reboot_nb);
	atomic_notifier_chain_unregister(&panic_notifier_list, &wdog_panic_nb);
}

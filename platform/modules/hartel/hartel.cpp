// Stand-in of the outside CPLD high-availability module: it owns nothing
// of the switch-over logic and only records what it is asked.
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/spinlock.h>
#include <linux/string.h>

#include "hartel.h"

// Three exported entry points record their arguments in a shared table with one slot per entry and
// return 0. Tests copy a slot out or zero the table, and one spinlock covers all these accesses.
static DEFINE_SPINLOCK(hartel_lock);
static struct hartel_call_record hartel_record[HARTEL_NR_ENTRIES];

// Does not check entry against the table's bounds; callers pass HARTEL_* constants.
static void hartel_note(int entry, u32 a0, u32 a1)
{
	unsigned long flags;

	// Interrupts stay off so a handler on this CPU cannot spin on a lock its own CPU holds.
	spin_lock_irqsave(&hartel_lock, flags);
	// Calls with (1, 2) then (3, 4) leave count 2, arg0 3, arg1 4.
	hartel_record[entry].count++;
	hartel_record[entry].arg0 = a0;
	hartel_record[entry].arg1 = a1;
	spin_unlock_irqrestore(&hartel_lock, flags);
}

int cpld_ha_switchover_event(void)
{
	hartel_note(HARTEL_SWITCHOVER_EVENT, 0, 0);
	printk(KERN_INFO "hartel: switch-over requested\n");
	return 0;
}
EXPORT_SYMBOL(cpld_ha_switchover_event);

int cpld_ha_call_all_fastswitch_callbacks(u32 link_state, u32 cause)
{
	hartel_note(HARTEL_FASTSWITCH_CALLBACKS, link_state, cause);
	return 0;
}
EXPORT_SYMBOL(cpld_ha_call_all_fastswitch_callbacks);

int cpld_softirq_fastswitch(u32 cause, u32 tolv_status)
{
	hartel_note(HARTEL_SOFTIRQ_FASTSWITCH, cause, tolv_status);
	return 0;
}
EXPORT_SYMBOL(cpld_softirq_fastswitch);

struct hartel_call_record hartel_calls(int entry)
{
	struct hartel_call_record r;
	unsigned long flags;

	// An entry such as -1 or 3 returns this zeroed record.
	memset(&r, 0, sizeof(r));
	if (entry < 0 || entry >= HARTEL_NR_ENTRIES)
		return r;
	spin_lock_irqsave(&hartel_lock, flags);
	// Copying under the lock keeps count and arguments from the same call.
	r = hartel_record[entry];
	spin_unlock_irqrestore(&hartel_lock, flags);
	return r;
}
EXPORT_SYMBOL(hartel_calls);

void hartel_calls_clear(void)
{
	unsigned long flags;

	spin_lock_irqsave(&hartel_lock, flags);
	memset(hartel_record, 0, sizeof(hartel_record));
	spin_unlock_irqrestore(&hartel_lock, flags);
}
EXPORT_SYMBOL(hartel_calls_clear);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("CPLD high-availability module (stand-in)");

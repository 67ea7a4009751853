/*
 * Interrupt-callback registry and MSI dispatch. Each ASIC raises one MSI
 * for up to 28 causes (bits 0-27 of its cause register); one callback per
 * cause bit is registered for all ASICs. The handler masks every cause,
 * calls the callback of each signalled cause and reopens only the causes
 * that were open, have a callback and were not signalled: a signalled
 * cause stays masked until its owner writes its bit to the mask-clear
 * register after its deferred work.
 *
 * The handler walks the list without a lock. Writers (registration and
 * removal, process context) take kelbe_int_cb_lock among themselves; a
 * record is complete before it is linked, and a removed record is cleared
 * only after every running handler has finished.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/string.h>
#include <linux/io.h>
#include <linux/pci.h>
#include <linux/delay.h>
#include <linux/spinlock.h>
#include <linux/interrupt.h>
#include <asm/barrier.h>

#include "kelbe_pci_internal.h"

#define KELBE_REG_QUIET_108 0x108

extern "C" {
struct kelbe_int_cb kelbe_interrupts_tbl[KELBE_MAX_INT_BITS];
struct kelbe_int_cb *kelbe_interrupts;
void __iomem *kelbe_dev_breg_mem[KELBE_MAX_ASICS];
}
static DEFINE_SPINLOCK(kelbe_int_cb_lock);

void kelbe_init_intr_table(void)
{
	memset(kelbe_interrupts_tbl, 0, sizeof(kelbe_interrupts_tbl));
	kelbe_interrupts = NULL;
	memset(kelbe_dev_breg_mem, 0, sizeof(kelbe_dev_breg_mem));
}

void kelbe_intr_forget_mapping(u32 asic)
{
	if (asic < KELBE_MAX_ASICS)
		WRITE_ONCE(kelbe_dev_breg_mem[asic], NULL);
}

static bool kelbe_int_cb_linked(const struct kelbe_int_cb *rec)
{
	const struct kelbe_int_cb *p;

	for (p = kelbe_interrupts; p; p = p->next)
		if (p == rec)
			return true;
	return false;
}

int kelbe_register_int_cb(struct kelbe_int_cb *cb)
{
	struct kelbe_int_cb *rec;

	if (!cb || cb->bit >= KELBE_MAX_INT_BITS || !cb->handler)
		return 0;
	rec = &kelbe_interrupts_tbl[cb->bit];
	spin_lock(&kelbe_int_cb_lock);
	if (kelbe_int_cb_linked(rec)) {
		/* already listed: a new handler, same place in the list */
		WRITE_ONCE(rec->handler, cb->handler);
		spin_unlock(&kelbe_int_cb_lock);
		return 1;
	}
	rec->handler = cb->handler;
	rec->bit = cb->bit;
	rec->mask = 1u << cb->bit;
	rec->next = kelbe_interrupts;
	smp_wmb();
	WRITE_ONCE(kelbe_interrupts, rec);
	spin_unlock(&kelbe_int_cb_lock);
	return 1;
}
EXPORT_SYMBOL(kelbe_register_int_cb);

int kelbe_unregister_int_cb(u32 bit)
{
	struct kelbe_int_cb *rec, **pp;
	bool found = false;
	int i;

	if (bit >= KELBE_MAX_INT_BITS)
		return 0;
	rec = &kelbe_interrupts_tbl[bit];
	spin_lock(&kelbe_int_cb_lock);
	for (pp = &kelbe_interrupts; *pp; pp = &(*pp)->next) {
		if (*pp == rec) {
			/* rec->next stays: a running walk may still stand on rec */
			WRITE_ONCE(*pp, rec->next);
			found = true;
			break;
		}
	}
	spin_unlock(&kelbe_int_cb_lock);
	if (!found)
		return 0;

	for (i = 0; i < no_of_kelbes && i < KELBE_MAX_ASICS; i++) {
		struct kelbe_pci_dev *dev = kelbe_pci_dev_get((u32)i);

		if (READ_ONCE(dev->bound) && dev->pdev)
			synchronize_irq(dev->pdev->irq);
	}

	spin_lock(&kelbe_int_cb_lock);
	if (!kelbe_int_cb_linked(rec))
		memset(rec, 0, sizeof(*rec));
	spin_unlock(&kelbe_int_cb_lock);
	return 1;
}
EXPORT_SYMBOL(kelbe_unregister_int_cb);

static void __iomem *kelbe_intr_regs(u32 asic)
{
	struct kelbe_pci_dev *dev = kelbe_pci_bound_dev(asic);

	return dev ? dev->ctrl_regs : NULL;
}

void kelbe_set_intr_mask(u32 asic, u32 bits)
{
	void __iomem *regs = kelbe_intr_regs(asic);

	if (regs)
		kelbe_ctrl_write(regs, KELBE_REG_INT_MASK_SET, bits);
}

void kelbe_clr_intr_mask(u32 asic, u32 bits)
{
	void __iomem *regs = kelbe_intr_regs(asic);

	if (!regs) {
		printk("\0011kelbe clr intr mask kelbe dev null\n");
		return;
	}
	kelbe_ctrl_write(regs, KELBE_REG_INT_MASK_CLR, bits);
}

void kelbe_get_intr_mask(u32 asic, u32 *mask)
{
	void __iomem *regs = kelbe_intr_regs(asic);

	if (regs && mask)
		*mask = kelbe_ctrl_read(regs, KELBE_REG_INT_MASK);
}

void kelbe_disable_interrupt_registers(void __iomem *regs)
{
	static const u32 set_bit0[] = { 0x240, 0x244, 0x248, 0x240, 0x250, 0x254, 0x258 };
	unsigned int i;

	kelbe_ctrl_write(regs, KELBE_REG_INT_MASK_SET, 0xFFFFFFFF);
	kelbe_ctrl_write(regs, KELBE_REG_QUIET_108, 0xFFFFFFFF);
	for (i = 0; i < ARRAY_SIZE(set_bit0); i++)
		kelbe_ctrl_write(regs, set_bit0[i], kelbe_ctrl_read(regs, set_bit0[i]) | 1);
}

irqreturn_t kelbe_pci_irq(int irq, void *cookie)
{
	struct kelbe_int_cb *head, *p;
	void __iomem *regs;
	u32 cause, open, reopen;
	int idx = -1;
	int i;

	for (i = 0; i < no_of_kelbes && i < KELBE_MAX_ASICS; i++) {
		struct kelbe_pci_dev *dev = &g_kelbe_pci_dev_tbl[i];

		if (READ_ONCE(dev->bound) && dev->pdev && (int)dev->pdev->irq == irq) {
			idx = i;
			break;
		}
	}
	if (idx < 0) {
		printk("\0011%s : dev_id invalid. Kelbe interrupts won't be handled\n", "kelbe_pci_irq");
		return IRQ_NONE;
	}

	regs = READ_ONCE(kelbe_dev_breg_mem[idx]);
	if (!regs) {
		struct kelbe_pci_dev *dev = kelbe_pci_find_dev_by_pdev((struct pci_dev *)cookie);

		if (!dev || !READ_ONCE(dev->bound) || !dev->ctrl_regs) {
			printk("\0011kelbe irq %d null device\n", irq);
			return IRQ_NONE;
		}
		regs = dev->ctrl_regs;
		WRITE_ONCE(kelbe_dev_breg_mem[idx], regs);
	}

	cause = kelbe_ctrl_read(regs, KELBE_REG_INT_STATUS);
	open = ~kelbe_ctrl_read(regs, KELBE_REG_INT_MASK);
	kelbe_ctrl_write(regs, KELBE_REG_INT_MASK_SET, 0xFFFFFFFF);

	head = READ_ONCE(kelbe_interrupts);
	if (cause) {
		if (!head)
			return IRQ_HANDLED;
		for (p = head; p && cause; p = READ_ONCE(p->next)) {
			if (p->mask & cause) {
				void (*handler)(int, u32) = READ_ONCE(p->handler);

				if (handler)
					handler(idx, cause);
				cause &= ~p->mask;
				open &= ~p->mask;
			}
		}
	}
	if (!open || !head)
		return IRQ_HANDLED;

	/* Causes open before the callbacks and not signalled are reopened,
	 * also when a callback masked one of them itself (pakvo's receive
	 * top half masks transmit done): that costs extra transmit-done
	 * interrupts during receive, and loses nothing. */
	reopen = 0;
	for (p = head; p; p = READ_ONCE(p->next))
		if (p->mask & open)
			reopen |= p->mask;
	if (reopen)
		kelbe_ctrl_write(regs, KELBE_REG_INT_MASK_CLR, reopen);
	return IRQ_HANDLED;
}

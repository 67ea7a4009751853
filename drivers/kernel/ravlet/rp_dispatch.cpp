/*
 * ravlet: the second stage of the /dev/cpld ioctl path. A command that
 * passed the entry checks and found no registry slot arrives here with its
 * whole 32-bit value: the status, clear, enable and disable commands of the
 * route processor's four interrupt sources, the chassis-controller and
 * forwarding-processor CPU commands, PCI hot-plug, boot-ROM select,
 * route-processor reset, and the LED, fan and clock controls.
 *
 * The status and clear commands of an event source follow the
 * consumed-head rule of the event queue: once ioctl 216 has reported the
 * head event, the status command of its kind reports the event's stored
 * cause word and the clear command of its kind removes the event.
 */
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/spinlock.h>
#include <linux/uaccess.h>
#include <linux/delay.h>
#include <linux/wait.h>

#include "ravlet.h"
#include "ravlet_board.h"
#include "cpld_generic.h"
#include "rp_controls.h"
#include "rp_dispatch.h"

/* Bits 0 and 2-5: the leading record bytes of the TOLV status, the TOLV mask
 * status and the chassis control status. */
static const u8 cpld_tolv_status_bits[] = { 0, 2, 3, 4, 5 };

/* Set by 167/168 and reported through the card status; no register. */
u32 cpld_fp_reset_word;

// The unsigned 1 keeps BIT32(31) well defined; n must be below 32.
#define BIT32(n) (1u << (n))

static int cpld_subtype_in(u32 lo, u32 hi)
{
	// Both ends are included.
	return zovp_subtype >= lo && zovp_subtype <= hi;
}

/* The queue head when it has been reported by 216 and is of this kind. */
static struct cpld_interrupt_event *cpld_consumed_head(u32 kind)
{
	struct cpld_interrupt_event *ev = cpld_core_interrupt_current();

	// An unreported head or one of another kind yields NULL. Callers then fall back to the live
	// register, and the event stays queued until its own commands deal with it.
	if (ev && ev->consumed && ev->kind == kind)
		return ev;
	return NULL;
}

/* Fan and power-supply cause bits of the QVP chassis registers, which move
 * with the board model. */
static void cpld_chassis_fan_ps_bits(u32 *fan, u32 *ps)
{
	// The supply bit sits directly above the fan bit on each model. The clear, mask status, enable
	// and disable commands take both positions from here, but the status command spells them out
	// itself, so a new model has to be added in both places.
	if (cpld_subtype_in(26, 28)) {
		*fan = BIT32(22);
		*ps = BIT32(23);
	} else if (zovp_subtype == ZOVP_SUBTYPE_TALUN) {
		*fan = BIT32(25);
		*ps = BIT32(26);
	} else {
		*fan = BIT32(0);
		*ps = BIT32(1);
	}
}

/* ---- chassis (QVP fan and power supply) ---- */

/* 122 */
int cpld_ioctl_qvp_chassis_interrupt_status(unsigned long arg)
{
	struct cpld_interrupt_event *ev;
	u8 rec[CPLD_CHASSIS_STATUS_LEN];
	unsigned long flags;
	u32 s, t;

	CPLD_TRACE("CPLD_IOCGQVPCHASSISINTERRUPTSTATUS\n");
	if (!cpld_is_rp())
		return -EINVAL;
	if (!cpld_iomem)
		return -ENODEV;
	ev = cpld_consumed_head(CPLD_EVENT_CHASSIS);
	spin_lock_irqsave(&cpld_lock, flags);
	// Only the cause word can come from the event; the state word t is read live in either case.
	// The event stays queued here and is removed by command 123.
	s = ev ? ev->status : cpld_read(cpld_reg(CPLD_REG_QVP_CHASINT_STATUS));
	t = cpld_read(cpld_reg(CPLD_REG_QVP_CHASSIS_STATUS));
	spin_unlock_irqrestore(&cpld_lock, flags);

	memset(rec, 0, sizeof(rec));
	// Each of these causes is spread over two register bits; the clear command acknowledges the
	// same pairs, 2 and 15, 3 and 16, 4 and 17.
	rec[0] = cpld_bit(s, 2) | cpld_bit(s, 15);
	rec[1] = cpld_bit(s, 3) | cpld_bit(s, 16);
	rec[2] = cpld_bit(s, 4) | cpld_bit(s, 17);
	if (cpld_subtype_in(26, 28)) {
		// Both causes share one byte, fan in bit 0 and supply in bit 1: a cause word of 0x00800000
		// gives 2.
		rec[3] = (s >> 22) & 3;
		rec[7] = cpld_bit(t, 22);
		rec[8] = cpld_bit(t, 23);
		// Fixed on these subtypes; elsewhere the two bytes come from bits 2 and 3 of the state
		// word.
		rec[9] = 1;
		rec[10] = 1;
	} else if (zovp_subtype == ZOVP_SUBTYPE_TALUN) {
		rec[3] = (s >> 25) & 3;
		rec[7] = cpld_bit(t, 25);
		rec[8] = cpld_bit(t, 26);
		rec[9] = cpld_bit(t, 2);
		rec[10] = cpld_bit(t, 3);
	} else {
		// Here fan and supply merge into a single 0 or 1, so the caller cannot tell them apart
		// from this byte.
		rec[3] = cpld_bit(s, 0) | cpld_bit(s, 1);
		rec[7] = cpld_bit(t, 0);
		rec[8] = cpld_bit(t, 1);
		rec[9] = cpld_bit(t, 2);
		rec[10] = cpld_bit(t, 3);
	}
	// The seven causes in bits 6-12, the same group that the clear and mask commands handle as
	// 0x1FC0.
	rec[4] = (s >> 6) & 0x7F;
	rec[11] = cpld_bit(t, 4);
	// The width of the field depends on the model: five, four or seven bits from bit 6 up. A bit
	// beyond the model's width must not count, because a nonzero byte 12 also switches the LED.
	if (zovp_subtype == 17 || zovp_subtype == 18)
		rec[12] = (t >> 6) & 0x1F;
	else if (zovp_subtype == ZOVP_SUBTYPE_TALUN)
		rec[12] = (t >> 6) & 0xF;
	else
		rec[12] = (t >> 6) & 0x7F;

	/* the chassis LED follows byte 12 */
	if (zovp_subtype == ZOVP_SUBTYPE_TALUN)
		cpld_locked_update(CPLD_REG_LED_CONTROL, rec[12] ? BIT32(8) : 0, rec[12] ? 0 : BIT32(8));
	else
		cpld_locked_update(CPLD_REG_LED_CONTROL, 0x300, rec[12] ? 0x200 : 0x100);
	// The LED has been switched by now, so it keeps its new state even if the copy fails.
	return cpld_copy_out(arg, rec, sizeof(rec));
}

/* 123 */
int cpld_ioctl_qvp_chassis_interrupt_clear(unsigned long arg)
{
	struct cpld_interrupt_event *ev;
	unsigned long flags;
	u32 a = (u32)arg;
	u32 fan, ps, s, w = 0;

	CPLD_TRACE("CPLD_IOCTQVPCHASSISINTERRUPTCLEAR\n");
	// Taking the reported event off the queue does not end the command, unlike in the card and
	// TOLV clears: the register is acknowledged as well.
	ev = cpld_consumed_head(CPLD_EVENT_CHASSIS);
	if (ev)
		cpld_core_interrupt_dequeue(ev);
	// Without mapped registers, removing an event still counts as success.
	if (!cpld_iomem)
		return ev ? 0 : -ENODEV;
	// Cause 3 is shorthand for fan and supply together, causes 7 and 8.
	if (a & BIT32(3))
		a |= BIT32(7) | BIT32(8);
	cpld_chassis_fan_ps_bits(&fan, &ps);
	spin_lock_irqsave(&cpld_lock, flags);
	// w is built only from bits that are pending in s, so causes 0 to 2, 7 and 8 are written back
	// only if they were both asked for and raised.
	s = cpld_read(cpld_reg(CPLD_REG_QVP_CHASINT_STATUS));
	if (a & BIT32(7))
		w |= s & fan;
	if (a & BIT32(8))
		w |= s & ps;
	if (a & BIT32(0))
		w |= s & (BIT32(2) | BIT32(15));
	if (a & BIT32(1))
		w |= s & (BIT32(3) | BIT32(16));
	if (a & BIT32(2))
		w |= s & (BIT32(4) | BIT32(17));
	// The group in bits 6-12 does not depend on the argument: if one of its bits is pending, the
	// whole group is written, so s = 0x40 with argument 0 writes 0x1FC0.
	if (s & 0x1FC0)
		w |= 0x1FC0;
	if (w)
		cpld_write(cpld_reg(CPLD_REG_QVP_CHASINT_STATUS), w);
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

/* 124 */
int cpld_ioctl_qvp_chassis_interrupt_mask_status(unsigned long arg)
{
	u8 rec[CPLD_CHASSIS_MASK_STATUS_LEN];
	u32 fan, ps, v;
	int ret;

	CPLD_TRACE("CPLD_IOCGQVPCHASSISINTERRUPTMASKSTATUS\n");
	if (!cpld_is_rp())
		return -EINVAL;
	ret = cpld_locked_read(CPLD_REG_QVP_CHASINT_MASK, &v);
	if (ret)
		return ret;
	cpld_chassis_fan_ps_bits(&fan, &ps);
	memset(rec, 0, sizeof(rec));
	// Reduced to 0 or 1 first, because a mask such as bit 25 would be cut to zero when stored in a
	// byte.
	rec[7] = (v & fan) ? 1 : 0;
	rec[8] = (v & ps) ? 1 : 0;
	// Bytes 7 to 12 sit where the state bytes of the status record sit; bytes 0 to 6 stay zero.
	rec[9] = cpld_bit(v, 2);
	rec[10] = cpld_bit(v, 3);
	rec[11] = cpld_bit(v, 4);
	rec[12] = (v >> 6) & 0x7F;
	return cpld_copy_out(arg, rec, sizeof(rec));
}

/* 125: open chassis causes (1 = masked in 0x1648). */
int cpld_ioctl_qvp_chassis_interrupt_enable(unsigned long arg)
{
	u32 a = (u32)arg;
	u32 fan, ps, clr = 0;

	CPLD_TRACE("CPLD_IOCTQVPCHASSISINTERRUPTENABLE\n");
	CPLD_TRACE("Enabling RP chassis interrupt\n");
	cpld_chassis_fan_ps_bits(&fan, &ps);
	if (a & BIT32(7))
		clr |= fan;
	if (a & BIT32(8))
		clr |= ps;
	// Cause 3 opens both, as in the clear command.
	if (a & BIT32(3))
		clr |= fan | ps;
	if (a & BIT32(0))
		clr |= BIT32(2) | BIT32(15);
	if (a & BIT32(1))
		clr |= BIT32(3) | BIT32(16);
	// Subtype 28 keeps cause 2 and bits 6-12 as they are. Other models open bits 6-12 on every
	// call: argument 0x80 on subtype 26 clears 0x401FC0, fan bit 22 plus the group.
	if (zovp_subtype != 28) {
		if (a & BIT32(2))
			clr |= BIT32(4) | BIT32(17);
		clr |= 0x1FC0;
	}
	return cpld_locked_update(CPLD_REG_QVP_CHASINT_MASK, clr, 0);
}

/* 126: mask chassis causes. Cause 0 sets bit 2 and opens bit 15. */
static int cpld_ioctl_qvp_chassis_interrupt_disable(unsigned long arg)
{
	u32 a = (u32)arg;
	// Starting from 0x1FC0 means every call masks bits 6-12, even with argument 0.
	u32 fan, ps, set = 0x1FC0, clr = 0;

	CPLD_TRACE("CPLD_IOCTQVPCHASSISINTERRUPTDISABLE\n");
	cpld_chassis_fan_ps_bits(&fan, &ps);
	if (a & BIT32(7))
		set |= fan;
	if (a & BIT32(8))
		set |= ps;
	if (a & BIT32(3))
		set |= fan | ps;
	if (a & BIT32(0)) {
		set |= BIT32(2);
		clr |= BIT32(15);
	}
	if (a & BIT32(1))
		set |= BIT32(3) | BIT32(16);
	if (a & BIT32(2))
		set |= BIT32(4) | BIT32(17);
	return cpld_locked_update(CPLD_REG_QVP_CHASINT_MASK, clr, set);
}

/* ---- local ---- */

/* 187 (status form). On this board a consumed local event reported while
 * the register reads 0 is answered from the event and taken off the queue,
 * but only once the record has reached the caller. */
int cpld_ioctl_qvp_local_interrupt_status(unsigned long arg)
{
	struct cpld_interrupt_event *ev = NULL;
	u8 rec[CPLD_LOCAL_STATUS_LEN];
	u8 gasp;
	u32 v;
	int ret;

	CPLD_TRACE("CPLD_IOCGQVPLOCALINTERRUPTSTATUS\n");
	if (!cpld_is_rp())
		return -EINVAL;
	ret = cpld_locked_read(CPLD_REG_LOCINT_STATUS, &v);
	if (ret)
		return ret;
	if (zovp_subtype == ZOVP_SUBTYPE_TALUN && v == 0) {
		// The event is used only when the register has nothing to report, the reverse of commands
		// 122 and 197, which prefer the event.
		ev = cpld_consumed_head(CPLD_EVENT_LOCAL);
		if (ev)
			v = ev->status;
	}
	// Sampled once, so that the byte reported and the decision to reset the flag below agree.
	gasp = dying_gasp_bool ? 1 : 0;
	// The record is sparse: the bytes not assigned below go out as zero.
	memset(rec, 0, sizeof(rec));
	rec[3] = cpld_bit(v, 10);
	rec[6] = cpld_bit(v, 14);
	rec[7] = cpld_bit(v, 17);
	rec[9] = cpld_bit(v, 11);
	rec[14] = cpld_bit(v, 20);
	rec[19] = cpld_bit(v, 27);
	rec[22] = cpld_bit(v, 30);
	rec[24] = cpld_bit(v, 28);
	rec[25] = gasp;
	rec[26] = cpld_bit(v, 15);
	ret = cpld_copy_out(arg, rec, sizeof(rec));
	if (ret)
		return ret;
	// Reset only after a successful copy; a caller whose buffer failed gets the dying gasp again
	// on the next call.
	if (gasp)
		dying_gasp_bool = 0;
	if (ev)
		cpld_core_interrupt_dequeue(ev);
	return 0;
}

/* 188 */
static int cpld_ioctl_qvp_local_interrupt_clear(unsigned long arg)
{
	struct cpld_interrupt_event *ev;
	unsigned long flags;
	u32 a = (u32)arg;
	// Bits 2-5 are written on every call. The rest comes from the argument alone, without reading
	// the register: argument 0x41 writes 0x43D.
	u32 w = 0x3C;

	CPLD_TRACE("CPLD_IOCTQVPLOCALINTERRUPTCLEAR\n");
	if (!cpld_is_rp())
		return -EINVAL;
	// As in the chassis clear, the event is removed and the register is still written when it is
	// mapped.
	ev = cpld_consumed_head(CPLD_EVENT_LOCAL);
	if (ev)
		cpld_core_interrupt_dequeue(ev);
	if (!cpld_iomem)
		return ev ? 0 : -ENODEV;
	if (a & BIT32(0))
		w |= BIT32(0);
	if (a & BIT32(6))
		w |= BIT32(10);
	if (a & BIT32(7))
		w |= BIT32(11);
	if (a & BIT32(16))
		w |= BIT32(26);
	// Cause 22 exists only on these models; elsewhere the argument bit is ignored without an
	// error.
	if ((cpld_subtype_in(26, 28) || zovp_subtype == ZOVP_SUBTYPE_TALUN) && (a & BIT32(22)))
		w |= BIT32(28);
	if (zovp_subtype == ZOVP_SUBTYPE_TALUN && (a & BIT32(23)))
		w |= BIT32(15);
	spin_lock_irqsave(&cpld_lock, flags);
	cpld_write(cpld_reg(CPLD_REG_LOCINT_STATUS), w);
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

/* 189 */
static int cpld_ioctl_qvp_local_interrupt_mask_status(unsigned long arg)
{
	u8 rec[CPLD_LOCAL_MASK_STATUS_LEN];
	u32 v;
	int ret;

	CPLD_TRACE("CPLD_IOCGQVPLOCALINTERRUPTMASKSTATUS\n");
	if (!cpld_is_rp())
		return -EINVAL;
	ret = cpld_locked_read(CPLD_REG_LOCINT_MASK, &v);
	if (ret)
		return ret;
	memset(rec, 0, sizeof(rec));
	// These six bytes have the same positions as in the local status record, so a caller can
	// compare the two byte by byte.
	rec[3] = cpld_bit(v, 10);
	rec[9] = cpld_bit(v, 11);
	rec[14] = cpld_bit(v, 20);
	rec[19] = cpld_bit(v, 27);
	rec[22] = cpld_bit(v, 30);
	rec[24] = cpld_bit(v, 28);
	return cpld_copy_out(arg, rec, sizeof(rec));
}

static u32 cpld_local_mask_bits(unsigned long arg)
{
	// Pairs of argument bit and register bit. The numbering is not that of the clear command:
	// register bit 10 is argument bit 3 here but argument bit 6 there.
	static const struct cpld_bit_map map[] = {
		{ 7, 11 }, { 3, 10 }, { 12, 20 }, { 17, 27 }, { 20, 30 },
	};
	u32 bits = cpld_map_arg_bits(arg, map, ARRAY_SIZE(map));

	if ((cpld_subtype_in(26, 28) || zovp_subtype == ZOVP_SUBTYPE_TALUN) && (arg & BIT32(22)))
		bits |= BIT32(28);
	return bits;
}

/* 190: open local causes (1 = masked in 0x28); bits 2-5 always open. */
static int cpld_ioctl_qvp_local_interrupt_enable(unsigned long arg)
{
	CPLD_TRACE("CPLD_IOCTQVPLOCALINTERRUPTENABLE\n");
	if (!cpld_is_rp())
		return -EINVAL;
	return cpld_locked_update(CPLD_REG_LOCINT_MASK, cpld_local_mask_bits(arg) | 0x3C, 0);
}

/* 191 */
static int cpld_ioctl_qvp_local_interrupt_disable(unsigned long arg)
{
	CPLD_TRACE("CPLD_IOCTQVPLOCALINTERRUPTDISABLE\n");
	if (!cpld_is_rp())
		return -EINVAL;
	// Bits 2-5 never occur in the mapped bits, so this command cannot mask them.
	return cpld_locked_update(CPLD_REG_LOCINT_MASK, 0, cpld_local_mask_bits(arg));
}

/* ---- card ---- */

/* 197 */
int cpld_ioctl_qvp_card_interrupt_status(unsigned long arg)
{
	// Entry i is the register bit reported in record byte i: byte 3 shows bit 8 and byte 7 shows
	// bit 26. The order is part of the interface to the caller.
	static const u8 bits[CPLD_CARD_STATUS_LEN] = {
		0, 1, 2, 8, 16, 10, 18, 26, 11, 19, 27, 12, 20, 13, 21, 14, 22, 15, 23,
	};
	struct cpld_interrupt_event *ev;
	u8 rec[CPLD_CARD_STATUS_LEN];
	unsigned long flags;
	unsigned int i;
	u32 v;
	int ret;

	CPLD_TRACE("CPLD_IOCGRPCARDINTERRUPTSTATUS\n");
	if (!cpld_is_rp())
		return -EINVAL;
	ev = cpld_consumed_head(CPLD_EVENT_CARD);
	// A reported event is answered without touching the registers and stays queued until command
	// 198 removes it.
	if (ev) {
		v = ev->status;
	} else {
		ret = cpld_locked_read(CPLD_REG_CARDINT_STATUS, &v);
		if (ret)
			return ret;
	}
	spin_lock_irqsave(&cpld_lock, flags);
	// The card event queued by commands 167 and 168 carries only zeros, so the reset becomes
	// visible to the caller through this word alone.
	v |= cpld_fp_reset_word;
	spin_unlock_irqrestore(&cpld_lock, flags);
	for (i = 0; i < CPLD_CARD_STATUS_LEN; i++)
		rec[i] = cpld_bit(v, bits[i]);
	return cpld_copy_out(arg, rec, sizeof(rec));
}

/* 198 */
static int cpld_ioctl_qvp_card_interrupt_clear(unsigned long arg)
{
	struct cpld_interrupt_event *ev;
	unsigned long flags;
	u32 w;

	CPLD_TRACE("CPLD_IOCTRPCARDINTERRUPTCLEAR\n");
	if (!cpld_is_rp())
		return -EINVAL;
	ev = cpld_consumed_head(CPLD_EVENT_CARD);
	// Removing the event completes the command; the register is written only when no reported card
	// event heads the queue.
	if (ev) {
		cpld_core_interrupt_dequeue(ev);
		return 0;
	}
	if (!cpld_iomem)
		return -ENODEV;
	// Causes 0-2 map straight and cause 3 goes to bit 17: argument 0x9 writes 0x20001.
	w = ((u32)arg & 7) | ((arg & BIT32(3)) ? BIT32(17) : 0);
	spin_lock_irqsave(&cpld_lock, flags);
	cpld_write(cpld_reg(CPLD_REG_CARDINT_STATUS), w);
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

// Used by the enable and disable cases of the dispatcher; the mapping has to match the one in the
// clear command.
static u32 cpld_card_mask_bits(unsigned long arg)
{
	return ((u32)arg & 7) | ((arg & BIT32(3)) ? BIT32(17) : 0);
}

/* 167, 168: the forwarding-processor reset is only reported, as a card
 * event. */
static int cpld_ioctl_qvp_fp_reset(u32 word)
{
	unsigned long flags;

	spin_lock_irqsave(&cpld_lock, flags);
	cpld_fp_reset_word = word;
	spin_unlock_irqrestore(&cpld_lock, flags);
	// The word is stored before the event is queued and the sleepers are woken, so a process that
	// wakes up and asks for the card status finds the new value.
	cpld_core_interrupt_enqueue(CPLD_EVENT_CARD, 0, 0);
	wake_up_interruptible(&cpld_user_sleep_q);
	return 0;
}

/* ---- TOLV ---- */

/* 118: read from the register only. */
int cpld_ioctl_qvp_get_tolv_interrupt_status(unsigned long arg)
{
	u8 rec[CPLD_QVP_TOLV_STATUS_LEN];
	const s8 *link;
	u32 v;
	int ret;

	CPLD_TRACE("CPLD_IOCGQVPTOLVINTERRUPTSTATUS\n");
	if (!cpld_is_rp())
		return -EINVAL;
	ret = cpld_locked_read(CPLD_REG_TOLVINT_STATUS, &v);
	if (ret)
		return ret;
	// Bits 8-11 select a row from 0 to 15, so the table needs sixteen rows. The three values of
	// the row become bytes 5 to 7, directly behind the five flag bytes.
	link = link_state_tbl[(v >> 8) & 0xF];
	// Byte 10 is not assigned below and goes out as zero.
	memset(rec, 0, sizeof(rec));
	cpld_bits_to_record(v, cpld_tolv_status_bits, ARRAY_SIZE(cpld_tolv_status_bits), rec);
	rec[5] = (u8)link[0];
	rec[6] = (u8)link[1];
	rec[7] = (u8)link[2];
	rec[8] = cpld_bit(v, 13);
	rec[9] = (v >> 16) & 3;
	rec[11] = cpld_bit(v, 20);
	rec[12] = (v >> 24) & 3;
	rec[13] = cpld_bit(v, 26);
	rec[14] = cpld_bit(v, 28);
	rec[15] = cpld_bit(v, 30);
	rec[16] = cpld_bit(v, 27);
	rec[17] = cpld_bit(v, 31);
	return cpld_copy_out(arg, rec, sizeof(rec));
}

// Argument bits 0-4 stand for register bits 0 and 2-5, so bit 1 cannot be reached: argument 0x12
// selects 0x24. Clear, enable and disable share this table.
static const struct cpld_bit_map cpld_tolv_cause_map[] = {
	{ 0, 0 }, { 1, 2 }, { 2, 3 }, { 3, 4 }, { 4, 5 },
};

/* 203 */
static int cpld_ioctl_rp_tolv_interrupt_clear(unsigned long arg)
{
	struct cpld_interrupt_event *ev;
	u32 set;

	CPLD_TRACE("CPLD_IOCTRPTOLVINTERRUPTCLEAR\n");
	if (!cpld_is_rp())
		return -EINVAL;
	ev = cpld_consumed_head(CPLD_EVENT_TOLV);
	// A reported event is only dequeued; the register stays untouched in that case.
	if (ev) {
		cpld_core_interrupt_dequeue(ev);
		return 0;
	}
	set = cpld_map_arg_bits(arg, cpld_tolv_cause_map, ARRAY_SIZE(cpld_tolv_cause_map));
	// Bit 30 is kept out of the shared table because only the clear command accepts it.
	if (arg & BIT32(5))
		set |= BIT32(30);
	return cpld_locked_update(CPLD_REG_TOLVINT_STATUS, 0, set);
}

/* 204 */
static int cpld_ioctl_rp_tolv_interrupt_mask_status(unsigned long arg)
{
	u8 rec[CPLD_TOLV_MASK_STATUS_LEN];
	u32 v;
	int ret;

	CPLD_TRACE("CPLD_IOCGRPTOLVINTERRUPTMASKSTATUS\n");
	if (!cpld_is_rp())
		return -EINVAL;
	ret = cpld_locked_read(CPLD_REG_TOLVINT_MASK, &v);
	if (ret)
		return ret;
	// The record is not zeroed first, so the table has to supply every byte of it; a longer record
	// would carry stale stack contents to the caller.
	cpld_bits_to_record(v, cpld_tolv_status_bits, ARRAY_SIZE(cpld_tolv_status_bits), rec);
	return cpld_copy_out(arg, rec, sizeof(rec));
}

/* 205 (enable) and 206 (disable); argument bit 6 drives bit 31 the other
 * way round. */
static int cpld_ioctl_rp_tolv_interrupt_mask(unsigned long arg, int enable)
{
	u32 bits = cpld_map_arg_bits(arg, cpld_tolv_cause_map, ARRAY_SIZE(cpld_tolv_cause_map));
	u32 b31 = (arg & BIT32(6)) ? BIT32(31) : 0;

	if (enable)
		CPLD_TRACE("CPLD_IOCTRPTOLVINTERRUPTENABLE\n");
	else
		CPLD_TRACE("CPLD_IOCTRPTOLVINTERRUPTDISABLE\n");
	if (!cpld_is_rp())
		return -EINVAL;
	// Enabling clears mask bits and disabling sets them, with bit 31 opposite: argument 0x41
	// clears bit 0 and sets bit 31 here, and does the reverse on disable.
	if (enable)
		return cpld_locked_update(CPLD_REG_TOLVINT_MASK, bits, b31);
	return cpld_locked_update(CPLD_REG_TOLVINT_MASK, b31, bits);
}

/* 119: the second backplane lock, bit 27. */
static int cpld_ioctl_rp_tolv_bplock2_state(unsigned long arg)
{
	unsigned long flags;
	u32 v;

	CPLD_TRACE("CPLD_IOCTRPTOLVBPLOCK2STATE\n");
	// 1 takes the lock and 0 releases it.
	if (arg > 1)
		return -EINVAL;
	if (!cpld_iomem)
		return -ENODEV;
	spin_lock_irqsave(&cpld_lock, flags);
	v = cpld_read(cpld_reg(CPLD_REG_TOLVINT_STATUS));
	// Test and set happen within one hold of cpld_lock, so two callers cannot both find the bit
	// clear and take it. A taken lock is reported at once with no waiting, and releasing does not
	// check who took it.
	if (arg == 1 && (v & BIT32(27))) {
		spin_unlock_irqrestore(&cpld_lock, flags);
		return -EAGAIN;
	}
	v = arg ? (v | BIT32(27)) : (v & ~BIT32(27));
	cpld_write(cpld_reg(CPLD_REG_TOLVINT_STATUS), v);
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

/* ---- chassis control ---- */

/* 209 */
static int cpld_ioctl_qvp_chassis_control_status(unsigned long arg)
{
	u8 rec[CPLD_CHASSIS_CONTROL_STATUS_LEN];
	u32 v;
	int ret;

	CPLD_TRACE("CPLD_IOCGQVPCHASSISCONTROLSTATUS\n");
	if (!cpld_is_rp())
		return -EINVAL;
	ret = cpld_locked_read(CPLD_REG_CHASMGMT_CONTROL, &v);
	if (ret)
		return ret;
	static const u8 more_bits[] = { 6, 7, 8, 10, 11 };

	// The two tables fill bytes 0 to 4 and 5 to 9, and byte 10 holds register bits 16-23. With no
	// memset, these have to cover the whole record.
	cpld_bits_to_record(v, cpld_tolv_status_bits, ARRAY_SIZE(cpld_tolv_status_bits), rec);
	cpld_bits_to_record(v, more_bits, ARRAY_SIZE(more_bits), rec + 5);
	rec[10] = (v >> 16) & 0xFF;
	return cpld_copy_out(arg, rec, sizeof(rec));
}

/* 210 */
static int cpld_ioctl_qvp_chassis_control_enable(unsigned long arg)
{
	u32 set = 0;

	CPLD_TRACE("CPLD_IOCTQVPCHASSISCONTROLENABLE\n");
	// Gets the whole argument before the board check, so it runs for any board class, and its
	// result is not used. The code below only adds register bits 10, 11 and 14 for argument bits
	// 8, 9 and 14.
	cpld_ioctl_rp_chassis_control_enable(arg);
	if (!cpld_is_rp())
		return -EINVAL;
	if (arg & BIT32(8))
		set |= BIT32(10);
	if (arg & BIT32(9))
		set |= BIT32(11);
	if (arg & BIT32(14))
		set |= BIT32(14);
	return cpld_locked_update(CPLD_REG_CHASMGMT_CONTROL, 0, set);
}

/* 211: on the models 16-18 argument 0xC00 pulses bit 14 for 1 ms. */
static int cpld_ioctl_qvp_chassis_control_disable(unsigned long arg)
{
	unsigned long flags;

	CPLD_TRACE("CPLD_IOCTQVPCHASSISCONTROLDISABLE\n");
	cpld_ioctl_rp_chassis_control_disable(arg);
	if (!cpld_is_rp())
		return -EINVAL;
	if (!cpld_iomem)
		return -ENODEV;
	spin_lock_irqsave(&cpld_lock, flags);
	// The argument must equal 0xC00 exactly; an extra bit leads to the other branch. The pulse
	// writes the entire register, 0x4000 and then 0, so no other bit survives it.
	if (cpld_subtype_in(16, 18) && arg == 0xC00) {
		cpld_write(cpld_reg(CPLD_REG_CHASMGMT_CONTROL), 0x4000);
		// A busy wait, since sleeping is not allowed under the spinlock. Interrupts stay off on
		// this CPU for the whole millisecond.
		udelay(1000);
		cpld_write(cpld_reg(CPLD_REG_CHASMGMT_CONTROL), 0);
	} else {
		cpld_write(cpld_reg(CPLD_REG_CHASMGMT_CONTROL),
			   cpld_read(cpld_reg(CPLD_REG_CHASMGMT_CONTROL)));
	}
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

/* ---- small records ---- */

/* 117 */
static int cpld_ioctl_rp_qvp_ext_alarm_status(unsigned long arg)
{
	u8 rec[CPLD_EXTALM_STATUS_LEN];
	u32 v;
	int ret;

	CPLD_TRACE("CPLD_IOCGRPQVPEXTALMSTATUS\n");
	if (!cpld_is_rp())
		return -EINVAL;
	ret = cpld_locked_read(CPLD_REG_MISC_PENDING_INTR, &v);
	if (ret)
		return ret;
	// Byte 0 is fixed at zero; bytes 1 to 4 report register bits 2 to 5.
	rec[0] = 0;
	rec[1] = cpld_bit(v, 2);
	rec[2] = cpld_bit(v, 3);
	rec[3] = cpld_bit(v, 4);
	rec[4] = cpld_bit(v, 5);
	return cpld_copy_out(arg, rec, sizeof(rec));
}

/* 172 */
static int cpld_ioctl_qvp_hotplug_status(unsigned long arg)
{
	u8 rec[CPLD_HOTPLUG_STATUS_LEN];
	u32 v;
	int ret;

	CPLD_TRACE("CPLD_IOCTQVPHOTPLUGPCISTATUS\n");
	if (!cpld_is_rp())
		return -EINVAL;
	ret = cpld_locked_read(CPLD_REG_HOTPLUG_CONTROL, &v);
	if (ret)
		return ret;
	memset(rec, 0, sizeof(rec));
	rec[0] = cpld_bit(v, 8);
	rec[2] = cpld_bit(v, 2);
	// Bytes 7 and 9 are constants and say nothing about the register.
	rec[7] = 1;
	rec[8] = cpld_bit(v, 9);
	rec[9] = 1;
	return cpld_copy_out(arg, rec, sizeof(rec));
}

static u32 cpld_hotplug_bits(unsigned long arg)
{
	// Only argument bit 3 moves, to register bit 2: argument 0x308 gives 0x304. These are the
	// three bits the status command reports.
	static const struct cpld_bit_map map[] = { { 8, 8 }, { 3, 2 }, { 9, 9 } };

	return cpld_map_arg_bits(arg, map, ARRAY_SIZE(map));
}

/* 166 */
static int cpld_ioctl_qvp_fp_reset_status(unsigned long arg)
{
	u8 rec[CPLD_FP_RESET_STATUS_LEN];
	unsigned long flags;

	CPLD_TRACE("CPLD_IOCGQVPFPRESETSTATUS\n");
	memset(rec, 0, sizeof(rec));
	spin_lock_irqsave(&cpld_lock, flags);
	// Reports what command 167 or 168 stored last. No register is read, so this works without a
	// mapped window.
	rec[0] = cpld_bit(cpld_fp_reset_word, 26);
	spin_unlock_irqrestore(&cpld_lock, flags);
	return cpld_copy_out(arg, rec, sizeof(rec));
}

/* 232, 235: the record goes to the argument although the commands carry
 * no size. */
static int cpld_ioctl_cp_interrupt_status(unsigned long arg, u32 off)
{
	u8 rec[CPLD_CPU_INT_STATUS_LEN];
	const s8 *link;
	u32 v;
	int ret;

	ret = cpld_locked_read(off, &v);
	if (ret)
		return ret;
	// The link index sits at bits 10-13 here, two places higher than in the TOLV status register.
	link = link_state_tbl[(v >> 10) & 0xF];
	memset(rec, 0, sizeof(rec));
	rec[3] = cpld_bit(v, 1);
	rec[4] = (u8)link[0];
	rec[5] = (u8)link[1];
	rec[6] = (u8)link[2];
	return cpld_copy_out(arg, rec, sizeof(rec));
}

/* 226 */
static int cpld_ioctl_ccspa_state(unsigned long arg)
{
	u8 rec[CPLD_CCSPA_STATE_LEN];
	u32 v;
	int ret;

	CPLD_TRACE("CPLD_IOCGCCSPA_STATE\n");
	// The caller's record is input as well as output: byte 1 must be 1, and bytes 0 and 1 go back
	// as they came.
	if (copy_from_user(rec, (const void __user *)arg, sizeof(rec)))
		return -EFAULT;
	if (rec[1] != 1)
		return -EINVAL;
	ret = cpld_locked_read(CPLD_REG_MISC_PENDING_INTR, &v);
	if (ret)
		return ret;
	rec[2] = cpld_bit(v, 12);
	// Clears the caller's own bytes behind the answer, so they are not echoed back.
	memset(rec + 3, 0, sizeof(rec) - 3);
	return cpld_copy_out(arg, rec, sizeof(rec));
}

/* 147, 177, 250 */
static int cpld_copy_u32(unsigned long arg, u32 v)
{
	return cpld_copy_out(arg, &v, sizeof(v));
}

static int cpld_read_u32_out(unsigned long arg, u32 off)
{
	u32 v;
	int ret = cpld_locked_read(off, &v);

	// A failed read returns its error before the caller's memory is touched.
	return ret ? ret : cpld_copy_u32(arg, v);
}

static int cpld_locked_write(u32 off, u32 v)
{
	// A clear mask of all ones drops every old bit, which turns the update into a plain store of
	// v.
	return cpld_locked_update(off, 0xFFFFFFFFu, v);
}

/* 181, 182 */
static int cpld_ioctl_qvp_reset(unsigned long arg, int enable)
{
	// Bits in up are set by enable and cleared by disable; bits in down have the opposite sense.
	// Argument 0x20040 names one of each: enable sets bit 10 and clears bit 6, disable clears bit
	// 10 and sets bit 6.
	u32 up = 0, down = 0;

	if (arg & BIT32(6))
		up |= BIT32(10);
	if (arg & BIT32(17))
		down |= BIT32(6);
	if (arg & BIT32(18))
		down |= BIT32(25);
	if (arg & BIT32(10))
		up |= BIT32(5);
	if (enable)
		return cpld_locked_update(CPLD_REG_RP_RESET_CONTROL, down, up);
	return cpld_locked_update(CPLD_REG_RP_RESET_CONTROL, up, down);
}

/* ---- the dispatcher ---- */

long cpld_ioctl_dispatch(unsigned int cmd, unsigned long arg)
{
	// Matching uses the full command value, because number and type alone are not unique:
	// 0x20007AB7 switches LEDs on while 0x40067AB7 reads their status, both with number 183.
	switch (cmd) {
	case CPLD_IOCGRPQVPEXTALMSTATUS:
		return cpld_ioctl_rp_qvp_ext_alarm_status(arg);
	case CPLD_IOCGQVPTOLVINTERRUPTSTATUS:
		return cpld_ioctl_qvp_get_tolv_interrupt_status(arg);
	case CPLD_IOCTRPTOLVBPLOCK2STATE:
		return cpld_ioctl_rp_tolv_bplock2_state(arg);
	case CPLD_IOCGQVPCHASSISINTERRUPTSTATUS:
		return cpld_ioctl_qvp_chassis_interrupt_status(arg);
	case CPLD_IOCTQVPCHASSISINTERRUPTCLEAR:
		return cpld_ioctl_qvp_chassis_interrupt_clear(arg);
	case CPLD_IOCGQVPCHASSISINTERRUPTMASKSTATUS:
		return cpld_ioctl_qvp_chassis_interrupt_mask_status(arg);
	case CPLD_IOCTQVPCHASSISINTERRUPTENABLE:
		return cpld_ioctl_qvp_chassis_interrupt_enable(arg);
	case CPLD_IOCTQVPCHASSISINTERRUPTDISABLE:
		return cpld_ioctl_qvp_chassis_interrupt_disable(arg);
	case CPLD_IOCTGETFANSPEED:
		return cpld_ioctl_qvp_get_fan_speed(arg);
	case CPLD_IOCGVERSION:
		return cpld_core_ioctl_get_version(arg);
	case CPLD_IOCTQVPCONTROL0ENABLE:
		return cpld_ioctl_qvp_control_0_enable(arg);
	case CPLD_IOCGQVPCONTROL0STATUS:
		return cpld_ioctl_qvp_control_0_status(arg);
	case CPLD_IOCTQVPCONTROL3ENABLE:
		return cpld_ioctl_qvp_control_3_enable(arg);
	case CPLD_IOCGZARLINKSTATUS:
		return cpld_ioctl_zarlink_status(arg);
	case CPLD_IOCTCPFRONTLEDSET:
		return cpld_ioctl_cp_front_led_set(arg);
	case CPLD_IOCTFPCPRESETCONTROL:
		CPLD_TRACE("CPLD_IOCTFPCPRESETCONTROL\n");
		// The argument replaces the whole register, so the caller has to supply all of its bits.
		return cpld_locked_write(CPLD_REG_FP_CP_RESET_CONTROL, (u32)arg);
	case CPLD_IOCGFPCPRESETCONTROLSTATUS:
		CPLD_TRACE("CPLD_IOCGFPCPRESETCONTROLSTATUS\n");
		return cpld_read_u32_out(arg, CPLD_REG_FP_CP_RESET_CONTROL);
	case CPLD_IOCTQVPCONTROL0DISABLE:
		return cpld_ioctl_qvp_control_0_disable(arg);
	case CPLD_IOCTQVPCONTROL3DISABLE:
		return cpld_ioctl_qvp_control_3_disable(arg);
	case CPLD_IOCGIMNWCLKSTATUS:
		return cpld_ioctl_im_nwclk_status(arg);
	case CPLD_IOCTSETIMNWCLKSRC:
		return cpld_ioctl_im_set_nwclk_src(arg);
	case CPLD_IOCTCPBOOTROMSEL:
		CPLD_TRACE("CPLD_IOCTCPBOOTROMSEL\n");
		if (!cpld_is_rp())
			return -EINVAL;
		return cpld_locked_write(CPLD_REG_BOOTROM_SEL, (u32)arg);
	case CPLD_IOCGQVPFPRESETSTATUS:
		return cpld_ioctl_qvp_fp_reset_status(arg);
	case CPLD_IOCTQVPFPRESETENABLE:
		CPLD_TRACE("CPLD_IOCTQVPFPRESETENABLE\n");
		return cpld_ioctl_qvp_fp_reset(CPLD_FP_RESET_WORD_ENABLE);
	case CPLD_IOCTQVPFPRESETDISABLE:
		CPLD_TRACE("CPLD_IOCTQVPFPRESETDISABLE\n");
		return cpld_ioctl_qvp_fp_reset(CPLD_FP_RESET_WORD_DISABLE);
	case CPLD_IOCTQVPHOTPLUGPCIENABLE:
		CPLD_TRACE("CPLD_IOCTQVPHOTPLUGPCIENABLE\n");
		if (!cpld_is_rp())
			return -EINVAL;
		// Enabling sets bits in this control register, unlike the interrupt mask registers, where
		// enabling clears them.
		return cpld_locked_update(CPLD_REG_HOTPLUG_CONTROL, 0, cpld_hotplug_bits(arg));
	case CPLD_IOCTQVPHOTPLUGPCIDISABLE:
		CPLD_TRACE("CPLD_IOCTQVPHOTPLUGPCIENABLE\n");
		if (!cpld_is_rp())
			return -EINVAL;
		return cpld_locked_update(CPLD_REG_HOTPLUG_CONTROL, cpld_hotplug_bits(arg), 0);
	case CPLD_IOCTQVPHOTPLUGPCISTATUS:
		return cpld_ioctl_qvp_hotplug_status(arg);
	case CPLD_IOCGCPBOOTROMSEL:
		CPLD_TRACE("CPLD_IOCTCPBOOTROMSEL\n");
		if (!cpld_is_rp())
			return -EINVAL;
		return cpld_read_u32_out(arg, CPLD_REG_BOOTROM_SEL);
	case CPLD_IOCTQVPRESETENABLE:
		CPLD_TRACE("CPLD_IOCTQVPRESETENABLE\n");
		return cpld_ioctl_qvp_reset(arg, 1);
	case CPLD_IOCTQVPRESETDISABLE:
		CPLD_TRACE("CPLD_IOCTQVPRESETDISABLE\n");
		return cpld_ioctl_qvp_reset(arg, 0);
	case CPLD_IOCTQVPLEDONG:
		return cpld_ioctl_qvp_led_on_g(arg);
	case CPLD_IOCGRPLEDSTATUS:
		return cpld_ioctl_rp_led_status(arg);
	case CPLD_IOCTRPLEDON:
		return cpld_ioctl_qvp_led_on(arg);
	case CPLD_IOCTRPLEDONY:
		return cpld_ioctl_qvp_led_on_y(arg);
	case CPLD_IOCTRPLEDOFF:
		return cpld_ioctl_qvp_led_off(arg);
	case CPLD_IOCTQVPLEDONB:
		return cpld_ioctl_qvp_led_on_b(arg);
	case CPLD_IOCGQVPLOCALINTERRUPTSTATUS:
		return cpld_ioctl_qvp_local_interrupt_status(arg);
	case CPLD_IOCTQVPLOCALINTERRUPTCLEAR:
		return cpld_ioctl_qvp_local_interrupt_clear(arg);
	case CPLD_IOCGQVPLOCALINTERRUPTMASKSTATUS:
		return cpld_ioctl_qvp_local_interrupt_mask_status(arg);
	case CPLD_IOCTQVPLOCALINTERRUPTENABLE:
		return cpld_ioctl_qvp_local_interrupt_enable(arg);
	case CPLD_IOCTQVPLOCALINTERRUPTDISABLE:
		return cpld_ioctl_qvp_local_interrupt_disable(arg);
	case CPLD_IOCGRPCARDINTERRUPTSTATUS:
		return cpld_ioctl_qvp_card_interrupt_status(arg);
	case CPLD_IOCTRPCARDINTERRUPTCLEAR:
		return cpld_ioctl_qvp_card_interrupt_clear(arg);
	case CPLD_IOCTRPCARDINTERRUPTENABLE:
		CPLD_TRACE("CPLD_IOCTRPCARDINTERRUPTENABLE\n");
		if (!cpld_is_rp())
			return -EINVAL;
		// A set bit masks its cause, so enable passes the bits to clear and the disable case below
		// passes the same bits to set.
		return cpld_locked_update(CPLD_REG_CARDINT_MASK, cpld_card_mask_bits(arg), 0);
	case CPLD_IOCTRPCARDINTERRUPTDISABLE:
		CPLD_TRACE("CPLD_IOCTRPCARDINTERRUPTDISABLE\n");
		if (!cpld_is_rp())
			return -EINVAL;
		return cpld_locked_update(CPLD_REG_CARDINT_MASK, 0, cpld_card_mask_bits(arg));
	case CPLD_IOCTRPTOLVINTERRUPTCLEAR:
		return cpld_ioctl_rp_tolv_interrupt_clear(arg);
	case CPLD_IOCGRPTOLVINTERRUPTMASKSTATUS:
		return cpld_ioctl_rp_tolv_interrupt_mask_status(arg);
	case CPLD_IOCTRPTOLVINTERRUPTENABLE:
		return cpld_ioctl_rp_tolv_interrupt_mask(arg, 1);
	case CPLD_IOCTRPTOLVINTERRUPTDISABLE:
		return cpld_ioctl_rp_tolv_interrupt_mask(arg, 0);
	case CPLD_IOCGQVPCHASSISCONTROLSTATUS:
		return cpld_ioctl_qvp_chassis_control_status(arg);
	case CPLD_IOCTQVPCHASSISCONTROLENABLE:
		return cpld_ioctl_qvp_chassis_control_enable(arg);
	case CPLD_IOCTQVPCHASSISCONTROLDISABLE:
		return cpld_ioctl_qvp_chassis_control_disable(arg);
	case CPLD_IOCTRPALARMCONTROLENABLE:
		return cpld_ioctl_qvp_alarm_ctrl_enable(arg);
	case CPLD_IOCTRPALARMCONTROLDISABLE:
		return cpld_ioctl_qvp_alarm_ctrl_disable(arg);
	case CPLD_IOCGCCSPA_STATE:
		return cpld_ioctl_ccspa_state(arg);
	case CPLD_IOCGCPINTERRUPTSTATUS_CC:
		CPLD_TRACE("CPLD_IOCGCPINTERRUPTSTATUS_CC\n");
		return cpld_ioctl_cp_interrupt_status(arg, CPLD_REG_CC_CP_INT_STATUS);
	case CPLD_IOCTCPINTERRUPTCLEAR_CC:
		CPLD_TRACE("CPLD_IOCTCPINTERRUPTCLEAR_CC\n");
		// Only bit 1 gets through, the cause that the status record shows in byte 3; other
		// argument bits are dropped.
		return cpld_locked_write(CPLD_REG_CC_CP_INT_STATUS, (u32)arg & 2);
	case CPLD_IOCTCPINTERRUPTENABLE_CC:
		CPLD_TRACE("CPLD_IOCTCPINTERRUPTENABLE_CC\n");
		return cpld_locked_update(CPLD_REG_CC_CP_INT_MASK, (u32)arg & 2, 0);
	case CPLD_IOCGCPINTERRUPTSTATUS_FP:
		CPLD_TRACE("CPLD_IOCGCPINTERRUPTSTATUS_FP\n");
		return cpld_ioctl_cp_interrupt_status(arg, CPLD_REG_FP_CP_INT_STATUS);
	case CPLD_IOCTCPINTERRUPTCLEAR_FP:
		CPLD_TRACE("CPLD_IOCTCPINTERRUPTCLEAR_FP\n");
		return cpld_locked_write(CPLD_REG_FP_CP_INT_STATUS, (u32)arg & 2);
	case CPLD_IOCTCPINTERRUPTENABLE_FP:
		CPLD_TRACE("CPLD_IOCTCPINTERRUPTENABLE_FP\n");
		return cpld_locked_update(CPLD_REG_FP_CP_INT_MASK, (u32)arg & 2, 0);
	case CPLD_IOCTCCGPIOINTENABLE:
		CPLD_TRACE("CPLD_IOCTCCGPIOINTENABLE\n");
		// Bit 12 is opened on every call, bit 15 only with argument bit 2. The mask register is
		// the one commands 190 and 191 use, so the bits not named have to be kept.
		return cpld_locked_update(CPLD_REG_LOCINT_MASK,
					  BIT32(12) | ((arg & BIT32(2)) ? BIT32(15) : 0), 0);
	case CPLD_IOCTCCGPIOINTSTATUS: {
		u32 v;
		int ret;

		CPLD_TRACE("CPLD_IOCTCCGPIOINTSTATUS\n");
		ret = cpld_locked_read(CPLD_REG_MISC_PENDING_INTR, &v);
		if (ret)
			return ret;
		// Bit 3 of the answer is always set and bit 2 tells whether bit 15 is pending, hence 12 or
		// 8. Argument bit 2 stands for the same bit in the enable and clear commands.
		return cpld_copy_u32(arg, (v & BIT32(15)) ? 12 : 8);
	}
	case CPLD_IOCTCCGPIOINTCLEAR:
		CPLD_TRACE("CPLD_IOCTCCGPIOINTCLEAR\n");
		// 0x9000 is bits 15 and 12, 0x1000 is bit 12 alone, matching the pair the enable command
		// opens.
		return cpld_locked_write(CPLD_REG_LOCINT_STATUS,
					 (arg & BIT32(2)) ? 0x9000 : 0x1000);
	case CPLD_IOCTCCCPCONTROLENABLE:
		CPLD_TRACE("CPLD_IOCTCCCPCONTROLENABLE\n");
		// Only bit 0 of the argument counts; the other register bits keep their values.
		return cpld_locked_update(CPLD_REG_CC_CP_RESET_CONTROL, 0, (u32)arg & 1);
	case CPLD_IOCTCCCPCONTROLDISABLE:
		CPLD_TRACE("CPLD_IOCTCCCPCONTROLDISABLE\n");
		return cpld_locked_update(CPLD_REG_CC_CP_RESET_CONTROL, (u32)arg & 1, 0);
	case CPLD_IOCTSETFANSPEED:
		/* a failed copy of the speed is the caller's -EFAULT */
		return cpld_ioctl_qvp_set_fan_speed(arg);
	default:
		// Shows the second and the lowest byte of the command, so 0x20007AB7 would print as type
		// 122, number 183. Direction and size are not printed: a known number here can mean that
		// only those fields were wrong.
		CPLD_NOTICE("ioctl not implemented: type=%d number=%d\n", (cmd >> 8) & 0xFF, cmd & 0xFF);
		return -ENOTTY;
	}
}

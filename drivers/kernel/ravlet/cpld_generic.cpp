/*
 * ravlet: register ioctls of the core, route-processor and
 * forwarding-processor handler sets. Each handler drives one CPLD register:
 * a read-modify-write from the bits of its argument, or a read turned into
 * a record of one byte per field.
 */
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/spinlock.h>
#include <linux/uaccess.h>

#include "ravlet.h"
#include "ravlet_board.h"
#include "cpld_generic.h"
#include "cpld_ha.h"

/* Read one register under cpld_lock. */
int cpld_locked_read(u32 off, u32 *v)
{
	unsigned long flags;

	// The window is tested before the lock is taken. On -ENODEV *v is left unset, so callers must
	// check the result before they use the value.
	if (!cpld_iomem)
		return -ENODEV;
	spin_lock_irqsave(&cpld_lock, flags);
	*v = cpld_read(cpld_reg(off));
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

/* register := (register & ~clear) | set, in one hold of cpld_lock. */
int cpld_locked_update(u32 off, u32 clear, u32 set)
{
	unsigned long flags;
	u32 v;

	if (!cpld_iomem)
		return -ENODEV;
	spin_lock_irqsave(&cpld_lock, flags);
	v = cpld_read(cpld_reg(off));
	// The clear is applied before the set, so a bit named in both masks ends up set. Replacing a
	// field relies on this: clear 0x700 with set 0x500 turns a field value of 2 into 5 and leaves
	// the other bits alone.
	v = (v & ~clear) | set;
	cpld_write(cpld_reg(off), v);
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

int cpld_copy_out(unsigned long arg, const void *rec, unsigned long len)
{
	// copy_to_user may sleep, so handlers call this only after cpld_lock is released. It returns
	// the number of bytes left uncopied, and a partial copy therefore also becomes -EFAULT.
	if (copy_to_user((void __user *)arg, rec, len))
		return -EFAULT;
	return 0;
}

/* ---- core set ---- */

/* 130: the lowest set reset cause as a code; no lock. */
int cpld_core_ioctl_get_reset_reason(unsigned long arg)
{
	// The index is the bit number in the register. With 0x204, bits 2 and 9 are set; bit 2 is
	// found first and the code is 8.
	static const u32 codes[12] = { 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 11, 12 };
	// Stays 0 when none of bits 0-11 is set, and that 0 is copied out as a successful answer.
	u32 reason = 0;
	u32 v;
	int i;

	CPLD_TRACE("CPLD_IOCGCPRESETREASON\n");
	if (!cpld_iomem)
		return -ENODEV;
	v = cpld_read(cpld_reg(CPLD_REG_RESET_REASON));
	for (i = 0; i < 12; i++) {
		if (v & (1u << i)) {
			reason = codes[i];
			break;
		}
	}
	return cpld_copy_out(arg, &reason, sizeof(reason));
}

/* 131 */
int cpld_core_ioctl_get_magic_cookie(unsigned long arg)
{
	struct cpld_magic_cookie c;
	u32 v;
	int ret;

	CPLD_TRACE("CPLD_IOCGCPMAGICCOOKIE\n");
	ret = cpld_locked_read(CPLD_REG_MAGIC_COOKIE, &v);
	if (ret)
		return ret;
	// Clears the pad byte too, so that no stale kernel stack content reaches user space with the
	// record.
	memset(&c, 0, sizeof(c));
	c.valid = cpld_bit(v, 31);
	c.type = (v >> CPLD_COOKIE_TYPE_SHIFT) & 7;
	c.low = v & 0xFF;
	// Everything below the valid bit, so type and low appear in it a second time. The word
	// 0xA5A5C312 gives valid 1, type 2, low 0x12 and value 0x25A5C312.
	c.value = v & 0x7FFFFFFF;
	return cpld_copy_out(arg, &c, sizeof(c));
}

/* 132: a valid cookie, once written, stays until the CPLD drops it. */
int cpld_core_ioctl_set_magic_cookie(unsigned long arg)
{
	struct cpld_magic_cookie c;
	unsigned long flags;
	u32 v;

	CPLD_TRACE("CPLD_IOCTCPMAGICCOOKIE\n");
	if (copy_from_user(&c, (const void __user *)arg, sizeof(c)))
		return -EFAULT;
	/* the type has three bits; type 8 and beyond never fit */
	if (c.type > 7)
		return -EINVAL;
	// Types 4 to 6 are taken only on a ZOVP_BDTYPE_FP board; 0 to 3 and 7 pass on any board. Both
	// type checks also apply when the caller leaves valid at 0.
	if ((c.type == 4 || c.type == 5 || c.type == 6) && zovp_gbdtype != ZOVP_BDTYPE_FP)
		return -EINVAL;
	if (!cpld_iomem)
		return -ENODEV;
	// The test for a valid cookie and the write share one hold of the lock; otherwise two callers
	// could both find the register free and the second would overwrite the first.
	spin_lock_irqsave(&cpld_lock, flags);
	v = cpld_read(cpld_reg(CPLD_REG_MAGIC_COOKIE));
	if (v & CPLD_COOKIE_VALID) {
		spin_unlock_irqrestore(&cpld_lock, flags);
		return -EBUSY;
	}
	// Without valid, the caller's value goes in with bit 31 cleared, so a later call can still
	// replace it. With valid, value is ignored and the word is built from type, low and the
	// signature.
	if (!c.valid)
		v = c.value & ~CPLD_COOKIE_VALID;
	else
		v = CPLD_COOKIE_VALID | ((u32)c.type << CPLD_COOKIE_TYPE_SHIFT) | c.low |
		    (CPLD_COOKIE_SIGNATURE & CPLD_COOKIE_SIGNATURE_MASK);
	cpld_write(cpld_reg(CPLD_REG_MAGIC_COOKIE), v);
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

/* 133 */
int cpld_core_ioctl_get_status(unsigned long arg)
{
	u8 rec[5];
	u32 v;
	int ret;

	CPLD_TRACE("CPLD_IOCGCPSTATUS\n");
	ret = cpld_locked_read(CPLD_REG_STATUS, &v);
	if (ret)
		return ret;
	// Bits 6 down to 3 become one byte each, highest first, then the low three bits as a number:
	// 0x4A gives 1, 0, 0, 1, 2.
	rec[0] = cpld_bit(v, 6);
	rec[1] = cpld_bit(v, 5);
	rec[2] = cpld_bit(v, 4);
	rec[3] = cpld_bit(v, 3);
	rec[4] = v & 7;
	return cpld_copy_out(arg, rec, sizeof(rec));
}

/* 139 */
int cpld_core_ioctl_control_status(unsigned long arg)
{
	u8 rec[8];
	u32 v;
	int i, ret;

	CPLD_TRACE("CPLD_IOCGCPCONTROL\n");
	ret = cpld_locked_read(CPLD_REG_RESET_CONTROL, &v);
	if (ret)
		return ret;
	for (i = 0; i < 8; i++)
		rec[i] = cpld_bit(v, i);
	// 255 cannot be mistaken for a bit value of 0 or 1. It marks the two bits that
	// cpld_control_bits() also withholds from the route processor.
	if (cpld_is_rp()) {
		rec[3] = 255;
		rec[4] = 255;
	}
	return cpld_copy_out(arg, rec, sizeof(rec));
}

/* Bits 3 and 4 of the control register are not the route processor's. */
static u32 cpld_control_bits(unsigned long arg)
{
	// Bits 0-2 and 5-7. Adding 0x18 makes it 0xFF on other boards. Argument bits outside the mask
	// are dropped silently, not rejected.
	u32 mask = 0xE7;

	if (!cpld_is_rp())
		mask |= 0x18;
	return (u32)arg & mask;
}

/* 140 */
int cpld_core_ioctl_control_enable(unsigned long arg)
{
	CPLD_TRACE("CPLD_IOCTCPCONTROLENABLE\n");
	return cpld_locked_update(CPLD_REG_RESET_CONTROL, 0, cpld_control_bits(arg));
}

/* 141 */
int cpld_core_ioctl_control_disable(unsigned long arg)
{
	CPLD_TRACE("CPLD_IOCTCPCONTROLDISABLE\n");
	return cpld_locked_update(CPLD_REG_RESET_CONTROL, cpld_control_bits(arg), 0);
}

/* 142 */
int cpld_core_ioctl_led_status(unsigned long arg)
{
	u8 rec[3];
	u32 v;
	int ret;

	CPLD_TRACE("CPLD_IOCGCPLESTATUS\n");
	ret = cpld_locked_read(CPLD_REG_LED_CONTROL, &v);
	if (ret)
		return ret;
	// Fields are bits 0-1, bits 2-5 and bit 6: 0x57 reads as 3, 5, 1, or as 3, 5, 255 on a route
	// processor.
	rec[0] = v & 3;
	rec[1] = (v >> 2) & 0xF;
	rec[2] = cpld_is_rp() ? 255 : cpld_bit(v, 6);
	return cpld_copy_out(arg, rec, sizeof(rec));
}

/* 149 */
int cpld_core_ioctl_debug_status(unsigned long arg)
{
	u8 rec[2];
	u32 v;
	int ret;

	CPLD_TRACE("CPLD_IOCGCPDEBUGSTATUS\n");
	ret = cpld_locked_read(CPLD_REG_DEBUG_CONTROL, &v);
	if (ret)
		return ret;
	rec[0] = v & 7;
	rec[1] = (v >> 8) & 7;
	return cpld_copy_out(arg, rec, sizeof(rec));
}

/* 150 */
int cpld_core_ioctl_debug_out_set(unsigned long arg)
{
	CPLD_TRACE("CPLD_IOCTCPDEBUGOUTSET\n");
	// Only bits 8-10 change; the field in bits 0-2, which 149 reports as its first byte, is kept.
	return cpld_locked_update(CPLD_REG_DEBUG_CONTROL, 0x700, ((u32)arg & 7) << 8);
}

/* ---- route-processor set ---- */

/* 151: the TOLV link state, bits 8-11 of the TOLV register. */
int cpld_ioctl_rp_tolv_link_state_set(unsigned long arg)
{
	unsigned long flags;
	u8 state;
	u32 v;

	CPLD_TRACE("CPLD_IOCTRPTOLVLNKSTSET\n");
	if (!cpld_is_rp())
		return -EINVAL;
	// The copy may sleep, so it has to come before the spinlock.
	if (copy_from_user(&state, (const void __user *)arg, 1))
		return -EFAULT;
	if (!cpld_iomem)
		return -ENODEV;
	spin_lock_irqsave(&cpld_lock, flags);
	v = cpld_read(cpld_reg(CPLD_REG_TOLVINT_STATUS));
	// Only values that fit the four bits are written. A larger state leaves the register as it is,
	// and the call still returns 0.
	if (state <= 15)
		cpld_write(cpld_reg(CPLD_REG_TOLVINT_STATUS), (v & ~0xF00u) | ((u32)state << 8));
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

/* 199 */
int cpld_ioctl_rp_card_interrupt_mask_status(unsigned long arg)
{
	u8 rec[3];
	u32 v;
	int ret;

	CPLD_TRACE("CPLD_IOCGRPCARDINTERRUPTMASKSTATUS\n");
	if (!cpld_is_rp())
		return -EINVAL;
	ret = cpld_locked_read(CPLD_REG_CARDINT_MASK, &v);
	if (ret)
		return ret;
	rec[0] = cpld_bit(v, 0);
	rec[1] = cpld_bit(v, 1);
	rec[2] = cpld_bit(v, 2);
	return cpld_copy_out(arg, rec, sizeof(rec));
}

/* 207: own TOLV state, bits 24-25. */
int cpld_ioctl_rp_tolv_state(unsigned long arg)
{
	CPLD_TRACE("CPLD_IOCTRPTOLVSTATE\n");
	if (!cpld_is_rp())
		return -EINVAL;
	// The argument is cut to two bits before the shift, so it cannot reach the neighbouring
	// fields. A 1 here is what the tolv_negotiation file shows as Active for this side.
	return cpld_locked_update(CPLD_REG_TOLVINT_STATUS, CPLD_TOLV_OWN_STATE_MASK,
				  ((u32)arg & 3) << 24);
}

#define CPLD_TOLV_OWN_BPLOCK  0x10000000u /* bit 28 */
#define CPLD_TOLV_PEER_BPLOCK 0x00100000u /* bit 20 */

/* 208: take or release the own backplane lock; both sides taking it at
 * once is a conflict that the taker backs out of. */
int cpld_ioctl_rp_tolv_backplane_lock_state(unsigned long arg)
{
	unsigned long flags;
	u32 v;

	CPLD_TRACE("CPLD_IOCTRPTOLVBPLOCKSTATE\n");
	if (!cpld_is_rp() || arg > 1)
		return -EINVAL;
	if (!cpld_iomem)
		return -ENODEV;
	spin_lock_irqsave(&cpld_lock, flags);
	v = cpld_read(cpld_reg(CPLD_REG_TOLVINT_STATUS));
	// Taking fails while either side holds the lock, including when this side already has it.
	// Releasing is never refused.
	if (arg == 1 && (v & (CPLD_TOLV_OWN_BPLOCK | CPLD_TOLV_PEER_BPLOCK))) {
		spin_unlock_irqrestore(&cpld_lock, flags);
		return -EAGAIN;
	}
	v = arg ? (v | CPLD_TOLV_OWN_BPLOCK) : (v & ~CPLD_TOLV_OWN_BPLOCK);
	cpld_write(cpld_reg(CPLD_REG_TOLVINT_STATUS), v);
	// cpld_lock does not hold off the peer, which may have set its bit between the read and the
	// write above. Only reading the register back shows that.
	v = cpld_read(cpld_reg(CPLD_REG_TOLVINT_STATUS));
	if ((v & CPLD_TOLV_OWN_BPLOCK) && (v & CPLD_TOLV_PEER_BPLOCK)) {
		cpld_write(cpld_reg(CPLD_REG_TOLVINT_STATUS), v & ~CPLD_TOLV_OWN_BPLOCK);
		spin_unlock_irqrestore(&cpld_lock, flags);
		CPLD_TRACE("CPLD_IOCTRPTOLVBPLOCKSTATE conflict, unlock and retry\n");
		return -EAGAIN;
	}
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

// Register bits 1 and 9 have no argument bit, so the two numberings drift apart: argument 0x102
// (bits 1 and 8) becomes 0x404 (bits 2 and 10).
static const struct cpld_bit_map cpld_chassis_control_map[] = {
	{ 0, 0 }, { 1, 2 }, { 2, 3 }, { 3, 4 }, { 4, 5 }, { 5, 6 },
	{ 6, 7 }, { 7, 8 }, { 8, 10 }, { 9, 11 },
};

#define CPLD_CHASSIS_CONTROL_UPPER 0x16180000u

static int cpld_chassis_control(unsigned long arg, int enable)
{
	u32 bits = cpld_map_arg_bits(arg, cpld_chassis_control_map,
				     ARRAY_SIZE(cpld_chassis_control_map));
	unsigned long flags;
	u32 v;

	if (!cpld_is_rp())
		return -EINVAL;
	if (!cpld_iomem)
		return -ENODEV;
	spin_lock_irqsave(&cpld_lock, flags);
	v = cpld_read(cpld_reg(CPLD_REG_CHASMGMT_CONTROL));
	v = enable ? (v | bits) : (v & ~bits);
	// Argument bit 10 is not in the map. For enable and disable alike it replaces the upper half
	// with the fixed pattern. The mapped bits all lie below bit 16, so their change survives:
	// enabling 0x401 on a register of 0x2 writes 0x16180003.
	if (arg & (1UL << 10))
		v = (v & 0xFFFF) | CPLD_CHASSIS_CONTROL_UPPER;
	cpld_write(cpld_reg(CPLD_REG_CHASMGMT_CONTROL), v);
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

/* 210 */
int cpld_ioctl_rp_chassis_control_enable(unsigned long arg)
{
	CPLD_TRACE("CPLD_IOCTRPCHASSISCONTROLENABLE\n");
	return cpld_chassis_control(arg, 1);
}

/* 211 */
int cpld_ioctl_rp_chassis_control_disable(unsigned long arg)
{
	CPLD_TRACE("CPLD_IOCTRPCHASSISCONTROLDISABLE\n");
	return cpld_chassis_control(arg, 0);
}

/* 212 */
int cpld_ioctl_rp_alarm_control_status(unsigned long arg)
{
	// Two runs of three register bits packed into adjacent bytes: 0x201 gives 1, 0, 0, 0, 1, 0.
	static const u8 bits[6] = { 0, 1, 2, 8, 9, 10 };
	u8 rec[6];
	u32 v;
	int i, ret;

	CPLD_TRACE("CPLD_IOCGRPALARMCONTROLSTATUS\n");
	if (!cpld_is_rp())
		return -EINVAL;
	ret = cpld_locked_read(CPLD_REG_ALARM_CONTROL, &v);
	if (ret)
		return ret;
	for (i = 0; i < 6; i++)
		rec[i] = cpld_bit(v, bits[i]);
	return cpld_copy_out(arg, rec, sizeof(rec));
}

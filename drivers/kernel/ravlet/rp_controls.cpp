/*
 * ravlet: route-processor LED, alarm, fan, GNSS and clock controls.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "ravlet.h"
#include "ravlet_board.h"
#include "rp_controls.h"
#include "cpld_generic.h"

// Drives the route processor's LEDs, fans, GNSS and clock selection by changing bit fields of CPLD
// registers on ioctl request. A typical handler checks the board class and the register mapping,
// takes cpld_lock with interrupts off, and rewrites only the fields it was asked for. Causes for
// the status LED collect in status_led_events and its code is recomputed from the whole set on
// each change, so clearing one cause uncovers the next. The LED and fan handlers share the
// fan-failure override, which holds the fans at 100 and later restores the stored speed.
u32 status_led_events;
// Speed to return to when the fan-failure override ends. A speed requested during the override is
// kept here and not written to the fans.
u32 fan_speed_global;
// Nonzero while the override holds the fans at 100.
u8 is_fan_failed;
// The source last chosen through request bit 6 of control 0 on subtype 30. Only zero or nonzero
// matters to its reader, the GPS timing command.
u32 prev_1pps_src_cfg = 0x01000000;

#define RP_LED_COLOUR_MASK 0x0000000Cu /* bits 2-3 of register 0x20 */
#define FAN_SPEED_MASK     0x00007F00u /* bits 8-14 of register 0x1104 */
#define PPS_SRC_MASK       0x03000000u /* bits 24-25 of control register 0 */

static inline int rp_only(void)
{
	return zovp_gbdtype == CPLD_BOARD_RP;
}

static inline u32 rd(u32 off)
{
	return cpld_read(cpld_reg(off));
}

static inline void wr(u32 off, u32 v)
{
	cpld_write(cpld_reg(off), v);
}

static inline u32 set_colour(u32 v, u32 c)
{
	// c is not masked, so a value above 3 would spill into bit 4 and up; the callers here pass 0
	// to 3.
	return (v & ~RP_LED_COLOUR_MASK) | (c << 2);
}

/* Register 0x20 reads back with colour encodings 1 and 2 exchanged. */
static u32 rp_led_read(void)
{
	u32 v = rd(CPLD_REG_RP_LED_CONTROL);
	u32 c = (v & RP_LED_COLOUR_MASK) >> 2;

	// XOR with 3 swaps 1 and 2 and is needed before any write-back: a colour stored as 2 reads as
	// 1, and writing that 1 would change an LED nobody asked to change.
	if (c == 1 || c == 2)
		c ^= 3;
	return set_colour(v, c);
}

/* The one-bit LEDs of register 0x20 an on or off request names: request
 * bits 0, 1, 3 and 4 stand for register bits 0, 1, 8 and 31. */
static u32 rp_led_plain_bits(u32 a)
{
	// Example: request 0x1B gives 0x80000103.
	u32 m = a & 0x03;

	if (a & 0x08)
		m |= 1u << 8;
	if (a & 0x10)
		m |= 1u << 31;
	return m;
}

static inline u32 set_field(u32 v, u32 shift, u32 width_mask, u32 val)
{
	// Masking val keeps an oversized value from reaching the neighbouring fields.
	return (v & ~(width_mask << shift)) | ((val & width_mask) << shift);
}

u32 cpld_ioctl_status_led_prioritize(u32 led_reg)
{
	u32 code;

	// The first match wins, so the order is the priority. With major and minor alarms both raised
	// (0x18) the code is 2; once the major alarm is cleared, the remaining 0x10 gives 0. Code 4
	// stands for no known cause.
	if (status_led_events & CPLD_LED_EVENT_USER)
		code = 0x80;
	else if (status_led_events & (CPLD_LED_EVENT_FAN_FAILED | CPLD_LED_EVENT_ALARM_MAJOR))
		code = 2;
	else if (status_led_events & (CPLD_LED_EVENT_ALARM_MINOR | CPLD_LED_EVENT_ALARM_OTHER))
		code = 0;
	else
		code = 4;
	return (led_reg & ~0xFFu) | code;
}

static void status_led_update(void)
{
	// Read, recompute and write have to be one step, so the caller holds cpld_lock.
	wr(CPLD_REG_LED_CONTROL, cpld_ioctl_status_led_prioritize(rd(CPLD_REG_LED_CONTROL)));
}

void cpld_ioctl_set_fb_src(u32 fb_src)
{
	wr(CPLD_REG_CLOCK_SELECT, set_field(rd(CPLD_REG_CLOCK_SELECT), 30, 3, fb_src));
}

static void fan_write_zones(u32 speed, int with_zone3)
{
	// A zone register carries the speed from bit 8 up with the two lowest bits set: speed 100
	// gives 0x6403.
	u32 zone = (speed << 8) | 3;

	wr(CPLD_REG_FAN_CONTROL, set_field(rd(CPLD_REG_FAN_CONTROL), 8, 0x7F, speed));
	wr(CPLD_REG_FAN_ZONE1, zone);
	wr(CPLD_REG_FAN_ZONE2, zone);
	if (with_zone3)
		wr(CPLD_REG_FAN_ZONE3, zone);
}

/* Common prologue of the handlers that touch registers. */
#define RP_CHECK()                      \
	do {                            \
		if (!rp_only())         \
			return -EINVAL; \
		if (!cpld_iomem)        \
			return -ENODEV; \
	} while (0)
// For handlers that are not tied to the route-processor board class.
#define MAP_CHECK()                     \
	do {                            \
		if (!cpld_iomem)        \
			return -ENODEV; \
	} while (0)

/* ---- alarm control (213, 214) ---- */

int cpld_ioctl_qvp_alarm_ctrl_enable(unsigned long arg)
{
	unsigned long flags;

	CPLD_TRACE("CPLD_IOCTRPALARMCONTROLENABLE\n");
	// The macro can return from the handler, so it has to stand before the lock is taken.
	RP_CHECK();
	spin_lock_irqsave(&cpld_lock, flags);
	status_led_events |= (u32)arg;
	status_led_update();
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

int cpld_ioctl_qvp_alarm_ctrl_disable(unsigned long arg)
{
	unsigned long flags;

	CPLD_TRACE("CPLD_IOCTRPALARMCONTROLDISABLE\n");
	RP_CHECK();
	spin_lock_irqsave(&cpld_lock, flags);
	// Only the three alarm causes can be withdrawn here; the user and fan-failure causes are
	// withdrawn by the LED-off command.
	status_led_events &= ~((u32)arg & (CPLD_LED_EVENT_ALARM_MAJOR | CPLD_LED_EVENT_ALARM_MINOR |
					  CPLD_LED_EVENT_ALARM_OTHER));
	status_led_update();
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

/* ---- route-processor LEDs ---- */

int cpld_ioctl_qvp_led_on(unsigned long arg)
{
	unsigned long flags;
	u32 a = (u32)arg;
	u32 v;

	CPLD_TRACE("CPLD_IOCTRPLEDON\n");
	RP_CHECK();
	spin_lock_irqsave(&cpld_lock, flags);
	v = rp_led_read();
	// This form carries an LED index in the top byte and its state in the byte below: 0x05010080
	// sets bit 5 + 12 = 17 of the LED control register. An index above 19 would pass bit 31 and
	// changes nothing.
	if (a & 0x80) {
		u32 bit = (a >> 24) + 12;

		if (bit < 32) {
			u32 led = rd(CPLD_REG_LED_CONTROL);

			if (a & 0x00FF0000)
				led |= 1u << bit;
			else
				led &= ~(1u << bit);
			wr(CPLD_REG_LED_CONTROL, led);
		}
	} else if (a & 0x100) {
		status_led_events |= CPLD_LED_EVENT_USER;
		status_led_update();
	} else if (a & 0x400) {
		status_led_events |= CPLD_LED_EVENT_FAN_FAILED;
		status_led_update();
		// Only the first request saves the running speed; a repeated one would read back the
		// override's own 100 and lose the speed to restore.
		if (!is_fan_failed)
			fan_speed_global = (rd(CPLD_REG_FAN_CONTROL) & FAN_SPEED_MASK) >> 8;
		fan_write_zones(100, 1);
		is_fan_failed = 1;
	} else {
		v |= rp_led_plain_bits(a);
		if (a & 0x04)
			v = set_colour(v, 2);
		wr(CPLD_REG_RP_LED_CONTROL, v);
	}
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

int cpld_ioctl_qvp_led_off(unsigned long arg)
{
	unsigned long flags;
	u32 a = (u32)arg;
	u32 v;

	CPLD_TRACE("CPLD_IOCTRPLEDOFF\n");
	RP_CHECK();
	spin_lock_irqsave(&cpld_lock, flags);
	v = rp_led_read();
	if (a & 0x400) {
		status_led_events &= ~CPLD_LED_EVENT_FAN_FAILED;
		status_led_update();
		/* only an active override has a speed to give back */
		if (is_fan_failed) {
			fan_write_zones(fan_speed_global, 1);
			is_fan_failed = 0;
		}
	} else if (a & 0x100) {
		status_led_events &= ~CPLD_LED_EVENT_USER;
		status_led_update();
	} else {
		v &= ~rp_led_plain_bits(a);
		if (a & 0x04)
			v = set_colour(v, 0);
		// Argument bits 0x20 and 0x40 name the two-bit fields at bits 12 and 16, which the colour
		// commands fill. Off clears both bits, whichever value was there.
		if (a & 0x20)
			v &= ~(3u << 12);
		if (a & 0x40)
			v &= ~(3u << 16);
		wr(CPLD_REG_RP_LED_CONTROL, v);
	}
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

// Common body of the three colour commands. A negative colour or a zero field value means the
// command does not drive that LED, and its argument bit is ignored. The Y command passes 1, 2 and
// 0, so argument 0x64 sets the colour field to 1 and bits 12-13 to 2 and leaves bits 16-17 alone.
static int rp_led_colours(u32 a, int colour, u32 f12, u32 f16)
{
	unsigned long flags;
	u32 v;

	RP_CHECK();
	spin_lock_irqsave(&cpld_lock, flags);
	v = rp_led_read();
	if (colour >= 0 && (a & 0x04))
		v = set_colour(v, (u32)colour);
	if (f12 && (a & 0x20))
		v = set_field(v, 12, 3, f12);
	if (f16 && (a & 0x40))
		v = set_field(v, 16, 3, f16);
	wr(CPLD_REG_RP_LED_CONTROL, v);
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

int cpld_ioctl_qvp_led_on_g(unsigned long arg)
{
	CPLD_TRACE("CPLD_IOCTQVPLEDONG\n");
	return rp_led_colours((u32)arg, -1, 3, 1);
}

int cpld_ioctl_qvp_led_on_y(unsigned long arg)
{
	CPLD_TRACE("CPLD_IOCTRPLEDONY\n");
	return rp_led_colours((u32)arg, 1, 2, 0);
}

int cpld_ioctl_qvp_led_on_b(unsigned long arg)
{
	CPLD_TRACE("CPLD_IOCTQVPLEDONB\n");
	return rp_led_colours((u32)arg, -1, 1, 2);
}

int cpld_ioctl_rp_led_status(unsigned long arg)
{
	u8 st[CPLD_RP_LED_STATUS_LEN];
	unsigned long flags;
	u32 v;

	CPLD_TRACE("CPLD_IOCGRPLEDSTATUS\n");
	RP_CHECK();
	spin_lock_irqsave(&cpld_lock, flags);
	v = rp_led_read();
	spin_unlock_irqrestore(&cpld_lock, flags);
	st[0] = v & 1;
	st[1] = (v >> 1) & 1;
	// Taken after rp_led_read has undone the exchange, so a colour that LED-on stored as 2 is
	// reported as 2.
	st[2] = (v >> 2) & 3;
	st[3] = (v >> 8) & 1;
	st[4] = (v >> 31) & 1;
	st[5] = (v >> 12) & 3;
	st[6] = (v >> 16) & 3;
	st[7] = 0;
	return cpld_copy_out(arg, st, sizeof(st));
}

int cpld_ioctl_cp_front_led_set(unsigned long arg)
{
	unsigned long flags;
	u32 code, v;

	CPLD_TRACE("CPLD_IOCTCPFRONTLEDSET\n");
	MAP_CHECK();
	// Any value outside 1 to 3 selects code 6; no value is refused.
	switch ((u32)arg) {
	case 3:
		code = 4;
		break;
	case 2:
		code = 0;
		break;
	case 1:
		code = 2;
		break;
	default:
		code = 6;
		break;
	}
	spin_lock_irqsave(&cpld_lock, flags);
	// Writes the status code directly without recording a cause, so the next change to
	// status_led_events replaces it with the code computed from the causes.
	v = (rd(CPLD_REG_LED_CONTROL) & ~0xFFu) | code;
	if (zovp_subtype == 17)
		v &= ~(1u << 24);
	wr(CPLD_REG_LED_CONTROL, v);
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

/* ---- fans ---- */

int cpld_ioctl_qvp_set_fan_speed(unsigned long arg)
{
	unsigned long flags;
	u8 speed;

	CPLD_TRACE("CPLD_IOCTSETFANSPEED\n");
	if (copy_from_user(&speed, (const void __user *)arg, 1))
		return -EFAULT;
	// The limit also keeps the value inside the seven-bit speed field.
	if (speed > 100) {
		CPLD_NOTICE("cpld: limiting fan speed to 100");
		speed = 100;
	}
	MAP_CHECK();
	spin_lock_irqsave(&cpld_lock, flags);
	// Stored even during a fan-failure override, so that LED-off later restores the newest request
	// and not the speed from before the failure.
	fan_speed_global = speed;
	if (!is_fan_failed)
		fan_write_zones(speed, zovp_subtype == 26 || zovp_subtype == 27 ||
					       zovp_subtype == 30);
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

int cpld_ioctl_qvp_get_fan_speed(unsigned long arg)
{
	u8 st[CPLD_FAN_SPEED_LEN];
	u32 v;
	int ret;

	CPLD_TRACE("CPLD_IOCTGETFANSPEED\n");
	ret = cpld_locked_read(CPLD_REG_FAN_ZONE1, &v);
	if (ret)
		return ret;
	// Zone 1 can speak for zone 2, as both are written with the same value: 0x6403 reads back as
	// 100.
	st[0] = (v >> 8) & 0x7F;
	st[1] = 0;
	return cpld_copy_out(arg, st, sizeof(st));
}

/* ---- control registers 0 and 3 ---- */

static int control_0_change(u32 a, int enable)
{
	unsigned long flags;
	u32 set = 0, r, v;

	RP_CHECK();
	spin_lock_irqsave(&cpld_lock, flags);
	r = rd(CPLD_REG_HW_REVISION);
	v = rd(CPLD_REG_QVP_CONTROL0);
	set |= a & 0xF;
	// Request bits do not map one to one. Bit 4 goes to register bit 5 on hardware revisions above
	// 0x2FFFF and to bit 4 on others, while bit 5 goes to register bit 4: request 0x10 on revision
	// 0x30000 gives 0x20.
	if (a & (1u << 4))
		set |= r > 0x2FFFF ? (1u << 5) : (1u << 4);
	if (a & (1u << 5))
		set |= 1u << 4;
	if (a & (1u << 6)) {
		// On subtype 30 this request bit selects the source in bits 24-25. The choice is
		// remembered in any case, but a register that currently holds 0x02000000 keeps it. v is
		// changed directly, and set never holds these bits, so the final step leaves them as they
		// are.
		if (zovp_subtype == 30) {
			prev_1pps_src_cfg = enable ? 0x01000000 : 0;
			if ((v & PPS_SRC_MASK) != 0x02000000)
				v = (v & ~PPS_SRC_MASK) | (enable ? 0x01000000 : 0);
		} else {
			set |= 1u << 6;
		}
	}
	set |= a & 0x3F80; /* bits 7-13 */
	// Request bits 14 and 15 land on register bits 15 and 17.
	if (a & (1u << 14))
		set |= 1u << 15;
	if (a & (1u << 15))
		set |= 1u << 17;
	v = enable ? (v | set) : (v & ~set);
	wr(CPLD_REG_QVP_CONTROL0, v);
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

int cpld_ioctl_qvp_control_0_enable(unsigned long arg)
{
	CPLD_TRACE("CPLD_IOCTQVPCONTROL0ENABLE\n");
	return control_0_change((u32)arg, 1);
}

int cpld_ioctl_qvp_control_0_disable(unsigned long arg)
{
	CPLD_TRACE("CPLD_IOCTQVPCONTROL0DISABLE\n");
	return control_0_change((u32)arg, 0);
}

int cpld_ioctl_qvp_control_0_status(unsigned long arg)
{
	u8 st[CPLD_CONTROL0_STATUS_LEN];
	u32 v, pps;
	int i, ret;

	CPLD_TRACE("CPLD_IOCGQVPCONTROL0STATUS\n");
	if (!rp_only())
		return -EINVAL;
	ret = cpld_locked_read(CPLD_REG_QVP_CONTROL0, &v);
	if (ret)
		return ret;
	memset(st, 0, sizeof(st));
	st[0] = v & 1;
	st[1] = (v >> 1) & 1;
	// Reported as 2 when set, unlike the other flags, which are reported as 1.
	st[2] = (v & (1u << 2)) ? 2 : 0;
	st[3] = (v >> 3) & 1;
	st[4] = (v >> 4) & 1;
	st[5] = (v >> 5) & 1;
	st[6] = (v >> 6) & 1;
	// Bytes 8 to 19 mirror the register bits of the same number; byte 7 stays zero.
	for (i = 8; i <= 19; i++)
		st[i] = (v >> i) & 1;
	// The source field goes out unshifted as a 32-bit word in the machine's byte order.
	pps = v & 0x03000000;
	memcpy(&st[20], &pps, 4);
	return cpld_copy_out(arg, st, sizeof(st));
}

static int control_3_change(u32 a, int enable)
{
	u32 set;

	if (!rp_only())
		return -EINVAL;
	// Argument bits 1-10 go to register bits 12-21 and bit 11 skips one place to bit 23: argument
	// 0x802 gives 0x801000.
	set = ((a >> 1) & 0x3FF) << 12;
	if (a & (1u << 11))
		set |= 1u << 23;
	return cpld_locked_update(CPLD_REG_QVP_CONTROL3, enable ? 0 : set, enable ? set : 0);
}

int cpld_ioctl_qvp_control_3_enable(unsigned long arg)
{
	CPLD_TRACE("CPLD_IOCTQVPCONTROL3ENABLE\n");
	return control_3_change((u32)arg, 1);
}

int cpld_ioctl_qvp_control_3_disable(unsigned long arg)
{
	CPLD_TRACE("CPLD_IOCTQVPCONTROL3DISABLE\n");
	return control_3_change((u32)arg, 0);
}

/* ---- GNSS ---- */

int cpld_ioctl_qvp_gps_check(unsigned long arg)
{
	u32 v;
	int ret;

	CPLD_TRACE("CPLD_IOCGQVPGPSCHECK\n");
	if (!rp_only())
		return -EINVAL;
	ret = cpld_locked_read(CPLD_REG_QVP_CONTROL0, &v);
	if (ret)
		return ret;
	// Bits 25 and 26 are returned in place; they are among the bits the timing command sets for
	// value 1.
	v &= 0x06000000;
	if (copy_to_user((void __user *)arg, &v, sizeof(v))) {
		printk("\0011GPS check: failed to copy \n");
		return -EFAULT;
	}
	return 0;
}

int cpld_ioctl_qvp_gps_led_ctrl(unsigned long arg)
{
	unsigned long flags;
	u32 val, led;

	CPLD_TRACE("CPLD_IOCTQVPGPSLEDCTRL\n");
	if (copy_from_user(&val, (const void __user *)arg, sizeof(val))) {
		printk("\0011GPS LED CTRL: failed to copy \n");
		return -EFAULT;
	}
	switch (val) {
	case 0:
		led = 5;
		break;
	case 1:
		led = 1;
		break;
	case 2:
		led = 0;
		break;
	case 3:
		led = 4;
		break;
	case 4:
		led = 2;
		break;
	default:
		// Unknown values are accepted without a register write.
		return 0;
	}
	MAP_CHECK();
	spin_lock_irqsave(&cpld_lock, flags);
	wr(CPLD_REG_GNSS_LED, led);
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

int cpld_ioctl_qvp_gps_timing(unsigned long arg)
{
	unsigned long flags;
	u32 val, v;

	CPLD_TRACE("CPLD_IOCTQVPGPSTIMING\n");
	if (!rp_only()) {
		printk("GPS not configured");
		return -EINVAL;
	}
	if (copy_from_user(&val, (const void __user *)arg, sizeof(val))) {
		printk("\0011GPS timing: failed to copy\n");
		return -EFAULT;
	}
	MAP_CHECK();
	spin_lock_irqsave(&cpld_lock, flags);
	// The mask clears bits 7, 8 and 24-26, so no part of the earlier timing choice survives. Value
	// 1 then sets bits 8, 25 and 26; any other value returns to source 0x01000000 if
	// prev_1pps_src_cfg is nonzero.
	v = rd(CPLD_REG_QVP_CONTROL0) & 0xF8FFFE7Fu;
	if (val == 1)
		v |= 0x06000100;
	else if (prev_1pps_src_cfg)
		v |= 0x01000000;
	wr(CPLD_REG_QVP_CONTROL0, v);
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

int cpld_ioctl_qvp_gps_ctrl(unsigned long arg)
{
	unsigned long flags;
	u32 val;
	int ret = 0;

	CPLD_TRACE("CPLD_IOCTQVPGPSCTRL\n");
	RP_CHECK();
	if (copy_from_user(&val, (const void __user *)arg, sizeof(val))) {
		printk("\0011GPS/VTS CTRL: failed to copy \n");
		return -EFAULT;
	}
	spin_lock_irqsave(&cpld_lock, flags);
	switch (val) {
	case 1:
		// Value 1 clears bit 4 and value 0 sets it again. This mask also drops everything above
		// bit 7.
		wr(CPLD_REG_BOARD_RESET_CTRL, rd(CPLD_REG_BOARD_RESET_CTRL) & 0xEF);
		wr(CPLD_REG_VOLTAGE_CONTROL, 0);
		break;
	case 0:
		wr(CPLD_REG_BOARD_RESET_CTRL, (rd(CPLD_REG_BOARD_RESET_CTRL) & 0xFFFF) | 0x10);
		wr(CPLD_REG_VOLTAGE_CONTROL, (rd(CPLD_REG_VOLTAGE_CONTROL) & 0xFFFF) | 1);
		break;
	case 2:
		wr(CPLD_REG_GNSS_MUX_SELECT, (rd(CPLD_REG_GNSS_MUX_SELECT) & 0xFFFF) | 1);
		break;
	case 3:
		wr(CPLD_REG_GNSS_MUX_SELECT, rd(CPLD_REG_GNSS_MUX_SELECT) & 0xFFFE);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	spin_unlock_irqrestore(&cpld_lock, flags);
	return ret;
}

/* ---- clocks ---- */

int cpld_ioctl_dorv_clk_ctrl_config(unsigned long arg)
{
	unsigned long flags;

	CPLD_TRACE("CPLD_IOCTDORVCLKCTRLCONFIG\n");
	RP_CHECK();
	spin_lock_irqsave(&cpld_lock, flags);
	// cpld_ioctl_set_fb_src relies on the lock taken here. Values not listed succeed without
	// effect.
	switch ((u32)arg) {
	case 2:
		cpld_ioctl_set_fb_src(2);
		break;
	case 4:
		cpld_ioctl_set_fb_src(3);
		break;
	case 8:
		wr(CPLD_REG_ASIC_1PPS_ENABLE, 1);
		break;
	case 16:
		wr(CPLD_REG_ASIC_1PPS_ENABLE, 0);
		break;
	default:
		break;
	}
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

int cpld_ioctl_im_nwclk_status(unsigned long arg)
{
	u8 st[CPLD_NWCLK_STATUS_LEN];
	u32 v;
	int i, ret;

	CPLD_TRACE("CPLD_IOCGIMNWCLKSTATUS\n");
	ret = cpld_locked_read(CPLD_REG_CLOCK_SELECT, &v);
	if (ret)
		return ret;
	// The four-bit fields start at bit 4: 0x54320 is reported as 2, 3, 4, 5.
	for (i = 0; i < 4; i++)
		st[i] = (v >> (4 + 4 * i)) & 0xF;
	return cpld_copy_out(arg, st, sizeof(st));
}

int cpld_ioctl_im_set_nwclk_src(unsigned long arg)
{
	u8 req[CPLD_NWCLK_REQUEST_LEN];
	unsigned long flags;
	u32 index, src, mode, sq, v;
	u16 sq16;

	CPLD_TRACE("CPLD_IOCTSETIMNWCLKSRC\n");
	if (copy_from_user(req, (const void __user *)arg, sizeof(req)))
		return -EFAULT;
	// Request layout: index in byte 0, source in bytes 4-7 of which only the low four bits count,
	// mode in byte 8, squelch in bytes 10-11. The other bytes are ignored.
	index = req[0];
	memcpy(&src, &req[4], sizeof(src));
	src &= 0xF;
	mode = req[8];
	memcpy(&sq16, &req[10], sizeof(sq16));
	sq = sq16;
	/* a bad index changes nothing, not even the squelch */
	if (index > 3)
		return -EINVAL;
	MAP_CHECK();
	spin_lock_irqsave(&cpld_lock, flags);
	// These two sources program the PHY squelch before the clock is switched. Mode 1 owns bits 0,
	// 2 and 3, mode 2 owns bits 1, 4 and 5, and each leaves the other's bits alone: mode 2 with
	// squelch 3 writes 0x32 into its bits. Any other mode skips the squelch.
	if (src == 12 || src == 13) {
		v = rd(CPLD_REG_PHY_SQUELCH);
		if (mode == 1)
			wr(CPLD_REG_PHY_SQUELCH, (v & ~0xDu) | ((sq << 2) & 0xC) | 1);
		else if (mode == 2)
			wr(CPLD_REG_PHY_SQUELCH, (v & ~0x32u) | ((sq << 4) & 0x30) | 2);
	}
	v = rd(CPLD_REG_CLOCK_SELECT);
	// Same layout as in the status command: index 2 changes bits 12-15.
	wr(CPLD_REG_CLOCK_SELECT, set_field(v, 4 + 4 * index, 0xF, src));
	spin_unlock_irqrestore(&cpld_lock, flags);
	return 0;
}

int cpld_ioctl_zarlink_status(unsigned long arg)
{
	u8 st[CPLD_CLOCK_CHIP_STATUS_LEN];
	u32 v;
	int ret;

	CPLD_TRACE("CPLD_IOCGZARLINKSTATUS\n");
	if (!rp_only())
		return -EINVAL;
	ret = cpld_locked_read(CPLD_REG_CLOCK_CHIP_STATUS, &v);
	if (ret)
		return ret;
	memset(st, 0, sizeof(st));
	return cpld_copy_out(arg, st, sizeof(st));
}

/* ---- registry slots of these controls ---- */

void cpld_rp_controls_subscribe_ioctls(void)
{
	cpld_core_add_ioctl(CPLD_IOCTQVPGPSLEDCTRL, cpld_ioctl_qvp_gps_led_ctrl);
	cpld_core_add_ioctl(CPLD_IOCTDORVCLKCTRLCONFIG, cpld_ioctl_dorv_clk_ctrl_config);
	cpld_core_add_ioctl(CPLD_IOCGQVPGPSCHECK, cpld_ioctl_qvp_gps_check);
	cpld_core_add_ioctl(CPLD_IOCTQVPGPSTIMING, cpld_ioctl_qvp_gps_timing);
	cpld_core_add_ioctl(CPLD_IOCTQVPGPSCTRL, cpld_ioctl_qvp_gps_ctrl);
}

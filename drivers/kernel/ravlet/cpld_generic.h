/*
 * ravlet: the register ioctls shared by every board role (core, route
 * processor, forwarding processor), and the helpers the command handlers
 * of the driver have in common.
 */
#pragma once
#include <linux/types.h>
#include "ravlet.h"
#include "ravlet_board.h"

/* One argument bit driving one register bit. */
struct cpld_bit_map {
	u8 arg_bit;
	u8 reg_bit;
};

/* The register bits named by the set argument bits. */
static inline u32 cpld_map_arg_bits(unsigned long arg, const struct cpld_bit_map *map,
				    unsigned int n)
{
	u32 bits = 0;
	unsigned int i;

	for (i = 0; i < n; i++)
		if (arg & (1UL << map[i].arg_bit))
			bits |= 1u << map[i].reg_bit;
	return bits;
}

static inline int cpld_is_rp(void)
{
	return zovp_gbdtype == ZOVP_BDTYPE_RP;
}

static inline u32 cpld_bit(u32 v, unsigned int bit)
{
	return (v >> bit) & 1;
}

/* The status records that list register bits: rec[i] := bit bits[i] of v. */
static inline void cpld_bits_to_record(u32 v, const u8 *bits, unsigned int n, u8 *rec)
{
	for (unsigned int i = 0; i < n; i++)
		rec[i] = cpld_bit(v, bits[i]);
}

/* Register numbers of the commands (the low byte of each command). */
#define CPLD_REG_ALARM_CONTROL      0x48
#define CPLD_REG_CHASMGMT_CONTROL   0x44

#define CPLD_IOCGCPRESETREASON            0x40047A82u
#define CPLD_IOCGCPMAGICCOOKIE            0x40087A83u
#define CPLD_IOCTCPMAGICCOOKIE            0x80087A84u
#define CPLD_IOCGCPSTATUS                 0x40057A85u
#define CPLD_IOCGCPCONTROL                0x40087A8Bu
#define CPLD_IOCTCPCONTROLENABLE          0x20007A8Cu
#define CPLD_IOCTCPCONTROLDISABLE         0x20007A8Du
#define CPLD_IOCGCPLESTATUS               0x40037A8Eu
#define CPLD_IOCGCPDEBUGSTATUS            0x40027A95u
#define CPLD_IOCTCPDEBUGOUTSET            0x20007A96u
#define CPLD_IOCTRPTOLVLNKSTSET           0x80017A97u
#define CPLD_IOCGRPCARDINTERRUPTMASKSTATUS 0x40037AC7u
#define CPLD_IOCTRPTOLVSTATE              0x20007ACFu
#define CPLD_IOCTRPTOLVBPLOCKSTATE        0x20007AD0u
#define CPLD_IOCTRPCHASSISCONTROLENABLE   0x20007AD2u
#define CPLD_IOCTRPCHASSISCONTROLDISABLE  0x20007AD3u
#define CPLD_IOCGRPALARMCONTROLSTATUS     0x40067AD4u
#define CPLD_IOCTRPHASWITCHOVER           0x20007AD9u

/* Magic-cookie word (register 0x8). */
#define CPLD_COOKIE_VALID           0x80000000u
#define CPLD_COOKIE_TYPE_SHIFT      28
#define CPLD_COOKIE_SIGNATURE_MASK  0x07FFFF00u /* bits 8-26 */
/* The fixed pattern a valid cookie carries in bits 8-26; the board's boot
 * monitor checks it. */
#define CPLD_COOKIE_SIGNATURE       0x05A5C300u

struct cpld_magic_cookie {
	u8 valid;
	u8 type;
	u8 low;
	u8 pad;
	u32 value;
};

#ifdef __cplusplus
extern "C" {
#endif

/* Register access of the handlers: -ENODEV while no window is mapped. */
int cpld_locked_read(u32 off, u32 *v);
/* register := (register & ~clear) | set, in one hold of cpld_lock */
int cpld_locked_update(u32 off, u32 clear, u32 set);
/* copy_to_user of a whole record: 0 or -EFAULT */
int cpld_copy_out(unsigned long arg, const void *rec, unsigned long len);

int cpld_core_ioctl_get_reset_reason(unsigned long arg);
int cpld_core_ioctl_get_magic_cookie(unsigned long arg);
int cpld_core_ioctl_set_magic_cookie(unsigned long arg);
int cpld_core_ioctl_get_status(unsigned long arg);
int cpld_core_ioctl_control_status(unsigned long arg);
int cpld_core_ioctl_control_enable(unsigned long arg);
int cpld_core_ioctl_control_disable(unsigned long arg);
int cpld_core_ioctl_led_status(unsigned long arg);
int cpld_core_ioctl_debug_status(unsigned long arg);
int cpld_core_ioctl_debug_out_set(unsigned long arg);
int cpld_ioctl_rp_tolv_link_state_set(unsigned long arg);
int cpld_ioctl_rp_card_interrupt_mask_status(unsigned long arg);
int cpld_ioctl_rp_tolv_state(unsigned long arg);
int cpld_ioctl_rp_tolv_backplane_lock_state(unsigned long arg);
int cpld_ioctl_rp_chassis_control_enable(unsigned long arg);
int cpld_ioctl_rp_chassis_control_disable(unsigned long arg);
int cpld_ioctl_rp_alarm_control_status(unsigned long arg);
int cpld_ioctl_rp_ha_switchover(unsigned long arg);

#ifdef __cplusplus
}
#endif

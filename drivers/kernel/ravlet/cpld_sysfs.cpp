/*
 * ravlet: sysfs files of /sys/devices/platform/cpld: the CPLD registers
 * and the board identity.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <linux/device.h>
#include <linux/sysfs.h>
#include <linux/platform_device.h>

#include "ravlet.h"
#include "ravlet_board.h"
#include "cpld_dev.h"

// Keeping the offset beside the attribute lets one show and one store function serve every
// register file.
struct cpld_attr {
	struct device_attribute da;
	u32 off; /* register files: offset in the CPLD window */
};

// Valid only for an attribute embedded in a struct cpld_attr, as those in the three tables below
// are.
#define to_cpld_attr(a) container_of((a), struct cpld_attr, da)

/* ---- register files ---- */

static ssize_t cpld_reg_show(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct cpld_attr *ca = to_cpld_attr(attr);
	const char *name = ca->da.attr.name;
	u32 v;

	(void)dev;
	if (!cpld_iomem)
		return -ENODEV;
	// The printed label is the file name without its prefix: reg_cp_version prints as "cp_version:
	// " and eight hex digits.
	if (!strncmp(name, "reg_", 4))
		name += 4;
	v = cpld_read(cpld_reg(ca->off));
	return sprintf(buf, "%s: %08X\n", name, v);
}

/* Hexadecimal, with an optional 0x and a trailing newline; anything else
 * (including a value wider than the register) writes nothing. */
static ssize_t cpld_reg_store(struct device *dev, struct device_attribute *attr, const char *buf,
			      size_t count)
{
	struct cpld_attr *ca = to_cpld_attr(attr);
	unsigned int v;

	(void)dev;
	// Parsed before any register access, so bad input never reaches the hardware. Every parse
	// failure, overflow included, is reported as -EINVAL.
	if (kstrtouint(buf, 16, &v))
		return -EINVAL;
	if (!cpld_iomem)
		return -ENODEV;
	// Replaces the whole register, unlike the read-modify-write of the ioctls; the writer has to
	// supply the bits that should stay.
	cpld_write(cpld_reg(ca->off), v);
	// Reports the whole buffer as consumed; a smaller count would make many writers send the rest
	// again.
	return (ssize_t)count;
}

// The initializers are positional: name and mode, then show, then store, then the offset. The name
// should start with reg_ for the label to be shortened.
#define REG_RW(_name, _off) \
	{ { { #_name, 0644 }, cpld_reg_show, cpld_reg_store }, (_off) }
#define REG_RO(_name, _off) \
	{ { { #_name, 0444 }, cpld_reg_show, NULL }, (_off) }
// Pastes _show onto the name, so the matching function must be defined above the table. These
// functions do not use the offset, hence 0.
#define IDENT(_name) \
	{ { { #_name, 0444 }, _name##_show, NULL }, 0 }

/* ---- identity and state files ---- */

static ssize_t platform_type_show(struct device *, struct device_attribute *, char *buf)
{
	// Subtypes reported as ikv, and only on a route processor; any other combination is kqx. The
	// class test here reads zovp_bdtype, while the files below read zovp_gbdtype.
	static const u8 ikv_subtypes[] = { 7, 9, 16, 17, 18, 19, 20, 26, 27, 28, 30, 31, 35, 36 };
	unsigned int i;

	if (zovp_bdtype == CPLD_BOARD_RP)
		for (i = 0; i < ARRAY_SIZE(ikv_subtypes); i++)
			if (zovp_subtype == ikv_subtypes[i])
				return sprintf(buf, "%s", "ikv");
	return sprintf(buf, "%s", "kqx");
}

static ssize_t board_type_show(struct device *, struct device_attribute *, char *buf)
{
	const char *t;

	// Both CC classes show as CC here; board_subtype tells them apart by its CC or CCX prefix.
	switch (zovp_gbdtype) {
	case CPLD_BOARD_RP:
		t = "RP";
		break;
	case CPLD_BOARD_FP:
		t = "FP";
		break;
	case CPLD_BOARD_CC:
	case CPLD_BOARD_CC2:
		t = "CC";
		break;
	default:
		t = "UN";
		break;
	}
	return sprintf(buf, "%s", t);
}

/* Model name by board class and subtype. Only this board's row carries
 * its name; the other rows are shown by class and subtype number. */
static int board_model_name(char *buf, size_t len)
{
	u32 sub = zovp_subtype;

	// A subtype outside the range of its class leaves the switch and ends as UN, as does an
	// unknown class. Subtype 0 is accepted for RP and CC but not for FP and CCX.
	switch (zovp_gbdtype) {
	case CPLD_BOARD_RP:
		// Tested before the range, so the name wins over a plain RP number.
		if (sub == ZOVP_SUBTYPE_TALUN)
			return snprintf(buf, len, "%s", "TALUN");
		if (sub <= 258)
			return snprintf(buf, len, "RP%u", sub);
		break;
	case CPLD_BOARD_FP:
		if (sub >= 1 && sub <= 12)
			return snprintf(buf, len, "FP%u", sub);
		break;
	case CPLD_BOARD_CC:
		if (sub <= 9)
			return snprintf(buf, len, "CC%u", sub);
		break;
	case CPLD_BOARD_CC2:
		if (sub >= 1 && sub <= 2)
			return snprintf(buf, len, "CCX%u", sub);
		break;
	}
	return snprintf(buf, len, "%s", "UN");
}

static ssize_t board_subtype_show(struct device *, struct device_attribute *, char *buf)
{
	return board_model_name(buf, PAGE_SIZE);
}

static ssize_t board_vtype_show(struct device *, struct device_attribute *, char *buf)
{
	return sprintf(buf, "%s", "UN");
}

static ssize_t board_fp_subtype_show(struct device *, struct device_attribute *, char *buf)
{
	// On these two subtypes the forwarding part has its own number, kept in zovp_fp_subtype: 13
	// shows as FP13, while 10 shows as FPX. All other boards repeat the board_subtype text.
	if (zovp_gbdtype == CPLD_BOARD_RP && (zovp_subtype == 257 || zovp_subtype == 258)) {
		switch (zovp_fp_subtype) {
		case 9:
		case 13:
		case 14:
			return sprintf(buf, "FP%u", zovp_fp_subtype);
		default:
			return sprintf(buf, "%s", "FPX");
		}
	}
	return board_model_name(buf, PAGE_SIZE);
}

// Indexed by bit number, 0 to 14. The scan below takes the lowest named bit, so 0x600 shows
// ThermalTripReset, whereas ioctl 130 does count bit 9 and returns code 1.
static const char *const reset_reason_names[15] = {
	"PowerOn", "LocalSoft", "RP-CPU", "RP-Reset", "BootRomUpgrade", "BootRomUpgradeFail",
	"Watchdog", "Manual", "COP", NULL, "ThermalTripReset", "CpuCatastrophicError",
	"LocalSoftADR", "ColdBootTimeOut", "WarmBootTimeOut",
};

static ssize_t reset_reason_str_show(struct device *, struct device_attribute *, char *buf)
{
	const char *name = NULL;
	unsigned int i;
	u32 v;

	if (!cpld_iomem)
		return -ENODEV;
	v = cpld_read(cpld_reg(CPLD_REG_RESET_REASON));
	for (i = 0; i < ARRAY_SIZE(reset_reason_names); i++) {
		/* bit 9 has no name and is passed over */
		if ((v & (1u << i)) && reset_reason_names[i]) {
			name = reset_reason_names[i];
			break;
		}
	}
	// Printed when no named bit is set; name must not be handed to %s as NULL.
	return sprintf(buf, "%s\n", name ? name : "(null)");
}

static ssize_t slot_number_show(struct device *, struct device_attribute *, char *buf)
{
	u32 v;

	if (!cpld_iomem)
		return -ENODEV;
	v = cpld_read(cpld_reg(CPLD_REG_STATUS));
	// These subtypes keep the slot in bits 8-9, the others in bits 0-2: a status of 0x205 is slot
	// 2 on the former and slot 5 on the latter.
	if (zovp_subtype == 257 || zovp_subtype == 258)
		return sprintf(buf, "%d", (int)((v >> 8) & 3));
	return sprintf(buf, "%d", (int)(v & 7));
}

static ssize_t board_rev_show(struct device *, struct device_attribute *, char *buf)
{
	// Only the low byte is shown, so 0x103 prints as 3.
	return sprintf(buf, "%d", (int)(zovp_bdrev & 0xFF));
}

// Indexed by a two-bit state; with four names, the & 3 below can never run past the end.
static const char *const tolv_state_names[4] = { "Negotiate", "Active", "Standby",
						 "Nonparticipate" };

static ssize_t tolv_negotiation_show(struct device *, struct device_attribute *, char *buf)
{
	u32 v;

	if (!cpld_iomem)
		return -ENODEV;
	// One read supplies both states, so the two lines belong to the same moment. Bits 24-25 are
	// this side and bits 16-17 the other: 0x01020000 shows Active and Standby.
	v = cpld_read(cpld_reg(CPLD_REG_TOLVINT_STATUS));
	return sprintf(buf, "This RP: %s\nOther RP: %s\n", tolv_state_names[(v >> 24) & 3],
		       tolv_state_names[(v >> 16) & 3]);
}

/* ---- the three groups, in creation order ---- */

static struct cpld_attr cpld_cp_attrs[] = {
	IDENT(platform_type),
	IDENT(board_type),
	IDENT(board_subtype),
	IDENT(board_vtype),
	IDENT(board_fp_subtype),
	IDENT(reset_reason_str),
	IDENT(slot_number),
	REG_RO(reg_cp_version, 0x0),
	REG_RW(reg_cp_magic_cookie, 0x8),
	REG_RO(reg_cp_status, 0xC),
	REG_RW(reg_cp_led_control, 0x14),
	REG_RO(reg_cp_reset_reason, 0x4),
	REG_RW(reg_cp_reset_control, 0x10),
	REG_RW(reg_cp_debug_control, 0x18),
};

// Created on every board, since cpld_sysfs_create() does not look at the board class.
static struct cpld_attr cpld_rp_attrs[] = {
	IDENT(tolv_negotiation),
	REG_RW(reg_rp_reset_control, 0x1C),
	REG_RW(reg_rp_led_control, 0x20),
	REG_RW(reg_rp_locint_status, 0x24),
	REG_RW(reg_rp_locint_mask, 0x28),
	REG_RW(reg_rp_chasint_status, 0x2C),
	REG_RW(reg_rp_chasint_mask, 0x30),
	REG_RW(reg_rp_cardint_status, 0x34),
	REG_RW(reg_rp_cardint_mask, 0x38),
	REG_RW(reg_rp_tolvint_status, 0x3C),
	REG_RW(reg_rp_tolvint_mask, 0x40),
	REG_RW(reg_rp_chasmgmt_control, 0x44),
	REG_RW(reg_rp_alarm_control, 0x48),
	REG_RO(reg_rp_dabrin_evfc_test, 0x60),
	REG_RW(reg_rp_control_0, 0x58),
	REG_RW(reg_rp_control_1, 0x5C),
};

static struct cpld_attr cpld_qvp_attrs[] = {
	REG_RW(reg_cp_bootrom_sel, 0x78),
	REG_RW(reg_fp_cp_reset_control, 0x604),
	REG_RW(reg_fp_cp_interrupt_status, 0x608),
	REG_RW(reg_fp_cp_interrupt_mask, 0x60C),
	REG_RW(reg_cc_cp_reset_control, 0x404),
	REG_RW(reg_cc_cp_interrupt_status, 0x408),
	REG_RW(reg_cc_cp_interrupt_mask, 0x40C),
	REG_RW(reg_fp_reset_control, 0x610),
	REG_RW(reg_zarlink_cfg, 0x101C),
	REG_RW(reg_zarlink_sts, 0x1020),
	REG_RW(reg_summary, 0x1640),
	REG_RW(reg_misc_ovr, 0x1654),
	REG_RW(reg_misc_pending_intr, 0x1658),
	REG_RW(reg_sel_cntrl, 0x1614),
	IDENT(board_rev),
	REG_RW(reg_kelbe_pps_ctrl, 0x1048),
	REG_RW(reg_phy10g_squelch_cntrl, 0x1054),
	REG_RW(reg_talun_gnss_led_ctrl, 0x2004),
	REG_RW(reg_talun_voltage_ctrl, 0x2008),
	REG_RW(reg_talun_voltage_status, 0x200C),
	REG_RW(reg_talun_reset_ctrl, 0x2010),
	REG_RW(reg_gnss_mux_sel_ctrl, 0x2014),
	REG_RW(reg_mux10g_cntrl, 0x104C),
};

// Create and remove both walk this table, so a file added to one of the arrays is handled by both
// without further change.
static struct {
	struct cpld_attr *attrs;
	unsigned int n;
} const cpld_groups[] = {
	{ cpld_cp_attrs, ARRAY_SIZE(cpld_cp_attrs) },
	{ cpld_rp_attrs, ARRAY_SIZE(cpld_rp_attrs) },
	{ cpld_qvp_attrs, ARRAY_SIZE(cpld_qvp_attrs) },
};

/* A file that cannot be created is simply missing. */
void cpld_sysfs_create(struct platform_device *pdev)
{
	unsigned int g, i;

	// The result is discarded on purpose: one failure must not keep the remaining files from being
	// created.
	for (g = 0; g < ARRAY_SIZE(cpld_groups); g++)
		for (i = 0; i < cpld_groups[g].n; i++)
			(void)device_create_file(&pdev->dev, &cpld_groups[g].attrs[i].da);
}

void cpld_sysfs_remove(struct platform_device *pdev)
{
	unsigned int g, i;

	// Nothing records which files were really created, so removal is attempted for every entry.
	for (g = 0; g < ARRAY_SIZE(cpld_groups); g++)
		for (i = 0; i < cpld_groups[g].n; i++)
			device_remove_file(&pdev->dev, &cpld_groups[g].attrs[i].da);
}

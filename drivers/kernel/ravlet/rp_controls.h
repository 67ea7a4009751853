/*
 * ravlet: route-processor LED, alarm, fan, GNSS and clock controls.
 *
 * Every handler takes the raw ioctl argument (a bit set for commands
 * without data, a user address otherwise), traces its command name,
 * checks the board class itself where the command is route-processor
 * only, and takes cpld_lock around its register accesses; user copies
 * happen outside the lock.  A dispatcher calls them directly and returns
 * their result.
 *
 * Registry commands: 180, 215, 218, 219 and 220.  They are added by
 * cpld_rp_controls_subscribe_ioctls(), which the last step of the
 * registry set-up (cpld_core_registry_setup) calls; nothing else needs to
 * add them.  The rest are dispatcher commands.
 */
#pragma once

#include <linux/types.h>

/* Register offsets in the CPLD window used by these controls. */
#define CPLD_REG_QVP_CONTROL0       0x58
#define CPLD_REG_QVP_CONTROL3       0x64
#define CPLD_REG_HW_REVISION        0x1004
#define CPLD_REG_CLOCK_SELECT       0x101C
#define CPLD_REG_CLOCK_CHIP_STATUS  0x1020
#define CPLD_REG_ASIC_1PPS_ENABLE   0x1048
#define CPLD_REG_PHY_SQUELCH        0x1054
#define CPLD_REG_FAN_CONTROL        0x1104
#define CPLD_REG_FAN_ZONE1          0x1108
#define CPLD_REG_FAN_ZONE2          0x110C
#define CPLD_REG_FAN_ZONE3          0x112C
#define CPLD_REG_GNSS_LED           0x2004
#define CPLD_REG_VOLTAGE_CONTROL    0x2008
#define CPLD_REG_BOARD_RESET_CTRL   0x2010
#define CPLD_REG_GNSS_MUX_SELECT    0x2014

/* Status-LED causes in status_led_events. */
#define CPLD_LED_EVENT_ALARM_MAJOR  0x08
#define CPLD_LED_EVENT_ALARM_MINOR  0x10
#define CPLD_LED_EVENT_ALARM_OTHER  0x20
#define CPLD_LED_EVENT_USER         0x100
#define CPLD_LED_EVENT_FAN_FAILED   0x400

/* Command values. */
#define CPLD_IOCTGETFANSPEED            0x80027A7Fu
#define CPLD_IOCTQVPCONTROL0ENABLE      0x20007A86u
#define CPLD_IOCGQVPCONTROL0STATUS      0x40047A87u
#define CPLD_IOCTQVPCONTROL3ENABLE      0x20007A88u
#define CPLD_IOCGZARLINKSTATUS          0x40047A89u
#define CPLD_IOCTCPFRONTLEDSET          0x20007A8Fu
#define CPLD_IOCTQVPCONTROL0DISABLE     0x20007A98u
#define CPLD_IOCTQVPCONTROL3DISABLE     0x20007A9Au
#define CPLD_IOCGIMNWCLKSTATUS          0x40047A9Bu
#define CPLD_IOCTSETIMNWCLKSRC          0x800C7A9Cu
#define CPLD_IOCTQVPGPSLEDCTRL          0x80047AB4u
#define CPLD_IOCTQVPLEDONG              0x20007AB7u
#define CPLD_IOCGRPLEDSTATUS            0x40067AB7u
#define CPLD_IOCTRPLEDON                0x20007AB8u
#define CPLD_IOCTRPLEDONY               0x20007AB9u
#define CPLD_IOCTRPLEDOFF               0x20007ABAu
#define CPLD_IOCTQVPLEDONB              0x20007ABBu
#define CPLD_IOCTRPALARMCONTROLENABLE   0x20007AD5u
#define CPLD_IOCTRPALARMCONTROLDISABLE  0x20007AD6u
#define CPLD_IOCTDORVCLKCTRLCONFIG      0x20007AD7u
#define CPLD_IOCTQVPGPSCTRL             0x80047ADAu
#define CPLD_IOCTQVPGPSTIMING           0x80047ADBu
#define CPLD_IOCGQVPGPSCHECK            0x40047ADCu
#define CPLD_IOCTSETFANSPEED            0x80017AFEu

/* Bytes copied out by the status commands (larger than their size field
 * for some of them). */
#define CPLD_RP_LED_STATUS_LEN          8
#define CPLD_CONTROL0_STATUS_LEN        24
#define CPLD_CLOCK_CHIP_STATUS_LEN      13
#define CPLD_NWCLK_STATUS_LEN           4
#define CPLD_FAN_SPEED_LEN              2
#define CPLD_NWCLK_REQUEST_LEN          12

#ifdef __cplusplus
extern "C" {
#endif

/* Module state, touched only with cpld_lock held. */
extern u32 status_led_events;
extern u32 fan_speed_global;
extern u8 is_fan_failed;
extern u32 prev_1pps_src_cfg;

/* Internal helpers (call with cpld_lock held). */
u32 cpld_ioctl_status_led_prioritize(u32 led_reg);
void cpld_ioctl_set_fb_src(u32 fb_src);

/* Registry handlers (180, 215, 218, 219, 220). */
int cpld_ioctl_qvp_gps_led_ctrl(unsigned long arg);     /* 180 */
int cpld_ioctl_dorv_clk_ctrl_config(unsigned long arg); /* 215 */
int cpld_ioctl_qvp_gps_ctrl(unsigned long arg);         /* 218 */
int cpld_ioctl_qvp_gps_timing(unsigned long arg);       /* 219 */
int cpld_ioctl_qvp_gps_check(unsigned long arg);        /* 220 */
void cpld_rp_controls_subscribe_ioctls(void);

/* Dispatcher commands with named handlers. */
int cpld_ioctl_qvp_control_0_enable(unsigned long arg);   /* 134 */
int cpld_ioctl_qvp_control_0_status(unsigned long arg);   /* 135 */
int cpld_ioctl_qvp_control_0_disable(unsigned long arg);  /* 152 */
int cpld_ioctl_im_set_nwclk_src(unsigned long arg);       /* 156 */
int cpld_ioctl_qvp_led_on(unsigned long arg);             /* 184 */
int cpld_ioctl_qvp_led_off(unsigned long arg);            /* 186 */
int cpld_ioctl_qvp_alarm_ctrl_enable(unsigned long arg);  /* 213 */
int cpld_ioctl_qvp_alarm_ctrl_disable(unsigned long arg); /* 214 */
int cpld_ioctl_qvp_set_fan_speed(unsigned long arg);      /* 254 */

/* Dispatcher commands whose work is a function here as well. */
int cpld_ioctl_qvp_get_fan_speed(unsigned long arg);      /* 127 */
int cpld_ioctl_qvp_control_3_enable(unsigned long arg);   /* 136 */
int cpld_ioctl_zarlink_status(unsigned long arg);         /* 137 */
int cpld_ioctl_cp_front_led_set(unsigned long arg);       /* 143 */
int cpld_ioctl_qvp_control_3_disable(unsigned long arg);  /* 154 */
int cpld_ioctl_im_nwclk_status(unsigned long arg);        /* 155 */
int cpld_ioctl_qvp_led_on_g(unsigned long arg);           /* 183, 0x20007AB7 */
int cpld_ioctl_rp_led_status(unsigned long arg);          /* 183, 0x40067AB7 */
int cpld_ioctl_qvp_led_on_y(unsigned long arg);           /* 185 */
int cpld_ioctl_qvp_led_on_b(unsigned long arg);           /* 187 */

#ifdef __cplusplus
}
#endif

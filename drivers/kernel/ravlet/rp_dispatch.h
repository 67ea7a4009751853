/*
 * ravlet: the route-processor command dispatcher of /dev/cpld, for every
 * command that has no registry slot, and its interrupt-status handlers.
 */
#pragma once
#include <linux/types.h>

/* Registers only the dispatcher uses. */
#define CPLD_REG_FP_CP_RESET_CONTROL 0x604
/* Both blocks share one layout, reset control at +4, status at +8 and mask at +12, with the FP
   block 0x200 above the CC one: 0x608 pairs with 0x408. */
#define CPLD_REG_FP_CP_INT_STATUS    0x608
#define CPLD_REG_FP_CP_INT_MASK      0x60C
#define CPLD_REG_CC_CP_RESET_CONTROL 0x404
#define CPLD_REG_CC_CP_INT_STATUS    0x408
#define CPLD_REG_CC_CP_INT_MASK      0x40C
#define CPLD_REG_BOOTROM_SEL         0x78
#define CPLD_REG_HOTPLUG_CONTROL     0xB4
#define CPLD_REG_QVP_CHASSIS_STATUS  0x1650
#define CPLD_REG_MISC_PENDING_INTR   0x1658

/* Commands of the dispatcher (whole 32-bit values). */
#define CPLD_IOCGRPQVPEXTALMSTATUS            0x40057A75u
/* The top three bits give the direction: 0x4 makes the driver copy out to the caller, 0x8 makes it
   read the caller's memory, 0x2 carries no data. Below them come the size, the type byte and the
   number, so 0x40127A76 copies out 0x12 = 18 bytes for type 0x7A, number 0x76 = 118. */
#define CPLD_IOCGQVPTOLVINTERRUPTSTATUS       0x40127A76u
#define CPLD_IOCTRPTOLVBPLOCK2STATE           0x20007A77u
/* Type and number happen to be the same byte here, 0x7A = 122; only the last one is the command
   number. */
#define CPLD_IOCGQVPCHASSISINTERRUPTSTATUS    0x40117A7Au
#define CPLD_IOCTQVPCHASSISINTERRUPTCLEAR     0x20007A7Bu
#define CPLD_IOCGQVPCHASSISINTERRUPTMASKSTATUS 0x400F7A7Cu
#define CPLD_IOCTQVPCHASSISINTERRUPTENABLE    0x20007A7Du
#define CPLD_IOCTQVPCHASSISINTERRUPTDISABLE   0x20007A7Eu
#define CPLD_IOCTFPCPRESETCONTROL             0x80047A92u
#define CPLD_IOCGFPCPRESETCONTROLSTATUS       0x40047A93u
#define CPLD_IOCTCPBOOTROMSEL                 0x80047AA2u
#define CPLD_IOCGQVPFPRESETSTATUS             0x400F7AA6u
#define CPLD_IOCTQVPFPRESETENABLE             0x20007AA7u
#define CPLD_IOCTQVPFPRESETDISABLE            0x20007AA8u
#define CPLD_IOCTQVPHOTPLUGPCIENABLE          0x20007AAAu
#define CPLD_IOCTQVPHOTPLUGPCIDISABLE         0x20007AABu
/* Despite the IOCT prefix the direction is 0x4, so this one copies a record out, 0x14 = 20 bytes. */
#define CPLD_IOCTQVPHOTPLUGPCISTATUS          0x40147AACu
#define CPLD_IOCGCPBOOTROMSEL                 0x40047AB1u
#define CPLD_IOCTQVPRESETENABLE               0x20007AB5u
#define CPLD_IOCTQVPRESETDISABLE              0x20007AB6u
#define CPLD_IOCGQVPLOCALINTERRUPTSTATUS      0x401B7ABBu
#define CPLD_IOCTQVPLOCALINTERRUPTCLEAR       0x20007ABCu
#define CPLD_IOCGQVPLOCALINTERRUPTMASKSTATUS  0x40197ABDu
#define CPLD_IOCTQVPLOCALINTERRUPTENABLE      0x20007ABEu
#define CPLD_IOCTQVPLOCALINTERRUPTDISABLE     0x20007ABFu
#define CPLD_IOCGRPCARDINTERRUPTSTATUS        0x40137AC5u
#define CPLD_IOCTRPCARDINTERRUPTCLEAR         0x20007AC6u
#define CPLD_IOCTRPCARDINTERRUPTENABLE        0x20007AC8u
#define CPLD_IOCTRPCARDINTERRUPTDISABLE       0x20007AC9u
/* Number 203. Its status counterpart, 202, is absent from this list because it has a registry
   slot. */
#define CPLD_IOCTRPTOLVINTERRUPTCLEAR         0x20007ACBu
#define CPLD_IOCGRPTOLVINTERRUPTMASKSTATUS    0x40057ACCu
#define CPLD_IOCTRPTOLVINTERRUPTENABLE        0x20007ACDu
#define CPLD_IOCTRPTOLVINTERRUPTDISABLE       0x20007ACEu
#define CPLD_IOCGQVPCHASSISCONTROLSTATUS      0x400B7AD1u
#define CPLD_IOCTQVPCHASSISCONTROLENABLE      0x20007AD2u
#define CPLD_IOCTQVPCHASSISCONTROLDISABLE     0x20007AD3u
#define CPLD_IOCGCCSPA_STATE                  0x40097AE2u
#define CPLD_IOCGCPINTERRUPTSTATUS_CC         0x20007AE8u
#define CPLD_IOCTCPINTERRUPTCLEAR_CC          0x20007AE9u
#define CPLD_IOCTCPINTERRUPTENABLE_CC         0x20007AEAu
#define CPLD_IOCGCPINTERRUPTSTATUS_FP         0x20007AEBu
#define CPLD_IOCTCPINTERRUPTCLEAR_FP          0x20007AECu
#define CPLD_IOCTCPINTERRUPTENABLE_FP         0x20007AEDu
#define CPLD_IOCTCCGPIOINTENABLE              0x80047AF9u
/* The full value counts, not only the number: 0x20007AFA has the same number 250 but is a
   different command, and the entry answers it with -ENOTTY. */
#define CPLD_IOCTCCGPIOINTSTATUS              0x40047AFAu
#define CPLD_IOCTCCGPIOINTCLEAR               0x80047AFBu
#define CPLD_IOCTCCCPCONTROLENABLE            0x20007AFCu
#define CPLD_IOCTCCCPCONTROLDISABLE           0x20007AFDu

/* Bytes each status command copies (for some more than its size field). */
#define CPLD_EXTALM_STATUS_LEN        5
/* Equal to the size field 0x12 in 0x40127A76. The two are separate literals, so a change of the
   record length has to touch both. */
#define CPLD_QVP_TOLV_STATUS_LEN      18
#define CPLD_CHASSIS_STATUS_LEN       17
#define CPLD_CHASSIS_MASK_STATUS_LEN  15
#define CPLD_FP_RESET_STATUS_LEN      15
#define CPLD_HOTPLUG_STATUS_LEN       20
#define CPLD_LOCAL_STATUS_LEN         27
#define CPLD_LOCAL_MASK_STATUS_LEN    25
#define CPLD_CARD_STATUS_LEN          19
#define CPLD_TOLV_MASK_STATUS_LEN     5
#define CPLD_CHASSIS_CONTROL_STATUS_LEN 11
#define CPLD_CCSPA_STATE_LEN          9
#define CPLD_CPU_INT_STATUS_LEN       15

/* The forwarding-processor reset word of 167/168. */
#define CPLD_FP_RESET_WORD_ENABLE     0x04000004u
/* Differs from the enable word in bit 26 only; bit 2 is set in both. */
#define CPLD_FP_RESET_WORD_DISABLE    0x00000004u

#ifdef __cplusplus
extern "C" {
#endif

extern u32 cpld_fp_reset_word;

/* C linkage keeps the handler names unmangled, so C++ code can link to them. For a command that
   copies out, arg is the user address of the record. */
int cpld_ioctl_qvp_get_tolv_interrupt_status(unsigned long arg);
int cpld_ioctl_qvp_chassis_interrupt_status(unsigned long arg);
/* The command is 0x20007A7B, direction 0x2, so arg is a plain value here and must not be used as
   an address. */
int cpld_ioctl_qvp_chassis_interrupt_clear(unsigned long arg);
int cpld_ioctl_qvp_chassis_interrupt_mask_status(unsigned long arg);
int cpld_ioctl_qvp_chassis_interrupt_enable(unsigned long arg);
int cpld_ioctl_qvp_local_interrupt_status(unsigned long arg);
int cpld_ioctl_qvp_card_interrupt_status(unsigned long arg);

#ifdef __cplusplus
}
#endif

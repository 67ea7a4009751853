/*
 * Board identity data and other exports of the TALUN board file for the
 * board's modules.
 */
#pragma once
#include <linux/types.h>

struct pt_regs;
struct machdep_calls;

/* The maker's PCI vendor id (the forwarding ASICs, the board FPGA). */
#define PCI_VENDOR_ID_VEXMOR 0x1E5F
/* Device ids under it. */
#define PCI_DEVICE_ID_VEXMOR_KELBE 0x005E

/* Board classes of zovp_bdtype and zovp_gbdtype. */
#define ZOVP_BDTYPE_RP 16   /* route processor */
#define ZOVP_BDTYPE_FP 32   /* forwarding processor */
#define ZOVP_BDTYPE_CC 48   /* chassis controller */
#define ZOVP_BDTYPE_CC2 80
/* zovp_subtype of this board. */
#define ZOVP_SUBTYPE_TALUN 30

#define ZOVP_BD_INFO_SIZE 1592    /* bytes of the board-information block */
#define ZOVP_DUMMY_CPLD_SIZE 852  /* bytes of the stand-in CPLD block */

#ifdef __cplusplus
extern "C" {
#endif
extern u32 zovp_bdtype;
extern u32 zovp_gbdtype;
extern u32 zovp_subtype;
extern u32 zovp_bdrev;
extern u32 zovp_svr;
extern u32 zovp_fp_subtype;
/* The board controller's register block: a zeroed stand-in block until
 * the board-controller driver stores the real window. */
extern u8 __iomem *zovp_cpldp;
/* The SoC's global-utilities block; none on this board. */
extern u8 __iomem *zovp_guts;
/* Physical base of the SoC's CCSR register space. */
extern u64 kqx_ccsrbar;
/* The board-information block the first kernel handed over. */
extern u8 *__res;
extern char quibel_env[1024];
extern char quibel_bver[512];

extern struct machdep_calls mach_tqz_t104x_qds;

/* The image has no kexec: forcing a crash dump returns at once. */
void crash_kexec(struct pt_regs *regs);
#ifdef __cplusplus
}
#endif

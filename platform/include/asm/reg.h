#pragma once
/* PowerPC (Book E, e500mc/e5500) register numbers and bits, and access to
 * the simulated core's special-purpose registers. */
#include <linux/types.h>

/* Machine state register */
#define MSR_PR 0x00004000UL  /* problem (user) state */
#define MSR_ME 0x00001000UL  /* machine check enable */
#define MSR_EE 0x00008000UL  /* external interrupts enable */
#define MSR_IS 0x00000020UL  /* instruction address space */
#define MSR_DS 0x00000010UL  /* data address space */
#define MSR_RI 0x00000002UL  /* recoverable interrupt */

/* Special-purpose registers */
#define SPRN_PIR 0x11E
#define SPRN_PVR 0x11F
#define SPRN_SVR 0x3FF
#define SPRN_HID0 0x3F0
#define SPRN_MCSR 0x23C
#define SPRN_MCAR 0x23D
#define SPRN_MCSRR0 0x23A
#define SPRN_MCSRR1 0x23B
#define SPRN_MCARU 0x239
#define SPRN_L1CSR0 0x3F2
#define SPRN_L1CSR1 0x3F3
#define SPRN_L2CSR0 0x3F9
#define SPRN_BUCSR 0x3F5

/* Machine check syndrome register (e500mc) */
#define MCSR_MCP 0x80000000UL
#define MCSR_ICPERR 0x40000000UL
#define MCSR_DCPERR 0x20000000UL
#define MCSR_L2MMU_MHIT 0x08000000UL
#define MCSR_NMI 0x00100000UL
#define MCSR_MAV 0x00000080UL
#define MCSR_MEA 0x00000040UL
#define MCSR_IF 0x00010000UL
#define MCSR_LD 0x00020000UL
#define MCSR_ST 0x00040000UL
#define MCSR_LDG 0x00080000UL
#define MCSR_TLBSYNC 0x00000002UL
#define MCSR_BSL2_ERR 0x00000001UL

#ifdef __cplusplus
extern "C" {
#endif
unsigned long sim_mfspr(int spr);
void sim_mtspr(int spr, unsigned long value);
#ifdef __cplusplus
}
#endif
#define mfspr(rn) sim_mfspr(rn)
#define mtspr(rn, v) sim_mtspr(rn, (unsigned long)(v))

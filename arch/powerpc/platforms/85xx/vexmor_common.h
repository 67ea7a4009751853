/*
 * Shared pieces of the Vexmor board files: board information from the
 * first kernel, the board controller's reset, the T104x SoC's CCSR space
 * and QMan portals.
 */
#pragma once
#include <linux/types.h>
#include <linux/vexmor_board.h>

/* The board controller's register window (behind local access window 3)
 * and its reset register: writing the key there resets the board. */
#define VEXMOR_CPLD_PHYS 0xF0000000ULL
#define VEXMOR_CPLD_MAP_SIZE 0x1000
#define VEXMOR_CPLD_RESET_REG 0x8
#define VEXMOR_CPLD_RESET_KEY 0x52535421u

/* CCSR space of the T104x. */
#define T104X_CCSR_SIZE 0x1000000
#define T104X_QMAN_PORTALS 10

struct qportal_info {
	u16 portal_liodn;
	u16 frame_liodn;
	u16 lio_offset;
	u8 stash_dest;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Kernel virtual address of the uncached CCSR mapping; none until the
 * board's set-up maps it (kept for the life of the kernel). */
extern u8 __iomem *g_ccsrbp;
extern u8 bd_info[ZOVP_BD_INFO_SIZE];
extern u8 dummy_zovp_cpld[ZOVP_DUMMY_CPLD_SIZE];
extern const struct qportal_info qp_info[T104X_QMAN_PORTALS];

void vexmor_bdinfo_init(void);
void ppc_early_init_board_info(unsigned long node);
void cpld_reset(void __iomem *base);
void vexmor_t104x_setup_qman_portals(void);
#ifdef __cplusplus
}
#endif

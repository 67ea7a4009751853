/*
 * T104x SoC pieces of the Vexmor board files: the CCSR space and the QMan
 * software portals' LIODN and stashing configuration.
 */
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <asm/io.h>

#include "vexmor_common.h"

u64 kqx_ccsrbar = 0x0000000FFB000000ULL;
EXPORT_SYMBOL(kqx_ccsrbar);

u8 __iomem *g_ccsrbp;

/* QMan portal LIODN configuration: portal i at CCSR + 0x319000 + 16 * i,
 * the I/O configuration register beside it; the portals' base address
 * registers (matching local access window 5). */
#define QMAN_PORTAL_LIODN_CFG(i) (0x319000 + 16 * (i))
#define QMAN_PORTAL_IO_CFG(i) (QMAN_PORTAL_LIODN_CFG(i) + 4)
#define QMAN_PORTAL_BAR_HIGH 0x318C80
#define QMAN_PORTAL_BAR_LOW 0x318C84

const struct qportal_info qp_info[T104X_QMAN_PORTALS] = {
	{ 1, 27, 1, 0 },
	{ 2, 28, 1, 0 },
	{ 3, 29, 1, 1 },
	{ 4, 30, 1, 1 },
	{ 5, 31, 1, 2 },
	{ 6, 32, 1, 2 },
	{ 7, 33, 1, 3 },
	{ 8, 34, 1, 3 },
	{ 9, 35, 1, 0 },
	{ 10, 36, 1, 0 },
};

void vexmor_t104x_setup_qman_portals(void)
{
	int i;

	for (i = 0; i < T104X_QMAN_PORTALS; i++) {
		out_be32(g_ccsrbp + QMAN_PORTAL_LIODN_CFG(i),
			 ((u32)qp_info[i].lio_offset << 16) | qp_info[i].portal_liodn);
		out_be32(g_ccsrbp + QMAN_PORTAL_IO_CFG(i),
			 ((u32)qp_info[i].stash_dest << 16) | qp_info[i].frame_liodn);
	}
	out_be32(g_ccsrbp + QMAN_PORTAL_BAR_HIGH, 0xF);
	out_be32(g_ccsrbp + QMAN_PORTAL_BAR_LOW, 0xF6000000);
}

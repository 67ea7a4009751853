/*
 * Vexmor board support shared by the board files: the board identity data
 * exported to the modules, the board information handed over by the first
 * kernel, and the board controller's reset.
 */
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/string.h>
#include <linux/of.h>
#include <linux/olvid.h>
#include <asm/io.h>
#include <asm/processor.h>

#include "vexmor_common.h"

u32 zovp_bdtype = ZOVP_BDTYPE_RP;
EXPORT_SYMBOL(zovp_bdtype);
u32 zovp_gbdtype = ZOVP_BDTYPE_RP;
EXPORT_SYMBOL(zovp_gbdtype);
u32 zovp_subtype = ZOVP_SUBTYPE_TALUN;
EXPORT_SYMBOL(zovp_subtype);
u32 zovp_bdrev;
EXPORT_SYMBOL(zovp_bdrev);
u32 zovp_svr;
EXPORT_SYMBOL(zovp_svr);
u32 zovp_fp_subtype;
EXPORT_SYMBOL(zovp_fp_subtype);

/* Until the board-controller driver maps the real registers, writes
 * through zovp_cpldp land here and reads give back what was written. */
u8 dummy_zovp_cpld[ZOVP_DUMMY_CPLD_SIZE];
u8 __iomem *zovp_cpldp = dummy_zovp_cpld;
EXPORT_SYMBOL(zovp_cpldp);
u8 __iomem *zovp_guts;
EXPORT_SYMBOL(zovp_guts);

/* Board information from the first kernel: opaque bytes, only zeroed and
 * copied. */
u8 bd_info[ZOVP_BD_INFO_SIZE];
u8 *__res = bd_info;
EXPORT_SYMBOL(__res);

char quibel_env[1024] = "QBEL_ENV_VAR=FALSE";
EXPORT_SYMBOL(quibel_env);
char quibel_bver[512];
EXPORT_SYMBOL(quibel_bver);

/* Called from the /chosen scan, before the early parameters. */
void ppc_early_init_board_info(unsigned long node)
{
	(void)node;
	printk(KERN_ALERT "Welcome to TALUN\n");
	memset(__res, 0, ZOVP_BD_INFO_SIZE);
	olvid_end = 0;
	olvid_start = 0;
}

/* Copies the first kernel's board information ("linux,bdinfo-crash" of
 * /chosen) into bd_info, cut to its size. */
void vexmor_bdinfo_init(void)
{
	struct device_node *np;
	const void *prop;
	int len = 0;

	np = of_find_node_by_path("/chosen");
	if (!np)
		return;
	prop = of_get_property(np, "linux,bdinfo-crash", &len);
	if (prop && len > 0)
		memcpy(__res, prop, min_t(int, len, ZOVP_BD_INFO_SIZE));
	of_node_put(np);
}

/* Writes the reset key to the board controller and waits for the reset.
 * Without a mapping there is nothing to write to: it only waits. */
void cpld_reset(void __iomem *base)
{
	if (base)
		out_be32((u8 __iomem *)base + VEXMOR_CPLD_RESET_REG, VEXMOR_CPLD_RESET_KEY);
	for (;;)
		cpu_relax();
}

/* The image has no kexec. */
void crash_kexec(struct pt_regs *regs)
{
	(void)regs;
}
EXPORT_SYMBOL(crash_kexec);

/*
 * TALUN board: machine description, probe, set-up, restart, machine check,
 * interrupt registration and PCI fix-up of the route-switch processor on
 * the T104x SoC (e5500 cores run 32-bit).
 */
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/string.h>
#include <linux/delay.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/pid.h>
#include <linux/signal.h>
#include <linux/of.h>
#include <linux/of_fdt.h>
#include <linux/irqdomain.h>
#include <linux/pci.h>
#include <linux/aer.h>
#include <linux/vexmor_board.h>
#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/mpic.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <asm/traps.h>
#include <asm/udbg.h>
#include <asm/corenet_ds.h>

#include "vexmor_common.h"

/* Local access windows: LAWBARH, LAWBARL and LAWAR of window n. */
#define LAW_BASE 0xC00
#define LAWBARH(n) (LAW_BASE + 16 * (n))
#define LAWBARL(n) (LAWBARH(n) + 4)
#define LAWAR(n) (LAWBARH(n) + 8)

struct law_entry {
	int window;
	u32 barh;
	u32 barl;
	u32 ar;     /* enable | target id << 20 | size code */
};

/* The board's address map, in the order the windows are written. */
static const struct law_entry tqz_law_table[] = {
	{ 0, 0x0, 0x00000000, 0x8100001E },  /* DDR, 2 GiB */
	{ 1, 0x0, 0x80000000, 0x8100001D },  /* DDR, 1 GiB */
	{ 2, 0x0, 0xC0000000, 0x8100001C },  /* DDR, 512 MiB */
	{ 3, 0x0, 0xF0000000, 0x80100017 },  /* PCI Express 2, 16 MiB: board controller */
	{ 7, 0x0, 0xFF800000, 0x81F00016 },  /* IFC, 8 MiB */
	{ 6, 0x4, 0x00000000, 0x8020001E },  /* PCI Express 3, 2 GiB */
	{ 4, 0x0, 0xE0000000, 0x8000001B },  /* PCI Express 1, 256 MiB */
	{ 8, 0xF, 0xF4000000, 0x81800018 },  /* BMan portals, 32 MiB */
	{ 5, 0xF, 0xF6000000, 0x83C00018 },  /* QMan portals, 32 MiB */
};

/* GPIO block holding the board revision (bits 27..24 of its data register). */
#define TQZ_GPIO_OFFSET 0x133000
#define TQZ_GPIO_SIZE 0x1000
#define TQZ_GPIO_DATA 0x8

/* USB PHY registers (CCSR offsets). */
#define USB_PHY1_CTRL 0x214060
#define USB_PHY1_CFG 0x214064
#define USB_PHY1_PWR 0x214004
#define USB_PHY1_ENA_A 0x21400C
#define USB_PHY1_ENA_B 0x214008
#define USB_PHY2_PWR 0x214080
#define USB_PHY2_ENA_A 0x214084
#define USB_PHY2_ENA_B 0x214088
#define USB1_CLK_VALID 0x210500
#define USB2_CLK_VALID 0x211500

/* MCSR bit written back clear when a check is turned into SIGTERM. */
#define TQZ_MCSR_CLEAR_BIT 0x00000008UL

/* Interrupts the board registers with the MPIC. */
#define TQZ_NUM_EXT_IRQS 10
#define TQZ_DDR_DRAM_2627_HWIRQ 18

/* The bridge whose windows are rewritten at enumeration, with the window
 * resources that replace its resources 7, 8 and 9. */
struct pci_bridge_fixup {
	u32 bus;
	u32 devfn;
	struct resource res[3];   /* I/O, memory, prefetchable memory window */
};

static const struct pci_bridge_fixup pci_bridge_fixup_tbl = {
	4, 0,
	{
		{ 0, 0, NULL, 0, NULL, NULL, NULL },
		{ 0, 0, NULL, 0, NULL, NULL, NULL },
		{ 0x400000000ULL, 0x47FFFFFFFULL, NULL, IORESOURCE_MEM | IORESOURCE_PREFETCH,
		  NULL, NULL, NULL },
	},
};

/* Devices on this bus get prefetchable memory BARs. */
#define TQZ_PREFETCH_BUS 5

static int tqz_t104x_probe(void)
{
	unsigned long root = of_get_flat_dt_root();

	return of_flat_dt_is_compatible(root, "vexmor,TALUN");
}

/* Maps the CCSR space and programs the local access windows. */
static void tqz_setup_law(void)
{
	size_t i;

	g_ccsrbp = (u8 __iomem *)ioremap(kqx_ccsrbar, T104X_CCSR_SIZE);
	if (!g_ccsrbp)
		return;
	for (i = 0; i < ARRAY_SIZE(tqz_law_table); i++) {
		const struct law_entry *l = &tqz_law_table[i];

		out_be32(g_ccsrbp + LAWBARH(l->window), l->barh);
		out_be32(g_ccsrbp + LAWBARL(l->window), l->barl);
		out_be32(g_ccsrbp + LAWAR(l->window), l->ar);
	}
}

static void tqz_board_rev(void)
{
	void __iomem *gpio;
	u32 data;

	gpio = ioremap(kqx_ccsrbar + TQZ_GPIO_OFFSET, TQZ_GPIO_SIZE);
	if (!gpio)
		return;
	data = in_be32((u8 __iomem *)gpio + TQZ_GPIO_DATA);
	printk(KERN_ALERT "TALUN Board Rev from GPIO: %d\n", (int)((data >> 24) & 0xF));
	iounmap(gpio);
}

static void tqz_wait_10ms(void)
{
	int i;

	for (i = 0; i < 10; i++)
		udelay(1000);
}

static void tqz_usb_phy_setup(void)
{
	out_be32(g_ccsrbp + USB_PHY1_CTRL, 0x00000001);
	out_be32(g_ccsrbp + USB_PHY1_CFG, 0x00162053);
	out_be32(g_ccsrbp + USB_PHY1_CFG, 0x00362053);
	out_be32(g_ccsrbp + USB_PHY1_PWR, 0x00000087);
	out_be32(g_ccsrbp + USB_PHY1_ENA_A, 0x00000003);
	out_be32(g_ccsrbp + USB_PHY1_ENA_B, 0x00000003);
	tqz_wait_10ms();
	out_be32(g_ccsrbp + USB_PHY2_PWR, 0x00000087);
	out_be32(g_ccsrbp + USB_PHY2_ENA_A, 0x00000003);
	out_be32(g_ccsrbp + USB_PHY2_ENA_B, 0x00000003);
	tqz_wait_10ms();
	printk(KERN_INFO "USB1 phy clock valid:0x%08x\n", in_be32(g_ccsrbp + USB1_CLK_VALID));
	printk(KERN_INFO "USB2 phy clock valid:0x%08x\n", in_be32(g_ccsrbp + USB2_CLK_VALID));
}

static void tqz_corenet_ds_setup_arch(void)
{
	if (ppc_md.progress)
		ppc_md.progress("tqz_corenet_ds_setup_arch", 0);

	vexmor_bdinfo_init();
	tqz_setup_law();
	tqz_board_rev();
	if (g_ccsrbp) {
		tqz_usb_phy_setup();
		vexmor_t104x_setup_qman_portals();
	} else {
		printk(KERN_ERR "%s: cannot map CCSR at 0x%llx: local access windows, USB PHY and QMan portals not set up\n",
		       __func__, (unsigned long long)kqx_ccsrbar);
	}
	fsl_pci_assign_primary();
	swiotlb_detect_4g();

	printk(KERN_INFO "%s board from Vexmor Systems Inc\n", ppc_md.name);
}

static void tqz_restart(char *cmd)
{
	(void)cmd;
	cpld_reset(ioremap(VEXMOR_CPLD_PHYS, VEXMOR_CPLD_MAP_SIZE));
}

/*
 * Machine checks: one from kernel mode is reported handled and nothing
 * else happens. From user mode the task gets SIGBUS, except the platform
 * daemon whose name begins "pzrd", whose PCIe access errors end it with
 * SIGTERM.
 */
static int handle_platform_exception(struct pt_regs *regs)
{
	unsigned long mcsr = mfspr(SPRN_MCSR);

	if (!(regs->msr & MSR_PR))
		return 1;

	if (strncmp(current->comm, "pzrd", 4) == 0) {
		regs->msr |= MSR_RI;
		printk(KERN_CRIT "%s: Calling SIGTERM exception for pcie_bus_error: MSR: 0x%lx NIP: 0x%lx\n",
		       __func__, regs->msr, regs->nip);
		mtspr(SPRN_MCSR, mcsr & ~TQZ_MCSR_CLEAR_BIT);
		_exception(SIGTERM, regs, BUS_ADRERR, regs->nip);
	} else {
		_exception(SIGBUS, regs, BUS_ADRERR, regs->nip);
	}
	return 1;
}

/* Called at the end of the platform's MPIC initialisation. */
void ppc_register_interrupts(struct mpic *mpic)
{
	unsigned int virq;
	int hw;

	for (hw = 0; hw < TQZ_NUM_EXT_IRQS; hw++) {
		virq = irq_create_mapping(mpic->irqhost, hw);
		printk(KERN_ALERT "\next irq: %d virq: %d", hw, (int)virq);
		if (virq == NO_IRQ)
			printk(KERN_INFO "Failed to register interrupt %d\n", hw);
	}

	virq = irq_create_mapping(mpic->irqhost, TQZ_DDR_DRAM_2627_HWIRQ);
	if (virq == NO_IRQ)
		printk(KERN_ERR "Cannot register DDR_DRAM_2627 irq\n");
	else
		irq_set_irq_type(virq, IRQ_TYPE_LEVEL_HIGH);
}

/* Window registers of a bridge from its three window resources. */
static void tqz_write_bridge_windows(struct pci_dev *dev, const struct resource *res)
{
	const struct resource *io = &res[0], *mem = &res[1], *pref = &res[2];
	u32 l;

	if (io->flags) {
		pci_write_config_word(dev, PCI_IO_BASE,
				      (u16)((((u32)io->start >> 8) & 0xF0) | ((u32)io->end & 0xF000)));
		pci_write_config_dword(dev, PCI_IO_BASE_UPPER16,
				       (((u32)io->end >> 16) << 16) | (((u32)io->start >> 16) & 0xFFFF));
	} else {
		pci_write_config_word(dev, PCI_IO_BASE, 0x00F0);
		pci_write_config_dword(dev, PCI_IO_BASE_UPPER16, 0x0000FFFF);
	}

	if (mem->flags)
		l = ((u32)mem->end & 0xFFF00000) | (((u32)mem->start >> 16) & 0xFFF0);
	else
		l = 0x0000FFF0;
	pci_write_config_dword(dev, PCI_MEMORY_BASE, l);

	if (pref->flags) {
		l = (lower_32_bits(pref->end) & 0xFFF00000) | ((lower_32_bits(pref->start) >> 16) & 0xFFF0);
		pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, l);
		pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, upper_32_bits(pref->start));
		pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, upper_32_bits(pref->end));
	} else {
		pci_write_config_dword(dev, PCI_PREF_MEMORY_BASE, 0x0000FFF0);
		pci_write_config_dword(dev, PCI_PREF_BASE_UPPER32, 0xFFFFFFFF);
		pci_write_config_dword(dev, PCI_PREF_LIMIT_UPPER32, 0);
	}
}

/* Every PCI device the platform adds, at boot and on every later rescan. */
static void ppc_pcibios_fixup_resources(struct pci_dev *dev)
{
	int i;

	if (dev->vendor == PCI_VENDOR_ID_VEXMOR && dev->device == PCI_DEVICE_ID_VEXMOR_KELBE)
		printk(KERN_ALERT "kelbe found!!");

	if (dev->vendor == PCI_VENDOR_ID_FREESCALE && dev->device == 0x0824 && dev->bus &&
	    (dev->bus->number == 0 || dev->bus->number == 2)) {
		if (pci_enable_pcie_error_reporting(dev) == 0)
			printk(KERN_INFO "%s: AER enabled successfully\n", __func__);
		else
			printk(KERN_INFO "%s: AER enable failed\n", __func__);
	}

	zovp_subtype = ZOVP_SUBTYPE_TALUN;
	printk(KERN_INFO "Board info %x\n", zovp_bdrev);

	if (!dev->bus)
		return;

	if (dev->bus->number == pci_bridge_fixup_tbl.bus && dev->devfn == pci_bridge_fixup_tbl.devfn) {
		memcpy(&dev->resource[PCI_BRIDGE_RESOURCES], pci_bridge_fixup_tbl.res,
		       sizeof(pci_bridge_fixup_tbl.res));
		tqz_write_bridge_windows(dev, pci_bridge_fixup_tbl.res);
	} else if (dev->bus->number == TQZ_PREFETCH_BUS) {
		for (i = PCI_STD_RESOURCES; i <= PCI_STD_RESOURCE_END; i++)
			if (dev->resource[i].flags & IORESOURCE_MEM)
				dev->resource[i].flags |= IORESOURCE_PREFETCH;
	}
}

define_machine(tqz_t104x_qds) {
	.name = "TALUN",
	.probe = tqz_t104x_probe,
	.setup_arch = tqz_corenet_ds_setup_arch,
	.init_early = corenet_ds_init_early,
	.init_IRQ = corenet_ds_pic_init,
	.get_irq = mpic_get_coreint_irq,
	.restart = tqz_restart,
	.calibrate_decr = generic_calibrate_decr,
	.progress = udbg_progress,
	.machine_check_exception = handle_platform_exception,
	.power_save = e500_idle,
	.pcibios_fixup_resources = ppc_pcibios_fixup_resources,
	.pcibios_fixup_bus = fsl_pcibios_fixup_bus,
};

machine_arch_initcall(tqz_t104x_qds, corenet_ds_publish_devices);
machine_arch_initcall(tqz_t104x_qds, swiotlb_setup_bus_notifier);

/* Platform symbols the board's modules need (the trap logger). */
EXPORT_SYMBOL(show_regs);
EXPORT_SYMBOL(find_task_by_vpid);
EXPORT_SYMBOL(kernel_thread);
EXPORT_SYMBOL(ptep_clear_flush);
EXPORT_SYMBOL(swapper_pg_dir);

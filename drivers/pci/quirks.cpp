/*
 * The board's PCI quirks: the Cavium XP80 reports a wrong class, and the
 * maker's Brisand devices need their memory BARs declared 64-bit
 * prefetchable and memory space and bus mastering turned on at
 * enumeration, before any driver sees them. Configuration results are not
 * checked: none of these hooks can fail.
 */
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/pci.h>
#include <linux/ioport.h>
#include <linux/vexmor_board.h>

#define PCI_CLASS_NETWORK_OTHER_CODE 0x028000
#define PCI_CLASS_MEMORY_OTHER_CODE  0x058000
#define VEXMOR_MEM_FLAGS (IORESOURCE_MEM_64 | IORESOURCE_PREFETCH)

static void quirk_cavium_xp80(struct pci_dev *dev)
{
	dev->class_ = PCI_CLASS_NETWORK_OTHER_CODE;
}
DECLARE_PCI_FIXUP_EARLY(0x177D, 0xF000, quirk_cavium_xp80);

static void vexmor_enable_mem_master(struct pci_dev *dev)
{
	u16 cmd = 0;

	pci_read_config_word(dev, PCI_COMMAND, &cmd);
	pci_write_config_word(dev, PCI_COMMAND, cmd | PCI_COMMAND_MEMORY | PCI_COMMAND_MASTER);
}

static void quirk_vexmor_tessmoor_brisand(struct pci_dev *dev)
{
	dev->class_ = PCI_CLASS_MEMORY_OTHER_CODE;
	dev->resource[0].flags |= VEXMOR_MEM_FLAGS;
	dev->resource[2].flags |= VEXMOR_MEM_FLAGS;
	dev->resource[4].flags |= VEXMOR_MEM_FLAGS;
	vexmor_enable_mem_master(dev);
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VEXMOR, 0x0058, quirk_vexmor_tessmoor_brisand);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VEXMOR, 0x0200, quirk_vexmor_tessmoor_brisand);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VEXMOR, 0x0203, quirk_vexmor_tessmoor_brisand);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VEXMOR, 0x0204, quirk_vexmor_tessmoor_brisand);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VEXMOR, 0x0205, quirk_vexmor_tessmoor_brisand);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VEXMOR, 0x0206, quirk_vexmor_tessmoor_brisand);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VEXMOR, 0x0207, quirk_vexmor_tessmoor_brisand);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VEXMOR, 0x0208, quirk_vexmor_tessmoor_brisand);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VEXMOR, 0x0209, quirk_vexmor_tessmoor_brisand);

static void quirk_vexmor_tessmoor_brisandg(struct pci_dev *dev)
{
	struct resource *r4 = &dev->resource[4];

	dev->class_ = PCI_CLASS_MEMORY_OTHER_CODE;
	dev->resource[0].flags |= VEXMOR_MEM_FLAGS;
	dev->resource[2].flags |= VEXMOR_MEM_FLAGS;
	/* BAR 4 is not used: out of the tree, no size, its flags kept */
	if (r4->parent)
		release_resource(r4);
	r4->start = 0;
	r4->end = 0;
	vexmor_enable_mem_master(dev);
}
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VEXMOR, 0x0201, quirk_vexmor_tessmoor_brisandg);
DECLARE_PCI_FIXUP_HEADER(PCI_VENDOR_ID_VEXMOR, 0x0202, quirk_vexmor_tessmoor_brisandg);

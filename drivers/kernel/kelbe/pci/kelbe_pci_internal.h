/* kelbe_pci's own declarations, shared by its source files. */
#pragma once
#include <linux/types.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/delay.h>
#include <asm/barrier.h>

#include "kelbe_pci.h"
#include "kqx_devicefs.h"

#define KELBE_PCI_HDR  "KELBE_PCI"
#define KELBE_MMI_HDR  "KELBE_MMI"
#define KELBE_CDEV_HDR "KELBE_CDEV"
#define KELBE_MEM_HDR  "KELBE_MEM"

#define KELBE_MMIO_FREE 0xFFFFFFFFu
#define KELBE_MMIO_LEN  0x08000000u
#define KELBE_CTRL_LEN  1171u

/* master-cache block numbers */
#define KELBE_BLOCK_FE  3
#define KELBE_BLOCK_TOP 4

DEVICEFS_DECLARE(kelbe_create_devicefs, kelbe_destroy_devicefs);

/* A control register write: big-endian, ordered, then the ASIC's settle
 * time. */
static inline void kelbe_ctrl_write(void __iomem *base, u32 off, u32 value)
{
	out_be32((u8 __iomem *)base + off, value);
	mb();
	udelay(10);
}

static inline u32 kelbe_ctrl_read(void __iomem *base, u32 off)
{
	u32 v;

	mb();
	v = in_be32((u8 __iomem *)base + off);
	mb();
	return v;
}

extern "C" {
/* kelbe_pci_main.cpp */
extern struct kelbe_pci_dev g_kelbe_pci_dev_tbl[KELBE_MAX_ASICS];
u32 kelbe_pci_get_mmio_start(u32 index);
struct kelbe_pci_dev *kelbe_pci_find_dev_by_pdev(struct pci_dev *pdev);
/* the record of a bound ASIC, or none */
struct kelbe_pci_dev *kelbe_pci_bound_dev(u32 asic);

/* kelbe_mmi.cpp: indirect register access */
void kelbe_askio_mmi_init(void);
void kelbe_askio_mmi_exit(void);
void __iomem *kelbe_asic_get_reg(u32 index, u32 offset);
void kelbe_asic_write_dev(u32 index, u32 offset, u32 value);
u32 kelbe_asic_read_dev(u32 index, u32 offset);
int check_master_cache_error(u32 asic);
u32 master_cache_map(u32 id, u32 address, u32 count, int write);
void master_cache_k_io_mmiwrite(u32 id, u32 address, u32 *buffer, u32 count);
void master_cache_k_io_mmiread(u32 id, u32 address, u32 *buffer, u32 count);
void kelbe_fe_reg_read_intr(u32 index, u32 address, u32 offset, u32 count, u32 *buffer);
void kelbe_fe_reg_write_intr(u32 index, u32 address, u32 offset, u32 count, u32 *buffer);
void kelbe_top_reg_read(u32 index, u32 address, u32 offset, u32 count, u32 *buffer);
void kelbe_top_reg_write(u32 index, u32 address, u32 offset, u32 count, u32 *buffer);

/* kelbe_intr.cpp: interrupt-callback registry and MSI dispatch */
void kelbe_init_intr_table(void);
void kelbe_set_intr_mask(u32 asic, u32 bits);
void kelbe_clr_intr_mask(u32 asic, u32 bits);
void kelbe_get_intr_mask(u32 asic, u32 *mask);
void kelbe_disable_interrupt_registers(void __iomem *ctrl_regs);
irqreturn_t kelbe_pci_irq(int irq, void *cookie);
/* forgets the handler's cached control mapping of an ASIC */
void kelbe_intr_forget_mapping(u32 asic);

/* kelbe_iomem.cpp: the event-memory device */
int kelbe_iomem_init(void);
void kelbe_iomem_cleanup(void);
struct devicefs_entry *kelbe_iomem_create_device(void);
bool kelbe_iomem_created(void);
void kelbe_iomem_enable(void);
void kelbe_iomem_disable(void);

/* kelbe_ebbel.cpp: the Ebbel event block */
void kelbe_ebbel_intr_init(void);
void kelbe_ebbel_intr_exit(void);
}

/*
 * ravlet: the FPGA's PCI driver record and the DMA hand-off device.
 */
#pragma once
#include <linux/types.h>
#include <linux/interrupt.h>
#include "ravlet_devicefs.h"

struct pci_dev;
struct pci_driver;
struct pci_device_id;

#define FPGA_PCI_DEVICE_ID     0x005F
#define FPGA_REGS_SIZE         32      /* the FPGA's own registers */
#define FPGA_IOMEM_SIZE        81920   /* the hand-off block, 80 KiB */
#define FPGA_DYING_GASP_HWIRQ  1       /* in the default interrupt domain */

#ifdef __cplusplus
extern "C" {
#endif

/* The one FPGA. */
struct fpga_pci_dev_t {
	struct pci_dev *pdev;
	u8 __iomem *cpld_regs;   /* the whole window, for the interrupt handler */
	u32 mmio_start;
	u32 mmio_len;
	u32 __iomem *fpga_regs;  /* first 32 bytes: FPGA version (+0), scratch (+4) */
	u32 flag;                /* an FPGA interrupt without CPLD cause arrived */
	struct devicefs_entry entry;
	char label[10];
};

/* What read of /dev/tulvane returns. */
struct tulvane_handoff {
	u32 head;      /* 0xAAAAAAAA */
	u32 zero;
	u32 bus_addr;  /* bus address of the hand-off block, 0 without one */
	u32 tail;      /* 0x88888888 */
};

extern struct fpga_pci_dev_t fpga_pci_dev;
extern int fpga_pcie_majornum;
extern int fpga_pcie_chrdev_allocated;
extern int fpga_pcie_driver_registered;
extern wait_queue_head_t fpga_user_sleep_q;
extern u8 *fpga_iomemblk;
extern int fpga_iomem_majornum;
extern int fpga_iomem_chrdev_allocated;
extern struct devicefs_entry fpga_iomem_entry;
extern struct pci_driver fpga_pcie_driver;
extern const struct file_operations fpga_pcie_devfops;
extern const struct file_operations fpga_iomem_devfops;

irqreturn_t fpga_msi_interrupt(int irq, void *dev_id);
int fpga_pcie_probe(struct pci_dev *pdev, const struct pci_device_id *id);
void fpga_pcie_remove(struct pci_dev *pdev);

#ifdef __cplusplus
}
#endif

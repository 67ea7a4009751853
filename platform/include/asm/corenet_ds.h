#pragma once
/* The platform's CoreNet (QorIQ P/T-series) board support that the 85xx
 * board files put into their machine descriptors. */
#include <linux/types.h>

struct pci_bus;

#ifdef __cplusplus
extern "C" {
#endif
void corenet_ds_init_early(void);
/* Allocates and initialises the SoC's MPIC (the interrupt controller of
 * the device tree's "open-pic" node). */
void corenet_ds_pic_init(void);
/* Publishes the devices of the device tree's SoC buses as platform devices. */
int corenet_ds_publish_devices(void);

/* Timebase and decrementer frequencies from the boot CPU's node. */
void generic_calibrate_decr(void);
/* The e500 cores' idle loop. */
void e500_idle(void);

/* Freescale PCI host bridges: the bus fix-up of the platform, and the
 * choice of the primary bridge (the one whose legacy I/O is used). */
void fsl_pcibios_fixup_bus(struct pci_bus *bus);
void fsl_pci_assign_primary(void);

/* Bounce buffering for devices that cannot reach all memory: enabled when
 * memory reaches past 4 GiB; the notifier hooks it into bus devices. */
void swiotlb_detect_4g(void);
int swiotlb_setup_bus_notifier(void);
extern int ppc_swiotlb_enable;
#ifdef __cplusplus
}
#endif

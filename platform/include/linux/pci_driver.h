#pragma once
/*
 * PCI driver model of the stand-in: drivers with id tables and probe/remove,
 * device enable, bus mastering, BAR access and mapping, MSI, driver data.
 * Included by <linux/pci.h>, which holds the device records themselves.
 */
#include <linux/types.h>

struct pci_dev;
struct module;

#ifndef PCI_ANY_ID
#define PCI_ANY_ID (~0)
#endif

/* One row of a driver's id table; a row of zeros ends the table. */
struct pci_device_id {
	__u32 vendor, device;
	__u32 subvendor, subdevice;
	__u32 class_, class_mask;
	unsigned long driver_data;
};

#define PCI_DEVICE(vend, dev) \
	.vendor = (__u32)(vend), .device = (__u32)(dev), \
	.subvendor = (__u32)PCI_ANY_ID, .subdevice = (__u32)PCI_ANY_ID

struct pci_driver {
	const char *name;
	const struct pci_device_id *id_table;
	int (*probe)(struct pci_dev *dev, const struct pci_device_id *id);
	void (*remove)(struct pci_dev *dev);
	/* set by registration */
	struct module *owner;
	const char *mod_name;
	struct pci_driver *sim_next;
};

#ifdef __cplusplus
extern "C" {
#endif
int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name);
void pci_unregister_driver(struct pci_driver *drv);
const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev);

int pci_enable_device(struct pci_dev *dev);
int pci_enable_device_mem(struct pci_dev *dev);
void pci_disable_device(struct pci_dev *dev);
int pci_is_enabled(struct pci_dev *dev);
void pci_set_master(struct pci_dev *dev);
void pci_clear_master(struct pci_dev *dev);
int pci_request_regions(struct pci_dev *dev, const char *name);
void pci_release_regions(struct pci_dev *dev);

int pci_enable_msi(struct pci_dev *dev);
void pci_disable_msi(struct pci_dev *dev);

void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen);
void pci_iounmap(struct pci_dev *dev, void __iomem *addr);

void *pci_get_drvdata(struct pci_dev *dev);
void pci_set_drvdata(struct pci_dev *dev, void *data);
#ifdef __cplusplus
}
#endif

#ifdef MODULE
#define pci_register_driver(drv) __pci_register_driver(drv, THIS_MODULE, KBUILD_MODNAME)
#else
#define pci_register_driver(drv) __pci_register_driver(drv, (struct module *)0, "kernel")
#endif

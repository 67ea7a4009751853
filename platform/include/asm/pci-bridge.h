#pragma once
/* The PowerPC PCI host controller record: one per PCI domain, the system
 * data of each of its buses. */
#include <linux/types.h>
#include <linux/pci.h>

/* indirect_type flags */
#define PPC_INDIRECT_TYPE_NO_PCIE_LINK 0x00000008 /* link down: no config cycles beyond the host bridge */

struct pci_controller {
	int global_number;     /* the PCI domain */
	int first_busno;       /* the root bus; buses above it are beyond the host bridge */
	int last_busno;
	u32 indirect_type;
	void *private_data;
};

static inline struct pci_controller *pci_bus_to_host(const struct pci_bus *bus)
{
	return (struct pci_controller *)bus->sysdata;
}

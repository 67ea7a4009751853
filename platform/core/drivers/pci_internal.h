// The PCI room's shared internals: live devices (pci_driver.cpp) and the
// cards in the slots behind them (pci_hotplug.cpp).
#pragma once
#include <sim/pci.h>

struct pci_dev;

namespace simpci {

/* pci_driver.cpp: a device added from its card (record, configuration
 * space, fix-ups, sysfs, driver matching) and removed again. */
struct pci_dev *add_live(const sim::PciDeviceDesc &desc);
void remove_live(struct pci_dev *dev);
struct pci_dev *live_at(int domain, unsigned bus, unsigned devfn);

/* pci_hotplug.cpp: the cards, the device's configuration as its card lays
 * it out, and the device's "remove" file. */
void card_add(const sim::PciDeviceDesc &desc);
void card_forget(int domain, unsigned bus, unsigned devfn);
void cards_reset();
void lay_out_config(struct pci_dev *dev, const sim::PciDeviceDesc &desc);
int add_remove_file(struct pci_dev *dev);

/* pcie_portdrv.cpp: a root port's service devices (AER), made when the
 * port is added and bound to the service drivers, and taken away. */
void port_services_add(struct pci_dev *dev);
void port_services_remove(struct pci_dev *dev);

} // namespace simpci

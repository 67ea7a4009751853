#pragma once
/* PCI Express advanced error reporting. */
struct pci_dev;

#ifdef __cplusplus
extern "C" {
#endif
/* Turns on the device's error reporting: 0, or a negative errno (-EIO
 * when the device does not take it). */
int pci_enable_pcie_error_reporting(struct pci_dev *dev);
int pci_disable_pcie_error_reporting(struct pci_dev *dev);
#ifdef __cplusplus
}
#endif

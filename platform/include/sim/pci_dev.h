#pragma once
/* Test-side control of PCI device records as the platform keeps them:
 * configuration space (preset values, the log of the kernel's writes),
 * the advanced-error-reporting enable, and bare records for code that
 * works on a device before any driver (the fix-up passes). Plugging a
 * device with drivers is <sim/pci.h>. C++. */
#include <cstdint>
#include <vector>

struct pci_dev;

namespace sim {

struct PciConfigWrite {
	unsigned offset;
	unsigned size;    /* 1, 2 or 4 bytes */
	uint32_t value;
};
/* The kernel's configuration writes to the device, oldest first. */
std::vector<PciConfigWrite> pci_config_writes(struct pci_dev *dev);
void pci_config_writes_clear(struct pci_dev *dev);
/* Configuration space as the device holds it (little-endian), without
 * going through the log. */
uint32_t pci_config_get(struct pci_dev *dev, unsigned offset, unsigned size);
void pci_config_set(struct pci_dev *dev, unsigned offset, unsigned size, uint32_t value);

/* pci_enable_pcie_error_reporting on the device returns err from now on
 * (0: it works, the default). */
void pci_aer_result(struct pci_dev *dev, int err);
/* Whether error reporting is on, and how often it was asked for. */
bool pci_aer_enabled(struct pci_dev *dev);
int pci_aer_requests(struct pci_dev *dev);

/* A root port's AER (plugged with pcie_type root port and aer set): the
 * error message arriving as the hardware reports it, its bits latched into
 * the Root Error Status (write 1 to clear) and the source into the Error
 * Source register, then the port's interrupt raised (sim::raise_irq's
 * result). */
int pci_aer_raise(struct pci_dev *port, uint32_t status, uint32_t source);
/* Offset of the port's AER extended capability (0: none). */
unsigned pci_aer_pos(struct pci_dev *port);
/* What the AER driver's deferred handler took from the port's error-source
 * store, oldest first (status and source as stored). */
struct PciAerReport {
	uint32_t status;
	uint32_t source;
};
std::vector<PciAerReport> pci_aer_reports(struct pci_dev *port);
void pci_aer_reports_clear();

/* A record on bus `bus` (none when bus < 0) with its identity and header
 * type filled and BARs empty, not yet through the fix-up passes: fill
 * resources as needed, then run them with sim_pci_run_fixups(). */
struct pci_dev *pci_new_device(int bus, unsigned devfn, uint16_t vendor, uint16_t device,
			       uint8_t hdr_type = 0);
void pci_free_device(struct pci_dev *dev);

} // namespace sim

// Binding of the FPGA model to the stand-in's PCI, MMIO and interrupt rooms.
#pragma once
struct pci_dev;

namespace sim {
class CpldFpga;
namespace glue {
struct Device;
/* Adds the PCI device and maps BAR 0 to the model. */
int plug(CpldFpga *model, Device **out);
void unplug(Device *d);
struct pci_dev *pdev(Device *d);
/* Raises the device's MSI in hard-irq context: the handlers' combined
 * result (0 none, 1 handled), or -1 when MSI is not enabled/requested. */
int raise_msi(Device *d);
/* Raises the Linux interrupt mapped to hwirq in the default domain. */
int raise_hwirq(unsigned hwirq);
} // namespace glue
} // namespace sim

// Binding of the FPGA model to the stand-in's PCI, MMIO and interrupt rooms.
#include <sim/fpga_cpld.h>
#include <sim/mmio.h>
#include <sim/pci.h>
#include <sim/time.h>

#include <linux/irqdomain.h>

#include "fpga_cpld_glue.h"

namespace sim {
namespace glue {

struct Device {
	CpldFpga *model;
	FnModel bar0; /* BAR 0 as the MMIO layer sees it, big-endian */
	struct pci_dev *pdev = nullptr;
	explicit Device(CpldFpga *m)
		: model(m), bar0([m](uint64_t off, unsigned w) { return m->mmio_read(off, w); },
				 [m](uint64_t off, unsigned w, uint64_t v) { m->mmio_write(off, w, v); })
	{
	}
};

int plug(CpldFpga *model, Device **out)
{
	const CpldFpga::Options &o = model->options();
	Device *d = new Device(model);
	int ret = mmio_register(o.bar0, o.bar0_len, &d->bar0, "fpga-cpld");
	if (ret) {
		delete d;
		return ret;
	}
	PciDeviceDesc desc;
	desc.vendor = CpldFpga::kVendorId;
	desc.device = CpldFpga::kDeviceId;
	desc.bus = o.bus;
	desc.devfn = o.devfn;
	desc.class_code = 0x058000; /* memory controller, other */
	desc.bar[0].start = o.bar0;
	desc.bar[0].len = o.bar0_len;
	desc.msi_capable = o.msi_capable;
	/* the device must be reachable before a driver probes it */
	*out = d;
	d->pdev = pci_plug(desc);
	if (!d->pdev) {
		*out = nullptr;
		mmio_unregister(&d->bar0);
		delete d;
		return -12;
	}
	return 0;
}

void unplug(Device *d)
{
	if (!d)
		return;
	pci_unplug(d->pdev);
	mmio_unregister(&d->bar0);
	delete d;
}

struct pci_dev *pdev(Device *d) { return d ? d->pdev : nullptr; }

int raise_msi(Device *d)
{
	if (!d || !d->pdev)
		return -1;
	return pci_raise_msi(d->pdev);
}

int raise_hwirq(unsigned hwirq)
{
	unsigned virq = irq_find_mapping(nullptr, hwirq);
	if (!virq)
		return -1;
	return raise_irq(virq);
}

} // namespace glue
} // namespace sim

// The AER door: what root ports report is the hardware's to choose. Two
// root ports with the AER capability raise their interrupts with any Root
// Error Status and Error Source, latch bits without an interrupt, or raise
// a bare interrupt; the board's hook comes and goes and rewrites sources;
// the deferred handler runs at any point. Whatever the deferred handler
// gets must be a received error with the source the hook left.
#include "fuzz_sim.h"

#include <sim/kernel.h>
#include <sim/pci.h>
#include <sim/pci_dev.h>
#include <sim/time.h>

#include <linux/pci.h>
#include <linux/vexmor_aer.h>

#include <string>

namespace {

struct pci_dev *ports[2];
unsigned hook_xor;
unsigned hook_calls;

void hook(struct pci_dev *, unsigned int *source)
{
	hook_calls++;
	*source ^= hook_xor;
}
struct pci_aer_callbacks with_hook = { hook };
struct pci_aer_callbacks no_hook = { nullptr };

void init()
{
	sim::run_initcalls();
	for (unsigned i = 0; i < 2; i++) {
		sim::PciDeviceDesc d;
		d.vendor = 0x1957;
		d.device = 0x0440;
		d.class_code = 0x060400;
		d.hdr_type = PCI_HEADER_TYPE_BRIDGE;
		d.devfn = PCI_DEVFN(i, 0);
		d.secondary_bus = 1 + i;
		d.pcie_cap = 0x4C;
		d.pcie_type = PCI_EXP_TYPE_ROOT_PORT;
		d.aer = true;
		d.legacy_irq = 90 + i;
		d.msi_capable = false;
		ports[i] = sim::pci_plug(d);
		if (!sim::irq_info(90 + i).requested)
			fuzz::fail("the AER driver did not take root port " + std::to_string(i));
	}
}

void check_reports()
{
	for (struct pci_dev *p : ports)
		for (const auto &r : sim::pci_aer_reports(p))
			if (!(r.status & (PCI_ERR_ROOT_COR_RCV | PCI_ERR_ROOT_UNCOR_RCV)))
				fuzz::fail("a status without a received error was stored");
}

void clear_port(struct pci_dev *p)
{
	unsigned pos = sim::pci_aer_pos(p);
	sim::pci_config_set(p, pos + PCI_ERR_ROOT_STATUS, 4, 0);
	sim::pci_config_set(p, pos + PCI_ERR_ROOT_ERR_SRC, 4, 0);
}

/* The handler claims the interrupt exactly when a received error is
 * latched, asks the hook only then, and clears what it read. */
void raise_and_check(struct pci_dev *p, bool message, uint32_t status, uint32_t source)
{
	unsigned pos = sim::pci_aer_pos(p);
	uint32_t latched = sim::pci_config_get(p, pos + PCI_ERR_ROOT_STATUS, 4) | (message ? status : 0);
	bool rcv = latched & (PCI_ERR_ROOT_COR_RCV | PCI_ERR_ROOT_UNCOR_RCV);
	unsigned before = hook_calls;
	int handled = message ? sim::pci_aer_raise(p, status, source) : sim::raise_irq(p->irq);
	if (handled != (rcv ? 1 : 0))
		fuzz::fail("interrupt claimed " + std::to_string(handled) + " times with status " +
			   std::to_string(latched));
	if (!rcv && hook_calls != before)
		fuzz::fail("the hook saw an interrupt without a received error");
	uint32_t after = sim::pci_config_get(p, pos + PCI_ERR_ROOT_STATUS, 4);
	if (after != (rcv ? 0 : latched))
		fuzz::fail("the Root Error Status was not cleared as read");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::setup_once(init);
	fuzz::Input in(data, size);
	fuzz::run_input(
		[&] {
			for (int steps = 0; steps < 400 && !in.empty(); steps++) {
				struct pci_dev *p = ports[in.pick(2)];
				unsigned pos = sim::pci_aer_pos(p);
				switch (in.pick(5)) {
				case 0: /* an error message arrives */
					raise_and_check(p, true, in.u32(), in.u32());
					break;
				case 1: /* bits latched, no interrupt yet */
					sim::pci_config_set(p, pos + PCI_ERR_ROOT_STATUS, 4,
							    sim::pci_config_get(p, pos + PCI_ERR_ROOT_STATUS, 4) | in.u32());
					break;
				case 2: /* a bare interrupt */
					raise_and_check(p, false, 0, 0);
					break;
				case 3:
					hook_xor = in.u32();
					pci_aer_set_callbacks(in.flag() ? &with_hook : &no_hook);
					break;
				case 4:
					sim::run_pending();
					check_reports();
					break;
				}
			}
		},
		[] {
			pci_aer_set_callbacks(&no_hook);
			sim::run_pending();
			check_reports();
			for (struct pci_dev *p : ports)
				clear_port(p);
			sim::pci_aer_reports_clear();
		});
	return 0;
}

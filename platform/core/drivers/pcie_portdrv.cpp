// PCI Express port services and the platform's AER root-port driver, less
// the probe and interrupt handler the image supplies. A root port added
// with the AER extended capability gets an AER service device; the service
// drivers registered for it are probed on it, and removed with the port.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/pci.h>
#include <linux/slab.h>
#include <linux/aerdrv.h>
#include <sim/pci_dev.h>
#include <sim/time.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "pci_internal.h"

namespace {

// Keeps one service record per qualifying root port and pairs it with registered service drivers,
// from whichever side arrives first. Port addition and driver registration both take a snapshot
// under the core lock and then call bind, which probes with the lock released. Root errors enter
// the ring in the aer_rpc, and aer_isr later moves them into a per-port report list that the sim
// functions read. Teardown runs the other way: the driver's remove comes first, then the service
// record goes, then the port's reports.
struct Service {
	struct pcie_device *pdev;
	struct pcie_port_service_driver *drv;  /* bound driver, or none */
};

// mu guards all three containers. It is not held across a driver's probe or remove, so those
// callbacks may take it themselves.
struct PortCore {
	std::mutex mu;
	std::vector<Service> services;
	std::vector<struct pcie_port_service_driver *> drivers;
	std::map<struct pci_dev *, std::vector<sim::PciAerReport>> reports;
};
PortCore &core()
{
	// Allocated once and not deleted, so it stays usable while other static objects are being
	// destroyed at exit.
	static PortCore *c = new PortCore;
	return *c;
}

// service is a bit mask, so one shared bit is enough; the port type must then be equal unless the
// driver takes any port.
bool matches(struct pcie_port_service_driver *drv, struct pcie_device *pdev)
{
	if (!(drv->service & pdev->service))
		return false;
	return drv->port_type == PCIE_ANY_PORT || drv->port_type == pci_pcie_type(pdev->port);
}

/* probes outside the lock: a probe requests interrupts and may sleep */
void bind(struct pcie_device *pdev, struct pcie_port_service_driver *drv)
{
	{
		std::lock_guard<std::mutex> g(core().mu);
		for (Service &s : core().services)
			if (s.pdev == pdev && s.drv)
				return;
	}
	// A nonzero return from probe means the driver declined. The record keeps a null drv, so the
	// next driver in the caller's loop still gets its turn.
	if (!matches(drv, pdev) || !drv->probe || drv->probe(pdev))
		return;
	// The record is looked up again because the vector may have changed while the lock was
	// released for the probe.
	std::lock_guard<std::mutex> g(core().mu);
	for (Service &s : core().services)
		if (s.pdev == pdev)
			s.drv = drv;
}

// Takes the record by value, since references into the vector do not survive changes made while
// the driver's remove runs unlocked. drv is cleared only after remove has returned.
void unbind(Service s)
{
	if (s.drv && s.drv->remove)
		s.drv->remove(s.pdev);
	std::lock_guard<std::mutex> g(core().mu);
	for (Service &x : core().services)
		if (x.pdev == s.pdev)
			x.drv = nullptr;
}

/* The deferred handler: takes every stored source out of the port's store
 * and records it. */
void aer_isr(struct work_struct *work)
{
	struct aer_rpc *rpc = container_of(work, struct aer_rpc, dpc_handler);
	std::vector<sim::PciAerReport> got;
	unsigned long flags;

	// The ring is drained into a local vector under the spinlock, and the core mutex is taken only
	// after that lock is dropped, because a mutex may sleep.
	spin_lock_irqsave(&rpc->e_lock, flags);
	while (rpc->cons_idx != rpc->prod_idx) {
		const struct aer_err_source &e = rpc->e_sources[rpc->cons_idx];
		got.push_back({ e.status, e.id });
		// Wraps from AER_ERROR_SOURCES_MAX - 1 back to 0; equal indices mean an empty ring.
		rpc->cons_idx = (unsigned short)((rpc->cons_idx + 1) % AER_ERROR_SOURCES_MAX);
	}
	spin_unlock_irqrestore(&rpc->e_lock, flags);
	if (got.empty())
		return;
	std::lock_guard<std::mutex> g(core().mu);
	auto &v = core().reports[rpc->rpd->port];
	v.insert(v.end(), got.begin(), got.end());
}

void aer_disable_rootport(struct aer_rpc *rpc)
{
	struct pci_dev *port = rpc->rpd->port;
	int pos = pci_find_ext_capability(port, PCI_EXT_CAP_ID_ERR);
	u32 reg = 0;

	pci_read_config_dword(port, pos + PCI_ERR_ROOT_COMMAND, &reg);
	// Reporting is switched off before the status is acknowledged, so an error arriving in between
	// raises no new interrupt.
	reg &= ~(u32)(PCI_ERR_ROOT_CMD_COR_EN | PCI_ERR_ROOT_CMD_NONFATAL_EN | PCI_ERR_ROOT_CMD_FATAL_EN);
	pci_write_config_dword(port, pos + PCI_ERR_ROOT_COMMAND, reg);
	pci_read_config_dword(port, pos + PCI_ERR_ROOT_STATUS, &reg);
	// Root status bits are cleared by writing ones, so writing back the value just read clears
	// exactly the bits that were seen.
	pci_write_config_dword(port, pos + PCI_ERR_ROOT_STATUS, reg);
}

} // namespace

extern "C" {

int pcie_port_service_register(struct pcie_port_service_driver *drv)
{
	std::vector<struct pcie_device *> devs;
	{
		std::lock_guard<std::mutex> g(core().mu);
		// Listed before any probing, so a port added from now on finds the driver in its own
		// snapshot.
		core().drivers.push_back(drv);
		for (Service &s : core().services)
			if (!s.drv)
				devs.push_back(s.pdev);
	}
	for (struct pcie_device *pdev : devs)
		bind(pdev, drv);
	return 0;
}

void pcie_port_service_unregister(struct pcie_port_service_driver *drv)
{
	std::vector<Service> bound;
	{
		std::lock_guard<std::mutex> g(core().mu);
		auto &d = core().drivers;
		// Taken off the list first, so ports added during the unbinding below no longer pick this
		// driver up.
		d.erase(std::remove(d.begin(), d.end(), drv), d.end());
		for (Service &s : core().services)
			if (s.drv == drv)
				bound.push_back(s);
	}
	for (Service &s : bound)
		unbind(s);
}

struct aer_rpc *aer_alloc_rpc(struct pcie_device *dev)
{
	// Zeroed memory makes the producer and consumer indices equal, so the ring starts empty.
	struct aer_rpc *rpc = (struct aer_rpc *)kzalloc(sizeof(*rpc), GFP_KERNEL);
	if (!rpc)
		return NULL;
	spin_lock_init(&rpc->e_lock);
	rpc->rpd = dev;
	INIT_WORK(&rpc->dpc_handler, aer_isr);
	set_service_data(dev, rpc);
	return rpc;
}

void aer_enable_rootport(struct aer_rpc *rpc)
{
	struct pci_dev *port = rpc->rpd->port;
	int pos = pci_find_ext_capability(port, PCI_EXT_CAP_ID_ERR);
	u32 reg = 0;

	/* whatever was latched before is stale */
	pci_read_config_dword(port, pos + PCI_ERR_COR_STATUS, &reg);
	pci_write_config_dword(port, pos + PCI_ERR_COR_STATUS, reg);
	pci_read_config_dword(port, pos + PCI_ERR_UNCOR_STATUS, &reg);
	pci_write_config_dword(port, pos + PCI_ERR_UNCOR_STATUS, reg);
	pci_read_config_dword(port, pos + PCI_ERR_ROOT_STATUS, &reg);
	pci_write_config_dword(port, pos + PCI_ERR_ROOT_STATUS, reg);

	// Enabled only after the old status is cleared; otherwise an error latched earlier could
	// interrupt at once.
	pci_read_config_dword(port, pos + PCI_ERR_ROOT_COMMAND, &reg);
	reg |= PCI_ERR_ROOT_CMD_COR_EN | PCI_ERR_ROOT_CMD_NONFATAL_EN | PCI_ERR_ROOT_CMD_FATAL_EN;
	pci_write_config_dword(port, pos + PCI_ERR_ROOT_COMMAND, reg);
}

void aer_remove(struct pcie_device *dev)
{
	struct aer_rpc *rpc = (struct aer_rpc *)get_service_data(dev);

	if (!rpc)
		return;
	// A set isr marks a port whose reporting and interrupt have to be undone before the rest is
	// torn down.
	if (rpc->isr) {
		aer_disable_rootport(rpc);
		free_irq(dev->irq, dev);
	}
	// Comes after free_irq, so the handler can no longer queue the work again, and before kfree,
	// because aer_isr reads rpc.
	cancel_work_sync(&rpc->dpc_handler);
	set_service_data(dev, NULL);
	kfree(rpc);
}

} // extern "C"

namespace simpci {

void port_services_add(struct pci_dev *dev)
{
	if (pci_pcie_type(dev) != PCI_EXP_TYPE_ROOT_PORT || !pci_find_ext_capability(dev, PCI_EXT_CAP_ID_ERR))
		return;
	struct pcie_device *pdev = new pcie_device();
	pdev->irq = (int)dev->irq;
	pdev->port = dev;
	pdev->service = PCIE_PORT_SERVICE_AER;
	pdev->device.parent = &dev->dev;
	std::vector<struct pcie_port_service_driver *> drvs;
	{
		std::lock_guard<std::mutex> g(core().mu);
		// The record is added and the driver list copied under one lock, so a driver registering
		// at the same moment sees the service or is in the copy. If both happen, bind skips a
		// service that is already bound.
		core().services.push_back({ pdev, nullptr });
		drvs = core().drivers;
	}
	for (struct pcie_port_service_driver *drv : drvs)
		bind(pdev, drv);
}

void port_services_remove(struct pci_dev *dev)
{
	std::vector<Service> gone;
	{
		std::lock_guard<std::mutex> g(core().mu);
		for (Service &s : core().services)
			if (s.pdev->port == dev)
				gone.push_back(s);
	}
	for (Service &s : gone) {
		unbind(s);
		std::lock_guard<std::mutex> g(core().mu);
		auto &v = core().services;
		v.erase(std::remove_if(v.begin(), v.end(), [&](const Service &x) { return x.pdev == s.pdev; }),
			v.end());
		delete s.pdev;
	}
	// Erased last, because a work item finishing during unbind may still append reports for this
	// port.
	std::lock_guard<std::mutex> g(core().mu);
	core().reports.erase(dev);
}

} // namespace simpci

namespace sim {

unsigned pci_aer_pos(struct pci_dev *port)
{
	return (unsigned)pci_find_ext_capability(port, PCI_EXT_CAP_ID_ERR);
}

int pci_aer_raise(struct pci_dev *port, uint32_t status, uint32_t source)
{
	unsigned pos = pci_aer_pos(port);
	if (!pos)
		return -1;
	// New status bits are merged with those pending, while the source register is overwritten.
	// Both are in place before the interrupt is raised, so the handler reads them complete.
	pci_config_set(port, pos + PCI_ERR_ROOT_STATUS, 4,
		       pci_config_get(port, pos + PCI_ERR_ROOT_STATUS, 4) | status);
	pci_config_set(port, pos + PCI_ERR_ROOT_ERR_SRC, 4, source);
	return raise_irq(port->irq);
}

std::vector<PciAerReport> pci_aer_reports(struct pci_dev *port)
{
	std::lock_guard<std::mutex> g(core().mu);
	auto it = core().reports.find(port);
	// Returns a copy, so the caller can go through it without the lock; a port with no reports
	// gives an empty vector.
	return it == core().reports.end() ? std::vector<PciAerReport>() : it->second;
}

void pci_aer_reports_clear()
{
	std::lock_guard<std::mutex> g(core().mu);
	core().reports.clear();
}

} // namespace sim

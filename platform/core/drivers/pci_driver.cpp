// PCI driver model of the stand-in: driver registration and matching,
// probe/remove, device enable, bus mastering, BARs, MSI, driver data, and
// the test side of it (<sim/pci.h>). The device records themselves and
// their configuration space are <linux/pci.h>'s.
#include <linux/pci.h>
#include <linux/device.h>
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/io.h>
#include <linux/irqdomain.h>
#include <linux/interrupt.h>
#include <linux/printk.h>

#include <sim/pci.h>
#include <sim/time.h>

#include "pci_internal.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Book-keeping kept beside each pci_dev. add_live creates it, remove_live deletes it, and state_of
// finds it by comparing the dev pointer.
struct DevState {
	struct pci_dev *dev = nullptr;
	sim::PciDeviceDesc desc;
	struct pci_driver *driver = nullptr;
	// Return value of the last probe. It is also 0 before any probe has run, so read it together
	// with driver.
	int probe_result = 0;
	int enable_count = 0;
	bool master = false;
	bool msi_enabled = false;
	bool msi_capable = true;
	// dev->irq as it was before MSI was enabled; pci_disable_msi puts it back.
	unsigned legacy_irq = 0;
	unsigned msi_irq = 0;
	// Index into core().msi_used, meaningful while msi_enabled is true.
	unsigned msi_hwirq = 0;
	// A flag, 0 or 1, not a count: a second request without a release is refused.
	int regions = 0;
	int iomaps = 0;
	int msis = 0;
	void *drvdata = nullptr;
	// Records that device_add succeeded, so that remove_live calls device_del only for a device
	// that was added.
	bool in_sysfs = false;
	std::string name;
};

struct PciCore {
	std::recursive_mutex mu;
	std::vector<DevState *> devices;
	std::vector<struct pci_driver *> drivers;
	// One-shot error codes: a nonzero value is returned by the next matching call, which sets it
	// back to 0.
	int fail_enable = 0;
	int fail_msi = 0;
	int fail_register = 0;
	struct irq_domain *msi_domain = nullptr;
	// One flag per MSI hardware number; empty until the first MSI is set up, then 256 entries.
	std::vector<bool> msi_used;
};

// Allocated on first use and never freed, so it still exists for code that runs during static
// destruction.
PciCore &core()
{
	static PciCore *c = new PciCore;
	return *c;
}

// Returns null for a device that is not in the list, which callers turn into an error, a no-op or
// an empty result.
DevState *state_of(struct pci_dev *dev)
{
	for (DevState *s : core().devices)
		if (s->dev == dev)
			return s;
	return nullptr;
}

bool id_matches(const struct pci_device_id *id, const struct pci_dev *dev)
{
	if (id->vendor != (__u32)PCI_ANY_ID && id->vendor != dev->vendor)
		return false;
	if (id->device != (__u32)PCI_ANY_ID && id->device != dev->device)
		return false;
	if (id->subvendor != (__u32)PCI_ANY_ID && id->subvendor != dev->subsystem_vendor)
		return false;
	if (id->subdevice != (__u32)PCI_ANY_ID && id->subdevice != dev->subsystem_device)
		return false;
	// XOR leaves the differing bits and the mask picks those that count. With class_ 0x020000 and
	// mask 0xFFFF00, a device of class 0x020010 differs by 0x10, which masks to 0 and matches. A
	// mask of 0 accepts any class.
	if (((id->class_ ^ dev->class_) & id->class_mask) != 0)
		return false;
	return true;
}

bool id_is_end(const struct pci_device_id *id)
{
	// class_ is not looked at here: an entry holding nothing but a class_ value, without a mask,
	// ends the table.
	return !id->vendor && !id->device && !id->subvendor && !id->subdevice && !id->class_mask;
}

/* probe outside the core's lock: drivers call back into it */
void try_bind(DevState *s, struct pci_driver *drv)
{
	// A bound device keeps its driver, so among several matching drivers the first whose probe
	// succeeds wins.
	if (s->driver || !drv->probe)
		return;
	const struct pci_device_id *id = pci_match_id(drv->id_table, s->dev);
	if (!id)
		return;
	// Both records name the driver before probe runs, so code called from the probe sees the
	// device as bound. A failed probe undoes just these two pointers; enable count, regions and
	// driver data stay as the probe left them.
	s->driver = drv;
	s->dev->driver = drv;
	int ret = drv->probe(s->dev, id);
	s->probe_result = ret;
	if (ret) {
		s->driver = nullptr;
		s->dev->driver = nullptr;
		// -ENODEV and -ENXIO are a driver's ordinary way to decline a device, so they are not
		// logged. An octal escape takes at most three digits, so the string starts with byte 1 and
		// the character 4, the kernel's warning level prefix.
		if (ret != -ENODEV && ret != -ENXIO)
			printk("\0014%s: probe of %s failed with error %d\n", drv->name, s->name.c_str(),
			       ret);
	}
}

// remove runs while driver and drvdata are still set, since drivers fetch their data there with
// pci_get_drvdata. Enable count, regions and iomaps are not reset, so pci_state still shows what a
// driver failed to give back.
void unbind(DevState *s)
{
	struct pci_driver *drv = s->driver;
	if (!drv)
		return;
	if (drv->remove)
		drv->remove(s->dev);
	s->driver = nullptr;
	s->dev->driver = nullptr;
	s->drvdata = nullptr;
}

int msi_domain_map(struct irq_domain *, unsigned int, irq_hw_number_t) { return 0; }

/* The record itself belongs to the platform's PCI records. */
void pci_dev_release(struct device *) {}
// Filled in by position, so the entries must follow the member order of irq_domain_ops.
const struct irq_domain_ops msi_domain_ops = { nullptr, msi_domain_map, nullptr, nullptr };

} // namespace

extern "C" {

// The first match in table order wins, so a specific entry has to stand before a wildcard that
// also covers it. A null table matches nothing, so a driver without one never binds.
const struct pci_device_id *pci_match_id(const struct pci_device_id *ids, struct pci_dev *dev)
{
	if (!ids || !dev)
		return nullptr;
	for (; !id_is_end(ids); ids++)
		if (id_matches(ids, dev))
			return ids;
	return nullptr;
}
EXPORT_SYMBOL(pci_match_id);

// Returns 0 once the driver is listed, even if no device matches or a probe fails; probe errors
// end up in the device's probe_result.
int __pci_register_driver(struct pci_driver *drv, struct module *owner, const char *mod_name)
{
	if (!drv || !drv->name)
		return -EINVAL;
	if (core().fail_register) {
		int err = core().fail_register;
		core().fail_register = 0;
		return err;
	}
	std::vector<DevState *> devs;
	{
		std::lock_guard<std::recursive_mutex> g(core().mu);
		auto &d = core().drivers;
		if (std::find(d.begin(), d.end(), drv) != d.end())
			return -EBUSY;
		drv->owner = owner;
		drv->mod_name = mod_name;
		// Listing the driver and copying the devices happen under one lock, and add_live does the
		// mirror image. Whichever comes second sees the other, so a device added at the same time
		// is not missed.
		d.push_back(drv);
		devs = core().devices;
	}
	for (DevState *s : devs)
		try_bind(s, drv);
	return 0;
}
EXPORT_SYMBOL(__pci_register_driver);

// The driver leaves the list first, so a device added from then on is not offered to it, and then
// its devices are unbound outside the lock. An unknown driver is ignored.
void pci_unregister_driver(struct pci_driver *drv)
{
	std::vector<DevState *> devs;
	{
		std::lock_guard<std::recursive_mutex> g(core().mu);
		auto &d = core().drivers;
		auto it = std::find(d.begin(), d.end(), drv);
		if (it == d.end())
			return;
		d.erase(it);
		devs = core().devices;
	}
	for (DevState *s : devs)
		if (s->driver == drv)
			unbind(s);
}
EXPORT_SYMBOL(pci_unregister_driver);

// Calls nest: each success needs its own pci_disable_device. An unknown device is refused before
// the injected error is looked at, so it does not use that error up.
int pci_enable_device(struct pci_dev *dev)
{
	DevState *s = state_of(dev);
	if (!s)
		return -ENODEV;
	if (core().fail_enable) {
		int err = core().fail_enable;
		core().fail_enable = 0;
		return err;
	}
	s->enable_count++;
	return 0;
}
EXPORT_SYMBOL(pci_enable_device);

int pci_enable_device_mem(struct pci_dev *dev) { return pci_enable_device(dev); }
EXPORT_SYMBOL(pci_enable_device_mem);

void pci_disable_device(struct pci_dev *dev)
{
	DevState *s = state_of(dev);
	if (!s)
		return;
	// An unbalanced disable warns and leaves the count at 0, so a later enable still brings it to
	// 1.
	if (s->enable_count <= 0) {
		printk("\0014pci %s: disabling already-disabled device\n", s->name.c_str());
		WARN_ON(1);
		return;
	}
	// Bus mastering is dropped with the last disable: after two enables, the first disable leaves
	// it on.
	if (--s->enable_count == 0)
		s->master = false;
}
EXPORT_SYMBOL(pci_disable_device);

int pci_is_enabled(struct pci_dev *dev)
{
	DevState *s = state_of(dev);
	return s && s->enable_count > 0;
}
EXPORT_SYMBOL(pci_is_enabled);

void pci_set_master(struct pci_dev *dev)
{
	DevState *s = state_of(dev);
	if (s)
		s->master = true;
}
EXPORT_SYMBOL(pci_set_master);

void pci_clear_master(struct pci_dev *dev)
{
	DevState *s = state_of(dev);
	if (s)
		s->master = false;
}
EXPORT_SYMBOL(pci_clear_master);

// One claim stands for all BARs of the device; the name is not recorded.
int pci_request_regions(struct pci_dev *dev, const char *name)
{
	(void)name;
	DevState *s = state_of(dev);
	if (!s)
		return -ENODEV;
	if (s->regions)
		return -EBUSY;
	s->regions = 1;
	return 0;
}
EXPORT_SYMBOL(pci_request_regions);

void pci_release_regions(struct pci_dev *dev)
{
	DevState *s = state_of(dev);
	if (s)
		s->regions = 0;
}
EXPORT_SYMBOL(pci_release_regions);

int pci_enable_msi(struct pci_dev *dev)
{
	DevState *s = state_of(dev);
	if (!s)
		return -ENODEV;
	// The injected error is used up before the capability and already-enabled checks, so it hides
	// their results.
	if (core().fail_msi) {
		int err = core().fail_msi;
		core().fail_msi = 0;
		return err;
	}
	if (!s->msi_capable)
		return -EINVAL;
	if (s->msi_enabled)
		return -EINVAL;
	std::lock_guard<std::recursive_mutex> g(core().mu);
	// Created on first use and kept from then on. Its 256 numbers must agree with the size given
	// to msi_used below.
	if (!core().msi_domain)
		core().msi_domain = irq_domain_add_linear(nullptr, 256, &msi_domain_ops, nullptr);
	if (!core().msi_domain)
		return -ENOSPC;
	auto &used = core().msi_used;
	if (used.empty())
		used.assign(256, false);
	// Takes the lowest free number: with 0 and 1 in use, hw stops at 2. Reaching used.size() means
	// that all are taken.
	unsigned hw = 0;
	while (hw < used.size() && used[hw])
		hw++;
	if (hw == used.size())
		return -ENOSPC;
	unsigned virq = irq_create_mapping(core().msi_domain, hw);
	if (!virq)
		return -ENOSPC;
	// Marked only after the mapping succeeded, so a failure above leaves the number free.
	used[hw] = true;
	s->msi_hwirq = hw;
	s->msi_irq = virq;
	// Must be saved before the next line overwrites dev->irq, which drivers read afterwards to
	// request their interrupt.
	s->legacy_irq = dev->irq;
	dev->irq = virq;
	dev->msi_enabled = 1;
	s->msi_enabled = true;
	return 0;
}
EXPORT_SYMBOL(pci_enable_msi);

// Afterwards dev->irq is the legacy number again, so a driver has to free its handler before this
// call. Without MSI enabled it does nothing.
void pci_disable_msi(struct pci_dev *dev)
{
	DevState *s = state_of(dev);
	if (!s || !s->msi_enabled)
		return;
	std::lock_guard<std::recursive_mutex> g(core().mu);
	s->msi_enabled = false;
	dev->msi_enabled = 0;
	dev->irq = s->legacy_irq;
	irq_dispose_mapping(s->msi_irq);
	core().msi_used[s->msi_hwirq] = false;
	s->msi_irq = 0;
}
EXPORT_SYMBOL(pci_disable_msi);

void __iomem *pci_iomap(struct pci_dev *dev, int bar, unsigned long maxlen)
{
	DevState *s = state_of(dev);
	if (!s || bar < 0 || bar >= 6)
		return nullptr;
	resource_size_t start = pci_resource_start(dev, bar);
	resource_size_t len = pci_resource_len(dev, bar);
	if (!len || (pci_resource_flags(dev, bar) & IORESOURCE_IO))
		return nullptr;
	// A maxlen of 0 maps the whole BAR; otherwise it is an upper limit, so 0x1000 on a BAR of
	// 0x100000 maps 0x1000 bytes.
	if (maxlen && len > maxlen)
		len = maxlen;
	void __iomem *p = ioremap(start, (unsigned long)len);
	if (p)
		s->iomaps++;
	return p;
}
EXPORT_SYMBOL(pci_iomap);

void pci_iounmap(struct pci_dev *dev, void __iomem *addr)
{
	DevState *s = state_of(dev);
	if (!addr)
		return;
	iounmap(addr);
	if (s)
		s->iomaps--;
}
EXPORT_SYMBOL(pci_iounmap);

void *pci_get_drvdata(struct pci_dev *dev)
{
	DevState *s = state_of(dev);
	return s ? s->drvdata : nullptr;
}
EXPORT_SYMBOL(pci_get_drvdata);

// Stored twice so that pci_get_drvdata, which reads the record, and dev_get_drvdata on the
// embedded device agree.
void pci_set_drvdata(struct pci_dev *dev, void *data)
{
	DevState *s = state_of(dev);
	if (s)
		s->drvdata = data;
	if (dev)
		dev_set_drvdata(&dev->dev, data);
}
EXPORT_SYMBOL(pci_set_drvdata);

} // extern "C"

/* ------------------------------------------------------------------ */
/* test side                                                           */
/* ------------------------------------------------------------------ */

namespace sim {


} // namespace sim

static struct bus_type pci_sim_bus_type = { "pci" };
static bool pci_bus_registered;

namespace simpci {

using sim::PciBarDesc;
using sim::PciDeviceDesc;

// Builds the device completely before it enters the device list. Until then state_of does not know
// it, so calls such as pci_enable_device from a fix-up get -ENODEV.
struct pci_dev *add_live(const PciDeviceDesc &desc)
{
	DevState *s = new DevState;
	s->desc = desc;
	s->msi_capable = desc.msi_capable;
	struct pci_dev *dev = sim_pci_alloc_dev_in((int)desc.domain, desc.bus, desc.devfn);
	if (!dev) {
		delete s;
		return nullptr;
	}
	dev->vendor = desc.vendor;
	dev->device = desc.device;
	dev->subsystem_vendor = desc.subvendor;
	dev->subsystem_device = desc.subdevice;
	dev->class_ = desc.class_code;
	dev->revision = desc.revision;
	dev->hdr_type = desc.hdr_type;
	dev->irq = desc.legacy_irq;
	for (int i = 0; i < 6; i++) {
		const PciBarDesc &b = desc.bar[i];
		if (!b.len)
			continue;
		dev->resource[i].start = b.start;
		// The end is inclusive: start 0xC4000000 with length 0x100000 ends at 0xC40FFFFF.
		dev->resource[i].end = b.start + b.len - 1;
		dev->resource[i].flags = (b.io ? IORESOURCE_IO : IORESOURCE_MEM) |
					 (b.prefetch ? IORESOURCE_PREFETCH : 0);
	}
	lay_out_config(dev, desc);
	s->dev = dev;
	char name[32];
	// devfn packs the slot in its upper five bits and the function in the lower three: domain 2,
	// bus 5, devfn 0x0A gives 0002:05:01.2. The masks keep the fields at fixed width, so the name
	// fits the buffer.
	snprintf(name, sizeof(name), "%04x:%02x:%02x.%x", desc.domain & 0xFFFF, desc.bus & 0xFF,
		 (desc.devfn >> 3) & 0x1F, desc.devfn & 7);
	s->name = name;

	/* the board's fix-ups see the device before any driver */
	sim_pci_run_fixups(dev);

	// Registered with the first device. If that fails, this device goes on without a bus and the
	// next one tries again.
	if (!pci_bus_registered)
		pci_bus_registered = bus_register(&pci_sim_bus_type) == 0;
	device_initialize(&dev->dev);
	dev->dev.release = pci_dev_release;
	if (pci_bus_registered)
		dev->dev.bus = &pci_sim_bus_type;
	dev_set_name(&dev->dev, "%s", name);
	// A failure here is not fatal: the device stays usable by drivers but has no sysfs entry.
	s->in_sysfs = device_add(&dev->dev) == 0;
	if (s->in_sysfs)
		add_remove_file(dev);

	port_services_add(dev);

	// Drivers are offered the device in the order they registered.
	std::vector<struct pci_driver *> drvs;
	{
		std::lock_guard<std::recursive_mutex> g(core().mu);
		core().devices.push_back(s);
		drvs = core().drivers;
	}
	for (struct pci_driver *drv : drvs)
		try_bind(s, drv);
	return dev;
}

void remove_live(struct pci_dev *dev)
{
	DevState *s = state_of(dev);
	if (!s)
		return;
	port_services_remove(dev);
	// The driver's remove has to run while the device is still listed; otherwise its calls to
	// disable the device or MSI would find no record.
	unbind(s);
	{
		std::lock_guard<std::recursive_mutex> g(core().mu);
		auto &v = core().devices;
		v.erase(std::find(v.begin(), v.end(), s));
		// Cleans up an MSI the driver left enabled. pci_disable_msi cannot do it here, because
		// state_of no longer finds the erased record.
		if (s->msi_enabled) {
			core().msi_used[s->msi_hwirq] = false;
			irq_dispose_mapping(s->msi_irq);
		}
	}
	if (s->in_sysfs)
		device_del(&dev->dev);
	// pci_dev_release is empty, so dropping the reference does not free the pci_dev; it is handed
	// back by the next call.
	put_device(&dev->dev);
	sim_pci_free_dev(dev);
	delete s;
}

struct pci_dev *live_at(int domain, unsigned bus, unsigned devfn)
{
	std::lock_guard<std::recursive_mutex> g(core().mu);
	for (DevState *s : core().devices)
		if ((int)s->desc.domain == domain && s->desc.bus == bus && s->desc.devfn == devfn)
			return s->dev;
	return nullptr;
}

} // namespace simpci

namespace sim {

// The card stays in its slot even if add_live fails, so a later rescan can try again.
struct pci_dev *pci_plug(const PciDeviceDesc &desc)
{
	simpci::card_add(desc);
	return simpci::add_live(desc);
}

void pci_unplug(struct pci_dev *dev)
{
	DevState *s = state_of(dev);
	if (!s)
		return;
	// Forgets the card too, so a rescan does not bring the device back. The address is read first
	// because remove_live deletes the record.
	simpci::card_forget((int)s->desc.domain, s->desc.bus, s->desc.devfn);
	simpci::remove_live(dev);
}

// A snapshot in the order of adding; each pointer is good until its device is removed.
std::vector<struct pci_dev *> pci_devices()
{
	std::lock_guard<std::recursive_mutex> g(core().mu);
	std::vector<struct pci_dev *> out;
	for (DevState *s : core().devices)
		out.push_back(s->dev);
	return out;
}

PciState pci_state(struct pci_dev *dev)
{
	PciState st{};
	DevState *s = state_of(dev);
	if (!s)
		return st;
	st.driver = s->driver;
	st.probe_result = s->probe_result;
	st.enable_count = s->enable_count;
	st.master = s->master;
	st.msi_enabled = s->msi_enabled;
	st.msi_irq = s->msi_irq;
	st.regions_requested = s->regions;
	st.iomaps = s->iomaps;
	st.drvdata = s->drvdata;
	return st;
}

std::string pci_sysfs_dir(struct pci_dev *dev)
{
	DevState *s = state_of(dev);
	return s ? "/sys/bus/pci/devices/" + s->name : std::string();
}

// Stays armed until a call uses it up or pci_reset clears it; passing 0 cancels it.
void pci_fail_next_enable(int err) { core().fail_enable = err; }
void pci_fail_next_msi(int err) { core().fail_msi = err; }
void pci_fail_next_register(int err) { core().fail_register = err; }

int pci_raise_msi(struct pci_dev *dev)
{
	DevState *s = state_of(dev);
	if (!s || !s->msi_enabled)
		return -1;
	// Counted before the interrupt is raised, whatever raise_irq returns.
	s->msis++;
	return sim::raise_irq(s->msi_irq);
}

int pci_msi_count(struct pci_dev *dev)
{
	DevState *s = state_of(dev);
	return s ? s->msis : 0;
}

void pci_reset()
{
	std::vector<DevState *> devs;
	{
		std::lock_guard<std::recursive_mutex> g(core().mu);
		devs = core().devices;
	}
	// Walks a copy because each pci_unplug erases from the list. The drivers are still registered,
	// so their remove callbacks run before the list is cleared below.
	for (DevState *s : devs)
		pci_unplug(s->dev);
	simpci::cards_reset();
	std::lock_guard<std::recursive_mutex> g(core().mu);
	core().drivers.clear();
	core().fail_enable = core().fail_msi = core().fail_register = 0;
}

} // namespace sim

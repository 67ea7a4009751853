// PCI host controllers of the domains beyond 0, the cards in the slots of
// every bus (a card answers configuration cycles whether or not a device
// was added from it), bus rescans, and a device's sysfs "remove" file,
// which takes the device away from a deferred callback and leaves the card.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/pci.h>
#include <linux/device.h>
#include <linux/slab.h>
#include <linux/workqueue.h>
#include <asm/pci-bridge.h>
#include <sim/pci.h>
#include <sim/pci_dev.h>

#include <deque>
#include <mutex>
#include <vector>

#include "pci_internal.h"
#include "../fs/vfs_internal.h"

namespace {

constexpr uint16_t kVendorFreescale = 0x1957;
constexpr uint16_t kRootPortDevice = 0x0824;
constexpr uint16_t kVendorVexmor = 0x1E5F;
constexpr uint16_t kImDevice = 0x0A10;

// Guards both the card list and the controllers.
std::recursive_mutex cards_mu;
// Holds at most one card per address, which card_add ensures.
std::vector<sim::PciDeviceDesc> &cards = *new std::vector<sim::PciDeviceDesc>;
/* kept for the life of the kernel, like the buses */
std::deque<struct pci_controller> &hoses = *new std::deque<struct pci_controller>;

// The result points into the vector, so it is good only while cards_mu is held: adding or erasing
// a card can move the entries.
const sim::PciDeviceDesc *card_at(int domain, unsigned bus, unsigned devfn)
{
	for (const auto &c : cards)
		if ((int)c.domain == domain && c.bus == bus && c.devfn == devfn)
			return &c;
	return nullptr;
}

/* What a card's header answers before a device was added from it. */
uint32_t card_header(const sim::PciDeviceDesc &c, int where, int size)
{
	// The header is rebuilt for each read; fields not filled in below read as 0.
	uint8_t h[64] = {};
	// Stores the low byte first, as configuration space is little-endian: vendor 0x1957 becomes
	// 0x57 at offset 0 and 0x19 at offset 1.
	auto put = [&](unsigned off, unsigned n, uint32_t v) {
		for (unsigned i = 0; i < n; i++)
			h[off + i] = (uint8_t)(v >> (8 * i));
	};
	put(PCI_VENDOR_ID, 2, c.vendor);
	put(PCI_DEVICE_ID, 2, c.device);
	put(PCI_REVISION_ID, 1, c.revision);
	put(PCI_CLASS_PROG, 3, c.class_code);
	put(PCI_HEADER_TYPE, 1, c.hdr_type);
	// Bit 7 of the header type is the multi-function flag and is masked off. Bridges have no
	// subsystem ids at these offsets.
	if ((c.hdr_type & 0x7f) == PCI_HEADER_TYPE_NORMAL) {
		put(PCI_SUBSYSTEM_VENDOR_ID, 2, c.subvendor);
		put(PCI_SUBSYSTEM_ID, 2, c.subdevice);
	}
	// A bare card has nothing beyond its 64-byte header. Reads past it, or crossing its end, give
	// 0 rather than the all-ones of an absent device.
	if (where < 0 || where + size > (int)sizeof(h))
		return 0;
	uint32_t v = 0;
	for (int i = 0; i < size; i++)
		v |= (uint32_t)h[where + i] << (8 * i);
	return v;
}

int bus_read(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 *val)
{
	// All ones in the width asked for, which is what an absent device reads as: size 1 gives 0xFF,
	// size 2 gives 0xFFFF. The size must be 1, 2 or 4; 0 would shift by 32, which is undefined.
	u32 none = ~0u >> (32 - 8 * size);
	*val = none;
	if (!bus || !sim_pci_bus_reachable(bus))
		return PCIBIOS_DEVICE_NOT_FOUND;
	int domain = pci_domain_nr(bus);
	struct pci_dev *dev = simpci::live_at(domain, bus->number, devfn);
	// A live device answers from its own configuration space, which may have been written since it
	// was added; the card's description serves only when there is none.
	if (dev) {
		if (size == 1) {
			u8 v;
			int r = pci_read_config_byte(dev, where, &v);
			*val = v;
			return r;
		}
		if (size == 2) {
			u16 v;
			int r = pci_read_config_word(dev, where, &v);
			*val = v;
			return r;
		}
		return pci_read_config_dword(dev, where, val);
	}
	std::lock_guard<std::recursive_mutex> g(cards_mu);
	const sim::PciDeviceDesc *c = card_at(domain, bus->number, devfn);
	if (!c)
		return PCIBIOS_DEVICE_NOT_FOUND;
	*val = card_header(*c, where, size);
	return PCIBIOS_SUCCESSFUL;
}

int bus_write(struct pci_bus *bus, unsigned int devfn, int where, int size, u32 val)
{
	if (!bus || !sim_pci_bus_reachable(bus))
		return PCIBIOS_DEVICE_NOT_FOUND;
	struct pci_dev *dev = simpci::live_at(pci_domain_nr(bus), bus->number, devfn);
	if (!dev)
		return PCIBIOS_DEVICE_NOT_FOUND; /* a card's writes are lost until it is added */
	if (size == 1)
		return pci_write_config_byte(dev, where, (u8)val);
	if (size == 2)
		return pci_write_config_word(dev, where, (u16)val);
	return pci_write_config_dword(dev, where, val);
}

/* ---- the "remove" file ---- */

struct remove_work {
	struct work_struct work;
	struct pci_dev *dev;
	// The address is kept beside the pointer because the device may be gone before the work runs.
	// The callback looks the address up and compares pointers before it uses dev.
	int domain;
	unsigned bus, devfn;
};

void remove_callback(struct work_struct *work)
{
	struct remove_work *rw = container_of(work, struct remove_work, work);
	/* only if it is still the device the write named */
	if (simpci::live_at(rw->domain, rw->bus, rw->devfn) == rw->dev)
		pci_stop_and_remove_bus_device(rw->dev);
	// The callback owns the request and frees it whether or not the device was still there.
	kfree(rw);
}

// Removing the device also takes away the file being written, so the store only queues the work
// and returns; the device may still be present when the write completes.
ssize_t remove_store(struct device *d, struct device_attribute *attr, const char *buf, size_t count)
{
	(void)attr;
	unsigned long val;
	if (kstrtoul(buf, 0, &val) < 0)
		return -EINVAL;
	// Writing 0 is accepted and does nothing.
	if (!val)
		return (ssize_t)count;
	struct pci_dev *dev = to_pci_dev(d);
	struct remove_work *rw = (struct remove_work *)kzalloc(sizeof(*rw), GFP_KERNEL);
	if (!rw)
		return -ENOMEM;
	rw->dev = dev;
	rw->domain = pci_domain_nr(dev->bus);
	rw->bus = dev->bus ? dev->bus->number : 0;
	rw->devfn = dev->devfn;
	INIT_WORK(&rw->work, remove_callback);
	schedule_work(&rw->work);
	return (ssize_t)count;
}

// Mode 0200 makes the file write-only for its owner. One attribute serves all devices, as
// remove_store gets the device as an argument.
struct device_attribute dev_attr_remove = __ATTR(remove, 0200, NULL, remove_store);

} // namespace

namespace simpci {

// A card already at the address stays as it is, so a changed description takes effect only after
// card_forget.
void card_add(const sim::PciDeviceDesc &desc)
{
	std::lock_guard<std::recursive_mutex> g(cards_mu);
	if (!card_at((int)desc.domain, desc.bus, desc.devfn))
		cards.push_back(desc);
}

void card_forget(int domain, unsigned bus, unsigned devfn)
{
	std::lock_guard<std::recursive_mutex> g(cards_mu);
	for (auto it = cards.begin(); it != cards.end(); ++it)
		if ((int)it->domain == domain && it->bus == bus && it->devfn == devfn) {
			cards.erase(it);
			// The erase invalidated the iterator, so the loop must not go on; there is no second
			// card at this address.
			return;
		}
}

void cards_reset()
{
	std::lock_guard<std::recursive_mutex> g(cards_mu);
	cards.clear();
}

void lay_out_config(struct pci_dev *dev, const sim::PciDeviceDesc &desc)
{
	if ((desc.hdr_type & 0x7f) == PCI_HEADER_TYPE_BRIDGE) {
		sim::pci_config_set(dev, PCI_PRIMARY_BUS, 1, desc.bus);
		sim::pci_config_set(dev, PCI_SECONDARY_BUS, 1, desc.secondary_bus);
		// The same number as the secondary bus: the bridge has a single bus behind it.
		sim::pci_config_set(dev, PCI_SUBORDINATE_BUS, 1, desc.secondary_bus);
	}
	// The status bit announces the capability list, and software then follows the pointer to
	// pcie_cap, where a next pointer of 0 ends the list.
	if (desc.pcie_cap) {
		/* capability list: one PCI Express capability (id 0x10) */
		sim::pci_config_set(dev, PCI_STATUS, 2, 0x0010);
		sim::pci_config_set(dev, PCI_CAPABILITY_LIST, 1, desc.pcie_cap);
		sim::pci_config_set(dev, desc.pcie_cap, 1, 0x10);
		sim::pci_config_set(dev, desc.pcie_cap + 1, 1, 0);
		// The port type sits in bits 4 to 7 and the capability version, 2, in the low four: type 4
		// gives 0x0042.
		if (desc.pcie_type)
			sim::pci_config_set(dev, desc.pcie_cap + PCI_EXP_FLAGS, 2,
					    ((desc.pcie_type << 4) & PCI_EXP_FLAGS_TYPE) | 2);
		dev->pcie_cap = desc.pcie_cap;
		/* advanced error reporting: the only extended capability */
		if (desc.aer)
			sim::pci_config_set(dev, PCI_CFG_SPACE_SIZE, 4, 0x00010000u | PCI_EXT_CAP_ID_ERR);
	}
}

/* a standard file of every device: not subject to failure injection */
int add_remove_file(struct pci_dev *dev)
{
	return vfs::sysfs_create_own_file(&dev->dev.kobj, &dev_attr_remove.attr);
}

} // namespace simpci

extern "C" {

int pci_bus_read_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 *val)
{
	u32 v;
	// bus_read fills v with all ones before it can fail, so the caller gets 0xFF along with the
	// error code.
	int r = bus_read(bus, devfn, where, 1, &v);
	*val = (u8)v;
	return r;
}

int pci_bus_read_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 *val)
{
	u32 v;
	int r = bus_read(bus, devfn, where, 2, &v);
	*val = (u16)v;
	return r;
}

int pci_bus_read_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 *val)
{
	return bus_read(bus, devfn, where, 4, val);
}

int pci_bus_write_config_byte(struct pci_bus *bus, unsigned int devfn, int where, u8 val)
{
	return bus_write(bus, devfn, where, 1, val);
}

int pci_bus_write_config_word(struct pci_bus *bus, unsigned int devfn, int where, u16 val)
{
	return bus_write(bus, devfn, where, 2, val);
}

int pci_bus_write_config_dword(struct pci_bus *bus, unsigned int devfn, int where, u32 val)
{
	return bus_write(bus, devfn, where, 4, val);
}

// Walks the bus and the buses behind its bridges, adds a device for each answering card that has
// none, and returns the highest bus number reached.
unsigned int pci_rescan_bus(struct pci_bus *bus)
{
	if (!bus)
		return 0;
	int domain = pci_domain_nr(bus);
	unsigned max = bus->number;
	std::vector<unsigned> todo{bus->number};
	while (!todo.empty()) {
		unsigned nr = todo.back();
		todo.pop_back();
		struct pci_bus *b = sim_pci_get_bus(domain, nr);
		// Copied so that add_live runs without the lock and off the list: a probe may change the
		// cards, which would invalidate an iterator into them.
		std::vector<sim::PciDeviceDesc> found;
		{
			std::lock_guard<std::recursive_mutex> g(cards_mu);
			for (const auto &c : cards)
				if ((int)c.domain == domain && c.bus == nr)
					found.push_back(c);
		}
		for (const auto &c : found) {
			/* the card must answer: a vendor id through the bus */
			u16 vendor;
			pci_bus_read_config_word(b, c.devfn, PCI_VENDOR_ID, &vendor);
			// All ones means nothing answered, for instance because the bus cannot be reached; the
			// card is left for a later rescan.
			if (vendor == 0xFFFF)
				continue;
			if (!simpci::live_at(domain, c.bus, c.devfn))
				simpci::add_live(c);
			// Bridges that were already live are followed too, so a new card behind a known port
			// is found. Demanding a higher bus number makes the walk end: from bus 4, a port with
			// secondary bus 5 queues 5, and a bridge on 5 pointing back to 4 is ignored.
			if ((c.hdr_type & 0x7f) == PCI_HEADER_TYPE_BRIDGE && c.secondary_bus > nr) {
				todo.push_back(c.secondary_bus);
				if (c.secondary_bus > max)
					max = c.secondary_bus;
			}
		}
	}
	return max;
}

void pci_stop_and_remove_bus_device(struct pci_dev *dev)
{
	// The card stays in its slot, so pci_rescan_bus can add the device again.
	simpci::remove_live(dev);
}

} // extern "C"

namespace sim {

// Reuses the controller of the domain if there is one, then one cleared by pci_forget_domain, and
// otherwise appends a new one. The bus range includes last_bus.
struct ::pci_controller *pci_add_controller(int domain, unsigned first_bus, unsigned last_bus,
					    uint32_t indirect_type)
{
	struct pci_controller *hose = nullptr;
	{
		std::lock_guard<std::recursive_mutex> g(cards_mu);
		for (auto &h : hoses)
			if (h.global_number == domain)
				hose = &h;
		for (auto &h : hoses)
			if (!hose && !h.global_number && !h.last_busno)
				hose = &h; /* a forgotten one */
		if (!hose) {
			// Appending to a deque does not move its elements, so the sysdata pointers held by
			// other buses stay valid.
			hoses.emplace_back();
			hose = &hoses.back();
		}
		hose->global_number = domain;
		hose->first_busno = (int)first_bus;
		hose->last_busno = (int)last_bus;
		hose->indirect_type = indirect_type;
	}
	/* every bus of the domain knows its controller */
	for (unsigned nr = first_bus; nr <= last_bus; nr++)
		sim_pci_get_bus(domain, nr)->sysdata = hose;
	return hose;
}

void pci_forget_domain(int domain)
{
	std::vector<struct pci_dev *> live;
	// The domain's devices are collected first and unplugged afterwards, while their buses and
	// controller still exist.
	for (struct pci_dev *d : pci_devices())
		if (pci_domain_nr(d->bus) == domain)
			live.push_back(d);
	for (struct pci_dev *d : live)
		pci_unplug(d);
	{
		std::lock_guard<std::recursive_mutex> g(cards_mu);
		for (auto it = cards.begin(); it != cards.end();)
			it = (int)it->domain == domain ? cards.erase(it) : it + 1;
		// Cleared in place rather than erased, which keeps pointers to the other controllers valid
		// and leaves the entry for pci_add_controller to reuse.
		for (auto &h : hoses)
			if (h.global_number == domain)
				h = pci_controller{};
	}
	sim_pci_forget_domain(domain);
}

// Adds no device; that happens when pci_rescan_bus finds the card.
void pci_slot_insert(const PciDeviceDesc &desc)
{
	simpci::card_add(desc);
}

void pci_slot_pull(unsigned domain, unsigned bus, unsigned devfn)
{
	// Unlike pci_unplug, this also works for a card that has no device: the device goes first if
	// there is one, then the card.
	struct pci_dev *dev = simpci::live_at((int)domain, bus, devfn);
	if (dev)
		simpci::remove_live(dev);
	simpci::card_forget((int)domain, bus, devfn);
}

struct pci_dev *pci_find(unsigned domain, unsigned bus, unsigned devfn)
{
	return simpci::live_at((int)domain, bus, devfn);
}

// Only a description. Its domain and bus must match the secondary bus of the port that
// pci_board_domain2 sets up.
PciDeviceDesc pci_board_im()
{
	PciDeviceDesc im;
	im.domain = 2;
	im.bus = 5;
	im.devfn = 0;
	im.vendor = kVendorVexmor;
	im.device = kImDevice;
	im.class_code = 0x020000; /* network controller */
	im.bar[0].start = 0xC4000000ull;
	im.bar[0].len = 0x100000;
	return im;
}

// Returns the root port, not the card behind it. Without im_at_boot, bus 5 starts empty and the
// controller carries the no-link flag.
struct pci_dev *pci_board_domain2(bool im_at_boot)
{
	// Comes first so that buses 4 and 5 already have their controller in sysdata when devices are
	// added and probed.
	pci_add_controller(2, 4, 5, im_at_boot ? 0 : PPC_INDIRECT_TYPE_NO_PCIE_LINK);
	PciDeviceDesc port;
	port.domain = 2;
	port.bus = 4;
	port.devfn = 0;
	port.vendor = kVendorFreescale;
	port.device = kRootPortDevice;
	port.class_code = 0x060400; /* PCI-to-PCI bridge */
	port.hdr_type = PCI_HEADER_TYPE_BRIDGE;
	port.secondary_bus = 5;
	port.pcie_cap = 0x4C;
	port.msi_capable = false;
	struct pci_dev *root = pci_plug(port);
	if (im_at_boot)
		pci_plug(pci_board_im());
	return root;
}

} // namespace sim

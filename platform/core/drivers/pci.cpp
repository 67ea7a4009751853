// PCI device and bus records, configuration space, the fix-up passes and
// advanced error reporting. The driver model is pci_driver.cpp.
#include <linux/kernel.h>
#include <linux/pci.h>
#include <linux/aer.h>
#include <asm/machdep.h>
#include <asm/pci-bridge.h>
#include <sim/pci_dev.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {
// Keeps simulated PCI devices whose configuration space is a byte array that drivers read and
// write through the usual kernel calls. sim_pci_alloc_dev_in creates a record and its bus, the
// caller fills in the identity, and sim_pci_run_fixups writes the header, runs the fix-up passes
// and makes the device visible to look-ups. The kernel accessors funnel into cfg_read and
// cfg_write, which check link and range; the sim functions reach the same bytes directly. Buses,
// devices, fix-ups and per-device state share one recursive mutex, which is released while fix-up
// hooks run.
constexpr unsigned kCfgSize = 4096;

// The simulation's private state behind pci_dev::sim, created and deleted together with the device
// record.
struct dev_sim {
	uint8_t cfg[kCfgSize];
	// Accepted cfg_write calls in order, holding the value passed in rather than the value left in
	// the register.
	std::vector<sim::PciConfigWrite> writes;
	// Non-zero makes pci_enable_pcie_error_reporting fail with this code.
	int aer_result = 0;
	bool aer_enabled = false;
	int aer_requests = 0;
	int refs = 1;
};
// One registered hook; PCI_ANY_ID in vendor or device matches every value of that field.
struct fixup {
	enum pci_fixup_pass pass;
	unsigned int vendor, device;
	void (*hook)(struct pci_dev *);
	std::string name;
};

// Recursive because pci_get_device and pci_get_slot call pci_dev_get, which locks again, while
// already holding it.
std::recursive_mutex pci_mu;
/* kept for the life of the kernel */
std::map<unsigned, struct pci_bus *> &buses = *new std::map<unsigned, struct pci_bus *>;
std::vector<struct pci_dev *> &devices = *new std::vector<struct pci_dev *>;
// Built on first call, so hooks can be registered by constructors that run before main, as
// arch_fixup_reg does.
std::vector<fixup> &fixups()
{
	static std::vector<fixup> v;
	return v;
}

dev_sim *S(const struct pci_dev *dev) { return static_cast<dev_sim *>(dev->sim); }

void init_list(struct list_head *l) { l->next = l->prev = l; }

// Domain above, bus number in the low eight bits: domain 1, bus 2 gives 0x102. Bus numbers above
// 0xff wrap, so range checks belong to the caller.
unsigned bus_key(int domain, unsigned nr) { return ((unsigned)domain << 8) | (nr & 0xff); }

// Finds the bus or creates it on first mention; the caller holds pci_mu. The parent is simply
// taken as the number below, so bus 3 gets primary 2, and bus 0 gets 0.
struct pci_bus *bus_of(int domain, unsigned nr)
{
	auto it = buses.find(bus_key(domain, nr));
	if (it != buses.end())
		return it->second;
	struct pci_bus *b = new pci_bus();
	init_list(&b->node);
	init_list(&b->children);
	init_list(&b->devices);
	b->domain_nr = domain;
	b->number = (unsigned char)nr;
	b->primary = nr ? (unsigned char)(nr - 1) : 0;
	b->busn_end = 0xff;
	snprintf(b->name, sizeof(b->name), "PCI Bus %04x:%02x", domain & 0xffff, nr & 0xff);
	buses[bus_key(domain, nr)] = b;
	return b;
}

/* Behind a controller whose link is down, nothing beyond the host bridge
 * answers. */
bool reachable(const struct pci_bus *bus)
{
	// A bus without a controller in sysdata, or a device without a bus, counts as reachable.
	const struct pci_controller *hose = bus ? (const struct pci_controller *)bus->sysdata : nullptr;
	return !hose || !(hose->indirect_type & PPC_INDIRECT_TYPE_NO_PCIE_LINK) ||
	       bus->number == hose->first_busno;
}

// Accepts naturally aligned accesses that end within the space: a dword at 4092 passes, while 4094
// is both misaligned and too long.
bool cfg_ok(const struct pci_dev *dev, int where, int size)
{
	return dev && dev->sim && where >= 0 && where + size <= (int)kCfgSize && where % size == 0;
}

// Assembles bytes in little-endian order whatever the host's order: 0x34, 0x12 reads as 0x1234.
// Offsets are not checked here, so callers must have done so.
uint32_t cfg_get(const dev_sim *s, unsigned off, unsigned size)
{
	uint32_t v = 0;
	for (unsigned i = 0; i < size; i++)
		v |= (uint32_t)s->cfg[off + i] << (8 * i);
	return v;
}

void cfg_put(dev_sim *s, unsigned off, unsigned size, uint32_t v)
{
	for (unsigned i = 0; i < size; i++)
		s->cfg[off + i] = (uint8_t)(v >> (8 * i));
}

// Fills *val on failure too, with all ones at the access width (0xff for a byte, 0xffff for a
// word), as a read from an absent device returns on real hardware.
int cfg_read(const struct pci_dev *dev, int where, int size, u32 *val)
{
	if (dev && !reachable(dev->bus)) {
		*val = ~0u >> (32 - 8 * size);
		return PCIBIOS_DEVICE_NOT_FOUND;
	}
	if (!cfg_ok(dev, where, size)) {
		*val = ~0u >> (32 - 8 * size);
		return PCIBIOS_BAD_REGISTER_NUMBER;
	}
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	*val = cfg_get(S(dev), (unsigned)where, (unsigned)size);
	return PCIBIOS_SUCCESSFUL;
}

/* Offset of an extended capability in the device's space, or 0. */
unsigned ext_cap_pos(const dev_sim *s, int cap)
{
	unsigned pos = PCI_CFG_SPACE_SIZE;
	// At most (4096 - 256) / 8 = 480 steps, so a chain that loops back on itself still ends.
	for (int ttl = (kCfgSize - PCI_CFG_SPACE_SIZE) / 8; ttl; ttl--) {
		uint32_t h = cfg_get(s, pos, 4);
		// Zero means an empty list and all ones means nothing answers there.
		if (!h || h == ~0u)
			return 0;
		if ((int)PCI_EXT_CAP_ID(h) == cap)
			return pos;
		pos = PCI_EXT_CAP_NEXT(h);
		if (pos < PCI_CFG_SPACE_SIZE)
			return 0;
	}
	return 0;
}

/* The AER status registers are write-1-to-clear. */
bool aer_status_reg(const dev_sim *s, int where, int size)
{
	// Only whole-dword writes get the clearing behaviour; narrower ones to these registers are
	// stored as they are.
	if (size != 4)
		return false;
	unsigned aer = ext_cap_pos(s, PCI_EXT_CAP_ID_ERR);
	return aer && ((unsigned)where == aer + PCI_ERR_UNCOR_STATUS ||
		       (unsigned)where == aer + PCI_ERR_COR_STATUS ||
		       (unsigned)where == aer + PCI_ERR_ROOT_STATUS);
}

int cfg_write(const struct pci_dev *dev, int where, int size, u32 val)
{
	if (dev && !reachable(dev->bus))
		return PCIBIOS_DEVICE_NOT_FOUND;
	if (!cfg_ok(dev, where, size))
		return PCIBIOS_BAD_REGISTER_NUMBER;
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	dev_sim *s = S(dev);
	// Bits written as 1 are cleared and the rest stay: a status of 0x11 written with 0x01 becomes
	// 0x10.
	if (aer_status_reg(s, where, size))
		cfg_put(s, (unsigned)where, 4, cfg_get(s, (unsigned)where, 4) & ~val);
	else
		cfg_put(s, (unsigned)where, (unsigned)size, val);
	// Reached only by accepted writes, so refused ones leave no trace in the log.
	s->writes.push_back({(unsigned)where, (unsigned)size, val});
	return PCIBIOS_SUCCESSFUL;
}

/* The header as the device presents it, from the record's identity and BARs. */
void fill_header(struct pci_dev *dev)
{
	dev_sim *s = S(dev);
	cfg_put(s, PCI_VENDOR_ID, 2, dev->vendor);
	cfg_put(s, PCI_DEVICE_ID, 2, dev->device);
	cfg_put(s, PCI_REVISION_ID, 1, dev->revision);
	// The 24-bit class is split: 0x060401 stores 0x01 as the programming interface and 0x0604 as
	// the class.
	cfg_put(s, PCI_CLASS_PROG, 1, dev->class_ & 0xff);
	cfg_put(s, PCI_CLASS_DEVICE, 2, (dev->class_ >> 8) & 0xffff);
	cfg_put(s, PCI_HEADER_TYPE, 1, dev->hdr_type);
	// The mask drops the multi-function bit, which is not part of the header layout.
	if ((dev->hdr_type & 0x7f) == PCI_HEADER_TYPE_NORMAL) {
		cfg_put(s, PCI_SUBSYSTEM_VENDOR_ID, 2, dev->subsystem_vendor);
		cfg_put(s, PCI_SUBSYSTEM_ID, 2, dev->subsystem_device);
	}
	// A bridge header has only two BARs; the offsets after them hold bus numbers and windows,
	// which further BAR writes would overwrite.
	int nbars = (dev->hdr_type & 0x7f) == PCI_HEADER_TYPE_BRIDGE ? 2 : 6;
	for (int i = 0; i < nbars; i++) {
		const struct resource *r = &dev->resource[i];
		// The low bits carry the type: I/O at 0x1000 gives 0x1001, prefetchable memory at
		// 0xe0000000 gives 0xe0000008. A resource with neither flag leaves the BAR zero.
		uint32_t bar = 0;
		if (r->flags & IORESOURCE_IO)
			bar = ((uint32_t)r->start & ~3u) | PCI_BASE_ADDRESS_SPACE_IO;
		else if (r->flags & IORESOURCE_MEM)
			bar = ((uint32_t)r->start & ~15u) |
			      ((r->flags & IORESOURCE_PREFETCH) ? PCI_BASE_ADDRESS_MEM_PREFETCH : 0);
		cfg_put(s, PCI_BASE_ADDRESS_0 + 4 * i, 4, bar);
	}
}

/* The architecture's own header fix-up: it ends with the machine's hook. */
void pcibios_fixup_resources(struct pci_dev *dev)
{
	if (ppc_md.pcibios_fixup_resources)
		ppc_md.pcibios_fixup_resources(dev);
}
// Registers the architecture hook for every device during static initialisation; fixups() and the
// earlier definition of pci_mu make that order work.
struct arch_fixup_reg {
	arch_fixup_reg()
	{
		sim_pci_register_fixup(pci_fixup_header, PCI_ANY_ID, PCI_ANY_ID, pcibios_fixup_resources,
				       "pcibios_fixup_resources");
	}
} arch_fixup_reg_instance;
} // namespace

extern "C" int pci_read_config_byte(const struct pci_dev *dev, int where, u8 *val)
{
	u32 v;
	// On failure v holds all ones, so the caller sees 0xff along with the error code.
	int ret = cfg_read(dev, where, 1, &v);
	*val = (u8)v;
	return ret;
}

extern "C" int pci_read_config_word(const struct pci_dev *dev, int where, u16 *val)
{
	u32 v;
	int ret = cfg_read(dev, where, 2, &v);
	*val = (u16)v;
	return ret;
}

extern "C" int pci_read_config_dword(const struct pci_dev *dev, int where, u32 *val)
{
	return cfg_read(dev, where, 4, val);
}

extern "C" int pci_write_config_byte(const struct pci_dev *dev, int where, u8 val)
{
	return cfg_write(dev, where, 1, val);
}

extern "C" int pci_write_config_word(const struct pci_dev *dev, int where, u16 val)
{
	return cfg_write(dev, where, 2, val);
}

extern "C" int pci_write_config_dword(const struct pci_dev *dev, int where, u32 val)
{
	return cfg_write(dev, where, 4, val);
}

extern "C" int pci_find_capability(struct pci_dev *dev, int cap)
{
	if (!dev || !dev->sim)
		return 0;
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	dev_sim *s = S(dev);
	// Bit 0x10 of the status register says whether a capability list exists; without it the
	// pointer below means nothing.
	if (!(cfg_get(s, PCI_STATUS, 2) & 0x10))
		return 0;
	unsigned pos = cfg_get(s, PCI_CAPABILITY_LIST, 1) & ~3u;
	// Capabilities live from 0x40 to 0xff on dword boundaries, so 48 entries is the most a sound
	// list can hold, and the counter ends a looping one. A pointer below 0x40 terminates the list.
	for (int ttl = 48; pos >= 0x40 && ttl; ttl--) {
		if (cfg_get(s, pos, 1) == (unsigned)cap)
			return (int)pos;
		pos = cfg_get(s, pos + 1, 1) & ~3u;
	}
	return 0;
}

extern "C" int pci_find_ext_capability(struct pci_dev *dev, int cap)
{
	// A device with only the conventional 256 bytes has no extended list to walk.
	if (!dev || !dev->sim || dev->cfg_size <= PCI_CFG_SPACE_SIZE)
		return 0;
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	return (int)ext_cap_pos(S(dev), cap);
}

extern "C" int pci_pcie_type(const struct pci_dev *dev)
{
	if (!dev || !dev->sim || !dev->pcie_cap)
		return 0;
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	// The type sits in bits 4 to 7: flags of 0x0042 give 4, a root port. The 0 returned above for
	// a device without the capability equals the endpoint type, so callers must check pcie_cap to
	// tell them apart.
	return (int)(cfg_get(S(dev), dev->pcie_cap + PCI_EXP_FLAGS, 2) & PCI_EXP_FLAGS_TYPE) >> 4;
}

extern "C" int pci_enable_pcie_error_reporting(struct pci_dev *dev)
{
	if (!dev || !dev->sim)
		return -EINVAL;
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	dev_sim *s = S(dev);
	// Counted before the outcome is known, so refused requests are included.
	s->aer_requests++;
	if (s->aer_result)
		return s->aer_result;
	s->aer_enabled = true;
	return 0;
}

extern "C" int pci_disable_pcie_error_reporting(struct pci_dev *dev)
{
	if (!dev || !dev->sim)
		return -EINVAL;
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	S(dev)->aer_enabled = false;
	return 0;
}

extern "C" struct pci_dev *pci_dev_get(struct pci_dev *dev)
{
	if (dev && dev->sim) {
		std::lock_guard<std::recursive_mutex> g(pci_mu);
		S(dev)->refs++;
	}
	return dev;
}

// The count stops at zero and reaching it frees nothing; the record lives until sim_pci_free_dev.
extern "C" void pci_dev_put(struct pci_dev *dev)
{
	if (dev && dev->sim) {
		std::lock_guard<std::recursive_mutex> g(pci_mu);
		if (S(dev)->refs > 0)
			S(dev)->refs--;
	}
}

// Iterates in allocation order: pass null to start, then the previous result to go on. The
// reference on from is dropped and the result carries a new one, so a loop that runs to null
// balances itself. If from is no longer listed, the search ends with null.
extern "C" struct pci_dev *pci_get_device(unsigned int vendor, unsigned int device, struct pci_dev *from)
{
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	auto it = devices.begin();
	if (from) {
		it = std::find(devices.begin(), devices.end(), from);
		if (it != devices.end())
			++it;
	}
	struct pci_dev *found = nullptr;
	for (; it != devices.end(); ++it) {
		struct pci_dev *d = *it;
		// Devices still being set up stay hidden until sim_pci_run_fixups has finished.
		if (!d->is_added)
			continue;
		if ((vendor == (unsigned)PCI_ANY_ID || d->vendor == vendor) &&
		    (device == (unsigned)PCI_ANY_ID || d->device == device)) {
			found = pci_dev_get(d);
			break;
		}
	}
	pci_dev_put(from);
	return found;
}

// The result carries a reference that the caller must drop with pci_dev_put.
extern "C" struct pci_dev *pci_get_slot(struct pci_bus *bus, unsigned int devfn)
{
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	for (struct pci_dev *d : devices)
		if (d->bus == bus && d->devfn == devfn && d->is_added)
			return pci_dev_get(d);
	return nullptr;
}

extern "C" struct pci_bus *pci_find_bus(int domain, int busnr)
{
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	// Without this check, bus 0x100 would wrap in bus_key and find bus 0. Unlike sim_pci_get_bus,
	// a miss creates nothing.
	if (domain < 0 || busnr < 0 || busnr > 0xff)
		return nullptr;
	auto it = buses.find(bus_key(domain, (unsigned)busnr));
	return it == buses.end() ? nullptr : it->second;
}

extern "C" int pci_domain_nr(struct pci_bus *bus)
{
	return bus ? bus->domain_nr : 0;
}

extern "C" struct pci_bus *sim_pci_get_bus(int domain, unsigned int nr)
{
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	return bus_of(domain, nr);
}

extern "C" void sim_pci_forget_domain(int domain)
{
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	for (auto it = buses.begin(); it != buses.end();) {
		struct pci_bus *b = it->second;
		// Buses of other domains count as used, as do those a listed device still points to;
		// deleting one of the latter would leave its device with a dangling bus.
		bool used = b->domain_nr != domain;
		for (struct pci_dev *d : devices)
			used = used || d->bus == b;
		if (used) {
			++it;
			continue;
		}
		delete b;
		it = buses.erase(it);
	}
}

extern "C" bool sim_pci_bus_reachable(const struct pci_bus *bus)
{
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	return reachable(bus);
}

extern "C" void sim_pci_register_fixup(enum pci_fixup_pass pass, unsigned int vendor, unsigned int device,
				       void (*hook)(struct pci_dev *dev), const char *name)
{
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	fixups().push_back({pass, vendor, device, hook, name ? name : ""});
}

extern "C" void pci_fixup_device(enum pci_fixup_pass pass, struct pci_dev *dev)
{
	// Works on a copy so that hooks run without pci_mu. A hook registered meanwhile takes effect
	// from the next call.
	std::vector<fixup> list;
	{
		std::lock_guard<std::recursive_mutex> g(pci_mu);
		list = fixups();
	}
	for (auto &f : list) {
		if (f.pass != pass)
			continue;
		// Compared afresh for each hook, so an earlier hook that changes the identity affects
		// which later ones match.
		if ((f.vendor == (unsigned)PCI_ANY_ID || f.vendor == dev->vendor) &&
		    (f.device == (unsigned)PCI_ANY_ID || f.device == dev->device))
			f.hook(dev);
	}
}

extern "C" struct pci_dev *sim_pci_alloc_dev(unsigned int bus, unsigned int devfn)
{
	return sim_pci_alloc_dev_in(0, bus, devfn);
}

// The record joins the device list at once. Its configuration space stays zero until fill_header
// runs or something writes to it.
extern "C" struct pci_dev *sim_pci_alloc_dev_in(int domain, unsigned int bus, unsigned int devfn)
{
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	struct pci_dev *dev = new pci_dev();
	dev->sim = new dev_sim();
	memset(S(dev)->cfg, 0, kCfgSize);
	init_list(&dev->bus_list);
	dev->bus = bus_of(domain, bus);
	dev->devfn = devfn;
	dev->cfg_size = kCfgSize;
	dev->dma_mask = 0xffffffffull;
	devices.push_back(dev);
	return dev;
}

extern "C" void sim_pci_run_fixups(struct pci_dev *dev)
{
	{
		std::lock_guard<std::recursive_mutex> g(pci_mu);
		// Comes first so that hooks can read a complete header. It is not repeated, so later
		// changes to the record's BARs or identity do not reach the configuration bytes by
		// themselves.
		fill_header(dev);
	}
	pci_fixup_device(pci_fixup_early, dev);
	pci_fixup_device(pci_fixup_header, dev);
	pci_fixup_device(pci_fixup_final, dev);
	dev->is_added = 1;
}

// Frees the record whatever its reference count, so no pointer to it may be used afterwards. Its
// bus stays until sim_pci_forget_domain.
extern "C" void sim_pci_free_dev(struct pci_dev *dev)
{
	if (!dev)
		return;
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	devices.erase(std::remove(devices.begin(), devices.end(), dev), devices.end());
	delete S(dev);
	delete dev;
}

namespace sim {

std::vector<PciConfigWrite> pci_config_writes(struct pci_dev *dev)
{
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	return dev && dev->sim ? S(dev)->writes : std::vector<PciConfigWrite>();
}

void pci_config_writes_clear(struct pci_dev *dev)
{
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	if (dev && dev->sim)
		S(dev)->writes.clear();
}

// Ignores link state, so a test can inspect a device that drivers cannot reach. A bad offset gives
// 0xffffffff at any size.
uint32_t pci_config_get(struct pci_dev *dev, unsigned offset, unsigned size)
{
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	if (!cfg_ok(dev, (int)offset, (int)size))
		return ~0u;
	return cfg_get(S(dev), offset, size);
}

// Stores the value as given, with no log entry and no write-1-to-clear, which lets a test raise
// AER status bits.
void pci_config_set(struct pci_dev *dev, unsigned offset, unsigned size, uint32_t value)
{
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	if (cfg_ok(dev, (int)offset, (int)size))
		cfg_put(S(dev), offset, size, value);
}

void pci_aer_result(struct pci_dev *dev, int err)
{
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	if (dev && dev->sim)
		S(dev)->aer_result = err;
}

bool pci_aer_enabled(struct pci_dev *dev)
{
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	return dev && dev->sim && S(dev)->aer_enabled;
}

int pci_aer_requests(struct pci_dev *dev)
{
	std::lock_guard<std::recursive_mutex> g(pci_mu);
	return dev && dev->sim ? S(dev)->aer_requests : 0;
}

// A negative bus yields a device with no bus, though bus 0 is created on the way. The header is
// not written and the device stays out of look-ups until sim_pci_run_fixups is called.
struct pci_dev *pci_new_device(int bus, unsigned devfn, uint16_t vendor, uint16_t device, uint8_t hdr_type)
{
	struct pci_dev *dev = sim_pci_alloc_dev(bus < 0 ? 0 : (unsigned)bus, devfn);
	if (bus < 0)
		dev->bus = nullptr;
	dev->vendor = vendor;
	dev->device = device;
	dev->hdr_type = hdr_type;
	return dev;
}

void pci_free_device(struct pci_dev *dev) { sim_pci_free_dev(dev); }

} // namespace sim

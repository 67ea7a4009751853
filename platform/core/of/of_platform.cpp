// Device-tree addresses and the platform devices made from device-tree
// nodes; the CoreNet board support's device publishing.
#include <linux/kernel.h>
#include <linux/of.h>
#include <linux/of_address.h>
#include <linux/of_irq.h>
#include <linux/of_platform.h>
#include <linux/platform_device.h>
#include <asm/corenet_ds.h>
#include <asm/io.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {
// Guards devices_by_node and device_records.
std::mutex ofp_mu;
/* kept for the life of the kernel (devices made at boot stay) */
std::map<struct device_node *, struct platform_device *> &devices_by_node =
	*new std::map<struct device_node *, struct platform_device *>;
/* The device model's own records of those devices: kernel memory is not
 * scanned by the leak checker, so they are kept reachable from here. */
std::vector<void *> &device_records = *new std::vector<void *>;

// Reads a one-cell property, falling back to dflt when the node is null or the property cannot be
// read.
int cells_of(struct device_node *np, const char *name, int dflt)
{
	u32 v;
	if (np && !of_property_read_u32(np, name, &v))
		return (int)v;
	return dflt;
}

/* Translates addr (na cells, in bus np's address space) up to the root. */
u64 translate_up(struct device_node *bus, u64 addr)
{
	// Each round converts addr from the address space of bus to that of its parent. The root has
	// no parent, so an address that gets there is final.
	while (bus && bus->parent) {
		int len;
		const u32 *ranges = static_cast<const u32 *>(of_get_property(bus, "ranges", &len));
		if (!ranges)
			return OF_BAD_ADDR;  /* no way up */
		if (len == 0) {
			bus = bus->parent;    /* identity mapping */
			continue;
		}
		int na = cells_of(bus, "#address-cells", 1);
		int pna = cells_of(bus->parent, "#address-cells", OF_ROOT_NODE_ADDR_CELLS_DEFAULT);
		int ns = cells_of(bus, "#size-cells", 1);
		// One ranges entry is the child address, the parent address and the size, in that order,
		// counted in 32-bit cells.
		int rone = na + pna + ns;
		bool found = false;
		for (int i = 0; (i + 1) * rone * 4 <= len; i++) {
			const u32 *r = ranges + i * rone;
			/* PCI-style addresses carry a space word: compare the low cells */
			int cna = na > 2 ? 2 : na;
			u64 child = of_read_number(r + (na - cna), cna);
			u64 parent = of_read_number(r + na, pna > 2 ? 2 : pna);
			u64 size = of_read_number(r + na + pna, ns > 2 ? 2 : ns);
			// Subtracting first avoids the overflow that child + size could have at the top of the
			// address space. For child 0x1000, parent 0xe0001000 and size 0x100, address 0x1010
			// becomes 0xe0001010.
			if (addr >= child && addr - child < size) {
				addr = parent + (addr - child);
				found = true;
				break;
			}
		}
		if (!found)
			return OF_BAD_ADDR;
		bus = bus->parent;
	}
	return addr;
}
} // namespace

// The address is written in the format of the node's parent bus, so the cell count comes from
// np->parent. With three cells the first is skipped and the low two form the number.
extern "C" u64 of_translate_address(struct device_node *np, const u32 *addr)
{
	if (!np || !addr)
		return OF_BAD_ADDR;
	struct device_node *bus = np->parent;
	int na = cells_of(bus, "#address-cells", OF_ROOT_NODE_ADDR_CELLS_DEFAULT);
	if (na < 1 || na > 3)
		return OF_BAD_ADDR;
	int cna = na > 2 ? 2 : na;
	return translate_up(bus, of_read_number(addr + (na - cna), cna));
}

// Fills r with entry index of "reg", translated to a root address. An index past the last complete
// entry gives -EINVAL, which of_platform_device_create uses to end its loop over the entries.
extern "C" int of_address_to_resource(struct device_node *dev, int index, struct resource *r)
{
	if (!dev || !r || index < 0)
		return -EINVAL;
	int na = of_n_addr_cells(dev), ns = of_n_size_cells(dev);
	int len;
	const u32 *reg = static_cast<const u32 *>(of_get_property(dev, "reg", &len));
	int one = na + ns;
	if (!reg || one <= 0 || (index + 1) * one * 4 > len)
		return -EINVAL;
	const u32 *e = reg + index * one;
	u64 addr = of_translate_address(dev, e);
	if (addr == OF_BAD_ADDR)
		return -EINVAL;
	u64 size = of_read_number(e + na, ns > 2 ? 2 : ns);
	memset(r, 0, sizeof(*r));
	r->start = addr;
	// The end is inclusive: start 0x1000 with size 0x100 ends at 0x10ff.
	r->end = addr + size - 1;
	r->flags = IORESOURCE_MEM;
	r->name = dev->full_name;
	return 0;
}

extern "C" void __iomem *of_iomap(struct device_node *node, int index)
{
	struct resource res;
	if (of_address_to_resource(node, index, &res))
		return nullptr;
	return ioremap(res.start, (unsigned long)resource_size(&res));
}

// Makes and registers the device of a node, with its memory resources first and its interrupts
// after them. A node that already has a device gets that same one back, whatever bus_id and parent
// are passed. Null means an unavailable node or a failed registration.
extern "C" struct platform_device *of_platform_device_create(struct device_node *np, const char *bus_id,
							     struct device *parent)
{
	if (!np || !of_device_is_available(np))
		return nullptr;
	{
		std::lock_guard<std::mutex> g(ofp_mu);
		if (devices_by_node.count(np))
			return devices_by_node[np];
	}
	struct resource first;
	char name[64];
	// Without a bus_id the name comes from the first translated address, in hex without a prefix,
	// so a node "serial" at 0xe0001000 becomes "e0001000.serial". A node with no usable address
	// has its plain name.
	if (bus_id)
		snprintf(name, sizeof(name), "%s", bus_id);
	else if (!of_address_to_resource(np, 0, &first))
		snprintf(name, sizeof(name), "%llx.%s", (unsigned long long)first.start, np->name);
	else
		snprintf(name, sizeof(name), "%s", np->name);

	std::vector<struct resource> res;
	struct resource r;
	for (int i = 0; !of_address_to_resource(np, i, &r); i++)
		res.push_back(r);
	for (int i = 0;; i++) {
		// Interrupt specifiers are mapped in order until one yields 0, which means no interrupt.
		unsigned int virq = irq_of_parse_and_map(np, i);
		if (!virq)
			break;
		memset(&r, 0, sizeof(r));
		r.start = r.end = virq;
		r.flags = IORESOURCE_IRQ;
		r.name = np->full_name;
		res.push_back(r);
	}

	struct platform_device *pdev = platform_device_alloc(name, PLATFORM_DEVID_NONE);
	if (!pdev)
		return nullptr;
	pdev->dev.of_node = of_node_get(np);
	pdev->dev.parent = parent;
	// Resources are attached before the device is added, so that they are in place once it is
	// registered.
	if ((!res.empty() && platform_device_add_resources(pdev, res.data(), (unsigned)res.size())) ||
	    platform_device_add(pdev)) {
		of_node_put(np);
		platform_device_put(pdev);
		return nullptr;
	}
	std::lock_guard<std::mutex> g(ofp_mu);
	// Recorded after the add has succeeded, so a device that failed never shows up in
	// of_find_device_by_node.
	devices_by_node[np] = pdev;
	device_records.push_back(pdev->dev.p);
	return pdev;
}

// Makes a device for the node and goes down to its children only when the node matches the table.
// A child that does not match still gets a device, but nothing below it does. An unavailable node
// ends its whole branch.
static int of_platform_bus_create(struct device_node *bus, const struct of_device_id *matches,
				  struct device *parent)
{
	struct platform_device *dev = of_platform_device_create(bus, nullptr, parent);
	if (!dev || !of_match_node(matches, bus))
		return 0;
	struct device_node *child;
	for_each_child_of_node(bus, child)
		of_platform_bus_create(child, matches, &dev->dev);
	return 0;
}

extern "C" int of_platform_bus_probe(struct device_node *root, const struct of_device_id *matches,
				     struct device *parent)
{
	// Both ways leave one reference on root, which the of_node_put at the end drops.
	root = root ? of_node_get(root) : of_find_node_by_path("/");
	if (!root)
		return -EINVAL;
	// A matching root becomes a device itself. Otherwise just its matching children do, and other
	// children of the root are passed over.
	if (of_match_node(matches, root)) {
		of_platform_bus_create(root, matches, parent);
	} else {
		struct device_node *child;
		for_each_child_of_node(root, child) {
			if (of_match_node(matches, child))
				of_platform_bus_create(child, matches, parent);
		}
	}
	of_node_put(root);
	return 0;
}

// Returns the recorded pointer without taking a reference on the device; null when the node has
// none.
extern "C" struct platform_device *of_find_device_by_node(struct device_node *np)
{
	std::lock_guard<std::mutex> g(ofp_mu);
	auto it = devices_by_node.find(np);
	return it == devices_by_node.end() ? nullptr : it->second;
}

/* The SoC's buses and the devices the CoreNet boards publish. */
static const struct of_device_id corenet_ds_ids[] = {
	{ "", "", "simple-bus", nullptr },
	{ "", "", "fsl,qoriq-pcie-v2.4", nullptr },
	{ "", "", "fsl,qoriq-pcie", nullptr },
	{ "", "", "fsl,dpaa", nullptr },
	{ "", "", "fsl,qman-portals", nullptr },
	{ "", "", "fsl,bman-portals", nullptr },
	{ "", "", "", nullptr },
};

void sim_record_platform_call(const char *name);

// A null root makes the probe start at "/", and with a null parent the top devices have no parent
// device.
extern "C" int corenet_ds_publish_devices(void)
{
	sim_record_platform_call("corenet_ds_publish_devices");
	return of_platform_bus_probe(nullptr, corenet_ds_ids, nullptr);
}

// The early scan of the flattened device tree and its unflattening into
// the OF tree. The walker is sim::fdt::View (fdt.cpp).
#include <linux/kernel.h>
#include <linux/of.h>
#include <linux/of_fdt.h>
#include <asm/setup.h>
#include <sim/fdt.h>
#include <sim/of.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

// Gives the kernel's device tree calls two ways to read one flattened blob, which
// initial_boot_params points to. Before unflattening, of_scan_flat_dt walks the nodes and hands
// each to a callback, and the early_init_dt_scan functions are such callbacks. Later
// unflatten_device_tree copies the nodes and properties into a store of linked device_node records
// and publishes them through sim_of_set_tree. A blob has to be loaded first, and the root scan has
// to run before the memory scan, which relies on the cell counts it leaves behind.
void *initial_boot_params;
int dt_root_addr_cells = OF_ROOT_NODE_ADDR_CELLS_DEFAULT;
int dt_root_size_cells = OF_ROOT_NODE_SIZE_CELLS_DEFAULT;

/* Defined with the unflattened tree (of.cpp). */
void sim_of_set_tree(struct device_node *all, struct device_node *chosen);

namespace {
std::vector<uint8_t> loaded_blob;   /* the copy sim::of_load_blob keeps */

/* A view of initial_boot_params. A blob the simulation loaded has a
 * known buffer size; one handed in otherwise is trusted to its header. */
bool view(sim::fdt::View &v)
{
	if (!initial_boot_params)
		return false;
	// The size bounds what the walker may read: the real buffer length for a loaded blob,
	// otherwise the total size that the header stores as a big-endian word at byte 4.
	size_t size;
	if (!loaded_blob.empty() && initial_boot_params == loaded_blob.data())
		size = loaded_blob.size();
	else
		size = sim::fdt::View::be32(static_cast<const uint8_t *>(initial_boot_params) + 4);
	return v.open(initial_boot_params, size) == 0;
}

/* Node handles are offsets + 1, so that the root is not 0. */
unsigned long handle(int off) { return (unsigned long)off + 1; }
// Handle 0 stands for no node and becomes offset -1; handle 1 is the root at offset 0.
int offset(unsigned long h) { return h ? (int)(h - 1) : -1; }

// Looks for s as one whole entry of a property that packs several NUL-terminated strings. The
// lengths must be equal, so "fsl,dpaa" does not match an entry "fsl,dpaa-x". A last entry without
// its NUL ends at len.
bool strlist_contains(const char *list, unsigned long len, const char *s)
{
	unsigned long i = 0;
	while (i < len) {
		const char *e = static_cast<const char *>(memchr(list + i, 0, len - i));
		size_t n = e ? (size_t)(e - (list + i)) : len - i;
		if (n == strlen(s) && strncmp(list + i, s, n) == 0)
			return true;
		i += n + 1;
	}
	return false;
}
} // namespace

// Calls it for the nodes in blob order until one call returns nonzero, and passes that value on. A
// result of 0 means that no callback stopped the walk, or that there was no valid tree.
extern "C" int of_scan_flat_dt(int (*it)(unsigned long, const char *, int, void *), void *data)
{
	sim::fdt::View v;
	if (!view(v))
		return 0;
	int depth = -1, rc = 0;
	for (int node = v.next_node(-1, &depth); node >= 0 && depth >= 0; node = v.next_node(node, &depth)) {
		rc = it(handle(node), v.node_name(node), depth, data);
		if (rc)
			break;
	}
	return rc;
}

// The result points at the property's bytes as they lie in the blob, so numbers in it are still
// big-endian. *size is written only when the property is found.
extern "C" const void *of_get_flat_dt_prop(unsigned long node, const char *name, unsigned long *size)
{
	sim::fdt::View v;
	if (!view(v) || !name)
		return nullptr;
	uint32_t len;
	const uint8_t *p = v.getprop(offset(node), name, &len);
	if (p && size)
		*size = len;
	return p;
}

extern "C" int of_flat_dt_is_compatible(unsigned long node, const char *name)
{
	unsigned long len;
	const char *cp = static_cast<const char *>(of_get_flat_dt_prop(node, "compatible", &len));
	if (!cp || !name)
		return 0;
	return strlist_contains(cp, len, name) ? 1 : 0;
}

extern "C" int of_flat_dt_match(unsigned long node, const char *const *matches)
{
	if (!matches)
		return 0;
	for (; *matches; matches++)
		if (of_flat_dt_is_compatible(node, *matches))
			return 1;
	return 0;
}

extern "C" unsigned long of_get_flat_dt_root(void) { return handle(0); }

// Callback for of_scan_flat_dt; data is the command line buffer and must hold COMMAND_LINE_SIZE
// bytes. Without a bootargs property, or with an empty one, the buffer keeps its contents, yet 1
// is returned because the node was found and the scan can end.
extern "C" int early_init_dt_scan_chosen(unsigned long node, const char *uname, int depth, void *data)
{
	if (depth != 1 || !data || (strcmp(uname, "chosen") != 0 && strcmp(uname, "chosen@0") != 0))
		return 0;
	unsigned long l;
	const char *p = static_cast<const char *>(of_get_flat_dt_prop(node, "bootargs", &l));
	if (p && l > 0) {
		/* at most the property's bytes, cut to the command line's size */
		size_t n = strnlen(p, l);
		if (n > COMMAND_LINE_SIZE - 1)
			n = COMMAND_LINE_SIZE - 1;
		memcpy(data, p, n);
		static_cast<char *>(data)[n] = '\0';
	}
	return 1;
}

extern "C" int early_init_dt_scan_root(unsigned long node, const char *uname, int depth, void *data)
{
	(void)uname;
	(void)data;
	if (depth != 0)
		return 0;
	// The defaults go in first, so a root that lacks one of the properties does not keep a count
	// from an earlier tree.
	dt_root_size_cells = OF_ROOT_NODE_SIZE_CELLS_DEFAULT;
	dt_root_addr_cells = OF_ROOT_NODE_ADDR_CELLS_DEFAULT;
	unsigned long l;
	const uint8_t *p = static_cast<const uint8_t *>(of_get_flat_dt_prop(node, "#size-cells", &l));
	if (p && l >= 4)
		dt_root_size_cells = (int)sim::fdt::View::be32(p);
	p = static_cast<const uint8_t *>(of_get_flat_dt_prop(node, "#address-cells", &l));
	if (p && l >= 4)
		dt_root_addr_cells = (int)sim::fdt::View::be32(p);
	return 1;
}

extern "C" u64 dt_mem_next_cell(int s, const u32 **cellp)
{
	const u32 *p = *cellp;
	*cellp = p + s;
	return of_read_number(p, s);
}

// Returns 0 even after a match, so that the scan goes on and a tree with several memory nodes has
// all of them added.
extern "C" int early_init_dt_scan_memory(unsigned long node, const char *uname, int depth, void *data)
{
	(void)uname;
	(void)data;
	const char *type = static_cast<const char *>(of_get_flat_dt_prop(node, "device_type", nullptr));
	if (depth != 1 || !type || strcmp(type, "memory") != 0)
		return 0;
	unsigned long l;
	const u32 *reg = static_cast<const u32 *>(of_get_flat_dt_prop(node, "linux,usable-memory", &l));
	if (!reg)
		reg = static_cast<const u32 *>(of_get_flat_dt_prop(node, "reg", &l));
	if (!reg)
		return 0;
	int cells = dt_root_addr_cells + dt_root_size_cells;
	// An address or a size is gathered in a u64, which has room for two 32-bit cells.
	if (cells <= 0 || dt_root_addr_cells > 2 || dt_root_size_cells > 2)
		return 0;
	// With two address and two size cells an entry takes 4 words, so a 32-byte property gives 8
	// words and two entries. A trailing partial entry is left out.
	const u32 *endp = reg + l / 4;
	while (endp - reg >= cells) {
		u64 base = dt_mem_next_cell(dt_root_addr_cells, &reg);
		u64 size = dt_mem_next_cell(dt_root_size_cells, &reg);
		// Both cells are already consumed here, so skipping an empty range still moves the loop
		// forward.
		if (size == 0)
			continue;
		early_init_dt_add_memory_arch(base, size);
	}
	return 0;
}

/* ---- unflattening ---- */

namespace {
// Owns everything the unflattened tree points to. The containers are deques because appending to
// one leaves its existing elements where they are; a vector would move them and break the raw
// pointers between nodes, properties and strings.
struct node_store {
	std::deque<device_node> nodes;
	std::deque<property> props;
	std::deque<std::string> strings;
	std::deque<std::vector<uint8_t>> values;

	const char *str(const std::string &s)
	{
		strings.push_back(s);
		return strings.back().c_str();
	}
	void clear()
	{
		nodes.clear();
		props.clear();
		strings.clear();
		values.clear();
	}
};
node_store store;
std::mutex of_mu;
} // namespace

extern "C" void unflatten_device_tree(void)
{
	std::lock_guard<std::mutex> g(of_mu);
	sim::fdt::View v;
	// The published tree is withdrawn before its storage is freed.
	sim_of_set_tree(nullptr, nullptr);
	store.clear();
	if (!view(v)) {
		printk(KERN_ERR "No valid device tree found, continuing without\n");
		return;
	}
	std::vector<device_node *> stack;
	device_node *first = nullptr, *last = nullptr, *chosen = nullptr;
	int depth = -1;
	for (int off = v.next_node(-1, &depth); off >= 0 && depth >= 0; off = v.next_node(off, &depth)) {
		store.nodes.emplace_back();
		device_node *np = &store.nodes.back();
		memset(np, 0, sizeof(*np));
		std::string uname = v.node_name(off);
		// The stack holds the path from the root to the previous node. Cutting it to depth entries
		// leaves the parent on top: after a node at depth 3, a node at depth 1 keeps just the
		// root.
		stack.resize(depth);
		device_node *parent = depth ? stack.back() : nullptr;
		std::string path;
		if (!parent)
			path = "/";
		else
			path = std::string(strcmp(parent->full_name, "/") ? parent->full_name : "") + "/" + uname;
		np->full_name = store.str(path);
		np->parent = parent;
		np->refcount = 1;
		if (parent) {
			// Appends at the end of the sibling list, so children keep the order of the blob.
			device_node **pp = &parent->child;
			while (*pp)
				pp = &(*pp)->sibling;
			*pp = np;
		}
		if (last)
			last->allnext = np;
		else
			first = np;
		last = np;

		property **tail = &np->properties;
		for (int p = v.first_property(off); p >= 0; p = v.next_property(p)) {
			const char *name;
			uint32_t len;
			const uint8_t *val = v.property(p, &name, &len);
			if (!val)
				break;
			store.values.emplace_back(val, val + len);
			store.values.back().push_back(0); /* guard byte, not part of the length */
			store.props.emplace_back();
			property *pr = &store.props.back();
			pr->name = const_cast<char *>(store.str(name));
			pr->length = (int)len;
			pr->value = store.values.back().data();
			pr->next = nullptr;
			*tail = pr;
			tail = &pr->next;
		}
		// These lookups need the property list built above. The guard byte lets a value serve as a
		// C string; without a "name" property the node name up to '@' is used, so "serial@100"
		// gives "serial".
		const char *nm = static_cast<const char *>(of_get_property(np, "name", nullptr));
		np->name = nm ? nm : store.str(uname.substr(0, uname.find('@')));
		const char *type = static_cast<const char *>(of_get_property(np, "device_type", nullptr));
		np->type = type ? type : "<NULL>";
		int len;
		const u32 *ph = static_cast<const u32 *>(of_get_property(np, "phandle", &len));
		if (!ph)
			ph = static_cast<const u32 *>(of_get_property(np, "linux,phandle", &len));
		if (ph && len >= 4)
			np->phandle = (phandle)of_read_number(ph, 1);
		if (depth == 1 && (uname == "chosen" || uname == "chosen@0"))
			chosen = np;
		stack.push_back(np);
	}
	sim_of_set_tree(first, chosen);
}

namespace sim {

int of_load_blob(const std::vector<uint8_t> &blob)
{
	sim::fdt::View v;
	// Checked before anything is replaced, so a rejected blob leaves the current one in place.
	if (v.open(blob.data(), blob.size()))
		return -EINVAL;
	std::lock_guard<std::mutex> g(of_mu);
	loaded_blob = blob;
	// Set after the assignment, which may move the buffer. The tree itself changes only at the
	// next unflatten_device_tree.
	initial_boot_params = loaded_blob.data();
	return 0;
}

int of_load_file(const std::string &path)
{
	std::vector<uint8_t> b = sim::fdt::load_file(path);
	if (b.empty())
		return -ENOENT;
	return of_load_blob(b);
}

std::vector<uint8_t> of_blob()
{
	sim::fdt::View v;
	if (!view(v))
		return {};
	const uint8_t *p = static_cast<const uint8_t *>(initial_boot_params);
	return std::vector<uint8_t>(p, p + v.size);
}

void of_reset()
{
	std::lock_guard<std::mutex> g(of_mu);
	sim_of_set_tree(nullptr, nullptr);
	store.clear();
	initial_boot_params = nullptr;
	loaded_blob.clear();
	dt_root_addr_cells = OF_ROOT_NODE_ADDR_CELLS_DEFAULT;
	dt_root_size_cells = OF_ROOT_NODE_SIZE_CELLS_DEFAULT;
}

// TALUN_DTB_DIR wins over TALUN_MODULE_DIR. With the latter at "/b/modules/", the trailing slash
// and the last component go, and name "x" gives "/b/boot/dts/x.dtb".
std::string dtb_path(const std::string &name)
{
	std::string dir;
	if (const char *d = getenv("TALUN_DTB_DIR"))
		dir = d;
	else if (const char *m = getenv("TALUN_MODULE_DIR")) {
		/* the build's directory: <build>/modules beside <build>/boot/dts */
		dir = m;
		while (!dir.empty() && dir.back() == '/')
			dir.pop_back();
		dir = dir.substr(0, dir.rfind('/')) + "/boot/dts";
	} else
		dir = "boot/dts";
	return dir + "/" + name + ".dtb";
}

} // namespace sim

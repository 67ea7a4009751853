// The OF API over the unflattened device tree (built in of_fdt.cpp).
#include <linux/kernel.h>
#include <linux/of.h>

#include <cstring>

// Answers queries on a tree of device_node structs that sim_of_set_tree must install first. Path
// lookups and child walks follow the child and sibling links, while the of_find_* searches run
// along the allnext chain from of_allnodes, which is also the root. Property readers all go
// through of_find_property and decode big-endian cells from the raw value. Functions that return a
// node hand the caller a reference to drop with of_node_put.
struct device_node *of_allnodes;
struct device_node *of_chosen;

void sim_of_set_tree(struct device_node *all, struct device_node *chosen)
{
	// The pointers are stored as given, without taking references.
	of_allnodes = all;
	of_chosen = chosen;
}

namespace {
bool strlist_has(const char *list, int len, const char *s)
{
	int i = 0;
	size_t sl = strlen(s);
	while (i < len) {
		const char *e = static_cast<const char *>(memchr(list + i, 0, len - i));
		// A last string without a NUL is taken to run to the end of the value. For "arm,pl011" and
		// "arm,primecell" in 24 bytes, i goes from 0 to 10 to 24, where the loop ends.
		size_t n = e ? (size_t)(e - (list + i)) : (size_t)(len - i);
		/* compatible strings compare without case, as the kernel does */
		if (n == sl && strncasecmp(list + i, s, n) == 0)
			return true;
		i += (int)n + 1;
	}
	return false;
}

// A missing name equals nothing, not even another missing name.
bool name_eq(const char *a, const char *b) { return a && b && strcmp(a, b) == 0; }

/* A path component equals a node's last path component, or its name part
 * before the unit address when the component has none. */
bool component_matches(const device_node *np, const char *comp, size_t n)
{
	const char *last = strrchr(np->full_name, '/');
	last = last ? last + 1 : np->full_name;
	if (strncmp(last, comp, n) != 0)
		return false;
	return last[n] == '\0' || (last[n] == '@' && !memchr(comp, '@', n));
}
} // namespace

extern "C" struct device_node *of_node_get(struct device_node *node)
{
	// Null passes through, so lookups can wrap their result in this call without a check.
	if (node)
		__atomic_add_fetch(&node->refcount, 1, __ATOMIC_RELAXED);
	return node;
}

extern "C" void of_node_put(struct device_node *node)
{
	// This only lowers the count; nothing is freed when it reaches zero.
	if (node)
		__atomic_sub_fetch(&node->refcount, 1, __ATOMIC_RELAXED);
}

// The length is written only when the property is found, so callers must test the returned pointer
// before they use it.
extern "C" struct property *of_find_property(const struct device_node *np, const char *name, int *lenp)
{
	if (!np || !name)
		return nullptr;
	for (struct property *pp = np->properties; pp; pp = pp->next)
		if (strcmp(pp->name, name) == 0) {
			if (lenp)
				*lenp = pp->length;
			return pp;
		}
	return nullptr;
}

extern "C" const void *of_get_property(const struct device_node *np, const char *name, int *lenp)
{
	struct property *pp = of_find_property(np, name, lenp);
	// Null stands both for a missing property and for one without a value; of_find_property tells
	// them apart.
	return pp ? pp->value : nullptr;
}

// Resolves one component per round among the direct children and takes a reference only on the
// final node. Repeated and trailing slashes are skipped, and "/" gives the root.
extern "C" struct device_node *of_find_node_by_path(const char *path)
{
	if (!of_allnodes || !path || path[0] != '/')
		return nullptr;
	struct device_node *np = of_allnodes; /* the root */
	const char *p = path;
	for (;;) {
		while (*p == '/')
			p++;
		if (!*p)
			return of_node_get(np);
		const char *end = strchr(p, '/');
		size_t n = end ? (size_t)(end - p) : strlen(p);
		struct device_node *c;
		for (c = np->child; c; c = c->sibling)
			if (component_matches(c, p, n))
				break;
		if (!c)
			return nullptr;
		np = c;
		p += n;
	}
}

/* The of_find_* searches: the first node after from (from the first
 * without one) that matches, with a reference; from's is dropped. */
template <typename Match>
static struct device_node *find_node_after(struct device_node *from, Match match)
{
	struct device_node *np;
	for (np = from ? from->allnext : of_allnodes; np; np = np->allnext)
		if (match(np) && of_node_get(np))
			break;
	// Dropped only after the search, because the walk starts from from->allnext. The caller's
	// reference is used up even when nothing matches, so a loop can feed each result back in as
	// from.
	of_node_put(from);
	return np;
}

extern "C" struct device_node *of_find_node_by_name(struct device_node *from, const char *name)
{
	return find_node_after(from, [name](struct device_node *np) {
		return np->name && name && strcasecmp(np->name, name) == 0;
	});
}

extern "C" struct device_node *of_find_node_by_type(struct device_node *from, const char *type)
{
	return find_node_after(from, [type](struct device_node *np) {
		return np->type && type && strcasecmp(np->type, type) == 0;
	});
}

extern "C" int of_device_is_compatible(const struct device_node *device, const char *compat)
{
	int len;
	const char *cp = static_cast<const char *>(of_get_property(device, "compatible", &len));
	// Testing cp first matters, as len is unset when the property is missing.
	if (!cp || !compat)
		return 0;
	return strlist_has(cp, len, compat) ? 1 : 0;
}

extern "C" int of_device_is_available(const struct device_node *device)
{
	int len;
	const char *status = static_cast<const char *>(of_get_property(device, "status", &len));
	if (!device)
		return 0;
	// A node without a status counts as available; with one, only "okay" and "ok" do.
	if (!status)
		return 1;
	return strcmp(status, "okay") == 0 || strcmp(status, "ok") == 0;
}

extern "C" struct device_node *of_find_compatible_node(struct device_node *from, const char *type,
						       const char *compat)
{
	return find_node_after(from, [type, compat](struct device_node *np) {
		// A null type accepts any node; a given one must match as well as the compatible string.
		if (type && !(np->type && strcasecmp(np->type, type) == 0))
			return false;
		return of_device_is_compatible(np, compat) != 0;
	});
}

extern "C" const struct of_device_id *of_match_node(const struct of_device_id *matches,
						    const struct device_node *node)
{
	if (!matches || !node)
		return nullptr;
	// An entry with all three fields empty ends the table, so each table needs one. Empty fields
	// in other entries are wildcards, and the filled ones must all match. The first matching entry
	// wins, so table order decides between several, not the order of the node's compatible list.
	for (; matches->name[0] || matches->type[0] || matches->compatible[0]; matches++) {
		bool match = true;
		if (matches->name[0])
			match &= node->name && strcmp(matches->name, node->name) == 0;
		if (matches->type[0])
			match &= node->type && strcmp(matches->type, node->type) == 0;
		if (matches->compatible[0])
			match &= of_device_is_compatible(node, matches->compatible) != 0;
		if (match)
			return matches;
	}
	return nullptr;
}

extern "C" struct device_node *of_find_matching_node(struct device_node *from,
						     const struct of_device_id *matches)
{
	return find_node_after(from, [matches](struct device_node *np) {
		return of_match_node(matches, np) != nullptr;
	});
}

extern "C" struct device_node *of_find_node_by_phandle(phandle handle)
{
	// Zero is not a valid phandle, so it is refused without a search.
	if (!handle)
		return nullptr;
	for (struct device_node *np = of_allnodes; np; np = np->allnext)
		if (np->phandle == handle)
			return of_node_get(np);
	return nullptr;
}

extern "C" struct device_node *of_get_parent(const struct device_node *node)
{
	return node ? of_node_get(node->parent) : nullptr;
}

extern "C" struct device_node *of_get_next_parent(struct device_node *node)
{
	// The parent is read and referenced before the node's own reference is dropped. This lets a
	// caller climb to the root holding one reference at a time.
	struct device_node *parent = node ? of_node_get(node->parent) : nullptr;
	of_node_put(node);
	return parent;
}

extern "C" struct device_node *of_get_next_child(const struct device_node *node, struct device_node *prev)
{
	if (!node)
		return nullptr;
	// Steps a child loop: the next child gains a reference and prev loses its own. A loop that
	// runs to the end is thus balanced, while one left early still holds its current child.
	struct device_node *next = prev ? prev->sibling : node->child;
	of_node_get(next);
	of_node_put(prev);
	return next;
}

extern "C" struct device_node *of_get_child_by_name(const struct device_node *node, const char *name)
{
	struct device_node *child;
	// Breaking out keeps the reference on the matching child, which passes to the caller. Without
	// a match the loop ends with child null.
	for_each_child_of_node(node, child)
		if (name_eq(child->name, name))
			break;
	return child;
}

extern "C" struct device_node *of_parse_phandle(const struct device_node *np, const char *phandle_name,
						int index)
{
	int len;
	const u32 *list = static_cast<const u32 *>(of_get_property(np, phandle_name, &len));
	// Each entry is one 4-byte cell, so index 1 needs a value of at least 8 bytes.
	if (!list || index < 0 || (index + 1) * 4 > len)
		return nullptr;
	return of_find_node_by_phandle((phandle)of_read_number(list + index, 1));
}

/* The value of a property of at least min bytes: ERR_PTR(-EINVAL) where
 * the node has no such property, -ENODATA where it has no value and
 * -EOVERFLOW where the value is shorter. */
static const void *property_value(const struct device_node *np, const char *propname, size_t min,
				  int *len)
{
	// A null node also ends up as -EINVAL, since of_find_property returns null for it.
	struct property *pp = of_find_property(np, propname, len);
	if (!pp)
		return ERR_PTR(-EINVAL);
	if (!pp->value)
		return ERR_PTR(-ENODATA);
	if ((size_t)*len < min)
		return ERR_PTR(-EOVERFLOW);
	return pp->value;
}

extern "C" int of_property_read_u32_array(const struct device_node *np, const char *propname,
					  u32 *out_values, size_t sz)
{
	int len;
	// The value may be longer than sz cells; the rest is ignored. On an error out_values is left
	// untouched.
	const u32 *v = static_cast<const u32 *>(property_value(np, propname, sz * 4, &len));
	if (IS_ERR(v))
		return (int)PTR_ERR(v);
	for (size_t i = 0; i < sz; i++)
		out_values[i] = (u32)of_read_number(v + i, 1);
	return 0;
}

extern "C" int of_property_read_u64(const struct device_node *np, const char *propname, u64 *out_value)
{
	int len;
	// Two cells, high one first: 0x1 and 0x80000000 read as 0x180000000.
	const u32 *v = static_cast<const u32 *>(property_value(np, propname, 8, &len));
	if (IS_ERR(v))
		return (int)PTR_ERR(v);
	*out_value = of_read_number(v, 2);
	return 0;
}

extern "C" int of_property_read_string(const struct device_node *np, const char *propname,
				       const char **out_string)
{
	int len;
	const char *s = static_cast<const char *>(property_value(np, propname, 0, &len));
	if (IS_ERR(s))
		return (int)PTR_ERR(s);
	// The string is handed out in place, so a NUL must lie within the value. The result points
	// into the property and is not the caller's to free.
	if (!memchr(s, 0, len))
		return -EILSEQ;
	*out_string = s;
	return 0;
}

extern "C" int of_property_match_string(const struct device_node *np, const char *propname,
					const char *string)
{
	int len;
	const char *p = static_cast<const char *>(property_value(np, propname, 0, &len));
	if (IS_ERR(p))
		return (int)PTR_ERR(p);
	int i = 0;
	for (int off = 0; off < len; i++) {
		const char *e = static_cast<const char *>(memchr(p + off, 0, len - off));
		// Checked before the strcmp, which would otherwise read beyond the value.
		if (!e)
			return -EILSEQ;
		if (strcmp(p + off, string) == 0)
			return i;
		// Moves to the byte after the NUL. In "tx", "rx" the search for "rx" goes from offset 0 to
		// 3 and returns index 1.
		off = (int)(e - p) + 1;
	}
	return -ENODATA;
}

extern "C" int of_machine_is_compatible(const char *compat)
{
	return of_allnodes ? of_device_is_compatible(of_allnodes, compat) : 0;
}

/* A cell count the nearest ancestor of np gives, or the root's default. */
static int n_cells(const struct device_node *np, const char *name, int dflt)
{
	// The search starts at the parent because a node's own cell counts describe its children's
	// addresses. Ancestors that lack the property or hold less than one cell are passed over.
	for (np = np ? np->parent : nullptr; np; np = np->parent) {
		int len;
		const u32 *ip = static_cast<const u32 *>(of_get_property(np, name, &len));
		if (ip && len >= 4)
			return (int)of_read_number(ip, 1);
	}
	return dflt;
}

extern "C" int of_n_addr_cells(struct device_node *np)
{
	return n_cells(np, "#address-cells", OF_ROOT_NODE_ADDR_CELLS_DEFAULT);
}

extern "C" int of_n_size_cells(struct device_node *np)
{
	return n_cells(np, "#size-cells", OF_ROOT_NODE_SIZE_CELLS_DEFAULT);
}

/*
 * Declares the device-tree lookup calls and small inline helpers over them. The find, parent and
 * child calls yield a device_node, the property readers take that node with a property name, and
 * the match calls compare it with an of_device_id table. Numbers in raw property values are
 * big-endian cells, which of_read_number turns into host integers.
 */
#pragma once
/* The device tree as the kernel sees it after unflattening: nodes with
 * their properties, read through the OF API. The tree is built once at
 * boot (unflatten_device_tree, from the flattened blob) and is read-only;
 * node references are counted but nodes are never freed while booted. */
#include <linux/types.h>
#include <linux/errno.h>

typedef u32 phandle;

struct property {
	char *name;
	int length;
	void *value;
	struct property *next;
};

/* Two walks share these nodes: child and sibling follow the hierarchy, while allnext strings all
   nodes together. For a root with children a (holding a1) and b, allnext gives root, a, a1, b. */
struct device_node {
	const char *name;       /* "name" property, else the node name without unit address */
	const char *type;       /* "device_type", else "<NULL>" */
	u32 phandle;            /* the node's phandle, 0 when none */
	const char *full_name;  /* the node's path */
	struct property *properties;
	struct device_node *parent;
	struct device_node *child;
	struct device_node *sibling;
	struct device_node *allnext;  /* every node, in tree order */
	int refcount;
	void *data;
};

/* Tables of these are passed without a length; by OF convention an entry with all strings empty
   ends them, and without it matching would run past the array. */
struct of_device_id {
	char name[32];
	char type[32];
	char compatible[128];
	const void *data;
};

#define MAX_PHANDLE_ARGS 8
struct of_phandle_args {
	struct device_node *np;
	int args_count;
	u32 args[MAX_PHANDLE_ARGS];
};

#define OF_ROOT_NODE_ADDR_CELLS_DEFAULT 1
#define OF_ROOT_NODE_SIZE_CELLS_DEFAULT 1

#ifdef __cplusplus
extern "C" {
#endif
extern struct device_node *of_allnodes;
extern struct device_node *of_chosen;

struct device_node *of_node_get(struct device_node *node);
void of_node_put(struct device_node *node);

struct device_node *of_find_node_by_path(const char *path);
struct device_node *of_find_node_by_name(struct device_node *from, const char *name);
struct device_node *of_find_node_by_type(struct device_node *from, const char *type);
struct device_node *of_find_compatible_node(struct device_node *from, const char *type,
					    const char *compat);
struct device_node *of_find_matching_node(struct device_node *from,
					  const struct of_device_id *matches);
struct device_node *of_find_node_by_phandle(phandle handle);
struct device_node *of_get_parent(const struct device_node *node);
struct device_node *of_get_next_parent(struct device_node *node);
struct device_node *of_get_next_child(const struct device_node *node, struct device_node *prev);
struct device_node *of_get_child_by_name(const struct device_node *node, const char *name);
struct device_node *of_parse_phandle(const struct device_node *np, const char *phandle_name,
				     int index);

struct property *of_find_property(const struct device_node *np, const char *name, int *lenp);
const void *of_get_property(const struct device_node *node, const char *name, int *lenp);
int of_property_read_u32_array(const struct device_node *np, const char *propname,
			       u32 *out_values, size_t sz);
int of_property_read_u64(const struct device_node *np, const char *propname, u64 *out_value);
int of_property_read_string(const struct device_node *np, const char *propname,
			    const char **out_string);
int of_property_match_string(const struct device_node *np, const char *propname,
			     const char *string);

int of_device_is_compatible(const struct device_node *device, const char *compat);
int of_device_is_available(const struct device_node *device);
int of_machine_is_compatible(const char *compat);
const struct of_device_id *of_match_node(const struct of_device_id *matches,
					 const struct device_node *node);
int of_n_addr_cells(struct device_node *np);
int of_n_size_cells(struct device_node *np);
#ifdef __cplusplus
}
#endif

static inline int of_property_read_u32(const struct device_node *np, const char *propname,
				       u32 *out_value)
{
	return of_property_read_u32_array(np, propname, out_value, 1);
}

static inline const char *of_node_full_name(const struct device_node *np)
{
	return np ? np->full_name : "<no-node>";
}

static inline bool of_have_populated_dt(void) { return of_allnodes != NULL; }

/* A number of `size` big-endian cells. */
static inline u64 of_read_number(const u32 *cell, int size)
{
	u64 r = 0;
	/* A size of 0 gives 0. Beyond two cells the earlier ones are shifted out, leaving the low 64
	   bits. */
	while (size--) {
		const u8 *b = (const u8 *)cell++;
		/* Assembling bytes keeps the result independent of host byte order. The u32 cast stops a
		   top byte of 0x80 or more from sign-extending over the upper half. Cells 00 00 00 01 and
		   80 00 00 00 give 1, then 0x180000000. */
		r = (r << 32) | ((u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3]);
	}
	return r;
}
/* Where long is 32 bits, only the last cell survives. */
static inline unsigned long of_read_ulong(const u32 *cell, int size)
{
	return (unsigned long)of_read_number(cell, size);
}

/* Each step hands the previous child back, and of_get_next_child drops its reference while taking
   the next one's. Leaving the loop early therefore keeps a reference that the caller must release
   with of_node_put. */
#define for_each_child_of_node(parent, child) \
	for (child = of_get_next_child(parent, NULL); child != NULL; \
	     child = of_get_next_child(parent, child))
#define for_each_node_by_name(dn, name) \
	for (dn = of_find_node_by_name(NULL, name); dn; dn = of_find_node_by_name(dn, name))
#define for_each_node_by_type(dn, type) \
	for (dn = of_find_node_by_type(NULL, type); dn; dn = of_find_node_by_type(dn, type))
#define for_each_compatible_node(dn, type, compatible) \
	for (dn = of_find_compatible_node(NULL, type, compatible); dn; \
	     dn = of_find_compatible_node(dn, type, compatible))
#define for_each_matching_node(dn, matches) \
	for (dn = of_find_matching_node(NULL, matches); dn; dn = of_find_matching_node(dn, matches))

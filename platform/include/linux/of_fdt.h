#pragma once
/* The flattened device tree before it is unflattened: the early scan the
 * architecture's boot code runs over the blob the boot loader handed in.
 * A node is named by an opaque handle (unsigned long) valid for the blob
 * in initial_boot_params. */
#include <linux/types.h>
#include <linux/of.h>

#ifdef __cplusplus
extern "C" {
#endif
extern void *initial_boot_params;
extern int dt_root_addr_cells;
extern int dt_root_size_cells;

/* Calls it(node, uname, depth, data) for every node in tree order (uname is
 * the node name with its unit address, "" for the root at depth 0) until
 * it returns non-zero; returns that value, or 0. */
int of_scan_flat_dt(int (*it)(unsigned long node, const char *uname, int depth, void *data),
		    void *data);
const void *of_get_flat_dt_prop(unsigned long node, const char *name, unsigned long *size);
int of_flat_dt_is_compatible(unsigned long node, const char *name);
int of_flat_dt_match(unsigned long node, const char *const *matches);
unsigned long of_get_flat_dt_root(void);

/* The common early scans: /chosen (boot arguments into data, at most
 * COMMAND_LINE_SIZE bytes with the terminator), the root's cell sizes,
 * and memory nodes (each range to early_init_dt_add_memory_arch). */
int early_init_dt_scan_chosen(unsigned long node, const char *uname, int depth, void *data);
int early_init_dt_scan_root(unsigned long node, const char *uname, int depth, void *data);
int early_init_dt_scan_memory(unsigned long node, const char *uname, int depth, void *data);
void early_init_dt_add_memory_arch(u64 base, u64 size);
u64 dt_mem_next_cell(int s, const u32 **cellp);

/* Builds the OF tree (of_allnodes, of_chosen) from initial_boot_params. */
void unflatten_device_tree(void);
#ifdef __cplusplus
}
#endif

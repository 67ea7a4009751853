#pragma once
/* The PowerPC boot's device-tree entry points. */
#include <linux/types.h>
#include <linux/of.h>
#include <linux/of_fdt.h>
#include <asm/setup.h>

#ifdef __cplusplus
extern "C" {
#endif
/* The architecture's early scan of the flattened tree the boot loader
 * handed in: /chosen (boot arguments), root cells, memory; then the
 * command line is saved and the early parameters run. */
void early_init_devtree(void *params);
/* The architecture's /chosen scan step (boot arguments, memory limit). */
int early_init_dt_scan_chosen_ppc(unsigned long node, const char *uname, int depth, void *data);
/* The architecture's memory-node scan step. */
int early_init_dt_scan_memory_ppc(unsigned long node, const char *uname, int depth, void *data);
/* Memory the kernel must keep away from the page allocator at boot: the
 * device tree's reserve map. */
void early_reserve_mem(void);
/* "linux,memory-limit" of /chosen (0 when none). */
extern phys_addr_t memory_limit;
#ifdef __cplusplus
}
#endif

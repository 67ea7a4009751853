#pragma once
/* Addresses of device-tree nodes: "reg" entries translated through the
 * parents' "ranges" to CPU physical addresses. */
#include <linux/types.h>
#include <linux/of.h>
#include <linux/ioport.h>

#define OF_BAD_ADDR ((u64)-1)

#ifdef __cplusplus
extern "C" {
#endif
/* The CPU physical address of a bus address of the node (in the node's
 * parent's cells); OF_BAD_ADDR when a parent cannot translate it. */
u64 of_translate_address(struct device_node *np, const u32 *addr);
/* The index-th "reg" entry as a memory resource: 0, or -EINVAL. */
int of_address_to_resource(struct device_node *dev, int index, struct resource *r);
/* ioremap of the index-th "reg" entry; NULL when it has none. */
void __iomem *of_iomap(struct device_node *node, int index);
#ifdef __cplusplus
}
#endif

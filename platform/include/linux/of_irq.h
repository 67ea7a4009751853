#pragma once
/* Interrupts of device-tree nodes. */
#include <linux/of.h>
#include <linux/irqdomain.h>

#ifdef __cplusplus
extern "C" {
#endif
/* The virq of the node's index-th interrupt ("interrupts", through the
 * node's interrupt parent); 0 when it has none or it cannot be mapped. */
unsigned int irq_of_parse_and_map(struct device_node *node, int index);
struct device_node *of_irq_find_parent(struct device_node *child);
#ifdef __cplusplus
}
#endif

#pragma once
/* Platform devices made from device-tree nodes. */
#include <linux/types.h>
#include <linux/of.h>
#include <linux/platform_device.h>

#ifdef __cplusplus
extern "C" {
#endif
/* A platform device for the node (named "<address>.<node name>", or the
 * node name without an address), with its "reg" ranges as memory
 * resources and its interrupts; NULL on failure. */
struct platform_device *of_platform_device_create(struct device_node *np, const char *bus_id,
						  struct device *parent);
/* Devices for the children of root ("/" when NULL) that match: each one,
 * and, through every matching node, its children in turn. */
int of_platform_bus_probe(struct device_node *root, const struct of_device_id *matches,
			  struct device *parent);
/* The platform device made for the node, or NULL. */
struct platform_device *of_find_device_by_node(struct device_node *np);
#ifdef __cplusplus
}
#endif

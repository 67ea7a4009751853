/* Memory-accessor registry: a driver that gives byte access to a memory
 * device publishes its accessor under its device; other kernel code finds
 * it by the device's device-tree node and holds the provider's module
 * while it uses it. Process context only (a mutex guards the registry). */
#pragma once
#include <linux/memory.h>

struct device;
struct device_node;

#ifdef __cplusplus
extern "C" {
#endif
/* 0, or -ENOMEM. A device may register more than once: the newest record
 * is found first. */
int of_memory_accessor_register(struct device *dev, struct memory_accessor *macc);
/* 0; -ENODEV when the device has no record; -EBUSY while it is held. */
int of_memory_accessor_remove(struct device *dev);
/* The accessor of the device whose node this is, held until the matching
 * put; NULL when none (or the provider's module is going away). */
struct memory_accessor *of_memory_accessor_get(struct device_node *node);
/* 0; -ENODEV when no record has this node. */
int of_memory_accessor_put(struct device_node *node);
#ifdef __cplusplus
}
#endif

/*
 * Declares how platform devices and drivers are described, registered and found again from the
 * generic driver model. Both records embed their generic counterpart, and container_of leads from
 * that member back to the whole record. A device can be registered in one call, or allocated,
 * given resources and data, and then added. The inline helpers at the end are thin forms of the
 * general calls.
 */
#pragma once
/* Platform devices (/sys/devices/platform/<name>) and their drivers,
 * matched by name (or id table, or device-tree compatible). */
#include <linux/types.h>
#include <linux/device.h>
#include <linux/mod_devicetable.h>

#define PLATFORM_DEVID_NONE (-1)
#define PLATFORM_DEVID_AUTO (-2)

struct resource;
struct mfd_cell;

/* Generic code handles only the embedded dev; to_platform_device subtracts that member's offset,
   so it is valid only for a struct device that really sits inside a platform_device. */
struct platform_device {
	const char *name;
	int id;
	bool id_auto;
	struct device dev;
	/* The number of entries in the resource array below; the two must be changed together. */
	u32 num_resources;
	struct resource *resource;
	const struct platform_device_id *id_entry;
	struct mfd_cell *mfd_cell;
};

#define platform_get_device_id(pdev) ((pdev)->id_entry)
#define to_platform_device(x) container_of((x), struct platform_device, dev)

/* These callbacks take the platform device itself, while the embedded driver is the generic record
   that to_platform_driver starts from. */
struct platform_driver {
	int (*probe)(struct platform_device *);
	int (*remove)(struct platform_device *);
	void (*shutdown)(struct platform_device *);
	int (*suspend)(struct platform_device *, pm_message_t state);
	int (*resume)(struct platform_device *);
	struct device_driver driver;
	const struct platform_device_id *id_table;
};
#define to_platform_driver(drv) container_of((drv), struct platform_driver, driver)

#ifdef __cplusplus
extern "C" {
#endif
extern struct bus_type platform_bus_type;

int platform_device_register(struct platform_device *pdev);
void platform_device_unregister(struct platform_device *pdev);
int platform_add_devices(struct platform_device **devs, int num);
struct platform_device *platform_device_alloc(const char *name, int id);
int platform_device_add_resources(struct platform_device *pdev, const struct resource *res,
				  unsigned int num);
int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size);
int platform_device_add(struct platform_device *pdev);
void platform_device_del(struct platform_device *pdev);
void platform_device_put(struct platform_device *pdev);
struct platform_device *platform_device_register_resndata(struct device *parent, const char *name,
							   int id, const struct resource *res,
							   unsigned int num, const void *data,
							   size_t size);

struct resource *platform_get_resource(struct platform_device *dev, unsigned int type,
				       unsigned int num);
struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type,
					      const char *name);
int platform_get_irq(struct platform_device *dev, unsigned int num);
int platform_get_irq_byname(struct platform_device *dev, const char *name);

int __platform_driver_register(struct platform_driver *drv, struct module *owner);
void platform_driver_unregister(struct platform_driver *drv);
int platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *));
#ifdef __cplusplus
}
#endif

/* THIS_MODULE is expanded where the macro is used, so the owner is the registering module; a
   function here could not pick that up. */
#define platform_driver_register(drv) __platform_driver_register(drv, THIS_MODULE)

static inline struct platform_device *platform_device_register_simple(const char *name, int id,
								       const struct resource *res,
								       unsigned int num)
{
	/* The NULLs mean no parent and no platform data, and the size of 0 matches the missing data. */
	return platform_device_register_resndata(NULL, name, id, res, num, NULL, 0);
}
static inline struct platform_device *platform_device_register_data(struct device *parent,
								     const char *name, int id,
								     const void *data, size_t size)
{
	/* The counterpart for devices with data but no resources: NULL and 0 fill the resource pair. */
	return platform_device_register_resndata(parent, name, id, NULL, 0, data, size);
}
static inline void *platform_get_drvdata(const struct platform_device *pdev)
{
	/* The pointer is kept through the embedded device, so dev_get_drvdata on that device returns
	   the same value. */
	return dev_get_drvdata(&pdev->dev);
}
static inline void platform_set_drvdata(struct platform_device *pdev, void *data)
{
	dev_set_drvdata(&pdev->dev, data);
}

/* Supplies the register and unregister calls to module_driver, for drivers whose module entry and
   exit do nothing else. */
#define module_platform_driver(__platform_driver) \
	module_driver(__platform_driver, platform_driver_register, platform_driver_unregister)

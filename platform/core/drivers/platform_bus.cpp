// The platform bus: platform devices under /sys/devices/platform, their
// resources, and platform drivers matched by device-tree compatible, id
// table or name.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/device.h>
#include <linux/platform_device.h>
#include <linux/ioport.h>
#include <linux/of.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <asm/page.h>

#include "../fs/vfs_internal.h"

#include <atomic>
#include <cstring>

// Builds platform devices, names them and hands them to the driver core, which calls
// platform_match to pair them with drivers. A device normally goes through alloc, the resource and
// data copies, then add; del takes it off the bus and the last put frees it through
// platform_device_release. Driver registration installs small wrappers that turn the core's
// generic device callbacks into platform ones. This object is the parent of devices that name
// none, so sim_platform_bus_init has to register it before such devices are added.
struct device platform_bus;

namespace {

/* A platform device made by platform_device_alloc: it owns its name,
 * resources and platform data. */
struct platform_object {
	struct platform_device pdev;
	// The name continues past the end of the struct. The one byte declared here holds the
	// terminator, so the allocation adds just strlen: "uart" adds 4 bytes and 5 are copied.
	char name[1];
};

// Only counts up, so a number used by a deleted device is not handed out again.
std::atomic<int> auto_id{0};

// The table ends at an entry with an empty name. A hit is also stored in id_entry, so the driver's
// probe can tell which entry matched.
const struct platform_device_id *match_id(const struct platform_device_id *id,
					  struct platform_device *pdev)
{
	for (; id->name[0]; id++) {
		if (!strcmp(pdev->name, id->name)) {
			pdev->id_entry = id;
			return id;
		}
	}
	return nullptr;
}

int platform_match(struct device *dev, struct device_driver *drv)
{
	struct platform_device *pdev = to_platform_device(dev);
	struct platform_driver *pdrv = to_platform_driver(drv);
	if (drv->of_match_table && dev->of_node && of_match_node(drv->of_match_table, dev->of_node))
		return 1;
	// A driver with an id table is judged by that table alone; its own name is not tried as a
	// fallback.
	if (pdrv->id_table)
		return match_id(pdrv->id_table, pdev) != nullptr;
	return !strcmp(pdev->name, drv->name);
}

ssize_t modalias_show(struct device *dev, struct device_attribute *, char *buf)
{
	struct platform_device *pdev = to_platform_device(dev);
	return snprintf(buf, PAGE_SIZE, "platform:%s\n", pdev->name);
}

struct device_attribute platform_dev_attrs[] = {
	__ATTR(modalias, 0444, modalias_show, nullptr),
	__ATTR_NULL,
};

int platform_drv_probe(struct device *dev)
{
	struct platform_driver *drv = to_platform_driver(dev->driver);
	return drv->probe(to_platform_device(dev));
}

// Takes the place of the real probe once platform_driver_probe has finished, so devices that turn
// up later are turned away.
int platform_drv_probe_fail(struct device *)
{
	return -ENXIO;
}

int platform_drv_remove(struct device *dev)
{
	struct platform_driver *drv = to_platform_driver(dev->driver);
	return drv->remove(to_platform_device(dev));
}

void platform_drv_shutdown(struct device *dev)
{
	struct platform_driver *drv = to_platform_driver(dev->driver);
	drv->shutdown(to_platform_device(dev));
}

// Runs when the last reference is dropped. The container_of holds only for devices from
// platform_device_alloc, and resource and platform_data must be null or kmalloc memory. The name
// goes with the object itself.
void platform_device_release(struct device *dev)
{
	struct platform_object *pa = container_of(to_platform_device(dev), struct platform_object, pdev);
	kfree(pa->pdev.dev.platform_data);
	kfree(pa->pdev.resource);
	kfree(pa);
}

} // namespace

struct bus_type platform_bus_type = {
	.name = "platform",
	.dev_attrs = platform_dev_attrs,
	.match = platform_match,
};

extern "C" void sim_platform_bus_init(void)
{
	platform_bus.init_name = "platform";
	device_register(&platform_bus);
	bus_register(&platform_bus_type);
}

/* ==== devices ==== */

extern "C" struct platform_device *platform_device_alloc(const char *name, int id)
{
	size_t len = strlen(name);
	auto *pa = (struct platform_object *)kzalloc(sizeof(struct platform_object) + len, GFP_KERNEL);
	if (!pa)
		return nullptr;
	memcpy(pa->name, name, len + 1);
	pa->pdev.name = pa->name;
	pa->pdev.id = id;
	// From here the device is reference counted, so it has to be given up with platform_device_put
	// and not with a bare kfree.
	device_initialize(&pa->pdev.dev);
	pa->pdev.dev.release = platform_device_release;
	return &pa->pdev;
}

extern "C" int platform_device_add_resources(struct platform_device *pdev, const struct resource *res,
					     unsigned int num)
{
	struct resource *r = nullptr;
	if (res && num) {
		r = (struct resource *)kmalloc(sizeof(*r) * num, GFP_KERNEL);
		if (!r)
			return -ENOMEM;
		memcpy(r, res, sizeof(*r) * num);
	}
	// The old array is freed only once the copy exists, so -ENOMEM leaves the device as it was. A
	// null or zero-length request clears the resources.
	kfree(pdev->resource);
	pdev->resource = r;
	pdev->num_resources = r ? num : 0;
	return 0;
}

// Copies the block bytewise, so pointers inside it still refer to the caller's memory. As with
// resources, a failed copy keeps the old data, and null data clears it.
extern "C" int platform_device_add_data(struct platform_device *pdev, const void *data, size_t size)
{
	void *d = nullptr;
	if (data) {
		d = kmemdup(data, size, GFP_KERNEL);
		if (!d)
			return -ENOMEM;
	}
	kfree(pdev->dev.platform_data);
	pdev->dev.platform_data = d;
	return 0;
}

/* Names the resources after the device; a range that ends before it
 * starts is refused. */
static int claim_resources(struct platform_device *pdev)
{
	for (u32 i = 0; i < pdev->num_resources; i++) {
		struct resource *r = &pdev->resource[i];
		if (!r->name)
			r->name = dev_name(&pdev->dev);
		// end is inclusive, so start equal to end is a valid range of one unit.
		if (r->end < r->start) {
			dev_err(&pdev->dev, "failed to claim resource %u\n", i);
			return -EINVAL;
		}
	}
	return 0;
}

extern "C" int platform_device_add(struct platform_device *pdev)
{
	if (!pdev)
		return -EINVAL;
	vfs::core_init();
	int err;
	// Lets a forced failure be returned before the device has been changed at all.
	if (vfs::should_fail("platform_device_add", &err))
		return err;
	if (!pdev->dev.parent)
		pdev->dev.parent = &platform_bus;
	pdev->dev.bus = &platform_bus_type;
	// For a device called "foo", the NONE id gives "foo", id 2 gives "foo.2", and an automatic id
	// of 3 gives "foo.3.auto".
	switch (pdev->id) {
	case PLATFORM_DEVID_NONE:
		dev_set_name(&pdev->dev, "%s", pdev->name);
		break;
	case PLATFORM_DEVID_AUTO: {
		int id = auto_id++;
		pdev->id = id;
		pdev->id_auto = true;
		dev_set_name(&pdev->dev, "%s.%d.auto", pdev->name, id);
		break;
	}
	default:
		dev_set_name(&pdev->dev, "%s.%d", pdev->name, pdev->id);
		break;
	}
	// Has to follow the naming above, because unnamed resources borrow the pointer from dev_name.
	err = claim_resources(pdev);
	if (!err)
		err = device_add(&pdev->dev);
	// Puts the automatic marker back, so a retry draws a fresh number instead of treating the
	// failed one as fixed.
	if (err && pdev->id_auto) {
		pdev->id = PLATFORM_DEVID_AUTO;
		pdev->id_auto = false;
	}
	return err;
}

// Takes the device off the bus but keeps the caller's reference, so the structure stays valid
// until platform_device_put.
extern "C" void platform_device_del(struct platform_device *pdev)
{
	if (!pdev)
		return;
	device_del(&pdev->dev);
	if (pdev->id_auto) {
		pdev->id = PLATFORM_DEVID_AUTO;
		pdev->id_auto = false;
	}
}

extern "C" void platform_device_put(struct platform_device *pdev)
{
	if (pdev)
		put_device(&pdev->dev);
}

// Meant for a structure the caller has filled in itself; one from platform_device_alloc is already
// initialized and goes straight to platform_device_add.
extern "C" int platform_device_register(struct platform_device *pdev)
{
	device_initialize(&pdev->dev);
	return platform_device_add(pdev);
}

extern "C" void platform_device_unregister(struct platform_device *pdev)
{
	platform_device_del(pdev);
	platform_device_put(pdev);
}

extern "C" int platform_add_devices(struct platform_device **devs, int num)
{
	for (int i = 0; i < num; i++) {
		int err = platform_device_register(devs[i]);
		if (err) {
			// Starts at the entry before the failed one and goes backwards: if devs[2] fails,
			// devs[1] and then devs[0] are unregistered.
			while (--i >= 0)
				platform_device_unregister(devs[i]);
			return err;
		}
	}
	return 0;
}

extern "C" struct platform_device *platform_device_register_resndata(struct device *parent,
								     const char *name, int id,
								     const struct resource *res,
								     unsigned int num, const void *data,
								     size_t size)
{
	struct platform_device *pdev = platform_device_alloc(name, id);
	if (!pdev)
		return (struct platform_device *)ERR_PTR(-ENOMEM);
	pdev->dev.parent = parent;
	int err = platform_device_add_resources(pdev, res, num);
	if (!err)
		err = platform_device_add_data(pdev, data, size);
	if (!err)
		err = platform_device_add(pdev);
	if (err) {
		// Dropping the only reference runs the release function, which also frees whichever copies
		// were made before the failure.
		platform_device_put(pdev);
		return (struct platform_device *)ERR_PTR(err);
	}
	return pdev;
}

extern "C" struct resource *platform_get_resource(struct platform_device *dev, unsigned int type,
						  unsigned int num)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];
		// num counts only resources of the requested type, since the decrement is reached only on
		// a type match. With memory, irq, memory in the array, memory number 1 is the third entry.
		if (type == resource_type(r) && num-- == 0)
			return r;
	}
	return nullptr;
}

extern "C" struct resource *platform_get_resource_byname(struct platform_device *dev, unsigned int type,
							 const char *name)
{
	for (u32 i = 0; i < dev->num_resources; i++) {
		struct resource *r = &dev->resource[i];
		if (r->name && type == resource_type(r) && !strcmp(r->name, name))
			return r;
	}
	return nullptr;
}

// Returns the start of the num-th interrupt resource, or -ENXIO if there is none, so callers must
// test for a negative value.
extern "C" int platform_get_irq(struct platform_device *dev, unsigned int num)
{
	struct resource *r = platform_get_resource(dev, IORESOURCE_IRQ, num);
	return r ? (int)r->start : -ENXIO;
}

extern "C" int platform_get_irq_byname(struct platform_device *dev, const char *name)
{
	struct resource *r = platform_get_resource_byname(dev, IORESOURCE_IRQ, name);
	return r ? (int)r->start : -ENXIO;
}

/* ==== drivers ==== */

extern "C" int __platform_driver_register(struct platform_driver *drv, struct module *owner)
{
	vfs::core_init();
	drv->driver.owner = owner;
	drv->driver.bus = &platform_bus_type;
	// Wrappers are installed only for callbacks the driver has, because they call through the
	// pointer without testing it.
	if (drv->probe)
		drv->driver.probe = platform_drv_probe;
	if (drv->remove)
		drv->driver.remove = platform_drv_remove;
	if (drv->shutdown)
		drv->driver.shutdown = platform_drv_shutdown;
	return driver_register(&drv->driver);
}

extern "C" void platform_driver_unregister(struct platform_driver *drv)
{
	driver_unregister(&drv->driver);
}

/* Registers, binds what is present now, and refuses later bindings. */
extern "C" int platform_driver_probe(struct platform_driver *drv, int (*probe)(struct platform_device *))
{
	drv->probe = probe;
	int err = __platform_driver_register(drv, drv->driver.owner);
	if (err)
		return err;
	// Swapped after registration, which has already offered the devices present to the real probe.
	drv->driver.probe = platform_drv_probe_fail;
	// The callback accepts whatever it is given, so this finds the first bound device, if there is
	// one.
	struct device *any = driver_find_device(&drv->driver, nullptr, nullptr,
						[](struct device *, void *) { return 1; });
	put_device(any);
	if (!any) {
		// With nothing bound now and later probes refused, the driver could never be used, so it
		// is taken off again.
		platform_driver_unregister(drv);
		return -ENODEV;
	}
	return 0;
}

/*
 * Memory-accessor registry. A provider (an EEPROM driver, for example)
 * registers its accessor under its device; a holder looks it up by the
 * device's device-tree node. The first holder takes a reference on the
 * module of the device's driver, the last one gives it back, so the
 * provider cannot unload while its accessor is in use.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/slab.h>
#include <linux/device.h>
#include <linux/of.h>
#include <linux/of_memory_accessor.h>

struct of_macc_entry {
	struct list_head list;
	struct device *dev;
	struct memory_accessor *macc;
	int count;
	/* the module the first get took a reference on */
	struct module *owner;
};

static LIST_HEAD(macc_list);
static DEFINE_MUTEX(lock);

static struct of_macc_entry *find_by_dev(struct device *dev)
{
	struct of_macc_entry *e;

	list_for_each_entry(e, &macc_list, list)
		if (e->dev == dev)
			return e;
	return NULL;
}

/* a missing node matches nothing (a device without one included) */
static struct of_macc_entry *find_by_node(struct device_node *node)
{
	struct of_macc_entry *e;

	if (!node)
		return NULL;
	list_for_each_entry(e, &macc_list, list)
		if (e->dev->of_node == node)
			return e;
	return NULL;
}

int of_memory_accessor_register(struct device *dev, struct memory_accessor *macc)
{
	struct of_macc_entry *e;

	e = (struct of_macc_entry *)kzalloc(sizeof(*e), GFP_KERNEL);
	if (!e)
		return -ENOMEM;
	e->dev = dev;
	e->macc = macc;
	e->count = 0;
	mutex_lock(&lock);
	list_add(&e->list, &macc_list);
	mutex_unlock(&lock);
	return 0;
}
EXPORT_SYMBOL(of_memory_accessor_register);

int of_memory_accessor_remove(struct device *dev)
{
	struct of_macc_entry *e;
	int ret = 0;

	mutex_lock(&lock);
	e = find_by_dev(dev);
	if (!e) {
		ret = -ENODEV;
	} else if (e->count > 0) {
		ret = -EBUSY;
	} else {
		list_del(&e->list);
		kfree(e);
	}
	mutex_unlock(&lock);
	return ret;
}
EXPORT_SYMBOL(of_memory_accessor_remove);

struct memory_accessor *of_memory_accessor_get(struct device_node *node)
{
	struct memory_accessor *macc = NULL;
	struct of_macc_entry *e;

	mutex_lock(&lock);
	e = find_by_node(node);
	if (!e)
		goto out;
	if (e->count == 0) {
		struct module *owner = e->dev->driver ? e->dev->driver->owner : NULL;

		if (!try_module_get(owner)) {
			printk(KERN_INFO "Warning: module for %s not found!\n", of_node_full_name(node));
			goto out;
		}
		e->owner = owner;
	}
	e->count++;
	macc = e->macc;
out:
	mutex_unlock(&lock);
	return macc;
}
EXPORT_SYMBOL(of_memory_accessor_get);

int of_memory_accessor_put(struct device_node *node)
{
	struct of_macc_entry *e;
	int ret = 0;

	mutex_lock(&lock);
	e = find_by_node(node);
	if (!e) {
		ret = -ENODEV;
	} else if (e->count > 0 && --e->count == 0) {
		module_put(e->owner);
		e->owner = NULL;
	}
	mutex_unlock(&lock);
	return ret;
}
EXPORT_SYMBOL(of_memory_accessor_put);

/* Only a module build of the registry runs this; the image never does. */
static void __exit __attribute__((unused)) of_memory_accessor_exit(void)
{
	struct of_macc_entry *e, *n;

	mutex_lock(&lock);
	list_for_each_entry_safe(e, n, &macc_list, list) {
		if (e->count)
			module_put(e->owner);
		list_del(&e->list);
		kfree(e);
	}
	mutex_unlock(&lock);
}
module_exit(of_memory_accessor_exit);

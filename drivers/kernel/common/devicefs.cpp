/*
 * Device-file helper (see kqx_devicefs.h). Compiled into each module that
 * uses it, under the names its including source defines.
 */
#include <linux/kernel.h>
#include <linux/err.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/fs.h>

#include "kqx_devicefs.h"

#ifndef DEVICEFS_DESTROY_FN
#error "define DEVICEFS_DESTROY_FN before including devicefs.cpp"
#endif
#ifndef DEVICEFS_LOG_HEADER
#error "define DEVICEFS_LOG_HEADER before including devicefs.cpp"
#endif

#ifdef DEVICEFS_CREATE_FN
DEVICEFS_DECLARE(DEVICEFS_CREATE_FN, DEVICEFS_DESTROY_FN);

/*
 * Creates the character device, its class and its node. Returns 0, the
 * cdev_add error, or -EFAULT when the class or the node cannot be made;
 * after any failure the owner calls destroy, which releases what is held.
 */
int DEVICEFS_CREATE_FN(struct devicefs_entry *entry)
{
	struct class_ *cls;
	struct device *node;
	int ret;

	entry->cdev.ops = entry->fops;
	ret = cdev_add(&entry->cdev, entry->devt, 1);
	if (ret < 0) {
		printk("\0011%s(%s): cdev_add error %d (%s)\n", DEVICEFS_LOG_HEADER,
		       entry->name, ret, __func__);
		return ret;
	}

	cls = class_create(entry->cdev.owner, entry->name);
	if (IS_ERR_OR_NULL(cls)) {
		entry->devclass = NULL;
		printk("\0011%s(%s): class_create error %d (%s)\n", DEVICEFS_LOG_HEADER,
		       entry->name, (int)PTR_ERR(cls), __func__);
		return -EFAULT;
	}
	entry->devclass = cls;

	node = device_create(entry->devclass, NULL, entry->devt, NULL, "%s", entry->name);
	if (IS_ERR_OR_NULL(node)) {
		entry->devnode = NULL;
		printk("\0011%s(%s): create_drvdata error %d (%s)\n", DEVICEFS_LOG_HEADER,
		       entry->name, (int)PTR_ERR(node), __func__);
		return -EFAULT;
	}
	entry->devnode = node;
	return 0;
}
#else
DEVICEFS_DECLARE_DESTROY(DEVICEFS_DESTROY_FN);
#endif

/*
 * Removes the node and the class when a class is recorded, then deletes
 * the character device. The class and node are forgotten, so a second
 * destroy, or one after a failed re-create, releases nothing twice.
 */
void DEVICEFS_DESTROY_FN(struct devicefs_entry *entry)
{
	if (entry->devclass) {
		device_destroy(entry->devclass, entry->devt);
		class_destroy(entry->devclass);
		entry->devclass = NULL;
		entry->devnode = NULL;
	}
	cdev_del(&entry->cdev);
}

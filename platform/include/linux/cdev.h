#pragma once
/* Character devices: a range of device numbers bound to file operations. */
#include <linux/types.h>
#include <linux/kdev_t.h>
#include <linux/kobject.h>

struct file_operations;
struct module;
struct inode;

struct cdev {
	struct kobject kobj;
	struct module *owner;
	const struct file_operations *ops;
	struct list_head list;
	dev_t dev;
	unsigned int count;
};

#ifdef __cplusplus
extern "C" {
#endif
void cdev_init(struct cdev *cdev, const struct file_operations *fops);
struct cdev *cdev_alloc(void);
void cdev_put(struct cdev *p);
/* Binds count numbers from dev to the cdev; opens of those numbers reach
 * its operations from then on. -EBUSY when a number is already bound. */
int cdev_add(struct cdev *p, dev_t dev, unsigned count);
void cdev_del(struct cdev *p);
#ifdef __cplusplus
}
#endif

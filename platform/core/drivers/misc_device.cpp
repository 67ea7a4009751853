// Misc devices: major 10, the "misc" class (/sys/class/misc), a node per
// device, fixed minors or dynamic ones counted down from 63.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/device.h>
#include <linux/miscdevice.h>
#include <linux/module.h>
#include <linux/list.h>
#include <linux/string.h>
#include <linux/slab.h>

#include "../fs/vfs_internal.h"

#include <mutex>

namespace {

// Routes an open on the misc major to the driver that owns the minor. misc_register settles the
// minor, creates the device and links the record into misc_list; misc_open finds it there and
// swaps in the driver's own file operations, so later calls on that file bypass this layer. One
// recursive mutex guards the list and the one-time set-up.
constexpr int DYNAMIC_MINORS = 64;

std::recursive_mutex &misc_mu()
{
	static std::recursive_mutex m;
	return m;
}

LIST_HEAD(misc_list);
struct class_ *misc_class;

bool minor_in_use(int minor)
{
	for (struct list_head *p = misc_list.next; p != &misc_list; p = p->next)
		if (list_entry(p, struct miscdevice, list)->minor == minor)
			return true;
	return false;
}

int misc_open(struct inode *inode, struct file *file)
{
	int minor = (int)iminor(inode);
	const struct file_operations *new_fops = nullptr;
	struct miscdevice *c = nullptr;
	{
		std::lock_guard<std::recursive_mutex> g(misc_mu());
		for (struct list_head *p = misc_list.next; p != &misc_list; p = p->next) {
			struct miscdevice *m = list_entry(p, struct miscdevice, list);
			if (m->minor == minor) {
				c = m;
				// Taken under the lock, so the operations are pinned before a deregistration can
				// unlink the record.
				new_fops = fops_get(m->fops);
				break;
			}
		}
	}
	if (!new_fops)
		return -ENODEV;
	fops_put(file->f_op);
	file->f_op = new_fops;
	if (file->f_op->open) {
		file->private_data = c;
		return file->f_op->open(inode, file);
	}
	return 0;
}

const struct file_operations misc_fops = {
	.owner = nullptr,
	.llseek = noop_llseek,
	.open = misc_open,
};

// A zero mode or null nodename leaves the default in place; the returned name is a fresh copy for
// the caller to free.
char *misc_devnode(struct device *dev, umode_t *mode)
{
	struct miscdevice *c = (struct miscdevice *)dev_get_drvdata(dev);
	if (mode && c->mode)
		*mode = c->mode;
	if (c->nodename)
		return kstrdup(c->nodename, GFP_KERNEL);
	return nullptr;
}

/* The class and major, set up at the first registration. */
int misc_init_once()
{
	if (misc_class)
		return 0;
	struct class_ *cls = class_create(nullptr, "misc");
	if (IS_ERR(cls))
		return (int)PTR_ERR(cls);
	int err = register_chrdev(MISC_MAJOR, "misc", &misc_fops);
	if (err) {
		printk(KERN_ERR "unable to get major %d for misc devices\n", MISC_MAJOR);
		class_destroy(cls);
		return err;
	}
	cls->devnode = misc_devnode;
	// Set last, so a failed attempt leaves it null and the next registration tries the whole
	// set-up again.
	misc_class = cls;
	return 0;
}

} // namespace

extern "C" int misc_register(struct miscdevice *misc)
{
	int err;
	vfs::core_init();
	std::lock_guard<std::recursive_mutex> g(misc_mu());
	err = misc_init_once();
	if (err)
		return err;
	// Done before the failure exits, so deregistering a record that was refused sees an empty list
	// and gets -EINVAL.
	INIT_LIST_HEAD(&misc->list);
	if (vfs::should_fail("misc_register", &err))
		return err;
	bool dynamic = misc->minor == MISC_DYNAMIC_MINOR;
	if (dynamic) {
		int minor = -1;
		// Highest free minor wins: with 63 and 62 taken, the result is 61.
		for (int m = DYNAMIC_MINORS - 1; m >= 0; m--) {
			if (!minor_in_use(m)) {
				minor = m;
				break;
			}
		}
		if (minor < 0)
			return -EBUSY;
		misc->minor = minor;
	} else if (misc->minor < 0 || misc->minor > (int)MINORMASK || minor_in_use(misc->minor)) {
		return misc->minor < 0 || misc->minor > (int)MINORMASK ? -EINVAL : -EBUSY;
	}
	dev_t dev = MKDEV(MISC_MAJOR, misc->minor);
	misc->this_device = device_create(misc_class, misc->parent, dev, misc, "%s", misc->name);
	if (IS_ERR(misc->this_device)) {
		err = (int)PTR_ERR(misc->this_device);
		misc->this_device = nullptr;
		// Puts the dynamic marker back, so a retry picks a minor afresh instead of insisting on
		// this one.
		if (dynamic)
			misc->minor = MISC_DYNAMIC_MINOR;
		return err;
	}
	list_add(&misc->list, &misc_list);
	return 0;
}

extern "C" int misc_deregister(struct miscdevice *misc)
{
	std::lock_guard<std::recursive_mutex> g(misc_mu());
	if (WARN_ON(!misc->list.next || list_empty(&misc->list)))
		return -EINVAL;
	list_del(&misc->list);
	// Makes a second deregistration hit the list_empty check above.
	INIT_LIST_HEAD(&misc->list);
	device_destroy(misc_class, MKDEV(MISC_MAJOR, misc->minor));
	misc->this_device = nullptr;
	return 0;
}

/*
 * Provides character-device entries by slot: loading reserves a range of device numbers, and
 * callers then create, fetch or destroy the entry of a slot, whose index is also its minor number.
 * All entries share one set of file operations, which read a fixed text. Creation takes its major
 * number from the reserved range, so it needs a successful load first.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/kdev_t.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "kqx_log.h"
#include "testmod.h"

static dev_t testmod_base;
static struct devicefs_entry testmod_entries[TESTMOD_ENTRIES];

static ssize_t testmod_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	static const char text[] = "testmod\n";
	(void)file;
	if (*ppos >= (loff_t)sizeof(text) - 1)
		return 0;
	// The text is 8 bytes without its terminator: at offset 5, a request for 100 bytes copies 3.
	if (count > sizeof(text) - 1 - *ppos)
		count = sizeof(text) - 1 - *ppos;
	if (copy_to_user(buf, text + *ppos, count))
		return -EFAULT;
	*ppos += count;
	return count;
}

static const struct file_operations testmod_fops = {
	.owner = THIS_MODULE,
	.read = testmod_read,
};

int testmod_create(int slot, const char *name)
{
	struct devicefs_entry *e;

	if (slot < 0 || slot >= TESTMOD_ENTRIES)
		return -EINVAL;
	e = &testmod_entries[slot];
	// At most nine characters of the name are kept, plus the terminator.
	snprintf(e->name, 10, "%s", name);
	e->devt = MKDEV(MAJOR(testmod_base), slot);
	e->fops = &testmod_fops;
	cdev_init(&e->cdev, e->fops);
	e->cdev.owner = THIS_MODULE;
	return fpga_create_devicefs(e);
}

void testmod_destroy(int slot)
{
	fpga_destroy_devicefs(&testmod_entries[slot]);
}

struct devicefs_entry *testmod_entry(int slot)
{
	return &testmod_entries[slot];
}

unsigned int testmod_major(void)
{
	return MAJOR(testmod_base);
}

void testmod_log_main(void)
{
	KQX_ERR("main error\n");
	KQX_NOTICE("main notice\n");
	KQX_TRACE("main trace\n");
}

static int __init testmod_init(void)
{
	int ret;

	cpld_sysctl_register();
	ret = alloc_chrdev_region(&testmod_base, 0, TESTMOD_ENTRIES, "testmod");
	if (ret) {
		cpld_sysctl_unregister();
		return ret;
	}
	return 0;
}

static void __exit testmod_exit(void)
{
	unregister_chrdev_region(testmod_base, TESTMOD_ENTRIES);
	cpld_sysctl_unregister();
}

module_init(testmod_init);
module_exit(testmod_exit);
MODULE_LICENSE("GPL");

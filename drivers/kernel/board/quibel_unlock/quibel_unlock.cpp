/*
 * quibel_unlock: lets the upgrade tool lift the write protection of the
 * flash partition holding the boot monitor image. Writing 1 to
 * /proc/quibl_unlock unlocks the whole "Upgrade Boot Rom" partition.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/err.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/uaccess.h>
#include <linux/mtd/mtd.h>

// Loading looks the partition up by name, keeps the reference it gets and then creates the proc
// file. A write is parsed as a short number, and only the value 1 leads to an unlock, over the
// partition's full size. Unloading removes the file before it drops the partition, so that no
// write can meet a null pointer. A global left null marks a step that did not succeed, and unload
// skips it.
#define QUIBL_PARTITION "Upgrade Boot Rom"
#define QUIBL_PROC "quibl_unlock"

static struct mtd_info *upgrade_quibl_mtd;
static struct proc_dir_entry *quibl_proc;

static ssize_t quiblunlock_write(struct file *file, const char __user *buffer, size_t count,
				 loff_t *pos)
{
	char buf[4] = {0};
	unsigned long val;
	int err;

	(void)file;
	(void)pos;
	// Three bytes leave room for the terminator in buf: "0x1" fits, but "0x1" with a newline is
	// refused.
	if (count > 3) {
		printk(KERN_ERR "Input either 1 or 0");
		return -EINVAL;
	}
	if (copy_from_user(buf, buffer, count)) {
		printk(KERN_ERR "Copy from user failed");
		return -EINVAL;
	}
	buf[count] = '\0';
	if (kstrtoul(buf, 0, &val)) {
		printk(KERN_ERR "kstrtoul failed\n");
		return -EINVAL;
	}
	if (val == 1) {
		err = mtd_unlock(upgrade_quibl_mtd, 0, upgrade_quibl_mtd->size);
		if (err) {
			printk(KERN_ALERT "%s: unlock failed, writes may not work\n",
			       upgrade_quibl_mtd->name);
			return -EFAULT;
		}
	}
	return count;
}

static const struct file_operations quiblunlock_fops = {
	.owner = THIS_MODULE,
	.write = quiblunlock_write,
};

static int quibel_unlock_init(void)
{
	struct mtd_info *mtd = get_mtd_device_nm(QUIBL_PARTITION);

	if (IS_ERR(mtd)) {
		printk(KERN_ERR "Fail to get info of upgrade quibel partition");
		// Loading still succeeds, without a proc file; both globals stay null and unload has
		// nothing to do.
		return 0;
	}
	upgrade_quibl_mtd = mtd;
	quibl_proc = proc_create(QUIBL_PROC, 0, NULL, &quiblunlock_fops);
	if (!quibl_proc)
		printk(KERN_ERR "Fail to create proc entry for quibel unlock\n");
	return 0;
}

static void quibel_unlock_exit(void)
{
	if (quibl_proc) {
		remove_proc_entry(QUIBL_PROC, NULL);
		quibl_proc = NULL;
	}
	if (upgrade_quibl_mtd) {
		put_mtd_device(upgrade_quibl_mtd);
		upgrade_quibl_mtd = NULL;
	}
}

module_init(quibel_unlock_init);
module_exit(quibel_unlock_exit);

MODULE_LICENSE("GPL");
MODULE_VERSION("1.0");
MODULE_DESCRIPTION("Strovan Quibel Unlock Driver");

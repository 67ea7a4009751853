// A module with a misc device, a /proc file, a sysctl entry and
// parameters of each visibility, for the file room's tests.
#include <linux/module.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/sysctl.h>
#include <linux/uaccess.h>

extern "C" int vfsmod_level;
// One int seen three ways: as the parameter level, as the sysctl entry level and in the text read
// from the device. A write through either of the first two shows in the others.
int vfsmod_level = 3;
module_param_named(level, vfsmod_level, int, 0644);
static int hidden = 5;
// Mode 0 gives the parameter no sysfs file; its value can still be read through the /proc file.
module_param(hidden, int, 0);
static int fixed = 9;
module_param(fixed, int, 0444);

extern "C" int vfsmod_opens;
extern "C" int vfsmod_releases;
int vfsmod_opens;
int vfsmod_releases;

static int vfsmod_open(struct inode *, struct file *)
{
	vfsmod_opens++;
	return 0;
}

static int vfsmod_release(struct inode *, struct file *)
{
	vfsmod_releases++;
	return 0;
}

static ssize_t vfsmod_read(struct file *, char __user *buf, size_t count, loff_t *ppos)
{
	char text[16];
	// The text is rebuilt on each read. scnprintf returns the bytes really stored, so n stays
	// within text, and *ppos makes a read past the end return 0.
	int n = scnprintf(text, sizeof(text), "level=%d\n", vfsmod_level);
	return simple_read_from_buffer(buf, count, ppos, text, n);
}

static const struct file_operations vfsmod_fops = {
	.owner = THIS_MODULE,
	.read = vfsmod_read,
	.open = vfsmod_open,
	.release = vfsmod_release,
};

static struct miscdevice vfsmod_misc = {
	.minor = MISC_DYNAMIC_MINOR,
	.name = "vfsmod",
	.fops = &vfsmod_fops,
};

static int vfsmod_show(struct seq_file *m, void *)
{
	seq_printf(m, "hidden=%d\n", hidden);
	return 0;
}

static int vfsmod_proc_open(struct inode *inode, struct file *file)
{
	// single_open allocates the sequence state, which single_release in the operations below
	// frees.
	return single_open(file, vfsmod_show, PDE_DATA(inode));
}

static const struct file_operations vfsmod_proc_fops = {
	.owner = THIS_MODULE,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = vfsmod_proc_open,
	.release = single_release,
};

static struct ctl_table vfsmod_table[] = {
	{
		.procname = "level",
		.data = &vfsmod_level,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = proc_dointvec,
	},
	{}
};
// The directory level, giving the path vfsmod/level. An empty entry ends each table.
static struct ctl_table vfsmod_root[] = {
	{
		.procname = "vfsmod",
		.mode = 0555,
		.child = vfsmod_table,
	},
	{}
};
static struct ctl_table_header *vfsmod_sysctl;

static int __init vfsmod_init(void)
{
	int err = misc_register(&vfsmod_misc);
	if (err)
		return err;
	if (!proc_create("vfsmod", 0444, NULL, &vfsmod_proc_fops)) {
		// A failed init gets no exit call, so the device registered above has to be taken back
		// here.
		misc_deregister(&vfsmod_misc);
		return -ENOMEM;
	}
	vfsmod_sysctl = register_sysctl_table(vfsmod_root);
	return 0;
}

static void __exit vfsmod_exit(void)
{
	// Undoes init in reverse order.
	unregister_sysctl_table(vfsmod_sysctl);
	remove_proc_entry("vfsmod", NULL);
	misc_deregister(&vfsmod_misc);
}

module_init(vfsmod_init);
module_exit(vfsmod_exit);

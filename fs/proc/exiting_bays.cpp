// /proc/exiting_bays: which bays are exiting, as the system page records it.
#include <linux/syspage.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/uaccess.h>

static ssize_t proc_read_exiting_bays(struct file *file, char __user *buf,
				      size_t count, loff_t *ppos)
{
	char kbuf[21];
	int len;

	if (!syspage_kaddr)
		return -EFAULT;
	// The value prints as at most ten digits, a newline and a NUL, so kbuf cannot truncate it; a
	// field of 3 reads as "3\n".
	len = scnprintf(kbuf, sizeof(kbuf), "%u\n", (unsigned int)READ_ONCE(syspage_kaddr->exiting_bays));
	return simple_read_from_buffer(buf, count, ppos, kbuf, len);
}

/* "0x81\n" marks bay 0 exiting, "0x82" bay 1, "0x83" both; 1, 2 and 3
 * clear the same bits. */
static ssize_t proc_write_exiting_bays(struct file *file, const char __user *buf,
				       size_t count, loff_t *ppos)
{
	char kbuf[21];
	char *end;
	long value;
	int ret;

	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	if (!syspage_kaddr)
		return -EFAULT;
	// At most 20 bytes are copied in, so the zeroed last byte keeps the text terminated for
	// simple_strtol.
	memset(kbuf, 0, sizeof(kbuf));
	if (count > sizeof(kbuf) - 1)
		count = sizeof(kbuf) - 1;
	if (copy_from_user(kbuf, buf, count))
		return -EFAULT;
	value = simple_strtol(kbuf, &end, 0);
	// A trailing newline counts as consumed: "0x81\n" gives the value 129 and a return of 5, the
	// whole write.
	if (*end == '\n')
		end++;
	ret = syspage_set_exiting_bays((unsigned int)value);
	if (ret)
		return ret;
	if (end == kbuf)
		return -EIO;
	return end - kbuf;
}

static const struct file_operations proc_exiting_bays_operations = {
	.read	= proc_read_exiting_bays,
	.write	= proc_write_exiting_bays,
};

int proc_exiting_bays_init(void)
{
	static struct proc_dir_entry *entry;

	// A repeated call succeeds without a second entry; after a failed creation entry stays NULL,
	// so a later call tries again.
	if (entry)
		return 0;
	entry = proc_create("exiting_bays", 0644, NULL, &proc_exiting_bays_operations);
	return entry ? 0 : -ENOMEM;
}

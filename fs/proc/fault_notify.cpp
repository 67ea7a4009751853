// /proc/<pid>/fault_notify and /proc/<pid>/times: the fault-notification
// byte and the user and system times (jiffies) of a process's main thread.
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/capability.h>
#include <linux/uaccess.h>
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/string.h>

#define PROC_NUMBUF 13

static ssize_t fault_notify_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	char buffer[21];
	size_t len;

	if (!task)
		return -ESRCH;
	len = snprintf(buffer, sizeof(buffer), "%u\n", (unsigned int)task->fault_notify);
	put_task_struct(task);
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static ssize_t fault_notify_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task;
	char buffer[PROC_NUMBUF];
	char *end;
	long val;

	(void)ppos;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	memset(buffer, 0, sizeof(buffer));
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	val = simple_strtol(buffer, &end, 0);
	if (*end == '\n')
		end++;
	task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	task->fault_notify = (u8)(val & 0xff);
	put_task_struct(task);
	if (end - buffer == 0)
		return -EIO;
	return end - buffer;
}

static const struct file_operations proc_fault_notify_operations = {
	.read = fault_notify_read,
	.write = fault_notify_write,
};

static ssize_t times_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task = get_proc_task(file_inode(file));
	char buffer[50];
	size_t len;

	if (!task)
		return -ESRCH;
	len = snprintf(buffer, sizeof(buffer), "%llu %llu", (unsigned long long)task->utime,
		       (unsigned long long)task->stime);
	put_task_struct(task);
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

/* one "%lli": blanks, a sign, a number with automatic base */
static int scan_lli(const char **pp, long long *out)
{
	const char *p = *pp;
	char *end;
	int neg = 0;

	while (*p == ' ' || *p == '\t' || *p == '\n')
		p++;
	if (*p == '-' || *p == '+')
		neg = *p++ == '-';
	if (!((*p >= '0' && *p <= '9')))
		return 0;
	*out = (long long)simple_strtoull(p, &end, 0);
	if (neg)
		*out = -*out;
	*pp = end;
	return 1;
}

static ssize_t times_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task;
	char buffer[PROC_NUMBUF];
	const char *p = buffer;
	long long ut = 0, st = 0;
	int n;

	(void)ppos;
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	memset(buffer, 0, sizeof(buffer));
	if (count > sizeof(buffer) - 1)
		count = sizeof(buffer) - 1;
	if (copy_from_user(buffer, buf, count))
		return -EFAULT;
	n = scan_lli(&p, &ut);
	if (n)
		n += scan_lli(&p, &st);
	if (n < 1)
		return -EIO;
	task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	task->utime = (u32)ut;
	if (n == 2)
		task->stime = (u32)st;
	put_task_struct(task);
	return count;
}

static const struct file_operations proc_times_operations = {
	.read = times_read,
	.write = times_write,
};

/* Entries of the per-process directory's table (tgid_base_stuff), right
 * after "pagemap" and before "wchan". */
static void __attribute__((constructor)) proc_fault_notify_entries(void)
{
	sim_proc_pid_entry_add_after("fault_notify", S_IFREG | 0600, &proc_fault_notify_operations, "pagemap");
	sim_proc_pid_entry_add_after("times", S_IFREG | 0600, &proc_times_operations, "fault_notify");
}

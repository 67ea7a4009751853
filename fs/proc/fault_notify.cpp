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

// Twelve characters of text and the terminating NUL.
#define PROC_NUMBUF 13

/* A privileged writer's number text, at most PROC_NUMBUF - 1 bytes of it
 * (count is cut to what was taken), NUL-terminated in buffer. */
static int proc_number_from_user(char *buffer, const char __user *buf, size_t *count)
{
	if (!capable(CAP_SYS_ADMIN))
		return -EPERM;
	// Zeroing the whole buffer first, then copying at most 12 bytes, is what guarantees the NUL. A
	// 20-byte write is cut to 12 through *count, and callers must parse and report against that
	// cut value.
	memset(buffer, 0, PROC_NUMBUF);
	if (*count > PROC_NUMBUF - 1)
		*count = PROC_NUMBUF - 1;
	if (copy_from_user(buffer, buf, *count))
		return -EFAULT;
	return 0;
}

/* Reads the text that show makes of the file's process. */
static ssize_t proc_task_read(struct file *file, char __user *buf, size_t count, loff_t *ppos,
			      size_t (*show)(struct task_struct *task, char *buffer, size_t size))
{
	// get_proc_task takes a reference on the task, or gives NULL once the process is gone, which
	// the reader sees as -ESRCH.
	struct task_struct *task = get_proc_task(file_inode(file));
	char buffer[50];
	size_t len;

	if (!task)
		return -ESRCH;
	// The text is made into the local buffer while the reference is held, so the task can be
	// released before the copy to user memory. The show function has to fit its text in 50 bytes,
	// because its return value is used as the length to copy.
	len = show(task, buffer, sizeof(buffer));
	put_task_struct(task);
	return simple_read_from_buffer(buf, count, ppos, buffer, len);
}

static size_t fault_notify_show(struct task_struct *task, char *buffer, size_t size)
{
	return snprintf(buffer, size, "%u\n", (unsigned int)task->fault_notify);
}

static ssize_t fault_notify_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return proc_task_read(file, buf, count, ppos, fault_notify_show);
}

static ssize_t fault_notify_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	struct task_struct *task;
	char buffer[PROC_NUMBUF];
	char *end;
	long val;
	int err;

	(void)ppos;
	err = proc_number_from_user(buffer, buf, &count);
	if (err)
		return err;
	// Base 0 accepts decimal, 0x hexadecimal and leading-zero octal, so "0x10" and "16" store the
	// same byte.
	val = simple_strtol(buffer, &end, 0);
	if (*end == '\n')
		end++;
	task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	// Only the low eight bits are kept: 256 stores 0 and -1 stores 255.
	task->fault_notify = (u8)(val & 0xff);
	put_task_struct(task);
	if (end - buffer == 0)
		return -EIO;
	// The return value is what was parsed, newline included, not what was offered: "5\n" returns
	// 2, while "5abc" returns 1.
	return end - buffer;
}

static const struct file_operations proc_fault_notify_operations = {
	.read = fault_notify_read,
	.write = fault_notify_write,
};

static size_t times_show(struct task_struct *task, char *buffer, size_t size)
{
	// Two 64-bit decimals and the space take at most 41 characters, which fits the caller's
	// 50-byte buffer. There is no newline, unlike fault_notify.
	return snprintf(buffer, size, "%llu %llu", (unsigned long long)task->utime,
			(unsigned long long)task->stime);
}

static ssize_t times_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return proc_task_read(file, buf, count, ppos, times_show);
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
	// Without a digit here the scan fails and leaves both *pp and *out as they were, so the
	// caller's defaults stand. On success *pp moves past the number, which lets a second call go
	// on from there.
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
	int n, err;

	(void)ppos;
	err = proc_number_from_user(buffer, buf, &count);
	if (err)
		return err;
	// The second number is scanned only if the first was found, so n tells how many leading values
	// are valid. "100 20" gives 2, "100" gives 1 and "abc" gives 0, which is refused before the
	// task is looked up.
	n = scan_lli(&p, &ut);
	if (n)
		n += scan_lli(&p, &st);
	if (n < 1)
		return -EIO;
	task = get_proc_task(file_inode(file));
	if (!task)
		return -ESRCH;
	// Each value is cut to 32 bits, so -1 becomes 4294967295. With a single number the system time
	// keeps its old value.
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
	// This entry is anchored on "fault_notify", so it must be added after the call above.
	sim_proc_pid_entry_add_after("times", S_IFREG | 0600, &proc_times_operations, "fault_notify");
}

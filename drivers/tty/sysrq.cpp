// The magic SysRq key's start-up (sysrq_init): /proc/sysrq-trigger, then
// the board's /proc/sysrq-crash, then the key handler. A write to
// /proc/sysrq-crash stores its text as the crash reason and crashes the
// kernel at once, so that the crash-capture kernel takes over.
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/uaccess.h>
#include <linux/string.h>
#include <linux/input.h>
#include <linux/sysrq.h>
#include <asm/barrier.h>

#define SYSRQ_CRASH_BUF_LEN 1024

/* The last crash reason; read back by nobody but the dump of memory. */
char sysrq_crash_buf[SYSRQ_CRASH_BUF_LEN];

extern "C" int sysrq_init(void);

static ssize_t write_sysrq_trigger(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	(void)file;
	(void)ppos;
	if (count) {
		char c;
		if (get_user(c, buf))
			return -EFAULT;
		__handle_sysrq(c, false);
	}
	return count;
}

static const struct file_operations proc_sysrq_trigger_operations = {
	.llseek = noop_llseek,
	.write = write_sysrq_trigger,
};

static ssize_t write_sysrq_crash(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	size_t n = count < SYSRQ_CRASH_BUF_LEN ? count : SYSRQ_CRASH_BUF_LEN;

	(void)file;
	(void)ppos;
	if (n == 0)
		strlcpy(sysrq_crash_buf, "Unknown Crash Request", SYSRQ_CRASH_BUF_LEN);
	else if (copy_from_user(sysrq_crash_buf, buf, n))
		strlcpy(sysrq_crash_buf, "Unable to copy data from user", SYSRQ_CRASH_BUF_LEN);
	sysrq_crash_buf[SYSRQ_CRASH_BUF_LEN - 1] = '\0';

	panic_on_oops = 1;
	smp_mb();
	/* the oops of a store through a null pointer, as SysRq 'c' makes */
	sim_kernel_null_store();
	return count;
}

static const struct file_operations proc_sysrq_crash_operations = {
	.write = write_sysrq_crash,
};

static void sysrq_init_procfs(void)
{
	if (!proc_create("sysrq-trigger", S_IWUSR, NULL, &proc_sysrq_trigger_operations))
		pr_err("sysrq: Failed to register proc interface\n");
	if (!proc_create("sysrq-crash", S_IWUSR, NULL, &proc_sysrq_crash_operations))
		pr_err("sysrq: Failed to register proc interface\n");
}

static struct input_handler sysrq_handler = {
	.name = "sysrq",
	.next = NULL,
};

int sysrq_init(void)
{
	sysrq_init_procfs();
	if (sysrq_on())
		input_register_handler(&sysrq_handler);
	return 0;
}
device_initcall(sysrq_init);

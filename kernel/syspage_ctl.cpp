// Handles on the system page for the platform OS's processes: the prctl
// options, the vm sysctl entries and the exiting-bays setter.
#include <linux/syspage.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/mutex.h>
#include <linux/sched.h>
#include <linux/sysctl.h>
#include <linux/uaccess.h>
#include <linux/init.h>

#define PR_START_EXPORT_TASK_USTIME	17
#define PR_GET_SYSPAGE_UADDR		101
#define PR_GET_SYSPAGE_TZ_STRING	102
#define PR_SET_SYSPAGE_TZ_STRING	103
#define PR_GET_SYSPAGE_LOG_LEVEL	104
#define PR_SET_SYSPAGE_LOG_LEVEL	105
#define PR_GET_SYSPAGE_CHASSIS_TYPE	106
#define PR_SET_SYSPAGE_CHASSIS_TYPE	107

/* ---- exiting bays ---- */

int syspage_set_exiting_bays(unsigned int value)
{
	struct syspage *sp = syspage_kaddr;
	int ret;

	ret = mutex_lock_interruptible(&syspage_exiting_bays_mutex);
	if (ret) {
		pr_err("Process %d, %s: couldn't lock syspage mutex %s, ret %d\n",
		       current->pid, current->comm, "set_syspage_exiting_bays", ret);
		return -EINTR;
	}
	if (sp) {
		if (value & 0x80)
			sp->exiting_bays |= (u8)(value & 3);
		else
			sp->exiting_bays &= (u8)~(value & 3);
	}
	mutex_unlock(&syspage_exiting_bays_mutex);
	return 0;
}

void set_syspage_exiting_bays(unsigned int value)
{
	(void)syspage_set_exiting_bays(value);
}

/* ---- prctl ---- */

/* Cases of sys_prctl's option switch, reached after the security module's
 * hook declined. *handled is 0 for options that are not ours. */
long syspage_prctl(int option, unsigned long arg2, int *handled)
{
	struct syspage *sp;
	void __user *uptr = (void __user *)arg2;

	*handled = 1;
	switch (option) {
	case PR_START_EXPORT_TASK_USTIME:
		if (!vexmor_capable(VEXMOR_CAP_SYSPAGE))
			return -EPERM;
		return start_export_task_ustime();
	case PR_GET_SYSPAGE_UADDR: {
		/* 64-bit big-endian user address of the page. */
		static const u8 uaddr_be[8] = {
			0, 0, 0, 0,
			(u8)(SYSPAGE_UADDR >> 24), (u8)(SYSPAGE_UADDR >> 16),
			(u8)(SYSPAGE_UADDR >> 8), (u8)SYSPAGE_UADDR,
		};
		if (!vexmor_capable(VEXMOR_CAP_SYSPAGE))
			return -EPERM;
		if (copy_to_user(uptr, uaddr_be, sizeof(uaddr_be)))
			return -EFAULT;
		return 0;
	}
	case PR_GET_SYSPAGE_TZ_STRING:
	case PR_SET_SYSPAGE_TZ_STRING:
	case PR_GET_SYSPAGE_LOG_LEVEL:
	case PR_SET_SYSPAGE_LOG_LEVEL:
	case PR_GET_SYSPAGE_CHASSIS_TYPE:
	case PR_SET_SYSPAGE_CHASSIS_TYPE:
		break;
	default:
		*handled = 0;
		return -EINVAL;
	}

	if (!vexmor_capable(VEXMOR_CAP_SYSPAGE))
		return -EPERM;
	sp = syspage_kaddr;
	if (!sp)
		return -EFAULT;
	switch (option) {
	case PR_GET_SYSPAGE_TZ_STRING:
		return copy_to_user(uptr, sp->tz_string, SYSPAGE_TZ_LEN) ? -EFAULT : 0;
	case PR_SET_SYSPAGE_TZ_STRING:
		/* The bytes as they are: no NUL added or required. */
		return copy_from_user(sp->tz_string, uptr, SYSPAGE_TZ_LEN) ? -EFAULT : 0;
	case PR_GET_SYSPAGE_LOG_LEVEL:
		return copy_to_user(uptr, &sp->log_level, 1) ? -EFAULT : 0;
	case PR_SET_SYSPAGE_LOG_LEVEL:
		WRITE_ONCE(sp->log_level, (u8)arg2);
		return 0;
	case PR_GET_SYSPAGE_CHASSIS_TYPE:
		return copy_to_user(uptr, &sp->chassis_type, 1) ? -EFAULT : 0;
	default: /* PR_SET_SYSPAGE_CHASSIS_TYPE */
		WRITE_ONCE(sp->chassis_type, (u8)arg2);
		return 0;
	}
}

/* ---- vm sysctl entries ---- */

/* Mirrors of page fields behind the entries; the page is the authority.
 * The time-zone mirror keeps a NUL after the page's 200 bytes. */
static unsigned long syspage_uaddr[2];
static char syspage_tz_string[SYSPAGE_TZ_LEN + 1];
static int syspage_log_level;
static int syspage_chassis_type;

static int proc_doulongvec_syspage_uaddr(struct ctl_table *table, int write,
					 void __user *buffer, size_t *lenp, loff_t *ppos)
{
	/* High and low halves of the 64-bit address prctl gives. */
	syspage_uaddr[0] = 0;
	syspage_uaddr[1] = SYSPAGE_UADDR;
	return proc_doulongvec_minmax(table, write, buffer, lenp, ppos);
}

/* A write starts from the page's current text, so a refused or empty write
 * leaves the page as it was; only a successful write reaches the page. */
static int proc_dostring_tz(struct ctl_table *table, int write,
			    void __user *buffer, size_t *lenp, loff_t *ppos)
{
	struct syspage *sp = syspage_kaddr;
	int ret;

	if (!sp)
		return -EFAULT;
	memcpy(syspage_tz_string, sp->tz_string, SYSPAGE_TZ_LEN);
	syspage_tz_string[SYSPAGE_TZ_LEN] = '\0';
	ret = proc_dostring(table, write, buffer, lenp, ppos);
	if (write && ret == 0)
		memcpy(sp->tz_string, syspage_tz_string, SYSPAGE_TZ_LEN);
	return ret;
}

static int proc_syspage_byte(u8 *field, struct ctl_table *table, int write,
			     void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int *mirror = (int *)table->data;
	int ret;

	*mirror = READ_ONCE(*field);
	ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (write && ret == 0)
		WRITE_ONCE(*field, (u8)*mirror);
	return ret;
}

static int proc_log_level(struct ctl_table *table, int write,
			  void __user *buffer, size_t *lenp, loff_t *ppos)
{
	if (!syspage_kaddr)
		return -EFAULT;
	return proc_syspage_byte(&syspage_kaddr->log_level, table, write, buffer, lenp, ppos);
}

static int proc_chassis_type(struct ctl_table *table, int write,
			     void __user *buffer, size_t *lenp, loff_t *ppos)
{
	if (!syspage_kaddr)
		return -EFAULT;
	return proc_syspage_byte(&syspage_kaddr->chassis_type, table, write, buffer, lenp, ppos);
}

static struct ctl_table syspage_vm_table[] = {
	{
		.procname	= "syspage_uaddr",
		.data		= syspage_uaddr,
		.maxlen		= sizeof(syspage_uaddr),
		.mode		= 0444,
		.proc_handler	= proc_doulongvec_syspage_uaddr,
	},
	{
		.procname	= "syspage_tz_string",
		.data		= syspage_tz_string,
		.maxlen		= SYSPAGE_TZ_LEN,
		.mode		= 0644,
		.proc_handler	= proc_dostring_tz,
	},
	{
		.procname	= "syspage_log_level",
		.data		= &syspage_log_level,
		.maxlen		= sizeof(int),
		.mode		= 0644,
		.proc_handler	= proc_log_level,
	},
	{
		.procname	= "syspage_chassis_type",
		.data		= &syspage_chassis_type,
		.maxlen		= sizeof(int),
		.mode		= 0644,
		.proc_handler	= proc_chassis_type,
	},
	{}
};

static struct ctl_table_header *syspage_vm_header;

int syspage_controls_init(void)
{
	int ret;

	if (!syspage_vm_header) {
		syspage_vm_header = register_sysctl("vm", syspage_vm_table);
		if (!syspage_vm_header)
			return -ENOMEM;
	}
	ret = proc_exiting_bays_init();
	return ret;
}

/* The vm entries and /proc/exiting_bays exist before the first user
 * process. */
fs_initcall(syspage_controls_init);

// The system page's changes inside the platform's process paths: fork
// clears the task slot, exec maps the page; the prctl cases, system call
// 224 and the numeric sysctl names. (The tick and exit call
// syspage_update_uptime, syspage_update_task_times and
// stop_export_task_ustime themselves.)
#include <linux/syspage.h>
#include <linux/sched.h>
#include <sim/task_hooks.h>
#include <sim/sysctl_binary.h>
#include <linux/sysctl.h>

#define __NR_msa 224

static void syspage_copy_process(struct task_struct *p, unsigned long clone_flags)
{
	(void)clone_flags;
	/* A child never inherits its parent's slot. */
	p->ustime_index = 0;
}

static long syspage_prctl_case(int option, unsigned long arg2, unsigned long arg3,
			       unsigned long arg4, unsigned long arg5, int *handled)
{
	(void)arg3;
	(void)arg4;
	(void)arg5;
	return syspage_prctl(option, arg2, handled);
}

static long sys_msa_entry(unsigned long, unsigned long, unsigned long,
			  unsigned long, unsigned long, unsigned long)
{
	return sys_msa();
}

static struct sim_task_hooks syspage_task_hooks = {
	.copy_process		= syspage_copy_process,
	.setup_arg_pages_exit	= syspage_setup_arg_pages_exit,
	.prctl			= syspage_prctl_case,
	.next			= NULL,
};

/* Numeric names of the vm entries for the old sysctl call. */
static const struct bin_sysctl_row syspage_bin_vm_rows[] = {
	{ 50, "syspage_uaddr", BIN_SYSCTL_ULONG },
	{ 51, "syspage_tz_string", BIN_SYSCTL_STR },
	{ 52, "syspage_log_level", BIN_SYSCTL_INT },
	{ 53, "syspage_chassis_type", BIN_SYSCTL_INT },
	{ 0, NULL, 0 }
};

static void __attribute__((constructor)) syspage_hooks_register(void)
{
	sim_register_bin_sysctl(CTL_VM, "vm", syspage_bin_vm_rows);
	sim_register_task_hooks(&syspage_task_hooks);
	sim_register_syscall(__NR_msa, sys_msa_entry, "msa");
}

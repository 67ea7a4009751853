// Fault notification: a parent that asked for it (prctl 18, or its
// /proc/<pid>/fault_notify byte) gets SIGUSR1 when a privileged child dies
// of a fatal signal, before the child's core dump and group exit.
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/rcupdate.h>
#include <linux/cred.h>
#include <linux/vexmorabicheck.h>
#include <sim/task_hooks.h>

#define PR_SET_FAULT_NOTIFY	18

extern "C" void fault_notify_fatal_signal(int signr, siginfo_t *info);

/* get_signal_to_deliver, on the fatal path right after PF_SIGNALED */
void fault_notify_fatal_signal(int signr, siginfo_t *info)
{
	struct task_struct *tsk = current;
	struct signal_struct *sig = tsk->signal;
	struct task_struct *parent;
	struct siginfo si;

	(void)info;
	/* a live dump's clone group dies without telling anybody */
	if (READ_ONCE(tsk->livedump_req))
		return;
	if (!vexmor_capable(VEXMOR_CAP_FAULT_NOTIFY))
		return;
	/* the group's exit fields are written by the thread that starts the
	 * group exit */
	int code = READ_ONCE(sig->group_exit_code);
	unsigned int flags = READ_ONCE(sig->flags);

	if (signr == SIGTERM || code == SIGTERM)
		return;
	if (signr == SIGKILL) {
		/* the process's own ending: exec's kill of the other threads,
		 * a group exit by exit status (0 included) */
		if (READ_ONCE(sig->group_exit_task))
			return;
		if ((flags & SIGNAL_GROUP_EXIT) && ((unsigned int)code > 64 || code == 0))
			return;
	}
	rcu_read_lock();
	parent = rcu_dereference(tsk->real_parent);
	if (!parent || !parent->fault_notify) {
		rcu_read_unlock();
		return;
	}
	get_task_struct(parent);
	rcu_read_unlock();

	memset(&si, 0, sizeof(si));
	si.si_signo = SIGUSR1;
	si.si_errno = 0;
	si.si_code = SI_USER;
	si.si_pid = task_tgid_vnr(tsk);
	si.si_uid = __kuid_val(current_cred()->uid);
	send_sig_info(SIGUSR1, &si, parent);
	put_task_struct(parent);
	yield();
}

static long fault_notify_prctl(int option, unsigned long arg2, unsigned long arg3,
			       unsigned long arg4, unsigned long arg5, int *handled)
{
	(void)arg2;
	(void)arg3;
	(void)arg4;
	(void)arg5;
	if (option != PR_SET_FAULT_NOTIFY)
		return 0;
	*handled = 1;
	/* privileged processes use /proc/<pid>/fault_notify */
	if (vexmor_capable(VEXMOR_CAP_FAULT_NOTIFY))
		return -EPERM;
	current->fault_notify = 1;
	return 0;
}

static struct sim_task_hooks fault_notify_task_hooks = {
	.copy_process		= NULL,
	.setup_arg_pages_exit	= NULL,
	.prctl			= fault_notify_prctl,
	.next			= NULL,
};

static void __attribute__((constructor)) fault_notify_hooks_register(void)
{
	sim_register_task_hooks(&fault_notify_task_hooks);
}

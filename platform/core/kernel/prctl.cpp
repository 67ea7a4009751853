// sys_prctl of the stand-in: the security module answers first, then the
// option switch (the kernel image's cases through its hook, then the few
// upstream options the simulation carries); other numbers are -EINVAL.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/sched.h>
#include <linux/uaccess.h>
#include <sim/task_hooks.h>

#include <atomic>

namespace {
std::atomic<sim_security_prctl_fn> security_prctl;
constexpr int PRCTL_NR = 171; /* __NR_prctl on the board (PowerPC) */
constexpr int OPT_SET_NAME = 15;
constexpr int OPT_GET_NAME = 16;

long prctl_entry(unsigned long a1, unsigned long a2, unsigned long a3,
		 unsigned long a4, unsigned long a5, unsigned long)
{
	return sys_prctl((int)a1, a2, a3, a4, a5);
}

struct prctl_registrar {
	prctl_registrar() { sim_register_syscall(PRCTL_NR, prctl_entry, "prctl"); }
} registrar;
} // namespace

extern "C" void sim_set_security_prctl(sim_security_prctl_fn fn)
{
	security_prctl.store(fn);
}

extern "C" long sys_prctl(int option, unsigned long arg2, unsigned long arg3,
			  unsigned long arg4, unsigned long arg5)
{
	sim_security_prctl_fn sec = security_prctl.load();
	if (sec) {
		int err = sec(option, arg2, arg3, arg4, arg5);
		if (err != -ENOSYS)
			return err;
	}

	int handled = 0;
	long ret = sim_hooks_prctl(option, arg2, arg3, arg4, arg5, &handled);
	if (handled)
		return ret;

	struct task_struct *me = current;
	switch (option) {
	case OPT_SET_NAME: {
		char comm[TASK_COMM_LEN] = {};
		if (strncpy_from_user(comm, (const char __user *)arg2, sizeof(comm) - 1) < 0)
			return -EFAULT;
		memcpy(me->comm, comm, sizeof(comm));
		return 0;
	}
	case OPT_GET_NAME:
		if (copy_to_user((void __user *)arg2, me->comm, sizeof(me->comm)))
			return -EFAULT;
		return 0;
	default:
		return -EINVAL;
	}
}

// ptrace of the stand-in: the pid lookup, attach and seize (with the
// attach-mode access check), detach, and a traced stop that a test can
// put a tracee in; system call 26. I/O priorities of tasks.
#include <mutex>

#include "../sched/sched_sim.h"
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/capability.h>
#include <linux/cred.h>
#include <linux/err.h>
#include <linux/mm_types.h>
#include <linux/coredump.h>
#include <sim/process.h>
#include <sim/task_hooks.h>
#include <sim/uthread.h>

/* The kernel image's changes to SyS_ptrace: its requests, handed over
 * right after the lookup (*handled set when it took the request), and
 * the attach to a thread of the caller's own group (non-zero: allowed). */
extern "C" long livedump_ptrace_request(long request, struct task_struct *child, unsigned long addr,
					unsigned long data, int *handled) __attribute__((weak));
extern "C" int livedump_ptrace_attach_own(struct task_struct *child) __attribute__((weak));

namespace vfs {
bool should_fail(const char *fn, int *err);
}

namespace {
constexpr long REQ_ATTACH = 16;
constexpr long REQ_DETACH = 17;
constexpr long REQ_SEIZE = 0x4206;

bool same_thread_group(struct task_struct *a, struct task_struct *b) { return a->tgid == b->tgid; }

long ptrace_attach(struct task_struct *task, long request)
{
	struct task_struct *me = current;
	if (same_thread_group(task, me) &&
	    !(livedump_ptrace_attach_own && livedump_ptrace_attach_own(task)))
		return -EPERM;
	if (task->flags & PF_KTHREAD)
		return -EPERM;
	if (!ptrace_may_access(task, PTRACE_MODE_ATTACH))
		return -EPERM;
	if (task->exit_state || (task->flags & PF_EXITING))
		return -EPERM;
	write_lock(&tasklist_lock);
	if (task->ptrace) {
		write_unlock(&tasklist_lock);
		return -EPERM;
	}
	task->ptrace = PT_PTRACED | (request == REQ_SEIZE ? PT_SEIZED : 0);
	task->parent = me;
	write_unlock(&tasklist_lock);
	if (request == REQ_ATTACH)
		send_sig_info(SIGSTOP, SEND_SIG_FORCED, task);
	return 0;
}

long ptrace_detach(struct task_struct *task)
{
	write_lock(&tasklist_lock);
	if (!task->ptrace || task->parent != current) {
		write_unlock(&tasklist_lock);
		return -ESRCH;
	}
	task->ptrace = 0;
	task->parent = task->real_parent;
	task->sim->traced_stop = false;
	if (task->state == TASK_TRACED)
		task->state = TASK_RUNNING;
	write_unlock(&tasklist_lock);
	return 0;
}

long sys_ptrace_entry(unsigned long req, unsigned long pid, unsigned long addr, unsigned long data,
		      unsigned long, unsigned long)
{
	return SyS_ptrace((long)req, (long)pid, addr, data);
}

struct ptrace_registrar {
	ptrace_registrar()
	{
		if (!sim_syscall_name(26))
			sim_register_syscall(26, sys_ptrace_entry, "ptrace");
	}
} registrar;
} // namespace

extern "C" bool ptrace_may_access(struct task_struct *task, unsigned int mode)
{
	(void)mode;
	const struct cred *c = current->cred, *t = task->cred;
	if (same_thread_group(task, current))
		return true;
	bool ids = __kuid_val(c->uid) == __kuid_val(t->euid) && __kuid_val(c->uid) == __kuid_val(t->suid) &&
		   __kuid_val(c->uid) == __kuid_val(t->uid) && __kgid_val(c->gid) == __kgid_val(t->egid) &&
		   __kgid_val(c->gid) == __kgid_val(t->sgid) && __kgid_val(c->gid) == __kgid_val(t->gid);
	if (!ids && !capable(CAP_SYS_PTRACE))
		return false;
	struct mm_struct *mm = task->mm;
	if (mm && get_dumpable(mm) != SUID_DUMP_USER && !capable(CAP_SYS_PTRACE))
		return false;
	return true;
}

extern "C" long SyS_ptrace(long request, long pid, unsigned long addr, unsigned long data)
{
	struct task_struct *child = find_task_by_vpid((pid_t)pid);
	if (!child)
		return -ESRCH;
	get_task_struct(child);
	long ret;
	int handled = 0;
	if (livedump_ptrace_request) {
		ret = livedump_ptrace_request(request, child, addr, data, &handled);
		if (handled)
			goto out;
	}
	if (request == REQ_ATTACH || request == REQ_SEIZE) {
		ret = ptrace_attach(child, request);
		goto out;
	}
	if (!child->ptrace || child->parent != current) {
		ret = -ESRCH;
		goto out;
	}
	ret = request == REQ_DETACH ? ptrace_detach(child) : -EIO;
out:
	put_task_struct(child);
	return ret;
}

/* ---- I/O priorities: class in the top 3 bits, data in the low 13 ---- */

extern "C" int set_task_ioprio(struct task_struct *task, int ioprio)
{
	int err;
	if (vfs::should_fail("set_task_ioprio", &err))
		return err;
	task->ioprio = ioprio;
	return 0;
}

extern "C" int get_task_ioprio(struct task_struct *task)
{
	int err;
	if (vfs::should_fail("get_task_ioprio", &err))
		return err;
	return task->ioprio;
}

namespace sim {

/* The tracer's view: a traced task stopped (as after the attach's
 * SIGSTOP was taken). */
void ptrace_stop(struct task_struct *task)
{
	std::lock_guard<std::mutex> g(simk::mu());
	task->sim->traced_stop = true;
	__atomic_store_n(&task->state, (long)TASK_TRACED, __ATOMIC_SEQ_CST);
}

} // namespace sim

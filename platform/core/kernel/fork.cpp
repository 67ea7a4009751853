// fork and clone of simulated processes (copy_process): the task record is
// copied from the parent, then the new task gets its own identity, times
// and address space (or shares the parent's, for a thread).
#include <sim/exec.h>
#include <sim/process.h>
#include <sim/user.h>
#include <linux/sched.h>
#include <linux/cred.h>
#include <linux/mm.h>
#include <sim/hooks.h>
#include <sim/task_hooks.h>
#include "../sched/sched_sim.h"

namespace sim {

struct task_struct *fork_process(struct task_struct *parent, unsigned long clone_flags)
{
	if (!parent || !parent->mm)
		return nullptr;
	/* the kernel's own rules of the flags */
	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return nullptr;
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM))
		return nullptr;

	ProcessDesc desc;
	desc.comm = parent->comm;
	desc.parent = parent;
	struct task_struct *p = process_create(desc);
	if (!p)
		return nullptr;

	/* dup_task_struct: the record as the parent has it */
	p->flags = (parent->flags & ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_EXITING)) | PF_FORKNOEXEC;
	p->prio = parent->prio;
	p->static_prio = parent->static_prio;
	p->normal_prio = parent->normal_prio;
	p->policy = parent->policy;
	p->rt_priority = parent->rt_priority;
	p->blocked = parent->blocked;
	p->ustime_index = parent->ustime_index;
	p->fault_notify = parent->fault_notify;
	/* the new task's own times */
	p->utime = p->stime = 0;

	/* copy_creds */
	const struct cred *fresh = p->cred;
	p->cred = p->real_cred = get_cred(parent->cred);
	put_cred(fresh);

	/* copy_mm */
	struct mm_struct *own = p->mm;
	if (clone_flags & CLONE_VM) {
		__atomic_add_fetch(&parent->mm->mm_users, 1, __ATOMIC_ACQ_REL);
		p->mm = p->active_mm = parent->mm;
	} else {
		p->mm = p->active_mm = sim_mm_dup(parent->mm);
	}
	if (own)
		sim_mm_destroy(own);

	if (clone_flags & CLONE_THREAD) {
		/* a thread of the parent's group: its signal record, no exit signal */
		struct signal_struct *sig = p->signal;
		p->signal = parent->signal;
		atomic_inc(&p->signal->count);
		if (atomic_dec_and_test(&sig->count))
			delete sig;
		p->tgid = parent->tgid;
		p->group_leader = parent->group_leader;
		get_task_struct(p->group_leader);
		p->sim->leader_hold = p->group_leader;
		p->real_parent = p->parent = parent->real_parent;
		p->exit_signal = -1;
	} else {
		p->exit_signal = SIGCHLD;
	}

	/* the image's changes to copy_process */
	sim_hooks_copy_process(p, clone_flags);
	return p;
}

} // namespace sim

/* ---- copy_process of user threads ---- */

#include <linux/err.h>
#include <linux/coredump.h>
#include <asm/ptrace.h>
#include "../sched/sched_sim.h"

/* The kernel image's changes to copy_process: the entry test of
 * CLONE_SIGHAND without CLONE_VM (non-zero: let it pass), the task whose
 * handlers, signal record, group and map a clone shares (NULL: the
 * caller's). */
extern "C" int livedump_copy_sighand_ok(unsigned long clone_flags) __attribute__((weak));
extern "C" struct task_struct *livedump_copy_source(unsigned long clone_flags) __attribute__((weak));
/* ... and its step once the new thread is linked (tasklist_lock held) */
extern "C" void livedump_copy_process_linked(struct task_struct *p, unsigned long clone_flags) __attribute__((weak));

namespace vfs {
bool should_fail(const char *fn, int *err);
}

extern "C" struct mm_struct *dup_mm(struct task_struct *tsk)
{
	int err;
	if (vfs::should_fail("dup_mm", &err) || !tsk->mm)
		return nullptr;
	return sim_mm_dup(tsk->mm);
}

extern "C" struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
					    unsigned long stack_size, int __user *child_tidptr,
					    struct pid *pid, int trace)
{
	(void)stack_size;
	(void)child_tidptr;
	(void)trace;
	struct task_struct *cur = current;
	if ((clone_flags & CLONE_THREAD) && !(clone_flags & CLONE_SIGHAND))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	if ((clone_flags & CLONE_SIGHAND) && !(clone_flags & CLONE_VM) &&
	    !(livedump_copy_sighand_ok && livedump_copy_sighand_ok(clone_flags)))
		return (struct task_struct *)ERR_PTR(-EINVAL);
	int err;
	if (vfs::should_fail("copy_process", &err))
		return (struct task_struct *)ERR_PTR(err);
	struct task_struct *src = livedump_copy_source ? livedump_copy_source(clone_flags) : nullptr;
	if (!src)
		src = cur;

	struct mm_struct *mm = nullptr;
	if (clone_flags & (CLONE_VM | CLONE_THREAD)) {
		mm = src->mm;
		if (mm)
			__atomic_add_fetch(&mm->mm_users, 1, __ATOMIC_ACQ_REL);
	} else if (cur->mm) {
		mm = dup_mm(cur);
		if (!mm)
			return (struct task_struct *)ERR_PTR(-ENOMEM);
	}

	struct task_struct *p = pid ? simk::new_task_pid(cur->comm, pid) : simk::new_task(cur->comm, false, 0);
	if (!p) {
		mmput(mm);
		return (struct task_struct *)ERR_PTR(-EAGAIN);
	}
	/* dup_task_struct */
	p->flags = (cur->flags & ~(PF_SUPERPRIV | PF_WQ_WORKER | PF_EXITING | PF_SIGNALED)) | PF_FORKNOEXEC;
	p->prio = cur->prio;
	p->static_prio = cur->static_prio;
	p->normal_prio = cur->normal_prio;
	p->policy = cur->policy;
	p->rt_priority = cur->rt_priority;
	p->blocked = cur->blocked;
	p->ustime_index = cur->ustime_index;
	p->ioprio = cur->ioprio;
	p->fault_notify = cur->fault_notify;
	p->livedump_req = cur->livedump_req;
	p->livedump_flags = cur->livedump_flags;
	p->utime = p->stime = 0;
	p->sim->process = true;
	p->sim->uthread = true;
	p->sim->generation = cur->sim->generation;
	p->sim->cwd = cur->sim->cwd;
	p->sim->regs = new pt_regs();
	if (cur->sim->regs)
		*p->sim->regs = *cur->sim->regs;
	p->sim->regs->gpr[3] = 0; /* the child's return value */
	if (stack_start)
		p->sim->regs->gpr[1] = stack_start;
	sigemptyset(&p->sim->shared);
	const struct cred *fresh = p->cred;
	p->cred = p->real_cred = get_cred(cur->cred);
	put_cred(fresh);
	p->mm = p->active_mm = mm;

	/* copy_sighand */
	if (clone_flags & CLONE_SIGHAND) {
		p->sighand = src->sighand;
		atomic_inc(&p->sighand->count);
	} else {
		p->sighand = new sighand_struct();
		atomic_set(&p->sighand->count, 1);
		spin_lock_init(&p->sighand->siglock);
		if (cur->sighand)
			memcpy(p->sighand->action, cur->sighand->action, sizeof(p->sighand->action));
	}
	/* copy_signal, the group and the parent */
	if (clone_flags & CLONE_THREAD) {
		struct signal_struct *own = p->signal;
		p->signal = src->signal;
		atomic_inc(&p->signal->count);
		if (atomic_dec_and_test(&own->count))
			delete own;
		p->files = src->files;
		p->tgid = src->tgid;
		p->group_leader = src->group_leader;
		p->real_parent = p->parent = src->real_parent;
		p->exit_signal = -1;
	} else {
		p->signal->oom_score_adj = cur->signal->oom_score_adj;
		memcpy(p->signal->rlim, cur->signal->rlim, sizeof(p->signal->rlim));
		p->tgid = p->pid;
		p->group_leader = p;
		if (clone_flags & CLONE_PARENT) {
			p->real_parent = p->parent = cur->real_parent;
			p->exit_signal = cur->group_leader->exit_signal;
		} else {
			p->real_parent = p->parent = cur;
			p->exit_signal = SIGCHLD;
		}
	}

	/* the image's changes; then the task is linked */
	sim_hooks_copy_process(p, clone_flags);
	if (clone_flags & CLONE_THREAD) {
		struct task_struct *l = p->group_leader;
		get_task_struct(l);
		write_lock(&tasklist_lock);
		list_add_tail(&p->thread_group, &l->thread_group);
		{
			std::lock_guard<std::mutex> g(simk::mu());
			p->sim->leader = l;
			l->sim->group.push_back(p);
		}
		if (livedump_copy_process_linked)
			livedump_copy_process_linked(p, clone_flags);
		write_unlock(&tasklist_lock);
	}
	if (pid)
		attach_pid(p, PIDTYPE_PID, pid);
	{
		std::lock_guard<std::mutex> g(simk::mu());
		p->sim->unstarted = true;
	}
	return p;
}

extern "C" void wake_up_new_task(struct task_struct *p)
{
	std::lock_guard<std::mutex> g(simk::mu());
	__atomic_store_n(&p->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
	simk::uthread_start_locked(p);
}

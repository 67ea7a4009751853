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

// Live core dump of a running process (ptrace request PTRACE_LIVEDUMP),
// and the changes it makes inside the platform's process paths: signal
// delivery and sending, copy_process and attach_pid, the exit paths, and
// the attach to one's own threads.
#include <linux/livedump.h>
#include <linux/syspage.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/kthread.h>
#include <linux/capability.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/err.h>
#include <linux/mm_types.h>
#include <linux/coredump.h>
#include <linux/pid.h>
#include <asm/ptrace.h>
#include <asm/byteorder.h>
#include <asm/bitops.h>
#include <asm/barrier.h>
#include <sim/task_hooks.h>

#define IOPRIO_CLASS_SHIFT	13
#define IOPRIO_PRIO_MASK	((1 << IOPRIO_CLASS_SHIFT) - 1)

void livedump_ref_done(struct livedump_request *req)
{
	if (atomic_dec_and_test(&req->refcount))
		kfree(req);
}

static void livedump_set_state(struct livedump_request *req, int state)
{
	WRITE_ONCE(req->state, state);
	smp_mb();
}

static void livedump_set_result(struct livedump_request *req, int result)
{
	WRITE_ONCE(req->result, result);
	smp_mb();
}

/* The first error of a thread clone is kept. */
static void livedump_first_error(struct livedump_request *req, int err)
{
	int none = 0;
	__atomic_compare_exchange_n(&req->result, &none, err, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
	smp_mb();
}

/* A thread of the target has cloned itself (or left): the last one
 * starts the dump in the leader clone. */
static void livedump_thread_done(struct livedump_request *req)
{
	if (atomic_dec_and_test(&req->threads_left)) {
		livedump_set_state(req, LIVEDUMP_DUMP);
		force_sig(SIGKILL, req->new_leader);
	}
}

static void livedump_attach(struct livedump_request *req, struct task_struct *t)
{
	atomic_inc(&req->refcount);
	WRITE_ONCE(t->livedump_req, req);
	smp_mb();
}

static void livedump_detach_current(void)
{
	struct livedump_request *req = current->livedump_req;

	WRITE_ONCE(current->livedump_req, NULL);
	smp_mb();
	livedump_ref_done(req);
}

struct task_struct *livedump_clone(struct livedump_params *params, unsigned long clone_flags)
{
	struct livedump_request *req = current->livedump_req;
	struct pt_regs *regs = task_pt_regs(current);
	struct pid *pid = get_pid(task_pid(current));
	struct task_struct *p;
	int ioprio, err;

	p = copy_process(clone_flags | CLONE_LIVEDUMP, regs ? regs->gpr[1] : 0, 0, NULL, pid, 0);
	if (IS_ERR(p)) {
		put_pid(pid);
		return p;
	}
	/* never started: only a SIGKILL wakes it */
	set_task_state(p, TASK_STOPPED);

	set_user_nice(p, params->nice);
	ioprio = get_task_ioprio(p);
	err = ioprio < 0 ? ioprio :
	      set_task_ioprio(p, (ioprio & ~IOPRIO_PRIO_MASK) | (int)params->ioprio_level);
	if (err && req) {
		/* the clone stays in its group and goes with the group's exit */
		livedump_first_error(req, err);
	}
	/* the clone group's signal record: set by the leader clone, whose
	 * record the thread clones share */
	if (!(clone_flags & CLONE_THREAD))
		p->signal->oom_score_adj = params->oom_adj;
	if (!(clone_flags & CLONE_THREAD) && params->core_limit) {
		p->signal->rlim[RLIMIT_CORE].rlim_cur = params->core_limit;
		p->signal->rlim[RLIMIT_CORE].rlim_max = params->core_limit;
	}
	return p;
}

/* State 0, in the target's leader. */
void livedump_clone_leader(void)
{
	struct livedump_request *req = current->livedump_req;
	struct task_struct *clone, *t;
	int n = 0;

	clone = livedump_clone(&req->params, CLONE_PARENT);
	if (IS_ERR(clone)) {
		livedump_set_result(req, (int)PTR_ERR(clone));
		complete_all(&req->clones_done);
		return;
	}
	livedump_attach(req, clone);

	read_lock(&tasklist_lock);
	t = current;
	while_each_thread(current, t)
		n++;
	if (n == 0 || READ_ONCE(req->result)) {
		/* alone, or the leader clone is already unusable */
		read_unlock(&tasklist_lock);
		livedump_set_state(req, LIVEDUMP_DUMP);
		force_sig(SIGKILL, clone);
	} else {
		atomic_set(&req->threads_left, n);
		req->new_leader = clone;
		smp_mb();
		livedump_set_state(req, LIVEDUMP_CLONE_THREADS);
		t = current;
		while_each_thread(current, t) {
			livedump_attach(req, t);
			force_sig(SIGKILL, t);
		}
		read_unlock(&tasklist_lock);
	}

	wait_for_completion(&req->clones_done);
	livedump_detach_current();
}

/* State 1, in each other thread of the target. */
void livedump_clone_thread(void)
{
	struct livedump_request *req = current->livedump_req;
	struct task_struct *clone;

	clone = livedump_clone(&req->params, CLONE_THREAD | CLONE_SIGHAND);
	if (IS_ERR(clone))
		livedump_first_error(req, (int)PTR_ERR(clone));
	livedump_thread_done(req);

	wait_for_completion(&req->clones_done);
	livedump_detach_current();
	/* the SIGKILL served here may have been the group exit's own */
	if (signal_group_exit(current->signal))
		sim_requeue_sigkill(current);
}

/* State 2, in the leader clone. */
void livedump_perform_dump(siginfo_t *info)
{
	struct livedump_request *req = current->livedump_req;
	struct mm_struct *mm, *old;
	struct task_struct *t;
	sigset_t all;

	current->flags |= PF_SIGNALED;
	if (READ_ONCE(req->result)) {
		complete_all(&req->clones_done);
		complete_all(&req->dump_done);
		do_group_exit(SIGKILL);
	}
	mm = dup_mm(current);
	if (!mm) {
		complete_all(&req->clones_done);
		livedump_set_result(req, -ENOMEM);
		complete_all(&req->dump_done);
		do_group_exit(SIGKILL);
	}
	/* the target runs on from here */
	complete_all(&req->clones_done);

	read_lock(&tasklist_lock);
	t = current;
	do {
		if (t != current)
			__atomic_add_fetch(&mm->mm_users, 1, __ATOMIC_ACQ_REL);
		task_lock(t);
		old = t->mm;
		t->mm = mm;
		t->active_mm = mm;
		task_unlock(t);
		if (old)
			mmput(old);
	} while_each_thread(current, t);
	read_unlock(&tasklist_lock);

	sigfillset(&all);
	sigprocmask(SIG_SETMASK, &all, NULL);
	flush_signals(current);
	livedump_set_result(req, do_coredump(info));
	complete_all(&req->dump_done);
	do_group_exit(SIGKILL);
}

int livedump_take(struct livedump_request *req)
{
	struct task_struct *leader = req->target;

	livedump_set_result(req, 0);
	livedump_set_state(req, LIVEDUMP_CLONE_LEADER);
	init_completion(&req->clones_done);
	init_completion(&req->dump_done);

	livedump_attach(req, leader);
	force_sig(SIGKILL, leader);

	wait_for_completion(&req->clones_done);
	if (READ_ONCE(req->state) == LIVEDUMP_CLONE_LEADER) {
		/* the leader could not clone itself */
		WRITE_ONCE(leader->livedump_req, NULL);
		smp_mb();
		livedump_ref_done(req);
		return READ_ONCE(req->result);
	}
	wait_for_completion(&req->dump_done);
	return READ_ONCE(req->result);
}

int livedump_dumper_thread(void *data)
{
	struct livedump_request *req = (struct livedump_request *)data;
	sigset_t all;

	sigfillset(&all);
	sigprocmask(SIG_SETMASK, &all, NULL);
	livedump_take(req);
	complete(&req->dumper_done);
	return 0;
}

/* A dump of the caller's own process: a kernel thread serves it while
 * the caller takes part in the cloning like its siblings. */
static long livedump_own_process(struct livedump_request *req)
{
	struct task_struct *k;
	sigset_t mask, saved;
	siginfo_t info;

	init_completion(&req->dumper_done);
	k = kthread_create(livedump_dumper_thread, req, "dump_%s", current->comm);
	if (IS_ERR(k))
		return PTR_ERR(k);
	wake_up_process(k);

	sigfillset(&mask);
	sigdelset(&mask, SIGKILL);
	sigprocmask(SIG_SETMASK, &mask, &saved);
	while (wait_for_completion_interruptible(&req->dumper_done)) {
		/* serve the live dump's SIGKILL only while it is ours; any
		 * other kill waits for the end of the dump */
		if (READ_ONCE(current->livedump_req))
			get_signal_to_deliver(&info, NULL, task_pt_regs(current), NULL);
		else
			schedule_timeout_uninterruptible(1);
	}
	sigprocmask(SIG_SETMASK, &saved, NULL);
	return READ_ONCE(req->result);
}

long ptrace_livedump(struct task_struct *task, unsigned long data)
{
	struct task_struct *leader = task->group_leader;
	struct livedump_request *req;
	struct livedump_params_user up;
	long ret;

	get_task_struct(leader);
	if (!ptrace_may_access(leader, PTRACE_MODE_ATTACH)) {
		ret = -EPERM;
		goto put_leader;
	}
	if (leader->ptrace && leader->parent == current && task_is_traced(leader)) {
		ret = -EPERM;
		goto put_leader;
	}
	if (leader->ptrace) {
		ret = -EINVAL;
		goto put_leader;
	}
	task_lock(leader);
	ret = leader->mm ? 0 : -EINVAL;
	task_unlock(leader);
	if (ret)
		goto put_leader;
	if (READ_ONCE(leader->livedump_req) || (leader->flags & PF_SIGNALED) ||
	    signal_group_exit(leader->signal)) {
		ret = -EINVAL;
		goto put_leader;
	}
	if (test_and_set_bit(LIVEDUMP_BUSY, &leader->livedump_flags)) {
		ret = -EINPROGRESS;
		goto put_leader;
	}
	smp_mb();
	/* a leader that began its exit before the mark was set would never
	 * clone itself */
	if (test_bit(LIVEDUMP_EXITING, &leader->livedump_flags)) {
		ret = -EINVAL;
		goto clear_busy;
	}

	req = (struct livedump_request *)kzalloc(sizeof(*req), GFP_KERNEL);
	if (!req) {
		ret = -ENOMEM;
		goto clear_busy;
	}
	/* the caller's reference, dropped on every way out from here */
	atomic_set(&req->refcount, 1);
	if (data) {
		if (copy_from_user(&up, (const void __user *)data, sizeof(up))) {
			ret = -EFAULT;
			goto put_req;
		}
		req->params.nice = (s32)be32_to_cpu(up.nice);
		req->params.ioprio_level = be32_to_cpu(up.ioprio_level);
		req->params.oom_adj = (s32)be32_to_cpu(up.oom_adj);
		req->params.core_limit = be32_to_cpu(up.core_limit);
	} else {
		req->params.nice = LIVEDUMP_DEFAULT_NICE;
		req->params.ioprio_level = LIVEDUMP_DEFAULT_IOPRIO;
		req->params.oom_adj = LIVEDUMP_DEFAULT_OOM_ADJ;
		req->params.core_limit = 0;
	}
	if (req->params.nice < -20 || req->params.nice > 19 || req->params.ioprio_level > 7 ||
	    req->params.oom_adj < -17 || req->params.oom_adj > 15) {
		ret = -EINVAL;
		goto put_req;
	}
	if ((req->params.nice < 0 && !capable(CAP_SYS_NICE)) ||
	    (req->params.core_limit && !capable(CAP_SYS_RESOURCE))) {
		ret = -EPERM;
		goto put_req;
	}
	req->target = leader;
	req->new_leader = NULL;

	if (leader != current->group_leader)
		ret = livedump_take(req);
	else
		ret = livedump_own_process(req);

put_req:
	livedump_ref_done(req);
clear_busy:
	clear_bit(LIVEDUMP_BUSY, &leader->livedump_flags);
	smp_mb();
put_leader:
	put_task_struct(leader);
	return ret;
}

/* ---- changes inside the platform's process paths ---- */

/* get_signal_to_deliver: a dequeued SIGKILL of a task that takes part in
 * a live dump acts on the request's state (non-zero: consumed). */
int livedump_get_signal(int signr, siginfo_t *info)
{
	struct livedump_request *req = READ_ONCE(current->livedump_req);

	if (signr != SIGKILL || !req)
		return 0;
	switch (READ_ONCE(req->state)) {
	case LIVEDUMP_CLONE_LEADER:
		livedump_clone_leader();
		return 1;
	case LIVEDUMP_CLONE_THREADS:
		livedump_clone_thread();
		return 1;
	case LIVEDUMP_DUMP:
		if (current->exit_signal >= 0)
			livedump_perform_dump(info);
		return 0;
	default:
		return 0;
	}
}

/* __send_signal, before anything else: while a process is dumped, its
 * signals are lost, except the live dump's own SIGKILLs (non-zero: drop
 * and report it delivered). */
int livedump_send_signal_filter(int sig, struct task_struct *t)
{
	struct task_struct *leader = t->group_leader;
	struct livedump_request *req;

	if (!leader || !test_bit(LIVEDUMP_BUSY, &leader->livedump_flags))
		return 0;
	if (sig != SIGKILL)
		return 1;
	if (t->exit_signal >= 0)
		return 0;
	req = READ_ONCE(t->livedump_req);
	if (req && READ_ONCE(req->state) == LIVEDUMP_CLONE_THREADS)
		return 0;
	return 1;
}

/* __send_signal, in place of the completion step: a task with a request
 * is only woken (non-zero), never killed with its group. */
int livedump_complete_signal(int sig, struct task_struct *t)
{
	(void)sig;
	return READ_ONCE(t->livedump_req) != NULL;
}

/* copy_process: thread clones share handlers without sharing memory. */
int livedump_copy_sighand_ok(unsigned long clone_flags)
{
	return (clone_flags & CLONE_LIVEDUMP) != 0;
}

/* copy_process: a thread clone takes its handlers, signal record, group
 * and map from the leader clone. */
struct task_struct *livedump_copy_source(unsigned long clone_flags)
{
	struct livedump_request *req = current->livedump_req;

	if (!(clone_flags & CLONE_LIVEDUMP) || !(clone_flags & (CLONE_THREAD | CLONE_SIGHAND)) || !req)
		return NULL;
	return req->new_leader;
}

static void livedump_copy_process(struct task_struct *p, unsigned long clone_flags)
{
	p->livedump_req = NULL;
	p->livedump_flags = 0;
	if ((clone_flags & CLONE_LIVEDUMP) && (clone_flags & CLONE_THREAD) && current->livedump_req)
		livedump_attach(current->livedump_req, p);
}

/* copy_process, once the new thread is linked (tasklist_lock held for
 * writing): a thread made while its siblings clone themselves joins in. */
void livedump_copy_process_linked(struct task_struct *p, unsigned long clone_flags)
{
	struct livedump_request *req = READ_ONCE(current->livedump_req);

	if (!(clone_flags & CLONE_THREAD) || (clone_flags & CLONE_LIVEDUMP) || !req ||
	    READ_ONCE(req->state) != LIVEDUMP_CLONE_THREADS)
		return;
	atomic_inc(&req->threads_left);
	livedump_attach(req, p);
	force_sig(SIGKILL, p);
}

/* the clone and fork calls */
int livedump_fork_flags_check(unsigned long clone_flags)
{
	return (clone_flags & CLONE_LIVEDUMP) ? -EINVAL : 0;
}

/* attach_pid: a clone is linked after the thread that has its id. */
int livedump_attach_pid_after_owner(struct task_struct *task, struct pid *pid)
{
	(void)task;
	(void)pid;
	return 1;
}

/* The start of do_exit and do_group_exit: a thread of a process that is
 * being dumped finishes its exit only after the dump, cloning itself
 * meanwhile like its siblings. */
void livedump_exit_wait(void)
{
	struct task_struct *tsk = current;
	struct task_struct *leader = tsk->group_leader;
	sigset_t mask, saved;
	siginfo_t info;

	set_bit(LIVEDUMP_EXITING, &tsk->livedump_flags);
	smp_mb();
	if (!test_bit(LIVEDUMP_BUSY, &leader->livedump_flags))
		return;
	sigfillset(&mask);
	sigdelset(&mask, SIGKILL);
	sigprocmask(SIG_SETMASK, &mask, &saved);
	while (test_bit(LIVEDUMP_BUSY, &leader->livedump_flags)) {
		if (!READ_ONCE(tsk->livedump_req)) {
			schedule_timeout_uninterruptible(1);
			continue;
		}
		schedule_timeout_interruptible(1);
		if (signal_pending(tsk))
			get_signal_to_deliver(&info, NULL, task_pt_regs(tsk), NULL);
	}
	sigprocmask(SIG_SETMASK, &saved, NULL);
}

/* the exit notification: a task of a live dump goes at once, without a
 * zombie stage or an exit signal */
int livedump_exit_release_at_once(struct task_struct *tsk)
{
	return READ_ONCE(tsk->livedump_req) && !tsk->ptrace;
}

/* after the release */
void livedump_exit_after_release(struct task_struct *tsk)
{
	struct livedump_request *req = READ_ONCE(tsk->livedump_req);

	if (!req)
		return;
	if (READ_ONCE(req->state) == LIVEDUMP_CLONE_THREADS && tsk->exit_signal < 0 &&
	    tsk->group_leader == req->target)
		livedump_thread_done(req);
	WRITE_ONCE(tsk->livedump_req, NULL);
	smp_mb();
	livedump_ref_done(req);
}

long livedump_ptrace_request(long request, struct task_struct *child, unsigned long addr,
			     unsigned long data, int *handled)
{
	(void)addr;
	if (request != PTRACE_LIVEDUMP)
		return 0;
	*handled = 1;
	return ptrace_livedump(child, data);
}

/* PTRACE_ATTACH and PTRACE_SEIZE on a thread of one's own group are
 * allowed when the group's leader holds a system-page task slot. */
int livedump_ptrace_attach_own(struct task_struct *child)
{
	int idx = READ_ONCE(child->group_leader->ustime_index);

	return idx >= 1 && idx < SYSPAGE_TASK_ENTRIES;
}

static struct sim_task_hooks livedump_task_hooks = {
	.copy_process		= livedump_copy_process,
	.setup_arg_pages_exit	= NULL,
	.prctl			= NULL,
	.next			= NULL,
};

static void __attribute__((constructor)) livedump_hooks_register(void)
{
	sim_register_task_hooks(&livedump_task_hooks);
}

// do_exit and do_group_exit of user threads: the wait of a core dump in
// progress, the end of the map and descriptors, the exit notification
// (zombie and exit signal, or release at once) and the end of the host
// thread. System calls 1 (exit) and 234 (exit_group).
#include <mutex>

#include "../sched/sched_sim.h"
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/mm_types.h>
#include <linux/coredump.h>
#include <linux/completion.h>
#include <sim/process.h>
#include <sim/task_hooks.h>

using namespace simk;

/* The kernel image's changes: the wait at the start of do_exit and
 * do_group_exit while the process is being dumped live, the release at
 * once of a live-dump task at the exit notification (non-zero), and its
 * step after the release. The system page's slot goes at exit. */
extern "C" void livedump_exit_wait(void) __attribute__((weak));
extern "C" int livedump_exit_release_at_once(struct task_struct *tsk) __attribute__((weak));
extern "C" void livedump_exit_after_release(struct task_struct *tsk) __attribute__((weak));
extern "C" void stop_export_task_ustime(struct task_struct *tsk) __attribute__((weak));
extern "C" void sim_uthread_end_host(void);
extern "C" void sim_files_destroy(struct files_struct *files) __attribute__((weak));
void wake_for_signal_locked(struct task_struct *p, bool fatal);

namespace {

void exit_mm(struct task_struct *tsk)
{
	struct mm_struct *mm = tsk->mm;
	if (!mm)
		return;
	struct core_state *cs = __atomic_load_n(&mm->core_state, __ATOMIC_SEQ_CST);
	if (cs) {
		/* a dump of this map runs: wait until it is written */
		struct core_thread self;
		self.task = tsk;
		self.next = __atomic_exchange_n(&cs->dumper.next, &self, __ATOMIC_SEQ_CST);
		if (atomic_dec_and_test(&cs->nr_threads))
			complete(&cs->startup);
		for (;;) {
			set_task_state(tsk, TASK_UNINTERRUPTIBLE);
			if (!__atomic_load_n(&self.task, __ATOMIC_SEQ_CST))
				break;
			schedule();
		}
		__set_task_state(tsk, TASK_RUNNING);
	}
	task_lock(tsk);
	tsk->mm = nullptr;
	tsk->active_mm = nullptr;
	task_unlock(tsk);
	mmput(mm);
}

/* scheduler lock held */
bool others_live_locked(struct task_struct *tsk)
{
	for (struct task_struct *t = next_thread(tsk); t != tsk; t = next_thread(t))
		if (!t->sim->exiting)
			return true;
	return false;
}

bool others_live(struct task_struct *tsk)
{
	bool any = false;
	read_lock(&tasklist_lock);
	{
		std::lock_guard<std::mutex> g(mu());
		for (struct task_struct *t = next_thread(tsk); t != tsk; t = next_thread(t))
			if (!t->sim->exiting)
				any = true;
	}
	read_unlock(&tasklist_lock);
	return any;
}

void notify_parent(struct task_struct *p)
{
	struct task_struct *parent = __atomic_load_n(&p->real_parent, __ATOMIC_ACQUIRE);
	if (p->exit_signal <= 0 || !parent || parent == &init_task || parent->sim->ended)
		return;
	struct siginfo info;
	memset(&info, 0, sizeof(info));
	info.si_signo = p->exit_signal;
	info.si_pid = p->tgid;
	info.si_uid = __kuid_val(p->cred->uid);
	int code = READ_ONCE(p->signal->flags) & SIGNAL_GROUP_EXIT ? READ_ONCE(p->signal->group_exit_code)
									 : p->exit_code;
	if (code & 0x7f) {
		info.si_code = CLD_KILLED;
		info.si_status = code & 0x7f;
	} else {
		info.si_code = CLD_EXITED;
		info.si_status = (code >> 8) & 0xff;
	}
	send_sig_info(p->exit_signal, &info, parent);
}

void leave_group(struct task_struct *tsk)
{
	write_lock(&tasklist_lock);
	list_del_init(&tsk->thread_group);
	write_unlock(&tasklist_lock);
	struct task_struct *l = tsk->sim->leader;
	if (l) {
		std::lock_guard<std::mutex> g(mu());
		auto &v = l->sim->group;
		for (auto it = v.begin(); it != v.end(); ++it)
			if (*it == tsk) {
				v.erase(it);
				break;
			}
	}
}

void exit_notify(struct task_struct *tsk)
{
	bool at_once = livedump_exit_release_at_once && livedump_exit_release_at_once(tsk);
	bool last = !others_live(tsk);
	/* forget_original_parent: the thread's children go to a live thread
	 * of its group, else to init */
	struct task_struct *heir = nullptr;
	read_lock(&tasklist_lock);
	{
		std::lock_guard<std::mutex> g(mu());
		for (struct task_struct *t = next_thread(tsk); t != tsk; t = next_thread(t))
			if (!t->sim->exiting) {
				heir = t;
				break;
			}
	}
	if (heir)
		get_task_struct(heir);
	read_unlock(&tasklist_lock);
	{
		/* one reparenting at a time; readers of real_parent load it
		 * atomically (rcu_dereference) */
		static std::mutex reparent_mu;
		std::lock_guard<std::mutex> g(reparent_mu);
		struct task_struct *to = heir ? heir : sim::init_process();
		for_each_task([&](struct task_struct *c) {
			if (__atomic_load_n(&c->real_parent, __ATOMIC_ACQUIRE) == tsk && c != tsk) {
				__atomic_store_n(&c->real_parent, to, __ATOMIC_RELEASE);
				__atomic_store_n(&c->parent, to, __ATOMIC_RELEASE);
			}
		});
	}
	if (heir)
		put_task_struct(heir);
	bool autoreap;
	if (at_once) {
		autoreap = true;
	} else if (thread_group_leader(tsk)) {
		autoreap = false;
		/* the leader's exit signal waits for the last thread */
		bool now;
		read_lock(&tasklist_lock);
		{
			std::lock_guard<std::mutex> g(mu());
			now = !others_live_locked(tsk);
			if (!now)
				tsk->sim->zombie_delayed = true;
		}
		read_unlock(&tasklist_lock);
		if (now)
			notify_parent(tsk);
	} else {
		autoreap = true;
		struct task_struct *l = tsk->group_leader;
		bool now = false;
		read_lock(&tasklist_lock);
		{
			std::lock_guard<std::mutex> g(mu());
			if (l != tsk && l->sim->zombie_delayed && !others_live_locked(tsk)) {
				l->sim->zombie_delayed = false;
				now = true;
			}
		}
		read_unlock(&tasklist_lock);
		if (now)
			notify_parent(l);
	}
	if (!autoreap) {
		tsk->exit_state = EXIT_ZOMBIE;
		return;
	}
	struct task_struct *leader = tsk->sim->leader;
	leave_group(tsk);
	release_task_pid(tsk);
	tsk->exit_state = EXIT_DEAD;
	if (livedump_exit_after_release)
		livedump_exit_after_release(tsk);
	if (leader) {
		tsk->sim->leader = nullptr;
		put_task_struct(leader);
	}
	put_task_struct(tsk); /* the task list's reference */
}

long sys_exit_entry(unsigned long status, unsigned long, unsigned long, unsigned long, unsigned long,
		    unsigned long)
{
	do_exit((long)((status & 0xff) << 8));
}

long sys_exit_group_entry(unsigned long status, unsigned long, unsigned long, unsigned long,
			  unsigned long, unsigned long)
{
	do_group_exit((int)((status & 0xff) << 8));
}

struct exit_registrar {
	exit_registrar()
	{
		if (!sim_syscall_name(1))
			sim_register_syscall(1, sys_exit_entry, "exit");
		if (!sim_syscall_name(234))
			sim_register_syscall(234, sys_exit_group_entry, "exit_group");
	}
} registrar;

} // namespace

extern "C" long SyS_exit(long status) { do_exit((status & 0xff) << 8); }
extern "C" long sys_exit_group(int status) { do_group_exit((status & 0xff) << 8); }

extern "C" void do_exit(long code)
{
	struct task_struct *tsk = current;
	if (livedump_exit_wait)
		livedump_exit_wait();
	if (stop_export_task_ustime)
		stop_export_task_ustime(tsk);
	tsk->flags |= PF_EXITING;
	{
		std::lock_guard<std::mutex> g(mu());
		tsk->sim->exiting = true;
	}
	tsk->exit_code = (int)code;
	exit_mm(tsk);
	bool last = !others_live(tsk);
	if (last && tsk->files && sim_files_destroy) {
		struct files_struct *files = tsk->files;
		tsk->files = nullptr;
		sim_files_destroy(files);
	}
	tsk->files = nullptr;
	{
		std::lock_guard<std::mutex> g(mu());
		if (tsk->signal && atomic_read(&tsk->signal->count) > 1) {
			tsk->signal->utime += tsk->utime;
			tsk->signal->stime += tsk->stime;
		}
		tsk->sim->ended = true;
	}
	get_task_struct(tsk);
	exit_notify(tsk);
	__atomic_store_n(&tsk->state, (long)TASK_DEAD, __ATOMIC_SEQ_CST);
	put_task_struct(tsk);
	sim_uthread_end_host();
	printk(KERN_EMERG "BUG: do_exit of a task that is not a user thread (pid %d)\n", tsk->pid);
	__sim_bug(__FILE__, __LINE__);
}

extern "C" void do_group_exit(int exit_code)
{
	struct task_struct *me = current;
	if (livedump_exit_wait)
		livedump_exit_wait();
	struct signal_struct *sig = me->signal;
	{
		std::lock_guard<std::mutex> g(mu());
		if (signal_group_exit(sig)) {
			/* a group exit, or exec's kill of the other threads */
			exit_code = sig->group_exit_code;
		} else {
			WRITE_ONCE(sig->group_exit_code, exit_code);
			WRITE_ONCE(sig->flags, SIGNAL_GROUP_EXIT);
			/* zap_other_threads */
			struct task_struct *l = me->group_leader;
			std::vector<struct task_struct *> all{l};
			for (struct task_struct *t : l->sim->group)
				all.push_back(t);
			for (struct task_struct *t : all) {
				if (t == me || t->exit_state || t->sim->ended)
					continue;
				sigaddset(&t->sim->pending, SIGKILL);
				t->sim->sigpending = true;
				wake_for_signal_locked(t, true);
			}
		}
	}
	do_exit(exit_code);
}

/* exec in a threaded process (de_thread): the other threads are killed
 * with SIGKILL and gone before the new program starts. */
extern "C" void sim_de_thread(struct task_struct *tsk)
{
	if (thread_group_empty(tsk))
		return;
	struct signal_struct *sig = tsk->signal;
	{
		std::lock_guard<std::mutex> g(mu());
		WRITE_ONCE(sig->group_exit_task, tsk);
		struct task_struct *l = tsk->group_leader;
		std::vector<struct task_struct *> all{l};
		for (struct task_struct *t : l->sim->group)
			all.push_back(t);
		for (struct task_struct *t : all) {
			if (t == tsk || t->exit_state || t->sim->ended)
				continue;
			sigaddset(&t->sim->pending, SIGKILL);
			t->sim->sigpending = true;
			wake_for_signal_locked(t, true);
		}
	}
	for (;;) {
		read_lock(&tasklist_lock);
		bool alone = true;
		for (struct task_struct *t = next_thread(tsk); t != tsk; t = next_thread(t))
			if (!t->sim->ended)
				alone = false;
		read_unlock(&tasklist_lock);
		if (alone)
			break;
		schedule_timeout_uninterruptible(1);
	}
	WRITE_ONCE(sig->group_exit_task, (struct task_struct *)nullptr);
}

// Tasks, credentials, capabilities and pids; the simulated processes that
// tests create and act as; the per-test set-up of the simulation.
#include <algorithm>
#include <cstdarg>
#include <functional>
#include <map>
#include <mutex>
#include <set>

#include "sched_sim.h"
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/cred.h>
#include <linux/capability.h>
#include <linux/pid.h>
#include <linux/signal.h>
#include <asm/ptrace.h>
#include <sim/hooks.h>
#include <sim/process.h>
#include <sim/mem.h>
#include <sim/time.h>

/* The memory and file rooms define these; the defaults keep the task room
 * usable alone. */
extern "C" __attribute__((weak)) struct mm_struct *sim_mm_create(void) { return nullptr; }
extern "C" __attribute__((weak)) void sim_mm_destroy(struct mm_struct *) {}
extern "C" __attribute__((weak)) void sim_files_destroy(struct files_struct *) {}
/* The kernel image's addition to do_exit (the system page's task slot). */
extern "C" void stop_export_task_ustime(struct task_struct *tsk) __attribute__((weak));
/* The kernel image's change to attach_pid: a further owner of an id goes
 * after the one that has it (non-zero). */
extern "C" int livedump_attach_pid_after_owner(struct task_struct *task, struct pid *pid) __attribute__((weak));

struct user_namespace {
	int level;
};
extern "C" {
struct user_namespace init_user_ns = { 0 };
}

// The low word holds capabilities 0 to 31, the high word the rest up to CAP_LAST_CAP. If the last
// one were 36, CAP_TO_MASK(37) would be 1 << 5, and minus 1 that gives 0x1f, the bits for 32 to
// 36.
#define SIM_FULL_CAPS { { ~0U, CAP_TO_MASK(CAP_LAST_CAP + 1) - 1 } }

extern "C" {
// Static storage, so it must never reach delete. The huge starting count keeps ordinary gets and
// puts far from zero, and __put_cred refills it if zero is reached after all.
struct cred init_cred = {
	.usage = { 1 << 28 },
	.cap_inheritable = { { 0, 0 } },
	.cap_permitted = SIM_FULL_CAPS,
	.cap_effective = SIM_FULL_CAPS,
	.cap_bset = SIM_FULL_CAPS,
	.user_ns = &init_user_ns,
};
static struct signal_struct init_signals = { { 1 << 28 }, 0, 0, 0 };
// The static root of the task list and the default parent of new tasks. Its sim part cannot be set
// up statically and is added by ensure_init_task.
struct task_struct init_task = {
	.state = TASK_RUNNING,
	.flags = PF_KTHREAD,
	.usage = { 1 << 28 },
	.pid = 0,
	.tgid = 0,
	.comm = "swapper",
	.cred = &init_cred,
	.real_cred = &init_cred,
	.real_parent = &init_task,
	.parent = &init_task,
	.group_leader = &init_task,
	.tasks = { &init_task.tasks, &init_task.tasks },
	.signal = &init_signals,
	.exit_signal = -1,
	.prio = DEFAULT_PRIO,
	.static_prio = DEFAULT_PRIO,
	.normal_prio = DEFAULT_PRIO,
	.alloc_lock = __SPIN_LOCK_UNLOCKED(init_task.alloc_lock),
};
rwlock_t tasklist_lock = __RW_LOCK_UNLOCKED(tasklist_lock);
}

using namespace simk;

namespace {
// Guards the pid table, next_pid and the owner fields of each struct pid.
std::mutex pid_mu;
// Allocated on first use and never destroyed, so it works during static construction and teardown
// alike.
std::map<pid_t, struct task_struct *> &pid_table()
{
	static auto *m = new std::map<pid_t, struct task_struct *>;
	return *m;
}
pid_t next_pid = 100;
std::once_flag init_once;
struct task_struct *init_proc;
struct task_struct *kthreadd;
struct task_struct *test_proc;
bool in_test;
// Number of the current test, stamped on its processes so that sim_test_end can find them.
unsigned long test_gen;

std::mutex tick_mu;
// Holds no reference. tick_task_gone clears it before the task is freed.
struct task_struct *tick_p;
bool tick_user = true;

void ensure_init_task()
{
	std::call_once(init_once, [] {
		auto *st = new sim_task;
		st->task = &init_task;
		sigemptyset(&st->pending);
		sigemptyset(&st->allowed);
		// Pid 0 gets a record but no table entry, so lookups by number and for_each_task do not
		// find init_task through it.
		st->pid = new struct pid();
		atomic_set(&st->pid->count, 1);
		st->pid->nr = 0;
		st->pid->task = &init_task;
		init_task.sim = st;
	});
}

// The caller holds pid_mu and enters the number before letting go. A positive want is granted
// exactly or refused with -1. Otherwise numbers rotate: after handing out 32767 the counter
// restarts at 300, which leaves the low numbers to early tasks.
pid_t alloc_pid_locked(pid_t want)
{
	auto &tab = pid_table();
	if (want > 0)
		return tab.count(want) ? -1 : want;
	for (int tries = 0; tries < 32768; tries++) {
		pid_t p = next_pid++;
		if (next_pid >= 32768)
			next_pid = 300;
		if (!tab.count(p))
			return p;
	}
	return -1;
}

// Both flags give the full set, neither gives the empty set, sys_admin alone gives all but
// CAP_NET_ADMIN, and net_admin alone gives only that one. The copy is private with count 1, so the
// caller may still alter it.
struct cred *new_cred(bool sys_admin, bool net_admin, uid_t uid)
{
	// The copy below starts right after usage, which relies on usage being the first member.
	auto *c = new struct cred;
	/* everything of init_cred but its count, which other threads change
	 * while they take and drop references to it */
	memcpy((char *)c + sizeof(c->usage), (const char *)&init_cred + sizeof(init_cred.usage),
	       sizeof(*c) - sizeof(c->usage));
	atomic_set(&c->usage, 1);
	c->uid = c->suid = c->euid = c->fsuid = uid;
	c->gid = c->sgid = c->egid = c->fsgid = uid;
	if (sys_admin && net_admin) {
		/* all of them */
	} else if (!sys_admin && !net_admin) {
		c->cap_permitted = c->cap_effective = CAP_EMPTY_SET;
	} else if (sys_admin) {
		cap_lower(c->cap_permitted, CAP_NET_ADMIN);
		cap_lower(c->cap_effective, CAP_NET_ADMIN);
	} else {
		c->cap_permitted = c->cap_effective = CAP_EMPTY_SET;
		cap_raise(c->cap_permitted, CAP_NET_ADMIN);
		cap_raise(c->cap_effective, CAP_NET_ADMIN);
	}
	return c;
}
} // namespace

// Returns a task that is already in the pid table and on the task list, with one reference for the
// caller, or null when the wanted pid is taken or no number is free.
struct task_struct *simk::new_task(const char *comm, bool kernel, pid_t want_pid)
{
	ensure_init_task();
	auto *t = new task_struct();
	auto *st = new sim_task;
	st->task = t;
	sigemptyset(&st->pending);
	sigemptyset(&st->allowed);
	t->sim = st;
	{
		// Choosing the number and entering it happen under one hold of the lock, otherwise two
		// threads could get the same pid.
		std::lock_guard<std::mutex> g(pid_mu);
		pid_t pid = alloc_pid_locked(want_pid);
		if (pid < 0) {
			delete st;
			delete t;
			return nullptr;
		}
		t->pid = t->tgid = pid;
		st->pid = new struct pid();
		atomic_set(&st->pid->count, 1);
		st->pid->nr = pid;
		st->pid->task = t;
		pid_table()[pid] = t;
	}
	atomic_set(&t->usage, 1);
	strlcpy(t->comm, comm, sizeof(t->comm));
	// One reference covers both pointers. The final put drops only t->cred, so code that replaces
	// the pair must keep to a single reference.
	t->cred = t->real_cred = get_cred(&init_cred);
	t->group_leader = t;
	t->real_parent = t->parent = &init_task;
	t->signal = new signal_struct();
	atomic_set(&t->signal->count, 1);
	for (auto &r : t->signal->rlim)
		r.rlim_cur = r.rlim_max = RLIM_INFINITY;
	INIT_LIST_HEAD(&t->thread_group);
	t->static_prio = t->prio = t->normal_prio = DEFAULT_PRIO;
	// process_end signals the parent only for a value above zero, so kernel tasks end silently.
	t->exit_signal = kernel ? -1 : SIGCHLD;
	spin_lock_init(&t->alloc_lock);
	t->start_time = mono_ns();
	write_lock(&tasklist_lock);
	list_add_tail(&t->tasks, &init_task.tasks);
	write_unlock(&tasklist_lock);
	return t;
}

/* A task made with a pid record it shares (copy_process given a pid). */
struct task_struct *simk::new_task_pid(const char *comm, struct pid *pid)
{
	// new_task picks a temporary number, which is given back below in favour of the shared record.
	struct task_struct *t = new_task(comm, false, 0);
	if (!t)
		return nullptr;
	std::lock_guard<std::mutex> g(pid_mu);
	pid_table().erase(t->pid);
	t->sim->pid->task = nullptr;
	put_pid(t->sim->pid);
	// The reference is taken over, not added: the caller must not put it afterwards. The table
	// entry under pid->nr is left to attach_pid.
	t->sim->pid = pid; /* the caller's reference */
	t->pid = pid->nr;
	return t;
}

// A pid may have several owners: pid->task is the one lookups find, and pid->more holds the
// others. With A as owner and B attached, B normally becomes pid->task and A moves to a free slot.
// When the weak hook returns non-zero, A stays and B takes the slot.
extern "C" void attach_pid(struct task_struct *task, enum pid_type, struct pid *pid)
{
	// Evaluated before pid_mu is taken, so the hook does not run under the lock.
	bool after = pid->task && pid->task != task && livedump_attach_pid_after_owner &&
		     livedump_attach_pid_after_owner(task, pid);
	std::lock_guard<std::mutex> g(pid_mu);
	if (!pid->task) {
		pid->task = task;
		pid_table()[pid->nr] = task;
		return;
	}
	for (auto &m : pid->more)
		if (!m) {
			if (after) {
				m = task;
			} else {
				m = pid->task;
				pid->task = task;
				pid_table()[pid->nr] = task;
			}
			return;
		}
}

// Call with pid_mu held. It covers the first owner and the further ones.
static bool owns_pid(struct task_struct *t)
{
	struct pid *pid = t->sim->pid;
	if (pid->task == t)
		return true;
	for (auto *m : pid->more)
		if (m == t)
			return true;
	return false;
}

/* Reaping: the pid goes away and the task leaves the task list. */
void simk::release_task_pid(struct task_struct *t)
{
	{
		std::lock_guard<std::mutex> g(pid_mu);
		struct pid *pid = t->sim->pid;
		for (auto &m : pid->more)
			if (m == t)
				m = nullptr;
		if (pid->task == t) {
			pid->task = nullptr;
			// When the first owner leaves, the next remaining one moves up, so the number keeps
			// resolving while someone owns it.
			for (auto &m : pid->more)
				if (m) {
					pid->task = m;
					m = nullptr;
					break;
				}
		}
		auto it = pid_table().find(t->pid);
		// The entry is touched only if it still names t. Another owner of a shared pid may stand
		// there and must stay.
		if (it != pid_table().end() && it->second == t) {
			if (pid->task)
				it->second = pid->task;
			else
				pid_table().erase(it);
		}
	}
	/* read by senders of signals, who hold no lock of the task's */
	WRITE_ONCE(t->exit_state, EXIT_DEAD);
	write_lock(&tasklist_lock);
	// list_del_init leaves an empty node behind, so a second release of the same task skips the
	// removal.
	if (t->tasks.next && !list_empty(&t->tasks))
		list_del_init(&t->tasks);
	write_unlock(&tasklist_lock);
}

// Runs when the last reference goes. A task that was never reaped still owns its pid and is taken
// out of the table and the list first, so that no lookup finds freed memory.
extern "C" void __put_task_struct(struct task_struct *t)
{
	if (t == &init_task)
		return;
	bool owner;
	{
		std::lock_guard<std::mutex> g(pid_mu);
		owner = owns_pid(t);
	}
	if (owner)
		release_task_pid(t);
	tick_task_gone(t);
	if (t->sighand && atomic_dec_and_test(&t->sighand->count))
		delete t->sighand;
	delete t->sim->regs;
	put_pid(t->sim->pid);
	put_cred(t->cred);
	if (t->signal && atomic_dec_and_test(&t->signal->count))
		delete t->signal;
	// Read before sim is deleted and put last, because that put may free the leader through this
	// same function.
	struct task_struct *leader_hold = t->sim->leader_hold;
	delete t->sim;
	delete t;
	if (leader_hold)
		put_task_struct(leader_hold);
}

// Takes references under pid_mu and calls fn without it, so fn may create, look up or reap tasks.
// It works on a snapshot: tasks made meanwhile are missed, and ones reaped meanwhile are still
// visited. Further owners of a shared pid are not in the table and are not visited.
void simk::for_each_task(const std::function<void(struct task_struct *)> &fn)
{
	std::vector<struct task_struct *> v;
	{
		std::lock_guard<std::mutex> g(pid_mu);
		for (auto &kv : pid_table()) {
			// Keeps the task valid until its turn, even if an earlier call of fn drops the other
			// references.
			get_task_struct(kv.second);
			v.push_back(kv.second);
		}
	}
	for (auto *t : v) {
		fn(t);
		put_task_struct(t);
	}
}

struct task_struct *simk::kthreadd_task()
{
	static std::once_flag once;
	std::call_once(once, [] {
		// Asks for pid 2 and settles for any free number if that is taken.
		kthreadd = new_task("kthreadd", true, 2);
		if (!kthreadd)
			kthreadd = new_task("kthreadd", true, 0);
		kthreadd->flags |= PF_KTHREAD;
	});
	return kthreadd;
}

/* ---- threads of a process ---- */

struct task_struct *simk::new_thread_task(struct task_struct *leader)
{
	struct task_struct *t = new_task(leader->comm, false, 0);
	if (!t)
		return nullptr;
	t->tgid = leader->tgid;
	t->group_leader = leader;
	t->real_parent = leader->real_parent;
	t->parent = leader->parent;
	t->mm = t->active_mm = leader->mm;
	t->files = leader->files;
	// new_task gave the thread a reference on init_cred. It is swapped for one on the leader's
	// credentials, and the old one is dropped.
	const struct cred *old = t->cred;
	t->cred = t->real_cred = get_cred(leader->cred);
	put_cred(old);
	// The private signal record from new_task is discarded, then the leader's is shared and
	// counted. process_end uses that count to tell whether the group still has other members.
	if (atomic_dec_and_test(&t->signal->count))
		delete t->signal;
	t->signal = leader->signal;
	atomic_inc(&t->signal->count);
	t->exit_signal = -1;
	t->sim->generation = leader->sim->generation;
	// The thread keeps its leader alive. release_thread_task drops this reference.
	get_task_struct(leader);
	// mu guards the leader link and the group list, which must change together.
	std::lock_guard<std::mutex> g(mu());
	t->sim->leader = leader;
	leader->sim->group.push_back(t);
	return t;
}

void simk::release_thread_task(struct task_struct *t)
{
	struct task_struct *leader = t->sim->leader;
	{
		std::lock_guard<std::mutex> g(mu());
		auto &v = leader->sim->group;
		v.erase(std::remove(v.begin(), v.end(), t), v.end());
		t->sim->leader = nullptr;
	}
	/* the address space and descriptors stay the process's */
	t->mm = t->active_mm = nullptr;
	t->files = nullptr;
	release_task_pid(t);
	put_task_struct(t);
	// Last, since it may free the leader whose group was edited above.
	put_task_struct(leader);
}

/* ---- current ---- */

void simk::release_own_task(Thread &t)
{
	struct task_struct *own = t.own;
	// Cleared first, so the thread no longer claims the task once its references go.
	t.own = nullptr;
	if (!own || own == &init_task)
		return;
	{
		std::lock_guard<std::mutex> g(mu());
		// Each link is cut only if it still points to the other side, as the thread may be acting
		// as another task or the task may be bound elsewhere.
		if (own->sim->thread == &t)
			own->sim->thread = nullptr;
		if (t.task == own)
			t.task = nullptr;
	}
	release_task_pid(own);
	put_task_struct(own);
}

// Binds a task on first use: the main thread gets the static init_task, and other threads get a
// fresh kernel task that release_own_task later reaps. The task is made before mu is taken, so
// new_task runs without that lock.
extern "C" struct task_struct *get_current(void)
{
	Thread &t = self();
	if (t.task)
		return t.task;
	struct task_struct *own;
	if (t.main) {
		ensure_init_task();
		own = &init_task;
	} else {
		own = new_task("sim-thread", true, 0);
	}
	std::lock_guard<std::mutex> g(mu());
	t.own = own;
	t.task = own;
	own->sim->thread = &t;
	return own;
}

extern "C" struct pid *task_pid(struct task_struct *task)
{
	return task && task->sim ? task->sim->pid : nullptr;
}

/* A caught panic may have jumped out of an ActAs scope. */
void simk::rebind_after_panic(Thread &t)
{
	std::lock_guard<std::mutex> g(mu());
	if (t.task && t.task->sim && t.task->sim->thread == &t)
		t.task->sim->thread = nullptr;
	// Inside a test the main thread goes back to the test process. Other threads return to their
	// own task, and if that is null the next get_current makes one.
	t.task = (t.main && in_test) ? test_proc : t.own;
	t.act_depth = 0;
	if (t.task)
		t.task->sim->thread = &t;
	timers_panic_cleanup(t);
	softirq_panic_cleanup();
}

/* ---- credentials and capabilities ---- */

extern "C" const struct cred *sim_current_cred(void) { return get_current()->cred; }

extern "C" void __put_cred(struct cred *cred)
{
	if (cred == &init_cred) {
		atomic_set(&cred->usage, 1 << 28);
		return;
	}
	delete cred;
}

namespace vfs {
bool should_fail(const char *fn, int *err);
}

extern "C" struct cred *prepare_creds(void)
{
	int err;
	if (vfs::should_fail("prepare_creds", &err))
		return nullptr;
	// The caller owns this private copy and ends it with commit_creds or abort_creds.
	auto *c = new struct cred;
	/* everything but the count, which other threads change meanwhile */
	const struct cred *cur = get_current()->cred;
	memcpy((char *)c + sizeof(c->usage), (const char *)cur + sizeof(cur->usage), sizeof(*c) - sizeof(c->usage));
	atomic_set(&c->usage, 1);
	return c;
}

// Adds a reference for the task and hands the task's previous one to the caller through the return
// value. real_cred is unchanged, so the override affects only what the task acts with.
extern "C" const struct cred *override_creds(const struct cred *new_cred)
{
	struct task_struct *t = get_current();
	const struct cred *old = t->cred;
	t->cred = get_cred(new_cred);
	return old;
}

extern "C" void revert_creds(const struct cred *old)
{
	struct task_struct *t = get_current();
	const struct cred *over = t->cred;
	// The reference returned by override_creds goes back to the task, so no new one is taken. Only
	// the one held by the override is dropped.
	t->cred = old;
	put_cred(over);
}

// Takes over the caller's reference for both pointers and drops a single one on the old pair. It
// expects no override in force, since then cred and real_cred differ.
extern "C" int commit_creds(struct cred *new_cred)
{
	struct task_struct *t = get_current();
	const struct cred *old = t->cred;
	t->cred = t->real_cred = new_cred;
	put_cred(old);
	return 0;
}

extern "C" void abort_creds(struct cred *new_cred) { put_cred(new_cred); }

extern "C" const struct cred *get_task_cred(struct task_struct *t) { return get_cred(t->cred); }

// An out-of-range number is reported and refused, which also keeps it from indexing past the
// capability words.
static bool cap_valid_check(int cap)
{
	if (cap < 0 || cap > CAP_LAST_CAP) {
		printk(KERN_CRIT "capable() called with invalid cap=%d\n", cap);
		__sim_warn(__FILE__, __LINE__, "invalid capability");
		return false;
	}
	return true;
}

// The namespace is ignored: the answer depends only on the task's effective set.
extern "C" bool has_ns_capability(struct task_struct *t, struct user_namespace *, int cap)
{
	if (!cap_valid_check(cap))
		return false;
	return cap_raised(t->cred->cap_effective, cap) != 0;
}

extern "C" bool has_capability(struct task_struct *t, int cap) { return has_ns_capability(t, &init_user_ns, cap); }
extern "C" bool has_capability_noaudit(struct task_struct *t, int cap) { return has_capability(t, cap); }

extern "C" bool ns_capable(struct user_namespace *ns, int cap)
{
	struct task_struct *t = get_current();
	if (!has_ns_capability(t, ns, cap))
		return false;
	// Marks that the task has used a privilege. A refused check leaves the flag alone.
	t->flags |= PF_SUPERPRIV;
	return true;
}

extern "C" bool capable(int cap) { return ns_capable(&init_user_ns, cap); }
extern "C" bool nsown_capable(int cap) { return ns_capable(&init_user_ns, cap); }

/* ---- pids ---- */

extern "C" struct pid *get_pid(struct pid *pid)
{
	if (pid)
		atomic_inc(&pid->count);
	return pid;
}

extern "C" void put_pid(struct pid *pid)
{
	if (pid && atomic_dec_and_test(&pid->count))
		delete pid;
}

// Returns the record without a reference, so it is valid only while something else keeps it alive.
// find_get_pid is the variant that counts.
extern "C" struct pid *find_vpid(int nr)
{
	std::lock_guard<std::mutex> g(pid_mu);
	auto it = pid_table().find(nr);
	return it == pid_table().end() ? nullptr : it->second->sim->pid;
}

extern "C" struct pid *find_get_pid(int nr)
{
	std::lock_guard<std::mutex> g(pid_mu);
	auto it = pid_table().find(nr);
	// The reference is taken under pid_mu, so the record cannot be released between lookup and
	// count.
	return it == pid_table().end() ? nullptr : get_pid(it->second->sim->pid);
}

extern "C" struct task_struct *pid_task(struct pid *pid, enum pid_type)
{
	return pid ? pid->task : nullptr;
}

extern "C" struct task_struct *get_pid_task(struct pid *pid, enum pid_type)
{
	// pid_mu keeps the owner from being reaped between the read and the get. pid_task does
	// neither, so its result carries no reference.
	std::lock_guard<std::mutex> g(pid_mu);
	struct task_struct *t = pid ? pid->task : nullptr;
	if (t)
		get_task_struct(t);
	return t;
}

extern "C" struct pid *get_task_pid(struct task_struct *task, enum pid_type)
{
	return get_pid(task_pid(task));
}

extern "C" struct task_struct *find_task_by_vpid(pid_t nr)
{
	std::lock_guard<std::mutex> g(pid_mu);
	auto it = pid_table().find(nr);
	return it == pid_table().end() ? nullptr : it->second;
}

extern "C" struct task_struct *find_task_by_pid_ns(pid_t nr, void *) { return find_task_by_vpid(nr); }

/* ---- CPU time ---- */

struct task_struct *simk::tick_task(bool *user)
{
	// Task and mode are read under one lock, so a caller never pairs a new task with the old mode.
	std::lock_guard<std::mutex> g(tick_mu);
	*user = tick_user;
	return tick_p;
}

void simk::tick_task_gone(struct task_struct *t)
{
	std::lock_guard<std::mutex> g(tick_mu);
	// Compared first, so the end of one task does not clear another that was set since.
	if (tick_p == t)
		tick_p = nullptr;
}

/* ---- processes ---- */

namespace sim {

void set_tick_task(struct task_struct *p, bool user_mode)
{
	std::lock_guard<std::mutex> g(tick_mu);
	tick_p = p;
	tick_user = user_mode;
}

// The default parent and the adopter of orphans. It is made once and outlives tests: process_end
// and process_release both refuse it.
struct task_struct *init_process()
{
	static std::once_flag once;
	std::call_once(once, [] {
		init_proc = new_task("init", false, 1);
		if (!init_proc)
			init_proc = new_task("init", false, 0);
		init_proc->sim->process = true;
		init_proc->real_parent = init_proc->parent = &init_task;
		init_proc->mm = init_proc->active_mm = sim_mm_create();
	});
	return init_proc;
}

struct task_struct *process_create(const ProcessDesc &desc)
{
	struct task_struct *parent = desc.parent ? desc.parent : init_process();
	struct task_struct *t = new_task(desc.comm.c_str(), false, desc.pid);
	if (!t)
		return nullptr;
	t->sim->process = true;
	// Outside a test the stamp is 0. test_gen is raised before the first test process is made, so
	// such a process is not swept up at a test's end.
	t->sim->generation = in_test ? test_gen : 0;
	// An unset uid, (uid_t)-1, becomes 0 with sys_admin and 1000 without.
	uid_t uid = desc.uid != (uid_t)-1 ? desc.uid : (desc.sys_admin ? 0 : 1000);
	const struct cred *old = t->cred;
	t->cred = t->real_cred = new_cred(desc.sys_admin, desc.net_admin, uid);
	put_cred(old);
	t->real_parent = t->parent = parent;
	t->mm = t->active_mm = sim_mm_create();
	if (!desc.caps.empty() || !desc.no_caps.empty()) {
		// Writing through the const is allowed here because new_cred has just made this record for
		// t.
		auto *c = const_cast<struct cred *>(t->cred);
		for (int cap : desc.caps) {
			cap_raise(c->cap_permitted, cap);
			cap_raise(c->cap_effective, cap);
		}
		// Applied after caps, so a capability named in both lists ends up lowered.
		for (int cap : desc.no_caps) {
			cap_lower(c->cap_permitted, cap);
			cap_lower(c->cap_effective, cap);
		}
	}
	return t;
}

struct task_struct *process_create(const std::string &comm, bool privileged, pid_t pid, struct task_struct *parent)
{
	ProcessDesc s;
	s.comm = comm;
	s.sys_admin = s.net_admin = privileged;
	s.pid = pid;
	s.parent = parent;
	return process_create(s);
}

// Leaves a zombie: the pid and the memory stay until process_release. Calls for null, for a task
// that is not a process, for one that has ended or for init do nothing.
void process_end(struct task_struct *p, int exit_code)
{
	if (!p || !p->sim->process || p->sim->ended || p == init_proc)
		return;
	Thread &t = self();
	{
		std::lock_guard<std::mutex> g(mu());
		if (p->sim->thread && p->sim->thread != &t)
			printk(KERN_WARNING "sim: process %d (%s) ended while another thread acts as it\n", p->pid,
			       p->comm);
	}
	{
		// The exit steps run with p as the current task, so code that asks for current sees the
		// process that is ending.
		ActAs as(p);
		/* do_exit */
		if (stop_export_task_ustime)
			stop_export_task_ustime(p);
		p->flags |= PF_EXITING;
		flush_signals(p);
		struct mm_struct *mm = p->mm;
		// The pointers are cleared before the address space is destroyed, so nothing reaches it
		// through p meanwhile. files below follows the same order.
		p->mm = p->active_mm = nullptr;
		if (mm)
			sim_mm_destroy(mm);
		struct files_struct *files = p->files;
		p->files = nullptr;
		if (files)
			sim_files_destroy(files);
		p->exit_code = exit_code;
		// exit_code has the layout of a wait status: the low seven bits hold the signal, the next
		// byte the exit status. 9 means killed by signal 9, while 0x300 has no signal and status
		// 3.
		if ((exit_code & 0x7f) && (exit_code & 0x7f) != 0x7f)
			p->flags |= PF_SIGNALED;
		/* exit_notify: children go to init, the parent hears of it */
		for_each_task([&](struct task_struct *c) {
			if (c->real_parent == p)
				c->real_parent = c->parent = init_process();
		});
		struct task_struct *parent = p->real_parent;
		// The parent must still be able to take a signal: init, init_task and processes that have
		// ended get none.
		if (p->exit_signal > 0 && parent && parent != &init_task && parent != init_proc && !parent->sim->ended) {
			struct siginfo info;
			memset(&info, 0, sizeof(info));
			info.si_signo = p->exit_signal;
			info.si_pid = p->pid;
			info.si_uid = p->cred->uid;
			if (exit_code & 0x7f) {
				info.si_code = CLD_KILLED;
				info.si_status = exit_code & 0x7f;
			} else {
				info.si_code = CLD_EXITED;
				// For 0x300 the shift gives 3, the value passed to exit(3).
				info.si_status = (exit_code >> 8) & 0xff;
			}
			send_sig_info(p->exit_signal, &info, parent);
		}
		/* ---- __exit_signal: a thread that leaves a live group adds its
		 * times to the group's record (system page task times) ---- */
		if (p->signal && atomic_read(&p->signal->count) > 1) {
			p->signal->utime += p->utime;
			p->signal->stime += p->stime;
		}
		p->exit_state = EXIT_ZOMBIE;
		p->sim->ended = true;
		__atomic_store_n(&p->state, (long)TASK_DEAD, __ATOMIC_SEQ_CST);
	}
	// CPU time is no longer charged to p, whose memory may soon be freed.
	tick_task_gone(p);
}

void process_kill(struct task_struct *p, int sig) { process_end(p, sig & 0x7f); }

// Ends the process if needed, then takes it from the pid table and drops the reference made at
// creation. p may be freed on return unless the caller holds another one.
void process_release(struct task_struct *p)
{
	if (!p || p == init_proc || !p->sim->process)
		return;
	if (!p->sim->ended)
		process_end(p, 0);
	// Already reaped. Going on would drop the creation reference a second time.
	if (p->exit_state == EXIT_DEAD)
		return;
	release_task_pid(p);
	put_task_struct(p);
}

struct task_struct *test_process() { return test_proc; }

} // namespace sim

/* ---- the simulation around each test ---- */

extern "C" void sim_test_begin(void)
{
	Thread &t = self();
	/* no injected allocation failure carries over from the last test */
	sim::mem_test_reset();
	reset_context(t);
	in_test = true;
	// Raised before the test process is created, so that the process carries the new number.
	// in_test must be set by then too, or the stamp would be 0.
	test_gen++;
	test_proc = sim::process_create("test", true);
	// A test may release its own process. This extra reference keeps test_proc valid until
	// sim_test_end drops it.
	get_task_struct(test_proc);
	std::lock_guard<std::mutex> g(mu());
	t.task = test_proc;
	test_proc->sim->thread = &t;
}

extern "C" void sim_test_end(void)
{
	Thread &t = self();
	// Pending work and simulated threads finish first, while the test process is still bound and
	// its memory is valid.
	sim::run_pending();
	uthreads_end_all();
	// Reported before reset_context, which would wipe the evidence.
	report_context_leaks(t, "the test");
	reset_context(t);
	struct task_struct *was = nullptr;
	{
		std::lock_guard<std::mutex> g(mu());
		if (t.task && t.task->sim->thread == &t)
			t.task->sim->thread = nullptr;
		was = t.task == test_proc ? test_proc : nullptr;
		// The thread leaves the test process before that process is ended and released.
		t.task = t.own;
		t.act_depth = 0;
		if (t.own)
			t.own->sim->thread = &t;
	}
	sim::set_tick_task(nullptr);
	std::vector<struct task_struct *> mine;
	for_each_task([&](struct task_struct *p) {
		if (p->sim->process && p->sim->generation == test_gen) {
			// A second reference, as for_each_task drops its own after the callback.
			get_task_struct(p);
			mine.push_back(p);
		}
	});
	// Every process is ended before one is released, so a process that signals its parent on exit
	// never meets a freed one.
	for (auto *p : mine)
		sim::process_end(p, 0);
	for (auto *p : mine) {
		sim::process_release(p);
		put_task_struct(p);
	}
	if (was)
		put_task_struct(was);
	test_proc = nullptr;
	in_test = false;
}

/* Module init and exit run as the processes "insmod" and "rmmod". */
extern "C" int sim_run_in_process_context(int (*fn)(void *), void *arg)
{
	// Holds the arguments whose init succeeded. The next call with such an argument counts as the
	// exit and removes it. After a failed init nothing is stored, so another call is an init
	// again.
	static auto *inited = new std::set<void *>;
	bool is_exit = inited->count(arg) != 0;
	struct task_struct *cur = get_current();
	// A caller that is not a process is not used as parent. process_create then falls back to
	// init.
	struct task_struct *parent = cur->sim->process ? cur : nullptr;
	struct task_struct *p = sim::process_create(is_exit ? "rmmod" : "insmod", true, 0, parent);
	int ret;
	{
		sim::ActAs as(p);
		ret = fn(arg);
	}
	// The helper process ends with code 0 whatever fn returned. The result reaches the caller only
	// through ret.
	sim::process_end(p, 0);
	sim::process_release(p);
	if (is_exit)
		inited->erase(arg);
	else if (ret == 0)
		inited->insert(arg);
	return ret;
}

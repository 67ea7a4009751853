// User threads of simulated processes: host threads running a test's
// program of steps, their register frames, the return to user space with
// the platform's signal delivery (get_signal_to_deliver), and sigprocmask.
#include <csetjmp>
#include <set>
#include <thread>

#include "sched_sim.h"
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/capability.h>
#include <linux/jiffies.h>
#include <linux/mm_types.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <sim/process.h>
#include <sim/task_hooks.h>
#include <sim/time.h>
#include <sim/uthread.h>
#include <sim/exec.h>
#include <sim/user.h>

using namespace simk;
void wake_for_signal_locked(struct task_struct *p, bool fatal);

/* The kernel image's changes in get_signal_to_deliver: a SIGKILL that
 * serves a live dump (non-zero: taken), and the notification of a parent
 * on the fatal path; its core-dump writer. */
extern "C" int livedump_get_signal(int signr, siginfo_t *info) __attribute__((weak));
// A weak function that nothing defines has a null address, so its uses test it before the call.
extern "C" void fault_notify_fatal_signal(int signr, siginfo_t *info) __attribute__((weak));
extern "C" int do_coredump(siginfo_t *info) __attribute__((weak));
/* the check of the clone and fork entries (non-zero: the errno) */
extern "C" int livedump_fork_flags_check(unsigned long clone_flags) __attribute__((weak));

namespace simk {
int dequeue_user_signal_locked(struct task_struct *p, siginfo_t *info);
int sig_default_action(int sig);
Thread *new_kthread_record();
void adopt_thread_record(Thread *t);
void drop_kthread_record(Thread *t);
}

namespace {

// Lives on the stack of entry, which is still active whenever the jump is taken.
struct UCtx {
	std::jmp_buf jb;
};
// Null on host threads that did not come through entry; sim_uthread_end_host then simply returns.
thread_local UCtx *tl_ctx;

// Guards the set of running user tasks. uthread_start_locked takes it with mu() held, so mu() must
// not be taken while holding it.
std::mutex live_mu;
std::set<struct task_struct *> &live()
{
	static auto *s = new std::set<struct task_struct *>;
	return *s;
}

constexpr unsigned long POISON = 0xDEADBEEFul;

void complete_frame(struct task_struct *p)
{
	struct pt_regs *r = p->sim->regs;
	if (!r)
		return;
	for (int i = 0; i < 32; i++)
		r->gpr[i] = sim::user_reg_value(p, i);
	r->nip = 0x10000100;
	r->msr = MSR_PR;
	r->trap = 0xc00;
}

// Puts the number in r0 and six arguments in r3 to r8, so args must point to six values. With full
// false, r13 to r31 are overwritten with POISON and the low bit of trap is set: 0xc01 instead of
// 0xc00.
void syscall_frame(struct task_struct *p, int nr, const unsigned long *args, bool full)
{
	struct pt_regs *r = p->sim->regs;
	if (!r)
		return;
	complete_frame(p);
	r->gpr[0] = (unsigned long)nr;
	for (int i = 0; i < 6; i++)
		r->gpr[3 + i] = args[i];
	r->orig_gpr3 = args[0];
	if (!full) {
		/* the entry saved the volatile registers only */
		for (int i = 13; i < 32; i++)
			r->gpr[i] = POISON;
		r->trap = 0xc01;
	}
}

// Body of the host thread: it ties record and task together, runs the program, then undoes both.
// The program is moved out under mu(), so the task no longer holds it while it runs.
void entry(Thread *th, struct task_struct *p)
{
	adopt_thread_record(th);
	UCtx ctx;
	tl_ctx = &ctx;
	std::function<void()> prog;
	{
		std::lock_guard<std::mutex> g(mu());
		th->task = p;
		th->act_depth = 1;
		p->sim->thread = th;
		prog = std::move(p->sim->program);
		p->sim->program = nullptr;
	}
	// The first pass returns 0 and runs the program. The last step of do_exit jumps back here with
	// 1, and the cleanup below follows on the same host thread.
	if (setjmp(ctx.jb) == 0) {
		if (prog) {
			sim::u_return();
			prog();
		} else {
			/* a clone that never ran: its frame is the copied one */
			siginfo_t info;
			// Signals with a handler are taken one by one until none is left; a fatal one ends the
			// task inside the call.
			while (get_signal_to_deliver(&info, nullptr, p->sim->regs, nullptr))
				;
		}
		// A program that simply returns ends its task with status 0.
		do_exit(0);
	}
	tl_ctx = nullptr;
	reset_context(*th);
	{
		std::lock_guard<std::mutex> g(mu());
		th->task = nullptr;
		// Cleared only if the task still points at this record.
		if (p->sim->thread == th)
			p->sim->thread = nullptr;
	}
	/* gone from the live set before settle() stops waiting for it */
	{
		std::lock_guard<std::mutex> g(live_mu);
		live().erase(p);
	}
	unregister_thread(*th);
	// Drops the reference taken in uthread_start_locked, so p must not be used after this.
	put_task_struct(p);
	drop_kthread_record(th);
}

// Registers and signal handlers that the task already has are kept, but its shared pending signals
// are emptied.
void make_user_task(struct task_struct *p)
{
	struct sim_task *st = p->sim;
	st->uthread = true;
	st->process = true;
	if (!st->regs)
		st->regs = new pt_regs();
	sigemptyset(&st->shared);
	if (!p->sighand) {
		p->sighand = new sighand_struct();
		atomic_set(&p->sighand->count, 1);
		spin_lock_init(&p->sighand->siglock);
	}
}

} // namespace

/* Called with the scheduler lock held. */
void simk::uthread_start_locked(struct task_struct *p)
{
	// A second start does nothing, so a task gets one host thread at most.
	if (p->sim->started)
		return;
	p->sim->started = true;
	p->sim->unstarted = false;
	Thread *th = new_kthread_record();
	th->kthread = false;
	th->blocked = false; /* not counted yet */
	register_thread_locked(*th);
	// The host thread needs the task until its own cleanup, so it holds a reference from before it
	// starts.
	get_task_struct(p);
	{
		std::lock_guard<std::mutex> g(live_mu);
		// Entered before the thread exists; otherwise uthread_done could report a task finished
		// that has yet to run.
		live().insert(p);
	}
	// Nothing joins the thread; its end is seen by its leaving the live set.
	std::thread(entry, th, p).detach();
}

void simk::uthreads_end_all()
{
	// One round may not be enough, as a task can need several ticks to finish. Each round sends
	// SIGKILL to those still live and advances one jiffy, up to 4000 rounds.
	for (int round = 0; round < 4000; round++) {
		std::vector<struct task_struct *> v;
		{
			std::lock_guard<std::mutex> g(live_mu);
			for (auto *t : live()) {
				// The reference keeps the task valid after live_mu is released, when it may end by
				// itself.
				get_task_struct(t);
				v.push_back(t);
			}
		}
		if (v.empty())
			return;
		{
			std::lock_guard<std::mutex> g(mu());
			for (auto *t : v) {
				sigaddset(&t->sim->pending, SIGKILL);
				t->sim->sigpending = true;
				wake_for_signal_locked(t, true);
			}
		}
		for (auto *t : v)
			put_task_struct(t);
		sim::run_pending();
		sim::settle();
		sim::advance_jiffies(1);
	}
	printk(KERN_ERR "sim: user threads still running at the end of the test\n%s", sim::threads_report().c_str());
}

extern "C" struct pt_regs *task_pt_regs(struct task_struct *t)
{
	return t && t->sim ? t->sim->regs : nullptr;
}

extern "C" int sig_fatal_default(int sig)
{
	int a = sig_default_action(sig);
	return a == 1 || a == 2;
}

// Returns 0 when nothing is left to deliver, or the number of a signal that has a handler. Ignored
// signals are dropped on the way, and a fatal one ends the thread group here. The caller repeats
// the call until it gets 0.
extern "C" int get_signal_to_deliver(siginfo_t *info, void *return_ka, struct pt_regs *regs, void *cookie)
{
	(void)return_ka;
	(void)regs;
	(void)cookie;
	struct task_struct *me = current;
	for (;;) {
		int signr;
		{
			std::lock_guard<std::mutex> g(mu());
			signr = dequeue_user_signal_locked(me, info);
		}
		if (!signr)
			return 0;
		// When the dump takes the SIGKILL, the task lives on and the function returns at once;
		// other pending signals wait for the next call.
		if (signr == SIGKILL && livedump_get_signal && livedump_get_signal(signr, info))
			return 0;
		unsigned long h = me->sighand ? me->sighand->action[signr - 1] : 0;
		// These two skip the handler table, so neither can be ignored or caught.
		if (signr != SIGKILL && signr != SIGSTOP) {
			if (h == (unsigned long)SIG_IGN)
				continue;
			if (h)
				return signr; /* the handler runs */
		}
		int act = sig_default_action(signr);
		if (act == 0 || act == 3)
			continue; /* stops are not modelled */
		me->flags |= PF_SIGNALED;
		if (fault_notify_fatal_signal)
			fault_notify_fatal_signal(signr, info);
		if (act == 2 && do_coredump)
			do_coredump(info);
		// The bare signal number is the exit code, so 9 means killed by signal 9, while u_exit(3)
		// gives 0x300.
		do_group_exit(info->si_signo);
	}
}

extern "C" int kernel_sigprocmask(int how, sigset_t *set, sigset_t *oldset)
{
	struct task_struct *me = current;
	std::lock_guard<std::mutex> g(mu());
	// Written before set is read, so the two must not be the same object. With a null set the call
	// only reports the mask.
	if (oldset)
		*oldset = me->blocked;
	if (!set)
		return 0;
	sigset_t n = me->blocked;
	unsigned long *w = reinterpret_cast<unsigned long *>(&n);
	const unsigned long *s = reinterpret_cast<const unsigned long *>(set);
	// With blocked 0110 and set 0011, SIG_BLOCK gives 0111 and SIG_UNBLOCK gives 0100; another
	// value of how replaces the mask with 0011.
	for (size_t i = 0; i < sizeof(sigset_t) / sizeof(unsigned long); i++)
		w[i] = how == SIG_BLOCK ? (w[i] | s[i]) : how == SIG_UNBLOCK ? (w[i] & ~s[i]) : s[i];
	/* SIGKILL and SIGSTOP cannot be blocked */
	w[0] &= ~((1UL << (SIGKILL - 1)) | (1UL << (SIGSTOP - 1)));
	me->blocked = n;
	return 0;
}

extern "C" void set_current_blocked(sigset_t *newset)
{
	kernel_sigprocmask(SIG_SETMASK, newset, nullptr);
}

/* Queues SIGKILL on t again (outside __send_signal and its filters). */
extern "C" void sim_requeue_sigkill(struct task_struct *t)
{
	std::lock_guard<std::mutex> g(mu());
	sigaddset(&t->sim->pending, SIGKILL);
	t->sim->sigpending = true;
	wake_for_signal_locked(t, true);
}

/* ---- the end of a user thread (do_exit's last step) ---- */
extern "C" void sim_uthread_end_host(void)
{
	// On a user thread this does not return; control goes on after the setjmp in entry.
	if (tl_ctx)
		std::longjmp(tl_ctx->jb, 1);
}

namespace sim {

// The value depends on pid and register, so a frame shows whose it is: pid 5 has 0x503 in r3.
// Register 1 is the stack pointer, 0x1000 lower for each pid, 0xBEFFB000 for pid 5.
uint32_t user_reg_value(struct task_struct *p, int i)
{
	if (i == 1)
		return 0xBF000000u - ((uint32_t)p->pid << 12);
	return ((uint32_t)p->pid << 8) | (uint32_t)i;
}

void uthread_start(struct task_struct *p, UserProgram prog)
{
	make_user_task(p);
	std::lock_guard<std::mutex> g(mu());
	// The program must be in place before the start, because entry takes it from the task.
	p->sim->program = std::move(prog);
	uthread_start_locked(p);
}

// Fills in the whole frame, then takes signals until none is left. Handlers are not run, only
// noted in handled. A fatal signal ends the task in here, so callers must not count on getting
// control back.
void u_return()
{
	struct task_struct *me = current;
	complete_frame(me);
	for (;;) {
		siginfo_t info;
		int sig = get_signal_to_deliver(&info, nullptr, me->sim->regs, nullptr);
		if (!sig)
			break;
		std::lock_guard<std::mutex> g(mu());
		me->sim->handled.push_back(sig);
	}
}

void u_sleep(unsigned long ticks, long state)
{
	struct task_struct *me = current;
	unsigned long args[6] = { ticks, 0, 0, 0, 0, 0 };
	syscall_frame(me, 162, args, false);
	// The end is fixed once, so interruptions do not lengthen the sleep: 10 ticks from jiffy 100
	// end at 110, and after a signal at 104 the next wait is 6.
	unsigned long end = jiffies + ticks;
	for (;;) {
		long left = (long)(end - jiffies);
		if (left <= 0)
			break;
		__set_current_state(state);
		schedule_timeout(left);
		if (signal_pending_state(state, me)) {
			u_return();
			me->sim->restarts++;
			// u_return replaced the partial frame with a full one, so the restarted call builds it
			// again.
			syscall_frame(me, 162, args, false);
		}
	}
	u_return();
}

struct task_struct *u_clone(unsigned long flags, UserProgram prog, int *err)
{
	return u_clone_slow(flags, std::move(prog), 0, err);
}

// The sleep, if there is one, comes after the frame is set up and before the flags are checked and
// the task copied. Returns null on failure.
struct task_struct *u_clone_slow(unsigned long flags, UserProgram prog, unsigned long ticks, int *err)
{
	struct task_struct *me = current;
	unsigned long args[6] = { flags, 0, 0, 0, 0, 0 };
	syscall_frame(me, 120, args, true); /* fork and clone save every register */
	if (ticks)
		schedule_timeout_uninterruptible((long)ticks);
	struct task_struct *p = nullptr;
	int e = livedump_fork_flags_check ? livedump_fork_flags_check(flags) : 0;
	if (!e) {
		p = copy_process(flags, 0, 0, nullptr, nullptr, 0);
		if (IS_ERR(p)) {
			e = (int)-PTR_ERR(p);
			p = nullptr;
		}
	} else {
		// Both failures give a positive errno: -11 from the check or from copy_process becomes 11
		// in *err.
		e = -e;
	}
	if (p) {
		// Set before the wakeup, since a new thread without a program would take its signals and
		// exit.
		p->sim->program = std::move(prog);
		wake_up_new_task(p);
	}
	if (err)
		*err = e;
	u_return();
	return p;
}

int u_exec(const ExecDesc &desc)
{
	struct task_struct *me = current;
	unsigned long args[6] = {};
	syscall_frame(me, 11, args, false);
	int r = exec(me, desc);
	u_return();
	return r;
}

bool u_store(uint32_t addr, uint32_t value)
{
	bool ok = user_write32(addr, value, current->mm);
	u_return();
	return ok;
}

long u_syscall(int nr, unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4,
	       unsigned long a5, unsigned long a6)
{
	struct task_struct *me = current;
	unsigned long args[6] = { a1, a2, a3, a4, a5, a6 };
	// The call number decides whether the frame holds all registers or only the volatile ones.
	syscall_frame(me, nr, args, sim_syscall_full_regs(nr));
	long r = sim_syscall(nr, a1, a2, a3, a4, a5, a6);
	u_return();
	return r;
}

void u_exit(int status)
{
	u_syscall(1, (unsigned long)status);
	// Reached if the system call comes back. The low eight bits of the status move up: 3 becomes
	// 0x300 and 257 becomes 0x100.
	do_exit((status & 0xff) << 8);
}

void u_exit_group(int status)
{
	u_syscall(234, (unsigned long)status);
	do_group_exit((status & 0xff) << 8);
}

// A handler of 0 restores the default action. Numbers outside 1 to 64 are ignored, and signal n is
// kept at index n - 1.
void u_sigaction(int sig, unsigned long handler)
{
	struct task_struct *me = current;
	if (sig < 1 || sig > 64 || !me->sighand)
		return;
	std::lock_guard<std::mutex> g(mu());
	me->sighand->action[sig - 1] = handler;
}

void uthreads_end_all() { simk::uthreads_end_all(); }

// Also true for a task that was never started, as only the live set is asked.
bool uthread_done(struct task_struct *p)
{
	std::lock_guard<std::mutex> g(live_mu);
	return !live().count(p);
}

// Tests done before each tick, so max_ticks 3 allows four tests and three ticks, and 0 allows one
// test without moving time.
bool run_until(const std::function<bool()> &done, unsigned long max_ticks)
{
	for (unsigned long i = 0;; i++) {
		run_pending();
		settle();
		if (done())
			return true;
		if (i >= max_ticks)
			return false;
		advance_jiffies(1);
	}
}

std::vector<int> handled_signals(struct task_struct *p)
{
	std::lock_guard<std::mutex> g(mu());
	return p->sim->handled;
}

int syscall_restarts(struct task_struct *p) { return p->sim->restarts; }

std::vector<struct task_struct *> thread_group(struct task_struct *p)
{
	std::vector<struct task_struct *> v;
	read_lock(&tasklist_lock);
	// Starts at the leader, so the list is the same whichever thread of the group is passed.
	struct task_struct *l = p->group_leader, *t = l;
	do {
		v.push_back(t);
	} while_each_thread(l, t);
	read_unlock(&tasklist_lock);
	return v;
}

// Each argument keeps its ending zero byte: "a" and "bc" take 5 bytes, and arg_end is arg_start +
// 5. The task needs an mm.
void set_cmdline(struct task_struct *p, const std::vector<std::string> &args)
{
	std::string blob;
	for (auto &a : args) {
		blob += a;
		blob.push_back('\0');
	}
	uint32_t at = user_alloc(blob.data(), blob.size(), p->mm);
	p->mm->arg_start = at;
	p->mm->arg_end = at + blob.size();
}

void set_cwd(struct task_struct *p, const std::string &dir) { p->sim->cwd = dir; }

void set_capability(struct task_struct *p, int cap, bool on)
{
	// The credentials are changed in place, so a task sharing the same cred object sees the change
	// too.
	auto *c = const_cast<struct cred *>(p->cred);
	if (on) {
		cap_raise(c->cap_permitted, cap);
		cap_raise(c->cap_effective, cap);
	} else {
		cap_lower(c->cap_permitted, cap);
		cap_lower(c->cap_effective, cap);
	}
}

} // namespace sim

/* working directory of the caller, for relative names (file room) */
std::string sim_task_cwd(void)
{
	struct task_struct *me = current;
	// Without a current task, names are resolved from the root directory.
	return me && me->sim ? me->sim->cwd : std::string("/");
}

// Sleeping and waking, kernel threads, the threads that act as processes,
// and the pump that runs deferred work and waits for threads to settle.
#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <sched.h>
#include <thread>

#include "sched_sim.h"
#include <linux/kernel.h>
#include <linux/kthread.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <sim/hooks.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/time.h>

using namespace simk;

namespace simk {
Thread *new_kthread_record();
void adopt_thread_record(Thread *t);
void drop_kthread_record(Thread *t);
bool sig_pending_locked(struct task_struct *p);
bool sigkill_pending_locked(struct task_struct *p);
struct task_struct *kthreadd_task();
void for_each_task(const std::function<void(struct task_struct *)> &fn);
int kthread_create_fault();

std::condition_variable settle_cv;

std::mutex &mu()
{
	static std::mutex m;
	return m;
}
} // namespace simk

uint64_t sim_idle_limit_ns();


namespace {
std::vector<Thread *> &counted()
{
	static auto *v = new std::vector<Thread *>;
	return *v;
}

/* Counted threads not blocked: changed under the scheduler lock, read by
 * settle's spin without it. */
std::atomic<int> counted_running{0};

/* A hand-off between host threads costs a futex wake and the woken
 * thread's way back onto a core, several microseconds, and the pump makes
 * several per round of work. So a thread that blocks, and a settle that
 * waits, first spin this long on the word that ends the wait before they
 * sleep on the condition variable. */
constexpr auto HANDOFF_SPIN = std::chrono::microseconds(50);
/* A settle waits for work it has just handed over, and its caller has
 * nothing else to do meanwhile: it spins longer. */
constexpr auto SETTLE_SPIN = std::chrono::microseconds(200);

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
	__builtin_ia32_pause();
#endif
}

/* Yields now and then, so that on a host with more runnable threads than
 * cores the spinner does not keep the thread it waits for off a core. */
template <typename Done> bool spin_until(std::chrono::microseconds limit, Done done)
{
	auto start = std::chrono::steady_clock::now();
	for (unsigned i = 1;; i++) {
		if (done())
			return true;
		cpu_relax();
		if (!(i & 63)) {
			if (std::chrono::steady_clock::now() - start > limit)
				return false;
			sched_yield();
		}
	}
}

/* May the sleeper go on? Called with the scheduler lock held. */
bool ready_locked(struct task_struct *tsk)
{
	long st = __atomic_load_n(&tsk->state, __ATOMIC_SEQ_CST);
	if (st == TASK_RUNNING)
		return true;
	if (((st & TASK_INTERRUPTIBLE) && sig_pending_locked(tsk)) ||
	    ((st & TASK_WAKEKILL) && sigkill_pending_locked(tsk))) {
		__atomic_store_n(&tsk->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
		return true;
	}
	return false;
}

[[noreturn]] void deadlock(struct task_struct *tsk, const char *what)
{
	fprintf(stderr, "%s", sim::threads_report().c_str());
	printk(KERN_EMERG "BUG: simulated deadlock: %s (pid %d) %s\n", tsk->comm, tsk->pid, what);
	__sim_bug("simulated deadlock", 0);
}

/* The main thread drives simulated time: while it sleeps it runs the pump
 * and, when nothing else moves, lets time pass up to the next event. */
void main_wait(Thread &t, struct task_struct *tsk)
{
	uint64_t start = mono_ns();
	for (;;) {
		{
			std::lock_guard<std::mutex> g(mu());
			if (ready_locked(tsk))
				return;
		}
		unsigned long before = activity;
		if (can_run_softirq(t))
			pump_once();
		else
			settle_others();
		{
			std::lock_guard<std::mutex> g(mu());
			if (ready_locked(tsk))
				return;
		}
		if (activity != before)
			continue;
		if (mono_ns() - start > sim_idle_limit_ns())
			deadlock(tsk, "slept past the idle limit without being woken");
		if (!idle_advance_step()) {
			/* Nothing can happen on simulated time; a host thread
			 * outside the simulation may still wake us. */
			std::unique_lock<std::mutex> l(mu());
			tsk->sim->thread = &t;
			if (!t.cv.wait_for(l, std::chrono::seconds(2), [&] { return ready_locked(tsk); })) {
				l.unlock();
				deadlock(tsk, "waits for something that can never happen");
			}
			return;
		}
	}
}

thread_local bool sleep_fault_noted;
} // namespace

void simk::might_sleep_note(bool noted) { sleep_fault_noted = noted; }

void simk::sleep_current()
{
	Thread &t = self();
	struct task_struct *tsk = get_current();
	int depth = cpu_release_all(t);
	if (t.main) {
		{
			std::lock_guard<std::mutex> g(mu());
			tsk->sim->thread = &t;
		}
		main_wait(t, tsk);
	} else {
		std::unique_lock<std::mutex> l(mu());
		tsk->sim->thread = &t;
		if (!ready_locked(tsk)) {
			set_blocked_locked(t, true);
			settle_cv.notify_all();
			/* A kernel thread sees a wake soon after without
			 * sleeping. A process's thread sleeps at once: how much
			 * work waits for it when it wakes is the process's own
			 * pace (a manager in poll() would wake for every
			 * message and make more system calls per packet). */
			if (t.kthread) {
				l.unlock();
				spin_until(HANDOFF_SPIN, [&] { return !t.blocked.load(std::memory_order_acquire); });
				l.lock();
			}
			while (!ready_locked(tsk)) {
				/* settle was told already, unless a wake came that
				 * did not make us ready */
				if (!t.blocked.load(std::memory_order_relaxed)) {
					set_blocked_locked(t, true);
					settle_cv.notify_all();
				}
				t.cv.wait(l);
			}
		}
		set_blocked_locked(t, false);
	}
	cpu_reacquire(t, depth);
	tsk->nvcsw++;
}

int simk::wake_task(struct task_struct *p, unsigned int state_mask)
{
	if (!p || !p->sim)
		return 0;
	std::lock_guard<std::mutex> g(mu());
	if (!(__atomic_load_n(&p->state, __ATOMIC_SEQ_CST) & (long)state_mask))
		return 0;
	__atomic_store_n(&p->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
	Thread *th = p->sim->thread;
	if (th) {
		set_blocked_locked(*th, false);
		th->cv.notify_one();
	}
	activity++;
	return 1;
}

/* Wakes a sleeper because a signal came; scheduler lock held. */
void wake_for_signal_locked(struct task_struct *p, bool fatal)
{
	long st = __atomic_load_n(&p->state, __ATOMIC_SEQ_CST);
	if (!((st & TASK_INTERRUPTIBLE) || (fatal && (st & TASK_WAKEKILL))))
		return;
	if (p->sim->unstarted) {
		/* a stopped task that never ran: the kill starts it */
		__atomic_store_n(&p->state, (long)TASK_RUNNING, __ATOMIC_SEQ_CST);
		uthread_start_locked(p);
		activity++;
		return;
	}
	Thread *th = p->sim->thread;
	if (th) {
		set_blocked_locked(*th, false);
		th->cv.notify_one();
	}
	activity++;
}

void simk::set_blocked_locked(Thread &t, bool blocked)
{
	if (t.blocked.load(std::memory_order_relaxed) == blocked)
		return;
	if (t.counted)
		counted_running.fetch_add(blocked ? -1 : 1, std::memory_order_relaxed);
	t.blocked.store(blocked, std::memory_order_release);
}

void simk::register_thread(Thread &t)
{
	std::lock_guard<std::mutex> g(mu());
	register_thread_locked(t);
}

void simk::register_thread_locked(Thread &t)
{
	if (t.counted)
		return;
	t.counted = true;
	if (!t.blocked.load(std::memory_order_relaxed))
		counted_running.fetch_add(1, std::memory_order_relaxed);
	counted().push_back(&t);
}

void simk::unregister_thread(Thread &t)
{
	std::lock_guard<std::mutex> g(mu());
	if (!t.counted)
		return;
	t.counted = false;
	if (!t.blocked.load(std::memory_order_relaxed))
		counted_running.fetch_sub(1, std::memory_order_relaxed);
	auto &v = counted();
	v.erase(std::remove(v.begin(), v.end(), &t), v.end());
	settle_cv.notify_all();
}

void simk::settle_others()
{
	Thread *me = &self();
	std::unique_lock<std::mutex> l(mu());
	auto quiet = [&] {
		for (Thread *x : counted())
			if (x != me && !x->blocked)
				return false;
		return true;
	};
	if (quiet())
		return;
	/* the others may block soon: spin on their count before sleeping
	 * (the caller itself does not block meanwhile) */
	int mine = me->counted && !me->blocked ? 1 : 0;
	l.unlock();
	spin_until(SETTLE_SPIN, [&] { return counted_running.load(std::memory_order_acquire) <= mine; });
	l.lock();
	int complaints = 0;
	while (!quiet()) {
		if (settle_cv.wait_for(l, std::chrono::seconds(30), quiet))
			break;
		l.unlock();
		fprintf(stderr, "sim: threads still running after %d s of waiting for them to block:\n%s",
			30 * (complaints + 1), sim::threads_report().c_str());
		l.lock();
		if (++complaints >= 4) {
			fprintf(stderr, "sim: giving up\n");
			abort();
		}
	}
}

bool simk::pump_once()
{
	unsigned long before = activity;
	Thread &t = self();
	if (can_take_irq(t) && any_irq_pending())
		deliver_pending_irqs();
	run_softirqs_here();
	rcu_run_callbacks();
	release_all_work();
	settle_others();
	return activity != before;
}

/* ---- scheduler entry points ---- */

extern "C" void schedule(void)
{
	Thread &t = self();
	const char *why;
	if (atomic_ctx(t, &why) && !sleep_fault_noted)
		sim_fault_might_sleep("schedule", 0, why);
	sleep_fault_noted = false;
	sleep_current();
}

extern "C" void io_schedule(void) { schedule(); }

extern "C" void yield(void)
{
	__set_current_state(TASK_RUNNING);
	sched_yield();
}

extern "C" int _cond_resched(void) { return 0; }

extern "C" int wake_up_process(struct task_struct *p) { return wake_task(p, TASK_NORMAL); }

extern "C" int wake_up_state(struct task_struct *p, unsigned int state) { return wake_task(p, state); }

extern "C" void set_user_nice(struct task_struct *p, long nice)
{
	if (nice < -20)
		nice = -20;
	if (nice > 19)
		nice = 19;
	p->static_prio = NICE_TO_PRIO((int)nice);
	p->prio = p->normal_prio = p->static_prio;
}

extern "C" int task_nice(const struct task_struct *p) { return PRIO_TO_NICE(p->static_prio); }

extern "C" int sim_sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param)
{
	if (!p || !param)
		return -EINVAL;
	if (policy != SCHED_NORMAL && policy != SCHED_FIFO && policy != SCHED_RR && policy != SCHED_BATCH &&
	    policy != SCHED_IDLE)
		return -EINVAL;
	bool rt = policy == SCHED_FIFO || policy == SCHED_RR;
	if (param->sched_priority < 0 || param->sched_priority > MAX_USER_RT_PRIO - 1 ||
	    rt != (param->sched_priority != 0))
		return -EINVAL;
	p->policy = (unsigned int)policy;
	p->rt_priority = (unsigned int)param->sched_priority;
	p->prio = rt ? MAX_RT_PRIO - 1 - param->sched_priority : p->static_prio;
	return 0;
}

/* ---- kernel threads ---- */

namespace {
void kthread_entry(Thread *th, struct task_struct *task)
{
	adopt_thread_record(th);
	sleep_current(); /* until first woken */
	struct sim_task *st = task->sim;
	bool stop;
	{
		std::lock_guard<std::mutex> g(mu());
		stop = st->should_stop;
	}
	int ret = stop ? -EINTR : st->threadfn(st->data);
	report_context_leaks(*th, task->comm);
	reset_context(*th);
	{
		std::lock_guard<std::mutex> g(mu());
		st->exited = true;
		st->result = ret;
		task->flags |= PF_EXITING;
		task->exit_state = EXIT_DEAD;
		__atomic_store_n(&task->state, (long)TASK_DEAD, __ATOMIC_SEQ_CST);
		st->thread = nullptr;
	}
	unregister_thread(*th);
	wake_up_all(&st->exit_wq);
	/* reaped at once, as kthreadd does */
	release_task_pid(task);
	put_task_struct(task);
	drop_kthread_record(th);
}
} // namespace

extern "C" struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int,
						      const char namefmt[], ...)
{
	might_sleep_at("kthread_create");
	if (int err = kthread_create_fault())
		return (struct task_struct *)ERR_PTR(err);
	char name[TASK_COMM_LEN];
	va_list ap;
	va_start(ap, namefmt);
	vsnprintf(name, sizeof(name), namefmt, ap);
	va_end(ap);
	struct task_struct *task = new_task(name, true, 0);
	if (!task)
		return (struct task_struct *)ERR_PTR(-ENOMEM);
	struct sim_task *st = task->sim;
	st->kthread = true;
	st->threadfn = threadfn;
	st->data = data;
	init_waitqueue_head(&st->exit_wq);
	task->flags |= PF_KTHREAD;
	task->real_parent = task->parent = kthreadd_task();
	task->exit_signal = -1;
	task->state = TASK_UNINTERRUPTIBLE;
	Thread *th = new_kthread_record();
	th->task = task;
	{
		std::lock_guard<std::mutex> g(mu());
		st->thread = th;
		th->blocked = true;
		th->counted = true;
		counted().push_back(th);
	}
	std::thread(kthread_entry, th, task).detach();
	return task;
}

extern "C" int kthread_stop(struct task_struct *k)
{
	might_sleep_at("kthread_stop");
	if (!k || !k->sim || !k->sim->kthread) {
		__sim_warn(__FILE__, __LINE__, "kthread_stop of a task that is not a kernel thread");
		return -EINVAL;
	}
	if (k == get_current()) {
		__sim_warn(__FILE__, __LINE__, "kthread_stop of the calling thread");
		return -EDEADLK;
	}
	struct sim_task *st = k->sim;
	get_task_struct(k);
	{
		std::lock_guard<std::mutex> g(mu());
		st->should_stop = true;
	}
	wake_up_process(k);
	auto exited = [&] {
		std::lock_guard<std::mutex> g(mu());
		return st->exited;
	};
	wait_event(st->exit_wq, exited());
	int ret = st->result;
	put_task_struct(k);
	return ret;
}

extern "C" bool kthread_should_stop(void)
{
	struct task_struct *me = get_current();
	if (!me->sim->kthread)
		return false;
	std::lock_guard<std::mutex> g(mu());
	return me->sim->should_stop;
}

extern "C" pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long)
{
	struct task_struct *task = kthread_create_on_node(fn, arg, -1, "%s", get_current()->comm);
	if (IS_ERR(task))
		return (pid_t)PTR_ERR(task);
	pid_t pid = task->pid;   /* the task goes when fn returns */
	wake_up_process(task);
	return pid;
}

extern "C" void kthread_bind(struct task_struct *, unsigned int) {}

extern "C" void *kthread_data(struct task_struct *k)
{
	return k && k->sim && k->sim->kthread ? k->sim->data : nullptr;
}

void simk::forget_module_threads(const char *file)
{
	for_each_task([&](struct task_struct *p) {
		if (p->sim->kthread && !p->sim->exited && addr_in_file((const void *)p->sim->threadfn, file)) {
			printk(KERN_ERR "BUG: module unloaded while its kernel thread %s (pid %d) still runs\n",
			       p->comm, p->pid);
			__sim_warn(file, 0, "kernel thread running at module unload");
		}
	});
}

/* ---- threads acting as processes ---- */

namespace sim {

ActAs::ActAs(struct task_struct *p) : prev_(nullptr), counted_(false)
{
	Thread &t = self();
	prev_ = t.task;
	get_task_struct(p);
	bool shared;
	{
		std::lock_guard<std::mutex> g(mu());
		/* a task is one thread: two threads playing it would share its
		 * sleep state */
		shared = p->sim->thread && p->sim->thread != &t && p->sim->thread->task == p;
		t.task = p;
		t.act_depth++;
		p->sim->thread = &t;
	}
	if (!t.main && !t.kthread && !t.counted) {
		register_thread(t);
		counted_ = true;
	}
	if (shared) {
		printk(KERN_ERR "sim: two threads act as %s (pid %d) at once\n", p->comm, p->pid);
		__sim_warn(__FILE__, __LINE__, "two threads act as one task");
	}
}

ActAs::~ActAs()
{
	Thread &t = self();
	struct task_struct *p = t.task;
	{
		std::lock_guard<std::mutex> g(mu());
		if (p && p->sim->thread == &t)
			p->sim->thread = nullptr;
		t.task = prev_;
		t.act_depth--;
		if (prev_)
			prev_->sim->thread = &t;
	}
	if (counted_)
		unregister_thread(t);
	if (p)
		put_task_struct(p);
}

ProcessThread::ProcessThread(struct task_struct *p, std::function<void()> fn)
{
	Thread *th = new_kthread_record();
	th->kthread = false;
	register_thread(*th);
	/* While another thread acts as p, this one is a further thread of p's
	 * process, with a task of its own: a task sleeps on one thread only. */
	bool busy;
	{
		std::lock_guard<std::mutex> g(mu());
		busy = p->sim->thread && p->sim->thread->task == p;
	}
	struct task_struct *as = busy ? new_thread_task(p) : p;
	get_task_struct(as);
	t_ = std::thread([th, as, busy, fn] {
		adopt_thread_record(th);
		{
			ActAs a(as);
			fn();
		}
		if (busy)
			release_thread_task(as);
		put_task_struct(as);
		unregister_thread(*th);
	});
}

ProcessThread::~ProcessThread()
{
	if (t_.joinable())
		t_.join();
}

void ProcessThread::join()
{
	if (t_.joinable())
		t_.join();
}

/* ---- the pump ---- */

bool run_pending()
{
	for (int i = 0; i < 10000; i++)
		if (!pump_once())
			return true;
	printk(KERN_WARNING "sim: deferred work keeps coming after 10000 rounds of the pump\n");
	return false;
}

bool run_softirqs() { return run_softirqs_here(); }

void settle() { settle_others(); }

std::vector<ThreadInfo> threads()
{
	std::vector<ThreadInfo> v;
	std::lock_guard<std::mutex> g(mu());
	for (Thread *t : counted()) {
		ThreadInfo i{};
		if (t->task) {
			i.pid = t->task->pid;
			i.comm = t->task->comm;
			i.state = t->task->state;
		}
		i.kthread = t->kthread;
		i.blocked = t->blocked;
		v.push_back(i);
	}
	return v;
}

std::string threads_report()
{
	std::string out;
	for (auto &i : threads()) {
		char line[128];
		snprintf(line, sizeof(line), "  %5d %-16s %s %s (state %ld)\n", i.pid, i.comm.c_str(),
			 i.kthread ? "kthread" : "process", i.blocked ? "blocked" : "running", i.state);
		out += line;
	}
	return out;
}

} // namespace sim

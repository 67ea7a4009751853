// Per-thread context record (hard irq, softirq, bottom halves, preemption,
// interrupts off), the simulated CPU of the uniprocessor image, and the
// check that refuses sleeping in atomic context.
#include <condition_variable>
#include <cstring>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <string>
#include <unistd.h>
#include <sys/syscall.h>

#include "sched_sim.h"
#include <linux/kernel.h>
#include <linux/hardirq.h>
#include <linux/irqflags.h>
#include <linux/percpu.h>
#include <linux/cpumask.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <sim/hooks.h>

namespace simk {

std::atomic<unsigned long> activity{0};

constinit thread_local Thread *tls_self SIM_TLS_IE = nullptr;

namespace {
std::mutex reg_mu;
std::map<uint64_t, Thread *> &all_threads()
{
	static auto *m = new std::map<uint64_t, Thread *>;
	return *m;
}
uint64_t next_thread_id = 1;

void thread_gone(Thread *t);

struct ThreadGuard {
	~ThreadGuard()
	{
		if (tls_self)
			thread_gone(tls_self);
		tls_self = nullptr;
	}
};
thread_local ThreadGuard tls_guard;

/* The simulated CPU: taken by a compare-and-swap of its owner when free;
 * a thread that finds it taken sleeps on the condition variable, and the
 * releaser takes the mutex to wake it only when someone waits. */
std::mutex cpu_mu;
std::condition_variable cpu_cv;
std::atomic<Thread *> cpu_owner{nullptr};
std::atomic<int> cpu_waiting{0};

bool cpu_try_take(Thread &t)
{
	Thread *none = nullptr;
	return cpu_owner.compare_exchange_strong(none, &t, std::memory_order_seq_cst);
}
} // namespace

void release_own_task(Thread &t);

namespace {
void thread_gone(Thread *t)
{
	/* a host thread that ends holding locks gives them back */
	tls_self = t;
	report_context_leaks(*t, "a thread");
	reset_context(*t);
	release_own_task(*t);
	{
		std::lock_guard<std::mutex> g(reg_mu);
		all_threads().erase(t->id);
	}
	if (!t->kthread)
		delete t;
}
} // namespace

static Thread *make_thread(bool is_kthread)
{
	auto *t = new Thread;
	t->kthread = is_kthread;
	std::lock_guard<std::mutex> g(reg_mu);
	t->id = next_thread_id++;
	all_threads()[t->id] = t;
	return t;
}

Thread *new_kthread_record() { return make_thread(true); }

void adopt_thread_record(Thread *t)
{
	tls_self = t;
	(void)&tls_guard;
}

void drop_kthread_record(Thread *t)
{
	{
		std::lock_guard<std::mutex> g(reg_mu);
		all_threads().erase(t->id);
	}
	tls_self = nullptr;
	delete t;
}

Thread &self_first()
{
	if (!tls_self) {
		Thread *t = make_thread(false);
		t->main = syscall(SYS_gettid) == getpid();
		tls_self = t;
		(void)&tls_guard;
	}
	return *tls_self;
}

bool is_main(const Thread &t) { return t.main; }

/* Visits every thread record under the registry lock. */
void for_each_thread(const std::function<void(Thread &)> &fn)
{
	std::lock_guard<std::mutex> g(reg_mu);
	for (auto &kv : all_threads())
		fn(*kv.second);
}

bool thread_alive(uint64_t id, const std::function<bool(Thread &)> &fn)
{
	std::lock_guard<std::mutex> g(reg_mu);
	auto it = all_threads().find(id);
	if (it == all_threads().end())
		return false;
	return fn(*it->second);
}

namespace {
/* the bodies of cpu_acquire and cpu_release, inlined into the interrupt
 * flag calls of this file */
__attribute__((__noinline__)) void cpu_wait_take(Thread &t)
{
	/* The CPU is held for short sections (an interrupts-off region, a
	 * handler): spin a while before sleeping, as a host futex wait and
	 * wake cost more than most sections. */
	for (int i = 0; i < 1000; i++) {
#if defined(__x86_64__) || defined(__i386__)
		__builtin_ia32_pause();
#endif
		if (cpu_owner.load(std::memory_order_relaxed) == nullptr && cpu_try_take(t))
			return;
	}
	std::unique_lock<std::mutex> l(cpu_mu);
	/* counted before the retry: a release after this sees us */
	cpu_waiting++;
	while (!cpu_try_take(t))
		cpu_cv.wait(l);
	cpu_waiting--;
}

inline void cpu_take(Thread &t)
{
	if (t.cpu_depth > 0) {
		t.cpu_depth++;
		return;
	}
	if (!cpu_try_take(t))
		cpu_wait_take(t);
	t.cpu_depth = 1;
}

inline void cpu_give(Thread &t)
{
	if (t.cpu_depth <= 0)
		return;
	if (--t.cpu_depth == 0) {
		cpu_owner.store(nullptr, std::memory_order_seq_cst);
		if (cpu_waiting.load(std::memory_order_seq_cst)) {
			std::lock_guard<std::mutex> l(cpu_mu);
			cpu_cv.notify_all();
		}
	}
}
} // namespace

void cpu_acquire(Thread &t) { cpu_take(t); }
void cpu_release(Thread &t) { cpu_give(t); }

int cpu_release_all(Thread &t)
{
	int d = t.cpu_depth;
	if (d > 0) {
		t.cpu_depth = 1;
		cpu_release(t);
	}
	return d;
}

void cpu_reacquire(Thread &t, int depth)
{
	if (depth <= 0)
		return;
	cpu_acquire(t);
	t.cpu_depth = depth;
}

int cpu_waiters_now()
{
	return cpu_waiting.load();
}

bool can_take_irq(const Thread &t)
{
	return !t.irqs_off && t.hardirq == 0;
}

bool can_run_softirq(const Thread &t)
{
	return !t.irqs_off && t.hardirq == 0 && t.softirq == 0 && t.bh_off == 0;
}

bool atomic_ctx(const Thread &t, const char **why)
{
	const char *w = nullptr;
	if (t.hardirq)
		w = "in hard interrupt";
	else if (t.softirq)
		w = "in softirq";
	else if (t.irqs_off)
		w = "interrupts disabled";
	else if (t.preempt && holds_any_spinlock(const_cast<Thread &>(t)))
		w = "spinlock held";
	else if (t.bh_off)
		w = "bottom halves disabled";
	else if (t.preempt)
		w = "preemption disabled";
	else if (t.rcu.load())
		w = "in RCU read-side critical section";
	if (why)
		*why = w;
	return w != nullptr;
}

void enter_hardirq(Thread &t, bool &saved_irqs_off)
{
	cpu_acquire(t);
	t.hardirq++;
	saved_irqs_off = t.irqs_off;
	t.irqs_off = true;
}

void exit_hardirq(Thread &t, bool saved_irqs_off)
{
	t.irqs_off = saved_irqs_off;
	t.hardirq--;
	cpu_release(t);
}

void enter_softirq(Thread &t)
{
	cpu_acquire(t);
	t.softirq++;
}

void exit_softirq(Thread &t)
{
	t.softirq--;
	cpu_release(t);
}

void might_sleep_at(const char *what)
{
	Thread &t = self();
	const char *why;
	bool atomic = atomic_ctx(t, &why);
	if (atomic)
		sim_fault_might_sleep(what, 0, why);
	might_sleep_note(atomic);
}

void reset_context(Thread &t)
{
	t.hardirq = t.softirq = t.bh_off = t.preempt = 0;
	t.irqs_off = false;
	t.rcu.store(0);
	std::vector<void *> spins, sleeps;
	take_held_locks(t, spins, sleeps);
	for (void *l : spins) {
		/* spinlocks and rwlocks both start with their lock word */
		__atomic_store_n((int *)l, 0, __ATOMIC_RELEASE);
		((raw_spinlock_t *)l)->owner = nullptr;
	}
	for (void *l : sleeps) {
		auto *m = (struct mutex *)l; /* an rt_mutex has the same layout */
		if (m->owner != &t)
			continue;
		m->owner = nullptr;
		m->owner_task = nullptr;
		__atomic_store_n(&m->locked, 0, __ATOMIC_RELEASE);
		__wake_up(&m->wait, TASK_NORMAL, 0, nullptr);
	}
	if (t.cpu_depth > 0) {
		t.cpu_depth = 1;
		cpu_release(t);
	}
}

void report_context_leaks(Thread &t, const char *where)
{
	const char *why;
	bool mutexes = holds_any_sleeplock(t);
	if (atomic_ctx(t, &why) || mutexes) {
		printk(KERN_ERR "BUG: %s left %s%s (preempt_count %#x)\n", where,
		       why ? why : "a mutex held", (why && mutexes) ? " and a mutex held" : "",
		       sim_preempt_count());
		__sim_warn(where, 0, why ? why : "mutex held");
	}
}

} // namespace simk

using namespace simk;

/* ---- interrupt flags ---- */

namespace {
inline void irq_disable(Thread &t)
{
	if (!t.irqs_off) {
		cpu_take(t);
		t.irqs_off = true;
	}
}

inline void irq_enable(Thread &t)
{
	if (t.irqs_off) {
		t.irqs_off = false;
		cpu_give(t);
		if (t.hardirq == 0 && any_irq_pending())
			deliver_pending_irqs();
	}
}
} // namespace

extern "C" unsigned long arch_local_save_flags(void)
{
	return self().irqs_off ? 0 : ARCH_IRQ_ENABLED;
}

extern "C" void arch_local_irq_disable(void) { irq_disable(self()); }

extern "C" void arch_local_irq_enable(void) { irq_enable(self()); }

extern "C" unsigned long arch_local_irq_save(void)
{
	Thread &t = self();
	unsigned long flags = t.irqs_off ? 0 : ARCH_IRQ_ENABLED;
	irq_disable(t);
	return flags;
}

extern "C" void arch_local_irq_restore(unsigned long flags)
{
	Thread &t = self();
	if (flags & ARCH_IRQ_ENABLED)
		irq_enable(t);
	else
		irq_disable(t);
}

/* ---- preemption and bottom halves ---- */

extern "C" int sim_preempt_count(void)
{
	Thread &t = self();
	unsigned long c = (unsigned long)t.preempt & PREEMPT_MASK;
	c += (unsigned long)t.softirq * SOFTIRQ_OFFSET + (unsigned long)t.bh_off * SOFTIRQ_DISABLE_OFFSET;
	c += (unsigned long)t.hardirq * HARDIRQ_OFFSET;
	return (int)c;
}

extern "C" void preempt_disable(void) { self().preempt++; }

extern "C" void preempt_enable(void)
{
	Thread &t = self();
	if (t.preempt <= 0) {
		__sim_warn(__FILE__, __LINE__, "preempt_enable without preempt_disable");
		return;
	}
	t.preempt--;
}

extern "C" void preempt_enable_no_resched(void) { preempt_enable(); }

extern "C" void local_bh_disable(void)
{
	Thread &t = self();
	if (t.bh_off++ == 0)
		cpu_acquire(t);
}

extern "C" void _local_bh_enable(void)
{
	Thread &t = self();
	if (t.bh_off <= 0) {
		__sim_warn(__FILE__, __LINE__, "local_bh_enable without local_bh_disable");
		return;
	}
	if (--t.bh_off == 0)
		cpu_release(t);
}

extern "C" void local_bh_enable(void)
{
	Thread &t = self();
	if (t.hardirq || t.irqs_off)
		__sim_warn(__FILE__, __LINE__, "local_bh_enable with interrupts off");
	_local_bh_enable();
}

/* ---- sleeping in atomic context ---- */

extern "C" void __might_sleep(const char *file, int line)
{
	Thread &t = self();
	const char *why;
	if (atomic_ctx(t, &why))
		sim_fault_might_sleep(file, line, why);
}

/* After a caught panic the thread that panicked holds nothing any more. */
extern "C" void sim_on_panic_caught(void)
{
	Thread &t = self();
	reset_context(t);
	rebind_after_panic(t);
}

/* ---- 64-bit atomics (hashed locks, like the kernel's generic ones) ---- */

static std::mutex atomic64_locks[16];
static std::mutex &a64_lock(const void *v)
{
	return atomic64_locks[((uintptr_t)v >> 3) % 16];
}

extern "C" long long atomic64_read(const atomic64_t *v)
{
	std::lock_guard<std::mutex> g(a64_lock(v));
	return v->counter;
}

extern "C" void atomic64_set(atomic64_t *v, long long i)
{
	std::lock_guard<std::mutex> g(a64_lock(v));
	v->counter = i;
}

extern "C" long long atomic64_add_return(long long a, atomic64_t *v)
{
	std::lock_guard<std::mutex> g(a64_lock(v));
	v->counter += a;
	return v->counter;
}

extern "C" long long atomic64_xchg(atomic64_t *v, long long n)
{
	std::lock_guard<std::mutex> g(a64_lock(v));
	long long old = v->counter;
	v->counter = n;
	return old;
}

extern "C" long long atomic64_cmpxchg(atomic64_t *v, long long old, long long n)
{
	std::lock_guard<std::mutex> g(a64_lock(v));
	long long cur = v->counter;
	if (cur == old)
		v->counter = n;
	return cur;
}

extern "C" int atomic64_add_unless(atomic64_t *v, long long a, long long u)
{
	std::lock_guard<std::mutex> g(a64_lock(v));
	if (v->counter == u)
		return 0;
	v->counter += a;
	return 1;
}

/* ---- per-CPU memory and CPU masks of the one CPU ---- */

extern "C" void *__alloc_percpu(size_t size, size_t align)
{
	if (align < sizeof(void *))
		align = sizeof(void *);
	void *p = nullptr;
	if (posix_memalign(&p, align, size ? size : 1))
		return nullptr;
	memset(p, 0, size);
	return p;
}

extern "C" void free_percpu(void *ptr) { free(ptr); }

static const struct cpumask cpu_one_mask = { { 1UL } };
extern "C" {
const struct cpumask *const cpu_online_mask = &cpu_one_mask;
const struct cpumask *const cpu_possible_mask = &cpu_one_mask;
const struct cpumask *const cpu_present_mask = &cpu_one_mask;
const struct cpumask *const cpu_active_mask = &cpu_one_mask;
}

/* ---- module unload ---- */

bool simk::addr_in_file(const void *addr, const char *file)
{
	Dl_info info;
	if (!addr || !file || !dladdr(addr, &info) || !info.dli_fname)
		return false;
	return strcmp(info.dli_fname, file) == 0;
}

/* Called by the loader before a module's file is unmapped: anything of the
 * simulation that still points into the module (a pending timer, tasklet
 * or work item, an interrupt handler, a running kernel thread) would run
 * unmapped code later; it is reported and forgotten. */
extern "C" void sim_sched_module_unloading(struct module *mod)
{
	Dl_info info;
	if (!mod || !dladdr(mod, &info) || !info.dli_fname)
		return;
	std::string file = info.dli_fname;
	forget_module_timers(file.c_str());
	forget_module_irqs(file.c_str());
	forget_module_works(file.c_str());
	forget_module_threads(file.c_str());
}

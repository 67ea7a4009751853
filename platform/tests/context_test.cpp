// Contexts: the per-thread record, sleeping in atomic context, and the
// rule of the board's kernel: interrupts-off sections act on one simulated
// CPU while spinlocks exclude as on a multiprocessor.
#include <gtest/gtest.h>
#include <linux/kernel.h>
#include <linux/hardirq.h>
#include <linux/interrupt.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>
#include <linux/rcupdate.h>
#include <linux/delay.h>
#include <sim/kernel.h>
#include <sim/time.h>

#include <atomic>
#include <functional>
#include <sched.h>
#include <thread>

namespace {
// Checks what the simulation reports about a thread's context, that sleeping in an atomic section
// counts as a fault, and which sections hold off interrupts and tasklets started by another
// thread. One interrupt handler and one tasklet function forward to in_handler and in_tasklet,
// which a test sets before it raises or schedules anything. The threaded tests order their steps
// with atomic flags and spin_until, not with delays. A section is entered before the other thread
// starts, and is left only once that thread waits for the CPU.
constexpr unsigned int CTX_IRQ = 91;

/* Spins (yielding the CPU, not sleeping on any clock) until cond holds. */
void spin_until(const std::function<bool()> &cond)
{
	while (!cond())
		sched_yield();
}

// A copy of the context queries, so that a handler or tasklet can record its own context and the
// test can check it after it has ended.
struct ctx_snapshot {
	int preempt;
	bool in_irq, in_softirq, serving, in_interrupt, atomic, irqs_off;
};
ctx_snapshot snap()
{
	// in_softirq is true both with bottom halves disabled and while one runs; in_serving_softirq
	// is true only for the second.
	return { preempt_count(), in_irq() != 0, in_softirq() != 0, in_serving_softirq() != 0,
		 in_interrupt() != 0, in_atomic(), irqs_disabled() != 0 };
}

// request_irq takes a plain function, which cannot carry captures, so the lambda is kept here. It
// may refer to locals of a finished test and must be set anew before the next interrupt.
std::function<void()> in_handler;
irqreturn_t run_in_handler(int, void *)
{
	in_handler();
	return IRQ_HANDLED;
}
std::function<void()> in_tasklet;
void run_in_tasklet(unsigned long) { in_tasklet(); }

DEFINE_MUTEX(ctx_mutex);
DEFINE_SPINLOCK(ctx_lock);
} // namespace

TEST(Context, RecordOfEachContext)
{
	ctx_snapshot s = snap();
	EXPECT_EQ(s.preempt, 0);
	EXPECT_FALSE(s.in_interrupt || s.atomic || s.irqs_off);

	spin_lock(&ctx_lock);
	s = snap();
	// Holding a spinlock adds one to the preemption count, which is enough to make the context
	// atomic.
	EXPECT_EQ(s.preempt, 1);
	EXPECT_TRUE(s.atomic);
	EXPECT_FALSE(s.in_interrupt || s.irqs_off);
	spin_unlock(&ctx_lock);

	local_bh_disable();
	s = snap();
	// Disabling bottom halves adds twice SOFTIRQ_OFFSET, in Linux 512 against 256. The bit that
	// marks a running softirq stays clear, so serving is false.
	EXPECT_EQ(s.preempt, (int)SOFTIRQ_DISABLE_OFFSET);
	EXPECT_TRUE(s.in_softirq && s.in_interrupt && !s.serving);
	local_bh_enable();

	unsigned long f1, f2;
	local_irq_save(f1);
	// f2 records that interrupts were already off, while f1 recorded them on. The restores must
	// therefore run in reverse order.
	spin_lock_irqsave(&ctx_lock, f2);
	EXPECT_TRUE(irqs_disabled());
	spin_unlock_irqrestore(&ctx_lock, f2);
	EXPECT_TRUE(irqs_disabled()) << "the inner restore keeps the outer section";
	local_irq_restore(f1);
	EXPECT_FALSE(irqs_disabled());

	ctx_snapshot h{};
	in_handler = [&] { h = snap(); };
	// The address of h serves only as the cookie; free_irq must be given the same one.
	ASSERT_EQ(request_irq(CTX_IRQ, run_in_handler, 0, "ctx", &h), 0);
	sim::raise_irq(CTX_IRQ);
	free_irq(CTX_IRQ, &h);
	EXPECT_EQ(h.preempt, (int)HARDIRQ_OFFSET);
	EXPECT_TRUE(h.in_irq && h.irqs_off && h.in_interrupt && !h.in_softirq);

	ctx_snapshot t{};
	struct tasklet_struct tl;
	in_tasklet = [&] { t = snap(); };
	tasklet_init(&tl, run_in_tasklet, 0);
	tasklet_schedule(&tl);
	// Scheduling only queues the tasklet. It runs here, so t is filled when this returns.
	sim::run_pending();
	EXPECT_EQ(t.preempt, (int)SOFTIRQ_OFFSET);
	EXPECT_TRUE(t.serving && t.in_softirq && !t.in_irq && !t.irqs_off);
	EXPECT_EQ(preempt_count(), 0);
}

TEST(Context, MightSleepInAtomicContextIsAFault)
{
	struct tasklet_struct tl;
	tasklet_init(&tl, run_in_tasklet, 0);
	ASSERT_EQ(request_irq(CTX_IRQ, run_in_handler, 0, "ctx", &tl), 0);
	// Each case enters one kind of atomic context, makes one call that may sleep, and leaves
	// again, so that the next case starts from process context.
	struct {
		const char *what;
		std::function<void()> run;
	} cases[] = {
		{ "spinlock held", [] { spin_lock(&ctx_lock); might_sleep(); spin_unlock(&ctx_lock); } },
		{ "irqs off", [] { unsigned long f; local_irq_save(f); mutex_lock(&ctx_mutex); mutex_unlock(&ctx_mutex); local_irq_restore(f); } },
		{ "bh off", [] { local_bh_disable(); might_sleep(); local_bh_enable(); } },
		{ "preempt off", [] { preempt_disable(); might_sleep(); preempt_enable(); } },
		{ "rcu reader", [] { rcu_read_lock(); might_sleep(); rcu_read_unlock(); } },
		{ "hard irq", [] { in_handler = [] { might_sleep(); }; sim::raise_irq(CTX_IRQ); } },
		{ "tasklet", [&tl] { in_tasklet = [] { mutex_lock(&ctx_mutex); mutex_unlock(&ctx_mutex); };
				     tasklet_schedule(&tl); sim::run_pending(); } },
		{ "msleep under spinlock", [] { spin_lock(&ctx_lock); msleep(4); spin_unlock(&ctx_lock); } },
	};
	for (auto &c : cases) {
		sim::faults_clear();
		sim::log_clear();
		c.run();
		// Exactly one fault: the sleeping call counts once, and entering or leaving the section
		// adds none.
		EXPECT_EQ(sim::faults().might_sleep, 1) << c.what;
		EXPECT_TRUE(sim::log_contains("BUG: sleeping function called from invalid context")) << c.what;
		// Expected faults must not remain, or the test main would report this test as faulty.
		sim::faults_clear();
	}
	free_irq(CTX_IRQ, &tl);
	// Makes sure the tasklet is neither queued nor running before tl goes out of scope.
	tasklet_kill(&tl);

	/* process context may sleep */
	mutex_lock(&ctx_mutex);
	msleep(1);
	mutex_unlock(&ctx_mutex);
	might_sleep();
	EXPECT_EQ(sim::faults().might_sleep, 0);
}

TEST(Context, SpinlockTakenTwiceByItsHolderEndsTheKernel)
{
	// The second lock call does not return, so the lambda never unlocks. Lock and preemption count
	// have to be put right by catch_panic.
	EXPECT_TRUE(sim::catch_panic([] {
		spin_lock(&ctx_lock);
		spin_lock(&ctx_lock);
	}));
	EXPECT_EQ(sim::faults().bugs, 1);
	EXPECT_TRUE(sim::log_contains("spinlock recursion"));
	/* the caught panic left nothing held */
	EXPECT_EQ(preempt_count(), 0);
	EXPECT_TRUE(spin_trylock(&ctx_lock));
	spin_unlock(&ctx_lock);

	EXPECT_TRUE(sim::catch_panic([] {
		unsigned long f;
		local_irq_save(f);
		(void)f;
		// With interrupts off this first lock already records a sleeping fault but goes on; the
		// second one by the same holder is what panics.
		mutex_lock(&ctx_mutex);
		mutex_lock(&ctx_mutex);
	}));
	EXPECT_FALSE(irqs_disabled());
	EXPECT_FALSE(mutex_is_locked(&ctx_mutex));
	sim::faults_clear();
}

namespace {
/* the kinds of section that turn the simulated CPU's interrupts off */
struct section_kind {
	const char *name;
	// Stores the saved interrupt state in its argument, which leave must get back. Kinds that save
	// no state ignore it.
	std::function<void(unsigned long &)> enter;
	std::function<void(unsigned long &)> leave;
};
DEFINE_SPINLOCK(section_lock);
std::vector<section_kind> irq_off_sections()
{
	return {
		{ "local_irq_save", [](unsigned long &f) { local_irq_save(f); }, [](unsigned long &f) { local_irq_restore(f); } },
		{ "local_irq_disable", [](unsigned long &) { local_irq_disable(); }, [](unsigned long &) { local_irq_enable(); } },
		{ "spin_lock_irqsave", [](unsigned long &f) { spin_lock_irqsave(&section_lock, f); },
		  [](unsigned long &f) { spin_unlock_irqrestore(&section_lock, f); } },
		{ "spin_lock_irq", [](unsigned long &) { spin_lock_irq(&section_lock); }, [](unsigned long &) { spin_unlock_irq(&section_lock); } },
	};
}

/* Holds kind's section on one thread while kick runs on another: what kick
 * raises (counted in runs) must wait for the section's end. */
void expect_held_off_by(const section_kind &kind, std::atomic<int> &runs, const std::function<void()> &kick)
{
	std::atomic<bool> inside{false}, leave{false};
	// The start value differs from 0, so the check below fails if the section thread never stored
	// a count. A plain int will do, as it is read only after the join.
	int seen_inside = -1;
	std::thread section([&] {
		unsigned long f;
		kind.enter(f);
		inside = true;
		spin_until([&] { return leave.load(); });
		// Read before leaving, because the waiting thread may run at once after that.
		seen_inside = runs;
		kind.leave(f);
	});
	// The section must be entered before the kick starts; otherwise the kick could run unhindered
	// and the count would prove nothing.
	spin_until([&] { return inside.load(); });
	std::thread kicker(kick);
	// One waiter means the kicker has reached the closed CPU. Without this wait a count of 0 could
	// just mean that it had not started yet.
	spin_until([] { return sim::cpu_waiters() == 1; });
	EXPECT_EQ(runs, 0) << kind.name;
	leave = true;
	section.join();
	kicker.join();
	EXPECT_EQ(seen_inside, 0) << kind.name;
	EXPECT_EQ(runs, 1) << kind.name;
}
} // namespace

TEST(OneCpu, IrqsOffOnOneThreadHoldsOffInterruptsRaisedOnAnother)
{
	std::atomic<int> handler_runs{0};
	in_handler = [&] { handler_runs++; };
	ASSERT_EQ(request_irq(CTX_IRQ, run_in_handler, 0, "ctx", &handler_runs), 0);
	for (auto &kind : irq_off_sections()) {
		// expect_held_off_by expects the count to go from 0 to 1, so it starts afresh for each
		// kind.
		handler_runs = 0;
		expect_held_off_by(kind, handler_runs, [] { sim::raise_irq(CTX_IRQ); });
	}
	free_irq(CTX_IRQ, &handler_runs);
}

TEST(OneCpu, IrqsOrBhOffHoldsOffTasklets)
{
	std::atomic<int> tasklet_runs{0};
	in_tasklet = [&] { tasklet_runs++; };
	struct tasklet_struct tl;
	tasklet_init(&tl, run_in_tasklet, 0);
	auto kinds = irq_off_sections();
	// The bottom-half kinds are added only here, since they hold off tasklets but leave hard
	// interrupts on.
	kinds.push_back({ "local_bh_disable", [](unsigned long &) { local_bh_disable(); }, [](unsigned long &) { local_bh_enable(); } });
	kinds.push_back({ "spin_lock_bh", [](unsigned long &) { spin_lock_bh(&section_lock); }, [](unsigned long &) { spin_unlock_bh(&section_lock); } });
	for (auto &kind : kinds) {
		tasklet_runs = 0;
		// Queued before the section begins; the other thread's run_softirqs is what tries to run
		// it.
		tasklet_schedule(&tl);
		expect_held_off_by(kind, tasklet_runs, [] { sim::run_softirqs(); });
	}
	tasklet_kill(&tl);
}

TEST(Multiprocessor, PlainSpinlockExcludesThreadsButNotInterrupts)
{
	std::atomic<bool> held{false}, release{false};
	std::thread holder([&] {
		spin_lock(&section_lock);
		held = true;
		spin_until([&] { return release.load(); });
		spin_unlock(&section_lock);
	});
	spin_until([&] { return held.load(); });
	EXPECT_FALSE(spin_trylock(&section_lock));
	int handler_got = -1;
	in_handler = [&] {
		// Only a trylock will do here: the holder lets go after raise_irq has returned, so a
		// handler that waited for the lock would never finish.
		handler_got = spin_trylock(&section_lock);
		if (handler_got)
			spin_unlock(&section_lock);
	};
	ASSERT_EQ(request_irq(CTX_IRQ, run_in_handler, 0, "ctx", &handler_got), 0);
	EXPECT_EQ(sim::raise_irq(CTX_IRQ), 1) << "a plain spinlock leaves the CPU's interrupts on";
	// 0 shows that the handler ran and was refused the lock; -1 would mean that it never ran.
	EXPECT_EQ(handler_got, 0);
	release = true;
	holder.join();
	sim::raise_irq(CTX_IRQ);
	EXPECT_EQ(handler_got, 1);
	free_irq(CTX_IRQ, &handler_got);
}

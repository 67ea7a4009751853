// Simulated time: jiffies, timers, hrtimers, delays, time of day, and the
// deferred work that runs from the pump (interrupts, tasklets, workqueues).
#include <gtest/gtest.h>
#include <linux/kernel.h>
#include <linux/jiffies.h>
#include <linux/timer.h>
#include <linux/hrtimer.h>
#include <linux/delay.h>
#include <linux/interrupt.h>
#include <linux/workqueue.h>
#include <linux/time.h>
#include <linux/sched.h>
#include <linux/wait.h>
#include <sim/kernel.h>
#include <sim/time.h>

#include <string>
#include <vector>

// With HZ at 250 a jiffy lasts 4 ms, and conversion to jiffies rounds up so that a wait is not cut
// short: 4 ms is exactly 1 jiffy, 5 ms becomes 2, and 1001 ms becomes 251.
TEST(Jiffies, Conversions)
{
	struct { unsigned int ms; unsigned long j; } cases[] = {
		{0, 0}, {1, 1}, {4, 1}, {5, 2}, {8, 2}, {1000, 250}, {1001, 251},
	};
	for (auto &c : cases)
		EXPECT_EQ(msecs_to_jiffies(c.ms), c.j) << c.ms << " ms";
	EXPECT_EQ(jiffies_to_msecs(250), 1000u);
	EXPECT_EQ(jiffies_to_usecs(3), 12000u);
	// Microseconds round up the same way: 1 us costs a whole 4000 us jiffy, and 4001 us spills
	// into a second one.
	EXPECT_EQ(usecs_to_jiffies(1), 1ul);
	EXPECT_EQ(usecs_to_jiffies(4000), 1ul);
	EXPECT_EQ(usecs_to_jiffies(4001), 2ul);
	EXPECT_EQ(HZ, 250);
}

TEST(Jiffies, CompareAcrossTheWrap)
{
	// The macros look at the sign of the difference, not at the raw values: 5 - (-10) is 15, so 5
	// is the later time although -10 as an unsigned number is far larger. This holds only while
	// the two times are less than half the counter's range apart.
	unsigned long before_wrap = (unsigned long)-10, after_wrap = 5;
	EXPECT_TRUE(time_after(after_wrap, before_wrap));
	EXPECT_TRUE(time_before(before_wrap, after_wrap));
	EXPECT_TRUE(time_after_eq(after_wrap, after_wrap));
	EXPECT_FALSE(time_after(before_wrap, after_wrap));
	/* the tick counter starts five minutes before the 32-bit wrap */
	EXPECT_EQ(INITIAL_JIFFIES, 0xFFFEDB08UL);
	EXPECT_GE(get_jiffies_64(), (u64)INITIAL_JIFFIES);
}

TEST(Jiffies, MoveOnlyWhenAdvanced)
{
	unsigned long j0 = jiffies;
	u64 ns0 = sim::now_ns();
	// The pump delivers deferred work but must leave the clock where it is; only an explicit
	// advance moves jiffies.
	sim::run_pending();
	EXPECT_EQ(jiffies, j0);
	sim::advance_jiffies(7);
	EXPECT_EQ(jiffies - j0, 7ul);
	EXPECT_EQ(get_jiffies_64(), sim::jiffies64_now());
	// The bound works out to 6 ticks, not 7: the first tick may be only a moment away when the
	// advance begins, so just six full periods are certain.
	EXPECT_GE(sim::now_ns() - ns0, 7 * TICK_NSEC - TICK_NSEC);
}

namespace {
// Collects what log_timer sees. Both flags are sticky across callbacks: one run outside softirq
// context clears in_softirq_ctx for good, and one run with interrupts off sets irqs_were_off.
struct fired_log {
	std::vector<std::pair<std::string, unsigned long>> v;
	bool in_softirq_ctx = true;
	bool irqs_were_off = false;
};
// Shared by the timer tests, so each of them starts with flog = {}, which also puts the flags back
// to their initial values.
fired_log flog;
struct named_timer {
	struct timer_list t;
	const char *name;
};
// A timer callback receives a single unsigned long, so the tests pass the address of the
// named_timer, which must outlive the armed timer.
void log_timer(unsigned long data)
{
	auto *nt = (named_timer *)data;
	flog.v.push_back({nt->name, (unsigned long)jiffies});
	flog.in_softirq_ctx = flog.in_softirq_ctx && in_serving_softirq() && !in_irq();
	flog.irqs_were_off = flog.irqs_were_off || irqs_disabled();
}
} // namespace

TEST(Timer, FiresExactlyWhenJiffiesReachItsExpiry)
{
	flog = {};
	named_timer a{{}, "a"};
	setup_timer(&a.t, log_timer, (unsigned long)&a);
	unsigned long expiry = jiffies + 10;
	mod_timer(&a.t, expiry);
	EXPECT_TRUE(timer_pending(&a.t));
	// Stops one jiffy short of the expiry at +10, so that the next single step shows the exact
	// jiffy of firing.
	sim::advance_jiffies(9);
	EXPECT_TRUE(flog.v.empty()) << "fired one jiffy early";
	EXPECT_TRUE(timer_pending(&a.t));
	sim::advance_jiffies(1);
	ASSERT_EQ(flog.v.size(), 1u);
	EXPECT_EQ(flog.v[0].second, expiry);
	EXPECT_FALSE(timer_pending(&a.t));
	EXPECT_TRUE(flog.in_softirq_ctx);
	EXPECT_FALSE(flog.irqs_were_off);
	// A timer that has fired is no longer queued, so more time must not run it again.
	sim::advance_jiffies(20);
	EXPECT_EQ(flog.v.size(), 1u);
}

TEST(Timer, OrderOfExpiryThenOfAdding)
{
	flog = {};
	named_timer a{{}, "a"}, b{{}, "b"}, c{{}, "c"}, d{{}, "d"};
	for (auto *t : {&a, &b, &c, &d})
		setup_timer(&t->t, log_timer, (unsigned long)t);
	unsigned long now = jiffies;
	// Timers a and c share the expiry now + 3, so only the order of these calls can decide which
	// of them runs first.
	mod_timer(&a.t, now + 3);
	mod_timer(&b.t, now + 2);
	mod_timer(&c.t, now + 3);
	mod_timer(&d.t, now - 5); /* already past: runs at the next tick */
	sim::advance_jiffies(5);
	ASSERT_EQ(flog.v.size(), 4u);
	std::vector<std::string> order;
	for (auto &e : flog.v)
		order.push_back(e.first);
	// d is overdue and runs at now + 1, b follows at now + 2, then a and c at now + 3 in the order
	// they were added.
	EXPECT_EQ(order, (std::vector<std::string>{"d", "b", "a", "c"}));
	EXPECT_EQ(flog.v[0].second, now + 1);
	EXPECT_EQ(flog.v[1].second, now + 2);
	EXPECT_EQ(flog.v[3].second, now + 3);
}

// The return values tell whether the timer was queued at the time of the call: 0 for an idle
// timer, 1 for a pending one that was moved or removed.
TEST(Timer, ModifyAndDelete)
{
	flog = {};
	named_timer a{{}, "a"};
	setup_timer(&a.t, log_timer, (unsigned long)&a);
	EXPECT_EQ(del_timer(&a.t), 0);
	EXPECT_EQ(mod_timer(&a.t, jiffies + 5), 0);
	EXPECT_EQ(mod_timer(&a.t, jiffies + 8), 1); /* moved later */
	// Six jiffies pass the first expiry of 5 but not the second of 8, so an empty log shows that
	// the move replaced the old expiry.
	sim::advance_jiffies(6);
	EXPECT_TRUE(flog.v.empty());
	EXPECT_EQ(del_timer_sync(&a.t), 1);
	sim::advance_jiffies(10);
	EXPECT_TRUE(flog.v.empty());
	// Unlike mod_timer, this form changes only a timer that is already queued, so the deleted one
	// stays idle.
	EXPECT_EQ(mod_timer_pending(&a.t, jiffies + 1), 0);
	EXPECT_FALSE(timer_pending(&a.t));
}

namespace {
struct periodic {
	struct timer_list t;
	int runs;
	std::vector<unsigned long> at;
};
// Re-arms from inside the callback, counting from the jiffy it runs in. It stops after the third
// run, so no queued timer is left pointing at the test's local object.
void periodic_fn(unsigned long data)
{
	auto *p = (periodic *)data;
	p->runs++;
	p->at.push_back((unsigned long)jiffies);
	if (p->runs < 3)
		mod_timer(&p->t, jiffies + 250);
}
} // namespace

TEST(Timer, ReArmsItselfEverySecond)
{
	periodic p{};
	setup_timer(&p.t, periodic_fn, (unsigned long)&p);
	unsigned long start = jiffies;
	mod_timer(&p.t, start + 250);
	// 1000 jiffies would leave room for a fourth run at +1000, so a count of three shows that the
	// callback stopped re-arming.
	sim::advance_jiffies(1000);
	ASSERT_EQ(p.runs, 3);
	EXPECT_EQ(p.at[0] - start, 250ul);
	EXPECT_EQ(p.at[1] - start, 500ul);
	EXPECT_EQ(p.at[2] - start, 750ul);
}

namespace {
// limit is the number of runs before hr_fn stops restarting, and in_hardirq stays true only if
// every run was in hard interrupt context with interrupts disabled.
struct hr_probe {
	struct hrtimer t;
	int runs;
	std::vector<u64> at;
	bool in_hardirq = true;
	int limit;
};
// The callback gets only the hrtimer, so container_of steps back from the embedded member to the
// hr_probe around it.
enum hrtimer_restart hr_fn(struct hrtimer *t)
{
	auto *p = container_of(t, hr_probe, t);
	p->runs++;
	p->at.push_back(sim::now_ns());
	p->in_hardirq = p->in_hardirq && in_irq() && irqs_disabled();
	if (p->runs >= p->limit)
		return HRTIMER_NORESTART;
	// The expiry must be moved before asking for a restart, or the timer would be queued again for
	// a time already reached. Forwarding adds whole intervals to the old expiry, which keeps the
	// runs on a 1.5 ms grid.
	hrtimer_forward_now(t, ns_to_ktime(1500000));
	return HRTIMER_RESTART;
}
} // namespace

TEST(HrTimer, FiresAtItsNanosecondAndRestarts)
{
	hr_probe p{};
	p.limit = 3;
	hrtimer_init(&p.t, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
	p.t.function = hr_fn;
	u64 start = sim::now_ns();
	EXPECT_EQ(hrtimer_start(&p.t, ns_to_ktime(1500000), HRTIMER_MODE_REL), 0);
	EXPECT_TRUE(hrtimer_active(&p.t));
	// One nanosecond short of the expiry, so the following step of 1 ns has to be the one that
	// fires it.
	sim::advance_ns(1499999);
	EXPECT_EQ(p.runs, 0);
	sim::advance_ns(1);
	EXPECT_EQ(p.runs, 1);
	// 10 ms covers the runs at 3.0 and 4.5 ms and has room for more, which the limit of 3
	// prevents.
	sim::advance_ms(10);
	ASSERT_EQ(p.runs, 3);
	EXPECT_EQ(p.at[0] - start, 1500000u);
	EXPECT_EQ(p.at[1] - start, 3000000u);
	EXPECT_EQ(p.at[2] - start, 4500000u);
	EXPECT_TRUE(p.in_hardirq);
	EXPECT_FALSE(hrtimer_active(&p.t));

	// Second part: cancelling an armed timer returns 1 and keeps it from running, and trying again
	// on an idle one returns 0.
	p.runs = 0;
	hrtimer_start(&p.t, ms_to_ktime(5), HRTIMER_MODE_REL);
	EXPECT_EQ(hrtimer_cancel(&p.t), 1);
	sim::advance_ms(10);
	EXPECT_EQ(p.runs, 0);
	EXPECT_EQ(hrtimer_try_to_cancel(&p.t), 0);
}

TEST(Delay, BusyWaitsAdvanceTimeAndAreCounted)
{
	// The counters add up until they are cleared, so earlier delays must be dropped before exact
	// counts are compared.
	sim::delay_counts_clear();
	u64 t0 = sim::now_ns();
	unsigned long j0 = jiffies;
	udelay(10);
	ndelay(500);
	EXPECT_EQ(sim::now_ns() - t0, 10500u);
	mdelay(9); /* crosses two ticks */
	EXPECT_EQ(sim::now_ns() - t0, 9010500u);
	// The waits total 9.0105 ms, a little over two 4 ms periods, so two or three ticks are crossed
	// depending on how far the current period had run.
	EXPECT_GE(jiffies - j0, 2ul);
	EXPECT_LE(jiffies - j0, 3ul);
	auto c = sim::delay_counts();
	EXPECT_EQ(c.udelay, 1u);
	EXPECT_EQ(c.ndelay, 1u);
	EXPECT_EQ(c.mdelay, 1u);
	// Sum of all three waits in nanoseconds: 10000 + 500 + 9000000.
	EXPECT_EQ(c.busy_ns, 9010500u);
}

TEST(Delay, MsleepOnTheMainThreadLetsTimePass)
{
	sim::delay_counts_clear();
	unsigned long j0 = jiffies;
	msleep(10); /* 3 jiffies, plus one so it never ends early */
	EXPECT_EQ(jiffies - j0, msecs_to_jiffies(10) + 1);
	EXPECT_EQ(sim::delay_counts().msleep, 1u);
	u64 t0 = sim::now_ns();
	usleep_range(100, 200);
	// The sleep ends at the lower bound of the range, 100 us.
	EXPECT_EQ(sim::now_ns() - t0, 100000u);
	EXPECT_EQ(sim::delay_counts().usleep_range, 1u);
}

TEST(TimeOfDay, FollowsSimulatedTime)
{
	struct timespec a, b;
	getnstimeofday(&a);
	sim::advance_ms(1500);
	getnstimeofday(&b);
	// timespec_sub borrows from the seconds when needed, so tv_nsec stays between 0 and 999999999
	// wherever in a second the first reading fell.
	struct timespec d = timespec_sub(b, a);
	EXPECT_EQ(d.tv_sec, 1);
	EXPECT_EQ(d.tv_nsec, 500000000);

	struct timespec set = { 1700000000, 250 };
	EXPECT_EQ(do_settimeofday(&set), 0);
	struct timeval tv;
	do_gettimeofday(&tv);
	EXPECT_EQ(tv.tv_sec, 1700000000);
	/* get_seconds() is the time of day as of the last tick */
	sim::advance_jiffies(251);
	// 251 ticks of 4 ms make 1.004 s. The last tick therefore lies between 1.000 and 1.004 s after
	// the clock was set, inside the next second whatever the starting point within a tick.
	EXPECT_EQ(get_seconds(), 1700000001ul);
	// tv_nsec must stay below one full second, so 1000000000 is the smallest value refused for
	// being too large.
	struct timespec bad = { 1, 1000000000 };
	EXPECT_EQ(do_settimeofday(&bad), -EINVAL);
	ktime_t m0 = ktime_get();
	sim::advance_ns(42);
	EXPECT_EQ(ktime_to_ns(ktime_sub(ktime_get(), m0)), 42);
}

/* ---- interrupts and tasklets ---- */

namespace {
struct irq_probe {
	int handler_runs;
	bool handler_in_irq;
	bool handler_irqs_off;
	int tasklet_runs;
	bool tasklet_in_softirq;
	struct tasklet_struct tl;
	unsigned long tasklet_data;
};
irq_probe ip;

// Reports through the global ip because its argument carries a test value, not a pointer to the
// probe.
void probe_tasklet(unsigned long data)
{
	ip.tasklet_runs++;
	ip.tasklet_data = data;
	ip.tasklet_in_softirq = in_serving_softirq() && !in_irq();
}

// Runs with the dev cookie given to request_irq, here the irq_probe. It schedules the embedded
// tasklet, so tasklet_init must come before the first interrupt is raised.
irqreturn_t probe_handler(int, void *dev)
{
	auto *p = (irq_probe *)dev;
	p->handler_runs++;
	p->handler_in_irq = in_irq() != 0;
	p->handler_irqs_off = irqs_disabled();
	tasklet_schedule(&p->tl);
	return IRQ_HANDLED;
}

constexpr unsigned int TEST_IRQ = 77;
} // namespace

TEST(Irq, TaskletScheduledFromHardIrqRunsAtTheNextPump)
{
	ip = {};
	tasklet_init(&ip.tl, probe_tasklet, 0x5a);
	ASSERT_EQ(request_irq(TEST_IRQ, probe_handler, 0, "probe", &ip), 0);
	// Later checks use the difference from this reading, since the line's counter may already hold
	// interrupts from other tests.
	unsigned long count0 = sim::irq_info(TEST_IRQ).count;
	// raise_irq returns 1 when a handler took the interrupt, -1 when it was left pending, and 0
	// when nobody handled it.
	EXPECT_EQ(sim::raise_irq(TEST_IRQ), 1);
	EXPECT_EQ(ip.handler_runs, 1);
	EXPECT_TRUE(ip.handler_in_irq);
	EXPECT_TRUE(ip.handler_irqs_off);
	EXPECT_EQ(ip.tasklet_runs, 0) << "a tasklet runs from the pump, not inline";
	/* a second raise before the pump: the tasklet is scheduled once */
	EXPECT_EQ(sim::raise_irq(TEST_IRQ), 1);
	EXPECT_EQ(sim::tasklets_pending(), 1u);
	EXPECT_TRUE(sim::run_pending());
	EXPECT_EQ(ip.tasklet_runs, 1);
	EXPECT_EQ(ip.tasklet_data, 0x5aul);
	EXPECT_TRUE(ip.tasklet_in_softirq);
	EXPECT_EQ(sim::irq_info(TEST_IRQ).count - count0, 2u);
	// The line is freed before the tasklet is killed, so that no handler can schedule the tasklet
	// again afterwards.
	free_irq(TEST_IRQ, &ip);
	tasklet_kill(&ip.tl);
	EXPECT_FALSE(sim::irq_info(TEST_IRQ).requested);
}

TEST(Irq, MaskedOrIrqsOffLeavesItPending)
{
	ip = {};
	tasklet_init(&ip.tl, probe_tasklet, 0);
	ASSERT_EQ(request_irq(TEST_IRQ, probe_handler, 0, "probe", &ip), 0);
	disable_irq(TEST_IRQ);
	// Two raises on a masked line share one pending state, so enable_irq later delivers a single
	// interrupt, before it returns.
	EXPECT_EQ(sim::raise_irq(TEST_IRQ), -1);
	EXPECT_EQ(sim::raise_irq(TEST_IRQ), -1);
	EXPECT_EQ(ip.handler_runs, 0);
	EXPECT_TRUE(sim::irq_info(TEST_IRQ).pending);
	enable_irq(TEST_IRQ);
	EXPECT_EQ(ip.handler_runs, 1) << "one latched interrupt on enable";

	unsigned long flags;
	// The same rule with interrupts disabled on the processor instead of the line masked: the
	// restore delivers what was held back.
	local_irq_save(flags);
	EXPECT_EQ(sim::raise_irq(TEST_IRQ), -1);
	EXPECT_EQ(ip.handler_runs, 1);
	local_irq_restore(flags);
	EXPECT_EQ(ip.handler_runs, 2) << "delivered when interrupts came back on";
	free_irq(TEST_IRQ, &ip);
	tasklet_kill(&ip.tl);
}

TEST(Irq, RequestRules)
{
	// Only the addresses of a and b matter, as cookies. No interrupt may be raised while they are
	// registered, because probe_handler would treat them as an irq_probe.
	int a, b;
	EXPECT_EQ(request_irq(NR_IRQS, probe_handler, 0, "x", &a), -EINVAL);
	EXPECT_EQ(request_irq(TEST_IRQ, nullptr, 0, "x", &a), -EINVAL);
	// A shared line needs a cookie, since free_irq uses it to tell which handler to remove.
	EXPECT_EQ(request_irq(TEST_IRQ, probe_handler, IRQF_SHARED, "x", nullptr), -EINVAL);
	ASSERT_EQ(request_irq(TEST_IRQ, probe_handler, 0, "first", &a), 0);
	// Sharing needs the consent of every holder: the first request lacked IRQF_SHARED, so the flag
	// on the second does not help.
	EXPECT_EQ(request_irq(TEST_IRQ, probe_handler, IRQF_SHARED, "second", &b), -EBUSY);
	free_irq(TEST_IRQ, &a);
	ASSERT_EQ(request_irq(TEST_IRQ, probe_handler, IRQF_SHARED, "first", &a), 0);
	ASSERT_EQ(request_irq(TEST_IRQ, probe_handler, IRQF_SHARED, "second", &b), 0);
	EXPECT_EQ(sim::irq_info(TEST_IRQ).handlers, 2);
	free_irq(TEST_IRQ, &a);
	free_irq(TEST_IRQ, &b);
	unsigned long unhandled0 = sim::irq_info(TEST_IRQ).unhandled;
	EXPECT_EQ(sim::raise_irq(TEST_IRQ), 0);
	EXPECT_EQ(sim::irq_info(TEST_IRQ).unhandled - unhandled0, 1u);
}

TEST(Tasklet, DisabledStaysScheduledUntilEnabled)
{
	ip = {};
	tasklet_init(&ip.tl, probe_tasklet, 3);
	tasklet_disable(&ip.tl);
	tasklet_schedule(&ip.tl);
	// The pump passes over a disabled tasklet without losing its scheduled state, so it runs after
	// the enable with no new schedule call.
	sim::run_pending();
	EXPECT_EQ(ip.tasklet_runs, 0);
	tasklet_enable(&ip.tl);
	sim::run_pending();
	EXPECT_EQ(ip.tasklet_runs, 1);
	tasklet_hi_schedule(&ip.tl);
	tasklet_kill(&ip.tl); /* runs the scheduled instance first */
	EXPECT_EQ(ip.tasklet_runs, 2);
	EXPECT_EQ(sim::tasklets_pending(), 0u);
}

/* ---- workqueues ---- */

namespace {
struct order_work {
	struct work_struct w;
	std::string *log;
	char tag;
	bool sleep;
};
// The tag is added after the sleep, so the log shows the order in which items finish rather than
// start.
void order_fn(struct work_struct *w)
{
	auto *o = container_of(w, order_work, w);
	if (o->sleep)
		msleep(20); /* work may sleep; time passes only when advanced */
	*o->log += o->tag;
}
struct dwork_probe {
	struct delayed_work dw;
	std::vector<unsigned long> at;
};
// Two steps lead back to the probe: from the work_struct to its delayed_work, then from that to
// the structure holding it.
void dwork_fn(struct work_struct *w)
{
	auto *p = container_of(to_delayed_work(w), dwork_probe, dw);
	p->at.push_back((unsigned long)jiffies);
}
} // namespace

// An ordered queue runs one item at a time, so b and c must wait while a sleeps, although they
// need no time themselves.
TEST(Workqueue, FlushWaitsForEverythingQueuedInOrder)
{
	std::string log;
	struct workqueue_struct *wq = alloc_ordered_workqueue("sim-test-wq", WQ_MEM_RECLAIM);
	ASSERT_NE(wq, nullptr);
	order_work a{{}, &log, 'a', true}, b{{}, &log, 'b', false}, c{{}, &log, 'c', false};
	INIT_WORK(&a.w, order_fn);
	INIT_WORK(&b.w, order_fn);
	INIT_WORK(&c.w, order_fn);
	EXPECT_TRUE(queue_work(wq, &a.w));
	EXPECT_TRUE(queue_work(wq, &b.w));
	EXPECT_FALSE(queue_work(wq, &b.w)) << "already pending";
	EXPECT_TRUE(queue_work(wq, &c.w));
	EXPECT_TRUE(work_pending(&a.w));
	EXPECT_EQ(log, "") << "nothing runs before the pump or a flush";
	unsigned long j0 = jiffies;
	flush_workqueue(wq); /* 'a' sleeps 20 ms: the main thread lets time pass */
	EXPECT_EQ(log, "abc");
	// 20 ms is 5 jiffies, plus the extra one msleep adds, so the flush takes 6.
	EXPECT_EQ(jiffies - j0, msecs_to_jiffies(20) + 1);
	EXPECT_FALSE(work_pending(&c.w));
	destroy_workqueue(wq);
}

TEST(Workqueue, PumpRunsWorkAndSleepingWorkWaitsForTime)
{
	std::string log;
	order_work a{{}, &log, 'a', true};
	INIT_WORK(&a.w, order_fn);
	schedule_work(&a.w);
	sim::run_pending();
	EXPECT_EQ(log, "") << "the item sleeps on simulated time";
	// After 5 jiffies the item still sleeps, because msleep waits one jiffy more than the
	// converted time; the sixth wakes it.
	sim::advance_jiffies(msecs_to_jiffies(20));
	EXPECT_EQ(log, "");
	sim::advance_jiffies(1);
	EXPECT_EQ(log, "a");
}

TEST(Workqueue, DelayedWorkRunsAfterItsDelayAndCancels)
{
	dwork_probe p{};
	INIT_DELAYED_WORK(&p.dw, dwork_fn);
	unsigned long j0 = jiffies;
	EXPECT_TRUE(schedule_delayed_work(&p.dw, 25));
	// Scheduling work that is already pending is refused and does not shorten the delay: nothing
	// has run after 24 jiffies.
	EXPECT_FALSE(schedule_delayed_work(&p.dw, 5));
	sim::advance_jiffies(24);
	EXPECT_TRUE(p.at.empty());
	sim::advance_jiffies(1);
	ASSERT_EQ(p.at.size(), 1u);
	EXPECT_EQ(p.at[0] - j0, 25ul);

	EXPECT_TRUE(schedule_delayed_work(&p.dw, 10));
	EXPECT_TRUE(cancel_delayed_work_sync(&p.dw));
	EXPECT_FALSE(delayed_work_pending(&p.dw));
	sim::advance_jiffies(20);
	EXPECT_EQ(p.at.size(), 1u);
	EXPECT_FALSE(cancel_delayed_work_sync(&p.dw));

	EXPECT_TRUE(schedule_delayed_work(&p.dw, 10));
	// mod_delayed_work replaces the delay of pending work, so it runs after 3 jiffies instead of
	// 10; true means it was pending.
	EXPECT_TRUE(mod_delayed_work(system_wq, &p.dw, 3));
	sim::advance_jiffies(3);
	EXPECT_EQ(p.at.size(), 2u);
}

/* ---- what a module leaves behind when it goes ---- */

extern "C" void sim_sched_module_unloading(struct module *mod);

namespace {
/* stands for a module's own record: it lies in this file, like the
 * functions and objects below */
struct module_stand_in {
	char name[56];
} leftover_mod = { "leftover" };
struct timer_list leftover_timer;
struct tasklet_struct leftover_tasklet;
struct work_struct leftover_work;
int leftover_dev;
// These callbacks fail the test if they run, which is how a timer, tasklet or work item that
// survived the unload would show up.
void leftover_timer_fn(unsigned long) { ADD_FAILURE() << "a forgotten timer ran"; }
void leftover_tasklet_fn(unsigned long) { ADD_FAILURE() << "a forgotten tasklet ran"; }
void leftover_work_fn(struct work_struct *) { ADD_FAILURE() << "a forgotten work item ran"; }
irqreturn_t leftover_handler(int, void *) { return IRQ_HANDLED; }
} // namespace

TEST(ModuleUnload, PendingWorkOfTheModuleIsReportedAndForgotten)
{
	setup_timer(&leftover_timer, leftover_timer_fn, 0);
	mod_timer(&leftover_timer, jiffies + 5);
	tasklet_init(&leftover_tasklet, leftover_tasklet_fn, 0);
	tasklet_schedule(&leftover_tasklet);
	INIT_WORK(&leftover_work, leftover_work_fn);
	schedule_work(&leftover_work);
	ASSERT_EQ(request_irq(TEST_IRQ, leftover_handler, 0, "leftover", &leftover_dev), 0);
	sim::log_clear();
	sim_sched_module_unloading((struct module *)&leftover_mod);
	// At least one warning for each of the four things left behind: timer, tasklet, work item and
	// interrupt line.
	EXPECT_GE(sim::faults().warns, 4);
	EXPECT_TRUE(sim::log_contains("module unloaded with its timer"));
	EXPECT_TRUE(sim::log_contains("tasklet(s) still scheduled"));
	EXPECT_TRUE(sim::log_contains("work item still queued"));
	EXPECT_TRUE(sim::log_contains("still requested"));
	EXPECT_FALSE(timer_pending(&leftover_timer));
	EXPECT_FALSE(work_pending(&leftover_work));
	EXPECT_FALSE(sim::irq_info(TEST_IRQ).requested);
	// Goes past the timer's expiry at +5 and runs the pump, so anything still queued would reach
	// its failing callback here.
	sim::advance_jiffies(10);
	sim::faults_clear();
}

TEST(Deadlock, AMainThreadWaitNothingEndsIsReported)
{
	DECLARE_WAIT_QUEUE_HEAD(never);
	struct timer_list far;
	setup_timer(&far, leftover_timer_fn, 0);
	mod_timer(&far, jiffies + 3600 * HZ); /* time could go on, but nothing wakes the waiter */
	// The limit of 1000 ms equals 250 jiffies, which is why the elapsed time is checked against HZ
	// with two jiffies of slack.
	sim::set_idle_limit_ms(1000);
	unsigned long j0 = jiffies;
	EXPECT_TRUE(sim::catch_panic([&] { wait_event(never, false); }));
	// The panic cuts wait_event short before it can finish, so the task state has to be set back
	// to running by hand.
	__set_current_state(TASK_RUNNING);
	sim::set_idle_limit_ms(600000);
	// The timer is a local variable and must leave the queue before the test returns.
	del_timer(&far);
	EXPECT_TRUE(sim::log_contains("simulated deadlock"));
	EXPECT_GE(jiffies - j0, (unsigned long)HZ);
	EXPECT_LE(jiffies - j0, (unsigned long)HZ + 2);
	EXPECT_EQ(sim::faults().bugs, 1);
	sim::faults_clear();
}

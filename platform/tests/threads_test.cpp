// Kernel threads, wait queues and completions on simulated time.
#include <gtest/gtest.h>
#include <linux/kernel.h>
#include <linux/completion.h>
#include <linux/kthread.h>
#include <linux/sched.h>
#include <linux/timer.h>
#include <linux/wait.h>
#include <linux/delay.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/time.h>

#include <atomic>

namespace {
// Runs kernel threads and simulated processes against wait queues, completions and timers, and
// checks when they block, what wakes them and what their waits return. The test thread and the
// thread under test share a small argument structure: the thread records its progress there and
// the test reads it. sim::settle lets the other threads run until they block, and
// sim::advance_jiffies moves the clock, so a test must settle or advance before it looks at a
// result. Start values such as 1 or -100 mark a wait that has not returned yet.
struct loop_arg {
	wait_queue_head_t wq;
	std::atomic<int> wakes{0};
	std::atomic<bool> flag{false};
	std::atomic<bool> ran{false};
	long interrupted = 0;
};

// Sleeps until flag is set, counts it and sleeps again. The final 42 comes back to the test
// through kthread_stop.
int looper(void *p)
{
	auto *a = static_cast<loop_arg *>(p);
	a->ran = true;
	while (!kthread_should_stop()) {
		// The stop request is part of the condition; without it a thread woken by kthread_stop
		// would go back to sleep, and the stopper would wait for ever.
		int r = wait_event_interruptible(a->wq, a->flag || kthread_should_stop());
		if (r) {
			a->interrupted = r;
			// A signal left pending would make the next interruptible wait return at once, and the
			// loop would spin.
			flush_signals(current);
			continue;
		}
		if (a->flag) {
			a->flag = false;
			a->wakes++;
		}
	}
	return 42;
}
} // namespace

TEST(Kthread, BlocksOnItsQueueRunsWhenWokenAndStops)
{
	loop_arg a;
	init_waitqueue_head(&a.wq);
	struct task_struct *t = kthread_create(looper, &a, "looper/%d", 3);
	ASSERT_FALSE(IS_ERR(t));
	EXPECT_STREQ(t->comm, "looper/3");
	EXPECT_TRUE(t->flags & PF_KTHREAD);
	sim::settle();
	EXPECT_FALSE(a.ran) << "a created thread waits for its first wake-up";
	wake_up_process(t);
	sim::settle();
	EXPECT_TRUE(a.ran);
	EXPECT_EQ(t->state, TASK_INTERRUPTIBLE);
	auto threads = sim::threads();
	bool found = false;
	for (auto &i : threads)
		if (i.pid == t->pid) {
			found = true;
			EXPECT_TRUE(i.blocked);
			EXPECT_TRUE(i.kthread);
		}
	EXPECT_TRUE(found);

	// Settling in each round lets the thread clear flag before it is set again; otherwise two
	// rounds could merge into one and the count would stay below 3.
	for (int i = 0; i < 3; i++) {
		a.flag = true;
		wake_up_interruptible(&a.wq);
		sim::settle();
	}
	EXPECT_EQ(a.wakes, 3);

	/* kernel threads ignore signals they did not allow */
	send_sig(SIGUSR1, t, 0);
	sim::settle();
	EXPECT_EQ(a.interrupted, 0);
	EXPECT_FALSE(sim::got_signal(t, SIGUSR1));

	EXPECT_EQ(kthread_stop(t), 42);
}

TEST(Kthread, StopBeforeItEverRan)
{
	loop_arg a;
	init_waitqueue_head(&a.wq);
	struct task_struct *t = kthread_create(looper, &a, "never");
	ASSERT_FALSE(IS_ERR(t));
	// looper was never entered, so there is no 42 to return.
	EXPECT_EQ(kthread_stop(t), -EINTR);
	EXPECT_FALSE(a.ran);
}

namespace {
struct sig_arg {
	wait_queue_head_t wq;
	std::atomic<int> result{1};
};
int sig_waiter(void *p)
{
	auto *a = static_cast<sig_arg *>(p);
	// Without this the kernel thread would ignore the signal. The condition below is constantly
	// false, so the signal is what ends the wait.
	allow_signal(SIGKILL);
	a->result = wait_event_interruptible(a->wq, false);
	return 0;
}
} // namespace

TEST(Kthread, AllowedSignalEndsAnInterruptibleWait)
{
	sig_arg a;
	init_waitqueue_head(&a.wq);
	struct task_struct *t = kthread_run(sig_waiter, &a, "sig-waiter");
	ASSERT_FALSE(IS_ERR(t));
	get_task_struct(t); /* it ends by itself; keep it to stop it safely */
	sim::settle();
	EXPECT_EQ(a.result, 1);
	send_sig(SIGKILL, t, 1);
	sim::settle();
	EXPECT_EQ(a.result, -ERESTARTSYS);
	EXPECT_TRUE(sim::got_signal(t, SIGKILL));
	EXPECT_EQ(kthread_stop(t), 0) << "stopping a thread that has already ended";
	put_task_struct(t);
}

namespace {
struct timed_arg {
	wait_queue_head_t wq;
	std::atomic<bool> cond{false};
	std::atomic<bool> done{false};
	long ret = -100;
	long timeout;
	unsigned long woke_at = 0;
};
int timed_waiter(void *p)
{
	auto *a = static_cast<timed_arg *>(p);
	a->ret = wait_event_timeout(a->wq, a->cond.load(), a->timeout);
	// Taken right after the wait. done is set last, so once the test sees it, ret and woke_at are
	// filled in.
	a->woke_at = jiffies;
	a->done = true;
	return 0;
}
} // namespace

TEST(WaitEvent, TimeoutRunsOnSimulatedTime)
{
	timed_arg a;
	init_waitqueue_head(&a.wq);
	a.timeout = 10;
	unsigned long j0 = jiffies;
	kthread_run(timed_waiter, &a, "timed");
	sim::settle();
	// Stopping one jiffy short and then adding the last one pins the timeout to exactly 10.
	sim::advance_jiffies(9);
	EXPECT_FALSE(a.done) << "woke before its timeout";
	sim::advance_jiffies(1);
	EXPECT_TRUE(a.done);
	EXPECT_EQ(a.ret, 0);
	EXPECT_EQ(a.woke_at - j0, 10ul);

	timed_arg b;
	init_waitqueue_head(&b.wq);
	b.timeout = 10;
	kthread_run(timed_waiter, &b, "timed");
	sim::settle();
	sim::advance_jiffies(4);
	b.cond = true;
	wake_up(&b.wq);
	sim::settle();
	EXPECT_TRUE(b.done);
	// Woken after 4 of 10 jiffies with the condition true, the wait returns the remaining 6; 0
	// would mean that it timed out.
	EXPECT_EQ(b.ret, 6) << "the jiffies left";
}

namespace {
struct completer {
	struct timer_list t;
	struct completion *c;
};
// The timer hands over a plain number, so the address of the completer travels as an unsigned
// long.
void complete_from_timer(unsigned long data)
{
	complete(((completer *)data)->c);
}
} // namespace

TEST(WaitEvent, MainThreadWaitsLetTimePass)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	unsigned long j0 = jiffies;
	// Nobody advances the clock here: a wait on the test's main thread moves simulated time
	// forward itself.
	EXPECT_EQ(wait_event_timeout(wq, false, 25), 0);
	EXPECT_EQ(jiffies - j0, 25ul);

	DECLARE_COMPLETION_ONSTACK(done);
	completer c{{}, &done};
	setup_timer(&c.t, complete_from_timer, (unsigned long)&c);
	mod_timer(&c.t, jiffies + 7);
	j0 = jiffies;
	// The timer completes after 7 jiffies, which leaves 93 of 100. The wait uses up that
	// completion, so the try below finds none.
	EXPECT_EQ(wait_for_completion_timeout(&done, 100), 93ul);
	EXPECT_EQ(jiffies - j0, 7ul);
	EXPECT_FALSE(try_wait_for_completion(&done));
	complete(&done);
	EXPECT_TRUE(completion_done(&done));
	wait_for_completion(&done);
	EXPECT_FALSE(completion_done(&done));
	// Unlike complete, which serves one waiter, this leaves the completion done, so both waits
	// return at once.
	complete_all(&done);
	wait_for_completion(&done);
	wait_for_completion(&done);
	EXPECT_TRUE(completion_done(&done));
}

TEST(WaitEvent, InterruptibleWaitOfAProcessEndsOnASignal)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	struct task_struct *p = sim::process_create("reader", false);
	long ret = 1;
	sim::ProcessThread th(p, [&] { ret = wait_event_interruptible_timeout(wq, false, 1000); });
	sim::settle();
	EXPECT_EQ(ret, 1);
	send_sig(SIGTERM, p, 0);
	th.join();
	EXPECT_EQ(ret, -ERESTARTSYS);
	// The interrupted wait leaves the signal pending; delivering it is what clears it.
	EXPECT_EQ(sim::deliver_signals(p), (std::vector<int>{SIGTERM}));
	EXPECT_FALSE(signal_pending(p));
}

namespace {
struct ms_arg {
	unsigned int ms;
	unsigned long start = 0, end = 0;
	std::atomic<bool> done{false};
};
int sleeper(void *p)
{
	auto *a = static_cast<ms_arg *>(p);
	a->start = jiffies;
	msleep(a->ms);
	a->end = jiffies;
	a->done = true;
	return 0;
}
} // namespace

TEST(WaitEvent, KthreadMsleepEndsAfterItsJiffies)
{
	ms_arg a;
	a.ms = 100;
	kthread_run(sleeper, &a, "sleeper");
	// msleep adds one jiffy to the converted time, so that it never sleeps for less than was
	// asked.
	unsigned long need = msecs_to_jiffies(100) + 1;
	sim::advance_jiffies(need - 1);
	EXPECT_FALSE(a.done);
	sim::advance_jiffies(1);
	EXPECT_TRUE(a.done);
	EXPECT_EQ(a.end - a.start, need);
}

TEST(WaitEvent, ExclusiveWakeWakesOne)
{
	DECLARE_WAIT_QUEUE_HEAD(wq);
	std::atomic<int> go{0}, woke{0};
	struct task_struct *p1 = sim::process_create("excl1", false);
	struct task_struct *p2 = sim::process_create("excl2", false);
	auto body = [&] {
		// The condition takes a token as it succeeds: go-- uses it up and the comma operator
		// yields true. With go at 1 a single waiter can pass.
		wait_event_interruptible_exclusive(wq, go.load() > 0 && (go--, true));
		woke++;
	};
	sim::ProcessThread t1(p1, body), t2(p2, body);
	sim::settle();
	go = 1;
	wake_up(&wq);
	sim::settle();
	EXPECT_EQ(woke, 1);
	// A second token and a second wake-up let the remaining waiter finish, without which one of
	// the joins would not return.
	go = 1;
	wake_up(&wq);
	t1.join();
	t2.join();
	EXPECT_EQ(woke, 2);
}

// The RTC bridge: the hookup, the get and set hooks from process, softirq
// (a timer) and hard-irq context, on the RTC model as "rtc0".
#include <gtest/gtest.h>

#include <linux/kernel.h>
#include <linux/interrupt.h>
#include <linux/timer.h>
#include <linux/jiffies.h>
#include <linux/vexmor_board.h>
#include <asm/machdep.h>
#include <asm/time.h>
#include <sim/kernel.h>
#include <sim/rtc.h>
#include <sim/time.h>

#include "kqx_rtc.h"

#include <functional>

namespace {

constexpr unsigned int RTC_TEST_IRQ = 93;
// The handler's signature has no room for a callable, so the one to run is parked here. Its
// address doubles as the dev_id, which request_irq() and free_irq() must be given alike.
std::function<void()> in_irq_fn;

irqreturn_t run_in_irq(int, void *)
{
	in_irq_fn();
	return IRQ_HANDLED;
}

// Runs fn in hard-irq context by requesting the line, raising it and freeing it again. Callers
// pass lambdas that capture locals by reference and read the results straight afterwards, so fn
// must have finished when this returns.
void from_hardirq(std::function<void()> fn)
{
	in_irq_fn = std::move(fn);
	ASSERT_EQ(request_irq(RTC_TEST_IRQ, run_in_irq, 0, "rtc-test", &in_irq_fn), 0);
	sim::raise_irq(RTC_TEST_IRQ);
	free_irq(RTC_TEST_IRQ, &in_irq_fn);
}

std::function<void()> in_timer_fn;
void run_in_timer(unsigned long) { in_timer_fn(); }

// Arms a timer one jiffy ahead, moves the clock by that jiffy and lets the expired timer run. The
// timer is static, so it outlasts the call and is initialised anew on each use.
void from_softirq(std::function<void()> fn)
{
	static struct timer_list t;
	in_timer_fn = std::move(fn);
	setup_timer(&t, run_in_timer, 0);
	mod_timer(&t, jiffies + 1);
	sim::advance_jiffies(1);
	sim::run_pending();
}

/* 2020-02-29 12:34:56 UTC */
constexpr long long kWall = 1582979696;

// Takes calendar numbers and converts the two fields that struct rtc_time counts differently:
// 2020, 2, 29 becomes tm_year 120, tm_mon 1, tm_mday 29. Ranges are not checked, which lets a test
// build an invalid time.
struct rtc_time tm_of(int y, int mon, int d, int h, int mi, int s)
{
	struct rtc_time t = {};
	t.tm_year = y - 1900;
	t.tm_mon = mon - 1;
	t.tm_mday = d;
	t.tm_hour = h;
	t.tm_min = mi;
	t.tm_sec = s;
	return t;
}

// Weekday, day of the year and the DST flag are left out: tm_of() leaves them zero, while a time
// from elsewhere may have them filled in.
bool same_time(const struct rtc_time &a, const struct rtc_time &b)
{
	return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
	       a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

class KqxRtc : public ::testing::Test {
protected:
	void SetUp() override
	{
		// The bridge keeps its device open between calls, so the handle is closed and cleared
		// before the model is unregistered; otherwise a test would start with a device from the
		// one before.
		if (kqx_rtc) {
			rtc_class_close(kqx_rtc);
			kqx_rtc = NULL;
		}
		sim::rtc_model().unregister_device();
		sim::rtc_model().reset();
		kqx_rtc_debug = 0;
		timezone_offset = 0;
		sim::set_wall_clock(kWall);
		// The workqueue outlives the single test, so the hookup is run only while there is none.
		if (!kqx_rtc_wq)
			ASSERT_EQ(kqx_rtc_hookup(), 0);
	}
	void TearDown() override
	{
		// Queued work may still use the device, so it is finished before the handle is closed.
		sim::settle();
		if (kqx_rtc) {
			rtc_class_close(kqx_rtc);
			kqx_rtc = NULL;
		}
		sim::rtc_model().unregister_device();
	}
	// A valid time that no test gives the clock or the model, so a record still equal to it was
	// not written.
	struct rtc_time sentinel = tm_of(1999, 12, 31, 23, 59, 58);
};

TEST_F(KqxRtc, HookupInstallsTheHooksAndTheOrderedWorkqueueOnARouteProcessor)
{
	EXPECT_EQ(ppc_md.set_rtc_time, kqx_set_rtc_time);
	EXPECT_EQ(ppc_md.get_rtc_time, kqx_get_rtc_time);
	ASSERT_NE(kqx_rtc_wq, nullptr);

	/* another board class: nothing is installed */
	struct workqueue_struct *wq = kqx_rtc_wq;
	// Queue and hooks are blanked so that anything the second hookup installs would show. They
	// must be put back by hand at the end: SetUp() skips the hookup once it sees a queue, and
	// would not restore the hooks.
	kqx_rtc_wq = NULL;
	ppc_md.set_rtc_time = NULL;
	ppc_md.get_rtc_time = NULL;
	u32 saved = zovp_bdtype;
	zovp_bdtype = 32;
	EXPECT_EQ(kqx_rtc_hookup(), 0);
	zovp_bdtype = saved;
	EXPECT_EQ(ppc_md.set_rtc_time, nullptr);
	EXPECT_EQ(ppc_md.get_rtc_time, nullptr);
	EXPECT_EQ(kqx_rtc_wq, nullptr);
	kqx_rtc_wq = wq;
	ppc_md.set_rtc_time = kqx_set_rtc_time;
	ppc_md.get_rtc_time = kqx_get_rtc_time;
}

TEST_F(KqxRtc, GetReadsRtc0OnlyWhenItGivesAGoodTime)
{
	/* no "rtc0" yet: the caller's record stays; the debug line */
	struct rtc_time tm = sentinel;
	kqx_get_rtc_time(&tm);
	EXPECT_TRUE(same_time(tm, sentinel));
	EXPECT_FALSE(sim::log_contains("kqx_open_rtc: unable to open rtc device (rtc0)"));
	kqx_rtc_debug = 1;
	kqx_get_rtc_time(&tm);
	EXPECT_TRUE(sim::log_contains("kqx_open_rtc: unable to open rtc device (rtc0)"));

	/* registered later: opened then */
	ASSERT_EQ(sim::rtc_model().register_device(), 0);
	sim::rtc_model().set_time(tm_of(2021, 6, 15, 8, 30, 0));
	kqx_get_rtc_time(&tm);
	EXPECT_TRUE(same_time(tm, tm_of(2021, 6, 15, 8, 30, 0)));
	EXPECT_NE(kqx_rtc, nullptr);

	/* a failed read and an invalid time leave the record */
	tm = sentinel;
	sim::rtc_model().fail_read(-EIO);
	kqx_get_rtc_time(&tm);
	EXPECT_TRUE(same_time(tm, sentinel)) << "a failed read became the clock";
	sim::rtc_model().fail_read(0);
	// Month 13, day 40 and hour 25 are out of range, yet the read itself succeeds since the
	// failure was just cleared. The record can therefore stay unchanged only because the time is
	// checked after the read.
	struct rtc_time bad = tm_of(2021, 13, 40, 25, 0, 0);
	sim::rtc_model().report(bad);
	kqx_get_rtc_time(&tm);
	EXPECT_TRUE(same_time(tm, sentinel)) << "an invalid time became the clock";
}

TEST_F(KqxRtc, GetFromInterruptContextIsRefusedAndWarnsOnce)
{
	ASSERT_EQ(sim::rtc_model().register_device(), 0);
	sim::faults_clear();
	struct rtc_time tm = sentinel;
	from_hardirq([&] { kqx_get_rtc_time(&tm); });
	from_softirq([&] { kqx_get_rtc_time(&tm); });
	from_hardirq([&] { kqx_get_rtc_time(&tm); });
	EXPECT_TRUE(same_time(tm, sentinel));
	EXPECT_EQ(sim::log_count("KVT: kqx_get_rtc_time called from incorrect context"), 3);
	// Three refused calls give three log lines but a single warning, and the read count of zero
	// shows that the refusal comes before the device is touched.
	EXPECT_EQ(sim::faults().warns, 1);
	EXPECT_EQ(sim::rtc_model().reads(), 0);
	sim::faults_clear();
}

// The time passed in is the 1999 sentinel, and it never reaches the device: the value written
// comes from the wall clock, 12:34:56 plus one second.
TEST_F(KqxRtc, SetWritesTheTimeOfNowPlusOneSecondAndTheOffset)
{
	ASSERT_EQ(sim::rtc_model().register_device(), 0);
	struct rtc_time asked = sentinel;
	EXPECT_EQ(kqx_set_rtc_time(&asked), 0);
	ASSERT_EQ(sim::rtc_model().sets().size(), 1u);
	EXPECT_TRUE(same_time(sim::rtc_model().sets()[0], tm_of(2020, 2, 29, 12, 34, 57)));

	// Twelve hours on from 12:34:57 is 00:34:57 the next day; 2020 is a leap year, so the day
	// after February 29 is March 1.
	timezone_offset = 3600 * 12;
	EXPECT_EQ(kqx_set_rtc_time(&asked), 0);
	ASSERT_EQ(sim::rtc_model().sets().size(), 2u);
	EXPECT_TRUE(same_time(sim::rtc_model().sets()[1], tm_of(2020, 3, 1, 0, 34, 57)));

	/* a failing device still answers 0 */
	sim::rtc_model().fail_set(-EIO);
	EXPECT_EQ(kqx_set_rtc_time(&asked), 0);
	EXPECT_EQ(sim::rtc_model().sets().size(), 2u);
}

TEST_F(KqxRtc, SetWithoutRtc0AnswersZeroAndWritesNothing)
{
	struct rtc_time asked = sentinel;
	EXPECT_EQ(kqx_set_rtc_time(&asked), 0);
	// Registering the device only now shows that the earlier request was not kept for later.
	ASSERT_EQ(sim::rtc_model().register_device(), 0);
	EXPECT_TRUE(sim::rtc_model().sets().empty());
}

TEST_F(KqxRtc, SetsFromInterruptContextGoThroughTheWorkqueueOnce)
{
	ASSERT_EQ(sim::rtc_model().register_device(), 0);
	struct rtc_time asked = sentinel;
	int r1 = -1, r2 = -1;
	// Both requests are made before the work can run. Queueing a work item that is still pending
	// does not add it again, so the two calls end in one write.
	from_hardirq([&] {
		r1 = kqx_set_rtc_time(&asked);
		r2 = kqx_set_rtc_time(&asked);
	});
	EXPECT_EQ(r1, 0);
	EXPECT_EQ(r2, 0);
	sim::settle();
	sim::run_pending();
	sim::settle();
	ASSERT_EQ(sim::rtc_model().sets().size(), 1u);
	EXPECT_TRUE(same_time(sim::rtc_model().sets()[0], tm_of(2020, 2, 29, 12, 34, 57)));

	/* from a timer too, written as the work runs */
	sim::set_wall_clock(kWall + 60);
	// The clock stands 60 seconds later, at 12:35:56, so the write carries 12:35:57.
	from_softirq([&] { r1 = kqx_set_rtc_time(&asked); });
	sim::settle();
	sim::run_pending();
	sim::settle();
	EXPECT_EQ(r1, 0);
	ASSERT_EQ(sim::rtc_model().sets().size(), 2u);
	EXPECT_TRUE(same_time(sim::rtc_model().sets()[1], tm_of(2020, 2, 29, 12, 35, 57)));

	/* without the workqueue a request there is dropped */
	struct workqueue_struct *wq = kqx_rtc_wq;
	// The queue is hidden just for this call and put back before the draining below, as later
	// tests share it.
	kqx_rtc_wq = NULL;
	from_hardirq([&] { r1 = kqx_set_rtc_time(&asked); });
	kqx_rtc_wq = wq;
	sim::settle();
	sim::run_pending();
	EXPECT_EQ(r1, 0);
	EXPECT_EQ(sim::rtc_model().sets().size(), 2u);
}

// Calls the work function directly in a handler, where a NULL work item does no harm because
// nothing is written in that context.
TEST_F(KqxRtc, TheWorkDoesNothingInInterruptContext)
{
	ASSERT_EQ(sim::rtc_model().register_device(), 0);
	from_hardirq([] { kqx_set_internal_rtc_time(NULL); });
	EXPECT_TRUE(sim::rtc_model().sets().empty());
}

} // namespace

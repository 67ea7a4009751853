// The operation queue: order, head insertion, retries, polling, references.
#include "i2c_fixture.h"

#include <linux/hardirq.h>

using namespace i2ctest;

namespace {

class EngineTest : public I2cTest {
protected:
	I2cController ctl{"fake-i2c"};
	I2cRegisterDevice dev{0x50};
	void SetUp() override
	{
		I2cTest::SetUp();
		ctl.attach(&dev);
		ctl.default_script = I2cScript::on_irq();
		ASSERT_EQ(0, ctl.add());
	}
	void TearDown() override
	{
		sim::run_pending();
		/* every test finishes its entries: they live on its stack */
		EXPECT_TRUE(list_empty(ctl.adapter()->bus_queue));
		EXPECT_EQ(nullptr, ctl.in_flight());
		ctl.remove();
		I2cTest::TearDown();
	}
	/* finishes the entry the controller waits on, then runs the tasklets */
	void complete_one()
	{
		ASSERT_TRUE(ctl.irq());
		sim::run_pending();
	}
};

TEST_F(EngineTest, QueuedEntriesStartOneAtATimeInOrder)
{
	Client cl(ctl.adapter(), 0x50);
	Op a("a"), b("b");

	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &a.e));
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &b.e));
	EXPECT_EQ(entries({&a}), ctl.started);
	EXPECT_EQ(I2C_ENTRY_STARTED, a.e.state);
	EXPECT_EQ(I2C_ENTRY_QUEUED, b.e.state);
	EXPECT_EQ(0x50, b.e.addr);

	/* the interrupt marks it done; the tasklet completes it */
	ASSERT_TRUE(ctl.irq());
	EXPECT_EQ(I2C_ENTRY_DONE, a.e.state);
	EXPECT_EQ(0, a.done_calls);
	EXPECT_EQ(entries({&a}), ctl.started);
	sim::run_pending();
	EXPECT_EQ(entries({&a, &b}), ctl.started);
	complete_one();

	EXPECT_EQ((std::vector<std::string>{"a done 1", "a released", "b done 1", "b released"}),
		  events());
	EXPECT_EQ(ctl.adapter(), a.done_adapter);
	EXPECT_TRUE(list_empty(ctl.adapter()->bus_queue));
}

TEST_F(EngineTest, HeadEntryWaitsBehindStartedHeadAheadOfWaitingOnes)
{
	Client cl(ctl.adapter(), 0x50);
	Op a("a"), b("b"), c("c"), d("d");

	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &a.e));
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &b.e));
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &c.e));
	ASSERT_EQ(0, i2c_non_blocking_op_head(cl.get(), &d.e));
	EXPECT_EQ(entries({&a}), ctl.started);
	EXPECT_EQ(I2C_ENTRY_QUEUED, d.e.state);
	for (int i = 0; i < 4; i++)
		complete_one();
	EXPECT_EQ(entries({&a, &d, &b, &c}), ctl.started);
}

TEST_F(EngineTest, HeadEntryWaitsBehindDoneHeadUntilItsTasklet)
{
	Client cl(ctl.adapter(), 0x50);
	Op a("a"), b("b"), d("d");

	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &a.e));
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &b.e));
	ASSERT_TRUE(ctl.irq());
	ASSERT_EQ(I2C_ENTRY_DONE, a.e.state);
	/* a still owns the bus until its tasklet has run */
	ASSERT_EQ(0, i2c_non_blocking_op_head(cl.get(), &d.e));
	EXPECT_EQ(entries({&a}), ctl.started);
	sim::run_pending();
	EXPECT_EQ(entries({&a, &d}), ctl.started);
	complete_one();
	complete_one();
	EXPECT_EQ(entries({&a, &d, &b}), ctl.started);
	EXPECT_EQ((std::vector<std::string>{"a done 1", "a released", "d done 1", "d released",
					     "b done 1", "b released"}),
		  events());
}

TEST_F(EngineTest, HeadEntryOnIdleAdapterStartsAtOnce)
{
	Client cl(ctl.adapter(), 0x50);
	Op d("d");

	ASSERT_EQ(0, i2c_non_blocking_op_head(cl.get(), &d.e));
	EXPECT_EQ(entries({&d}), ctl.started);
	complete_one();
	EXPECT_EQ(1, d.done_calls);
}

/* The tasklet restarts an entry that ended with -EAGAIN while its restart
 * count is within the adapter's retries or its deadline has not passed. */
struct RetryCase {
	const char *name;
	int retries;           /* adapter setting */
	int timeout;           /* jiffies */
	int eagain;            /* attempts the controller ends with -EAGAIN */
	unsigned long wait;    /* jiffies passing before each interrupt */
	int starts;            /* start operations seen */
	int status;            /* what done sees */
};

unsigned long jiffies_now_plus(int n) { return sim::jiffies_now() + n; }

class EngineRetryTest : public EngineTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(EngineRetryTest, RestartsAsTheRulesSay)
{
	const RetryCase &rc = GetParam();
	Client cl(ctl.adapter(), 0x50);
	Op a("a");

	ctl.adapter()->retries = rc.retries;
	ctl.adapter()->timeout = rc.timeout;
	ctl.script(I2cScript::on_irq().with_eagain(rc.eagain));
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &a.e));
	EXPECT_EQ(jiffies_now_plus(rc.timeout), a.e.deadline);
	for (int i = 0; i < 20 && a.done_calls == 0; i++) {
		sim::advance_jiffies(rc.wait);
		ASSERT_TRUE(ctl.irq());
		sim::run_pending();
	}
	EXPECT_EQ(rc.starts, ctl.starts);
	EXPECT_EQ(1, a.done_calls);
	EXPECT_EQ(rc.status, a.done_status);
	EXPECT_EQ((u32)(rc.starts - (rc.status == -EAGAIN ? 0 : 1)), a.e.retries);
	EXPECT_EQ(1, a.release_calls);
}

INSTANTIATE_TEST_SUITE_P(
	Rules, EngineRetryTest,
	::testing::Values(
		/* within the count although the deadline has long passed */
		RetryCase{"count", 2, 5, 2, 10, 3, 1},
		/* beyond the count while the deadline holds */
		RetryCase{"deadline", 0, 100, 3, 0, 4, 1},
		/* both used up: done sees -EAGAIN */
		RetryCase{"exhausted", 1, 10, 10, 6, 2, -EAGAIN}),
	[](const ::testing::TestParamInfo<RetryCase> &info) { return std::string(info.param.name); });

TEST_F(EngineTest, PollTimerRunsOnlyWhileTheEntryIsStarted)
{
	Client cl(ctl.adapter(), 0x50);
	Op a("a"), b("b");

	ctl.script(I2cScript::after_polls(3, 1000));
	ctl.script(I2cScript::on_irq());
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &a.e));
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &b.e));
	EXPECT_EQ(1u, sim::hrtimers_pending());
	EXPECT_EQ(1000u, a.e.poll_interval);

	sim::advance_ns(999);
	EXPECT_EQ(0, ctl.polls);
	sim::advance_ns(1);
	EXPECT_EQ(1, ctl.polls);
	EXPECT_EQ(1u, sim::hrtimers_pending());
	sim::advance_ns(2000);
	EXPECT_EQ(3, ctl.polls);
	EXPECT_EQ(1, a.done_calls);

	/* b is started but asks for no polling: the timer stays off */
	EXPECT_EQ(entries({&a, &b}), ctl.started);
	EXPECT_EQ(0u, sim::hrtimers_pending());
	sim::advance_ns(100000);
	EXPECT_EQ(3, ctl.polls);
	complete_one();
	EXPECT_EQ(1, b.done_calls);
}

TEST_F(EngineTest, PollOnIdleAdapterStartsTheWaitingHead)
{
	Client cl(ctl.adapter(), 0x50);
	Op a("a"), b("b");

	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &a.e));
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &b.e));
	ASSERT_TRUE(ctl.irq());
	/* nothing is started now: no poll, but the completion step runs here */
	i2c_poll(cl.get(), 500);
	EXPECT_EQ(0, ctl.polls);
	EXPECT_EQ(1, a.done_calls);
	EXPECT_EQ(entries({&a, &b}), ctl.started);
	EXPECT_EQ(I2C_ENTRY_STARTED, b.e.state);
	complete_one();
}

TEST_F(EngineTest, PollRunsTheControllersPollOnTheStartedEntry)
{
	Client cl(ctl.adapter(), 0x50);
	Op a("a");

	ctl.script(I2cScript::after_polls(2, 1000000));
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &a.e));
	i2c_poll(cl.get(), 10);
	EXPECT_EQ(1, ctl.polls);
	EXPECT_EQ(0, a.done_calls);
	/* the second poll finishes it and the completion step runs in the caller */
	i2c_poll(cl.get(), 10);
	EXPECT_EQ(2, ctl.polls);
	EXPECT_EQ(1, a.done_calls);
	EXPECT_EQ(1, a.release_calls);
}

TEST_F(EngineTest, EntryGetTakesAReferenceOnlyOnAStartedHead)
{
	Client cl(ctl.adapter(), 0x50);
	Op a("a");

	EXPECT_EQ(nullptr, i2c_entry_get(ctl.adapter()));
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &a.e));
	ASSERT_EQ(1, a.refs());
	ASSERT_EQ(&a.e, i2c_entry_get(ctl.adapter()));
	EXPECT_EQ(2, a.refs());
	i2c_entry_put(&a.e);
	ASSERT_TRUE(ctl.irq());
	EXPECT_EQ(nullptr, i2c_entry_get(ctl.adapter()));
	sim::run_pending();
	EXPECT_EQ(1, a.release_calls);
}

/* Every way an entry can end: done at most once, released once, no
 * reference left. */
struct EndCase {
	const char *name;
	I2cScript script;
	bool behind_head;   /* queued behind a started head, else on an idle bus */
	int call_result;    /* what queueing returns on an idle bus */
};

class EngineEndTest : public EngineTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(EngineEndTest, OneReleasePerEntry)
{
	const EndCase &ec = GetParam();
	Client cl(ctl.adapter(), 0x50);
	Op h("h"), a("a"), b("b"), c("c");

	ctl.adapter()->retries = 3;
	if (ec.behind_head) {
		ctl.script(I2cScript::on_irq());
		ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &h.e));
	}
	for (Op *op : {&a, &b, &c}) {
		ctl.script(ec.script);
		EXPECT_EQ(ec.behind_head ? 0 : ec.call_result, i2c_non_blocking_op(cl.get(), &op->e));
	}
	for (int i = 0; i < 50; i++) {
		sim::advance_ns(1000000);
		ctl.irq();
		sim::run_pending();
	}
	for (Op *op : {&a, &b, &c}) {
		SCOPED_TRACE(op->name);
		if (!ec.behind_head && ec.call_result) {
			/* the caller's own entry left the queue at once, not completed */
			EXPECT_EQ(0, op->done_calls);
			EXPECT_EQ(1, op->refs());
			i2c_entry_put(&op->e);
		} else {
			EXPECT_EQ(1, op->done_calls);
			EXPECT_EQ(ec.script.error ? ec.script.error : 1, op->done_status);
		}
		EXPECT_EQ(1, op->release_calls);
		EXPECT_EQ(0, op->refs());
	}
	if (ec.behind_head) {
		EXPECT_EQ(1, h.release_calls);
	}
}

INSTANTIATE_TEST_SUITE_P(
	Paths, EngineEndTest,
	::testing::Values(EndCase{"in_start", I2cScript::in_start(), false, 0},
			  EndCase{"polled", I2cScript::after_polls(2, 1000), false, 0},
			  EndCase{"irq", I2cScript::on_irq(), true, 0},
			  EndCase{"eagain_then_done", I2cScript::on_irq().with_eagain(2), false, 0},
			  EndCase{"own_start_fails", I2cScript::fail(-EIO, true), false, -EIO},
			  EndCase{"start_from_tasklet_fails", I2cScript::fail(-EIO, true), true, 0},
			  EndCase{"fails_later", I2cScript::fail(-ENXIO), true, 0}),
	[](const ::testing::TestParamInfo<EndCase> &info) { return std::string(info.param.name); });

TEST_F(EngineTest, SecondOpDoneDropsTheControllersReference)
{
	Client cl(ctl.adapter(), 0x50);
	Op a("a");

	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &a.e));
	/* a controller keeping a reference of its own ends it with a second report */
	i2c_entry_use(&a.e);
	ASSERT_EQ(2, a.refs());
	a.e.status = 1;
	i2c_op_done(&a.e);
	i2c_op_done(&a.e);
	EXPECT_EQ(1, a.refs());
	EXPECT_EQ(I2C_ENTRY_DONE, a.e.state);
	EXPECT_EQ(0, a.release_calls);
	sim::run_pending();
	EXPECT_EQ(1, a.done_calls);
	EXPECT_EQ(1, a.release_calls);
	EXPECT_EQ(0, a.refs());
	ctl.abandon();   /* the model still waits for its interrupt: drop it */
}

TEST_F(EngineTest, SecondOpDoneNeverReleasesAQueuedEntry)
{
	/* the warning comes once per run of the program */
	static bool first_time = true;
	Client cl(ctl.adapter(), 0x50);
	Op a("a"), b("b");

	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &a.e));
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &b.e));
	ASSERT_TRUE(ctl.irq());
	i2c_op_done(&a.e);   /* no reference of its own to drop */
	EXPECT_EQ(1, a.refs());
	EXPECT_EQ(0, a.release_calls);
	sim::run_pending();
	ASSERT_TRUE(ctl.irq());
	i2c_op_done(&b.e);
	EXPECT_EQ(1, b.refs());
	EXPECT_EQ(first_time ? 1 : 0, sim::faults().warns);
	if (first_time) {
		EXPECT_TRUE(sim::log_contains("repeated completion would release a queued entry"));
	}
	first_time = false;
	sim::faults_clear();
	sim::run_pending();
	for (Op *op : {&a, &b}) {
		EXPECT_EQ(1, op->done_calls);
		EXPECT_EQ(1, op->release_calls);
		EXPECT_EQ(0, op->refs());
	}
}

TEST_F(EngineTest, NonBlockingNeedsAPollOperation)
{
	I2cController nopoll("no-poll", sim::I2C_OP_MASTER_START | sim::I2C_OP_SMBUS_START);
	ASSERT_EQ(0, nopoll.add());
	Client cl(nopoll.adapter(), 0x50);
	Op a("a");

	EXPECT_EQ(-ENOSYS, i2c_non_blocking_op(cl.get(), &a.e));
	EXPECT_EQ(0, nopoll.starts);
}

TEST_F(EngineTest, UnknownKindOrMissingStartIsNotStarted)
{
	I2cController smbonly("smbus-only", sim::I2C_OP_SMBUS_START | sim::I2C_OP_POLL);
	ASSERT_EQ(0, smbonly.add());
	Client cl(smbonly.adapter(), 0x50);
	Op bad("bad"), msg("msg");

	bad.e.kind = 7;
	EXPECT_EQ(-EINVAL, i2c_non_blocking_op(cl.get(), &bad.e));
	EXPECT_EQ(-EINVAL, bad.e.status);
	EXPECT_EQ(-EOPNOTSUPP, i2c_non_blocking_op(cl.get(), &msg.e));
	EXPECT_EQ(-EOPNOTSUPP, msg.e.status);
	EXPECT_TRUE(list_empty(smbonly.adapter()->bus_queue));
	for (Op *op : {&bad, &msg}) {
		EXPECT_EQ(0, op->done_calls);
		i2c_entry_put(&op->e);
		EXPECT_EQ(1, op->release_calls);
	}
	EXPECT_EQ(0, smbonly.starts);
}

} // namespace

// Deleting adapters that still have entries queued: a root and a mux
// channel.
#include "i2c_fixture.h"

#include <atomic>

using namespace i2ctest;

namespace {

/* A root whose operations finish on its interrupt, with a and b queued
 * behind each other; each test deletes the root. */
class DeleteTest : public I2cTest {
protected:
	I2cController ctl{"root"};
	I2cRegisterDevice dev{0x50};
	Op a{"a"}, b{"b"};
	void SetUp() override
	{
		I2cTest::SetUp();
		ctl.attach(&dev);
		// With this script nothing finishes until a test calls ctl.irq(). After SetUp() a is
		// started and b is queued behind it.
		ctl.default_script = I2cScript::on_irq();
		ASSERT_EQ(0, ctl.add());
		Client cl(ctl.adapter(), 0x50);
		ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &a.e));
		ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &b.e));
	}
};

TEST_F(DeleteTest, RootLetsTheStartedHeadFinishThenCompletesTheRest)
{
	// 99 is neither the message count of 1 nor a negative error, so it cannot be mistaken for a
	// result of i2c_transfer().
	std::atomic<int> sync_result{99};
	std::atomic<bool> deleted{false};
	u8 buf[1];
	struct i2c_msg msg = {0x50, I2C_M_RD, 1, buf};

	sim::ProcessThread waiter(sim::process_create("waiter"),
				  [&] { sync_result = i2c_transfer(ctl.adapter(), &msg, 1); });
	// The waiter has to be in the queue behind b before the deletion begins, otherwise its
	// transfer would not be one of the waiting entries this test is about.
	sim::settle();
	sim::ProcessThread deleter(sim::process_create("deleter"), [&] {
		ctl.remove();
		deleted = true;
	});
	sim::settle();
	/* the started head keeps the deletion waiting */
	EXPECT_FALSE(deleted.load());
	EXPECT_EQ(0, a.done_calls);

	// The interrupt only marks a as done; run_pending() runs the tasklet that completes it.
	// Joining the deleter before these two steps would hang, as it waits for a.
	ASSERT_TRUE(ctl.irq());
	sim::run_pending();
	deleter.join();
	waiter.join();
	EXPECT_TRUE(deleted.load());
	EXPECT_EQ(1, a.done_status);
	EXPECT_EQ(1, b.done_calls);
	EXPECT_EQ(-ENODEV, b.done_status);
	EXPECT_TRUE(b.done_in_softirq);
	EXPECT_EQ(-ENODEV, sync_result.load());
	// Neither b nor the waiter's transfer was handed to the controller; both ended with -ENODEV
	// while still waiting.
	EXPECT_EQ(entries({&a}), ctl.started);
	for (Op *op : {&a, &b}) {
		EXPECT_EQ(1, op->release_calls);
		EXPECT_EQ(0, op->refs());
	}
	EXPECT_EQ(0u, sim::hrtimers_pending());
	EXPECT_EQ(0u, sim::tasklets_pending());
}

TEST_F(DeleteTest, RootDeletionLetsTheEntryInFlightFinishAndFailsTheWaitingOne)
{
	// The interrupt comes before the deletion here, so the deleter meets a head that is done but
	// not completed, not a started one.
	ASSERT_TRUE(ctl.irq());
	/* a is done but its tasklet has not run: it still counts as in flight */
	sim::ProcessThread deleter(sim::process_create("deleter"), [&] { ctl.remove(); });
	sim::settle();
	sim::run_pending();
	deleter.join();
	EXPECT_EQ(1, a.done_status);
	EXPECT_EQ(-ENODEV, b.done_status);
	// Completing a would normally start b. With the adapter going away, b is failed instead and is
	// missing from this list.
	EXPECT_EQ(entries({&a}), ctl.started);
}

class ChildDeleteTest : public I2cTest {
protected:
	I2cController ctl{"root"};
	I2cMux mux{"mux", 2};
	I2cRegisterDevice d0{0x50}, d1{0x51}, dr{0x52};
	struct i2c_adapter *ch0 = nullptr, *ch1 = nullptr;
	void SetUp() override
	{
		I2cTest::SetUp();
		ctl.attach(&dr);
		mux.segment(0).attach(&d0);
		mux.segment(1).attach(&d1);
		ASSERT_EQ(0, ctl.add());
		ch0 = mux.add_delayed(ctl.bus(), ctl.adapter(), 0);
		ch1 = mux.add_delayed(ctl.bus(), ctl.adapter(), 1);
		ASSERT_NE(nullptr, ch0);
		ASSERT_NE(nullptr, ch1);
	}
	// The order matters: pending work runs first, then the channels go before the root whose queue
	// and timer they share, and the base class checks the tree last.
	void TearDown() override
	{
		sim::run_pending();
		mux.remove_all();
		ctl.remove();
		I2cTest::TearDown();
	}
};

TEST_F(ChildDeleteTest, OnlyTheChildsWaitingEntriesEndAndTheRootKeepsPolling)
{
	Client root(ctl.adapter(), 0x52), c0(ch0, 0x50), c1(ch1, 0x51);
	Op r("r", 0x52), x("x", 0x50), y("y", 0x51);

	// r needs three polls 1000 ns apart, so it holds the bus until 3000 ns while x and y wait
	// behind it.
	ctl.script(I2cScript::after_polls(3, 1000));
	ASSERT_EQ(0, i2c_non_blocking_op(root.get(), &r.e));
	ASSERT_EQ(0, i2c_non_blocking_op(c0.get(), &x.e));
	ASSERT_EQ(0, i2c_non_blocking_op(c1.get(), &y.e));
	ASSERT_EQ(1u, sim::hrtimers_pending());

	mux.remove(0);   /* does not wait: nothing of channel 0 is in flight */
	// No tasklet or timer has been run since the removal, so x was completed within mux.remove(0)
	// itself.
	EXPECT_EQ(1, x.done_calls);
	EXPECT_EQ(-ENODEV, x.done_status);
	EXPECT_EQ(1, x.release_calls);
	EXPECT_EQ(0, y.done_calls);
	EXPECT_EQ(I2C_ENTRY_STARTED, r.e.state);
	EXPECT_EQ(1u, sim::hrtimers_pending());

	// 3 x 1000 ns brings the third poll, which finishes r. That lets y start, and it ends within
	// the same step.
	sim::advance_ns(3000);
	EXPECT_EQ(3, ctl.polls);
	EXPECT_EQ(1, r.done_status);
	EXPECT_EQ(1, y.done_status);
	EXPECT_EQ(entries({&r, &y}), ctl.started);
}

TEST_F(ChildDeleteTest, WaitsForTheChildsEntryInFlightToBeDeselected)
{
	Client c0(ch0, 0x50), c1(ch1, 0x51);
	Op x("x", 0x50), y("y", 0x51);
	std::atomic<bool> deleted{false};

	// Only x, the first to start, takes this script and the delayed deselect. y falls back to the
	// defaults and needs no interrupt or finish() of its own.
	ctl.script(I2cScript::on_irq());
	mux.script_deselect(I2cMuxStep::later());
	ASSERT_EQ(0, i2c_non_blocking_op(c0.get(), &x.e));
	ASSERT_EQ(0, i2c_non_blocking_op(c1.get(), &y.e));
	sim::ProcessThread deleter(sim::process_create("deleter"), [&] {
		mux.remove(0);
		deleted = true;
	});
	sim::settle();
	EXPECT_FALSE(deleted.load());

	ASSERT_TRUE(ctl.irq());
	sim::run_pending();
	/* on the parent it is done, the deselect still runs */
	EXPECT_FALSE(deleted.load());
	EXPECT_EQ(0, x.done_calls);
	// Ending the deselect is the last step of x. Only after it is done called and can
	// mux.remove(0) return.
	ASSERT_TRUE(mux.finish());
	sim::run_pending();
	deleter.join();
	EXPECT_TRUE(deleted.load());
	EXPECT_EQ(1, x.done_status);
	EXPECT_EQ(ch0, x.done_adapter);
	/* the other channel goes on */
	EXPECT_EQ(1, y.done_status);
	EXPECT_EQ(2u, ctl.started.size());
}

} // namespace

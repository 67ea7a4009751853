// Mux channels on the engine: asynchronous select and deselect around the
// operation on the parent, failures on the way, the classic path.
#include "i2c_fixture.h"

#include <sim/vfs.h>

using namespace i2ctest;

namespace {

// Fixture with one root and three channels that differ in how they select and whether they
// deselect, so a test picks its path through the mux code by picking a channel. Scripts set on ctl
// and mux decide when each step ends, and the tests move on with ctl.irq(), mux.finish() and
// sim::run_pending().
class MuxTest : public I2cTest {
protected:
	I2cController ctl{"root"};
	I2cMux mux{"mux", 3};
	I2cRegisterDevice on_root{0x52}, on0{0x50}, on1{0x51}, on2{0x53};
	struct i2c_adapter *ch0 = nullptr, *ch1 = nullptr, *ch2 = nullptr;

	void SetUp() override
	{
		I2cTest::SetUp();
		ctl.attach(&on_root);
		mux.segment(0).attach(&on0);
		mux.segment(1).attach(&on1);
		mux.segment(2).attach(&on2);
		ASSERT_EQ(0, ctl.add());
		ch0 = mux.add_delayed(ctl.bus(), ctl.adapter(), 0);          /* non-blocking, with deselect */
		ch1 = mux.add_classic(ctl.bus(), ctl.adapter(), 1);          /* classic, with deselect */
		ch2 = mux.add_delayed(ctl.bus(), ctl.adapter(), 2, false);   /* non-blocking, no deselect */
		ASSERT_NE(nullptr, ch0);
		ASSERT_NE(nullptr, ch1);
		ASSERT_NE(nullptr, ch2);
		// Tests compare the whole event list, so it must hold nothing from adding the channels.
		mux.events.clear();
	}
	// Each test has to finish its operations: a pending select, an entry in flight or a filled
	// queue fails here, before the channels are removed and then the root.
	void TearDown() override
	{
		sim::run_pending();
		EXPECT_FALSE(mux.pending());
		EXPECT_EQ(nullptr, ctl.in_flight());
		EXPECT_TRUE(list_empty(ctl.adapter()->bus_queue));
		EXPECT_EQ(0, mux.select_while_selected);
		mux.remove_all();
		ctl.remove();
		I2cTest::TearDown();
	}
	// Gives access to the mux core's state behind a channel, such as cur_entry. Valid only for
	// channel adapters, whose algo_data points to it.
	struct i2c_mux_priv *priv(struct i2c_adapter *ch)
	{
		return static_cast<struct i2c_mux_priv *>(ch->algo_data);
	}
};

TEST_F(MuxTest, ChannelsShareTheRootsLockQueueAndTimer)
{
	for (struct i2c_adapter *ch : {ch0, ch1, ch2}) {
		// The pointers must lead to the root's own members. One lock, queue and timer for the
		// whole tree is what keeps operations on different channels from overlapping on the wires.
		EXPECT_EQ(ctl.adapter()->shared_bus_lock, ch->shared_bus_lock);
		EXPECT_EQ(&ctl.adapter()->real_bus_lock, ch->shared_bus_lock);
		EXPECT_EQ(&ctl.adapter()->entry_queue, ch->bus_queue);
		EXPECT_EQ(&ctl.adapter()->poll_timer, ch->bus_timer);
		EXPECT_EQ(&ctl.adapter()->poll_timer, ch->bus_timer0);
		EXPECT_EQ(ctl.adapter(), i2c_parent_is_i2c_adapter(ch));
		EXPECT_EQ(ch, &priv(ch)->adap);
	}
	char name[48];
	snprintf(name, sizeof(name), "i2c-%d-mux (chan_id 1)", ctl.adapter()->nr);
	EXPECT_STREQ(name, ch1->name);
	/* the child's algorithm follows the parent's */
	EXPECT_NE(nullptr, ch0->algo->master_start);
	EXPECT_NE(nullptr, ch0->algo->poll);
	EXPECT_NE(nullptr, ch0->algo->functionality);
	EXPECT_EQ(ctl.functionality, i2c_get_functionality(ch0));
}

TEST_F(MuxTest, ChildAlgorithmHasOnlyWhatTheParentHas)
{
	// This parent offers only master_xfer, so the channel must leave the other transfer operations
	// null. Otherwise the core would take the channel for one that can start or poll entries.
	I2cController classic("classic", sim::I2C_OP_MASTER_XFER);
	ASSERT_EQ(0, classic.add());
	I2cMux m2("m2", 1);
	struct i2c_adapter *ch = m2.add_classic(classic.bus(), classic.adapter(), 0);
	ASSERT_NE(nullptr, ch);
	EXPECT_NE(nullptr, ch->algo->master_xfer);
	EXPECT_EQ(nullptr, ch->algo->smbus_xfer);
	EXPECT_EQ(nullptr, ch->algo->master_start);
	EXPECT_EQ(nullptr, ch->algo->smbus_start);
	EXPECT_EQ(nullptr, ch->algo->poll);
	EXPECT_NE(nullptr, ch->algo->functionality);
	// The channel goes before its parent, which is destroyed at the end of the test.
	m2.remove_all();
}

TEST_F(MuxTest, AsynchronousSelectAndDeselectAroundTheOperation)
{
	Client cl(ch0, 0x50);
	Op op("op");

	// With both steps delayed the test can stop and look at each stage: selecting, running on the
	// parent, deselecting, completed.
	mux.script_select(I2cMuxStep::later());
	mux.script_deselect(I2cMuxStep::later());
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &op.e));
	/* selecting: nothing reached the parent yet */
	EXPECT_TRUE(mux.pending());
	EXPECT_EQ(0, ctl.starts);
	EXPECT_EQ(&op.e, priv(ch0)->cur_entry);

	// Ending the select starts the operation on the parent within this call, so ctl.starts is
	// already 1 on the next line.
	ASSERT_TRUE(mux.finish());
	/* started on the parent with the channel selected, finished in start */
	ASSERT_EQ(1, ctl.starts);
	EXPECT_EQ(ctl.adapter(), op.e.adapter);
	ASSERT_EQ(1u, ctl.bus_log.size());
	EXPECT_EQ(0, ctl.bus_log[0].result);
	ASSERT_EQ(1u, ctl.bus_log[0].path.size());
	// Each path element pairs a mux with its selected channel, so second is the channel number,
	// here 0.
	EXPECT_EQ(0, ctl.bus_log[0].path[0].second);
	// While the entry is on the parent, this hook lets the parent's completion hand it back to the
	// channel instead of calling done.
	EXPECT_NE(nullptr, ctl.adapter()->done_hook);
	EXPECT_EQ(priv(ch0), ctl.adapter()->done_hook_data);

	/* the parent's tasklet hands it back: the deselect starts */
	sim::run_pending();
	EXPECT_EQ(0, op.done_calls);
	EXPECT_TRUE(mux.pending());
	EXPECT_EQ(nullptr, ctl.adapter()->done_hook);
	EXPECT_EQ(ch0, op.e.adapter);
	// The parent is finished with the entry, but the channel still works on it. It counts as
	// started again, so it stays at the head and nothing else can use the bus during the deselect.
	EXPECT_EQ(I2C_ENTRY_STARTED, op.e.state);

	ASSERT_TRUE(mux.finish());
	sim::run_pending();
	EXPECT_EQ(1, op.done_calls);
	EXPECT_EQ(1, op.done_status);
	EXPECT_EQ(ch0, op.done_adapter);
	EXPECT_EQ(nullptr, priv(ch0)->cur_entry);
	// -1 means that no channel is selected.
	EXPECT_EQ(-1, mux.selected());
	EXPECT_EQ((std::vector<std::string>{"select pending 0", "select 0", "deselect pending 0",
					     "deselect 0"}),
		  mux.events);
}

TEST_F(MuxTest, SelectRefusedAtOnceNeverReachesTheParent)
{
	Client cl(ch0, 0x50);
	Op op("op");

	mux.script_select(I2cMuxStep::now(-EIO));
	EXPECT_EQ(-EIO, i2c_non_blocking_op(cl.get(), &op.e));
	EXPECT_EQ(0, ctl.starts);
	EXPECT_EQ(0, op.done_calls);
	EXPECT_EQ(nullptr, priv(ch0)->cur_entry);
	// When the queueing call itself returns an error, done is not called and the caller still
	// holds its reference. Dropping it here leads to the one release.
	i2c_entry_put(&op.e);
	EXPECT_EQ(1, op.release_calls);
}

TEST_F(MuxTest, SelectFailingLaterCompletesTheEntryWithItsStatus)
{
	Client cl(ch0, 0x50);
	Op op("op");

	sim::log_clear();
	mux.script_select(I2cMuxStep::later(-EIO));
	// The call returns 0 because the select is still under way. Its later failure can then reach
	// the owner only through done.
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &op.e));
	ASSERT_TRUE(mux.finish());
	sim::run_pending();
	EXPECT_EQ(0, ctl.starts);
	EXPECT_EQ(1, op.done_calls);
	EXPECT_EQ(-EIO, op.done_status);
	EXPECT_TRUE(sim::log_contains("select failed for channel 0"));
	// The channel was never selected, so there is nothing to deselect.
	EXPECT_EQ(0, mux.deselects);
}

TEST_F(MuxTest, ParentStartFailureStillDeselects)
{
	Client cl(ch1, 0x51);
	Op own("own", 0x51), head("head", 0x52), behind("behind", 0x51);
	Client rootcl(ctl.adapter(), 0x52);

	/* the caller's own entry: the error comes back from the call */
	ctl.script(I2cScript::fail(-ENXIO, true));
	EXPECT_EQ(-ENXIO, i2c_non_blocking_op(cl.get(), &own.e));
	EXPECT_EQ((std::vector<std::string>{"select 1", "deselect 1"}), mux.events);
	EXPECT_EQ(nullptr, priv(ch1)->cur_entry);
	EXPECT_EQ(nullptr, ctl.adapter()->done_hook);
	// The entry moves to the parent's adapter for the start and has to be back on the channel when
	// the start fails.
	EXPECT_EQ(ch1, own.e.adapter);
	EXPECT_EQ(0, own.done_calls);
	i2c_entry_put(&own.e);

	/* an entry started from the tasklet: completed with the error */
	ctl.script(I2cScript::on_irq());
	// Scripts are used in order of starting: head takes the interrupt one, behind takes the
	// failing one when the tasklet starts it.
	ctl.script(I2cScript::fail(-ENXIO, true));
	ASSERT_EQ(0, i2c_non_blocking_op(rootcl.get(), &head.e));
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &behind.e));
	ASSERT_TRUE(ctl.irq());
	sim::run_pending();
	EXPECT_EQ(1, behind.done_calls);
	EXPECT_EQ(-ENXIO, behind.done_status);
	// One deselect for own and one for behind: each select that succeeded is undone even though
	// the parent refused the operation.
	EXPECT_EQ(2, mux.deselects);
	EXPECT_EQ(1, own.release_calls);
	EXPECT_EQ(1, behind.release_calls);
}

TEST_F(MuxTest, ParentStartFailureWithDeselectUnderWay)
{
	Client cl(ch0, 0x50);
	Op op("op");

	ctl.script(I2cScript::fail(-ENXIO, true));
	mux.script_deselect(I2cMuxStep::later());
	/* the deselect is under way: the start counts as started */
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &op.e));
	EXPECT_TRUE(mux.pending());
	ASSERT_TRUE(mux.finish());
	sim::run_pending();
	// The call has already returned 0, so the parent's error is kept through the deselect and
	// delivered by done.
	EXPECT_EQ(1, op.done_calls);
	EXPECT_EQ(-ENXIO, op.done_status);
}

TEST_F(MuxTest, ChannelWithoutDeselectCompletesDirectly)
{
	Client cl(ch2, 0x53);
	Op op("op", 0x53);

	ctl.script(I2cScript::on_irq());
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &op.e));
	EXPECT_EQ(1, ctl.starts);
	// With no deselect to run, nothing is left for the channel to do after the operation. No hook
	// is set, cur_entry is cleared, and the entry keeps ch2 as its adapter, so the parent's
	// tasklet completes it directly.
	EXPECT_EQ(nullptr, ctl.adapter()->done_hook);
	EXPECT_EQ(ch2, op.e.adapter);
	EXPECT_EQ(nullptr, priv(ch2)->cur_entry);
	ASSERT_TRUE(ctl.irq());
	sim::run_pending();
	EXPECT_EQ(1, op.done_calls);
	EXPECT_EQ(1, op.done_status);
	EXPECT_EQ(0, mux.deselects);
	EXPECT_EQ(2, mux.selected());   /* it stays on the channel */
}

TEST_F(MuxTest, DeselectFailureIsLoggedAndTheEntryKeepsItsStatus)
{
	Client cl(ch0, 0x50);
	Op op("op");

	sim::log_clear();
	mux.script_deselect(I2cMuxStep::later(-5));
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &op.e));
	// Hands the finished entry back to the channel, which starts the deselect that the next line
	// ends with -5.
	sim::run_pending();
	ASSERT_TRUE(mux.finish());
	sim::run_pending();
	EXPECT_TRUE(sim::log_contains("deselect(2) failed for channel 0"));
	EXPECT_EQ(1, op.done_calls);
	// The transfer itself worked, so the owner sees its status of 1 and not the error of the
	// deselect.
	EXPECT_EQ(1, op.done_status);
}

TEST_F(MuxTest, RetriedOnTheParentWhileTheChannelStaysSelected)
{
	Client cl(ch0, 0x50);
	Op op("op");

	ctl.adapter()->retries = 3;
	// Two attempts end with -EAGAIN and the third succeeds, which makes three starts and three
	// interrupts. The setting of 3 retries leaves room for both restarts.
	ctl.script(I2cScript::on_irq().with_eagain(2));
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &op.e));
	for (int i = 0; i < 3; i++) {
		ASSERT_TRUE(ctl.irq());
		sim::run_pending();
	}
	EXPECT_EQ(3, ctl.starts);
	// The restarts happen on the parent alone. The entry is not handed back in between, so one
	// select and one deselect enclose all three attempts.
	EXPECT_EQ(1, mux.selects);
	EXPECT_EQ(1, mux.deselects);
	EXPECT_EQ(1, op.done_status);
	for (const auto &m : ctl.bus_log)
		EXPECT_EQ(0, m.result);
}

TEST_F(MuxTest, EveryOperationRunsWithItsChannelSelected)
{
	Client c0(ch0, 0x50), c1(ch1, 0x51), c2(ch2, 0x53), cr(ctl.adapter(), 0x52);
	// The queue and Op::all() hold pointers into each Op, so the objects must not move when the
	// vector grows.
	std::vector<std::unique_ptr<Op>> ops;
	// The order switches between the channels and the root, and repeats channels with others in
	// between, so a channel left selected or selected too late would show up as a wrong path.
	struct i2c_client *order[] = {c0.get(), c1.get(), cr.get(), c2.get(), c0.get(), c2.get(),
				      c1.get(), cr.get(), c0.get()};

	mux.default_select = I2cMuxStep::later();
	ctl.default_script = I2cScript::after_polls(2, 1000);
	for (struct i2c_client *c : order) {
		ops.push_back(std::make_unique<Op>("op", c->addr));
		ASSERT_EQ(0, i2c_non_blocking_op(c, &ops.back()->e));
	}
	// Each round ends a select that may be pending and lets 1000 ns pass. Nine operations with two
	// polls each need about 18 rounds plus those for selecting, so 200 is ample. finish() may find
	// nothing to do, so its result is not checked.
	for (int i = 0; i < 200; i++) {
		mux.finish();
		sim::advance_ns(1000);
	}
	for (auto &op : ops)
		EXPECT_EQ(1, op->done_status);
	ASSERT_EQ(9u, ctl.bus_log.size());
	for (const auto &m : ctl.bus_log) {
		EXPECT_EQ(0, m.result);
		if (m.addr == 0x52) {
			/* a root device answers whatever the mux selects */
			continue;
		}
		ASSERT_EQ(1u, m.path.size());
		// The address tells which channel the device sits on: 0x50 is on 0, 0x51 on 1 and 0x53 on
		// 2.
		EXPECT_EQ(m.addr == 0x50 ? 0 : m.addr == 0x51 ? 1 : 2, m.path[0].second);
	}
	mux.default_select = I2cMuxStep::now();
}

TEST_F(MuxTest, SynchronousTransfersThroughTheChannel)
{
	Client c0(ch0, 0x50);

	on0.set_reg(0x10, 0x42);
	mux.default_select = I2cMuxStep::now();
	EXPECT_EQ(0x42, i2c_smbus_read_byte_data(c0.get(), 0x10));
	// The synchronous call returns only after the deselect, so both events are there without
	// running anything pending.
	EXPECT_EQ((std::vector<std::string>{"select 0", "deselect 0"}), mux.events);
}

/* Without a parent that can start operations, a channel uses the classic
 * path; a channel that has only a non-blocking select cannot be selected
 * there. */
TEST_F(MuxTest, ClassicPathOfTheChannels)
{
	I2cController classic("classic", sim::I2C_OPS_CLASSIC);
	I2cMux m2("m2", 2);
	I2cRegisterDevice d0(0x50), d1(0x51);
	m2.segment(0).attach(&d0);
	m2.segment(1).attach(&d1);
	ASSERT_EQ(0, classic.add());
	struct i2c_adapter *nb = m2.add_delayed(classic.bus(), classic.adapter(), 0);
	struct i2c_adapter *cl = m2.add_classic(classic.bus(), classic.adapter(), 1);
	ASSERT_NE(nullptr, nb);
	ASSERT_NE(nullptr, cl);
	Client c0(nb, 0x50), c1(cl, 0x51);
	u8 buf[1];
	struct i2c_msg msg = {0x50, I2C_M_RD, 1, buf};

	EXPECT_EQ(-EOPNOTSUPP, i2c_transfer(nb, &msg, 1));
	EXPECT_EQ(-EOPNOTSUPP, i2c_smbus_read_byte_data(c0.get(), 0));
	// Both calls were refused at the select, before any transfer reached the parent.
	EXPECT_EQ(0, classic.xfers);
	d1.set_reg(3, 0x33);
	EXPECT_EQ(0x33, i2c_smbus_read_byte_data(c1.get(), 3));
	// Only channel 1 appears: the refused calls on channel 0 left no select or deselect behind.
	EXPECT_EQ((std::vector<std::string>{"select 1", "deselect 1"}), m2.events);
	m2.remove_all();
}

TEST_F(MuxTest, ClassSharedWithAncestorsIsRefused)
{
	I2cMux m2("m2", 1);
	ctl.adapter()->class_ = I2C_CLASS_HWMON;
	sim::log_clear();
	// The requested class equals the one just set on the parent. The channel is still added, only
	// with its class cleared to 0.
	struct i2c_adapter *ch = m2.add_classic(ctl.bus(), ctl.adapter(), 0, true, 0, I2C_CLASS_HWMON);
	ASSERT_NE(nullptr, ch);
	EXPECT_EQ(0u, ch->class_);
	EXPECT_TRUE(sim::log_contains("Segment 0 behind mux can't share classes with ancestors"));
	EXPECT_TRUE(sim::log_contains("Added multiplexed i2c bus"));
	m2.remove_all();
	ctl.adapter()->class_ = 0;
}

TEST_F(MuxTest, ChannelsAreLinkedWithTheMuxDevice)
{
	struct i2c_board_info bi = {};
	strlcpy(bi.type, "fakemux", sizeof(bi.type));
	bi.addr = 0x70;
	struct i2c_client *muxdev = i2c_new_device(ctl.adapter(), &bi);
	ASSERT_NE(nullptr, muxdev);
	I2cMux m2("m2", 2);
	// The device has to be set before the channel is added, as the links between the two are made
	// at that point.
	m2.dev = &muxdev->dev;
	struct i2c_adapter *ch = m2.add_classic(ctl.bus(), ctl.adapter(), 1);
	ASSERT_NE(nullptr, ch);
	std::string chan_dir = std::string("/sys/bus/i2c/devices/") + dev_name(&ch->dev);
	std::string mux_dir = std::string("/sys/bus/i2c/devices/") + dev_name(&muxdev->dev);

	ASSERT_TRUE(sim::exists(chan_dir + "/mux_device"));
	ASSERT_TRUE(sim::exists(mux_dir + "/channel-1"));
	EXPECT_EQ("fakemux\n", sim::cat(chan_dir + "/mux_device/name"));
	EXPECT_EQ(ch->name + std::string("\n"), sim::cat(mux_dir + "/channel-1/name"));
	m2.remove_all();
	// Checked while muxdev is still registered. After its removal the whole directory would be
	// gone and the check would prove nothing.
	EXPECT_FALSE(sim::exists(mux_dir + "/channel-1"));
	i2c_unregister_device(muxdev);
}

TEST_F(MuxTest, NumberedChannel)
{
	I2cMux m2("m2", 1);
	struct i2c_adapter *ch = m2.add_classic(ctl.bus(), ctl.adapter(), 0, true, 77);
	ASSERT_NE(nullptr, ch);
	EXPECT_EQ(77, ch->nr);
	// The first channel still holds 77, so asking for it again gives no adapter.
	EXPECT_EQ(nullptr, m2.add_classic(ctl.bus(), ctl.adapter(), 0, true, 77));
	m2.remove_all();
}

} // namespace

// The synchronous transfers built on the engine: which path they take,
// atomic callers, the bus lock, the classic SMBus retries.
#include "i2c_fixture.h"

#include <linux/hardirq.h>
#include <linux/irqflags.h>
#include <linux/preempt.h>
#include <linux/completion.h>
#include <sim/mem.h>

#include <atomic>

using namespace i2ctest;

namespace {

// Shared by the tests below: a device with 0xab in register 0x10 and a ready one-byte read
// message. Each test builds its own controller, as the set of operations is what varies.
class SyncTest : public I2cTest {
protected:
	I2cRegisterDevice dev{0x50};
	/* a one-byte read of dev */
	u8 buf[1] = {};
	// Sends no register number, so it reads wherever the device's pointer stands.
	struct i2c_msg msg = {0x50, I2C_M_RD, 1, buf};
	void SetUp() override
	{
		I2cTest::SetUp();
		dev.set_reg(0x10, 0xab);
	}
	// Folds status and value into one number: a negative error, or the byte as 0 to 255. The union
	// is read only on success, as it is not initialised.
	static s32 read_byte_data(struct i2c_adapter *adap, u8 cmd)
	{
		union i2c_smbus_data data;
		s32 r = i2c_smbus_xfer(adap, 0x50, 0, I2C_SMBUS_READ, cmd, I2C_SMBUS_BYTE_DATA, &data);
		return r < 0 ? r : data.byte;
	}
};

// An empty operation set must give an error on both the message and the SMBus route.
TEST_F(SyncTest, WithoutAnyTransferOperationNothingRuns)
{
	I2cController ctl("none", 0);
	ASSERT_EQ(0, ctl.add());

	EXPECT_EQ(-EOPNOTSUPP, i2c_transfer(ctl.adapter(), &msg, 1));
	EXPECT_EQ(-EOPNOTSUPP, read_byte_data(ctl.adapter(), 0x10));
	EXPECT_TRUE(ctl.bus_log.empty());
}

/* Which operation each synchronous call ends in, by the controller's set. */
struct PathCase {
	const char *name;
	unsigned ops;
	// Two calls are made and each ends in one operation, so every row adds up to 2.
	int starts, xfers;   /* for one i2c_transfer and one SMBus read */
};

class SyncPathTest : public SyncTest, public ::testing::WithParamInterface<PathCase> {};

// The data must come out the same on every path; only the counters tell which one was taken.
TEST_P(SyncPathTest, TakesThePathTheControllerOffers)
{
	const PathCase &pc = GetParam();
	I2cController ctl("paths", pc.ops);
	ctl.attach(&dev);
	ASSERT_EQ(0, ctl.add());
	Client cl(ctl.adapter(), 0x50);
	u8 wr[2] = {0x10};
	u8 rd[1];
	struct i2c_msg msgs[2] = {{0x50, 0, 1, wr}, {0x50, I2C_M_RD, 1, rd}};

	EXPECT_EQ(2, i2c_transfer(ctl.adapter(), msgs, 2));
	EXPECT_EQ(0xab, rd[0]);
	EXPECT_EQ(0xab, i2c_smbus_read_byte_data(cl.get(), 0x10));
	EXPECT_EQ(pc.starts, ctl.starts);
	EXPECT_EQ(pc.xfers, ctl.xfers);
	EXPECT_TRUE(list_empty(ctl.adapter()->bus_queue));
}

// Without an SMBus operation the SMBus read is emulated as messages and counts as a second start
// or xfer. In the mixed row the two calls part ways, one on each counter.
INSTANTIATE_TEST_SUITE_P(
	Controllers, SyncPathTest,
	::testing::Values(PathCase{"all", sim::I2C_OPS_ALL, 2, 0},
			  PathCase{"classic", sim::I2C_OPS_CLASSIC, 0, 2},
			  PathCase{"master_xfer_only", sim::I2C_OP_MASTER_XFER, 0, 2},
			  PathCase{"queued_i2c_only", sim::I2C_OP_MASTER_START | sim::I2C_OP_POLL, 2, 0},
			  /* queued messages, classic SMBus */
			  PathCase{"mixed", sim::I2C_OP_MASTER_START | sim::I2C_OP_SMBUS_XFER | sim::I2C_OP_POLL, 1, 1}),
	[](const ::testing::TestParamInfo<PathCase> &info) { return std::string(info.param.name); });

TEST_F(SyncTest, QueuedTransferSleepsUntilTheEngineIsDone)
{
	I2cController ctl("queued", sim::I2C_OPS_QUEUED);
	ctl.attach(&dev);
	ctl.default_script = I2cScript::on_irq();
	ASSERT_EQ(0, ctl.add());
	// 99 is neither the message count 1 nor an error, so finding it later means that the call has
	// not returned.
	std::atomic<int> result{99};
	struct task_struct *p = sim::process_create("reader");

	dev.set_reg(0, 0x5a);
	// The call sleeps, so it needs a process of its own while the test thread plays the interrupt.
	sim::ProcessThread t(p, [&] { result = i2c_transfer(ctl.adapter(), &msg, 1); });
	sim::settle();
	ASSERT_EQ(1, ctl.starts);
	EXPECT_EQ(99, result.load());
	ASSERT_TRUE(ctl.irq());
	sim::run_pending();
	// The result and the buffer are final only once the reader has ended.
	t.join();
	EXPECT_EQ(1, result.load());
	EXPECT_EQ(0x5a, buf[0]);
}

// An atomic caller may not sleep for the lock, so it must get -EAGAIN at once. Both ways of being
// atomic are tried: preemption off and interrupts off.
TEST_F(SyncTest, AtomicCallerGetsEagainWhileTheBusLockIsHeldElsewhere)
{
	I2cController ctl("classic", sim::I2C_OPS_CLASSIC);
	ctl.attach(&dev);
	ASSERT_EQ(0, ctl.add());
	// One tells the test that the lock is held, the other tells the holder to let go; without the
	// first the transfer could run before the lock is taken.
	struct completion locked, release;
	struct task_struct *p = sim::process_create("holder");

	init_completion(&locked);
	init_completion(&release);
	sim::ProcessThread t(p, [&] {
		i2c_lock_adapter(ctl.adapter());
		complete(&locked);
		wait_for_completion(&release);
		i2c_unlock_adapter(ctl.adapter());
	});
	wait_for_completion(&locked);

	preempt_disable();
	EXPECT_EQ(-EAGAIN, i2c_transfer(ctl.adapter(), &msg, 1));
	preempt_enable();
	unsigned long flags;
	local_irq_save(flags);
	EXPECT_EQ(-EAGAIN, i2c_transfer(ctl.adapter(), &msg, 1));
	local_irq_restore(flags);
	// Neither attempt got as far as the controller.
	EXPECT_EQ(0, ctl.xfers);

	complete(&release);
	t.join();
	/* a free lock is taken without sleeping, even by an atomic caller */
	preempt_disable();
	EXPECT_EQ(1, i2c_transfer(ctl.adapter(), &msg, 1));
	preempt_enable();
	EXPECT_EQ(1, ctl.xfers);
}

// A queued transfer has to wait for its completion, which an atomic caller cannot do. All three
// routes must refuse before anything is queued, started or left allocated.
TEST_F(SyncTest, QueuedControllerRefusesAtomicCallersBeforeQueueing)
{
	I2cController full("queued", sim::I2C_OPS_QUEUED);
	I2cController emul("emulating", sim::I2C_OP_MASTER_START | sim::I2C_OP_POLL);
	full.attach(&dev);
	emul.attach(&dev);
	ASSERT_EQ(0, full.add());
	ASSERT_EQ(0, emul.add());
	// Taken after the controllers are added, so only memory left behind by the refused calls would
	// show up.
	sim::MemSnapshot snap = sim::mem_snapshot();

	preempt_disable();
	EXPECT_EQ(-EAGAIN, i2c_transfer(full.adapter(), &msg, 1));     /* master_start */
	EXPECT_EQ(-EAGAIN, read_byte_data(full.adapter(), 0x10));      /* smbus_start */
	EXPECT_EQ(-EAGAIN, read_byte_data(emul.adapter(), 0x10));      /* emulated */
	preempt_enable();

	EXPECT_EQ(0, full.starts);
	EXPECT_EQ(0, emul.starts);
	EXPECT_TRUE(list_empty(full.adapter()->bus_queue));
	EXPECT_TRUE(sim::mem_leaks_since(snap).empty());
}

// The test holds the bus lock itself during both transfers, so a queued path that wanted the lock
// would wait for its own caller.
TEST_F(SyncTest, QueuedPathNeverTakesTheBusLock)
{
	I2cController ctl("queued", sim::I2C_OPS_QUEUED);
	ctl.attach(&dev);
	ASSERT_EQ(0, ctl.add());
	union i2c_smbus_data data;

	i2c_lock_adapter(ctl.adapter());
	EXPECT_EQ(1, i2c_transfer(ctl.adapter(), &msg, 1));
	// The variant for callers that already hold the lock.
	EXPECT_EQ(0, i2c_smbus_xfer_nolock(ctl.adapter(), 0x50, 0, I2C_SMBUS_READ, 0x10,
					   I2C_SMBUS_BYTE_DATA, &data));
	EXPECT_EQ(0xab, data.byte);
	i2c_unlock_adapter(ctl.adapter());
	EXPECT_EQ(2, ctl.starts);
}

// Either limit alone must end the retries, so each half makes one limit tight and the other loose.
// The script has ten -EAGAIN answers, more than either half uses up.
TEST_F(SyncTest, ClassicSmbusRetriesWhileCountAndTimeBothHold)
{
	I2cController ctl("classic", sim::I2C_OP_SMBUS_XFER);
	ctl.attach(&dev);
	ASSERT_EQ(0, ctl.add());

	/* the count runs out first: retries + 1 tries */
	ctl.adapter()->retries = 2;
	ctl.adapter()->timeout = 1000;
	ctl.script(I2cScript::in_start().with_eagain(10));
	EXPECT_EQ(-EAGAIN, read_byte_data(ctl.adapter(), 0x10));
	EXPECT_EQ(3, ctl.xfers);
	// Drops the unused -EAGAIN answers and the old counts, so that the second half starts from
	// zero.
	ctl.reset_scripts();
	ctl.clear_logs();

	/* the time runs out first: each try takes more than the timeout */
	ctl.adapter()->retries = 10;
	ctl.adapter()->timeout = 1;
	ctl.classic_xfer_us = 5000;   /* more than a jiffy */
	ctl.script(I2cScript::in_start().with_eagain(10));
	EXPECT_EQ(-EAGAIN, read_byte_data(ctl.adapter(), 0x10));
	// The count alone would have allowed 11 tries, so it was the time that stopped them.
	EXPECT_EQ(2, ctl.xfers);
}

// Two -EAGAIN answers and then success make three calls, within the four that retries = 3 allows.
// The caller sees only the message count 1.
TEST_F(SyncTest, ClassicI2cTransferRetriesOnItsOwn)
{
	I2cController ctl("classic", sim::I2C_OP_MASTER_XFER);
	ctl.attach(&dev);
	ASSERT_EQ(0, ctl.add());

	ctl.adapter()->retries = 3;
	ctl.script(I2cScript::in_start().with_eagain(2));
	EXPECT_EQ(1, i2c_transfer(ctl.adapter(), &msg, 1));
	EXPECT_EQ(3, ctl.xfers);
}

TEST_F(SyncTest, QueuedSmbusResultAndErrors)
{
	I2cController ctl("queued", sim::I2C_OPS_QUEUED);
	ctl.attach(&dev);
	ASSERT_EQ(0, ctl.add());
	Client cl(ctl.adapter(), 0x50);
	// No device is attached at this address, so a read from it must give -ENXIO.
	Client nobody(ctl.adapter(), 0x33);

	EXPECT_EQ(0, i2c_smbus_write_byte_data(cl.get(), 0x20, 0x77));
	EXPECT_EQ(0x77, dev.reg(0x20));
	EXPECT_EQ(-ENXIO, i2c_smbus_read_byte_data(nobody.get(), 0x20));
	// The controller's error has to reach the caller unchanged, not turned into a general one.
	ctl.script(I2cScript::fail(-EIO, true));
	EXPECT_EQ(-EIO, i2c_smbus_read_byte_data(cl.get(), 0x20));
	ctl.script(I2cScript::fail(-ETIMEDOUT));
	EXPECT_EQ(-ETIMEDOUT, i2c_smbus_read_byte_data(cl.get(), 0x20));
}

// Both calls return byte counts. The first byte sent sets the register pointer, so 0x01 and 0x02
// land in 0x30 and 0x31.
TEST_F(SyncTest, MasterSendAndReceive)
{
	I2cController ctl("queued", sim::I2C_OPS_QUEUED);
	ctl.attach(&dev);
	ASSERT_EQ(0, ctl.add());
	Client cl(ctl.adapter(), 0x50);
	const char out[3] = {0x30, 0x01, 0x02};
	char in[2];

	EXPECT_EQ(3, i2c_master_send(cl.get(), out, 3));
	EXPECT_EQ(0x01, dev.reg(0x30));
	EXPECT_EQ(0x02, dev.reg(0x31));
	// Sends just the 0x30, which moves the pointer back so that the receive starts at the first
	// byte written.
	EXPECT_EQ(1, i2c_master_send(cl.get(), out, 1));
	EXPECT_EQ(2, i2c_master_recv(cl.get(), in, 2));
	EXPECT_EQ(0x01, in[0]);
	EXPECT_EQ(0x02, in[1]);
}

} // namespace

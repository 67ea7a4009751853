// SMBus over plain I2C messages, queued and classic, with and without PEC.
#include "i2c_fixture.h"

using namespace i2ctest;

namespace {

// One row of the protocol table: a request, the number of bus messages it must turn into, and a
// closure that judges the caller's data and the device afterwards.
struct Emu {
	const char *name;
	char rw;
	int protocol;
	u8 cmd;
	// Bytes missing here stay 0xee in the data. An I2C block read also needs the count, as the
	// caller states how much to read: {2} asks for two bytes.
	std::vector<u8> in;        /* block (count first) or {byte} / {lo, hi} */
	// False for quick commands and I2C blocks. The client flag is still passed for them in the PEC
	// round, but the device is told to expect no PEC.
	bool pec_on_wire;          /* the protocol carries a PEC */
	int wire_msgs;             /* messages on the bus */
	/* checks after the call (data, device) */
	std::function<void(const union i2c_smbus_data &, I2cRegisterDevice &)> check;
};

// Fills the whole union with 0xee first, so a check can tell bytes the transfer wrote from bytes
// it left alone. Words are given low byte first: {0xef, 0xbe} becomes 0xbeef.
void fill(union i2c_smbus_data &d, const std::vector<u8> &in, int protocol)
{
	memset(&d, 0xee, sizeof(d));
	if (protocol == I2C_SMBUS_BYTE_DATA && !in.empty())
		d.byte = in[0];
	else if ((protocol == I2C_SMBUS_WORD_DATA || protocol == I2C_SMBUS_PROC_CALL) && in.size() == 2)
		d.word = (u16)(in[0] | (in[1] << 8));
	else
		for (size_t i = 0; i < in.size(); i++)
			d.block[i] = in[i];
}

// The expected values rest on what reset_device() puts in the device, so change both together.
std::vector<Emu> emu_cases()
{
	using D = const union i2c_smbus_data &;
	using V = I2cRegisterDevice &;
	return {
		{"quick_write", I2C_SMBUS_WRITE, I2C_SMBUS_QUICK, 0, {}, false, 1,
		 [](D, V v) { EXPECT_EQ(1, v.transactions); }},
		{"quick_read", I2C_SMBUS_READ, I2C_SMBUS_QUICK, 0, {}, false, 1,
		 [](D, V v) { EXPECT_EQ(1, v.transactions); }},
		{"send_byte", I2C_SMBUS_WRITE, I2C_SMBUS_BYTE, 0x10, {}, true, 1,
		 [](D, V v) { EXPECT_EQ(0x10u, v.pointer()); }},
		{"receive_byte", I2C_SMBUS_READ, I2C_SMBUS_BYTE, 0, {}, true, 1,
		 [](D d, V) { EXPECT_EQ(0x99, d.byte); }},
		{"write_byte_data", I2C_SMBUS_WRITE, I2C_SMBUS_BYTE_DATA, 0x11, {0x5c}, true, 1,
		 [](D, V v) { EXPECT_EQ(0x5c, v.reg(0x11)); }},
		{"read_byte_data", I2C_SMBUS_READ, I2C_SMBUS_BYTE_DATA, 0x10, {}, true, 2,
		 [](D d, V) { EXPECT_EQ(0xab, d.byte); }},
		{"write_word", I2C_SMBUS_WRITE, I2C_SMBUS_WORD_DATA, 0x20, {0xef, 0xbe}, true, 1,
		 [](D, V v) { EXPECT_EQ(0xbeef, v.word(0x20)); }},
		{"read_word", I2C_SMBUS_READ, I2C_SMBUS_WORD_DATA, 0x20, {}, true, 2,
		 [](D d, V) { EXPECT_EQ(0x1234, d.word); }},
		{"proc_call", I2C_SMBUS_WRITE, I2C_SMBUS_PROC_CALL, 0x21, {0x01, 0x01}, true, 2,
		 [](D d, V) { EXPECT_EQ(0x5678, d.word); }},
		{"write_block", I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_DATA, 0x30, {3, 0xa, 0xb, 0xc}, true, 1,
		 [](D, V v) { EXPECT_EQ((std::vector<u8>{0xa, 0xb, 0xc}), v.block(0x30)); }},
		{"read_block", I2C_SMBUS_READ, I2C_SMBUS_BLOCK_DATA, 0x32, {}, true, 2,
		 [](D d, V) {
			 EXPECT_EQ(5, d.block[0]);
			 EXPECT_EQ((std::vector<u8>{1, 2, 3, 4, 5}), std::vector<u8>(d.block + 1, d.block + 6));
			 // Still the filler: nothing was stored past the five data bytes. In the PEC round
			 // this also shows that the PEC did not spill into the caller's block.
			 EXPECT_EQ(0xee, d.block[6]);
		 }},
		{"block_proc_call", I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_PROC_CALL, 0x31, {2, 7, 7}, true, 2,
		 [](D d, V) {
			 // The reply is the block that reset_device() defined for 0x31, not the {7, 7} that
			 // was sent.
			 EXPECT_EQ(3, d.block[0]);
			 EXPECT_EQ((std::vector<u8>{9, 8, 7}), std::vector<u8>(d.block + 1, d.block + 4));
		 }},
		{"write_i2c_block", I2C_SMBUS_WRITE, I2C_SMBUS_I2C_BLOCK_DATA, 0x40, {3, 1, 2, 3}, false, 1,
		 [](D, V v) {
			 // The leading 3 in the input is the count and is not stored; the data land in
			 // consecutive registers from 0x40 on.
			 EXPECT_EQ(1, v.reg(0x40));
			 EXPECT_EQ(2, v.reg(0x41));
			 EXPECT_EQ(3, v.reg(0x42));
		 }},
		{"read_i2c_block", I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_DATA, 0x10, {2}, false, 2,
		 [](D d, V) {
			 EXPECT_EQ(0xab, d.block[1]);
			 EXPECT_EQ(0xcd, d.block[2]);
			 // Two bytes were asked for, so the third data slot must keep its filler.
			 EXPECT_EQ(0xee, d.block[3]);
		 }},
	};
}

// The controller name doubles as the test name suffix; the operation bits decide whether messages
// go through the queue or the classic call.
struct EmuParam {
	const char *controller;
	unsigned ops;
};

class SmbusEmuTest : public I2cTest, public ::testing::WithParamInterface<EmuParam> {
protected:
	// A pointer, because the controller depends on the test parameter and has to be created after
	// the base SetUp() and deleted before the base TearDown().
	I2cController *ctl = nullptr;
	I2cRegisterDevice dev{0x50};

	void SetUp() override
	{
		I2cTest::SetUp();
		ctl = new I2cController(GetParam().controller, GetParam().ops);
		ctl->attach(&dev);
		// A failure here skips the test body, but TearDown() still runs and deletes the
		// controller.
		ASSERT_EQ(0, ctl->add());
	}
	void TearDown() override
	{
		delete ctl;
		I2cTest::TearDown();
	}
	// Puts the device back to known contents, since one test runs many cases on it and the write
	// cases change registers. It leaves dev.pec alone, so a test sets that itself.
	void reset_device()
	{
		dev.fill(0);
		dev.set_reg(0x10, 0xab);
		dev.set_reg(0x11, 0xcd);
		// Register 0 is what the receive byte case reads, after the test has moved the pointer
		// there.
		dev.set_reg(0x00, 0x99);
		dev.define_word(0x20, 0x1234);
		dev.define_word(0x21, 0x5678);
		// Emptied so that the block write check cannot pass on data from an earlier round.
		dev.define_block(0x30, {});
		dev.define_block(0x32, {1, 2, 3, 4, 5});
		dev.define_block(0x31, {9, 8, 7});
		dev.transactions = 0;
		dev.pec_errors = 0;
		dev.corrupt_pec = false;
	}
};

// Runs each table row without and then with the PEC flag. Reads have their PEC recomputed from the
// bus log; for writes the device's own error count is the check.
TEST_P(SmbusEmuTest, EveryProtocolAsMessages)
{
	for (bool pec : {false, true})
	for (const Emu &c : emu_cases()) {
		SCOPED_TRACE(std::string(c.name) + (pec ? " with PEC" : ""));
		unsigned short flags = pec ? I2C_CLIENT_PEC : 0;
		reset_device();
		dev.pec = pec && c.pec_on_wire;
		// The request carries no register number, so the pointer is set to 0 by a plain one-byte
		// write first.
		if (c.protocol == I2C_SMBUS_BYTE && c.rw == I2C_SMBUS_READ) {
			/* a receive byte reads from the pointer */
			struct i2c_msg m = {0x50, 0, 1, (u8 *)"\x00"};
			ASSERT_EQ(1, i2c_transfer(ctl->adapter(), &m, 1));
			// The preparing write must not count as part of the case; the log is cleared below for
			// the same reason.
			dev.transactions = 0;
		}
		ctl->clear_logs();
		union i2c_smbus_data d;
		fill(d, c.in, c.protocol);
		s32 r = i2c_smbus_xfer(ctl->adapter(), 0x50, flags, c.rw, c.cmd, c.protocol,
				       c.protocol == I2C_SMBUS_QUICK ? nullptr : &d);
		EXPECT_EQ(0, r);
		// Fatal, because the next statement takes the last log entry and an empty log has none.
		ASSERT_EQ((size_t)c.wire_msgs, ctl->bus_log.size());
		/* a PEC byte rides on the last message when the protocol has one */
		const sim::I2cBusMsg &last = ctl->bus_log.back();
		if (dev.pec && last.read) {
			u8 crc = 0;
			for (const auto &m : ctl->bus_log) {
				// The PEC covers the address bytes too: 0x50 gives 0xa0 for a write and 0xa1 for a
				// read.
				u8 a = (u8)(0x50 << 1 | m.read);
				crc = sim::smbus_pec(crc, &a, 1);
				// The last byte of the last message is the PEC itself and stays out of the sum.
				// For read_byte_data the sum runs over a0 10 a1 ab and is compared with the byte
				// that follows ab.
				size_t n = &m == &last ? m.bytes.size() - 1 : m.bytes.size();
				crc = sim::smbus_pec(crc, m.bytes.data(), n);
			}
			EXPECT_EQ(crc, last.bytes.back());
		}
		EXPECT_EQ(0, dev.pec_errors);
		c.check(d, dev);
	}
}

// A bad PEC is reported, yet the received value is already in the caller's union, so callers must
// go by the return value and not by the data.
TEST_P(SmbusEmuTest, WrongPecIsBadMessageAfterTheDataAreCopied)
{
	reset_device();
	dev.pec = true;
	// Stays set to the end, so the quick command succeeding shows that no PEC was looked at.
	dev.corrupt_pec = true;
	union i2c_smbus_data d;

	EXPECT_EQ(-EBADMSG, i2c_smbus_xfer(ctl->adapter(), 0x50, I2C_CLIENT_PEC, I2C_SMBUS_READ, 0x10,
					   I2C_SMBUS_BYTE_DATA, &d));
	EXPECT_EQ(0xab, d.byte);
	EXPECT_EQ(-EBADMSG, i2c_smbus_xfer(ctl->adapter(), 0x50, I2C_CLIENT_PEC, I2C_SMBUS_READ, 0x20,
					   I2C_SMBUS_WORD_DATA, &d));
	EXPECT_EQ(0x1234, d.word);
	/* PEC is not used with quick commands and I2C blocks */
	EXPECT_EQ(0, i2c_smbus_xfer(ctl->adapter(), 0x50, I2C_CLIENT_PEC, I2C_SMBUS_WRITE, 0,
				    I2C_SMBUS_QUICK, nullptr));
}

// Oversized counts and unknown protocols must fail before any message is sent, each with its log
// line.
TEST_P(SmbusEmuTest, RefusedRequestsLeaveTheBusAlone)
{
	reset_device();
	union i2c_smbus_data d;

	sim::log_clear();
	memset(&d, 0, sizeof(d));
	// One more than the 32 data bytes an SMBus block may hold.
	d.block[0] = 33;
	EXPECT_EQ(-EINVAL, i2c_smbus_xfer(ctl->adapter(), 0x50, 0, I2C_SMBUS_WRITE, 0x30,
					  I2C_SMBUS_BLOCK_DATA, &d));
	EXPECT_TRUE(sim::log_contains("Invalid block write size 33"));
	EXPECT_EQ(-EINVAL, i2c_smbus_xfer(ctl->adapter(), 0x50, 0, I2C_SMBUS_WRITE, 0x30,
					  I2C_SMBUS_I2C_BLOCK_DATA, &d));
	// The log was cleared at the start, so these totals prove that each refused write added its
	// own line.
	EXPECT_EQ(2, sim::log_count("Invalid block write size 33"));
	EXPECT_EQ(-EINVAL, i2c_smbus_xfer(ctl->adapter(), 0x50, 0, I2C_SMBUS_WRITE, 0x30,
					  I2C_SMBUS_BLOCK_PROC_CALL, &d));
	EXPECT_EQ(3, sim::log_count("Invalid block write size 33"));
	// For an I2C block read the count in block[0] is input as well, so the same 33 is refused as a
	// read size.
	EXPECT_EQ(-EINVAL, i2c_smbus_xfer(ctl->adapter(), 0x50, 0, I2C_SMBUS_READ, 0x30,
					  I2C_SMBUS_I2C_BLOCK_DATA, &d));
	EXPECT_TRUE(sim::log_contains("Invalid block read size 33"));
	EXPECT_EQ(-EINVAL, i2c_smbus_xfer(ctl->adapter(), 0x50, 0, I2C_SMBUS_READ, 0x30, 9, &d));
	EXPECT_TRUE(sim::log_contains("Unsupported transaction 9"));
	/* a 32-byte block is fine */
	d.block[0] = 32;
	EXPECT_EQ(0, i2c_smbus_xfer(ctl->adapter(), 0x50, 0, I2C_SMBUS_WRITE, 0x30,
				    I2C_SMBUS_BLOCK_DATA, &d));
	EXPECT_EQ(32u, dev.block(0x30).size());
	// The log is not cleared in this test, so the one entry is the accepted write and the refused
	// requests left none.
	EXPECT_EQ(1u, ctl->bus_log.size());
}

// Here the bad count comes from the device, so it is only known once the read is under way. Both
// layers that can catch it are tried in turn.
TEST_P(SmbusEmuTest, ReceivedBlockCountAbove32)
{
	reset_device();
	dev.fake_block_count(0x32, 40);
	union i2c_smbus_data d;

	/* a controller that checks the count refuses it */
	memset(&d, 0xee, sizeof(d));
	EXPECT_EQ(-EPROTO, i2c_smbus_xfer(ctl->adapter(), 0x50, 0, I2C_SMBUS_READ, 0x32,
					  I2C_SMBUS_BLOCK_DATA, &d));
	EXPECT_EQ(-EPROTO, ctl->bus_log.back().result);
	/* one that passes it on: the emulation refuses it, data untouched */
	ctl->check_block_count = false;
	ctl->clear_logs();
	EXPECT_EQ(-EPROTO, i2c_smbus_xfer(ctl->adapter(), 0x50, 0, I2C_SMBUS_READ, 0x32,
					  I2C_SMBUS_BLOCK_DATA, &d));
	// The message itself succeeded, so this time the error comes from the emulation.
	EXPECT_EQ(0, ctl->bus_log.back().result);
	// The filler dates from before the first call, so this covers both refusals.
	for (size_t i = 0; i < sizeof(d.block); i++)
		ASSERT_EQ(0xee, d.block[i]) << i;
}

INSTANTIATE_TEST_SUITE_P(
	Controllers, SmbusEmuTest,
	::testing::Values(EmuParam{"queued", sim::I2C_OP_MASTER_START | sim::I2C_OP_POLL},
			  EmuParam{"classic", sim::I2C_OP_MASTER_XFER}),
	[](const ::testing::TestParamInfo<EmuParam> &info) { return std::string(info.param.controller); });

// For tests that build their own controller instead of taking it from a parameter.
class SmbusTest : public I2cTest {};

// Follows one entry from submission to its done callback. The test plays the interrupt itself, so
// it can look at the converted entry while the transfer is still open.
TEST_F(SmbusTest, NonBlockingSmbusEntryIsEmulatedWhenTheControllerHasNoSmbusStart)
{
	I2cController ctl("queued", sim::I2C_OP_MASTER_START | sim::I2C_OP_POLL);
	I2cRegisterDevice dev(0x50);
	ctl.attach(&dev);
	ctl.default_script = I2cScript::on_irq();
	ASSERT_EQ(0, ctl.add());
	dev.set_reg(0x10, 0xab);
	dev.pec = true;
	Client cl(ctl.adapter(), 0x50, I2C_CLIENT_PEC | 0x02 /* not kept */);
	Op op("op");
	op.smbus(I2C_SMBUS_READ, 0x10, I2C_SMBUS_BYTE_DATA);

	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &op.e));
	// The entry was rewritten in place: a command write plus a read make two messages, and of the
	// client's flags only the PEC one is left.
	EXPECT_EQ(I2C_ENTRY_I2C, op.e.kind);
	EXPECT_EQ(2, op.e.num);
	EXPECT_EQ(I2C_CLIENT_PEC, op.e.flags);
	EXPECT_TRUE(op.e.pec);
	ASSERT_TRUE(ctl.irq());
	sim::run_pending();
	EXPECT_EQ(0xab, op.data.byte);
	// the caller's done runs after the conversion, with an SMBus result
	EXPECT_EQ(1, op.done_calls);
	// Zero as for SMBus, not the message count 2 of an I2C transfer.
	EXPECT_EQ(0, op.done_status);
	EXPECT_TRUE(op.done_in_softirq);
	EXPECT_EQ(ctl.adapter(), op.done_adapter);
	EXPECT_EQ(0, op.e.status);
	EXPECT_EQ(1, op.release_calls);

	// a write and a read whose PEC does not match
	Op wr("wr");
	wr.smbus(I2C_SMBUS_WRITE, 0x11, I2C_SMBUS_BYTE_DATA);
	wr.data.byte = 0x5c;
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &wr.e));
	ASSERT_TRUE(ctl.irq());
	sim::run_pending();
	EXPECT_EQ(0x5c, dev.reg(0x11));
	EXPECT_EQ(1, wr.done_calls);
	EXPECT_EQ(0, wr.done_status);
	dev.corrupt_pec = true;
	Op rd("rd");
	rd.smbus(I2C_SMBUS_READ, 0x10, I2C_SMBUS_BYTE_DATA);
	ASSERT_EQ(0, i2c_non_blocking_op(cl.get(), &rd.e));
	ASSERT_TRUE(ctl.irq());
	sim::run_pending();
	EXPECT_EQ(1, rd.done_calls);
	EXPECT_EQ(-EBADMSG, rd.done_status);
	EXPECT_EQ(1, rd.release_calls);
	dev.corrupt_pec = false;

	Op bad("bad");
	bad.smbus(I2C_SMBUS_WRITE, 0x30, I2C_SMBUS_BLOCK_DATA);
	bad.data.block[0] = 40;
	// A count of 40 is refused at submission, so the error is returned directly and done is not
	// called.
	EXPECT_EQ(-EINVAL, i2c_non_blocking_op(cl.get(), &bad.e));
	EXPECT_EQ(0, bad.done_calls);
	// The three earlier operations only.
	EXPECT_EQ(3u, ctl.started.size());
}

// The controller does SMBus itself here, once with all operations and once with just the classic
// SMBus call; PEC must behave alike on both.
TEST_F(SmbusTest, ControllerSmbusWithPec)
{
	for (unsigned ops : {(unsigned)sim::I2C_OPS_ALL, (unsigned)sim::I2C_OP_SMBUS_XFER}) {
		SCOPED_TRACE(ops);
		I2cController ctl("smbus", ops);
		I2cRegisterDevice dev(0x50);
		ctl.attach(&dev);
		ASSERT_EQ(0, ctl.add());
		dev.define_word(0x8b, 0x1f2e);
		dev.pec = true;
		Client cl(ctl.adapter(), 0x50, I2C_CLIENT_PEC);

		EXPECT_EQ(0x1f2e, i2c_smbus_read_word_data(cl.get(), 0x8b));
		EXPECT_EQ(0, i2c_smbus_write_byte_data(cl.get(), 0x01, 0x80));
		EXPECT_EQ(0x80, dev.reg(0x01));
		EXPECT_EQ(0, dev.pec_errors);
		dev.corrupt_pec = true;
		EXPECT_EQ(-EBADMSG, i2c_smbus_read_word_data(cl.get(), 0x8b));
	}
}

// Register n receives the value n, so register 31 holding 31 and register 32 still 0 show that 40
// was cut to 32.
TEST_F(SmbusTest, BlockHelpersClampTo32)
{
	I2cController ctl("queued", sim::I2C_OPS_QUEUED);
	I2cRegisterDevice dev(0x50);
	ctl.attach(&dev);
	ASSERT_EQ(0, ctl.add());
	Client cl(ctl.adapter(), 0x50);
	u8 out[40], in[40];

	for (int i = 0; i < 40; i++)
		out[i] = (u8)i;
	EXPECT_EQ(0, i2c_smbus_write_i2c_block_data(cl.get(), 0x00, 40, out));
	EXPECT_EQ(31, dev.reg(31));
	EXPECT_EQ(0, dev.reg(32));
	EXPECT_EQ(32, i2c_smbus_read_i2c_block_data(cl.get(), 0x00, 40, in));
	// Only the first 32 bytes were filled by the read; the rest of the buffer is unset.
	EXPECT_EQ(0, memcmp(in, out, 32));
	dev.define_block(0x60, {4, 3, 2});
	// Returns the length and stores the data without the count, so in[0] is the first data byte.
	EXPECT_EQ(3, i2c_smbus_read_block_data(cl.get(), 0x60, in));
	EXPECT_EQ(4, in[0]);
	EXPECT_EQ(0, i2c_smbus_write_block_data(cl.get(), 0x60, 2, out + 5));
	EXPECT_EQ((std::vector<u8>{5, 6}), dev.block(0x60));
}

} // namespace

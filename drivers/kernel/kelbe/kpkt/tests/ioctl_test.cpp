// The statistics and policer commands of /dev/pakvo, played by a platform
// process on its own user memory: the records in the board's byte order
// against preset registers and counters, the caller's bytes of in/out
// records, copy failures, clearing, the policer and the scheduler quotas.
#include "pakvo_fixture.h"

#include <sim/user.h>
#include <linux/fcntl.h>

#include <thread>

using namespace pakvo_test;

namespace {

constexpr unsigned kNop0 = 0x20004C1E, kNop1 = 0x20004C1F, kClear = 0x20004C20;
constexpr unsigned kVersion = 0x40084C21, kRxStats = 0x40044C22, kAsicRegs = 0x40044C23;
constexpr unsigned kRxIntr = 0x40044C24, kSummary = 0x40044C25, kRxRing = 0xC0044C26;
constexpr unsigned kTxStats = 0xC0044C27, kTxRing = 0xC0044C28, kTxIntr = 0xC0044C29;
constexpr unsigned kDebug = 0x80044C2A, kPpConfig = 0x80044C2B, kQuota = 0x80044C2C;
constexpr unsigned kSchedData = 0x40044C2D, kPpInfo = 0x40044C2E;

using Bytes = std::vector<u8>;

u32 be32(const Bytes &b, size_t off)
{
	return (u32)b[off] << 24 | (u32)b[off + 1] << 16 | (u32)b[off + 2] << 8 | b[off + 3];
}
u64 be64(const Bytes &b, size_t off)
{
	return (u64)be32(b, off) << 32 | be32(b, off + 4);
}
void put32(Bytes &b, size_t off, u32 v)
{
	for (int i = 0; i < 4; i++)
		b[off + i] = (u8)(v >> (24 - 8 * i));
}

class IoctlTest : public PakvoTest {
public:
	struct task_struct *proc = nullptr;
	std::unique_ptr<sim::ActAs> as;
	int fd = -1;
	u32 ubuf = 0;  /* one page, a hole behind it */

	void SetUp() override
	{
		PakvoTest::SetUp();
		start();
		proc = sim::process_create("zqd");
		as.reset(new sim::ActAs(proc));
		fd = sim::sys_open("/dev/pakvo", O_RDWR);
		ASSERT_GE(fd, 0);
		ubuf = sim::user_map(2 * 4096);
		ASSERT_EQ(sim::user_unmap(ubuf + 4096, 4096), 0);
	}
	void TearDown() override
	{
		if (fd >= 0) {
			EXPECT_EQ(sim::sys_close(fd), 0);
		}
		as.reset();
		if (proc)
			sim::process_end(proc);
		PakvoTest::TearDown();
	}
	long ioc(unsigned cmd, u32 addr) { return sim::sys_ioctl(fd, cmd, addr); }
	/* an out command: its result and the len bytes it wrote over 0xEE */
	long out(unsigned cmd, size_t len, Bytes *got)
	{
		Bytes fill(len, 0xEE);
		sim::user_write(ubuf, fill.data(), len);
		long r = ioc(cmd, ubuf);
		*got = sim::user_bytes(ubuf, len);
		return r;
	}
	/* an in or in/out command with this record */
	long inout(unsigned cmd, Bytes *rec)
	{
		sim::user_write(ubuf, rec->data(), rec->size());
		long r = ioc(cmd, ubuf);
		*rec = sim::user_bytes(ubuf, rec->size());
		return r;
	}
	/* an address whose last byte falls into the hole */
	u32 short_buf(size_t len) { return ubuf + 4096 - (u32)len + 1; }
};

TEST_F(IoctlTest, VersionNopsAndUnknownCommands)
{
	Bytes b;
	EXPECT_EQ(out(kVersion, 8, &b), 0);
	EXPECT_EQ(b, (Bytes{ 0, 0, 0, 0, 0, 0, 0, 1 }));
	EXPECT_EQ(ioc(kNop0, 0), 0);
	EXPECT_EQ(ioc(kNop1, 0), 0);
	// the size field does not make a command: these are unknown
	for (unsigned cmd : { 0x40044C2Fu, 0x40184C22u, 0x40044C21u, 0x20004C21u, 0u })
		EXPECT_EQ(ioc(cmd, ubuf), -ENOTTY) << std::hex << cmd;
}

/* The out records of registers and counters, high word first, reserved
 * words 0; ASIC 1 is absent on this board. */
TEST_F(IoctlTest, OutRecordsCarryRegistersAndCountersInTheBoardsOrder)
{
	pkt->set_reg(VPKT_RX_CELL_COUNT_HI, 0x01020304);
	pkt->set_reg(VPKT_RX_CELL_COUNT_LO, 0x05060708);
	pkt->set_reg(VPKT_RX_PKT_COUNT_HI, 0x11);
	pkt->set_reg(VPKT_RX_PKT_COUNT_LO, 0x22);
	pkt->set_reg(VPKT_SUPERVISOR_CREDIT, 0xC0FFEE);
	Bytes b;
	ASSERT_EQ(out(kRxStats, 24, &b), 0);
	EXPECT_EQ(be64(b, 0), 0x0102030405060708ull);
	EXPECT_EQ(be64(b, 8), 0x0000001100000022ull);
	EXPECT_EQ(be32(b, 16), *var<u32>("pakvo", "vpkt_rx_fifo_cnt"));
	EXPECT_EQ(be32(b, 20), 0u);

	ASSERT_EQ(out(kAsicRegs, 20, &b), 0);
	EXPECT_EQ(be32(b, 0), pkt->reg(VPKT_RX_PKT_CONTROL));
	EXPECT_EQ(be32(b, 0), 0x801u);
	EXPECT_EQ(be32(b, 4), 0x618u);
	EXPECT_EQ(be32(b, 8), 0xC0FFEEu);
	EXPECT_EQ(be32(b, 12), pkt->reg(VPKT_TX_PKT_CONTROL));
	EXPECT_EQ(be32(b, 16), 0u);

	va()->rx_xfer_complete = 0x100000002ull;
	va()->rx_xfer_error = 3;
	pkt->set_reg(VPKT_RX_PKT_ERROR, 0xE4404);
	ASSERT_EQ(out(kRxIntr, 48, &b), 0);
	EXPECT_EQ(be64(b, 8), 0x100000002ull);
	EXPECT_EQ(be64(b, 16), 3u);
	EXPECT_EQ(be32(b, 24), asic->reg(VPKT_INT_MASK));
	EXPECT_EQ(be32(b, 28), asic->reg(VPKT_INT_STATUS));
	EXPECT_EQ(be32(b, 44), 0xE4404u);

	va()->rx_pkt_count[3] = 0x1122334455667788ull;
	va()->rx_no_single_buf[4] = 1;
	va()->rx_no_multi_buf[4] = 2;
	va()->rx_fifo_full[4] = 4;
	va()->tx_pkt_count[2] = 9;
	va()->tx_err_count[1] = 1;
	va()->tx_idx_in_use[1] = 10;
	va()->tx_ring_full[1] = 100;
	va()->tx_zero_len[1] = 1000;
	ASSERT_EQ(out(kSummary, 640, &b), 0);
	EXPECT_EQ(be64(b, 8 * 3), 0x1122334455667788ull);
	EXPECT_EQ(be64(b, 256 + 8 * 4), 7u);
	EXPECT_EQ(be64(b, 512 + 8 * 2), 9u);
	EXPECT_EQ(be64(b, 576 + 8 * 1), 1111u);
	// ASIC 1's transmit entries are there and zero
	for (int q = 4; q < 8; q++) {
		EXPECT_EQ(be64(b, 512 + 8 * q), 0u);
		EXPECT_EQ(be64(b, 576 + 8 * q), 0u);
	}
}

/* In/out records: the selectors in, the rest filled, the bytes the driver
 * does not fill as the caller left them; the ring registers' offsets in
 * BAR 0, not kernel addresses. */
TEST_F(IoctlTest, InOutRecordsKeepTheCallersBytes)
{
	va()->rx_pkt_count[5] = 77;
	va()->rx_multi_particle[5] = 7;
	va()->rx_byte_count[5] = 0x123456789ull;
	Bytes r(96, 0xEE);
	r[0] = 5;
	ASSERT_EQ(inout(kRxRing, &r), 0);
	EXPECT_EQ(r[0], 5);
	for (int i = 1; i < 8; i++)
		EXPECT_EQ(r[i], 0xEE);
	EXPECT_EQ(be64(r, 8), 77u);
	EXPECT_EQ(be64(r, 16), 7u);
	EXPECT_EQ(be64(r, 24), 0x123456789ull);
	EXPECT_EQ(be32(r, 56), pkt->reg(VPKT_RX_DESC_START(5)));
	EXPECT_EQ(be32(r, 56), va()->rx_ring[5].start);
	EXPECT_EQ(be32(r, 60), pkt->reg(VPKT_RX_DESC_END(5)));
	EXPECT_EQ(be32(r, 72), 0x71014u);
	EXPECT_EQ(be32(r, 76), 0x71214u);
	EXPECT_EQ(be32(r, 80), 0x71414u);
	EXPECT_EQ(be32(r, 84), 0x71614u);
	EXPECT_EQ(be32(r, 88), va()->rx_ring[5].sw_rd_ptr);
	EXPECT_EQ(be32(r, 92), 0xEEEEEEEEu);

	pkt->set_reg(VPKT_TX_CELL_COUNT_HI, 1);
	pkt->set_reg(VPKT_TX_CELL_COUNT_LO, 2);
	pkt->set_reg(VPKT_TX_PKT_COUNT_LO, 3);
	// the ASIC is the first byte: a u32 1 there names ASIC 0
	Bytes t(24, 0xEE);
	put32(t, 0, 1);
	ASSERT_EQ(inout(kTxStats, &t), 0);
	EXPECT_EQ(be32(t, 0), 1u);
	EXPECT_EQ(be64(t, 8), 0x100000002ull);
	EXPECT_EQ(be64(t, 16), 3u);

	va()->tx_pkt_count[2] = 12;
	va()->tx_zero_len[2] = 5;
	Bytes tr(96, 0xEE);
	tr[0] = 0;
	tr[1] = 2;
	ASSERT_EQ(inout(kTxRing, &tr), 0);
	EXPECT_EQ(be64(tr, 8), 12u);
	EXPECT_EQ(be64(tr, 48), 5u);
	EXPECT_EQ(be32(tr, 56), va()->tx_ring[2].start);
	EXPECT_EQ(be32(tr, 72), 0x61008u);
	EXPECT_EQ(be32(tr, 84), 0x61608u);
	EXPECT_EQ(be32(tr, 88), va()->tx_ring[2].sw_copy);
	EXPECT_EQ(tr[7], 0xEE);
	EXPECT_EQ(be32(tr, 92), 0xEEEEEEEEu);

	va()->tx_xfer_complete = 4;
	Bytes ti(56, 0xEE);
	ti[0] = 0;
	ASSERT_EQ(inout(kTxIntr, &ti), 0);
	EXPECT_EQ(be64(ti, 16), 4u);
	EXPECT_EQ(be32(ti, 48), pkt->reg(VPKT_TX_PKT_STATUS));
	EXPECT_EQ(be32(ti, 12), 0xEEEEEEEEu);
	EXPECT_EQ(be32(ti, 52), 0xEEEEEEEEu);
	EXPECT_EQ(ti[1], 0xEE);
}

/* Selectors outside the board: receive queue 32, transmit queue 4, the
 * absent ASIC 1: -22 and nothing written back. */
TEST_F(IoctlTest, SelectorsOutOfRangeAreRefused)
{
	struct Case {
		unsigned cmd;
		size_t len;
		u8 b0, b1;
	};
	const Case cases[] = {
		{ kRxRing, 96, 32, 0 }, { kRxRing, 96, 255, 0 }, { kTxStats, 24, 1, 0 },
		{ kTxRing, 96, 0, 4 },  { kTxRing, 96, 1, 0 },   { kTxIntr, 56, 1, 0 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.cmd << " " << (int)c.b0 << " "
						<< (int)c.b1);
		Bytes r(c.len, 0xEE);
		r[0] = c.b0;
		r[1] = c.b1;
		Bytes before = r;
		EXPECT_EQ(inout(c.cmd, &r), -EINVAL);
		EXPECT_EQ(r, before);
	}
}

/* A copy that fails: in either direction -22; the copy-in lines are not
 * gated; command 33 tells the short buffer with error tracing. */
TEST_F(IoctlTest, CopyFailuresReturnEinval)
{
	struct In {
		unsigned cmd;
		size_t len;
		const char *line;
	};
	const In ins[] = {
		{ kRxRing, 96, "Tx stats : copy failure" },
		{ kTxStats, 24, "Tx stats : copy failure" },
		{ kTxRing, 96, "Tx ring stats : copy failure" },
		{ kTxIntr, 56, "Tx interrupts : copy failure" },
		{ kDebug, 8, "ZQD debug : copy failure" },
		{ kPpConfig, 16, "ZQD punt policer : copy failure" },
		{ kQuota, 3, "ZQD debug : copy failure" },
	};
	for (const In &c : ins) {
		SCOPED_TRACE(c.line);
		sim::log_clear();
		EXPECT_EQ(ioc(c.cmd, short_buf(c.len)), -EINVAL);
		EXPECT_TRUE(sim::log_contains(c.line));
	}
	const std::pair<unsigned, size_t> outs[] = { { kVersion, 8 },  { kRxStats, 24 },
						     { kAsicRegs, 20 }, { kRxIntr, 48 },
						     { kSummary, 640 }, { kSchedData, 32 },
						     { kPpInfo, 512 } };
	for (auto &c : outs)
		EXPECT_EQ(ioc(c.first, short_buf(c.second)), -EINVAL) << std::hex << c.first;
	// an in/out record read in whole but not writable back
	ASSERT_EQ(sim::user_protect(ubuf, 4096, 1), 0);
	EXPECT_EQ(ioc(kTxStats, ubuf), -EINVAL);
	ASSERT_EQ(sim::user_protect(ubuf, 4096, 3), 0);

	// a hole passes the access check; an address past user space does not
	*var<int>("pakvo", "vpkt_trace_err") = 1;
	sim::log_clear();
	EXPECT_EQ(ioc(kVersion, short_buf(8)), -EINVAL);
	EXPECT_FALSE(sim::log_contains("VFM sent memsize"));
	EXPECT_EQ(ioc(kVersion, 0xFFFFFFFCu), -EINVAL);
	EXPECT_TRUE(sim::log_contains("VFM sent memsize is smaller than required"));
	*var<int>("pakvo", "vpkt_trace_err") = 0;
}

/* Clear: the counters of the arrays and the ASIC's packet counters (in
 * their order, 10 us apart), not the interrupt counters. */
TEST_F(IoctlTest, ClearResetsCountersButNotInterruptCounters)
{
	va()->rx_pkt_count[1] = 5;
	va()->rx_missing_sop[2] = 5;
	va()->tx_byte_count[3] = 5;
	va()->rx_no_buf[4] = 5;
	va()->tx_zero_len[0] = 5;
	va()->rx_xfer_complete = 6;
	va()->tx_xfer_interrupt = 6;
	pkt->set_reg(VPKT_RX_PKT_COUNT_LO, 9);
	asic->clear_accesses();
	sim::delay_counts_clear();
	ASSERT_EQ(ioc(kClear, 0), 0);
	EXPECT_EQ(va()->rx_pkt_count[1], 0u);
	EXPECT_EQ(va()->rx_missing_sop[2], 0u);
	EXPECT_EQ(va()->tx_byte_count[3], 0u);
	EXPECT_EQ(va()->rx_no_buf[4], 0u);
	EXPECT_EQ(va()->tx_zero_len[0], 0u);
	EXPECT_EQ(va()->rx_xfer_complete, 6u);
	EXPECT_EQ(va()->tx_xfer_interrupt, 6u);
	std::vector<u32> writes;
	for (auto &a : asic->accesses())
		if (a.write)
			writes.push_back(a.off);
	EXPECT_EQ(writes, (std::vector<u32>{ 0x70314, 0x70304, 0x60314, 0x60304 }));
	EXPECT_EQ(pkt->reg(VPKT_RX_PKT_COUNT_LO), 0u);
	EXPECT_GE(sim::delay_counts().busy_ns, 40000ull);
}

/* Command 42 sets the trace flags: 0 rx, 1 tx, 2 err, 3 the general one,
 * 4 all; 5 nothing. */
TEST_F(IoctlTest, DebugRequestSetsTraceFlags)
{
	const char *const names[4] = { "vpkt_trace_rx", "vpkt_trace_tx", "vpkt_trace_err",
				       "vpkt_trace" };
	for (u32 which = 0; which <= 5; which++) {
		SCOPED_TRACE(which);
		for (auto n : names)
			*var<int>("pakvo", n) = 0;
		Bytes r(8, 0);
		put32(r, 0, which);
		put32(r, 4, 1);
		ASSERT_EQ(inout(kDebug, &r), 0);
		for (u32 i = 0; i < 4; i++)
			EXPECT_EQ(*var<int>("pakvo", names[i]), (which == i || which == 4) ? 1 : 0)
				<< names[i];
	}
	for (auto n : names)
		*var<int>("pakvo", n) = 0;
}

/* The policer of queue 5 set, read back by 46, restored to its default;
 * queue 32 changes nothing and still returns 0; the lines follow the
 * receive trace. */
TEST_F(IoctlTest, PuntPolicerSetReadAndRestored)
{
	auto set = [&](u32 q, u32 rate, u32 burst, u32 enable) {
		Bytes r(16, 0);
		put32(r, 0, q);
		put32(r, 4, rate);
		put32(r, 8, burst);
		put32(r, 12, enable);
		return inout(kPpConfig, &r);
	};
	Bytes before, b;
	ASSERT_EQ(out(kPpInfo, 512, &before), 0);
	EXPECT_EQ(be32(before, 16 * 5 + 4), 3000u);
	*var<int>("pakvo", "vpkt_trace_rx") = 1;
	sim::log_clear();
	ASSERT_EQ(set(5, 100, 150, 1), 0);
	EXPECT_TRUE(sim::log_contains("Punt policer settings for queue=5, punt/burst rate 100/150"));
	ASSERT_EQ(out(kPpInfo, 512, &b), 0);
	EXPECT_EQ(be32(b, 80), 5u);
	EXPECT_EQ(be32(b, 84), 100u);
	EXPECT_EQ(be32(b, 88), 150u);
	EXPECT_EQ(be32(b, 92), 0u);
	ASSERT_EQ(set(5, 1, 1, 0), 0);
	EXPECT_TRUE(
		sim::log_contains("Restoring policer to default for queue=5, punt/burst rate 3000/6000"));
	ASSERT_EQ(out(kPpInfo, 512, &b), 0);
	EXPECT_EQ(b, before);
	*var<int>("pakvo", "vpkt_trace_rx") = 0;
	sim::log_clear();
	EXPECT_EQ(set(32, 100, 150, 1), 0);
	ASSERT_EQ(set(6, 10, 20, 1), 0);
	EXPECT_FALSE(sim::log_contains("Punt policer"));
	ASSERT_EQ(out(kPpInfo, 512, &b), 0);
	for (u32 q = 0; q < 32; q++) {
		EXPECT_EQ(be32(b, 16 * q), q);
		if (q != 6) {
			EXPECT_EQ(be32(b, 16 * q + 4), be32(before, 16 * q + 4)) << q;
		}
	}
}

/* The scheduler's quotas (44) and its counts (45). */
TEST_F(IoctlTest, SchedulerQuotasAndCounts)
{
	*var<int>("pakvo", "vpkt_trace_rx") = 1;
	Bytes q{ 0, 2, 7 };
	ASSERT_EQ(inout(kQuota, &q), 0);
	EXPECT_TRUE(sim::log_contains("Test : exp 0 hi 2 lo 7"));
	*var<int>("pakvo", "vpkt_trace_rx") = 0;
	Bytes b;
	ASSERT_EQ(out(kSchedData, 32, &b), 0);
	EXPECT_EQ(be32(b, 28), 0u);
	EXPECT_EQ(be64(b, 0), 0u);
}

/* Quotas change what the scheduler serves once a group's packets of the
 * pass are used up: with the expedite quota at 0 its queue gets only the
 * 12 packets left from the load's quota, the low group goes on; given a
 * quota again, the waiting packets are served. */
TEST_F(IoctlTest, AQuotaOfZeroHoldsItsGroupBack)
{
	ASSERT_EQ(sim::write_file(start_file(), "1"), 1);
	sim::run_pending();
	auto served = [&](int g) {
		Bytes b;
		EXPECT_EQ(out(kSchedData, 32, &b), 0);
		return be64(b, 8 * (size_t)g);
	};
	auto inject = [&](unsigned q, int n) {
		u8 hdr[48];
		Pkt::rx_header(hdr, 40);
		for (int i = 0; i < n; i++)
			ASSERT_GT(pkt->rx_packet(q, hdr, std::vector<u8>(40, (u8)q)), 0);
		sim::run_pending();
		sim::settle();
		sim::run_pending();
	};
	Bytes q{ 0, 4, 4 };
	ASSERT_EQ(inout(kQuota, &q), 0);
	inject(5, 14);  // expedite
	inject(4, 6);   // low
	EXPECT_EQ(served(0), 12u);
	EXPECT_EQ(served(2), 6u);
	q = { 2, 4, 4 };
	ASSERT_EQ(inout(kQuota, &q), 0);
	inject(5, 1);
	EXPECT_EQ(served(0), 15u);
	EXPECT_EQ(served(2), 6u);
}

/* Callers on two threads are served one at a time. */
TEST_F(IoctlTest, ConcurrentCallersAreSerialised)
{
	struct task_struct *other = sim::process_create("zqd2");
	auto worker = [&](struct task_struct *p) {
		sim::ActAs a(p);
		int f = sim::sys_open("/dev/pakvo", O_RDWR);
		u32 buf = sim::user_map(4096);
		for (int i = 0; i < 200; i++) {
			EXPECT_EQ(sim::sys_ioctl(f, kSummary, buf), 0);
			EXPECT_EQ(sim::sys_ioctl(f, kClear, 0), 0);
		}
		sim::sys_close(f);
	};
	std::thread t([&] { worker(other); });
	for (int i = 0; i < 200; i++) {
		Bytes b;
		EXPECT_EQ(out(kPpInfo, 512, &b), 0);
	}
	t.join();
	sim::process_end(other);
}

} // namespace

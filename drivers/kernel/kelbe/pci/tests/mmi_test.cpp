// kelbe_pci: indirect register transfers through the master cache, their
// error check, serialisation, and the hardware timestamp.
#include "kelbe_fixture.h"

#include <atomic>

using namespace kelbe_test;

namespace {

// Calls the module's register functions directly, looked up by name, and compares what the ASIC
// model recorded with the engine programming expected. Each test begins with start(), which plugs
// one ASIC, loads the module and empties the access list, so the list holds only the test's own
// traffic. Values preset in the model's registers show whether data arrived, the access list shows
// order, error checks and elapsed time, and the kernel log shows which error was reported. The
// concurrency test groups the same list by thread to see that one call's accesses stay together.
class MmiTest : public KelbeTest {};

// One call of a block function and the engine programming it must cause. A single tuple means the
// call goes out as one transfer, several mean it is split into words.
struct XferCase {
	const char *name;
	bool write;
	unsigned block;
	uint32_t addr;
	unsigned count;
	/* expected transfers: {addr, config, control} */
	std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> xfers;
};

// Expected list for a call split into words: the address moves by 4 and no count bits are set, so
// words(3, 0x7F4, 3) gives 0x7F4, 0x7F8 and 0x7FC, each with config 0x300.
std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> words(unsigned block, uint32_t addr,
							     unsigned n)
{
	std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> v;
	for (unsigned i = 0; i < n; i++)
		v.emplace_back(addr + 4 * i, block << 8, 0x80000000u);
	return v;
}

TEST_F(MmiTest, TransfersProgramTheEngineAsBurstsOrWordByWord)
{
	// For n words the config holds n - 1 from bit 16 and the block from bit 8. The control word's
	// low bits are (n rounded up to a power of two, less 1) * 4, and writes add n - 1 from bit 8:
	// writing 10 words gives 0x80000000 + 0x900 + 15 * 4 = 0x8000093C. Three words from 0x7F4 end
	// exactly at 0x800 and go singly, while two stay a burst; 11 words go singly, while 10 do not.
	const XferCase cases[] = {
		{ "read 8 FE", false, 3, 0xA90000, 8, { { 0xA90000, 0x00070300, 0x8000001C } } },
		{ "write 2 FE", true, 3, 0x30000208, 2, { { 0x30000208, 0x00010300, 0x80000104 } } },
		{ "write 1 FE", true, 3, 0x10, 1, { { 0x10, 0x00000300, 0x80000000 } } },
		{ "read 1 TOP", false, 4, 0x20, 1, { { 0x20, 0x00000400, 0x80000000 } } },
		{ "read 3 TOP", false, 4, 0x80003, 3, { { 0x80003, 0x00020400, 0x8000000C } } },
		{ "write 10 FE", true, 3, 0x1000, 10, { { 0x1000, 0x00090300, 0x8000093C } } },
		{ "read 3 at 0x7F4", false, 3, 0x7F4, 3, words(3, 0x7F4, 3) },
		{ "read 2 at 0x7F4", false, 3, 0x7F4, 2, { { 0x7F4, 0x00010300, 0x80000004 } } },
		{ "read 11", false, 3, 0x100, 11, words(3, 0x100, 11) },
		{ "write 4 across blocks", true, 4, 0xFF8, 4, words(4, 0xFF8, 4) },
	};
	Asic *a = start();
	auto fe_rd = fn<BlockFn>("kelbe_fe_reg_read_intr");
	auto fe_wr = fn<BlockFn>("kelbe_fe_reg_write_intr");
	auto top_rd = fn<BlockFn>("kelbe_top_reg_read");
	auto top_wr = fn<BlockFn>("kelbe_top_reg_write");
	for (const XferCase &c : cases) {
		SCOPED_TRACE(c.name);
		a->clear_accesses();
		// Registers and buffer start with different patterns, so a transfer in the wrong
		// direction, or one that moves nothing, fails the data check below.
		std::vector<u32> buf(c.count);
		for (unsigned i = 0; i < c.count; i++) {
			a->set_block_reg(c.block, c.addr + 4 * i, 0xA0000000u + i);
			buf[i] = 0xB0000000u + i;
		}
		BlockFn f = c.block == 3 ? (c.write ? fe_wr : fe_rd) : (c.write ? top_wr : top_rd);
		/* address and offset add up */
		f(0, c.addr - 0x10, 0x10, c.count, buf.data());
		std::vector<std::tuple<uint32_t, uint32_t, uint32_t>> got;
		for (const auto &t : a->transfers())
			got.emplace_back(t.addr, t.config, t.control);
		EXPECT_EQ(got, c.xfers);
		for (unsigned i = 0; i < c.count; i++) {
			if (c.write)
				EXPECT_EQ(a->block_reg(c.block, c.addr + 4 * i), 0xB0000000u + i) << i;
			else
				EXPECT_EQ(buf[i], 0xA0000000u + i) << i;
		}
		EXPECT_EQ(a->mc_protocol_errors(), 0);
		/* each transfer starts with the error check; a burst ends with
		 * one; the engine's writes carry no delay */
		auto acc = a->accesses();
		ASSERT_FALSE(acc.empty());
		EXPECT_FALSE(acc.front().write);
		EXPECT_EQ(acc.front().off, Asic::kMcConfig);
		size_t checks = 0;
		for (const auto &x : acc)
			checks += !x.write && x.off == Asic::kMcConfig;
		// A call made as one transfer has a check before and after it, even for a single word. A
		// split call has one check before each word and none at the end, so reading 11 words gives
		// 11.
		EXPECT_EQ(checks, c.xfers.size() == 1 ? 2u : c.xfers.size());
		EXPECT_EQ(acc.front().time_ns, acc.back().time_ns);
	}
	/* a count of 0 moves nothing */
	a->clear_accesses();
	u32 w = 0;
	fe_rd(0, 0x100, 0, 0, &w);
	EXPECT_TRUE(a->accesses().empty());
}

TEST_F(MmiTest, CacheLineErrorIsReportedAndCleared)
{
	Asic *a = start();
	auto fe_rd = fn<BlockFn>("kelbe_fe_reg_read_intr");
	a->set_block_reg(3, 0x40, 0x1234);
	// The error is pending before the read starts, so the leading check finds it; the read must
	// still go on and return 0x1234.
	a->inject_mc_error(0xBAD0);
	sim::log_clear();
	u32 v = 0;
	fe_rd(0, 0x40, 0, 1, &v);
	EXPECT_EQ(v, 0x1234u);
	EXPECT_EQ(level_of("KELBE_MMI, asic=0, read MC_CONFIG_ADDR(0x00087800) error"), 1) << sim::dmesg();
	EXPECT_TRUE(sim::log_contains("KELBE_MMI, asic=0: cache line error, addr:0x0000bad0, val:0x10000000"));
	EXPECT_FALSE(sim::log_contains("bit 28 not reset"));
	EXPECT_EQ(a->reg(Asic::kMcConfig) & Asic::kMcError, 0u);
	// The first write to this register clears the error by writing bit 28 back as 1. It comes
	// before the engine is programmed, hence front().
	EXPECT_EQ(a->writes_at(Asic::kMcConfig).front().value, 0x10000000u);

	/* a bit that does not clear */
	a->set_mc_error_sticky(true);
	a->inject_mc_error(0xBAD4);
	sim::log_clear();
	fe_rd(0, 0x40, 0, 1, &v);
	EXPECT_TRUE(sim::log_contains("KELBE_MMI, asic=0, bit 28 not reset to 0"));
	// With the bit clearable again, one more read runs its check, so an error left from above does
	// not mix with the burst cases below.
	a->set_mc_error_sticky(false);
	a->inject_mc_error(0);
	fe_rd(0, 0x40, 0, 1, &v);

	/* a burst that fails reports it after its words */
	a->fail_next_transfer();
	sim::log_clear();
	u32 buf[4] = {};
	fe_rd(0, 0x300, 0, 4, buf);
	EXPECT_TRUE(sim::log_contains("KELBE_MMI: master_cache_k_io_mmiread(0, 0x00000300, dataAddr, 4), mc error"))
		<< sim::dmesg();
	a->fail_next_transfer();
	sim::log_clear();
	fn<BlockFn>("kelbe_top_reg_write")(0, 0x300, 0, 2, buf);
	EXPECT_TRUE(sim::log_contains("KELBE_MMI: master_cache_k_io_mmiwrite(0, 0x00000300, dataAddr, 2), mc error"));
}

TEST_F(MmiTest, AbsentAsicOrRegisterIsRefused)
{
	Asic *a = start();
	auto rd = fn<ReadDevFn>("kelbe_asic_read_dev");
	// Index 4 is past the four-slot table, while index 1 is a slot without an ASIC on this board.
	// The two offsets lie below and above the accepted register window.
	struct Case {
		u32 index, offset;
		const char *first;
	} cases[] = {
		{ 4, 0x87800, "KELBE_MMI: kelbe_asic_get_reg(4, 0x00087800), invalid asic" },
		{ 1, 0x87800, "KELBE_MMI: kelbe_asic_get_reg(1, 0x00087800), invalid asic" },
		{ 0, 0x86800, "KELBE_MMI: kelbe_asic_get_reg(0, 0x00086800), invalid address range" },
		{ 0, 0x87A00, "KELBE_MMI: kelbe_asic_get_reg(0, 0x00087a00), invalid address range" },
	};
	// A nonzero value in the model makes the returned 0 meaningful: it comes from the refusal and
	// not from the register.
	a->set_reg(0x86800, 0x55);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.first);
		sim::log_clear();
		a->clear_accesses();
		EXPECT_EQ(rd(c.index, c.offset), 0u);
		auto recs = sim::log_records();
		ASSERT_EQ(recs.size(), 2u) << sim::dmesg();
		EXPECT_EQ(recs[0].text, c.first);
		EXPECT_EQ(recs[0].level, 1);
		EXPECT_NE(recs[1].text.find("kelbe_asic_read_dev"), std::string::npos);
		EXPECT_NE(recs[1].text.find("invalid regaddr"), std::string::npos);
		EXPECT_TRUE(a->accesses().empty());
	}
	/* in range, mapped: reaches the engine */
	a->set_reg(Asic::kMcAddr, 0x99);
	EXPECT_EQ(rd(0, 0x87804), 0x99u);
}

TEST_F(MmiTest, ConcurrentTransfersNeverInterleave)
{
	Asic *a = start();
	auto fe_rd = fn<BlockFn>("kelbe_fe_reg_read_intr");
	// Each register holds its base plus its word index, so a word that lands in the wrong call or
	// position differs from what the worker expects.
	for (uint32_t i = 0; i < 11; i++) {
		a->set_block_reg(3, 0x1000 + 4 * i, 0x1000 + i);
		a->set_block_reg(3, 0x2000 + 4 * i, 0x2000 + i);
	}
	a->clear_accesses();
	constexpr int kRounds = 150;
	std::atomic<int> bad{ 0 };
	auto worker = [&](uint32_t base, unsigned n) {
		for (int r = 0; r < kRounds; r++) {
			u32 buf[11] = {};
			fe_rd(0, base, 0, n, buf);
			for (unsigned i = 0; i < n; i++)
				if (buf[i] != base + i)
					bad++;
		}
	};
	struct task_struct *p1 = sim::process_create("mmi1");
	struct task_struct *p2 = sim::process_create("mmi2");
	{
		sim::ProcessThread t1(p1, [&] { worker(0x1000, 8); });   /* bursts */
		sim::ProcessThread t2(p2, [&] { worker(0x2000, 11); });  /* word by word */
		t1.join();
		t2.join();
	}
	EXPECT_EQ(bad.load(), 0);
	EXPECT_EQ(a->mc_protocol_errors(), 0);
	/* accesses of one thread come in whole transfers: 13 for a burst of
	 * 8 (check, 3 programming writes, 8 words, check), 5 per word of the
	 * word-by-word read of 11 (55) */
	auto acc = a->accesses();
	// Both workers do 150 rounds, so 150 * 68 = 10200 accesses must be recorded.
	ASSERT_EQ(acc.size(), (size_t)kRounds * (13 + 55));
	size_t i = 0;
	int switches = 0;
	while (i < acc.size()) {
		size_t j = i;
		// Collects neighbouring accesses of one thread into a run. A thread may win several turns
		// in a row, so a run is a multiple of 13 or 55; a run of 60 would mean that a call was cut
		// in the middle.
		while (j < acc.size() && acc[j].thread == acc[i].thread)
			j++;
		size_t run = j - i;
		bool burst = run % 13 == 0 && (run / 13) * 13 == run;
		bool single = run % 55 == 0;
		EXPECT_TRUE(burst || single) << "run of " << run << " at " << i;
		i = j;
		switches++;
	}
	// This counts runs, so two threads that merely ran one after the other already give 2.
	EXPECT_GE(switches, 2);
}

TEST_F(MmiTest, HardwareTimestamp)
{
	Asic *a = start();
	a->set_clock(1000, 250);
	u32 ns = 0, sec = 0;
	EXPECT_EQ(read_ts(0, &ns, &sec), 1);
	EXPECT_EQ(sec, 1000u);
	EXPECT_EQ(ns, 250u);
	/* latch bit set by a read-modify-write of FE 0x30001000 */
	auto xf = a->transfers();
	// One read and one write of 0x30001000 set the latch bit, then a burst of three words from
	// 0x30001020 fetches the result. The latch has to come first, or the burst would return an
	// earlier time.
	ASSERT_EQ(xf.size(), 3u);
	EXPECT_EQ(xf[0].addr, 0x30001000u);
	EXPECT_EQ(xf[1].addr, 0x30001000u);
	EXPECT_EQ(xf[1].control, 0x80000000u);
	EXPECT_EQ(xf[2].addr, 0x30001020u);
	EXPECT_EQ(xf[2].count, 3u);
	EXPECT_EQ(a->block_reg(3, 0x30001028), 1u);

	// Moves the clock on by 2 s and 5 ns: 1000 + 2 = 1002 s and 250 + 5 = 255 ns. The nanoseconds
	// are checked as a lower bound only.
	sim::advance_ns(2000000000ull + 5);
	EXPECT_EQ(read_ts(0, &ns, &sec), 1);
	EXPECT_EQ(sec, 1002u);
	EXPECT_GE(ns, 255u);

	/* a missing pointer or an absent ASIC: 0, no register, outputs kept */
	struct Case {
		int asic;
		bool ns_ptr, sec_ptr;
	} cases[] = { { 0, true, false }, { 0, false, true }, { 1, true, true },
		      { 3, true, true },  { 4, true, true },  { -1, true, true } };
	// Indexes 1 and 3 are slots without an ASIC, while 4 and -1 lie outside the table; a signed
	// index must be refused on both sides.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.asic);
		a->clear_accesses();
		u32 n2 = 0xDEAD, s2 = 0xBEEF;
		EXPECT_EQ(read_ts(c.asic, c.ns_ptr ? &n2 : nullptr,
						  c.sec_ptr ? &s2 : nullptr), 0);
		EXPECT_EQ(n2, 0xDEADu);
		EXPECT_EQ(s2, 0xBEEFu);
		EXPECT_TRUE(a->accesses().empty());
	}
}

} // namespace

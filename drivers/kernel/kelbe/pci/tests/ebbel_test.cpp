// kelbe_pci: the Ebbel dispatch and the MAC-learning and OAM event queues,
// played through /dev/kelbemem as the platform daemon uses it.
#include "event_fixture.h"

#include <cerrno>

using namespace kelbe_test;

namespace {

// Plays the platform daemon against a simulated Ebbel block. An event raises cause 22, the
// module's callback masks it and leaves a tasklet pending, and the tasklet moves MAC entries and
// OAM words into rings that the tests read back through the device file. Posted events stay in the
// simulated hardware until pump() runs the pending work, so checks before pump() see the masked
// state and checks after it the drained one. When a ring is full or polling is switched on, kernel
// threads do the draining instead, and those tests must advance simulated time.
class EbbelTest : public EventTest {};

TEST_F(EbbelTest, Cause22IsMaskedUntilTheTaskletHasDrainedTheCaches)
{
	Ebbel *e = daemon();
	EXPECT_FALSE(ebbel_masked()) << "ioctl 20 reopens cause 22";
	EXPECT_TRUE(e->mac_intr_on(Ebbel::A));
	EXPECT_TRUE(e->mac_intr_on(Ebbel::B));
	EXPECT_TRUE(e->oam_intr_on());
	EXPECT_EQ(e->reg(Ebbel::kTopEnable), 0x5u);
	EXPECT_EQ(e->reg(Ebbel::kEnableA), 0xE02000u);
	EXPECT_EQ(e->reg(Ebbel::kEnableB), 0x8u);

	// The count is taken after daemon() has settled, so the difference of one belongs to the learn
	// below and not to the start-up.
	int msis = asics[0]->msi_count();
	learn(e, Ebbel::A, 3, entry(0xA3));
	EXPECT_EQ(asics[0]->msi_count(), msis + 1);
	EXPECT_TRUE(ebbel_masked()) << "the callback masks 22";
	EXPECT_EQ(sim::tasklets_pending(), 1u);
	// The callback does not touch the caches. The valid bit survives until the tasklet has copied
	// the entry, so nothing is lost between the two.
	EXPECT_TRUE(e->mac_valid(Ebbel::A, 3));

	pump();
	EXPECT_FALSE(ebbel_masked()) << "the tasklet reopens 22";
	EXPECT_FALSE(e->mac_valid(Ebbel::A, 3));
	EXPECT_FALSE(e->line()) << "the status was cleared";
	// Only cache A held an entry, yet both caches get their interrupt cleared once: one tasklet
	// pass serves A and B together.
	EXPECT_EQ(e->mac_intr_clears(Ebbel::A), 1);
	EXPECT_EQ(e->mac_intr_clears(Ebbel::B), 1);
	EXPECT_EQ(poll_now(), POLLIN | POLLRDNORM);
	// Poll consumes the wake-up, not the entry. The second poll gives 0 although the entry is
	// still queued, and the read below still gets its 32 bytes (8 words of 4).
	EXPECT_EQ(poll_now(), 0) << "readable once per event";
	std::vector<Entry> got;
	EXPECT_EQ(read_entries(4096, &got), 32);
	EXPECT_EQ(got, (std::vector<Entry>{ entry(0xA3) }));
	EXPECT_EQ(read_entries(4096, nullptr), 0);

	/* the next event gets through again */
	learn(e, Ebbel::B, 0, entry(0xB0));
	pump();
	got.clear();
	EXPECT_EQ(read_entries(4096, &got), 32);
	EXPECT_EQ(got, (std::vector<Entry>{ entry(0xB0) }));
}

TEST_F(EbbelTest, DrainTakesBothCachesInBitOrderAndDropsEmptyEntries)
{
	Ebbel *e = daemon();
	/* one interrupt for all of them: 22 stays masked until the tasklet */
	learn(e, Ebbel::B, 1, entry(0xB1));
	learn(e, Ebbel::A, 40, entry(0xA40));
	learn(e, Ebbel::A, 5, entry(0xA5));
	Entry empty = entry(0xA7);
	// Zeroing the first two words is enough to make an entry count as empty. The other six keep
	// their values here, so the driver cannot be looking for an all-zero entry.
	empty[0] = empty[1] = 0;
	learn(e, Ebbel::A, 7, empty);
	learn(e, Ebbel::A, 127, entry(0xA127));
	pump();
	EXPECT_EQ(e->mac_valid_count(Ebbel::A), 0u) << "the empty entry's bit is cleared too";
	EXPECT_EQ(e->mac_valid_count(Ebbel::B), 0u);
	// Five entries were learned and one was empty, so the write index stands at 4. A dropped entry
	// takes no place in the ring.
	EXPECT_EQ(mac_q(0)->wr_idx, 4u);

	/* a 100-byte buffer takes three whole entries and leaves the reader
	 * readable for the rest */
	std::vector<Entry> got;
	EXPECT_EQ(poll_now(), POLLIN | POLLRDNORM);
	// 100 / 32 gives 3 whole entries, 96 bytes; the 4 bytes left over stay unused because an entry
	// is not split between reads.
	EXPECT_EQ(read_entries(100, &got), 96);
	EXPECT_EQ(poll_now(), POLLIN | POLLRDNORM);
	EXPECT_EQ(read_entries(4096, &got), 32);
	// Slot order within a cache, and A before B, decide the result. B1 was learned first and comes
	// out last, and A5 comes before A40 although it was learned later.
	EXPECT_EQ(got, (std::vector<Entry>{ entry(0xA5), entry(0xA40), entry(0xA127), entry(0xB1) }));
	EXPECT_EQ(poll_now(), 0) << "all read, nothing more to report";
}

TEST_F(EbbelTest, TheRingWrapsAfterEntry255)
{
	Ebbel *e = daemon();
	// Puts the first 128 entries in cache A and the rest in B, so the drain order equals the order
	// of i. It can take at most 256 entries, since i % 128 would then reuse slots that are still
	// waiting.
	auto fill = [&](unsigned base, unsigned n) {
		for (unsigned i = 0; i < n; i++)
			learn(e, i < 128 ? Ebbel::A : Ebbel::B, i % 128, entry(base + i));
		pump();
	};
	fill(0x1000, 200);
	std::vector<Entry> got;
	EXPECT_EQ(read_entries(200 * 32, &got), 200 * 32);
	fill(0x2000, 100);
	// Writing resumes at index 200: 56 entries fill places 200 to 255, and the other 44 go to
	// places 0 to 43. That gives index 44 and one wrap.
	EXPECT_EQ(mac_q(0)->wr_idx, 44u);
	EXPECT_EQ(mac_q(0)->wr_wrap_cnt, 1u);
	got.clear();
	// This single read crosses the ring's end. The loop below would show a gap or a repeated entry
	// at i = 56 if the wrap went wrong.
	EXPECT_EQ(read_entries(8192, &got), 100 * 32);
	ASSERT_EQ(got.size(), 100u);
	for (unsigned i = 0; i < 100; i++)
		EXPECT_EQ(got[i], entry(0x2000 + i)) << i;
	// The reader has caught up, so index and wrap count both equal the writer's. The index alone
	// could not tell an empty ring from a full one.
	EXPECT_EQ(mac_q(0)->rd_idx, 44u);
	EXPECT_EQ(mac_q(0)->rd_wrap_cnt, 1u);
}

TEST_F(EbbelTest, OverflowSwitchesToPollingAndTheEntryWaitsInTheCache)
{
	Ebbel *e = daemon();
	// Both caches are filled completely before the pump, 2 x 128 = 256 entries, which is exactly
	// the ring's size.
	for (unsigned i = 0; i < 256; i++)
		learn(e, i < 128 ? Ebbel::A : Ebbel::B, i % 128, entry(0x100 + i));
	pump();
	EXPECT_EQ(mac_q(0)->overflow_cnt, 0u) << "256 entries fit the ring";
	EXPECT_FALSE(sim::log_contains("fifo table overflow"));

	learn(e, Ebbel::A, 9, entry(0x999));
	pump();
	EXPECT_EQ(level_of("KELBEMACLRN: fifo table overflow"), 1);
	/* each refused pass counts: the tasklet's and the woken thread's */
	EXPECT_EQ(mac_q(0)->overflow_cnt, 2u);
	// The flag lasts while the ring refuses entries, and the polling-only switch is set with it.
	// They end differently: the flag goes once the waiting entry is taken, the switch needs an
	// ioctl.
	EXPECT_TRUE(mac_q(0)->flags & KELBE_FIFO_OVERFLOW);
	EXPECT_EQ(polling_only(), 1u);
	EXPECT_FALSE(e->mac_intr_on(Ebbel::A)) << "the source goes quiet";
	EXPECT_TRUE(e->mac_valid(Ebbel::A, 9)) << "nothing unread is overwritten";
	EXPECT_TRUE(sim::log_contains("KELBEMACLRN: wake kthread"));

	/* room for one: the polling thread takes it within its period
	 * (2 x 32 ms) */
	std::vector<Entry> got;
	EXPECT_EQ(read_entries(32, &got), 32);
	EXPECT_EQ(got, (std::vector<Entry>{ entry(0x100) }));
	// Two steps of 40 ms bracket the 64 ms period: at 40 the entry must still wait, at 80 the
	// thread must have come round.
	sim::advance_ms(40);
	sim::settle();
	EXPECT_TRUE(e->mac_valid(Ebbel::A, 9));
	sim::advance_ms(40);
	sim::settle();
	EXPECT_FALSE(e->mac_valid(Ebbel::A, 9));
	EXPECT_FALSE(mac_q(0)->flags & KELBE_FIFO_OVERFLOW);
	EXPECT_FALSE(e->mac_intr_on(Ebbel::A)) << "polling-only holds until ioctl 30 with 0";
	got.clear();
	// One entry was read and one taken in, so the ring is full again with 255 old entries and
	// 0x999 as the newest.
	EXPECT_EQ(read_entries(256 * 32, &got), 256 * 32);
	ASSERT_EQ(got.size(), 256u);
	EXPECT_EQ(got.back(), entry(0x999));

	EXPECT_EQ(sim::sys_ioctl(fd, 30, 0), 0);
	EXPECT_TRUE(e->mac_intr_on(Ebbel::A));
	EXPECT_EQ(polling_only(), 0u);
}

// One ioctl 30 call and its expected effect. The wait is the value kept in the module's variable;
// the thread's real period is twice that, 256 ms for 128 and 64 ms for 32.
struct PollingCase {
	unsigned long mode;
	u32 wait;
	const char *text;
};

TEST_F(EbbelTest, PollingModesAndTheThreadsPeriod)
{
	Ebbel *e = daemon();
	// The order matters. Going 1, 0, 2 tests both directions of the switch, shows that 2 acts like
	// 1, and leaves polling on for the rest of the test.
	const PollingCase cases[] = {
		{ 1, 128, "KELBEMACLRN: polling only mode Enabled" },
		{ 0, 32, "KELBEMACLRN: polling only mode Disabled" },
		{ 2, 128, "KELBEMACLRN: polling only mode Enabled" },
	};
	for (const PollingCase &c : cases) {
		SCOPED_TRACE(c.mode);
		sim::log_clear();
		EXPECT_EQ(sim::sys_ioctl(fd, 30, c.mode), 0);
		EXPECT_EQ(wait_msecs(), c.wait);
		// The stored mode is normalised: an argument of 2 reads back as 1.
		EXPECT_EQ(polling_only(), c.mode ? 1u : 0u);
		EXPECT_EQ(e->mac_intr_on(Ebbel::A), c.mode == 0);
		EXPECT_EQ(e->mac_intr_on(Ebbel::B), c.mode == 0);
		EXPECT_TRUE(sim::log_contains(c.text)) << sim::dmesg();
	}
	/* polling: no interrupt, the thread takes the entry within 256 ms */
	sim::settle();
	int msis = asics[0]->msi_count();
	learn(e, Ebbel::B, 4, entry(0xB4));
	EXPECT_EQ(asics[0]->msi_count(), msis);
	// 200 ms is short of the 256 ms period, and the next 80 ms bring the total to 280. An entry
	// taken early would mean the longer wait is not in use.
	sim::advance_ms(200);
	sim::settle();
	EXPECT_TRUE(e->mac_valid(Ebbel::B, 4));
	sim::advance_ms(80);
	sim::settle();
	EXPECT_FALSE(e->mac_valid(Ebbel::B, 4));
	std::vector<Entry> got;
	EXPECT_EQ(read_entries(64, &got), 32);
	EXPECT_EQ(got, (std::vector<Entry>{ entry(0xB4) }));
}

TEST_F(EbbelTest, FlushEmptiesQueueAndCachesButKeepsTheCounters)
{
	Ebbel *e = daemon();
	for (unsigned i = 0; i < 3; i++)
		learn(e, Ebbel::A, i, entry(0x30 + i));
	pump();
	std::vector<Entry> got;
	// Reading one of the three entries leaves two unread and a non-zero read index, so the flush
	// has something to reset on both sides of the ring.
	EXPECT_EQ(read_entries(32, &got), 32);
	EXPECT_EQ(sim::sys_ioctl(fd, 30, 1), 0); /* entries now wait in the caches */
	learn(e, Ebbel::A, 50, entry(0x50));
	learn(e, Ebbel::B, 60, entry(0x60));
	sim::log_clear();

	// The flush discards the two unread entries and the two waiting in caches A and B, and puts
	// both indices back to 0.
	EXPECT_EQ(sim::sys_ioctl(fd, 60, 1), 0);
	EXPECT_TRUE(sim::log_contains("KELBEMACLRN: Flush only mode Enabled"));
	EXPECT_EQ(mac_q(0)->rd_idx, 0u);
	EXPECT_EQ(mac_q(0)->wr_idx, 0u);
	EXPECT_EQ(e->mac_valid_count(Ebbel::A) + e->mac_valid_count(Ebbel::B), 0u);
	EXPECT_EQ(read_entries(4096, nullptr), 0);
	EXPECT_EQ(sim::sys_ioctl(fd, 60, 0), 0);
	EXPECT_TRUE(sim::log_contains("KELBEMACLRN: Flush only mode Disabled"));

	/* the queue fills from its start again */
	EXPECT_EQ(sim::sys_ioctl(fd, 30, 0), 0);
	learn(e, Ebbel::A, 1, entry(0x71));
	pump();
	got.clear();
	EXPECT_EQ(read_entries(4096, &got), 32);
	EXPECT_EQ(got, (std::vector<Entry>{ entry(0x71) }));
	// The read index is 1 after a single entry, which shows that filling restarted at place 0 and
	// did not resume at 3.
	EXPECT_EQ(mac_q(0)->rd_idx, 1u);
}

TEST_F(EbbelTest, ReadsRefuseBadArgumentsAndKeepEntriesOnAFault)
{
	Ebbel *e = daemon();
	// The driver's read function is called directly, because a bound file could not pass an ASIC
	// number such as 4.
	auto rd = fn<ssize_t (*)(u32, char *, size_t)>("kelbe_mac_learning_fifo_read");
	uint32_t ubuf = sim::user_map(8192);
	learn(e, Ebbel::A, 0, entry(1));
	learn(e, Ebbel::A, 1, entry(2));
	pump();

	// All four calls return 0 rather than an error code, so the log is what tells the refusals
	// apart. A null text means that the call must log nothing at all.
	struct Case {
		u32 asic;
		uint32_t buf;
		size_t len;
		const char *text;
	} cases[] = {
		{ 0, 0, 64, "KELBEMACLRN: kelbe_mac_learning_fifo_read(" },
		{ 0, ubuf, 31, "read buffer size(31) < minimum(32)" },
		{ 4, ubuf, 64, "no fifo found" },
		{ 1, ubuf, 64, nullptr }, /* not started */
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.len);
		sim::log_clear();
		EXPECT_EQ(rd(c.asic, (char *)(uintptr_t)c.buf, c.len), 0);
		if (c.text) {
			EXPECT_EQ(level_of(c.text), 1) << sim::dmesg();
		} else {
			EXPECT_EQ(sim::log_records().size(), 0u) << sim::dmesg();
		}
	}
	EXPECT_EQ(mac_q(0)->rd_idx, 0u) << "none of them took an entry";

	/* the second entry would land in a hole: -EFAULT, nothing taken */
	ASSERT_EQ(sim::user_unmap(ubuf + 4096, 4096), 0);
	// The buffer starts 32 bytes before the hole, so the first entry would fit and the second
	// would not. The read fails as a whole instead of reporting 32 bytes.
	EXPECT_EQ(sim::sys_read(fd, ubuf + 4096 - 32, 64), -EFAULT);
	EXPECT_EQ(mac_q(0)->rd_idx, 0u);
	std::vector<Entry> got;
	// Both entries come out again, the first included, so the read index moves only after the
	// whole copy has succeeded.
	EXPECT_EQ(read_entries(64, &got), 64);
	EXPECT_EQ(got, (std::vector<Entry>{ entry(1), entry(2) }));
	sim::user_unmap(ubuf, 4096);
}

TEST_F(EbbelTest, OamWordsComeOutInSlotOrderAndTheTableIsCleared)
{
	Ebbel *e = daemon();
	// Slot 7 is posted before slot 2, so the expected order 0x20002, 0x70007 can only come from a
	// walk over the slots.
	e->post_oam(7, 0x70007);
	e->post_oam(2, 0x20002);
	EXPECT_TRUE(ebbel_masked());
	pump();
	EXPECT_FALSE(ebbel_masked());
	EXPECT_EQ(e->oam_valid(), 0u);
	EXPECT_EQ(e->oam_clear_errors(), 0);
	EXPECT_FALSE(e->line());
	EXPECT_TRUE(e->oam_intr_on());
	EXPECT_EQ(poll_now(), POLLIN | POLLRDNORM);

	std::vector<uint32_t> got;
	// The count is in words while the result is in bytes: one word asked for gives 4.
	EXPECT_EQ(read_oam(1, &got), 4);
	EXPECT_EQ(poll_now(), POLLIN | POLLRDNORM) << "count words moved: readers are woken again";
	EXPECT_EQ(read_oam(8, &got), 4);
	EXPECT_EQ(got, (std::vector<uint32_t>{ 0x20002, 0x70007 }));
	EXPECT_EQ(read_oam(8, &got), 0);

	/* a stored 0xFFFF reads as an empty place and ends a read */
	e->post_oam(1, 0x11);
	e->post_oam(3, 0xFFFF);
	e->post_oam(5, 0x55);
	pump();
	got.clear();
	// Three words were queued and eight asked for, but the read stops at 0xFFFF in the second
	// place and returns just 0x11.
	EXPECT_EQ(read_oam(8, &got), 4);
	EXPECT_EQ(got, (std::vector<uint32_t>{ 0x11 }));

	sim::log_clear();
	EXPECT_EQ(read_oam(0, nullptr), 0);
	EXPECT_EQ(level_of("read buffer cannot be 0"), 1);
	// The argument of ioctl 50 points to two words, the buffer address and the word count. A null
	// buffer address is logged and gives 0, unlike an unmapped one, which gives -EFAULT.
	uint32_t req[2] = { 0, 4 };
	EXPECT_EQ(sim::sys_ioctl(fd, 50, sim::user_alloc(req, sizeof(req))), 0);
	EXPECT_TRUE(sim::log_contains("KelbeEoamIntr: kelbe_eoam_intr_fifo_read("));
	EXPECT_TRUE(sim::log_contains("read buffer is NULL"));
}

TEST_F(EbbelTest, OamOverflowAtTheFullRingAndFaultsKeepTheWords)
{
	Ebbel *e = daemon();
	// Four rounds of 32 slots give 128 words, the ring's full size. Each round needs its own pump
	// because a slot holds one word, and the values 0 to 127 match the places in the ring.
	for (unsigned round = 0; round < 4; round++) {
		for (unsigned s = 0; s < 32; s++)
			e->post_oam(s, round * 32 + s);
		pump();
	}
	EXPECT_EQ(oam_q(0)->overflow_cnt, 0u);
	e->post_oam(4, 0xABC);
	pump();
	EXPECT_EQ(level_of("KelbeEoamIntr: fifo table overflow"), 1);
	/* the tasklet's pass and the woken thread's */
	EXPECT_EQ(oam_q(0)->overflow_cnt, 2u);
	EXPECT_FALSE(e->oam_intr_on());
	EXPECT_EQ(e->oam_valid(), 1u << 4) << "the word waits in its slot";
	EXPECT_FALSE(e->line());
	EXPECT_EQ(e->oam_clear_errors(), 0);

	/* a bad request or a buffer in a hole: -EFAULT, nothing taken */
	EXPECT_EQ(sim::sys_ioctl(fd, 50, 0xBFFF0000u), -EFAULT);
	uint32_t buf = sim::user_map(8192);
	sim::user_unmap(buf + 4096, 4096);
	// One word fits before the hole and the second does not. As with MAC entries, the read index
	// must stay where it was.
	uint32_t req[2] = { buf + 4096 - 4, 2 };
	EXPECT_EQ(sim::sys_ioctl(fd, 50, sim::user_alloc(req, sizeof(req))), -EFAULT);
	EXPECT_EQ(oam_q(0)->rd_idx, 0u);

	std::vector<uint32_t> got;
	EXPECT_EQ(read_oam(2, &got), 8);
	EXPECT_EQ(got, (std::vector<uint32_t>{ 0, 1 }));
	/* the thread polls every 64 ms and takes the waiting word */
	sim::advance_ms(80);
	sim::settle();
	EXPECT_EQ(e->oam_valid(), 0u);
	// OAM turns its interrupt back on by itself once the waiting word is taken; MAC learning stays
	// in polling until ioctl 30.
	EXPECT_TRUE(e->oam_intr_on());
	EXPECT_FALSE(oam_q(0)->flags & KELBE_FIFO_OVERFLOW);
	got.clear();
	// 128 words less the 2 read, plus the one that waited, make 127.
	EXPECT_EQ(read_oam(128, &got), 127 * 4);
	EXPECT_EQ(got.back(), 0xABCu);
}

TEST_F(EbbelTest, StartsRefuseAndReportThreadFailures)
{
	// Uses boot() rather than daemon(), since daemon() would already have started the queues.
	boot();
	auto mac_start = fn<int (*)(u32)>("kelbe_mac_learning_fifo_start");
	auto oam_start = fn<int (*)(u32)>("kelbe_eoam_intr_fifo_start");
	EXPECT_EQ(mac_start(4), -ENODEV);
	EXPECT_EQ(oam_start(4), -ENODEV);
	fd = sim::sys_open("/dev/kelbemem", O_RDWR);
	ASSERT_GE(fd, 0);

	sim::fail_kthread_create(-ENOMEM);
	EXPECT_EQ(sim::sys_ioctl(fd, 10, 0), -ENOMEM);
	EXPECT_EQ(level_of("KELBEMACLRN: create mac_learning_kthread failed, error=-12)"), 3);
	EXPECT_TRUE(sim::log_contains("ioctl(cmd=10, arg=0), fifo failed(-12)"));
	// A failed start leaves no flag and no task pointer behind; a leftover started flag would turn
	// the next attempt into -EBUSY.
	EXPECT_EQ(mac_q(0)->flags, 0);
	EXPECT_EQ(*var<struct task_struct *>("kelbe_mac_learning_task"), nullptr);
	EXPECT_EQ(var<struct kelbe_iomem_asic_data>("kelbe_iomem_asic_data")[0].ready, 1);

	/* the OAM thread fails: MAC learning runs, OAM does not */
	sim::fail_kthread_create(-EAGAIN, 1);
	// The MAC thread is created first and succeeds, the OAM thread second and fails. The MAC side
	// is not rolled back.
	EXPECT_EQ(sim::sys_ioctl(fd, 10, 0), -EAGAIN);
	EXPECT_TRUE(sim::log_contains("KelbeEoamIntr: create eoam_intr_kthread failed, error=-11)"));
	EXPECT_TRUE(sim::log_contains("eoam fifo failed(-11)"));
	sim::settle(); /* the started thread sets its queue's flags too */
	EXPECT_EQ(mac_q(0)->flags & KELBE_FIFO_STARTED, KELBE_FIFO_STARTED);
	EXPECT_EQ(oam_q(0)->flags, 0);
	bool named = false;
	for (const auto &t : sim::threads())
		named |= t.kthread && t.comm.rfind("kelbe_mac_learn", 0) == 0;
	EXPECT_TRUE(named);

	sim::log_clear();
	// The retry stops at the MAC queue, which is already running, and never reaches OAM. That is
	// why the direct OAM start below still succeeds once.
	EXPECT_EQ(sim::sys_ioctl(fd, 10, 0), -EBUSY);
	EXPECT_TRUE(sim::log_contains("ioctl(cmd=10, arg=0), fifo failed(-16)"));
	EXPECT_EQ(oam_start(0), 0);
	EXPECT_EQ(oam_start(0), -EBUSY);
}

TEST_F(EbbelTest, UnloadWithATaskletPendingLeavesNothingRunning)
{
	Ebbel *e = daemon();
	learn(e, Ebbel::A, 0, entry(1));
	e->post_oam(0, 5);
	// Two events of different kinds share one tasklet, because cause 22 was masked by the first.
	ASSERT_EQ(sim::tasklets_pending(), 1u);
	sim::sys_close(fd);
	// Stops TearDown from closing the same descriptor a second time.
	fd = -1;
	unload();
	EXPECT_EQ(sim::tasklets_pending(), 0u);
	EXPECT_TRUE(ebbel_masked());
	EXPECT_FALSE(e->mac_intr_on(Ebbel::A));
	EXPECT_FALSE(e->mac_intr_on(Ebbel::B));
	EXPECT_FALSE(e->oam_intr_on());
	for (const auto &t : sim::threads())
		EXPECT_EQ(t.comm.find("kelbe_"), std::string::npos) << t.comm;
	// Gives work that might have outlived the module a chance to run, so that it shows up here.
	pump();
}

} // namespace

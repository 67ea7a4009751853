// pakvo: module frame: load order and register initialisation, probe,
// start of the interrupts, unload and undo of a failed load.
#include "pakvo_fixture.h"

#include <functional>

#include <algorithm>
#include <atomic>

using namespace pakvo_test;

namespace {

bool in_packet_block(uint32_t off)
{
	return (off >= 0x100 && off < 0x110) || (off >= 0x60000 && off < 0x62000) ||
	       (off >= 0x70000 && off < 0x72000);
}

bool ring_reg(uint32_t off)
{
	return (off >= 0x61000 && off < 0x62000) || (off >= 0x71000 && off < 0x72000);
}

TEST_F(PakvoTest, LoadInitialisesThePacketBlockInOrderAndLeavesTheAsicQuiet)
{
	base();
	pkt->set_reg(0x60100, 0x00000200);
	pkt->set_reg(0x60104, 0x00000F0F);
	pkt->set_reg(0x70104, 0x00000005);
	asic->clear_accesses();
	uint32_t mask_before = asic->mask();
	ASSERT_EQ(load_pakvo(), 0);

	std::vector<Asic::Access> w;
	for (const auto &a : asic->accesses())
		if (a.write && in_packet_block(a.off) && !ring_reg(a.off))
			w.push_back(a);
	std::vector<std::pair<uint32_t, uint32_t>> want = {
		{ 0x60100, 0x4200 }, { 0x60100, 0x0200 },          // probe and restore
		{ 0x70120, 20 }, { 0x70124, 4 },                    // ring set-up
		{ 0x60104, 0x0F0F }, { 0x70100, 0 },                // quiesce
		{ 0x70104, 0x0005 }, { 0x70110, 0x618 }, { 0x70100, 0x801 },
		{ 0x70314, 0 }, { 0x70304, 0 }, { 0x60314, 0 }, { 0x60304, 0 },
		{ 0x0010C, 0xFFFFFFFF }, { 0x60100, 0x31 },
	};
	ASSERT_EQ(w.size(), want.size());
	for (size_t i = 0; i < want.size(); i++) {
		EXPECT_EQ(w[i].off, want[i].first) << i;
		EXPECT_EQ(w[i].value, want[i].second) << i;
	}
	// every register write is followed by 10 us before the next access
	auto all = asic->accesses();
	for (size_t i = 0; i + 1 < all.size(); i++)
		if (all[i].write && in_packet_block(all[i].off)) {
			EXPECT_GE(all[i + 1].time_ns - all[i].time_ns, 10000u) << std::hex << all[i].off;
		}
	// status registers were cleared by writing them back
	EXPECT_EQ(pkt->reg(0x60104), 0u);
	EXPECT_EQ(pkt->reg(0x70104), 0u);
	// no cause opened, no callback registered
	EXPECT_EQ(asic->mask(), mask_before);
	EXPECT_TRUE(asic->writes_at(0x20C).empty());
	EXPECT_EQ(state()->asic[0].started, 0u);
	EXPECT_EQ(state()->asic[0].mapped, 1u);
	EXPECT_EQ(state()->asic[0].dma_ready, 1u);
	EXPECT_EQ(sim::cat(start_file()), "Vorn packet driver not initialized\n");
	EXPECT_TRUE(sim::exists("/dev/pakvo"));
}

TEST_F(PakvoTest, RingsAreLaidOutInOneBlockAndEveryReceiveDescriptorHoldsABuffer)
{
	start();
	struct vpkt_asic *a = va();
	EXPECT_EQ(a->desc_order, 7u);
	u32 ptr = a->desc_mem;
	for (unsigned q = 0; q < 32; q++) {
		const struct vpkt_dma_ring &r = a->rx_ring[q];
		u32 count = (q < 4 || q == 8) ? 256 : 128;
		EXPECT_EQ(r.start, ptr) << q;
		EXPECT_EQ(r.count, count) << q;
		EXPECT_EQ(r.end, ptr + 64 * count) << q;
		EXPECT_EQ(pkt->reg(0x71000 + 4 * q), r.start);
		EXPECT_EQ(pkt->reg(0x71200 + 4 * q), r.end);
		EXPECT_EQ(pkt->reg(0x71400 + 4 * q), r.start);
		EXPECT_EQ(pkt->reg(0x71600 + 4 * q), r.start + 64);
		EXPECT_EQ(pkt->reg(0x71800 + 4 * q), 320u);
		for (u32 j = 0; j < r.count; j++) {
			ASSERT_NE(r.buf_array[j], nullptr);
			EXPECT_EQ(sim::dma_read_be32(r.start + 64 * j),
				  (u32)virt_to_phys(r.buf_array[j]->lp_buf));
		}
		ptr = r.end;
	}
	const u32 tx_count[4] = { 512, 512, 32, 32 };
	for (unsigned t = 0; t < 4; t++) {
		const struct vpkt_dma_ring &r = a->tx_ring[t];
		EXPECT_EQ(r.start, ptr);
		EXPECT_EQ(r.end, ptr + 64 * tx_count[t]);
		EXPECT_EQ(pkt->reg(0x61000 + 4 * t), r.start);
		EXPECT_EQ(pkt->reg(0x61400 + 4 * t), r.start);
		EXPECT_EQ(pkt->reg(0x61600 + 4 * t), r.start);
		EXPECT_EQ(pkt->reg(0x61200 + 4 * t), r.end);
		ptr = r.end;
	}
	EXPECT_LE(ptr, a->desc_mem + (4096u << 7));
	EXPECT_EQ(buffers_out(), 4736u);
	char buf[4096];
	int n = fn<int (*)(u32, u32, char *)>("vpkt_show_rx_desc_details")(1, 0, buf);
	EXPECT_EQ(std::string(buf, n), "This asic does not do Rx\n");
	n = fn<int (*)(u32, u32, char *)>("vpkt_show_tx_desc_details")(0, 2, buf);
	EXPECT_NE(std::string(buf, n).find("TxDescEnd 0x"), std::string::npos);
}

TEST_F(PakvoTest, PuntingAsicParameterNamesOnlyAnAsicThatIsThere)
{
	for (const char *args : { "asic_punting_packets=2", "asic_punting_packets=1" }) {
		SCOPED_TRACE(args);
		if (!pci_loaded)
			base();
		ASSERT_EQ(load_pakvo(args), 0);
		EXPECT_EQ(*var<u32>("pakvo", "rx_asic_num"), 0u);
		EXPECT_EQ(va()->desc_order, 7u);
		unload_pakvo();
	}
}

TEST_F(PakvoTest, LostProbeBitEndsTheLoadAndUndoesIt)
{
	base();
	pkt->set_probe_bit_lost(true);
	asic->clear_accesses();
	EXPECT_EQ(load_pakvo(), -14);
	EXPECT_FALSE(sim::exists("/dev/pakvo"));
	EXPECT_EQ(buffers_out(), 0u);
	// the ASIC was never marked mapped, so nothing quiesced it
	EXPECT_TRUE(asic->writes_at(0x70100).empty());
	for (const auto &m : sim::mmio_mappings())
		EXPECT_FALSE(m.phys >= 0xD0000000ull && m.size == 0x80000);
	// the device-number region and the class went: a new load works
	pkt->set_probe_bit_lost(false);
	EXPECT_EQ(load_pakvo(), 0);
}

// The first three steps of the load fail before the policer's timer is set
// up: the unwinding must not stop a timer that never was.
TEST_F(PakvoTest, EarlyLoadFailuresUnwindWithoutTouchingTheTimer)
{
	struct Case {
		const char *what;
		std::function<void()> arm;
		int expect;
		const char *message;
	};
	const Case cases[] = {
		{ "device region", [] { sim::vfs_fail("alloc_chrdev_region", -EBUSY); }, -ENODEV,
		  "VPKT: Can't register device" },
		{ "device", [] { sim::vfs_fail("cdev_add", -EBUSY); }, -ENODEV,
		  "VPKT: cannot create packet device" },
		{ "register window", [] { sim::fail_alloc_nth(1, sim::ALLOC_IOREMAP); }, -EFAULT,
		  "VPKT : mem remap failed" },
	};
	base();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		sim::log_clear();
		int warns = sim::faults().warns;
		{
			sim::FailAllocScope f;
			c.arm();
			EXPECT_EQ(load_pakvo(), c.expect);
		}
		sim::vfs_fail_clear();
		EXPECT_TRUE(sim::log_contains(c.message)) << sim::dmesg();
		EXPECT_EQ(sim::faults().warns, warns) << sim::dmesg();
		EXPECT_FALSE(sim::exists("/dev/pakvo"));
	}
	// and a load after them is whole, its unload stopping the timer
	ASSERT_EQ(load_pakvo(), 0);
	int warns = sim::faults().warns;
	unload_pakvo();
	EXPECT_EQ(sim::faults().warns, warns);
}

// No ASIC to drive: the board names none, or its slot has no bound device.
TEST_F(PakvoTest, WithoutAsicTheLoadSucceedsAndTheStartTouchesNoHardware)
{
	base(false);
	s32 *count = var<s32>("kelbe_pci", "no_of_kelbes");
	const s32 board_count = *count;
	ASSERT_EQ(board_count, 1);
	for (s32 n : { 0, 1 }) {
		SCOPED_TRACE(n);
		*count = n;
		ASSERT_EQ(load_pakvo(), 0);
		EXPECT_EQ(state()->asic[0].mapped, 0u);
		EXPECT_EQ(state()->asic[0].dma_ready, 0u);
		EXPECT_EQ(buffers_out(), 0u);
		EXPECT_EQ(sim::cat(start_file()), n == 0 ? "Vorn packet driver initialized\n"
							 : "Vorn packet driver not initialized\n");
		size_t timers = sim::timers_pending();
		EXPECT_EQ(sim::write_file(start_file(), "1"), 1);
		EXPECT_EQ(sim::timers_pending(), timers + 1);
		EXPECT_EQ(sim::cat(start_file()), "Vorn packet driver initialized\n");
		// a second start registers nothing more and starts no second timer
		EXPECT_EQ(sim::write_file(start_file(), "again"), 5);
		EXPECT_EQ(sim::timers_pending(), timers + 1);
		unload_pakvo();
		EXPECT_EQ(sim::timers_pending(), timers);
	}
	*count = board_count;
}

TEST_F(PakvoTest, ConcurrentStartsRegisterTheCallbacksOnce)
{
	start();
	std::atomic<int> ok{ 0 };
	std::vector<std::unique_ptr<sim::ProcessThread>> th;
	for (int i = 0; i < 4; i++) {
		struct task_struct *p = sim::process_create("starter" + std::to_string(i));
		th.emplace_back(new sim::ProcessThread(p, [&ok] {
			if (sim::write_file(start_file(), "go\n") == 3)
				ok++;
		}));
	}
	for (auto &t : th)
		t->join();
	EXPECT_EQ(ok.load(), 4);
	auto opens = asic->writes_at(0x20C);
	ASSERT_EQ(opens.size(), 1u);
	EXPECT_EQ(opens[0].value, 0x020B0000u);
	EXPECT_EQ(state()->asic[0].started, 1u);
	EXPECT_EQ(sim::cat(start_file()), "Vorn packet driver initialized\n");

	// each cause reaches its callback exactly once
	u64 *calls = var<u64>("pakvo", "vpkt_cb_calls");
	asic->raise_cause(1u << 17);
	sim::run_pending();
	EXPECT_EQ(calls[1], 1u);
	EXPECT_EQ(calls[0] + calls[2] + calls[3], 0u);
}

TEST_F(PakvoTest, AfterUnloadNoInterruptOrTimerReachesTheModule)
{
	start();
	ASSERT_EQ(sim::write_file(start_file(), "1"), 1);
	asic->clear_accesses();
	unload_pakvo();
	// the four causes are masked again
	auto masks = asic->writes_at(0x208);
	ASSERT_FALSE(masks.empty());
	EXPECT_EQ(masks[0].value & 0x020B0000u, 0x020B0000u);
	EXPECT_EQ(asic->mask() & 0x020B0000u, 0x020B0000u);
	// a cause now and time passing run nothing of the unloaded module
	asic->clear_cause(~0u);
	asic->set_reg(0x204, 0);
	asic->raise_cause(0x020B0000u);
	sim::run_pending();
	size_t timers = sim::timers_pending();
	sim::advance_jiffies(1000);
	EXPECT_EQ(sim::timers_pending(), timers);
	EXPECT_EQ(sim::faults().bugs, 0);
}

TEST_F(PakvoTest, AFailedPacketInfoPoolStillLoads)
{
	base();
	sim::fail_alloc_cache("vpkt_intr");
	ASSERT_EQ(load_pakvo(), 0);
	EXPECT_EQ(state()->pool_created, 0u);
	auto push = fn<int (*)(u32, u32, u32, u32, u32, u32)>("vpkt_push_pktinfo_tofifo");
	EXPECT_EQ(push(1, 5, 0, 0, va()->rx_ring[5].start, va()->rx_ring[5].start), -1);
	u32 q = 99;
	EXPECT_EQ(fn<struct vrif_particle *(*)(u32 *)>("vpkt_pkt_rx_handler")(&q), nullptr);
	sim::fail_alloc_clear();
}

// Every allocation that the load makes may fail; the load then fails with
// everything it built given back, and the next load works.
TEST_F(PakvoTest, EachFailedAllocationOfTheLoadIsUndone)
{
	base();
	struct Case {
		unsigned kinds;
		unsigned upto;
	};
	const Case cases[] = {
		{ sim::ALLOC_IOREMAP, 2 },
		{ sim::ALLOC_PAGES, 4 },
		{ sim::ALLOC_KMALLOC, 48 },
	};
	int failed = 0;
	for (const Case &c : cases) {
		for (unsigned n = 1; n <= c.upto; n++) {
			SCOPED_TRACE(testing::Message() << "kinds " << c.kinds << " n " << n);
			sim::mem_faults_clear();
			sim::fail_alloc_nth(n, c.kinds);
			int r = load_pakvo();
			sim::fail_alloc_clear();
			if (r != 0)
				failed++;
			else
				unload_pakvo();
			EXPECT_FALSE(sim::exists("/dev/pakvo"));
			EXPECT_EQ(buffers_out(), 0u);
			auto f = sim::mem_faults();
			EXPECT_EQ(f.double_free + f.invalid_free + f.busy_destroy, 0);
		}
	}
	EXPECT_GT(failed, 3);
	ASSERT_EQ(load_pakvo(), 0);
}

} // namespace

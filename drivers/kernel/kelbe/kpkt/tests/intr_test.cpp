// pakvo: interrupt top halves, the tasklet, the receive scheduler and the
// punt policer, driven through the ASIC model's interrupts.
#include "pakvo_fixture.h"

using namespace pakvo_test;

/* The module's own record, under its own name at global scope: a call
 * through a pointer typed with another struct is a bad function call to
 * the undefined-behaviour checker of clang. */
struct vpkt_pp_config {
	u32 queue, rate, burst, enable;
};

namespace {

struct pp_entry {
	u32 rate, burst;
	s32 tokens;
};
struct sched_grp {
	const u8 *q_arr;
	u8 idx, num_q;
	u32 mask;
	s32 pkts, pkt_quota;
	u64 serviced;
};

using PullFn = struct vpkt_pkt_info *(*)();
using FreeFn = void (*)(struct vpkt_pkt_info *);
using PushFn = int (*)(u32, u32, u32, u32, u32, u32);
using PolicerFn = void (*)(const struct vpkt_pp_config *);
using QuotaFn = void (*)(u32, s32);
using ServicedFn = u64 (*)(u32);
using HogFn = u32 (*)(u32);

class IntrTest : public PakvoTest {
public:
	PullFn pull = nullptr;
	FreeFn free_info = nullptr;
	void SetUp() override
	{
		PakvoTest::SetUp();
		start();
		pull = fn<PullFn>("vpkt_pull_pktinfo_fromfifo");
		free_info = fn<FreeFn>("vpkt_free_fifo");
		// these tests take the packet-info entries themselves: the
		// receive thread is not told about them
		rxh()->pkt_indication = nullptr;
		ASSERT_EQ(sim::write_file(start_file(), "1"), 1);
		sim::run_pending();
	}
	void TearDown() override
	{
		drain();
		PakvoTest::TearDown();
	}
	/* n one-descriptor packets on q */
	void inject(unsigned q, int n, u32 flags = Pkt::kSop | Pkt::kEop)
	{
		for (int i = 0; i < n; i++) {
			Pkt::RxDesc d;
			d.flags = flags;
			d.data.assign(64, (uint8_t)i);
			ASSERT_TRUE(pkt->rx_inject(q, d));
		}
	}
	/* the queues of the waiting packet-info entries, oldest first */
	std::vector<unsigned> drain(std::vector<struct vpkt_pkt_info> *infos = nullptr)
	{
		std::vector<unsigned> qs;
		struct vpkt_pkt_info *i;
		while ((i = pull()) != nullptr) {
			qs.push_back(i->q);
			if (infos)
				infos->push_back(*i);
			free_info(i);
		}
		return qs;
	}
	pp_entry *pp() { return var<pp_entry>("pakvo", "vpkt_pp_queue"); }
	sched_grp *grp() { return var<sched_grp>("pakvo", "sched_info"); }
	void police(u32 q, u32 rate, u32 burst, u32 enable = 1)
	{
		vpkt_pp_config c = { q, rate, burst, enable };
		fn<PolicerFn>("vpkt_punt_policer_handle")(&c);
	}
	struct vpkt_dma_ring &ring(unsigned q) { return va()->rx_ring[q]; }
	u32 mask() { return asic->reg(0x204); }
};

std::vector<unsigned> runs(std::initializer_list<std::pair<unsigned, int>> l)
{
	std::vector<unsigned> v;
	for (auto &p : l)
		v.insert(v.end(), p.second, p.first);
	return v;
}

TEST_F(IntrTest, ExpediteQuotaFirstThenHighThenReplenish)
{
	inject(21, 20);
	inject(3, 6);
	EXPECT_EQ(mask() & 0x00010000u, 0x00010000u);  // receive done masked by the top half
	ASSERT_TRUE(sim::run_pending());
	EXPECT_EQ(drain(), runs({ { 21, 12 }, { 3, 4 }, { 21, 8 }, { 3, 2 } }));
	auto serviced = fn<ServicedFn>("vpkt_sched_get_grp_pkt_cnt");
	EXPECT_EQ(serviced(0), 20u);
	EXPECT_EQ(serviced(1), 6u);
	EXPECT_EQ(serviced(2), 0u);
	EXPECT_EQ(pp()[21].tokens, 3000 - 20);
	EXPECT_EQ(pp()[3].tokens, 1000 - 6);
	EXPECT_EQ(ring(21).sw_rd_ptr, pkt->rx_write_ptr(21) - 64);
	EXPECT_EQ(mask() & 0x020B0000u, 0u);  // reopened at the end of the run
	EXPECT_EQ(sim::tasklets_pending(), 0u);
	EXPECT_EQ(va()->rx_xfer_complete, 1u);
}

TEST_F(IntrTest, OneTokenServesAWholeVisitAndRefillsFollowRateAndBurst)
{
	const unsigned q = 9;
	police(q, 5, 10);
	EXPECT_EQ(pp()[q].tokens, 5);
	pp()[q].tokens = 1;
	inject(q, 10);
	sim::run_pending();
	EXPECT_EQ(drain().size(), 10u);
	EXPECT_EQ(pp()[q].tokens, -9);
	inject(q, 1);
	sim::run_pending();
	EXPECT_TRUE(drain().empty());  // waits for credit
	sim::advance_jiffies(250);
	EXPECT_EQ(pp()[q].tokens, -4);
	EXPECT_TRUE(drain().empty());
	sim::advance_jiffies(250);
	// the refill makes every queue eligible again and runs the scheduler
	EXPECT_EQ(drain(), std::vector<unsigned>{ q });
	EXPECT_EQ(pp()[q].tokens, 0);
	sim::advance_jiffies(500);
	EXPECT_EQ(pp()[q].tokens, 10);  // capped at the burst
	pp()[q].tokens = 8;
	sim::advance_jiffies(250);
	EXPECT_EQ(pp()[q].tokens, 10);  // one refill of 5 over 8 stops there too
	police(q, 0, 0, 0);
	EXPECT_EQ(pp()[q].rate, 3000u);
	EXPECT_EQ(pp()[q].burst, 6000u);
	EXPECT_EQ(pp()[q].tokens, 3000);
	police(32, 1, 1);  // no such queue: nothing changes
	EXPECT_EQ(pp()[31].rate, 6000u);
}

TEST_F(IntrTest, QuotaZeroEndsTheRunAfterTheReplenish)
{
	auto set_quota = fn<QuotaFn>("vpkt_sched_set_grp_pkt_quota");
	for (u32 g = 0; g < 3; g++)
		set_quota(g, 0);
	inject(21, 20);
	ASSERT_TRUE(sim::run_pending());
	EXPECT_EQ(drain().size(), 12u);  // the quota already granted, nothing more
	EXPECT_EQ(grp()[0].pkts, 0);
	EXPECT_EQ(sim::tasklets_pending(), 0u);
	EXPECT_EQ(fn<HogFn>("vpkt_sched_get_set_hog_cnt")(0), 0u);
}

TEST_F(IntrTest, ErrorCausesWithTransmitDoneLeaveThePendingSetAndReopen)
{
	pkt->set_reg(0x70108, 1u << 4);
	pkt->set_reg(0x60104, 1u << 9);  // transmit error on queue 1
	asic->raise_cause((1u << 17) | (1u << 19) | (1u << 25));
	ASSERT_TRUE(sim::run_pending());
	EXPECT_EQ(sim::tasklets_pending(), 0u);
	EXPECT_EQ(va()->rx_err[4], 1u);
	EXPECT_EQ(va()->tx_err_count[1], 1u);
	EXPECT_EQ(pkt->reg(0x70108), 0u);
	EXPECT_EQ(pkt->reg(0x60104), 0u);
	EXPECT_EQ(mask() & 0x020B0000u, 0u);
	EXPECT_EQ(var<u32>("pakvo", "active_interrupts")[0], 0u);
	EXPECT_EQ(var<u32>("pakvo", "active_tx_intr")[0], 0u);
}

void (*saved_indication)(void);
IntrTest *mid_run;
int indications;
void inject_mid_run()
{
	if (indications++ == 0)
		mid_run->inject(5, 1);
	if (saved_indication)
		saved_indication();
}

TEST_F(IntrTest, PacketArrivingMidRunReschedulesTheTasklet)
{
	mid_run = this;
	indications = 0;
	saved_indication = rxh()->pkt_indication;
	rxh()->pkt_indication = inject_mid_run;
	inject(3, 1);
	ASSERT_TRUE(sim::run_pending());
	rxh()->pkt_indication = saved_indication;
	EXPECT_EQ(drain(), (std::vector<unsigned>{ 3, 5 }));
	EXPECT_EQ(*var<u32>("pakvo", "resched_rx_cnt"), 1u);
	EXPECT_EQ(mask() & 0x02010000u, 0u);
	EXPECT_EQ(sim::tasklets_pending(), 0u);
}

TEST_F(IntrTest, DamagedDescriptorsAreFlushedUpToTheNextStart)
{
	const unsigned q = 12;
	u32 first = pkt->rx_write_ptr(q);
	inject(q, 1, Pkt::kSop | Pkt::kXferErr);
	inject(q, 2, 0);
	inject(q, 1);  // clean packet
	inject(q, 1, Pkt::kEop);  // missing start
	std::vector<struct vpkt_pkt_info> infos;
	sim::run_pending();
	ASSERT_EQ(drain(&infos).size(), 1u);
	EXPECT_EQ(infos[0].first, first + 3 * 64);
	EXPECT_EQ(infos[0].count, 1u);
	EXPECT_EQ(infos[0].index, (first + 3 * 64 - ring(q).start) / 64);
	EXPECT_EQ(va()->rx_xfer_err[q], 1u);
	EXPECT_EQ(va()->rx_missing_sop[q], 1u);
	EXPECT_EQ(ring(q).sw_rd_ptr, first + 4 * 64);
	EXPECT_EQ(pkt->reg(0x71400 + 4 * q), first + 4 * 64);
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(sim::dma_read_be32(first + 64 * i + 4) & 0xC4000000u, 0u) << i;
}

TEST_F(IntrTest, PartialPacketStaysUntilItsEndArrives)
{
	const unsigned q = 13;
	inject(q, 1, Pkt::kSop);
	inject(q, 1, 0);
	sim::run_pending();
	EXPECT_TRUE(drain().empty());
	inject(q, 1, Pkt::kEop);
	sim::run_pending();
	std::vector<struct vpkt_pkt_info> infos;
	ASSERT_EQ(drain(&infos).size(), 1u);
	EXPECT_EQ(infos[0].count, 3u);
	EXPECT_EQ(infos[0].asic, 0u);
}

TEST_F(IntrTest, ExhaustedPacketInfoPoolCountsRxFifoFull)
{
	auto push = fn<PushFn>("vpkt_push_pktinfo_tofifo");
	const unsigned q = 21;
	police(q, 2, 4);
	sim::fail_alloc_cache("vpkt_intr");
	int held = 0;
	while (held < 4096 && push(1, 0, 0, 0, 0, 0) == 0)
		held++;
	EXPECT_EQ(held, 2048);  // the reserve
	u32 before = ring(q).sw_rd_ptr;
	inject(q, 1);
	sim::run_pending();
	EXPECT_EQ(va()->rx_fifo_full[q], 12u);  // one per unit of the visit's quota
	EXPECT_EQ(pp()[q].tokens, 2 - 12);
	EXPECT_EQ(ring(q).sw_rd_ptr, before);  // found again later
	EXPECT_EQ(drain().size(), 2048u);
	sim::fail_alloc_clear();
}

} // namespace

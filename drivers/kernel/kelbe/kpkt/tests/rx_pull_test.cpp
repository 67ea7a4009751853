// pakvo: packets injected at the ASIC model travel through the interrupt,
// the tasklet and the "vrif-rx" thread onto the manager's receive ring.
#include "pakvo_fixture.h"

#include <fcntl.h>
#include <sim/user.h>

using namespace pakvo_test;

namespace {

class RxPullTest : public PakvoTest {
public:
	u32 *st = nullptr;
	struct vrif_ring *to_mgr = nullptr;
	void SetUp() override
	{
		PakvoTest::SetUp();
		start();
		st = var<u32>("pakvo", "vrif_stats");
		to_mgr = var<struct vrif_ring>("pakvo", "vrif_rx_to_vorn_mgr");
		ASSERT_EQ(sim::write_file(start_file(), "1"), 1);
		sim::run_pending();
	}
	/* a one-descriptor packet of n payload bytes on queue q */
	void inject(unsigned q, u32 n, u8 seed)
	{
		Pkt::RxDesc d;
		Pkt::rx_header(d.hdr, n);
		d.hdr[0] = 0xA0;
		d.data.resize(n);
		for (u32 i = 0; i < n; i++)
			d.data[i] = (u8)(seed + i);
		ASSERT_TRUE(pkt->rx_inject(q, d));
	}
	/* interrupt, tasklet, then the thread */
	void deliver()
	{
		sim::run_pending();
		sim::settle();
	}
};

TEST_F(RxPullTest, WithTheManagerAwayEveryPacketIsDroppedAndItsBuffersGoBack)
{
	u32 out = buffers_out();
	for (u8 i = 0; i < 3; i++)
		inject(4, 60, i);
	deliver();
	EXPECT_EQ(st[VRIF_STAT_FROM_ASIC], 3u);
	EXPECT_EQ(st[VRIF_STAT_RX_DROPS], 3u);
	EXPECT_EQ(to_mgr->put_count, 0u);
	// each received buffer went back; its replacement sits on the DMA ring
	EXPECT_EQ(buffers_out(), out);
}

TEST_F(RxPullTest, PacketsReachTheManagerRingInOrder)
{
	int fd = sim::sys_open("/dev/klif_rx", O_RDWR);
	ASSERT_GE(fd, 0);
	for (u8 i = 0; i < 3; i++)
		inject(4, 60, (u8)(10 * i));
	inject(21, 60, 30);
	deliver();
	ASSERT_EQ(to_mgr->put_count, 4u);
	EXPECT_EQ(st[VRIF_STAT_FROM_ASIC], 4u);
	EXPECT_EQ(st[VRIF_STAT_RX_DROPS], 0u);
	// the scheduler picks among queues; within a queue the order holds
	std::vector<u8> seeds[32];
	for (u32 i = 0; i < 4; i++) {
		struct vrif_ring_slot &s = to_mgr->slot[i];
		ASSERT_NE(s.chain, nullptr);
		EXPECT_EQ(s.msgsrc, 1u);
		EXPECT_EQ(s.type, 1u);
		EXPECT_EQ(s.chain->flags & 6u, 6u);
		EXPECT_EQ(s.chain->len, 48u + 60u);
		// the ASIC's header leads the data
		EXPECT_EQ(s.chain->lp_buf[0], 0xA0);
		ASSERT_LT(s.chain->q_id, 32u);
		seeds[s.chain->q_id].push_back(s.chain->lp_buf[48]);
	}
	EXPECT_EQ(seeds[4], (std::vector<u8>{ 0, 10, 20 }));
	EXPECT_EQ(seeds[21], (std::vector<u8>{ 30 }));
	EXPECT_EQ(sim::sys_close(fd), 0);  // the last close frees them
	EXPECT_EQ(to_mgr->put, to_mgr->get);
}

TEST_F(RxPullTest, AFullRingHoldsThePacketUntilTheManagerReads)
{
	int fd = sim::sys_open("/dev/klif_rx", O_RDWR | O_NONBLOCK);
	ASSERT_GE(fd, 0);
	auto put = fn<int (*)(struct vrif_particle *, vrif_ring_cb, u32, u32, struct vrif_ring *)>(
		"vrif_ring_put");
	auto cb = fn<vrif_ring_cb>("post_fixup_callback");
	u32 stored = 0;
	for (;;) {
		struct vrif_particle *p = rxh()->get_rx_buf(1, 0);
		ASSERT_NE(p, nullptr);
		p->len = 100;
		p->flags = 6;
		if (!put(p, cb, 1, 1, to_mgr)) {
			rxh()->free_rx_buf(p, 0);
			break;
		}
		stored++;
	}
	EXPECT_EQ(stored, 511u);

	inject(4, 60, 1);
	deliver();
	// "vrif-rx" took nothing: the packet stays with the DMA layer
	EXPECT_EQ(st[VRIF_STAT_FROM_ASIC], 0u);
	EXPECT_EQ(st[VRIF_STAT_RX_DROPS], 0u);
	EXPECT_TRUE(fn<int (*)()>("vpkt_pktinfo_waiting")());

	// one read makes room and wakes it
	uint32_t ubuf = sim::user_map(4096);
	ASSERT_NE(ubuf, 0u);
	EXPECT_GT(sim::sys_read(fd, ubuf, 255), 0);
	sim::settle();
	EXPECT_EQ(st[VRIF_STAT_FROM_ASIC], 1u);
	EXPECT_EQ(to_mgr->put_count, 512u);
	EXPECT_FALSE(fn<int (*)()>("vpkt_pktinfo_waiting")());
	EXPECT_EQ(sim::sys_close(fd), 0);
}

} // namespace

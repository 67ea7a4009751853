// pakvo end to end with the forwarding manager's stand-in: packets from
// the ASIC model reach the platform daemon's quorp instance, packets the
// daemon sends leave on the ASIC's wire, and every buffer comes back.
#include "pakvo_fixture.h"

#include <sim/vorn_mgr.h>

#include <algorithm>

using namespace pakvo_test;

namespace {

using SendFn = int (*)(int, u32, const u8 *, u32);

class PuntTest : public PakvoTest {
public:
	u32 *st = nullptr;
	void SetUp() override
	{
		PakvoTest::SetUp();
		start();
		st = var<u32>("pakvo", "vrif_stats");
		ASSERT_EQ(sim::write_file(start_file(), "1"), 1);
		sim::run_pending();
	}
	u32 free_particles()
	{
		fn<void (*)()>("vrif_update_stats")();
		return st[VRIF_STAT_FREE_PARTICLES];
	}
	static std::vector<u8> payload(size_t n, u8 seed)
	{
		std::vector<u8> v(n);
		for (size_t i = 0; i < n; i++)
			v[i] = (u8)(seed + 3 * i);
		return v;
	}
};

TEST_F(PuntTest, ReceiveRunDeliversEachPacketToTheDaemon)
{
	sim::vorn::Manager mgr;
	ASSERT_EQ(mgr.open(), 0);
	u32 out = buffers_out(), particles = free_particles();
	struct Sent {
		unsigned q;
		std::vector<u8> data;
	};
	// one packet per queue, as the scheduler picks among queues; the
	// 700-byte one spans three descriptors
	const Sent sent[] = {
		{ 4, payload(12, 1) }, { 21, payload(272, 2) }, { 22, payload(700, 3) },
		{ 31, payload(60, 4) },
	};
	for (const Sent &s : sent) {
		u8 hdr[48];
		Pkt::rx_header(hdr, s.data.size());
		hdr[0] = 0xC3;
		ASSERT_GT(pkt->rx_packet(s.q, hdr, s.data), 0);
	}
	sim::run_pending();
	sim::settle();
	EXPECT_EQ(mgr.serve(), 4);
	EXPECT_EQ(st[VRIF_STAT_FROM_ASIC], 4u);
	EXPECT_EQ(st[VRIF_STAT_TO_KALD], 4u);
	std::vector<std::vector<u8>> got;
	for (std::vector<u8> p; !(p = received(0)).empty();)
		got.push_back(p);
	ASSERT_EQ(got.size(), 4u);
	for (const Sent &s : sent)
		EXPECT_NE(std::find(got.begin(), got.end(), s.data), got.end()) << "queue " << s.q;
	// the rings were refilled from quorp; what travelled went back to it
	EXPECT_EQ(buffers_out(), out);
	EXPECT_EQ(free_particles(), particles);
	EXPECT_EQ(mgr.counters().drops, 0u);
}

TEST_F(PuntTest, TransmitRunLeavesOnTheWireAndFreesItsBuffers)
{
	sim::vorn::AsicHeader hdr{};
	hdr[0] = 0x77;
	sim::vorn::Manager mgr(sim::vorn::default_policy(hdr));
	ASSERT_EQ(mgr.open(), 0);
	auto send = fn<SendFn>("quorp_send", "quorp");
	u32 out = buffers_out(), particles = free_particles();
	pkt->clear_wire();
	// eight packets: the eighth descriptor asks for transmit done
	const int from[] = { 0, 2, 4, 0, 2, 4, 0, 0 };
	std::vector<std::vector<u8>> data;
	for (int i = 0; i < 8; i++) {
		data.push_back(payload(100 + 150 * (size_t)i, (u8)(0x40 + i)));
		ASSERT_EQ(send(from[i], 6, data.back().data(), (u32)data.back().size()), 1);
	}
	EXPECT_EQ(st[VRIF_STAT_FROM_KALD], 4u);
	EXPECT_EQ(st[VRIF_STAT_FROM_PTP], 2u);
	EXPECT_EQ(st[VRIF_STAT_FROM_ZOMPD], 2u);
	EXPECT_EQ(mgr.serve(), 8);
	sim::run_pending();
	EXPECT_EQ(st[VRIF_STAT_TO_ASIC], 8u);
	EXPECT_EQ(st[VRIF_STAT_TX_DROPS], 0u);
	auto wire = pkt->wire();
	ASSERT_EQ(wire.size(), 8u);
	for (int i = 0; i < 8; i++) {
		EXPECT_EQ(wire[i].queue, 0u);
		// quorp's header is gone, the packet follows the new ASIC header
		EXPECT_EQ(wire[i].payload, data[i]) << i;
	}
	// transmit done reaped every descriptor: quorp's buffers went back at
	// coalescing, the coalesced particles with the reaping
	EXPECT_EQ(buffers_out(), out);
	EXPECT_EQ(free_particles(), particles);
}

} // namespace

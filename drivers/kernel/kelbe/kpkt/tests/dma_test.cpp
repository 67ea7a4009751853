// pakvo: receive and transmit over the descriptor rings with the ASIC
// model's DMA.
#include "pakvo_fixture.h"

#include <atomic>

using namespace pakvo_test;

namespace {

using RxFn = struct vrif_particle *(*)(u32 *);
using TxFn = int (*)(struct vrif_particle *, u32, u32);
using PushFn = int (*)(u32, u32, u32, u32, u32, u32);
using DoneFn = void (*)(u32, u32);

/* A header whose length fields describe len bytes (48 included). */
/* len: the whole packet, its 48-byte header included */
void make_hdr(uint8_t *h, int len, unsigned cellpad)
{
	// rx_header() takes the length without the header. len must be at least 48, as a smaller one
	// would turn into a huge size_t.
	Pkt::rx_header(h, (size_t)(len - 48), cellpad);
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = (uint8_t)(seed + i * 7);
	return v;
}

// Plays the parts around the receive handler. rx_inject() lets the ASIC model fill descriptors,
// queue_run() announces them as the scheduler would, and rx() then takes the packet and puts fresh
// buffers into the ring. The write pointer and the old slots must be noted before that, since both
// change.
class RxTest : public PakvoTest {
public:
	RxFn rx = nullptr;
	PushFn push = nullptr;
	void SetUp() override
	{
		PakvoTest::SetUp();
		start();
		rx = fn<RxFn>("vpkt_pkt_rx_handler");
		push = fn<PushFn>("vpkt_push_pktinfo_tofifo");
	}
	struct vpkt_dma_ring &ring(unsigned q) { return va()->rx_ring[q]; }
	/* what the scheduler queues for a run of n descriptors from first */
	void queue_run(unsigned q, u32 first, u32 n)
	{
		struct vpkt_dma_ring &r = ring(q);
		// Descriptors are 64 bytes apart, and a run may pass the ring's end. Three from end - 64
		// give end + 64, which the correction turns into start + 64.
		u32 last = first + 64 * (n - 1);
		if (last >= r.end)
			last -= r.end - r.start;
		ASSERT_EQ(push(n, q, 0, (first - r.start) / 64, first, last), 0);
	}
	// buf_array runs parallel to the descriptors, so a descriptor's distance from the start
	// divided by 64 is its index.
	struct vrif_particle *slot(unsigned q, u32 desc)
	{
		return ring(q).buf_array[(desc - ring(q).start) / 64];
	}
	void free_chain(struct vrif_particle *p, unsigned q) { rxh()->free_rx_buf(p, q); }
};

TEST_F(RxTest, OneDescriptorWithCellPadMovesTheTailAndRearmsTheRing)
{
	const unsigned q = 5;
	u32 first = pkt->rx_write_ptr(q);
	struct vrif_particle *old = slot(q, first);
	// Kept because the handler moves lp_buf.
	u8 *old_data = old->lp_buf;
	Pkt::RxDesc d;
	make_hdr(d.hdr, 300, 8);
	d.data = pattern(260, 3);  // 252 bytes behind the header and 8 of pad
	ASSERT_TRUE(pkt->rx_inject(q, d));
	EXPECT_EQ(pkt->reg(0x70104) & (1u << q), 1u << q);
	queue_run(q, first, 1);

	u32 got_q = 0;
	struct vrif_particle *p = rx(&got_q);
	ASSERT_EQ(p, old);
	EXPECT_EQ(got_q, q);
	// The header arrives in the descriptor and is copied into the headroom right before the data,
	// so the packet is contiguous from 48 bytes earlier.
	EXPECT_EQ(p->lp_buf, old_data - 48);
	EXPECT_EQ(p->len, 300u);
	EXPECT_EQ(p->flags & 6u, 6u);
	EXPECT_EQ(p->next, nullptr);
	EXPECT_EQ(memcmp(p->lp_buf, d.hdr, 48), 0);
	// bytes 0..247 as received, then the 52 bytes from offset 256 at 248
	for (int i = 48; i < 248; i++)
		ASSERT_EQ(p->lp_buf[i], d.data[i - 48]) << i;
	// Packet offset 256 is data[208] once the 48 header bytes are taken off. The 8 pad bytes
	// data[200] to data[207] are overwritten, and 300 - 248 = 52 bytes move down.
	for (int i = 0; i < 52; i++)
		ASSERT_EQ(p->lp_buf[248 + i], d.data[208 + i]) << i;
	// the descriptor holds a fresh buffer; the ASIC got the slot back
	struct vrif_particle *rep = slot(q, first);
	EXPECT_NE(rep, old);
	EXPECT_EQ(sim::dma_read_be32(first), (u32)virt_to_phys(rep->lp_buf));
	EXPECT_EQ(pkt->reg(0x71400 + 4 * q), first);
	EXPECT_EQ(va()->rx_pkt_count[q], 1u);
	// Counts what the ASIC delivered behind the header, with the pad: 252 + 8.
	EXPECT_EQ(va()->rx_byte_count[q], 260u);
	EXPECT_EQ(rx(&got_q), nullptr);  // nothing more waits
	EXPECT_EQ(*var<u64>("pakvo", "vpktdma_fifos_empty"), 1u);
	free_chain(p, q);
}

TEST_F(RxTest, ThreeDescriptorPacketBecomesAChainWithItsFlags)
{
	const unsigned q = 0;
	u32 first = pkt->rx_write_ptr(q);
	uint8_t hdr[48];
	make_hdr(hdr, 788, 8);
	auto payload = pattern(740, 9);
	// 740 bytes split over buffers of 320 into 320, 320 and 100.
	ASSERT_EQ(pkt->rx_packet(q, hdr, payload), 3);
	std::vector<struct vrif_particle *> olds;
	for (int k = 0; k < 3; k++)
		olds.push_back(slot(q, first + 64 * k));
	queue_run(q, first, 3);

	u32 got_q = 0;
	struct vrif_particle *p = rx(&got_q);
	ASSERT_EQ(p, olds[0]);
	// The first particle also holds the 48-byte header, 368 in all, and loses the 8 pad bytes. The
	// others keep their descriptor's length.
	const u32 lens[3] = { 368 - 8, 320, 100 };
	const u32 flags[3] = { 4, 0, 2 };
	struct vrif_particle *c = p;
	for (int k = 0; k < 3; k++, c = c->next) {
		ASSERT_EQ(c, olds[k]) << k;
		EXPECT_EQ(c->len, lens[k]) << k;
		EXPECT_EQ(c->flags & 6u, flags[k]) << k;
		EXPECT_NE(slot(q, first + 64 * k), olds[k]);
	}
	EXPECT_EQ(c, nullptr);
	// the pad in front of offset 256 is gone from the first particle
	EXPECT_EQ(memcmp(p->lp_buf, hdr, 48), 0);
	EXPECT_EQ(p->lp_buf[247], payload[199]);
	EXPECT_EQ(p->lp_buf[248], payload[208]);
	EXPECT_EQ(p->next->lp_buf[0], payload[320]);
	EXPECT_EQ(va()->rx_byte_count[q], 740u);
	EXPECT_EQ(va()->rx_pkt_count[q], 1u);
	EXPECT_EQ(va()->rx_multi_particle[q], 1u);
	// The register gets the last descriptor of the run, two steps of 64 on, so one write returns
	// all three.
	EXPECT_EQ(pkt->reg(0x71400 + 4 * q), first + 128);
	free_chain(p, q);
}

TEST_F(RxTest, HostFpgaPacketKeepsItsBufferLayout)
{
	const unsigned q = 25;
	u32 first = pkt->rx_write_ptr(q);
	struct vrif_particle *old = slot(q, first);
	u8 *data = old->lp_buf;
	// Fills the headroom so that a header copied there would be noticed.
	memset(data - 48, 0xAA, 48);
	Pkt::RxDesc d;
	// This byte selects the layout in which the real header lies in the data at offset 2, so the
	// start moves forward by 2 and not back by 48.
	d.hdr[21] = 0xFF;
	d.data = pattern(2 + 48 + 100, 1);
	make_hdr(d.data.data() + 2, 148, 0);
	ASSERT_TRUE(pkt->rx_inject(q, d));
	queue_run(q, first, 1);
	u32 got_q;
	struct vrif_particle *p = rx(&got_q);
	ASSERT_EQ(p, old);
	EXPECT_EQ(p->lp_buf, data + 2);
	EXPECT_EQ(p->len, 148u);
	EXPECT_EQ(memcmp(p->lp_buf, d.data.data() + 2, 148), 0);
	EXPECT_EQ(data[-1], 0xAA);  // no header copied in front
	free_chain(p, q);

	// with a cell pad the move works on the layout's offset of 50: the
	// len - (206 - pad) bytes from data + 156 go to data + 156 - pad
	first = pkt->rx_write_ptr(q);
	old = slot(q, first);
	data = old->lp_buf;
	Pkt::RxDesc padded;
	padded.hdr[21] = 0xFF;
	padded.data = pattern(2 + 300 + 8, 5);
	make_hdr(padded.data.data() + 2, 300, 8);
	ASSERT_TRUE(pkt->rx_inject(q, padded));
	queue_run(q, first, 1);
	p = rx(&got_q);
	ASSERT_EQ(p, old);
	EXPECT_EQ(p->lp_buf, data + 2);
	EXPECT_EQ(p->len, 300u);
	const u8 *sent = padded.data.data() + 2;
	for (int i = 0; i < 148; i++)
		ASSERT_EQ(p->lp_buf[i], sent[i]) << i;
	// sent[148] to sent[155] are the pad. What followed at 156 now stands at 148.
	for (int i = 0; i < 300 - 198; i++)
		ASSERT_EQ(p->lp_buf[148 + i], sent[156 + i]) << i;
	free_chain(p, q);
}

// Packets that cannot be taken are dropped; the descriptors keep their
// buffers and the ring goes on.
TEST_F(RxTest, DroppedPacketsKeepTheirBuffers)
{
	struct Case {
		const char *what;
		int hdr_len;
		// The length the descriptor's status claims. It is set apart from the 52 data bytes, so it
		// can contradict them.
		int status_len;
		bool hofpga;
		bool no_buffer;
	};
	// The limits follow from a 320-byte buffer: a status length of 400 exceeds it, a packet of 400
	// exceeds the 368 it makes with the header's 48 bytes, and 319 bytes from offset 2 end at 321.
	const Case cases[] = {
		{ "no replacement buffer", 100, 52, false, true },
		{ "status length beyond the buffer", 100, 400, false, false },
		{ "header length beyond buffer and headroom", 400, 300, false, false },
		{ "header-offset packet longer than its buffer", 319, 300, true, false },
	};
	const unsigned q = 7;
	// Runs over all cases because they share one queue whose counters are not reset.
	u64 dropped = 0;
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		u32 first = pkt->rx_write_ptr(q);
		struct vrif_particle *old = slot(q, first);
		u32 addr = sim::dma_read_be32(first);
		Pkt::RxDesc d;
		d.data = pattern(52, 4);
		if (c.hofpga) {
			d.hdr[21] = 0xFF;
			make_hdr(d.data.data() + 2, c.hdr_len, 0);
		} else {
			make_hdr(d.hdr, c.hdr_len, 0);
		}
		d.len = c.status_len;
		ASSERT_TRUE(pkt->rx_inject(q, d));
		queue_run(q, first, 1);
		stats()->gets_fail = c.no_buffer;
		u32 got_q;
		EXPECT_EQ(rx(&got_q), nullptr);
		stats()->gets_fail = 0;
		dropped++;
		EXPECT_EQ(slot(q, first), old);
		EXPECT_EQ(sim::dma_read_be32(first), addr);
		// The two top status bits are clear again while the address is unchanged, so the slot is
		// ready with its old buffer.
		EXPECT_EQ(sim::dma_read_be32(first + 4) & 0xC0000000u, 0u);
		EXPECT_EQ(pkt->reg(0x71400 + 4 * q), first);
		EXPECT_EQ(va()->rx_no_single_buf[q], dropped);
		EXPECT_EQ(va()->rx_no_buf[q], dropped);
	}
	EXPECT_EQ(va()->rx_pkt_count[q], 0u);
	EXPECT_EQ(buffers_out(), 4736u);

	// a multi-descriptor packet without a chain of replacements
	u32 first = pkt->rx_write_ptr(q);
	uint8_t hdr[48];
	make_hdr(hdr, 448, 0);
	// 400 bytes need 320 + 80, hence two descriptors and a chain of replacements.
	ASSERT_EQ(pkt->rx_packet(q, hdr, pattern(400, 2)), 2);
	queue_run(q, first, 2);
	stats()->gets_fail = 1;
	u32 got_q;
	EXPECT_EQ(rx(&got_q), nullptr);
	stats()->gets_fail = 0;
	EXPECT_EQ(va()->rx_no_multi_buf[q], 1u);
	// The whole run is returned even though the packet was dropped. Otherwise the ring would lose
	// two descriptors each time.
	EXPECT_EQ(pkt->reg(0x71400 + 4 * q), first + 64);
	EXPECT_EQ(buffers_out(), 4736u);
}

TEST_F(RxTest, RingHoldsOneLessThanItsCountAndBacklogWaitsForTheHost)
{
	const unsigned q = 9;  // 128 descriptors
	struct vpkt_dma_ring &r = ring(q);
	Pkt::RxDesc d;
	make_hdr(d.hdr, 100, 0);
	d.data = pattern(52, 0);
	int placed = 0;
	for (int i = 0; i < 130; i++)
		placed += pkt->rx_inject(q, d);
	// One of the 128 descriptors stays unused, so a full ring can be told from an empty one. The
	// other three packets wait in the backlog.
	EXPECT_EQ(placed, 127);
	EXPECT_EQ(pkt->rx_backlog(q), 3u);
	// the host takes one packet back: one descriptor of the backlog moves in
	queue_run(q, r.start + 64, 1);
	u32 got_q;
	struct vrif_particle *p = rx(&got_q);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(pkt->rx_backlog(q), 2u);
	free_chain(p, q);
}

// tx() takes over a particle and puts it on a ring, and the ASIC model records what it sends on
// the wire. Sent particles are freed only when done() runs, which is why the tests compare
// buffers_out() before and after it.
class TxTest : public PakvoTest {
public:
	TxFn tx = nullptr;
	DoneFn done = nullptr;
	void SetUp() override
	{
		PakvoTest::SetUp();
		start();
		tx = fn<TxFn>("vpkt_pkt_tx_handler");
		done = fn<DoneFn>("vpkt_dma_tx_done_handler");
	}
	/* a particle of the buffer layer with a 48-byte header and payload */
	struct vrif_particle *particle(u32 payload_len, uint8_t seed = 1)
	{
		struct vrif_particle *p = rxh()->get_rx_buf(1, 0);
		EXPECT_NE(p, nullptr);
		auto bytes = pattern(48 + payload_len, seed);
		memcpy(p->lp_buf, bytes.data(), bytes.size());
		p->len = 48 + payload_len;
		return p;
	}
};

TEST_F(TxTest, ControlWordsAndHeaderOfTransmittedParticles)
{
	const u32 base_out = buffers_out();
	// Nine is the smallest count that shows the interrupt request twice, on particles 0 and 8.
	for (int i = 0; i < 9; i++)
		EXPECT_EQ(tx(particle(100 + i, (uint8_t)i), 1, 0), 0);
	auto wire = pkt->wire();
	ASSERT_EQ(wire.size(), 9u);
	for (int i = 0; i < 9; i++) {
		SCOPED_TRACE(i);
		u32 len = 100 + i;
		// The low bits carry the payload length without the header. Bit 25 is clear on each eighth
		// descriptor, the one that asks for an interrupt.
		u32 want = (i % 8 == 0 ? 0xC0F00000u : 0xC2F00000u) | len;
		EXPECT_EQ(wire[i].status, want);
		EXPECT_EQ(wire[i].queue, 1u);
		auto bytes = pattern(48 + len, (uint8_t)i);
		EXPECT_EQ(wire[i].payload, std::vector<uint8_t>(bytes.begin() + 48, bytes.end()));
		u32 cells = (48 + len + 63) / 64;
		EXPECT_EQ(wire[i].hdr[2], cells);
		// The length is rounded up to cells of 64 bytes, and this byte holds the unused rest plus
		// 48. For 148 bytes that is 3 cells and 192 - 148 + 48 = 92.
		EXPECT_EQ(wire[i].hdr[3], cells * 64 - (48 + len) + 48);
		EXPECT_EQ(wire[i].hdr[1] & 3, 0);
		EXPECT_EQ(wire[i].hdr[0], bytes[0]);  // the sender's header goes out as given
		EXPECT_EQ(memcmp(wire[i].hdr + 4, bytes.data() + 4, 44), 0);
	}
	// one descriptor in 8 asks for a transmit-done interrupt
	EXPECT_EQ(pkt->tx_done_signals(), 2);
	EXPECT_EQ(va()->tx_pkt_count[1], 9u);
	EXPECT_EQ(va()->tx_byte_count[1], 9u * 100 + 36);
	EXPECT_EQ(buffers_out(), base_out + 9);
	done(0, 1);
	EXPECT_EQ(buffers_out(), base_out);
	EXPECT_EQ(va()->tx_ring[1].sw_copy, pkt->reg(0x61400 + 4));
}

TEST_F(TxTest, OneInterruptCountPerAsicAcrossItsQueues)
{
	const u32 base_out = buffers_out();
	auto asks_interrupt = [](const sim::KelbeAsicPkt::TxFrame &f) {
		return (f.status & 0xFFF00000u) == 0xC0F00000u;
	};
	// the count runs over the ASIC's descriptors, whatever their queue
	for (u32 i = 0; i < 16; i++)
		EXPECT_EQ(tx(particle(64), i % 4, 0), 0);
	auto wire = pkt->wire();
	ASSERT_EQ(wire.size(), 16u);
	for (u32 i = 0; i < 16; i++)
		EXPECT_EQ(asks_interrupt(wire[i]), i % 8 == 0) << i << " on queue " << wire[i].queue;
	for (u32 t = 0; t < 4; t++)
		done(0, t);
	pkt->clear_wire();

	// two senders on two queues at once share it without losing a step
	const u32 each = 200;
	// All particles are fetched before the threads start, so that only the transmit calls run side
	// by side.
	std::vector<struct vrif_particle *> parts[2];
	for (auto &v : parts)
		for (u32 i = 0; i < each; i++)
			v.push_back(particle(64));
	{
		std::atomic<int> ready{ 0 };
		std::vector<std::unique_ptr<sim::ProcessThread>> senders;
		for (u32 q = 0; q < 2; q++)
			senders.emplace_back(new sim::ProcessThread(sim::test_process(), [&, q] {
				ready++;
				// Each thread spins until both have started, which makes their calls overlap.
				while (ready.load() < 2) {
				}
				for (struct vrif_particle *p : parts[q])
					tx(p, q, 0);
			}));
		for (auto &s : senders)
			s->join();
	}
	wire = pkt->wire();
	ASSERT_EQ(wire.size(), 2 * each);
	u32 interrupts = 0;
	for (auto &f : wire)
		interrupts += asks_interrupt(f);
	// A step lost between the two senders would shift the rhythm and change the 50 requests
	// expected from 400 descriptors.
	EXPECT_EQ(interrupts, 2 * each / 8);
	EXPECT_EQ(atomic_read(&var<atomic_t>("pakvo", "tx_count")[0]), 0);
	done(0, 0);
	done(0, 1);
	EXPECT_EQ(buffers_out(), base_out);
}

TEST_F(TxTest, DropsFreeTheParticle)
{
	struct Case {
		const char *what;
		u32 payload;
		u32 queue;
		u32 asic;
	};
	const Case cases[] = {
		{ "particle of only a header", 0, 0, 0 },
		{ "second asic on a one-asic board", 60, 0, 1 },
		{ "asic 2", 60, 0, 2 },
		{ "queue 4", 60, 4, 0 },
		{ "queue 1000", 60, 1000, 0 },
	};
	const u32 base_out = buffers_out();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// A drop returns 0 just like a send. The particle is gone from the caller in either case
		// and must not be freed again.
		EXPECT_EQ(tx(particle(c.payload), c.queue, c.asic), 0);
		EXPECT_EQ(buffers_out(), base_out);
	}
	EXPECT_TRUE(pkt->wire().empty());
	EXPECT_EQ(va()->tx_zero_len[0], 1u);
	EXPECT_EQ(*var<u64>("pakvo", "vpkt_tx_bad_queue_drops"), 2u);
	// asic 3 means asic 0 on this board
	EXPECT_EQ(tx(particle(60), 0, 3), 0);
	EXPECT_EQ(pkt->wire().size(), 1u);
	done(0, 0);
	EXPECT_EQ(buffers_out(), base_out);
}

TEST_F(TxTest, RingOf32HoldsAtMost31Particles)
{
	const u32 base_out = buffers_out();
	// While the model is paused nothing leaves the ring, so it can be filled to its limit.
	pkt->set_tx_paused(true);
	for (int i = 0; i < 32; i++)
		EXPECT_EQ(tx(particle(64), 2, 0), 0);
	EXPECT_EQ(va()->tx_ring_full[2], 1u);
	// The 32nd particle was dropped and freed at once, leaving 31 on the ring.
	EXPECT_EQ(buffers_out(), base_out + 31);
	pkt->set_tx_paused(false);
	EXPECT_EQ(pkt->wire().size(), 31u);
	done(0, 2);
	EXPECT_EQ(buffers_out(), base_out);
	// the ring goes round again
	for (int i = 0; i < 40; i++) {
		EXPECT_EQ(tx(particle(64), 2, 0), 0);
		done(0, 2);
	}
	EXPECT_EQ(pkt->wire().size(), 71u);
	EXPECT_EQ(buffers_out(), base_out);
}

TEST_F(TxTest, OccupiedSlotAndBadReadIndexAreRefused)
{
	const u32 base_out = buffers_out();
	struct vpkt_dma_ring &r = va()->tx_ring[3];
	u32 wr = r.wr_ptr;
	struct vrif_particle *stale = particle(64);
	r.buf_array[(wr - r.start) / 64] = stale;
	pkt->clear_wire();
	// The register for queue 3 that tells the ASIC of new descriptors, at 4 bytes per queue. A
	// refused particle must cause no write to it.
	u32 writes = (u32)asic->writes_at(0x61600 + 12).size();
	EXPECT_EQ(tx(particle(64), 3, 0), 0);
	EXPECT_EQ(va()->tx_idx_in_use[3], 1u);
	EXPECT_EQ(r.wr_ptr, wr);
	EXPECT_EQ(asic->writes_at(0x61600 + 12).size(), writes);
	EXPECT_TRUE(pkt->wire().empty());
	// The slot is emptied before the particle is freed, so that no later completion finds it there
	// and frees it again.
	r.buf_array[(wr - r.start) / 64] = nullptr;
	txh()->free_tx_buf(stale, 3);
	EXPECT_EQ(buffers_out(), base_out);

	// a read index outside the ring is ignored by the completion
	pkt->set_tx_paused(true);
	EXPECT_EQ(tx(particle(64), 3, 0), 0);
	u32 rd = pkt->reg(0x61400 + 12);
	pkt->set_reg(0x61400 + 12, r.end + 64);
	done(0, 3);
	EXPECT_EQ(buffers_out(), base_out + 1);
	// The true index is put back before sending resumes, and the next completion then frees the
	// particle as usual.
	pkt->set_reg(0x61400 + 12, rd);
	pkt->set_tx_paused(false);
	done(0, 3);
	EXPECT_EQ(buffers_out(), base_out);
}

} // namespace

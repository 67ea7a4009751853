// pakvo: the buffer layer's packet roads: quorp's transmit and receive
// hooks, the dispatch after the manager's fix-up, the hand-off to the ASIC,
// the threads' life and the unload with packets still held.
#include "pakvo_fixture.h"

#include <fcntl.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/semaphore.h>

#include <atomic>

using namespace pakvo_test;

namespace {

using FixupFn = void (*)(struct vrif_particle *, u32);
using SendFn = int (*)(int, u32, const u8 *, u32);

class BufferTest : public PakvoTest {
public:
	u32 *st = nullptr;
	struct quorp_rx_hooks *qrx = nullptr;
	struct quorp_tx_hooks *qtx = nullptr;
	FixupFn fixup = nullptr;
	void SetUp() override
	{
		PakvoTest::SetUp();
		start();
		st = var<u32>("pakvo", "vrif_stats");
		qrx = var<struct quorp_rx_hooks>("pakvo", "quorp_rx");
		qtx = var<struct quorp_tx_hooks>("pakvo", "quorp_tx");
		fixup = fn<FixupFn>("post_fixup_callback");
	}
	/* a packet of the given particle sizes on receive queue q, bytes
	 * counting up from seed */
	struct vrif_particle *packet(std::vector<u32> sizes, u32 q = 0, u8 seed = 1)
	{
		struct vrif_particle *c = rxh()->get_rx_buf((u32)sizes.size(), q), *p = c;
		EXPECT_NE(c, nullptr);
		for (size_t i = 0; p && i < sizes.size(); i++, p = p->next) {
			p->len = sizes[i];
			for (u32 k = 0; k < sizes[i]; k++)
				p->lp_buf[k] = (u8)(seed + k + 7 * i);
			p->flags = (i == 0 ? VRIF_FIRST_PARTICLE : 0) |
				   (i + 1 == sizes.size() ? VRIF_LAST_PARTICLE : 0);
		}
		return c;
	}
	static std::vector<u8> bytes(struct vrif_particle *c)
	{
		std::vector<u8> v;
		for (; c; c = c->next)
			v.insert(v.end(), c->lp_buf, c->lp_buf + c->len);
		return v;
	}
	u8 *qbuf() { return (u8 *)qrx->getbuf(QUORP_BUF_SIZE, 0); }
	void qfree(u32 word) { qtx->freebuf(quorp_pak_buf(word), 0); }
};

TEST_F(BufferTest, TransmitHookTakesOrRefusesWholePaks)
{
	struct Case {
		const char *what;
		u32 count;
		int long_entry;  // index of a 513-byte entry, or -1
		int instance;
		int want;
		u32 from_word;   // counter of the source, or 0
		int no_buf = -1; // index of an entry without a buffer, or -1
	};
	const Case cases[] = {
		{ "128 particles", 128, -1, 0, 1, 31 },
		{ "PTP, one particle", 1, -1, 2, 1, 32 },
		{ "ZOMPD", 3, -1, 4, 1, 33 },
		{ "129 particles", 129, -1, 0, -22, 0 },
		{ "a 513-byte particle", 10, 5, 0, -22, 0 },
		{ "a particle without a buffer", 4, -1, 0, -22, 0, 2 },
		{ "Linux", 2, -1, 3, -22, 0 },
		{ "unused instance 1", 2, -1, 1, -22, 0 },
	};
	static struct quorp_pak pak;  // a count of 129 must be refused before any entry is read
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		u32 out = buffers_out(), drops = st[VRIF_STAT_TX_DROPS];
		u32 from = c.from_word ? st[c.from_word] : 0;
		u32 n = c.count > 128 ? 128 : c.count, bufs = n - (c.no_buf >= 0);
		memset(&pak, 0, sizeof(pak));
		for (u32 i = 0; i < n; i++) {
			pak.entry[i].buf = (int)i == c.no_buf ? 0 : quorp_pak_word(qbuf());
			pak.entry[i].len = (int)i == c.long_entry ? 513 : 60;
		}
		pak.count = c.count;
		pak.word = 0x55;
		ASSERT_EQ(buffers_out(), out + bufs);
		EXPECT_EQ(qtx->tx_pak(&pak, 5, c.instance), c.want);
		EXPECT_EQ(st[VRIF_STAT_TX_DROPS], drops + 1);  // refused, or freed before start
		if (c.want == 1) {
			EXPECT_EQ(pak.count, 0u);
			EXPECT_EQ(pak.word, 0u);
			EXPECT_EQ(pak.entry[0].buf, 0u);
			EXPECT_EQ(st[c.from_word], from + 1);
			EXPECT_EQ(buffers_out(), out);  // not started: every buffer back at once
		} else {
			// nothing taken: the pak is as it was, its buffers still quorp's
			EXPECT_EQ(pak.count, c.count);
			EXPECT_EQ(pak.word, 0x55u);
			EXPECT_EQ(buffers_out(), out + bufs);
			for (u32 i = 0; i < n; i++)
				if (pak.entry[i].buf)
					qfree(pak.entry[i].buf);
		}
	}
	// an empty pak is taken and queues nothing
	memset(&pak, 0, sizeof(pak));
	u32 drops = st[VRIF_STAT_TX_DROPS];
	EXPECT_EQ(qtx->tx_pak(&pak, 0, 0), 1);
	EXPECT_EQ(st[VRIF_STAT_TX_DROPS], drops);
	EXPECT_EQ(qtx->tx_pak(nullptr, 0, 0), -22);
	EXPECT_EQ(var<struct vrif_ring>("pakvo", "vrif_tx_to_vorn_mgr")->put_count, 0u);
}

TEST_F(BufferTest, DispatchByDestinationGivesEachBufferBackToItsPool)
{
	struct Case {
		u32 msgsrc;
		int instance;  // receiving quorp instance, or -1 for a drop
		u32 word;      // counter that counts it
	};
	const Case cases[] = {
		{ 0, 0, 25 }, { 2, 2, 26 }, { 4, 4, 27 }, { 5, 0, 35 }, { 6, 0, 25 },
		{ 3, -1, 28 }, { 7, -1, 30 },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE("msgsrc " + std::to_string(c.msgsrc));
		u32 out = buffers_out(), count = st[c.word], gets = st[VRIF_STAT_GETS];
		// queue 21 draws from pool 2; the manager's route has changed q_id since
		struct vrif_particle *chain = packet({ 100, 300, 20 }, 21, (u8)c.msgsrc);
		std::vector<u8> want = bytes(chain);
		for (struct vrif_particle *p = chain; p; p = p->next)
			p->q_id = 3;
		fixup(chain, c.msgsrc);
		EXPECT_EQ(st[c.word], count + 1);
		if (c.instance >= 0) {
			EXPECT_EQ(received(c.instance), want);
			EXPECT_GE(stats()->delivered[c.instance], 1u);
		}
		// destination 6 copies into three new receive buffers of pool 0
		EXPECT_EQ(st[VRIF_STAT_GETS], gets + 3 + (c.msgsrc == 6 ? 3 : 0));
		EXPECT_EQ(buffers_out(), out);
	}
	EXPECT_EQ(received(0), std::vector<u8>());  // nothing left over
	fixup(nullptr, 0);                             // no chain: nothing happens
}

TEST_F(BufferTest, EmptyParticlesNeverReachQuorp)
{
	// a first particle wholly taken by the header: the next one starts the packet
	struct vrif_particle *chain = packet({ 0, 40 }, 0);
	std::vector<u8> want(chain->next->lp_buf, chain->next->lp_buf + 40);
	fixup(chain, 2);
	EXPECT_EQ(received(2), want);
	EXPECT_EQ(stats()->broken_packets, 0u);

	// an empty last particle: the one before it ends the packet
	chain = packet({ 30, 0 }, 0);
	want.assign(chain->lp_buf, chain->lp_buf + 30);
	fixup(chain, 0);
	EXPECT_EQ(received(0), want);
	EXPECT_EQ(stats()->broken_packets, 0u);

	// nothing left at all: dropped and counted
	u32 drops = st[VRIF_STAT_RX_DROPS], out = buffers_out();
	fixup(packet({ 0 }, 0), 4);
	EXPECT_EQ(st[VRIF_STAT_RX_DROPS], drops + 1);
	EXPECT_EQ(received(4), std::vector<u8>());
	EXPECT_EQ(buffers_out(), out);
}

TEST_F(BufferTest, ReceiveHookHandsOneParticleAtATime)
{
	stats()->hold_rx = 1;
	struct vrif_particle *a = packet({ 64 }, 0, 9), *b = packet({ 10 }, 0, 3);
	u8 *a_data = a->lp_buf, *b_data = b->lp_buf;
	fixup(a, 2);
	fixup(b, 2);
	EXPECT_EQ(stats()->indications[2], 2u);
	EXPECT_EQ(var<u32>("pakvo", "vrif_stats")[VRIF_STAT_TO_PTP], 2u);

	u8 *buf = nullptr;
	u32 len = 0, flags = 0, qid = 0;
	EXPECT_EQ(qrx->rx(&buf, &len, &flags, &qid, 1), 0);  // instance 1 is not served
	EXPECT_EQ(buf, nullptr);
	EXPECT_EQ(qrx->rx(&buf, &len, &flags, &qid, 0), 0);  // nothing for KALD
	u32 frees = st[VRIF_STAT_FREES], out = buffers_out();
	EXPECT_EQ(qrx->rx(&buf, &len, &flags, &qid, 2), 64);
	EXPECT_EQ(buf, a_data);
	EXPECT_EQ(len, 64u);
	EXPECT_EQ(flags, 6u);
	EXPECT_EQ(qid, 1u);
	// the record is back in the pool, the buffer stays with quorp
	EXPECT_EQ(st[VRIF_STAT_FREES], frees + 1);
	EXPECT_EQ(buffers_out(), out);
	EXPECT_EQ(qrx->rx(&buf, &len, &flags, &qid, 2), 10);
	EXPECT_EQ(buf, b_data);
	EXPECT_EQ(qrx->rx(&buf, &len, &flags, &qid, 2), 0);
	// receive buffers carry their data behind the headroom
	qrx->freebuf(a_data - VPKT_HEADROOM, 0);
	qrx->freebuf(b_data - VPKT_HEADROOM, 0);
}

TEST_F(BufferTest, ToTheAsicThroughOneCoalescedBuffer)
{
	ASSERT_EQ(sim::write_file(start_file(), "1"), 1);
	sim::run_pending();
	pkt->clear_wire();
	struct vrif_particle *chain = packet({ VPKT_HDR_LEN + 20, 300, 100 }, 0, 5);
	std::vector<u8> want = bytes(chain);
	chain->q_id = 2;  // transmit queue from the manager's route
	chain->tx_asic = 0;
	u32 out = buffers_out();
	fixup(chain, 1);
	EXPECT_EQ(st[VRIF_STAT_TO_ASIC], 1u);
	// the source chain went back at once; the copy is the DMA layer's now
	EXPECT_EQ(buffers_out(), out - 3);
	auto wire = pkt->wire();
	ASSERT_EQ(wire.size(), 1u);
	EXPECT_EQ(wire[0].queue, 2u);
	ASSERT_EQ(wire[0].payload.size() + VPKT_HDR_LEN, want.size());
	EXPECT_TRUE(std::equal(wire[0].payload.begin(), wire[0].payload.end(),
			       want.begin() + VPKT_HDR_LEN));

	// a transmit queue the DMA layer drops: it takes the copy and frees it
	chain = packet({ 100 }, 0);
	chain->q_id = 7;
	u64 *bad_q = var<u64>("pakvo", "vpkt_tx_bad_queue_drops");
	u64 bad = *bad_q;
	fixup(chain, 1);
	EXPECT_EQ(*bad_q, bad + 1);
	EXPECT_EQ(st[VRIF_STAT_TO_ASIC], 2u);
	EXPECT_EQ(st[VRIF_STAT_TX_REFUSED], 0u);
	EXPECT_EQ(pkt->wire().size(), 1u);
	EXPECT_EQ(buffers_out(), out - 3);
}

TEST_F(BufferTest, SentPacketsWaitForTheManagerOnlyWhileItListens)
{
	auto send = fn<SendFn>("quorp_send", "quorp");
	std::vector<u8> data(700, 0x3C);
	struct vrif_ring *ring = var<struct vrif_ring>("pakvo", "vrif_tx_to_vorn_mgr");
	u32 out = buffers_out();
	// /dev/klif_tx open, but the ASIC interrupts not started: dropped
	int early = sim::sys_open("/dev/klif_tx", O_RDWR);
	ASSERT_GE(early, 0);
	EXPECT_EQ(send(0, 4, data.data(), (u32)data.size()), 1);
	EXPECT_EQ(ring->put_count, 0u);
	EXPECT_EQ(st[VRIF_STAT_TX_DROPS], 1u);
	EXPECT_EQ(buffers_out(), out);
	EXPECT_EQ(sim::sys_close(early), 0);
	// started, but /dev/klif_tx is not open: dropped, buffers back
	ASSERT_EQ(sim::write_file(start_file(), "1"), 1);
	sim::run_pending();
	out = buffers_out();
	EXPECT_EQ(send(0, 4, data.data(), (u32)data.size()), 1);
	EXPECT_EQ(ring->put_count, 0u);
	EXPECT_EQ(st[VRIF_STAT_TX_DROPS], 2u);
	EXPECT_EQ(st[VRIF_STAT_FROM_KALD], 2u);
	EXPECT_EQ(buffers_out(), out);

	// with the manager's device open the chain waits on its ring
	int fd = sim::sys_open("/dev/klif_tx", O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(send(2, 4, data.data(), (u32)data.size()), 1);
	ASSERT_EQ(ring->put_count, 1u);
	struct vrif_particle *c = ring->slot[0].chain;
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(ring->slot[0].msgsrc, 2u);
	EXPECT_EQ(ring->slot[0].type, 2u);
	std::vector<u8> sent = bytes(c);
	ASSERT_EQ(sent.size(), QUORP_QRH_LEN + data.size());
	EXPECT_EQ(sent[7] | sent[6] << 8, 700);   // quorp's header: packet length
	EXPECT_EQ(sent[9] | sent[8] << 8, 716);   // and the whole length
	EXPECT_TRUE(std::equal(data.begin(), data.end(), sent.begin() + QUORP_QRH_LEN));
	EXPECT_EQ(c->flags, 4u);
	EXPECT_EQ(c->next->flags, 2u);
	EXPECT_EQ(c->q_id, 4u);
	EXPECT_EQ(buffers_out(), out + 2);
	// the last close frees what waited
	EXPECT_EQ(sim::sys_close(fd), 0);
	EXPECT_EQ(buffers_out(), out);
}

struct thread_rec {
	struct task_struct *task;
};

TEST_F(BufferTest, ThreadsRunAndAThreadKilledBySignalIsStillStopped)
{
	thread_rec *t0 = var<thread_rec>("pakvo", "vrif_threads");
	ASSERT_NE(t0->task, nullptr);
	EXPECT_EQ(task_nice(t0->task), -5);
	// an indication with nothing waiting runs the pull once
	u64 *empty = var<u64>("pakvo", "vpktdma_fifos_empty");
	u64 before = *empty;
	rxh()->pkt_indication();
	sim::settle();
	EXPECT_EQ(*empty, before + 1);
	// index 2 names no thread
	fn<void (*)(u32)>("wakeup_vrif_thread")(2);
	sim::settle();
	EXPECT_EQ(*empty, before + 1);

	send_sig(SIGKILL, t0->task, 1);
	sim::settle();
	EXPECT_TRUE(sim::log_contains("VRIF Thread vrif-rx sysrestart"));
	EXPECT_EQ(t0->task, nullptr);
	unload_pakvo();
	EXPECT_TRUE(sim::log_contains("vrif_kill_thread: killing non existing thread!"));
	EXPECT_TRUE(sim::log_contains("vrif-fixup: thread terminated") ||
		    sim::log_contains("VRIF Thread vrif-fixup sysrestart"));
}

/* The head of a thread record as the module lays it out. */
struct thread_head {
	struct task_struct *task;
	struct semaphore sem;
};

TEST_F(BufferTest, UnloadReturnsWhenAThreadEndedBeforeTheStopSawIt)
{
	thread_head *t0 = var<thread_head>("pakvo", "vrif_threads");
	struct task_struct *task = t0->task;
	ASSERT_NE(task, nullptr);
	send_sig(SIGKILL, task, 1);
	sim::settle();
	ASSERT_EQ(t0->task, nullptr);
	// the record still names the thread, as a store that came after the
	// thread's own exit leaves it (or a stop that tested it just before)
	t0->task = task;

	std::atomic<bool> done{false};
	{
		sim::ProcessThread unload(sim::test_process(), [&] {
			EXPECT_EQ(sim::rmmod("pakvo"), 0);
			done = true;
		});
		// the unload may need the pump and simulated time; a stuck one
		// stays blocked through all of it (the bound is generous: on a
		// loaded machine the host threads take their time)
		for (int i = 0; i < 3000 && !done; i++) {
			sim::settle();
			sim::advance_ms(10);
		}
		if (!done) {
			ADD_FAILURE() << "the unload waits for a thread that has gone";
			up(&t0->sem);  // let it finish so the test can end
		}
		unload.join();
	}
	pakvo_loaded = false;
	EXPECT_TRUE(sim::log_contains("VRIF Thread vrif-rx sysrestart"));
}

TEST_F(BufferTest, UnloadGivesBackWhatWaitsForQuorp)
{
	stats()->hold_rx = 1;
	u32 out = buffers_out();
	fixup(packet({ 100, 100 }, 21), 0);
	fixup(packet({ 100 }, 22), 2);
	fixup(packet({ 50 }, 31), 4);
	EXPECT_EQ(buffers_out(), out + 4);
	unload_pakvo();
	EXPECT_EQ(buffers_out(), 0u);  // the fixture checks each pool got its own back
}

} // namespace

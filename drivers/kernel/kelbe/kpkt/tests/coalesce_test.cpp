// pakvo's coalescing of packets for the ASIC into one buffer of its pool,
// by the processor or the SoC's DMA engine, and the buffer layer's files
// /proc/sys/vrif/dma_coalesce_status and vrif_stats. Packets come from
// quorp's daemon through the manager stand-in and are checked on the
// ASIC's wire.
#include "pakvo_fixture.h"

#include <sim/soc_dma.h>
#include <sim/vorn_mgr.h>
#include <linux/slab.h>

#include <algorithm>

using namespace pakvo_test;

namespace {

using SendFn = int (*)(int, u32, const u8 *, u32);
const char *const kStatus = "/proc/sys/vrif/dma_coalesce_status";
const char *const kStats = "/sys/class/klif_rx/klif_rx/vrif/vrif_stats";

class CoalesceTest : public PakvoTest {
public:
	u32 *st = nullptr;
	sim::vorn::AsicHeader hdr{};
	std::unique_ptr<sim::vorn::Manager> mgr;

	void up(bool dma)
	{
		if (dma) {
			ASSERT_EQ(sim::soc_dma_plug(), 0);
		}
		/* a test that reloads pakvo keeps the ASIC, kelbe_pci and quorp */
		if (!pci_loaded)
			base();
		ASSERT_EQ(load_pakvo(), 0);
		sim::log_clear();
		st = var<u32>("pakvo", "vrif_stats");
		ASSERT_EQ(sim::write_file(start_file(), "1"), 1);
		sim::run_pending();
		hdr[0] = 0x5A;
		hdr[47] = 0xA5;
		mgr.reset(new sim::vorn::Manager(sim::vorn::default_policy(hdr)));
		ASSERT_EQ(mgr->open(), 0);
		pkt->clear_wire();
		sim::soc_dma_clear_counts();
	}
	void TearDown() override
	{
		if (mgr)
			mgr->close();
		mgr.reset();
		unload_pakvo();
		if (sim::soc_dma_plugged()) {
			EXPECT_EQ(sim::soc_dma_clients(), 0);
			sim::soc_dma_unplug();
		}
		PakvoTest::TearDown();
	}

	static std::vector<u8> payload(size_t n, u8 seed)
	{
		std::vector<u8> v(n);
		for (size_t i = 0; i < n; i++)
			v[i] = (u8)(seed + 7 * i + i / 251);
		return v;
	}
	int send(const std::vector<u8> &data)
	{
		return fn<SendFn>("quorp_send", "quorp")(0, 6, data.data(), (u32)data.size());
	}
	/* A packet from KALD in particles of these lengths, the first one led
	 * by quorp's 16-byte header; returns what follows the header. */
	std::vector<u8> send_shape(const std::vector<u32> &lens, u8 seed)
	{
		auto *rx = var<struct quorp_rx_hooks>("pakvo", "quorp_rx");
		auto *tx = var<struct quorp_tx_hooks>("pakvo", "quorp_tx");
		u32 total = 0;
		for (u32 l : lens)
			total += l;
		std::vector<u8> all = payload(total, seed), out(all.begin() + 16, all.end());
		all[6] = (u8)((total - 16) >> 8);
		all[7] = (u8)(total - 16);
		all[8] = (u8)(total >> 8);
		all[9] = (u8)total;
		auto pak = std::make_unique<struct quorp_pak>();
		memset(pak.get(), 0, sizeof(*pak));
		u32 off = 0;
		for (size_t i = 0; i < lens.size(); i++) {
			u8 *b = (u8 *)rx->getbuf(QUORP_BUF_SIZE, 0);
			EXPECT_NE(b, nullptr);
			memcpy(b, all.data() + off, lens[i]);
			pak->entry[i].buf = quorp_pak_word(b);
			pak->entry[i].len = lens[i];
			off += lens[i];
		}
		pak->count = (u32)lens.size();
		EXPECT_EQ(tx->tx_pak(pak.get(), 6, 0), 1);
		return out;
	}
	/* the manager answers, the pump runs the engine and transmit done */
	void serve()
	{
		mgr->serve();
		sim::run_pending();
	}
	std::string status() { return sim::cat(kStatus); }
	bool logged(const char *text) { return sim::log_contains(text); }
};

/* A packet arrives whole, behind the manager's new ASIC header. */
void expect_frame(const sim::KelbeAsicPkt::TxFrame &f, const sim::vorn::AsicHeader &hdr,
		  const std::vector<u8> &data)
{
	/* the transmit handler writes the cell count into bytes 1 to 3 */
	EXPECT_EQ(f.hdr[0], hdr[0]);
	EXPECT_EQ(memcmp(f.hdr + 4, hdr.data() + 4, 44), 0);
	EXPECT_EQ(f.payload.size(), data.size());
	EXPECT_TRUE(f.payload == data);
}

struct Shape {
	const char *name;
	std::vector<u32> lens;
	unsigned copies; /* transfers with bytes, the new header's included */
};

/* One particle, several, empty ones at the end: the same bytes by either
 * way of copying; with the engine, one start and one interrupting
 * transfer (the packet's last that adds bytes) per packet. */
void run_shapes(CoalesceTest &t, bool dma)
{
	const Shape shapes[] = {
		{ "one particle", { 16 + 60 }, 2 },
		{ "several", { 512, 512, 300 }, 4 },
		{ "empty ones at the end", { 216, 512, 0, 0 }, 3 },
		{ "a full first particle", { 512 }, 2 },
	};
	for (const Shape &s : shapes) {
		SCOPED_TRACE(s.name);
		u32 out = t.buffers_out();
		t.pkt->clear_wire();
		sim::soc_dma_clear_counts();
		auto data = t.send_shape(s.lens, 0x10);
		t.serve();
		auto wire = t.pkt->wire();
		ASSERT_EQ(wire.size(), 1u);
		expect_frame(wire[0], t.hdr, data);
		EXPECT_EQ(t.buffers_out(), out);
		auto c = sim::soc_dma_counts();
		if (dma) {
			EXPECT_EQ(c.prepared, s.copies);
			EXPECT_EQ(c.copies, s.copies);
			EXPECT_EQ(c.issues, 1u);
			EXPECT_EQ(c.with_interrupt, 1u);
			EXPECT_EQ(c.callbacks, 1u);
		} else {
			EXPECT_EQ(c.prepared, 0u);
		}
	}
}

TEST_F(CoalesceTest, ChainShapesByTheProcessor)
{
	up(false);
	EXPECT_EQ(status(), "0\n");
	run_shapes(*this, false);
	EXPECT_EQ(st[VRIF_STAT_TO_ASIC], 4u);
	EXPECT_EQ(st[VRIF_STAT_COALESCE_DEQUEUES], 4u);
	EXPECT_EQ(st[VRIF_STAT_TX_DROPS], 0u);
}

TEST_F(CoalesceTest, ChainShapesByTheEngine)
{
	up(true);
	EXPECT_EQ(status(), "1\n");
	run_shapes(*this, true);
	EXPECT_EQ(st[VRIF_STAT_TO_ASIC], 4u);
	EXPECT_EQ(sim::soc_dma_outstanding(), 0u);
}

/* 9280 bytes fill the buffer and go out whole; one byte more, or 30
 * particles of 320 bytes, is refused before any copy: a transmit drop,
 * nothing on the wire, every buffer back. */
TEST_F(CoalesceTest, TheLargestPacketGoesWholeALargerOneIsRefused)
{
	for (bool dma : { false, true }) {
		SCOPED_TRACE(dma ? "engine" : "processor");
		up(dma);
		u32 out = buffers_out();
		auto whole = payload(9280 - 48, 3);
		ASSERT_EQ(send(whole), 1);
		serve();
		auto wire = pkt->wire();
		ASSERT_EQ(wire.size(), 1u);
		expect_frame(wire[0], hdr, whole);

		pkt->clear_wire();
		sim::soc_dma_clear_counts();
		ASSERT_EQ(send(payload(9280 - 48 + 1, 4)), 1);
		serve();
		send_shape(std::vector<u32>(30, 320), 5);
		serve();
		EXPECT_TRUE(pkt->wire().empty());
		EXPECT_EQ(st[VRIF_STAT_TX_DROPS], 2u);
		EXPECT_EQ(st[VRIF_STAT_TO_ASIC], 1u);
		EXPECT_EQ(sim::soc_dma_counts().prepared, 0u);
		EXPECT_EQ(buffers_out(), out);
		fn<void (*)()>("vrif_update_stats")();
		EXPECT_EQ(st[VRIF_STAT_COALESCE_DEQUEUES], 3u);
		mgr->close();
		mgr.reset();
		unload_pakvo();
		if (dma)
			sim::soc_dma_unplug();
	}
}

/* The completion waits for the engine: nothing on the wire and quorp's
 * buffers still out while completions are held; on release each packet
 * completes once, and its buffers go back. */
TEST_F(CoalesceTest, HeldTransfersCompleteOncePerPacketOnRelease)
{
	up(true);
	u32 out = buffers_out();
	sim::soc_dma_hold(true);
	auto a = payload(1100, 1), b = payload(60, 2);
	ASSERT_EQ(send(a), 1);
	ASSERT_EQ(send(b), 1);
	serve();
	EXPECT_TRUE(pkt->wire().empty());
	EXPECT_EQ(st[VRIF_STAT_TO_ASIC], 0u);
	EXPECT_GT(buffers_out(), out);
	auto c = sim::soc_dma_counts();
	EXPECT_EQ(c.issues, 2u);
	EXPECT_EQ(c.with_interrupt, 2u);
	EXPECT_EQ(c.completed, 0u);
	EXPECT_EQ(sim::soc_dma_outstanding(), 6u);

	sim::soc_dma_hold(false);
	sim::run_pending();
	auto wire = pkt->wire();
	ASSERT_EQ(wire.size(), 2u);
	expect_frame(wire[0], hdr, a);
	expect_frame(wire[1], hdr, b);
	c = sim::soc_dma_counts();
	EXPECT_EQ(c.callbacks, 2u);
	EXPECT_EQ(c.completed, 6u);
	EXPECT_EQ(st[VRIF_STAT_TO_ASIC], 2u);
	EXPECT_EQ(buffers_out(), out);
	sim::run_pending();
	EXPECT_EQ(pkt->wire().size(), 2u);
}

/* A preparation or submission failing at the first, a middle or the last
 * of a packet's four copies: the transfers already given to the engine
 * finish in the wait (completions are held), the rest goes by the
 * processor, and the packet completes once, at once. */
TEST_F(CoalesceTest, AFailedPreparationOrSubmissionFallsBackToTheProcessor)
{
	up(true);
	struct Case {
		bool submit;
		unsigned nth;
	};
	const Case cases[] = { { false, 1 }, { false, 2 }, { false, 4 },
			       { true, 1 },  { true, 3 },  { true, 4 } };
	u32 sent = 0;
	for (const Case &k : cases) {
		SCOPED_TRACE(testing::Message() << (k.submit ? "submit " : "prep ") << k.nth);
		u32 out = buffers_out();
		pkt->clear_wire();
		sim::soc_dma_clear_counts();
		sim::log_clear();
		sim::soc_dma_hold(true);
		if (k.submit)
			sim::soc_dma_fail_submit_nth(k.nth);
		else
			sim::soc_dma_fail_prep_nth(k.nth);
		auto data = payload(1100, (u8)k.nth);
		ASSERT_EQ(send(data), 1);
		serve();
		sent++;
		auto wire = pkt->wire();
		ASSERT_EQ(wire.size(), 1u);
		expect_frame(wire[0], hdr, data);
		auto c = sim::soc_dma_counts();
		EXPECT_EQ(c.copies, k.nth - 1);
		EXPECT_EQ(c.callbacks, 0u);
		EXPECT_EQ(sim::soc_dma_outstanding(), 0u);
		EXPECT_EQ(logged("coalesce_vrif_particle() - dma_submit_error !"), k.submit);
		EXPECT_EQ(st[VRIF_STAT_TO_ASIC], sent);
		EXPECT_EQ(buffers_out(), out);
		sim::soc_dma_hold(false);
	}
	EXPECT_EQ(sim::faults().warns, 0);
}

/* A chain with particles that have no data pointer or no bytes, given to
 * the coalescing step directly: only the bytes that are there are copied,
 * and the completion runs once with the coalesced particle. */
struct Done {
	static struct vrif_particle *got;
	static int calls;
	static void fn(struct vrif_particle *p)
	{
		got = p;
		calls++;
	}
};
struct vrif_particle *Done::got;
int Done::calls;

TEST_F(CoalesceTest, ParticlesWithoutDataAreSkipped)
{
	for (bool dma : { false, true }) {
		SCOPED_TRACE(dma ? "engine" : "processor");
		up(dma);
		auto getbuf = fn<struct vrif_particle *(*)(u32, u32, const struct vrif_buffer_ft *)>(
			"vrif_getbuf");
		auto coalesce = fn<int (*)(struct vrif_particle *, void (*)(struct vrif_particle *))>(
			"coalesce_vrif_particle");
		auto freechain = fn<void (*)(struct vrif_particle *)>("vrif_vpkt_freebuf");
		u8 *a = (u8 *)kmalloc(512, GFP_KERNEL), *b = (u8 *)kmalloc(512, GFP_KERNEL);
		auto da = payload(100, 1), db = payload(50, 2);
		memcpy(a, da.data(), 100);
		memcpy(b, db.data(), 50);
		struct vrif_particle *p[4];
		for (auto &x : p)
			x = getbuf(3, 0, NULL);
		const u32 lens[4] = { 100, 300, 50, 0 };
		u8 *bufs[4] = { a, NULL, b, b };
		for (int i = 0; i < 4; i++) {
			p[i]->lp_buf = bufs[i];
			p[i]->len = lens[i];
			p[i]->next = i < 3 ? p[i + 1] : NULL;
		}
		p[0]->tx_asic = 1;
		Done::got = nullptr;
		Done::calls = 0;
		sim::soc_dma_clear_counts();
		ASSERT_EQ(coalesce(p[0], Done::fn), 1);
		sim::run_pending();
		ASSERT_EQ(Done::calls, 1);
		struct vrif_particle *c = Done::got;
		EXPECT_EQ(c->len, 150u);
		EXPECT_EQ(c->next, p[0]);
		EXPECT_EQ(c->q_id, 3u);
		EXPECT_EQ(c->tx_asic, 1u);
		std::vector<u8> want = da;
		want.insert(want.end(), db.begin(), db.end());
		EXPECT_TRUE(std::vector<u8>(c->lp_buf, c->lp_buf + 150) == want);
		auto k = sim::soc_dma_counts();
		EXPECT_EQ(k.copies, dma ? 2u : 0u);
		EXPECT_EQ(k.callbacks, dma ? 1u : 0u);
		freechain(c);
		fn<void (*)()>("vrif_update_stats")();
		EXPECT_EQ(st[VRIF_STAT_COALESCE_FREE], (u32)VRIF_COALESCE_BUFFERS);
		kfree(a);
		kfree(b);
		mgr->close();
		mgr.reset();
		unload_pakvo();
		if (dma)
			sim::soc_dma_unplug();
	}
}

/* A packet keeps the mode it started with: one held on the engine when
 * the mode turns to the processor still completes from the engine; the
 * next one goes by the processor at once. */
TEST_F(CoalesceTest, AModeSwitchLeavesAStartedPacketOnTheEngine)
{
	up(true);
	sim::soc_dma_hold(true);
	auto a = payload(700, 1), b = payload(800, 2);
	ASSERT_EQ(send(a), 1);
	serve();
	EXPECT_TRUE(pkt->wire().empty());
	EXPECT_EQ(sim::write_file(kStatus, "0"), 1);
	ASSERT_EQ(send(b), 1);
	serve();
	auto wire = pkt->wire();
	ASSERT_EQ(wire.size(), 1u);
	expect_frame(wire[0], hdr, b);
	EXPECT_EQ(sim::soc_dma_counts().prepared, 3u);
	sim::soc_dma_hold(false);
	sim::run_pending();
	wire = pkt->wire();
	ASSERT_EQ(wire.size(), 2u);
	expect_frame(wire[1], hdr, a);
	EXPECT_EQ(sim::soc_dma_counts().callbacks, 1u);
	EXPECT_EQ(sim::soc_dma_counts().prepared, 3u);
}

/* Without a DMA controller there is no channel: the status reads 0; 1 can
 * be written and reads back, and packets still go by the processor. */
TEST_F(CoalesceTest, WithoutAChannelEveryCopyIsTheProcessors)
{
	up(false);
	EXPECT_EQ(*var<u8>("pakvo", "vrif_use_dma_to_coalesce"), 0u);
	EXPECT_EQ(status(), "0\n");
	EXPECT_EQ(sim::write_file(kStatus, "1"), 1);
	EXPECT_EQ(status(), "1\n");
	auto a = payload(1000, 9);
	ASSERT_EQ(send(a), 1);
	serve();
	auto wire = pkt->wire();
	ASSERT_EQ(wire.size(), 1u);
	expect_frame(wire[0], hdr, a);
}

/* The sysctl: a written value other than the old one sets the flag to
 * (value != 0), reads show the flag; unparsable text fails and changes
 * nothing; the trace lines follow vpkt_trace. */
TEST_F(CoalesceTest, TheStatusFileSetsTheModeAndTracesIt)
{
	up(true);
	ASSERT_EQ(sim::write_file("/proc/sys/vpktdrv/vpkt_trace_enable", "1"), 1);
	sim::log_clear();
	struct Step {
		const char *write;
		bool ok;
		const char *reads;
		u8 flag;
		const char *trace;
	};
	const Step steps[] = {
		{ "0", true, "0\n", 0, "VRIF: DMA Coalesce Status changed - value 0" },
		{ "0", true, "0\n", 0, "VRIF: DMA Coalesce Status no change - value 0" },
		{ "7", true, "1\n", 1, "VRIF: DMA Coalesce Status changed - value 7" },
		{ "1", true, "1\n", 1, "VRIF: DMA Coalesce Status no change - value 1" },
		{ "zero", false, "1\n", 1, "VRIF: DMA Coalesce Status no change - value 1" },
	};
	for (const Step &s : steps) {
		SCOPED_TRACE(s.write);
		sim::log_clear();
		long r = sim::write_file(kStatus, s.write);
		if (s.ok)
			EXPECT_EQ(r, (long)strlen(s.write));
		else
			EXPECT_LT(r, 0);
		EXPECT_TRUE(logged(s.trace)) << sim::dmesg();
		EXPECT_EQ(*var<u8>("pakvo", "vrif_use_dma_to_coalesce"), s.flag);
		EXPECT_EQ(status(), s.reads);
	}
	sim::log_clear();
	status();
	EXPECT_TRUE(logged("VRIF: DMA Coalesce Status - read : new value 1 old value 1"));
	EXPECT_TRUE(sim::write_file(kStatus, "0") == 1);
	EXPECT_TRUE(logged("VRIF: DMA Coalesce Status - write : new value 0 old value 1"));

	ASSERT_EQ(sim::write_file("/proc/sys/vpktdrv/vpkt_trace_enable", "0"), 1);
	sim::log_clear();
	EXPECT_EQ(sim::write_file(kStatus, "1"), 1);
	status();
	EXPECT_FALSE(logged("VRIF: DMA Coalesce Status"));
}

/* An empty pool: every buffer allocation at load failed, or the two that
 * were made are held by completions. The next packet for the ASIC is
 * dropped with the queue-empty line and counted as exhausted. */
TEST_F(CoalesceTest, AnExhaustedPoolDropsThePacket)
{
	for (unsigned spare : { 0u, 2u }) {
		SCOPED_TRACE(testing::Message() << spare << " buffers");
		sim::fail_alloc_size(sizeof(struct coalesce_buffer), sim::ALLOC_KMALLOC, spare);
		up(spare != 0);
		sim::fail_alloc_clear();
		EXPECT_EQ(st[VRIF_STAT_COALESCE_ENQUEUES], spare);
		u32 out = buffers_out();
		sim::soc_dma_hold(true);
		std::vector<std::vector<u8>> sent;
		for (unsigned i = 0; i <= spare; i++) {
			sent.push_back(payload(200 + i, (u8)i));
			ASSERT_EQ(send(sent.back()), 1);
		}
		serve();
		EXPECT_TRUE(logged("dequeue_coalesce_buffer() - queue empty"));
		EXPECT_TRUE(logged("coalesce_vrif_particle() - no free coalesce buffer !"));
		EXPECT_EQ(st[VRIF_STAT_COALESCE_EXHAUSTED], 1u);
		EXPECT_EQ(st[VRIF_STAT_COALESCE_DEQUEUES], spare + 1);
		EXPECT_EQ(st[VRIF_STAT_TX_DROPS], 1u);
		sim::soc_dma_hold(false);
		sim::run_pending();
		auto wire = pkt->wire();
		ASSERT_EQ(wire.size(), (size_t)spare);
		for (unsigned i = 0; i < spare; i++)
			expect_frame(wire[i], hdr, sent[i]);
		EXPECT_EQ(buffers_out(), out);
		mgr->close();
		mgr.reset();
		unload_pakvo();
		if (spare)
			sim::soc_dma_unplug();
	}
}

/* Unload with transfers still on the engine waits for them: they land,
 * their packets go out, nothing is freed twice or left behind; a reload
 * gets the channel back. */
TEST_F(CoalesceTest, UnloadWaitsForTheEngineAndAReloadGetsTheChannel)
{
	up(true);
	sim::soc_dma_hold(true);
	auto a = payload(1500, 1), b = payload(90, 2);
	ASSERT_EQ(send(a), 1);
	ASSERT_EQ(send(b), 1);
	serve();
	EXPECT_EQ(sim::soc_dma_outstanding(), 6u);
	mgr->close();
	mgr.reset();
	unload_pakvo();
	EXPECT_EQ(sim::soc_dma_outstanding(), 0u);
	EXPECT_EQ(sim::soc_dma_counts().callbacks, 2u);
	EXPECT_EQ(sim::soc_dma_clients(), 0);
	auto wire = pkt->wire();
	ASSERT_EQ(wire.size(), 2u);
	expect_frame(wire[0], hdr, a);
	expect_frame(wire[1], hdr, b);
	EXPECT_EQ(buffers_out(), 0u);
	sim::soc_dma_hold(false);

	ASSERT_EQ(load_pakvo(), 0);
	EXPECT_EQ(sim::soc_dma_clients(), 1);
	EXPECT_EQ(status(), "1\n");
}

/* vrif_stats after a known run: the four parts in order with their
 * values; a write is taken whole and changes nothing. */
TEST_F(CoalesceTest, TheStatsFileShowsTheLayer)
{
	up(false);
	auto a = payload(300, 1);
	ASSERT_EQ(send(a), 1);
	serve();
	ASSERT_EQ(pkt->wire().size(), 1u);
	std::string t = sim::cat(kStats);
	const char *const parts[] = {
		"VRIF Particle Pool stats:\n\tVRIF Particle size             = 512\n"
		"\tTotal number of VRIF particles = 16384\n",
		"\tNumber of dead VRIF particles  = 0\n\nVRIF QUORP Queue:\n"
		"\tquorp KALD queue - size       = 0\n\tquorp PTP  queue - size       = 0\n\n",
		"VRIF Ring: vrif_rx_to_vorn_mgr\n\thead = 0\n\ttail = 0\n\tsize = 512\n"
		"\tput_count = 0\n\tget_count = 0\n\n",
		"VRIF Ring: vrif_tx_to_vorn_mgr\n\thead = 1\n\ttail = 1\n\tsize = 2048\n"
		"\tput_count = 1\n\tget_count = 1\n\n",
		"VRIF Ring: vrif_rx_from_vorn_mgr\n\thead = 0\n",
		"VRIF Ring: vrif_tx_from_vorn_mgr\n\thead = 1\n\ttail = 1\n\tsize = 2048\n",
		"VRIF TX Stats:\n\tvrif packets from KALD    = 1\n\tvrif packets from PTP     = 0\n"
		"\tvrif packets from Linux   = 0\n\tvrif packets to Vorn      = 1\n"
		"\tvrif packets drop ZQD Err = 0\n\tvrif packets TX drops     = 0\n\n",
		"VRIF RX Stats:\n\tvrif packets from Vorn    = 0\n",
		"VRIF Misc Stats:\n\tvrif_packets_to_nm_drops  = 0\n\tVorn Mgr requested drops = 0\n"
		"\tVorn Mgr connected       = 2\n\n",
		"VRIF Coalesce stats:\n\tCoalesce buffer size              = 9280\n"
		"\tTotal number of coalesce buffers  = 8192\n",
		"\tNumber of free coalesce buffers   = 8192\n"
		"\tNumber of coalesce buff enqueues  = 8193\n"
		"\tNumber of coalesce buff dequeues  = 1\n"
		"\tNumber of coalesce buff exhausted = 0\n\n",
	};
	size_t at = 0;
	for (const char *p : parts) {
		size_t f = t.find(p, at);
		EXPECT_NE(f, std::string::npos) << p << "\n---\n" << t;
		if (f != std::string::npos)
			at = f;
	}
	EXPECT_EQ(t.substr(t.size() - 2), "\n\n");
	EXPECT_EQ(sim::write_file(kStats, "reset everything"), 16);
	EXPECT_EQ(sim::cat(kStats), t);
	sim::Stat si;
	ASSERT_EQ(sim::stat(kStats, &si), 0);
	EXPECT_EQ(si.mode & 0777, 0644u);
	ASSERT_EQ(sim::stat("/proc/sys/vrif", &si), 0);
	EXPECT_EQ(si.mode & 0777, 0555u);
}

/* The layer goes on without a file it could not make: the sysctl table,
 * the vrif directory or its vrif_stats file, each with its alert. */
TEST_F(CoalesceTest, FilesThatCannotBeMadeAreLeftOut)
{
	base();
	const std::string dir = "/sys/class/klif_rx/klif_rx/vrif";
	auto load = [&](const char *fn, int skip) {
		sim::log_clear();
		sim::vfs_fail(fn, -ENOMEM, skip);
		int r = load_pakvo();
		sim::vfs_fail_clear();
		return r;
	};
	// vpktdrv's table is registered first
	ASSERT_EQ(load("register_sysctl_table", 1), 0);
	EXPECT_TRUE(sim::log_contains("VRIF: register_sysctl_table failed"));
	EXPECT_FALSE(sim::exists(kStatus));
	EXPECT_TRUE(sim::exists(kStats));
	unload_pakvo();
	// the vrif directory: the first one made after /dev/klif_rx's node
	bool dir_seen = false;
	for (int skip = 0; skip < 16 && !dir_seen; skip++) {
		int r = load("kobject_create_and_add", skip);
		dir_seen = r == 0 && sim::exists("/dev/klif_rx") && !sim::exists(dir) &&
			   sim::exists(start_file());
		if (dir_seen) {
			EXPECT_TRUE(sim::log_contains("VPKT: Failed to create top kobject"));
			EXPECT_TRUE(sim::exists(kStatus));
		}
		if (r == 0)
			unload_pakvo();
	}
	EXPECT_TRUE(dir_seen);
	// vrif_stats: after vpktdrv's four files and asic0's 44
	int o = 0;
	for (; o < 16; o++) {
		int r = load("sysfs_create_file", o);
		bool first = sim::log_contains("VPKT: Failed to create vpkt asic start attribute");
		if (r == 0)
			unload_pakvo();
		if (first)
			break;
	}
	ASSERT_LT(o, 16);
	ASSERT_EQ(load("sysfs_create_file", o + 4 + 44), 0);
	EXPECT_TRUE(sim::log_contains("VPKT: Failed to create vrif_stats attribute (-12)"));
	EXPECT_FALSE(sim::exists(dir));
	EXPECT_TRUE(sim::exists(start_file()));
}

/* The manager serves from its own thread while the engine completes from
 * the pump: every packet arrives once and in order. */
TEST_F(CoalesceTest, TheEngineCompletesWhileTheManagerWritesFromItsThread)
{
	up(true);
	ASSERT_EQ(mgr->start(), 0);
	std::vector<std::vector<u8>> sent;
	for (int i = 0; i < 24; i++) {
		sent.push_back(payload(64 + 97 * (size_t)i, (u8)i));
		ASSERT_EQ(send(sent.back()), 1);
		sim::run_pending();
	}
	for (int i = 0; i < 50 && pkt->wire().size() < sent.size(); i++) {
		sim::settle();
		sim::run_pending();
	}
	mgr->stop();
	auto wire = pkt->wire();
	ASSERT_EQ(wire.size(), sent.size());
	for (size_t i = 0; i < sent.size(); i++)
		expect_frame(wire[i], hdr, sent[i]);
	EXPECT_EQ(sim::soc_dma_counts().callbacks, sent.size());
}

} // namespace

// quorp stand-in: its buffer pools as the packet driver sees them (gets,
// give-backs by exact address or by a pointer inside a buffer, refused
// double and foreign frees), the delivery of pulled packets and the
// header in front of a sent packet.
#include <gtest/gtest.h>

#include <sim/kernel.h>
#include <sim/mem.h>

#include "quorp.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <vector>

namespace {

/* What the fake driver's rx hook hands out next: data pointer, length,
 * flags (4 start, 2 end). */
struct Particle {
	u8 *buf;
	u32 len, flags;
};
std::vector<Particle> pending;

int fake_rx(u8 **buf, u32 *len, u32 *flags, u32 *qid, int)
{
	if (pending.empty())
		return 0;
	Particle p = pending.front();
	pending.erase(pending.begin());
	*buf = p.buf;
	*len = p.len;
	*flags = p.flags;
	*qid = 0;
	return 1;
}

/* What the fake driver's tx hook saw: the bytes of every particle. */
std::vector<std::vector<u8>> sent;
struct quorp_tx_hooks *tx_rec;

int fake_tx(struct quorp_pak *pak, u32, int)
{
	for (u32 i = 0; i < pak->count; i++) {
		u8 *b = (u8 *)quorp_pak_buf(pak->entry[i].buf);
		sent.emplace_back(b, b + pak->entry[i].len);
		tx_rec->freebuf(b, 0);
	}
	return 0;
}

class QuorpTest : public ::testing::Test {
public:
	sim::MemSnapshot snap;
	struct quorp_rx_hooks rx{};
	struct quorp_tx_hooks tx{};
	struct quorp_stats *qs = nullptr;
	bool loaded = false;

	void SetUp() override
	{
		pending.clear();
		sent.clear();
		/* what a first module load keeps for good is no leak of quorp's */
		static bool warm;
		if (!warm) {
			warm = true;
			ASSERT_EQ(sim::insmod("quorp"), 0);
			ASSERT_EQ(sim::rmmod("quorp"), 0);
		}
		snap = sim::mem_snapshot();
		ASSERT_EQ(sim::insmod("quorp"), 0);
		loaded = true;
		qs = (struct quorp_stats *)sim::module_symbol("quorp", "quorp_stats");
		ASSERT_NE(qs, nullptr);
		auto reg_rx = sim::module_fn<void (*)(struct quorp_rx_hooks *)>(
			"quorp", "quorp_register_ht_rx_pkt_handler");
		auto reg_tx = sim::module_fn<void (*)(struct quorp_tx_hooks *)>(
			"quorp", "quorp_register_ht_tx_pkt_handler");
		ASSERT_TRUE(reg_rx && reg_tx);
		rx.rx = fake_rx;
		reg_rx(&rx);
		tx.tx_pak = fake_tx;
		reg_tx(&tx);
		tx_rec = &tx;
		ASSERT_TRUE(rx.getbuf && rx.freebuf && rx.rx_indication && tx.freebuf);
		sim::log_clear();
	}
	void TearDown() override
	{
		if (loaded) {
			auto reg_rx = sim::module_fn<void (*)(struct quorp_rx_hooks *)>(
				"quorp", "quorp_register_ht_rx_pkt_handler");
			auto reg_tx = sim::module_fn<void (*)(struct quorp_tx_hooks *)>(
				"quorp", "quorp_register_ht_tx_pkt_handler");
			rx.rx = nullptr;
			reg_rx(&rx);
			tx.tx_pak = nullptr;
			reg_tx(&tx);
			EXPECT_EQ(sim::rmmod("quorp"), 0);
		}
		/* every buffer and record quorp made is gone with it */
		auto leaks = sim::mem_leaks_since(snap);
		EXPECT_TRUE(leaks.empty()) << sim::mem_describe(leaks);
	}
	u8 *get(u32 pool) { return (u8 *)rx.getbuf(QUORP_BUF_SIZE, pool); }
	u32 out()
	{
		u32 n = 0;
		for (int i = 0; i < QUORP_POOLS; i++)
			n += qs->buffers_out[i];
		return n;
	}
	int receive(int instance, std::vector<u8> &buf)
	{
		buf.assign(QUORP_MAX_PKT, 0);
		auto fn = sim::module_fn<int (*)(int, u8 *, u32)>("quorp", "quorp_receive");
		int n = fn(instance, buf.data(), (u32)buf.size());
		if (n >= 0)
			buf.resize((size_t)n);
		return n;
	}
};

TEST_F(QuorpTest, BuffersComeFromTheirPoolAndAreReusedOnlyWhenFree)
{
	/* many buffers in every pool: all distinct, each counted in its pool */
	const unsigned per_pool = 1200;
	std::vector<std::vector<u8 *>> bufs(QUORP_POOLS);
	std::set<u8 *> seen;
	for (u32 pool = 0; pool < QUORP_POOLS; pool++)
		for (unsigned i = 0; i < per_pool; i++) {
			u8 *b = get(pool);
			ASSERT_NE(b, nullptr);
			ASSERT_TRUE(seen.insert(b).second) << "a buffer handed out twice";
			bufs[pool].push_back(b);
		}
	for (int pool = 0; pool < QUORP_POOLS; pool++)
		EXPECT_EQ(qs->buffers_out[pool], per_pool);
	EXPECT_EQ(qs->gets, QUORP_POOLS * per_pool);
	EXPECT_EQ(rx.getbuf(QUORP_BUF_SIZE + 1, 0), nullptr) << "larger than a buffer";
	EXPECT_EQ(rx.getbuf(QUORP_BUF_SIZE, QUORP_POOLS), nullptr) << "no such pool";

	/* given back by their exact address, to their own pools */
	for (u32 pool = 0; pool < QUORP_POOLS; pool++)
		for (u8 *b : bufs[pool])
			rx.freebuf(b, pool);
	EXPECT_EQ(out(), 0u);
	EXPECT_EQ(qs->frees, QUORP_POOLS * per_pool);
	EXPECT_EQ(qs->double_frees + qs->foreign_frees + qs->wrong_pool_frees, 0u);

	/* a get reuses a free buffer of that pool, never one of another pool */
	u8 *again = get(3);
	ASSERT_NE(again, nullptr);
	EXPECT_TRUE(std::find(bufs[3].begin(), bufs[3].end(), again) != bufs[3].end());
	rx.freebuf(again, 3);
	EXPECT_EQ(out(), 0u);
}

TEST_F(QuorpTest, DoubleForeignAndWrongPoolFreesAreRefusedCountedAndLogged)
{
	u8 *a = get(0), *b = get(1);
	ASSERT_TRUE(a && b);
	u8 local[16];

	tx.freebuf(a, 0);
	tx.freebuf(a, 0);
	EXPECT_EQ(qs->double_frees, 1u);
	EXPECT_TRUE(sim::log_contains("freed twice"));
	/* refused: the buffer is free once, so two gets hand out two buffers */
	u8 *c = get(0), *d = get(0);
	EXPECT_NE(c, d);
	EXPECT_EQ(qs->buffers_out[0], 2u);

	struct Foreign {
		const char *what;
		void *p;
	} foreign[] = {
		{ "a pointer inside a buffer", b + 1 },
		{ "the byte behind a buffer", b + QUORP_BUF_SIZE },
		{ "memory quorp never handed out", local },
		{ "no pointer", nullptr },
	};
	u32 n = 0;
	for (auto &f : foreign) {
		tx.freebuf(f.p, 1);
		EXPECT_EQ(qs->foreign_frees, ++n) << f.what;
	}
	EXPECT_TRUE(sim::log_contains("quorp: foreign buffer"));
	EXPECT_EQ(qs->buffers_out[1], 1u) << "nothing given back by a foreign pointer";

	/* a receive buffer given back to another pool: counted, still freed */
	rx.freebuf(b, 2);
	EXPECT_EQ(qs->wrong_pool_frees, 1u);
	EXPECT_TRUE(sim::log_contains("of pool 1 given back to pool 2"));
	EXPECT_EQ(qs->buffers_out[1], 0u);
	/* the transmit free does not look at the pool */
	tx.freebuf(c, 4);
	rx.freebuf(d, 0);
	EXPECT_EQ(qs->wrong_pool_frees, 1u);
	EXPECT_EQ(out(), 0u);
	qs->double_frees = qs->foreign_frees = qs->wrong_pool_frees = 0;
}

TEST_F(QuorpTest, GetInjectionsFailTheRightGets)
{
	qs->gets_fail = 1;
	EXPECT_EQ(get(0), nullptr);
	qs->gets_fail = 0;
	qs->fail_gets_after = 2;
	u8 *a = get(0);
	EXPECT_NE(a, nullptr);
	EXPECT_EQ(get(0), nullptr) << "the second get fails";
	u8 *b = get(0);
	EXPECT_NE(b, nullptr) << "once";
	EXPECT_EQ(qs->get_failures, 2u);
	rx.freebuf(a, 0);
	rx.freebuf(b, 0);
}

TEST_F(QuorpTest, IndicationPullsPacketsGivesTheirBuffersBackAndDelivers)
{
	/* a packet of two particles whose data starts inside its buffers (the
	 * driver's header before it), then a one-particle packet */
	u8 *p0 = get(0), *p1 = get(0), *p2 = get(0);
	ASSERT_TRUE(p0 && p1 && p2);
	for (u32 i = 0; i < QUORP_BUF_SIZE; i++) {
		p0[i] = (u8)i;
		p1[i] = (u8)(i + 100);
		p2[i] = (u8)(i + 200);
	}
	pending = { { p0 + 48, 464, 4 }, { p1, 100, 2 }, { p2 + 511, 1, 4 | 2 } };
	rx.rx_indication(3);
	EXPECT_EQ(out(), 0u) << "every pulled buffer is quorp's again";
	EXPECT_EQ(qs->foreign_frees, 0u);
	EXPECT_EQ(qs->delivered[3], 2u);

	std::vector<u8> want(p0 + 48, p0 + QUORP_BUF_SIZE), got;
	want.insert(want.end(), p1, p1 + 100);
	ASSERT_EQ(receive(3, got), 564);
	EXPECT_EQ(got, want);
	ASSERT_EQ(receive(3, got), 1);
	EXPECT_EQ(got[0], (u8)(511 + 200));
	EXPECT_EQ(receive(3, got), -1) << "nothing more for that instance";

	/* a particle without a start is a broken packet; held indications
	 * pull nothing */
	u8 *q = get(0);
	pending = { { q, 10, 0 } };
	rx.rx_indication(0);
	EXPECT_EQ(qs->broken_packets, 1u);
	EXPECT_EQ(receive(0, got), -1);
	qs->hold_rx = 1;
	u8 *r = get(0);
	pending = { { r, 10, 4 | 2 } };
	rx.rx_indication(0);
	EXPECT_EQ(pending.size(), 1u);
	EXPECT_EQ(qs->buffers_out[0], 1u);
	qs->hold_rx = 0;
	rx.rx_indication(0);
	EXPECT_EQ(receive(0, got), 10);
	EXPECT_EQ(out(), 0u);
}

TEST_F(QuorpTest, TrimFreesCachedRecordsAndHalfPacketsOnly)
{
	auto trim = sim::module_fn<int (*)(void)>("quorp", "quorp_trim");
	ASSERT_NE(trim, nullptr);
	/* the buffers exist before, so only packet records are made below */
	u8 *a = get(0), *b = get(0), *c = get(0);
	ASSERT_TRUE(a && b && c);
	sim::MemSnapshot before = sim::mem_snapshot();
	/* a packet received (its record cached), a packet delivered and not
	 * yet received, a packet started and never ended */
	std::vector<u8> got;
	pending = { { a, 7, 4 | 2 } };
	rx.rx_indication(0);
	pending = { { b, 5, 4 | 2 } };
	rx.rx_indication(2);
	pending = { { c, 10, 4 } };
	rx.rx_indication(1);
	ASSERT_EQ(receive(0, got), 7);
	ASSERT_EQ(out(), 0u);

	/* the cached record and the half packet go, the delivered one stays */
	EXPECT_EQ(trim(), 2);
	auto live = sim::mem_leaks_since(before);
	EXPECT_EQ(live.size(), 1u) << sim::mem_describe(live);
	EXPECT_EQ(receive(2, got), 5);
	/* an end without its start is now a broken packet */
	pending = { { get(0), 3, 2 } };
	rx.rx_indication(1);
	EXPECT_EQ(qs->broken_packets, 1u);
	EXPECT_EQ(receive(1, got), -1);

	EXPECT_EQ(trim(), 1);
	live = sim::mem_leaks_since(before);
	EXPECT_TRUE(live.empty()) << sim::mem_describe(live);
	/* records are made again after a trim */
	pending = { { get(0), 4, 4 | 2 } };
	rx.rx_indication(3);
	EXPECT_EQ(receive(3, got), 4);
	EXPECT_EQ(out(), 0u);
}

TEST_F(QuorpTest, SendPutsTheHeaderInFrontAcrossBuffers)
{
	/* a packet whose header and data span three buffers */
	std::vector<u8> data(1100);
	for (size_t i = 0; i < data.size(); i++)
		data[i] = (u8)(i * 3 + 1);
	ASSERT_EQ(sim::module_fn<int (*)(int, u32, const u8 *, u32)>("quorp", "quorp_send")(
			  2, 4, data.data(), (u32)data.size()),
		  0);
	ASSERT_EQ(sent.size(), 3u);
	EXPECT_EQ(sent[0].size(), 512u);
	EXPECT_EQ(sent[1].size(), 512u);
	EXPECT_EQ(sent[2].size(), 1116u - 1024u);
	std::vector<u8> all;
	for (auto &s : sent)
		all.insert(all.end(), s.begin(), s.end());
	const u8 head[QUORP_QRH_LEN] = { 0x51, 2, 0, 0, 0, 0, 1100 >> 8, 1100 & 0xFF, 1116 >> 8,
					 1116 & 0xFF };
	EXPECT_EQ(memcmp(all.data(), head, QUORP_QRH_LEN), 0);
	EXPECT_EQ(std::vector<u8>(all.begin() + QUORP_QRH_LEN, all.end()), data);
	EXPECT_EQ(qs->sent, 1u);
	EXPECT_EQ(out(), 0u);
}

} // namespace

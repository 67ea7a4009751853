// pakvo: the manager rings and the particle queues of the buffer layer.
#include "pakvo_fixture.h"

using namespace pakvo_test;

namespace {

using GetRxFn = struct vrif_particle *(*)(u32, u32);
using PutFn = int (*)(struct vrif_particle *, vrif_ring_cb, u32, u32, struct vrif_ring *);
using GetFn = int (*)(struct vrif_ring_slot *, struct vrif_ring *);
using InitFn = void (*)(struct vrif_ring *, const char *, u32);
using EnqFn = void (*)(struct vrif_particle *, struct vrif_particle **);
using DeqFn = struct vrif_particle *(*)(struct vrif_particle **);
using SizeFn = u32 (*)(struct vrif_particle *);

// Does nothing when called; it gives put a non-null callback and get an address to compare.
void cb(struct vrif_particle *, u32) {}

class RingTest : public PakvoTest {
public:
	PutFn put = nullptr;
	GetFn get = nullptr;
	void SetUp() override
	{
		PakvoTest::SetUp();
		start();
		// The lookups need pakvo loaded, so they follow start(); the pointers are good only until
		// unload_pakvo().
		put = fn<PutFn>("vrif_ring_put");
		get = fn<GetFn>("vrif_ring_get");
	}
	struct vrif_ring *ring(const char *name) { return var<struct vrif_ring>("pakvo", name); }
	// Takes n particles of queue q, linked through next, each with one quorp buffer. The caller
	// gives them back with free_rx_buf or leaves them on a ring for the unload.
	struct vrif_particle *chain(u32 n, u32 q = 0) { return rxh()->get_rx_buf(n, q); }
};

TEST_F(RingTest, RingsHoldOneLessThanTheirSizeInOrder)
{
	const struct { const char *name; u32 size; } rings[] = {
		{ "vrif_rx_to_vorn_mgr", 512 }, { "vrif_rx_from_vorn_mgr", 512 },
		{ "vrif_tx_to_vorn_mgr", 2048 }, { "vrif_tx_from_vorn_mgr", 2048 },
	};
	for (auto &rc : rings) {
		struct vrif_ring *r = ring(rc.name);
		ASSERT_NE(r, nullptr);
		EXPECT_STREQ(r->name, rc.name);
		EXPECT_EQ(r->size, rc.size);
		struct vrif_particle *p = chain(1);
		ASSERT_NE(p, nullptr);
		u32 stored = 0;
		// One particle can fill every slot because put takes no reference; msgsrc carries the
		// running number that shows the order. With 512 slots, puts 0 to 510 succeed and put 511
		// returns 0.
		while (put(p, cb, stored, VRIF_TYPE_ASIC, r))
			stored++;
		EXPECT_EQ(stored, rc.size - 1) << rc.name;
		EXPECT_EQ(r->put_count, rc.size - 1);
		struct vrif_ring_slot s;
		for (u32 i = 0; i < stored; i++) {
			ASSERT_EQ(get(&s, r), 1);
			ASSERT_EQ(s.msgsrc, i);
			EXPECT_EQ(s.chain, p);
			EXPECT_EQ(s.callback, &cb);
		}
		EXPECT_EQ(get(&s, r), 0);
		// The failed get on the empty ring is not counted.
		EXPECT_EQ(r->get_count, rc.size - 1);
		// taken slots are reset to the free value
		EXPECT_EQ(r->slot[0].chain, nullptr);
		EXPECT_EQ(r->slot[0].msgsrc, 7u);
		EXPECT_EQ(r->slot[0].type, 0u);
		// wrapping keeps working
		EXPECT_EQ(put(p, cb, 99, VRIF_TYPE_QUORP, r), 1);
		ASSERT_EQ(get(&s, r), 1);
		EXPECT_EQ(s.msgsrc, 99u);
		EXPECT_EQ(s.type, 2u);
		// However often the particle went through the ring, it still has its one reference and is
		// freed once.
		rxh()->free_rx_buf(p, 0);
	}
	struct vrif_ring *r = ring("vrif_rx_to_vorn_mgr");
	struct vrif_particle *p = chain(1);
	// A refused put leaves the particle with the caller, which is why p is freed by hand below.
	EXPECT_EQ(put(nullptr, cb, 1, 1, r), 0);
	EXPECT_EQ(put(p, nullptr, 1, 1, r), 0);
	EXPECT_EQ(put(p, cb, 1, 1, nullptr), 0);
	rxh()->free_rx_buf(p, 0);
}

TEST_F(RingTest, SizesThatAreNoPowerOfTwoBecome2048)
{
	auto init = fn<InitFn>("vrif_ring_init");
	struct vrif_ring *r = ring("vrif_rx_from_vorn_mgr");
	// 4096 is a power of two and still becomes 2048, so the fallback is wider than the test's name
	// says.
	for (u32 size : { 0u, 3u, 4096u, 1000u }) {
		init(r, "t", size);
		EXPECT_EQ(r->size, 2048u) << size;
	}
	// Puts the ring's own name and size back before the unload; the ring is empty, so no chain is
	// lost.
	init(r, "vrif_rx_from_vorn_mgr", 512);
	EXPECT_EQ(r->size, 512u);
}

TEST_F(RingTest, UnloadGivesBackEveryBufferLeftOnTheRings)
{
	u32 out = buffers_out();
	// From here the rings own the chains: 3 + 2 + 1 particles make the 6 extra buffers counted
	// below.
	ASSERT_NE(put(chain(3, 21), cb, 1, 1, ring("vrif_rx_to_vorn_mgr")), 0);
	ASSERT_NE(put(chain(2, 31), cb, 1, 1, ring("vrif_rx_from_vorn_mgr")), 0);
	ASSERT_NE(put(chain(1, 5), cb, 0, 2, ring("vrif_tx_to_vorn_mgr")), 0);
	EXPECT_EQ(buffers_out(), out + 6);
	// Unloading here rather than in TearDown lets the count be read while quorp is still loaded.
	// It drops to 0, not to out, because pakvo also returns the buffers it held before the test.
	unload_pakvo();
	EXPECT_EQ(buffers_out(), 0u);  // the fixture checks every pool is back
}

TEST_F(RingTest, ParticleQueuesPushPopAppendAndCount)
{
	auto enq = fn<EnqFn>("enqueue_vrif_particle");
	auto enq_last = fn<EnqFn>("enqueue_vrif_particle_last");
	auto deq = fn<DeqFn>("dequeue_vrif_particle");
	auto size = fn<SizeFn>("vrif_particle_queue_size");
	// These live on the stack and have no buffers, so they may only be linked and unlinked, never
	// freed.
	struct vrif_particle a = {}, b = {}, c = {}, d = {};
	struct vrif_particle *head = nullptr;
	EXPECT_EQ(deq(&head), nullptr);
	enq(&a, &head);
	enq(&b, &head);  // b a
	c.next = &d;
	// Appending links the whole chain that starts at c, so d comes along and the size is 4.
	enq_last(&c, &head);  // b a c d
	EXPECT_EQ(size(head), 4u);
	EXPECT_EQ(size(nullptr), 0u);
	struct vrif_particle *want[] = { &b, &a, &c, &d };
	for (auto *w : want) {
		struct vrif_particle *p = deq(&head);
		EXPECT_EQ(p, w);
		// A popped particle is cut from the queue, so freeing it as a chain would not take the
		// rest along.
		EXPECT_EQ(p->next, nullptr);
	}
	EXPECT_EQ(head, nullptr);
}

} // namespace

namespace {

TEST_F(RingTest, ReferencesDoubleFreesAndStrayDataPointers)
{
	u32 *st = var<u32>("pakvo", "vrif_stats");
	// st[6] rises with each buffer taken and st[5] with each one given back; st[4] counts the free
	// of a particle that is already free.
	u32 gets = st[6], frees = st[5];
	struct vrif_particle *c = chain(3, 21);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(st[6], gets + 3);
	struct vrif_particle *second = c->next;
	second->ref_count++;  // a second holder of the middle particle
	u32 out = buffers_out();
	// The walk passes over the shared particle: the first and third are freed, the middle one only
	// drops from 2 references to 1.
	rxh()->free_rx_buf(c, 21);
	EXPECT_EQ(st[5], frees + 2);
	EXPECT_EQ(buffers_out(), out - 2);
	EXPECT_EQ(second->ref_count, 1u);
	// the first particle is free now: a chain starting there stops at once
	rxh()->free_rx_buf(c, 21);
	EXPECT_EQ(st[4], 1u);
	// Had the walk gone on, the middle particle would have lost its last reference here.
	EXPECT_EQ(second->ref_count, 1u);
	rxh()->free_rx_buf(second, 21);
	EXPECT_EQ(buffers_out(), out - 3);

	// a data pointer outside its buffer parks the record, keeps the buffer
	struct vrif_particle *p = chain(1, 0);
	ASSERT_NE(p, nullptr);
	// Saved before the free, since the test has to return this buffer itself.
	void *handle = p->handle;
	p->lp_buf = (u8 *)handle + 512;
	out = buffers_out();
	frees = st[5];
	rxh()->free_rx_buf(p, 0);
	EXPECT_EQ(buffers_out(), out);
	EXPECT_EQ(st[5], frees);
	EXPECT_EQ(p->ref_count, 0u);
	// give it back by hand so quorp's pools balance
	var<struct quorp_rx_hooks>("pakvo", "quorp_rx")->freebuf(handle, 0);
}

} // namespace

// Arena allocator: layout, allocation steps, growth, marks, reset, destroy,
// and the fatal paths (bad handle, foreign pointer, corrupted block list).
#include <gtest/gtest.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "quarn.h"
#include "zelmot_sim.h"

namespace {

// Drives the arena allocator through its public calls, then reads the handle and block records
// directly to see where the pointers landed. The fixture's arenas draw their memory from a
// counting source, so growth, refusal and release show in its records as well as in return values.
// Error texts are read back from the trace simulator, which is cleared before a test starts. Fatal
// paths run in the child process of a death test, so the parent's arena stays intact and is
// destroyed normally afterwards.
const size_t kAlign = sizeof(void *);
// Bytes the first block loses before any allocation: control block, then block header. On the
// 32-bit board that is 172 + 24 = 196, so an aligned 4096-byte block has 3900 left.
const size_t kOverhead = sizeof(quarn_handle) + sizeof(quarn_block);

// Memory source for the allocators under test: counts what is live, can be
// told to fail, hands out memory at a chosen offset from malloc's alignment
// and fills it with a pattern so zero-filling shows.
struct Source {
	std::map<void *, void *> live;   // returned pointer -> malloc base
	std::vector<size_t> alloc_sizes;
	std::vector<void *> freed;       // in order of free_fn calls
	// Added to malloc's result; 1 gives an address off any pointer boundary. It must not exceed
	// the 16 spare bytes that alloc requests, or the block would run past the malloc area.
	size_t misalign = 0;
	// Negative means no limit, 0 refuses further calls, and a positive count drops by one per
	// success until it reaches 0.
	int fail_after = -1;             // allocations that still succeed
	int allocs = 0;

	// Called by the allocator with the Source as ctx. The allocator sees the shifted pointer,
	// while the map keeps the malloc base, because free accepts nothing but the base.
	static void *alloc(void *ctx, size_t size)
	{
		Source *s = static_cast<Source *>(ctx);
		if (s->fail_after == 0)
			return nullptr;
		if (s->fail_after > 0)
			s->fail_after--;
		char *base = static_cast<char *>(malloc(size + 16));
		memset(base, 0xAA, size + 16);
		void *p = base + s->misalign;
		s->live[p] = base;
		s->alloc_sizes.push_back(size);
		s->allocs++;
		return p;
	}
	// On an unknown pointer the ASSERT records a failure and returns from here, so that pointer is
	// neither freed nor logged in freed.
	static void release(void *ctx, void *p)
	{
		Source *s = static_cast<Source *>(ctx);
		auto it = s->live.find(p);
		ASSERT_NE(it, s->live.end()) << "free_fn of a pointer alloc_fn did not return";
		s->freed.push_back(p);
		free(it->second);
		s->live.erase(it);
	}
	// Gives back whatever is still live when a test stops early on a failed ASSERT, before it
	// reaches quarn_destroy.
	~Source()
	{
		for (auto &e : live)
			free(e.second);
	}
};

// Returns the texts traced at exactly this level, in the order the simulator holds them. Tests
// pass 0x300, the value of QUARN_TRACE_ERR, which is private to quarn.cpp. Comparing the result
// with a one-element vector also proves that no second error was traced.
std::vector<std::string> quarn_traces(uint32_t level)
{
	std::vector<std::string> out;
	for (auto &r : zelmot_sim_records("quarn"))
		if (r.level == level)
			out.push_back(r.text);
	return out;
}

class Quarn : public ::testing::Test {
protected:
	void SetUp() override { zelmot_sim_clear(); }
	// The fixture has no TearDown that destroys arenas, so a test must destroy what it makes here
	// if it wants to check that src ends up empty.
	quarn_handle *make(uint32_t flags, uint32_t init_size, uint32_t grow_by = 0,
			   const char *name = "t")
	{
		return quarn_init(name, flags, &src, Source::alloc, Source::release, init_size, grow_by);
	}
	Source src;
};

// Repeats the library's rounding so that expected addresses do not depend on the code under test.
// It needs kAlign to be a power of two: with 4, a value of 5 becomes (5 + 3) & ~3 = 8.
uintptr_t align_up(uintptr_t v)
{
	return (v + kAlign - 1) & ~(kAlign - 1);
}

TEST_F(Quarn, RecordSizesOfTheBoard)
{
	if (sizeof(void *) != 4)
		GTEST_SKIP() << "exact sizes are those of the 32-bit board";
	// With 4-byte pointers: magic 4, list head 8, name 64, three sizes and flags 12, two callbacks
	// and ctx 12, current 4, depth 4, and eight marks of 8 bytes make 172.
	EXPECT_EQ(sizeof(quarn_handle), 172u);
	EXPECT_EQ(sizeof(quarn_block), 24u);
	EXPECT_EQ(sizeof(quarn_mark), 8u);
	EXPECT_EQ(offsetof(quarn_handle, name), 12u);
	EXPECT_EQ(offsetof(quarn_handle, current), 100u);
	EXPECT_EQ(offsetof(quarn_handle, marks), 108u);
	EXPECT_EQ(offsetof(quarn_block, raw), 8u);
	EXPECT_EQ(offsetof(quarn_block, end), 20u);
}

TEST_F(Quarn, InitRejectsBadArguments)
{
	// A false alloc or free passes a null callback. The "small" case gives exactly kOverhead
	// bytes: both headers fit, but quarn_init also wants at least one byte after them.
	struct Case {
		const char *name;
		bool alloc, free;
		uint32_t flags, init_size, grow_by;
		const char *trace;
	} cases[] = {
		{nullptr, true, true, 0, 4096, 0, " invalid name, alloc_fn, free_fn, init_size"},
		{"a", false, true, 0, 4096, 0, " invalid name, alloc_fn, free_fn, init_size"},
		{"a", true, false, 0, 4096, 0, " invalid name, alloc_fn, free_fn, init_size"},
		{"a", true, true, 0, 0, 0, " invalid name, alloc_fn, free_fn, init_size"},
		{"g0", true, true, QUARN_FLAG_GROW, 4096, 0, " quarn g0, invalid flag and grow_by"},
		// Too small to hold even the header of a further block.
		{"g8", true, true, QUARN_FLAG_GROW, 4096, 8, " quarn g8, invalid flag and grow_by"},
		{"small", true, true, 0, (uint32_t)kOverhead, 0, " quarn small, invalid init_size"},
		{"tiny", true, true, 0, 8, 0, " quarn tiny, invalid init_size"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.trace);
		zelmot_sim_clear();
		quarn_handle *h = quarn_init(c.name, c.flags, &src, c.alloc ? Source::alloc : nullptr,
					     c.free ? Source::release : nullptr, c.init_size, c.grow_by);
		EXPECT_EQ(h, nullptr);
		// One trace per case: quarn_init returns at the first check that fails.
		EXPECT_EQ(quarn_traces(0x300), std::vector<std::string>{c.trace});
		// A first allocation that turned out too small is given back.
		EXPECT_TRUE(src.live.empty());
	}
	// Without the grow flag grow_by is not looked at.
	quarn_handle *h = make(0, 4096, 0);
	ASSERT_NE(h, nullptr);
	quarn_destroy(h);
}

TEST_F(Quarn, InitFailsWhenTheSourceFails)
{
	src.fail_after = 0;
	EXPECT_EQ(make(0, 4096, 0, "nomem"), nullptr);
	EXPECT_EQ(quarn_traces(0x300),
		  std::vector<std::string>{" quarn nomem, failed to allocate 1st control block"});
}

TEST_F(Quarn, InitSizeBoundaryCountsTheAlignmentPad)
{
	src.misalign = 1;
	// An address one past a boundary is rounded up by kAlign - 1: 3 bytes with 4-byte pointers, 7
	// with 8-byte ones. Those bytes come out of init_size.
	size_t pad = kAlign - 1;
	EXPECT_EQ(make(0, (uint32_t)(pad + kOverhead)), nullptr);
	quarn_handle *h = make(0, (uint32_t)(pad + kOverhead + 1));
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(quarn_malloc(h, 1), nullptr);  // one byte left, allocations take kAlign
	quarn_destroy(h);
	EXPECT_TRUE(src.live.empty());
}

TEST_F(Quarn, InitLaysOutControlBlockAndFirstBlock)
{
	src.misalign = 1;
	// Longer than the name field: 63 characters are kept and the last byte of the 64 holds the
	// NUL.
	std::string longname(100, 'n');
	quarn_handle *h = make(QUARN_FLAG_GROW, 4096, 1024, longname.c_str());
	ASSERT_NE(h, nullptr);
	ASSERT_EQ(src.live.size(), 1u);
	char *raw = static_cast<char *>(src.live.begin()->first);
	EXPECT_EQ((uintptr_t)h, align_up((uintptr_t)raw));
	EXPECT_EQ(h->magic, QUARN_MAGIC);
	EXPECT_EQ(std::string(h->name), std::string(63, 'n'));
	EXPECT_EQ(h->init_size, 4096u);
	EXPECT_EQ(h->grow_by, 1024u);
	EXPECT_EQ(h->depth, 0u);

	quarn_block *first = TAILQ_FIRST(&h->blocks);
	EXPECT_EQ((char *)first, (char *)h + sizeof(quarn_handle));
	EXPECT_EQ(h->current, first);
	EXPECT_EQ(first->raw, raw);
	EXPECT_EQ(first->start, (char *)h + kOverhead);
	EXPECT_EQ(first->free, first->start);
	// The end is measured from the raw pointer, not from the aligned handle, so the pad shortens
	// the usable space instead of pushing the end past the allocation.
	EXPECT_EQ(first->end, raw + 4096);
	EXPECT_EQ(TAILQ_NEXT(first, list_entry), nullptr);
	EXPECT_EQ(quarn_check_readiness(h), 1);
	EXPECT_EQ(quarn_get_used_mem(h), 0u);
	quarn_destroy(h);
}

TEST_F(Quarn, FixedArenaFillsUpThenRefuses)
{
	quarn_handle *h = make(0, 4096);
	ASSERT_NE(h, nullptr);
	const size_t usable = 4096 - kOverhead;   // 3900 on the board
	char *prev = nullptr;
	size_t count = 0;
	while (char *p = static_cast<char *>(quarn_malloc(h, 1))) {
		EXPECT_EQ((uintptr_t)p % kAlign, 0u);
		if (prev) {
			ASSERT_EQ(p, prev + kAlign);
		}
		prev = p;
		count++;
		// Stops the loop if the allocator should fail to refuse: there cannot be more allocations
		// than usable bytes.
		ASSERT_LE(count, usable);
	}
	// One-byte requests take kAlign bytes apiece, so the board gets 3900 / 4 = 975 of them.
	EXPECT_EQ(count, usable / kAlign);
	EXPECT_EQ(quarn_get_used_mem(h), (uint32_t)(usable / kAlign * kAlign));
	if (sizeof(void *) == 4) {
		EXPECT_EQ(quarn_get_used_mem(h), 3900u);
	}
	EXPECT_EQ(src.allocs, 1);  // no growth without the flag
	EXPECT_EQ(quarn_malloc(h, 1), nullptr);
	EXPECT_EQ(quarn_check_readiness(h), 0);
	quarn_destroy(h);
}

TEST_F(Quarn, HugeRequestsDoNotWrapAround)
{
	quarn_handle *h = make(QUARN_FLAG_GROW, 4096, 1024);
	ASSERT_NE(h, nullptr);
	// Rounding SIZE_MAX up would wrap to 0, so the length must be compared with the room first.
	// The last value is already a multiple of kAlign and tests the comparison alone. All three
	// calls still add a 1024-byte block before failing, and destroy has to return those too.
	for (size_t len : {SIZE_MAX, SIZE_MAX - 1, SIZE_MAX - kAlign + 1}) {
		EXPECT_EQ(quarn_malloc(h, len), nullptr);
	}
	quarn_destroy(h);
	EXPECT_TRUE(src.live.empty());
}

TEST_F(Quarn, ZeroFillCoversTheRequestedLength)
{
	quarn_handle *z = make(QUARN_FLAG_ZERO, 4096);
	quarn_handle *plain = make(0, 4096);
	ASSERT_NE(z, nullptr);
	ASSERT_NE(plain, nullptr);

	// Five bytes round up to eight with 4-byte and 8-byte pointers alike, so the checks below hold
	// on both.
	unsigned char *p = static_cast<unsigned char *>(quarn_malloc(z, 5));
	ASSERT_NE(p, nullptr);
	for (int i = 0; i < 5; i++)
		EXPECT_EQ(p[i], 0) << i;
	for (int i = 5; i < 8; i++)
		EXPECT_EQ(p[i], 0xAA) << i;   // the rounding is not zeroed
	EXPECT_EQ(TAILQ_FIRST(&z->blocks)->free, (char *)p + 8);

	unsigned char *q = static_cast<unsigned char *>(quarn_malloc(plain, 5));
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(q[0], 0xAA);
	quarn_destroy(z);
	quarn_destroy(plain);
}

TEST_F(Quarn, GrowthTakesBlocksOfGrowBy)
{
	quarn_handle *h = make(QUARN_FLAG_GROW, 512, 1024, "g");
	ASSERT_NE(h, nullptr);
	quarn_block *first = TAILQ_FIRST(&h->blocks);
	// The source hands out an aligned block here, so the room is a multiple of kAlign and one
	// request can use it up exactly.
	size_t room = (size_t)(first->end - first->free);
	ASSERT_NE(quarn_malloc(h, room), nullptr);
	EXPECT_EQ(src.allocs, 1);

	// Does not fit the current block and not one grow_by block either: a new
	// empty block becomes current and the request fails.
	EXPECT_EQ(quarn_malloc(h, 2000), nullptr);
	ASSERT_EQ(src.allocs, 2);
	EXPECT_EQ(src.alloc_sizes[1], 1024u);
	quarn_block *second = TAILQ_NEXT(first, list_entry);
	ASSERT_NE(second, nullptr);
	EXPECT_EQ(h->current, second);
	EXPECT_EQ(second->free, second->start);
	EXPECT_EQ((uintptr_t)second, align_up((uintptr_t)second->raw));
	EXPECT_EQ(second->start, (char *)second + sizeof(quarn_block));
	EXPECT_EQ(second->end, (char *)second->raw + 1024);

	char *p = static_cast<char *>(quarn_malloc(h, 100));
	EXPECT_EQ(p, second->start);
	EXPECT_EQ(quarn_get_used_mem(h), (uint32_t)(room + align_up(100)));

	// A request that fits a fresh block is served from a third one.
	size_t big = (size_t)(second->end - second->start);
	// The size of a whole empty block cannot fit here, because the second block already has 100
	// bytes in use.
	char *q = static_cast<char *>(quarn_malloc(h, big));
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(src.allocs, 3);
	EXPECT_EQ(q, TAILQ_NEXT(second, list_entry)->start);

	// A failing source makes growth fail with a trace.
	src.fail_after = 0;
	// The third block is full and has no successor, so even 16 bytes must come from the source.
	EXPECT_EQ(quarn_malloc(h, 16), nullptr);
	EXPECT_EQ(quarn_traces(0x300), std::vector<std::string>{" quarn g, failed to grow 1024 bytes"});
	src.fail_after = -1;
	quarn_destroy(h);
	EXPECT_TRUE(src.live.empty());
}

TEST_F(Quarn, PushPopRollsBack)
{
	quarn_handle *h = make(0, 4096);
	ASSERT_NE(h, nullptr);
	quarn_malloc(h, 10);
	uint32_t before = quarn_get_used_mem(h);
	char *free_before = h->current->free;
	quarn_push(h);
	EXPECT_EQ(h->depth, 1u);
	// Two conditions fail here: bytes are in use and a mark is open. Readiness needs both cleared.
	EXPECT_EQ(quarn_check_readiness(h), 0);
	char *a = static_cast<char *>(quarn_malloc(h, 7));
	quarn_malloc(h, 30);
	quarn_malloc(h, 1);
	EXPECT_GT(quarn_get_used_mem(h), before);
	quarn_pop(h);
	EXPECT_EQ(quarn_get_used_mem(h), before);
	EXPECT_EQ(h->current->free, free_before);
	EXPECT_EQ(quarn_malloc(h, 4), a);   // the rolled-back bytes are handed out again
	quarn_destroy(h);
}

TEST_F(Quarn, PopAcrossBlocksReusesTheBlockLeftBehind)
{
	quarn_handle *h = make(QUARN_FLAG_GROW, 512, 1024);
	ASSERT_NE(h, nullptr);
	quarn_block *first = TAILQ_FIRST(&h->blocks);
	quarn_malloc(h, 16);
	uint32_t before = quarn_get_used_mem(h);
	quarn_push(h);
	ASSERT_NE(quarn_malloc(h, (size_t)(first->end - first->free)), nullptr);
	ASSERT_NE(quarn_malloc(h, 200), nullptr);   // grows
	quarn_block *second = TAILQ_NEXT(first, list_entry);
	ASSERT_NE(second, nullptr);
	// Restores current and the first block's free pointer from the mark; the second block stays
	// linked and untouched.
	quarn_pop(h);
	EXPECT_EQ(h->current, first);
	// The second block still holds its 200 bytes, but they are not in use.
	EXPECT_EQ(second->free, second->start + align_up(200));
	// The count stops at the current block, so the stale free pointer of the second one does not
	// add to it.
	EXPECT_EQ(quarn_get_used_mem(h), before);

	// Filling the first block again moves into the second one, rewound,
	// without asking the source for memory.
	ASSERT_NE(quarn_malloc(h, (size_t)(first->end - first->free)), nullptr);
	char *p = static_cast<char *>(quarn_malloc(h, 8));
	EXPECT_EQ(p, second->start);
	EXPECT_EQ(h->current, second);
	EXPECT_EQ(src.allocs, 2);

	// When the block left behind cannot hold the request, the move and the
	// rewind stay and the request fails.
	quarn_reset(h);
	quarn_push(h);
	ASSERT_NE(quarn_malloc(h, (size_t)(first->end - first->free)), nullptr);
	ASSERT_NE(quarn_malloc(h, 200), nullptr);
	// The reset released the earlier second block, so the old pointer is stale and must be read
	// again from the list.
	second = TAILQ_NEXT(first, list_entry);
	ASSERT_NE(second, nullptr);
	quarn_pop(h);
	int allocs = src.allocs;
	// A block that follows the current one is tried once and ends the call either way. Its 1024
	// bytes cannot hold 2000, and the allocator does not go on to ask the source.
	EXPECT_EQ(quarn_malloc(h, 2000), nullptr);
	EXPECT_EQ(h->current, second);
	EXPECT_EQ(second->free, second->start);
	EXPECT_EQ(src.allocs, allocs);
	quarn_destroy(h);
	EXPECT_TRUE(src.live.empty());
}

TEST_F(Quarn, MarkStackOverflowAndUnderflowAreTraced)
{
	quarn_handle *h = make(0, 4096, 0, "p");
	ASSERT_NE(h, nullptr);
	quarn_pop(h);
	EXPECT_EQ(quarn_traces(0x300), std::vector<std::string>{" quarn(p) pop underflow"});
	EXPECT_EQ(h->depth, 0u);

	// Allocating before the push gives the marks different positions: the mark at index i is taken
	// with i + 1 allocations in use.
	for (int i = 0; i < 8; i++) {
		quarn_malloc(h, 4);
		quarn_push(h);
	}
	EXPECT_EQ(h->depth, 8u);
	quarn_mark saved[QUARN_MAX_MARKS];
	memcpy(saved, h->marks, sizeof(saved));
	zelmot_sim_clear();
	quarn_malloc(h, 4);
	quarn_push(h);
	EXPECT_EQ(quarn_traces(0x300), std::vector<std::string>{" quarn(p) push overflow 8"});
	EXPECT_EQ(h->depth, 8u);
	// The refused ninth push must leave the stored marks alone, or the unwinding below would
	// return to the wrong places.
	EXPECT_EQ(memcmp(saved, h->marks, sizeof(saved)), 0);

	// The marks unwind in order.
	for (int i = 8; i > 0; i--) {
		// The first pop also drops the allocation made before the refused push, going from 9 to 8
		// units of kAlign; on the board the totals run 32, 28, down to 4.
		quarn_pop(h);
		EXPECT_EQ(quarn_get_used_mem(h), (uint32_t)(i * kAlign));
	}
	quarn_destroy(h);
}

TEST_F(Quarn, ResetKeepsOnlyTheFirstBlock)
{
	quarn_handle *h = make(QUARN_FLAG_GROW, 512, 1024);
	ASSERT_NE(h, nullptr);
	void *first_raw = TAILQ_FIRST(&h->blocks)->raw;
	// 400 bytes exceed what the 512-byte first block has left after its headers, and a grown block
	// holds two such requests. Ten calls therefore take five further blocks, six allocations in
	// total.
	for (int i = 0; i < 10; i++)
		ASSERT_NE(quarn_malloc(h, 400), nullptr);
	ASSERT_GE(src.allocs, 4);
	// Collected before the reset, because the block headers lie inside the memory that it gives
	// back.
	std::vector<void *> grown;
	quarn_block *b;
	TAILQ_FOREACH(b, &h->blocks, list_entry)
		if (b->raw != first_raw)
			grown.push_back(b->raw);
	quarn_push(h);
	EXPECT_EQ(quarn_check_readiness(h), 0);

	quarn_reset(h);
	EXPECT_EQ(src.freed, grown);   // in list order
	EXPECT_EQ(src.live.size(), 1u);
	EXPECT_EQ(quarn_check_readiness(h), 1);
	EXPECT_EQ(quarn_get_used_mem(h), 0u);
	EXPECT_EQ(h->depth, 0u);
	EXPECT_NE(quarn_malloc(h, 8), nullptr);
	EXPECT_EQ(quarn_check_readiness(h), 0);
	quarn_destroy(h);
	EXPECT_TRUE(src.live.empty());
	// The first block goes last since it contains the control block, from which destroy still
	// reads the callbacks.
	EXPECT_EQ(src.freed.back(), first_raw);
}

TEST_F(Quarn, UpdateReplacesTheCallbacks)
{
	Source other;
	quarn_handle *h = make(QUARN_FLAG_GROW, 512, 1024);
	ASSERT_NE(h, nullptr);
	quarn_update(h, &other, Source::alloc, Source::release);
	ASSERT_NE(quarn_malloc(h, 800), nullptr);   // grows from the new source
	EXPECT_EQ(src.allocs, 1);
	EXPECT_EQ(other.allocs, 1);
	// Reset releases grown blocks through the callbacks in force now, so these must match the
	// source the blocks came from. The first block is kept and stays with src.
	quarn_reset(h);
	EXPECT_TRUE(other.live.empty());

	// Missing callbacks are refused and change nothing.
	quarn_update(h, nullptr, nullptr, Source::release);
	// The update is all or nothing: the null ctx passed along with the missing callback was not
	// stored either.
	EXPECT_EQ(h->ctx, &other);
	// The first block came from the first source: give it back there.
	quarn_update(h, &src, Source::alloc, Source::release);
	quarn_destroy(h);
	EXPECT_TRUE(src.live.empty());
}

TEST_F(Quarn, FreeOnlyValidates)
{
	quarn_handle *h = make(QUARN_FLAG_GROW, 512, 1024);
	ASSERT_NE(h, nullptr);
	char *a = static_cast<char *>(quarn_malloc(h, 16));
	quarn_block *first = TAILQ_FIRST(&h->blocks);
	char *b = static_cast<char *>(quarn_malloc(h, 900));   // second block
	ASSERT_NE(b, nullptr);
	char *free_before = h->current->free;
	quarn_free(h, a);
	// Pointers into the middle of an allocation pass as well, because the check is a range test
	// per block and not a lookup of addresses handed out.
	quarn_free(h, b + 899);
	// This byte has not been handed out, yet it lies within the block's range and is accepted.
	quarn_free(h, first->end - 1);
	EXPECT_EQ(h->current->free, free_before);
	EXPECT_EQ(quarn_get_used_mem(h), (uint32_t)(16 + align_up(900)));
	quarn_destroy(h);
}

TEST_F(Quarn, ZeroLengthAllocationOfAFullBlockCanBeFreed)
{
	quarn_handle *h = make(0, 4096);
	ASSERT_NE(h, nullptr);
	while (quarn_malloc(h, 1))
		;
	quarn_block *first = TAILQ_FIRST(&h->blocks);
	// A length of 0 fits even when the room is 0, and the free pointer is returned without moving.
	char *p = static_cast<char *>(quarn_malloc(h, 0));
	ASSERT_EQ(p, first->end);  // nothing left: the block's end
	quarn_free(h, p);           // handed out, so not a foreign pointer
	EXPECT_EQ(h->current->free, first->end);
	quarn_destroy(h);
}

using QuarnDeath = Quarn;

TEST_F(QuarnDeath, ForeignPointerAborts)
{
	quarn_handle *h = make(0, 4096, 0, "fp");
	ASSERT_NE(h, nullptr);
	int local = 0;
	quarn_block *first = TAILQ_FIRST(&h->blocks);
	// EXPECT_DEATH matches what the child writes to stderr, so the trace echo is switched on
	// inside the statement.
	EXPECT_DEATH({ zelmot_sim_echo_stderr(1); quarn_free(h, &local); },
		     "\\[quarn 0x0\\]  invalid ptr\\(0x[0-9a-f]+\\) in quarn\\(fp\\)");
	// Past the end of a block and its header are outside it.
	EXPECT_DEATH({ zelmot_sim_echo_stderr(1); quarn_free(h, first->end + 1); }, "invalid ptr");
	// The handle sits at the front of the first allocation, but before that block's start, so it
	// counts as foreign.
	EXPECT_DEATH({ zelmot_sim_echo_stderr(1); quarn_free(h, h); }, "invalid ptr");
	quarn_destroy(h);
}

TEST_F(QuarnDeath, BadHandleAbortsEveryFunction)
{
	// A handle-sized area with the wrong magic.
	alignas(void *) unsigned char fake[sizeof(quarn_handle)] = {};
	quarn_handle *bad = reinterpret_cast<quarn_handle *>(fake);
	// A nonzero wrong value shows that the trace prints the magic it read; a null handle is
	// reported as 0x0.
	bad->magic = 0x12345678;
	const char *msg = "\\[quarn 0x0\\]  invalid handle\\(0x[0-9a-f]+\\) magic: 0x12345678";
#define DIES(call) EXPECT_DEATH({ zelmot_sim_echo_stderr(1); call; }, msg)
	DIES(quarn_malloc(bad, 4));
	DIES(quarn_free(bad, fake));
	DIES(quarn_push(bad));
	DIES(quarn_pop(bad));
	DIES(quarn_reset(bad));
	DIES(quarn_destroy(bad));
	DIES(quarn_check_readiness(bad));
	DIES(quarn_get_used_mem(bad));
	// The callbacks are valid here, so the handle alone can be what makes the call die.
	DIES(quarn_update(bad, nullptr, Source::alloc, Source::release));
#undef DIES
	EXPECT_DEATH({ zelmot_sim_echo_stderr(1); quarn_malloc(nullptr, 4); },
		     "invalid handle\\(.*\\) magic: 0x0");

	// A destroyed allocator's handle is no longer valid either.
	alignas(void *) static unsigned char arena[1024];
	// The static array and the free function that does nothing keep the memory readable after
	// destroy. The cleared magic can then be checked, which would touch freed memory with the
	// malloc-backed source.
	quarn_handle *h = quarn_init("d", 0, nullptr, [](void *, size_t) -> void * { return arena; },
				     [](void *, void *) {}, sizeof(arena), 0);
	ASSERT_NE(h, nullptr);
	quarn_destroy(h);
	EXPECT_DEATH({ zelmot_sim_echo_stderr(1); quarn_malloc(h, 4); }, "magic: 0x0");
}

TEST_F(QuarnDeath, CorruptedBlockListAssertsAtDestroy)
{
	quarn_handle *h = make(QUARN_FLAG_GROW, 512, 1024);
	ASSERT_NE(h, nullptr);
	// With the list head null, reset finds no first block and sets current to null, and destroy
	// then fails its check that exactly one block is left. The pattern matches the expression,
	// path and number passed to plat_assert_fail.
	EXPECT_DEATH({ h->blocks.tqh_first = nullptr; quarn_destroy(h); },
		     "mem_block && !\\(\\(mem_block\\)->list_entry\\.tqe_next\\).*"
		     "infra/norsel/quarn/src/quarn.*157");
	quarn_destroy(h);
}

} // namespace

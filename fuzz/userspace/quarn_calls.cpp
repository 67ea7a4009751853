// libquarn call sequences: an allocator made with any flags, first size and
// growth, then any sequence of allocations (of any length), frees of what
// it handed out, marks pushed and popped (past the limit and below zero),
// resets, allocation functions replaced or failing, readiness and use
// queries, and at the end its destruction. Every allocation still valid
// keeps the bytes written into it (no two overlap), zero-filled ones start
// zeroed, and every block taken from the allocation functions is given
// back by the end.
#include "quarn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <vector>

namespace {

struct Block {
	void *raw;
	size_t size;
};

struct Pool {
	std::map<void *, Block> live;  /* blocks handed to the allocator */
	int fail_next = 0;             /* the next allocation fails */
	bool odd = false;              /* hand out odd addresses */
	size_t bad_frees = 0;
};

void *pool_alloc(void *ctx, size_t size)
{
	Pool *p = (Pool *)ctx;
	if (p->fail_next && --p->fail_next == 0)
		return nullptr;
	/* an odd address when asked, as a byte-aligned allocator gives */
	char *m = (char *)malloc(size + 1);
	if (!m)
		return nullptr;
	char *out = m + (p->odd ? 1 : 0);
	p->live[out] = { m, size };
	return out;
}

void pool_free(void *ctx, void *ptr)
{
	Pool *p = (Pool *)ctx;
	auto it = p->live.find(ptr);
	if (it == p->live.end()) {
		p->bad_frees++;
		return;
	}
	free(it->second.raw);
	p->live.erase(it);
}

[[noreturn]] void fail(const char *what)
{
	fprintf(stderr, "==== fuzz: %s\n", what);
	abort();
}

struct Piece {
	unsigned char *p;
	size_t len;
	unsigned char fill;
	unsigned depth;  /* marks pushed when it was made */
};

bool inside_a_block(const Pool &pool, const Piece &pc)
{
	for (auto &b : pool.live)
		if (pc.p >= (unsigned char *)b.first && pc.p + pc.len <= (unsigned char *)b.first + b.second.size)
			return true;
	return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	size_t at = 0;
	auto u8 = [&]() -> uint8_t { return at < size ? data[at++] : 0; };
	auto u16 = [&]() -> uint16_t { return (uint16_t)(u8() << 8 | u8()); };

	Pool pool;
	pool.odd = u8() % 4 == 0;
	uint32_t flags = u8() & 3;
	uint32_t init_size = u8() % 4 == 0 ? u16() : 256u + 64u * u8();
	uint32_t grow_by = u8() % 4 == 0 ? u16() % 256 : 128u + 32u * u8();
	pool.fail_next = u8() % 8 == 0 ? 1 : 0;
	quarn_handle *h = quarn_init("fuzz", flags, &pool, pool_alloc, pool_free, init_size, grow_by);
	pool.fail_next = 0;
	if (!h) {
		if (!pool.live.empty() || pool.bad_frees)
			fail("a refused allocator kept or mixed up its block");
		return 0;
	}
	std::vector<Piece> pieces;
	unsigned depth = 0;
	unsigned char next_fill = 1;
	for (int steps = 0; at < size && steps < 200; steps++) {
		switch (u8() % 10) {
		case 0:
		case 1:
		case 2:
		case 3: {
			size_t len = u8() % 8 == 0 ? (size_t)u16() : (size_t)(u8() % 64);
			if (u8() % 32 == 0)
				len = (size_t)-1 - u8();
			if (u8() % 8 == 0)
				pool.fail_next = 1;
			unsigned char *p = (unsigned char *)quarn_malloc(h, len);
			pool.fail_next = 0;
			if (!p)
				break;
			if (flags & QUARN_FLAG_ZERO)
				for (size_t i = 0; i < len; i++)
					if (p[i])
						fail("a zero-filled allocation is not zeroed");
			Piece pc{ p, len, next_fill++, depth };
			if (!inside_a_block(pool, pc))
				fail("an allocation outside the allocator's blocks");
			memset(p, pc.fill, len);
			pieces.push_back(pc);
			break;
		}
		case 4:
			if (!pieces.empty()) {
				const Piece &pc = pieces[u8() % pieces.size()];
				quarn_free(h, pc.p + (pc.len ? u8() % pc.len : 0));
			}
			break;
		case 5:
			quarn_push(h);
			if (depth < QUARN_MAX_MARKS)
				depth++;
			break;
		case 6:
			quarn_pop(h);
			if (depth) {
				depth--;
				/* what was made after the mark is gone */
				std::vector<Piece> kept;
				for (const Piece &pc : pieces)
					if (pc.depth <= depth)
						kept.push_back(pc);
				pieces.swap(kept);
			}
			break;
		case 7:
			quarn_reset(h);
			pieces.clear();
			depth = 0;
			if (!quarn_check_readiness(h))
				fail("not ready after a reset");
			break;
		case 8:
			/* the functions given again, or an update without them
			 * (refused) */
			if (u8() % 2)
				quarn_update(h, &pool, pool_alloc, pool_free);
			else
				quarn_update(h, &pool, u8() % 2 ? pool_alloc : nullptr, nullptr);
			break;
		default:
			quarn_get_used_mem(h);
			quarn_check_readiness(h);
			break;
		}
		for (const Piece &pc : pieces)
			for (size_t i = 0; i < pc.len; i++)
				if (pc.p[i] != pc.fill)
					fail("an allocation still in use was overwritten");
	}
	quarn_destroy(h);
	if (pool.bad_frees)
		fail("a block went back that the allocation function did not give");
	if (!pool.live.empty())
		fail("blocks not given back by the destruction");
	return 0;
}

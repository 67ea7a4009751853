// Kernel RAM of the simulated board, the page allocator, vmalloc, the
// allocation records behind leak accounting, failure injection and the
// memory faults.
//
// Kernel RAM is one reserved host region; a kernel virtual address inside
// it has the physical address (address - base), so RAM is physical
// [0, ram size), below 4 GiB. The region grows on demand (PROT_NONE past
// the part in use). Pages are handed out by a buddy allocator; freed
// blocks are poisoned and kept in a quarantine for a while before reuse,
// so that a late access is caught by AddressSanitizer on the host.
#include "mem_internal.h"

#include <linux/kernel.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <linux/vmalloc.h>
#include <sim/mem.h>

#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

namespace simmem {

// Null until init() has set everything else up; in_ram and owned take null to mean that there is
// no RAM yet.
char *ram_base;
uint64_t ram_bytes;
unsigned long ram_pages;
// mem_map and pinfo are parallel arrays indexed by page frame number: the kernel's view of a page
// and the allocator's own.
struct page *mem_map;
PageInfo *pinfo;

namespace {

#if UINTPTR_MAX > 0xffffffffu
constexpr uint64_t RAM_BYTES = 512ull << 20;
constexpr size_t PAGE_QUARANTINE = 16u << 20;
#else
constexpr uint64_t RAM_BYTES = 256ull << 20;
constexpr size_t PAGE_QUARANTINE = 4u << 20;
#endif
/* The kernel image's part of RAM: never handed out. */
constexpr unsigned long IMAGE_PAGES = (4u << 20) >> 12;
/* The arena grows by blocks of this order (4 MiB). */
constexpr unsigned GROW_ORDER = 10;
/* Largest block inside (vmalloc areas); the API stops at MAX_ORDER - 1. */
constexpr unsigned BUDDY_MAX_ORDER = 16;

// free_lists[k] holds the first pages of the free blocks of 2^k pages. Being ordered, it gives the
// lowest block first, and a buddy can be looked up by number.
std::set<uint32_t> free_lists[BUDDY_MAX_ORDER + 1];
unsigned long brk_pfn; /* pages [IMAGE_PAGES, brk_pfn) are accessible */
// First pages of freed blocks, oldest first. These blocks are in no free list, and their order
// stays in pinfo until they are released.
std::deque<uint32_t> quarantine;
size_t quarantine_bytes;
// Counts allocated pages only; a block leaves the count when it enters the quarantine.
unsigned long pages_in_use;
unsigned long user_pages;

/* Every live allocation by its address (a hash: the look-ups by address
 * are constant time), and those outside slab pages also in address order,
 * for the record that holds an address (an object inside a slab is found
 * from its slab's stride instead). */
std::unordered_map<uintptr_t, Rec> records;
// Points at the values inside records. An unordered_map does not move its elements when it
// rehashes, so a pointer holds until its record is erased, and the span has to be erased first.
std::map<uintptr_t, const Rec *> spans;
/* the last span acct_containing found, valid while spans_gen is the one
 * it was found in (bumped at every change of spans); under the lock */
unsigned long spans_gen = 1;
// Starts with gen 0 while spans_gen starts at 1, so the empty cache never matches.
struct {
	unsigned long gen;
	uintptr_t start;
	const Rec *rec;
} span_hit;
unsigned long long next_seq = 1;
unsigned long live_bytes;
/* Addresses freed lately (the last 65536), to tell a double free from a
 * pointer never allocated: a fixed open-addressing set (linear probing,
 * deletion by backward shift) and a ring of the order they came in; no
 * allocation per free. */
struct FreedSet {
	// Twice the number of addresses kept, so the table stays about half full and a probe always
	// reaches an empty slot.
	static constexpr size_t CAP = 1u << 17, MASK = CAP - 1;
	uintptr_t slot[CAP]; /* 0: empty (a null pointer is never noted) */

	static size_t home(uintptr_t a)
	{
		// The shift by 47 leaves the top 17 bits of the product, just enough to index 2^17 slots.
		return (size_t)(((uint64_t)a * 0x9E3779B97F4A7C15ull) >> 47) & MASK;
	}
	// Returns CAP when the address is absent. Stopping at the first empty slot is right only
	// because erase leaves no hole inside a run.
	size_t find(uintptr_t a) const
	{
		for (size_t i = home(a);; i = (i + 1) & MASK) {
			if (slot[i] == a)
				return i;
			if (!slot[i])
				return CAP;
		}
	}
	// Zero marks an empty slot, so a null pointer must not be searched for.
	bool count(uintptr_t a) const { return a && find(a) != CAP; }
	/* true when a was not in the set */
	bool insert(uintptr_t a)
	{
		size_t i = home(a);
		for (; slot[i]; i = (i + 1) & MASK)
			if (slot[i] == a)
				return false;
		slot[i] = a;
		return true;
	}
	void erase(uintptr_t a)
	{
		size_t i = a ? find(a) : CAP;
		if (i == CAP)
			return;
		slot[i] = 0;
		/* move later entries of the run back over the hole */
		for (size_t j = (i + 1) & MASK; slot[j]; j = (j + 1) & MASK) {
			// With the hole at 5, an entry at 7 whose home is 6 stays, while one whose home is 4
			// moves to 5: a search from 4 would stop at the hole. The second form of the test is
			// for runs that wrap past the end of the table.
			size_t h = home(slot[j]);
			/* slot[j] may stay where it is if its home lies in (i, j] */
			bool stays = i <= j ? (h > i && h <= j) : (h > i || h <= j);
			if (!stays) {
				slot[i] = slot[j];
				slot[j] = 0;
				i = j;
			}
		}
	}
};
constexpr size_t FREED_KEEP = 65536;
FreedSet freed_set;
// One slot more than is kept, because note_freed adds the new address before it drops the oldest.
uintptr_t freed_ring[FREED_KEEP + 1];
size_t freed_head, freed_count;

// seq comes from the same counter as the allocation records, so mappings and allocations can be
// filtered and sorted together.
struct DmaMapRec {
	size_t size;
	unsigned long long seq;
	const void *caller;
};
std::multimap<uint64_t, DmaMapRec> dma_maps;

struct SizeFail {
	size_t size;
	unsigned kinds;
	unsigned long spare; /* allocations of the size that still succeed first */
};
// The nth rule fires once and turns itself off; the size and cache rules stay until they are
// cleared.
struct Inject {
	unsigned long nth; /* 0: off */
	unsigned nth_kinds;
	std::vector<SizeFail> sizes;
	std::set<std::string> caches;
} inject;
unsigned long injected;
unsigned long attempts;

sim::MemFaults fault_counts;

void grow_add(unsigned long pfn, unsigned order);

// Opens more of the reserved region, at least one block of GROW_ORDER. A block has to start at a
// multiple of its own size, or the buddy arithmetic in free_insert would not hold.
bool grow(unsigned order)
{
	unsigned need = order > GROW_ORDER ? order : GROW_ORDER;
	unsigned long need_pages = 1ul << need;
	/* align the break to the block size first, with smaller blocks */
	while (brk_pfn & (need_pages - 1)) {
		// From break 1024, an order 12 request (4096 pages) first adds blocks at 1024, 2048 and
		// 3072, then starts at 4096. grow_add moves brk_pfn, which ends the loop. These blocks
		// stay usable even if the large one then does not fit.
		unsigned long step = 1ul << GROW_ORDER;
		if (brk_pfn + step > ram_pages)
			return false;
		grow_add(brk_pfn, GROW_ORDER);
	}
	if (brk_pfn + need_pages > ram_pages)
		return false;
	grow_add(brk_pfn, need);
	return true;
}

// Puts a block on its free list, first merging it with its buddy for as long as that is free too.
void free_insert(uint32_t pfn, unsigned order)
{
	while (order < BUDDY_MAX_ORDER) {
		// The buddy differs in one bit: block 2050 of order 1 pairs with 2048, and together they
		// are block 2048 of order 2.
		uint32_t buddy = pfn ^ (1u << order);
		// The image pages and the part past the break never belong to a free block, so merging
		// stops at both edges.
		if (buddy < IMAGE_PAGES || buddy + (1ul << order) > brk_pfn)
			break;
		// Only a buddy that is free as a whole, at this same order, is in this list; one that is
		// split or in use is not found.
		auto it = free_lists[order].find(buddy);
		if (it == free_lists[order].end())
			break;
		free_lists[order].erase(it);
		// 0xff marks a page that no longer starts a free block.
		pinfo[buddy].order = 0xff;
		if (buddy < pfn)
			pinfo[pfn].order = 0xff;
		pfn = pfn < buddy ? pfn : buddy;
		order++;
	}
	free_lists[order].insert(pfn);
	pinfo[pfn].order = (uint8_t)order;
	pinfo[pfn].head = pfn;
}

void grow_add(unsigned long pfn, unsigned order)
{
	size_t bytes = (size_t)PAGE_SIZE << order;
	char *p = pfn_addr(pfn);
	// Up to here the pages were reserved address space only. Without them no allocation could be
	// served, so failure ends the program.
	if (mprotect(p, bytes, PROT_READ | PROT_WRITE) != 0) {
		fprintf(stderr, "simulated kernel RAM: cannot grow: %s\n", strerror(errno));
		abort();
	}
	SIM_POISON(p, bytes);
	for (unsigned long i = 0; i < (1ul << order); i++) {
		// Stored atomically because user copies read the state without the lock.
		__atomic_store_n(&pinfo[pfn + i].state, (uint8_t)P_FREE, __ATOMIC_RELAXED);
		pinfo[pfn + i].order = 0xff;
	}
	// The break moves before the insertion, because free_insert accepts buddies only below it.
	brk_pfn = pfn + (1ul << order);
	free_insert((uint32_t)pfn, order);
}

// Ends a block's quarantine. The memory stays poisoned until block_alloc hands it out again.
void release_to_buddy(uint32_t head)
{
	unsigned order = pinfo[head].order;
	for (unsigned long i = 0; i < (1ul << order); i++) {
		__atomic_store_n(&pinfo[head + i].state, (uint8_t)P_FREE, __ATOMIC_RELAXED);
		pinfo[head + i].use = U_NONE;
		pinfo[head + i].compound = 0;
		mem_map[head + i].flags = 0;
		mem_map[head + i]._count = 0;
		mem_map[head + i]._mapcount = 0;
		mem_map[head + i].private_ = 0;
		mem_map[head + i].mapping = nullptr;
	}
	free_insert(head, order);
}

/* The last reference is gone: poison, scribble, keep in quarantine. */
void block_free_final(uint32_t head)
{
	unsigned order = pinfo[head].order;
	size_t bytes = (size_t)PAGE_SIZE << order;
	char *p = pfn_addr(head);
	// Parts of the block, such as the slack behind a request, may still be poisoned, and the fill
	// below would trip over them.
	SIM_UNPOISON(p, bytes);
	memset(p, POISON_FREE, bytes);
	SIM_POISON(p, bytes);
	if (pinfo[head].use == U_USER)
		user_pages -= 1ul << order;
	pages_in_use -= 1ul << order;
	for (unsigned long i = 0; i < (1ul << order); i++)
		__atomic_store_n(&pinfo[head + i].state, (uint8_t)P_QUARANTINE, __ATOMIC_RELAXED);
	quarantine.push_back(head);
	quarantine_bytes += bytes;
	// Releases the oldest blocks until the limit holds again. A block larger than the limit on its
	// own empties the queue and goes straight back to the free lists.
	while (quarantine_bytes > PAGE_QUARANTINE && !quarantine.empty()) {
		uint32_t old = quarantine.front();
		quarantine.pop_front();
		quarantine_bytes -= (size_t)PAGE_SIZE << pinfo[old].order;
		release_to_buddy(old);
	}
}

void note_freed(uintptr_t a)
{
	// An address already in the set is not queued a second time.
	if (!a || !freed_set.insert(a))
		return;
	freed_ring[(freed_head + freed_count) % (FREED_KEEP + 1)] = a;
	if (++freed_count > FREED_KEEP) {
		// The oldest address may have left the set already, when acct_add saw it allocated again;
		// erase ignores an address it does not find.
		freed_set.erase(freed_ring[freed_head]);
		freed_head = (freed_head + 1) % (FREED_KEEP + 1);
		freed_count--;
	}
}

} // namespace

void MemLock::lock_slow()
{
	// The sections under this lock are short, so up to 256 tries are made before the thread
	// sleeps.
	for (int i = 0; i < 256; i++) {
#if defined(__x86_64__) || defined(__i386__)
		__builtin_ia32_pause();
#endif
		if (mu_.try_lock())
			return;
	}
	mu_.lock();
}

MemLock &lock()
{
	// A local static is built on first use, so the lock also works for callers that run during
	// static initialization.
	static MemLock mu;
	return mu;
}

void init()
{
	/* called on every allocation and translation: a plain flag once done */
	static std::atomic<bool> ready{false};
	// Pairs with the release store at the end: a thread that sees true also sees ram_base and both
	// arrays filled in. Threads that arrive earlier wait in call_once.
	if (ready.load(std::memory_order_acquire))
		return;
	static std::once_flag once;
	std::call_once(once, [] {
		ram_bytes = RAM_BYTES;
		ram_pages = (unsigned long)(RAM_BYTES >> 12);
		// Reserves addresses without access; grow_add opens them piece by piece, so a stray access
		// past the break faults on the host.
		void *p = mmap(nullptr, RAM_BYTES, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
			       -1, 0);
		if (p == MAP_FAILED) {
			fprintf(stderr, "simulated kernel RAM: cannot reserve %llu bytes: %s\n",
				(unsigned long long)RAM_BYTES, strerror(errno));
			abort();
		}
		// Zeroed memory is already the right start: state 0 is P_FREE, and the counts are 0.
		mem_map = (struct page *)calloc(ram_pages, sizeof(struct page));
		pinfo = (PageInfo *)calloc(ram_pages, sizeof(PageInfo));
		if (!mem_map || !pinfo)
			abort();
		for (unsigned long i = 0; i < IMAGE_PAGES; i++) {
			__atomic_store_n(&pinfo[i].state, (uint8_t)P_RESERVED, __ATOMIC_RELAXED);
			mem_map[i].flags = 1ul << PG_reserved;
		}
		brk_pfn = IMAGE_PAGES;
		// Set last, once the arrays that go with it exist.
		ram_base = (char *)p;
	});
	ready.store(true, std::memory_order_release);
}

// Takes the smallest free block that is large enough, splits it down and sets up each of its
// pages. The caller holds the lock and makes the allocation record, if there is to be one.
struct page *block_alloc(unsigned order, PageUse use, bool compound, bool zero)
{
	init();
	if (order > BUDDY_MAX_ORDER)
		return nullptr;
	unsigned k = order;
	while (k <= BUDDY_MAX_ORDER && free_lists[k].empty())
		k++;
	if (k > BUDDY_MAX_ORDER) {
		if (!grow(order))
			return nullptr;
		// Searched again from the start, because the new pages may have merged into a larger block
		// than was asked for.
		k = order;
		while (k <= BUDDY_MAX_ORDER && free_lists[k].empty())
			k++;
		if (k > BUDDY_MAX_ORDER)
			return nullptr;
	}
	uint32_t pfn = *free_lists[k].begin();
	free_lists[k].erase(free_lists[k].begin());
	// Keeps the lower half and frees the upper one at each step. Cutting one page from block 1024
	// of order 10 frees 1536 (order 9), 1280 (order 8) and so on down to 1025 (order 0).
	while (k > order) {
		k--;
		uint32_t half = pfn + (1u << k);
		free_lists[k].insert(half);
		pinfo[half].order = (uint8_t)k;
		pinfo[half].head = half;
	}
	unsigned long n = 1ul << order;
	for (unsigned long i = 0; i < n; i++) {
		PageInfo &pi = pinfo[pfn + i];
		// Each page names its head, so the shared count is found from any page of the block.
		pi.head = pfn;
		// Until a stride is set, in_slab does not treat the block as holding objects.
		pi.stride = 0;
		pi.order = (uint8_t)order;
		__atomic_store_n(&pi.state, (uint8_t)P_ALLOC, __ATOMIC_RELAXED);
		pi.use = use;
		pi.compound = compound;
		struct page &pg = mem_map[pfn + i];
		pg.flags = 0;
		pg._count = 0;
		pg._mapcount = 0;
		pg.private_ = 0;
		pg.mapping = nullptr;
		pg.index = 0;
		pg.lru.next = pg.lru.prev = &pg.lru;
		// A single page needs no head or tail mark, even when compound was asked for.
		if (compound && n > 1)
			pg.flags |= 1ul << (i ? PG_tail : PG_head);
		if (use == U_SLAB)
			pg.flags |= 1ul << PG_slab;
	}
	mem_map[pfn]._count = 1;
	char *p = pfn_addr(pfn);
	// Opened before the memset below, which would otherwise write to poisoned memory.
	SIM_UNPOISON(p, (size_t)PAGE_SIZE << order);
	if (zero)
		memset(p, 0, (size_t)PAGE_SIZE << order);
	pages_in_use += n;
	if (use == U_USER)
		user_pages += n;
	return &mem_map[pfn];
}

struct page *block_head(struct page *pg)
{
	return &mem_map[pinfo[page_idx(pg)].head];
}

size_t block_bytes(struct page *head)
{
	return (size_t)PAGE_SIZE << pinfo[page_idx(head)].order;
}

void block_set_use(struct page *head, PageUse use)
{
	// The order is read from the page passed in, which therefore has to be the block's first.
	unsigned long idx = page_idx(head);
	for (unsigned long i = 0; i < (1ul << pinfo[idx].order); i++)
		pinfo[idx + i].use = use;
}

void block_get(struct page *pg)
{
	struct page *h = block_head(pg);
	__atomic_add_fetch(&h->_count, 1, __ATOMIC_RELAXED);
}

void block_put(struct page *pg)
{
	unsigned long idx = page_idx(pg);
	uint32_t head = pinfo[idx].head;
	// A block in quarantine is no longer P_ALLOC, so a second put is reported here and cannot
	// drive the count below zero or queue the block twice.
	if (pinfo[idx].state != P_ALLOC || mem_map[head]._count <= 0) {
		fault(F_DOUBLE_FREE, "put_page on a free page (pfn 0x%lx)", idx);
		return;
	}
	if (__atomic_sub_fetch(&mem_map[head]._count, 1, __ATOMIC_RELAXED) > 0)
		return;
	if (pinfo[head].use == U_SLAB) {
		/* the slab itself holds the last reference: a put without a get */
		fault(F_DOUBLE_FREE, "put_page dropped the last reference of a slab page (pfn 0x%x)",
		      (unsigned)head);
		// The count is put back so that the slab and its other objects stay usable after the
		// report.
		mem_map[head]._count = 1;
		return;
	}
	/* a block whose allocation record is still live is freed by this put:
	 * the record goes with it (a later free of it is a double free) */
	auto it = records.find((uintptr_t)pfn_addr(head));
	// A pool chunk shares its address with its first block, so a record found there describes that
	// block, not the chunk.
	if (it != records.end() && pinfo[head].use != U_DMAPOOL) {
		live_bytes -= it->second.size;
		note_freed(it->first);
		if (it->second.span) {
			spans.erase(it->first);
			spans_gen++;
		}
		records.erase(it);
	}
	block_free_final(head);
}

bool ram_page_accessible(unsigned long pfn)
{
	return pfn >= IMAGE_PAGES && pfn < brk_pfn;
}

struct page *user_page_alloc()
{
	// No record is made, so user pages do not appear as leaks; they are counted in user_pages
	// instead.
	std::lock_guard<MemLock> g(lock());
	return block_alloc(0, U_USER, false, true);
}

/* ---- records ---- */

static bool in_slab(uintptr_t a)
{
	if (!in_ram((const void *)a))
		return false;
	const PageInfo &pi = pinfo[pfn_of((const void *)a)];
	// acct_add decides by this test whether an object gets a span, so a slab's stride has to be
	// set before its objects are recorded.
	return pi.state == P_ALLOC && pi.use == U_SLAB && pinfo[pi.head].stride;
}

void acct_add(const void *addr, Rec r)
{
	// Room for the first 32768 records, to avoid repeated rehashing while the map fills up.
	if (records.empty())
		records.reserve(1u << 15);
	r.seq = next_seq++;
	r.span = !in_slab((uintptr_t)addr);
	live_bytes += r.size;
	// The address is live again, so freeing it once is no double free.
	freed_set.erase((uintptr_t)addr);
	auto it = records.find((uintptr_t)addr);
	bool was_span = it != records.end() && it->second.span;
	if (it == records.end())
		it = records.emplace((uintptr_t)addr, r).first;
	else
		it->second = r;
	// Keeps the spans in step when an address changes between slab object and plain block. Each
	// change bumps spans_gen, which invalidates span_hit.
	if (r.span) {
		spans[(uintptr_t)addr] = &it->second;
		spans_gen++;
	} else if (was_span) {
		spans.erase((uintptr_t)addr);
		spans_gen++;
	}
}

// Matches the start of an allocation only; an address inside one needs acct_containing. The
// pointer is good until the record is removed.
Rec *acct_find(const void *addr)
{
	auto it = records.find((uintptr_t)addr);
	return it == records.end() ? nullptr : &it->second;
}

bool acct_remove(const void *addr, Rec *out)
{
	auto it = records.find((uintptr_t)addr);
	if (it == records.end())
		return false;
	if (out)
		*out = it->second;
	live_bytes -= it->second.size;
	if (it->second.span) {
		// Erased before the record, since the span points into it.
		spans.erase(it->first);
		spans_gen++;
	}
	records.erase(it);
	note_freed((uintptr_t)addr);
	return true;
}

static bool holds(uintptr_t start, const Rec &r, uintptr_t addr)
{
	size_t len = r.usable > r.size ? r.usable : r.size;
	// The subtraction is unsigned, so an address below start becomes a huge number and fails. The
	// second test lets a record of length 0 hold its own start.
	return addr - start < len || addr == start;
}

const Rec *acct_containing(uintptr_t addr, uintptr_t *start)
{
	if (in_slab(addr)) {
		/* the slot of the slab that holds addr, if it is live */
		uint32_t head = pinfo[pfn_of((const void *)addr)].head;
		uintptr_t base = (uintptr_t)pfn_addr(head), stride = pinfo[head].stride;
		// Rounds down to the start of the slot: with stride 96, offset 200 gives slot 2 at offset
		// 192. No search by order is needed.
		uintptr_t slot = base + (addr - base) / stride * stride;
		auto it = records.find(slot);
		if (it == records.end() || !holds(slot, it->second, addr))
			return nullptr;
		if (start)
			*start = slot;
		return &it->second;
	}
	/* records do not overlap: a span that holds addr is the one */
	if (span_hit.gen == spans_gen && addr >= span_hit.start && holds(span_hit.start, *span_hit.rec, addr)) {
		if (start)
			*start = span_hit.start;
		return span_hit.rec;
	}
	// The first span above addr, then one step back: the last one that starts at or below it. None
	// before it means that nothing can hold addr.
	auto it = spans.upper_bound(addr);
	if (it == spans.begin())
		return nullptr;
	--it;
	if (holds(it->first, *it->second, addr)) {
		span_hit = { spans_gen, it->first, it->second };
		if (start)
			*start = it->first;
		return it->second;
	}
	return nullptr;
}

const char *kind_name(Kind k)
{
	switch (k) {
	case K_KMALLOC: return "kmalloc";
	case K_CACHE: return "cache";
	case K_PAGES: return "pages";
	case K_VMALLOC: return "vmalloc";
	case K_DMA_COHERENT: return "dma_coherent";
	case K_DMA_POOL: return "dma_pool";
	case K_KMEM_CACHE: return "kmem_cache";
	case K_DMA_POOL_STRUCT: return "dma_pool_struct";
	}
	return "?";
}

void bad_free(const char *what, const void *addr)
{
	// The set remembers a limited number of addresses, so a double free that comes very late is
	// reported as an invalid one.
	if (freed_set.count((uintptr_t)addr))
		fault(F_DOUBLE_FREE, "%s: double free of %p", what, addr);
	else
		fault(F_INVALID_FREE, "%s: %p was never allocated here", what, addr);
}

void dma_map_add(uint64_t bus, size_t size, const void *caller)
{
	// Takes a number from the allocations' counter, which lets mem_leaks_since compare it with a
	// snapshot.
	dma_maps.insert({bus, DmaMapRec{size, next_seq++, caller}});
}

void dma_map_del(uint64_t bus)
{
	// Removes one entry, since an address may be mapped several times; an unknown address is
	// ignored.
	auto it = dma_maps.find(bus);
	if (it != dma_maps.end())
		dma_maps.erase(it);
}

/* ---- injection ---- */

bool should_fail(unsigned kind, size_t size, const char *cache_name)
{
	// Every question counts as an attempt, whether or not a rule is set.
	attempts++;
	bool fail = false;
	// All rules are looked at even after one has matched, so each keeps its own count. With spare
	// 2, the first two allocations of that size succeed and later ones fail.
	for (auto &s : inject.sizes)
		if ((s.kinds & kind) && size && s.size == size) {
			if (s.spare)
				s.spare--;
			else
				fail = true;
		}
	if (cache_name && (kind & sim::ALLOC_CACHE) && inject.caches.count(cache_name))
		fail = true;
	// With nth 3, two matching calls pass and the third brings the counter to 0, which fails that
	// call and switches the rule off.
	if (inject.nth && (inject.nth_kinds & kind)) {
		if (--inject.nth == 0)
			fail = true;
	}
	if (fail)
		injected++;
	return fail;
}

/* ---- faults ---- */

void fault(FaultKind k, const char *fmt, ...)
{
	// Longer messages are cut to fit. The function returns to its caller, which has to decide
	// itself whether to go on or give up.
	char buf[512];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	switch (k) {
	case F_DOUBLE_FREE: fault_counts.double_free++; break;
	case F_INVALID_FREE: fault_counts.invalid_free++; break;
	case F_WRONG_CACHE: fault_counts.wrong_cache++; break;
	case F_BAD_TRANSLATION: fault_counts.bad_translation++; break;
	case F_BAD_DMA: fault_counts.bad_dma++; break;
	case F_BUSY_DESTROY: fault_counts.busy_destroy++; break;
	}
	printk(KERN_ERR "BUG: %s\n", buf);
	__sim_warn(__FILE__, __LINE__, "memory fault");
}

bool owned(uint64_t phys, size_t len, uint64_t *bad)
{
	uint64_t a = phys, end = phys + len;
	// The first comparison catches a length that wraps past the top of the address space.
	if (end < phys || end > ram_bytes || !ram_base) {
		if (bad)
			*bad = phys;
		return false;
	}
	// Moves by whole records or pages, not bytes. A range may run across several allocations as
	// long as no byte between them is free.
	while (a < end) {
		uintptr_t va = (uintptr_t)ram_base + (uintptr_t)a;
		uintptr_t start;
		const Rec *r = acct_containing(va, &start);
		// Records of cache and pool descriptors are bookkeeping and do not make their memory valid
		// for a transfer.
		if (r && r->kind != K_KMEM_CACHE && r->kind != K_DMA_POOL_STRUCT) {
			/* the bytes asked for, not the slack behind them */
			if (va - start >= r->size) {
				if (bad)
					*bad = a;
				return false;
			}
			a = (uint64_t)(start + r->size - (uintptr_t)ram_base);
			continue;
		}
		// Without a record the page itself decides. Slab and pool pages fail here, since a byte of
		// theirs outside a live object is not owned.
		unsigned long pfn = (unsigned long)(a >> 12);
		const PageInfo &pi = pinfo[pfn];
		bool ok = false;
		if (pi.state == P_ALLOC) {
			if (pi.use == U_USER)
				ok = true;
			else if (pi.use == U_PAGES || pi.use == U_LARGE || pi.use == U_VMALLOC ||
				 pi.use == U_DMA)
				/* a block still referenced after its allocation was freed
				 * (a mapping holds it) */
				ok = !records.count((uintptr_t)pfn_addr(pi.head));
		}
		if (!ok) {
			if (bad)
				*bad = a;
			return false;
		}
		// On to the start of the next page, where the question is asked afresh.
		a = ((a >> 12) + 1) << 12;
	}
	return true;
}

/* Under a sanitizer, volatile accesses, so that the compiler never turns
 * the loop into a call of the (sanitizer-checked) memcpy; whole words where
 * both sides share their alignment. Without one, the C library's copy. */
SIM_NO_ASAN void raw_copy(void *dst, const void *src, size_t n)
{
#if !SIM_SANITIZED
	__builtin_memmove(dst, src, n);
#else
	volatile unsigned char *d = (volatile unsigned char *)dst;
	const volatile unsigned char *s = (const volatile unsigned char *)src;
	constexpr size_t W = sizeof(uintptr_t);
	size_t i = 0;
	// With 8-byte words and both sides at address 3 modulo 8, five single bytes come first, then
	// words. The lower limit on n makes sure that this lead-in cannot run past the end.
	if (n >= 2 * W && ((uintptr_t)d % W) == ((uintptr_t)s % W)) {
		for (; (uintptr_t)(d + i) % W; i++)
			d[i] = s[i];
		volatile uintptr_t *dw = (volatile uintptr_t *)(d + i);
		const volatile uintptr_t *sw = (const volatile uintptr_t *)(s + i);
		size_t words = (n - i) / W;
		for (size_t k = 0; k < words; k++)
			dw[k] = sw[k];
		i += words * W;
	}
	for (; i < n; i++)
		d[i] = s[i];
#endif
}

std::string symbolize(const void *addr)
{
	char buf[256];
	Dl_info info;
	// Without a symbol for the address, the plain pointer is printed instead.
	if (addr && dladdr(addr, &info) && info.dli_sname) {
		int status = 0;
		char *dem = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
		// Plain C names do not demangle and are used as they are. name may point into dem, so dem
		// is freed only after the text is built.
		const char *name = status == 0 && dem ? dem : info.dli_sname;
		const char *file = info.dli_fname ? strrchr(info.dli_fname, '/') : nullptr;
		snprintf(buf, sizeof(buf), "%s+0x%lx [%s]", name,
			 (unsigned long)((uintptr_t)addr - (uintptr_t)info.dli_saddr),
			 file ? file + 1 : (info.dli_fname ? info.dli_fname : "?"));
		free(dem);
		return buf;
	}
	snprintf(buf, sizeof(buf), "%p", addr);
	return buf;
}

bool vmalloc_area(const void *addr, uintptr_t *start, size_t *size, unsigned *flags)
{
	uintptr_t s;
	const Rec *r = acct_containing((uintptr_t)addr, &s);
	// The outputs are written only when the function returns true.
	if (!r || r->kind != K_VMALLOC)
		return false;
	*start = s;
	*size = r->size;
	*flags = r->flags;
	return true;
}

void alloc_might_sleep(gfp_t gfp)
{
	if (gfp & __GFP_WAIT)
		might_sleep();
}

} // namespace simmem

using namespace simmem;

/* ---- translations ---- */

extern "C" phys_addr_t sim_virt_to_phys(const volatile void *addr)
{
	init();
	// The usual path takes no lock; it is needed only to report a fault.
	if (!in_ram(addr)) {
		std::lock_guard<MemLock> g(lock());
		fault(F_BAD_TRANSLATION, "virt_to_phys of %p, which is not kernel RAM", (const void *)addr);
		return (phys_addr_t)-1;
	}
	unsigned long pfn = pfn_of(addr);
	// The misuse is reported, but the address is still translated, since the area is ordinary RAM
	// here and the caller can go on.
	if (pinfo[pfn].use == U_VMALLOC && pinfo[pfn].state == P_ALLOC) {
		std::lock_guard<MemLock> g(lock());
		fault(F_BAD_TRANSLATION, "virt_to_phys of vmalloc address %p", (const void *)addr);
	}
	return (phys_addr_t)((uintptr_t)addr - (uintptr_t)ram_base);
}

extern "C" void *sim_phys_to_virt(phys_addr_t phys)
{
	init();
	// Checked before the addition, so no pointer outside the region is formed.
	if (phys >= ram_bytes) {
		std::lock_guard<MemLock> g(lock());
		fault(F_BAD_TRANSLATION, "phys_to_virt of 0x%llx, which is not kernel RAM",
		      (unsigned long long)phys);
		return nullptr;
	}
	return ram_base + phys;
}

extern "C" struct page *sim_virt_to_page(const volatile void *addr)
{
	init();
	if (!in_ram(addr)) {
		std::lock_guard<MemLock> g(lock());
		fault(F_BAD_TRANSLATION, "virt_to_page of %p, which is not kernel RAM", (const void *)addr);
		return nullptr;
	}
	unsigned long pfn = pfn_of(addr);
	if (pinfo[pfn].use == U_VMALLOC && pinfo[pfn].state == P_ALLOC) {
		std::lock_guard<MemLock> g(lock());
		fault(F_BAD_TRANSLATION, "virt_to_page of vmalloc address %p (use vmalloc_to_page)",
		      (const void *)addr);
	}
	return &mem_map[pfn];
}

extern "C" void *sim_page_address(const struct page *page)
{
	init();
	// Returns null without a fault; dma_map_page relies on this and makes its own report.
	if (!page || page < mem_map || page >= mem_map + ram_pages)
		return nullptr;
	return pfn_addr(page_idx(page));
}

extern "C" void *page_address(const struct page *page)
{
	return sim_page_address(page);
}

extern "C" unsigned long sim_page_to_pfn(const struct page *page)
{
	init();
	return page_idx(page);
}

extern "C" struct page *sim_pfn_to_page(unsigned long pfn)
{
	init();
	return pfn < ram_pages ? &mem_map[pfn] : nullptr;
}

extern "C" int sim_pfn_valid(unsigned long pfn)
{
	init();
	return pfn < ram_pages;
}

extern "C" int sim_virt_addr_valid(const volatile void *addr)
{
	init();
	if (!in_ram(addr))
		return 0;
	unsigned long pfn = pfn_of(addr);
	// A live vmalloc address lies in RAM but is still not valid for the linear translations.
	return !(pinfo[pfn].use == U_VMALLOC && pinfo[pfn].state == P_ALLOC);
}

/* ---- page references ---- */

extern "C" void get_page(struct page *page)
{
	std::lock_guard<MemLock> g(lock());
	unsigned long idx = page_idx(page);
	const PageInfo &pi = pinfo[idx];
	// Reported without taking a reference, since a block in quarantine must not come back to life.
	if (pi.state != P_ALLOC) {
		fault(F_DOUBLE_FREE, "get_page on a free page (pfn 0x%lx)", idx);
		return;
	}
	if (!pi.compound && pi.head != idx)
		fault(F_WRONG_CACHE,
		      "get_page on page 0x%lx inside a block without __GFP_COMP (it has no count)", idx);
	block_get(page);
}

extern "C" void put_page(struct page *page)
{
	std::lock_guard<MemLock> g(lock());
	block_put(page);
}

extern "C" int page_count(const struct page *page)
{
	std::lock_guard<MemLock> g(lock());
	unsigned long idx = page_idx(page);
	const PageInfo &pi = pinfo[idx];
	if (pi.state != P_ALLOC)
		return 0;
	// An inner page of a block that is not compound has no count of its own and reads as 0.
	if (pi.compound || pi.head == idx)
		return mem_map[pi.head]._count;
	return 0;
}

/* ---- the page allocator's API ---- */

static struct page *pages_alloc(gfp_t gfp, unsigned int order, const void *caller, size_t exact)
{
	alloc_might_sleep(gfp);
	if (order >= MAX_ORDER) {
		if (!(gfp & __GFP_NOWARN))
			WARN_ON(order >= MAX_ORDER);
		return nullptr;
	}
	std::lock_guard<MemLock> g(lock());
	// Injection by size sees the size of the block, not of the request: an order 1 allocation
	// matches 8192.
	if (should_fail(sim::ALLOC_PAGES, (size_t)PAGE_SIZE << order, nullptr))
		return nullptr;
	// Exact allocations are made compound, so that a reference on any of their pages counts for
	// the whole block.
	struct page *pg = block_alloc(order, U_PAGES, (gfp & __GFP_COMP) || exact, gfp & __GFP_ZERO);
	if (!pg) {
		if (!(gfp & __GFP_NOWARN))
			printk(KERN_WARNING "page allocation failure: order:%u, mode:0x%x\n", order, gfp);
		return nullptr;
	}
	Rec r;
	r.size = exact ? exact : (size_t)PAGE_SIZE << order;
	r.usable = r.size;
	r.kind = K_PAGES;
	r.caller = caller;
	r.order = order;
	r.flags = exact ? R_EXACT : 0;
	char *p = pfn_addr(page_idx(pg));
	// 20000 bytes need an order 3 block of 32768. The pages in use end at 20480, and the 12288
	// bytes behind them are poisoned.
	if (exact)
		SIM_POISON(p + PAGE_ALIGN(exact), ((size_t)PAGE_SIZE << order) - PAGE_ALIGN(exact));
	acct_add(p, r);
	return pg;
}

extern "C" struct page *alloc_pages(gfp_t gfp_mask, unsigned int order)
{
	return pages_alloc(gfp_mask, order, SIM_CALLER, 0);
}

extern "C" unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order)
{
	struct page *pg = pages_alloc(gfp_mask, order, SIM_CALLER, 0);
	return pg ? (unsigned long)page_address(pg) : 0;
}

extern "C" unsigned long get_zeroed_page(gfp_t gfp_mask)
{
	struct page *pg = pages_alloc(gfp_mask | __GFP_ZERO, 0, SIM_CALLER, 0);
	return pg ? (unsigned long)page_address(pg) : 0;
}

/* Freeing drops the allocation's reference: a block that something else
 * still references (get_page, a user mapping) lives until the last put. */
static void pages_free(struct page *page, unsigned int order, const char *what, bool exact, size_t size)
{
	std::lock_guard<MemLock> g(lock());
	// Checked first, because the index computed from a stray pointer would reach outside the
	// arrays.
	if (page < mem_map || page >= mem_map + ram_pages) {
		fault(F_INVALID_FREE, "%s of %p, which is not a page of kernel RAM", what, (void *)page);
		return;
	}
	unsigned long idx = page_idx(page);
	char *p = pfn_addr(idx);
	Rec *r = acct_find(p);
	if (r && r->kind == K_PAGES) {
		// A wrong order or size is reported and the block is freed as it was allocated; block_put
		// takes the real order from pinfo.
		if (!exact && r->order != order)
			fault(F_WRONG_CACHE, "%s of order %u, allocated with order %u", what, order, r->order);
		if (exact && r->size != size)
			fault(F_WRONG_CACHE, "%s of %zu bytes, allocated with %zu", what, size, r->size);
		acct_remove(p, nullptr);
		block_put(page);
		return;
	}
	if (r) {
		fault(F_INVALID_FREE, "%s of %p, which came from %s", what, (void *)p, kind_name(r->kind));
		return;
	}
	/* no allocation record: dropping another reference */
	if (pinfo[idx].state == P_ALLOC && pinfo[idx].use == U_PAGES && page_count(page) > 0) {
		// The record went with the first free, but a reference taken by get_page may still be out,
		// and this call gives it back.
		block_put(page);
		return;
	}
	bad_free(what, p);
}

extern "C" void __free_pages(struct page *page, unsigned int order)
{
	if (!page)
		return;
	pages_free(page, order, "__free_pages", false, 0);
}

extern "C" void free_pages(unsigned long addr, unsigned int order)
{
	if (!addr)
		return;
	init();
	// An address inside a page would otherwise be rounded down and free the page around it.
	if (!in_ram((void *)addr) || (addr & (PAGE_SIZE - 1))) {
		std::lock_guard<MemLock> g(lock());
		fault(F_INVALID_FREE, "free_pages of 0x%lx, which is not a page of kernel RAM", addr);
		return;
	}
	pages_free(&mem_map[pfn_of((void *)addr)], order, "free_pages", false, 0);
}

extern "C" void *alloc_pages_exact(size_t size, gfp_t gfp_mask)
{
	if (!size)
		return nullptr;
	struct page *pg = pages_alloc(gfp_mask, (unsigned)get_order(size), SIM_CALLER, size);
	return pg ? page_address(pg) : nullptr;
}

extern "C" void free_pages_exact(void *virt, size_t size)
{
	if (!virt)
		return;
	init();
	if (!in_ram(virt)) {
		std::lock_guard<MemLock> g(lock());
		fault(F_INVALID_FREE, "free_pages_exact of %p, which is not kernel RAM", virt);
		return;
	}
	// The order passed is not used; an exact free is compared by size.
	pages_free(&mem_map[pfn_of(virt)], 0, "free_pages_exact", true, size);
}

/* ---- vmalloc ---- */

static void *vmalloc_common(unsigned long size, bool zero, bool usermap, const void *caller)
{
	might_sleep();
	if (!size)
		return nullptr;
	std::lock_guard<MemLock> g(lock());
	init();
	// Bounds the size before it is rounded up, so that the page arithmetic below cannot wrap.
	if (size > ram_bytes / 2)
		return nullptr;
	if (should_fail(sim::ALLOC_VMALLOC, size, nullptr))
		return nullptr;
	/* the area, then a guard page */
	unsigned order = (unsigned)get_order(PAGE_ALIGN(size) + PAGE_SIZE);
	struct page *pg = block_alloc(order, U_VMALLOC, true, zero);
	if (!pg) {
		printk(KERN_WARNING "vmalloc: allocation failure: %lu bytes\n", size);
		return nullptr;
	}
	char *p = pfn_addr(page_idx(pg));
	// 5000 bytes take two pages and a guard page, which rounds up to an order 2 block of 16384.
	// Everything from byte 5000 on is poisoned, guard included.
	SIM_POISON(p + size, ((size_t)PAGE_SIZE << order) - size);
	Rec r;
	r.size = size;
	r.usable = size;
	r.kind = K_VMALLOC;
	r.caller = caller;
	r.order = order;
	r.flags = usermap ? R_USERMAP : 0;
	acct_add(p, r);
	return p;
}

extern "C" void *vmalloc(unsigned long size) { return vmalloc_common(size, false, false, SIM_CALLER); }
extern "C" void *vzalloc(unsigned long size) { return vmalloc_common(size, true, false, SIM_CALLER); }
extern "C" void *vmalloc_user(unsigned long size) { return vmalloc_common(size, true, true, SIM_CALLER); }
// Needs nothing beyond vmalloc, since all of simulated RAM lies below 4 GiB.
extern "C" void *vmalloc_32(unsigned long size) { return vmalloc_common(size, false, false, SIM_CALLER); }
extern "C" void *vmalloc_32_user(unsigned long size) { return vmalloc_common(size, true, true, SIM_CALLER); }

extern "C" void vfree(const void *addr)
{
	if (!addr)
		return;
	std::lock_guard<MemLock> g(lock());
	Rec *r = acct_find(addr);
	// Only the start of a live vmalloc area is accepted; an address inside one has no record and
	// goes to bad_free.
	if (!r || r->kind != K_VMALLOC) {
		if (r)
			fault(F_INVALID_FREE, "vfree of %p, which came from %s", addr, kind_name(r->kind));
		else
			bad_free("vfree", addr);
		return;
	}
	acct_remove(addr, nullptr);
	block_put(&mem_map[pfn_of(addr)]);
}

extern "C" int is_vmalloc_addr(const void *x)
{
	init();
	if (!in_ram(x))
		return 0;
	const PageInfo &pi = pinfo[pfn_of(x)];
	// The state matters because a freed area keeps its use while in quarantine.
	return pi.use == U_VMALLOC && pi.state == P_ALLOC;
}

extern "C" struct page *vmalloc_to_page(const void *addr)
{
	if (!is_vmalloc_addr(addr)) {
		std::lock_guard<MemLock> g(lock());
		fault(F_BAD_TRANSLATION, "vmalloc_to_page of %p, which is not a vmalloc address", addr);
		return nullptr;
	}
	return &mem_map[pfn_of(addr)];
}

extern "C" unsigned long vmalloc_to_pfn(const void *addr)
{
	struct page *pg = vmalloc_to_page(addr);
	// 0 cannot be mistaken for a result: frame 0 belongs to the kernel image and is never handed
	// out.
	return pg ? page_idx(pg) : 0;
}

/* ---- test side ---- */

namespace sim {

void fail_alloc_nth(unsigned long n, unsigned kinds)
{
	std::lock_guard<MemLock> g(lock());
	// Counts from this call on and replaces an earlier nth rule; 0 turns it off.
	inject.nth = n;
	inject.nth_kinds = kinds;
}

void fail_alloc_size(size_t size, unsigned kinds, unsigned long spare)
{
	std::lock_guard<MemLock> g(lock());
	// Adds to the rules already set, so several sizes can fail at once.
	inject.sizes.push_back({size, kinds, spare});
}

void fail_alloc_cache(const std::string &cache_name)
{
	std::lock_guard<MemLock> g(lock());
	inject.caches.insert(cache_name);
}

void fail_alloc_clear()
{
	std::lock_guard<MemLock> g(lock());
	// Clears the rules only; the injected and attempts counters run on.
	inject = Inject{};
}

unsigned long alloc_failures_injected()
{
	std::lock_guard<MemLock> g(lock());
	return injected;
}

unsigned long alloc_attempts()
{
	std::lock_guard<MemLock> g(lock());
	return attempts;
}

void mem_test_reset() { fail_alloc_clear(); }

MemStats mem_stats()
{
	std::lock_guard<MemLock> g(lock());
	MemStats s{};
	// Mappings are not part of this number or of bytes; they are counted separately below.
	s.allocations = records.size();
	s.bytes = live_bytes;
	s.dma_mappings = dma_maps.size();
	s.pages_in_use = pages_in_use;
	s.user_pages = user_pages;
	return s;
}

MemSnapshot mem_snapshot()
{
	MemSnapshot s;
	s.stats = mem_stats();
	std::lock_guard<MemLock> g(lock());
	// The next number to be given out, so anything made later has a seq of at least this.
	s.seq = next_seq;
	return s;
}

std::vector<Allocation> mem_leaks_since(const MemSnapshot &snap)
{
	std::lock_guard<MemLock> g(lock());
	std::vector<Allocation> v;
	for (auto &[addr, r] : records)
		if (r.seq >= snap.seq)
			v.push_back({(const void *)addr, r.size, kind_name(r.kind), r.name ? r.name : "",
				     symbolize(r.caller), r.seq});
	for (auto &[bus, m] : dma_maps)
		if (m.seq >= snap.seq)
			v.push_back({(const void *)(uintptr_t)bus, m.size, "dma_map", "", symbolize(m.caller),
				     m.seq});
	// The hash map has no useful order; sorting by seq lists the leaks as they were made.
	std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.seq < b.seq; });
	return v;
}

std::string mem_describe(const std::vector<Allocation> &allocs)
{
	std::string out;
	char buf[512];
	for (auto &a : allocs) {
		snprintf(buf, sizeof(buf), "%s %zu bytes at %p%s%s from %s\n", a.kind.c_str(), a.size, a.addr,
			 a.cache.empty() ? "" : " in ", a.cache.c_str(), a.caller.c_str());
		out += buf;
	}
	return out;
}

MemFaults mem_faults()
{
	std::lock_guard<MemLock> g(lock());
	return fault_counts;
}

void mem_faults_clear()
{
	std::lock_guard<MemLock> g(lock());
	fault_counts = MemFaults{};
}

uint64_t ram_size()
{
	init();
	return ram_bytes;
}

bool phys_is_ram(uint64_t phys, size_t len)
{
	init();
	// Compares with the space left instead of adding, so a huge length cannot wrap. An empty range
	// exactly at the end of RAM is not RAM.
	return phys < ram_bytes && len <= ram_bytes - phys;
}

} // namespace sim

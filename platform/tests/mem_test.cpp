// Kernel memory of the stand-in: kmalloc and caches, pages, vmalloc,
// mempools, DMA; failure injection, leak accounting and memory faults.
#include <gtest/gtest.h>
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/gfp.h>
#include <linux/mm.h>
#include <linux/mempool.h>
#include <linux/vmalloc.h>
#include <linux/dma-mapping.h>
#include <linux/dmapool.h>
#include <linux/string.h>
#include <linux/irqflags.h>
#include <asm/io.h>
#include <sim/kernel.h>
#include <sim/mem.h>

#include <functional>
#include <string>
#include <vector>

namespace {

/* Expects exactly one memory fault of the given kind from fn, and clears
 * the counters (a fault also counts as a WARN). */
void expect_one_fault(int sim::MemFaults::*field, const std::function<void()> &fn)
{
	// Both sets of counters start at zero, so faults raised earlier in the test cannot be mistaken
	// for the one fn causes.
	sim::mem_faults_clear();
	sim::faults_clear();
	fn();
	sim::MemFaults f = sim::mem_faults();
	EXPECT_EQ(f.*field, 1);
	// The sum over all six kinds is also 1, which rules out that fn raised a second fault of
	// another kind besides the expected one.
	EXPECT_EQ(f.double_free + f.invalid_free + f.wrong_cache + f.bad_translation + f.bad_dma +
		  f.busy_destroy, 1);
	EXPECT_EQ(sim::faults().warns, 1);
	sim::mem_faults_clear();
	sim::faults_clear();
}

/* A caller as drivers write them: NULL becomes -ENOMEM. */
int make_buffer(void **out, size_t n)
{
	// On failure *out is left as it was; the injection test relies on this when it checks that its
	// pointer is still null.
	void *p = kmalloc(n, GFP_KERNEL);
	if (!p)
		return -ENOMEM;
	*out = p;
	return 0;
}

bool all_bytes(const void *p, size_t n, unsigned char c)
{
	const unsigned char *b = (const unsigned char *)p;
	for (size_t i = 0; i < n; i++)
		if (b[i] != c)
			return false;
	return true;
}

} // namespace

TEST(Kmalloc, Family)
{
	char *z = (char *)kzalloc(100, GFP_KERNEL);
	ASSERT_NE(z, nullptr);
	EXPECT_TRUE(all_bytes(z, 100, 0));
	EXPECT_EQ((uintptr_t)z % ARCH_KMALLOC_MINALIGN, 0u);
	// ksize reports the usable size, which may be more than was asked for, hence a lower bound.
	EXPECT_GE(ksize(z), 100u);

	// Seven bytes take the terminator along, so the string check after krealloc also covers it.
	memcpy(z, "abcdef", 7);
	// Growing to 5000 bytes may move the block. After success z is no longer owned by the test,
	// and only g is freed.
	char *g = (char *)krealloc(z, 5000, GFP_KERNEL);
	ASSERT_NE(g, nullptr);
	EXPECT_STREQ(g, "abcdef");
	kfree(g);

	/* a whole page from kmalloc is page-aligned, as drivers that map it expect */
	void *pg = kmalloc(PAGE_SIZE, GFP_KERNEL);
	EXPECT_EQ((uintptr_t)pg % PAGE_SIZE, 0u);
	kfree(pg);

	// A size of 0 gives a marker pointer that is not NULL and must not be dereferenced. kfree
	// takes both the marker and NULL.
	EXPECT_EQ(kmalloc(0, GFP_KERNEL), ZERO_SIZE_PTR);
	kfree(ZERO_SIZE_PTR);
	kfree(nullptr);
	// SIZE_MAX / 2 * 4 does not fit in size_t. kcalloc has to refuse it instead of returning a
	// block of the wrapped, much smaller size.
	EXPECT_EQ(kcalloc(SIZE_MAX / 2, 4, GFP_KERNEL), nullptr);
	EXPECT_EQ(kmalloc(KMALLOC_MAX_SIZE + 1, GFP_KERNEL | __GFP_NOWARN), nullptr);
	u32 *c = (u32 *)kcalloc(10, sizeof(u32), GFP_ATOMIC);
	ASSERT_NE(c, nullptr);
	EXPECT_TRUE(all_bytes(c, 40, 0));
	kfree(c);

	char *s = kstrdup("ravlet", GFP_KERNEL);
	EXPECT_STREQ(s, "ravlet");
	kfree(s);
	EXPECT_EQ(kstrdup(nullptr, GFP_KERNEL), nullptr);
	// Copies exactly three bytes and adds no terminator, so the result is compared with memcmp and
	// not as a string.
	char *m = (char *)kmemdup("\x01\x02\x03", 3, GFP_KERNEL);
	EXPECT_EQ(memcmp(m, "\x01\x02\x03", 3), 0);
	kfree(m);
	char *a = kasprintf(GFP_KERNEL, "%s%d", "kelbepci", 3);
	EXPECT_STREQ(a, "kelbepci3");
	// "kelbepci3" has nine characters, and the terminator makes ten.
	EXPECT_GE(ksize(a), 10u);
	kfree(a);
}

TEST(Kmalloc, OnlyAtomicAllocationsInAtomicContext)
{
	sim::faults_clear();
	unsigned long flags;
	// Disabled interrupts make this an atomic context, where an allocation that may sleep is a
	// fault.
	local_irq_save(flags);
	void *a = kmalloc(16, GFP_ATOMIC);
	// For this allocator the pool data is the page order, so the null pointer means order 0, a
	// single page.
	void *p = mempool_alloc_pages(GFP_NOWAIT, (void *)0);
	EXPECT_EQ(sim::faults().might_sleep, 0);
	// GFP_KERNEL may sleep and is counted once. The check before it shows that the two
	// non-sleeping requests added nothing.
	void *k = kmalloc(16, GFP_KERNEL);
	local_irq_restore(flags);
	EXPECT_EQ(sim::faults().might_sleep, 1);
	sim::faults_clear();
	kfree(a);
	kfree(k);
	mempool_free_pages(p, (void *)0);
}

TEST(AllocFailure, NthAllocationFailsOnce)
{
	sim::FailAllocScope scope;
	// The counter is compared by its difference, so failures injected by earlier tests do not
	// matter.
	unsigned long before = sim::alloc_failures_injected();
	void *a = nullptr, *b = nullptr, *c = nullptr;
	// Counted from here: a succeeds, b is the second and fails, c succeeds again because the
	// failure happens once.
	sim::fail_alloc_nth(2);
	EXPECT_EQ(make_buffer(&a, 32), 0);
	EXPECT_EQ(make_buffer(&b, 32), -ENOMEM);
	EXPECT_EQ(b, nullptr);
	EXPECT_EQ(make_buffer(&c, 32), 0);
	EXPECT_EQ(sim::alloc_failures_injected() - before, 1u);
	kfree(a);
	kfree(c);
}

/* Failing one size of one kind leaves every other kind alone. */
TEST(AllocFailure, BySizeAndKind)
{
	struct Case {
		const char *name;
		unsigned kind;
		std::function<bool()> try_alloc; /* true when it got memory (and gave it back) */
	};
	// Every entry asks for PAGE_SIZE, so the size alone would match all of them and only the kind
	// decides which one fails. Each gives its memory back at once, which lets it be tried again in
	// every round.
	std::vector<Case> cases = {
		{ "kmalloc", sim::ALLOC_KMALLOC,
		  [] { void *p = kmalloc(PAGE_SIZE, GFP_KERNEL); kfree(p); return p != nullptr; } },
		{ "pages", sim::ALLOC_PAGES,
		  [] { unsigned long p = __get_free_page(GFP_KERNEL); free_page(p); return p != 0; } },
		{ "vmalloc", sim::ALLOC_VMALLOC,
		  [] { void *p = vmalloc(PAGE_SIZE); vfree(p); return p != nullptr; } },
		{ "dma", sim::ALLOC_DMA,
		  [] {
			  dma_addr_t h;
			  void *p = dma_alloc_coherent(nullptr, PAGE_SIZE, &h, GFP_KERNEL);
			  // The DMA free needs a real buffer and handle, so it is skipped after a failed
			  // allocation.
			  if (p)
				  dma_free_coherent(nullptr, PAGE_SIZE, p, h);
			  return p != nullptr;
		  } },
		{ "ioremap", sim::ALLOC_IOREMAP,
		  [] { void __iomem *p = ioremap(0xF1000000ull, PAGE_SIZE); iounmap(p); return p != nullptr; } },
	};
	for (auto &failing : cases) {
		sim::FailAllocScope scope;
		sim::fail_alloc_size(PAGE_SIZE, failing.kind);
		// Comparing addresses expects success for every entry but the failing one. Five rounds
		// over five entries check 25 pairs.
		for (auto &c : cases)
			EXPECT_EQ(c.try_alloc(), &c != &failing) << "failing " << failing.name << ", trying " << c.name;
	}

	sim::FailAllocScope scope;
	// Without a kind the rule covers kmalloc and cache objects of 24 bytes alike, yet creating the
	// cache itself still succeeds.
	sim::fail_alloc_size(24);
	struct kmem_cache *kc = kmem_cache_create("sized", 24, 0, 0, nullptr);
	ASSERT_NE(kc, nullptr);
	EXPECT_EQ(kmalloc(24, GFP_KERNEL), nullptr);
	EXPECT_EQ(kmem_cache_alloc(kc, GFP_KERNEL), nullptr);
	// One byte more no longer matches: the rule compares the requested size, not the size it is
	// rounded up to.
	void *p = kmalloc(25, GFP_KERNEL);
	EXPECT_NE(p, nullptr);
	kfree(p);
	sim::fail_alloc_clear();
	p = kmem_cache_alloc(kc, GFP_KERNEL);
	EXPECT_NE(p, nullptr);
	kmem_cache_free(kc, p);
	kmem_cache_destroy(kc);
}

struct queued_event {
	u32 kind;
	u32 status;
};

/* An interrupt-time enqueue as the board driver does it. */
static int enqueue(mempool_t *pool, u32 kind)
{
	// GFP_ATOMIC keeps the pool from waiting for an element, so NULL is possible once both the
	// allocator and the reserve have nothing to give.
	struct queued_event *e = (struct queued_event *)mempool_alloc(pool, GFP_ATOMIC);
	if (!e)
		return -ENOMEM;
	e->kind = kind;
	e->status = 0;
	// The element goes straight back, so a successful call leaves the reserve as full as it was.
	mempool_free(e, pool);
	return 0;
}

TEST(AllocFailure, MempoolFallsBackOnItsReserve)
{
	sim::FailAllocScope scope;
	struct kmem_cache *kc = kmem_cache_create("evq", sizeof(queued_event), 0, SLAB_HWCACHE_ALIGN, nullptr);
	ASSERT_NE(kc, nullptr);
	mempool_t *pool = mempool_create_slab_pool(2, kc);
	ASSERT_NE(pool, nullptr);
	EXPECT_EQ(pool->curr_nr, 2);

	// Set only after the pool was made, since filling its reserve of two needs this cache. From
	// here each element must come from the reserve.
	sim::fail_alloc_cache("evq");
	void *e1 = mempool_alloc(pool, GFP_ATOMIC);
	void *e2 = mempool_alloc(pool, GFP_ATOMIC);
	EXPECT_NE(e1, nullptr);
	EXPECT_NE(e2, nullptr);
	EXPECT_EQ(pool->curr_nr, 0);
	EXPECT_EQ(mempool_alloc(pool, GFP_ATOMIC), nullptr);
	EXPECT_EQ(enqueue(pool, 1), -ENOMEM);
	// Freeing refills the reserve first, from 0 to 1, and that one element is enough for enqueue
	// to succeed.
	mempool_free(e1, pool);
	EXPECT_EQ(pool->curr_nr, 1);
	EXPECT_EQ(enqueue(pool, 1), 0);

	sim::fail_alloc_clear();
	void *e3 = mempool_alloc(pool, GFP_KERNEL);
	EXPECT_NE(e3, nullptr);
	EXPECT_EQ(pool->curr_nr, 1); /* from the cache, not the reserve */
	// e3 brings the reserve from 1 to its full 2, so e2 goes back to the cache and the count stays
	// at 2. Both must be returned before the pool is destroyed.
	mempool_free(e3, pool);
	mempool_free(e2, pool);
	EXPECT_EQ(pool->curr_nr, 2);
	mempool_destroy(pool);

	/* a pool whose reserve cannot be filled is not made, and leaves nothing */
	sim::MemSnapshot snap = sim::mem_snapshot();
	// The reserve of four gets two elements and fails on the third. Those two and the pool itself
	// must be released again, or the snapshot comparison would list them.
	sim::fail_alloc_nth(3, sim::ALLOC_CACHE);
	EXPECT_EQ(mempool_create_slab_pool(4, kc), nullptr);
	EXPECT_TRUE(sim::mem_leaks_since(snap).empty()) << sim::mem_describe(sim::mem_leaks_since(snap));
	kmem_cache_destroy(kc);
}

TEST(Leaks, ReportedByKindAndSize)
{
	sim::MemSnapshot snap = sim::mem_snapshot();
	void *k = kmalloc(40, GFP_KERNEL);
	// Order 1 is two pages, reported as 8192 bytes.
	struct page *pg = alloc_pages(GFP_KERNEL, 1);
	void *v = vmalloc(10000);
	struct kmem_cache *kc = kmem_cache_create("leaky", 56, 0, 0, nullptr);
	void *o = kmem_cache_alloc(kc, GFP_KERNEL);
	dma_addr_t h;
	void *d = dma_alloc_coherent(nullptr, 300, &h, GFP_KERNEL);
	// Maps the kmalloc block above; the mapping is tracked as an entry of its own, although it
	// allocates nothing.
	dma_addr_t m = dma_map_single(nullptr, k, 40, DMA_TO_DEVICE);
	// Allocated and freed after the snapshot, so it must not appear in the report.
	kfree(kmalloc(8, GFP_KERNEL));

	std::vector<sim::Allocation> leaks = sim::mem_leaks_since(snap);
	// Six allocations and one mapping. The created cache counts as an allocation besides the
	// object taken from it.
	ASSERT_EQ(leaks.size(), 7u) << sim::mem_describe(leaks);
	std::vector<std::string> kinds;
	for (auto &a : leaks) {
		kinds.push_back(a.kind + " " + std::to_string(a.size));
		EXPECT_FALSE(a.caller.empty());
	}
	// The report follows the order of creation. The size of struct kmem_cache is taken from the
	// report itself, as it depends on the build.
	EXPECT_EQ(kinds, (std::vector<std::string>{ "kmalloc 40", "pages 8192", "vmalloc 10000",
						  "kmem_cache " + std::to_string(leaks[3].size), "cache 56",
						  "dma_coherent 300", "dma_map 40" }));
	EXPECT_EQ(leaks[4].cache, "leaky");
	sim::MemStats now = sim::mem_stats();
	EXPECT_EQ(now.allocations - snap.stats.allocations, 6u);
	EXPECT_EQ(now.dma_mappings - snap.stats.dma_mappings, 1u);
	// The 40 bytes are counted once, for the block; mapping them adds to dma_mappings but not to
	// bytes.
	EXPECT_EQ(now.bytes - snap.stats.bytes, 40 + 8192 + 10000 + leaks[3].size + 56 + 300);
	EXPECT_NE(sim::mem_describe(leaks).find("dma_coherent 300 bytes"), std::string::npos);

	// Undone in order of dependence: the mapping goes before the block it covers, and the object
	// before its cache.
	dma_unmap_single(nullptr, m, 40, DMA_TO_DEVICE);
	dma_free_coherent(nullptr, 300, d, h);
	kmem_cache_free(kc, o);
	kmem_cache_destroy(kc);
	vfree(v);
	__free_pages(pg, 1);
	kfree(k);
	EXPECT_TRUE(sim::mem_leaks_since(snap).empty()) << sim::mem_describe(sim::mem_leaks_since(snap));
	EXPECT_EQ(sim::mem_stats().allocations, snap.stats.allocations);
}

/* The memory of recent frees forgets the oldest past its window; what it
 * still holds stays recognisable however many came and went before. */
TEST(MemFaults, ManyFreesLaterADoubleFreeIsStillOne)
{
	// All blocks are live at the same time before the first free. Freeing each one at once could
	// hand out the same address again, and the entries would not be distinct.
	std::vector<void *> objs(100000);
	for (auto &p : objs) {
		p = kmalloc(8, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
	}
	// Freed in index order, so a lower index means an older free. The check below starts at index
	// 40000 and takes every 211th block, 285 double frees in all.
	for (void *p : objs)
		kfree(p);
	/* the last 60000 frees are within the window, the older ones among
	 * them remembered across the forgetting of thousands before them:
	 * freeing them again is a double free each, never a pointer unknown
	 * to the allocator */
	for (size_t i = objs.size() - 60000; i < objs.size(); i += 211)
		expect_one_fault(&sim::MemFaults::double_free, [&] { kfree(objs[i]); });
}

TEST(MemFaults, BadFreesAreReportedAndLeaveMemoryAlone)
{
	int on_stack = 0;
	expect_one_fault(&sim::MemFaults::double_free, [] {
		void *p = kmalloc(16, GFP_KERNEL);
		kfree(p);
		kfree(p);
	});
	expect_one_fault(&sim::MemFaults::invalid_free, [&] { kfree(&on_stack); });
	// A pointer into the middle of a block is reported and the block stays allocated. The second
	// kfree must therefore be accepted; had the first one released the block, it would raise
	// another fault.
	expect_one_fault(&sim::MemFaults::invalid_free, [] {
		char *p = (char *)kmalloc(64, GFP_KERNEL);
		kfree(p + 8);
		kfree(p);
	});
	// vfree refuses memory that came from kmalloc and leaves it allocated, so kfree can still
	// release it.
	expect_one_fault(&sim::MemFaults::invalid_free, [] {
		void *p = kmalloc(64, GFP_KERNEL);
		vfree(p);
		kfree(p);
	});
	expect_one_fault(&sim::MemFaults::wrong_cache, [] {
		struct kmem_cache *a = kmem_cache_create("a", 32, 0, 0, nullptr);
		struct kmem_cache *b = kmem_cache_create("b", 32, 0, 0, nullptr);
		void *o = kmem_cache_alloc(a, GFP_KERNEL);
		kmem_cache_free(b, o); /* freed where it belongs all the same */
		// Destroying a without a busy_destroy fault shows that the object really went back to it
		// and not to b.
		kmem_cache_destroy(a);
		kmem_cache_destroy(b);
	});
	// Allocated with order 2, four pages, but freed with order 1; the mismatch is counted under
	// wrong_cache.
	expect_one_fault(&sim::MemFaults::wrong_cache, [] { free_pages(__get_free_pages(GFP_KERNEL, 2), 1); });
	expect_one_fault(&sim::MemFaults::double_free, [] {
		unsigned long p = __get_free_page(GFP_KERNEL);
		free_page(p);
		free_page(p);
	});
	// The first destroy is refused while an object is out. The cache must stay usable, since the
	// object is then freed into it and the second destroy has to succeed without a fault.
	expect_one_fault(&sim::MemFaults::busy_destroy, [] {
		struct kmem_cache *c = kmem_cache_create("busy", 32, 0, 0, nullptr);
		void *o = kmem_cache_alloc(c, GFP_KERNEL);
		kmem_cache_destroy(c);
		kmem_cache_free(c, o);
		kmem_cache_destroy(c);
	});
	expect_one_fault(&sim::MemFaults::busy_destroy, [] {
		mempool_t *pool = mempool_create_kmalloc_pool(1, 32);
		// The injection starts after the pool exists, as its one reserve element is itself a
		// 32-byte kmalloc.
		sim::FailAllocScope scope;
		sim::fail_alloc_size(32, sim::ALLOC_KMALLOC);
		void *e = mempool_alloc(pool, GFP_KERNEL); /* the reserve's element */
		mempool_destroy(pool);
		// The element outlives its pool. It came from kmalloc, so kfree is the matching release.
		kfree(e);
	});
}

TEST(Pages, LinearMapBelow4GiB)
{
	// Order 2 is four contiguous pages, and __GFP_ZERO has to clear all of them, not just the
	// first.
	struct page *pg = alloc_pages(GFP_KERNEL | __GFP_ZERO, 2);
	ASSERT_NE(pg, nullptr);
	char *addr = (char *)page_address(pg);
	EXPECT_EQ((uintptr_t)addr % PAGE_SIZE, 0u);
	EXPECT_TRUE(all_bytes(addr, 4 * PAGE_SIZE, 0));
	// An address inside a page maps to that page: 3 pages plus 5 bytes falls in the fourth, pg +
	// 3.
	EXPECT_EQ(virt_to_page(addr + 3 * PAGE_SIZE + 5), pg + 3);
	phys_addr_t phys = virt_to_phys(addr);
	EXPECT_LT(phys, 1ull << 32);
	EXPECT_GE(phys, 4u << 20); /* the kernel image's part is never handed out */
	EXPECT_EQ(phys % PAGE_SIZE, 0u);
	EXPECT_EQ(phys_to_virt(phys + 10), addr + 10);
	EXPECT_EQ(page_to_pfn(pg), phys >> PAGE_SHIFT);
	EXPECT_EQ(pfn_to_page(phys >> PAGE_SHIFT), pg);
	EXPECT_TRUE(sim::phys_is_ram(phys, 4 * PAGE_SIZE));
	__free_pages(pg, 2);

	// get_order rounds up to a power of two pages: PAGE_SIZE + 1 needs two pages, order 1. The
	// last entry is 86016 bytes or 21 pages, which takes 32, order 5.
	struct {
		unsigned long size;
		int order;
	} orders[] = { { 1, 0 }, { PAGE_SIZE, 0 }, { PAGE_SIZE + 1, 1 }, { 2 * PAGE_SIZE, 1 }, { 65536, 4 },
		       { 81920 + 4096, 5 } };
	for (auto &o : orders)
		EXPECT_EQ(get_order(o.size), o.order) << o.size;
	EXPECT_EQ(PAGE_ALIGN(4097ul), 8192ul);

	/* a reference keeps a freed page alive; the last put frees it */
	struct page *p = alloc_page(GFP_KERNEL);
	SetPageReserved(p);
	EXPECT_TRUE(PageReserved(p));
	ClearPageReserved(p);
	// The count is now 2, one from the allocation and one from get_page, so __free_page below only
	// drops the first.
	get_page(p);
	EXPECT_EQ(page_count(p), 2);
	unsigned long in_use = sim::mem_stats().pages_in_use;
	__free_page(p);
	EXPECT_EQ(page_count(p), 1);
	EXPECT_EQ(sim::mem_stats().pages_in_use, in_use);
	// Writes the whole page after __free_page to show that it is still backed by memory while a
	// reference remains.
	memset(page_address(p), 1, PAGE_SIZE);
	put_page(p);
	EXPECT_EQ(sim::mem_stats().pages_in_use, in_use - 1);

	// The largest valid order is one below MAX_ORDER, so this request is refused; __GFP_NOWARN
	// keeps it from warning.
	EXPECT_EQ(alloc_pages(GFP_KERNEL | __GFP_NOWARN, MAX_ORDER), nullptr);
}

TEST(Vmalloc, OutsideTheLinearMap)
{
	// The odd size makes the last page only partly used; the zero check runs through its ten bytes
	// as well.
	char *v = (char *)vmalloc_user(3 * PAGE_SIZE + 10);
	ASSERT_NE(v, nullptr);
	EXPECT_TRUE(all_bytes(v, 3 * PAGE_SIZE + 10, 0));
	EXPECT_TRUE(is_vmalloc_addr(v));
	// Here neighbouring vmalloc pages also have neighbouring struct pages. A running kernel gives
	// no such promise, so drivers look up each page.
	EXPECT_EQ(vmalloc_to_page(v + PAGE_SIZE), vmalloc_to_page(v) + 1);
	EXPECT_EQ(vmalloc_to_pfn(v + 2 * PAGE_SIZE), vmalloc_to_pfn(v) + 2);
	// virt_to_phys is defined for the linear map only; a vmalloc address has to be looked up page
	// by page instead.
	expect_one_fault(&sim::MemFaults::bad_translation, [&] { (void)virt_to_phys(v); });
	vfree(v);
	int x;
	EXPECT_FALSE(is_vmalloc_addr(&x));
}

static int ctor_calls;
// Fills the whole object with a pattern that differs from zero, so constructed memory can be told
// from cleared memory.
static void ctor(void *obj)
{
	ctor_calls++;
	memset(obj, 0x5a, 40);
}

TEST(Slab, CachesAlignConstructAndZero)
{
	ctor_calls = 0;
	struct kmem_cache *kc = kmem_cache_create("ctor", 40, 0, 0, ctor);
	ASSERT_NE(kc, nullptr);
	EXPECT_EQ(kmem_cache_size(kc), 40u);
	void *o = kmem_cache_alloc(kc, GFP_KERNEL);
	// The count may be above 1 here, as making a slab can construct several objects at once. Only
	// later growth matters, so the value is kept for comparison.
	int after_first = ctor_calls;
	EXPECT_GE(after_first, 1); /* once per object, when its slab is made */
	EXPECT_TRUE(all_bytes(o, 40, 0x5a));
	kmem_cache_free(kc, o);
	// The constructor does not run again on reuse. The pattern is still there because the object
	// was freed in its constructed state, which users of such a cache have to ensure.
	o = kmem_cache_alloc(kc, GFP_KERNEL);
	EXPECT_EQ(ctor_calls, after_first);
	EXPECT_TRUE(all_bytes(o, 40, 0x5a));
	kmem_cache_free(kc, o);
	kmem_cache_destroy(kc);

	/* aligned to the cache line, halved while the object fits in half */
	struct kmem_cache *al = kmem_cache_create("aligned", 24, 0, SLAB_HWCACHE_ALIGN, nullptr);
	// 100 bytes do not fit in half a line, so the full 64 applies. The 24-byte objects fit in 32
	// but not in 16, so their alignment is 32.
	struct kmem_cache *big = kmem_cache_create("aligned64", 100, 0, SLAB_HWCACHE_ALIGN, nullptr);
	std::vector<std::pair<void *, void *>> objs;
	// Several objects of each cache are kept live together, so the alignment is checked beyond the
	// first object of a slab.
	for (int i = 0; i < 5; i++) {
		void *a = kmem_cache_zalloc(al, GFP_KERNEL);
		void *b = kmem_cache_alloc(big, GFP_KERNEL);
		EXPECT_EQ((uintptr_t)a % 32, 0u);
		EXPECT_EQ((uintptr_t)b % 64, 0u);
		EXPECT_TRUE(all_bytes(a, 24, 0));
		objs.push_back({ a, b });
	}
	for (auto &o : objs) {
		kmem_cache_free(al, o.first);
		kmem_cache_free(big, o.second);
	}
	kmem_cache_destroy(al);
	kmem_cache_destroy(big);
}

#if defined(__SANITIZE_ADDRESS__)
TEST(AsanDeathTest, OverrunsAndLateAccessesAreCaught)
{
	// Each death statement runs in a child process, so the bad access ends the child and not the
	// test. Index 13 is one past the requested size, so even the rounding slack of the block must
	// be off limits.
	EXPECT_DEATH(
		{
			char *p = (char *)kmalloc(13, GFP_KERNEL);
			p[13] = 1;
		},
		"AddressSanitizer");
	// volatile keeps the compiler from dropping an access whose result is not used. 5000 bytes
	// takes the path for large blocks.
	EXPECT_DEATH(
		{
			volatile char *p = (volatile char *)kmalloc(5000, GFP_KERNEL);
			p[5000] = 1;
		},
		"AddressSanitizer");
	EXPECT_DEATH(
		{
			volatile char *p = (volatile char *)kmalloc(64, GFP_KERNEL);
			kfree((void *)p);
			(void)p[0];
		},
		"AddressSanitizer");
	EXPECT_DEATH(
		{
			volatile char *p = (volatile char *)vmalloc(PAGE_SIZE);
			p[PAGE_SIZE] = 1;
		},
		"AddressSanitizer");
	// Memory given back to its cache must be unreachable even though the cache itself still
	// exists.
	EXPECT_DEATH(
		{
			struct kmem_cache *kc = kmem_cache_create("late", 32, 0, 0, nullptr);
			volatile char *p = (volatile char *)kmem_cache_alloc(kc, GFP_KERNEL);
			kmem_cache_free(kc, (void *)p);
			p[1] = 0;
		},
		"AddressSanitizer");
}
#endif

TEST(Dma, CoherentMemoryAndTheDevicesView)
{
	dma_addr_t h;
	u32 *c = (u32 *)dma_alloc_coherent(nullptr, 3000, &h, GFP_KERNEL);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ((uintptr_t)c % PAGE_SIZE, 0u);
	EXPECT_TRUE(all_bytes(c, 3000, 0));
	EXPECT_LT(h, 1ull << 32);
	// The bus address equals the physical one, without an offset, so the checks below can move
	// between the CPU's and the device's view.
	EXPECT_EQ(h, virt_to_phys(c));
	EXPECT_EQ(virt_to_bus(c), (unsigned long)h);

	/* the device writes a descriptor word, the CPU reads it, and back */
	EXPECT_EQ(sim::dma_write_be32(h + 8, 0xCAFEF00D), 0);
	// Byte offset 8 is the third 32-bit word. The device's words are big-endian, so the CPU
	// converts in both directions.
	EXPECT_EQ(be32_to_cpu(c[2]), 0xCAFEF00Du);
	c[0] = cpu_to_be32(0x12345678);
	EXPECT_EQ(sim::dma_read_be32(h), 0x12345678u);
	EXPECT_EQ(sim::dma_ptr(h, 16), (void *)c);
	// 2990 + 16 is 3006, six bytes past the 3000 requested, though still inside the same page.
	expect_one_fault(&sim::MemFaults::bad_dma, [&] { EXPECT_EQ(sim::dma_ptr(h + 2990, 16), nullptr); });
	dma_free_coherent(nullptr, 3000, c, h);
	// The handle dies with the buffer: a late device write fails with -EFAULT and changes nothing.
	expect_one_fault(&sim::MemFaults::bad_dma, [&] { EXPECT_EQ(sim::dma_write_be32(h, 1), -EFAULT); });

	EXPECT_EQ(dma_set_mask(nullptr, DMA_BIT_MASK(32)), 0);
	// 24 bits reach only 16 MiB, and such a mask is refused, while the full 32 bits are accepted.
	EXPECT_EQ(dma_set_coherent_mask(nullptr, DMA_BIT_MASK(24)), -EIO);
}

TEST(Dma, StreamingMappingsAreChecked)
{
	char *buf = (char *)kmalloc(256, GFP_KERNEL);
	unsigned long maps = sim::mem_stats().dma_mappings;
	dma_addr_t d = dma_map_single(nullptr, buf, 256, DMA_FROM_DEVICE);
	ASSERT_FALSE(dma_mapping_error(nullptr, d));
	EXPECT_EQ(d, virt_to_phys(buf));
	EXPECT_EQ(sim::mem_stats().dma_mappings, maps + 1);
	EXPECT_EQ(sim::dma_write(d + 100, "pkt", 4), 0);
	// A sync may cover part of a mapping: these are the four bytes the device just wrote,
	// terminator included.
	dma_sync_single_for_cpu(nullptr, d + 100, 4, DMA_FROM_DEVICE);
	EXPECT_STREQ(buf + 100, "pkt");
	// Unmapping 128 of 256 bytes is reported, yet the mapping is removed, as the count below
	// shows. The later unmap and sync of d therefore find no mapping and are faults too.
	expect_one_fault(&sim::MemFaults::bad_dma,
			 [&] { dma_unmap_single(nullptr, d, 128, DMA_FROM_DEVICE); }); /* wrong size */
	EXPECT_EQ(sim::mem_stats().dma_mappings, maps);

	char on_stack[64];
	// Stack memory lies outside the linear map, so it has no bus address. The mapping yields an
	// error value, which callers must test with dma_mapping_error.
	expect_one_fault(&sim::MemFaults::bad_dma, [&] {
		EXPECT_TRUE(dma_mapping_error(nullptr, dma_map_single(nullptr, on_stack, 64, DMA_TO_DEVICE)));
	});
	expect_one_fault(&sim::MemFaults::bad_dma, [&] { dma_unmap_single(nullptr, d, 256, DMA_TO_DEVICE); });
	expect_one_fault(&sim::MemFaults::bad_dma, [&] { dma_sync_single_for_device(nullptr, d, 4, DMA_TO_DEVICE); });
	kfree(buf);
	/* a device writing into a buffer that was freed */
	expect_one_fault(&sim::MemFaults::bad_dma, [&] { EXPECT_EQ(sim::dma_write(d, "x", 1), -EFAULT); });
}

/* The device's view of objects side by side in one slab: each one's own
 * bytes, never its slack, a freed neighbour or a page's large block tail. */
TEST(Dma, DeviceSeesOnlyTheBytesOfLiveObjects)
{
	// Twelve equal blocks are kept live together, so that writes near the end of one come close to
	// its neighbours.
	std::vector<char *> objs(12);
	for (auto &p : objs) {
		p = (char *)kmalloc(100, GFP_KERNEL);
		ASSERT_NE(p, nullptr);
	}
	for (size_t i = 0; i < objs.size(); i++) {
		uint64_t d = virt_to_phys(objs[i]);
		EXPECT_EQ(sim::dma_write(d, "abcd", 4), 0) << i;
		// Offset 96 plus 4 ends exactly at byte 100 and is allowed; offset 98 ends at 102 and is
		// refused as a whole, although it starts inside the object.
		EXPECT_EQ(sim::dma_write(d + 96, "wxyz", 4), 0) << "its last bytes, object " << i;
		EXPECT_EQ(memcmp(objs[i] + 96, "wxyz", 4), 0);
		expect_one_fault(&sim::MemFaults::bad_dma, [&] { EXPECT_EQ(sim::dma_write(d + 98, "wxyz", 4), -EFAULT); });
	}
	kfree(objs[5]);
	// Only the freed object becomes unreachable. The write to objs[6] after it shows that the
	// check works per object, not per slab or page.
	expect_one_fault(&sim::MemFaults::bad_dma,
			 [&] { EXPECT_EQ(sim::dma_write(virt_to_phys(objs[5]) + 10, "x", 1), -EFAULT); });
	EXPECT_EQ(sim::dma_write(virt_to_phys(objs[6]) + 10, "x", 1), 0) << "its neighbour stays";
	for (size_t i = 0; i < objs.size(); i++)
		if (i != 5)
			kfree(objs[i]);

	/* a large block: its bytes, not the rest of its pages */
	char *big = (char *)kmalloc(5000, GFP_KERNEL);
	ASSERT_NE(big, nullptr);
	// 4996 + 4 reaches the last requested byte. Offset 5000 is the first beyond it, inside the
	// block's last page but not part of the block.
	EXPECT_EQ(sim::dma_write(virt_to_phys(big) + 4996, "1234", 4), 0);
	expect_one_fault(&sim::MemFaults::bad_dma,
			 [&] { EXPECT_EQ(sim::dma_write(virt_to_phys(big) + 5000, "1", 1), -EFAULT); });
	kfree(big);
}

TEST(Dma, PoolBlocksKeepAlignmentAndBoundary)
{
	// Blocks of 48 bytes, aligned to 16, none crossing a multiple of 256. Five blocks fill 240
	// bytes of each stretch, and a sixth would cross, so the last 16 stay unused.
	struct dma_pool *pool = dma_pool_create("desc", nullptr, 48, 16, 256);
	ASSERT_NE(pool, nullptr);
	std::vector<std::pair<void *, dma_addr_t>> blocks;
	// 200 blocks are at least 9600 bytes, more than two pages, so the pool has to grow and keep
	// its rules on later pages too.
	for (int i = 0; i < 200; i++) {
		dma_addr_t h;
		void *b = dma_pool_alloc(pool, GFP_KERNEL, &h);
		ASSERT_NE(b, nullptr);
		EXPECT_EQ(h, virt_to_phys(b));
		EXPECT_EQ(h % 16, 0u);
		// h + 47 is the block's last byte; it must fall in the same 256-byte stretch as the first.
		EXPECT_EQ(h / 256, (h + 47) / 256) << "block crosses the boundary";
		// Writes every byte of the block, so one that is too short or not backed by memory would
		// show up here.
		memset(b, i, 48);
		blocks.push_back({ b, h });
	}
	// All blocks go back, each with its own bus address, before the pool is destroyed.
	for (auto &b : blocks)
		dma_pool_free(pool, b.first, b.second);
	dma_pool_destroy(pool);
}

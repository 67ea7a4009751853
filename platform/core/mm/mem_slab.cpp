// Object caches and kmalloc. Each cache carves slabs (blocks of pages)
// into slots of object + red zone; the red zones and freed objects are
// poisoned, and freed objects wait in a quarantine before reuse, so that
// an overrun or a late access is caught by AddressSanitizer on the host.
// Freed objects of caches without a constructor are filled with 0x6b, as
// the kernel's slab poisoning does, which shows stale reads on the board
// build too. kmalloc above 2 KiB takes whole pages (page-aligned, with a
// poisoned tail).
#include "mem_internal.h"

#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/mm.h>
#include <linux/string.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

using namespace simmem;

// Slots move from free_objs to a caller, then on free through the quarantine back to the tail of
// free_objs. live counts objects in callers' hands, so a quarantined one is no longer counted. The
// memory lock guards all of the changing fields.
struct kmem_cache {
	std::string name;
	size_t size;      /* object size */
	size_t stride;    /* slot: object, red zone, alignment */
	unsigned order;   /* slab block order */
	unsigned per_slab;
	unsigned long flags;
	void (*ctor)(void *);
	bool kmalloc_class;
	std::deque<char *> free_objs;
	std::vector<struct page *> slabs;
	unsigned long live = 0;
};

namespace {

#if UINTPTR_MAX > 0xffffffffu
constexpr size_t OBJ_QUARANTINE = 4u << 20;
#else
constexpr size_t OBJ_QUARANTINE = 1u << 20;
#endif
// Must equal the last entry of class_sizes: kmalloc_caller searches that table without a bounds
// check, so the table must also stay in ascending order.
constexpr size_t KMALLOC_SLAB_MAX = 2048;
constexpr size_t L1_CACHE = 64;
constexpr size_t LARGE_GUARD = 16;

const size_t class_sizes[] = { 8, 16, 32, 64, 96, 128, 192, 256, 512, 1024, 2048 };
constexpr int NCLASSES = sizeof(class_sizes) / sizeof(class_sizes[0]);
struct kmem_cache *classes[NCLASSES];

// Holds a bare pointer to the cache, so a cache's entries must be taken out before the cache is
// deleted.
struct QEntry {
	struct kmem_cache *c;
	char *obj;
};
std::deque<QEntry> quarantine;
// Counted in strides, not object sizes; adding and removing must use the same measure or the limit
// drifts.
size_t quarantine_bytes;

// Works out the slot layout but allocates no slab; the first allocation does that. For size 100
// with no alignment or flags, a is 8 and the red zone 32, so the stride is 139 / 8 * 8 = 136, and
// a 4 KiB slab holds 30 slots. Returns NULL when even one slot would need a block of MAX_ORDER or
// more.
struct kmem_cache *cache_new(const char *name, size_t size, size_t align, unsigned long flags,
			     void (*ctor)(void *), bool kmalloc_class)
{
	size_t a = align < 8 ? 8 : align;
	if (kmalloc_class && a < ARCH_KMALLOC_MINALIGN)
		a = ARCH_KMALLOC_MINALIGN;
	// Small objects may share a cache line: the alignment is halved while the object still fits in
	// half of it. Size 20 gives 32, and with a 16-byte red zone the stride becomes 64.
	if (flags & SLAB_HWCACHE_ALIGN) {
		size_t ca = L1_CACHE;
		while (size <= ca / 2 && ca > 8)
			ca /= 2;
		if (ca > a)
			a = ca;
	}
	size_t rz = size <= 64 ? 16 : size <= 512 ? 32 : 64;
	size_t stride = (size + rz + a - 1) / a * a;
	// Aims at eight slots per slab but stops at order 3, so large objects get fewer. A slot bigger
	// than an order 3 block raises the order again until one fits.
	unsigned order = (unsigned)get_order(stride * 8);
	if (order > 3)
		order = 3;
	if ((PAGE_SIZE << order) < stride)
		order = (unsigned)get_order(stride);
	if (order >= MAX_ORDER)
		return nullptr;
	auto *c = new kmem_cache;
	c->name = name;
	c->size = size;
	c->stride = stride;
	c->order = order;
	c->per_slab = (unsigned)((PAGE_SIZE << order) / stride);
	c->flags = flags;
	c->ctor = ctor;
	c->kmalloc_class = kmalloc_class;
	return c;
}

// Runs under the memory lock on each kmalloc, which is what makes the plain static flag enough.
void init_classes()
{
	static bool done;
	if (done)
		return;
	done = true;
	for (int i = 0; i < NCLASSES; i++) {
		char name[32];
		snprintf(name, sizeof(name), "kmalloc-%zu", class_sizes[i]);
		classes[i] = cache_new(name, class_sizes[i], ARCH_KMALLOC_MINALIGN, 0, nullptr, true);
	}
}

// A constructor runs once per slot, when the slab is made, so its work must survive a free. Under
// SLAB_DESTROY_BY_RCU, readers may still look at a freed object. In both cases filling with 0x6b
// would destroy contents that are still relied on.
bool scribbles(const struct kmem_cache *c)
{
	return !c->ctor && !(c->flags & SLAB_DESTROY_BY_RCU);
}

// Fill, construct, then poison, in that order: the constructor has to write to the slots, and
// poisoning the whole block afterwards also covers the red zones and the unused tail. A slot
// becomes readable when cache_alloc_locked opens it.
bool new_slab(struct kmem_cache *c)
{
	struct page *pg = block_alloc(c->order, U_SLAB, true, false);
	if (!pg)
		return false;
	char *base = (char *)page_address(pg);
	size_t bytes = PAGE_SIZE << c->order;
	if (scribbles(c))
		memset(base, POISON_FREE, bytes);
	/* lets the ledger find the object that holds an address */
	pinfo[page_idx(pg)].stride = (uint32_t)c->stride;
	c->slabs.push_back(pg);
	for (unsigned i = 0; i < c->per_slab; i++) {
		char *obj = base + (size_t)i * c->stride;
		if (c->ctor)
			c->ctor(obj);
		c->free_objs.push_back(obj);
	}
	SIM_POISON(base, bytes);
	return true;
}

// Releases the oldest entries first until the total is back within the limit. The objects stay
// poisoned on the free list until they are handed out again.
void quarantine_evict()
{
	while (quarantine_bytes > OBJ_QUARANTINE && !quarantine.empty()) {
		QEntry e = quarantine.front();
		quarantine.pop_front();
		quarantine_bytes -= e.c->stride;
		e.c->free_objs.push_back(e.obj);
	}
}

/* lock held */
void *cache_alloc_locked(struct kmem_cache *c, size_t size, gfp_t flags, const void *caller, Kind kind)
{
	if (c->free_objs.empty() && !new_slab(c))
		return nullptr;
	// Taken from the front while frees go to the back, so a freed slot is reused as late as
	// possible.
	char *obj = c->free_objs.front();
	c->free_objs.pop_front();
	// Opens just the bytes asked for. A kmalloc of 50 is served from the 64-byte class, and bytes
	// 50 to 63 stay poisoned, so an overrun within the slot is caught too.
	SIM_UNPOISON(obj, size);
	if (flags & __GFP_ZERO)
		memset(obj, 0, size);
	c->live++;
	Rec r;
	r.size = size;
	r.usable = c->size;
	r.kind = kind;
	r.caller = caller;
	// Points into the cache's own string, so the record must not outlive the cache.
	r.name = c->name.c_str();
	r.owner = c;
	acct_add(obj, r);
	return obj;
}

/* lock held; the record is already gone */
void cache_free_locked(struct kmem_cache *c, char *obj)
{
	c->live--;
	if (c->flags & SLAB_DESTROY_BY_RCU) {
		/* readers under RCU may still look at it: keep it readable */
		c->free_objs.push_back(obj);
		return;
	}
	// Part of the object may still be poisoned, as after a kmalloc smaller than its class, and the
	// fill below writes all of it.
	SIM_UNPOISON(obj, c->size);
	if (scribbles(c))
		memset(obj, POISON_FREE, c->size);
	SIM_POISON(obj, c->stride);
	quarantine.push_back({c, obj});
	quarantine_bytes += c->stride;
	quarantine_evict();
}

// Shared path of the kmalloc family. The caller's address is passed in, so that the record can
// name the code that asked and not a helper in this file. A zero size gets a marker with no record
// behind it, which kfree and ksize recognise and skip.
void *kmalloc_caller(size_t size, gfp_t flags, const void *caller)
{
	if (!size)
		return ZERO_SIZE_PTR;
	alloc_might_sleep(flags);
	if (size > KMALLOC_MAX_SIZE) {
		if (!(flags & __GFP_NOWARN))
			WARN_ON(size > KMALLOC_MAX_SIZE);
		return nullptr;
	}
	std::lock_guard<MemLock> g(lock());
	init();
	init_classes();
	if (should_fail(sim::ALLOC_KMALLOC, size, nullptr))
		return nullptr;
	if (size <= KMALLOC_SLAB_MAX) {
		int i = 0;
		while (class_sizes[i] < size)
			i++;
		return cache_alloc_locked(classes[i], size, flags, caller, K_KMALLOC);
	}
	// Room for 16 guard bytes is added before rounding up: with 4 KiB pages, a request of 4096
	// becomes order 1, usable is 8176, and the second page is poisoned from its first byte. Near
	// the largest order the guard is dropped, so that a legal size does not fail because of it.
	unsigned order = (unsigned)get_order(size + LARGE_GUARD);
	bool guard = true;
	if (order >= MAX_ORDER) {
		order = (unsigned)get_order(size);
		guard = false;
	}
	struct page *pg = block_alloc(order, U_LARGE, true, false);
	if (!pg) {
		if (!(flags & __GFP_NOWARN))
			printk(KERN_WARNING "kmalloc: allocation failure: %zu bytes, mode:0x%x\n", size, flags);
		return nullptr;
	}
	char *p = (char *)page_address(pg);
	size_t bytes = PAGE_SIZE << order;
	SIM_POISON(p + size, bytes - size);
	if (flags & __GFP_ZERO)
		memset(p, 0, size);
	Rec r;
	r.size = size;
	r.usable = bytes - (guard ? LARGE_GUARD : 0);
	r.kind = K_KMALLOC;
	r.caller = caller;
	r.order = order;
	acct_add(p, r);
	return p;
}

/* lock held; r removed */
void kfree_rec(const void *p, const Rec &r)
{
	// Slab objects carry their cache as owner; whole-page allocations leave it unset and give the
	// block back.
	if (r.owner) {
		cache_free_locked((struct kmem_cache *)r.owner, (char *)p);
		return;
	}
	block_put(&mem_map[pfn_of(p)]);
}

} // namespace

extern "C" void *kmalloc(size_t size, gfp_t flags)
{
	return kmalloc_caller(size, flags, SIM_CALLER);
}

extern "C" void *kzalloc(size_t size, gfp_t flags)
{
	return kmalloc_caller(size, flags | __GFP_ZERO, SIM_CALLER);
}

extern "C" void *kmalloc_array(size_t n, size_t size, gfp_t flags)
{
	// Checks by division, since the product itself could wrap: with a 32-bit size_t, 0x20000000
	// elements of 8 bytes would multiply to 0. The test of size first avoids dividing by zero.
	if (size && n > SIZE_MAX / size)
		return nullptr;
	return kmalloc_caller(n * size, flags, SIM_CALLER);
}

extern "C" void *kcalloc(size_t n, size_t size, gfp_t flags)
{
	if (size && n > SIZE_MAX / size)
		return nullptr;
	return kmalloc_caller(n * size, flags | __GFP_ZERO, SIM_CALLER);
}

extern "C" void kfree(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return;
	std::lock_guard<MemLock> g(lock());
	Rec r;
	Rec *f = acct_find(p);
	if (!f) {
		bad_free("kfree", p);
		return;
	}
	// Objects from kmem_cache_alloc are accepted as well, and return to the cache named in their
	// record. The kind is checked before the record is removed, so a refused pointer stays on the
	// books.
	if (f->kind != K_KMALLOC && f->kind != K_CACHE) {
		fault(F_INVALID_FREE, "kfree of %p, which came from %s", p, kind_name(f->kind));
		return;
	}
	acct_remove(p, &r);
	kfree_rec(p, r);
}

extern "C" size_t ksize(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return 0;
	std::lock_guard<MemLock> g(lock());
	Rec *r = acct_find(p);
	if (!r || (r->kind != K_KMALLOC && r->kind != K_CACHE)) {
		fault(F_INVALID_FREE, "ksize of %p, which kmalloc did not return", p);
		return 0;
	}
	/* the whole object is the caller's now */
	SIM_UNPOISON(p, r->usable);
	return r->usable;
}

// Resizes in place while the new size fits the usable bytes, and moves otherwise. A 50-byte block
// in the 64-byte class can become 60 where it is; 100 moves it to the 128-byte class and copies 50
// bytes. If the move fails, the old block is untouched and still the caller's.
extern "C" void *krealloc(const void *p, size_t new_size, gfp_t flags)
{
	const void *caller = SIM_CALLER;
	if (ZERO_OR_NULL_PTR(p))
		return kmalloc_caller(new_size, flags, caller);
	if (!new_size) {
		kfree(p);
		return ZERO_SIZE_PTR;
	}
	size_t old;
	{
		std::lock_guard<MemLock> g(lock());
		Rec *r = acct_find(p);
		if (!r || (r->kind != K_KMALLOC && r->kind != K_CACHE)) {
			fault(F_INVALID_FREE, "krealloc of %p, which kmalloc did not return", p);
			return nullptr;
		}
		if (new_size <= r->usable) {
			/* it fits: the same object, resized */
			SIM_POISON((char *)p + new_size, r->usable - new_size);
			SIM_UNPOISON(p, new_size);
			r->size = new_size;
			return (void *)p;
		}
		// Copied out because the record may not be used once the lock is dropped, and it must be
		// dropped before kmalloc_caller and kfree, which take it themselves. The new size exceeds
		// usable here, so the copy fits.
		old = r->size;
	}
	void *q = kmalloc_caller(new_size, flags, caller);
	if (!q)
		return nullptr;
	memcpy(q, p, old);
	kfree(p);
	return q;
}

extern "C" void kzfree(const void *p)
{
	if (ZERO_OR_NULL_PTR(p))
		return;
	// ksize also unpoisons the whole object, which lets the clearing reach past the requested
	// size. For a pointer it rejects it returns 0, and nothing is written.
	size_t n = ksize(p);
	memset((void *)p, 0, n);
	kfree(p);
}

/* ---- caches ---- */

extern "C" struct kmem_cache *kmem_cache_create(const char *name, size_t size, size_t align,
						unsigned long flags, void (*ctor)(void *))
{
	might_sleep();
	if (!name || !size || size > KMALLOC_MAX_SIZE) {
		printk(KERN_ERR "kmem_cache_create(%s) integrity check failed\n", name ? name : "(null)");
		if (flags & SLAB_PANIC)
			panic("kmem_cache_create: Failed to create slab '%s'\n", name ? name : "(null)");
		return nullptr;
	}
	struct kmem_cache *c = nullptr;
	{
		std::lock_guard<MemLock> g(lock());
		init();
		if (!should_fail(sim::ALLOC_CACHE, 0, nullptr))
			c = cache_new(name, size, align, flags, ctor, false);
		// The cache gets a record of its own, which kmem_cache_destroy uses to tell a real cache
		// from a stale or foreign pointer.
		if (c) {
			Rec r;
			r.size = sizeof(*c);
			r.usable = r.size;
			r.kind = K_KMEM_CACHE;
			r.caller = SIM_CALLER;
			r.name = c->name.c_str();
			r.owner = c;
			acct_add(c, r);
		}
	}
	// Also reached when cache_new finds the object too large for a block. The panic comes after
	// the lock has been released.
	if (!c && (flags & SLAB_PANIC))
		panic("kmem_cache_create: Failed to create slab '%s'\n", name);
	return c;
}

// A cache with live objects is reported and kept, record and slabs included, since freeing the
// slabs would pull memory from under its users.
extern "C" void kmem_cache_destroy(struct kmem_cache *s)
{
	if (!s)
		return;
	might_sleep();
	std::lock_guard<MemLock> g(lock());
	Rec *r = acct_find(s);
	if (!r || r->kind != K_KMEM_CACHE) {
		bad_free("kmem_cache_destroy", s);
		return;
	}
	/* its objects leave the quarantine in one pass (order of the rest kept) */
	auto keep = std::remove_if(quarantine.begin(), quarantine.end(), [&](const QEntry &e) {
		if (e.c != s)
			return false;
		// Safe to do inside the predicate because remove_if calls it exactly once per entry.
		quarantine_bytes -= s->stride;
		return true;
	});
	quarantine.erase(keep, quarantine.end());
	if (s->live) {
		printk(KERN_ERR "kmem_cache_destroy %s: Slab cache still has objects\n", s->name.c_str());
		fault(F_BUSY_DESTROY, "cache %s destroyed with %lu objects in use", s->name.c_str(), s->live);
		return;
	}
	acct_remove(s, nullptr);
	for (struct page *pg : s->slabs) {
		pg->flags &= ~(1UL << PG_slab);
		block_set_use(pg, U_PAGES);
		block_put(pg);
	}
	delete s;
}

// Does not call init itself: a cache can exist only after kmem_cache_create or kmalloc has done
// so.
static void *cache_alloc(struct kmem_cache *s, gfp_t flags, const void *caller)
{
	alloc_might_sleep(flags);
	std::lock_guard<MemLock> g(lock());
	if (should_fail(sim::ALLOC_CACHE, s->size, s->name.c_str()))
		return nullptr;
	void *p = cache_alloc_locked(s, s->size, flags, caller, K_CACHE);
	if (!p && !(flags & __GFP_NOWARN))
		printk(KERN_WARNING "SLUB: Unable to allocate memory for cache %s\n", s->name.c_str());
	return p;
}

extern "C" void *kmem_cache_alloc(struct kmem_cache *s, gfp_t flags)
{
	return cache_alloc(s, flags, SIM_CALLER);
}

extern "C" void *kmem_cache_zalloc(struct kmem_cache *s, gfp_t flags)
{
	return cache_alloc(s, flags | __GFP_ZERO, SIM_CALLER);
}

extern "C" void kmem_cache_free(struct kmem_cache *s, void *obj)
{
	if (!obj)
		return;
	std::lock_guard<MemLock> g(lock());
	Rec *f = acct_find(obj);
	if (!f) {
		bad_free("kmem_cache_free", obj);
		return;
	}
	if (f->kind != K_CACHE && f->kind != K_KMALLOC) {
		fault(F_INVALID_FREE, "kmem_cache_free of %p, which came from %s", obj, kind_name(f->kind));
		return;
	}
	// A mismatch is reported, but the object then goes back to the cache in its record, not to s.
	// Putting it on the free list of s would mix slots of different strides.
	if (f->owner != s)
		fault(F_WRONG_CACHE, "kmem_cache_free: object %p of cache %s freed to cache %s", obj,
		      f->name ? f->name : "?", s ? s->name.c_str() : "(null)");
	Rec r;
	acct_remove(obj, &r);
	kfree_rec(obj, r);
}

extern "C" unsigned int kmem_cache_size(struct kmem_cache *s)
{
	return (unsigned int)s->size;
}

// Gives nothing back; slabs stay with their cache until kmem_cache_destroy.
extern "C" int kmem_cache_shrink(struct kmem_cache *s)
{
	(void)s;
	return 0;
}

/* ---- string helpers ---- */

extern "C" char *kstrdup(const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t len = strlen(s) + 1;
	char *p = (char *)kmalloc_caller(len, gfp, SIM_CALLER);
	if (p)
		memcpy(p, s, len);
	return p;
}

extern "C" void *kmemdup(const void *src, size_t len, gfp_t gfp)
{
	void *p = kmalloc_caller(len, gfp, SIM_CALLER);
	// A length of zero yields the zero-size marker, which is not NULL but must not be written to;
	// it is returned as it is.
	if (p && !ZERO_OR_NULL_PTR(p))
		memcpy(p, src, len);
	return p;
}

extern "C" char *kasprintf(gfp_t gfp, const char *fmt, ...)
{
	va_list ap, aq;
	va_start(ap, fmt);
	// The text is formatted twice, first to measure and then to write. The measuring pass uses up
	// its argument list, so it works on a copy and leaves ap for the second.
	va_copy(aq, ap);
	int n = vsnprintf(nullptr, 0, fmt, aq);
	va_end(aq);
	char *p = nullptr;
	if (n >= 0) {
		p = (char *)kmalloc_caller((size_t)n + 1, gfp, SIM_CALLER);
		if (p)
			vsnprintf(p, (size_t)n + 1, fmt, ap);
	}
	va_end(ap);
	return p;
}

// Device space: ioremap cookies, the MMIO accessors, the hardware models
// registered at physical ranges, plain memory where none is, and the log
// and counters of every access.
//
// A cookie points into a reserved host region without access rights, so
// a driver that dereferences one directly crashes (with a message saying
// so); the accessors translate it back to the physical address through the
// mapping table.
#include "mem_internal.h"

#include <linux/kernel.h>
#include <linux/io.h>
#include <linux/mm.h>
#include <sim/mmio.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

#if UINTPTR_MAX > 0xffffffffu
// The size is only reserved address space, never backing memory. 32-bit hosts get a smaller window
// because the reservation has to fit in their whole address space.
constexpr size_t COOKIE_SPACE = 1ull << 30;
#else
constexpr size_t COOKIE_SPACE = 256u << 20;
#endif
constexpr size_t LOG_MAX = 200000;

// Guards the mapping, region and page tables below. It is released before a model is called and
// before an access is recorded, so a model's callback may itself do I/O without deadlocking on it.
std::mutex io_mu;
uintptr_t cookie_base;

// One live ioremap. The guard page behind it is not counted in len, so iounmap has to add it back
// when it returns the range. The req_ fields keep the unrounded request for mmio_mappings.
struct Mapping {
	uintptr_t start;  /* page-aligned cookie of the first page */
	uint64_t phys;    /* page-aligned physical address */
	size_t len;       /* bytes, whole pages */
	uint64_t req_phys;
	uint64_t req_size;
	const void *caller;
};
std::map<uintptr_t, Mapping> mappings;
// Free ranges of the cookie window, start to length. Neighbours are merged on free, so no two
// entries touch.
std::map<uintptr_t, size_t> free_va;
uintptr_t va_cursor;
std::set<uintptr_t> unmapped_recently;

// Regions are keyed by phys and never overlap, which is what lets region_of look at a single
// candidate. The model is not owned here and must outlive its registration.
struct Region {
	uint64_t phys;
	uint64_t len;
	sim::MmioModel *model;
	std::string name;
};
std::map<uint64_t, Region> regions;
// Backing for addresses with neither RAM nor a model, keyed by phys >> 12 and created zeroed on
// first touch, reads included.
std::map<uint64_t, std::unique_ptr<uint8_t[]>> plain_pages;

/* Bumped (under io_mu) whenever a mapping or a region goes or comes:
 * each thread keeps its last cookie translation and its last region, and
 * uses them without io_mu while the generation is the one they were
 * looked up in. */
std::atomic<unsigned long> io_gen{1};
// A new thread's copy is zeroed, and io_gen starts at 1, so its first lookup misses and takes the
// lock.
struct CookieCache {
	unsigned long gen;
	uintptr_t start;
	size_t len;
	uint64_t phys;
};
struct RegionCache {
	unsigned long gen;
	uint64_t phys, len;
	sim::MmioModel *model;
};
thread_local CookieCache cookie_cache __attribute__((tls_model("initial-exec")));
thread_local RegionCache region_cache __attribute__((tls_model("initial-exec")));

/* io_mu held */
void io_changed() { io_gen.fetch_add(1, std::memory_order_release); }

// Separate from io_mu, and guards the log, the switch and both counters.
std::mutex log_mu;
std::deque<sim::MmioAccess> access_log;
bool log_on = true;
sim::MmioCount total_count;
std::unordered_map<uint64_t, sim::MmioCount> addr_count; /* counted on every access */

struct sigaction old_segv;

// Prints a hint for two recognisable kinds of bad address, then lets the fault take its course.
// Returning re-executes the faulting instruction, so once the default action is restored the
// process dies at the original spot.
void segv_handler(int sig, siginfo_t *si, void *ctx)
{
	uintptr_t a = (uintptr_t)si->si_addr;
	char buf[256];
	if (cookie_base && a >= cookie_base && a - cookie_base < COOKIE_SPACE) {
		int n = snprintf(buf, sizeof(buf),
				 "simulated kernel: direct dereference of an I/O cookie at %p "
				 "(device registers are reached only through the MMIO accessors)\n",
				 (void *)a);
		if (n > 0)
			(void)!write(2, buf, (size_t)n);
		signal(SIGSEGV, SIG_DFL);
		return;
	}
#if UINTPTR_MAX > 0xffffffffu
	// Only adds a hint. Unlike the cookie case it goes on to the earlier handler, which may know
	// how to deal with the address.
	if (a >= 0x10000 && a < 0xC0000000u) {
		int n = snprintf(buf, sizeof(buf),
				 "simulated kernel: fault at %p, a user address: a __user pointer "
				 "dereferenced directly? (use copy_from_user / get_user)\n",
				 (void *)a);
		if (n > 0)
			(void)!write(2, buf, (size_t)n);
	}
#endif
	if ((old_segv.sa_flags & SA_SIGINFO) && old_segv.sa_sigaction) {
		old_segv.sa_sigaction(sig, si, ctx);
		return;
	}
	// An ignored SIGSEGV is treated like the default one: returning with this handler still
	// installed would repeat the same fault forever.
	if (old_segv.sa_handler != SIG_DFL && old_segv.sa_handler != SIG_IGN && old_segv.sa_handler) {
		old_segv.sa_handler(sig);
		return;
	}
	signal(SIGSEGV, SIG_DFL);
}

/* io_mu held */
void cookie_init()
{
	// Runs its body once, on the first ioremap that gets this far. A non-zero cookie_base marks it
	// as done and is also what is_cookie tests first.
	if (cookie_base)
		return;
	// PROT_NONE makes every direct load or store through a cookie fault, and MAP_NORESERVE keeps
	// the large window from being charged as memory.
	void *p = mmap(nullptr, COOKIE_SPACE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED) {
		fprintf(stderr, "simulated kernel: cannot reserve I/O cookie space: %s\n", strerror(errno));
		abort();
	}
	cookie_base = (uintptr_t)p;
	free_va[cookie_base] = COOKIE_SPACE;
	va_cursor = cookie_base;
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = segv_handler;
	// SA_SIGINFO supplies the fault address. SA_NODEFER leaves SIGSEGV unblocked while the
	// handler, or an older one it chains to, is running.
	sa.sa_flags = SA_SIGINFO | SA_NODEFER;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGSEGV, &sa, &old_segv);
}

/* io_mu held; len includes a guard page. Next fit from the last
 * allocation, so an address is not soon handed out again. */
uintptr_t va_alloc(size_t len)
{
	// Pass 0 looks only at or above va_cursor, cutting a range that straddles it. Pass 1 starts
	// again from the lowest range, so space freed below the cursor is reused only when nothing
	// above it fits.
	for (int pass = 0; pass < 2; pass++) {
		for (auto it = free_va.begin(); it != free_va.end(); ++it) {
			uintptr_t es = it->first, ee = es + it->second, s = es;
			if (pass == 0) {
				if (ee <= va_cursor)
					continue;
				if (s < va_cursor)
					s = va_cursor;
			}
			if (ee - s < len)
				continue;
			// The chosen range is replaced by what is left on either side. Taking 0x2000 at offset
			// 0x1000 of a 0x8000 range leaves 0x1000 in front and 0x5000 behind.
			free_va.erase(it);
			if (s > es)
				free_va[es] = s - es;
			if (s + len < ee)
				free_va[s + len] = ee - (s + len);
			va_cursor = s + len;
			return s;
		}
	}
	return 0;
}

/* io_mu held */
void va_free(uintptr_t s, size_t len)
{
	// Merges with the following range first, because merging with the preceding one erases the
	// entry that the iterator points to.
	auto it = free_va.emplace(s, len).first;
	auto next = std::next(it);
	if (next != free_va.end() && it->first + it->second == next->first) {
		it->second += next->second;
		free_va.erase(next);
	}
	if (it != free_va.begin()) {
		auto prev = std::prev(it);
		if (prev->first + prev->second == it->first) {
			prev->second += it->second;
			free_va.erase(it);
		}
	}
}

bool is_cookie(uintptr_t a)
{
	return cookie_base && a >= cookie_base && a - cookie_base < COOKIE_SPACE;
}

/* io_mu held */
const Mapping *mapping_of(uintptr_t a)
{
	// upper_bound finds the first mapping that starts above the address, so the one before it is
	// the only candidate. Its length still has to be checked: an address in the guard page gives
	// null.
	auto it = mappings.upper_bound(a);
	if (it == mappings.begin())
		return nullptr;
	--it;
	return a - it->second.start < it->second.len ? &it->second : nullptr;
}

/* io_mu held */
const Region *region_of(uint64_t phys)
{
	auto it = regions.upper_bound(phys);
	if (it == regions.begin())
		return nullptr;
	--it;
	return phys - it->second.phys < it->second.len ? &it->second : nullptr;
}

// Width 2 gives 0xffff. Width 8 is handled apart because shifting a 64-bit value by 64 is
// undefined.
uint64_t width_mask(unsigned w)
{
	return w >= 8 ? ~0ull : ((1ull << (8 * w)) - 1);
}

uint64_t swab(uint64_t v, unsigned w)
{
	switch (w) {
	case 2: return __builtin_bswap16((uint16_t)v);
	case 4: return __builtin_bswap32((uint32_t)v);
	case 8: return __builtin_bswap64(v);
	}
	return v & 0xff;
}

// Bytes 0x12, 0x34 become 0x1234 when big and 0x3412 when little, whatever the host's order.
// value_to_bytes is the inverse.
uint64_t bytes_to_value(const uint8_t *b, unsigned w, bool big)
{
	uint64_t v = 0;
	for (unsigned i = 0; i < w; i++)
		v |= (uint64_t)b[i] << (8 * (big ? w - 1 - i : i));
	return v;
}

void value_to_bytes(uint64_t v, uint8_t *b, unsigned w, bool big)
{
	for (unsigned i = 0; i < w; i++)
		b[i] = (uint8_t)(v >> (8 * (big ? w - 1 - i : i)));
}

/* io_mu held */
uint8_t *plain_byte(uint64_t phys)
{
	auto &pg = plain_pages[phys >> 12];
	if (!pg) {
		pg.reset(new uint8_t[4096]);
		memset(pg.get(), 0, 4096);
	}
	return &pg[phys & 0xfff];
}

// The counters advance even when logging is off; only the log entry depends on log_on. Past
// LOG_MAX entries the oldest is dropped, while its count remains.
void record(uint64_t phys, uint64_t offset, unsigned w, bool write, bool user, uint64_t value,
	    const sim::MmioModel *model)
{
	std::lock_guard<std::mutex> g(log_mu);
	sim::MmioCount &c = addr_count[phys];
	if (write) {
		total_count.writes++;
		c.writes++;
	} else {
		total_count.reads++;
		c.reads++;
	}
	if (!log_on)
		return;
	access_log.push_back({phys, offset, w, write, user, value, model});
	if (access_log.size() > LOG_MAX)
		access_log.pop_front();
}

/* Models may come from code built without RTTI (kernel-side tests), which
 * the sanitizer's dynamic type check cannot follow. */
__attribute__((no_sanitize("vptr"))) bool model_big_endian(sim::MmioModel *m)
{
	return m->endian() == sim::Endian::Big;
}
__attribute__((no_sanitize("vptr"))) uint64_t model_read(sim::MmioModel *m, uint64_t off, unsigned w)
{
	return m->read(off, w);
}
__attribute__((no_sanitize("vptr"))) void model_write(sim::MmioModel *m, uint64_t off, unsigned w, uint64_t v)
{
	m->write(off, w, v);
}

// Routes one access of at most 8 bytes to a model, to simulated RAM or to plain pages, in that
// order. The value is in the caller's sense, with big naming the byte order the accessor uses on
// the bus. The log flag governs counting as well as logging.
uint64_t bus_access(uint64_t phys, unsigned w, bool big, bool write, uint64_t value, bool user, bool log)
{
	value &= width_mask(w);
	std::unique_lock<std::mutex> g(io_mu, std::defer_lock);
	sim::MmioModel *m = nullptr;
	uint64_t off = 0;
	RegionCache &rc = region_cache;
	// The unsigned subtraction also rejects addresses below the cached region, since they wrap to
	// a huge offset. The region is chosen by the first byte of the access alone.
	if (rc.gen == io_gen.load(std::memory_order_acquire) && phys - rc.phys < rc.len) {
		m = rc.model;
		off = phys - rc.phys;
	} else {
		g.lock();
		const Region *r = region_of(phys);
		if (r) {
			m = r->model;
			off = phys - r->phys;
			// A relaxed load is enough, as the generation changes only under io_mu, which is held
			// here. The unlock must come before the model call. With no region found the lock
			// stays held for the paths below.
			rc = RegionCache{ io_gen.load(std::memory_order_relaxed), r->phys, r->len, m };
			g.unlock();
		}
	}
	// Registration refuses a null model, so a cache hit always ends in this branch and the code
	// after it can rely on holding io_mu.
	if (m) {
		bool model_big = model_big_endian(m);
		if (write) {
			// A model sees values in its own byte order. A 2-byte little-endian write of 0x1234
			// reaches a big-endian model as 0x3412, and that is the value logged.
			uint64_t v = big == model_big ? value : swab(value, w);
			model_write(m, off, w, v);
			if (log)
				record(phys, off, w, true, user, v, m);
			return 0;
		}
		uint64_t v = model_read(m, off, w) & width_mask(w);
		if (log)
			record(phys, off, w, false, user, v, m);
		return big == model_big ? v : swab(v, w);
	}
	uint8_t b[8];
	// Comparing the width with the space left avoids overflow in phys + w. RAM accesses return
	// without being logged or counted.
	if (simmem::ram_base && phys < simmem::ram_bytes && w <= simmem::ram_bytes - phys) {
		g.unlock();
		char *p = simmem::ram_base + phys;
		// An access may straddle two pages: 4 bytes at 0xffe touch pages 0 and 1. If either is
		// inaccessible, a read gives all ones and a write is dropped.
		if (!simmem::ram_page_accessible((unsigned long)(phys >> 12)) ||
		    !simmem::ram_page_accessible((unsigned long)((phys + w - 1) >> 12)))
			return write ? 0 : width_mask(w);
		if (write) {
			value_to_bytes(value, b, w, big);
			simmem::raw_copy(p, b, w);
			return 0;
		}
		simmem::raw_copy(b, p, w);
		return bytes_to_value(b, w, big);
	}
	if (write) {
		value_to_bytes(value, b, w, big);
		// Going byte by byte lets an access cross into the next page, which plain_byte creates if
		// needed.
		for (unsigned i = 0; i < w; i++)
			*plain_byte(phys + i) = b[i];
		g.unlock();
		// Plain memory logs the bytes in address order, so a little-endian write of 0x11223344
		// appears as 0x44332211. The offset field repeats the physical address, there being no
		// region to measure from.
		if (log)
			record(phys, phys, w, true, user, bytes_to_value(b, w, true), nullptr);
		return 0;
	}
	for (unsigned i = 0; i < w; i++)
		b[i] = *plain_byte(phys + i);
	g.unlock();
	if (log)
		record(phys, phys, w, false, user, bytes_to_value(b, w, true), nullptr);
	return bytes_to_value(b, w, big);
}

/* The physical address behind a cookie; false (and a fault) when the
 * cookie's mapping is gone. */
bool cookie_phys(uintptr_t a, uint64_t *phys, const char *what)
{
	CookieCache &cc = cookie_cache;
	if (cc.gen == io_gen.load(std::memory_order_acquire) && a - cc.start < cc.len) {
		*phys = cc.phys + (a - cc.start);
		return true;
	}
	{
		std::lock_guard<std::mutex> g(io_mu);
		const Mapping *m = mapping_of(a);
		if (m) {
			// Caches the whole mapping, so a loop over one device's registers takes io_mu here
			// only once until a mapping or region changes.
			cc = CookieCache{ io_gen.load(std::memory_order_relaxed), m->start, m->len, m->phys };
			*phys = m->phys + (a - m->start);
			return true;
		}
	}
	// io_mu has been released by the end of the block above, so the fault is reported without it.
	// On this path *phys is left unset.
	std::lock_guard<simmem::MemLock> g(simmem::lock());
	simmem::fault(simmem::F_BAD_TRANSLATION, "%s at I/O address %p, which is not mapped (iounmap'ed?)",
		      what, (void *)a);
	return false;
}

void __iomem *ioremap_common(phys_addr_t addr, unsigned long size, const void *caller)
{
	simmem::init();
	if (!size)
		return nullptr;
	{
		std::lock_guard<simmem::MemLock> g(simmem::lock());
		// Lets a test make this ioremap fail on purpose; drivers then see the same null as for a
		// real failure.
		if (simmem::should_fail(sim::ALLOC_IOREMAP, size, nullptr))
			return nullptr;
	}
	if (addr < simmem::ram_bytes) {
		printk(KERN_WARNING "ioremap: phys addr 0x%llx is RAM\n", (unsigned long long)addr);
		return nullptr;
	}
	// With 4 KiB pages, 0x80000104 for 0x20 bytes gives p 0x80000000, off 0x104 and len 0x1000.
	// Together with the guard page 0x2000 is taken, and the cookie returned is va + 0x104.
	uint64_t p = addr & ~(uint64_t)(PAGE_SIZE - 1);
	uint64_t off = addr - p;
	if (size > COOKIE_SPACE / 2)
		return nullptr;
	size_t len = PAGE_ALIGN(off + size);
	std::lock_guard<std::mutex> g(io_mu);
	cookie_init();
	uintptr_t va = va_alloc(len + PAGE_SIZE);
	if (!va) {
		printk(KERN_WARNING "ioremap: no I/O address space for %lu bytes\n", size);
		return nullptr;
	}
	mappings[va] = Mapping{va, p, len, addr, size, caller};
	io_changed();
	unmapped_recently.erase(va);
	return (void __iomem *)(va + off);
}

} // namespace

namespace simmem {

uint64_t io_access(uint64_t phys, unsigned width, bool big_endian, bool write, uint64_t value, bool user)
{
	return bus_access(phys, width, big_endian, write, value, user, true);
}

} // namespace simmem

// An address outside the cookie window is ordinary host memory and is read directly in the
// requested byte order. A cookie without a mapping reads as all ones after the fault is reported.
extern "C" u64 sim_mmio_read(const volatile void __iomem *addr, unsigned int width, int big_endian)
{
	uintptr_t a = (uintptr_t)addr;
	if (is_cookie(a)) {
		uint64_t phys;
		if (!cookie_phys(a, &phys, "read"))
			return width_mask(width);
		return bus_access(phys, width, big_endian, false, 0, false, true);
	}
	uint8_t b[8];
	memcpy(b, (const void *)addr, width);
	return bytes_to_value(b, width, big_endian);
}

extern "C" void sim_mmio_write(volatile void __iomem *addr, unsigned int width, int big_endian, u64 value)
{
	uintptr_t a = (uintptr_t)addr;
	if (is_cookie(a)) {
		uint64_t phys;
		if (cookie_phys(a, &phys, "write"))
			bus_access(phys, width, big_endian, true, value, false, true);
		return;
	}
	uint8_t b[8];
	value_to_bytes(value, b, width, big_endian);
	memcpy((void *)addr, b, width);
}

/* Word accesses where aligned, bytes elsewhere, in bus byte order. */
extern "C" void sim_memcpy_fromio(void *dst, const volatile void __iomem *src, size_t n)
{
	uintptr_t a = (uintptr_t)src;
	if (!is_cookie(a)) {
		memcpy(dst, (const void *)src, n);
		return;
	}
	uint8_t *d = (uint8_t *)dst;
	// Each step translates again, so running off the end of the mapping is caught there and the
	// rest of dst is filled with 0xff. Seven bytes from a physical address ending in 2 go as two
	// bytes, one word and one byte.
	while (n) {
		uint64_t phys;
		if (!cookie_phys(a, &phys, "memcpy_fromio")) {
			memset(d, 0xff, n);
			return;
		}
		if (!(phys & 3) && n >= 4) {
			// Reading big-endian and storing big-endian keeps the bytes in address order on any
			// host.
			uint64_t v = bus_access(phys, 4, true, false, 0, false, true);
			value_to_bytes(v, d, 4, true);
			a += 4, d += 4, n -= 4;
		} else {
			*d = (uint8_t)bus_access(phys, 1, true, false, 0, false, true);
			a++, d++, n--;
		}
	}
}

extern "C" void sim_memcpy_toio(volatile void __iomem *dst, const void *src, size_t n)
{
	uintptr_t a = (uintptr_t)dst;
	if (!is_cookie(a)) {
		memcpy((void *)dst, src, n);
		return;
	}
	const uint8_t *s = (const uint8_t *)src;
	// Writes made before a failed translation stand; the remainder is dropped.
	while (n) {
		uint64_t phys;
		if (!cookie_phys(a, &phys, "memcpy_toio"))
			return;
		if (!(phys & 3) && n >= 4) {
			bus_access(phys, 4, true, true, bytes_to_value(s, 4, true), false, true);
			a += 4, s += 4, n -= 4;
		} else {
			bus_access(phys, 1, true, true, *s, false, true);
			a++, s++, n--;
		}
	}
}

extern "C" void sim_memset_io(volatile void __iomem *dst, int c, size_t n)
{
	uintptr_t a = (uintptr_t)dst;
	if (!is_cookie(a)) {
		memset((void *)dst, c, n);
		return;
	}
	uint8_t b = (uint8_t)c;
	// Repeats the byte in all four positions: 0xab gives 0xabababab, which is the same in either
	// byte order.
	uint64_t word = 0x01010101ull * b;
	while (n) {
		uint64_t phys;
		if (!cookie_phys(a, &phys, "memset_io"))
			return;
		if (!(phys & 3) && n >= 4) {
			bus_access(phys, 4, true, true, word, false, true);
			a += 4, n -= 4;
		} else {
			bus_access(phys, 1, true, true, b, false, true);
			a++, n--;
		}
	}
}

extern "C" void __iomem *ioremap(phys_addr_t addr, unsigned long size)
{
	return ioremap_common(addr, size, SIM_CALLER);
}

extern "C" void __iomem *ioremap_nocache(phys_addr_t addr, unsigned long size)
{
	return ioremap_common(addr, size, SIM_CALLER);
}

extern "C" void __iomem *ioremap_wc(phys_addr_t addr, unsigned long size)
{
	return ioremap_common(addr, size, SIM_CALLER);
}

extern "C" void __iomem *ioremap_prot(phys_addr_t addr, unsigned long size, unsigned long flags)
{
	(void)flags;
	return ioremap_common(addr, size, SIM_CALLER);
}

extern "C" void __iomem *__ioremap(phys_addr_t addr, unsigned long size, unsigned long flags)
{
	(void)flags;
	return ioremap_common(addr, size, SIM_CALLER);
}

extern "C" void iounmap(volatile void __iomem *addr)
{
	if (!addr)
		return;
	// ioremap returns a cookie carrying the offset within the page, while mappings are keyed by
	// page start. Any address in the first page therefore works, but one in a later page is not
	// found.
	uintptr_t a = (uintptr_t)addr & ~(uintptr_t)(PAGE_SIZE - 1);
	bool recent;
	{
		std::lock_guard<std::mutex> g(io_mu);
		auto it = mappings.find(a);
		if (it != mappings.end()) {
			// The length has to match what ioremap_common allocated, guard page included, or the
			// guard would leak from the window.
			va_free(a, it->second.len + PAGE_SIZE);
			mappings.erase(it);
			io_changed();
			unmapped_recently.insert(a);
			// Keeps the set bounded by dropping the lowest address. It serves only to tell a
			// double iounmap from one of an address never mapped.
			if (unmapped_recently.size() > 4096)
				unmapped_recently.erase(unmapped_recently.begin());
			return;
		}
		recent = unmapped_recently.count(a) != 0;
	}
	std::lock_guard<simmem::MemLock> g(simmem::lock());
	if (recent)
		simmem::fault(simmem::F_DOUBLE_FREE, "iounmap of %p, already unmapped", (void *)addr);
	else
		simmem::fault(simmem::F_INVALID_FREE, "iounmap of %p, which ioremap did not return", (void *)addr);
}

/* ---- test side ---- */

namespace sim {

int mmio_register(uint64_t phys, uint64_t len, MmioModel *model, const std::string &name)
{
	simmem::init();
	// The sum test rejects a range that wraps past the top of the address space.
	if (!len || !model || phys + len < phys || phys < simmem::ram_bytes)
		return -EINVAL;
	std::lock_guard<std::mutex> g(io_mu);
	// Only two neighbours can overlap: the first region at or above phys, and the one before it.
	// With 0x1000 bytes registered at 0x80000000, a start of 0x80000800 is refused and 0x80001000
	// is accepted.
	auto it = regions.lower_bound(phys);
	if (it != regions.end() && it->second.phys < phys + len)
		return -EBUSY;
	if (it != regions.begin()) {
		auto prev = std::prev(it);
		if (prev->second.phys + prev->second.len > phys)
			return -EBUSY;
	}
	regions[phys] = Region{phys, len, model, name};
	io_changed();
	return 0;
}

// Removes every region that uses the model and returns how many there were, 0 if none. Each
// removal moves the generation on, so other threads stop using their cached region.
int mmio_unregister(MmioModel *model)
{
	std::lock_guard<std::mutex> g(io_mu);
	int n = 0;
	for (auto it = regions.begin(); it != regions.end();) {
		if (it->second.model == model) {
			it = regions.erase(it);
			io_changed();
			n++;
		} else {
			++it;
		}
	}
	return n;
}

MmioModel *mmio_model_at(uint64_t phys)
{
	std::lock_guard<std::mutex> g(io_mu);
	const Region *r = region_of(phys);
	return r ? r->model : nullptr;
}

std::vector<MmioAccess> mmio_log()
{
	std::lock_guard<std::mutex> g(log_mu);
	return std::vector<MmioAccess>(access_log.begin(), access_log.end());
}

void mmio_log_enable(bool on)
{
	std::lock_guard<std::mutex> g(log_mu);
	log_on = on;
}

MmioCount mmio_count()
{
	std::lock_guard<std::mutex> g(log_mu);
	return total_count;
}

MmioCount mmio_count(uint64_t phys, uint64_t len)
{
	std::lock_guard<std::mutex> g(log_mu);
	MmioCount c{};
	// An access is counted at its first byte only: a 4-byte write at 0x100 is not in a range
	// starting at 0x102. Addresses below phys wrap and fall out of the comparison.
	for (auto &[a, n] : addr_count)
		if (a - phys < len) {
			c.reads += n.reads;
			c.writes += n.writes;
		}
	return c;
}

void mmio_log_clear()
{
	std::lock_guard<std::mutex> g(log_mu);
	access_log.clear();
	addr_count.clear();
	total_count = MmioCount{};
}

// Test-side access that leaves no trace in log or counters. A model at the address is still
// called, so reading a register with side effects triggers them.
uint64_t phys_read(uint64_t phys, unsigned width, Endian e)
{
	return bus_access(phys, width, e == Endian::Big, false, 0, false, false);
}

void phys_write(uint64_t phys, unsigned width, uint64_t value, Endian e)
{
	bus_access(phys, width, e == Endian::Big, true, value, false, false);
}

std::vector<IoMapping> mmio_mappings()
{
	std::lock_guard<std::mutex> g(io_mu);
	std::vector<IoMapping> v;
	for (auto &[va, m] : mappings)
		v.push_back({(const void *)(va + (m.req_phys - m.phys)), m.req_phys, m.req_size,
			     simmem::symbolize(m.caller)});
	return v;
}

// True only while the mapping exists; an unmapped cookie or a guard page gives false.
bool mmio_is_cookie(const volatile void *addr)
{
	std::lock_guard<std::mutex> g(io_mu);
	return is_cookie((uintptr_t)addr) && mapping_of((uintptr_t)addr);
}

uint64_t mmio_cookie_phys(const volatile void *addr)
{
	std::lock_guard<std::mutex> g(io_mu);
	uintptr_t a = (uintptr_t)addr;
	const Mapping *m = is_cookie(a) ? mapping_of(a) : nullptr;
	return m ? m->phys + (a - m->start) : ~0ull;
}

} // namespace sim

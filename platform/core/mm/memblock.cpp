// The boot memory allocator: memory and reserved ranges, and the release
// of reserved pages to the page allocator.
#include <linux/kernel.h>
#include <linux/memblock.h>
#include <asm/setup.h>
#include <sim/memblock.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {
// Keeps two lists of physical address ranges, memory and reservations, and answers questions about
// them. Adding goes through add_range, which sorts and merges, and freeing goes through cut, which
// keeps the order, so the public functions can rely on sorted, disjoint, non-empty ranges.
// free_reserved_area turns linear-map addresses into physical ones and takes reserved pages out of
// the list, counting them. All this state is guarded by mb_mu, and the helpers that take a list
// other than add_range expect the caller to hold it.
std::recursive_mutex mb_mu;
std::vector<sim::MemRegion> mem, rsv;
unsigned long freed_pages;

constexpr uint64_t kPageSize = 4096;
constexpr uint64_t kLinearOffset = VIRT_PHYS_OFFSET;

void normalize(std::vector<sim::MemRegion> &v)
{
	// Sorting by base first means each range can only touch or overlap the last one kept, so a
	// single pass is enough. Adjacent ranges merge too: {0x1000, 0x1000} and {0x2000, 0x1000}
	// become {0x1000, 0x2000}.
	std::sort(v.begin(), v.end(), [](auto &a, auto &b) { return a.base < b.base; });
	std::vector<sim::MemRegion> out;
	for (auto &r : v) {
		if (!r.size)
			continue;
		if (!out.empty() && out.back().base + out.back().size >= r.base) {
			// The maximum matters when the new range lies wholly inside the last one, which must
			// not shrink.
			uint64_t end = std::max(out.back().base + out.back().size, r.base + r.size);
			out.back().size = end - out.back().base;
		} else {
			out.push_back(r);
		}
	}
	v = out;
}

// Compares the last byte, not the end. A zero size is ruled out first, as size - 1 would
// underflow.
bool wraps(phys_addr_t base, phys_addr_t size) { return size && base + size - 1 < base; }

void cut(std::vector<sim::MemRegion> &v, uint64_t base, uint64_t size)
{
	uint64_t end = base + size;
	std::vector<sim::MemRegion> out;
	for (auto &r : v) {
		uint64_t rend = r.base + r.size;
		if (rend <= base || r.base >= end) {
			out.push_back(r);
			continue;
		}
		// What sticks out on either side is kept, so one range can become two: cutting 0x1000
		// bytes at 0x2000 from {0x1000, 0x4000} leaves {0x1000, 0x1000} and {0x3000, 0x2000}.
		if (r.base < base)
			out.push_back({r.base, base - r.base});
		if (rend > end)
			out.push_back({end, rend - end});
	}
	v = out;
}

bool overlaps(const std::vector<sim::MemRegion> &v, uint64_t base, uint64_t size)
{
	for (auto &r : v)
		if (base < r.base + r.size && r.base < base + size)
			return true;
	return false;
}

int add_range(std::vector<sim::MemRegion> &v, phys_addr_t base, phys_addr_t size)
{
	if (wraps(base, size))
		return -EINVAL;
	std::lock_guard<std::recursive_mutex> g(mb_mu);
	v.push_back({base, size});
	normalize(v);
	return 0;
}
} // namespace

extern "C" int memblock_add(phys_addr_t base, phys_addr_t size)
{
	return add_range(mem, base, size);
}

extern "C" int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	return add_range(rsv, base, size);
}

extern "C" int memblock_free(phys_addr_t base, phys_addr_t size)
{
	if (wraps(base, size))
		return -EINVAL;
	std::lock_guard<std::recursive_mutex> g(mb_mu);
	// Parts of the range that were not reserved are ignored, and the result is still 0.
	cut(rsv, base, size);
	return 0;
}

extern "C" int memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
	std::lock_guard<std::recursive_mutex> g(mb_mu);
	return overlaps(rsv, base, size) ? 1 : 0;
}

extern "C" int memblock_is_memory(phys_addr_t addr)
{
	std::lock_guard<std::recursive_mutex> g(mb_mu);
	return overlaps(mem, addr, 1) ? 1 : 0;
}

extern "C" phys_addr_t memblock_end_of_DRAM(void)
{
	std::lock_guard<std::recursive_mutex> g(mb_mu);
	// The list is sorted and disjoint, so the last range is also the highest.
	return mem.empty() ? 0 : mem.back().base + mem.back().size;
}

extern "C" phys_addr_t memblock_phys_mem_size(void)
{
	std::lock_guard<std::recursive_mutex> g(mb_mu);
	phys_addr_t total = 0;
	for (auto &r : mem)
		total += r.size;
	return total;
}

extern "C" unsigned long free_reserved_area(unsigned long start, unsigned long end, int poison, const char *s)
{
	(void)poison; /* the pages have no contents in the simulation */
	// The start is rounded up and the end down, so a page only partly inside the range stays
	// reserved: 0x1800 to 0x4800 gives the pages at 0x2000 and 0x3000.
	uint64_t first = ((uint64_t)start + kPageSize - 1) & ~(kPageSize - 1);
	uint64_t last = (uint64_t)end & ~(kPageSize - 1);
	unsigned long pages = 0;
	std::lock_guard<std::recursive_mutex> g(mb_mu);
	for (uint64_t va = first; va < last; va += kPageSize) {
		/* a page outside the linear map, or one the page allocator
		 * already has, would corrupt it: the caller's fault */
		if (va < kLinearOffset || va > VIRT_LINEAR_END) {
			WARN(1, "free_reserved_area: %llx is not a linear-map address\n", (unsigned long long)va);
			continue;
		}
		uint64_t pa = va - kLinearOffset;
		if (!overlaps(rsv, pa, kPageSize)) {
			WARN(1, "free_reserved_area: page at %llx is not reserved\n", (unsigned long long)pa);
			continue;
		}
		// Cutting each page as it is counted makes a second release of the same page fail the
		// check above.
		cut(rsv, pa, kPageSize);
		pages++;
	}
	freed_pages += pages;
	if (pages && s)
		printk(KERN_INFO "Freeing %s memory: %luK (%lx - %lx)\n", s, pages * (unsigned long)(kPageSize >> 10),
		       start, end);
	return pages;
}

namespace sim {

std::vector<MemRegion> memblock_memory()
{
	std::lock_guard<std::recursive_mutex> g(mb_mu);
	return mem;
}

std::vector<MemRegion> memblock_reserved()
{
	std::lock_guard<std::recursive_mutex> g(mb_mu);
	return rsv;
}

unsigned long memblock_freed_pages()
{
	std::lock_guard<std::recursive_mutex> g(mb_mu);
	return freed_pages;
}

void memblock_reset()
{
	std::lock_guard<std::recursive_mutex> g(mb_mu);
	mem.clear();
	rsv.clear();
	freed_pages = 0;
}

} // namespace sim

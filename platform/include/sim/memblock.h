#pragma once
/* Test-side view of the boot memory allocator. */
#include <cstdint>
#include <vector>

namespace sim {

struct MemRegion {
	uint64_t base, size;
	bool operator==(const MemRegion &o) const { return base == o.base && size == o.size; }
};
/* Memory and reserved ranges, sorted and merged where they touch. */
std::vector<MemRegion> memblock_memory();
std::vector<MemRegion> memblock_reserved();
/* Pages given to the page allocator by free_reserved_area so far. */
unsigned long memblock_freed_pages();
/* Forgets every range (tests that boot again). */
void memblock_reset();

} // namespace sim

// DMA: coherent memory, streaming mappings (checked the way the kernel's
// DMA debugging checks them), DMA pools, and the hardware models' side of
// the bus (sim::dma_read / dma_write / dma_ptr).
#include "mem_internal.h"

#include <linux/kernel.h>
#include <linux/dma-mapping.h>
#include <linux/dmapool.h>
#include <linux/mm.h>
#include <linux/slab.h>
#include <sim/mem.h>

#include <cstring>
#include <deque>
#include <map>
#include <string>
#include <vector>

using namespace simmem;

/* The board's PCI DRAM offset: bus addresses of RAM equal its physical ones. */
constexpr uint64_t PCI_DRAM_OFFSET_VALUE = 0;

namespace {

// A device without an entry is treated as if it had these 32-bit defaults. map_one does not
// consult the dma mask, because dma_supported refuses a mask that does not reach all of RAM.
struct Masks {
	u64 dma = DMA_BIT_MASK(32);
	u64 coherent = DMA_BIT_MASK(32);
};
std::map<const struct device *, Masks> masks;

// What was asked for at map time, kept so that unmap_one can compare the driver's arguments with
// it.
struct MapRec {
	size_t size;
	enum dma_data_direction dir;
	const struct device *dev;
};
// Keyed by physical address. A multimap, because the same buffer may be mapped more than once, by
// one device or by several, and each unmap takes away one mapping. Guarded by the memory lock.
std::multimap<uint64_t, MapRec> maps;

u64 coherent_mask(struct device *dev)
{
	// find instead of operator[], so that asking for a mask does not create an entry. The caller
	// holds the lock.
	auto it = masks.find(dev);
	return it == masks.end() ? DMA_BIT_MASK(32) : it->second.coherent;
}

// Takes an int so that a value outside the enum can still be named in a fault message.
const char *dir_name(int dir)
{
	switch (dir) {
	case DMA_BIDIRECTIONAL: return "bidirectional";
	case DMA_TO_DEVICE: return "to device";
	case DMA_FROM_DEVICE: return "from device";
	case DMA_NONE: return "none";
	}
	return "invalid";
}

/* lock held */
dma_addr_t map_one(struct device *dev, const void *ptr, size_t size, enum dma_data_direction dir,
		   const void *caller, const char *what)
{
	if (!valid_dma_direction(dir)) {
		fault(F_BAD_DMA, "%s with direction %s", what, dir_name(dir));
		return DMA_ERROR_CODE;
	}
	// Has to come before the pinfo look-up below: a pointer outside RAM would give an index
	// outside that array.
	if (!in_ram(ptr)) {
		fault(F_BAD_DMA, "%s of %p, which is not kernel RAM", what, ptr);
		return DMA_ERROR_CODE;
	}
	uint64_t phys = (uint64_t)((uintptr_t)ptr - (uintptr_t)ram_base);
	const PageInfo &pi = pinfo[phys >> 12];
	// A vmalloc area is one contiguous block of RAM here, so owned() would accept it; a driver's
	// mistake has to be caught separately. The state is tested too because a freed block keeps its
	// use while in quarantine.
	if (pi.use == U_VMALLOC && pi.state == P_ALLOC) {
		fault(F_BAD_DMA, "%s of vmalloc address %p", what, ptr);
		return DMA_ERROR_CODE;
	}
	uint64_t bad;
	// An empty range passes owned() without a look at any record, so a zero size is checked as one
	// byte.
	if (!owned(phys, size ? size : 1, &bad)) {
		fault(F_BAD_DMA, "%s of %p (%zu bytes): byte at %p is not allocated memory", what, ptr, size,
		      (void *)(ram_base + bad));
		return DMA_ERROR_CODE;
	}
	// Two books are kept: maps for the argument checks here, and dma_map_add for the leak
	// accounting. unmap_one removes from both, so a change to one needs the other.
	maps.insert({phys, MapRec{size, dir, dev}});
	dma_map_add(phys, size, caller);
	return (dma_addr_t)phys + PCI_DRAM_OFFSET_VALUE;
}

/* lock held */
void unmap_one(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir,
	       const char *what)
{
	uint64_t phys = addr - PCI_DRAM_OFFSET_VALUE;
	auto range = maps.equal_range(phys);
	auto it = range.first;
	// With several mappings at the address, the one made by this device is preferred; otherwise
	// the first at the address is taken.
	for (; it != range.second; ++it)
		if (it->second.dev == dev)
			break;
	if (it == range.second)
		it = range.first;
	if (it == range.second) {
		fault(F_BAD_DMA, "%s of bus address 0x%llx, which is not mapped", what, (unsigned long long)addr);
		return;
	}
	// A wrong size or direction is reported, but the mapping is still removed below, so one
	// mistake does not show up again as a leaked mapping.
	if (it->second.size != size)
		fault(F_BAD_DMA, "%s of 0x%llx: %zu bytes, mapped with %zu", what, (unsigned long long)addr, size,
		      it->second.size);
	if (it->second.dir != dir)
		fault(F_BAD_DMA, "%s of 0x%llx: direction %s, mapped %s", what, (unsigned long long)addr,
		      dir_name(dir), dir_name(it->second.dir));
	maps.erase(it);
	dma_map_del(phys);
}

/* lock held */
void check_sync(dma_addr_t addr, size_t size, const char *what)
{
	uint64_t phys = addr - PCI_DRAM_OFFSET_VALUE;
	// A sync may cover part of a mapping, so the search starts at the last mapping at or below
	// phys and walks down. With 0x1000 bytes mapped at 0x500000, a sync of 0x800 bytes at 0x500800
	// ends at 0x501000 and passes; 0x801 bytes would not.
	auto it = maps.upper_bound(phys);
	while (it != maps.begin()) {
		--it;
		if (phys >= it->first && phys + size <= it->first + it->second.size)
			return;
		// Mappings may overlap, so one miss does not end the walk; it gives up after a mapping
		// that starts more than 16 MiB below phys.
		if (it->first + (1u << 24) < phys)
			break;
	}
	fault(F_BAD_DMA, "%s of 0x%llx (%zu bytes), which is not inside a mapping", what,
	      (unsigned long long)addr, size);
}

// Common body of both coherent allocators. The memory is a whole power-of-two block of zeroed
// pages, and the record made here is what dma_free_coherent checks against.
void *coherent_alloc(struct device *dev, size_t size, dma_addr_t *handle, gfp_t gfp, const void *caller)
{
	alloc_might_sleep(gfp);
	if (!size || !handle)
		return nullptr;
	std::lock_guard<MemLock> g(lock());
	init();
	// Asked before anything is taken, so an injected failure has nothing to undo.
	if (should_fail(sim::ALLOC_DMA, size, nullptr))
		return nullptr;
	// With 4 KiB pages, 5000 bytes give order 1, a block of 8192 bytes.
	unsigned order = (unsigned)get_order(size);
	if (order >= MAX_ORDER)
		return nullptr;
	struct page *pg = block_alloc(order, U_DMA, true, true);
	if (!pg)
		return nullptr;
	char *p = (char *)page_address(pg);
	uint64_t phys = (uint64_t)(p - ram_base);
	// Compares the last byte, not the end: 4096 bytes at 0xFFF000 end at 0xFFFFFF and still fit a
	// 24-bit mask. No record exists yet, so block_put is the whole undo.
	if (phys + size - 1 > coherent_mask(dev)) {
		block_put(pg);
		return nullptr;
	}
	// Makes the slack behind the request trap under AddressSanitizer: for 5000 bytes in an order 1
	// block, the last 3192 bytes.
	SIM_POISON(p + size, (PAGE_SIZE << order) - size);
	Rec r;
	r.size = size;
	r.usable = size;
	r.kind = K_DMA_COHERENT;
	r.caller = caller;
	r.order = order;
	r.dma = phys + PCI_DRAM_OFFSET_VALUE;
	acct_add(p, r);
	*handle = phys + PCI_DRAM_OFFSET_VALUE;
	return p;
}

} // namespace

// SIM_CALLER has to be expanded in the exported function itself. One level down it would name this
// function instead of the driver in the leak reports.
extern "C" void *dma_alloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flag)
{
	return coherent_alloc(dev, size, dma_handle, flag, SIM_CALLER);
}

// The same call as dma_alloc_coherent, since coherent_alloc zeroes the block in either case.
extern "C" void *dma_zalloc_coherent(struct device *dev, size_t size, dma_addr_t *dma_handle, gfp_t flag)
{
	return coherent_alloc(dev, size, dma_handle, flag, SIM_CALLER);
}

extern "C" void dma_free_coherent(struct device *dev, size_t size, void *cpu_addr, dma_addr_t dma_handle)
{
	(void)dev;
	if (!cpu_addr)
		return;
	std::lock_guard<MemLock> g(lock());
	Rec *r = acct_find(cpu_addr);
	// A live allocation of another kind is named in the fault; an address without a record goes to
	// bad_free, which tells a double free from an unknown pointer. Neither frees anything.
	if (!r || r->kind != K_DMA_COHERENT) {
		if (r)
			fault(F_INVALID_FREE, "dma_free_coherent of %p, which came from %s", cpu_addr,
			      kind_name(r->kind));
		else
			bad_free("dma_free_coherent", cpu_addr);
		return;
	}
	// Wrong arguments are reported and the memory is freed all the same. Both comparisons need r,
	// which is gone after acct_remove.
	if (r->size != size)
		fault(F_BAD_DMA, "dma_free_coherent of %p: %zu bytes, allocated with %zu", cpu_addr, size, r->size);
	if (r->dma != dma_handle)
		fault(F_BAD_DMA, "dma_free_coherent of %p: bus address 0x%llx, allocated at 0x%llx", cpu_addr,
		      (unsigned long long)dma_handle, (unsigned long long)r->dma);
	// The record goes first, so the allocation counts as freed even when another reference keeps
	// the block alive past block_put.
	acct_remove(cpu_addr, nullptr);
	block_put(&mem_map[pfn_of(cpu_addr)]);
}

extern "C" int dma_mmap_coherent(struct device *dev, struct vm_area_struct *vma, void *cpu_addr,
				 dma_addr_t dma_addr, size_t size)
{
	(void)dev;
	(void)dma_addr;
	unsigned long user_size = vma->vm_end - vma->vm_start;
	unsigned long pages = PAGE_ALIGN(size) >> PAGE_SHIFT;
	// The first test keeps the subtraction in the second from wrapping. For a buffer of 3 pages
	// and vm_pgoff 1, two pages remain, so an area of 3 pages gets -ENXIO.
	if (vma->vm_pgoff >= pages || (user_size >> PAGE_SHIFT) > pages - vma->vm_pgoff)
		return -ENXIO;
	return remap_pfn_range(vma, vma->vm_start, page_to_pfn(virt_to_page(cpu_addr)) + vma->vm_pgoff,
			       user_size, vma->vm_page_prot);
}

extern "C" dma_addr_t dma_map_single(struct device *dev, void *ptr, size_t size, enum dma_data_direction dir)
{
	// RAM has to exist before map_one tests the pointer; with no ram_base, in_ram refuses every
	// address.
	init();
	std::lock_guard<MemLock> g(lock());
	return map_one(dev, ptr, size, dir, SIM_CALLER, "dma_map_single");
}

extern "C" void dma_unmap_single(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
	std::lock_guard<MemLock> g(lock());
	unmap_one(dev, addr, size, dir, "dma_unmap_single");
}

extern "C" dma_addr_t dma_map_page(struct device *dev, struct page *page, unsigned long offset, size_t size,
				   enum dma_data_direction dir)
{
	init();
	std::lock_guard<MemLock> g(lock());
	char *p = (char *)page_address(page);
	// page_address gives null for a pointer outside mem_map. Adding the offset to that would hide
	// the mistake.
	if (!p) {
		fault(F_BAD_DMA, "dma_map_page of %p, which is not a page of kernel RAM", (void *)page);
		return DMA_ERROR_CODE;
	}
	return map_one(dev, p + offset, size, dir, SIM_CALLER, "dma_map_page");
}

extern "C" void dma_unmap_page(struct device *dev, dma_addr_t addr, size_t size, enum dma_data_direction dir)
{
	std::lock_guard<MemLock> g(lock());
	unmap_one(dev, addr, size, dir, "dma_unmap_page");
}

extern "C" int dma_map_sg(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir)
{
	init();
	const void *caller = SIM_CALLER;
	struct scatterlist *sg;
	int i;
	for_each_sg(sgl, sg, nents, i) {
		// The lock is taken per entry, so other threads can get in between the entries of a long
		// list.
		std::lock_guard<MemLock> g(lock());
		sg->dma_address = map_one(dev, sg_virt(sg), sg->length, dir, caller, "dma_map_sg");
		sg->dma_length = sg->length;
		// Zero is how this call reports failure; a mapped list returns its entry count.
		if (sg->dma_address == DMA_ERROR_CODE)
			return 0;
	}
	return nents;
}

extern "C" void dma_unmap_sg(struct device *dev, struct scatterlist *sgl, int nents, enum dma_data_direction dir)
{
	struct scatterlist *sg;
	int i;
	for_each_sg(sgl, sg, nents, i) {
		std::lock_guard<MemLock> g(lock());
		// Uses the address and length that dma_map_sg stored, not sg->length, so the comparison is
		// with what was really mapped.
		unmap_one(dev, sg->dma_address, sg->dma_length, dir, "dma_unmap_sg");
	}
}

extern "C" void dma_sync_single_for_cpu(struct device *dev, dma_addr_t addr, size_t size,
					enum dma_data_direction dir)
{
	(void)dev;
	(void)dir;
	std::lock_guard<MemLock> g(lock());
	// Nothing is copied, because device models and the kernel work on the same memory. The call
	// only checks that the range lies in a mapping.
	check_sync(addr, size, "dma_sync_single_for_cpu");
}

extern "C" void dma_sync_single_for_device(struct device *dev, dma_addr_t addr, size_t size,
					   enum dma_data_direction dir)
{
	(void)dev;
	(void)dir;
	std::lock_guard<MemLock> g(lock());
	check_sync(addr, size, "dma_sync_single_for_device");
}

extern "C" void dma_sync_sg_for_cpu(struct device *dev, struct scatterlist *sgl, int nents,
				    enum dma_data_direction dir)
{
	struct scatterlist *sg;
	int i;
	// Goes through the single-buffer call, so each entry takes the lock and a fault names that
	// function.
	for_each_sg(sgl, sg, nents, i)
		dma_sync_single_for_cpu(dev, sg->dma_address, sg->dma_length, dir);
}

extern "C" void dma_sync_sg_for_device(struct device *dev, struct scatterlist *sgl, int nents,
				       enum dma_data_direction dir)
{
	struct scatterlist *sg;
	int i;
	for_each_sg(sgl, sg, nents, i)
		dma_sync_single_for_device(dev, sg->dma_address, sg->dma_length, dir);
}

extern "C" int dma_mapping_error(struct device *dev, dma_addr_t dma_addr)
{
	(void)dev;
	// map_one returns this value for every mapping it refuses.
	return dma_addr == DMA_ERROR_CODE;
}

extern "C" int dma_supported(struct device *dev, u64 mask)
{
	(void)dev;
	// Sets ram_bytes. While that is 0, the subtraction below would wrap and refuse nearly every
	// mask. With 512 MiB the limit is 0x1FFFFFFF, so a 29-bit mask passes and a 28-bit one does
	// not.
	init();
	/* every RAM address must be reachable */
	return mask >= ram_bytes - 1;
}

extern "C" int dma_set_mask(struct device *dev, u64 mask)
{
	if (!dma_supported(dev, mask))
		return -EIO;
	std::lock_guard<MemLock> g(lock());
	// Creates the entry if needed, with the coherent mask left at its default. A refused mask
	// returns earlier and changes nothing.
	masks[dev].dma = mask;
	return 0;
}

extern "C" int dma_set_coherent_mask(struct device *dev, u64 mask)
{
	if (!dma_supported(dev, mask))
		return -EIO;
	std::lock_guard<MemLock> g(lock());
	masks[dev].coherent = mask;
	return 0;
}

extern "C" int dma_set_mask_and_coherent(struct device *dev, u64 mask)
{
	// Both steps apply the same test to the same mask, so they are accepted or refused together.
	int ret = dma_set_mask(dev, mask);
	if (!ret)
		ret = dma_set_coherent_mask(dev, mask);
	return ret;
}

extern "C" u64 dma_get_mask(struct device *dev)
{
	std::lock_guard<MemLock> g(lock());
	auto it = masks.find(dev);
	return it == masks.end() ? DMA_BIT_MASK(32) : it->second.dma;
}

/* ---- DMA pools ---- */

struct dma_pool {
	std::string name;
	struct device *dev;
	// Bytes per block, at least 4.
	size_t size;
	// Holds the distance between blocks, which is the size rounded up to the requested alignment,
	// not that alignment itself.
	size_t align;
	size_t boundary;
	size_t chunk_bytes;
	// Chunks are kept until the pool is destroyed, even when all their blocks are free.
	std::vector<struct page *> chunks;
	// Taken from the front and returned at the back, so a freed block waits as long as possible
	// before reuse and a late access is more likely to hit poison.
	std::deque<char *> free_objs;
	unsigned long live = 0;
};

extern "C" struct dma_pool *dma_pool_create(const char *name, struct device *dev, size_t size, size_t align,
					    size_t boundary)
{
	might_sleep();
	if (!align)
		align = 1;
	// x & (x - 1) is zero only for powers of two and zero: 24 & 23 is 16, so an alignment of 24 is
	// refused.
	if (!size || (align & (align - 1)) || (boundary && (boundary & (boundary - 1))) ||
	    (boundary && boundary < size))
		return nullptr;
	if (size < 4)
		size = 4;
	// Size 20 with alignment 16 gives a stride of 32.
	size_t stride = (size + align - 1) / align * align;
	std::lock_guard<MemLock> g(lock());
	init();
	// Passes size 0, which the injection rules by size skip; only rules by count can fail a pool's
	// creation.
	if (should_fail(sim::ALLOC_DMA, 0, nullptr))
		return nullptr;
	auto *pool = new dma_pool;
	pool->name = name ? name : "";
	pool->dev = dev;
	pool->size = size;
	pool->align = stride;
	pool->boundary = boundary;
	pool->chunk_bytes = stride > PAGE_SIZE ? PAGE_ALIGN(stride) : PAGE_SIZE;
	Rec r;
	r.size = sizeof(*pool);
	r.usable = r.size;
	r.kind = K_DMA_POOL_STRUCT;
	r.caller = SIM_CALLER;
	// Points into the pool's own string, so the record has to be removed before the pool is
	// deleted.
	r.name = pool->name.c_str();
	r.owner = pool;
	acct_add(pool, r);
	return pool;
}

extern "C" void dma_pool_destroy(struct dma_pool *pool)
{
	if (!pool)
		return;
	std::lock_guard<MemLock> g(lock());
	// Looked up before any field is read, since the pool may already have been deleted.
	Rec *r = acct_find(pool);
	if (!r || r->kind != K_DMA_POOL_STRUCT) {
		bad_free("dma_pool_destroy", pool);
		return;
	}
	// A busy pool stays as it is, because its blocks' records still point to it and to its name.
	if (pool->live) {
		printk(KERN_ERR "dma_pool_destroy %s, %lu blocks busy\n", pool->name.c_str(), pool->live);
		fault(F_BUSY_DESTROY, "DMA pool %s destroyed with %lu blocks in use", pool->name.c_str(), pool->live);
		return;
	}
	acct_remove(pool, nullptr);
	for (struct page *pg : pool->chunks) {
		block_set_use(pg, U_PAGES);
		block_put(pg);
	}
	delete pool;
}

extern "C" void *dma_pool_alloc(struct dma_pool *pool, gfp_t mem_flags, dma_addr_t *handle)
{
	alloc_might_sleep(mem_flags);
	std::lock_guard<MemLock> g(lock());
	if (should_fail(sim::ALLOC_DMA, pool->size, nullptr))
		return nullptr;
	if (pool->free_objs.empty()) {
		unsigned order = (unsigned)get_order(pool->chunk_bytes);
		// Not zeroed as a whole; each block is cleared when it is handed out with __GFP_ZERO.
		struct page *pg = block_alloc(order, U_DMAPOOL, true, false);
		if (!pg)
			return nullptr;
		pool->chunks.push_back(pg);
		char *base = (char *)page_address(pg);
		for (size_t off = 0; off + pool->size <= pool->chunk_bytes; off += pool->align) {
			// With size and stride 48 and boundary 128, offsets 0 and 48 fit. Offset 96 would end
			// at 143, in the next window, so the block moves to 128.
			if (pool->boundary && off / pool->boundary != (off + pool->size - 1) / pool->boundary) {
				/* would cross: move to the next boundary */
				off = (off + pool->size - 1) / pool->boundary * pool->boundary;
				if (off + pool->size > pool->chunk_bytes)
					break;
			}
			pool->free_objs.push_back(base + off);
		}
		// The whole block is poisoned, including what get_order added behind chunk_bytes. Each
		// block is opened only while it is allocated.
		SIM_POISON(base, PAGE_SIZE << order);
	}
	char *obj = pool->free_objs.front();
	pool->free_objs.pop_front();
	SIM_UNPOISON(obj, pool->size);
	if (mem_flags & __GFP_ZERO)
		memset(obj, 0, pool->size);
	pool->live++;
	uint64_t phys = (uint64_t)(obj - ram_base);
	Rec r;
	r.size = pool->size;
	r.usable = pool->size;
	r.kind = K_DMA_POOL;
	r.caller = SIM_CALLER;
	r.name = pool->name.c_str();
	r.owner = pool;
	r.dma = phys + PCI_DRAM_OFFSET_VALUE;
	acct_add(obj, r);
	*handle = r.dma;
	return obj;
}

extern "C" void dma_pool_free(struct dma_pool *pool, void *vaddr, dma_addr_t addr)
{
	if (!vaddr)
		return;
	std::lock_guard<MemLock> g(lock());
	Rec *r = acct_find(vaddr);
	if (!r || r->kind != K_DMA_POOL) {
		bad_free("dma_pool_free", vaddr);
		return;
	}
	// Freeing to the wrong pool is reported, but the block goes back to the pool it came from, so
	// that both pools' counts stay right.
	if (r->owner != pool)
		fault(F_WRONG_CACHE, "dma_pool_free: block %p of pool %s freed to pool %s", vaddr, r->name,
		      pool ? pool->name.c_str() : "(null)");
	if (r->dma != addr)
		fault(F_BAD_DMA, "dma_pool_free of %p: bus address 0x%llx, allocated at 0x%llx", vaddr,
		      (unsigned long long)addr, (unsigned long long)r->dma);
	// Read before acct_remove, which destroys the record r points to.
	auto *owner = (struct dma_pool *)r->owner;
	acct_remove(vaddr, nullptr);
	owner->live--;
	// Filled before it is poisoned; the other way round the memset itself would trip
	// AddressSanitizer.
	memset(vaddr, POISON_FREE, owner->size);
	SIM_POISON(vaddr, owner->size);
	owner->free_objs.push_back((char *)vaddr);
}

/* ---- the bus, from the devices' side ---- */

namespace sim {

// Called with the lock held. It asks whether the kernel owns the memory, not whether it is mapped,
// so coherent and pool memory pass as well.
static bool dma_check(uint64_t bus, size_t len, const char *what)
{
	uint64_t phys = bus - PCI_DRAM_OFFSET_VALUE, bad;
	if (owned(phys, len, &bad))
		return true;
	fault(F_BAD_DMA, "device %s at bus address 0x%llx (%zu bytes): 0x%llx is not memory the kernel owns",
	      what, (unsigned long long)bus, len, (unsigned long long)bad);
	return false;
}

int dma_read(uint64_t bus_addr, void *buf, size_t len)
{
	init();
	std::lock_guard<MemLock> g(lock());
	// The whole range is checked first, so a refused transfer moves no bytes at all.
	if (!dma_check(bus_addr, len, "read"))
		return -EFAULT;
	raw_copy(buf, ram_base + (bus_addr - PCI_DRAM_OFFSET_VALUE), len);
	return 0;
}

int dma_write(uint64_t bus_addr, const void *buf, size_t len)
{
	init();
	std::lock_guard<MemLock> g(lock());
	if (!dma_check(bus_addr, len, "write"))
		return -EFAULT;
	raw_copy(ram_base + (bus_addr - PCI_DRAM_OFFSET_VALUE), buf, len);
	return 0;
}

// The check holds only for the moment of the call: the lock is released on return, so the caller
// must not keep the pointer past the life of the allocation.
void *dma_ptr(uint64_t bus_addr, size_t len)
{
	init();
	std::lock_guard<MemLock> g(lock());
	if (!dma_check(bus_addr, len, "access"))
		return nullptr;
	return ram_base + (bus_addr - PCI_DRAM_OFFSET_VALUE);
}

uint32_t dma_read_be32(uint64_t bus_addr)
{
	uint8_t b[4];
	// A failed read gives all ones, which memory may also hold; a caller that must tell them apart
	// uses dma_read.
	if (dma_read(bus_addr, b, 4))
		return 0xFFFFFFFFu;
	// Built byte by byte, so the result does not depend on the host's byte order: bytes 12 34 56
	// 78 give 0x12345678.
	return (uint32_t)b[0] << 24 | (uint32_t)b[1] << 16 | (uint32_t)b[2] << 8 | b[3];
}

int dma_write_be32(uint64_t bus_addr, uint32_t value)
{
	uint8_t b[4] = { (uint8_t)(value >> 24), (uint8_t)(value >> 16), (uint8_t)(value >> 8), (uint8_t)value };
	return dma_write(bus_addr, b, 4);
}

} // namespace sim

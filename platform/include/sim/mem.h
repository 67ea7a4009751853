#pragma once
/* Test-side control of kernel memory: allocation failures, leak
 * accounting, memory faults, the simulated physical address space and
 * the hardware models' DMA. C++ (tests, models and the boot program). */
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct mm_struct;

namespace sim {

/* ---- kinds of allocation (masks for failure injection) ---- */
enum AllocKind : unsigned {
	ALLOC_KMALLOC = 1u << 0, /* kmalloc family, kstrdup, kmemdup, kasprintf */
	ALLOC_CACHE = 1u << 1,   /* kmem_cache_alloc (so also mempools over caches) */
	ALLOC_PAGES = 1u << 2,   /* alloc_pages, __get_free_pages, alloc_pages_exact */
	ALLOC_VMALLOC = 1u << 3, /* vmalloc family */
	ALLOC_DMA = 1u << 4,     /* dma_alloc_coherent, dma_pool_alloc */
	ALLOC_PGTABLE = 1u << 5, /* page tables of remap_pfn_range, vm_insert_page... */
	ALLOC_IOREMAP = 1u << 6, /* ioremap and its variants */
	ALLOC_ANY = 0x7fu,
};

/* ---- failure injection ----
 * A failed allocation returns NULL (ioremap NULL, remap_pfn_range
 * -ENOMEM) exactly as an exhausted kernel would. The settings hold until
 * fail_alloc_clear() (or the end of a FailAllocScope). */
/* The nth allocation from now among the given kinds fails (1 = the next
 * one), once. */
void fail_alloc_nth(unsigned long n, unsigned kinds = ALLOC_ANY);
/* Every allocation of exactly this many bytes among the given kinds fails
 * (pages: PAGE_SIZE << order; caches: the object size), after the first
 * spare ones. */
void fail_alloc_size(size_t size, unsigned kinds = ALLOC_ANY, unsigned long spare = 0);
/* Every object allocation from the cache of that name fails. */
void fail_alloc_cache(const std::string &cache_name);
void fail_alloc_clear();
/* Allocations refused by injection since the start of the program. */
unsigned long alloc_failures_injected();
/* Allocation attempts (all kinds) since the start of the program. */
unsigned long alloc_attempts();

struct FailAllocScope {
	FailAllocScope() = default;
	FailAllocScope(const FailAllocScope &) = delete;
	FailAllocScope &operator=(const FailAllocScope &) = delete;
	~FailAllocScope() { fail_alloc_clear(); }
};

/* ---- leak accounting ---- */
struct MemStats {
	unsigned long allocations;  /* live kernel allocations of every kind */
	unsigned long bytes;        /* their requested sizes */
	unsigned long dma_mappings; /* live streaming DMA mappings */
	unsigned long pages_in_use; /* page frames taken from the page allocator, all
				       uses (slabs, blocks still referenced, user pages) */
	unsigned long user_pages;   /* page frames of user address spaces */
};
MemStats mem_stats();

struct Allocation {
	const void *addr;     /* kernel address (bus address for DMA mappings) */
	size_t size;          /* requested size */
	std::string kind;     /* "kmalloc", "cache", "pages", "vmalloc", "dma_coherent",
				 "dma_pool", "dma_map" */
	std::string cache;    /* cache or pool name, if any */
	std::string caller;   /* symbol+offset of the allocating call, or its address */
	unsigned long long seq;
};
struct MemSnapshot {
	unsigned long long seq;
	MemStats stats;
};
MemSnapshot mem_snapshot();
/* Allocations (and streaming DMA mappings) made after the snapshot and
 * still live, oldest first. */
std::vector<Allocation> mem_leaks_since(const MemSnapshot &snap);
/* One line per allocation, for failure messages. */
std::string mem_describe(const std::vector<Allocation> &allocs);
/* Clears failure injection; the test set-up calls it before each test. */
void mem_test_reset();

/* ---- memory faults ----
 * Each also logs an error and counts as a WARN (so the test fails unless
 * it expects it and clears the fault counters). */
struct MemFaults {
	int double_free;      /* freeing (or unmapping) something already freed */
	int invalid_free;     /* a pointer the allocator never returned */
	int wrong_cache;      /* kmem_cache_free into another cache, a size/order mismatch */
	int bad_translation;  /* virt_to_phys/virt_to_page outside the linear map */
	int bad_dma;          /* DMA to memory the kernel does not own, bad mappings */
	int busy_destroy;     /* destroying a cache/pool/mempool with objects out */
};
MemFaults mem_faults();
void mem_faults_clear();

/* ---- physical address space ----
 * Kernel RAM: physical [0, ram_size()); the first 4 MiB hold the kernel
 * image and are never handed out. Above it: device space (<sim/mmio.h>). */
uint64_t ram_size();
bool phys_is_ram(uint64_t phys, size_t len = 1);

/* ---- what a device does on the bus (hardware models) ----
 * Reads and writes kernel RAM by bus address. The range must lie in memory
 * the kernel owns (the requested bytes of a live allocation, a page still
 * referenced, a user page); anything else is a fault (the driver gave the
 * device a stale or wrong address) and fails with -EFAULT. */
int dma_read(uint64_t bus_addr, void *buf, size_t len);
int dma_write(uint64_t bus_addr, const void *buf, size_t len);
/* A host pointer to len bytes at a bus address, for models that work on
 * rings in place; nullptr when the range is not owned kernel RAM. */
void *dma_ptr(uint64_t bus_addr, size_t len);
uint32_t dma_read_be32(uint64_t bus_addr);   /* 0xFFFFFFFF when refused */
int dma_write_be32(uint64_t bus_addr, uint32_t value);

/* ---- the OOM killer ---- */
/* One OOM event: the task with the highest badness is selected and
 * oom_kill_process runs (it takes a child in its place, or kills it). */
void oom_event();
/* resident file and anonymous pages of a map */
void set_rss(struct mm_struct *mm, long file_pages, long anon_pages);

/* ---- the kernel's page directory (swapper_pg_dir) ----
 * Maps the 4 KiB board page at vaddr onto physical address phys (a page
 * table is allocated for its 2 MiB when new); 0 or -ENOMEM. */
int kernel_map_page(uint32_t vaddr, uint64_t phys);
/* Empties the directory and frees its tables. */
void kernel_unmap_all();

} // namespace sim

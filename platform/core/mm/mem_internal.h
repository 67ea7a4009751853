// Shared inside the memory room: kernel RAM, the page allocator, the
// allocation records behind leak accounting, failure injection, faults.
#pragma once
#include <linux/types.h>
#include <linux/mm_types.h>
#include <sim/mem.h>

#include <cstddef>
#include <cstdint>
#include <atomic>
#include <mutex>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define SIM_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define SIM_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#define SIM_NO_ASAN __attribute__((no_sanitize_address))
#define SIM_HAVE_ASAN 1
#else
#define SIM_POISON(p, n) ((void)(p), (void)(n))
#define SIM_UNPOISON(p, n) ((void)(p), (void)(n))
#define SIM_NO_ASAN
#define SIM_HAVE_ASAN 0
#endif

/* built with a sanitizer that checks or watches memory accesses */
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SIM_SANITIZED 1
#endif
#endif
#if !defined(SIM_SANITIZED) && (SIM_HAVE_ASAN || defined(__SANITIZE_THREAD__))
#define SIM_SANITIZED 1
#endif
#ifndef SIM_SANITIZED
#define SIM_SANITIZED 0
#endif

#define SIM_CALLER __builtin_return_address(0)

namespace simmem {

/* Byte freed memory is filled with, as the kernel's slab poisoning does. */
constexpr unsigned char POISON_FREE = 0x6b;

enum PageState : uint8_t { P_FREE, P_ALLOC, P_QUARANTINE, P_RESERVED };
enum PageUse : uint8_t { U_NONE, U_PAGES, U_SLAB, U_LARGE, U_VMALLOC, U_DMA, U_DMAPOOL, U_USER };

struct PageInfo {
	uint32_t head;   /* first page of the block it belongs to */
	uint8_t order;   /* block order (valid on the head) */
	uint8_t state;   /* written atomically (under the lock), read without it by user copies */
	uint8_t use;
	uint8_t compound;
	uint32_t stride; /* a slab's object slot size (on its head), else 0 */
};

extern char *ram_base;
extern uint64_t ram_bytes;
extern unsigned long ram_pages;
extern struct page *mem_map;
extern PageInfo *pinfo;

/* The memory lock: recursive, taken by every thread for short sections
 * (each allocation, free, DMA check), so a thread that finds it taken
 * spins a while before it sleeps on the mutex. */
class MemLock {
public:
	void lock()
	{
		const void *me = token();
		if (owner_.load(std::memory_order_relaxed) == me) {
			depth_++;
			return;
		}
		if (!mu_.try_lock())
			lock_slow();
		owner_.store(me, std::memory_order_relaxed);
		depth_ = 1;
	}
	bool try_lock()
	{
		const void *me = token();
		if (owner_.load(std::memory_order_relaxed) == me) {
			depth_++;
			return true;
		}
		if (!mu_.try_lock())
			return false;
		owner_.store(me, std::memory_order_relaxed);
		depth_ = 1;
		return true;
	}
	void unlock()
	{
		if (--depth_ == 0) {
			owner_.store(nullptr, std::memory_order_relaxed);
			mu_.unlock();
		}
	}

private:
	static const void *token()
	{
		static thread_local char t __attribute__((tls_model("initial-exec")));
		return &t;
	}
	void lock_slow();
	std::mutex mu_;
	std::atomic<const void *> owner_{nullptr};
	unsigned depth_ = 0; /* the owner's */
};
MemLock &lock();
void init();

static inline bool in_ram(const volatile void *p)
{
	uintptr_t a = (uintptr_t)p, b = (uintptr_t)ram_base;
	return ram_base && a >= b && a - b < ram_bytes;
}
static inline unsigned long pfn_of(const volatile void *p)
{
	return (unsigned long)(((uintptr_t)p - (uintptr_t)ram_base) >> 12);
}
static inline char *pfn_addr(unsigned long pfn) { return ram_base + ((uint64_t)pfn << 12); }
static inline unsigned long page_idx(const struct page *pg) { return (unsigned long)(pg - mem_map); }

/* ---- page allocator (no accounting, no injection); lock held ---- */
/* A block of 2^order pages, its head's count 1; nullptr when RAM is out. */
struct page *block_alloc(unsigned order, PageUse use, bool compound, bool zero);
/* Drops a reference on the block of pg; the last one frees it. */
void block_put(struct page *pg);
void block_get(struct page *pg);
/* Changes what a block is used for (a slab that is given back). */
void block_set_use(struct page *head, PageUse use);
struct page *block_head(struct page *pg);
size_t block_bytes(struct page *head);

/* ---- allocation records ---- */
enum Kind : uint8_t {
	K_KMALLOC, K_CACHE, K_PAGES, K_VMALLOC, K_DMA_COHERENT, K_DMA_POOL,
	K_KMEM_CACHE, K_DMA_POOL_STRUCT
};
enum RecFlags : unsigned { R_USERMAP = 1, R_EXACT = 2 };
struct Rec {
	size_t size = 0;       /* requested */
	size_t usable = 0;     /* what the caller may use (ksize) */
	Kind kind = K_KMALLOC;
	unsigned long long seq = 0;
	const void *caller = nullptr;
	const char *name = nullptr;  /* cache or pool name */
	void *owner = nullptr;       /* kmem_cache / dma_pool */
	unsigned order = 0;
	unsigned flags = 0;
	uint64_t dma = 0;            /* bus address (DMA kinds) */
	bool span = false;           /* also in the address-ordered index */
};
void acct_add(const void *addr, Rec r);
Rec *acct_find(const void *addr);
bool acct_remove(const void *addr, Rec *out);
/* The record whose [start, start + usable) holds addr. */
const Rec *acct_containing(uintptr_t addr, uintptr_t *start);
/* Classifies a free of an unknown pointer (double or invalid) and reports it. */
void bad_free(const char *what, const void *addr);
const char *kind_name(Kind k);

/* Streaming DMA mappings count in the leak accounting too. */
void dma_map_add(uint64_t bus, size_t size, const void *caller);
void dma_map_del(uint64_t bus);

/* ---- failure injection ---- */
bool should_fail(unsigned kind, size_t size, const char *cache_name);

/* ---- faults ---- */
enum FaultKind { F_DOUBLE_FREE, F_INVALID_FREE, F_WRONG_CACHE, F_BAD_TRANSLATION, F_BAD_DMA, F_BUSY_DESTROY };
void fault(FaultKind k, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

/* Is [phys, phys + len) memory the kernel owns (a live allocation or a user
 * page)? On false, *bad is the first address that is not. */
bool owned(uint64_t phys, size_t len, uint64_t *bad);

/* Copies bytes without the sanitizer's checks (memory a mapping shows may
 * be red zones or freed). */
void raw_copy(void *dst, const void *src, size_t n);

std::string symbolize(const void *addr);

/* pages of user address spaces (no accounting, no injection) */
struct page *user_page_alloc();

/* vmalloc area holding addr: its start, size and flags */
bool vmalloc_area(const void *addr, uintptr_t *start, size_t *size, unsigned *flags);

/* might_sleep() for allocations that may wait */
void alloc_might_sleep(gfp_t gfp);

/* Can the simulation touch this page frame of RAM (is it in the part of
 * the region that exists)? */
bool ram_page_accessible(unsigned long pfn);

/* Moves up to n bytes between buf (kernel or test memory) and user
 * memory at uaddr of mm, as the process's own accesses would, faulting
 * pages in; write: into user memory; force: as a debugger (the area need
 * only allow the access, VM_MAY*). Returns the bytes done: all of them,
 * or those before the first byte that faults. */
size_t user_xfer(struct mm_struct *mm, unsigned long uaddr, void *buf, size_t n, bool write, bool force);

/* One access to physical space outside kernel RAM (a model, or plain
 * memory where none is registered), as an accessor of the given byte
 * order makes it; user: a process's load or store through its mapping.
 * Logged and counted. */
uint64_t io_access(uint64_t phys, unsigned width, bool big_endian, bool write, uint64_t value, bool user);

} // namespace simmem

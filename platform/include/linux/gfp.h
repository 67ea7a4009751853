/*
 * Builds allocation requests from single-bit flags and declares the page allocator that takes
 * them. The modifier bits say what the allocator may do, and the GFP_ names combine them for
 * common callers. Pages come back either as a struct page or as a kernel address, and each form
 * has its own freeing call.
 */
#pragma once
/* Allocation flags and the page allocator. Allocations that may sleep
 * (__GFP_WAIT, part of GFP_KERNEL) are refused in atomic context. */
#include <linux/types.h>
#include <asm/page.h>

#define ___GFP_DMA 0x01u
#define ___GFP_HIGHMEM 0x02u
#define ___GFP_DMA32 0x04u
#define ___GFP_MOVABLE 0x08u
#define ___GFP_WAIT 0x10u
#define ___GFP_HIGH 0x20u
#define ___GFP_IO 0x40u
#define ___GFP_FS 0x80u
#define ___GFP_COLD 0x100u
#define ___GFP_NOWARN 0x200u
#define ___GFP_REPEAT 0x400u
#define ___GFP_NOFAIL 0x800u
#define ___GFP_NORETRY 0x1000u
#define ___GFP_MEMALLOC 0x2000u
#define ___GFP_COMP 0x4000u
#define ___GFP_ZERO 0x8000u
#define ___GFP_NOMEMALLOC 0x10000u
#define ___GFP_HARDWALL 0x20000u
#define ___GFP_THISNODE 0x40000u
#define ___GFP_RECLAIMABLE 0x80000u
#define ___GFP_NOTRACK 0x200000u

/* The same bits cast to gfp_t, for use in code; the triple-underscore forms are plain unsigned
   constants. */
#define __GFP_DMA ((gfp_t)___GFP_DMA)
#define __GFP_HIGHMEM ((gfp_t)___GFP_HIGHMEM)
#define __GFP_DMA32 ((gfp_t)___GFP_DMA32)
#define __GFP_MOVABLE ((gfp_t)___GFP_MOVABLE)
#define __GFP_WAIT ((gfp_t)___GFP_WAIT)
#define __GFP_HIGH ((gfp_t)___GFP_HIGH)
#define __GFP_IO ((gfp_t)___GFP_IO)
#define __GFP_FS ((gfp_t)___GFP_FS)
#define __GFP_COLD ((gfp_t)___GFP_COLD)
#define __GFP_NOWARN ((gfp_t)___GFP_NOWARN)
#define __GFP_REPEAT ((gfp_t)___GFP_REPEAT)
#define __GFP_NOFAIL ((gfp_t)___GFP_NOFAIL)
#define __GFP_NORETRY ((gfp_t)___GFP_NORETRY)
#define __GFP_MEMALLOC ((gfp_t)___GFP_MEMALLOC)
#define __GFP_COMP ((gfp_t)___GFP_COMP)
#define __GFP_ZERO ((gfp_t)___GFP_ZERO)
#define __GFP_NOMEMALLOC ((gfp_t)___GFP_NOMEMALLOC)
#define __GFP_HARDWALL ((gfp_t)___GFP_HARDWALL)
#define __GFP_THISNODE ((gfp_t)___GFP_THISNODE)
#define __GFP_RECLAIMABLE ((gfp_t)___GFP_RECLAIMABLE)
#define __GFP_NOTRACK ((gfp_t)___GFP_NOTRACK)

/* Has no bits set, so it cannot be detected with a mask; test for __GFP_WAIT to learn whether a
   request may sleep. */
#define GFP_NOWAIT ((gfp_t)0)
#define GFP_ATOMIC (__GFP_HIGH)
#define GFP_NOIO (__GFP_WAIT)
#define GFP_NOFS (__GFP_WAIT | __GFP_IO)
/* 0x10 | 0x40 | 0x80 gives 0xd0. Code that holds file system locks uses GFP_NOFS, and code in the
   I/O path GFP_NOIO, so that reclaim does not re-enter them. */
#define GFP_KERNEL (__GFP_WAIT | __GFP_IO | __GFP_FS)
#define GFP_TEMPORARY (__GFP_WAIT | __GFP_IO | __GFP_FS | __GFP_RECLAIMABLE)
#define GFP_USER (__GFP_WAIT | __GFP_IO | __GFP_FS | __GFP_HARDWALL)
#define GFP_HIGHUSER (GFP_USER | __GFP_HIGHMEM)
#define GFP_HIGHUSER_MOVABLE (GFP_HIGHUSER | __GFP_MOVABLE)
#define GFP_DMA __GFP_DMA
#define GFP_DMA32 __GFP_DMA32

/* Orders 0 to MAX_ORDER - 1 (blocks of up to 4 MiB). */
#define MAX_ORDER 11

struct page;

#ifdef __cplusplus
extern "C" {
#endif
/* Order counts in powers of two: order 3 is 8 contiguous pages. NULL on failure, and the block
   must be freed with the same order. */
struct page *alloc_pages(gfp_t gfp_mask, unsigned int order);
/* Returns an address, with 0 for failure, and pairs with free_pages(), not __free_pages(). */
unsigned long __get_free_pages(gfp_t gfp_mask, unsigned int order);
unsigned long get_zeroed_page(gfp_t gfp_mask);
void __free_pages(struct page *page, unsigned int order);
void free_pages(unsigned long addr, unsigned int order);
/* Rounds up to whole pages and not to a power of two: five pages' worth takes 5, not 8. Free it
   with free_pages_exact() and the same size. */
void *alloc_pages_exact(size_t size, gfp_t gfp_mask);
void free_pages_exact(void *virt, size_t size);
#ifdef __cplusplus
}
#endif

#define alloc_page(gfp_mask) alloc_pages((gfp_mask), 0)
/* The node number is dropped without being evaluated. */
#define alloc_pages_node(nid, gfp_mask, order) alloc_pages((gfp_mask), (order))
#define __get_free_page(gfp_mask) __get_free_pages((gfp_mask), 0)
#define __get_dma_pages(gfp_mask, order) __get_free_pages((gfp_mask) | GFP_DMA, (order))
#define __free_page(page) __free_pages((page), 0)
#define free_page(addr) free_pages((addr), 0)

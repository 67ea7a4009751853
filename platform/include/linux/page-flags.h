/*
 * Numbers the bits of a page's flags word and generates test, set and clear helpers for some of
 * them. The generated helpers are atomic on their own bit but relaxed, so they order no other
 * memory access.
 */
#pragma once
#include <linux/mm_types.h>

/* Values are bit positions, not masks: PG_dirty is 4, so its mask is 1UL << 4, or 0x10. */
enum pageflags {
	PG_locked,
	PG_error,
	PG_referenced,
	PG_uptodate,
	PG_dirty,
	PG_lru,
	PG_active,
	PG_slab,
	PG_owner_priv_1,
	PG_arch_1,
	PG_reserved,
	PG_private,
	PG_private_2,
	PG_writeback,
	PG_head,
	PG_tail,
	PG_swapcache,
	PG_mappedtodisk,
	PG_reclaim,
	PG_swapbacked,
	PG_unevictable,
	__NR_PAGEFLAGS
};

#define __SIM_PAGEFLAG(uname, lname) \
	static inline int Page##uname(const struct page *page) \
	{ return (__atomic_load_n(&page->flags, __ATOMIC_RELAXED) >> PG_##lname) & 1; } \
	static inline void SetPage##uname(struct page *page) \
	{ __atomic_fetch_or(&page->flags, 1UL << PG_##lname, __ATOMIC_RELAXED); } \
	static inline void ClearPage##uname(struct page *page) \
	{ __atomic_fetch_and(&page->flags, ~(1UL << PG_##lname), __ATOMIC_RELAXED); }

__SIM_PAGEFLAG(Reserved, reserved)
__SIM_PAGEFLAG(Dirty, dirty)
__SIM_PAGEFLAG(Locked, locked)
__SIM_PAGEFLAG(Uptodate, uptodate)
__SIM_PAGEFLAG(Referenced, referenced)
__SIM_PAGEFLAG(Private, private)
__SIM_PAGEFLAG(Error, error)

static inline int PageSlab(const struct page *page) { return (page->flags >> PG_slab) & 1; }
static inline int PageCompound(const struct page *page)
{
	/* Either bit is enough, so head and tail pages both count. */
	return (page->flags & ((1UL << PG_head) | (1UL << PG_tail))) != 0;
}
static inline int PageHighMem(const struct page *page) { (void)page; return 0; }
/* Bit 0 of the mapping pointer serves as a tag, so an odd value means anonymous. */
static inline int PageAnon(const struct page *page) { return ((unsigned long)page->mapping & 1) != 0; }

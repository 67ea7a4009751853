/*
 * Maps pages by returning their permanent address, which leaves unmapping nothing to do and lets
 * the clear and copy helpers work on that address directly.
 */
#pragma once
/* The board's kernel RAM is all low memory: a page is always mapped. */
#include <linux/mm.h>
#include <linux/string.h>

static inline void *kmap(struct page *page) { return page_address(page); }
static inline void kunmap(struct page *page) { (void)page; }
static inline void *kmap_atomic(struct page *page) { return page_address(page); }
static inline void __kunmap_atomic(void *addr) { (void)addr; }
/* Takes the address from kmap_atomic(), whereas kunmap() takes the page. */
#define kunmap_atomic(addr) __kunmap_atomic(addr)
static inline void clear_highpage(struct page *page) { memset(page_address(page), 0, PAGE_SIZE); }
static inline void copy_highpage(struct page *to, struct page *from)
{
	memcpy(page_address(to), page_address(from), PAGE_SIZE);
}
/* start + size must not exceed PAGE_SIZE; nothing here checks it. */
static inline void zero_user(struct page *page, unsigned int start, unsigned int size)
{
	memset((char *)page_address(page) + start, 0, size);
}

/*
 * Searches bitmaps held as arrays of unsigned long, and gives rotation and order helpers. The
 * forward searches all end in one word-at-a-time scan, and the loop macros call them again from
 * the bit after the last hit.
 */
#pragma once
/* Bit operations and bitmap searches. */
#include <linux/types.h>
#include <linux/kernel.h>
#include <asm/bitops.h>
#include <strings.h> /* ffs() */

#ifndef DECLARE_BITMAP
#define DECLARE_BITMAP(name, bits) unsigned long name[BITS_TO_LONGS(bits)]
#endif

/* invert is 0 to look for set bits and ~0UL for clear ones; the XOR turns either target into ones. */
static inline unsigned long __sim_find_bit(const unsigned long *addr, unsigned long size,
					   unsigned long offset, unsigned long invert)
{
	while (offset < size) {
		unsigned long word = addr[BIT_WORD(offset)] ^ invert;
		/* Hides bits below offset in the first word; later offsets are word-aligned, so nothing is
		   masked. */
		word &= ~0UL << (offset % BITS_PER_LONG);
		if (word) {
			unsigned long bit = BIT_WORD(offset) * BITS_PER_LONG + __ffs(word);
			/* Bits past size in the last word can match: with size 10 and word 0x3FF, a zero
			   search hits bit 10 and must report size. */
			return bit < size ? bit : size;
		}
		offset = (BIT_WORD(offset) + 1) * BITS_PER_LONG;
	}
	return size;
}

/* Each returns the bit's index, or size when there is none. */
static inline unsigned long find_next_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return __sim_find_bit(addr, size, offset, 0UL);
}

static inline unsigned long find_next_zero_bit(const unsigned long *addr, unsigned long size, unsigned long offset)
{
	return __sim_find_bit(addr, size, offset, ~0UL);
}

static inline unsigned long find_first_bit(const unsigned long *addr, unsigned long size)
{
	return find_next_bit(addr, size, 0);
}

static inline unsigned long find_first_zero_bit(const unsigned long *addr, unsigned long size)
{
	return find_next_zero_bit(addr, size, 0);
}

static inline unsigned long find_last_bit(const unsigned long *addr, unsigned long size)
{
	unsigned long i = size;
	while (i-- > 0)
		if (test_bit(i, addr))
			return i;
	return size;
}

/* The body may clear the current bit, as the search resumes at bit + 1. */
#define for_each_set_bit(bit, addr, size) \
	for ((bit) = find_first_bit((addr), (size)); (bit) < (size); \
	     (bit) = find_next_bit((addr), (size), (bit) + 1))
#define for_each_clear_bit(bit, addr, size) \
	for ((bit) = find_first_zero_bit((addr), (size)); (bit) < (size); \
	     (bit) = find_next_zero_bit((addr), (size), (bit) + 1))

/* Masking keeps both shifts within 0 to 31, so a shift of 0 never becomes an undefined shift by
   32. */
static inline u32 rol32(u32 word, unsigned int shift) { return (word << (shift & 31)) | (word >> ((-shift) & 31)); }
static inline u32 ror32(u32 word, unsigned int shift) { return (word >> (shift & 31)) | (word << ((-shift) & 31)); }
static inline int get_bitmask_order(unsigned int count) { return fls((int)count); }
/* Rounds the base-2 logarithm up: 8 gives 3, 9 gives 4, and 0 gives -1. */
static inline int get_count_order(unsigned int count)
{
	int order = fls((int)count) - 1;
	if (count & (count - 1))
		order++;
	return order;
}

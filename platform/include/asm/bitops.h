/*
 * Changes and tests single bits in word arrays, and finds or counts bits in plain values. The
 * unprefixed operations on an address are atomic read-modify-writes, whose ordering runs from
 * relaxed through acquire and release to sequentially consistent. Their double-underscore twins
 * load and store separately, so the caller must keep other writers out. The test_and_ forms return
 * the bit's previous state as 0 or 1.
 */
#pragma once
/* Atomic and non-atomic bit operations on arrays of unsigned long. Bit nr
 * is bit nr % BITS_PER_LONG of word nr / BITS_PER_LONG. */
#include <linux/types.h>
#include <linux/compiler.h>
#include <asm/barrier.h>

#ifndef BITS_PER_LONG
#define BITS_PER_LONG (__SIZEOF_LONG__ * 8)
#endif
#define BITS_PER_LONG_LONG 64
/* nr must not be negative, as it becomes a shift count. Bit 37 is bit 5 of word 1 with 32-bit
   longs, but bit 37 of word 0 with 64-bit ones. */
#define BIT_MASK(nr) (1UL << ((nr) % BITS_PER_LONG))
#define BIT_WORD(nr) ((nr) / BITS_PER_LONG)
#define BITS_PER_BYTE 8
/* Rounds up, so 33 bits take two 32-bit longs and 0 bits take none. */
#define BITS_TO_LONGS(nr) DIV_ROUND_UP(nr, BITS_PER_BYTE * sizeof(long))

static inline void set_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}

static inline void clear_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELAXED);
}

/* The release order keeps the writes made under a bit lock from moving past the clear; it pairs
   with the acquire in test_and_set_bit_lock. */
static inline void clear_bit_unlock(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_RELEASE);
}

static inline void change_bit(long nr, volatile unsigned long *addr)
{
	__atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_RELAXED);
}

static inline int test_and_set_bit(long nr, volatile unsigned long *addr)
{
	return (__atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
}

/* A result of 0 means the bit was clear and the caller now holds the lock. */
static inline int test_and_set_bit_lock(long nr, volatile unsigned long *addr)
{
	return (__atomic_fetch_or(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_ACQUIRE) & BIT_MASK(nr)) != 0;
}

static inline int test_and_clear_bit(long nr, volatile unsigned long *addr)
{
	return (__atomic_fetch_and(addr + BIT_WORD(nr), ~BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
}

static inline int test_and_change_bit(long nr, volatile unsigned long *addr)
{
	return (__atomic_fetch_xor(addr + BIT_WORD(nr), BIT_MASK(nr), __ATOMIC_SEQ_CST) & BIT_MASK(nr)) != 0;
}

/* The whole word is written back, so a concurrent change to any other bit of it, even an atomic
   one, can be lost. */
static inline void __set_bit(long nr, volatile unsigned long *addr)
{
	addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] | BIT_MASK(nr);
}

static inline void __clear_bit(long nr, volatile unsigned long *addr)
{
	addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] & ~BIT_MASK(nr);
}

static inline void __clear_bit_unlock(long nr, volatile unsigned long *addr)
{
	/* The fence must come before the clear, since the plain store has no release order of its own. */
	smp_mb();
	__clear_bit(nr, addr);
}

static inline void __change_bit(long nr, volatile unsigned long *addr)
{
	addr[BIT_WORD(nr)] = addr[BIT_WORD(nr)] ^ BIT_MASK(nr);
}

static inline int __test_and_set_bit(long nr, volatile unsigned long *addr)
{
	unsigned long old = addr[BIT_WORD(nr)];
	addr[BIT_WORD(nr)] = old | BIT_MASK(nr);
	return (old & BIT_MASK(nr)) != 0;
}

static inline int __test_and_clear_bit(long nr, volatile unsigned long *addr)
{
	unsigned long old = addr[BIT_WORD(nr)];
	addr[BIT_WORD(nr)] = old & ~BIT_MASK(nr);
	return (old & BIT_MASK(nr)) != 0;
}

static inline int __test_and_change_bit(long nr, volatile unsigned long *addr)
{
	unsigned long old = addr[BIT_WORD(nr)];
	addr[BIT_WORD(nr)] = old ^ BIT_MASK(nr);
	return (old & BIT_MASK(nr)) != 0;
}

static inline int test_bit(long nr, const volatile unsigned long *addr)
{
	/* a word other threads may change with the atomic operations above */
	return 1UL & (__atomic_load_n(&addr[BIT_WORD(nr)], __ATOMIC_RELAXED) >> (nr % BITS_PER_LONG));
}

/* ffs() (first set bit, 1-based, 0 for 0) is the C library's; the rest: */

/* last set bit, 1-based; 0 for 0 */
static inline int fls(int x)
{
	/* Zero is handled apart because __builtin_clz is undefined for it. For 0x10 there are 27
	   leading zeros, giving 32 - 27 = 5; a negative x gives 32. */
	return x ? (int)(sizeof(int) * 8) - __builtin_clz((unsigned int)x) : 0;
}

static inline int fls64(u64 x)
{
	return x ? 64 - __builtin_clzll(x) : 0;
}

/* index of the first / last set bit; undefined for 0 */
static inline unsigned long __ffs(unsigned long word)
{
	return (unsigned long)__builtin_ctzl(word);
}

static inline unsigned long __fls(unsigned long word)
{
	/* Counts from 0, unlike fls: 0x10 gives 4. */
	return (unsigned long)(BITS_PER_LONG - 1 - __builtin_clzl(word));
}

/* index of the first zero bit; undefined when there is none */
static inline unsigned long ffz(unsigned long word)
{
	return __ffs(~word);
}

/* The mask drops higher bits before counting, so 0x1ff gives 8, not 9. */
static inline unsigned int hweight8(unsigned int w) { return (unsigned int)__builtin_popcount(w & 0xffu); }
static inline unsigned int hweight16(unsigned int w) { return (unsigned int)__builtin_popcount(w & 0xffffu); }
static inline unsigned int hweight32(unsigned int w) { return (unsigned int)__builtin_popcount(w); }
static inline unsigned long hweight64(u64 w) { return (unsigned long)__builtin_popcountll(w); }
static inline unsigned long hweight_long(unsigned long w) { return (unsigned long)__builtin_popcountl(w); }

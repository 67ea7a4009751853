/*
 * Gives counters that threads can update without a lock. One macro generates the whole set of
 * operations for the int and long counters from compiler builtins, while the 64-bit set is thin
 * wrappers around six external functions. In the generated set, reads and changes that return
 * nothing are relaxed, whereas a change that returns a value is sequentially consistent, so a
 * caller picks the ordering by picking the form.
 */
#pragma once
/* Atomic counters. 32-bit and long-sized ones use the compiler's atomic
 * builtins; 64-bit ones go through the stand-in (the 32-bit board has no
 * native 64-bit atomics), like the kernel's generic atomic64. */
#include <linux/types.h>
#include <linux/compiler.h>
#include <asm/barrier.h>

typedef struct {
	int counter;
} atomic_t;

typedef struct {
	long counter;
} atomic_long_t;

/* The alignment is forced because some 32-bit ABIs place a long long on a 4-byte boundary, where
   the counter could straddle two cache lines. */
typedef struct {
	long long counter;
} __attribute__((aligned(8))) atomic64_t;

#define ATOMIC_INIT(i) { (i) }
#define ATOMIC_LONG_INIT(i) { (i) }
#define ATOMIC64_INIT(i) { (i) }

/* The relaxed forms order no other memory access. In _cmpxchg the builtin overwrites old with the
   current value when the compare fails, so the result is what the counter held: with 5 stored, (5,
   9) stores 9 and returns 5, while (4, 9) stores nothing and returns 5. The _add_unless loop
   relies on the same refresh: a failed exchange reloads c, so u is tested again before the retry.
   _inc_not_zero thus leaves 0 at 0 and returns 0. */
#define __SIM_ATOMIC_OPS(pfx, T, V) \
static inline V pfx##_read(const T *v) { return __atomic_load_n(&v->counter, __ATOMIC_RELAXED); } \
static inline void pfx##_set(T *v, V i) { __atomic_store_n(&v->counter, i, __ATOMIC_RELAXED); } \
static inline void pfx##_add(V i, T *v) { __atomic_fetch_add(&v->counter, i, __ATOMIC_RELAXED); } \
static inline void pfx##_sub(V i, T *v) { __atomic_fetch_sub(&v->counter, i, __ATOMIC_RELAXED); } \
static inline void pfx##_inc(T *v) { __atomic_fetch_add(&v->counter, 1, __ATOMIC_RELAXED); } \
static inline void pfx##_dec(T *v) { __atomic_fetch_sub(&v->counter, 1, __ATOMIC_RELAXED); } \
static inline V pfx##_add_return(V i, T *v) { return __atomic_add_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
static inline V pfx##_sub_return(V i, T *v) { return __atomic_sub_fetch(&v->counter, i, __ATOMIC_SEQ_CST); } \
static inline V pfx##_inc_return(T *v) { return __atomic_add_fetch(&v->counter, 1, __ATOMIC_SEQ_CST); } \
static inline V pfx##_dec_return(T *v) { return __atomic_sub_fetch(&v->counter, 1, __ATOMIC_SEQ_CST); } \
static inline int pfx##_dec_and_test(T *v) { return pfx##_dec_return(v) == 0; } \
static inline int pfx##_inc_and_test(T *v) { return pfx##_inc_return(v) == 0; } \
static inline int pfx##_sub_and_test(V i, T *v) { return pfx##_sub_return(i, v) == 0; } \
static inline int pfx##_add_negative(V i, T *v) { return pfx##_add_return(i, v) < 0; } \
static inline V pfx##_xchg(T *v, V n) { return __atomic_exchange_n(&v->counter, n, __ATOMIC_SEQ_CST); } \
static inline V pfx##_cmpxchg(T *v, V old, V n) \
{ \
	__atomic_compare_exchange_n(&v->counter, &old, n, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
	return old; \
} \
/* Adds a to v unless v was u; returns the old value. */ \
static inline V __##pfx##_add_unless(T *v, V a, V u) \
{ \
	V c = pfx##_read(v); \
	while (c != u && !__atomic_compare_exchange_n(&v->counter, &c, c + a, false, \
						      __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) \
		; \
	return c; \
} \
static inline int pfx##_add_unless(T *v, V a, V u) { return __##pfx##_add_unless(v, a, u) != u; } \
static inline int pfx##_inc_not_zero(T *v) { return pfx##_add_unless(v, 1, 0); }

__SIM_ATOMIC_OPS(atomic, atomic_t, int)
__SIM_ATOMIC_OPS(atomic_long, atomic_long_t, long)
#undef __SIM_ATOMIC_OPS

static inline void atomic_clear_mask(unsigned int mask, atomic_t *v)
{
	/* mask names the bits to drop, not those to keep: 0x3 on a counter of 0x7 leaves 0x4. */
	__atomic_fetch_and((unsigned int *)&v->counter, ~mask, __ATOMIC_SEQ_CST);
}

static inline void atomic_set_mask(unsigned int mask, atomic_t *v)
{
	__atomic_fetch_or((unsigned int *)&v->counter, mask, __ATOMIC_SEQ_CST);
}

#ifdef __cplusplus
extern "C" {
#endif
long long atomic64_read(const atomic64_t *v);
void atomic64_set(atomic64_t *v, long long i);
long long atomic64_add_return(long long a, atomic64_t *v);
long long atomic64_xchg(atomic64_t *v, long long n);
long long atomic64_cmpxchg(atomic64_t *v, long long old, long long n);
int atomic64_add_unless(atomic64_t *v, long long a, long long u);
#ifdef __cplusplus
}
#endif

static inline void atomic64_add(long long a, atomic64_t *v) { atomic64_add_return(a, v); }
static inline void atomic64_sub(long long a, atomic64_t *v) { atomic64_add_return(-a, v); }
static inline void atomic64_inc(atomic64_t *v) { atomic64_add_return(1, v); }
static inline void atomic64_dec(atomic64_t *v) { atomic64_add_return(-1, v); }
static inline long long atomic64_sub_return(long long a, atomic64_t *v) { return atomic64_add_return(-a, v); }
static inline long long atomic64_inc_return(atomic64_t *v) { return atomic64_add_return(1, v); }
static inline long long atomic64_dec_return(atomic64_t *v) { return atomic64_add_return(-1, v); }
/* Tests the value its own decrement produced, not a later read, so when several threads drop the
   count just one sees it reach 0. */
static inline int atomic64_dec_and_test(atomic64_t *v) { return atomic64_dec_return(v) == 0; }
static inline int atomic64_inc_and_test(atomic64_t *v) { return atomic64_inc_return(v) == 0; }
static inline int atomic64_sub_and_test(long long a, atomic64_t *v) { return atomic64_sub_return(a, v) == 0; }
static inline int atomic64_inc_not_zero(atomic64_t *v) { return atomic64_add_unless(v, 1, 0); }

/* Generic compare-and-exchange and exchange on naturally aligned words. */
#define cmpxchg(ptr, o, n) \
	({ \
		__typeof__(*(ptr)) __cx_old = (o); \
		__atomic_compare_exchange_n((ptr), &__cx_old, (n), false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST); \
		__cx_old; \
	})
/* Being the same macro, the local form is also atomic against other CPUs; success shows as a
   result equal to o. */
#define cmpxchg_local(ptr, o, n) cmpxchg(ptr, o, n)
#define xchg(ptr, v) __atomic_exchange_n((ptr), (v), __ATOMIC_SEQ_CST)

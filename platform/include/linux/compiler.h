#pragma once
#include <linux/types.h>
#if defined(__cplusplus) && (defined(TALUN_PLATFORM) || defined(TALUN_TEST))
/* The stand-in and the tests also use the C and C++ libraries, whose
 * headers have members named like the kernel's section markers below. */
#include <stdlib.h>
#include <numeric>
#include <memory>
#endif

#define likely(x) __builtin_expect(!!(x), 1)
#define unlikely(x) __builtin_expect(!!(x), 0)
#define barrier() __asm__ __volatile__("" ::: "memory")
#ifndef __always_inline
#define __always_inline inline __attribute__((always_inline))
#endif
#define noinline __attribute__((noinline))
#define __maybe_unused __attribute__((unused))
#define __used __attribute__((used))
#define __packed __attribute__((packed))
#define __aligned(x) __attribute__((aligned(x)))
#define __printf(a, b) __attribute__((format(printf, a, b)))
#define __weak __attribute__((weak))
#define __init
#define __exit
#define __initdata
#define __devinit
#define __devexit
#define __read_mostly
#define __cold

#ifdef __cplusplus
/* The type of an object without const/volatile, for macros that need a
 * local of the pointed-to type (get_user, get_unaligned and the like). */
template <typename T> struct __sim_unqual { typedef T type; };
template <typename T> struct __sim_unqual<const T> { typedef T type; };
template <typename T> struct __sim_unqual<volatile T> { typedef T type; };
template <typename T> struct __sim_unqual<const volatile T> { typedef T type; };
#endif

#ifdef TALUN_TSAN
/* The race-checking build: a marked lockless access is a relaxed atomic,
 * which the race checker does not report; the ordering the kernel gets from
 * barriers beside them comes from the acquire and release forms below. */
#define __sim_atomic_load(x, order) \
	({ typename __sim_unqual<__typeof__(x)>::type __sim_v; \
	   __atomic_load((__typeof__(x) *)&(x), &__sim_v, order); __sim_v; })
#define __sim_atomic_store(x, v, order) \
	({ typename __sim_unqual<__typeof__(x)>::type __sim_v = (v); \
	   __atomic_store((__typeof__(x) *)&(x), &__sim_v, order); __sim_v; })
#define ACCESS_ONCE(x) (*(volatile __typeof__(x) *)&(x))
#define READ_ONCE(x) __sim_atomic_load(x, __ATOMIC_RELAXED)
#define WRITE_ONCE(x, v) __sim_atomic_store(x, v, __ATOMIC_RELAXED)
#define smp_load_acquire(p) __sim_atomic_load(*(p), __ATOMIC_ACQUIRE)
#define smp_store_release(p, v) ((void)__sim_atomic_store(*(p), v, __ATOMIC_RELEASE))
#else
#define ACCESS_ONCE(x) (*(volatile __typeof__(x) *)&(x))
#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x) *)&(x) = (v))
#define smp_load_acquire(p) __atomic_load_n((p), __ATOMIC_ACQUIRE)
#define smp_store_release(p, v) __atomic_store_n((p), (v), __ATOMIC_RELEASE)
#endif

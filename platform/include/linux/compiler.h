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

#define ACCESS_ONCE(x) (*(volatile __typeof__(x) *)&(x))
#define READ_ONCE(x) (*(const volatile __typeof__(x) *)&(x))
#define WRITE_ONCE(x, v) (*(volatile __typeof__(x) *)&(x) = (v))

#ifdef __cplusplus
/* The type of an object without const/volatile, for macros that need a
 * local of the pointed-to type (get_user, get_unaligned and the like). */
template <typename T> struct __sim_unqual { typedef T type; };
template <typename T> struct __sim_unqual<const T> { typedef T type; };
template <typename T> struct __sim_unqual<volatile T> { typedef T type; };
template <typename T> struct __sim_unqual<const volatile T> { typedef T type; };
#endif

/*
 * Gathers arithmetic, alignment and container helpers with the declarations for panics, number
 * parsing and bounded formatting. Several macros expand an argument more than once, so pass them
 * expressions without side effects.
 */
#pragma once
#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/printk.h>
#include <linux/bug.h>
#include <linux/err.h>
#include <linux/errno.h>
#include <linux/string.h>
#include <limits.h>
#include <stdio.h>

#define ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))
/* ptr must point at that very member inside a type object; nothing checks this, and a NULL ptr
   does not give NULL back. */
#define container_of(ptr, type, member) \
	((type *)((char *)(ptr) - offsetof(type, member)))
#define min_t(t, a, b) ((t)(a) < (t)(b) ? (t)(a) : (t)(b))
#define max_t(t, a, b) ((t)(a) > (t)(b) ? (t)(a) : (t)(b))
#define DIV_ROUND_UP(n, d) (((n) + (d) - 1) / (d))
/* Works only when a is a power of two, since a - 1 serves as the mask: ALIGN(13, 8) is 20 & ~7, or
   16. For other steps use roundup, which divides. */
#define ALIGN(x, a) (((x) + ((a) - 1)) & ~((__typeof__(x))(a) - 1))
#define IS_ALIGNED(x, a) (((x) & ((__typeof__(x))(a) - 1)) == 0)
#define roundup(x, y) ((((x) + ((y) - 1)) / (y)) * (y))
#define BIT(n) (1UL << (n))
/* Shifts twice by 16 because one shift by 32 is undefined for a 32-bit n; such an n gives 0. */
#define upper_32_bits(n) ((u32)(((n) >> 16) >> 16))
#define lower_32_bits(n) ((u32)(n))
#define U32_MAX ((u32)~0U)
#define S32_MAX ((s32)(U32_MAX >> 1))
/* Compares counters across a wrap: with a = 2 and b = ULONG_MAX the unsigned difference is 3, so a
   counts as later. */
#define ULONG_CMP_GE(a, b) (ULONG_MAX / 2 >= (a) - (b))

/* Functions rather than macros, so they live beside the C++ library's. */
template <typename A, typename B> constexpr auto min(A a, B b) { return a < b ? a : b; }
template <typename A, typename B> constexpr auto max(A a, B b) { return a > b ? a : b; }
template <typename V, typename L, typename H> constexpr auto clamp(V v, L lo, H hi)
{
	return v < lo ? lo : (v > hi ? hi : v);
}

#ifdef __cplusplus
extern "C" {
#endif
/* Sleeping is refused in atomic context: the simulation records the fault
 * and fails the running test. */
void __might_sleep(const char *file, int line);
#define might_sleep() __might_sleep(__FILE__, __LINE__)
void panic(const char *fmt, ...) __attribute__((noreturn)) __printf(1, 2);
int kstrtoint(const char *s, unsigned int base, int *res);
int kstrtouint(const char *s, unsigned int base, unsigned int *res);
int kstrtol(const char *s, unsigned int base, long *res);
int kstrtoul(const char *s, unsigned int base, unsigned long *res);
int kstrtoull(const char *s, unsigned int base, unsigned long long *res);
int kstrtou8(const char *s, unsigned int base, u8 *res);
int kstrtou16(const char *s, unsigned int base, u16 *res);
int kstrtou32(const char *s, unsigned int base, u32 *res);
int kstrtos32(const char *s, unsigned int base, s32 *res);
unsigned long simple_strtoul(const char *cp, char **endp, unsigned int base);
long simple_strtol(const char *cp, char **endp, unsigned int base);
unsigned long long simple_strtoull(const char *cp, char **endp, unsigned int base);
/* Returns the characters actually stored, without the terminator, so results can be summed as an
   offset into buf. */
int scnprintf(char *buf, size_t size, const char *fmt, ...) __printf(3, 4);
int vscnprintf(char *buf, size_t size, const char *fmt, va_list args);
char *kasprintf(gfp_t gfp, const char *fmt, ...) __printf(2, 3);
extern int panic_timeout;
extern int panic_on_oops;
extern int oops_in_progress;
#ifdef __cplusplus
}
#endif

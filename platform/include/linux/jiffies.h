#pragma once
/* The tick: HZ 250, so a jiffy is 4 ms. Simulated time moves only when a
 * test or the boot program advances it (<sim/time.h>) or a delay busy-waits;
 * jiffies start five minutes before the 32-bit counter wraps, as the
 * kernel's do. */
#include <linux/types.h>
#include <limits.h>

#ifdef HZ
#undef HZ
#endif
#define HZ 250
#define USER_HZ 100
#define TICK_NSEC (1000000000UL / HZ)

#define INITIAL_JIFFIES ((unsigned long)(unsigned int)(-300 * HZ))
#define MAX_JIFFY_OFFSET ((LONG_MAX >> 1) - 1)

#ifdef __cplusplus
extern "C" {
#endif
#ifdef TALUN_TSAN
/* The race-checking build: the tick is read without a lock, as the kernel
 * reads it, so its reads and the clock's store are relaxed atomics there
 * (the symbol stays "jiffies"). */
extern volatile unsigned long sim_jiffies_word __asm__("jiffies");
#define SIM_JIFFIES_WORD sim_jiffies_word
#define jiffies ((unsigned long)__atomic_load_n(&sim_jiffies_word, __ATOMIC_RELAXED))
#else
extern volatile unsigned long jiffies;
#define SIM_JIFFIES_WORD jiffies
#endif
extern u64 jiffies_64;
u64 get_jiffies_64(void);
#ifdef __cplusplus
}
#endif

#define time_after(a, b) ((long)((b) - (a)) < 0)
#define time_before(a, b) time_after(b, a)
#define time_after_eq(a, b) ((long)((a) - (b)) >= 0)
#define time_before_eq(a, b) time_after_eq(b, a)
#define time_in_range(a, b, c) (time_after_eq(a, b) && time_before_eq(a, c))
#define time_in_range_open(a, b, c) (time_after_eq(a, b) && time_before(a, c))
#define time_after64(a, b) ((s64)((b) - (a)) < 0)
#define time_before64(a, b) time_after64(b, a)
#define time_after_eq64(a, b) ((s64)((a) - (b)) >= 0)
#define time_before_eq64(a, b) time_after_eq64(b, a)
#define time_is_before_jiffies(a) time_after(jiffies, a)
#define time_is_after_jiffies(a) time_before(jiffies, a)
#define time_is_before_eq_jiffies(a) time_after_eq(jiffies, a)
#define time_is_after_eq_jiffies(a) time_before_eq(jiffies, a)

static inline unsigned int jiffies_to_msecs(const unsigned long j)
{
	return (unsigned int)(j * (1000 / HZ));
}

static inline unsigned int jiffies_to_usecs(const unsigned long j)
{
	return (unsigned int)(j * (1000000 / HZ));
}

static inline u64 jiffies_to_nsecs(const unsigned long j)
{
	return (u64)j * TICK_NSEC;
}

static inline u64 jiffies64_to_nsecs(u64 j)
{
	return j * TICK_NSEC;
}

/* Rounds up: a wait of m milliseconds never ends early. */
static inline unsigned long msecs_to_jiffies(const unsigned int m)
{
	if ((int)m < 0)
		return MAX_JIFFY_OFFSET;
	return (m + (1000 / HZ) - 1) / (1000 / HZ);
}

static inline unsigned long usecs_to_jiffies(const unsigned int u)
{
	if (u > jiffies_to_usecs(MAX_JIFFY_OFFSET))
		return MAX_JIFFY_OFFSET;
	return (u + (1000000 / HZ) - 1) / (1000000 / HZ);
}

static inline unsigned long nsecs_to_jiffies(u64 n)
{
	return (unsigned long)((n + TICK_NSEC - 1) / TICK_NSEC);
}

static inline u64 nsecs_to_jiffies64(u64 n)
{
	return (n + TICK_NSEC - 1) / TICK_NSEC;
}

static inline clock_t jiffies_to_clock_t(unsigned long x)
{
	return (clock_t)(x / (HZ / USER_HZ));
}

static inline unsigned long clock_t_to_jiffies(unsigned long x)
{
	return x * (HZ / USER_HZ);
}

static inline u64 jiffies_64_to_clock_t(u64 x)
{
	return x / (HZ / USER_HZ);
}

#ifdef __cplusplus
extern "C" {
#endif
unsigned long round_jiffies(unsigned long j);
unsigned long round_jiffies_relative(unsigned long j);
unsigned long round_jiffies_up(unsigned long j);
unsigned long round_jiffies_up_relative(unsigned long j);
#ifdef __cplusplus
}
#endif

struct timespec;
struct timeval;
#ifdef __cplusplus
extern "C" {
#endif
unsigned long timespec_to_jiffies(const struct timespec *value);
void jiffies_to_timespec(const unsigned long j, struct timespec *value);
unsigned long timeval_to_jiffies(const struct timeval *value);
void jiffies_to_timeval(const unsigned long j, struct timeval *value);
#ifdef __cplusplus
}
#endif

/*
 * Adds, subtracts, compares and converts times held as a pair of seconds and a smaller unit, or as
 * one signed count of nanoseconds. The arithmetic yields normalized pairs: tv_nsec lies in 0 to
 * 999999999 and the sign is carried by tv_sec, so one nanosecond before zero is {-1, 999999999}.
 * The comparisons depend on their operands having that form already.
 */
#pragma once
/* Time of day and timespec helpers. struct timespec, struct timeval and
 * struct timezone are the C library's. The time of day runs from the
 * simulated clock: a fixed start (settable) plus the simulated time since
 * boot. */
#include <linux/types.h>
#include <time.h>
#include <sys/time.h>

#ifndef MSEC_PER_SEC
#define MSEC_PER_SEC 1000L
#define USEC_PER_MSEC 1000L
#define NSEC_PER_USEC 1000L
#define NSEC_PER_MSEC 1000000L
#define USEC_PER_SEC 1000000L
#define NSEC_PER_SEC 1000000000L
#define FSEC_PER_SEC 1000000000000000LL
#endif

#ifdef __cplusplus
extern "C" {
#endif
extern struct timezone sys_tz;
#ifdef __cplusplus
}
#endif

static inline int timespec_equal(const struct timespec *a, const struct timespec *b)
{
	return (a->tv_sec == b->tv_sec) && (a->tv_nsec == b->tv_nsec);
}

/* Only the sign of the result has a meaning. For normalized operands the nanosecond difference
   stays within 999999999 either way, which fits an int. */
static inline int timespec_compare(const struct timespec *lhs, const struct timespec *rhs)
{
	if (lhs->tv_sec < rhs->tv_sec)
		return -1;
	if (lhs->tv_sec > rhs->tv_sec)
		return 1;
	return (int)(lhs->tv_nsec - rhs->tv_nsec);
}

static inline int timeval_compare(const struct timeval *lhs, const struct timeval *rhs)
{
	if (lhs->tv_sec < rhs->tv_sec)
		return -1;
	if (lhs->tv_sec > rhs->tv_sec)
		return 1;
	return (int)(lhs->tv_usec - rhs->tv_usec);
}

/* Moves whole seconds one at a time, so the work grows with the size of nsec; it suits values only
   a few seconds out of range. */
static inline void set_normalized_timespec(struct timespec *ts, time_t sec, s64 nsec)
{
	while (nsec >= NSEC_PER_SEC) {
		nsec -= NSEC_PER_SEC;
		++sec;
	}
	while (nsec < 0) {
		nsec += NSEC_PER_SEC;
		--sec;
	}
	ts->tv_sec = sec;
	ts->tv_nsec = (long)nsec;
}

static inline struct timespec timespec_add(struct timespec lhs, struct timespec rhs)
{
	struct timespec ts;
	set_normalized_timespec(&ts, lhs.tv_sec + rhs.tv_sec, (s64)lhs.tv_nsec + rhs.tv_nsec);
	return ts;
}

/* {5, 100} minus {3, 200} first gives 2 s and -100 ns, which normalizes to {1, 999999900}. */
static inline struct timespec timespec_sub(struct timespec lhs, struct timespec rhs)
{
	struct timespec ts;
	set_normalized_timespec(&ts, lhs.tv_sec - rhs.tv_sec, (s64)lhs.tv_nsec - rhs.tv_nsec);
	return ts;
}

static inline bool timespec_valid(const struct timespec *ts)
{
	if (ts->tv_sec < 0)
		return false;
	/* The cast turns a negative tv_nsec into a huge value, so one comparison rejects both ends of
	   the range. */
	if ((unsigned long)ts->tv_nsec >= NSEC_PER_SEC)
		return false;
	return true;
}

static inline s64 timespec_to_ns(const struct timespec *ts)
{
	/* Widening before the multiplication matters where time_t is 32 bits. The result can span
	   about 292 years either side of zero. */
	return ((s64)ts->tv_sec * NSEC_PER_SEC) + ts->tv_nsec;
}

static inline s64 timeval_to_ns(const struct timeval *tv)
{
	return ((s64)tv->tv_sec * NSEC_PER_SEC) + tv->tv_usec * NSEC_PER_USEC;
}

static inline struct timespec ns_to_timespec(const s64 nsec)
{
	struct timespec ts;
	s64 sec = nsec / NSEC_PER_SEC;
	s64 rem = nsec % NSEC_PER_SEC;
	/* C division rounds toward zero, so -1 gives sec 0 and rem -1; borrowing a second makes it
	   {-1, 999999999}. */
	if (rem < 0) {
		sec--;
		rem += NSEC_PER_SEC;
	}
	ts.tv_sec = (time_t)sec;
	ts.tv_nsec = (long)rem;
	return ts;
}

static inline struct timeval ns_to_timeval(const s64 nsec)
{
	struct timespec ts = ns_to_timespec(nsec);
	struct timeval tv;
	tv.tv_sec = ts.tv_sec;
	/* Drops the part below a microsecond, which rounds toward the past: -1 ns becomes {-1,
	   999999}. */
	tv.tv_usec = (suseconds_t)(ts.tv_nsec / NSEC_PER_USEC);
	return tv;
}

static inline void timespec_add_ns(struct timespec *a, u64 ns)
{
	/* Splitting ns first leaves less than two seconds of nanoseconds for a normalized a, so the
	   loop runs at most once, and keeps a large u64 from turning negative. */
	set_normalized_timespec(a, a->tv_sec + (time_t)(ns / NSEC_PER_SEC), (s64)a->tv_nsec + (s64)(ns % NSEC_PER_SEC));
}

#ifdef __cplusplus
extern "C" {
#endif
void getnstimeofday(struct timespec *ts);
void do_gettimeofday(struct timeval *tv);
int do_settimeofday(const struct timespec *tv);
unsigned long get_seconds(void);
/* The time of day as of the last tick. */
struct timespec current_kernel_time(void);
void getrawmonotonic(struct timespec *ts);
void ktime_get_ts(struct timespec *ts);
void get_monotonic_boottime(struct timespec *ts);
void getboottime(struct timespec *ts);
#ifdef __cplusplus
}
#endif
#define do_posix_clock_monotonic_gettime(ts) ktime_get_ts(ts)

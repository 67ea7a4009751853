/*
 * Holds times and intervals as signed 64-bit nanoseconds in a one-member union, passed by value
 * and handled through the helpers here. Conversions from timespec and timeval go through ktime_set
 * and share its upper limit, while those from milliseconds and microseconds scale to nanoseconds
 * and go through ns_to_ktime. The clock readers at the end return the same type.
 */
#pragma once
/* Nanosecond time values. */
#include <linux/types.h>
#include <linux/time.h>
#include <linux/jiffies.h>

union ktime {
	s64 tv64;
};
typedef union ktime ktime_t;

/* All bits but the sign: 9223372036854775807 ns, which makes KTIME_SEC_MAX 9223372036 whole
   seconds. */
#define KTIME_MAX ((s64)~((u64)1 << 63))
#define KTIME_SEC_MAX (KTIME_MAX / NSEC_PER_SEC)

static inline ktime_t ktime_set(const s64 secs, const unsigned long nsecs)
{
	ktime_t k;
	/* Saturates before multiplying, so a huge seconds value becomes KTIME_MAX rather than
	   overflowing; nsecs is then ignored. Otherwise 2 s and 500000000 ns give 2500000000. */
	if (secs >= KTIME_SEC_MAX)
		k.tv64 = KTIME_MAX;
	else
		k.tv64 = secs * NSEC_PER_SEC + (s64)nsecs;
	return k;
}

static inline ktime_t ns_to_ktime(u64 ns) { ktime_t k; k.tv64 = (s64)ns; return k; }
static inline ktime_t ms_to_ktime(u64 ms) { return ns_to_ktime(ms * NSEC_PER_MSEC); }
static inline ktime_t us_to_ktime(u64 us) { return ns_to_ktime(us * NSEC_PER_USEC); }
static inline ktime_t ktime_sub(ktime_t a, ktime_t b) { ktime_t k; k.tv64 = a.tv64 - b.tv64; return k; }
static inline ktime_t ktime_add(ktime_t a, ktime_t b) { ktime_t k; k.tv64 = a.tv64 + b.tv64; return k; }
static inline ktime_t ktime_add_ns(ktime_t a, u64 ns) { ktime_t k; k.tv64 = a.tv64 + (s64)ns; return k; }
static inline ktime_t ktime_sub_ns(ktime_t a, u64 ns) { ktime_t k; k.tv64 = a.tv64 - (s64)ns; return k; }
static inline ktime_t ktime_add_us(ktime_t a, u64 us) { return ktime_add_ns(a, us * NSEC_PER_USEC); }
static inline ktime_t ktime_sub_us(ktime_t a, u64 us) { return ktime_sub_ns(a, us * NSEC_PER_USEC); }
static inline ktime_t ktime_add_safe(ktime_t a, ktime_t b)
{
	ktime_t k = ktime_add(a, b);
	/* A negative operand also ends here, as the sum falls below the other operand: 5 and -3 give
	   2, which is less than 5, so the result is KTIME_MAX. */
	if (k.tv64 < 0 || k.tv64 < a.tv64 || k.tv64 < b.tv64)
		k.tv64 = KTIME_MAX;
	return k;
}
static inline ktime_t timespec_to_ktime(const struct timespec ts) { return ktime_set(ts.tv_sec, ts.tv_nsec); }
static inline ktime_t timeval_to_ktime(const struct timeval tv) { return ktime_set(tv.tv_sec, tv.tv_usec * NSEC_PER_USEC); }
static inline struct timespec ktime_to_timespec(ktime_t k) { return ns_to_timespec(k.tv64); }
static inline struct timeval ktime_to_timeval(ktime_t k) { return ns_to_timeval(k.tv64); }
static inline s64 ktime_to_ns(const ktime_t k) { return k.tv64; }
/* Division drops the fraction towards zero: 1999 ns is 1 us, and -1999 ns is -1 us. */
static inline s64 ktime_to_us(const ktime_t k) { return k.tv64 / NSEC_PER_USEC; }
static inline s64 ktime_to_ms(const ktime_t k) { return k.tv64 / NSEC_PER_MSEC; }
/* Subtracts in nanoseconds before converting: 2000 and 1999 ns give 0 us, where converting each
   first would give 1. */
static inline s64 ktime_us_delta(const ktime_t later, const ktime_t earlier) { return ktime_to_us(ktime_sub(later, earlier)); }
static inline int ktime_equal(const ktime_t a, const ktime_t b) { return a.tv64 == b.tv64; }
/* Compares instead of returning the difference, which may not fit an int: a gap of 2^32 ns could
   be cut to 0 and look equal. */
static inline int ktime_compare(const ktime_t a, const ktime_t b)
{
	if (a.tv64 < b.tv64)
		return -1;
	if (a.tv64 > b.tv64)
		return 1;
	return 0;
}
static inline bool ktime_after(const ktime_t a, const ktime_t b) { return ktime_compare(a, b) > 0; }
static inline bool ktime_before(const ktime_t a, const ktime_t b) { return ktime_compare(a, b) < 0; }
/* Treats zero as "no time set": it returns false and leaves *ts untouched, so callers must check
   the result before reading it. */
static inline bool ktime_to_timespec_cond(const ktime_t kt, struct timespec *ts)
{
	if (kt.tv64) {
		*ts = ktime_to_timespec(kt);
		return true;
	}
	return false;
}

#ifdef __cplusplus
extern "C" {
#endif
/* monotonic: simulated time since boot */
ktime_t ktime_get(void);
ktime_t ktime_get_real(void);
ktime_t ktime_get_boottime(void);
ktime_t ktime_get_monotonic_offset(void);
#ifdef __cplusplus
}
#endif
/* Reads the same clock as ktime_get, so the two can be compared directly. */
#define ktime_get_raw() ktime_get()
static inline u64 ktime_get_ns(void) { return (u64)ktime_get().tv64; }
static inline u64 ktime_get_real_ns(void) { return (u64)ktime_get_real().tv64; }

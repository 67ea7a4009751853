/*
 * Conversions between CPU time and ticks are mere casts, as both share one unit; real time units
 * go through HZ or the jiffies helpers.
 */
#pragma once
/* CPU time is counted in ticks (jiffies). */
typedef unsigned long cputime_t;
typedef unsigned long long cputime64_t;

#define cputime_one_jiffy ((cputime_t)1)
#define cputime_to_jiffies(ct) ((unsigned long)(ct))
#define jiffies_to_cputime(j) ((cputime_t)(j))
#define cputime64_to_jiffies64(ct) ((unsigned long long)(ct))
#define jiffies64_to_cputime64(j) ((cputime64_t)(j))
#define cputime_to_usecs(ct) jiffies_to_usecs(cputime_to_jiffies(ct))
/* Drops any partial second. */
#define cputime_to_secs(ct) (cputime_to_jiffies(ct) / HZ)
#define msecs_to_cputime(ms) jiffies_to_cputime(msecs_to_jiffies(ms))

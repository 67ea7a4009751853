#pragma once
/* Delays. The busy waits (udelay, ndelay, mdelay) advance simulated time by
 * the asked amount at once and may be used in any context; the sleeps
 * (msleep, usleep_range, ssleep) wait on simulated time and may not be used
 * in atomic context. Every call is counted (<sim/time.h>). */
#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif
void udelay(unsigned long usecs);
void ndelay(unsigned long nsecs);
void mdelay(unsigned long msecs);
void msleep(unsigned int msecs);
unsigned long msleep_interruptible(unsigned int msecs);
void usleep_range(unsigned long min, unsigned long max);
#ifdef __cplusplus
}
#endif

static inline void ssleep(unsigned int seconds) { msleep(seconds * 1000); }
#define MAX_UDELAY_MS 5

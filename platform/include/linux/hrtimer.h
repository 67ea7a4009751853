#pragma once
/* High-resolution timers on the simulated nanosecond clock. A timer's
 * function runs in hard-interrupt context when simulated time reaches its
 * expiry; returning HRTIMER_RESTART re-arms it at its (forwarded) expiry. */
#include <linux/types.h>
#include <linux/ktime.h>
#include <linux/list.h>

enum hrtimer_mode {
	HRTIMER_MODE_ABS = 0x0,
	HRTIMER_MODE_REL = 0x1,
	HRTIMER_MODE_PINNED = 0x02,
	HRTIMER_MODE_ABS_PINNED = 0x02,
	HRTIMER_MODE_REL_PINNED = 0x03,
};

enum hrtimer_restart {
	HRTIMER_NORESTART,
	HRTIMER_RESTART,
};

#define HRTIMER_STATE_INACTIVE 0x00
#define HRTIMER_STATE_ENQUEUED 0x01
#define HRTIMER_STATE_CALLBACK 0x02

#ifndef CLOCK_REALTIME
#define CLOCK_REALTIME 0
#define CLOCK_MONOTONIC 1
#endif
#ifndef CLOCK_BOOTTIME
#define CLOCK_BOOTTIME 7
#endif

struct hrtimer {
	ktime_t _softexpires;
	ktime_t _expires;
	enum hrtimer_restart (*function)(struct hrtimer *);
	unsigned long state;
	int clockid;
	/* simulation: monotonic expiry and order of starting */
	s64 sim_when;
	u64 sim_seq;
};

struct hrtimer_sleeper {
	struct hrtimer timer;
	struct task_struct *task;
};

#ifdef __cplusplus
extern "C" {
#endif
void hrtimer_init(struct hrtimer *timer, clockid_t which_clock, enum hrtimer_mode mode);
/* 1 when the timer was queued before, else 0 */
int hrtimer_start(struct hrtimer *timer, ktime_t tim, const enum hrtimer_mode mode);
int hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, unsigned long range_ns,
			   const enum hrtimer_mode mode);
/* 1 when it was queued and is now off, 0 when inactive, -1 while its
 * function runs */
int hrtimer_try_to_cancel(struct hrtimer *timer);
/* as try, waiting for a running function; 1 when it was active */
int hrtimer_cancel(struct hrtimer *timer);
/* moves the expiry forward by whole intervals past now; returns how many */
u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval);
ktime_t hrtimer_get_remaining(const struct hrtimer *timer);
ktime_t sim_hrtimer_clock_now(const struct hrtimer *timer);
int hrtimer_active(const struct hrtimer *timer);
void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task);
int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode);
int schedule_hrtimeout_range(ktime_t *expires, unsigned long delta, const enum hrtimer_mode mode);
#ifdef __cplusplus
}
#endif

static inline void hrtimer_set_expires(struct hrtimer *timer, ktime_t time) { timer->_softexpires = time; timer->_expires = time; }
static inline void hrtimer_set_expires_range_ns(struct hrtimer *timer, ktime_t time, unsigned long delta)
{
	(void)delta;
	hrtimer_set_expires(timer, time);
}
static inline void hrtimer_add_expires_ns(struct hrtimer *timer, u64 ns)
{
	timer->_expires.tv64 += (s64)ns;
	timer->_softexpires.tv64 += (s64)ns;
}
static inline void hrtimer_add_expires(struct hrtimer *timer, ktime_t time)
{
	hrtimer_add_expires_ns(timer, (u64)time.tv64);
}
static inline ktime_t hrtimer_get_expires(const struct hrtimer *timer) { return timer->_expires; }
static inline ktime_t hrtimer_get_softexpires(const struct hrtimer *timer) { return timer->_softexpires; }
static inline s64 hrtimer_get_expires_tv64(const struct hrtimer *timer) { return timer->_expires.tv64; }
static inline s64 hrtimer_get_expires_ns(const struct hrtimer *timer) { return timer->_expires.tv64; }
static inline int hrtimer_is_queued(struct hrtimer *timer)
{
	return (__atomic_load_n(&timer->state, __ATOMIC_ACQUIRE) & HRTIMER_STATE_ENQUEUED) != 0;
}
static inline int hrtimer_callback_running(struct hrtimer *timer)
{
	return (__atomic_load_n(&timer->state, __ATOMIC_ACQUIRE) & HRTIMER_STATE_CALLBACK) != 0;
}
static inline int hrtimer_restart(struct hrtimer *timer)
{
	return hrtimer_start(timer, hrtimer_get_expires(timer), HRTIMER_MODE_ABS);
}
static inline u64 hrtimer_forward_now(struct hrtimer *timer, ktime_t interval)
{
	return hrtimer_forward(timer, sim_hrtimer_clock_now(timer), interval);
}
static inline ktime_t hrtimer_expires_remaining(const struct hrtimer *timer)
{
	return hrtimer_get_remaining(timer);
}

#pragma once
/* Tick-based timers. A timer runs in softirq context at the first tick at
 * which jiffies reach its expiry (never earlier): timers whose expiry has
 * passed together run in expiry order, those with the same expiry in the
 * order they were added. */
#include <linux/types.h>
#include <linux/list.h>
#include <linux/jiffies.h>

struct timer_list {
	struct list_head entry;   /* entry.next is non-NULL while pending */
	unsigned long expires;
	void (*function)(unsigned long);
	unsigned long data;
	int slack;
	/* simulation: absolute expiry (64-bit jiffies) and order of adding */
	u64 sim_when;
	u64 sim_seq;
	/* set up by init_timer_key or TIMER_INITIALIZER: as the kernel's
	 * debug objects do, mod_timer and del_timer(_sync) WARN without it */
	u32 sim_mark;
};

#define TIMER_SIM_MARK 0x71E3C0DEu

#define TIMER_INITIALIZER(_function, _expires, _data) \
	{ { NULL, NULL }, (_expires), (_function), (_data), -1, 0, 0, TIMER_SIM_MARK }
#define DEFINE_TIMER(_name, _function, _expires, _data) \
	struct timer_list _name = TIMER_INITIALIZER(_function, _expires, _data)

#ifdef __cplusplus
extern "C" {
#endif
void init_timer_key(struct timer_list *timer, const char *name, void *key);
void add_timer(struct timer_list *timer);
void add_timer_on(struct timer_list *timer, int cpu);
/* 1 when the timer was pending */
int mod_timer(struct timer_list *timer, unsigned long expires);
int mod_timer_pending(struct timer_list *timer, unsigned long expires);
int mod_timer_pinned(struct timer_list *timer, unsigned long expires);
int del_timer(struct timer_list *timer);
/* As del_timer, and waits for a running handler to finish. */
int del_timer_sync(struct timer_list *timer);
int try_to_del_timer_sync(struct timer_list *timer);
void set_timer_slack(struct timer_list *time, int slack_hz);
#ifdef __cplusplus
}
#endif

#define init_timer(timer) init_timer_key((timer), #timer, NULL)
#define init_timer_deferrable(timer) init_timer(timer)
#define init_timer_on_stack(timer) init_timer(timer)
#define destroy_timer_on_stack(timer) do { } while (0)
#define del_singleshot_timer_sync(t) del_timer_sync(t)

static inline void setup_timer(struct timer_list *timer, void (*function)(unsigned long), unsigned long data)
{
	init_timer(timer);
	timer->function = function;
	timer->data = data;
}
#define setup_timer_on_stack(timer, fn, data) setup_timer(timer, fn, data)
#define setup_deferrable_timer_on_stack(timer, fn, data) setup_timer(timer, fn, data)

static inline int timer_pending(const struct timer_list *timer)
{
	return __atomic_load_n(&timer->entry.next, __ATOMIC_ACQUIRE) != NULL;
}

/*
 * Reduces the freezer interface to constant answers and ordinary scheduler and wait calls, so a
 * thread loop that polls try_to_freeze() or freezing() carries straight on.
 */
#pragma once
/* Nothing is ever frozen here (no suspend). */
#include <linux/sched.h>
#include <linux/wait.h>

static inline bool try_to_freeze(void) { return false; }
static inline bool freezing(struct task_struct *p) { (void)p; return false; }
static inline bool frozen(struct task_struct *p) { (void)p; return false; }
static inline bool set_freezable(void) { return true; }
static inline void freezer_do_not_count(void) { }
static inline void freezer_count(void) { }
#define freezable_schedule() schedule()
#define freezable_schedule_timeout(t) schedule_timeout(t)
#define freezable_schedule_timeout_interruptible(t) schedule_timeout_interruptible(t)
/* As with the plain interruptible wait, a signal ends it early with a negative result, so callers
   must check the return value. */
#define wait_event_freezable(wq, condition) wait_event_interruptible(wq, condition)
#define wait_event_freezable_timeout(wq, condition, timeout) wait_event_interruptible_timeout(wq, condition, timeout)
#define wait_event_freezekillable(wq, condition) wait_event_killable(wq, condition)

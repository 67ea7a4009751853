/*
 * Lets tasks sleep until a condition holds, without losing a wake-up that arrives just before they
 * sleep. The wait_event forms test the condition once without queuing, then loop: queue the entry
 * and set the task state, test again, and only then call schedule(). Since the entry is queued
 * before the second test, a waker that makes the condition true and then wakes the queue is
 * noticed either by that test or by the wake-up. A wake-up is therefore only a hint, and the
 * condition decides. Wakers must change the condition first and call wake_up afterwards.
 */
#pragma once
/* Wait queues. A sleeper puts an entry on the queue, sets its task state
 * and calls schedule(); a wake-up runs each entry's wake function, which
 * makes the task runnable again. */
#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>

struct task_struct;
typedef struct __wait_queue wait_queue_t;
/* Called for an entry during a wake-up, with the waker's mode and key; nonzero reports that a task
   was woken. It runs under the queue's lock and so must not sleep. */
typedef int (*wait_queue_func_t)(wait_queue_t *wait, unsigned mode, int flags, void *key);

/* Marks a sleeper that counts against the number a wake-up may wake; entries without it are woken
   regardless of that number. */
#define WQ_FLAG_EXCLUSIVE 0x01

struct __wait_queue {
	unsigned int flags;
	void *priv;                 /* the sleeping task */
	wait_queue_func_t func;
	struct list_head task_list;
};

/* The lock guards task_list, which links the task_list members of the queued entries. */
struct __wait_queue_head {
	spinlock_t lock;
	struct list_head task_list;
};
typedef struct __wait_queue_head wait_queue_head_t;

#ifdef __cplusplus
extern "C" {
#endif
struct task_struct *get_current(void);
int default_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key);
/* Also unlinks the entry when the wake-up succeeds, so a woken task must queue itself again before
   it sleeps again; prepare_to_wait does so on each turn of a loop. */
int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int flags, void *key);
void __init_waitqueue_head(wait_queue_head_t *q, const char *name);
void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait);
void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait);
/* Queues the entry only if it is not queued yet and sets the task state, so calling it repeatedly
   in a loop is fine. Each use needs a finish_wait in the end, which makes the task running again
   and unlinks the entry. */
void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state);
void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state);
void finish_wait(wait_queue_head_t *q, wait_queue_t *wait);
void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr, void *key);
/* The locked variants are for callers that already hold q->lock; the plain ones take it themselves
   and would deadlock there. */
void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr);
void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key);
void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr);
void schedule(void);
/* Returns the jiffies left when woken early and 0 once the time is up. The caller sets the task
   state beforehand, or it does not sleep. */
long schedule_timeout(long timeout);
int sim_signal_pending_current(void);
int sim_fatal_signal_pending_current(void);

/* For a poll table kept by the caller: one sim_pollq per poll call, one
 * wait entry per queue the driver names. sim_poll_queue() puts entry on
 * wqh so that a wake-up of wqh marks q triggered and wakes q->task;
 * sim_poll_wait() sleeps interruptibly until then (timeout in jiffies,
 * MAX_SCHEDULE_TIMEOUT for none) and returns the jiffies left (at least 1)
 * when triggered, 0 on timeout, -ERESTARTSYS on a signal; it clears
 * triggered. sim_poll_dequeue() takes the entry off again. */
struct sim_pollq {
	struct task_struct *task;
	int triggered;
};
void sim_poll_init(struct sim_pollq *q);
void sim_poll_queue(struct sim_pollq *q, wait_queue_head_t *wqh, wait_queue_t *entry);
long sim_poll_wait(struct sim_pollq *q, long timeout);
void sim_poll_dequeue(wait_queue_head_t *wqh, wait_queue_t *entry);
#ifdef __cplusplus
}
#endif

/* The list pointers start as NULL, so the entry must be added to a queue before anything tries to
   unlink it. */
#define __WAITQUEUE_INITIALIZER(name, tsk) { 0, tsk, default_wake_function, { NULL, NULL } }
#define DECLARE_WAITQUEUE(name, tsk) wait_queue_t name = __WAITQUEUE_INITIALIZER(name, tsk)
/* Both list pointers refer to the head itself, which is what an empty list looks like. */
#define __WAIT_QUEUE_HEAD_INITIALIZER(name) { __SPIN_LOCK_UNLOCKED(name.lock), { &(name).task_list, &(name).task_list } }
#define DECLARE_WAIT_QUEUE_HEAD(name) wait_queue_head_t name = __WAIT_QUEUE_HEAD_INITIALIZER(name)
#define DECLARE_WAIT_QUEUE_HEAD_ONSTACK(name) DECLARE_WAIT_QUEUE_HEAD(name)
#define init_waitqueue_head(q) __init_waitqueue_head((q), #q)

/* Reads the current task where the entry is defined, so it belongs inside a function, run by the
   task that will sleep. The entry's list starts linked to itself, which marks it as not queued. */
#define DEFINE_WAIT_FUNC(name, function) \
	wait_queue_t name = { 0, get_current(), function, LIST_HEAD_INIT((name).task_list) }
#define DEFINE_WAIT(name) DEFINE_WAIT_FUNC(name, autoremove_wake_function)

static inline void init_waitqueue_entry(wait_queue_t *q, struct task_struct *p)
{
	q->flags = 0;
	q->priv = p;
	q->func = default_wake_function;
	INIT_LIST_HEAD(&q->task_list);
}

/* For an entry that runs a callback instead of waking a task, hence no task in priv. */
static inline void init_waitqueue_func_entry(wait_queue_t *q, wait_queue_func_t func)
{
	q->flags = 0;
	q->priv = NULL;
	q->func = func;
	INIT_LIST_HEAD(&q->task_list);
}

/* Looks at the list without the lock. A waker that uses this to skip a wake-up needs a full memory
   barrier between changing the condition and this test, or it can miss a task that is just queuing
   itself. */
static inline int waitqueue_active(wait_queue_head_t *q)
{
	return !list_empty(&q->task_list);
}

/* This and the helpers below change the list without locking, so the caller holds head->lock.
   Adding at the front means the newest sleeper is reached first. */
static inline void __add_wait_queue(wait_queue_head_t *head, wait_queue_t *entry)
{
	list_add(&entry->task_list, &head->task_list);
}

static inline void __add_wait_queue_tail(wait_queue_head_t *head, wait_queue_t *entry)
{
	list_add_tail(&entry->task_list, &head->task_list);
}

/* An exclusive entry at the front is met before older ones, so a wake-up limited to one can stop
   there without reaching those behind it. */
static inline void __add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	__add_wait_queue(q, wait);
}

/* At the tail, exclusive sleepers are woken in order of arrival and after the shared ones queued
   at the front. */
static inline void __add_wait_queue_tail_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	__add_wait_queue_tail(q, wait);
}

static inline void __remove_wait_queue(wait_queue_head_t *head, wait_queue_t *old)
{
	list_del(&old->task_list);
}

/* task states (also in <linux/sched.h>) */
#ifndef TASK_RUNNING
#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define TASK_WAKEKILL 128
/* The value is 130. wake_up passes TASK_NORMAL, 3, and 130 & 3 is 2, so it matches;
   wake_up_interruptible passes 1, which does not, and leaves a killable sleeper asleep. */
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#endif
#ifndef MAX_SCHEDULE_TIMEOUT
#define MAX_SCHEDULE_TIMEOUT LONG_MAX
#endif

/* The number is the limit on exclusive sleepers: 1 here, nr below, and 0 in the _all forms for no
   limit. */
#define wake_up(x) __wake_up(x, TASK_NORMAL, 1, NULL)
#define wake_up_nr(x, nr) __wake_up(x, TASK_NORMAL, nr, NULL)
#define wake_up_all(x) __wake_up(x, TASK_NORMAL, 0, NULL)
#define wake_up_locked(x) __wake_up_locked((x), TASK_NORMAL, 1)
#define wake_up_all_locked(x) __wake_up_locked((x), TASK_NORMAL, 0)
#define wake_up_interruptible(x) __wake_up(x, TASK_INTERRUPTIBLE, 1, NULL)
#define wake_up_interruptible_nr(x, nr) __wake_up(x, TASK_INTERRUPTIBLE, nr, NULL)
#define wake_up_interruptible_all(x) __wake_up(x, TASK_INTERRUPTIBLE, 0, NULL)
#define wake_up_interruptible_sync(x) __wake_up_sync((x), TASK_INTERRUPTIBLE, 1)
/* The event mask m travels in the key argument as a pointer-sized number, so wake functions can
   ignore events they did not ask for. It must not be dereferenced. */
#define wake_up_poll(x, m) __wake_up(x, TASK_NORMAL, 1, (void *)(unsigned long)(m))
#define wake_up_locked_poll(x, m) __wake_up_locked_key((x), TASK_NORMAL, (void *)(unsigned long)(m))
#define wake_up_interruptible_poll(x, m) __wake_up(x, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(m))
#define wake_up_interruptible_sync_poll(x, m) __wake_up(x, TASK_INTERRUPTIBLE, 1, (void *)(unsigned long)(m))

/* The wait_event family. The condition is evaluated again after every
 * wake-up; each form returns as the kernel's does. */
#define __sim_wait_event(wq, condition, state, ret, tmo, sig, excl) \
do { \
	DEFINE_WAIT(__wait); \
	for (;;) { \
		if (excl) \
			prepare_to_wait_exclusive(&(wq), &__wait, state); \
		else \
			prepare_to_wait(&(wq), &__wait, state); \
		if (condition) \
			break; \
		if ((sig) && ((state) & TASK_INTERRUPTIBLE ? sim_signal_pending_current() \
							   : sim_fatal_signal_pending_current())) { \
			ret = -ERESTARTSYS; \
			break; \
		} \
		if (tmo) { \
			ret = schedule_timeout(ret); \
			if (!ret) \
				break; \
		} else { \
			schedule(); \
		} \
	} \
	finish_wait(&(wq), &__wait); \
} while (0)

/* Cannot be interrupted by a signal, so something must be certain to make the condition true. The
   condition is evaluated several times, and also after the task state has been set, so it should
   neither have side effects that add up nor sleep. */
#define wait_event(wq, condition) \
do { \
	long __ret_unused = 0; \
	if (condition) \
		break; \
	__sim_wait_event(wq, condition, TASK_UNINTERRUPTIBLE, __ret_unused, 0, 0, 0); \
	(void)__ret_unused; \
} while (0)

/* Gives the jiffies left, or 0 when time ran out with the condition still false. With a timeout of
   10 and a wake-up after 3 that finds the condition true, the result is 7. If the condition
   becomes true just as time runs out, the 0 is turned into 1 so that it does not read as a
   timeout. */
#define wait_event_timeout(wq, condition, timeout) \
({ \
	long __ret = (timeout); \
	if (!(condition)) { \
		__sim_wait_event(wq, condition, TASK_UNINTERRUPTIBLE, __ret, 1, 0, 0); \
		if (!__ret && (condition)) \
			__ret = 1; \
	} \
	__ret; \
})

/* Gives 0 or -ERESTARTSYS. The condition is tested before the signal, so a task with both pending
   reports success. */
#define wait_event_interruptible(wq, condition) \
({ \
	long __ret = 0; \
	if (!(condition)) \
		__sim_wait_event(wq, condition, TASK_INTERRUPTIBLE, __ret, 0, 1, 0); \
	(int)__ret; \
})

/* Queues as an exclusive sleeper, so one wake_up releases one such task rather than all of them;
   suits waiters competing for a single item. */
#define wait_event_interruptible_exclusive(wq, condition) \
({ \
	long __ret = 0; \
	if (!(condition)) \
		__sim_wait_event(wq, condition, TASK_INTERRUPTIBLE, __ret, 0, 1, 1); \
	(int)__ret; \
})

/* Three outcomes: positive when the condition held in time, 0 on timeout, -ERESTARTSYS on a
   signal. The last test looks only at a 0, so the error code is never overwritten. */
#define wait_event_interruptible_timeout(wq, condition, timeout) \
({ \
	long __ret = (timeout); \
	if (!(condition)) { \
		__sim_wait_event(wq, condition, TASK_INTERRUPTIBLE, __ret, 1, 1, 0); \
		if (!__ret && (condition)) \
			__ret = 1; \
	} \
	__ret; \
})

/* TASK_KILLABLE lacks the TASK_INTERRUPTIBLE bit (130 & 1 is 0), so the loop checks for fatal
   signals only and ordinary ones do not end the wait. */
#define wait_event_killable(wq, condition) \
({ \
	long __ret = 0; \
	if (!(condition)) \
		__sim_wait_event(wq, condition, TASK_KILLABLE, __ret, 0, 1, 0); \
	(int)__ret; \
})

/* Sleeps with lock (a spinlock, taken with interrupts disabled by the
 * caller) dropped while asleep and held again when the condition is
 * tested. */
#define wait_event_lock_irq(wq, condition, lock) \
do { \
	if (condition) \
		break; \
	DEFINE_WAIT(__wait); \
	for (;;) { \
		prepare_to_wait(&(wq), &__wait, TASK_UNINTERRUPTIBLE); \
		if (condition) \
			break; \
		spin_unlock_irq(&(lock)); \
		schedule(); \
		spin_lock_irq(&(lock)); \
	} \
	finish_wait(&(wq), &__wait); \
} while (0)

/* The lock is held on entry, at each test of the condition and on return, also after a signal,
   because both exits leave the loop before the unlock. It is dropped only once the entry is
   queued, so a waker that takes it to change the condition finds the sleeper. It must not be the
   queue's own lock, which prepare_to_wait and finish_wait take. The caller has interrupts
   disabled; they are enabled while asleep. */
#define wait_event_interruptible_lock_irq(wq, condition, lock) \
({ \
	int __ret = 0; \
	if (!(condition)) { \
		DEFINE_WAIT(__wait); \
		for (;;) { \
			prepare_to_wait(&(wq), &__wait, TASK_INTERRUPTIBLE); \
			if (condition) \
				break; \
			if (sim_signal_pending_current()) { \
				__ret = -ERESTARTSYS; \
				break; \
			} \
			spin_unlock_irq(&(lock)); \
			schedule(); \
			spin_lock_irq(&(lock)); \
		} \
		finish_wait(&(wq), &__wait); \
	} \
	__ret; \
})

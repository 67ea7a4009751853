/*
 * Defines work items, their timer-delayed form and the calls that queue, flush and cancel them. An
 * item carries its own list link and pending bit, so it has to be initialised before queueing and
 * stay in memory until it has run or been cancelled. The INIT_ macros set the fields at run time,
 * the DECLARE_ macros at definition. The schedule_ helpers pass system_wq to the general queueing
 * calls.
 */
#pragma once
/* Workqueues. Each queue has one worker thread and runs its items one at a
 * time in the order queued, in process context (they may sleep). Queued
 * items start when the simulation's pump runs (sim::run_pending, the time
 * advances) or when someone flushes or cancels them. */
#include <linux/types.h>
#include <linux/list.h>
#include <linux/timer.h>
#include <asm/atomic.h>
#include <asm/bitops.h>

struct work_struct;
struct workqueue_struct;
typedef void (*work_func_t)(struct work_struct *work);

enum {
	WORK_STRUCT_PENDING_BIT = 0,
	WORK_STRUCT_PENDING = 1 << WORK_STRUCT_PENDING_BIT,
	/* A CPU argument, not a flag of the data word, although it equals WORK_STRUCT_PENDING (1 << 0
	   = 1). */
	WORK_CPU_UNBOUND = 1,
};

struct work_struct {
	atomic_long_t data;          /* bit 0: pending */
	struct list_head entry;
	work_func_t func;
};

/* DECLARE_DELAYED_WORK fills these fields by position, so their order must match it. */
struct delayed_work {
	struct work_struct work;
	struct timer_list timer;
	struct workqueue_struct *wq;
	int cpu;
};

enum {
	WQ_NON_REENTRANT = 1 << 0,
	WQ_UNBOUND = 1 << 1,
	WQ_FREEZABLE = 1 << 2,
	WQ_MEM_RECLAIM = 1 << 3,
	WQ_HIGHPRI = 1 << 4,
	WQ_CPU_INTENSIVE = 1 << 5,
	WQ_SYSFS = 1 << 6,
	__WQ_DRAINING = 1 << 16,
	__WQ_ORDERED = 1 << 17,
	/* This and the next are item counts (512 and 256), not flags to be ORed with the bits above. */
	WQ_MAX_ACTIVE = 512,
	WQ_DFL_ACTIVE = WQ_MAX_ACTIVE / 2,
};

/* The bit operations take an unsigned long pointer, so the atomic is viewed as its bare word. */
#define work_data_bits(work) ((unsigned long *)(&(work)->data))
#define work_pending(work) test_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work))
#define delayed_work_pending(w) work_pending(&(w)->work)
/* Valid only for a work_struct embedded in a delayed_work; for a plain item the result points at
   unrelated memory. */
#define to_delayed_work(w) container_of(w, struct delayed_work, work)

/* The link points at itself, which is an empty list, so n must be the very variable being
   initialised. */
#define __WORK_INITIALIZER(n, f) { ATOMIC_LONG_INIT(0), { &(n).entry, &(n).entry }, (f) }
#define DECLARE_WORK(n, f) struct work_struct n = __WORK_INITIALIZER(n, f)

#ifdef __cplusplus
extern "C" {
#endif
void delayed_work_timer_fn(unsigned long data);
struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
	__attribute__((format(printf, 1, 4)));
void destroy_workqueue(struct workqueue_struct *wq);
/* false when the item was already pending */
bool queue_work(struct workqueue_struct *wq, struct work_struct *work);
bool queue_work_on(int cpu, struct workqueue_struct *wq, struct work_struct *work);
bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
bool queue_delayed_work_on(int cpu, struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay);
/* waits for every item queued on wq before the call */
void flush_workqueue(struct workqueue_struct *wq);
void drain_workqueue(struct workqueue_struct *wq);
/* waits for the item's last queueing to finish; true when it had to wait */
bool flush_work(struct work_struct *work);
bool flush_delayed_work(struct delayed_work *dwork);
/* takes the item off its queue and waits for a running instance; true when
 * it was pending */
bool cancel_work_sync(struct work_struct *work);
bool cancel_delayed_work(struct delayed_work *dwork);
bool cancel_delayed_work_sync(struct delayed_work *dwork);
bool workqueue_congested(int cpu, struct workqueue_struct *wq);
unsigned int work_busy(struct work_struct *work);
/* the shared queues; made on first use */
struct workqueue_struct *sim_system_wq(int which);
#ifdef __cplusplus
}
#endif

/* Each use is a function call, so these names cannot initialise a static object in C. */
#define system_wq sim_system_wq(0)
#define system_long_wq sim_system_wq(1)
#define system_unbound_wq sim_system_wq(2)
#define system_freezable_wq sim_system_wq(3)
#define system_highpri_wq sim_system_wq(4)
#define system_nrt_wq sim_system_wq(5)

/* Separate bits, so an item both running and queued again can be reported as 1 | 2 = 3. */
#define WORK_BUSY_PENDING 1
#define WORK_BUSY_RUNNING 2

/* Not for an item that is still queued: this clears its pending bit and resets its link while its
   list neighbours still point at it. */
static inline void __sim_init_work(struct work_struct *work, work_func_t func)
{
	atomic_long_set(&work->data, 0);
	INIT_LIST_HEAD(&work->entry);
	work->func = func;
}

#define INIT_WORK(_work, _func) __sim_init_work((_work), (_func))
#define INIT_WORK_ONSTACK(_work, _func) INIT_WORK(_work, _func)
/* Swaps only the callback; the pending bit and list link keep their state, unlike INIT_WORK. */
#define PREPARE_WORK(_work, _func) do { (_work)->func = (_func); } while (0)

static inline void __sim_init_delayed_work(struct delayed_work *dwork, work_func_t func)
{
	__sim_init_work(&dwork->work, func);
	/* The timer holds this structure's address, so a copied or moved delayed_work must be
	   initialised again. */
	setup_timer(&dwork->timer, delayed_work_timer_fn, (unsigned long)dwork);
	dwork->wq = NULL;
	dwork->cpu = 0;
}

#define INIT_DELAYED_WORK(_work, _func) __sim_init_delayed_work((_work), (_func))
#define INIT_DEFERRABLE_WORK(_work, _func) INIT_DELAYED_WORK(_work, _func)
#define INIT_DELAYED_WORK_ONSTACK(_work, _func) INIT_DELAYED_WORK(_work, _func)
#define PREPARE_DELAYED_WORK(_work, _func) PREPARE_WORK(&(_work)->work, (_func))
#define DECLARE_DELAYED_WORK(n, f) \
	struct delayed_work n = { __WORK_INITIALIZER((n).work, (f)), \
				  TIMER_INITIALIZER(delayed_work_timer_fn, 0, (unsigned long)&(n)), NULL, 0 }
#define DECLARE_DEFERRABLE_WORK(n, f) DECLARE_DELAYED_WORK(n, f)

/* The limit is fixed at 1, and ##args drops the comma when the format has no arguments. */
#define alloc_ordered_workqueue(fmt, flags, args...) \
	alloc_workqueue(fmt, WQ_UNBOUND | __WQ_ORDERED | (flags), 1, ##args)
/* The name goes in as an argument of "%s", so a percent sign in it is not read as a format. */
#define create_workqueue(name) alloc_workqueue("%s", WQ_MEM_RECLAIM, 1, (name))
#define create_freezable_workqueue(name) alloc_workqueue("%s", WQ_FREEZABLE | WQ_UNBOUND | WQ_MEM_RECLAIM, 1, (name))
#define create_singlethread_workqueue(name) alloc_ordered_workqueue("%s", WQ_MEM_RECLAIM, (name))

static inline bool schedule_work(struct work_struct *work)
{
	return queue_work(system_wq, work);
}

static inline bool schedule_work_on(int cpu, struct work_struct *work)
{
	return queue_work_on(cpu, system_wq, work);
}

static inline bool schedule_delayed_work(struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work(system_wq, dwork, delay);
}

static inline bool schedule_delayed_work_on(int cpu, struct delayed_work *dwork, unsigned long delay)
{
	return queue_delayed_work_on(cpu, system_wq, dwork, delay);
}

/* Covers the items of every user of system_wq, so the caller may wait for unrelated work. */
static inline void flush_scheduled_work(void)
{
	flush_workqueue(system_wq);
}

/* Constant, since the shared queues are made on first use and need no start-up step. */
static inline bool keventd_up(void)
{
	return true;
}

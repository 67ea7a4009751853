/*
 * Declares interrupt registration and the two deferred mechanisms, softirqs and tasklets, and
 * implements the tasklet state protocol inline. A tasklet carries two independent controls: bits
 * in state, which record that it is scheduled or running, and count, which disables it while
 * non-zero. The schedule functions set the scheduled bit and queue the tasklet just when that bit
 * was clear. The run bit works as a lock around execution, and disabling raises count before
 * waiting for that lock to be free.
 */
#pragma once
/* Interrupt handlers, softirqs and tasklets.
 * - Handlers run in hard-interrupt context with the simulated CPU's
 *   interrupts off when the interrupt is raised (sim::raise_irq in
 *   <sim/time.h>), or later, when it was masked or interrupts were off.
 * - Softirqs and tasklets run in softirq context from the simulation's
 *   pump (sim::run_pending and the time advances), never inline. */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/irqreturn.h>
#include <linux/hardirq.h>
#include <linux/irqflags.h>
#include <linux/preempt.h>
#include <asm/atomic.h>
#include <asm/bitops.h>
#include <asm/irq.h>

#define IRQF_TRIGGER_NONE 0x00000000
#define IRQF_TRIGGER_RISING 0x00000001
#define IRQF_TRIGGER_FALLING 0x00000002
#define IRQF_TRIGGER_HIGH 0x00000004
#define IRQF_TRIGGER_LOW 0x00000008
#define IRQF_TRIGGER_MASK (IRQF_TRIGGER_HIGH | IRQF_TRIGGER_LOW | IRQF_TRIGGER_RISING | IRQF_TRIGGER_FALLING)
#define IRQF_TRIGGER_PROBE 0x00000010
#define IRQF_DISABLED 0x00000020
#define IRQF_SHARED 0x00000080
#define IRQF_PROBE_SHARED 0x00000100
#define __IRQF_TIMER 0x00000200
#define IRQF_PERCPU 0x00000400
#define IRQF_NOBALANCING 0x00000800
#define IRQF_IRQPOLL 0x00001000
#define IRQF_ONESHOT 0x00002000
#define IRQF_NO_SUSPEND 0x00004000
#define IRQF_FORCE_RESUME 0x00008000
#define IRQF_NO_THREAD 0x00010000
#define IRQF_EARLY_RESUME 0x00020000
/* A timer interrupt also carries the no-suspend and no-thread flags, so test __IRQF_TIMER to
   recognise the timer bit alone. */
#define IRQF_TIMER (__IRQF_TIMER | IRQF_NO_SUSPEND | IRQF_NO_THREAD)

typedef irqreturn_t (*irq_handler_t)(int, void *);

#ifdef __cplusplus
extern "C" {
#endif
int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev);
int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
			 unsigned long flags, const char *name, void *dev);
void free_irq(unsigned int irq, void *dev_id);
void disable_irq(unsigned int irq);
void disable_irq_nosync(unsigned int irq);
void enable_irq(unsigned int irq);
void synchronize_irq(unsigned int irq);
int irq_set_irq_wake(unsigned int irq, unsigned int on);
/* Runs irq's handlers from a cascade handler (already in hard-irq context). */
int generic_handle_irq(unsigned int irq);
#ifdef __cplusplus
}
#endif

static inline int enable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 1); }
static inline int disable_irq_wake(unsigned int irq) { return irq_set_irq_wake(irq, 0); }
/* The hint is ignored and success is reported, so callers need no special case. */
static inline int irq_set_affinity_hint(unsigned int irq, const void *m) { (void)irq; (void)m; return 0; }
#define disable_irq_nosync_lockdep(irq) disable_irq_nosync(irq)
#define enable_irq_lockdep(irq) enable_irq(irq)

/* ---- softirqs ---- */
enum {
	HI_SOFTIRQ = 0,
	TIMER_SOFTIRQ,
	NET_TX_SOFTIRQ,
	NET_RX_SOFTIRQ,
	BLOCK_SOFTIRQ,
	BLOCK_IOPOLL_SOFTIRQ,
	TASKLET_SOFTIRQ,
	SCHED_SOFTIRQ,
	HRTIMER_SOFTIRQ,
	RCU_SOFTIRQ,
	/* Equals the number of entries above, 10, because numbering starts at 0; a new softirq must go
	   before it. */
	NR_SOFTIRQS
};

struct softirq_action {
	void (*action)(struct softirq_action *);
};

#ifdef __cplusplus
extern "C" {
#endif
void open_softirq(int nr, void (*action)(struct softirq_action *));
void raise_softirq(unsigned int nr);
void raise_softirq_irqoff(unsigned int nr);
void __raise_softirq_irqoff(unsigned int nr);
#ifdef __cplusplus
}
#endif

/* ---- tasklets ---- */
struct tasklet_struct {
	struct tasklet_struct *next;
	unsigned long state;
	/* A count rather than a flag, so disables nest: after two disables, one enable leaves it at 1
	   and the tasklet still disabled. */
	atomic_t count;              /* disabled while non-zero */
	void (*func)(unsigned long);
	unsigned long data;
};

/* These are bit numbers for the atomic bit operations on state, not masks: RUN is bit 1, value 2. */
enum {
	TASKLET_STATE_SCHED,         /* scheduled to run */
	TASKLET_STATE_RUN            /* running */
};

#define DECLARE_TASKLET(name, func, data) \
	struct tasklet_struct name = { NULL, 0, ATOMIC_INIT(0), func, data }
/* Starts with a count of 1, so one tasklet_enable is needed before the function can run. */
#define DECLARE_TASKLET_DISABLED(name, func, data) \
	struct tasklet_struct name = { NULL, 0, ATOMIC_INIT(1), func, data }

#ifdef __cplusplus
extern "C" {
#endif
void __tasklet_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule(struct tasklet_struct *t);
void __tasklet_hi_schedule_first(struct tasklet_struct *t);
void tasklet_kill(struct tasklet_struct *t);
void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data);
/* waits until the tasklet is not running */
void tasklet_unlock_wait(struct tasklet_struct *t);
#ifdef __cplusplus
}
#endif

/* Returns true when the caller took the run bit, false when it was already held. A successful
   caller must release it with tasklet_unlock. */
static inline int tasklet_trylock(struct tasklet_struct *t)
{
	return !test_and_set_bit(TASKLET_STATE_RUN, &t->state);
}

static inline void tasklet_unlock(struct tasklet_struct *t)
{
	/* Clearing a bit implies no ordering by itself; the barrier makes the tasklet's writes visible
	   before the run bit appears free. */
	smp_mb__before_clear_bit();
	clear_bit(TASKLET_STATE_RUN, &t->state);
}

static inline void tasklet_schedule(struct tasklet_struct *t)
{
	/* The atomic test lets one caller queue the tasklet; further calls while the bit is set do
	   nothing, so several requests can merge into one run. */
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_schedule(t);
}

static inline void tasklet_hi_schedule(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule(t);
}

static inline void tasklet_hi_schedule_first(struct tasklet_struct *t)
{
	if (!test_and_set_bit(TASKLET_STATE_SCHED, &t->state))
		__tasklet_hi_schedule_first(t);
}

static inline void tasklet_disable_nosync(struct tasklet_struct *t)
{
	atomic_inc(&t->count);
	/* Orders the raised count before whatever the caller does next, such as the wait on the run
	   bit in tasklet_disable. */
	smp_mb__after_atomic_inc();
}

static inline void tasklet_disable(struct tasklet_struct *t)
{
	/* The count must rise before the wait; in the other order a new run could begin between the
	   two steps. Because this waits for a running tasklet, calling it from the tasklet's own
	   function would never return. */
	tasklet_disable_nosync(t);
	tasklet_unlock_wait(t);
	smp_mb();
}

static inline void tasklet_enable(struct tasklet_struct *t)
{
	/* Makes changes done while the tasklet was disabled visible before the count drops. Each
	   enable must pair with one disable, or count goes below zero and reads as disabled. */
	smp_mb__before_atomic_dec();
	atomic_dec(&t->count);
}

static inline void tasklet_hi_enable(struct tasklet_struct *t)
{
	tasklet_enable(t);
}

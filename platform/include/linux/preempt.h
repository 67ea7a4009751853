#pragma once
/* Preemption and bottom-half state of the calling thread. The count has the
 * kernel's layout: bits 0-7 preemption (explicit and held spinlocks),
 * bits 8-15 softirq (serving: +1, bottom halves disabled: +2 each),
 * bits 16-25 hard interrupt nesting. */
#include <linux/compiler.h>

#define PREEMPT_BITS 8
#define SOFTIRQ_BITS 8
#define HARDIRQ_BITS 10
#define NMI_BITS 1
#define PREEMPT_SHIFT 0
#define SOFTIRQ_SHIFT (PREEMPT_SHIFT + PREEMPT_BITS)
#define HARDIRQ_SHIFT (SOFTIRQ_SHIFT + SOFTIRQ_BITS)
#define NMI_SHIFT (HARDIRQ_SHIFT + HARDIRQ_BITS)
#define __IRQ_MASK(x) ((1UL << (x)) - 1)
#define PREEMPT_MASK (__IRQ_MASK(PREEMPT_BITS) << PREEMPT_SHIFT)
#define SOFTIRQ_MASK (__IRQ_MASK(SOFTIRQ_BITS) << SOFTIRQ_SHIFT)
#define HARDIRQ_MASK (__IRQ_MASK(HARDIRQ_BITS) << HARDIRQ_SHIFT)
#define NMI_MASK (__IRQ_MASK(NMI_BITS) << NMI_SHIFT)
#define PREEMPT_OFFSET (1UL << PREEMPT_SHIFT)
#define SOFTIRQ_OFFSET (1UL << SOFTIRQ_SHIFT)
#define HARDIRQ_OFFSET (1UL << HARDIRQ_SHIFT)
#define NMI_OFFSET (1UL << NMI_SHIFT)
#define SOFTIRQ_DISABLE_OFFSET (2 * SOFTIRQ_OFFSET)

#ifdef __cplusplus
extern "C" {
#endif
int sim_preempt_count(void);
void preempt_disable(void);
void preempt_enable(void);
void preempt_enable_no_resched(void);
/* Bottom halves: excludes softirqs (tasklets, timers) of the simulated CPU. */
void local_bh_disable(void);
void local_bh_enable(void);
void _local_bh_enable(void);
#ifdef __cplusplus
}
#endif

#define preempt_count() sim_preempt_count()
#define preempt_check_resched() do { } while (0)
#define preempt_disable_notrace() preempt_disable()
#define preempt_enable_notrace() preempt_enable()
#define sched_preempt_enable_no_resched() preempt_enable_no_resched()
#define migrate_disable() preempt_disable()
#define migrate_enable() preempt_enable()
#define local_bh_enable_ip(ip) local_bh_enable()

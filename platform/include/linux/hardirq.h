/*
 * Derives every context test from fields of the one preempt_count() value, so the tests give
 * masked counts, not 0 or 1.
 */
#pragma once
/* Context tests of the calling thread (see <linux/preempt.h>). */
#include <linux/preempt.h>

#define hardirq_count() (preempt_count() & HARDIRQ_MASK)
#define softirq_count() (preempt_count() & SOFTIRQ_MASK)
#define irq_count() (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_MASK | NMI_MASK))

#define in_irq() (hardirq_count())
#define in_softirq() (softirq_count())
#define in_interrupt() (irq_count())
/* Narrower than in_softirq(), which is also nonzero while bottom halves are merely disabled. */
#define in_serving_softirq() (softirq_count() & SOFTIRQ_OFFSET)
#define in_nmi() (preempt_count() & NMI_MASK)
#define in_atomic() (preempt_count() != 0)
#define in_atomic_preempt_off() (preempt_count() != PREEMPT_OFFSET)

#define synchronize_hardirq(irq) synchronize_irq(irq)

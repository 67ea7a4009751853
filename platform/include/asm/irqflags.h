#pragma once
/* The simulated CPU's interrupt mask. The kernel image is a uniprocessor
 * build: there is one simulated CPU, and disabling its interrupts on any
 * thread excludes interrupt handlers, softirqs (tasklets, timers) and every
 * other interrupts-off section on every thread. The saved flags hold
 * ARCH_IRQ_ENABLED when interrupts were on. */
#define ARCH_IRQ_ENABLED 0x8000UL

#ifdef __cplusplus
extern "C" {
#endif
unsigned long arch_local_save_flags(void);
unsigned long arch_local_irq_save(void);
void arch_local_irq_restore(unsigned long flags);
void arch_local_irq_disable(void);
void arch_local_irq_enable(void);
#ifdef __cplusplus
}
#endif

static inline int arch_irqs_disabled_flags(unsigned long flags)
{
	return !(flags & ARCH_IRQ_ENABLED);
}

static inline int arch_irqs_disabled(void)
{
	return arch_irqs_disabled_flags(arch_local_save_flags());
}

/*
 * Answers CPU queries with constants for a single CPU 0 and runs cross-CPU calls directly on the
 * caller, before returning.
 */
#pragma once
/* One CPU is online (the kernel image is a uniprocessor build). */
#include <linux/types.h>
#include <linux/preempt.h>
#include <linux/irqflags.h>

#ifndef NR_CPUS
#define NR_CPUS 1
#endif

#define smp_processor_id() 0
#define raw_smp_processor_id() 0
#define hard_smp_processor_id() 0
#define get_cpu() ({ preempt_disable(); 0; })
#define put_cpu() preempt_enable()
#define num_online_cpus() 1U
#define num_possible_cpus() 1U
#define num_present_cpus() 1U

typedef void (*smp_call_func_t)(void *info);

static inline int smp_call_function_single(int cpu, smp_call_func_t func, void *info, int wait)
{
	unsigned long flags;
	(void)wait;
	if (cpu != 0)
		return -6; /* -ENXIO */
	/* Interrupts stay off around func, as they would be in a handler for a cross-CPU call. */
	local_irq_save(flags);
	func(info);
	local_irq_restore(flags);
	return 0;
}

static inline int on_each_cpu(smp_call_func_t func, void *info, int wait)
{
	return smp_call_function_single(0, func, info, wait);
}

static inline int smp_call_function(smp_call_func_t func, void *info, int wait)
{
	(void)func; (void)info; (void)wait;
	/* Targets the other CPUs, and there are none, so func is not run. */
	return 0;
}

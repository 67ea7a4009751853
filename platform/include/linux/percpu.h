/*
 * Maps the per-CPU interface onto ordinary variables and pointers, so every cpu number reaches the
 * same storage. The get_ forms that disable preemption must be paired with their put_ forms, which
 * enable it again; the this_cpu_ forms leave preemption alone.
 */
#pragma once
/* Per-CPU variables of the one simulated CPU: plain variables. */
#include <linux/types.h>
#include <linux/preempt.h>
#include <linux/smp.h>

#define DEFINE_PER_CPU(type, name) __typeof__(type) name
#define DEFINE_PER_CPU_SHARED_ALIGNED(type, name) __typeof__(type) name
#define DECLARE_PER_CPU(type, name) extern __typeof__(type) name
#define EXPORT_PER_CPU_SYMBOL(var) EXPORT_SYMBOL(var)
#define EXPORT_PER_CPU_SYMBOL_GPL(var) EXPORT_SYMBOL_GPL(var)

/* Evaluates and discards cpu; going through the address keeps the result assignable, which a bare
   comma expression is not in C. */
#define per_cpu(var, cpu) (*((void)(cpu), &(var)))
#define per_cpu_ptr(ptr, cpu) ((void)(cpu), (ptr))
#define __get_cpu_var(var) (var)
#define __raw_get_cpu_var(var) (var)
#define this_cpu_ptr(ptr) (ptr)
#define __this_cpu_ptr(ptr) (ptr)
#define get_cpu_var(var) (*({ preempt_disable(); &(var); }))
#define put_cpu_var(var) do { (void)&(var); preempt_enable(); } while (0)
#define get_cpu_ptr(var) ({ preempt_disable(); (var); })
#define put_cpu_ptr(var) do { (void)(var); preempt_enable(); } while (0)
#define this_cpu_read(pcp) (pcp)
#define this_cpu_write(pcp, val) ((pcp) = (val))
/* A plain compound assignment, with no guard of its own against being interrupted midway. */
#define this_cpu_add(pcp, val) ((pcp) += (val))
#define this_cpu_sub(pcp, val) ((pcp) -= (val))
#define this_cpu_inc(pcp) ((pcp)++)
#define this_cpu_dec(pcp) ((pcp)--)
#define __this_cpu_read(pcp) this_cpu_read(pcp)
#define __this_cpu_write(pcp, val) this_cpu_write(pcp, val)
#define __this_cpu_add(pcp, val) this_cpu_add(pcp, val)
#define __this_cpu_inc(pcp) this_cpu_inc(pcp)
#define __this_cpu_dec(pcp) this_cpu_dec(pcp)

#ifdef __cplusplus
extern "C" {
#endif
void *__alloc_percpu(size_t size, size_t align);
void free_percpu(void *ptr);
#ifdef __cplusplus
}
#endif
/* Size and alignment both come from the type, so the cast pointer fits one object of it. */
#define alloc_percpu(type) ((__typeof__(type) *)__alloc_percpu(sizeof(type), __alignof__(type)))

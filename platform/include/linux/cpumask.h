/*
 * Reduces the kernel's CPU mask interface to a single CPU, number 0. A mask is one word in which
 * bit 0 alone counts when the mask is examined as a whole. The loops and the online, possible,
 * present and active tests are fixed to CPU 0 and do not consult the bits of a mask.
 */
#pragma once
/* CPU masks of the one simulated CPU. */
#include <linux/types.h>
#include <linux/smp.h>
#include <asm/bitops.h>

struct cpumask {
	unsigned long bits[1];
};
typedef struct cpumask cpumask_t;
/* An array of one, so the mask lives inside the variable itself and decays to a pointer when
   passed on; nothing comes from the heap, hence alloc_cpumask_var cannot fail and free_cpumask_var
   has nothing to do. */
typedef struct cpumask cpumask_var_t[1];

#ifdef __cplusplus
extern "C" {
#endif
extern const struct cpumask *const cpu_online_mask;
extern const struct cpumask *const cpu_possible_mask;
extern const struct cpumask *const cpu_present_mask;
extern const struct cpumask *const cpu_active_mask;
#ifdef __cplusplus
}
#endif
#define nr_cpu_ids 1U
#define nr_cpumask_bits 1U

#define cpu_online(cpu) ((cpu) == 0)
#define cpu_possible(cpu) ((cpu) == 0)
#define cpu_present(cpu) ((cpu) == 0)
#define cpu_active(cpu) ((cpu) == 0)
#define for_each_cpu(cpu, mask) for ((cpu) = 0; (cpu) < 1; (cpu)++, (void)(mask))
#define for_each_possible_cpu(cpu) for ((cpu) = 0; (cpu) < 1; (cpu)++)
#define for_each_online_cpu(cpu) for ((cpu) = 0; (cpu) < 1; (cpu)++)
#define for_each_present_cpu(cpu) for ((cpu) = 0; (cpu) < 1; (cpu)++)
#define cpumask_bits(maskp) ((maskp)->bits)

static inline void cpumask_set_cpu(unsigned int cpu, struct cpumask *dstp) { set_bit(cpu, dstp->bits); }
static inline void cpumask_clear_cpu(int cpu, struct cpumask *dstp) { clear_bit(cpu, dstp->bits); }
static inline int cpumask_test_cpu(int cpu, const struct cpumask *cpumask) { return test_bit(cpu, cpumask->bits); }
static inline void cpumask_clear(struct cpumask *dstp) { dstp->bits[0] = 0; }
static inline void cpumask_setall(struct cpumask *dstp) { dstp->bits[0] = 1; }
static inline void cpumask_copy(struct cpumask *dstp, const struct cpumask *srcp) { *dstp = *srcp; }
/* An empty mask gives 1, which equals nr_cpu_ids, the usual sign for no CPU found. */
static inline unsigned int cpumask_first(const struct cpumask *srcp) { return (srcp->bits[0] & 1) ? 0 : 1; }
static inline unsigned int cpumask_weight(const struct cpumask *srcp) { return srcp->bits[0] & 1; }
static inline bool cpumask_empty(const struct cpumask *srcp) { return !(srcp->bits[0] & 1); }
static inline const struct cpumask *cpumask_of(int cpu) { (void)cpu; return cpu_online_mask; }
/* Clears the mask too, so zalloc_cpumask_var can simply call it. */
static inline bool alloc_cpumask_var(cpumask_var_t *mask, gfp_t flags) { (void)flags; (*mask)->bits[0] = 0; return true; }
static inline bool zalloc_cpumask_var(cpumask_var_t *mask, gfp_t flags) { return alloc_cpumask_var(mask, flags); }
static inline void free_cpumask_var(cpumask_var_t mask) { (void)mask; }

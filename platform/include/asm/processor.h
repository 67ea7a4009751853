#pragma once
/* The processor: what a busy-wait loop does between its checks. */
#include <asm/reg.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Gives way to other threads; in a stop loop run by the simulation
 * (sim::run_until_stop) it also counts towards the loop's end. */
void sim_cpu_relax(void);
#ifdef __cplusplus
}
#endif
#define cpu_relax() sim_cpu_relax()

/* ---- user stack top (exec; system page) ----
 * Initial user stacks end below the system page at 0xBFFFE000, not at
 * TASK_SIZE (which stays 0xC0000000). */
#define STACK_TOP 0xBFFFE000UL
#define STACK_TOP_MAX STACK_TOP

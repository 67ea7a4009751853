#pragma once
/* The CPU timebase: counts simulated time at the timebase frequency
 * (ppc_tb_freq when the board set it, else 1 GHz). */
typedef unsigned long cycles_t;
#define CLOCK_TICK_RATE 1024000

#ifdef __cplusplus
extern "C" {
#endif
unsigned long long get_tb(void);
#ifdef __cplusplus
}
#endif

static inline cycles_t get_cycles(void) { return (cycles_t)get_tb(); }
static inline unsigned long get_tbl(void) { return (unsigned long)get_tb(); }
static inline unsigned long get_tbu(void) { return (unsigned long)(get_tb() >> 32); }

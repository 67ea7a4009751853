/*
 * Stand-in of the outside CPLD high-availability module hartel: the three
 * entries the board-controller driver calls, and a record of those calls
 * for tests.
 */
#pragma once
#include <linux/types.h>

#define HARTEL_SWITCHOVER_EVENT     0
#define HARTEL_FASTSWITCH_CALLBACKS 1
#define HARTEL_SOFTIRQ_FASTSWITCH   2
#define HARTEL_NR_ENTRIES           3

struct hartel_call_record {
	int count;
	u32 arg0;  /* arguments of the last call */
	u32 arg1;
};

#ifdef __cplusplus
extern "C" {
#endif

int cpld_ha_switchover_event(void);
int cpld_ha_call_all_fastswitch_callbacks(u32 link_state, u32 cause);
int cpld_softirq_fastswitch(u32 cause, u32 tolv_status);

/* Test side: the record of one entry, and a fresh start. */
struct hartel_call_record hartel_calls(int entry);
void hartel_calls_clear(void);

#ifdef __cplusplus
}
#endif

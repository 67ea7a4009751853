#pragma once
/* The CPU's timebase. */

#ifdef __cplusplus
extern "C" {
#endif
/* Timebase frequency in Hz, as the CPU node of the device tree gives it
 * (timebase-frequency); the board's is 75 MHz. */
extern unsigned long ppc_tb_freq;
#ifdef __cplusplus
}
#endif

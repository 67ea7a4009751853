#pragma once
/* The CPU's timebase. */

#ifdef __cplusplus
extern "C" {
#endif
/* Timebase frequency in Hz, as the CPU node of the device tree gives it
 * (timebase-frequency); the board's is 75 MHz. */
extern unsigned long ppc_tb_freq;
struct rtc_time;
/* Seconds since 1970 to calendar time: the full year, months from 1. */
void to_tm(int tim, struct rtc_time *tm);
/* Added to the system time the machine's RTC hooks write. */
extern long timezone_offset;
#ifdef __cplusplus
}
#endif

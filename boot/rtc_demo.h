#pragma once
#include <cstdio>

namespace rtc_demo {
/* Before the boot: the board's clock as "rtc0". */
int setup();
/* After the initcalls: the time read through the machine's get hook, and
 * what a write asked from a timer left in "rtc0" through kqx-rtc-wq. */
int show(FILE *out);
} // namespace rtc_demo

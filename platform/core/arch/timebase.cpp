// The CPU timebase of the simulated board (the device tree's
// timebase-frequency of the CPU node: 75 MHz).
#include <asm/time.h>

unsigned long ppc_tb_freq = 75000000;

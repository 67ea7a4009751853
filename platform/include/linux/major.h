#pragma once
/* Fixed major numbers (MISC_MAJOR 10, ...): the kernel's list as the C
 * library carries it. */
#include_next <linux/major.h>
#define TTY_MAJOR 4

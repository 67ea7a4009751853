/*
 * The boot-package area: memory the boot loader filled with the platform
 * OS's package, described by the early parameters "pkg_start" and
 * "pkg_size" and kept from the page allocator until released.
 */
#pragma once
#include <linux/types.h>

#ifdef __cplusplus
extern "C" {
#endif
/* Kernel virtual start and end of the area; 0 when none was given. */
extern unsigned long olvid_start;
extern unsigned long olvid_end;
/* Gives the still-reserved pages of [start, end) inside the area back to
 * the page allocator; returns how many were freed. */
unsigned long free_olvid_mem(unsigned long start, unsigned long end);
#ifdef __cplusplus
}
#endif

#pragma once
/* The kernel command line at boot. */
#include <linux/types.h>

#define COMMAND_LINE_SIZE 512

/* The board kernel's linear map of low memory as the boot code computes
 * it: kernel virtual = physical + VIRT_PHYS_OFFSET (kernel base 0xC0000000,
 * memory from physical 0), 32 bits wide. In the simulation these are the
 * numbers of the boot's bookkeeping of areas it reserves (nothing reads
 * memory through them); kernel RAM is reached through __va and __pa
 * (<asm/page.h>). */
#define VIRT_PHYS_OFFSET 0xC0000000UL
#define VIRT_LINEAR_END 0xFFFFFFFFULL   /* last address of the 32-bit linear map */

#ifdef __cplusplus
extern "C" {
#endif
/* The boot arguments as the early device-tree scan found them (/chosen
 * "bootargs"), before the architecture saves them as the command line. */
extern char cmd_line[COMMAND_LINE_SIZE];
/* The saved command line (/proc/cmdline) that the parameters are parsed from. */
extern char boot_command_line[COMMAND_LINE_SIZE];
/* Runs the early parameters ("early_param") over boot_command_line. */
void parse_early_param(void);
/* A size in the command line's memory syntax: a number (any C base) with
 * an optional K, M or G suffix; *retptr is left after what was parsed. */
unsigned long long memparse(const char *ptr, char **retptr);
#ifdef __cplusplus
}
#endif

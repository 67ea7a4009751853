/*
 * Message gating of the board's drivers: one log level per module,
 * kqx_drv_log_level, shared by every source file of the module.
 *	below 0   nothing gated is logged
 *	0 and up  errors: error priority, "<function> (line <n>): "
 *	1 and up  notices: information priority, "<function>: "
 *	2 and up  traces: information priority, "<function>: "
 * Alert-priority failure messages ("\0011") are printed with printk
 * directly and are not gated.
 */
#pragma once
#include <linux/printk.h>

extern "C" int kqx_drv_log_level;

#define KQX_ERR(fmt, ...) \
	do { \
		if (kqx_drv_log_level >= 0) \
			printk("\0013%s (line %d): " fmt, __func__, __LINE__, ##__VA_ARGS__); \
	} while (0)
#define KQX_NOTICE(fmt, ...) \
	do { \
		if (kqx_drv_log_level >= 1) \
			printk("\0016%s: " fmt, __func__, ##__VA_ARGS__); \
	} while (0)
#define KQX_TRACE(fmt, ...) \
	do { \
		if (kqx_drv_log_level >= 2) \
			printk("\0016%s: " fmt, __func__, ##__VA_ARGS__); \
	} while (0)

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

/* The same messages in the name of a given function and line: a helper
 * shared by a driver's file handlers logs in the name of its caller. */
#define KQX_ERR_AT(func, line, fmt, ...) \
	do { \
		if (kqx_drv_log_level >= 0) \
			printk("\0013%s (line %d): " fmt, func, line, ##__VA_ARGS__); \
	} while (0)
#define KQX_LOG_AT(level, func, fmt, ...) \
	do { \
		if (kqx_drv_log_level >= (level)) \
			printk("\0016%s: " fmt, func, ##__VA_ARGS__); \
	} while (0)

#define KQX_ERR(fmt, ...) KQX_ERR_AT(__func__, __LINE__, fmt, ##__VA_ARGS__)
#define KQX_NOTICE(fmt, ...) KQX_LOG_AT(1, __func__, fmt, ##__VA_ARGS__)
#define KQX_TRACE(fmt, ...) KQX_LOG_AT(2, __func__, fmt, ##__VA_ARGS__)

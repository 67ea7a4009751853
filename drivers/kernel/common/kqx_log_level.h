/*
 * Driver log level: the module parameter kqx_drv_log_level and a sysctl
 * directory named after the driver (mode 0555) with one int entry "debug"
 * (mode 0644) that sets it.
 *
 * One shared source (log_level.cpp) compiled into each module under its
 * own names: a module source defines
 *	KQX_LOG_PREFIX   name prefix: <prefix>_sysctl_root, <prefix>_sysctl_hdr,
 *	                 <prefix>_sysctl_register(), <prefix>_sysctl_unregister()
 *	KQX_LOG_HANDLER  name of the "debug" entry's handler, e.g. cpld_log_level
 *	KQX_LOG_ENTRY    name of the int behind the entry, e.g. cpld_debug
 *	KQX_LOG_DIR      the directory's name, e.g. "cpld"
 * and includes "log_level.cpp"; its other sources declare the names with
 * KQX_LOG_LEVEL_DECLARE(prefix, handler, entry).
 */
#pragma once
#include <linux/types.h>
#include <linux/sysctl.h>

#define __KQX_CAT(a, b) a##b
#define KQX_CAT(a, b) __KQX_CAT(a, b)

#define KQX_LOG_LEVEL_DECLARE(prefix, handler, entry) \
	extern "C" int kqx_drv_log_level; \
	extern "C" int entry; \
	extern "C" struct ctl_table KQX_CAT(prefix, _sysctl_root)[]; \
	extern "C" struct ctl_table_header *KQX_CAT(prefix, _sysctl_hdr); \
	extern "C" int handler(struct ctl_table *table, int write, void __user *buffer, \
			       size_t *lenp, loff_t *ppos); \
	extern "C" void KQX_CAT(prefix, _sysctl_register)(void); \
	extern "C" void KQX_CAT(prefix, _sysctl_unregister)(void)

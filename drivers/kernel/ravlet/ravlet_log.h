/*
 * Message gating of ravlet (the shared driver log level): errors from
 * level 0, notices from 1, traces from 2; alert-level failure messages
 * are printed with printk directly.
 */
#pragma once
#include "kqx_log.h"
#include "kqx_log_level.h"

KQX_LOG_LEVEL_DECLARE(cpld, cpld_log_level, cpld_debug);

#define CPLD_ERR KQX_ERR
#define CPLD_NOTICE KQX_NOTICE
#define CPLD_TRACE KQX_TRACE

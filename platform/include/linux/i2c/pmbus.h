#pragma once
/* Platform data a PMBus chip driver hands to the PMBus core. */
#include <linux/types.h>

/* The core does not read the status registers to find out which sensor
 * registers exist. */
#define PMBUS_SKIP_STATUS_CHECK (1 << 0)

struct pmbus_platform_data {
	u32 flags;
};

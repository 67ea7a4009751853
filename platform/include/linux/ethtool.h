#pragma once
/* Driver operations of the ethtool interface (the uapi records come from
 * the C library's copy of the kernel headers). */
#include_next <linux/ethtool.h>
#include <linux/types.h>

struct net_device;

/* Length of the driver block of the interface statistics record. */
#define TRELB_DRV_STATS_LEN 40

struct ethtool_ops {
	int (*get_settings)(struct net_device *dev, struct ethtool_cmd *cmd);
	int (*set_settings)(struct net_device *dev, struct ethtool_cmd *cmd);
	void (*get_drvinfo)(struct net_device *dev, struct ethtool_drvinfo *info);
	u32 (*get_link)(struct net_device *dev);
	int (*get_eee)(struct net_device *dev, struct ethtool_eee *eee);
	int (*set_eee)(struct net_device *dev, struct ethtool_eee *eee);
	/* Fills the 40-byte driver block of the interface statistics record. */
	void (*get_trelb_stats)(struct net_device *dev, void *block);
};

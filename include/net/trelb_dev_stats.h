#pragma once
/* The interface statistics record that SIOCGIFTRELBSTATS copies to user
 * space: 144 bytes, big-endian, no gaps. */
#include <linux/types.h>
#include <linux/ethtool.h>

struct trelb_dev_stats {
	__be64 rx_packets;
	__be64 tx_packets;
	__be64 rx_bytes;
	__be64 tx_bytes;
	/* low 32 bits of the 64-bit counters */
	__be32 rx_errors;
	__be32 tx_errors;
	__be32 rx_dropped;
	__be32 tx_dropped;
	__be32 multicast;
	__be32 collisions;
	__be32 rx_length_errors;
	__be32 rx_over_errors;
	__be32 rx_crc_errors;
	__be32 rx_frame_errors;
	__be32 rx_fifo_errors;
	__be32 rx_missed_errors;
	__be32 tx_aborted_errors;
	__be32 tx_carrier_errors;
	__be32 tx_fifo_errors;
	__be32 tx_heartbeat_errors;
	__be32 tx_window_errors;
	__be32 flags;           /* dev_get_flags */
	u8 drv[TRELB_DRV_STATS_LEN];    /* the driver's get_trelb_stats block */
};

static_assert(sizeof(struct trelb_dev_stats) == 144, "trelb_dev_stats is 144 bytes");
static_assert(offsetof(struct trelb_dev_stats, rx_errors) == 32, "rx_errors at 32");
static_assert(offsetof(struct trelb_dev_stats, tx_window_errors) == 96, "tx_window_errors at 96");
static_assert(offsetof(struct trelb_dev_stats, flags) == 100, "flags at 100");
static_assert(offsetof(struct trelb_dev_stats, drv) == 104, "driver block at 104");

#pragma once
/* The PHY of an Ethernet device, as far as its drivers' users look at it:
 * the link state and duplex the PHY layer last read from the chip. */
#include <linux/types.h>

#define DUPLEX_HALF 0x00
#define DUPLEX_FULL 0x01
#define DUPLEX_UNKNOWN 0xff

#define SPEED_10 10
#define SPEED_100 100
#define SPEED_1000 1000

struct net_device;

struct phy_device {
	int speed;
	int duplex;
	int link;               /* non-zero while the link is up */
	struct net_device *attached_dev;
};

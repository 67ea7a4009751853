#pragma once
/* Socket ioctl numbers: the platform's, then this system's private
 * interface ioctls. */
#include_next <linux/sockios.h>

#define SIOCFLUSHIFADDR 0x892a     /* remove every IPv4 address of an interface */
#define SIOCSIFOPQINDEX 0x8939     /* set the opaque interface index */
#define SIOCGIFOPQINDEX 0x893a     /* get the opaque interface index */
#define SIOCSIFTAGA 0x893b         /* set the first interface tag */
#define SIOCSIFTAGB 0x893c         /* set the second interface tag */
#define SIOCGIFVRFID 0x893d        /* get the VRF id of the device's namespace */
#define SIOCGIFTRELBSTATS 0x893e   /* copy out the interface statistics record */
#define SIOCSIFPUNT 0x893f         /* set the punt flag */

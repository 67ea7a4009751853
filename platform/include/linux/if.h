#pragma once
/* Interface requests and flags: the C library's definitions, which follow
 * the target's ABI (struct ifreq is 32 bytes on the board), so the kernel
 * side and the tests share one layout. */
#include <linux/types.h>
#include <sys/socket.h>
#include <net/if.h>

#ifndef IFF_LOWER_UP
#define IFF_LOWER_UP 0x10000
#define IFF_DORMANT 0x20000
#define IFF_ECHO 0x40000
#endif
#define IFF_VOLATILE (IFF_LOOPBACK | IFF_POINTOPOINT | IFF_BROADCAST | IFF_ECHO | \
		      IFF_MASTER | IFF_SLAVE | IFF_RUNNING | IFF_LOWER_UP | IFF_DORMANT)

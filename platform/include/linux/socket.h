#pragma once
/* Socket families, types, levels and SOL_SOCKET options: the C library's
 * copy for the target (PowerPC values in the board build). */
#include <linux/types.h>
#include_next <linux/socket.h>
#include <sys/socket.h>

#ifndef SOL_IP
#define SOL_IP 0
#endif
#ifndef SOL_IPV6
#define SOL_IPV6 41
#endif
#ifndef SOL_TCP
#define SOL_TCP 6
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif
#ifndef SOL_UDPLITE
#define SOL_UDPLITE 136
#endif
#ifndef SOL_PACKET
#define SOL_PACKET 263
#endif

/* SOL_SOCKET: the VRF id of the socket's namespace (get), or the VRF whose
 * namespace the socket moves to (set). */
#define SO_VRFID 100

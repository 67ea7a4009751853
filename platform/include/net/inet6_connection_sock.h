#pragma once
/* IPv6 connection sockets (TCP over IPv6). */
#include <linux/types.h>

struct sock;
struct dst_entry;

#ifdef __cplusplus
extern "C" {
#endif
/* Learns mtu as the path MTU to the socket's IPv6 peer (only a smaller
 * one, at least 1280) on the socket's cached route, building that route
 * when there is none; the route (the socket's), or NULL without route. */
struct dst_entry *inet6_csk_update_pmtu(struct sock *sk, u32 mtu);
#ifdef __cplusplus
}
#endif

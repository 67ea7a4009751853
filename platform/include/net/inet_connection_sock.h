#pragma once
/* Connection sockets (TCP): the address-family operations and the
 * path-MTU state shared by IPv4 and IPv6. */
#include <linux/types.h>
#include <net/inet_sock.h>

struct inet_bind_bucket;

/* The family-specific operations of a connection socket. */
struct inet_connection_sock_af_ops {
	int (*setsockopt)(struct sock *sk, int level, int optname,
			  char __user *optval, unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname,
			  char __user *optval, int __user *optlen);
	u16 net_header_len;
	u16 sockaddr_len;
};

struct inet_connection_sock {
	struct inet_sock icsk_inet;     /* first: a connection sock is an inet_sock */
	struct inet_bind_bucket *icsk_bind_hash;
	const struct inet_connection_sock_af_ops *icsk_af_ops;
	unsigned int (*icsk_sync_mss)(struct sock *sk, u32 pmtu);
	u32 icsk_pmtu_cookie;           /* the path MTU the MSS was last computed for */
	struct {
		int enabled;
		int search_high;
		int search_low;
	} icsk_mtup;
};

static inline struct inet_connection_sock *inet_csk(const struct sock *sk)
{
	return (struct inet_connection_sock *)sk;
}

#ifdef __cplusplus
extern "C" {
#endif
/* Learns mtu as the path MTU to the socket's peer (the platform's IPv4
 * rule: not above the device's MTU nor for a locked MTU, at least 552)
 * on the socket's cached route, building that route when there is none;
 * the route (the socket's), or NULL when there is no route. */
struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu);
#ifdef __cplusplus
}
#endif

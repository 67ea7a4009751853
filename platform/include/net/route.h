#pragma once
/* IPv4 output routes of the stand-in: a flow key, the lookup (a local
 * destination through the namespace's loopback device, a connected subnet
 * through its device, else the default route) and the output of a built
 * packet. Each route returned is the caller's; every packet gets a copy. */
#include <linux/types.h>
#include <linux/skbuff.h>
#include <net/dst.h>

struct net;
struct sock;
struct iphdr;

struct flowi4 {
	int flowi4_oif;
	__u32 flowi4_mark;
	__u8 flowi4_tos;
	__u8 flowi4_proto;
	__u8 flowi4_flags;
	__be32 saddr;
	__be32 daddr;
	__be16 fl4_sport;
	__be16 fl4_dport;
};

/* flowi4_flags */
#define FLOWI_FLAG_ANYSRC 0x01  /* the source need not be local */

typedef struct dst_entry rtable_t;

/* Route types (of inet_addr_type). */
enum {
	RTN_UNSPEC,
	RTN_UNICAST,
	RTN_LOCAL,
	RTN_BROADCAST,
	RTN_ANYCAST,
	RTN_MULTICAST,
	RTN_BLACKHOLE,
	RTN_UNREACHABLE,
	RTN_PROHIBIT,
};

#ifdef __cplusplus
extern "C" {
#endif
/* The route for fl4, filling its source when 0; an ERR_PTR on failure:
 * -ENETUNREACH, -EINVAL for a multicast, broadcast or zero-network source
 * or, without FLOWI_FLAG_ANYSRC, a source that is not local. */
struct dst_entry *ip_route_output_flow(struct net *net, struct flowi4 *fl4, struct sock *sk);
void ip_rt_put(struct dst_entry *rt);
/* Whether ip is an address of the namespace's interfaces. */
int inet_addr_is_local(struct net *net, __be32 ip);
/* The type of addr in net: RTN_LOCAL for an interface's address or the
 * loopback range, RTN_BROADCAST for 0.0.0.0/8, 255.255.255.255 and a
 * subnet's broadcast address, RTN_MULTICAST, else RTN_UNICAST. */
int inet_addr_type(struct net *net, __be32 addr);
/* Whether net delivers packets to addr locally though no interface has it
 * (sim::net::add_local_delivery); the source and bind checks do not count
 * such an address as local. */
int inet_addr_local_delivery(struct net *net, __be32 addr);
/* A copy of rt for one packet (freed with it); NULL without memory. */
struct dst_entry *dst_clone_for_skb(const struct dst_entry *rt);
/* Sends a finished IPv4 packet by its route: the loopback device hands it
 * back to receive, the others' transmissions are captured. */
int ip_local_out(struct sk_buff *skb);
/* The next IP identification of a packet to daddr. */
__be16 ip_select_ident_sim(__be32 daddr);
/* The identification of a packet a socket builds: with DF set and no local
 * fragmentation allowed, the socket's counter when it has a peer address
 * (it advances), else 0; otherwise the global generator. */
void ip_select_ident(struct sk_buff *skb, struct iphdr *iph, struct sock *sk);
int dev_queue_xmit(struct sk_buff *skb);
#ifdef __cplusplus
}
#endif

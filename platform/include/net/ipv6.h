#pragma once
/* IPv6 receive of the stand-in's network core: a device's IPv6 data with
 * its counters, route input, local delivery, the transport handlers and
 * ICMPv6 with neighbour discovery. */
#include <linux/types.h>
#include <linux/skbuff.h>
#include <linux/netdevice.h>
#include <linux/ipv6.h>
#include <linux/icmpv6.h>
#include <linux/netfilter.h>
#include <net/dst.h>
#include <net/snmp.h>

#define INET6_MAX_ADDRS 4
#ifndef XFRM_POLICY_IN
#define XFRM_POLICY_IN 0
#endif

/* The IPv6 data of a device: its addresses and its counters. */
struct inet6_dev {
	struct net_device *dev;
	struct in6_addr addrs[INET6_MAX_ADDRS];
	int naddrs;
	atomic_long_t stats[__IPSTATS_MIB_MAX];
	atomic_long_t icmpv6[__ICMP_MIB_MAX];
};

/* The control block of an IPv6 packet. */
struct inet6_skb_parm {
	int iif;
	u16 nhoff;              /* offset of the next-header byte */
};
#define IP6CB(skb) ((struct inet6_skb_parm *)((skb)->cb))

static inline struct inet6_dev *__in6_dev_get(const struct net_device *dev)
{
	return dev->ip6_ptr;
}
static inline struct inet6_dev *ip6_dst_idev(struct dst_entry *dst)
{
	return (struct inet6_dev *)dst->idev;
}

/* Counters of the namespace and, when there is one, of the device. */
#define IP6_INC_STATS(net, idev, f) \
	do { \
		struct inet6_dev *__idev = (idev); \
		SNMP_INC((net)->mib.ip6, f); \
		if (__idev) \
			SNMP_INC(__idev->stats, f); \
	} while (0)
#define IP6_INC_STATS_BH(net, idev, f) IP6_INC_STATS(net, idev, f)
#define ICMP6_INC_STATS(net, idev, f) \
	do { \
		struct inet6_dev *__idev = (idev); \
		SNMP_INC((net)->mib.icmp6, f); \
		if (__idev) \
			SNMP_INC(__idev->icmpv6, f); \
	} while (0)
#define ICMP6_INC_STATS_BH(net, idev, f) ICMP6_INC_STATS(net, idev, f)

struct inet6_protocol {
	int (*handler)(struct sk_buff *skb);
	void (*err_handler)(struct sk_buff *skb, void *opt, u8 type, u8 code, int offset, __be32 info);
};

/* Address types (ipv6_addr_type). */
#define IPV6_ADDR_ANY 0x0000U
#define IPV6_ADDR_UNICAST 0x0001U
#define IPV6_ADDR_MULTICAST 0x0002U
#define IPV6_ADDR_LOOPBACK 0x0010U
#define IPV6_ADDR_LINKLOCAL 0x0020U
#define IPV6_ADDR_SITELOCAL 0x0040U
#define IPV6_ADDR_MAPPED 0x1000U

/* What an IPv6 socket bound to an address without an IPv4 equivalent (and
 * an IPv6 sock of an IPv6 peer) shows to IPv4 lookups: 127.0.0.6, never a
 * real destination. */
#define LOOPBACK4_IPV6 htonl(0x7f000006)

static inline unsigned int ipv6_addr_type(const struct in6_addr *a)
{
	const u8 *b = a->s6_addr;

	if (b[0] == 0xff) {
		unsigned int scope = b[1] & 0x0f;
		return IPV6_ADDR_MULTICAST | (scope == 1 ? IPV6_ADDR_LOOPBACK : scope == 2 ? IPV6_ADDR_LINKLOCAL : 0);
	}
	if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80)
		return IPV6_ADDR_LINKLOCAL | IPV6_ADDR_UNICAST;
	if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0)
		return IPV6_ADDR_SITELOCAL | IPV6_ADDR_UNICAST;
	if (ipv6_addr_any(a))
		return IPV6_ADDR_ANY;
	if (ipv6_addr_v4mapped(a))
		return IPV6_ADDR_MAPPED;
	static const u8 loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
	if (!__builtin_memcmp(b, loopback, 16))
		return IPV6_ADDR_LOOPBACK | IPV6_ADDR_UNICAST;
	return IPV6_ADDR_UNICAST;
}

/* Addresses that mean something only on one link need the device. */
static inline bool __ipv6_addr_needs_scope_id(unsigned int type)
{
	return (type & IPV6_ADDR_LINKLOCAL) || ((type & IPV6_ADDR_MULTICAST) && (type & IPV6_ADDR_LOOPBACK));
}

struct udp_table;
struct sock;
struct socket;
struct sockaddr;

#ifdef __cplusplus
extern "C" {
#endif
extern const struct inet6_protocol *inet6_protos[256];
int ip6_input(struct sk_buff *skb);
int ip6_input_finish(struct sk_buff *skb);
int ip6_pkt_discard(struct sk_buff *skb);
int ip6_pkt_prohibit(struct sk_buff *skb);
int raw6_local_deliver(struct sk_buff *skb, int nexthdr);
int xfrm6_policy_check(struct sock *sk, int dir, struct sk_buff *skb);
int ipv6_addr_is_local(struct net *net, const struct in6_addr *a);
/* Whether a is an address of dev (of any device of net when dev is NULL). */
int ipv6_chk_addr(struct net *net, const struct in6_addr *a, const struct net_device *dev, int strict);
/* The family's bind and raw sockets' own (the image's net/ipv6). */
int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int rawv6_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len);
struct kmsghdr;
int rawv6_sendmsg(struct sock *sk, struct kmsghdr *msg, size_t len);
void rawv6_destroy(struct sock *sk);
/* Sends an ICMPv6 error about skb (the image's net/ipv6/icmp.cpp). */
void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info);
void icmp6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info);
int icmpv6_rcv(struct sk_buff *skb);
void icmpv6_echo_reply(struct sk_buff *skb);
void icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, __be32 info);
int ndisc_rcv(struct sk_buff *skb);
/* 0 when the message's checksum (with the IPv6 pseudo header) is right. */
int ip6_l4_checksum(struct sk_buff *skb, int proto);
int tcp_v6_rcv(struct sk_buff *skb);
void tcp_v6_send_reset(struct sock *sk, struct sk_buff *skb);
/* Hands the segment to its (full) socket, which takes it. */
int tcp_v6_do_rcv(struct sock *sk, struct sk_buff *skb);
struct sock *__inet6_lookup_skb(struct sk_buff *skb, __be16 sport, __be16 dport,
				const struct sk_lookup_key *key);
void tcp_v6_err(struct sk_buff *skb, void *opt, u8 type, u8 code, int offset, __be32 info);
int raw6_check_lport_inuse(struct net *net, int protocol);
struct kmsghdr;
/* The receive messages of an IPv6 datagram (the socket's rxopt). */
int ip6_datagram_recv_ctl(struct sock *sk, struct kmsghdr *msg, struct sk_buff *skb);
int udpv6_recvmsg(struct sock *sk, struct kmsghdr *msg, size_t len, int noblock, int flags, int *addr_len);
int __udp6_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto);
void __udp6_lib_err(struct sk_buff *skb, void *opt, u8 type, u8 code, int offset, __be32 info,
		    struct udp_table *udptable);
#ifdef __cplusplus
}
#endif

#pragma once
/* IPv4 sockets. */
#include <linux/types.h>
#include <linux/in.h>
#include <net/sock.h>
#include <net/l3_pkt_info.h>
#include <net/route.h>

struct ipv6_pinfo;
struct dst_entry;

/* A corked send: its route, the flow, the fragment size and the length
 * appended so far. */
struct inet_cork {
	unsigned int flags;
	__be32 addr;
	struct dst_entry *dst;
	int length;
	unsigned int fragsize;
	__u8 tx_flags;
	__be32 fl_saddr, fl_daddr;
	__be16 fl_sport, fl_dport;
	__u8 fl_proto;
};

struct inet_sock {
	struct sock sk;         /* first: an inet_sock is a sock */
	struct ipv6_pinfo *pinet6;  /* IPv6 sockets: their IPv6 part */
	__be32 inet_daddr;
	__be32 inet_rcv_saddr;
	__be16 inet_dport;
	__u16 inet_num;         /* local port (raw: the protocol), host order */
	__be32 inet_saddr;
	__s16 uc_ttl;
	__u16 cmsg_flags;
	__be16 inet_sport;
	__u16 inet_id;
	__u8 tos;
	__u8 min_ttl;
	__u8 mc_ttl;
	__u8 pmtudisc;
	__u8 recverr:1,
	     is_icsk:1,         /* a connection socket (TCP) */
	     freebind:1,
	     hdrincl:1,
	     mc_loop:1,
	     transparent:1,
	     mc_all:1,
	     nodefrag:1;
	int uc_index;
	struct l3_pkt_ctx l3;   /* layer-3 block of the socket */
	int mc_index;
	__be32 mc_addr;
	struct inet_cork cork;
};

static inline struct inet_sock *inet_sk(const struct sock *sk)
{
	return (struct inet_sock *)sk;
}

/* Receive messages of IPv4 sockets (cmsg_flags). */
#define IP_CMSG_PKTINFO 1
#define IP_CMSG_TTL 2
#define IP_CMSG_TOS 4
#define IP_CMSG_RECVOPTS 8
#define IP_CMSG_RETOPTS 16
#define IP_CMSG_PASSSEC 32
#define IP_CMSG_ORIGDSTADDR 64
/* the L3 tag (SOL_IP 103) and the layer-3 block (SOL_IP 104) */
#define IP_CMSG_L3_TAG 0x80
#define IP_CMSG_L3_PKT_INFO 0x100

/* SOL_IP options of this system. */
#define IP_INSTANCE_MASK 100
#define IP_PUSH_MTU 101
#define IP_L3_TAG 103
#define IP_L3_PKT_INFO 104
/* SOL_IPV6 option of this system. */
#define IPV6_L3_PKT_INFO 100

/* The flow flags of the socket's sends: a transparent socket or one that
 * builds its own IP header may send from any source. */
static inline __u8 inet_sk_flowi_flags(const struct sock *sk)
{
	return (inet_sk(sk)->transparent || inet_sk(sk)->hdrincl) ? FLOWI_FLAG_ANYSRC : 0;
}

#ifdef __cplusplus
extern "C" {
#endif
int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
int ip_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int ip_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
int ipv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int ipv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
/* True while the socket holds a local TCP or UDP port, which puts it in a
 * port table whose slot its namespace chose. */
bool inet_sk_port_hashed(const struct sock *sk);
#ifdef __cplusplus
}
#endif

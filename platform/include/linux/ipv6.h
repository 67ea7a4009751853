/*
 * Lays out the IPv6 header, keeps the per-socket IPv6 state and offers address helpers. The state
 * hangs off the inet socket and is reached through inet6_sk. IPv4 addresses travel through IPv6
 * structures in mapped form, which the last helpers test, read and build.
 */
#pragma once
/* The IPv6 header. */
#include <linux/types.h>
#include <linux/skbuff.h>
#include <linux/in.h>

struct ipv6hdr {
	__u8 vtc;               /* version (4 bits), traffic class high bits */
	/* The upper half of the first byte still belongs to the traffic class; the flow label is the
	   remaining 20 bits. */
	__u8 flow_lbl[3];
	__be16 payload_len;
	__u8 nexthdr;
	__u8 hop_limit;
	struct in6_addr saddr;
	struct in6_addr daddr;
};

static inline struct ipv6hdr *ipv6_hdr(const struct sk_buff *skb)
{
	return (struct ipv6hdr *)skb_network_header(skb);
}

#include <net/inet_sock.h>

/* The IPv6 part of an IPv6 socket. */
struct ipv6_pinfo {
	struct in6_addr saddr;
	struct in6_addr rcv_saddr;
	struct in6_addr daddr;
	__be32 flow_label;
	__u32 frag_size;
	__s16 hop_limit;
	__s16 mcast_hops;
	int mcast_oif;
	/* receive options: which control messages a receive delivers */
	union {
		struct {
			__u16 srcrt:1,
			      osrcrt:1,
			      rxinfo:1,
			      rxoinfo:1,
			      rxhlim:1,
			      rxohlim:1,
			      hopopts:1,
			      ohopopts:1,
			      dstopts:1,
			      odstopts:1,
			      rxflow:1,
			      rxtclass:1,
			      rxpmtu:1,
			      rxl3info:1,       /* the layer-3 block (SOL_IPV6 100) */
			      rxorigdstaddr:1;
		} bits;
		/* Overlays the 15 flags above, so one test or store covers them together; more than 16
		   flags would outgrow it. */
		__u16 all;
	} rxopt;
	__u8 recverr:1,
	     sndflow:1,
	     pmtudisc:2,
	     ipv6only:1,
	     srcprefs:3;
	__u8 tclass;
	/* a corked send: what its packet's header takes */
	struct {
		__s16 hop_limit;
		__u8 tclass;
		__u8 proto;
		struct in6_addr saddr, daddr;
		__be16 sport, dport;
	} cork;
};

static inline struct ipv6_pinfo *inet6_sk(const struct sock *sk)
{
	return inet_sk(sk)->pinet6;
}
static inline int ipv6_only_sock(const struct sock *sk)
{
	/* The null check covers a socket whose pinet6 is not set, which then counts as not IPv6-only. */
	return sk->sk_family == AF_INET6 && inet6_sk(sk) && inet6_sk(sk)->ipv6only;
}
static inline bool ipv6_addr_any(const struct in6_addr *a)
{
	static const struct in6_addr any = {};
	return !__builtin_memcmp(a, &any, sizeof(any));
}
static inline bool ipv6_addr_equal(const struct in6_addr *a, const struct in6_addr *b)
{
	return !__builtin_memcmp(a, b, sizeof(*a));
}
static inline bool ipv6_addr_v4mapped(const struct in6_addr *a)
{
	static const u8 pfx[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
	return !__builtin_memcmp(a, pfx, sizeof(pfx));
}
/* Takes the last four bytes unchanged in network order. It does not check the prefix, so test with
   ipv6_addr_v4mapped first. */
static inline __be32 ipv6_addr_v4(const struct in6_addr *a)
{
	__be32 v;
	/* Copying bytes avoids an aligned 32-bit load from a byte array. */
	__builtin_memcpy(&v, &a->s6_addr[12], 4);
	return v;
}
/* ::ffff:addr, the IPv6 form of an IPv4 address. */
static inline void ipv6_addr_set_v4mapped(__be32 addr, struct in6_addr *v4mapped)
{
	__builtin_memset(v4mapped, 0, sizeof(*v4mapped));
	v4mapped->s6_addr[10] = 0xff;
	v4mapped->s6_addr[11] = 0xff;
	__builtin_memcpy(&v4mapped->s6_addr[12], &addr, 4);
}

#pragma once
/* IPv6 output of the stand-in: the flow key, the output route lookup (a
 * local destination through the namespace's loopback device, an on-link
 * /64 through its device, else the default route's device), the pseudo
 * header checksum and the output of a built packet. The append routine
 * and the pending-frame calls live in the image's net/ipv6. */
#include <linux/types.h>
#include <linux/skbuff.h>
#include <linux/ipv6.h>
#include <net/dst.h>
#include <net/l3_pkt_info.h>

struct net;
struct sock;
struct kmsghdr;

struct flowi6 {
	int flowi6_oif;
	__u32 flowi6_mark;
	__u8 flowi6_proto;
	__u8 flowi6_flags;
	struct in6_addr daddr;
	struct in6_addr saddr;
	__be32 flowlabel;
	__be16 fl6_sport;
	__be16 fl6_dport;
	struct l3_pkt_ctx l3;   /* the send's layer-3 block (send message 100) */
};

/* The IPv6 fragment header. */
struct frag_hdr {
	__u8 nexthdr;
	__u8 reserved;
	__be16 frag_off;
	__be32 identification;
};
#define IP6_MF 0x0001
#ifndef NEXTHDR_FRAGMENT
#define NEXTHDR_FRAGMENT 44
#endif

#ifdef __cplusplus
extern "C" {
#endif
/* The route for fl6, filling its source when unspecified; an ERR_PTR on
 * failure (-ENETUNREACH). Released by ip_rt_put. */
struct dst_entry *ip6_route_output_flow(struct net *net, struct flowi6 *fl6, struct sock *sk);
/* Checksum with the IPv6 pseudo header over len bytes summed in sum. */
__sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr, __u32 len,
			unsigned short proto, __wsum sum);
/* Sends a finished IPv6 packet by its route. */
int ip6_local_out(struct sk_buff *skb);
/* The next fragment identification. */
__be32 ipv6_select_ident_sim(void);

/* ---- the image's net/ipv6 ---- */
int ip6_datagram_send_ctl(struct net *net, struct sock *sk, struct kmsghdr *msg, struct flowi6 *fl6,
			  int *hlimit, int *tclass);
int ip6_append_data(struct sock *sk,
		    int getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb),
		    void *from, int length, int transhdrlen, int hlimit, int tclass, struct flowi6 *fl6,
		    struct dst_entry *rt, unsigned int flags);
int ip6_push_pending_frames(struct sock *sk);
/* Sends a transport segment built in skb (its route set) with an IPv6
 * header from fl6. */
int ip6_xmit(struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6, int tclass);
void ip6_flush_pending_frames(struct sock *sk);
int udpv6_sendmsg(struct sock *sk, struct kmsghdr *msg, size_t len);
#ifdef __cplusplus
}
#endif

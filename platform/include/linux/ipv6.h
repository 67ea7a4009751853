#pragma once
/* The IPv6 header. */
#include <linux/types.h>
#include <linux/skbuff.h>
#include <linux/in.h>

struct ipv6hdr {
	__u8 vtc;               /* version (4 bits), traffic class high bits */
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

/*
 * Overlays the UDP header on a packet's transport header; fields stay in network byte order.
 */
#pragma once
/* The UDP header. */
#include <linux/types.h>
#include <linux/skbuff.h>

struct udphdr {
	__be16 source;
	__be16 dest;
	__be16 len;
	__sum16 check;
};

static inline struct udphdr *udp_hdr(const struct sk_buff *skb)
{
	return (struct udphdr *)skb_transport_header(skb);
}

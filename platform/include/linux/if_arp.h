#pragma once
/* The ARP header (Ethernet/IPv4 bodies follow it). */
#include <linux/types.h>
#include <linux/skbuff.h>

#define ARPHRD_ETHER 1
#define ARPOP_REQUEST 1
#define ARPOP_REPLY 2

struct arphdr {
	__be16 ar_hrd;
	__be16 ar_pro;
	unsigned char ar_hln;
	unsigned char ar_pln;
	__be16 ar_op;
};

static inline struct arphdr *arp_hdr(const struct sk_buff *skb)
{
	return (struct arphdr *)skb_network_header(skb);
}
static inline int arp_hdr_len(const struct net_device *dev)
{
	/* Ethernet and IPv4 addresses of sender and target. */
	return sizeof(struct arphdr) + (6 + 4) * 2;
}

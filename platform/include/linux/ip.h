/*
 * Lays out the IPv4 header and reads it in place at a buffer's network offset.
 */
#pragma once
/* The IPv4 header. */
#include <linux/types.h>
#include <linux/skbuff.h>

#define IPVERSION 4
/* The flag and offset masks apply to frag_off after conversion to host order. */
#define IP_DF 0x4000
#define IP_MF 0x2000
#define IP_OFFSET 0x1fff

struct iphdr {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	__u8 ihl:4,
	     version:4;
#else
	__u8 version:4,
	     ihl:4;
#endif
	__u8 tos;
	__be16 tot_len;
	__be16 id;
	__be16 frag_off;
	__u8 ttl;
	__u8 protocol;
	__sum16 check;
	__be32 saddr;
	__be32 daddr;
};

static inline struct iphdr *ip_hdr(const struct sk_buff *skb)
{
	return (struct iphdr *)skb_network_header(skb);
}
static inline unsigned int ip_hdrlen(const struct sk_buff *skb)
{
	/* ihl counts 32-bit words: 5 gives 20 bytes, 15 gives the maximum of 60. */
	return ip_hdr(skb)->ihl * 4;
}

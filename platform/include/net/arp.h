#pragma once
/* ARP receive. */
#include <linux/types.h>
#include <linux/skbuff.h>
#include <linux/if_arp.h>

struct net_device;

#ifdef __cplusplus
extern "C" {
#endif
int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
	    struct net_device *orig_dev);
int arp_process(struct sk_buff *skb);
/* Sends an ARP packet (the stand-in records it). */
void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
	      const unsigned char *dest_hw, const unsigned char *src_hw,
	      const unsigned char *target_hw);
/* Learns sip -> sha in dev's neighbour table. */
void arp_neigh_update(struct net_device *dev, __be32 sip, const unsigned char *sha);
/* Whether ip is a local address of dev's namespace. */
int inet_addr_is_local(struct net *net, __be32 ip);
#ifdef __cplusplus
}
#endif

#pragma once
/* IPv4 input: the receive path from the device to local delivery. */
#include <linux/types.h>
#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include <net/dst.h>
#include <net/snmp.h>
#include <net/checksum.h>
#include <net/protocol.h>
#include <net/net_namespace.h>

struct net_device;

/* The control block of an IPv4 packet. */
struct inet_skb_parm {
	int iif;
	u16 flags;
};
#define IPCB(skb) ((struct inet_skb_parm *)((skb)->cb))


#ifdef __cplusplus
extern "C" {
#endif
int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
	   struct net_device *orig_dev);
int ip_rcv_finish(struct sk_buff *skb);
/* Attaches the packet's route: 0 (a local, forwarding or error route), or
 * -EHOSTUNREACH for a packet to forward on a device whose forwarding is
 * off, -EINVAL for a device without IPv4 configuration or a bad source. */
int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr,
			 u8 tos, struct net_device *dev);
int ip_local_deliver(struct sk_buff *skb);
int ip_local_deliver_finish(struct sk_buff *skb);
/* Hands the packet to the raw sockets of its protocol: whether one took it. */
int raw_local_deliver(struct sk_buff *skb, int protocol);
int xfrm4_policy_check(struct sock *sk, int dir, struct sk_buff *skb);
void ip_send_check(struct iphdr *iph);
#ifdef __cplusplus
}
#endif

#ifndef XFRM_POLICY_IN
#define XFRM_POLICY_IN 0
#endif

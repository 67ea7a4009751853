#pragma once
/* Routes attached to received packets. The stand-in's route input gives
 * each packet a route of its own, freed with the packet. */
#include <linux/types.h>
#include <linux/skbuff.h>

struct net_device;

struct dst_entry {
	struct net_device *dev;         /* the route's device */
	int error;                      /* error routes: the route's error */
	int (*input)(struct sk_buff *skb);
	void *idev;                     /* IPv6 routes: the device's inet6 data */
	unsigned int rt_flags;          /* RTCF_* */
	/* output routes */
	unsigned int mtu;               /* the device's MTU */
	int (*output)(struct sk_buff *skb);
	__be32 rt_gateway;              /* next hop (0: the destination) */
};

static inline unsigned int dst_mtu(const struct dst_entry *dst)
{
	return dst->mtu;
}

#define RTCF_BROADCAST 0x10000000
#define RTCF_MULTICAST 0x20000000
#define RTCF_LOCAL 0x80000000

static inline int dst_input(struct sk_buff *skb)
{
	return skb_dst(skb)->input(skb);
}

#ifdef __cplusplus
extern "C" {
#endif
/* The MSS a connection announces over the route: its device's MTU less
 * the IP and TCP headers (IPv4 at least 256, IPv6 at least 1220). */
unsigned int dst_metric_advmss(const struct dst_entry *dst);
#ifdef __cplusplus
}
#endif

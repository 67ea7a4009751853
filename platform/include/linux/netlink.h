#pragma once
/* Netlink sockets of the stand-in's network core: kernel sockets per
 * namespace and listeners that join multicast groups; only the uevent
 * family is carried. */
#include_next <linux/netlink.h>
#include <linux/types.h>
#include <linux/skbuff.h>

struct sock;
struct net;

struct netlink_kernel_cfg {
	unsigned int groups;
	unsigned int flags;
	void (*input)(struct sk_buff *skb);
};

#ifdef __cplusplus
extern "C" {
#endif
/* The kernel side of protocol unit in net. */
struct sock *netlink_kernel_create(struct net *net, int unit, struct netlink_kernel_cfg *cfg);
void netlink_kernel_release(struct sock *sk);
/* Sends a copy of skb to every socket of ssk's protocol and namespace that
 * joined group, except those filter(listener, skb, data) says to skip
 * (non-zero). Consumes skb. Returns 0, or -ESRCH when nobody got it. */
int netlink_broadcast_filtered(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group,
			       gfp_t allocation,
			       int (*filter)(struct sock *dsk, struct sk_buff *skb, void *data),
			       void *filter_data);
int netlink_broadcast(struct sock *ssk, struct sk_buff *skb, u32 portid, u32 group, gfp_t allocation);
int netlink_has_listeners(struct sock *sk, unsigned int group);
#ifdef __cplusplus
}
#endif

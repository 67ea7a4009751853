#pragma once
/* Diverters: handlers of outside modules offered the packets that the
 * stack would otherwise answer itself or throw away. */
#include <linux/types.h>
#include <linux/skbuff.h>
#include <linux/netdevice.h>

/* Protocol numbers a handler is offered. */
#define DS_PROTO_PACKET 255     /* whole IP packets and frames */
#define DS_PROTO_TCP 6
#define DS_PROTO_UDP 17
#define DS_PROTO_ICMP 1
#define DS_PROTO_ICMPV6 58

/* A handler record, owned by the module that registers it. handler runs in
 * softirq context, must not sleep and must not free the packet; it returns
 * 0 to take the packet. */
struct diverter {
	int (*handler)(int protocol, struct sk_buff *skb);
	struct diverter *next;  /* the registry's link */
};

#ifdef __cplusplus
extern "C" {
#endif
int register_dualstack_diverter(struct diverter *dv);
int deregister_dualstack_diverter(struct diverter *dv);
int inet_dualstack_handler(int protocol, struct sk_buff *skb);
int qlx_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
	    struct net_device *orig_dev);
extern struct datalink_proto *qlx_datalink;
extern const unsigned char qlx_snap_id[5];
#ifdef __cplusplus
}
#endif

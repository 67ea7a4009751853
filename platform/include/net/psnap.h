#pragma once
/* SNAP clients: protocols identified by the 5-byte SNAP header inside
 * 802.2 frames to SAP 0xAA. */
#include <linux/types.h>
#include <linux/netdevice.h>

struct datalink_proto {
	unsigned char type[8];
	unsigned short header_length;
	int (*rcvfunc)(struct sk_buff *skb, struct net_device *dev,
		       struct packet_type *pt, struct net_device *orig_dev);
};

#ifdef __cplusplus
extern "C" {
#endif
/* A client for the 5-byte id desc; NULL when desc is taken (or no memory). */
struct datalink_proto *register_snap_client(const unsigned char *desc,
					    int (*rcvfunc)(struct sk_buff *, struct net_device *,
							   struct packet_type *, struct net_device *));
void unregister_snap_client(struct datalink_proto *proto);
#ifdef __cplusplus
}
#endif

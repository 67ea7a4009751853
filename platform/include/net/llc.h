#pragma once
/* IEEE 802.2 LLC: the receive handler and the SAPs that frames are
 * delivered to by their destination SAP. */
#include <linux/types.h>
#include <linux/list.h>
#include <linux/netdevice.h>
#include <linux/llc.h>

struct llc_sap {
	unsigned char laddr;    /* the SAP value */
	int (*rcv_func)(struct sk_buff *skb, struct net_device *dev,
			struct packet_type *pt, struct net_device *orig_dev);
	struct list_head node;
};

/* The 802.2 header at the start of an LLC frame's data. */
struct llc_pdu_un {
	u8 dsap;
	u8 ssap;
	u8 ctrl_1;
};

#define LLC_PDU_TYPE_MASK 0x03
#define LLC_PDU_TYPE_U 3

#ifdef __cplusplus
extern "C" {
#endif
int llc_rcv(struct sk_buff *skb, struct net_device *dev,
	    struct packet_type *pt, struct net_device *orig_dev);
/* A SAP receiving frames whose DSAP is lsap; NULL when taken. */
struct llc_sap *llc_sap_open(unsigned char lsap,
			     int (*rcv)(struct sk_buff *skb, struct net_device *dev,
					struct packet_type *pt, struct net_device *orig_dev));
void llc_sap_close(struct llc_sap *sap);
struct llc_sap *llc_sap_find(unsigned char sap_value);
#ifdef __cplusplus
}
#endif

// IEEE 802.2 LLC receive.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <linux/netdevice.h>
#include <net/llc.h>
#include <net/net_namespace.h>

/* VRF whose namespace receives the discovery protocol's LLC frames. */
#define LLC_DISCOVERY_VRFID 2

static int llc_pdu_hdr_len(const struct sk_buff *skb)
{
	const struct llc_pdu_un *pdu = (const struct llc_pdu_un *)skb->data;
	return (pdu->ctrl_1 & LLC_PDU_TYPE_MASK) == LLC_PDU_TYPE_U ? 3 : 4;
}

/* Pulls the LLC header; for an 802.3 frame also checks the frame's length
 * field against the data and cuts off the padding. */
static int llc_fixup_skb(struct sk_buff *skb)
{
	int llc_len;

	if (!pskb_may_pull(skb, sizeof(struct llc_pdu_un)))
		return 0;
	llc_len = llc_pdu_hdr_len(skb);
	if (!pskb_may_pull(skb, llc_len))
		return 0;
	skb_pull(skb, llc_len);
	skb->transport_header = skb->data - skb->head;
	if (skb->protocol == htons(ETH_P_802_2)) {
		const struct ethhdr *eth = (const struct ethhdr *)skb_mac_header(skb);
		int data_size = (int)ntohs(eth->h_proto) - llc_len;

		if (data_size < 0 || !pskb_may_pull(skb, data_size))
			return 0;
		skb->len = data_size;
		skb->tail = skb->data + data_size;
	}
	return 1;
}

/*
 * A network namespace that receives LLC: the initial one, and the
 * namespace of the discovery VRF.
 */
static bool llc_rcv_netns_ok(const struct net *net)
{
	return net_eq(net, &init_net) || net->vrfid == LLC_DISCOVERY_VRFID;
}

int llc_rcv(struct sk_buff *skb, struct net_device *dev,
	    struct packet_type *pt, struct net_device *orig_dev)
{
	struct llc_sap *sap;
	const struct llc_pdu_un *pdu;

	if (!llc_rcv_netns_ok(dev_net(dev)))
		goto drop;

	if (unlikely(skb->pkt_type == PACKET_OTHERHOST))
		goto drop;
	if (!llc_fixup_skb(skb))
		goto drop;
	pdu = (const struct llc_pdu_un *)skb_network_header(skb);
	if (!pdu->dsap)
		goto drop;      /* no LLC station here */
	sap = llc_sap_find(pdu->dsap);
	if (!sap)
		goto drop;
	/* No connection or datagram handler: the SAP's receive function gets
	 * the frame. */
	if (sap->rcv_func)
		sap->rcv_func(skb, dev, pt, orig_dev);
	else
		kfree_skb(skb);
	return 0;
drop:
	kfree_skb(skb);
	return 0;
}

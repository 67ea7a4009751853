// Packet header copies.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/skbuff.h>

/*
 * Copies the header fields of old into new: clones and copies of a packet
 * carry the same values. Data pointers, lengths and the owner are the
 * caller's to set.
 */
void __copy_skb_header(struct sk_buff *new_skb, const struct sk_buff *old)
{
	new_skb->dev = old->dev;
	new_skb->transport_header = old->transport_header;
	new_skb->network_header = old->network_header;
	new_skb->mac_header = old->mac_header;
	memcpy(new_skb->cb, old->cb, sizeof(old->cb));
	new_skb->local_df = old->local_df;
	new_skb->pkt_type = old->pkt_type;
	new_skb->ip_summed = old->ip_summed;
	new_skb->priority = old->priority;
	new_skb->protocol = old->protocol;
	new_skb->mark = old->mark;
	new_skb->skb_iif = old->skb_iif;
	new_skb->rxhash = old->rxhash;
	new_skb->ooo_okay = old->ooo_okay;
	new_skb->l4_rxhash = old->l4_rxhash;
	new_skb->no_fcs = old->no_fcs;
	new_skb->encapsulation = old->encapsulation;
	/* The members this system adds to every packet. */
	new_skb->rx_vrfid = old->rx_vrfid;
	new_skb->pkt_aux = old->pkt_aux;
	memcpy(&new_skb->l3, &old->l3, sizeof(old->l3));
	memcpy(new_skb->pkt_opaque, old->pkt_opaque, sizeof(old->pkt_opaque));
	new_skb->queue_mapping = old->queue_mapping;
	new_skb->vlan_tci = old->vlan_tci;
}

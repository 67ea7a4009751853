// IPv4 input: route input of received packets with the punt of packets that
// cannot be routed on punt-flagged devices, and local delivery to the
// transport protocols.
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/icmp.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/protocol.h>
#include <net/ip_dualstack.h>

/* Completion of the punt hook: the packet goes to the diverters only. */
static int ip_punt(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);

	if (inet_dualstack_handler(DS_PROTO_PACKET, skb) == 0)
		IP_INC_STATS_BH(net, IPSTATS_MIB_INDELIVERS);
	kfree_skb(skb);
	return 0;
}

int ip_rcv_finish(struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);

	if (!skb_dst(skb)) {
		int err = ip_route_input_noref(skb, iph->daddr, iph->saddr, iph->tos, skb->dev);

		if (unlikely(err)) {
			/* Punt: a packet the routing code cannot take on a
			 * punt-flagged device goes through LOCAL_IN to the
			 * diverters instead of being dropped. */
			if (skb->dev->punt && (err == -EHOSTUNREACH || err == -ENETUNREACH))
				return NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_IN, skb, skb->dev, NULL,
					       ip_punt);
			if (err == -EXDEV)
				NET_INC_STATS_BH(dev_net(skb->dev), LINUX_MIB_IPRPFILTER);
			goto drop;
		}
	}
	return dst_input(skb);

drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}

int ip_local_deliver_finish(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);

	__skb_pull(skb, ip_hdrlen(skb));
	skb_reset_transport_header(skb);

	rcu_read_lock();
	{
		int protocol = ip_hdr(skb)->protocol;
		const struct net_protocol *ipprot;
		int raw;

		raw = raw_local_deliver(skb, protocol);
		ipprot = rcu_dereference(inet_protos[protocol]);
		if (ipprot) {
			/* No protocol here asks for resubmission (a negative
			 * answer): the answer is not used. */
			ipprot->handler(skb);
			IP_INC_STATS_BH(net, IPSTATS_MIB_INDELIVERS);
		} else {
			if (!raw) {
				/* No handler and no raw socket: the diverters
				 * may take the packet. */
				if (inet_dualstack_handler(DS_PROTO_PACKET, skb) == 0) {
					IP_INC_STATS_BH(net, IPSTATS_MIB_INDELIVERS);
					kfree_skb(skb);
					goto out;
				}
				if (xfrm4_policy_check(NULL, XFRM_POLICY_IN, skb)) {
					IP_INC_STATS_BH(net, IPSTATS_MIB_INUNKNOWNPROTOS);
					icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PROT_UNREACH, 0);
				}
				kfree_skb(skb);
			} else {
				IP_INC_STATS_BH(net, IPSTATS_MIB_INDELIVERS);
				consume_skb(skb);
			}
		}
	}
out:
	rcu_read_unlock();
	return 0;
}

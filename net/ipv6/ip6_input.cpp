// IPv6 input: local delivery to the transport protocols.
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <net/ipv6.h>
#include <net/ip_dualstack.h>

// Hands a packet addressed to this host to raw sockets and to the handler registered for its next
// header. Without a handler, a packet no raw socket took is offered to the diverters, then
// answered with an ICMPv6 error if policy allows. Every path returns 0, so callers learn nothing
// of the outcome.
int ip6_input_finish(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	const struct inet6_protocol *ipprot;
	struct inet6_dev *idev;
	unsigned int nhoff;
	int nexthdr;
	int raw;

	rcu_read_lock();
	idev = ip6_dst_idev(skb_dst(skb));
	if (!pskb_may_pull(skb, skb_transport_header(skb) - skb->data))
		goto discard;
	__skb_pull(skb, skb_transport_header(skb) - skb->data);
	nhoff = IP6CB(skb)->nhoff;
	nexthdr = skb_network_header(skb)[nhoff];

	raw = raw6_local_deliver(skb, nexthdr);
	ipprot = rcu_dereference(inet6_protos[nexthdr]);
	if (ipprot) {
		// The handler takes over the buffer, so this branch does not free it.
		int ret = ipprot->handler(skb);

		if (ret == 0)
			IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDELIVERS);
	} else {
		if (!raw) {
			/* No handler and no raw socket: the diverters may
			 * take the packet. */
			if (inet_dualstack_handler(DS_PROTO_PACKET, skb) == 0) {
				IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDELIVERS);
				kfree_skb(skb);
				goto out;
			}
			if (xfrm6_policy_check(NULL, XFRM_POLICY_IN, skb)) {
				IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INUNKNOWNPROTOS);
				// nhoff points the sender at the next-header byte that was not recognised.
				icmpv6_send(skb, ICMPV6_PARAMPROB, ICMPV6_UNK_NEXTHDR, nhoff);
			}
		} else {
			IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDELIVERS);
		}
		kfree_skb(skb);
	}
out:
	rcu_read_unlock();
	return 0;

discard:
	IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INDISCARDS);
	rcu_read_unlock();
	kfree_skb(skb);
	return 0;
}

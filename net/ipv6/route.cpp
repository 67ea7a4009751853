// IPv6 routes: the input and output functions of the unreachable and
// prohibit routes, with the punt of unroutable packets on punt-flagged
// devices.
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/interrupt.h>
#include <net/ipv6.h>
#include <net/ip_dualstack.h>

static bool ip6_addr_is_any(const struct in6_addr *a)
{
	for (int i = 0; i < 16; i++)
		if (a->s6_addr[i])
			return false;
	return true;
}

/* Completion of the punt hook: the packet goes to the diverters only. */
static int ip6_punt(struct sk_buff *skb)
{
	struct dst_entry *dst = skb_dst(skb);

	if (inet_dualstack_handler(DS_PROTO_PACKET, skb) == 0) {
		struct inet6_dev *idev = ip6_dst_idev(dst);

		local_bh_disable();
		if (idev)
			SNMP_INC(idev->stats, IPSTATS_MIB_INDELIVERS);
		SNMP_INC(dev_net(dst->dev)->mib.ip6, IPSTATS_MIB_INDELIVERS);
		local_bh_enable();
	}
	kfree_skb(skb);
	return 0;
}

static int ip6_pkt_drop(struct sk_buff *skb, u8 code, int ipstats_mib_noroutes)
{
	struct dst_entry *dst = skb_dst(skb);

	switch (ipstats_mib_noroutes) {
	case IPSTATS_MIB_INNOROUTES:
		/* Punt: on a punt-flagged device the packet goes through
		 * LOCAL_IN to the diverters, without counter or ICMPv6. */
		if (skb->dev->punt)
			return NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_IN, skb, skb->dev, NULL, ip6_punt);
		if (ip6_addr_is_any(&ipv6_hdr(skb)->daddr)) {
			IP6_INC_STATS(dev_net(dst->dev), ip6_dst_idev(dst), IPSTATS_MIB_INADDRERRORS);
			break;
		}
		/* FALLTHROUGH */
	case IPSTATS_MIB_OUTNOROUTES:
		IP6_INC_STATS(dev_net(dst->dev), ip6_dst_idev(dst), ipstats_mib_noroutes);
		break;
	}
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, code, 0);
	kfree_skb(skb);
	return 0;
}

int ip6_pkt_discard(struct sk_buff *skb)
{
	return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_INNOROUTES);
}

int ip6_pkt_discard_out(struct sk_buff *skb)
{
	skb->dev = skb_dst(skb)->dev;
	return ip6_pkt_drop(skb, ICMPV6_NOROUTE, IPSTATS_MIB_OUTNOROUTES);
}

int ip6_pkt_prohibit(struct sk_buff *skb)
{
	return ip6_pkt_drop(skb, ICMPV6_ADM_PROHIBITED, IPSTATS_MIB_INNOROUTES);
}

int ip6_pkt_prohibit_out(struct sk_buff *skb)
{
	skb->dev = skb_dst(skb)->dev;
	return ip6_pkt_drop(skb, ICMPV6_ADM_PROHIBITED, IPSTATS_MIB_OUTNOROUTES);
}

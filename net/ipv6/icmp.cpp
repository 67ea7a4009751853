// ICMPv6 receive.
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/in.h>
#include <net/ipv6.h>
#include <net/ip_dualstack.h>

int icmpv6_rcv(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct inet6_dev *idev = __in6_dev_get(dev);
	struct net *net = dev_net(dev);
	const struct icmp6hdr *hdr;
	int type;

	if (!xfrm6_policy_check(NULL, XFRM_POLICY_IN, skb))
		goto drop_no_count;

	ICMP6_INC_STATS_BH(net, idev, ICMP_MIB_INMSGS);

	/* Perform checksum. */
	if (ip6_l4_checksum(skb, IPPROTO_ICMPV6))
		goto discard_it;

	if (!pskb_may_pull(skb, sizeof(*hdr)))
		goto discard_it;
	__skb_pull(skb, sizeof(*hdr));

	hdr = icmp6_hdr(skb);
	type = hdr->icmp6_type;

	ICMP6MSGIN_INC_STATS_BH(net, type);

	/* The diverters see every message before the type switch. A taken
	 * advertisement or redirect still reaches neighbour discovery. */
	if (inet_dualstack_handler(DS_PROTO_ICMPV6, skb) == 0) {
		if (type == NDISC_NEIGHBOUR_ADVERTISEMENT || type == NDISC_REDIRECT)
			ndisc_rcv(skb);
		kfree_skb(skb);
		return 0;
	}

	switch (type) {
	case ICMPV6_ECHO_REQUEST:
		icmpv6_echo_reply(skb);
		break;

	case ICMPV6_ECHO_REPLY:
		/* we couldn't care less */
		break;

	case ICMPV6_PKT_TOOBIG:
	case ICMPV6_DEST_UNREACH:
	case ICMPV6_TIME_EXCEED:
	case ICMPV6_PARAMPROB:
		icmpv6_notify(skb, type, hdr->icmp6_code, hdr->icmp6_dataun);
		break;

	case NDISC_ROUTER_SOLICITATION:
	case NDISC_ROUTER_ADVERTISEMENT:
	case NDISC_NEIGHBOUR_SOLICITATION:
	case NDISC_NEIGHBOUR_ADVERTISEMENT:
	case NDISC_REDIRECT:
		ndisc_rcv(skb);
		break;

	case ICMPV6_MGM_QUERY:
	case ICMPV6_MGM_REPORT:
	case ICMPV6_MGM_REDUCTION:
		break;

	default:
		/* informational */
		if (type & ICMPV6_INFOMSG_MASK)
			break;
		/* error of unknown type. must pass to upper level */
		icmpv6_notify(skb, type, hdr->icmp6_code, hdr->icmp6_dataun);
	}

	kfree_skb(skb);
	return 0;

discard_it:
	ICMP6_INC_STATS_BH(net, idev, ICMP_MIB_INERRORS);
drop_no_count:
	kfree_skb(skb);
	return 0;
}

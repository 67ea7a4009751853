// ICMPv6 receive, and the errors the kernel sends through the namespace's
// ICMPv6 control socket.
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/err.h>
#include <linux/slab.h>
#include <linux/netdevice.h>
#include <linux/in.h>
#include <linux/ipv6.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/ip.h>
#include <net/sock.h>
#include <net/checksum.h>
#include <net/ip_dualstack.h>
#include <net/vrf_transport.h>

/* Whether skb is an ICMPv6 error (or too short to tell): never answered. */
static bool icmpv6_ineligible(const struct sk_buff *skb)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	const u8 *type = (const u8 *)hdr + sizeof(*hdr);

	if (hdr->nexthdr != IPPROTO_ICMPV6)
		return false;
	if (type + 1 > skb->tail)
		return true;
	return !(*type & ICMPV6_INFOMSG_MASK);
}

/*
 * An ICMPv6 error about skb to its source, quoting as much of it as an
 * error of the minimum MTU holds. It leaves from the offending packet's
 * destination when that is local; in the platform's VRF also when it is
 * not. Nothing answers a multicast destination or a packet not for this
 * host (but for a too-big message), an unspecified or multicast source,
 * or an ICMPv6 error.
 */
void icmp6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct net_device *dev = skb->dev;
	struct net *net;
	struct sock *sk;
	const struct in6_addr *saddr = NULL;
	struct dst_entry *dst;
	struct sk_buff *nskb;
	struct icmp6hdr *ih;
	struct flowi6 fl6;
	unsigned int addr_type, len, room;
	int iif = 0;

	if (!dev)
		return;
	net = dev_net(dev);
	sk = net->ipv6.icmp_sk;
	if (!sk)
		return;
	if ((const unsigned char *)hdr < skb->head || (const unsigned char *)(hdr + 1) > skb->tail)
		return;

	addr_type = ipv6_addr_type(&hdr->daddr);
	if (ipv6_chk_addr(net, &hdr->daddr, dev, 0))
		saddr = &hdr->daddr;
	/* the platform's VRF answers from the destination, local or not */
	if (vrf_transport_id(net) == VRF_TRANSPORT_VRFID)
		saddr = &hdr->daddr;

	if ((addr_type & IPV6_ADDR_MULTICAST) || skb->pkt_type != PACKET_HOST) {
		if (type != ICMPV6_PKT_TOOBIG)
			return;
		saddr = NULL;
	}

	/* the source must name one node */
	addr_type = ipv6_addr_type(&hdr->saddr);
	if (__ipv6_addr_needs_scope_id(addr_type))
		iif = dev->ifindex;
	if (addr_type == IPV6_ADDR_ANY || (addr_type & IPV6_ADDR_MULTICAST))
		return;
	if (icmpv6_ineligible(skb))
		return;

	memset(&fl6, 0, sizeof(fl6));
	fl6.flowi6_proto = IPPROTO_ICMPV6;
	fl6.daddr = hdr->saddr;
	if (saddr)
		fl6.saddr = *saddr;
	fl6.flowi6_oif = iif;
	dst = ip6_route_output_flow(net, &fl6, sk);
	if (IS_ERR(dst))
		return;

	len = skb->tail - (const unsigned char *)hdr;
	room = 1280 - sizeof(struct ipv6hdr) - sizeof(struct icmp6hdr);
	if (len > room)
		len = room;
	nskb = alloc_skb(ETH_HLEN + 2 + sizeof(struct ipv6hdr) + sizeof(*ih) + len, GFP_ATOMIC);
	if (!nskb) {
		ip_rt_put(dst);
		return;
	}
	skb_reserve(nskb, ETH_HLEN + 2 + sizeof(struct ipv6hdr));
	ih = (struct icmp6hdr *)skb_put(nskb, sizeof(*ih));
	skb_reset_transport_header(nskb);
	ih->icmp6_type = type;
	ih->icmp6_code = code;
	ih->icmp6_cksum = 0;
	ih->icmp6_dataun = htonl(info);
	memcpy(skb_put(nskb, len), hdr, len);
	ih->icmp6_cksum = csum_ipv6_magic(&fl6.saddr, &fl6.daddr, sizeof(*ih) + len, IPPROTO_ICMPV6,
					  csum_partial(ih, sizeof(*ih) + len, 0));
	skb_dst_set(nskb, dst);
	ICMP6_INC_STATS(net, __in6_dev_get(dev), ICMP_MIB_OUTMSGS);
	ip6_xmit(sk, nskb, &fl6, 0);
}

void icmpv6_send(struct sk_buff *skb, u8 type, u8 code, __u32 info)
{
	icmp6_send(skb, type, code, info);
}
EXPORT_SYMBOL(icmpv6_send);

/* ---- the namespace's control socket ---- */

static int icmpv6_sk_init(struct net *net)
{
	return inet_ctl_sock_create(&net->ipv6.icmp_sk, PF_INET6, SOCK_RAW, IPPROTO_ICMPV6, net);
}

static void icmpv6_sk_exit(struct net *net)
{
	inet_ctl_sock_destroy(net->ipv6.icmp_sk);
	net->ipv6.icmp_sk = NULL;
}

static struct pernet_operations icmpv6_sk_ops = {
	.init = icmpv6_sk_init,
	.exit = icmpv6_sk_exit,
};

static int icmpv6_ctl_init(void)
{
	return register_pernet_subsys(&icmpv6_sk_ops);
}
fs_initcall(icmpv6_ctl_init);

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

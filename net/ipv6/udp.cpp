// UDP and UDP-Lite over IPv6: datagram receive and ICMPv6 errors.
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/in.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <net/sock.h>
#include <net/ip_dualstack.h>

int __udp6_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
	struct net *net = dev_net(skb->dev);
	const struct ipv6hdr *hdr;
	struct udphdr *uh;
	struct sock *sk;
	u32 ulen;

	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		goto discard;

	hdr = ipv6_hdr(skb);
	uh = udp_hdr(skb);

	ulen = ntohs(uh->len);
	if (ulen > skb->len)
		goto short_packet;

	if (proto == IPPROTO_UDP) {
		/* UDP validates ulen. */
		if (ulen == 0)
			ulen = skb->len;
		if (ulen < sizeof(*uh))
			goto short_packet;
		if (ulen < skb->len)
			pskb_trim(skb, ulen);
		hdr = ipv6_hdr(skb);
		uh = udp_hdr(skb);
	}

	/* Multicast receive code (not offered to the diverters). */
	if (hdr->daddr.s6_addr[0] == 0xff) {
		udp6_multicast_deliver(skb, udptable);
		return 0;
	}

	sk = __udp6_lib_lookup(net, &hdr->saddr, uh->source, &hdr->daddr, uh->dest,
			       skb->dev->ifindex, udptable);
	if (sk) {
		int ret = udp_queue_rcv_skb(sk, skb);

		sock_put(sk);
		return ret > 0 ? ret : 0;
	}

	/* No socket: the diverters may take the datagram. */
	if (inet_dualstack_handler(DS_PROTO_UDP, skb) == 0) {
		kfree_skb(skb);
		return 0;
	}

	if (!xfrm6_policy_check(NULL, XFRM_POLICY_IN, skb))
		goto discard;

	if (uh->check && ip6_l4_checksum(skb, proto))
		goto discard;
	UDP6_INC_STATS_BH(net, UDP_MIB_NOPORTS, proto == IPPROTO_UDPLITE);

	icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);

	kfree_skb(skb);
	return 0;

short_packet:
discard:
	UDP6_INC_STATS_BH(net, UDP_MIB_INERRORS, proto == IPPROTO_UDPLITE);
	kfree_skb(skb);
	return 0;
}

/* An ICMPv6 error about a datagram we sent (data at the quoted header). */
void __udp6_lib_err(struct sk_buff *skb, void *opt, u8 type, u8 code, int offset, __be32 info,
		    struct udp_table *udptable)
{
	const struct ipv6hdr *hdr = (const struct ipv6hdr *)skb->data;
	const struct udphdr *uh = (const struct udphdr *)(skb->data + offset);
	struct net *net = dev_net(skb->dev);
	struct sock *sk;

	sk = __udp6_lib_lookup(net, &hdr->daddr, uh->source, &hdr->saddr, uh->dest,
			       skb->dev->ifindex, udptable);
	if (!sk) {
		if (inet_dualstack_handler(DS_PROTO_PACKET, skb) == 0)
			return;
		ICMP6_INC_STATS_BH(net, __in6_dev_get(skb->dev), ICMP_MIB_INERRORS);
		return;
	}
	sk->sk_err = ECONNREFUSED;
	sock_put(sk);
}

// UDP and UDP-Lite over IPv4: datagram receive and ICMP errors.
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/icmp.h>
#include <linux/in.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/udp.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/ip_dualstack.h>

/*
 * Multicasts and broadcasts go to every socket bound to the port (the
 * stand-in's port table holds one). A datagram that no socket receives is
 * offered to the diverters, whose answer is not used, and freed.
 */
static int __udp4_lib_mcast_deliver(struct net *net, struct sk_buff *skb, struct udphdr *uh,
				    __be32 saddr, __be32 daddr, struct udp_table *udptable)
{
	struct sock *sk = __udp4_lib_lookup(net, saddr, uh->source, daddr, uh->dest,
					    skb->dev->ifindex, udptable);

	if (sk) {
		udp_queue_rcv_skb(sk, skb);
		sock_put(sk);
	} else {
		inet_dualstack_handler(DS_PROTO_UDP, skb);
		kfree_skb(skb);
	}
	return 0;
}

int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
	struct net *net = dev_net(skb->dev);
	struct dst_entry *rt = skb_dst(skb);
	struct udphdr *uh;
	struct sock *sk;
	unsigned short ulen;
	__be32 saddr, daddr;

	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		goto drop;

	uh = udp_hdr(skb);
	ulen = ntohs(uh->len);
	saddr = ip_hdr(skb)->saddr;
	daddr = ip_hdr(skb)->daddr;

	if (ulen > skb->len)
		goto short_packet;

	if (proto == IPPROTO_UDP) {
		if (ulen < sizeof(*uh))
			goto short_packet;
		pskb_trim(skb, ulen);
		uh = udp_hdr(skb);
	}

	if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		return __udp4_lib_mcast_deliver(net, skb, uh, saddr, daddr, udptable);

	sk = __udp4_lib_lookup(net, saddr, uh->source, daddr, uh->dest, skb->dev->ifindex,
			       udptable);
	if (sk) {
		int ret = udp_queue_rcv_skb(sk, skb);

		sock_put(sk);
		if (ret > 0)
			return -ret;
		return 0;
	}

	/* No socket: the diverters may take the datagram (UDP and UDP-Lite
	 * alike, offered as UDP). */
	if (inet_dualstack_handler(DS_PROTO_UDP, skb) == 0) {
		kfree_skb(skb);
		return 0;
	}

	if (!xfrm4_policy_check(NULL, XFRM_POLICY_IN, skb))
		goto drop;

	/* No socket. Drop packet silently, if checksum is wrong */
	if (udp_lib_checksum_complete(skb))
		goto csum_error;

	UDP_INC_STATS_BH(net, UDP_MIB_NOPORTS, proto == IPPROTO_UDPLITE);
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);

	kfree_skb(skb);
	return 0;

short_packet:
csum_error:
	UDP_INC_STATS_BH(net, UDP_MIB_INERRORS, proto == IPPROTO_UDPLITE);
drop:
	kfree_skb(skb);
	return 0;
}

/*
 * An ICMP error about a datagram we sent: the data pointer is at the quoted
 * IP header. The socket learns of the error; without one the ICMP packet
 * is offered to the diverters.
 */
void __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *udptable)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	const struct udphdr *uh = (const struct udphdr *)(skb->data + (iph->ihl << 2));
	const int type = icmp_hdr(skb)->type;
	const int code = icmp_hdr(skb)->code;
	struct net *net = dev_net(skb->dev);
	struct sock *sk;
	int err;

	sk = __udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source,
			       skb->dev->ifindex, udptable);
	if (!sk) {
		if (inet_dualstack_handler(DS_PROTO_PACKET, skb) == 0)
			return;
		ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
		return; /* No socket for error */
	}

	err = 0;
	switch (type) {
	case ICMP_DEST_UNREACH:
		err = code == ICMP_PORT_UNREACH ? ECONNREFUSED : EHOSTUNREACH;
		break;
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		break;
	default:
		break;
	}
	if (err) {
		sk->sk_err = err;
	}
	sock_put(sk);
}

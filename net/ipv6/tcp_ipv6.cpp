// TCP over IPv6: segment receive.
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/in.h>
#include <net/ipv6.h>
#include <net/tcp.h>
#include <net/sock.h>
#include <net/inet_hashtables.h>
#include <net/sk_lookup.h>
#include "../ipv4/tcp_rcv.h"

/*
 * An ICMPv6 error about a segment we sent (data at the quoted header); the
 * lookup takes the error packet's key.
 */
void tcp_v6_err(struct sk_buff *skb, void *opt, u8 type, u8 code, int offset, __be32 info)
{
	const struct ipv6hdr *hdr = (const struct ipv6hdr *)skb->data;
	const struct tcphdr *th = (const struct tcphdr *)(skb->data + offset);
	struct net *net = dev_net(skb->dev);
	struct sk_lookup_key key = sk_lookup_key_of(skb);
	struct sock *sk;

	(void)opt;
	(void)type;
	(void)code;
	(void)info;
	sk = inet6_lookup(net, &tcp_hashinfo, &hdr->daddr, th->dest, &hdr->saddr, th->source,
			  skb->dev->ifindex, &key);
	if (!sk) {
		ICMP6_INC_STATS_BH(net, __in6_dev_get(skb->dev), ICMP_MIB_INERRORS);
		return;
	}
	if (sk->sk_state == TCP_TIME_WAIT) {
		inet_twsk_put(sk);
		return;
	}
	sock_put(sk);
}

int tcp_v6_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	const struct tcphdr *th;
	struct sk_lookup_key key;
	struct sock *sk;
	int ret;

	if (skb->pkt_type != PACKET_HOST)
		goto discard_it;

	TCP_INC_STATS_BH(net, TCP_MIB_INSEGS);

	ret = tcp_rcv_pull_header(skb);
	if (ret == -EINVAL)
		goto bad_packet;
	if (ret)
		goto discard_it;
	th = tcp_hdr(skb);

	key = sk_lookup_key_of(skb);
	sk = __inet6_lookup_skb(skb, th->source, th->dest, &key);
	if (!sk)
		goto no_tcp_socket;

process:
	if (sk->sk_state == TCP_TIME_WAIT)
		goto do_time_wait;

	if (!xfrm6_policy_check(sk, XFRM_POLICY_IN, skb))
		goto discard_and_relse;

	ret = tcp_v6_do_rcv(sk, skb);
	sock_put(sk);
	return ret;

no_tcp_socket:
	/* BGP's segments and those the diverters take get no reset. */
	if (tcp_nosock_taken(skb, th))
		goto discard_it;

	if (!xfrm6_policy_check(NULL, XFRM_POLICY_IN, skb))
		goto discard_it;

	if (skb->len < (unsigned int)(th->doff << 2) || ip6_l4_checksum(skb, IPPROTO_TCP)) {
bad_packet:
		TCP_INC_STATS_BH(net, TCP_MIB_INERRS);
	} else {
		tcp_v6_send_reset(NULL, skb);
	}

discard_it:
	kfree_skb(skb);
	return 0;

discard_and_relse:
	sock_put(sk);
	goto discard_it;

do_time_wait:
	if (!xfrm6_policy_check(NULL, XFRM_POLICY_IN, skb) || skb->len < (unsigned int)(th->doff << 2) ||
	    ip6_l4_checksum(skb, IPPROTO_TCP)) {
		TCP_INC_STATS_BH(net, TCP_MIB_INERRS);
		inet_twsk_put(sk);
		goto discard_it;
	}
	switch (tcp_timewait_state_process(sk, skb, th)) {
	case TCP_TW_SYN: {
		struct sock *sk2 = inet6_lookup_listener(net, &tcp_hashinfo, &ipv6_hdr(skb)->saddr,
							 th->source, &ipv6_hdr(skb)->daddr,
							 ntohs(th->dest), skb->dev->ifindex, &key);
		if (sk2) {
			inet_twsk_deschedule(sk);
			inet_twsk_put(sk);
			sk = sk2;
			goto process;
		}
		/* Fall through to ACK */
	}
		/* fallthrough */
	case TCP_TW_ACK:
		tcp_v4_timewait_ack(sk, skb);
		break;
	case TCP_TW_RST:
		inet_twsk_put(sk);
		goto no_tcp_socket;
	case TCP_TW_SUCCESS:;
	}
	inet_twsk_put(sk);
	goto discard_it;
}

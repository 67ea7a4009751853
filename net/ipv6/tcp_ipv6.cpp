// TCP over IPv6: segment receive.
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/in.h>
#include <net/ipv6.h>
#include <net/tcp.h>
#include <net/sock.h>
#include "../ipv4/tcp_rcv.h"

int tcp_v6_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	const struct tcphdr *th;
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

	sk = __inet6_lookup_skb(skb, th->source, th->dest);
	if (!sk)
		goto no_tcp_socket;

	if (sk->sk_state == TCP_TIME_WAIT)
		goto do_time_wait;

	/* Full IPv6 sockets do not exist in this stack. */
	sock_put(sk);
	goto discard_it;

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

do_time_wait:
	if (!xfrm6_policy_check(NULL, XFRM_POLICY_IN, skb) || skb->len < (unsigned int)(th->doff << 2) ||
	    ip6_l4_checksum(skb, IPPROTO_TCP)) {
		TCP_INC_STATS_BH(net, TCP_MIB_INERRS);
		inet_twsk_put(sk);
		goto discard_it;
	}
	switch (tcp_timewait_state_process(sk, skb, th)) {
	case TCP_TW_SYN:
		/* No IPv6 listener to take over: answer as for ACK. */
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

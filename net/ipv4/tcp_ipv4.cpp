// TCP over IPv4: segment receive, and the resets and ACKs sent outside a
// socket's own send path through the namespace's control socket.
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/string.h>
#include <net/checksum.h>
#include <net/net_namespace.h>
#include <linux/netdevice.h>
#include <linux/in.h>
#include <net/ip.h>
#include <net/tcp.h>
#include <net/sock.h>
#include <net/icmp.h>
#include <net/inet_hashtables.h>
#include <net/sk_lookup.h>
#include "tcp_rcv.h"

/*
 * An ICMP error about a segment we sent: the data pointer is at the quoted
 * IP header. The lookup takes no key: a listener serving an instance is
 * not found here.
 */
void tcp_v4_err(struct sk_buff *icmp_skb, u32 info)
{
	const struct iphdr *iph = (const struct iphdr *)icmp_skb->data;
	const struct tcphdr *th = (const struct tcphdr *)(icmp_skb->data + (iph->ihl << 2));
	struct net *net = dev_net(icmp_skb->dev);
	struct sock *sk;

	(void)info;
	if (icmp_skb->len < (unsigned int)(iph->ihl << 2) + 8) {
		ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
		return;
	}

	sk = __inet_lookup(net, &tcp_hashinfo, iph->daddr, th->dest, iph->saddr, th->source,
			   icmp_skb->dev->ifindex, NULL);
	if (!sk) {
		ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
		return;
	}
	if (sk->sk_state == TCP_TIME_WAIT) {
		inet_twsk_put(sk);
		return;
	}
	/* A listener has nothing to learn from the error. */
	sock_put(sk);
}

int tcp_v4_rcv(struct sk_buff *skb)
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
	sk = __inet_lookup_skb(skb, th->source, th->dest, &key);
	if (!sk)
		goto no_tcp_socket;

process:
	if (sk->sk_state == TCP_TIME_WAIT)
		goto do_time_wait;

	if (!xfrm4_policy_check(sk, XFRM_POLICY_IN, skb))
		goto discard_and_relse;

	ret = tcp_v4_do_rcv(sk, skb);
	sock_put(sk);
	return ret;

no_tcp_socket:
	/* BGP's segments and those the diverters take get no reset. */
	if (tcp_nosock_taken(skb, th))
		goto discard_it;

	if (!xfrm4_policy_check(NULL, XFRM_POLICY_IN, skb))
		goto discard_it;

	if (skb->len < (unsigned int)(th->doff << 2) || tcp_checksum_complete(skb)) {
bad_packet:
		TCP_INC_STATS_BH(net, TCP_MIB_INERRS);
	} else {
		tcp_v4_send_reset(NULL, skb);
	}

discard_it:
	kfree_skb(skb);
	return 0;

discard_and_relse:
	sock_put(sk);
	goto discard_it;

do_time_wait:
	if (!xfrm4_policy_check(NULL, XFRM_POLICY_IN, skb)) {
		inet_twsk_put(sk);
		goto discard_it;
	}

	if (skb->len < (unsigned int)(th->doff << 2) || tcp_checksum_complete(skb)) {
		TCP_INC_STATS_BH(net, TCP_MIB_INERRS);
		inet_twsk_put(sk);
		goto discard_it;
	}
	switch (tcp_timewait_state_process(sk, skb, th)) {
	case TCP_TW_SYN: {
		struct sock *sk2 = __inet_lookup_listener(net, &tcp_hashinfo, ip_hdr(skb)->saddr,
							  th->source, ip_hdr(skb)->daddr,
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

/*
 * A reset in answer to a segment without a socket (or from one that
 * refuses it), sent through the namespace's control socket; it carries the
 * segment's tag and head bytes (ip_send_unicast_reply marks it).
 */
void tcp_v4_send_reset(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	struct tcphdr rep;
	struct ip_reply_arg arg;
	struct net *net;

	/* Never send a reset in response to a reset. */
	if (th->rst)
		return;

	memset(&rep, 0, sizeof(rep));
	rep.dest = th->source;
	rep.source = th->dest;
	rep.doff = sizeof(struct tcphdr) / 4;
	rep.rst = 1;
	if (th->ack) {
		rep.seq = th->ack_seq;
	} else {
		rep.ack = 1;
		rep.ack_seq = htonl(ntohl(th->seq) + th->syn + th->fin + skb->len - (th->doff << 2));
	}

	memset(&arg, 0, sizeof(arg));
	arg.iov[0].iov_base = &rep;
	arg.iov[0].iov_len = sizeof(rep);
	arg.csum = csum_tcpudp_nofold(ip_hdr(skb)->daddr, ip_hdr(skb)->saddr, sizeof(rep), IPPROTO_TCP, 0);
	arg.csumoffset = offsetof(struct tcphdr, check) / 2;
	arg.flags = (sk && inet_sk(sk)->transparent) ? IP_REPLY_ARG_NOSRCCHECK : 0;
	if (sk)
		arg.bound_dev_if = sk->sk_bound_dev_if;

	net = dev_net(skb_dst(skb) ? skb_dst(skb)->dev : skb->dev);
	ip_send_unicast_reply(net, skb, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, &arg, sizeof(rep));

	TCP_INC_STATS_BH(net, TCP_MIB_OUTRSTS);
}

/* An ACK outside a socket's own send path (TIME_WAIT and half-open
 * connections), marked like the resets. */
static void tcp_v4_send_ack(struct sk_buff *skb, u32 seq, u32 ack, u32 win, int oif, u8 tos)
{
	const struct tcphdr *th = tcp_hdr(skb);
	struct tcphdr rep;
	struct ip_reply_arg arg;
	struct net *net = dev_net(skb_dst(skb) ? skb_dst(skb)->dev : skb->dev);

	memset(&rep, 0, sizeof(rep));
	memset(&arg, 0, sizeof(arg));
	rep.dest = th->source;
	rep.source = th->dest;
	rep.doff = sizeof(struct tcphdr) / 4;
	rep.seq = htonl(seq);
	rep.ack_seq = htonl(ack);
	rep.ack = 1;
	rep.window = htons(win);

	arg.iov[0].iov_base = &rep;
	arg.iov[0].iov_len = sizeof(rep);
	arg.csum = csum_tcpudp_nofold(ip_hdr(skb)->daddr, ip_hdr(skb)->saddr, sizeof(rep), IPPROTO_TCP, 0);
	arg.csumoffset = offsetof(struct tcphdr, check) / 2;
	arg.bound_dev_if = oif;
	arg.tos = tos;
	ip_send_unicast_reply(net, skb, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, &arg, sizeof(rep));

}

/* The ACK of a TIME_WAIT entry. The entries keep no sequence state here:
 * the ACK takes the segment's acknowledgement as its sequence and
 * acknowledges all of the segment. */
void tcp_v4_timewait_ack(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);

	tcp_v4_send_ack(skb, th->ack ? ntohl(th->ack_seq) : 0, TCP_SKB_CB(skb)->end_seq, 0,
			sk->sk_bound_dev_if, 0);
}

/* ---- the namespace's control socket ---- */

static int tcp_sk_init(struct net *net)
{
	return inet_ctl_sock_create(&net->ipv4.tcp_sk, PF_INET, SOCK_RAW, IPPROTO_TCP, net);
}

static void tcp_sk_exit(struct net *net)
{
	inet_ctl_sock_destroy(net->ipv4.tcp_sk);
	net->ipv4.tcp_sk = NULL;
}

static struct pernet_operations tcp_sk_ops = {
	.init = tcp_sk_init,
	.exit = tcp_sk_exit,
};

static int tcp_v4_ctl_init(void)
{
	return register_pernet_subsys(&tcp_sk_ops);
}
fs_initcall(tcp_v4_ctl_init);

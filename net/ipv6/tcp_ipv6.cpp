// TCP over IPv6: segment receive, and the resets and ACKs sent outside a
// socket's own send path.
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/slab.h>
#include <linux/err.h>
#include <linux/string.h>
#include <net/ip.h>
#include <net/ip6_route.h>
#include <net/checksum.h>
#include <net/l3_pkt_info.h>
#include <net/net_namespace.h>
#include <linux/netdevice.h>
#include <linux/in.h>
#include <net/ipv6.h>
#include <net/tcp.h>
#include <net/sock.h>
#include <net/inet_hashtables.h>
#include <net/sk_lookup.h>
#include "../ipv4/tcp_rcv.h"

static void tcp_v6_timewait_ack(struct sock *sk, struct sk_buff *skb);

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
		tcp_v6_timewait_ack(sk, skb);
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
 * A reset or ACK in answer to a received segment, outside a socket's own
 * send path: built here, marked with the segment's tag and head bytes
 * (valid even when the segment had no block), and sent by ip6_xmit
 * through the namespace's control socket.
 */
static void tcp_v6_send_response(struct sk_buff *skb, u32 seq, u32 ack, u32 win, int rst, int oif)
{
	const struct tcphdr *th = tcp_hdr(skb);
	struct net *net = dev_net(skb_dst(skb) ? skb_dst(skb)->dev : skb->dev);
	struct sock *ctl_sk = net->ipv6.tcp_sk;
	unsigned int tot_len = sizeof(struct tcphdr);
	struct sk_buff *buff;
	struct tcphdr *t1;
	struct flowi6 fl6;
	struct dst_entry *dst;

	if (!ctl_sk)
		return;
	buff = alloc_skb((ETH_HLEN + 2 + 40) + sizeof(struct ipv6hdr) + tot_len, GFP_ATOMIC);
	if (buff == NULL)
		return;
	/* The reply carries the received segment's tag and head bytes. */
	memset(&buff->l3, 0, sizeof(buff->l3));
	buff->l3.l3_flags = L3_INFO_VALID;
	buff->l3.l3_info.tag = skb->l3.l3_info.tag;
	memcpy(buff->l3.l3_info.head, skb->l3.l3_info.head, sizeof(buff->l3.l3_info.head));

	skb_reserve(buff, (ETH_HLEN + 2 + 40) + sizeof(struct ipv6hdr));
	t1 = (struct tcphdr *)skb_put(buff, tot_len);
	skb_reset_transport_header(buff);
	memset(t1, 0, sizeof(*t1));
	t1->dest = th->source;
	t1->source = th->dest;
	t1->doff = tot_len / 4;
	t1->seq = htonl(seq);
	t1->ack_seq = htonl(ack);
	t1->ack = !rst || !th->ack;
	t1->rst = rst;
	t1->window = htons(win);

	memset(&fl6, 0, sizeof(fl6));
	fl6.daddr = ipv6_hdr(skb)->saddr;
	fl6.saddr = ipv6_hdr(skb)->daddr;
	fl6.flowi6_proto = IPPROTO_TCP;
	fl6.flowi6_oif = oif;
	fl6.fl6_dport = t1->dest;
	fl6.fl6_sport = t1->source;
	t1->check = csum_ipv6_magic(&fl6.saddr, &fl6.daddr, tot_len, IPPROTO_TCP, csum_partial(t1, tot_len, 0));

	dst = ip6_route_output_flow(net, &fl6, ctl_sk);
	if (IS_ERR(dst)) {
		kfree_skb(buff);
		return;
	}
	skb_dst_set(buff, dst);
	ip6_xmit(ctl_sk, buff, &fl6, 0);
	if (rst)
		TCP_INC_STATS_BH(net, TCP_MIB_OUTRSTS);
}

void tcp_v6_send_reset(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);
	u32 seq = 0, ack_seq = 0;

	if (th->rst)
		return;
	if (th->ack)
		seq = ntohl(th->ack_seq);
	else
		ack_seq = ntohl(th->seq) + th->syn + th->fin + skb->len - (th->doff << 2);
	tcp_v6_send_response(skb, seq, ack_seq, 0, 1, sk ? sk->sk_bound_dev_if : 0);
}

/* The ACK of a TIME_WAIT entry (no sequence state kept: the segment's
 * acknowledgement is its sequence). */
static void tcp_v6_timewait_ack(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);

	tcp_v6_send_response(skb, th->ack ? ntohl(th->ack_seq) : 0, TCP_SKB_CB(skb)->end_seq, 0, 0,
			     sk->sk_bound_dev_if);
}

/* ---- the namespace's control socket ---- */

static int tcpv6_net_init(struct net *net)
{
	return inet_ctl_sock_create(&net->ipv6.tcp_sk, PF_INET6, SOCK_RAW, IPPROTO_TCP, net);
}

static void tcpv6_net_exit(struct net *net)
{
	inet_ctl_sock_destroy(net->ipv6.tcp_sk);
	net->ipv6.tcp_sk = NULL;
}

static struct pernet_operations tcpv6_net_ops = {
	.init = tcpv6_net_init,
	.exit = tcpv6_net_exit,
};

static int tcpv6_ctl_init(void)
{
	return register_pernet_subsys(&tcpv6_net_ops);
}
fs_initcall(tcpv6_ctl_init);

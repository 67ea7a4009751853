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
#include <net/route.h>
#include <net/request_sock.h>
#include <net/inet_connection_sock.h>
#include <linux/err.h>
#include <linux/export.h>
#include <linux/module.h>
#include <net/vrf_transport.h>
#include <net/tcp_l3.h>
#include <linux/icmp.h>
#include <linux/bitops.h>
#include "tcp_rcv.h"

/*
 * A smaller path MTU an ICMP error reported for the connection (its
 * mtu_info). Outside the transport VRF the route learns it and the MSS
 * follows the route; in the VRF the route is left alone (the platform
 * pushes its MTUs itself), no soft error is noted and the reported MTU is
 * taken as it is. A connection that may fragment keeps its MSS; one whose
 * MSS was for a larger MTU sends again what no longer fits.
 */
void tcp_v4_mtu_reduced(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct dst_entry *dst;
	u32 mtu = tcp_sk(sk)->mtu_info;

	if (sk_in_transport_vrf(sk)) {
		if (inet->pmtudisc != IP_PMTUDISC_DONT && inet_csk(sk)->icsk_pmtu_cookie > mtu) {
			tcp_sync_mss(sk, mtu);
			tcp_simple_retransmit(sk);
		}
		return;
	}

	dst = inet_csk_update_pmtu(sk, mtu);
	if (!dst)
		return;

	/* Something is about to be wrong: remember a soft error in case the
	 * connection cannot recover. */
	if (mtu < dst_mtu(dst) && (inet->pmtudisc == IP_PMTUDISC_DO ||
				   (inet->pmtudisc == IP_PMTUDISC_WANT && !dst_metric_locked(dst, RTAX_MTU))))
		sk->sk_err_soft = EMSGSIZE;

	mtu = dst_mtu(dst);

	if (inet->pmtudisc != IP_PMTUDISC_DONT && inet_csk(sk)->icsk_pmtu_cookie > mtu) {
		tcp_sync_mss(sk, mtu);
		/* The old segment was dropped: send again at once (the fast
		 * path-MTU discovery). */
		tcp_simple_retransmit(sk);
	}
}
EXPORT_SYMBOL(tcp_v4_mtu_reduced);

/*
 * An ICMP error about a segment we sent: the data pointer is at the quoted
 * IP header. The lookup takes no key: a listener serving an instance is
 * not found here. Fragmentation needed shrinks the connection's MSS, at
 * once or, while the process owns the socket, when it releases it.
 */
void tcp_v4_err(struct sk_buff *icmp_skb, u32 info)
{
	const struct iphdr *iph = (const struct iphdr *)icmp_skb->data;
	const struct tcphdr *th = (const struct tcphdr *)(icmp_skb->data + (iph->ihl << 2));
	const int type = icmp_hdr(icmp_skb)->type;
	const int code = icmp_hdr(icmp_skb)->code;
	struct net *net = dev_net(icmp_skb->dev);
	struct tcp_sock *tp;
	struct sock *sk;
	u32 seq;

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

	bh_lock_sock(sk);
	if (sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_LISTEN)
		goto out;
	if (iph->ttl < inet_sk(sk)->min_ttl)
		goto out;
	tp = tcp_sk(sk);
	seq = ntohl(th->seq);
	/* only errors about what is in flight */
	if (before(seq, tp->snd_una) || after(seq, tp->snd_nxt))
		goto out;

	if (type == ICMP_DEST_UNREACH && code == ICMP_FRAG_NEEDED) {
		tp->mtu_info = info;
		if (!sock_owned_by_user(sk))
			tcp_v4_mtu_reduced(sk);
		else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &tp->tsq_flags))
			sock_hold(sk);
	}
out:
	bh_unlock_sock(sk);
	tcp_xmit_flush(sk);
	sock_put(sk);
}

int tcp_v4_rcv(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	/* the receiving device's VRF, taken at entry */
	bool keep_dev = vrf_transport_id(net) == VRF_TRANSPORT_VRFID;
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

	/* The socket's segments have no device, except in the transport VRF,
	 * where they keep the receiving one: it holds no reference, and
	 * nothing in the kernel reads it. */
	if (!keep_dev)
		skb->dev = NULL;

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
	/* In the transport VRF a reset may leave from a source that is not
	 * local. */
	if (vrf_transport_id(net) == VRF_TRANSPORT_VRFID)
		arg.flags = IP_REPLY_ARG_NOSRCCHECK;
	ip_send_unicast_reply(net, skb, ip_hdr(skb)->saddr, ip_hdr(skb)->daddr, &arg, sizeof(rep));

	TCP_INC_STATS_BH(net, TCP_MIB_OUTRSTS);
}

/* An ACK outside a socket's own send path (TIME_WAIT and half-open
 * connections), marked like the resets. */
static void tcp_v4_send_ack(struct sk_buff *skb, u32 seq, u32 ack, u32 win, int oif, int reply_flags,
			    u8 tos)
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
	arg.flags = reply_flags;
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
			sk->sk_bound_dev_if, 0, 0);
}

/* The ACK of a half-open connection, for a segment outside its window. */
static void tcp_v4_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	tcp_v4_send_ack(skb, tcp_rsk(req)->snt_isn + 1, tcp_rsk(req)->rcv_isn + 1, req->rcv_wnd,
			sk->sk_bound_dev_if, inet_rsk(req)->no_srccheck ? IP_REPLY_ARG_NOSRCCHECK : 0,
			ip_hdr(skb)->tos);
}

/* ---- the passive open ---- */

void __tcp_v4_send_check(struct sk_buff *skb, __be32 saddr, __be32 daddr)
{
	struct tcphdr *th = tcp_hdr(skb);

	th->check = 0;
	th->check = csum_tcpudp_magic(saddr, daddr, skb->len, IPPROTO_TCP, csum_partial(th, skb->len, 0));
}

void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb)
{
	const struct inet_sock *inet = inet_sk(sk);

	__tcp_v4_send_check(skb, inet->inet_saddr, inet->inet_daddr);
}

/* The route of a request's SYN-ACK (and of its child): from the local
 * address the SYN was sent to, back to the peer. */
static struct dst_entry *inet_csk_route_req(struct sock *sk, struct flowi4 *fl4, const struct request_sock *req)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	struct dst_entry *rt;

	memset(fl4, 0, sizeof(*fl4));
	fl4->flowi4_oif = sk->sk_bound_dev_if;
	fl4->flowi4_mark = sk->sk_mark;
	fl4->flowi4_tos = inet_sk(sk)->tos;
	fl4->flowi4_proto = IPPROTO_TCP;
	fl4->flowi4_flags = ireq->no_srccheck ? FLOWI_FLAG_ANYSRC : 0;
	fl4->daddr = ireq->rmt_addr;
	fl4->saddr = ireq->loc_addr;
	fl4->fl4_sport = ireq->loc_port;
	fl4->fl4_dport = ireq->rmt_port;
	rt = ip_route_output_flow(sock_net(sk), fl4, sk);
	if (IS_ERR(rt))
		return NULL;
	return rt;
}

/* A request's SYN-ACK with its checksum, over the request's route; NULL
 * without route or memory. */
static struct sk_buff *tcp_v4_build_synack(struct sock *sk, struct request_sock *req)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	struct dst_entry *dst;
	struct flowi4 fl4;
	struct sk_buff *skb;

	dst = inet_csk_route_req(sk, &fl4, req);
	if (!dst)
		return NULL;
	skb = tcp_make_synack(sk, dst, req, NULL);
	if (skb)
		__tcp_v4_send_check(skb, ireq->loc_addr, ireq->rmt_addr);
	return skb;
}

static int tcp_v4_rtx_synack(struct sock *sk, struct request_sock *req)
{
	const struct inet_request_sock *ireq = inet_rsk(req);
	struct sk_buff *skb = tcp_v4_build_synack(sk, req);

	if (!skb)
		return -ENETUNREACH;
	return ip_build_and_send_pkt(skb, sk, ireq->loc_addr, ireq->rmt_addr, NULL);
}

const struct request_sock_ops tcp_request_sock_ops = {
	.family = PF_INET,
	.obj_size = sizeof(struct tcp_request_sock),
	.rtx_syn_ack = tcp_v4_rtx_synack,
	.send_ack = tcp_v4_reqsk_send_ack,
	.send_reset = tcp_v4_send_reset,
	.destructor = NULL,
};

/*
 * A SYN on a listener: a request from the SYN's options and ports, its
 * SYN-ACK, and the request on the listener's SYN queue. The request takes
 * the SYN's layer-3 tag and head bytes, whatever the packet's flag says
 * (zeros when it had no block). Always 0: a SYN that is not taken is
 * dropped.
 */
int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_options_received tmp_opt;
	struct request_sock *req;
	struct inet_request_sock *ireq;
	struct sk_buff *synack;
	__be32 saddr = ip_hdr(skb)->saddr;
	__be32 daddr = ip_hdr(skb)->daddr;

	/* Never answer SYNs sent to broadcast or multicast. */
	if (skb_dst(skb) && (skb_dst(skb)->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)))
		goto drop;

	/* No SYN cookies here: a full SYN queue drops the SYN, and so does a
	 * full accept queue. */
	if (inet_csk_reqsk_queue_is_full(sk) || sk_acceptq_is_full(sk))
		goto drop;

	req = reqsk_alloc(&tcp_request_sock_ops);
	if (!req)
		goto drop;

	memset(&tmp_opt, 0, sizeof(tmp_opt));
	tmp_opt.mss_clamp = TCP_MSS_DEFAULT;
	tmp_opt.user_mss = tcp_sk(sk)->user_mss;
	tcp_parse_options(skb, &tmp_opt, 0);
	tmp_opt.tstamp_ok = tmp_opt.saw_tstamp;
	tcp_openreq_init(req, &tmp_opt, skb);

	/* The SYN's tag and head bytes. */
	req->l3_tag = skb->l3.l3_info.tag;
	memcpy(req->l3_head, skb->l3.l3_info.head, sizeof(req->l3_head));

	ireq = inet_rsk(req);
	ireq->loc_addr = daddr;
	ireq->rmt_addr = saddr;
	ireq->no_srccheck = inet_sk(sk)->transparent;
	ireq->iif = skb->skb_iif;
	tcp_rsk(req)->snt_isn = tcp_v4_init_sequence(skb);

	/* The SYN-ACK is built first and sent once the request is queued:
	 * over the loopback device the peer's ACK arrives during the send. */
	synack = tcp_v4_build_synack(sk, req);
	if (!synack)
		goto drop_and_free;
	if (!inet_csk_reqsk_queue_hash_add(sk, req, TCP_TIMEOUT_INIT)) {
		kfree_skb(synack);
		goto drop_and_free;
	}
	ip_build_and_send_pkt(synack, sk, daddr, saddr, NULL);
	return 0;

drop_and_free:
	reqsk_free(req);
drop:
	return 0;
}

/*
 * The child of a request whose third ACK arrived: made from the listener
 * (its record and the request's fields), given the request's addresses,
 * its MSS from the route, the listener's port, and hashed. NULL when the
 * accept queue is full, there is no route or no memory.
 */
struct sock *tcp_v4_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst)
{
	struct inet_request_sock *ireq;
	struct inet_sock *newinet;
	struct tcp_sock *newtp;
	struct sock *newsk;
	struct flowi4 fl4;

	if (sk_acceptq_is_full(sk))
		goto exit_overflow;

	newsk = tcp_create_openreq_child(sk, req, skb);
	if (!newsk)
		goto exit_nonewsk;

	newtp = tcp_sk(newsk);
	newinet = inet_sk(newsk);
	ireq = inet_rsk(req);
	newinet->inet_daddr = ireq->rmt_addr;
	newinet->inet_rcv_saddr = ireq->loc_addr;
	newinet->inet_saddr = ireq->loc_addr;
	newinet->mc_index = skb->skb_iif;
	newinet->mc_ttl = ip_hdr(skb)->ttl;
	inet_csk(newsk)->icsk_ext_hdr_len = 0;
	newinet->inet_id = (u16)(newtp->write_seq ^ jiffies);

	if (!dst) {
		dst = inet_csk_route_req(newsk, &fl4, req);
		if (!dst)
			goto put_and_exit;
	}

	__sk_dst_set(newsk, dst);
	tcp_mtup_init(newsk);
	/* The MSS starts from the listener's layer-3 block MTU (valid and in
	 * 512..9000, else 1400), not the route's: in every namespace. The
	 * child's own block was just marked valid; the listener's decides. */
	tcp_sync_mss(newsk, tcp_l3_block_mtu(sk));
	newtp->advmss = dst_metric_advmss(dst);
	if (tcp_sk(sk)->user_mss && tcp_sk(sk)->user_mss < newtp->advmss)
		newtp->advmss = tcp_sk(sk)->user_mss;

	if (__inet_inherit_port(sk, newsk) < 0)
		goto put_and_exit;
	inet_hash(newsk);
	return newsk;

exit_overflow:
exit_nonewsk:
	if (dst)
		ip_rt_put(dst);
	return NULL;
put_and_exit:
	sock_put(newsk);
	return NULL;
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

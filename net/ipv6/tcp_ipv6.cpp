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
#include <net/request_sock.h>
#include <net/inet_connection_sock.h>
#include <net/route.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/if_ether.h>
#include <net/vrf_transport.h>
#include <net/tcp_l3.h>
#include <net/inet6_connection_sock.h>
#include <linux/icmpv6.h>
#include <linux/bitops.h>
#include "../ipv4/tcp_rcv.h"

static void tcp_v6_timewait_ack(struct sock *sk, struct sk_buff *skb);

/*
 * A smaller path MTU an ICMPv6 error reported (mtu_info): nothing for a
 * listener or a closed socket; outside the transport VRF the route learns
 * it and the MSS follows the route, in the VRF the route is left alone and
 * the reported MTU is taken as it is. An MSS for a larger MTU shrinks and
 * what no longer fits is sent again.
 */
void tcp_v6_mtu_reduced(struct sock *sk)
{
	struct dst_entry *dst;
	u32 mtu = tcp_sk(sk)->mtu_info;

	if (sk->sk_state == TCP_LISTEN || sk->sk_state == TCP_CLOSE)
		return;

	if (sk_in_transport_vrf(sk)) {
		if (mtu < inet_csk(sk)->icsk_pmtu_cookie) {
			tcp_sync_mss(sk, mtu);
			tcp_simple_retransmit(sk);
		}
		return;
	}

	dst = inet6_csk_update_pmtu(sk, mtu);
	if (!dst)
		return;

	if (inet_csk(sk)->icsk_pmtu_cookie > dst_mtu(dst)) {
		tcp_sync_mss(sk, dst_mtu(dst));
		tcp_simple_retransmit(sk);
	}
}
EXPORT_SYMBOL(tcp_v6_mtu_reduced);

/*
 * An ICMPv6 error about a segment we sent (data at the quoted header); the
 * lookup takes the error packet's key. Packet too big shrinks the
 * connection's MSS, at once or, while the process owns the socket, when it
 * releases it.
 */
void tcp_v6_err(struct sk_buff *skb, void *opt, u8 type, u8 code, int offset, __be32 info)
{
	const struct ipv6hdr *hdr = (const struct ipv6hdr *)skb->data;
	const struct tcphdr *th = (const struct tcphdr *)(skb->data + offset);
	struct net *net = dev_net(skb->dev);
	struct sk_lookup_key key = sk_lookup_key_of(skb);
	struct tcp_sock *tp;
	struct sock *sk;
	u32 seq;

	(void)opt;
	(void)code;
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

	bh_lock_sock(sk);
	if (sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_LISTEN)
		goto out;
	tp = tcp_sk(sk);
	seq = ntohl(th->seq);
	/* only errors about what is in flight */
	if (before(seq, tp->snd_una) || after(seq, tp->snd_nxt))
		goto out;

	if (type == ICMPV6_PKT_TOOBIG) {
		tp->mtu_info = ntohl(info);
		if (!sock_owned_by_user(sk))
			tcp_v6_mtu_reduced(sk);
		else if (!test_and_set_bit(TCP_MTU_REDUCED_DEFERRED, &tp->tsq_flags))
			sock_hold(sk);
	}
out:
	bh_unlock_sock(sk);
	tcp_xmit_flush(sk);
	sock_put(sk);
}

int tcp_v6_rcv(struct sk_buff *skb)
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
	sk = __inet6_lookup_skb(skb, th->source, th->dest, &key);
	if (!sk)
		goto no_tcp_socket;

process:
	if (sk->sk_state == TCP_TIME_WAIT)
		goto do_time_wait;

	if (!xfrm6_policy_check(sk, XFRM_POLICY_IN, skb))
		goto discard_and_relse;

	/* The socket's segments have no device, except in the transport VRF,
	 * where they keep the receiving one: it holds no reference, and
	 * nothing in the kernel reads it. */
	if (!keep_dev)
		skb->dev = NULL;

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

/* The ACK of a half-open connection, for a segment outside its window. */
static void tcp_v6_reqsk_send_ack(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	tcp_v6_send_response(skb, tcp_rsk(req)->snt_isn + 1, tcp_rsk(req)->rcv_isn + 1, req->rcv_wnd, 0,
			     sk->sk_bound_dev_if);
}

/* ---- the passive open ---- */

static void __tcp_v6_send_check(struct sk_buff *skb, const struct in6_addr *saddr,
				const struct in6_addr *daddr)
{
	struct tcphdr *th = tcp_hdr(skb);

	th->check = 0;
	th->check = csum_ipv6_magic(saddr, daddr, skb->len, IPPROTO_TCP, csum_partial(th, skb->len, 0));
}

void tcp_v6_send_check(struct sock *sk, struct sk_buff *skb)
{
	const struct ipv6_pinfo *np = inet6_sk(sk);

	__tcp_v6_send_check(skb, &np->saddr, &np->daddr);
}

static struct dst_entry *inet6_csk_route_req(struct sock *sk, struct flowi6 *fl6,
					     const struct request_sock *req)
{
	const struct inet6_request_sock *treq = inet6_rsk(req);
	struct dst_entry *dst;

	memset(fl6, 0, sizeof(*fl6));
	fl6->flowi6_proto = IPPROTO_TCP;
	fl6->daddr = treq->rmt_addr;
	fl6->saddr = treq->loc_addr;
	fl6->flowi6_oif = treq->iif;
	fl6->flowi6_mark = sk->sk_mark;
	fl6->fl6_dport = inet_rsk(req)->rmt_port;
	fl6->fl6_sport = inet_rsk(req)->loc_port;
	dst = ip6_route_output_flow(sock_net(sk), fl6, sk);
	if (IS_ERR(dst))
		return NULL;
	return dst;
}

/* A request's SYN-ACK with its checksum over the request's route, fl6
 * its flow; NULL without route or memory. */
static struct sk_buff *tcp_v6_build_synack(struct sock *sk, struct flowi6 *fl6, struct request_sock *req)
{
	struct inet6_request_sock *treq = inet6_rsk(req);
	struct dst_entry *dst;
	struct sk_buff *skb;

	dst = inet6_csk_route_req(sk, fl6, req);
	if (!dst)
		return NULL;
	skb = tcp_make_synack(sk, dst, req, NULL);
	if (skb) {
		__tcp_v6_send_check(skb, &treq->loc_addr, &treq->rmt_addr);
		fl6->daddr = treq->rmt_addr;
	}
	return skb;
}

static int tcp_v6_rtx_synack(struct sock *sk, struct request_sock *req)
{
	struct flowi6 fl6;
	struct sk_buff *skb = tcp_v6_build_synack(sk, &fl6, req);

	if (!skb)
		return -ENETUNREACH;
	return ip6_xmit(sk, skb, &fl6, inet6_sk(sk)->tclass);
}

const struct request_sock_ops tcp6_request_sock_ops = {
	.family = AF_INET6,
	.obj_size = sizeof(struct tcp6_request_sock),
	.rtx_syn_ack = tcp_v6_rtx_synack,
	.send_ack = tcp_v6_reqsk_send_ack,
	.send_reset = tcp_v6_send_reset,
	.destructor = NULL,
};

/*
 * A SYN on an IPv6 listener (an IPv4 one: the mapped open of IPv4). The
 * request takes the SYN's layer-3 tag and head bytes whatever the
 * packet's flag says.
 */
int tcp_v6_conn_request(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_options_received tmp_opt;
	struct inet6_request_sock *treq;
	struct request_sock *req;
	struct sk_buff *synack;
	struct flowi6 fl6;

	if (skb->protocol == htons(ETH_P_IP))
		return tcp_v4_conn_request(sk, skb);

	/* unicast destinations only */
	if (ipv6_hdr(skb)->daddr.s6_addr[0] == 0xff)
		goto drop;

	if (inet_csk_reqsk_queue_is_full(sk) || sk_acceptq_is_full(sk))
		goto drop;

	req = reqsk_alloc(&tcp6_request_sock_ops);
	if (req == NULL)
		goto drop;

	memset(&tmp_opt, 0, sizeof(tmp_opt));
	tmp_opt.mss_clamp = 1280 - sizeof(struct tcphdr) - sizeof(struct ipv6hdr);
	tmp_opt.user_mss = tcp_sk(sk)->user_mss;
	tcp_parse_options(skb, &tmp_opt, 0);
	tmp_opt.tstamp_ok = tmp_opt.saw_tstamp;
	tcp_openreq_init(req, &tmp_opt, skb);

	/* The SYN's tag and head bytes. */
	req->l3_tag = skb->l3.l3_info.tag;
	memcpy(req->l3_head, skb->l3.l3_info.head, sizeof(req->l3_head));

	treq = inet6_rsk(req);
	treq->rmt_addr = ipv6_hdr(skb)->saddr;
	treq->loc_addr = ipv6_hdr(skb)->daddr;
	treq->iif = sk->sk_bound_dev_if;
	/* a link-local peer is reached through the device it came from */
	if (!sk->sk_bound_dev_if && (ipv6_addr_type(&treq->rmt_addr) & IPV6_ADDR_LINKLOCAL))
		treq->iif = IP6CB(skb)->iif;
	tcp_rsk(req)->snt_isn = tcp_v6_init_sequence(skb);

	/* The SYN-ACK is built first and sent once the request is queued:
	 * over the loopback device the peer's ACK arrives during the send. */
	synack = tcp_v6_build_synack(sk, &fl6, req);
	if (!synack)
		goto drop_and_free;
	if (!inet_csk_reqsk_queue_hash_add(sk, req, TCP_TIMEOUT_INIT)) {
		kfree_skb(synack);
		goto drop_and_free;
	}
	ip6_xmit(sk, synack, &fl6, inet6_sk(sk)->tclass);
	return 0;

drop_and_free:
	reqsk_free(req);
drop:
	return 0;
}

/* The operations of an IPv6 child of an IPv4 peer. */
static const struct inet_connection_sock_af_ops ipv6_mapped = {
	.setsockopt = ipv6_setsockopt,
	.getsockopt = ipv6_getsockopt,
	.net_header_len = sizeof(struct iphdr),
	.sockaddr_len = sizeof(struct sockaddr_in6),
	.conn_request = tcp_v6_conn_request,
	.syn_recv_sock = tcp_v6_syn_recv_sock,
	.send_check = tcp_v4_send_check,
	.queue_xmit = ip_queue_xmit,
};

/* The operations an IPv6 socket takes for an IPv4 peer (connect). */
const struct inet_connection_sock_af_ops *tcp_v6_mapped_ops(void)
{
	return &ipv6_mapped;
}

/*
 * The child of an IPv6 listener's request: an IPv6 connection, or for an
 * IPv4 peer the IPv4 child made IPv6 with mapped addresses.
 */
struct sock *tcp_v6_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst)
{
	struct inet6_request_sock *treq;
	struct ipv6_pinfo *newnp;
	struct inet_sock *newinet;
	struct tcp_sock *newtp;
	struct sock *newsk;
	struct flowi6 fl6;

	if (skb->protocol == htons(ETH_P_IP)) {
		newsk = tcp_v4_syn_recv_sock(sk, skb, req, dst);
		if (newsk == NULL)
			return NULL;
		newinet = inet_sk(newsk);
		newnp = inet6_sk(newsk);
		ipv6_addr_set_v4mapped(newinet->inet_daddr, &newnp->daddr);
		ipv6_addr_set_v4mapped(newinet->inet_saddr, &newnp->saddr);
		newnp->rcv_saddr = newnp->saddr;
		inet_csk(newsk)->icsk_af_ops = &ipv6_mapped;
		newnp->mcast_oif = skb->skb_iif;
		newnp->mcast_hops = ip_hdr(skb)->ttl;
		/* The IPv4 child computed its MSS for IPv6 headers: again for
		 * IPv4's; in the transport VRF from the listener's block MTU
		 * rather than the path-MTU cookie. */
		if (vrf_transport_id(sock_net(sk)) == VRF_TRANSPORT_VRFID)
			tcp_sync_mss(newsk, tcp_l3_block_mtu(sk));
		else
			tcp_sync_mss(newsk, inet_csk(newsk)->icsk_pmtu_cookie);
		return newsk;
	}

	treq = inet6_rsk(req);
	if (sk_acceptq_is_full(sk))
		goto out_overflow;
	if (!dst) {
		dst = inet6_csk_route_req(sk, &fl6, req);
		if (!dst)
			goto out;
	}

	newsk = tcp_create_openreq_child(sk, req, skb);
	if (newsk == NULL)
		goto out_nonewsk;

	newtp = tcp_sk(newsk);
	newinet = inet_sk(newsk);
	newnp = inet6_sk(newsk);
	newnp->daddr = treq->rmt_addr;
	newnp->saddr = treq->loc_addr;
	newnp->rcv_saddr = treq->loc_addr;
	newsk->sk_bound_dev_if = treq->iif;
	newinet->inet_daddr = newinet->inet_saddr = newinet->inet_rcv_saddr = LOOPBACK4_IPV6;
	newnp->mcast_oif = IP6CB(skb)->iif;
	newnp->mcast_hops = ipv6_hdr(skb)->hop_limit;
	inet_csk(newsk)->icsk_ext_hdr_len = 0;

	__sk_dst_set(newsk, dst);
	tcp_mtup_init(newsk);
	/* In the transport VRF the MSS starts from the listener's layer-3
	 * block MTU (valid and in 512..9000, else 1400) instead of the
	 * route's. */
	if (vrf_transport_id(sock_net(sk)) == VRF_TRANSPORT_VRFID)
		tcp_sync_mss(newsk, tcp_l3_block_mtu(sk));
	else
		tcp_sync_mss(newsk, dst_mtu(dst));
	newtp->advmss = dst_metric_advmss(dst);
	if (tcp_sk(sk)->user_mss && tcp_sk(sk)->user_mss < newtp->advmss)
		newtp->advmss = tcp_sk(sk)->user_mss;

	if (__inet_inherit_port(sk, newsk) < 0) {
		sock_put(newsk);
		return NULL;
	}
	inet_hash(newsk);
	return newsk;

out_overflow:
out_nonewsk:
	if (dst)
		ip_rt_put(dst);
out:
	return NULL;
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

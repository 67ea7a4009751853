// TCP output: the SYN-ACK of a half-open connection.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/skbuff.h>
#include <linux/tcp.h>
#include <net/dst.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/tcp.h>
#include <net/request_sock.h>
#include <net/l3_pkt_info.h>
#include <net/inet_connection_sock.h>
#include <net/vrf_transport.h>
#include <net/tcp_l3.h>

static bool req_has_l3(const struct request_sock *req)
{
	static const u8 zero[sizeof(req->l3_head)] = {};

	return req->l3_tag || memcmp(req->l3_head, zero, sizeof(zero));
}

/*
 * The initial window a SYN-ACK offers: ten segments (fewer, at least two,
 * for segments above 1460 bytes), within half the receive buffer and the
 * unscaled 16 bits.
 */
static void tcp_select_initial_window(const struct sock *sk, int mss, u32 *rcv_wnd, u32 *window_clamp)
{
	u32 space = sk->sk_rcvbuf / 2;
	u32 init_cwnd = 10;

	if (mss > 1460)
		init_cwnd = max_t(u32, (1460 * 10) / mss, 2);
	if (mss > 0)
		space = space / mss * mss;
	*rcv_wnd = min_t(u32, space, init_cwnd * mss);
	if (*rcv_wnd > 65535)
		*rcv_wnd = 65535;
	*window_clamp = 65535;
}

/*
 * The SYN-ACK of req over dst (whose reference it takes): a TCP header
 * with the MSS option, the request's sequence numbers and window; the
 * caller adds the checksum and the IP header. Its layer-3 record is
 * cleared, then marked with the SYN's tag and head bytes when either is
 * set; every retransmission is built here the same way.
 */
struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst, struct request_sock *req, void *foc)
{
	struct inet_request_sock *ireq = inet_rsk(req);
	struct tcp_sock *tp = tcp_sk(sk);
	struct tcphdr *th;
	struct sk_buff *skb;
	int tcp_header_size = sizeof(struct tcphdr) + TCPOLEN_MSS;
	unsigned char *opt;
	int mss;

	(void)foc;
	skb = alloc_skb(MAX_TCP_HEADER + 15, GFP_ATOMIC);
	if (unlikely(!skb)) {
		ip_rt_put(dst);
		return NULL;
	}
	/* The SYN's tag and head bytes go out on the SYN-ACK when it had any. */
	skb->l3.l3_flags &= ~L3_INFO_VALID;
	if (req_has_l3(req)) {
		memset(&skb->l3, 0, sizeof(skb->l3));
		skb->l3.l3_flags = L3_INFO_VALID;
		skb->l3.l3_info.tag = req->l3_tag;
		memcpy(skb->l3.l3_info.head, req->l3_head, sizeof(req->l3_head));
	}

	/* Reserve space for headers. */
	skb_reserve(skb, MAX_TCP_HEADER);
	skb_dst_set(skb, dst);

	mss = dst_metric_advmss(dst);
	if (tp->user_mss && tp->user_mss < mss)
		mss = tp->user_mss;
	if (req->rcv_wnd == 0)
		tcp_select_initial_window(sk, mss, &req->rcv_wnd, &req->window_clamp);

	skb_push(skb, tcp_header_size);
	skb_reset_transport_header(skb);
	th = tcp_hdr(skb);
	memset(th, 0, sizeof(struct tcphdr));
	th->syn = 1;
	th->ack = 1;
	th->source = ireq->loc_port;
	th->dest = ireq->rmt_port;
	TCP_SKB_CB(skb)->seq = tcp_rsk(req)->snt_isn;
	TCP_SKB_CB(skb)->end_seq = tcp_rsk(req)->snt_isn + 1;
	TCP_SKB_CB(skb)->tcp_flags = 0x12;
	th->seq = htonl(TCP_SKB_CB(skb)->seq);
	th->ack_seq = htonl(tcp_rsk(req)->rcv_isn + 1);
	/* The window in SYN and SYN-ACK segments is never scaled. */
	th->window = htons(min_t(u32, req->rcv_wnd, 65535U));
	opt = (unsigned char *)(th + 1);
	opt[0] = TCPOPT_MSS;
	opt[1] = TCPOLEN_MSS;
	opt[2] = (unsigned char)(mss >> 8);
	opt[3] = (unsigned char)mss;
	th->doff = tcp_header_size >> 2;
	return skb;
}
EXPORT_SYMBOL(tcp_make_synack);

/* The option bytes a segment of the connection carries now. */
static unsigned int tcp_established_options(const struct sock *sk)
{
	return tcp_sk(sk)->rx_opt.tstamp_ok ? TCPOLEN_TSTAMP_ALIGNED : 0;
}

/*
 * The MSS of the connection's next segment. Outside the transport VRF a
 * route MTU that differs from the one the MSS was computed for (the path
 * MTU cookie) computes it again; in the VRF the route's MTU is not
 * consulted (the platform sets the MTU itself). Either way the MSS is
 * adjusted for the options in use.
 */
unsigned int tcp_current_mss(struct sock *sk)
{
	const struct tcp_sock *tp = tcp_sk(sk);
	const struct dst_entry *dst = __sk_dst_get(sk);
	u32 mss_now = tp->mss_cache;
	unsigned int header_len;

	if (dst && !sk_in_transport_vrf(sk)) {
		u32 mtu = dst_mtu(dst);

		if (mtu != inet_csk(sk)->icsk_pmtu_cookie)
			mss_now = tcp_sync_mss(sk, mtu);
	}

	header_len = tcp_established_options(sk) + sizeof(struct tcphdr);
	/* The cached MSS counts the options of the connection's header
	 * length; segments with other options differ by that much. */
	if (header_len != tp->tcp_header_len) {
		int delta = (int)header_len - tp->tcp_header_len;

		mss_now -= delta;
	}
	return mss_now;
}
EXPORT_SYMBOL(tcp_current_mss);

/*
 * The active open's set-up before the SYN: header length with the
 * timestamp option we offer, the MSS clamp, path-MTU probing, then the
 * MSS from the socket's layer-3 block MTU (valid and in 512..9000, else
 * 1400) in place of the route's MTU, in every namespace; the announced
 * MSS and the windows.
 */
void tcp_connect_init(struct sock *sk)
{
	const struct dst_entry *dst = __sk_dst_get(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	u32 rcv_wnd, clamp;

	tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
	if (tp->user_mss)
		tp->rx_opt.mss_clamp = tp->user_mss;
	tp->max_window = 0;
	tcp_mtup_init(sk);
	tcp_sync_mss(sk, tcp_l3_block_mtu(sk));

	tp->advmss = dst ? dst_metric_advmss(dst) : TCP_MSS_DEFAULT;
	if (tp->user_mss && tp->user_mss < tp->advmss)
		tp->advmss = tp->user_mss;
	tcp_select_initial_window(sk, tp->advmss, &rcv_wnd, &clamp);
	tp->rcv_wnd = rcv_wnd;
	tp->window_clamp = clamp;
	tp->snd_wnd = 0;
	tp->snd_una = tp->write_seq;
	tp->snd_nxt = tp->write_seq;
	tp->rcv_nxt = 0;
	inet_csk(sk)->icsk_rto = TCP_TIMEOUT_INIT;
	inet_csk(sk)->icsk_retransmits = 0;
}
EXPORT_SYMBOL(tcp_connect_init);

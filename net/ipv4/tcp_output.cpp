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

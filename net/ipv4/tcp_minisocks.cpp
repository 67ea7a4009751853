// TCP half-open connections: the segments a request gets before its
// child exists, and the child itself.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/string.h>
#include <linux/gfp.h>
#include <linux/jiffies.h>
#include <linux/slab.h>
#include <linux/skbuff.h>
#include <linux/tcp.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_connection_sock.h>
#include <net/request_sock.h>
#include <net/tcp.h>
#include <net/l3_pkt_info.h>

/* Whether a segment falls in the window [s_win, e_win). */
static bool tcp_in_window(u32 seq, u32 end_seq, u32 s_win, u32 e_win)
{
	if (seq == s_win)
		return true;
	if (after(end_seq, s_win) && before(seq, e_win))
		return true;
	return seq == e_win && seq == end_seq;
}

/*
 * Gives req back to the listener's SYN queue before an answer built from a
 * copy of it goes out: over the loopback device the peer's reply arrives
 * while the answer is still being sent, and must find the request.
 */
static struct request_sock *tcp_req_return(struct sock *sk, struct request_sock *req, bool *keep)
{
	struct request_sock *copy = (struct request_sock *)kmemdup(req, req->rsk_ops->obj_size, GFP_ATOMIC);

	*keep = false;
	if (!inet_csk_reqsk_queue_return(sk, req)) {
		reqsk_free(req);
		kfree(copy);
		return NULL;
	}
	return copy;
}

/*
 * A segment for the half-open connection req, which the caller took off
 * the listener's SYN queue. The third ACK makes the child and queues it
 * for accept (the caller gets a reference of its own on it); a
 * retransmitted SYN gets the SYN-ACK again; a segment outside the window
 * gets the request's ACK; an ACK of the wrong sequence is answered with a
 * reset by the listener (returned); an RST or a new SYN ends the request.
 * *keep tells the caller to give the request back to the SYN queue.
 */
struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req, bool *keep)
{
	const struct tcphdr *th = tcp_hdr(skb);
	u32 rcv_nxt = tcp_rsk(req)->rcv_isn + 1;
	struct sock *child;

	*keep = true;

	/* A retransmitted SYN: the SYN-ACK again. */
	if (TCP_SKB_CB(skb)->seq == tcp_rsk(req)->rcv_isn && th->syn && !th->ack && !th->rst) {
		struct request_sock *copy;

		req->num_retrans++;
		req->expires = jiffies + min_t(unsigned long, (unsigned long)TCP_TIMEOUT_INIT << req->num_timeout,
					       TCP_RTO_MAX);
		copy = tcp_req_return(sk, req, keep);
		if (copy) {
			copy->rsk_ops->rtx_syn_ack(sk, copy);
			kfree(copy);
		}
		return NULL;
	}

	/* Only our SYN-ACK may be acknowledged. */
	if (th->ack && TCP_SKB_CB(skb)->ack_seq != tcp_rsk(req)->snt_isn + 1)
		return sk;

	if (!tcp_in_window(TCP_SKB_CB(skb)->seq, TCP_SKB_CB(skb)->end_seq, rcv_nxt, rcv_nxt + req->rcv_wnd)) {
		/* Out of window: the request's ACK, and drop. */
		if (!th->rst) {
			struct request_sock *copy = tcp_req_return(sk, req, keep);

			if (copy) {
				copy->rsk_ops->send_ack(sk, skb, copy);
				kfree(copy);
			}
		}
		return NULL;
	}

	if (th->rst || th->syn)
		goto embryonic_reset;

	if (!th->ack)
		return NULL;

	child = inet_csk(sk)->icsk_af_ops->syn_recv_sock(sk, skb, req, NULL);
	if (child == NULL) {
		/* The accept queue is full: the request stays, and the peer's
		 * next ACK tries again. */
		inet_rsk(req)->acked = 1;
		return NULL;
	}
	*keep = false;
	sock_hold(child);
	if (!inet_csk_reqsk_queue_add(sk, req, child)) {
		/* the listener closed meanwhile */
		sock_put(child);
		inet_csk_destroy_child(child);
		reqsk_free(req);
		return NULL;
	}
	return child;

embryonic_reset:
	if (!th->rst)
		req->rsk_ops->send_reset(sk, skb);
	*keep = false;
	reqsk_free(req);
	return NULL;
}

/*
 * The child of a listener for req: the listener copied whole (its layer-3
 * record and receive switches too), then the connection's own state from
 * the request. Its block takes the SYN's head bytes and tag and counts as
 * set, also when the SYN had none: the listener's MTU, n, extra bytes,
 * instance id and mask stay.
 */
struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req, struct sk_buff *skb)
{
	struct sock *newsk = inet_csk_clone_lock(sk, req, GFP_ATOMIC);

	if (newsk != NULL) {
		const struct tcp_request_sock *treq = tcp_rsk(req);
		struct inet_sock *newinet = inet_sk(newsk);
		struct tcp_sock *newtp = tcp_sk(newsk);

		memcpy(newinet->l3.l3_info.head, req->l3_head, sizeof(req->l3_head));
		newinet->l3.l3_info.tag = req->l3_tag;
		newinet->l3.l3_flags |= L3_INFO_VALID;

		newtp->rcv_nxt = treq->rcv_isn + 1;
		newtp->snd_una = newtp->snd_nxt = newtp->write_seq = treq->snt_isn + 1;
		newtp->rcv_wnd = req->rcv_wnd;
		newtp->window_clamp = req->window_clamp;
		/* Our SYN-ACK announced only the MSS: no timestamps, window
		 * scaling or SACK on this connection. */
		newtp->rx_opt.tstamp_ok = 0;
		newtp->rx_opt.sack_ok = 0;
		newtp->rx_opt.wscale_ok = 0;
		newtp->rx_opt.snd_wscale = 0;
		newtp->rx_opt.rcv_wscale = 0;
		newtp->snd_wnd = ntohs(tcp_hdr(skb)->window);
		newtp->max_window = newtp->snd_wnd;
		newtp->tcp_header_len = sizeof(struct tcphdr);
		newtp->rx_opt.mss_clamp = req->mss;
		newtp->total_retrans = req->num_retrans;
		newtp->mss_cache = TCP_MSS_DEFAULT;
	}
	return newsk;
}
EXPORT_SYMBOL(tcp_create_openreq_child);

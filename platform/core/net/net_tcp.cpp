// TCP connections of the stand-in's network core: a listener's queues
// (SYN queue of request socks with the SYN-ACK retransmission timer, the
// accept queue and accept itself), the child socket made from a listener,
// segment dispatch to listeners and connections, option parsing, initial
// sequence numbers. The changed functions of the passive open (request
// set-up, SYN-ACK, third ACK, child creation) are the image's (net/).
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/fcntl.h>
#include <linux/jiffies.h>
#include <linux/timer.h>
#include <linux/wait.h>
#include <linux/rcupdate.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/tcp.h>
#include <linux/net.h>
#include <linux/if_ether.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/request_sock.h>
#include <net/ipv6.h>
#include <net/tcp.h>
#include <net/ip.h>

#include "net_internal.h"

/* ---- the listener's queues ---- */

static void reqsk_timer(unsigned long data);

void inet_csk_queue_init(struct sock *sk)
{
	struct request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;

	memset(q, 0, sizeof(*q));
	spin_lock_init(&q->lock);
	setup_timer(&q->timer, reqsk_timer, (unsigned long)sk);
	init_waitqueue_head(&q->wait);
}

static void reqsk_timer_arm(struct request_sock_queue *q, unsigned long when)
{
	if (!timer_pending(&q->timer) || time_before(when, q->timer.expires))
		mod_timer(&q->timer, when);
}

/* Puts req at the head of the listener's SYN queue, its timer armed for
 * req->expires; false once the queue is stopped. */
static bool reqsk_queue_push(struct sock *sk, struct request_sock *req)
{
	struct request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;

	spin_lock_bh(&q->lock);
	if (q->stopped) {
		spin_unlock_bh(&q->lock);
		return false;
	}
	req->dl_next = q->syn_head;
	q->syn_head = req;
	q->qlen++;
	reqsk_timer_arm(q, req->expires);
	spin_unlock_bh(&q->lock);
	return true;
}

bool inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout)
{
	req->expires = jiffies + timeout;
	req->num_retrans = 0;
	req->num_timeout = 0;
	req->sk = NULL;
	return reqsk_queue_push(sk, req);
}

bool inet_csk_reqsk_queue_return(struct sock *sk, struct request_sock *req)
{
	return reqsk_queue_push(sk, req);
}

template <typename Match>
static struct request_sock *claim_req(struct sock *sk, Match match)
{
	struct request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;
	struct request_sock **pp, *req;

	spin_lock_bh(&q->lock);
	for (pp = &q->syn_head; (req = *pp) != NULL; pp = &req->dl_next)
		if (match(req)) {
			*pp = req->dl_next;
			req->dl_next = NULL;
			q->qlen--;
			break;
		}
	spin_unlock_bh(&q->lock);
	return req;
}

struct request_sock *inet_csk_claim_req(struct sock *sk, __be16 rport, __be32 raddr, __be32 laddr)
{
	return claim_req(sk, [=](const struct request_sock *req) {
		const struct inet_request_sock *ireq = inet_rsk(req);
		return req->rsk_ops->family == AF_INET && ireq->rmt_port == rport && ireq->rmt_addr == raddr &&
		       ireq->loc_addr == laddr;
	});
}

struct request_sock *inet6_csk_claim_req(struct sock *sk, __be16 rport, const struct in6_addr *raddr,
					 const struct in6_addr *laddr)
{
	return claim_req(sk, [=](const struct request_sock *req) {
		return req->rsk_ops->family == AF_INET6 && inet_rsk(req)->rmt_port == rport &&
		       ipv6_addr_equal(&inet6_rsk(req)->rmt_addr, raddr) &&
		       ipv6_addr_equal(&inet6_rsk(req)->loc_addr, laddr);
	});
}

bool inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child)
{
	struct request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;

	req->sk = child;
	req->dl_next = NULL;
	spin_lock_bh(&q->lock);
	if (q->stopped) {
		spin_unlock_bh(&q->lock);
		return false;
	}
	if (q->accept_tail)
		q->accept_tail->dl_next = req;
	else
		WRITE_ONCE(q->accept_head, req);
	q->accept_tail = req;
	q->accept_qlen++;
	spin_unlock_bh(&q->lock);
	wake_up_interruptible(&q->wait);
	return true;
}

bool inet_csk_reqsk_queue_is_full(const struct sock *sk)
{
	const struct request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;

	/* the upstream bound of a listener's SYN queue: its backlog, at least 8 */
	return READ_ONCE(q->qlen) >= max_t(int, sk->sk_max_ack_backlog, 8);
}

bool sk_acceptq_is_full(const struct sock *sk)
{
	return READ_ONCE(inet_csk(sk)->icsk_accept_queue.accept_qlen) > sk->sk_max_ack_backlog;
}

/*
 * The SYN-ACK timer of a listener: requests whose time has come get their
 * SYN-ACK again (built from a copy, sent once the queue's lock is
 * dropped: a SYN-ACK looped back may reach this listener again), and the
 * interval doubles; after the last retry a request is dropped.
 */
static void reqsk_timer(unsigned long data)
{
	struct sock *sk = (struct sock *)data;
	struct request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;
	struct request_sock **pp, *req, *resend = NULL, *dead = NULL;
	unsigned long now = jiffies, next = 0;
	bool pending = false;

	spin_lock(&q->lock);
	for (pp = &q->syn_head; (req = *pp) != NULL;) {
		if (time_after_eq(now, req->expires)) {
			if (req->num_timeout >= TCP_SYNACK_RETRIES) {
				*pp = req->dl_next;
				q->qlen--;
				req->dl_next = dead;
				dead = req;
				continue;
			}
			req->num_timeout++;
			req->expires = now + min_t(unsigned long, (unsigned long)TCP_TIMEOUT_INIT << req->num_timeout,
						   TCP_RTO_MAX);
			struct request_sock *copy = (struct request_sock *)kmemdup(req, req->rsk_ops->obj_size,
										   GFP_ATOMIC);
			if (copy) {
				req->num_retrans++;
				copy->dl_next = resend;
				resend = copy;
			}
		}
		if (!pending || time_before(req->expires, next))
			next = req->expires;
		pending = true;
		pp = &req->dl_next;
	}
	if (pending && !q->stopped)
		mod_timer(&q->timer, next);
	spin_unlock(&q->lock);

	while ((req = resend) != NULL) {
		resend = req->dl_next;
		req->rsk_ops->rtx_syn_ack(sk, req);
		kfree(req);
	}
	while ((req = dead) != NULL) {
		dead = req->dl_next;
		reqsk_free(req);
	}
}

/* A child that never reached a process, from any context: off the tables
 * now, freed after a grace period (lookups may be walking past it). */
static void child_free_rcu(struct rcu_head *head)
{
	struct sock *sk = container_of(head, struct sock, sk_rcu);

	sock_put(sk);
}

void inet_csk_destroy_child(struct sock *child)
{
	del_timer(&inet_csk(child)->icsk_retransmit_timer);
	skb_queue_purge(&tcp_sk(child)->out_queue);
	if (child->sk_prot->unhash)
		child->sk_prot->unhash(child);
	child->sk_state = TCP_CLOSE;
	sock_set_flag(child, SOCK_DEAD);
	call_rcu(&child->sk_rcu, child_free_rcu);
}

void inet_csk_listen_stop(struct sock *sk)
{
	struct request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;
	struct request_sock *syn, *acc, *req;

	spin_lock_bh(&q->lock);
	q->stopped = true;
	syn = q->syn_head;
	acc = q->accept_head;
	q->syn_head = NULL;
	WRITE_ONCE(q->accept_head, NULL);
	q->accept_tail = NULL;
	q->qlen = 0;
	q->accept_qlen = 0;
	spin_unlock_bh(&q->lock);
	del_timer_sync(&q->timer);
	wake_up_interruptible_all(&q->wait);

	while ((req = syn) != NULL) {
		syn = req->dl_next;
		reqsk_free(req);
	}
	/* Children nobody accepted: off the tables, then freed once no lookup
	 * can still be walking past them. */
	for (req = acc; req; req = req->dl_next) {
		struct sock *child = req->sk;

		tcp_conn_destroy(child);
		if (child->sk_prot->unhash)
			child->sk_prot->unhash(child);
		child->sk_state = TCP_CLOSE;
		sock_set_flag(child, SOCK_DEAD);
	}
	if (acc)
		synchronize_rcu();
	while ((req = acc) != NULL) {
		acc = req->dl_next;
		sock_put(req->sk);
		reqsk_free(req);
	}
}

struct sock *inet_csk_accept(struct sock *sk, int flags, int *err)
{
	struct request_sock_queue *q = &inet_csk(sk)->icsk_accept_queue;
	struct request_sock *req;
	struct sock *newsk;

	lock_sock(sk);
	for (;;) {
		if (sk->sk_state != TCP_LISTEN) {
			*err = -EINVAL;
			goto out_err;
		}
		spin_lock_bh(&q->lock);
		req = q->accept_head;
		if (req) {
			WRITE_ONCE(q->accept_head, req->dl_next);
			if (!req->dl_next)
				q->accept_tail = NULL;
			q->accept_qlen--;
		}
		spin_unlock_bh(&q->lock);
		if (req)
			break;
		if (flags & O_NONBLOCK) {
			*err = -EAGAIN;
			goto out_err;
		}
		release_sock(sk);
		int ret = wait_event_interruptible(q->wait, READ_ONCE(q->accept_head) != NULL ||
								    READ_ONCE(q->stopped));
		lock_sock(sk);
		if (ret) {
			*err = ret;
			goto out_err;
		}
	}
	release_sock(sk);
	newsk = req->sk;
	reqsk_free(req);
	return newsk;
out_err:
	release_sock(sk);
	return NULL;
}

/* ---- the child ---- */

struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, gfp_t priority)
{
	struct sock *newsk = sk_clone_lock(sk, priority);

	if (newsk != NULL) {
		struct inet_connection_sock *newicsk = inet_csk(newsk);
		struct inet_sock *newinet = inet_sk(newsk);

		newsk->sk_state = TCP_SYN_RECV;
		newicsk->icsk_bind_hash = NULL;
		newinet->inet_dport = inet_rsk(req)->rmt_port;
		newinet->inet_num = ntohs(inet_rsk(req)->loc_port);
		newinet->inet_sport = inet_rsk(req)->loc_port;
		/* An IPv6 sock's own IPv6 part (the copy still points at the
		 * listener's). */
		if (newsk->sk_family == AF_INET6)
			newinet->pinet6 = (struct ipv6_pinfo *)((char *)newsk + newsk->sk_prot->obj_size -
								sizeof(struct ipv6_pinfo));
		inet_csk_queue_init(newsk);
		tcp_conn_init(newsk);
	}
	return newsk;
}

/* ---- a TCP socket's own parts ---- */

/* A TCP socket's close: a listener's queues go with it. */
void tcp_destroy_sock(struct sock *sk)
{
	if (sk->sk_state == TCP_LISTEN)
		inet_csk_listen_stop(sk);
	else
		tcp_conn_destroy(sk);
}

void tcp_mtup_init(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	int base_mss = 512;

	/* probing is off (the platform's default); its search range still
	 * spans the clamp's MTU down to the base MSS's */
	icsk->icsk_mtup.enabled = 0;
	icsk->icsk_mtup.search_high = tp->rx_opt.mss_clamp + sizeof(struct tcphdr) +
				      icsk->icsk_af_ops->net_header_len;
	icsk->icsk_mtup.search_low = base_mss + sizeof(struct tcphdr) + icsk->icsk_af_ops->net_header_len;
}

void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx, int estab)
{
	const struct tcphdr *th = tcp_hdr(skb);
	const unsigned char *ptr = (const unsigned char *)(th + 1);
	int length = (th->doff * 4) - sizeof(struct tcphdr);

	opt_rx->saw_tstamp = 0;
	while (length > 0) {
		int opcode = *ptr++;
		int opsize;

		switch (opcode) {
		case TCPOPT_EOL:
			return;
		case TCPOPT_NOP:
			length--;
			continue;
		default:
			if (length < 2)
				return;
			opsize = *ptr++;
			if (opsize < 2 || opsize > length)
				return;
			switch (opcode) {
			case TCPOPT_MSS:
				if (opsize == TCPOLEN_MSS && th->syn && !estab) {
					u16 in_mss = (u16)(ptr[0] << 8 | ptr[1]);

					if (in_mss) {
						if (opt_rx->user_mss && opt_rx->user_mss < in_mss)
							in_mss = opt_rx->user_mss;
						opt_rx->mss_clamp = in_mss;
					}
				}
				break;
			case TCPOPT_WINDOW:
				if (opsize == 3 && th->syn && !estab) {
					opt_rx->wscale_ok = 1;
					opt_rx->snd_wscale = min_t(u8, ptr[0], 14);
				}
				break;
			case TCPOPT_SACK_PERM:
				if (opsize == 2 && th->syn && !estab)
					opt_rx->sack_ok = 1;
				break;
			case TCPOPT_TIMESTAMP:
				if (opsize == TCPOLEN_TIMESTAMP) {
					opt_rx->saw_tstamp = 1;
					opt_rx->rcv_tsval = (u32)ptr[0] << 24 | ptr[1] << 16 | ptr[2] << 8 | ptr[3];
					opt_rx->rcv_tsecr = (u32)ptr[4] << 24 | ptr[5] << 16 | ptr[6] << 8 | ptr[7];
				}
				break;
			}
			ptr += opsize - 2;
			length -= opsize;
		}
	}
}

void tcp_openreq_init(struct request_sock *req, const struct tcp_options_received *rx_opt, struct sk_buff *skb)
{
	struct inet_request_sock *ireq = inet_rsk(req);

	req->rcv_wnd = 0;
	req->window_clamp = 0;
	tcp_rsk(req)->rcv_isn = TCP_SKB_CB(skb)->seq;
	req->mss = rx_opt->mss_clamp;
	ireq->tstamp_ok = rx_opt->tstamp_ok;
	ireq->sack_ok = rx_opt->sack_ok;
	ireq->snd_wscale = rx_opt->snd_wscale;
	ireq->wscale_ok = rx_opt->wscale_ok;
	ireq->acked = 0;
	ireq->ecn_ok = 0;
	ireq->no_srccheck = 0;
	ireq->rmt_port = tcp_hdr(skb)->source;
	ireq->loc_port = tcp_hdr(skb)->dest;
}

/* Initial sequence numbers: a mix of the four-tuple and the clock (not
 * secret here, but different for every connection and every tick). */
u32 tcp_v4_init_sequence(const struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);

	return inet_hash_word((u32)iph->daddr ^ inet_hash_word((u32)iph->saddr, (u32)th->dest << 16 | th->source),
			      0x5eed) + (u32)jiffies * 1024u;
}

u32 tcp_v6_init_sequence(const struct sk_buff *skb)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	const struct tcphdr *th = tcp_hdr(skb);

	return inet_hash_word(inet6_addr_fold(&hdr->daddr) ^ inet_hash_word(inet6_addr_fold(&hdr->saddr),
									   (u32)th->dest << 16 | th->source),
			      0x5eed) + (u32)jiffies * 1024u;
}

/* ---- segments to a socket ---- */

/* A listener's own answer to a segment: an ACK gets a reset, a SYN opens a
 * request, the rest is dropped. */
int tcp_rcv_listen(struct sock *sk, struct sk_buff *skb)
{
	const struct tcphdr *th = tcp_hdr(skb);

	if (th->ack)
		return 1;
	if (th->rst)
		return 0;
	if (th->syn) {
		if (th->fin)
			return 0;
		inet_csk(sk)->icsk_af_ops->conn_request(sk, skb);
	}
	return 0;
}

/* Data in order goes on the receive queue; anything else is dropped. */
static void tcp_queue_data(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcphdr *th = tcp_hdr(skb);
	unsigned int hdr = th->doff * 4;

	if (skb->len > hdr && TCP_SKB_CB(skb)->seq == tp->rcv_nxt) {
		tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
		skb_dst_drop(skb);
		__skb_pull(skb, hdr);
		sock_queue_rcv_skb(sk, skb);
		wake_up_interruptible_all(&inet_csk(sk)->icsk_accept_queue.wait);
		return;
	}
	kfree_skb(skb);
}

void tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb)
{
	(void)parent;
	bh_lock_sock(child);
	child->sk_state = TCP_ESTABLISHED;
	tcp_sk(child)->snd_una = TCP_SKB_CB(skb)->ack_seq;
	tcp_sk(child)->snd_wnd = ntohs(tcp_hdr(skb)->window);
	tcp_queue_data(child, skb);
	bh_unlock_sock(child);
}

static struct sock *tcp_hnd_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req)
{
	bool keep = false;
	struct sock *nsk;

	if (!req)
		return sk;
	nsk = tcp_check_req(sk, skb, req, &keep);
	if (keep && !inet_csk_reqsk_queue_return(sk, req))
		reqsk_free(req);
	return nsk;
}

static int tcp_do_rcv(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
		      void (*send_reset)(struct sock *sk, struct sk_buff *skb))
{
	if (sk->sk_state == TCP_LISTEN) {
		struct sock *nsk = tcp_hnd_req(sk, skb, req);

		if (!nsk)
			goto discard;
		if (nsk != sk) {
			tcp_child_process(sk, nsk, skb);
			sock_put(nsk);
			return 0;
		}
		if (tcp_rcv_listen(sk, skb))
			send_reset(sk, skb);
		goto discard;
	}
	{
		int reset;

		bh_lock_sock(sk);
		reset = tcp_rcv_state_process(sk, skb);
		bh_unlock_sock(sk);
		tcp_xmit_flush(sk);
		if (reset)
			send_reset(sk, skb);
		else
			return 0;
	}
discard:
	kfree_skb(skb);
	return 0;
}

int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct request_sock *req = NULL;

	if (sk->sk_state == TCP_LISTEN)
		req = inet_csk_claim_req(sk, tcp_hdr(skb)->source, iph->saddr, iph->daddr);
	return tcp_do_rcv(sk, skb, req, tcp_v4_send_reset);
}

int tcp_v6_do_rcv(struct sock *sk, struct sk_buff *skb)
{
	const struct ipv6hdr *hdr;
	struct request_sock *req = NULL;

	/* an IPv4 segment to an IPv6 listener: a mapped connection */
	if (skb->protocol == htons(ETH_P_IP))
		return tcp_v4_do_rcv(sk, skb);
	hdr = ipv6_hdr(skb);
	if (sk->sk_state == TCP_LISTEN)
		req = inet6_csk_claim_req(sk, tcp_hdr(skb)->source, &hdr->saddr, &hdr->daddr);
	return tcp_do_rcv(sk, skb, req, tcp_v6_send_reset);
}

/* ---- accept ---- */

int inet_accept(struct socket *sock, struct socket *newsock, int flags)
{
	struct sock *sk1 = sock->sk;
	struct sock *sk2;
	int err = -EINVAL;

	if (!sk1->sk_prot->accept)
		return -EOPNOTSUPP;
	sk2 = sk1->sk_prot->accept(sk1, flags, &err);
	if (!sk2)
		return err;
	lock_sock(sk2);
	sk2->sk_socket = newsock;
	sk2->sk_type = sock->type;
	newsock->sk = sk2;
	newsock->state = SS_CONNECTED;
	release_sock(sk2);
	return 0;
}

int kernel_accept(struct socket *sock, struct socket **newsock, int flags)
{
	struct socket *s;
	int err;

	if (!sock->ops->accept)
		return -EOPNOTSUPP;
	s = (struct socket *)kzalloc(sizeof(*s), GFP_KERNEL);
	if (!s)
		return -ENFILE;
	s->type = sock->type;
	s->ops = sock->ops;
	err = sock->ops->accept(sock, s, flags);
	if (err) {
		kfree(s);
		return err;
	}
	*newsock = s;
	return 0;
}

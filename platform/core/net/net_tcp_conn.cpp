// TCP connections of the stand-in's network core after the open: the
// active open (connect, SYN, the SYN-ACK's options), the send path (data
// cut at the current MSS, the retransmission queue and timer, ACKs) and
// receive on a connection (ACKs, data in order, resets, FIN). A
// connection's state is guarded by the socket's spinlock; segments built
// under it go out once it is dropped. The MSS rules and the path-MTU
// reactions are the image's (net/).
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/err.h>
#include <linux/fcntl.h>
#include <linux/jiffies.h>
#include <linux/timer.h>
#include <linux/wait.h>
#include <linux/uaccess.h>
#include <linux/if_ether.h>
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/tcp.h>
#include <linux/net.h>
#include <linux/bitops.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_connection_sock.h>
#include <net/inet_hashtables.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/route.h>
#include <net/tcp.h>
#include <net/ip.h>

#include "net_internal.h"

// These bits live in tcp_flags of a segment's control block; tcp_transmit_skb turns them one by
// one into the header's bit fields each time the segment goes out.
#define TCPHDR_FIN 0x01
#define TCPHDR_SYN 0x02
#define TCPHDR_RST 0x04
#define TCPHDR_PSH 0x08
#define TCPHDR_ACK 0x10

/* retransmissions before a connection gives up (SYN, then data) */
#define TCP_SYN_RETRIES 6
#define TCP_RETRIES2 15

static inline u32 tcp_time_stamp(void)
{
	return (u32)jiffies;
}

static void tcp_retransmit_timer(unsigned long data);

// Also run on the copy that inet_csk_clone_lock makes of a listener: queue links and a timer
// copied from the parent would still belong to the parent, so both are set up anew before the
// child sends anything.
void tcp_conn_init(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);

	skb_queue_head_init(&tp->out_queue);
	setup_timer(&icsk->icsk_retransmit_timer, tcp_retransmit_timer, (unsigned long)sk);
	icsk->icsk_rto = TCP_TIMEOUT_INIT;
	icsk->icsk_retransmits = 0;
	tp->tsq_flags = 0;
}

// Must be called without the socket's spinlock. A segment looped back can reach this very socket
// from inside queue_xmit, and the receive path takes that lock. skb_dequeue has the queue's own
// lock, so a process and the timer may both be flushing.
void tcp_xmit_flush(struct sock *sk)
{
	struct sk_buff *skb;

	while ((skb = skb_dequeue(&tcp_sk(sk)->out_queue)) != NULL)
		inet_csk(sk)->icsk_af_ops->queue_xmit(skb);
}

// The write queue is a ring closed by its head, so reaching the head's own address means the end;
// wq_next tests the same way. An empty queue gives NULL.
static struct sk_buff *wq_first(struct sock *sk)
{
	struct sk_buff *skb = sk->sk_write_queue.next;

	return skb == (struct sk_buff *)&sk->sk_write_queue ? NULL : skb;
}

static struct sk_buff *wq_next(struct sock *sk, struct sk_buff *skb)
{
	skb = skb->next;
	return skb == (struct sk_buff *)&sk->sk_write_queue ? NULL : skb;
}

// Neither this nor wq_unlink takes the queue's own lock, so the caller holds the socket's
// spinlock. prev->next must be read and its back link set before prev->next is overwritten, or the
// rest of the ring is lost.
static void wq_insert_after(struct sock *sk, struct sk_buff *prev, struct sk_buff *skb)
{
	skb->next = prev->next;
	skb->prev = prev;
	prev->next->prev = skb;
	prev->next = skb;
	sk->sk_write_queue.qlen++;
}

// Takes the segment off the ring without freeing it, which is left to the caller. Its links become
// NULL, so a walk has to fetch the following segment before calling this.
static void wq_unlink(struct sock *sk, struct sk_buff *skb)
{
	skb->prev->next = skb->next;
	skb->next->prev = skb->prev;
	skb->next = skb->prev = NULL;
	sk->sk_write_queue.qlen--;
}

/*
 * The segment of skb's sequence and flags as it goes out now: a copy with
 * the TCP header (the options of the moment: MSS on a SYN, timestamps
 * when the connection uses them), its checksum, onto the socket's out
 * queue. Under the socket's spinlock.
 */
static int tcp_transmit_skb(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);
	bool syn = tcb->tcp_flags & TCPHDR_SYN;
	u8 opts[20];
	unsigned int optlen = 0;
	struct sk_buff *c;
	struct tcphdr *th;

	if (syn) {
		opts[0] = TCPOPT_MSS;
		opts[1] = TCPOLEN_MSS;
		opts[2] = (u8)(tp->advmss >> 8);
		opts[3] = (u8)tp->advmss;
		optlen = 4;
	}
	// A SYN offers timestamps if the planned header length already has room for them; later
	// segments carry them only once tstamp_ok is set. The two NOPs pad the ten-byte option to 12.
	// At most 4 + 12 = 16 bytes of opts are used, always a multiple of four as doff requires.
	if (syn ? tp->tcp_header_len > sizeof(struct tcphdr) : tp->rx_opt.tstamp_ok) {
		u32 tsval = tcp_time_stamp(), tsecr = syn ? 0 : tp->ts_recent;

		opts[optlen++] = TCPOPT_NOP;
		opts[optlen++] = TCPOPT_NOP;
		opts[optlen++] = TCPOPT_TIMESTAMP;
		opts[optlen++] = TCPOLEN_TIMESTAMP;
		for (int i = 3; i >= 0; i--)
			opts[optlen++] = (u8)(tsval >> (8 * i));
		for (int i = 3; i >= 0; i--)
			opts[optlen++] = (u8)(tsecr >> (8 * i));
	}

	// The header goes on a copy, so the queued segment keeps the bare payload. That is why
	// skb->len can be compared with the MSS directly, and why a retransmission carries a fresh
	// acknowledgement, window and timestamp.
	c = skb_copy(skb, GFP_ATOMIC);
	if (!c)
		return -ENOBUFS;
	th = (struct tcphdr *)skb_push(c, sizeof(struct tcphdr) + optlen);
	skb_reset_transport_header(c);
	memset(th, 0, sizeof(*th));
	th->source = inet_sk(sk)->inet_sport;
	th->dest = inet_sk(sk)->inet_dport;
	th->seq = htonl(tcb->seq);
	// The header length is counted in 32-bit words: 20 bytes plus 12 of timestamps is 32, so doff
	// is 8.
	th->doff = (sizeof(struct tcphdr) + optlen) >> 2;
	th->fin = !!(tcb->tcp_flags & TCPHDR_FIN);
	th->syn = syn;
	th->rst = !!(tcb->tcp_flags & TCPHDR_RST);
	th->psh = !!(tcb->tcp_flags & TCPHDR_PSH);
	th->ack = !!(tcb->tcp_flags & TCPHDR_ACK);
	if (th->ack)
		th->ack_seq = htonl(tp->rcv_nxt);
	// The field has 16 bits, so a larger receive window is announced as 65535 instead of being cut
	// to its low bits.
	th->window = htons((u16)min_t(u32, tp->rcv_wnd, 65535U));
	memcpy(th + 1, opts, optlen);
	c->sk = sk;
	inet_csk(sk)->icsk_af_ops->send_check(sk, c);
	skb_queue_tail(&tp->out_queue, c);
	return 0;
}

// The headroom is reserved up front so that headers can later be pushed in front of the payload.
// Clearing the control block also leaves sent at 0, which marks the segment as new to
// tcp_push_pending.
static struct sk_buff *tcp_alloc_seg(struct sock *sk, unsigned int len, gfp_t gfp)
{
	struct sk_buff *skb = alloc_skb(MAX_TCP_HEADER + len + 15, gfp);

	(void)sk;
	if (skb) {
		skb_reserve(skb, MAX_TCP_HEADER);
		memset(TCP_SKB_CB(skb), 0, sizeof(struct tcp_skb_cb));
	}
	return skb;
}

/* A bare ACK of what arrived so far (under the spinlock). */
static void tcp_send_ack(struct sock *sk)
{
	struct sk_buff *skb = tcp_alloc_seg(sk, 0, GFP_ATOMIC);

	if (!skb)
		return;
	// An ACK takes no sequence space, so both ends are snd_nxt. It never joins the write queue and
	// is therefore not retransmitted; only the copy made for sending outlives this function.
	TCP_SKB_CB(skb)->seq = TCP_SKB_CB(skb)->end_seq = tcp_sk(sk)->snd_nxt;
	TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK;
	tcp_transmit_skb(sk, skb);
	kfree_skb(skb);
}

// The timer runs exactly while the oldest queued segment has been sent and not acknowledged.
// Segments are sent in queue order, so looking at the first one is enough.
static void tcp_rearm_rto(struct sock *sk)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct sk_buff *skb = wq_first(sk);

	if (skb && TCP_SKB_CB(skb)->sent)
		mod_timer(&icsk->icsk_retransmit_timer, jiffies + icsk->icsk_rto);
	else
		del_timer(&icsk->icsk_retransmit_timer);
}

/* Sends the queued segments not sent yet that fit in the peer's window. */
static void tcp_push_pending(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	// Remembered before sending: a timer that already runs covers an older segment and must not be
	// pushed back by new data.
	bool armed = timer_pending(&inet_csk(sk)->icsk_retransmit_timer);

	// With snd_una 1000, a window of 2000 and two new segments ending at 2460 and 3920, the first
	// goes out and the second waits, as 3920 lies beyond 3000 and data is in flight. With nothing
	// in flight one segment goes regardless of the window, so a zero window can't leave the
	// connection without a running timer.
	for (struct sk_buff *skb = wq_first(sk); skb; skb = wq_next(sk, skb)) {
		struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);

		if (tcb->sent)
			continue;
		/* the window, unless nothing is in flight */
		if (after(tcb->end_seq, tp->snd_una + tp->snd_wnd) && tp->snd_nxt != tp->snd_una)
			break;
		if (tcp_transmit_skb(sk, skb))
			break;
		tcb->sent = 1;
		tp->snd_nxt = tcb->end_seq;
	}
	if (!armed)
		tcp_rearm_rto(sk);
}

/* Cuts a queued segment after len bytes: the rest becomes the next one. */
static int tcp_fragment(struct sock *sk, struct sk_buff *skb, unsigned int len)
{
	unsigned int nlen = skb->len - len;
	struct sk_buff *buff = tcp_alloc_seg(sk, nlen, GFP_ATOMIC);
	struct tcp_skb_cb *tcb = TCP_SKB_CB(skb);

	if (!buff)
		return -ENOMEM;
	memcpy(skb_put(buff, nlen), skb->data + len, nlen);
	pskb_trim(skb, len);
	// Cutting a segment of sequence 1000 to 4000 after 1400 bytes leaves 1000 to 2400 here and
	// puts 2400 to 4000 in the new one. The new one inherits sent, since those bytes did go out
	// before, while FIN and PSH stay only with the part that holds the last byte.
	TCP_SKB_CB(buff)->seq = tcb->seq + len;
	TCP_SKB_CB(buff)->end_seq = tcb->end_seq;
	TCP_SKB_CB(buff)->tcp_flags = tcb->tcp_flags;
	TCP_SKB_CB(buff)->sent = tcb->sent;
	tcb->end_seq = tcb->seq + len;
	tcb->tcp_flags &= ~(TCPHDR_FIN | TCPHDR_PSH);
	wq_insert_after(sk, skb, buff);
	return 0;
}

/* A queued segment again, cut to the current MSS first. */
static int tcp_retransmit_skb(struct sock *sk, struct sk_buff *skb)
{
	unsigned int cur_mss = tcp_current_mss(sk);

	// Only the first piece is sent here. The remainder stays queued behind it, still marked sent,
	// for the caller or a later timeout.
	if (skb->len > cur_mss && tcp_fragment(sk, skb, cur_mss))
		return -ENOMEM;
	tcp_sk(sk)->total_retrans++;
	return tcp_transmit_skb(sk, skb);
}

void tcp_simple_retransmit(struct sock *sk)
{
	unsigned int mss = tcp_current_mss(sk);
	struct sk_buff *skb;

	/* every segment sent that no longer fits is lost: again, cut */
	for (skb = wq_first(sk); skb && TCP_SKB_CB(skb)->sent; skb = wq_next(sk, skb))
		if (skb->len > mss) {
			// Each round sends one piece of the MSS and steps to the remainder that tcp_fragment
			// put behind it; the call after the loop sends the last piece. At an MSS of 1400, 3000
			// bytes go out as 1400, 1400 and 200.
			while (skb->len > mss) {
				if (tcp_retransmit_skb(sk, skb))
					return;
				skb = wq_next(sk, skb);
			}
			tcp_retransmit_skb(sk, skb);
		}
	tcp_rearm_rto(sk);
}

/* The connection is over (reset, timeout): off the tables, waiters woken. */
static void tcp_done(struct sock *sk)
{
	sk->sk_state = TCP_CLOSE;
	// Not del_timer_sync: this runs under the spinlock, and also from the timer's own handler, so
	// waiting for the handler to end would never finish.
	del_timer(&inet_csk(sk)->icsk_retransmit_timer);
	inet_unhash(sk);
	wake_up_interruptible_all(&inet_csk(sk)->icsk_accept_queue.wait);
}

static void tcp_reset(struct sock *sk)
{
	// The state has to be read before tcp_done overwrites it with TCP_CLOSE. The error is stored
	// positive; connect and receive return it negated and clear it.
	sk->sk_err = sk->sk_state == TCP_SYN_SENT ? ECONNREFUSED : ECONNRESET;
	tcp_done(sk);
}

static void tcp_retransmit_timer(unsigned long data)
{
	struct sock *sk = (struct sock *)data;
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct sk_buff *skb;

	bh_lock_sock(sk);
	skb = wq_first(sk);
	if (sk->sk_state == TCP_CLOSE || sk->sk_state == TCP_LISTEN || !skb || !TCP_SKB_CB(skb)->sent)
		goto out;
	// For a SYN the first six expiries send again and the seventh ends the connection with
	// ETIMEDOUT. The wait doubles each time up to TCP_RTO_MAX; an acknowledgement of new data sets
	// both count and wait back.
	if (icsk->icsk_retransmits >= (sk->sk_state == TCP_SYN_SENT ? TCP_SYN_RETRIES : TCP_RETRIES2)) {
		sk->sk_err = ETIMEDOUT;
		tcp_done(sk);
		goto out;
	}
	tcp_retransmit_skb(sk, skb);
	icsk->icsk_retransmits++;
	icsk->icsk_rto = min_t(u32, icsk->icsk_rto << 1, TCP_RTO_MAX);
	mod_timer(&icsk->icsk_retransmit_timer, jiffies + icsk->icsk_rto);
out:
	bh_unlock_sock(sk);
	tcp_xmit_flush(sk);
}

/* ---- the active open ---- */

static int tcp_connect(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff *buff;

	tcp_connect_init(sk);
	buff = tcp_alloc_seg(sk, 0, sk->sk_allocation);
	if (!buff)
		return -ENOBUFS;
	// The SYN takes one sequence number although it has no payload: with a first sequence of 5000
	// it spans 5000 to 5001, and data starts at 5001. It sits in the write queue like data, so the
	// same timer resends it and the SYN-ACK removes it.
	TCP_SKB_CB(buff)->seq = tp->write_seq++;
	TCP_SKB_CB(buff)->end_seq = tp->write_seq;
	TCP_SKB_CB(buff)->tcp_flags = TCPHDR_SYN;
	tp->snd_nxt = tp->write_seq;
	spin_lock_bh(&sk->sk_lock.slock);
	skb_queue_tail(&sk->sk_write_queue, buff);
	if (!tcp_transmit_skb(sk, buff))
		TCP_SKB_CB(buff)->sent = 1;
	tcp_rearm_rto(sk);
	spin_unlock_bh(&sk->sk_lock.slock);
	tcp_xmit_flush(sk);
	return 0;
}

// The clock term moves on by 1024 per tick, so the same addresses and ports start 102400 higher
// after 100 ticks, modulo 2^32.
static u32 tcp_secure_seq(u32 a, u32 b, u32 ports)
{
	return inet_hash_word(a ^ inet_hash_word(b, ports), 0xc0ffee) + (u32)jiffies * 1024u;
}

/* What connect sets up once the route is known: the addresses, a local
 * port (a free one for an unbound socket), the established hash, the
 * cached route and the first sequence; then the SYN. */
static int tcp_connect_finish(struct sock *sk, struct dst_entry *dst, u32 isn)
{
	struct tcp_sock *tp = tcp_sk(sk);
	int err;

	inet_csk(sk)->icsk_ext_hdr_len = 0;
	// The value used if the SYN-ACK has no MSS option, because tcp_parse_options leaves the clamp
	// alone in that case.
	tp->rx_opt.mss_clamp = TCP_MSS_DEFAULT;
	sk->sk_state = TCP_SYN_SENT;
	if (!inet_sk(sk)->inet_num) {
		err = sk->sk_prot->get_port(sk, 0);
		if (err) {
			sk->sk_state = TCP_CLOSE;
			// The socket doesn't own the route yet, so it is released by hand here. After
			// __sk_dst_set the failure path below releases it through __sk_dst_reset.
			ip_rt_put(dst);
			return -EADDRNOTAVAIL;
		}
	}
	// Hashed before the SYN leaves, since the answer can arrive while tcp_connect is still
	// flushing and must find this socket.
	inet_hash(sk);
	__sk_dst_set(sk, dst);
	tp->write_seq = isn;
	inet_sk(sk)->inet_id = (u16)(tp->write_seq ^ jiffies);
	err = tcp_connect(sk);
	if (err) {
		sk->sk_state = TCP_CLOSE;
		inet_unhash(sk);
		__sk_dst_reset(sk);
	}
	return err;
}

int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_in *usin = (struct sockaddr_in *)uaddr;
	struct inet_sock *inet = inet_sk(sk);
	struct dst_entry *rt;
	struct flowi4 fl4;

	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	if (usin->sin_family != AF_INET)
		return -EAFNOSUPPORT;
	memset(&fl4, 0, sizeof(fl4));
	fl4.flowi4_oif = sk->sk_bound_dev_if;
	fl4.flowi4_mark = sk->sk_mark;
	fl4.flowi4_tos = inet->tos;
	fl4.flowi4_proto = IPPROTO_TCP;
	fl4.flowi4_flags = inet_sk_flowi_flags(sk);
	fl4.daddr = usin->sin_addr.s_addr;
	fl4.saddr = inet->inet_saddr;
	fl4.fl4_sport = inet->inet_sport;
	fl4.fl4_dport = usin->sin_port;
	rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
	if (IS_ERR(rt))
		return PTR_ERR(rt) == -ENETUNREACH ? -ENETUNREACH : (int)PTR_ERR(rt);
	if (rt->rt_flags & (RTCF_MULTICAST | RTCF_BROADCAST)) {
		ip_rt_put(rt);
		return -ENETUNREACH;
	}
	// An unbound socket takes the source address that the route lookup filled in; an address
	// chosen by bind is kept.
	if (!inet->inet_saddr)
		inet->inet_saddr = fl4.saddr;
	inet->inet_rcv_saddr = inet->inet_saddr;
	inet->inet_dport = usin->sin_port;
	inet->inet_daddr = fl4.daddr;
	return tcp_connect_finish(sk, rt, tcp_secure_seq(inet->inet_saddr, inet->inet_daddr,
							 (u32)inet->inet_sport << 16 | usin->sin_port));
}

int tcp_v6_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_in6 *usin = (struct sockaddr_in6 *)uaddr;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct dst_entry *dst;
	struct flowi6 fl6;

	if (addr_len < (int)sizeof(struct sockaddr_in6))
		return -EINVAL;
	if (usin->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;
	/* An IPv4 peer: an IPv4 connection with the mapped operations. */
	if (ipv6_addr_v4mapped(&usin->sin6_addr)) {
		const struct inet_connection_sock_af_ops *ops = inet_csk(sk)->icsk_af_ops;
		struct sockaddr_in sin;
		int err;

		if (np->ipv6only)
			return -ENETUNREACH;
		memset(&sin, 0, sizeof(sin));
		sin.sin_family = AF_INET;
		sin.sin_port = usin->sin6_port;
		sin.sin_addr.s_addr = ipv6_addr_v4(&usin->sin6_addr);
		np->daddr = usin->sin6_addr;
		// Swapped before the call, because tcp_v4_connect already sends the SYN through these
		// operations. If it fails, the saved ones and an empty peer address come back, so the
		// socket can still be used for an IPv6 peer.
		inet_csk(sk)->icsk_af_ops = tcp_v6_mapped_ops();
		err = tcp_v4_connect(sk, (struct sockaddr *)&sin, sizeof(sin));
		if (err) {
			inet_csk(sk)->icsk_af_ops = ops;
			memset(&np->daddr, 0, sizeof(np->daddr));
			return err;
		}
		ipv6_addr_set_v4mapped(inet->inet_saddr, &np->saddr);
		np->rcv_saddr = np->saddr;
		return 0;
	}
	memset(&fl6, 0, sizeof(fl6));
	fl6.flowi6_proto = IPPROTO_TCP;
	fl6.daddr = usin->sin6_addr;
	fl6.saddr = np->saddr;
	fl6.flowi6_oif = sk->sk_bound_dev_if;
	fl6.flowi6_mark = sk->sk_mark;
	fl6.fl6_dport = usin->sin6_port;
	fl6.fl6_sport = inet->inet_sport;
	dst = ip6_route_output_flow(sock_net(sk), &fl6, sk);
	if (IS_ERR(dst))
		return (int)PTR_ERR(dst);
	if (ipv6_addr_any(&np->saddr))
		np->saddr = fl6.saddr;
	np->rcv_saddr = np->saddr;
	np->daddr = usin->sin6_addr;
	// The IPv4 fields only get a fixed filler here; the connection's real addresses are the ones
	// in np.
	inet->inet_daddr = inet->inet_saddr = inet->inet_rcv_saddr = LOOPBACK4_IPV6;
	inet->inet_dport = usin->sin6_port;
	return tcp_connect_finish(sk, dst, tcp_secure_seq(inet6_addr_fold(&np->saddr), inet6_addr_fold(&np->daddr),
							  (u32)inet->inet_sport << 16 | usin->sin6_port));
}

static bool tcp_connecting(const struct sock *sk)
{
	// Wait conditions call this without a lock, hence the single forced read: both comparisons
	// must see the same state.
	unsigned char st = READ_ONCE(sk->sk_state);

	return st == TCP_SYN_SENT || st == TCP_SYN_RECV;
}

int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags)
{
	struct sock *sk = sock->sk;
	int err;

	if (!sk->sk_prot->connect)
		return -EOPNOTSUPP;
	lock_sock(sk);
	switch (sock->state) {
	case SS_CONNECTED:
		err = -EISCONN;
		goto out;
	// A repeated call on a connect in progress starts nothing new. It returns -EALREADY if it may
	// not block and the handshake is still running; otherwise it waits for or picks up the outcome
	// below.
	case SS_CONNECTING:
		err = -EALREADY;
		break;
	default:
		err = -EISCONN;
		if (sk->sk_state != TCP_CLOSE)
			goto out;
		err = sk->sk_prot->connect(sk, uaddr, addr_len);
		if (err < 0)
			goto out;
		sock->state = SS_CONNECTING;
		err = -EINPROGRESS;
		break;
	}
	if (tcp_connecting(sk)) {
		if (flags & O_NONBLOCK)
			goto out;
		release_sock(sk);
		// The accept queue's wait head doubles as the wait queue of a connection: connect, send
		// and receive sleep on it, and state changes and arriving data wake it. The socket lock is
		// dropped meanwhile so that others can use the socket.
		int ret = wait_event_interruptible(inet_csk(sk)->icsk_accept_queue.wait, !tcp_connecting(sk));
		lock_sock(sk);
		if (ret) {
			err = ret;
			goto out;
		}
	}
	// A failed handshake ends in TCP_CLOSE. Its error is reported once, and the socket returns to
	// unconnected so that connect may be tried again.
	if (sk->sk_state == TCP_CLOSE) {
		err = sk->sk_err ? -sk->sk_err : -ECONNABORTED;
		sk->sk_err = 0;
		sock->state = SS_UNCONNECTED;
		goto out;
	}
	sock->state = SS_CONNECTED;
	err = 0;
out:
	release_sock(sk);
	return err;
}

int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags)
{
	if (!sock->ops->connect)
		return -EOPNOTSUPP;
	return sock->ops->connect(sock, addr, addrlen, flags);
}

/* ---- send and receive of a process ---- */

int tcp_sendmsg(struct sock *sk, struct kmsghdr *msg, size_t size)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct sk_buff_head segs;
	struct sk_buff *skb;
	unsigned int mss;
	size_t off = 0;
	int err = 0;

	skb_queue_head_init(&segs);
	lock_sock(sk);
	if (tcp_connecting(sk) && !(msg->msg_flags & MSG_DONTWAIT)) {
		release_sock(sk);
		wait_event_interruptible(inet_csk(sk)->icsk_accept_queue.wait, !tcp_connecting(sk));
		lock_sock(sk);
	}
	if (tcp_connecting(sk)) {
		err = -EAGAIN;
		goto out;
	}
	if (sk->sk_state != TCP_ESTABLISHED && sk->sk_state != TCP_CLOSE_WAIT) {
		err = -EPIPE;
		goto out;
	}
	spin_lock_bh(&sk->sk_lock.slock);
	mss = tcp_current_mss(sk);
	spin_unlock_bh(&sk->sk_lock.slock);
	/* the process's data, cut at the MSS, copied in without the spinlock */
	while (off < size) {
		// With an MSS of 1460, 3000 bytes become segments of 1460, 1460 and 80. They collect on a
		// private list, as copying from the process may sleep and can't happen under the spinlock.
		unsigned int len = (unsigned int)min_t(size_t, mss, size - off);

		skb = tcp_alloc_seg(sk, len, sk->sk_allocation);
		if (!skb) {
			err = -ENOBUFS;
			break;
		}
		if (memcpy_fromiovecend(skb_put(skb, len), msg->msg_iov, (int)off, (int)len)) {
			kfree_skb(skb);
			err = -EFAULT;
			break;
		}
		skb_queue_tail(&segs, skb);
		off += len;
	}
	// If a later segment fails, those already copied are still sent and their byte count is
	// returned; the error shows only when nothing was copied.
	if (!off)
		goto out;
	spin_lock_bh(&sk->sk_lock.slock);
	while ((skb = skb_dequeue(&segs)) != NULL) {
		// Sequence numbers are given out under the spinlock together with the queueing, so the
		// write queue stays in sequence order without gaps.
		TCP_SKB_CB(skb)->seq = tp->write_seq;
		tp->write_seq += skb->len;
		TCP_SKB_CB(skb)->end_seq = tp->write_seq;
		TCP_SKB_CB(skb)->tcp_flags = TCPHDR_ACK | TCPHDR_PSH;
		skb_queue_tail(&sk->sk_write_queue, skb);
	}
	tcp_push_pending(sk);
	spin_unlock_bh(&sk->sk_lock.slock);
	tcp_xmit_flush(sk);
	err = (int)off;
out:
	skb_queue_purge(&segs);
	release_sock(sk);
	return err;
}

int tcp_recvmsg(struct sock *sk, struct kmsghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	struct sk_buff *skb;
	int copied;

	(void)flags;
	(void)addr_len;
	lock_sock(sk);
	for (;;) {
		/* the receive queue changes under the spinlock (data arrives under
		 * it, a part read goes back to its head under it) */
		spin_lock_bh(&sk->sk_lock.slock);
		skb = skb_dequeue(&sk->sk_receive_queue);
		spin_unlock_bh(&sk->sk_lock.slock);
		if (skb)
			break;
		// Checked only after the queue proved empty, so data that arrived before a FIN or reset is
		// read first. After that a stored error is returned once, and then 0 for end of stream.
		if (sk->sk_state != TCP_ESTABLISHED || noblock) {
			copied = sk->sk_state == TCP_ESTABLISHED ? -EAGAIN : (sk->sk_err ? -sk->sk_err : 0);
			sk->sk_err = 0;
			goto out;
		}
		release_sock(sk);
		int ret = wait_event_interruptible(inet_csk(sk)->icsk_accept_queue.wait,
						   !skb_queue_empty(&sk->sk_receive_queue) ||
							   READ_ONCE(sk->sk_state) != TCP_ESTABLISHED);
		lock_sock(sk);
		if (ret) {
			copied = ret;
			goto out;
		}
	}
	// One call reads from one segment at most: with 1460 bytes in it and room for 1000, it returns
	// 1000 and the other 460 go back to the head of the queue.
	copied = (int)min_t(size_t, len, skb->len);
	if (memcpy_toiovec(msg->msg_iov, skb->data, copied))
		copied = -EFAULT;
	/* a segment read in part: the rest is read next */
	if (copied > 0 && (unsigned int)copied < skb->len) {
		__skb_pull(skb, copied);
		spin_lock_bh(&sk->sk_lock.slock);
		skb_queue_head(&sk->sk_receive_queue, skb);
		spin_unlock_bh(&sk->sk_lock.slock);
	} else {
		kfree_skb(skb);
	}
out:
	release_sock(sk);
	return copied;
}

/* ---- receive on a connection (under the spinlock) ---- */

/* An acknowledgement: acknowledged segments leave the queue, the window
 * moves, queued segments may go. -1 for one of data never sent. */
static int tcp_ack(struct sock *sk, const struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	u32 ack = TCP_SKB_CB(skb)->ack_seq;
	struct sk_buff *q;

	if (before(ack, tp->snd_una))
		return 0;
	if (after(ack, tp->snd_nxt))
		return -1;
	// Updated even if nothing new is acknowledged, so a pure window update can release waiting
	// segments through the push at the end.
	tp->snd_wnd = (u32)ntohs(tcp_hdr(skb)->window) << tp->rx_opt.snd_wscale;
	if (tp->snd_wnd > tp->max_window)
		tp->max_window = tp->snd_wnd;
	if (after(ack, tp->snd_una)) {
		tp->snd_una = ack;
		// Only segments covered completely leave. With segments ending at 2460 and 3920, an ACK of
		// 3000 frees the first and keeps the second whole.
		while ((q = wq_first(sk)) && TCP_SKB_CB(q)->sent && !after(TCP_SKB_CB(q)->end_seq, ack)) {
			wq_unlink(sk, q);
			kfree_skb(q);
		}
		icsk->icsk_retransmits = 0;
		icsk->icsk_rto = TCP_TIMEOUT_INIT;
		tcp_rearm_rto(sk);
	}
	tcp_push_pending(sk);
	return 1;
}

static void tcp_data_queue(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcphdr *th = tcp_hdr(skb);
	unsigned int hdr = th->doff * 4;
	bool fin = th->fin;

	if (TCP_SKB_CB(skb)->seq != tp->rcv_nxt) {
		/* out of order: the ACK of what we have */
		tcp_send_ack(sk);
		kfree_skb(skb);
		return;
	}
	// Must come before the ACK is built, since tcp_transmit_skb takes the acknowledgement number
	// from rcv_nxt.
	tp->rcv_nxt = TCP_SKB_CB(skb)->end_seq;
	if (fin && sk->sk_state == TCP_ESTABLISHED)
		sk->sk_state = TCP_CLOSE_WAIT;
	tcp_send_ack(sk);
	if (skb->len > hdr) {
		// The segment may sit in the receive queue for long, so its hold on the route is given up
		// first. The header is pulled so that readers find only payload.
		skb_dst_drop(skb);
		__skb_pull(skb, hdr);
		sock_queue_rcv_skb(sk, skb);
	} else {
		kfree_skb(skb);
	}
	wake_up_interruptible_all(&inet_csk(sk)->icsk_accept_queue.wait);
}

static int tcp_rcv_synsent(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	const struct tcphdr *th = tcp_hdr(skb);
	struct sk_buff *syn;

	tp->rx_opt.user_mss = tp->user_mss;
	tcp_parse_options(skb, &tp->rx_opt, 0);
	if (th->ack) {
		// The ACK must cover the SYN and nothing more: with snd_una 5000 and snd_nxt 5001 only
		// 5001 passes. This is tested before the reset flag, so a reset with another number
		// doesn't end the attempt.
		if (!after(TCP_SKB_CB(skb)->ack_seq, tp->snd_una) || after(TCP_SKB_CB(skb)->ack_seq, tp->snd_nxt))
			return 1;
		if (th->rst) {
			tcp_reset(sk);
			goto discard;
		}
		if (!th->syn)
			goto discard;
		/* the SYN-ACK: its options set the connection's */
		tp->snd_una = TCP_SKB_CB(skb)->ack_seq;
		tp->snd_wnd = ntohs(th->window);
		tp->max_window = tp->snd_wnd;
		// The peer's SYN takes one sequence number too, so its data starts one later.
		tp->rcv_nxt = TCP_SKB_CB(skb)->seq + 1;
		if (tp->rx_opt.saw_tstamp) {
			tp->rx_opt.tstamp_ok = 1;
			tp->tcp_header_len = sizeof(struct tcphdr) + TCPOLEN_TSTAMP_ALIGNED;
			// Timestamps take 12 bytes of every later segment, so the payload announced per
			// segment shrinks by as much: 1460 becomes 1448.
			tp->advmss -= TCPOLEN_TSTAMP_ALIGNED;
			tp->ts_recent = tp->rx_opt.rcv_tsval;
		} else {
			tp->rx_opt.tstamp_ok = 0;
			tp->tcp_header_len = sizeof(struct tcphdr);
		}
		// Has to follow the option parsing, as the search range is computed from the peer's MSS
		// clamp.
		tcp_mtup_init(sk);
		tcp_sync_mss(sk, icsk->icsk_pmtu_cookie);
		while ((syn = wq_first(sk)) && !after(TCP_SKB_CB(syn)->end_seq, tp->snd_una)) {
			wq_unlink(sk, syn);
			kfree_skb(syn);
		}
		icsk->icsk_retransmits = 0;
		icsk->icsk_rto = TCP_TIMEOUT_INIT;
		sk->sk_state = TCP_ESTABLISHED;
		tcp_rearm_rto(sk);
		tcp_send_ack(sk);
		wake_up_interruptible_all(&icsk->icsk_accept_queue.wait);
		goto discard;
	}
	/* a reset without ACK, or a SYN of a simultaneous open (not taken) */
discard:
	kfree_skb(skb);
	return 0;
}

/* A segment for a connection (not a listener); 1 when it is to be
 * answered with a reset (the caller sends it and frees the segment). */
int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb)
{
	struct tcp_sock *tp = tcp_sk(sk);
	const struct tcphdr *th = tcp_hdr(skb);

	switch (sk->sk_state) {
	case TCP_CLOSE:
		// A closed socket answers with a reset, except to a reset, or two closed ends could answer
		// each other forever.
		return !th->rst;
	case TCP_SYN_SENT:
		return tcp_rcv_synsent(sk, skb);
	default:
		break;
	}
	// With the last argument set, only timestamps are taken from the options; MSS, window scale
	// and SACK were settled by the handshake.
	tcp_parse_options(skb, &tp->rx_opt, 1);
	if (th->rst) {
		if (TCP_SKB_CB(skb)->seq == tp->rcv_nxt)
			tcp_reset(sk);
		goto discard;
	}
	if (th->syn || !th->ack)
		goto discard;
	if (tcp_ack(sk, skb) < 0) {
		tcp_send_ack(sk);
		goto discard;
	}
	// Only a segment in order may update the timestamp to echo. This comes before tcp_data_queue,
	// which moves rcv_nxt and sends the ACK carrying that echo.
	if (tp->rx_opt.saw_tstamp && TCP_SKB_CB(skb)->seq == tp->rcv_nxt)
		tp->ts_recent = tp->rx_opt.rcv_tsval;
	if (skb->len > (unsigned int)th->doff * 4 || th->fin) {
		tcp_data_queue(sk, skb);
		return 0;
	}
discard:
	kfree_skb(skb);
	return 0;
}

/* ---- work deferred while the process owned the socket ---- */

void tcp_release_cb(struct sock *sk)
{
	struct tcp_sock *tp = tcp_sk(sk);

	// Clearing the bit in the same step as testing it lets one caller do the deferred work. The
	// bit stands for a reference on the socket, which the sock_put at the end drops, so nothing
	// may touch the socket after it.
	if (!test_and_clear_bit(TCP_MTU_REDUCED_DEFERRED, &tp->tsq_flags))
		return;
	spin_lock_bh(&sk->sk_lock.slock);
	sk->sk_prot->mtu_reduced(sk);
	spin_unlock_bh(&sk->sk_lock.slock);
	tcp_xmit_flush(sk);
	sock_put(sk);
}

/* A connection's close: no FIN exchange here, the connection just ends. */
void tcp_conn_destroy(struct sock *sk)
{
	// Waits for a running handler, which takes the spinlock itself, so this must be done before
	// taking that lock.
	del_timer_sync(&inet_csk(sk)->icsk_retransmit_timer);
	spin_lock_bh(&sk->sk_lock.slock);
	sk->sk_state = TCP_CLOSE;
	spin_unlock_bh(&sk->sk_lock.slock);
	skb_queue_purge(&sk->sk_write_queue);
	skb_queue_purge(&tcp_sk(sk)->out_queue);
	__sk_dst_reset(sk);
}

/* ---- IPv6 output of a connection ---- */

int inet6_csk_xmit(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct dst_entry *dst = __sk_dst_get(sk);
	struct flowi6 fl6;

	net_sk_flowi6(sk, &fl6);
	if (!dst) {
		dst = ip6_route_output_flow(sock_net(sk), &fl6, sk);
		if (IS_ERR(dst)) {
			kfree_skb(skb);
			return (int)PTR_ERR(dst);
		}
		__sk_dst_set(sk, dst);
	}
	// The segment gets its own reference to the route, as the socket may drop its cached one while
	// the segment is still on its way. Each failure path here frees the segment, so the caller
	// never does.
	skb_dst_set(skb, dst_clone_for_skb(dst));
	if (!skb_dst(skb)) {
		kfree_skb(skb);
		return -ENOBUFS;
	}
	fl6.saddr = np->saddr;
	return ip6_xmit(sk, skb, &fl6, np->tclass);
}

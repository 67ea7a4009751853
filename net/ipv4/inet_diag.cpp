// Socket diagnostics of TCP sockets: the exact query of one socket, whose
// listener lookup takes the request packet's lookup key.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/skbuff.h>
#include <linux/slab.h>
#include <linux/netlink.h>
#include <linux/ipv6.h>
#include <linux/in.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_hashtables.h>
#include <net/sk_lookup.h>
#include <net/tcp.h>

// Answers a netlink query for exactly one TCP socket. The handler checks the request's length,
// protocol and flags, then the lookup finds the socket by its addresses, ports and interface and
// returns it with a reference held. One fixed-size message is filled from the socket and unicast
// to the requester, and the reference is dropped on success and failure alike.
static int sk_diag_fill(struct sock *sk, struct sk_buff *skb, const struct inet_diag_req_v2 *req)
{
	const struct inet_sock *inet = inet_sk(sk);
	struct inet_diag_msg *r;

	r = (struct inet_diag_msg *)skb_put(skb, sizeof(*r));
	// skb_put does not clear the room it hands out; without this, the last three words of each
	// IPv4 address field would carry stale kernel memory.
	memset(r, 0, sizeof(*r));
	r->idiag_family = sk->sk_family;
	r->idiag_state = sk->sk_state;
	r->id.idiag_sport = inet->inet_sport;
	r->id.idiag_dport = inet->inet_dport;
	r->id.idiag_if = sk->sk_bound_dev_if;
	r->id.idiag_cookie[0] = (u32)(unsigned long)sk;
	// Widened before the shift, since shifting a 32-bit long by 32 is undefined; there the upper
	// half becomes 0.
	r->id.idiag_cookie[1] = (u32)((unsigned long long)(unsigned long)sk >> 32);
	if (sk->sk_family == AF_INET6) {
		memcpy(r->id.idiag_src, &inet6_sk(sk)->rcv_saddr, 16);
		memcpy(r->id.idiag_dst, &inet6_sk(sk)->daddr, 16);
	} else {
		r->id.idiag_src[0] = inet->inet_rcv_saddr;
		r->id.idiag_dst[0] = inet->inet_daddr;
	}
	(void)req;
	return 0;
}

/*
 * The one socket a query names: established first, then the listener,
 * selected by the key of the request packet as a received packet's is.
 */
int inet_diag_dump_one_icsk(struct inet_hashinfo *hashinfo, struct sk_buff *in_skb,
			    const struct nlmsghdr *nlh, struct inet_diag_req_v2 *req)
{
	struct net *net = sock_net(in_skb->sk);
	struct sk_lookup_key key = sk_lookup_key_of(in_skb);
	struct sock *sk;
	struct sk_buff *rep;
	int err;

	(void)nlh;
	err = -EINVAL;
	if (req->sdiag_family == AF_INET) {
		// The lookup takes its arguments as an incoming packet has them, so the socket's remote
		// end (idiag_dst) is passed as the source and its local end as the destination.
		sk = __inet_lookup(net, hashinfo, req->id.idiag_dst[0], req->id.idiag_dport,
				   req->id.idiag_src[0], req->id.idiag_sport, req->id.idiag_if, &key);
	} else if (req->sdiag_family == AF_INET6) {
		sk = inet6_lookup(net, hashinfo, (struct in6_addr *)req->id.idiag_dst, req->id.idiag_dport,
				  (struct in6_addr *)req->id.idiag_src, req->id.idiag_sport,
				  req->id.idiag_if, &key);
	} else {
		goto out_nosk;
	}

	err = -ENOENT;
	if (sk == NULL)
		goto out_nosk;

	// From here on a reference is held, so failures must leave through out, not out_nosk.
	err = -ENOMEM;
	rep = alloc_skb(sizeof(struct inet_diag_msg), GFP_KERNEL);
	if (!rep)
		goto out;

	sk_diag_fill(sk, rep, req);
	err = sock_diag_unicast(in_skb, rep);
out:
	// A TIME_WAIT entry is a smaller structure than a full socket and has its own release
	// function.
	if (sk->sk_state == TCP_TIME_WAIT)
		inet_twsk_put(sk);
	else
		sock_put(sk);
out_nosk:
	return err;
}
EXPORT_SYMBOL_GPL(inet_diag_dump_one_icsk);

/* SOCK_DIAG_BY_FAMILY requests of TCP: the exact query. */
int inet_diag_handler_dump(struct sk_buff *skb, struct nlmsghdr *h)
{
	struct inet_diag_req_v2 *req;

	// Must precede any read of the payload, which a short message would not fully contain.
	if (h->nlmsg_len < NLMSG_LENGTH(sizeof(*req)))
		return -EINVAL;
	req = (struct inet_diag_req_v2 *)NLMSG_DATA(h);
	if (req->sdiag_protocol != IPPROTO_TCP)
		return -ENOENT;
	// NLM_F_DUMP consists of two bits, and either one alone is enough to be refused here.
	if (h->nlmsg_flags & NLM_F_DUMP)
		return -EOPNOTSUPP;
	return inet_diag_dump_one_icsk(&tcp_hashinfo, skb, h, req);
}

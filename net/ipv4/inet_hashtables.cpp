// TCP/IPv4 listener lookup, with socket selection by role and instance,
// and the TCP port-in-use check for outside modules.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/rcupdate.h>
#include <linux/rculist.h>
#include <linux/ipv6.h>
#include <linux/in.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_hashtables.h>
#include <net/sk_lookup.h>
#include <net/tcp.h>

static inline int compute_score(struct sock *sk, struct net *net, const unsigned short hnum,
				const __be32 daddr, const int dif, u8 role,
				const struct sk_lookup_key *key)
{
	int score = -1;
	struct inet_sock *inet = inet_sk(sk);

	if (net_eq(sock_net(sk), net) && inet->inet_num == hnum && !ipv6_only_sock(sk)) {
		__be32 rcv_saddr = inet->inet_rcv_saddr;
		int extra;

		score = sk->sk_family == PF_INET ? 2 : 1;
		if (rcv_saddr) {
			if (rcv_saddr != daddr)
				return -1;
			score += 4;
		}
		if (sk->sk_bound_dev_if) {
			if (sk->sk_bound_dev_if != dif)
				return -1;
			score += 4;
		}
		/* Role (VRF 16), instance mask and instance id. */
		extra = sk_lookup_score(sk, net, role, key, 4);
		if (extra < 0)
			return -1;
		score += extra;
	}
	return score;
}

/*
 * The listener for a segment to (daddr, hnum): the highest score wins,
 * SO_REUSEPORT sockets of the top score share by the packet's hash. The
 * packet's key (NULL: {0, 0}) selects among instances.
 */
struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo,
				    const __be32 saddr, __be16 sport, const __be32 daddr,
				    const unsigned short hnum, const int dif,
				    const struct sk_lookup_key *key)
{
	struct sock *sk, *result;
	unsigned int hash = inet_lhashfn(net, hnum);
	struct inet_listen_hashbucket *ilb = &hashinfo->listening_hash[hash];
	int score, hiscore, matches = 0, reuseport = 0;
	u32 phash = 0;
	u8 role;

	rcu_read_lock();
begin:
	result = NULL;
	hiscore = 0;
	role = sk_lookup_role();
	hlist_for_each_entry_rcu(sk, &ilb->head, sk_node) {
		score = compute_score(sk, net, hnum, daddr, dif, role, key);
		if (score > hiscore) {
			result = sk;
			hiscore = score;
			reuseport = sk->sk_reuseport;
			if (reuseport) {
				phash = inet_ehashfn(net, daddr, hnum, saddr, sport);
				matches = 1;
			}
		} else if (score == hiscore && reuseport) {
			matches++;
			if (((u64)phash * matches) >> 32 == 0)
				result = sk;
			phash = next_pseudo_random32(phash);
		}
	}
	if (result) {
		if (unlikely(!sock_hold_not_zero(result)))
			result = NULL;
		else if (unlikely(compute_score(result, net, hnum, daddr, dif, sk_lookup_role(), key) <
				  hiscore)) {
			sock_put(result);
			goto begin;
		}
	}
	rcu_read_unlock();
	return result;
}
EXPORT_SYMBOL_GPL(__inet_lookup_listener);

/*
 * Whether some TCP socket of net (listening, connected or in TIME_WAIT)
 * holds the local port (host order). Never sleeps.
 */
int tcp_check_lport_inuse(struct net *net, unsigned short port)
{
	struct inet_bind_hashbucket *head = &tcp_hashinfo.bhash[inet_bhashfn(net, port)];
	struct inet_bind_bucket *tb;
	int inuse = 0;

	spin_lock_bh(&head->lock);
	hlist_for_each_entry(tb, &head->chain, node) {
		if (net_eq(tb->ib_net, net) && tb->port == port) {
			inuse = 1;
			break;
		}
	}
	spin_unlock_bh(&head->lock);
	return inuse;
}
EXPORT_SYMBOL(tcp_check_lport_inuse);

// TCP/IPv6 listener lookup with socket selection by role and instance, and
// the lookup of established, then listening sockets.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/interrupt.h>
#include <linux/rcupdate.h>
#include <linux/rculist.h>
#include <linux/ipv6.h>
#include <linux/in.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_hashtables.h>
#include <net/sk_lookup.h>

// Finds the listening socket for an incoming TCP/IPv6 connection by scoring candidates, and wraps
// the general lookup for callers outside softirq context. compute_score rejects a socket with -1
// on any mismatch, otherwise starts at 1 and adds a point each for a matching bound address and
// device, plus the key's score. inet6_lookup_listener walks one hash bucket under RCU, keeps the
// best score, then takes a reference and scores the winner again. A socket it returns carries that
// reference, which the caller must drop.
static inline int compute_score(struct sock *sk, struct net *net, const unsigned short hnum,
				const struct in6_addr *daddr, const int dif, u8 role,
				const struct sk_lookup_key *key)
{
	int score = -1;

	if (net_eq(sock_net(sk), net) && inet_sk(sk)->inet_num == hnum && sk->sk_family == PF_INET6) {
		const struct ipv6_pinfo *np = inet6_sk(sk);
		int extra;

		score = 1;
		if (!ipv6_addr_any(&np->rcv_saddr)) {
			if (!ipv6_addr_equal(&np->rcv_saddr, daddr))
				return -1;
			score++;
		}
		if (sk->sk_bound_dev_if) {
			if (sk->sk_bound_dev_if != dif)
				return -1;
			score++;
		}
		/* Role (VRF 16), instance mask and instance id. */
		extra = sk_lookup_score(sk, net, role, key, 1);
		if (extra < 0)
			return -1;
		score += extra;
	}
	return score;
}

struct sock *inet6_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo,
				   const struct in6_addr *saddr, const __be16 sport,
				   const struct in6_addr *daddr, const unsigned short hnum,
				   const int dif, const struct sk_lookup_key *key)
{
	struct sock *sk;
	unsigned int hash = inet_lhashfn(net, hnum);
	struct inet_listen_hashbucket *ilb = &hashinfo->listening_hash[hash];
	int score, hiscore, matches = 0, reuseport = 0;
	struct sock *result;
	u32 phash = 0;
	u8 role;

	rcu_read_lock();
begin:
	result = NULL;
	// Starting at 0 shuts out rejected sockets, since -1 neither beats nor equals it.
	hiscore = 0;
	role = sk_lookup_role();
	hlist_for_each_entry_rcu(sk, &ilb->head, sk_node) {
		score = compute_score(sk, net, hnum, daddr, dif, role, key);
		if (score > hiscore) {
			hiscore = score;
			result = sk;
			reuseport = sk->sk_reuseport;
			if (reuseport) {
				phash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
				matches = 1;
			}
		} else if (score == hiscore && reuseport) {
			matches++;
			// Scaling the 32-bit hash by matches replaces the result about once in matches ties,
			// spreading flows evenly. With matches 2, phash 0x40000000 gives 0 and takes this
			// socket; 0x80000000 gives 1 and keeps the earlier one.
			if (((u64)phash * matches) >> 32 == 0)
				result = sk;
			phash = next_pseudo_random32(phash);
		}
	}
	if (result) {
		// RCU keeps the memory readable but not the socket alive, so a count already at zero
		// yields NULL.
		if (unlikely(!sock_hold_not_zero(result)))
			result = NULL;
		else if (unlikely(compute_score(result, net, hnum, daddr, dif, sk_lookup_role(), key) <
				  hiscore)) {
			// The socket changed before it was pinned: drop the reference, then search again with
			// a freshly read role.
			sock_put(result);
			goto begin;
		}
	}
	rcu_read_unlock();
	return result;
}
EXPORT_SYMBOL_GPL(inet6_lookup_listener);

/* Established sockets are found without the key; listeners with it. */
struct sock *inet6_lookup(struct net *net, struct inet_hashinfo *hashinfo,
			  const struct in6_addr *saddr, const __be16 sport,
			  const struct in6_addr *daddr, const __be16 dport, const int dif,
			  const struct sk_lookup_key *key)
{
	struct sock *sk;

	local_bh_disable();
	sk = __inet6_lookup(net, hashinfo, saddr, sport, daddr, ntohs(dport), dif, key);
	local_bh_enable();

	return sk;
}
EXPORT_SYMBOL_GPL(inet6_lookup);

// The lookup tables of the stand-in's network core, in the platform's
// shape: TCP's bind hash (bind buckets owning the sockets that hold a local
// port, TIME_WAIT entries included), listening hash and established hash
// (keyed by four-tuple), UDP's port hash and address-and-port hash, and the
// raw hashes of 256 chains by protocol. Writers take the slot's lock;
// readers walk under RCU and take a reference only on a sock whose count
// is not zero. The scoring lookups themselves belong to the image (net/).
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/rculist.h>
#include <linux/ipv6.h>
#include <linux/tcp.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_hashtables.h>
#include <net/udp.h>
#include <net/tcp.h>
#include <sim/net.h>

#include <arpa/inet.h>

#include <mutex>
#include <vector>

#include "net_internal.h"

struct inet_hashinfo tcp_hashinfo;
struct raw_hashinfo raw_v4_hashinfo;
struct raw_hashinfo raw_v6_hashinfo;
struct udp_table udp_table = {IPPROTO_UDP, {}, {}, UDP_HTABLE_SIZE - 1};
struct udp_table udplite_table = {IPPROTO_UDPLITE, {}, {}, UDP_HTABLE_SIZE - 1};

static void __attribute__((constructor)) net_hash_init(void)
{
	for (auto &b : tcp_hashinfo.ehash)
		spin_lock_init(&b.lock);
	for (auto &b : tcp_hashinfo.bhash)
		spin_lock_init(&b.lock);
	for (auto &b : tcp_hashinfo.listening_hash)
		spin_lock_init(&b.lock);
	for (struct udp_table *t : {&udp_table, &udplite_table})
		for (unsigned int i = 0; i < UDP_HTABLE_SIZE; i++) {
			spin_lock_init(&t->hash[i].lock);
			spin_lock_init(&t->hash2[i].lock);
		}
	rwlock_init(&raw_v4_hashinfo.lock);
	rwlock_init(&raw_v6_hashinfo.lock);
}

bool sock_hold_not_zero(struct sock *sk)
{
	return atomic_inc_not_zero(&sk->sk_refcnt);
}

/* ---- local addresses of two sockets ---- */

/* The IPv4 address a sock is bound to for IPv4 traffic; for an IPv6 sock
 * bound to a non-mapped address, none can match. */
static bool sk_v4_addr(const struct sock *sk, __be32 *a)
{
	if (sk->sk_family == AF_INET6) {
		const struct ipv6_pinfo *np = inet6_sk(sk);
		if (np->ipv6only)
			return false;
		if (ipv6_addr_any(&np->rcv_saddr)) {
			*a = 0;
			return true;
		}
		if (!ipv6_addr_v4mapped(&np->rcv_saddr))
			return false;
		*a = ipv6_addr_v4(&np->rcv_saddr);
		return true;
	}
	*a = inet_sk(sk)->inet_rcv_saddr;
	return true;
}

/* Whether sk and sk2 claim a common local address (the platform's
 * address comparison of the bind conflict tests). */
static bool rcv_saddr_overlap(const struct sock *sk, const struct sock *sk2)
{
	if (sk->sk_family == AF_INET6 && sk2->sk_family == AF_INET6) {
		const struct ipv6_pinfo *a = inet6_sk(sk), *b = inet6_sk(sk2);
		if (ipv6_addr_any(&a->rcv_saddr) || ipv6_addr_any(&b->rcv_saddr)) {
			/* a wildcard covers the other family only when not IPv6-only */
			bool amapped = ipv6_addr_v4mapped(&a->rcv_saddr), bmapped = ipv6_addr_v4mapped(&b->rcv_saddr);
			if (ipv6_addr_any(&a->rcv_saddr) && bmapped && a->ipv6only)
				return false;
			if (ipv6_addr_any(&b->rcv_saddr) && amapped && b->ipv6only)
				return false;
			return true;
		}
		return ipv6_addr_equal(&a->rcv_saddr, &b->rcv_saddr);
	}
	__be32 a, b;
	if (!sk_v4_addr(sk, &a) || !sk_v4_addr(sk2, &b))
		return false;
	return !a || !b || a == b;
}

static bool dev_overlap(const struct sock *sk, const struct sock *sk2)
{
	return !sk->sk_bound_dev_if || !sk2->sk_bound_dev_if || sk->sk_bound_dev_if == sk2->sk_bound_dev_if;
}

/* ---- TCP: bind hash ---- */

static struct inet_bind_bucket *bind_bucket_find(struct inet_bind_hashbucket *head, struct net *net,
						 unsigned short port)
{
	struct inet_bind_bucket *tb;
	hlist_for_each_entry(tb, &head->chain, node)
		if (net_eq(tb->ib_net, net) && tb->port == port)
			return tb;
	return NULL;
}

/* The platform's conflict rule: another owner on an overlapping device and
 * address conflicts unless both allow address reuse (and it is not
 * listening) or both allow port reuse (and it is not in TIME_WAIT). The
 * stand-in's processes share one user, so the user test of port reuse
 * always passes. */
static bool inet_csk_bind_conflict(const struct sock *sk, const struct inet_bind_bucket *tb)
{
	struct sock *sk2;
	hlist_for_each_entry(sk2, &tb->owners, sk_bind_node) {
		if (sk2 == sk || !dev_overlap(sk, sk2))
			continue;
		if ((!sk->sk_reuse || !sk2->sk_reuse || sk2->sk_state == TCP_LISTEN) &&
		    (!sk->sk_reuseport || !sk2->sk_reuseport || sk2->sk_state == TCP_TIME_WAIT)) {
			if (rcv_saddr_overlap(sk, sk2))
				return true;
		}
	}
	return false;
}

static int bind_bucket_take(struct sock *sk, unsigned short port, bool check)
{
	struct net *net = sock_net(sk);
	struct inet_bind_hashbucket *head = &tcp_hashinfo.bhash[inet_bhashfn(net, port)];
	spin_lock_bh(&head->lock);
	struct inet_bind_bucket *tb = bind_bucket_find(head, net, port);
	if (tb && check && inet_csk_bind_conflict(sk, tb)) {
		spin_unlock_bh(&head->lock);
		return -EADDRINUSE;
	}
	if (!tb) {
		tb = (struct inet_bind_bucket *)kzalloc(sizeof(*tb), GFP_ATOMIC);
		if (!tb) {
			spin_unlock_bh(&head->lock);
			return -ENOBUFS;
		}
		tb->ib_net = net;
		tb->port = port;
		hlist_add_head(&tb->node, &head->chain);
	}
	hlist_add_head(&sk->sk_bind_node, &tb->owners);
	inet_csk(sk)->icsk_bind_hash = tb;
	inet_sk(sk)->inet_num = port;
	spin_unlock_bh(&head->lock);
	return 0;
}

int inet_csk_get_port(struct sock *sk, unsigned short snum)
{
	if (snum) {
		int err = bind_bucket_take(sk, snum, true);
		if (!err)
			inet_sk(sk)->inet_sport = htons(snum);
		return err;
	}
	for (unsigned int p = 32768; p < 61000; p++) {
		struct net *net = sock_net(sk);
		struct inet_bind_hashbucket *head = &tcp_hashinfo.bhash[inet_bhashfn(net, p)];
		spin_lock_bh(&head->lock);
		bool used = bind_bucket_find(head, net, p) != NULL;
		spin_unlock_bh(&head->lock);
		if (!used && !bind_bucket_take(sk, p, true)) {
			inet_sk(sk)->inet_sport = htons(p);
			return 0;
		}
	}
	return -EADDRINUSE;
}

int __inet_inherit_port(struct sock *sk, struct sock *child)
{
	struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
	struct inet_bind_hashbucket *head;

	if (!tb)
		return -ENOENT;
	head = &tcp_hashinfo.bhash[inet_bhashfn(tb->ib_net, tb->port)];
	spin_lock(&head->lock);
	hlist_add_head(&child->sk_bind_node, &tb->owners);
	inet_csk(child)->icsk_bind_hash = tb;
	spin_unlock(&head->lock);
	return 0;
}

void inet_put_port(struct sock *sk)
{
	struct inet_bind_bucket *tb = inet_csk(sk)->icsk_bind_hash;
	if (!tb)
		return;
	struct inet_bind_hashbucket *head = &tcp_hashinfo.bhash[inet_bhashfn(tb->ib_net, tb->port)];
	spin_lock_bh(&head->lock);
	hlist_del_init(&sk->sk_bind_node);
	inet_csk(sk)->icsk_bind_hash = NULL;
	inet_sk(sk)->inet_num = 0;
	inet_sk(sk)->inet_sport = 0;
	if (hlist_empty(&tb->owners)) {
		hlist_del(&tb->node);
		kfree(tb);
	}
	spin_unlock_bh(&head->lock);
}

/* ---- TCP: listening and established hashes ---- */

/* An IPv6 sock of an IPv4 peer (a mapped child, its IPv6 addresses
 * mapped or not filled in yet) sits where IPv4 segments look. */
static unsigned int sk_ehash_slot(const struct sock *sk)
{
	const struct inet_sock *inet = inet_sk(sk);
	if (sk->sk_family == AF_INET6 && !ipv6_addr_v4mapped(&inet6_sk(sk)->daddr) &&
	    !(ipv6_addr_any(&inet6_sk(sk)->daddr) && inet->inet_daddr)) {
		const struct ipv6_pinfo *np = inet6_sk(sk);
		return inet6_ehashfn(sock_net(sk), &np->rcv_saddr, inet->inet_num, &np->daddr, inet->inet_dport) &
		       (INET_EHTABLE_SIZE - 1);
	}
	return inet_ehashfn(sock_net(sk), inet->inet_rcv_saddr, inet->inet_num, inet->inet_daddr, inet->inet_dport) &
	       (INET_EHTABLE_SIZE - 1);
}

void inet_hash(struct sock *sk)
{
	if (sk->sk_state == TCP_CLOSE)
		return;
	if (sk->sk_state == TCP_LISTEN) {
		struct inet_listen_hashbucket *ilb =
			&tcp_hashinfo.listening_hash[inet_lhashfn(sock_net(sk), inet_sk(sk)->inet_num)];
		spin_lock_bh(&ilb->lock);
		hlist_add_head_rcu(&sk->sk_node, &ilb->head);
		spin_unlock_bh(&ilb->lock);
		return;
	}
	struct inet_ehash_bucket *b = &tcp_hashinfo.ehash[sk_ehash_slot(sk)];
	spin_lock_bh(&b->lock);
	hlist_add_head_rcu(&sk->sk_node, &b->chain);
	spin_unlock_bh(&b->lock);
}

void inet_unhash(struct sock *sk)
{
	spinlock_t *lock;
	if (hlist_unhashed(&sk->sk_node))
		return;
	if (sk->sk_state == TCP_LISTEN)
		lock = &tcp_hashinfo.listening_hash[inet_lhashfn(sock_net(sk), inet_sk(sk)->inet_num)].lock;
	else
		lock = &tcp_hashinfo.ehash[sk_ehash_slot(sk)].lock;
	spin_lock_bh(lock);
	hlist_del_init_rcu(&sk->sk_node);
	spin_unlock_bh(lock);
}

struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *hashinfo, __be32 saddr,
				       __be16 sport, __be32 daddr, unsigned short hnum, int dif)
{
	unsigned int slot = inet_ehashfn(net, daddr, hnum, saddr, sport) & (INET_EHTABLE_SIZE - 1);
	struct sock *sk, *found = NULL;
	rcu_read_lock();
	hlist_for_each_entry_rcu(sk, &hashinfo->ehash[slot].chain, sk_node) {
		const struct inet_sock *inet = inet_sk(sk);
		/* IPv4 addresses of any family's sock: an IPv6 sock of an IPv6
		 * peer shows 127.0.0.6, which no segment carries */
		if (!net_eq(sock_net(sk), net) || inet->inet_num != hnum ||
		    inet->inet_dport != sport || inet->inet_daddr != saddr || inet->inet_rcv_saddr != daddr ||
		    (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif))
			continue;
		if (sock_hold_not_zero(sk)) {
			found = sk;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

struct sock *__inet6_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
					const struct in6_addr *saddr, __be16 sport,
					const struct in6_addr *daddr, unsigned short hnum, int dif)
{
	unsigned int slot = inet6_ehashfn(net, daddr, hnum, saddr, sport) & (INET_EHTABLE_SIZE - 1);
	struct sock *sk, *found = NULL;
	rcu_read_lock();
	hlist_for_each_entry_rcu(sk, &hashinfo->ehash[slot].chain, sk_node) {
		const struct inet_sock *inet = inet_sk(sk);
		if (sk->sk_family != AF_INET6 || !net_eq(sock_net(sk), net) || inet->inet_num != hnum ||
		    inet->inet_dport != sport || !ipv6_addr_equal(&inet6_sk(sk)->daddr, saddr) ||
		    !ipv6_addr_equal(&inet6_sk(sk)->rcv_saddr, daddr) ||
		    (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif))
			continue;
		if (sock_hold_not_zero(sk)) {
			found = sk;
			break;
		}
	}
	rcu_read_unlock();
	return found;
}

/* ---- UDP ---- */

static unsigned int udp_sk_hash2(const struct sock *sk, unsigned short num)
{
	if (sk->sk_family == AF_INET6)
		return ipv6_portaddr_hash(sock_net(sk), &inet6_sk(sk)->rcv_saddr, num);
	return ipv4_portaddr_hash(sock_net(sk), inet_sk(sk)->inet_rcv_saddr, num);
}

static struct udp_table *udp_table_of(const struct sock *sk)
{
	return sk->sk_protocol == IPPROTO_UDPLITE ? &udplite_table : &udp_table;
}

/* The platform's rule: another socket of the namespace on the port, an
 * overlapping device and address, conflicts unless both allow address
 * reuse or both allow port reuse. */
static bool udp_lib_lport_inuse(struct net *net, unsigned short num, const struct udp_hslot *hslot,
				const struct sock *sk)
{
	struct sock *sk2;
	hlist_for_each_entry(sk2, &hslot->head, sk_node)
		if (net_eq(sock_net(sk2), net) && sk2 != sk && inet_sk(sk2)->inet_num == num &&
		    (!sk2->sk_reuse || !sk->sk_reuse) && dev_overlap(sk, sk2) &&
		    (!sk2->sk_reuseport || !sk->sk_reuseport) && rcv_saddr_overlap(sk, sk2))
			return true;
	return false;
}

int udp_lib_get_port(struct sock *sk, unsigned short snum)
{
	struct udp_table *t = udp_table_of(sk);
	struct net *net = sock_net(sk);
	unsigned short first = snum ? snum : 32768, last = snum ? snum : 60999;
	for (unsigned int p = first; p <= last; p++) {
		struct udp_hslot *hslot = &t->hash[udp_hashfn(net, p, t->mask)];
		spin_lock_bh(&hslot->lock);
		if (udp_lib_lport_inuse(net, p, hslot, sk)) {
			spin_unlock_bh(&hslot->lock);
			continue;
		}
		inet_sk(sk)->inet_num = p;
		inet_sk(sk)->inet_sport = htons(p);
		sk->sk_hash = udp_sk_hash2(sk, p) & t->mask;
		hlist_add_head_rcu(&sk->sk_node, &hslot->head);
		hslot->count++;
		struct udp_hslot *hslot2 = &t->hash2[sk->sk_hash];
		spin_lock(&hslot2->lock);
		hlist_add_head_rcu(&sk->sk_portaddr_node, &hslot2->head);
		hslot2->count++;
		spin_unlock(&hslot2->lock);
		spin_unlock_bh(&hslot->lock);
		return 0;
	}
	return -EADDRINUSE;
}

void udp_lib_unhash(struct sock *sk)
{
	if (hlist_unhashed(&sk->sk_node))
		return;
	struct udp_table *t = udp_table_of(sk);
	struct udp_hslot *hslot = &t->hash[udp_hashfn(sock_net(sk), inet_sk(sk)->inet_num, t->mask)];
	struct udp_hslot *hslot2 = &t->hash2[sk->sk_hash];
	spin_lock_bh(&hslot->lock);
	hlist_del_init_rcu(&sk->sk_node);
	hslot->count--;
	spin_lock(&hslot2->lock);
	hlist_del_init_rcu(&sk->sk_portaddr_node);
	hslot2->count--;
	spin_unlock(&hslot2->lock);
	inet_sk(sk)->inet_num = 0;
	inet_sk(sk)->inet_sport = 0;
	spin_unlock_bh(&hslot->lock);
}

/* ---- raw ---- */

struct raw_hashinfo *raw_hashinfo_of(const struct sock *sk)
{
	return sk->sk_family == AF_INET6 ? &raw_v6_hashinfo : &raw_v4_hashinfo;
}

void raw_hash_sk(struct sock *sk)
{
	struct raw_hashinfo *h = raw_hashinfo_of(sk);
	write_lock_bh(&h->lock);
	hlist_add_head(&sk->sk_node, &h->ht[inet_sk(sk)->inet_num & (RAW_HTABLE_SIZE - 1)]);
	write_unlock_bh(&h->lock);
}

void raw_unhash_sk(struct sock *sk)
{
	struct raw_hashinfo *h = raw_hashinfo_of(sk);
	write_lock_bh(&h->lock);
	if (!hlist_unhashed(&sk->sk_node))
		hlist_del_init(&sk->sk_node);
	write_unlock_bh(&h->lock);
}

bool inet_sk_port_hashed(const struct sock *sk)
{
	if (sk->sk_type == SOCK_STREAM)
		return inet_csk(sk)->icsk_bind_hash != NULL;
	if (sk->sk_type == SOCK_DGRAM)
		return !hlist_unhashed(&sk->sk_node);
	return false;
}

/* ---- TIME_WAIT entries ---- */

namespace {
std::mutex tw_lock;
std::vector<struct sock *> tw_socks;

struct tw_sock6 {
	struct tcp_sock tcp;
	struct ipv6_pinfo inet6;
};
} // namespace

static struct proto tw_prot = {.name = "TCPTW", .obj_size = sizeof(struct tw_sock6)};

void inet_twsk_put(struct sock *tw)
{
	sock_put(tw);
}

/* Takes the entry off the tables; the tables' reference goes. */
void inet_twsk_deschedule(struct sock *tw)
{
	{
		std::lock_guard<std::mutex> g(tw_lock);
		bool found = false;
		for (size_t i = 0; i < tw_socks.size(); i++)
			if (tw_socks[i] == tw) {
				tw_socks.erase(tw_socks.begin() + (long)i);
				found = true;
				break;
			}
		if (!found)
			return;
	}
	inet_unhash(tw);
	inet_put_port(tw);
	sock_put(tw);
}

namespace sim::net {

int add_timewait(struct ::net *net, int family, const char *laddr, uint16_t lport, const char *raddr,
		 uint16_t rport)
{
	struct sock *sk = sk_alloc(net, family, GFP_KERNEL, &tw_prot);
	if (!sk)
		return -ENOMEM;
	struct inet_sock *inet = inet_sk(sk);
	sk->sk_protocol = IPPROTO_TCP;
	sk->sk_type = SOCK_STREAM;
	skb_queue_head_init(&sk->sk_receive_queue);
	int ok;
	if (family == AF_INET6) {
		inet->pinet6 = &((struct tw_sock6 *)sk)->inet6;
		ok = inet_pton(AF_INET6, laddr, &inet->pinet6->rcv_saddr) == 1 &&
		     inet_pton(AF_INET6, raddr, &inet->pinet6->daddr) == 1;
	} else {
		ok = inet_pton(AF_INET, laddr, &inet->inet_rcv_saddr) == 1 &&
		     inet_pton(AF_INET, raddr, &inet->inet_daddr) == 1;
	}
	if (!ok) {
		sk_free(sk);
		return -EINVAL;
	}
	inet->inet_dport = htons(rport);
	sk->sk_state = TCP_TIME_WAIT;
	/* The entry holds its bind bucket whatever the other owners allow. */
	int err = bind_bucket_take(sk, lport, false);
	if (err) {
		sk_free(sk);
		return err;
	}
	inet->inet_sport = htons(lport);
	inet_hash(sk);
	std::lock_guard<std::mutex> g(tw_lock);
	tw_socks.push_back(sk);
	return 0;
}

void clear_timewait()
{
	for (;;) {
		struct sock *sk;
		{
			std::lock_guard<std::mutex> g(tw_lock);
			if (tw_socks.empty())
				return;
			sk = tw_socks.back();
		}
		inet_twsk_deschedule(sk);
	}
}

} // namespace sim::net

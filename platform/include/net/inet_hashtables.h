#pragma once
/* The lookup tables of TCP (bind hash of bind buckets, listening hash,
 * established hash with the TIME_WAIT entries), of UDP (port hash and
 * address-and-port hash) and of raw sockets, with the lookups that take a
 * received packet's key. */
#include <linux/types.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/rwlock.h>
#include <linux/in.h>
#include <net/sock.h>
#include <net/l3_pkt_info.h>

struct net;
struct sk_buff;

/* A local TCP port of a namespace and the sockets holding it. */
struct inet_bind_bucket {
	struct net *ib_net;
	unsigned short port;
	struct hlist_node node;
	struct hlist_head owners;
};

struct inet_bind_hashbucket {
	spinlock_t lock;
	struct hlist_head chain;
};

struct inet_listen_hashbucket {
	spinlock_t lock;
	struct hlist_head head;
};

struct inet_ehash_bucket {
	spinlock_t lock;
	struct hlist_head chain;
};

#define INET_LHTABLE_SIZE 32
#define INET_BHTABLE_SIZE 64
#define INET_EHTABLE_SIZE 256

struct inet_hashinfo {
	struct inet_ehash_bucket ehash[INET_EHTABLE_SIZE];
	struct inet_bind_hashbucket bhash[INET_BHTABLE_SIZE];
	struct inet_listen_hashbucket listening_hash[INET_LHTABLE_SIZE];
};

/* The per-namespace mix of every table's hash. */
static inline u32 net_hash_mix(const struct net *net)
{
	return (u32)(((unsigned long)net) >> 6);
}
static inline unsigned int inet_bhashfn(const struct net *net, unsigned short lport)
{
	return (lport + net_hash_mix(net)) & (INET_BHTABLE_SIZE - 1);
}
static inline unsigned int inet_lhashfn(const struct net *net, unsigned short num)
{
	return (num + net_hash_mix(net)) & (INET_LHTABLE_SIZE - 1);
}
/* One word of the upstream hash family (mixing, not cryptographic). */
static inline u32 inet_hash_word(u32 a, u32 initval)
{
	a ^= initval;
	a *= 0x9e3779b1u;
	a ^= a >> 15;
	a *= 0x85ebca77u;
	a ^= a >> 13;
	return a;
}
static inline u32 inet_ehashfn(const struct net *net, __be32 laddr, unsigned short lport,
			       __be32 faddr, __be16 fport)
{
	return inet_hash_word((u32)laddr ^ ((u32)lport << 16 | (u16)fport) ^ inet_hash_word((u32)faddr, 0),
			      net_hash_mix(net));
}
static inline u32 inet6_addr_fold(const struct in6_addr *a)
{
	const u8 *b = a->s6_addr;
	u32 h = 0;
	for (int i = 0; i < 16; i += 4)
		h = inet_hash_word(h ^ ((u32)b[i] << 24 | (u32)b[i + 1] << 16 | (u32)b[i + 2] << 8 | b[i + 3]), 0);
	return h;
}
static inline u32 inet6_ehashfn(const struct net *net, const struct in6_addr *laddr, unsigned short lport,
				const struct in6_addr *faddr, __be16 fport)
{
	return inet_hash_word(inet6_addr_fold(laddr) ^ ((u32)lport << 16 | (u16)fport) ^ inet6_addr_fold(faddr),
			      net_hash_mix(net));
}
static inline u32 next_pseudo_random32(u32 seed)
{
	return seed * 1664525 + 1013904223;
}

/* The UDP tables: a slot's sockets, its count and its lock. */
struct udp_hslot {
	struct hlist_head head;
	int count;
	spinlock_t lock;
};

#define UDP_HTABLE_SIZE 128

struct udp_table {
	int protocol;
	struct udp_hslot hash[UDP_HTABLE_SIZE];   /* by local port */
	struct udp_hslot hash2[UDP_HTABLE_SIZE];  /* by local address and port */
	unsigned int mask;
};

static inline unsigned int udp_hashfn(const struct net *net, unsigned int num, unsigned int mask)
{
	return (num + net_hash_mix(net)) & mask;
}
static inline u32 ipv4_portaddr_hash(const struct net *net, __be32 saddr, unsigned int port)
{
	return inet_hash_word((u32)saddr, net_hash_mix(net)) ^ port;
}
static inline u32 ipv6_portaddr_hash(const struct net *net, const struct in6_addr *addr6, unsigned int port)
{
	static const struct in6_addr any = {};
	u32 h;
	static const u8 pfx[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
	if (!__builtin_memcmp(addr6, &any, sizeof(any))) {
		h = inet_hash_word(0, net_hash_mix(net));
	} else if (!__builtin_memcmp(addr6, pfx, sizeof(pfx))) {
		u32 v4;
		__builtin_memcpy(&v4, &addr6->s6_addr[12], 4);
		h = inet_hash_word(v4, net_hash_mix(net));
	} else {
		h = inet_hash_word(inet6_addr_fold(addr6), net_hash_mix(net));
	}
	return h ^ port;
}

/* Raw sockets: 256 chains by protocol, newest first. */
#define RAW_HTABLE_SIZE 256
struct raw_hashinfo {
	rwlock_t lock;
	struct hlist_head ht[RAW_HTABLE_SIZE];
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct inet_hashinfo tcp_hashinfo;
extern struct raw_hashinfo raw_v4_hashinfo;
extern struct raw_hashinfo raw_v6_hashinfo;

/* ---- lookups (the changed ones take the packet's key last) ---- */
struct sock *__inet_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
				       __be32 saddr, __be16 sport, __be32 daddr,
				       unsigned short hnum, int dif);
struct sock *__inet_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo,
				    __be32 saddr, __be16 sport, __be32 daddr,
				    unsigned short hnum, int dif, const struct sk_lookup_key *key);
struct sock *__inet6_lookup_established(struct net *net, struct inet_hashinfo *hashinfo,
					const struct in6_addr *saddr, __be16 sport,
					const struct in6_addr *daddr, unsigned short hnum, int dif);
struct sock *inet6_lookup_listener(struct net *net, struct inet_hashinfo *hashinfo,
				   const struct in6_addr *saddr, __be16 sport,
				   const struct in6_addr *daddr, unsigned short hnum, int dif,
				   const struct sk_lookup_key *key);
struct sock *inet6_lookup(struct net *net, struct inet_hashinfo *hashinfo,
			  const struct in6_addr *saddr, __be16 sport,
			  const struct in6_addr *daddr, __be16 dport, int dif,
			  const struct sk_lookup_key *key);

/* ---- the tables' upkeep (stand-in) ---- */
/* Binds sk to local port snum (0: a free one), with the bind conflicts of
 * SO_REUSEADDR and SO_REUSEPORT; 0 or -EADDRINUSE. */
int inet_csk_get_port(struct sock *sk, unsigned short snum);
void inet_hash(struct sock *sk);
void inet_unhash(struct sock *sk);
/* Drops sk's bind bucket ownership (close). */
void inet_put_port(struct sock *sk);
int udp_lib_get_port(struct sock *sk, unsigned short snum);
void udp_lib_unhash(struct sock *sk);
void raw_hash_sk(struct sock *sk);
void raw_unhash_sk(struct sock *sk);
/* Which raw hash a sock of this family uses. */
struct raw_hashinfo *raw_hashinfo_of(const struct sock *sk);
#ifdef __cplusplus
}
#endif

/* Established, then listening. */
static inline struct sock *__inet_lookup(struct net *net, struct inet_hashinfo *hashinfo,
					 __be32 saddr, __be16 sport, __be32 daddr, __be16 dport,
					 int dif, const struct sk_lookup_key *key)
{
	u16 hnum = ntohs(dport);
	struct sock *sk = __inet_lookup_established(net, hashinfo, saddr, sport, daddr, hnum, dif);
	return sk ? sk : __inet_lookup_listener(net, hashinfo, saddr, sport, daddr, hnum, dif, key);
}
static inline struct sock *__inet6_lookup(struct net *net, struct inet_hashinfo *hashinfo,
					  const struct in6_addr *saddr, __be16 sport,
					  const struct in6_addr *daddr, unsigned short hnum, int dif,
					  const struct sk_lookup_key *key)
{
	struct sock *sk = __inet6_lookup_established(net, hashinfo, saddr, sport, daddr, hnum, dif);
	return sk ? sk : inet6_lookup_listener(net, hashinfo, saddr, sport, daddr, hnum, dif, key);
}

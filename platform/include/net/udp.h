#pragma once
/* UDP and UDP-Lite receive. */
#include <linux/types.h>
#include <linux/skbuff.h>
#include <linux/udp.h>
#include <net/inet_hashtables.h>

#include <net/inet_sock.h>

struct sock;
struct kmsghdr;
struct net;

#ifndef UDP_CORK
#define UDP_CORK 1
#endif

/* A UDP socket: its corked send (MSG_MORE, UDP_CORK). */
struct udp_sock {
	struct inet_sock inet;
	int pending;            /* AF_INET: a corked send is queued */
	unsigned int corkflag;  /* UDP_CORK */
	__u16 len;              /* the corked datagram's length, header included */
};
static inline struct udp_sock *udp_sk(const struct sock *sk)
{
	return (struct udp_sock *)sk;
}

#ifdef __cplusplus
extern "C" {
#endif
extern struct udp_table udp_table;
extern struct udp_table udplite_table;
int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto);
void __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *udptable);
/* The socket that receives a datagram for (daddr, dport), chosen by score
 * with the packet's key, with a reference; NULL when none. */
struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport,
			       __be32 daddr, __be16 dport, int dif, struct udp_table *udptable,
			       const struct sk_lookup_key *key);
struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport,
			     __be32 daddr, __be16 dport, int dif);
struct sock *__udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
			       const struct in6_addr *daddr, __be16 dport, int dif,
			       struct udp_table *udptable, const struct sk_lookup_key *key);
struct sock *udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
			     const struct in6_addr *daddr, __be16 dport, int dif);
int udp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
extern struct proto udp_prot;
int udp_sendmsg(struct sock *sk, struct kmsghdr *msg, size_t len);
int udp_push_pending_frames(struct sock *sk);
void udp_flush_pending_frames(struct sock *sk);
void udp_destroy_sock(struct sock *sk);
int udp_recvmsg(struct sock *sk, struct kmsghdr *msg, size_t len, int noblock, int flags, int *addr_len);
/* Port-in-use checks for outside modules. */
int udp_check_lport_inuse(struct net *net, unsigned short port, u8 inst, u8 id);
int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);
/* 0 when the datagram's checksum is right (or absent); UDP-Lite as UDP. */
int udp_lib_checksum_complete(struct sk_buff *skb);
int udp_rcv(struct sk_buff *skb);
void udp_err(struct sk_buff *skb, u32 info);
int udplite_rcv(struct sk_buff *skb);
void udplite_err(struct sk_buff *skb, u32 info);
#ifdef __cplusplus
}
#endif

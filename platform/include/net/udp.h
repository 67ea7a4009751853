#pragma once
/* UDP and UDP-Lite receive. */
#include <linux/types.h>
#include <linux/skbuff.h>
#include <linux/udp.h>

struct sock;
struct net;

/* The socket table of UDP or UDP-Lite (by protocol number). */
struct udp_table {
	int protocol;
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct udp_table udp_table;
extern struct udp_table udplite_table;
int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto);
void __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *udptable);
/* Socket for (daddr, dport) of the namespace, with a reference; NULL when none. */
struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport,
			       __be32 daddr, __be16 dport, int dif, struct udp_table *udptable);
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

#pragma once
/* ICMP: the receive side and the error messages the stack sends. */
#include <linux/types.h>
#include <linux/skbuff.h>
#include <linux/icmp.h>

/* The handler of one ICMP type. */
struct icmp_control {
	void (*handler)(struct sk_buff *skb);
	short error;            /* an error message (quotes a datagram) */
};

#ifdef __cplusplus
extern "C" {
#endif
/* Sends an ICMP error about skb_in (the stand-in records it). */
void icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info);
int icmp_rcv(struct sk_buff *skb);
void icmp_discard(struct sk_buff *skb);
/* The upstream type handlers. */
void icmp_echo(struct sk_buff *skb);
void icmp_unreach(struct sk_buff *skb);
void icmp_redirect(struct sk_buff *skb);
void icmp_timestamp(struct sk_buff *skb);
/* Whether the namespace ignores broadcast echo and timestamp requests. */
int icmp_echo_ignore_broadcasts(struct net *net);
#ifdef __cplusplus
}
#endif

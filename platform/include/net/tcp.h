#pragma once
/* TCP receive: socket look-up, TIME_WAIT handling and resets. */
#include <linux/types.h>
#include <linux/skbuff.h>
#include <linux/tcp.h>
#include <net/l3_pkt_info.h>

struct sock;
struct net;

enum tcp_tw_status {
	TCP_TW_SUCCESS = 0,
	TCP_TW_RST = 1,
	TCP_TW_ACK = 2,
	TCP_TW_SYN = 3
};

/* The control block of a TCP segment. */
struct tcp_skb_cb {
	u32 seq;
	u32 end_seq;
	u32 ack_seq;
	u8 tcp_flags;
};
#define TCP_SKB_CB(skb) ((struct tcp_skb_cb *)&((skb)->cb[0]))

#ifdef __cplusplus
extern "C" {
#endif
int tcp_v4_rcv(struct sk_buff *skb);
/* The socket of the segment (established, TIME_WAIT or listening), with a
 * reference; NULL when none. */
struct sock *__inet_lookup_skb(struct sk_buff *skb, __be16 sport, __be16 dport,
			       const struct sk_lookup_key *key);
void tcp_v4_err(struct sk_buff *skb, u32 info);
/* The MSS for a path MTU (the connection's sync-MSS operation). */
unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu);
int tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen);
int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen);
extern struct proto tcp_prot;
/* Port-in-use check for outside modules. */
int tcp_check_lport_inuse(struct net *net, unsigned short port);
int raw_check_lport_inuse(struct net *net, int protocol);
/* Hands the segment to its (full) socket, which frees it. */
int tcp_v4_do_rcv(struct sock *sk, struct sk_buff *skb);
enum tcp_tw_status tcp_timewait_state_process(struct sock *tw, struct sk_buff *skb,
					      const struct tcphdr *th);
void inet_twsk_put(struct sock *tw);
void inet_twsk_deschedule(struct sock *tw);
void tcp_v4_send_reset(struct sock *sk, struct sk_buff *skb);
void tcp_v4_timewait_ack(struct sock *sk, struct sk_buff *skb);
/* 0 when the segment's checksum is right. */
int tcp_checksum_complete(struct sk_buff *skb);
#ifdef __cplusplus
}
#endif

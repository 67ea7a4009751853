#pragma once
/* TCP receive: socket look-up, TIME_WAIT handling and resets. */
#include <linux/types.h>
#include <linux/skbuff.h>
#include <linux/tcp.h>
#include <net/l3_pkt_info.h>

struct sock;
struct net;
struct sockaddr;
struct kmsghdr;
struct dst_entry;
struct request_sock;
struct request_sock_ops;
struct tcp_options_received;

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
	u8 sent;                /* a queued segment that went out once */
};
#define TCP_SKB_CB(skb) ((struct tcp_skb_cb *)&((skb)->cb[0]))

/* Sequence space comparisons. */
static inline bool before(u32 seq1, u32 seq2)
{
	return (s32)(seq1 - seq2) < 0;
}
#define after(seq2, seq1) before(seq1, seq2)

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

/* ---- passive open ---- */
/* The SYN-ACK of a request (headers and MSS option, no IP header), its
 * route set; NULL without memory. */
struct sk_buff *tcp_make_synack(struct sock *sk, struct dst_entry *dst, struct request_sock *req,
				void *foc);
int tcp_v4_conn_request(struct sock *sk, struct sk_buff *skb);
struct sock *tcp_v4_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst);
int tcp_v6_conn_request(struct sock *sk, struct sk_buff *skb);
struct sock *tcp_v6_syn_recv_sock(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				  struct dst_entry *dst);
/* A segment for a claimed request: the child when the third ACK makes
 * one, the listener when the segment is to be answered with a reset, NULL
 * when it is done with. *keep says whether the request stays half-open. */
struct sock *tcp_check_req(struct sock *sk, struct sk_buff *skb, struct request_sock *req, bool *keep);
struct sock *tcp_create_openreq_child(struct sock *sk, struct request_sock *req, struct sk_buff *skb);
/* The options of a received segment (MSS on a SYN, timestamps). */
void tcp_parse_options(const struct sk_buff *skb, struct tcp_options_received *opt_rx, int estab);
/* The request from the SYN's parsed options and ports. */
void tcp_openreq_init(struct request_sock *req, const struct tcp_options_received *rx_opt,
		      struct sk_buff *skb);
/* The initial sequence of a connection. */
u32 tcp_v4_init_sequence(const struct sk_buff *skb);
u32 tcp_v6_init_sequence(const struct sk_buff *skb);
void tcp_v4_send_check(struct sock *sk, struct sk_buff *skb);
void __tcp_v4_send_check(struct sk_buff *skb, __be32 saddr, __be32 daddr);
void tcp_v6_send_check(struct sock *sk, struct sk_buff *skb);
/* Path-MTU probing's initial state of a connection. */
void tcp_mtup_init(struct sock *sk);
/* The listener's answer to a segment no request took (LISTEN state):
 * nonzero when the segment is to be answered with a reset. */
int tcp_rcv_listen(struct sock *sk, struct sk_buff *skb);
/* The rest of a child's third ACK: it is established. */
void tcp_child_process(struct sock *parent, struct sock *child, struct sk_buff *skb);
/* ---- connections ---- */
/* The active open's set-up of the MSS and windows (before the SYN). */
void tcp_connect_init(struct sock *sk);
/* The MSS of the next segment: the cached one, following the route's MTU
 * and the option length in use. */
unsigned int tcp_current_mss(struct sock *sk);
/* Sends again, cut to the current MSS, what no longer fits in it. */
void tcp_simple_retransmit(struct sock *sk);
/* An ICMP error's smaller path MTU (tp->mtu_info) applied. */
void tcp_v4_mtu_reduced(struct sock *sk);
void tcp_v6_mtu_reduced(struct sock *sk);
int tcp_v4_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
int tcp_v6_connect(struct sock *sk, struct sockaddr *uaddr, int addr_len);
struct inet_connection_sock_af_ops;
const struct inet_connection_sock_af_ops *tcp_v6_mapped_ops(void);
int tcp_sendmsg(struct sock *sk, struct kmsghdr *msg, size_t size);
int tcp_recvmsg(struct sock *sk, struct kmsghdr *msg, size_t len, int noblock, int flags, int *addr_len);
void tcp_release_cb(struct sock *sk);
/* IPv4 and IPv6 output of a socket's built segment. */
int ip_queue_xmit(struct sk_buff *skb);
int inet6_csk_xmit(struct sk_buff *skb);
/* Segments the socket built under its spinlock, sent (call it unlocked). */
void tcp_xmit_flush(struct sock *sk);
/* A connection's own state at creation (and in a child). */
void tcp_conn_init(struct sock *sk);
extern const struct request_sock_ops tcp_request_sock_ops;
extern const struct request_sock_ops tcp6_request_sock_ops;
/* Room before a TCP header for the IP and link headers. */
#define MAX_TCP_HEADER (128 + 32)
#ifdef __cplusplus
}
#endif

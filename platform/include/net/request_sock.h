#pragma once
/* Half-open TCP connections (request socks) of a listener: the record a
 * received SYN leaves in the listener's SYN queue until the third ACK makes
 * a child socket of it, and the queue of children waiting for accept. */
#include <linux/types.h>
#include <linux/in.h>
#include <linux/spinlock.h>
#include <linux/timer.h>
#include <linux/wait.h>

struct sock;
struct sk_buff;
struct request_sock;

/* The family's operations on its requests. */
struct request_sock_ops {
	int family;
	unsigned int obj_size;
	/* A SYN-ACK again (retransmission, or a retransmitted SYN); 0 when sent. */
	int (*rtx_syn_ack)(struct sock *sk, struct request_sock *req);
	/* The ACK of a half-open connection (a segment outside its window). */
	void (*send_ack)(struct sock *sk, struct sk_buff *skb, struct request_sock *req);
	void (*send_reset)(struct sock *sk, struct sk_buff *skb);
	void (*destructor)(struct request_sock *req);
};

struct request_sock {
	struct request_sock *dl_next;   /* SYN queue or accept queue */
	u16 mss;                        /* the peer's MSS option (its clamp) */
	u8 num_retrans;                 /* SYN-ACKs sent again */
	u8 num_timeout;                 /* retransmission timer expiries */
	u32 window_clamp;
	u32 rcv_wnd;                    /* the window the SYN-ACK offers */
	unsigned long expires;          /* next SYN-ACK retransmission (jiffies) */
	const struct request_sock_ops *rsk_ops;
	struct sock *sk;                /* the child, once on the accept queue */
	/* The SYN's layer-3 block: its tag and head bytes. */
	u32 l3_tag;
	u8 l3_head[8];
};

/* IPv4 (and the mapped IPv4 connections of IPv6 listeners). */
struct inet_request_sock {
	struct request_sock req;
	__be32 loc_addr;
	__be32 rmt_addr;
	__be16 loc_port;
	__be16 rmt_port;
	u8 snd_wscale:4,
	   rcv_wscale:4;
	u8 tstamp_ok:1,
	   sack_ok:1,
	   wscale_ok:1,
	   ecn_ok:1,
	   acked:1,
	   no_srccheck:1;
	int iif;
};

struct tcp_request_sock {
	struct inet_request_sock req;
	u32 rcv_isn;                    /* the peer's initial sequence */
	u32 snt_isn;                    /* ours, in the SYN-ACK */
};

/* The IPv6 addresses of an IPv6 request, after its TCP part. */
struct inet6_request_sock {
	struct in6_addr loc_addr;
	struct in6_addr rmt_addr;
	int iif;
};

struct tcp6_request_sock {
	struct tcp_request_sock tcp6rsk_tcp;
	struct inet6_request_sock tcp6rsk_inet6;
};

static inline struct inet_request_sock *inet_rsk(const struct request_sock *req)
{
	return (struct inet_request_sock *)req;
}
static inline struct tcp_request_sock *tcp_rsk(const struct request_sock *req)
{
	return (struct tcp_request_sock *)req;
}
static inline struct inet6_request_sock *inet6_rsk(const struct request_sock *req)
{
	return &((struct tcp6_request_sock *)req)->tcp6rsk_inet6;
}

/*
 * A listener's queues, under one lock (taken with bottom halves off from
 * process context): the SYN queue of half-open connections with the timer
 * that retransmits their SYN-ACKs, and the accept queue of children with
 * the wait queue of accept. Once the listener stops (close) nothing more
 * is queued.
 */
struct request_sock_queue {
	spinlock_t lock;
	struct request_sock *syn_head;  /* newest first */
	int qlen;
	struct request_sock *accept_head;
	struct request_sock *accept_tail;
	int accept_qlen;
	bool stopped;
	struct timer_list timer;
	wait_queue_head_t wait;
};

#ifdef __cplusplus
extern "C" {
#endif
/* A request of ops (the image's net/core). */
struct request_sock *reqsk_alloc(const struct request_sock_ops *ops);
void reqsk_free(struct request_sock *req);
#ifdef __cplusplus
}
#endif

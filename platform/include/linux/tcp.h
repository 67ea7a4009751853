#pragma once
/* The TCP header. */
#include <linux/types.h>
#include <linux/skbuff.h>

struct tcphdr {
	__be16 source;
	__be16 dest;
	__be32 seq;
	__be32 ack_seq;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
	__u16 res1:4,
	      doff:4,
	      fin:1,
	      syn:1,
	      rst:1,
	      psh:1,
	      ack:1,
	      urg:1,
	      ece:1,
	      cwr:1;
#else
	__u16 doff:4,
	      res1:4,
	      cwr:1,
	      ece:1,
	      urg:1,
	      ack:1,
	      psh:1,
	      rst:1,
	      syn:1,
	      fin:1;
#endif
	__be16 window;
	__sum16 check;
	__be16 urg_ptr;
};

static inline struct tcphdr *tcp_hdr(const struct sk_buff *skb)
{
	return (struct tcphdr *)skb_transport_header(skb);
}

#include <net/inet_connection_sock.h>

/* The options of a received segment (and what the connection keeps of
 * them). */
struct tcp_options_received {
	u32 rcv_tsval;          /* the peer's timestamp */
	u32 rcv_tsecr;
	u16 saw_tstamp:1,       /* the segment had a timestamp option */
	    tstamp_ok:1,        /* the connection uses timestamps */
	    sack_ok:1,
	    wscale_ok:1,
	    snd_wscale:4,
	    rcv_wscale:4;
	u16 mss_clamp;          /* the peer's MSS (0 none yet) */
	u16 user_mss;           /* TCP_MAXSEG; 0 none */
};

/* A TCP socket. */
struct tcp_sock {
	struct inet_connection_sock inet_conn;
	u16 tcp_header_len;     /* bytes of the header with the options in use */
	u32 mss_cache;          /* current sending MSS */
	u32 max_window;
	u16 user_mss;           /* TCP_MAXSEG; 0 none */
	u16 advmss;             /* the MSS we announce */
	struct tcp_options_received rx_opt;
	u32 rcv_nxt;            /* next sequence expected */
	u32 rcv_wnd;
	u32 snd_una;            /* first sequence not acknowledged */
	u32 snd_nxt;            /* next sequence to send */
	u32 write_seq;          /* end of what the process wrote */
	u32 snd_wnd;            /* the peer's window */
	u32 window_clamp;
	u32 total_retrans;
	u32 ts_recent;          /* the peer's last timestamp */
	u32 mtu_info;           /* the MTU an ICMP error reported */
	unsigned long tsq_flags;        /* TCP_MTU_REDUCED_DEFERRED */
	/* segments built under the socket's spinlock, sent once it is dropped
	 * (a segment looped back may reach this socket again) */
	struct sk_buff_head out_queue;
};

#define TCP_MTU_REDUCED_DEFERRED 1

static inline struct tcp_sock *tcp_sk(const struct sock *sk)
{
	return (struct tcp_sock *)sk;
}

/* TCP option kinds and lengths. */
#define TCPOPT_NOP 1
#define TCPOPT_EOL 0
#define TCPOPT_MSS 2
#define TCPOPT_WINDOW 3
#define TCPOPT_SACK_PERM 4
#define TCPOPT_TIMESTAMP 8
#define TCPOLEN_MSS 4
#define TCPOLEN_TIMESTAMP 10
#define TCPOLEN_TSTAMP_ALIGNED 12
#define TCP_MSS_DEFAULT 536U

#pragma once
/* Connection sockets (TCP): the address-family operations and the
 * path-MTU state shared by IPv4 and IPv6. */
#include <linux/types.h>
#include <net/inet_sock.h>
#include <net/request_sock.h>

struct inet_bind_bucket;
struct dst_entry;

/* The family-specific operations of a connection socket. */
struct inet_connection_sock_af_ops {
	int (*setsockopt)(struct sock *sk, int level, int optname,
			  char __user *optval, unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname,
			  char __user *optval, int __user *optlen);
	u16 net_header_len;
	u16 sockaddr_len;
	/* a SYN on a listener; a request's third ACK making the child */
	int (*conn_request)(struct sock *sk, struct sk_buff *skb);
	struct sock *(*syn_recv_sock)(struct sock *sk, struct sk_buff *skb, struct request_sock *req,
				      struct dst_entry *dst);
	/* the checksum of an outgoing segment */
	void (*send_check)(struct sock *sk, struct sk_buff *skb);
	/* sends a built segment of the socket (its IP header added) */
	int (*queue_xmit)(struct sk_buff *skb);
};

struct inet_connection_sock {
	struct inet_sock icsk_inet;     /* first: a connection sock is an inet_sock */
	struct inet_bind_bucket *icsk_bind_hash;
	const struct inet_connection_sock_af_ops *icsk_af_ops;
	unsigned int (*icsk_sync_mss)(struct sock *sk, u32 pmtu);
	u32 icsk_pmtu_cookie;           /* the path MTU the MSS was last computed for */
	struct {
		int enabled;
		int search_high;
		int search_low;
	} icsk_mtup;
	u16 icsk_ext_hdr_len;           /* IP options (IPv6: extension headers) */
	/* connections: the retransmission timer of the oldest unacknowledged
	 * segment, its timeout and the retransmissions so far */
	struct timer_list icsk_retransmit_timer;
	u32 icsk_rto;
	u8 icsk_retransmits;
	struct request_sock_queue icsk_accept_queue;    /* listeners */
};

static inline struct inet_connection_sock *inet_csk(const struct sock *sk)
{
	return (struct inet_connection_sock *)sk;
}

/* SYN-ACK retransmission: the first after a second, doubling, at most
 * two minutes apart, five times. */
#define TCP_TIMEOUT_INIT ((unsigned)(1 * HZ))
#define TCP_RTO_MAX ((unsigned)(120 * HZ))
#define TCP_SYNACK_RETRIES 5

#ifdef __cplusplus
extern "C" {
#endif
/* Learns mtu as the path MTU to the socket's peer (the platform's IPv4
 * rule: not above the device's MTU nor for a locked MTU, at least 552)
 * on the socket's cached route, building that route when there is none;
 * the route (the socket's), or NULL when there is no route. */
struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu);
/* A listener's queues (every TCP socket's, set up at creation). */
void inet_csk_queue_init(struct sock *sk);
/* Puts the request on the listener's SYN queue with its SYN-ACK timer;
 * false when the listener has stopped (the caller frees the request). */
bool inet_csk_reqsk_queue_hash_add(struct sock *sk, struct request_sock *req, unsigned long timeout);
/* Takes the request of the peer off the SYN queue (its caller owns it
 * then); NULL when none. IPv4 and IPv6 peers. */
struct request_sock *inet_csk_claim_req(struct sock *sk, __be16 rport, __be32 raddr, __be32 laddr);
struct request_sock *inet6_csk_claim_req(struct sock *sk, __be16 rport, const struct in6_addr *raddr,
					 const struct in6_addr *laddr);
/* Gives a claimed request back to the SYN queue (it stays half-open);
 * false when the listener has stopped. */
bool inet_csk_reqsk_queue_return(struct sock *sk, struct request_sock *req);
/* Queues the child of the request for accept; false when the listener has
 * stopped (the caller drops both). */
bool inet_csk_reqsk_queue_add(struct sock *sk, struct request_sock *req, struct sock *child);
bool inet_csk_reqsk_queue_is_full(const struct sock *sk);
bool sk_acceptq_is_full(const struct sock *sk);
/* A listener's close: its requests and unaccepted children go. */
void inet_csk_listen_stop(struct sock *sk);
/* The next child of the accept queue (waiting unless O_NONBLOCK). */
struct sock *inet_csk_accept(struct sock *sk, int flags, int *err);
/* The child of a request: the listener copied, in SYN_RECV, with the
 * request's ports. */
struct sock *inet_csk_clone_lock(const struct sock *sk, const struct request_sock *req, gfp_t priority);
/* A child holds the listener's port. */
int __inet_inherit_port(struct sock *sk, struct sock *child);
/* Drops a child that never reached a process. */
void inet_csk_destroy_child(struct sock *child);
#ifdef __cplusplus
}
#endif

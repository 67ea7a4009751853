#pragma once
/* The network-layer socket (struct sock) of the stand-in's network core. */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/atomic.h>
#include <linux/list.h>
#include <linux/net.h>
#include <linux/skbuff.h>
#include <net/net_namespace.h>
#include <linux/rcupdate.h>

struct proto;
struct dst_entry;
struct sockaddr;

#include <linux/spinlock.h>

/* The socket lock: a sleeping owner lock (lock_sock/release_sock), and the
 * spinlock that receive and timers take (bh_lock_sock) and that process
 * context takes around the state they share. */
typedef struct {
	unsigned long long sim[8];  /* stand-in's lock lives here */
	int owned;
	spinlock_t slock;
} socket_lock_t;

/* TCP states, used for every socket's sk_state. */
enum {
	TCP_ESTABLISHED = 1,
	TCP_SYN_SENT,
	TCP_SYN_RECV,
	TCP_FIN_WAIT1,
	TCP_FIN_WAIT2,
	TCP_TIME_WAIT,
	TCP_CLOSE,
	TCP_CLOSE_WAIT,
	TCP_LAST_ACK,
	TCP_LISTEN,
	TCP_CLOSING,
};

/* sk_flags bits */
enum sock_flags {
	SOCK_DEAD,
	SOCK_DONE,
	SOCK_URGINLINE,
	SOCK_KEEPOPEN,
	SOCK_LINGER,
	SOCK_DESTROY,
	SOCK_BROADCAST,
	SOCK_TIMESTAMP,
	SOCK_DBG,
	SOCK_LOCALROUTE,
};

#define SOCK_SNDBUF_LOCK 1
#define SOCK_RCVBUF_LOCK 2
#define SOCK_MIN_SNDBUF 2048
#define SOCK_MIN_RCVBUF 256

struct sock {
	unsigned short sk_family;
	volatile unsigned char sk_state;
	unsigned char sk_reuse;
	unsigned char sk_reuseport;
	int sk_bound_dev_if;
	/* lookup tables: the main chain (TCP listening or established hash,
	 * UDP port hash, raw hash), the owner list of a TCP bind bucket, the
	 * UDP address-and-port hash */
	struct hlist_node sk_node;
	struct hlist_node sk_bind_node;
	struct hlist_node sk_portaddr_node;
	unsigned int sk_hash;           /* UDP: slot of the address-and-port hash */
	int sk_tx_queue_mapping;
	struct net *sk_net;
	atomic_t sk_refcnt;
	socket_lock_t sk_lock;
	struct sk_buff_head sk_receive_queue;
	struct sk_buff_head sk_write_queue;     /* a corked send's buffers */
	gfp_t sk_allocation;                    /* how the socket's packets are allocated */
	int sk_rcvbuf;
	int sk_sndbuf;
	unsigned long sk_flags;
	unsigned char sk_userlocks;
	unsigned short sk_type;
	unsigned short sk_protocol;
	u32 sk_priority;
	u32 sk_mark;
	int sk_err;
	int sk_err_soft;
	unsigned short sk_max_ack_backlog;
	struct socket *sk_socket;
	struct proto *sk_prot;
	void (*sk_data_ready)(struct sock *sk, int bytes);
	void (*sk_destruct)(struct sock *sk);
	/* Bit 0: the socket's role (compared with the system page's role byte
	 * in VRF 16); bit 4: the socket serves any role. */
	u32 sk_role_flags;
	void *sk_user_data;
	struct rcu_head sk_rcu;         /* a freeing deferred past the lookups */
	struct dst_entry *sk_dst_cache;         /* the socket's cached route; owned */
};

#define SK_ROLE_BIT 0x01
#define SK_ROLE_ANY 0x10

struct proto {
	const char *name;
	unsigned int obj_size;
	int (*init)(struct sock *sk);
	void (*destroy)(struct sock *sk);
	int (*ioctl)(struct sock *sk, int cmd, unsigned long arg);
	int (*get_port)(struct sock *sk, unsigned short snum);
	/* a protocol's own bind (raw sockets), called by the family's bind */
	int (*bind)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	void (*unhash)(struct sock *sk);
	int (*setsockopt)(struct sock *sk, int level, int optname,
			  char __user *optval, unsigned int optlen);
	int (*getsockopt)(struct sock *sk, int level, int optname,
			  char __user *optval, int __user *option);
	void (*hash)(struct sock *sk);
	int (*sendmsg)(struct sock *sk, struct kmsghdr *msg, size_t len);
	int (*recvmsg)(struct sock *sk, struct kmsghdr *msg, size_t len, int noblock, int flags,
		       int *addr_len);
	struct sock *(*accept)(struct sock *sk, int flags, int *err);
	int (*connect)(struct sock *sk, struct sockaddr *uaddr, int addr_len);
	/* at release_sock: work deferred while the process owned the socket */
	void (*release_cb)(struct sock *sk);
	void (*mtu_reduced)(struct sock *sk);
};

#define bh_lock_sock(sk) spin_lock(&(sk)->sk_lock.slock)
#define bh_unlock_sock(sk) spin_unlock(&(sk)->sk_lock.slock)

static inline struct dst_entry *__sk_dst_get(const struct sock *sk)
{
	return sk->sk_dst_cache;
}
#ifdef __cplusplus
extern "C" void __sk_dst_set(struct sock *sk, struct dst_entry *dst);
#endif
static inline void __sk_dst_reset(struct sock *sk)
{
	__sk_dst_set(sk, NULL);
}

static inline struct net *sock_net(const struct sock *sk)
{
	return sk->sk_net;
}
static inline void sock_net_set(struct sock *sk, struct net *net)
{
	sk->sk_net = net;
}
static inline bool sock_flag(const struct sock *sk, enum sock_flags flag)
{
	return sk->sk_flags & (1UL << flag);
}
static inline void sock_set_flag(struct sock *sk, enum sock_flags flag)
{
	sk->sk_flags |= 1UL << flag;
}
static inline void sock_reset_flag(struct sock *sk, enum sock_flags flag)
{
	sk->sk_flags &= ~(1UL << flag);
}
static inline void sock_valbool_flag(struct sock *sk, enum sock_flags bit, int valbool)
{
	if (valbool)
		sock_set_flag(sk, bit);
	else
		sock_reset_flag(sk, bit);
}

#ifdef __cplusplus
extern "C" {
#endif
/* Caches dst as the socket's route (the socket owns it), releasing the
 * route cached before. */
void __sk_dst_set(struct sock *sk, struct dst_entry *dst);
/* A zeroed sock of prot->obj_size bytes in net, holding a reference on net. */
struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot);
/* The socket lock of a new sock (the stand-in's lock lives in sk_lock). */
void sock_lock_init(struct sock *sk);
/* Takes a reference unless the count already dropped to 0 (a sock being
 * freed that a lookup found); false then. */
bool sock_hold_not_zero(struct sock *sk);
void sk_free(struct sock *sk);
/* A copy of sk (a listener's child): the whole sock copied, then its own
 * lock, queues, reference (the caller's) and namespace reference. */
struct sock *sk_clone_lock(const struct sock *sk, gfp_t priority);
void sock_init_data(struct socket *sock, struct sock *sk);
void sock_hold(struct sock *sk);
void sock_put(struct sock *sk);
/* The socket lock; sleeps. */
void lock_sock(struct sock *sk);
void release_sock(struct sock *sk);
int sock_owned_by_user(const struct sock *sk);
int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb);

int sock_setsockopt(struct socket *sock, int level, int optname,
		    char __user *optval, unsigned int optlen);
int sock_getsockopt(struct socket *sock, int level, int optname,
		    char __user *optval, int __user *optlen);
#ifdef __cplusplus
}
#endif

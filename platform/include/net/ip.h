#pragma once
/* IPv4 input: the receive path from the device to local delivery. */
#include <linux/types.h>
#include <linux/skbuff.h>
#include <linux/ip.h>
#include <linux/netdevice.h>
#include <linux/netfilter.h>
#include <net/dst.h>
#include <net/snmp.h>
#include <net/checksum.h>
#include <net/protocol.h>
#include <net/net_namespace.h>
#include <net/l3_pkt_info.h>
#include <net/inet_sock.h>

struct net_device;

/* The control block of an IPv4 packet. */
struct inet_skb_parm {
	int iif;
	u16 flags;
};
#define IPCB(skb) ((struct inet_skb_parm *)((skb)->cb))

struct ip_options_rcu;

/* The per-send cookie of IPv4 datagram sends. */
struct ipcm_cookie {
	__be32 addr;
	int oif;
	struct ip_options_rcu *opt;
	__u8 tx_flags;
	struct l3_pkt_ctx l3;   /* the send's layer-3 block (send message 104) */
};


/* A reply built outside a socket's own send path (TCP resets and ACKs). */
struct ip_reply_arg {
	struct {
		void *iov_base;
		size_t iov_len;
	} iov[1];
	int flags;
	__wsum csum;
	int csumoffset;         /* in 16-bit words; -1: no checksum to fold */
	int bound_dev_if;
	u8 tos;
};
#define IP_REPLY_ARG_NOSRCCHECK 1

struct flowi4;
struct sock;
struct net;
struct kmsghdr;
struct socket;
struct sockaddr;
typedef int ip_getfrag_t(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);

#ifdef __cplusplus
extern "C" {
/* net.ipv4.ip_nonlocal_bind: binds to addresses that are not local allowed
 * (one setting for all namespaces). */
extern int sysctl_ip_nonlocal_bind;
/* Whether the socket may bind to an address that is not local: the
 * administrator allows it, or the socket's freebind or transparent flag. */
static inline bool inet_can_nonlocal_bind(const struct inet_sock *inet)
{
	return sysctl_ip_nonlocal_bind || inet->freebind || inet->transparent;
}
/* The family's bind and the protocols' own (the image's net/). */
int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len);
int raw_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len);
/* ---- output ---- */
void skb_copy_l3_pkt_info(struct sk_buff *skb, const struct ipcm_cookie *ipc);
/* Adds the IP header to a segment the kernel built for a socket without
 * its own send path (a SYN-ACK) and sends it by its route. */
int ip_build_and_send_pkt(struct sk_buff *skb, struct sock *sk, __be32 saddr, __be32 daddr,
			  struct ip_options_rcu *opt);
void ip_send_unicast_reply(struct net *net, struct sk_buff *skb, __be32 daddr, __be32 saddr,
			   const struct ip_reply_arg *arg, unsigned int len);
/* A kernel socket of the namespace (it does not keep the namespace
 * alive), and its release. */
int inet_ctl_sock_create(struct sock **sk, unsigned short family, unsigned short type,
			 unsigned char protocol, struct net *net);
void inet_ctl_sock_destroy(struct sock *sk);
int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb);
int ip_append_data(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t *getfrag, void *from, int length,
		   int transhdrlen, struct ipcm_cookie *ipc, struct dst_entry **rtp, unsigned int flags);
struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4, ip_getfrag_t *getfrag, void *from,
			    int length, int transhdrlen, struct ipcm_cookie *ipc, struct dst_entry **rtp,
			    unsigned int flags);
struct sk_buff *ip_finish_skb(struct sock *sk, struct flowi4 *fl4);
int ip_send_skb(struct net *net, struct sk_buff *skb);
int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4);
void ip_flush_pending_frames(struct sock *sk);
/* Control messages of a send (into the cookie) and of a receive. */
int ip_cmsg_send(struct net *net, struct kmsghdr *msg, struct ipcm_cookie *ipc);
void ip_cmsg_recv(struct kmsghdr *msg, struct sk_buff *skb);
#endif
int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
	   struct net_device *orig_dev);
int ip_rcv_finish(struct sk_buff *skb);
/* Attaches the packet's route: 0 (a local, forwarding or error route), or
 * -EHOSTUNREACH for a packet to forward on a device whose forwarding is
 * off, -EINVAL for a device without IPv4 configuration or a bad source. */
int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr,
			 u8 tos, struct net_device *dev);
int ip_local_deliver(struct sk_buff *skb);
int ip_local_deliver_finish(struct sk_buff *skb);
/* Hands the packet to the raw sockets of its protocol: whether one took it. */
int raw_local_deliver(struct sk_buff *skb, int protocol);
int raw_sendmsg(struct sock *sk, struct kmsghdr *msg, size_t len);
void raw_destroy(struct sock *sk);
int raw_recvmsg(struct sock *sk, struct kmsghdr *msg, size_t len, int noblock, int flags, int *addr_len);
int xfrm4_policy_check(struct sock *sk, int dir, struct sk_buff *skb);
void ip_send_check(struct iphdr *iph);
#ifdef __cplusplus
}
#endif

#ifndef XFRM_POLICY_IN
#define XFRM_POLICY_IN 0
#endif

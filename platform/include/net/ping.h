#pragma once
/* ICMP echo ("ping") datagram sockets. */
#include <linux/types.h>
#include <linux/skbuff.h>

struct sock;
struct kmsghdr;

#ifdef __cplusplus
extern "C" {
#endif
/* net.ipv4.ping_group_range: the groups that may open ping sockets
 * (low, high; the default 1 0 admits nobody). */
extern gid_t sysctl_ping_group_range[2];
int ping_init_sock(struct sock *sk);
void ping_close(struct sock *sk);
int ping_get_port(struct sock *sk, unsigned short ident);
void ping_unhash(struct sock *sk);
int ping_sendmsg(struct sock *sk, struct kmsghdr *msg, size_t len);
int ping_recvmsg(struct sock *sk, struct kmsghdr *msg, size_t len, int noblock, int flags, int *addr_len);
/* An echo reply for a ping socket: taken (true) or not. */
bool ping_rcv(struct sk_buff *skb);
#ifdef __cplusplus
}
#endif

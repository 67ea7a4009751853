// Seams between the files of the stand-in's network core.
#pragma once
#include <net/net_namespace.h>

struct ctl_table;
struct net_device;

/* Unregisters and frees every device still in a dying namespace. */
void net_devices_flush(struct net *net);
/* Cleans up every namespace whose last user is gone; returns how many. */
int net_cleanup_dying(void);
/* The sysctl entry name under path registered in net, or NULL. */
struct ctl_table *net_sysctl_find(struct net *net, const char *path, const char *name);
/* The device's object and its uevents ("add", "remove"). */
void netdev_kobject_init(struct net_device *dev);
void netdev_uevent(struct net_device *dev, const char *action);
struct seq_operations;
/* /proc/net/dev's records (the image's line printer). */
extern "C" const struct seq_operations dev_seq_ops;
struct sock;
struct socket;
struct inet_connection_sock_af_ops;
/* What the IPv4 and IPv6 families share. */
int inet_release(struct socket *sock);
int inet_listen(struct socket *sock, int backlog);
struct kmsghdr;
int inet_recvmsg(struct socket *sock, struct kmsghdr *msg, size_t size, int flags);
int inet_sendmsg(struct socket *sock, struct kmsghdr *msg, size_t size);
int sock_common_setsockopt(struct socket *sock, int level, int optname, char *optval, unsigned int optlen);
int sock_common_getsockopt(struct socket *sock, int level, int optname, char *optval, int *optlen);
void tcp_init_sock_af(struct sock *sk, const struct inet_connection_sock_af_ops *af_ops);
/* A TCP socket's close (a listener's queues go) and accept. */
void tcp_destroy_sock(struct sock *sk);
/* A connection's segment under its spinlock (1: answer with a reset), its
 * close, and connect as a process calls it. */
int tcp_rcv_state_process(struct sock *sk, struct sk_buff *skb);
void tcp_conn_destroy(struct sock *sk);
struct sockaddr;
int inet_stream_connect(struct socket *sock, struct sockaddr *uaddr, int addr_len, int flags);
int inet_accept(struct socket *sock, struct socket *newsock, int flags);
/* Forgets the frames captured from a device that goes away (a later
 * device at the same address starts with none). */
void net_capture_forget(struct net_device *dev);
/* Records what the stack did with a packet (sim::net::outcomes). */
void net_record(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
/* The namespace's default route device, or NULL. */
struct net_device *net_default_route(struct net *net);
/* Whether ip is an address of a device of net. */
extern "C" int inet_addr_is_local(struct net *net, __be32 ip);
struct dst_entry;
/* A new output route to daddr (family AF_INET or AF_INET6) gets the
 * administrator's metrics of its device and the learned path MTU. */
void net_route_apply(struct net *net, struct dst_entry *rt, int family, const void *daddr);
/* Forget a device's route metrics, a namespace's learned path MTUs. */
void net_route_forget_dev(struct net_device *dev);
void net_route_forget_ns(struct net *net);
struct sock;
struct flowi6;
/* The IPv6 flow of a connected socket: its device binding, mark, protocol,
 * addresses and ports, the rest zero. */
void net_sk_flowi6(const struct sock *sk, struct flowi6 *fl6);

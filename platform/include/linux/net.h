#pragma once
/* BSD sockets of the stand-in's network core: a struct socket per open
 * socket, its family's operations, and the calls a process makes. */
#include <linux/types.h>
#include <linux/socket.h>

#ifndef SOCK_MAX
#define SOCK_MAX (SOCK_PACKET + 1)
#endif

struct sock;
struct socket;
struct net;
struct sockaddr;

typedef enum {
	SS_FREE = 0,
	SS_UNCONNECTED,
	SS_CONNECTING,
	SS_CONNECTED,
	SS_DISCONNECTING
} socket_state;

struct kmsghdr;

struct proto_ops {
	int family;
	int (*sendmsg)(struct socket *sock, struct kmsghdr *m, size_t total_len);
	int (*recvmsg)(struct socket *sock, struct kmsghdr *m, size_t total_len, int flags);
	int (*release)(struct socket *sock);
	int (*bind)(struct socket *sock, struct sockaddr *addr, int addr_len);
	int (*listen)(struct socket *sock, int backlog);
	int (*accept)(struct socket *sock, struct socket *newsock, int flags);
	int (*connect)(struct socket *sock, struct sockaddr *vaddr, int sockaddr_len, int flags);
	int (*ioctl)(struct socket *sock, unsigned int cmd, unsigned long arg);
	int (*setsockopt)(struct socket *sock, int level, int optname,
			  char __user *optval, unsigned int optlen);
	int (*getsockopt)(struct socket *sock, int level, int optname,
			  char __user *optval, int __user *optlen);
};

struct net_proto_family {
	int family;
	int (*create)(struct net *net, struct socket *sock, int protocol, int kern);
};

struct socket {
	socket_state state;
	short type;
	unsigned long flags;
	struct sock *sk;
	const struct proto_ops *ops;
};

#ifdef __cplusplus
extern "C" {
#endif
int sock_register(const struct net_proto_family *fam);
void sock_unregister(int family);
/* Socket calls as the current process makes them; a new socket belongs to
 * the given namespace. */
int sock_create(struct net *net, int family, int type, int protocol, struct socket **res);
int sock_create_kern(int family, int type, int protocol, struct socket **res);
void sock_release(struct socket *sock);
int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen);
int kernel_listen(struct socket *sock, int backlog);
/* accept as a process calls it: the next connection as a new socket, or
 * -EAGAIN when none is waiting and flags hold O_NONBLOCK. */
int kernel_accept(struct socket *sock, struct socket **newsock, int flags);
int kernel_connect(struct socket *sock, struct sockaddr *addr, int addrlen, int flags);
/* The SOL_SOCKET level goes to sock_setsockopt, the others to the family. */
int sock_do_setsockopt(struct socket *sock, int level, int optname,
		       char __user *optval, unsigned int optlen);
int sock_do_getsockopt(struct socket *sock, int level, int optname,
		       char __user *optval, int __user *optlen);
/* The socket ioctl: the family's handler first, then the device ioctls. */
long sock_ioctl_cmd(struct socket *sock, unsigned int cmd, unsigned long arg);
#ifdef __cplusplus
}
#endif

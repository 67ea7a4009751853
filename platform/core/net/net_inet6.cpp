// IPv6 sockets of the stand-in's network core: TCP, UDP and raw sockets
// with their IPv6 part (addresses, receive options, IPv6-only), bound into
// the same tables as IPv4 sockets; bind, listen and close.
#include <linux/kernel.h>
#include <linux/capability.h>
#include <linux/slab.h>
#include <linux/ipv6.h>
#include <linux/tcp.h>
#include <linux/in.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_hashtables.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/tcp.h>
#include <net/udp.h>

#include "net_internal.h"

namespace {
// The protocol's own sock comes first, so one pointer serves as struct sock, inet_sock and
// tcp_sock alike. The IPv6 part must stay the last member here and in the two structs below,
// because inet6_create finds it by counting back sizeof(struct ipv6_pinfo) from the end of the
// object; a field added after it would shift that pointer.
struct tcp6_sock {
	struct tcp_sock tcp;
	struct ipv6_pinfo inet6;
};
struct udp6_sock {
	struct udp_sock udp;
	struct ipv6_pinfo inet6;
};
struct raw6_sock {
	struct inet_sock inet;
	struct ipv6_pinfo inet6;
};
} // namespace

static int udpv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	// Options at the UDP levels are refused here; every other level is passed on unchanged, so
	// ipv6_setsockopt decides about it.
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return -ENOPROTOOPT;
	return ipv6_setsockopt(sk, level, optname, optval, optlen);
}

static int udpv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE)
		return -ENOPROTOOPT;
	return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

/* Raw IPv6 sockets take SOL_IPV6 (their own SOL_RAW and SOL_ICMPV6 options
 * are not built); SOL_IP does not reach them. */
static int rawv6_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;
	return ipv6_setsockopt(sk, level, optname, optval, optlen);
}

static int rawv6_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level != SOL_IPV6)
		return -ENOPROTOOPT;
	return ipv6_getsockopt(sk, level, optname, optval, optlen);
}

// The order matters: inet_unhash works out the chain, and so the lock to take, from inet_num,
// which inet_put_port sets to zero. Each step returns early when there is nothing to undo, so a
// sock that was never bound or hashed may come here too.
static void tcp6_unhash(struct sock *sk)
{
	inet_unhash(sk);
	inet_put_port(sk);
}

// The header length of 40 is the fixed IPv6 header alone, without extension headers.
static const struct inet_connection_sock_af_ops ipv6_specific = {
	.setsockopt = ipv6_setsockopt,
	.getsockopt = ipv6_getsockopt,
	.net_header_len = 40,
	.sockaddr_len = sizeof(struct sockaddr_in6),
	.conn_request = tcp_v6_conn_request,
	.syn_recv_sock = tcp_v6_syn_recv_sock,
	.send_check = tcp_v6_send_check,
	.queue_xmit = inet6_csk_xmit,
};

static struct proto tcpv6_prot = {
	.name = "TCPv6", .obj_size = sizeof(struct tcp6_sock), .destroy = tcp_destroy_sock,
	.get_port = inet_csk_get_port, .unhash = tcp6_unhash,
	.setsockopt = tcp_setsockopt, .getsockopt = tcp_getsockopt,
	.hash = inet_hash,
	.sendmsg = tcp_sendmsg, .recvmsg = tcp_recvmsg,
	.accept = inet_csk_accept,
	.connect = tcp_v6_connect,
	.release_cb = tcp_release_cb,
	.mtu_reduced = tcp_v6_mtu_reduced,
};
// There is no hash method because udp_lib_get_port links the sock into both UDP tables as it
// claims the port; udp_lib_unhash undoes both links.
static struct proto udpv6_prot = {
	.name = "UDPv6", .obj_size = sizeof(struct udp6_sock), .destroy = udp_destroy_sock,
	.get_port = udp_lib_get_port, .unhash = udp_lib_unhash,
	.setsockopt = udpv6_setsockopt, .getsockopt = udpv6_getsockopt,
	.sendmsg = udpv6_sendmsg, .recvmsg = udpv6_recvmsg,
};
static struct proto rawv6_prot = {
	.name = "RAWv6", .obj_size = sizeof(struct raw6_sock),
	.destroy = rawv6_destroy,
	.bind = rawv6_bind,
	.unhash = raw_unhash_sk,
	.setsockopt = rawv6_setsockopt, .getsockopt = rawv6_getsockopt,
	.hash = raw_hash_sk,
	.sendmsg = rawv6_sendmsg,
};

static const struct proto_ops inet6_ops = {
	.family = AF_INET6,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.release = inet_release,
	.bind = inet6_bind,
	.listen = inet_listen,
	.accept = inet_accept,
	.connect = inet_stream_connect,
	.ioctl = inet_ioctl,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
};

// Each refusal comes before sk_alloc, so no error path has anything to free. The chosen proto
// fixes both the size of the object and the methods the socket gets.
static int inet6_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	(void)kern;
	struct proto *prot;
	int proto_num;
	switch (sock->type) {
	case SOCK_STREAM:
		// Protocol 0 selects the type's default, here TCP.
		if (protocol && protocol != IPPROTO_TCP)
			return -EPROTONOSUPPORT;
		prot = &tcpv6_prot;
		proto_num = IPPROTO_TCP;
		break;
	case SOCK_DGRAM:
		if (protocol && protocol != IPPROTO_UDP)
			return -EPROTONOSUPPORT;
		prot = &udpv6_prot;
		proto_num = IPPROTO_UDP;
		break;
	case SOCK_RAW:
		// The capability is tested before the protocol, so an unprivileged caller passing protocol
		// 0 gets EPERM, not EPROTONOSUPPORT.
		if (!ns_capable(net->user_ns, CAP_NET_RAW))
			return -EPERM;
		if (!protocol)
			return -EPROTONOSUPPORT;
		prot = &rawv6_prot;
		proto_num = protocol;
		break;
	default:
		return -ESOCKTNOSUPPORT;
	}
	struct sock *sk = sk_alloc(net, AF_INET6, GFP_KERNEL, prot);
	if (!sk)
		return -ENOBUFS;
	sock->state = SS_UNCONNECTED;
	sock->ops = &inet6_ops;
	sock_init_data(sock, sk);
	sk->sk_protocol = proto_num;
	struct inet_sock *inet = inet_sk(sk);
	/* The IPv6 part follows the protocol's own sock. */
	inet->pinet6 = (struct ipv6_pinfo *)((char *)sk + prot->obj_size - sizeof(struct ipv6_pinfo));
	// A value of -1 means the socket has set no limit of its own.
	inet->pinet6->hop_limit = -1;
	inet->pinet6->mcast_hops = -1;
	inet->uc_ttl = -1;
	inet->mc_ttl = 1;
	inet->mc_loop = 1;
	if (sock->type == SOCK_STREAM)
		tcp_init_sock_af(sk, &ipv6_specific);
	if (sock->type == SOCK_RAW) {
		/* IPPROTO_RAW sockets build their own IPv6 header */
		if (proto_num == IPPROTO_RAW)
			inet->hdrincl = 1;
		// A raw sock has no port, so inet_num carries the protocol and must be set before hashing,
		// which picks the chain from it: protocol 58 goes to chain 58 & 255 = 58. The sock can be
		// found from creation on, without a bind.
		inet->inet_num = proto_num;
		prot->hash(sk);
	}
	return 0;
}

static const struct net_proto_family inet6_family_ops = {
	.family = AF_INET6,
	.create = inet6_create,
};

// Runs as a constructor, before main, so the family is registered by the time the program proper
// opens sockets.
static void __attribute__((constructor)) inet6_family_init(void)
{
	sock_register(&inet6_family_ops);
}

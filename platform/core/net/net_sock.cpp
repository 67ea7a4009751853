// Sockets of the stand-in's network core: families, struct sock with its
// lock and reference count, the calls a process makes, and the IPv4 family
// (TCP, UDP and raw sockets with their per-namespace port tables).
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/uaccess.h>
#include <linux/capability.h>
#include <linux/netdevice.h>
#include <linux/in.h>
#include <net/sock.h>
#include <net/inet_sock.h>

#include "net_internal.h"

#include <map>
#include <new>
#include <mutex>
#include <set>
#include <tuple>

namespace {
std::mutex fam_lock;
const struct net_proto_family *families[AF_MAX];

/* Local ports in use: (namespace, protocol, port). */
std::mutex port_lock;
std::set<std::tuple<struct net *, int, unsigned short>> ports;
std::set<const struct sock *> port_holders;
std::map<std::tuple<struct net *, int, unsigned short>, struct sock *> port_owner;
} // namespace

/* The socket holding (net, protocol, port), with a reference; NULL when none. */
struct sock *inet_port_lookup(struct net *net, int protocol, unsigned short port)
{
	std::lock_guard<std::mutex> g(port_lock);
	auto it = port_owner.find({net, protocol, port});
	if (it == port_owner.end())
		return NULL;
	sock_hold(it->second);
	return it->second;
}

int sock_register(const struct net_proto_family *fam)
{
	if (fam->family < 0 || fam->family >= AF_MAX)
		return -ENOBUFS;
	std::lock_guard<std::mutex> g(fam_lock);
	if (families[fam->family])
		return -EEXIST;
	families[fam->family] = fam;
	return 0;
}

void sock_unregister(int family)
{
	std::lock_guard<std::mutex> g(fam_lock);
	if (family >= 0 && family < AF_MAX)
		families[family] = NULL;
}

int sock_create(struct net *net, int family, int type, int protocol, struct socket **res)
{
	if (family < 0 || family >= AF_MAX)
		return -EAFNOSUPPORT;
	if (type < 0 || type >= SOCK_MAX)
		return -EINVAL;
	const struct net_proto_family *pf;
	{
		std::lock_guard<std::mutex> g(fam_lock);
		pf = families[family];
	}
	if (!pf)
		return -EAFNOSUPPORT;
	struct socket *sock = (struct socket *)kzalloc(sizeof(*sock), GFP_KERNEL);
	if (!sock)
		return -ENFILE;
	sock->type = type;
	int err = pf->create(net, sock, protocol, 0);
	if (err) {
		kfree(sock);
		return err;
	}
	*res = sock;
	return 0;
}

int sock_create_kern(int family, int type, int protocol, struct socket **res)
{
	return sock_create(&init_net, family, type, protocol, res);
}

void sock_release(struct socket *sock)
{
	if (!sock)
		return;
	if (sock->ops && sock->ops->release)
		sock->ops->release(sock);
	kfree(sock);
}

int kernel_bind(struct socket *sock, struct sockaddr *addr, int addrlen)
{
	if (!sock->ops->bind)
		return -EOPNOTSUPP;
	return sock->ops->bind(sock, addr, addrlen);
}

int kernel_listen(struct socket *sock, int backlog)
{
	if (!sock->ops->listen)
		return -EOPNOTSUPP;
	return sock->ops->listen(sock, backlog);
}

int sock_do_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen)
{
	if ((int)optlen < 0)
		return -EINVAL;
	if (level == SOL_SOCKET)
		return sock_setsockopt(sock, level, optname, optval, optlen);
	if (!sock->ops->setsockopt)
		return -EOPNOTSUPP;
	return sock->ops->setsockopt(sock, level, optname, optval, optlen);
}

int sock_do_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_SOCKET)
		return sock_getsockopt(sock, level, optname, optval, optlen);
	if (!sock->ops->getsockopt)
		return -EOPNOTSUPP;
	return sock->ops->getsockopt(sock, level, optname, optval, optlen);
}

long sock_ioctl_cmd(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct net *net = sock_net(sock->sk);
	long err;
	if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)
		return dev_ioctl(net, cmd, (void __user *)arg);
	err = sock->ops->ioctl ? sock->ops->ioctl(sock, cmd, arg) : -ENOIOCTLCMD;
	if (err == -ENOIOCTLCMD)
		err = dev_ioctl(net, cmd, (void __user *)arg);
	return err;
}

/* ---- struct sock ---- */

static std::mutex *sock_lock_of(struct sock *sk)
{
	return std::launder(reinterpret_cast<std::mutex *>(sk->sk_lock.sim));
}

struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot)
{
	struct sock *sk = (struct sock *)kzalloc(prot->obj_size, priority);
	if (!sk)
		return NULL;
	static_assert(sizeof(std::mutex) <= sizeof(sk->sk_lock.sim), "socket lock fits");
	new (sk->sk_lock.sim) std::mutex;
	sk->sk_family = family;
	sk->sk_prot = prot;
	sk->sk_net = get_net(net);
	atomic_set(&sk->sk_refcnt, 1);
	return sk;
}

void sk_free(struct sock *sk)
{
	if (sk->sk_destruct)
		sk->sk_destruct(sk);
	skb_queue_purge(&sk->sk_receive_queue);
	put_net(sock_net(sk));
	sock_lock_of(sk)->~mutex();
	kfree(sk);
}

void sock_hold(struct sock *sk)
{
	atomic_inc(&sk->sk_refcnt);
}

void sock_put(struct sock *sk)
{
	if (atomic_dec_and_test(&sk->sk_refcnt))
		sk_free(sk);
}

static void sock_def_readable(struct sock *sk, int len)
{
	(void)sk;
	(void)len;
}

void sock_init_data(struct socket *sock, struct sock *sk)
{
	skb_queue_head_init(&sk->sk_receive_queue);
	sk->sk_rcvbuf = 212992;
	sk->sk_sndbuf = 212992;
	sk->sk_state = TCP_CLOSE;
	sk->sk_data_ready = sock_def_readable;
	if (sock) {
		sk->sk_type = sock->type;
		sock->sk = sk;
	}
	sk->sk_socket = sock;
}

void lock_sock(struct sock *sk)
{
	might_sleep();
	sock_lock_of(sk)->lock();
	sk->sk_lock.owned = 1;
}

void release_sock(struct sock *sk)
{
	sk->sk_lock.owned = 0;
	sock_lock_of(sk)->unlock();
}

int sock_owned_by_user(const struct sock *sk)
{
	return sk->sk_lock.owned;
}

int sock_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	skb->sk = NULL;
	skb_queue_tail(&sk->sk_receive_queue, skb);
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk, skb->len);
	return 0;
}

/* ---- IPv4 family ---- */

static int inet_get_port(struct sock *sk, unsigned short snum)
{
	std::lock_guard<std::mutex> g(port_lock);
	struct net *net = sock_net(sk);
	if (!snum) {
		for (unsigned short p = 32768; p < 61000; p++)
			if (!ports.count({net, sk->sk_protocol, p})) {
				snum = p;
				break;
			}
		if (!snum)
			return -EADDRINUSE;
	} else if (ports.count({net, sk->sk_protocol, snum})) {
		return -EADDRINUSE;
	}
	ports.insert({net, sk->sk_protocol, snum});
	port_owner[{net, sk->sk_protocol, snum}] = sk;
	port_holders.insert(sk);
	inet_sk(sk)->inet_num = snum;
	inet_sk(sk)->inet_sport = htons(snum);
	return 0;
}

static void inet_put_port(struct sock *sk)
{
	std::lock_guard<std::mutex> g(port_lock);
	if (!port_holders.erase(sk))
		return;
	ports.erase({sock_net(sk), sk->sk_protocol, inet_sk(sk)->inet_num});
	port_owner.erase({sock_net(sk), sk->sk_protocol, inet_sk(sk)->inet_num});
	inet_sk(sk)->inet_num = 0;
	inet_sk(sk)->inet_sport = 0;
}

bool inet_sk_port_hashed(const struct sock *sk)
{
	std::lock_guard<std::mutex> g(port_lock);
	return port_holders.count(sk) != 0;
}

static struct proto tcp_prot = {
	.name = "TCP", .obj_size = sizeof(struct inet_sock),
	.get_port = inet_get_port, .unhash = inet_put_port,
};
static struct proto udp_prot = {
	.name = "UDP", .obj_size = sizeof(struct inet_sock),
	.get_port = inet_get_port, .unhash = inet_put_port,
};
static struct proto raw_prot = {
	.name = "RAW", .obj_size = sizeof(struct inet_sock),
};

static int inet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	lock_sock(sk);
	if (sk->sk_prot->unhash)
		sk->sk_prot->unhash(sk);
	sk->sk_state = TCP_CLOSE;
	sock_set_flag(sk, SOCK_DEAD);
	release_sock(sk);
	sock->sk = NULL;
	sk->sk_socket = NULL;
	sock_put(sk);
	return 0;
}

static int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sock *sk = sock->sk;
	struct sockaddr_in *addr = (struct sockaddr_in *)uaddr;
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	if (addr->sin_family != AF_INET && !(addr->sin_family == AF_UNSPEC && addr->sin_addr.s_addr == htonl(INADDR_ANY)))
		return -EAFNOSUPPORT;
	unsigned short snum = ntohs(addr->sin_port);
	if (!sk->sk_prot->get_port)
		return sk->sk_type == SOCK_RAW ? 0 : -EOPNOTSUPP;
	lock_sock(sk);
	int err = -EINVAL;
	if (sk->sk_state == TCP_CLOSE && !inet_sk(sk)->inet_num) {
		inet_sk(sk)->inet_rcv_saddr = inet_sk(sk)->inet_saddr = addr->sin_addr.s_addr;
		err = sk->sk_prot->get_port(sk, snum);
		if (err)
			inet_sk(sk)->inet_rcv_saddr = inet_sk(sk)->inet_saddr = 0;
	}
	release_sock(sk);
	return err;
}

static int inet_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	int err = -EINVAL;
	lock_sock(sk);
	if (sock->type != SOCK_STREAM || sock->state != SS_UNCONNECTED)
		goto out;
	if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
		goto out;
	if (sk->sk_state != TCP_LISTEN) {
		if (!inet_sk(sk)->inet_num) {
			err = sk->sk_prot->get_port(sk, 0);
			if (err)
				goto out;
		}
		sk->sk_state = TCP_LISTEN;
	}
	sk->sk_max_ack_backlog = backlog;
	err = 0;
out:
	release_sock(sk);
	return err;
}

static int inet_setsockopt(struct socket *sock, int level, int optname, char __user *optval, unsigned int optlen)
{
	struct sock *sk = sock->sk;
	if (!sk->sk_prot->setsockopt)
		return -ENOPROTOOPT;
	return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}

static int inet_getsockopt(struct socket *sock, int level, int optname, char __user *optval, int __user *optlen)
{
	struct sock *sk = sock->sk;
	if (!sk->sk_prot->getsockopt)
		return -ENOPROTOOPT;
	return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}

static const struct proto_ops inet_ops = {
	.family = AF_INET,
	.release = inet_release,
	.bind = inet_bind,
	.listen = inet_listen,
	.ioctl = inet_ioctl,
	.setsockopt = inet_setsockopt,
	.getsockopt = inet_getsockopt,
};

static int inet_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	(void)kern;
	struct proto *prot;
	int proto_num;
	switch (sock->type) {
	case SOCK_STREAM:
		if (protocol && protocol != IPPROTO_TCP)
			return -EPROTONOSUPPORT;
		prot = &tcp_prot;
		proto_num = IPPROTO_TCP;
		break;
	case SOCK_DGRAM:
		if (protocol && protocol != IPPROTO_UDP)
			return -EPROTONOSUPPORT;
		prot = &udp_prot;
		proto_num = IPPROTO_UDP;
		break;
	case SOCK_RAW:
		if (!ns_capable(net->user_ns, CAP_NET_RAW))
			return -EPERM;
		if (!protocol)
			return -EPROTONOSUPPORT;
		prot = &raw_prot;
		proto_num = protocol;
		break;
	default:
		return -ESOCKTNOSUPPORT;
	}
	struct sock *sk = sk_alloc(net, AF_INET, GFP_KERNEL, prot);
	if (!sk)
		return -ENOBUFS;
	sock->state = SS_UNCONNECTED;
	sock->ops = &inet_ops;
	sock_init_data(sock, sk);
	sk->sk_protocol = proto_num;
	inet_sk(sk)->uc_ttl = -1;
	inet_sk(sk)->mc_ttl = 1;
	inet_sk(sk)->mc_loop = 1;
	if (sock->type == SOCK_RAW)
		inet_sk(sk)->inet_num = proto_num;
	return 0;
}

static const struct net_proto_family inet_family_ops = {
	.family = AF_INET,
	.create = inet_create,
};

static void __attribute__((constructor)) inet_family_init(void)
{
	sock_register(&inet_family_ops);
}

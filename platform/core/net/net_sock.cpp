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
#include <linux/ip.h>
#include <linux/tcp.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <net/ip.h>
#include <net/ping.h>
#include <net/inet_hashtables.h>
#include <linux/ipv6.h>

#include "net_internal.h"

#include <map>
#include <new>
#include <mutex>

namespace {
std::mutex fam_lock;
// Indexed by family number; a null slot means the family is not registered. The table stores the
// caller's pointer, so the structure must outlive its registration.
const struct net_proto_family *families[AF_MAX];
} // namespace

int sock_register(const struct net_proto_family *fam)
{
	if (fam->family < 0 || fam->family >= AF_MAX)
		return -ENOBUFS;
	std::lock_guard<std::mutex> g(fam_lock);
	// The first registration wins: a second one for the same family gets -EEXIST and changes
	// nothing.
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
		// The lock covers only the table read; create runs outside it, so a family's create can
		// take its time or sleep without holding up other lookups.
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
		// The socket is freed here when create fails, so a create handler must leave it alone on
		// error. The caller's res is written only on success.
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
	// ops can be null when no family has set it. The handler lets go of the struct sock, and the
	// struct socket itself is freed afterwards.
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
	// The length is unsigned, so a negative value from the caller arrives as a huge one: -1
	// becomes 4294967295 and is caught by the cast.
	if ((int)optlen < 0)
		return -EINVAL;
	// Socket-level options are handled the same way for all families and never reach the family's
	// handler.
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
	// The 16 device-private commands skip the family and go straight to the device layer.
	if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15)
		return dev_ioctl(net, cmd, (void __user *)arg);
	// The family sees the command first. Only -ENOIOCTLCMD passes it on to the device layer;
	// another error is final.
	err = sock->ops->ioctl ? sock->ops->ioctl(sock, cmd, arg) : -ENOIOCTLCMD;
	if (err == -ENOIOCTLCMD)
		err = dev_ioctl(net, cmd, (void __user *)arg);
	return err;
}

/* ---- struct sock ---- */

static std::mutex *sock_lock_of(struct sock *sk)
{
	// The mutex is built by placement new in raw storage inside the sock, and std::launder gives a
	// valid pointer to that object. sock_lock_init must have run first.
	return std::launder(reinterpret_cast<std::mutex *>(sk->sk_lock.sim));
}

void sock_lock_init(struct sock *sk)
{
	static_assert(sizeof(std::mutex) <= sizeof(sk->sk_lock.sim), "socket lock fits");
	new (sk->sk_lock.sim) std::mutex;
	spin_lock_init(&sk->sk_lock.slock);
}

// The order matters: the destructor sees the sock with its queues and namespace still in place,
// and the mutex, whose storage is part of the sock, is destroyed by hand just before the memory
// goes.
void sk_free(struct sock *sk)
{
	if (sk->sk_destruct)
		sk->sk_destruct(sk);
	skb_queue_purge(&sk->sk_receive_queue);
	skb_queue_purge(&sk->sk_write_queue);
	__sk_dst_reset(sk);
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

// Does nothing, but gives sk_data_ready a valid target, because sock_queue_rcv_skb calls it
// without a null test.
static void sock_def_readable(struct sock *sk, int len)
{
	(void)sk;
	(void)len;
}

void sock_init_data(struct socket *sock, struct sock *sk)
{
	skb_queue_head_init(&sk->sk_receive_queue);
	skb_queue_head_init(&sk->sk_write_queue);
	sk->sk_rcvbuf = 212992;
	sk->sk_sndbuf = 212992;
	sk->sk_state = TCP_CLOSE;
	sk->sk_data_ready = sock_def_readable;
	sk->sk_allocation = GFP_KERNEL;
	// Kernel control sockets have no struct socket; their creator sets sk_type itself after this
	// call.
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
	// Written only with the mutex held, so the receive side can ask sock_owned_by_user whether to
	// leave work to the owner.
	sk->sk_lock.owned = 1;
}

// The callback runs before owned is cleared and the mutex released, so it works on the sock as its
// owner and must not call lock_sock itself.
void release_sock(struct sock *sk)
{
	/* what receive left for the owner */
	if (sk->sk_prot && sk->sk_prot->release_cb)
		sk->sk_prot->release_cb(sk);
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
	// A released socket gets no wake-up; whatever is still queued goes when sk_free purges the
	// queue.
	if (!sock_flag(sk, SOCK_DEAD))
		sk->sk_data_ready(sk, skb->len);
	return 0;
}

/* ---- IPv4 family ---- */

/* Sockets the families share: release, listen, the option entry points. */
int inet_release(struct socket *sock)
{
	struct sock *sk = sock->sk;
	if (!sk)
		return 0;
	lock_sock(sk);
	/* the protocol's own clean-up (a corked send's buffers and route) */
	if (sk->sk_prot->destroy)
		sk->sk_prot->destroy(sk);
	if (sk->sk_prot->unhash)
		sk->sk_prot->unhash(sk);
	sk->sk_state = TCP_CLOSE;
	// Set under the lock, together with the closed state, so the next lock holder sees both.
	sock_set_flag(sk, SOCK_DEAD);
	release_sock(sk);
	/* Lookups walking a table under RCU may still see the sock: they take
	 * their reference before the grace period ends. */
	synchronize_rcu();
	// Cutting the link makes a second release of the same socket return 0 at once. The sock may
	// live on after sock_put if a lookup took a reference.
	sock->sk = NULL;
	sk->sk_socket = NULL;
	sock_put(sk);
	return 0;
}

int inet_listen(struct socket *sock, int backlog)
{
	struct sock *sk = sock->sk;
	int err = -EINVAL;
	lock_sock(sk);
	if (sock->type != SOCK_STREAM || sock->state != SS_UNCONNECTED)
		goto out;
	if (sk->sk_state != TCP_CLOSE && sk->sk_state != TCP_LISTEN)
		goto out;
	// Calling listen again on a listening socket only changes the backlog; port and table entry
	// stay as they are.
	if (sk->sk_state != TCP_LISTEN) {
		// An unbound socket gets a port now. Passing 0 leaves the choice to get_port, and a
		// failure leaves the state at TCP_CLOSE.
		if (!inet_sk(sk)->inet_num) {
			err = sk->sk_prot->get_port(sk, 0);
			if (err)
				goto out;
		}
		// The state changes before hash runs, so hash already sees a listening socket.
		sk->sk_state = TCP_LISTEN;
		sk->sk_prot->hash(sk);
	}
	sk->sk_max_ack_backlog = backlog;
	err = 0;
out:
	release_sock(sk);
	return err;
}

int sock_common_setsockopt(struct socket *sock, int level, int optname, char __user *optval,
			   unsigned int optlen)
{
	struct sock *sk = sock->sk;
	if (!sk->sk_prot->setsockopt)
		return -ENOPROTOOPT;
	return sk->sk_prot->setsockopt(sk, level, optname, optval, optlen);
}

int sock_common_getsockopt(struct socket *sock, int level, int optname, char __user *optval,
			   int __user *optlen)
{
	struct sock *sk = sock->sk;
	if (!sk->sk_prot->getsockopt)
		return -ENOPROTOOPT;
	return sk->sk_prot->getsockopt(sk, level, optname, optval, optlen);
}

/* ---- protocols ---- */

unsigned int tcp_sync_mss(struct sock *sk, u32 pmtu)
{
	struct tcp_sock *tp = tcp_sk(sk);
	struct inet_connection_sock *icsk = inet_csk(sk);
	int mss_now;

	// The search ceiling only comes down here: a pmtu of 1400 lowers 1500 to 1400, and a later
	// 1500 does not raise it again.
	if (icsk->icsk_mtup.search_high > (int)pmtu)
		icsk->icsk_mtup.search_high = pmtu;
	// For IPv4 with a pmtu of 1500 this is 1500 - 20 - 20 = 1460, before options are counted.
	mss_now = (int)pmtu - icsk->icsk_af_ops->net_header_len - (int)sizeof(struct tcphdr);
	/* the peer's MSS bounds ours (a socket that has none yet: TCP_MAXSEG) */
	if (tp->rx_opt.mss_clamp && mss_now > tp->rx_opt.mss_clamp)
		mss_now = tp->rx_opt.mss_clamp;
	// A user_mss of 0 means no limit was set.
	if (tp->user_mss && mss_now > tp->user_mss)
		mss_now = tp->user_mss;
	mss_now -= icsk->icsk_ext_hdr_len;
	// The floor comes before the option bytes are taken off, so the final value can be lower: with
	// a 32-byte TCP header, 48 ends as 36.
	if (mss_now < 48)
		mss_now = 48;
	// Takes off only the options: a 32-byte header turns 1460 into 1448, a plain 20-byte one
	// changes nothing.
	mss_now -= tp->tcp_header_len - sizeof(struct tcphdr);
	// A segment is held to half the largest window seen: 2000 allows 1000. For tiny windows the
	// bound is 68 less the TCP header, which is 48 with a plain header.
	if (tp->max_window && mss_now > (int)(tp->max_window >> 1))
		mss_now = max_t(int, tp->max_window >> 1, 68 - tp->tcp_header_len);
	// Keeps the pmtu this MSS was worked out from, so a later change of path MTU can be noticed by
	// comparison.
	icsk->icsk_pmtu_cookie = pmtu;
	tp->mss_cache = mss_now;
	return mss_now;
}

/* TCP has no options of its own here: every other level goes to the
 * family's handler. */
int tcp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level != SOL_TCP)
		return inet_csk(sk)->icsk_af_ops->setsockopt(sk, level, optname, optval, optlen);
	return -ENOPROTOOPT;
}

int tcp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level != SOL_TCP)
		return inet_csk(sk)->icsk_af_ops->getsockopt(sk, level, optname, optval, optlen);
	return -ENOPROTOOPT;
}

int udp_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE) {
		int val;

		if (optname != UDP_CORK)
			return -ENOPROTOOPT;
		if (optlen < sizeof(int))
			return -EINVAL;
		if (get_user(val, (int __user *)optval))
			return -EFAULT;
		if (val) {
			udp_sk(sk)->corkflag = 1;
		} else {
			/* uncorking sends what was queued */
			udp_sk(sk)->corkflag = 0;
			// Pushing the pending frames works on the send queue, so it needs the socket lock.
			lock_sock(sk);
			udp_push_pending_frames(sk);
			release_sock(sk);
		}
		return 0;
	}
	return ip_setsockopt(sk, level, optname, optval, optlen);
}

int udp_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level == SOL_UDP || level == SOL_UDPLITE) {
		int len, val;

		if (optname != UDP_CORK)
			return -ENOPROTOOPT;
		if (get_user(len, optlen))
			return -EFAULT;
		if (len < 0)
			return -EINVAL;
		// The length is clipped to an int: a caller offering 16 bytes is told 4 and gets 4, one
		// offering 2 gets the first 2 bytes.
		if (len > (int)sizeof(int))
			len = sizeof(int);
		val = udp_sk(sk)->corkflag;
		if (put_user(len, optlen) || copy_to_user(optval, &val, len))
			return -EFAULT;
		return 0;
	}
	return ip_getsockopt(sk, level, optname, optval, optlen);
}

// Ping sockets use this handler and its getsockopt twin too, so both kinds accept SOL_IP options
// only.
static int raw_setsockopt(struct sock *sk, int level, int optname, char __user *optval, unsigned int optlen)
{
	if (level != SOL_IP)
		return -ENOPROTOOPT;
	return ip_setsockopt(sk, level, optname, optval, optlen);
}

static int raw_getsockopt(struct sock *sk, int level, int optname, char __user *optval, int __user *optlen)
{
	if (level != SOL_IP)
		return -ENOPROTOOPT;
	return ip_getsockopt(sk, level, optname, optval, optlen);
}

// The sock leaves the lookup table before it gives up its port, so it cannot still be found under
// a port that is already free.
static void tcp_unhash(struct sock *sk)
{
	inet_unhash(sk);
	inet_put_port(sk);
}

// net_header_len is what tcp_sync_mss subtracts for the network header, so it must match the
// family's real header size.
static const struct inet_connection_sock_af_ops ipv4_specific = {
	.setsockopt = ip_setsockopt,
	.getsockopt = ip_getsockopt,
	.net_header_len = sizeof(struct iphdr),
	.sockaddr_len = sizeof(struct sockaddr_in),
	.conn_request = tcp_v4_conn_request,
	.syn_recv_sock = tcp_v4_syn_recv_sock,
	.send_check = tcp_v4_send_check,
	.queue_xmit = ip_queue_xmit,
};

struct proto tcp_prot = {
	.name = "TCP", .obj_size = sizeof(struct tcp_sock), .destroy = tcp_destroy_sock,
	.get_port = inet_csk_get_port, .unhash = tcp_unhash,
	.setsockopt = tcp_setsockopt, .getsockopt = tcp_getsockopt,
	.hash = inet_hash,
	.sendmsg = tcp_sendmsg, .recvmsg = tcp_recvmsg,
	.accept = inet_csk_accept,
	.connect = tcp_v4_connect,
	.release_cb = tcp_release_cb,
	.mtu_reduced = tcp_v4_mtu_reduced,
};
struct proto udp_prot = {
	.name = "UDP", .obj_size = sizeof(struct udp_sock), .destroy = udp_destroy_sock,
	.get_port = udp_lib_get_port, .unhash = udp_lib_unhash,
	.setsockopt = udp_setsockopt, .getsockopt = udp_getsockopt,
	.sendmsg = udp_sendmsg, .recvmsg = udp_recvmsg,
};
static struct proto udplite_prot = {
	.name = "UDP-Lite", .obj_size = sizeof(struct udp_sock), .destroy = udp_destroy_sock,
	.get_port = udp_lib_get_port, .unhash = udp_lib_unhash,
	.setsockopt = udp_setsockopt, .getsockopt = udp_getsockopt,
};
static struct proto ping_prot = {
	.name = "PING", .obj_size = sizeof(struct inet_sock),
	.init = ping_init_sock,
	.get_port = ping_get_port, .unhash = ping_unhash,
	.setsockopt = raw_setsockopt, .getsockopt = raw_getsockopt,
	.sendmsg = ping_sendmsg, .recvmsg = ping_recvmsg,
};
// There is no get_port: inet_create stores the protocol number in inet_num, so inet_sendmsg does
// not try to bind.
static struct proto raw_prot = {
	.name = "RAW", .obj_size = sizeof(struct inet_sock),
	.destroy = raw_destroy,
	.bind = raw_bind,
	.unhash = raw_unhash_sk,
	.setsockopt = raw_setsockopt, .getsockopt = raw_getsockopt,
	.hash = raw_hash_sk,
	.sendmsg = raw_sendmsg, .recvmsg = raw_recvmsg,
};

/* Kernel control sockets: replies built outside a socket's own send path
 * go out through them. They hang off no table and do not keep their
 * namespace alive. */
static struct proto ctl_prot = {
	.name = "CTL", .obj_size = sizeof(struct inet_sock),
};

int inet_ctl_sock_create(struct sock **skp, unsigned short family, unsigned short type, unsigned char protocol,
			 struct net *net)
{
	struct sock *sk = sk_alloc(net, family, GFP_KERNEL, &ctl_prot);
	if (!sk)
		return -ENOMEM;
	// sk_alloc took a namespace reference; dropping it at once keeps the control socket from
	// pinning its own namespace. inet_ctl_sock_destroy has to make up for this.
	put_net(net);
	sock_init_data(NULL, sk);
	sk->sk_type = type;
	sk->sk_protocol = protocol;
	// Replies may be built where sleeping is not allowed, so allocations for this sock must not
	// wait.
	sk->sk_allocation = GFP_ATOMIC;
	inet_sk(sk)->uc_ttl = -1;
	*skp = sk;
	return 0;
}

void inet_ctl_sock_destroy(struct sock *sk)
{
	if (!sk)
		return;
	// sk_free drops a namespace reference this sock no longer holds. Moving it to init_net with a
	// fresh reference gives that put something to balance.
	sock_net_set(sk, get_net(&init_net));
	sk_free(sk);
}

/* A new TCP socket's connection state (the platform's tcp_v4_init_sock and
 * its IPv6 twin). */
void tcp_init_sock_af(struct sock *sk, const struct inet_connection_sock_af_ops *af_ops)
{
	struct inet_connection_sock *icsk = inet_csk(sk);
	struct tcp_sock *tp = tcp_sk(sk);
	inet_sk(sk)->is_icsk = 1;
	icsk->icsk_af_ops = af_ops;
	icsk->icsk_sync_mss = tcp_sync_mss;
	// Starting values until tcp_sync_mss runs with a real path MTU. The MSS of 536 below equals
	// search_low 576 less 40 bytes of plain IPv4 and TCP headers.
	icsk->icsk_mtup.search_high = 1500;
	icsk->icsk_mtup.search_low = 576;
	tp->tcp_header_len = sizeof(struct tcphdr);
	tp->mss_cache = 536;
	/* connections discover their path MTU (the platform's default) */
	inet_sk(sk)->pmtudisc = IP_PMTUDISC_WANT;
	// Null for an IPv4 socket. An IPv6 caller must have set it before this call for the setting to
	// reach it.
	if (inet_sk(sk)->pinet6)
		inet_sk(sk)->pinet6->pmtudisc = IPV6_PMTUDISC_WANT;
	inet_csk_queue_init(sk);
	tcp_conn_init(sk);
}

/* A send binds an unbound socket to a free port first. */
int inet_sendmsg(struct socket *sock, struct kmsghdr *msg, size_t size)
{
	struct sock *sk = sock->sk;
	if (!sk->sk_prot->sendmsg)
		return -EOPNOTSUPP;
	/* (a connection's port comes with connect) */
	if (!inet_sk(sk)->inet_num && sk->sk_prot->get_port && sk->sk_type != SOCK_STREAM) {
		lock_sock(sk);
		// inet_num is tested again under the lock, because another sender may have bound the
		// socket meanwhile; a second get_port would replace its port.
		int err = inet_sk(sk)->inet_num ? 0 : sk->sk_prot->get_port(sk, 0);
		release_sock(sk);
		if (err)
			return -EAGAIN;
	}
	return sk->sk_prot->sendmsg(sk, msg, size);
}

int inet_recvmsg(struct socket *sock, struct kmsghdr *msg, size_t size, int flags)
{
	struct sock *sk = sock->sk;
	int addr_len = 0;
	if (!sk->sk_prot->recvmsg)
		return -EOPNOTSUPP;
	// MSG_DONTWAIT travels as a separate argument and is removed from the flags. addr_len starts
	// at 0, so a protocol that fills in no address yields a name length of 0.
	int err = sk->sk_prot->recvmsg(sk, msg, size, flags & MSG_DONTWAIT, flags & ~MSG_DONTWAIT, &addr_len);
	if (err >= 0)
		msg->msg_namelen = addr_len;
	return err;
}

static const struct proto_ops inet_ops = {
	.family = AF_INET,
	.sendmsg = inet_sendmsg,
	.recvmsg = inet_recvmsg,
	.release = inet_release,
	.bind = inet_bind,
	.listen = inet_listen,
	.accept = inet_accept,
	.connect = inet_stream_connect,
	.ioctl = inet_ioctl,
	.setsockopt = sock_common_setsockopt,
	.getsockopt = sock_common_getsockopt,
};

static int inet_create(struct net *net, struct socket *sock, int protocol, int kern)
{
	(void)kern;
	struct proto *prot;
	int proto_num;
	// All checks come before sk_alloc, so the early returns have nothing to undo.
	switch (sock->type) {
	case SOCK_STREAM:
		if (protocol && protocol != IPPROTO_TCP)
			return -EPROTONOSUPPORT;
		prot = &tcp_prot;
		proto_num = IPPROTO_TCP;
		break;
	case SOCK_DGRAM:
		if (protocol == IPPROTO_ICMP) {
			/* the socket's init: the group check, which needs no socket */
			int err = ping_prot.init(NULL);
			if (err)
				return err;
			prot = &ping_prot;
			proto_num = protocol;
			break;
		}
		if (protocol && protocol != IPPROTO_UDP && protocol != IPPROTO_UDPLITE)
			return -EPROTONOSUPPORT;
		prot = protocol == IPPROTO_UDPLITE ? &udplite_prot : &udp_prot;
		// Protocol 0 means the type's default, so a datagram socket asked for with 0 records
		// IPPROTO_UDP.
		proto_num = protocol ? protocol : IPPROTO_UDP;
		break;
	case SOCK_RAW:
		// The capability is checked in the user namespace that owns the network namespace, so root
		// inside a container can qualify there.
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
	// Links sock and sk, and must precede tcp_init_sock_af, which builds on the initialised sock.
	sock_init_data(sock, sk);
	sk->sk_protocol = proto_num;
	inet_sk(sk)->uc_ttl = -1;
	inet_sk(sk)->mc_ttl = 1;
	inet_sk(sk)->mc_loop = 1;
	if (sock->type == SOCK_STREAM)
		tcp_init_sock_af(sk, &ipv4_specific);
	if (sock->type == SOCK_RAW) {
		// For a raw socket the protocol number takes the place of a port and must be set before
		// hash files the sock.
		inet_sk(sk)->inet_num = proto_num;
		prot->hash(sk);
	}
	return 0;
}

static const struct net_proto_family inet_family_ops = {
	.family = AF_INET,
	.create = inet_create,
};

// Runs before main. That works because fam_lock and the zeroed families table need no run-time
// construction of their own.
static void __attribute__((constructor)) inet_family_init(void)
{
	sock_register(&inet_family_ops);
}

// Generic socket options (level SOL_SOCKET).
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/capability.h>
#include <linux/uaccess.h>
#include <linux/vexmorabicheck.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/net_namespace.h>
#include <linux/if_packet.h>
#include <linux/slab.h>
#include <linux/gfp.h>

#define SYSCTL_WMEM_MAX 212992
#define SYSCTL_RMEM_MAX 212992

/*
 * A socket held in a lookup table whose slot its namespace chose (a local
 * TCP or UDP port) cannot change namespace: the table entry would no longer
 * be found under the new namespace.
 */
static bool sock_vrf_move_blocked(const struct sock *sk)
{
	if (sk->sk_family == AF_INET || sk->sk_family == AF_INET6)
		return inet_sk_port_hashed(sk);
	/* A packet socket's receive hook sits in the device layer's lists. */
	if (sk->sk_family == AF_PACKET)
		return packet_sk_hooked(sk);
	return false;
}

static void sk_tx_queue_clear(struct sock *sk)
{
	sk->sk_tx_queue_mapping = -1;
}

static struct sock *sk_prot_alloc(struct proto *prot, gfp_t priority, int family)
{
	struct sock *sk;

	(void)family;
	sk = (struct sock *)kmalloc(prot->obj_size, priority);
	if (sk != NULL) {
		sk_tx_queue_clear(sk);
		/* Every socket starts out serving any role. */
		sk->sk_role_flags = SK_ROLE_ANY;
	}
	return sk;
}

/*
 * A new sock of prot in net: zeroed, holding a reference on net and the
 * caller's reference on the sock.
 */
struct sock *sk_alloc(struct net *net, int family, gfp_t priority, struct proto *prot)
{
	struct sock *sk;

	sk = sk_prot_alloc(prot, priority | __GFP_ZERO, family);
	if (sk) {
		sk->sk_family = family;
		sk->sk_prot = prot;
		sock_lock_init(sk);
		sock_net_set(sk, get_net(net));
		atomic_set(&sk->sk_refcnt, 1);
	}
	return sk;
}
EXPORT_SYMBOL(sk_alloc);

/*
 * A copy of sk for a child of a listener: the whole sock (protocol parts,
 * the layer-3 record, the role word) copied, then what must be its own:
 * an unheld lock, empty queues, no table links, no socket, the caller's
 * one reference and a reference on the namespace. The child comes back
 * unlocked: nothing else can see it before it is hashed.
 */
struct sock *sk_clone_lock(const struct sock *sk, gfp_t priority)
{
	struct sock *newsk;

	newsk = sk_prot_alloc(sk->sk_prot, priority, sk->sk_family);
	if (newsk != NULL) {
		memcpy((void *)newsk, (const void *)sk, sk->sk_prot->obj_size);
		sock_lock_init(newsk);
		newsk->sk_lock.owned = 0;
		get_net(sock_net(newsk));
		atomic_set(&newsk->sk_refcnt, 1);
		INIT_HLIST_NODE(&newsk->sk_node);
		INIT_HLIST_NODE(&newsk->sk_bind_node);
		INIT_HLIST_NODE(&newsk->sk_portaddr_node);
		skb_queue_head_init(&newsk->sk_receive_queue);
		skb_queue_head_init(&newsk->sk_write_queue);
		newsk->sk_err = 0;
		newsk->sk_err_soft = 0;
		newsk->sk_socket = NULL;
		newsk->sk_dst_cache = NULL;
		newsk->sk_flags &= ~(1UL << SOCK_DEAD);
		sk_tx_queue_clear(newsk);
	}
	return newsk;
}
EXPORT_SYMBOL_GPL(sk_clone_lock);

/*
 * SO_VRFID set: move a closed socket into the namespace of VRF val.
 * Called with the socket lock held.
 */
static int sock_set_vrfid(struct sock *sk, int val)
{
	struct net *net;

	if (!vexmor_capable(VEXMOR_CAP_SOCK_VRF))
		return -EPERM;
	if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
		return -EPERM;
	if (sk->sk_state != TCP_CLOSE)
		return -EBUSY;
	if (val == sock_net(sk)->vrfid)
		return 0;
	if (sock_vrf_move_blocked(sk))
		return -EBUSY;
	net = get_net_ns_by_vrfid(val);
	if (!net)
		return -EINVAL;
	/* The lookup's reference becomes the socket's. */
	put_net(sock_net(sk));
	sock_net_set(sk, net);
	return 0;
}

int sock_setsockopt(struct socket *sock, int level, int optname,
		    char __user *optval, unsigned int optlen)
{
	struct sock *sk = sock->sk;
	int val;
	int valbool;
	int ret = 0;

	(void)level;
	if (optlen < sizeof(int))
		return -EINVAL;

	if (get_user(val, (int __user *)optval))
		return -EFAULT;

	valbool = val ? 1 : 0;

	lock_sock(sk);

	switch (optname) {
	case SO_DEBUG:
		if (val && !capable(CAP_NET_ADMIN))
			ret = -EACCES;
		else
			sock_valbool_flag(sk, SOCK_DBG, valbool);
		break;
	case SO_REUSEADDR:
		sk->sk_reuse = valbool;
		break;
	case SO_REUSEPORT:
		sk->sk_reuseport = valbool;
		break;
	case SO_DONTROUTE:
		sock_valbool_flag(sk, SOCK_LOCALROUTE, valbool);
		break;
	case SO_BROADCAST:
		sock_valbool_flag(sk, SOCK_BROADCAST, valbool);
		break;
	case SO_SNDBUF:
		val = min_t(u32, val, SYSCTL_WMEM_MAX);
		sk->sk_userlocks |= SOCK_SNDBUF_LOCK;
		sk->sk_sndbuf = max_t(u32, val * 2, SOCK_MIN_SNDBUF);
		break;
	case SO_RCVBUF:
		val = min_t(u32, val, SYSCTL_RMEM_MAX);
		sk->sk_userlocks |= SOCK_RCVBUF_LOCK;
		sk->sk_rcvbuf = max_t(u32, val * 2, SOCK_MIN_RCVBUF);
		break;
	case SO_KEEPALIVE:
		sock_valbool_flag(sk, SOCK_KEEPOPEN, valbool);
		break;
	case SO_OOBINLINE:
		sock_valbool_flag(sk, SOCK_URGINLINE, valbool);
		break;
	case SO_PRIORITY:
		if ((val >= 0 && val <= 6) || ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			sk->sk_priority = val;
		else
			ret = -EPERM;
		break;
	case SO_MARK:
		if (!ns_capable(sock_net(sk)->user_ns, CAP_NET_ADMIN))
			ret = -EPERM;
		else
			sk->sk_mark = val;
		break;
	/* Move the socket into the namespace of another VRF. */
	case SO_VRFID:
		ret = sock_set_vrfid(sk, val);
		break;
	default:
		ret = -ENOPROTOOPT;
		break;
	}
	release_sock(sk);
	return ret;
}
EXPORT_SYMBOL(sock_setsockopt);

int sock_getsockopt(struct socket *sock, int level, int optname,
		    char __user *optval, int __user *optlen)
{
	struct sock *sk = sock->sk;
	int val;
	int len;

	(void)level;
	if (get_user(len, optlen))
		return -EFAULT;
	if (len < 0)
		return -EINVAL;

	switch (optname) {
	case SO_DEBUG:
		val = sock_flag(sk, SOCK_DBG);
		break;
	case SO_DONTROUTE:
		val = sock_flag(sk, SOCK_LOCALROUTE);
		break;
	case SO_BROADCAST:
		val = sock_flag(sk, SOCK_BROADCAST);
		break;
	case SO_SNDBUF:
		val = sk->sk_sndbuf;
		break;
	case SO_RCVBUF:
		val = sk->sk_rcvbuf;
		break;
	case SO_REUSEADDR:
		val = sk->sk_reuse;
		break;
	case SO_REUSEPORT:
		val = sk->sk_reuseport;
		break;
	case SO_KEEPALIVE:
		val = sock_flag(sk, SOCK_KEEPOPEN);
		break;
	case SO_TYPE:
		val = sk->sk_type;
		break;
	case SO_PROTOCOL:
		val = sk->sk_protocol;
		break;
	case SO_DOMAIN:
		val = sk->sk_family;
		break;
	case SO_ERROR:
		val = -sk->sk_err;
		sk->sk_err = 0;
		break;
	case SO_OOBINLINE:
		val = sock_flag(sk, SOCK_URGINLINE);
		break;
	case SO_PRIORITY:
		val = sk->sk_priority;
		break;
	case SO_MARK:
		val = sk->sk_mark;
		break;
	case SO_ACCEPTCONN:
		val = sk->sk_state == TCP_LISTEN;
		break;
	/* The VRF of the socket's namespace. */
	case SO_VRFID:
		if (!vexmor_capable(VEXMOR_CAP_SOCK_VRF))
			return -EPERM;
		val = sock_net(sk)->vrfid;
		break;
	default:
		return -ENOPROTOOPT;
	}

	if (len > (int)sizeof(int))
		len = sizeof(int);
	if (copy_to_user(optval, &val, len))
		return -EFAULT;
	if (put_user(len, optlen))
		return -EFAULT;
	return 0;
}

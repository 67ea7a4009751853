// IPv6 sockets: bind.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/ipv6.h>
#include <linux/in.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/ipv6.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/vrf_transport.h>

static void inet6_reset_saddr(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);

	inet_sk(sk)->inet_rcv_saddr = inet_sk(sk)->inet_saddr = 0;
	memset(&np->rcv_saddr, 0, sizeof(np->rcv_saddr));
	memset(&np->saddr, 0, sizeof(np->saddr));
}

/*
 * Binds the socket to a local address and port. A socket of the platform's
 * VRF becomes transparent first, so it may bind to addresses that are not
 * local; it stays transparent, whatever the bind's outcome.
 */
int inet6_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_in6 *addr = (struct sockaddr_in6 *)uaddr;
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct net *net = sock_net(sk);
	__be32 v4addr = 0;
	unsigned short snum;
	unsigned int addr_type;
	int err = 0;

	if (vrf_transport_id(net) == VRF_TRANSPORT_VRFID) {
		lock_sock(sk);
		inet->transparent = 1;
		release_sock(sk);
	}

	/* a protocol with its own bind (raw sockets) */
	if (sk->sk_prot->bind)
		return sk->sk_prot->bind(sk, uaddr, addr_len);
	if (addr_len < (int)sizeof(struct sockaddr_in6))
		return -EINVAL;
	if (addr->sin6_family != AF_INET6)
		return -EAFNOSUPPORT;

	addr_type = ipv6_addr_type(&addr->sin6_addr);
	if ((addr_type & IPV6_ADDR_MULTICAST) && sock->type == SOCK_STREAM)
		return -EINVAL;
	snum = ntohs(addr->sin6_port);

	lock_sock(sk);
	/* an active socket or a second bind */
	if (sk->sk_state != TCP_CLOSE || inet->inet_num) {
		err = -EINVAL;
		goto out;
	}

	if (addr_type == IPV6_ADDR_MAPPED) {
		int chk_addr_ret;

		/* an IPv6-only socket has no IPv4 address */
		if (np->ipv6only) {
			err = -EINVAL;
			goto out;
		}
		/* the checks of an IPv4 bind */
		v4addr = ipv6_addr_v4(&addr->sin6_addr);
		chk_addr_ret = inet_addr_type(net, v4addr);
		if (!inet_can_nonlocal_bind(inet) &&
		    v4addr != htonl(INADDR_ANY) && chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST &&
		    chk_addr_ret != RTN_BROADCAST) {
			err = -EADDRNOTAVAIL;
			goto out;
		}
	} else if (addr_type != IPV6_ADDR_ANY) {
		struct net_device *dev = NULL;

		rcu_read_lock();
		if (__ipv6_addr_needs_scope_id(addr_type)) {
			if (addr->sin6_scope_id)
				sk->sk_bound_dev_if = addr->sin6_scope_id;
			/* a link-local address needs its link */
			if (!sk->sk_bound_dev_if) {
				err = -EINVAL;
				goto out_unlock;
			}
			dev = __dev_get_by_index(net, sk->sk_bound_dev_if);
			if (!dev) {
				err = -ENODEV;
				goto out_unlock;
			}
		}
		/* no IPv4 equivalent */
		v4addr = LOOPBACK4_IPV6;
		/* ip_nonlocal_bind is IPv4's: only the socket's flags allow an
		 * address that is not local here */
		if (!(addr_type & IPV6_ADDR_MULTICAST) && !(inet->freebind || inet->transparent) &&
		    !ipv6_chk_addr(net, &addr->sin6_addr, dev, 0)) {
			err = -EADDRNOTAVAIL;
			goto out_unlock;
		}
		rcu_read_unlock();
	}

	inet->inet_rcv_saddr = inet->inet_saddr = v4addr;
	np->rcv_saddr = addr->sin6_addr;
	if (!(addr_type & IPV6_ADDR_MULTICAST))
		np->saddr = addr->sin6_addr;
	err = sk->sk_prot->get_port(sk, snum);
	if (err) {
		inet6_reset_saddr(sk);
		goto out;
	}
	inet->inet_dport = 0;
	inet->inet_daddr = 0;
out:
	release_sock(sk);
	return err;
out_unlock:
	rcu_read_unlock();
	goto out;
}
EXPORT_SYMBOL(inet6_bind);

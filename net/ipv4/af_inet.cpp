// IPv4 sockets: bind and the socket ioctls.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/sockios.h>
#include <linux/inetdevice.h>
#include <linux/vexmorabicheck.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/vrf_transport.h>

/* ioctls on an IPv4 socket: address configuration goes to the device
 * code, the rest to the protocol. */
int inet_ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	struct sock *sk = sock->sk;
	int err = 0;
	struct net *net = sock_net(sk);

	switch (cmd) {
	case SIOCGIFADDR:
	case SIOCGIFBRDADDR:
	case SIOCGIFNETMASK:
	case SIOCGIFDSTADDR:
	case SIOCGIFPFLAGS:
	case SIOCSIFADDR:
	case SIOCSIFBRDADDR:
	case SIOCSIFNETMASK:
	case SIOCSIFDSTADDR:
	case SIOCSIFPFLAGS:
	case SIOCSIFFLAGS:
		err = devinet_ioctl(net, cmd, (void __user *)arg);
		break;
	/* Remove every IPv4 address of an interface. */
	case SIOCFLUSHIFADDR:
		if (!vexmor_capable(VEXMOR_CAP_NETDEV_IOCTL))
			err = -EPERM;
		else
			err = devinet_ioctl(net, cmd, (void __user *)arg);
		break;
	default:
		if (sk->sk_prot->ioctl)
			err = sk->sk_prot->ioctl(sk, cmd, arg);
		else
			err = -ENOIOCTLCMD;
		break;
	}
	return err;
}
EXPORT_SYMBOL(inet_ioctl);

/*
 * Binds the socket to a local address and port. A socket of the platform's
 * VRF becomes transparent first, so it may bind to addresses that are not
 * local; it stays transparent, whatever the bind's outcome.
 */
int inet_bind(struct socket *sock, struct sockaddr *uaddr, int addr_len)
{
	struct sockaddr_in *addr = (struct sockaddr_in *)uaddr;
	struct sock *sk = sock->sk;
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	unsigned short snum;
	int chk_addr_ret;
	int err;

	if (vrf_transport_id(net) == VRF_TRANSPORT_VRFID) {
		lock_sock(sk);
		inet->transparent = 1;
		release_sock(sk);
	}

	/* a protocol with its own bind (raw sockets) */
	if (sk->sk_prot->bind)
		return sk->sk_prot->bind(sk, uaddr, addr_len);
	if (!sk->sk_prot->get_port)
		return -EOPNOTSUPP;
	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	if (addr->sin_family != AF_INET) {
		/* AF_UNSPEC stands for AF_INET with the wildcard address only */
		if (addr->sin_family != AF_UNSPEC || addr->sin_addr.s_addr != htonl(INADDR_ANY))
			return -EAFNOSUPPORT;
	}

	chk_addr_ret = inet_addr_type(net, addr->sin_addr.s_addr);

	/* An address that is not local only when the administrator or the
	 * socket allows it. */
	if (!inet_can_nonlocal_bind(inet) &&
	    addr->sin_addr.s_addr != htonl(INADDR_ANY) && chk_addr_ret != RTN_LOCAL &&
	    chk_addr_ret != RTN_MULTICAST && chk_addr_ret != RTN_BROADCAST)
		return -EADDRNOTAVAIL;

	snum = ntohs(addr->sin_port);
	lock_sock(sk);
	/* an active socket or a second bind */
	err = -EINVAL;
	if (sk->sk_state != TCP_CLOSE || inet->inet_num)
		goto out;

	inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
	/* multicast and broadcast binds send from the device's address */
	if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
		inet->inet_saddr = 0;
	err = sk->sk_prot->get_port(sk, snum);
	if (err) {
		inet->inet_saddr = inet->inet_rcv_saddr = 0;
		goto out;
	}
	inet->inet_daddr = 0;
	inet->inet_dport = 0;
	__sk_dst_reset(sk);
out:
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(inet_bind);

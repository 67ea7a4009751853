// IPv4 socket ioctls.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/sockios.h>
#include <linux/inetdevice.h>
#include <linux/vexmorabicheck.h>
#include <net/sock.h>
#include <net/inet_sock.h>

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

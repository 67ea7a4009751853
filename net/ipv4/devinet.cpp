// IPv4 address ioctls of a device.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/capability.h>
#include <linux/uaccess.h>
#include <linux/in.h>
#include <linux/inetdevice.h>
#include <linux/rtnetlink.h>
#include <linux/vexmorabicheck.h>
#include <net/net_namespace.h>

/* Removes every IPv4 address of in_dev, primaries and aliases. */
void inet_flush_addr(struct in_device *in_dev)
{
	ASSERT_RTNL();
	if (!in_dev)
		return;
	while (in_dev->ifa_list)
		inet_del_ifa(in_dev, &in_dev->ifa_list, 1);
}

int devinet_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	struct ifreq ifr;
	struct sockaddr_in sin_orig;
	struct sockaddr_in *sin = (struct sockaddr_in *)&ifr.ifr_addr;
	struct in_device *in_dev;
	struct in_ifaddr **ifap = NULL;
	struct in_ifaddr *ifa = NULL;
	struct net_device *dev;
	char *colon;
	int ret = -EFAULT;
	int tryaddrmatch = 0;

	if (copy_from_user(&ifr, arg, sizeof(struct ifreq)))
		goto out;
	ifr.ifr_name[IFNAMSIZ - 1] = 0;

	/* The address as given, for matching an address by value. */
	memcpy(&sin_orig, sin, sizeof(*sin));

	colon = strchr(ifr.ifr_name, ':');
	if (colon)
		*colon = 0;

	dev_load(net, ifr.ifr_name);

	switch (cmd) {
	case SIOCGIFADDR:
	case SIOCGIFNETMASK:
		tryaddrmatch = (sin_orig.sin_family == AF_INET);
		memset(sin, 0, sizeof(*sin));
		sin->sin_family = AF_INET;
		break;

	case SIOCSIFFLAGS:
		ret = -EPERM;
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			goto out;
		break;

	/* Remove every address of the interface: the platform's privilege
	 * and CAP_NET_ADMIN; any address family. */
	case SIOCFLUSHIFADDR:
		ret = -EPERM;
		if (!vexmor_capable(VEXMOR_CAP_NETDEV_IOCTL) ||
		    !ns_capable(net->user_ns, CAP_NET_ADMIN))
			goto out;
		break;

	default:
		ret = -EINVAL;
		goto out;
	}

	rtnl_lock();

	ret = -ENODEV;
	dev = __dev_get_by_name(net, ifr.ifr_name);
	if (!dev)
		goto done;

	if (colon)
		*colon = ':';

	in_dev = __in_dev_get_rtnl(dev);
	if (in_dev) {
		if (tryaddrmatch) {
			/* An IPv4 address given: the entry with that label
			 * and that address. */
			for (ifap = &in_dev->ifa_list; (ifa = *ifap) != NULL;
			     ifap = &ifa->ifa_next) {
				if (!strcmp(ifr.ifr_name, ifa->ifa_label) &&
				    sin_orig.sin_addr.s_addr == ifa->ifa_local)
					break; /* found */
			}
		}
		/* Otherwise the first entry with that label. */
		if (!ifa) {
			for (ifap = &in_dev->ifa_list; (ifa = *ifap) != NULL;
			     ifap = &ifa->ifa_next)
				if (!strcmp(ifr.ifr_name, ifa->ifa_label))
					break;
		}
	}

	ret = -EADDRNOTAVAIL;
	if (!ifa && cmd != SIOCSIFFLAGS)
		goto done;

	switch (cmd) {
	case SIOCGIFADDR:
		sin->sin_addr.s_addr = ifa->ifa_local;
		goto rarok;

	case SIOCGIFNETMASK:
		sin->sin_addr.s_addr = ifa->ifa_mask;
		goto rarok;

	case SIOCSIFFLAGS:
		if (colon) {
			ret = -EADDRNOTAVAIL;
			if (!ifa)
				break;
			ret = 0;
			if (!(ifr.ifr_flags & IFF_UP))
				inet_del_ifa(in_dev, ifap, 1);
			break;
		}
		ret = dev_change_flags(dev, ifr.ifr_flags);
		break;

	/* The label named one address of the interface: all of them go. */
	case SIOCFLUSHIFADDR:
		ret = -EPERM;
		if (!vexmor_capable(VEXMOR_CAP_NETDEV_IOCTL))
			break;
		inet_flush_addr(in_dev);
		goto rarok;
	}
done:
	rtnl_unlock();
out:
	return ret;
rarok:
	rtnl_unlock();
	ret = copy_to_user(arg, &ifr, sizeof(struct ifreq)) ? -EFAULT : 0;
	goto out;
}

// Device ioctls issued on a socket.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/capability.h>
#include <linux/uaccess.h>
#include <linux/netdevice.h>
#include <linux/ethtool.h>
#include <linux/rtnetlink.h>
#include <linux/rcupdate.h>
#include <linux/net_tstamp.h>
#include <linux/in.h>
#include <asm/byteorder.h>
#include <linux/vexmorabicheck.h>
#include <net/net_namespace.h>
#include <net/trelb_dev_stats.h>
#include <net/trelb_disc.h>

/* VRF whose devices join the discovery protocol's multicast group. */
#define DISCOVERY_VRFID 2

const u8 qlx_multi_mac[6] = CONFIG_TRELB_DISC_MCAST;

/*
 * The first device, over all namespaces in list order and each namespace's
 * devices in list order, whose opaque index is opqindex. No reference is
 * taken: the caller holds the RTNL lock while it uses the device, which
 * keeps it registered. The namespace list changes outside RTNL, so the
 * walk itself is an RCU reader.
 */
struct net_device *dev_get_by_opqindex(int opqindex)
{
	struct net *net;
	struct net_device *dev, *found = NULL;

	rcu_read_lock();
	for_each_net_rcu(net) {
		for_each_netdev_rcu(net, dev) {
			if (dev->opqindex == opqindex) {
				found = dev;
				goto out;
			}
		}
	}
out:
	rcu_read_unlock();
	return found;
}
EXPORT_SYMBOL(dev_get_by_opqindex);

/* The record's 32-bit fields keep the low half of the 64-bit counters. */
static __be32 trelb_be32(u64 v)
{
	return cpu_to_be32((u32)v);
}

int trelb_dev_get_stats(struct net_device *dev, void __user *buf)
{
	struct rtnl_link_stats64 temp;
	const struct rtnl_link_stats64 *s = dev_get_stats(dev, &temp);
	struct trelb_dev_stats rec;
	const struct ethtool_ops *ops = dev->ethtool_ops;

	memset(&rec, 0, sizeof(rec));
	rec.rx_packets = cpu_to_be64(s->rx_packets);
	rec.tx_packets = cpu_to_be64(s->tx_packets);
	rec.rx_bytes = cpu_to_be64(s->rx_bytes);
	rec.tx_bytes = cpu_to_be64(s->tx_bytes);
	rec.rx_errors = trelb_be32(s->rx_errors);
	rec.tx_errors = trelb_be32(s->tx_errors);
	rec.rx_dropped = trelb_be32(s->rx_dropped);
	rec.tx_dropped = trelb_be32(s->tx_dropped);
	rec.multicast = trelb_be32(s->multicast);
	rec.collisions = trelb_be32(s->collisions);
	rec.rx_length_errors = trelb_be32(s->rx_length_errors);
	rec.rx_over_errors = trelb_be32(s->rx_over_errors);
	rec.rx_crc_errors = trelb_be32(s->rx_crc_errors);
	rec.rx_frame_errors = trelb_be32(s->rx_frame_errors);
	rec.rx_fifo_errors = trelb_be32(s->rx_fifo_errors);
	rec.rx_missed_errors = trelb_be32(s->rx_missed_errors);
	rec.tx_aborted_errors = trelb_be32(s->tx_aborted_errors);
	rec.tx_carrier_errors = trelb_be32(s->tx_carrier_errors);
	rec.tx_fifo_errors = trelb_be32(s->tx_fifo_errors);
	rec.tx_heartbeat_errors = trelb_be32(s->tx_heartbeat_errors);
	rec.tx_window_errors = trelb_be32(s->tx_window_errors);
	if (ops && ops->get_trelb_stats && netif_device_present(dev))
		ops->get_trelb_stats(dev, rec.drv);
	rec.flags = trelb_be32(dev_get_flags(dev));

	if (copy_to_user(buf, &rec, sizeof(rec)))
		return -EFAULT;
	return 0;
}

/* Read-only requests, under RCU. */
static int dev_ifsioc_locked(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
	struct net_device *dev = dev_get_by_name_rcu(net, ifr->ifr_name);

	if (!dev)
		return -ENODEV;
	switch (cmd) {
	case SIOCGIFFLAGS:
		ifr->ifr_flags = (short)dev_get_flags(dev);
		return 0;
	case SIOCGIFMTU:
		ifr->ifr_mtu = dev->mtu;
		return 0;
	case SIOCGIFINDEX:
		ifr->ifr_ifindex = dev->ifindex;
		return 0;
	default:
		return -EINVAL;
	}
}

static int net_hwtstamp_validate(struct ifreq *ifr)
{
	struct hwtstamp_config cfg;

	if (copy_from_user(&cfg, ifr->ifr_data, sizeof(cfg)))
		return -EFAULT;
	if (cfg.flags)
		return -EINVAL;
	switch (cfg.tx_type) {
	case HWTSTAMP_TX_OFF:
	case HWTSTAMP_TX_ON:
	case HWTSTAMP_TX_ONESTEP_SYNC:
		break;
	default:
		return -ERANGE;
	}
	switch (cfg.rx_filter) {
	case HWTSTAMP_FILTER_NONE:
	case HWTSTAMP_FILTER_ALL:
	case HWTSTAMP_FILTER_SOME:
	case HWTSTAMP_FILTER_PTP_V1_L4_EVENT:
	case HWTSTAMP_FILTER_PTP_V1_L4_SYNC:
	case HWTSTAMP_FILTER_PTP_V1_L4_DELAY_REQ:
	case HWTSTAMP_FILTER_PTP_V2_L4_EVENT:
	case HWTSTAMP_FILTER_PTP_V2_L4_SYNC:
	case HWTSTAMP_FILTER_PTP_V2_L4_DELAY_REQ:
	case HWTSTAMP_FILTER_PTP_V2_L2_EVENT:
	case HWTSTAMP_FILTER_PTP_V2_L2_SYNC:
	case HWTSTAMP_FILTER_PTP_V2_L2_DELAY_REQ:
	case HWTSTAMP_FILTER_PTP_V2_EVENT:
	case HWTSTAMP_FILTER_PTP_V2_SYNC:
	case HWTSTAMP_FILTER_PTP_V2_DELAY_REQ:
		break;
	default:
		return -ERANGE;
	}
	return 0;
}

static int dev_change_name(struct net_device *dev, const char *newname)
{
	ASSERT_RTNL();
	if (!strncmp(newname, dev->name, IFNAMSIZ))
		return 0;
	if (!newname[0] || strchr(newname, ':') || strchr(newname, '/'))
		return -EINVAL;
	if (__dev_get_by_name(dev_net(dev), newname))
		return -EEXIST;
	strlcpy(dev->name, newname, IFNAMSIZ);
	return 0;
}

/* Requests that change a device, under the RTNL lock. */
static int dev_ifsioc(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
	int err;
	struct net_device *dev = __dev_get_by_name(net, ifr->ifr_name);
	const struct net_device_ops *ops;

	if (!dev)
		return -ENODEV;

	ops = dev->netdev_ops;

	switch (cmd) {
	case SIOCSIFFLAGS:
		return dev_change_flags(dev, ifr->ifr_flags & 0xffff);

	case SIOCSIFMTU:
		return dev_set_mtu(dev, ifr->ifr_mtu);

	case SIOCSIFNAME:
		ifr->ifr_newname[IFNAMSIZ - 1] = '\0';
		return dev_change_name(dev, ifr->ifr_newname);

	/* The platform's private interface requests. */
	case SIOCSIFOPQINDEX:
		if (!vexmor_capable(VEXMOR_CAP_NETDEV_IOCTL))
			return -EPERM;
		dev->opqindex = ifr->ifr_ifindex;
		/* Devices of the discovery VRF listen to the discovery group;
		 * every call adds one more use of the address. */
		if (dev_net(dev)->vrfid == DISCOVERY_VRFID) {
			if (!netif_device_present(dev))
				return -ENODEV;
			return dev_mc_add(dev, qlx_multi_mac);
		}
		return 0;

	case SIOCGIFOPQINDEX:
		if (!vexmor_capable(VEXMOR_CAP_NETDEV_IOCTL))
			return -EPERM;
		ifr->ifr_ifindex = dev->opqindex;
		return 0;

	case SIOCSIFTAGA:
		if (!vexmor_capable(VEXMOR_CAP_NETDEV_IOCTL))
			return -EPERM;
		dev->if_tag_a = (u32)ifr->ifr_ifindex;
		return 0;

	case SIOCSIFTAGB:
		if (!vexmor_capable(VEXMOR_CAP_NETDEV_IOCTL))
			return -EPERM;
		dev->if_tag_b = (u32)ifr->ifr_ifindex;
		return 0;

	case SIOCGIFVRFID:
		if (!vexmor_capable(VEXMOR_CAP_NETDEV_IOCTL))
			return -EPERM;
		ifr->ifr_ifindex = dev_net(dev)->vrfid;
		return 0;

	case SIOCGIFTRELBSTATS:
		if (!vexmor_capable(VEXMOR_CAP_NETDEV_STATS))
			return -EPERM;
		return trelb_dev_get_stats(dev, ifr->ifr_data);

	case SIOCSIFPUNT:
		if (!vexmor_capable(VEXMOR_CAP_NETDEV_IOCTL))
			return -EPERM;
		dev->punt = (u32)ifr->ifr_ifindex;
		return 0;

	/* Hardware time stamping: checked here, then the driver's. */
	case SIOCSHWTSTAMP:
		err = net_hwtstamp_validate(ifr);
		if (err)
			return err;
		/* fall through */

	default:
		if ((cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) ||
		    cmd == SIOCSHWTSTAMP) {
			err = -EOPNOTSUPP;
			if (ops && ops->ndo_do_ioctl) {
				if (netif_device_present(dev))
					err = ops->ndo_do_ioctl(dev, ifr, cmd);
				else
					err = -ENODEV;
			}
		} else
			err = -EINVAL;
	}
	return err;
}

/* A request that changes a device, run under the RTNL lock. */
static int dev_ifsioc_rtnl(struct net *net, struct ifreq *ifr, unsigned int cmd)
{
	int ret;

	dev_load(net, ifr->ifr_name);
	rtnl_lock();
	ret = dev_ifsioc(net, ifr, cmd);
	rtnl_unlock();
	return ret;
}

/* The answer of a request goes back; colon, when set, is where the name's
 * alias part was cut off and is put back first. */
static int dev_ifreq_to_user(void __user *arg, struct ifreq *ifr, char *colon)
{
	if (colon)
		*colon = ':';
	if (copy_to_user(arg, ifr, sizeof(struct ifreq)))
		return -EFAULT;
	return 0;
}

int dev_ioctl(struct net *net, unsigned int cmd, void __user *arg)
{
	struct ifreq ifr;
	int ret;
	char *colon;

	if (copy_from_user(&ifr, arg, sizeof(struct ifreq)))
		return -EFAULT;

	ifr.ifr_name[IFNAMSIZ - 1] = 0;

	colon = strchr(ifr.ifr_name, ':');
	if (colon)
		*colon = 0;

	switch (cmd) {
	/* Reads anyone may make, under RCU; the request goes back. */
	case SIOCGIFFLAGS:
	case SIOCGIFMTU:
	case SIOCGIFINDEX:
		dev_load(net, ifr.ifr_name);
		rcu_read_lock();
		ret = dev_ifsioc_locked(net, &ifr, cmd);
		rcu_read_unlock();
		if (!ret)
			ret = dev_ifreq_to_user(arg, &ifr, colon);
		return ret;

	/* Privileged, under RTNL; the request goes back. */
	case SIOCSIFOPQINDEX:
	case SIOCGIFOPQINDEX:
	case SIOCSIFTAGA:
	case SIOCSIFTAGB:
	case SIOCGIFVRFID:
	case SIOCSIFPUNT:
		/* The platform's private requests: its own privilege first. */
		if (!vexmor_capable(VEXMOR_CAP_NETDEV_IOCTL))
			return -EPERM;
		/* fall through */
	case SIOCGIFTRELBSTATS:
	case SIOCSIFNAME:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		ret = dev_ifsioc_rtnl(net, &ifr, cmd);
		if (!ret)
			ret = dev_ifreq_to_user(arg, &ifr, colon);
		return ret;

	/* Privileged, under RTNL; nothing goes back. */
	case SIOCSIFFLAGS:
	case SIOCSIFMTU:
	case SIOCSHWTSTAMP:
		if (!ns_capable(net->user_ns, CAP_NET_ADMIN))
			return -EPERM;
		return dev_ifsioc_rtnl(net, &ifr, cmd);

	default:
		/* Private ioctls of the driver. */
		if (cmd >= SIOCDEVPRIVATE && cmd <= SIOCDEVPRIVATE + 15) {
			/* The name goes back without its alias part. */
			ret = dev_ifsioc_rtnl(net, &ifr, cmd);
			if (!ret)
				ret = dev_ifreq_to_user(arg, &ifr, NULL);
			return ret;
		}
		return -ENOTTY;
	}
}

#pragma once
/* IPv4 configuration of a device: its addresses, each with a label (the
 * interface name, or an alias name "eth0:1"). */
#include <linux/types.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/notifier.h>
#include <linux/if_addr.h>

struct in_ifaddr;

struct in_device {
	struct net_device *dev;
	atomic_t refcnt;
	int dead;
	struct in_ifaddr *ifa_list;     /* primaries first, then secondaries */
	int forwarding;                 /* IPv4 forwarding on this device */
};
#define IN_DEV_FORWARD(in_dev) ((in_dev)->forwarding)

struct in_ifaddr {
	struct in_ifaddr *ifa_next;
	struct in_device *ifa_dev;
	__be32 ifa_local;
	__be32 ifa_address;
	__be32 ifa_mask;
	__be32 ifa_broadcast;
	unsigned char ifa_scope;
	unsigned char ifa_prefixlen;
	__u32 ifa_flags;
	char ifa_label[IFNAMSIZ];
};

static inline struct in_device *__in_dev_get_rtnl(const struct net_device *dev)
{
	return dev->ip_ptr;
}
static inline struct in_device *__in_dev_get_rcu(const struct net_device *dev)
{
	return dev->ip_ptr;
}

#ifdef __cplusplus
extern "C" {
#endif
/* The device's IPv4 configuration, made on first use; RTNL held. */
struct in_device *inetdev_init(struct net_device *dev);
/* Adds an address (RTNL held); sends NETDEV_UP on inetaddr_chain. */
int inet_insert_ifa(struct in_ifaddr *ifa);
struct in_ifaddr *inet_alloc_ifa(void);
/* Unlinks *ifap from in_dev's list, sends NETDEV_DOWN on inetaddr_chain
 * and frees it (when destroy). RTNL held. */
void inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy);
/* Removes every address of in_dev. */
void inet_flush_addr(struct in_device *in_dev);
int devinet_ioctl(struct net *net, unsigned int cmd, void __user *arg);
int register_inetaddr_notifier(struct notifier_block *nb);
int unregister_inetaddr_notifier(struct notifier_block *nb);
#ifdef __cplusplus
}
#endif

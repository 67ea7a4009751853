// uevents of network devices: every namespace has a kernel socket of the
// uevent family; an event goes out through each, to that namespace's
// listeners that the broadcast filter lets through.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/init.h>
#include <linux/netlink.h>
#include <linux/netdevice.h>
#include <linux/kobject_ns.h>
#include <net/sock.h>
#include <net/net_namespace.h>

#include <atomic>
#include <mutex>
#include <string>

#include "net_internal.h"

namespace {

// Builds one text message per device event and tells the kobject layer which namespace a device
// lives in. The per-namespace callbacks registered at boot store a socket in each struct net and
// take it out again, and netdev_uevent walks those sockets under the same mutex. A device has to
// pass through netdev_kobject_init first, since the namespace queries recognise its kobject by the
// ktype set there.
std::atomic<unsigned long> uevent_seqnum;
std::mutex uevent_lock;     /* the kernel sockets of the namespaces */

const void *net_netlink_ns(struct sock *sk)
{
	return sock_net(sk);
}

const struct kobj_ns_type_operations net_ns_type_operations = {
	.type = KOBJ_NS_TYPE_NET,
	.netlink_ns = net_netlink_ns,
};

// Left empty, as its address alone marks a kobject as embedded in a net_device, which is what
// makes the container_of in kobj_namespace valid.
struct kobj_type netdev_ktype = {};

int uevent_net_init(struct net *net)
{
	struct netlink_kernel_cfg cfg = {};
	cfg.groups = 1;
	struct sock *sk = netlink_kernel_create(net, NETLINK_KOBJECT_UEVENT, &cfg);
	if (!sk) {
		printk(KERN_ERR "kobject_uevent: unable to create netlink socket!\n");
		return -ENODEV;
	}
	std::lock_guard<std::mutex> g(uevent_lock);
	net->uevent_sock = sk;
	return 0;
}

void uevent_net_exit(struct net *net)
{
	struct sock *sk;
	{
		std::lock_guard<std::mutex> g(uevent_lock);
		// Clearing the pointer under the lock waits out a broadcast in progress and hides the
		// socket from the next one, so the release below cannot hit a socket in use.
		sk = net->uevent_sock;
		net->uevent_sock = NULL;
	}
	netlink_kernel_release(sk);
}

struct pernet_operations uevent_net_ops = {
	.init = uevent_net_init,
	.exit = uevent_net_exit,
};

int kobject_uevent_net_init(void)
{
	return register_pernet_subsys(&uevent_net_ops);
}

} // namespace

postcore_initcall(kobject_uevent_net_init);

const struct kobj_ns_type_operations *kobj_ns_ops(struct kobject *kobj)
{
	return kobj && kobj->ktype == &netdev_ktype ? &net_ns_type_operations : NULL;
}

const void *kobj_namespace(struct kobject *kobj)
{
	if (!kobj || kobj->ktype != &netdev_ktype)
		return NULL;
	return dev_net(container_of(kobj, struct net_device, kobj));
}

void netdev_kobject_init(struct net_device *dev)
{
	dev->kobj.name = dev->name;
	dev->kobj.ktype = &netdev_ktype;
}

/* "add@/devices/virtual/net/eth0" and its environment, out through every
 * namespace's uevent socket. */
void netdev_uevent(struct net_device *dev, const char *action)
{
	std::string devpath = std::string("/devices/virtual/net/") + dev->name;
	std::string msg = std::string(action) + "@" + devpath;
	msg.push_back('\0');
	// SEQNUM is drawn once per event, so all namespaces see the same number; the first event
	// carries 1.
	std::string env[] = {
		std::string("ACTION=") + action,
		"DEVPATH=" + devpath,
		"SUBSYSTEM=net",
		std::string("INTERFACE=") + dev->name,
		"IFINDEX=" + std::to_string(dev->ifindex),
		"SEQNUM=" + std::to_string(++uevent_seqnum),
	};
	for (auto &e : env) {
		msg += e;
		msg.push_back('\0');
	}
	std::lock_guard<std::mutex> g(uevent_lock);
	struct net *net;
	rcu_read_lock();
	for_each_net_rcu(net) {
		struct sock *sk = net->uevent_sock;
		if (!sk || !netlink_has_listeners(sk, 1))
			continue;
		// The RCU read section must not sleep, hence GFP_ATOMIC. A failed allocation costs this
		// namespace the event, not the others.
		struct sk_buff *skb = alloc_skb(msg.size(), GFP_ATOMIC);
		if (!skb)
			continue;
		memcpy(skb_put(skb, msg.size()), msg.data(), msg.size());
		// The broadcast consumes the skb, so each namespace needs a fresh one and nothing is freed
		// here.
		netlink_broadcast_filtered(sk, skb, 0, 1, GFP_ATOMIC, kobj_bcast_filter, &dev->kobj);
	}
	rcu_read_unlock();
}

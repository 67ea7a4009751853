// Network devices of the stand-in's network core: registration in a
// namespace, look-ups, counters, multicast lists, protocol handlers and the
// RTNL lock.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/list.h>
#include <linux/rcupdate.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/inetdevice.h>
#include <linux/rculist.h>
#include <linux/if_ether.h>
#include <arpa/inet.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "net_internal.h"
#include "../fs/vfs_internal.h"

namespace {
// A std::mutex is not recursive, so a thread that already holds RTNL must call register_netdevice
// or unregister_netdevice, not the wrappers that take the lock.
std::mutex rtnl_mutex;
// Atomic because rtnl_is_locked reads it without the mutex. It says that some thread holds the
// lock, not which one.
std::atomic<bool> rtnl_held{false};
/* The platform's hook lists: all-protocol hooks and a 16-bucket hash by
 * protocol. Writers serialise on ptype_lock; receive walks them under RCU.
 * Handlers register from constructors of other files: built on first use. */
std::mutex ptype_lock;
struct ptype_lists {
	struct list_head all;
	struct list_head base[PTYPE_HASH_SIZE];
	ptype_lists()
	{
		INIT_LIST_HEAD(&all);
		for (auto &b : base)
			INIT_LIST_HEAD(&b);
	}
};
ptype_lists &ptypes()
{
	static ptype_lists l;
	return l;
}
RAW_NOTIFIER_HEAD(netdev_chain);
} // namespace

void rtnl_lock(void)
{
	might_sleep();
	rtnl_mutex.lock();
	rtnl_held = true;
}

void rtnl_unlock(void)
{
	// Cleared while the mutex is still held. After the unlock, the next owner could already have
	// set it to true, and this store would wrongly erase that.
	rtnl_held = false;
	rtnl_mutex.unlock();
}

int rtnl_is_locked(void)
{
	return rtnl_held;
}

// The device and its private area are one allocation, with priv pointing just past the struct, so
// free_netdev releases both with one kfree. The setup callback runs last and can therefore
// override the defaults, such as the MTU of 1500.
struct net_device *alloc_netdev(int sizeof_priv, const char *name, void (*setup)(struct net_device *))
{
	struct net_device *dev = (struct net_device *)kzalloc(sizeof(*dev) + sizeof_priv, GFP_KERNEL);
	if (!dev)
		return NULL;
	if (sizeof_priv)
		dev->priv = dev + 1;
	strlcpy(dev->name, name, IFNAMSIZ);
	INIT_LIST_HEAD(&dev->dev_list);
	INIT_LIST_HEAD(&dev->mc.list);
	dev->nd_net = &init_net;
	dev->state = 1UL << __LINK_STATE_PRESENT;
	dev->mtu = 1500;
	if (setup)
		setup(dev);
	return dev;
}

static void dev_mc_flush(struct net_device *dev)
{
	struct netdev_hw_addr *ha, *tmp;
	// The safe form of the walk remembers the next entry, since the current one is freed inside
	// the loop.
	list_for_each_entry_safe(ha, tmp, &dev->mc.list, list) {
		list_del(&ha->list);
		kfree(ha);
	}
	dev->mc.count = 0;
}

void free_netdev(struct net_device *dev)
{
	if (!dev)
		return;
	WARN_ON(dev->reg_state == NETREG_REGISTERED);
	// Capture and route state is dropped before the memory goes. The route metrics are keyed by
	// the device pointer, so a later device allocated at the same address would otherwise inherit
	// them.
	net_capture_forget(dev);
	net_route_forget_dev(dev);
	dev_mc_flush(dev);
	kfree(dev->ip6_ptr);
	kfree(dev);
}

// Changes just the pointer and does not move the device between lists, so the namespace has to be
// chosen before register_netdevice links the device into one.
void dev_net_set(struct net_device *dev, struct net *net)
{
	dev->nd_net = net;
}

// The caller must hold RTNL, which keeps the name check and the list insertion together: two
// devices can't both find the same name free. Names are unique per namespace.
int register_netdevice(struct net_device *dev)
{
	ASSERT_RTNL();
	struct net *net = dev_net(dev);
	if (!dev->name[0] || strchr(dev->name, ':') || strchr(dev->name, '/'))
		return -EINVAL;
	if (__dev_get_by_name(net, dev->name))
		return -EEXIST;
	// The driver's init runs before an index is taken or the device is listed, so a failure here
	// needs nothing undone by this function.
	if (dev->netdev_ops && dev->netdev_ops->ndo_init) {
		int err = dev->netdev_ops->ndo_init(dev);
		if (err)
			return err;
	}
	// The counter belongs to the namespace and is raised before use, so a counter at 0 gives index
	// 1. Unregistering does not hand a number back.
	dev->ifindex = ++net->ifindex;
	dev->reg_state = NETREG_REGISTERED;
	netdev_kobject_init(dev);
	// Linked after the index and state are set, because RCU readers can find the device from this
	// point on. The notifiers run later still, so their handlers can already look it up.
	list_add_tail_rcu(&dev->dev_list, &net->dev_base_head);
	netdev_uevent(dev, "add");
	raw_notifier_call_chain(&netdev_chain, NETDEV_REGISTER, dev);
	return 0;
}

int register_netdev(struct net_device *dev)
{
	rtnl_lock();
	int err = register_netdevice(dev);
	rtnl_unlock();
	return err;
}

static void inetdev_destroy(struct net_device *dev)
{
	struct in_device *in_dev = dev->ip_ptr;
	if (!in_dev)
		return;
	in_dev->dead = 1;
	inet_flush_addr(in_dev);
	dev->ip_ptr = NULL;
	kfree(in_dev);
}

void unregister_netdevice(struct net_device *dev)
{
	ASSERT_RTNL();
	// A device that was not registered, or was already unregistered, is left alone, so a repeated
	// call does nothing.
	if (dev->reg_state != NETREG_REGISTERED)
		return;
	dev->reg_state = NETREG_UNREGISTERING;
	// Handlers are told while the device is still listed and still has its IPv4 data; both are
	// taken away afterwards.
	raw_notifier_call_chain(&netdev_chain, NETDEV_UNREGISTER, dev);
	netdev_uevent(dev, "remove");
	inetdev_destroy(dev);
	list_del_rcu(&dev->dev_list);
	// Waits for the RCU readers that may still be walking over the unlinked entry before the
	// driver's uninit runs.
	synchronize_rcu();
	if (dev->netdev_ops && dev->netdev_ops->ndo_uninit)
		dev->netdev_ops->ndo_uninit(dev);
	dev->reg_state = NETREG_UNREGISTERED;
}

void unregister_netdev(struct net_device *dev)
{
	rtnl_lock();
	unregister_netdevice(dev);
	rtnl_unlock();
}

void net_devices_flush(struct net *net)
{
	rtnl_lock();
	// Takes the first device each time instead of walking the list, since unregistering unlinks it
	// and freeing destroys its list node. RTNL is already held, hence the call without its own
	// locking.
	while (!list_empty(&net->dev_base_head)) {
		struct net_device *dev = list_first_entry(&net->dev_base_head, struct net_device, dev_list);
		unregister_netdevice(dev);
		free_netdev(dev);
	}
	rtnl_unlock();
}

void netif_device_detach(struct net_device *dev)
{
	dev->state &= ~(1UL << __LINK_STATE_PRESENT);
}

void netif_device_attach(struct net_device *dev)
{
	dev->state |= 1UL << __LINK_STATE_PRESENT;
}

void dev_hold(struct net_device *dev)
{
	__atomic_add_fetch(&dev->refcnt, 1, __ATOMIC_SEQ_CST);
}

// Dropping the last reference does not free the device; free_netdev does that separately. The
// count is only checked for going below zero.
void dev_put(struct net_device *dev)
{
	int left = __atomic_sub_fetch(&dev->refcnt, 1, __ATOMIC_SEQ_CST);
	WARN_ON(left < 0);
}

// Takes no reference and walks the list without RCU, so the caller needs RTNL to keep the list and
// the result stable.
struct net_device *__dev_get_by_name(struct net *net, const char *name)
{
	struct net_device *dev;
	for_each_netdev(net, dev)
		if (!strncmp(dev->name, name, IFNAMSIZ))
			return dev;
	return NULL;
}

// The caller must be inside an RCU read section, and the result holds only until that section ends
// unless a reference is taken.
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name)
{
	struct net_device *dev;
	for_each_netdev_rcu(net, dev)
		if (!strncmp(dev->name, name, IFNAMSIZ))
			return dev;
	return NULL;
}

struct net_device *dev_get_by_name(struct net *net, const char *name)
{
	rcu_read_lock();
	struct net_device *dev = dev_get_by_name_rcu(net, name);
	// The reference is taken before the read section ends. The caller gives it back with dev_put.
	if (dev)
		dev_hold(dev);
	rcu_read_unlock();
	return dev;
}

struct net_device *__dev_get_by_index(struct net *net, int ifindex)
{
	struct net_device *dev;
	for_each_netdev(net, dev)
		if (dev->ifindex == ifindex)
			return dev;
	return NULL;
}

struct net_device *dev_get_by_index(struct net *net, int ifindex)
{
	rcu_read_lock();
	struct net_device *found = NULL, *dev;
	for_each_netdev_rcu(net, dev)
		if (dev->ifindex == ifindex) {
			found = dev;
			dev_hold(dev);
			break;
		}
	rcu_read_unlock();
	return found;
}

/* Counters: the driver's 64-bit ones when it has them, else the device's. */
struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage)
{
	const struct net_device_ops *ops = dev->netdev_ops;
	// Cleared first so that counters a driver doesn't fill in read as zero.
	memset(storage, 0, sizeof(*storage));
	if (ops && ops->ndo_get_stats64) {
		ops->ndo_get_stats64(dev, storage);
	} else {
		const struct net_device_stats *s = (ops && ops->ndo_get_stats) ? ops->ndo_get_stats(dev) : &dev->stats;
		storage->rx_packets = s->rx_packets;
		storage->tx_packets = s->tx_packets;
		storage->rx_bytes = s->rx_bytes;
		storage->tx_bytes = s->tx_bytes;
		storage->rx_errors = s->rx_errors;
		storage->tx_errors = s->tx_errors;
		storage->rx_dropped = s->rx_dropped;
		storage->tx_dropped = s->tx_dropped;
		storage->multicast = s->multicast;
		storage->collisions = s->collisions;
		storage->rx_length_errors = s->rx_length_errors;
		storage->rx_over_errors = s->rx_over_errors;
		storage->rx_crc_errors = s->rx_crc_errors;
		storage->rx_frame_errors = s->rx_frame_errors;
		storage->rx_fifo_errors = s->rx_fifo_errors;
		storage->rx_missed_errors = s->rx_missed_errors;
		storage->tx_aborted_errors = s->tx_aborted_errors;
		storage->tx_carrier_errors = s->tx_carrier_errors;
		storage->tx_fifo_errors = s->tx_fifo_errors;
		storage->tx_heartbeat_errors = s->tx_heartbeat_errors;
		storage->tx_window_errors = s->tx_window_errors;
		storage->rx_compressed = s->rx_compressed;
		storage->tx_compressed = s->tx_compressed;
	}
	// Drops counted by the core, as in netif_receive_skb, are added to either source: 3 from the
	// driver and 2 here give 5.
	storage->rx_dropped += atomic_long_read(&dev->rx_dropped);
	return storage;
}

/* The flags as user space sees them: the administrative ones, with the
 * running and carrier state of the device. */
unsigned int dev_get_flags(const struct net_device *dev)
{
	// Promiscuous and all-multicast are reported from gflags, not from the working flags, and the
	// running bits are masked out so they can be derived afresh from the device state.
	unsigned int flags = (dev->flags & ~(IFF_PROMISC | IFF_ALLMULTI | IFF_RUNNING |
					     IFF_LOWER_UP | IFF_DORMANT)) |
			     (dev->gflags & (IFF_PROMISC | IFF_ALLMULTI));
	if (netif_running(dev) && !(dev->state & (1UL << __LINK_STATE_NOCARRIER)))
		flags |= IFF_RUNNING | IFF_LOWER_UP;
	return flags;
}

int dev_change_flags(struct net_device *dev, unsigned int flags)
{
	ASSERT_RTNL();
	unsigned int old = dev->flags;
	// The caller decides the first group of flags; the second keeps its present value. IFF_UP is
	// in the second group because it may change only after the driver has opened the device.
	dev->flags = (flags & (IFF_DEBUG | IFF_NOTRAILERS | IFF_NOARP | IFF_DYNAMIC |
			       IFF_MULTICAST | IFF_PORTSEL | IFF_AUTOMEDIA)) |
		     (dev->flags & (IFF_UP | IFF_VOLATILE | IFF_PROMISC | IFF_ALLMULTI));
	// The XOR singles out a real change of IFF_UP: asking for up on a device that is already up
	// calls neither the driver nor the notifiers.
	if ((old ^ flags) & IFF_UP) {
		if (flags & IFF_UP) {
			if (dev->netdev_ops && dev->netdev_ops->ndo_open) {
				int err = dev->netdev_ops->ndo_open(dev);
				if (err)
					return err;
			}
			dev->flags |= IFF_UP;
			dev->state |= 1UL << __LINK_STATE_START;
			raw_notifier_call_chain(&netdev_chain, NETDEV_UP, dev);
		} else {
			if (dev->netdev_ops && dev->netdev_ops->ndo_stop)
				dev->netdev_ops->ndo_stop(dev);
			// NETDEV_GOING_DOWN is sent while IFF_UP is still set, NETDEV_DOWN after it has been
			// cleared.
			raw_notifier_call_chain(&netdev_chain, NETDEV_GOING_DOWN, dev);
			dev->flags &= ~IFF_UP;
			dev->state &= ~(1UL << __LINK_STATE_START);
			raw_notifier_call_chain(&netdev_chain, NETDEV_DOWN, dev);
		}
	}
	return 0;
}

int dev_set_mtu(struct net_device *dev, int new_mtu)
{
	// An unchanged MTU succeeds before the presence check, so it returns 0 even for a detached
	// device.
	if (new_mtu == (int)dev->mtu)
		return 0;
	if (new_mtu < 0)
		return -EINVAL;
	if (!netif_device_present(dev))
		return -ENODEV;
	// A driver with this callback takes over completely: dev->mtu is not stored here, so the
	// callback has to do it.
	if (dev->netdev_ops && dev->netdev_ops->ndo_change_mtu)
		return dev->netdev_ops->ndo_change_mtu(dev, new_mtu);
	dev->mtu = new_mtu;
	return 0;
}

/* No module is loaded on demand by interface name here. */
void dev_load(struct net *net, const char *name)
{
	(void)net;
	(void)name;
}

// A device without an address length is treated as having 6-byte Ethernet addresses. dev_mc_add
// copies by the same rule, so stored and searched lengths agree.
static struct netdev_hw_addr *mc_find(struct net_device *dev, const unsigned char *addr)
{
	struct netdev_hw_addr *ha;
	list_for_each_entry(ha, &dev->mc.list, list)
		if (!memcmp(ha->addr, addr, dev->addr_len ? dev->addr_len : ETH_ALEN))
			return ha;
	return NULL;
}

// The same address added twice stays one entry with refcount 2 and needs two dev_mc_del calls to
// disappear. mc.count counts distinct addresses, not additions.
int dev_mc_add(struct net_device *dev, const unsigned char *addr)
{
	struct netdev_hw_addr *ha = mc_find(dev, addr);
	if (ha) {
		ha->refcount++;
		return 0;
	}
	ha = (struct netdev_hw_addr *)kzalloc(sizeof(*ha), GFP_ATOMIC);
	if (!ha)
		return -ENOMEM;
	memcpy(ha->addr, addr, dev->addr_len ? dev->addr_len : ETH_ALEN);
	ha->refcount = 1;
	list_add_tail(&ha->list, &dev->mc.list);
	dev->mc.count++;
	return 0;
}

int dev_mc_del(struct net_device *dev, const unsigned char *addr)
{
	struct netdev_hw_addr *ha = mc_find(dev, addr);
	if (!ha)
		return -ENOENT;
	if (--ha->refcount == 0) {
		list_del(&ha->list);
		kfree(ha);
		dev->mc.count--;
	}
	return 0;
}

int dev_mc_refcount(struct net_device *dev, const unsigned char *addr)
{
	struct netdev_hw_addr *ha = mc_find(dev, addr);
	return ha ? ha->refcount : 0;
}

static struct list_head *ptype_head(const struct packet_type *pt)
{
	if (pt->type == htons(ETH_P_ALL))
		return &ptypes().all;
	// The low bits of the protocol in host order pick the bucket: ARP, 0x0806, goes to 6 and IPv6,
	// 0x86dd, to 13. Different protocols can share a bucket, so the receive path compares the full
	// type again.
	return &ptypes().base[ntohs(pt->type) & PTYPE_HASH_MASK];
}

struct list_head *ptype_all_list(void)
{
	return &ptypes().all;
}

struct list_head *ptype_base_list(__be16 type)
{
	return &ptypes().base[ntohs(type) & PTYPE_HASH_MASK];
}

void dev_add_pack(struct packet_type *pt)
{
	std::lock_guard<std::mutex> g(ptype_lock);
	list_add_rcu(&pt->list, ptype_head(pt));
}

// Only unlinks: a receiver may still be using the entry, so it must not be freed or reused until
// an RCU grace period has passed.
void __dev_remove_pack(struct packet_type *pt)
{
	std::lock_guard<std::mutex> g(ptype_lock);
	list_del_rcu(&pt->list);
}

// Waits out that grace period, so it can't be called from a packet handler, which runs inside an
// RCU read section.
void dev_remove_pack(struct packet_type *pt)
{
	__dev_remove_pack(pt);
	synchronize_rcu();
}

static int deliver_skb(struct sk_buff *skb, struct packet_type *pt_prev, struct net_device *orig_dev)
{
	// The handler consumes one reference, so an extra one is taken to keep the packet alive for
	// the next hook.
	atomic_inc(&skb->users);
	return pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
}

/* Every all-protocol hook of the device (or of none) and every hook of the
 * packet's protocol gets the packet; the last one gets the caller's
 * reference, the others a reference of their own. Without any it is
 * dropped. */
int netif_receive_skb(struct sk_buff *skb)
{
	struct packet_type *ptype, *pt_prev = NULL;
	struct net_device *orig_dev = skb->dev;
	int ret = NET_RX_DROP;

	skb->skb_iif = skb->dev->ifindex;
	skb_reset_network_header(skb);
	skb_reset_transport_header(skb);
	// Held across the handler calls too, so that a hook being removed stays valid while its
	// function runs; handlers therefore must not sleep.
	rcu_read_lock();
	list_for_each_entry_rcu(ptype, &ptypes().all, list) {
		if (!ptype->dev || ptype->dev == skb->dev) {
			// Delivery lags one match behind, since the last match isn't known until both walks
			// end. With three matching hooks, the first two are called through deliver_skb and the
			// third below with the caller's own reference.
			if (pt_prev)
				deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = ptype;
		}
	}
	list_for_each_entry_rcu(ptype, ptype_base_list(skb->protocol), list) {
		if (ptype->type == skb->protocol && (!ptype->dev || ptype->dev == skb->dev)) {
			if (pt_prev)
				deliver_skb(skb, pt_prev, orig_dev);
			pt_prev = ptype;
		}
	}
	if (pt_prev) {
		// Only this last handler's result is returned; those from deliver_skb are discarded. The
		// packet may be gone after this call and must not be touched.
		ret = pt_prev->func(skb, skb->dev, pt_prev, orig_dev);
	} else {
		// Counted before the packet is freed, because the device is reached through it.
		atomic_long_inc(&skb->dev->rx_dropped);
		kfree_skb(skb);
	}
	rcu_read_unlock();
	return ret;
}

/* A new notifier hears of every registered device at once (and of those
 * up, that they came up), under RTNL, so it needs no separate walk; at
 * unregistration it hears them go down and away again. */
int register_netdevice_notifier(struct notifier_block *nb)
{
	int err;
	// Tested before the lock is taken, so a forced failure leaves neither a lock nor a
	// registration behind.
	if (vfs::should_fail("register_netdevice_notifier", &err))
		return err;
	rtnl_lock();
	err = raw_notifier_chain_register(&netdev_chain, nb);
	if (!err) {
		struct net *net;
		struct net_device *dev;
		// Calls the new notifier directly, not the chain, so the others don't hear the events
		// again. RTNL is held from the registration on, so no device can slip in between and be
		// missed or announced twice. The handler must not take RTNL itself.
		for_each_net(net) {
			for_each_netdev(net, dev) {
				nb->notifier_call(nb, NETDEV_REGISTER, dev);
				if (dev->flags & IFF_UP)
					nb->notifier_call(nb, NETDEV_UP, dev);
			}
		}
	}
	rtnl_unlock();
	return err;
}

int unregister_netdevice_notifier(struct notifier_block *nb)
{
	rtnl_lock();
	int err = raw_notifier_chain_unregister(&netdev_chain, nb);
	// The replay runs only if the notifier really was on the chain. It is off the chain by now, so
	// these direct calls are the last it gets from here.
	if (!err) {
		struct net *net;
		struct net_device *dev;
		for_each_net(net) {
			for_each_netdev(net, dev) {
				if (dev->flags & IFF_UP) {
					nb->notifier_call(nb, NETDEV_GOING_DOWN, dev);
					nb->notifier_call(nb, NETDEV_DOWN, dev);
				}
				nb->notifier_call(nb, NETDEV_UNREGISTER, dev);
			}
		}
	}
	rtnl_unlock();
	return err;
}

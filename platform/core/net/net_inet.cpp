// IPv4 interface configuration of the stand-in's network core: a device's
// addresses with their labels, and the address notifications.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/inetdevice.h>

static BLOCKING_NOTIFIER_HEAD(inetaddr_chain);

int register_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_register(&inetaddr_chain, nb);
}

int unregister_inetaddr_notifier(struct notifier_block *nb)
{
	return blocking_notifier_chain_unregister(&inetaddr_chain, nb);
}

struct in_device *inetdev_init(struct net_device *dev)
{
	ASSERT_RTNL();
	if (dev->ip_ptr)
		return dev->ip_ptr;
	struct in_device *in_dev = (struct in_device *)kzalloc(sizeof(*in_dev), GFP_KERNEL);
	if (!in_dev)
		return NULL;
	in_dev->dev = dev;
	atomic_set(&in_dev->refcnt, 1);
	dev->ip_ptr = in_dev;
	return in_dev;
}

struct in_ifaddr *inet_alloc_ifa(void)
{
	return (struct in_ifaddr *)kzalloc(sizeof(struct in_ifaddr), GFP_KERNEL);
}

/* Links the address into its device's list: a primary after the last
 * primary, a secondary (an address inside the subnet of a primary) at the
 * end. */
int inet_insert_ifa(struct in_ifaddr *ifa)
{
	ASSERT_RTNL();
	struct in_device *in_dev = ifa->ifa_dev;
	struct in_ifaddr **ifap, **last_primary = &in_dev->ifa_list;
	if (!ifa->ifa_local) {
		kfree(ifa);
		return 0;
	}
	ifa->ifa_flags &= ~IFA_F_SECONDARY;
	for (ifap = &in_dev->ifa_list; *ifap; ifap = &(*ifap)->ifa_next) {
		struct in_ifaddr *i = *ifap;
		if (!(i->ifa_flags & IFA_F_SECONDARY))
			last_primary = &i->ifa_next;
		if (i->ifa_mask == ifa->ifa_mask &&
		    !((i->ifa_address ^ ifa->ifa_local) & i->ifa_mask)) {
			if (i->ifa_local == ifa->ifa_local) {
				kfree(ifa);
				return -EEXIST;
			}
			ifa->ifa_flags |= IFA_F_SECONDARY;
		}
	}
	if (!(ifa->ifa_flags & IFA_F_SECONDARY))
		ifap = last_primary;
	ifa->ifa_next = *ifap;
	*ifap = ifa;
	blocking_notifier_call_chain(&inetaddr_chain, NETDEV_UP, ifa);
	return 0;
}

/* Removes *ifap. Removing a primary also removes its secondaries, as the
 * platform does without address promotion. */
void inet_del_ifa(struct in_device *in_dev, struct in_ifaddr **ifap, int destroy)
{
	ASSERT_RTNL();
	struct in_ifaddr *ifa1 = *ifap;
	if (!ifa1)
		return;
	if (!(ifa1->ifa_flags & IFA_F_SECONDARY)) {
		struct in_ifaddr **ifap1 = &ifa1->ifa_next;
		while (*ifap1) {
			struct in_ifaddr *ifa = *ifap1;
			if (!(ifa->ifa_flags & IFA_F_SECONDARY) || ifa1->ifa_mask != ifa->ifa_mask ||
			    ((ifa1->ifa_address ^ ifa->ifa_address) & ifa1->ifa_mask)) {
				ifap1 = &ifa->ifa_next;
				continue;
			}
			*ifap1 = ifa->ifa_next;
			blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa);
			kfree(ifa);
		}
	}
	*ifap = ifa1->ifa_next;
	blocking_notifier_call_chain(&inetaddr_chain, NETDEV_DOWN, ifa1);
	if (destroy)
		kfree(ifa1);
	(void)in_dev;
}

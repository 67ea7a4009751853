// The filter of the uevent netlink broadcast.
#include <linux/kernel.h>
#include <linux/kobject.h>
#include <linux/kobject_ns.h>
#include <net/net_namespace.h>

/* VRF whose devices' uevents stay inside its own namespace. */
#define UEVENT_PRIVATE_VRFID 255

/*
 * Skips (non-zero) the listener dsk for the event of kobj. A namespaced
 * kobject's event reaches listeners of every namespace, except when the
 * kobject lives in the namespace of the private VRF: then only that
 * namespace's listeners get it.
 */
int kobj_bcast_filter(struct sock *dsk, struct sk_buff *skb, void *data)
{
	struct kobject *kobj = (struct kobject *)data;
	const struct kobj_ns_type_operations *ops;

	(void)skb;
	ops = kobj_ns_ops(kobj);
	if (ops) {
		const void *sock_ns, *ns;

		ns = kobj_namespace(kobj);
		sock_ns = ops->netlink_ns(dsk);
		if (sock_ns == ns)
			return 0;
		if (ops->type != KOBJ_NS_TYPE_NET)
			return 1;
		return ((const struct net *)ns)->vrfid == UEVENT_PRIVATE_VRFID;
	}
	return 0;
}

// Network namespaces by VRF id.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/rcupdate.h>
#include <net/net_namespace.h>

/*
 * The namespace of a VRF: the first on the namespace list (the initial
 * namespace, then the others in creation order) whose vrfid matches, with a
 * use reference for the caller (put_net). A namespace that is already being
 * dismantled is passed over. No sleeping lock: callable from softirq.
 */
struct net *get_net_ns_by_vrfid(int vrfid)
{
	struct net *net, *found = NULL;

	rcu_read_lock();
	for_each_net_rcu(net) {
		if (net->vrfid != vrfid)
			continue;
		found = maybe_get_net(net);
		if (found)
			break;
	}
	rcu_read_unlock();
	return found;
}
EXPORT_SYMBOL_GPL(get_net_ns_by_vrfid);

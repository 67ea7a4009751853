// A module of an outside driver that finds namespaces by VRF and devices
// by opaque index and forces a route's MTU, as the platform OS's modules
// do.
#include <linux/module.h>
#include <linux/netdevice.h>
#include <net/net_namespace.h>
#include <net/dst.h>

extern "C" int vrf_user_probe(int vrfid, int opqindex)
{
	struct net *net = get_net_ns_by_vrfid(vrfid);
	int found = 0;

	if (net) {
		found |= 1;
		put_net(net);
	}
	if (dev_get_by_opqindex(opqindex))
		found |= 2;
	return found;
}

extern "C" void vrf_user_force_mtu(struct dst_entry *dst, unsigned int mtu)
{
	dst_set_mtu_force(dst, mtu);
}

static int vrf_user_init(void)
{
	return 0;
}
module_init(vrf_user_init);

static void vrf_user_exit(void)
{
}
module_exit(vrf_user_exit);
MODULE_LICENSE("GPL");

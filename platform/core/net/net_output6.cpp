// IPv6 output of the stand-in's network core: output routes (a local
// destination through "lo", a destination sharing a /64 with a device's
// address through that device, else the default route's device), the
// pseudo-header checksum and the hand-over of a finished packet to the
// device (looped back on "lo", captured elsewhere).
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/err.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/ipv6.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/route.h>
#include <net/checksum.h>
#include <net/sock.h>

#include <atomic>

#include "net_internal.h"

namespace {
// Picks the device and source address for an IPv6 destination and passes finished packets to the
// shared transmit path. A route is chosen in order: local delivery, a shared /64, then the default
// route, with a requested interface able to override the last two. The counter here supplies
// successive identifiers, converted to network order.
std::atomic<unsigned int> ip6_ident{1};
} // namespace

static bool same_prefix64(const struct in6_addr *a, const struct in6_addr *b)
{
	return !memcmp(a, b, 8);
}

struct dst_entry *ip6_route_output_flow(struct net *net, struct flowi6 *fl6, struct sock *sk)
{
	(void)sk;
	struct net_device *dev = NULL, *d;
	struct in6_addr src = {};
	unsigned int flags = 0;
	static const struct in6_addr loopback6 = {{{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}}};

	rcu_read_lock();
	// ::1 counts as local even when no device carries it.
	if (ipv6_addr_is_local(net, &fl6->daddr) || !memcmp(&fl6->daddr, &loopback6, sizeof(loopback6))) {
		dev = __dev_get_by_name(net, "lo");
		src = fl6->daddr;
		flags = RTCF_LOCAL;
	} else {
		for_each_netdev_rcu(net, d) {
			struct inet6_dev *idev = __in6_dev_get(d);
			// The first matching address wins; the !dev test ends the scan there.
			for (int i = 0; idev && i < idev->naddrs && !dev; i++)
				if (same_prefix64(&idev->addrs[i], &fl6->daddr)) {
					dev = d;
					src = idev->addrs[i];
				}
			if (dev)
				break;
		}
		if (!dev) {
			struct net_device *def = net_default_route(net);
			struct inet6_dev *idev = def ? __in6_dev_get(def) : NULL;
			// A default device without an IPv6 address cannot supply a source, so it is passed
			// over and the route fails.
			if (idev && idev->naddrs) {
				dev = def;
				src = idev->addrs[0];
			}
		}
	}
	if (dev && fl6->flowi6_oif && !(flags & RTCF_LOCAL) && dev->ifindex != fl6->flowi6_oif) {
		struct net_device *o = __dev_get_by_index(net, fl6->flowi6_oif);
		struct inet6_dev *idev = o ? __in6_dev_get(o) : NULL;
		// A requested interface that is missing or has no address makes the destination
		// unreachable; there is no return to the earlier choice.
		dev = idev && idev->naddrs ? o : NULL;
		if (dev)
			src = idev->addrs[0];
	}
	rcu_read_unlock();
	if (!dev)
		return (struct dst_entry *)ERR_PTR(-ENETUNREACH);
	struct dst_entry *rt = dst_alloc_sim(dev);
	if (!rt)
		return (struct dst_entry *)ERR_PTR(-ENOBUFS);
	// dst_metric_advmss recognises an IPv6 route by this pointer being set.
	rt->idev = dev->ip6_ptr;
	rt->rt_flags = flags;
	rt->output = ip6_local_out;
	net_route_apply(net, rt, AF_INET6, &fl6->daddr);
	if (ipv6_addr_any(&fl6->saddr))
		fl6->saddr = src;
	return rt;
}

__sum16 csum_ipv6_magic(const struct in6_addr *saddr, const struct in6_addr *daddr, __u32 len,
			unsigned short proto, __wsum sum)
{
	// Source, destination, 32-bit big-endian length, three zero bytes, protocol. A len of 1280
	// (0x500) puts 5 in ph[34] and 0 in ph[35].
	u8 ph[40] = {};
	memcpy(ph, saddr, 16);
	memcpy(ph + 16, daddr, 16);
	ph[32] = len >> 24;
	ph[33] = len >> 16;
	ph[34] = len >> 8;
	ph[35] = len;
	ph[39] = (u8)proto;
	return csum_fold(csum_partial(ph, sizeof(ph), sum));
}

__be32 ipv6_select_ident_sim(void)
{
	return htonl(ip6_ident.fetch_add(1));
}

int ip6_local_out(struct sk_buff *skb)
{
	// Set before the hand-over, because dev_queue_xmit derives the Ethernet type from it.
	skb->protocol = htons(ETH_P_IPV6);
	return dev_queue_xmit(skb);
}

// IPv4 output of the stand-in's network core: output routes, the
// transmission of finished packets (the loopback device "lo" hands them
// back to receive; other devices' transmissions are captured with the
// layer-3 record the driver would get) and the test-side capture.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/err.h>
#include <linux/interrupt.h>
#include <linux/netdevice.h>
#include <linux/inetdevice.h>
#include <linux/rtnetlink.h>
#include <linux/if_ether.h>
#include <linux/ip.h>
#include <linux/icmp.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <sim/net.h>

#include <arpa/inet.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "net_internal.h"

namespace {
std::mutex cap_lock;
std::map<struct net_device *, std::vector<sim::net::Captured>> captures;
std::atomic<unsigned int> ip_ident{1};
} // namespace

static struct net_device *ifa_dev(struct net *net, __be32 daddr, __be32 *src, bool local)
{
	struct net_device *dev;
	for_each_netdev_rcu(net, dev) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		if (!in_dev)
			continue;
		for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next) {
			bool hit = local ? ifa->ifa_local == daddr : !((ifa->ifa_address ^ daddr) & ifa->ifa_mask);
			if (hit) {
				*src = ifa->ifa_local;
				return dev;
			}
		}
	}
	return NULL;
}

int inet_addr_type(struct net *net, __be32 addr)
{
	u32 a = ntohl(addr);
	struct net_device *dev;
	int type = RTN_UNICAST;

	if ((a >> 24) == 0 || a == 0xffffffffu)
		return RTN_BROADCAST;
	if ((a >> 28) == 0xe)
		return RTN_MULTICAST;
	if ((a >> 24) == 127)
		return RTN_LOCAL;
	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		for (struct in_ifaddr *ifa = in_dev ? in_dev->ifa_list : NULL; ifa; ifa = ifa->ifa_next) {
			if (ifa->ifa_local == addr)
				type = RTN_LOCAL;
			else if (ifa->ifa_mask != htonl(0xffffffffu) && addr == (ifa->ifa_address | ~ifa->ifa_mask) &&
				 type != RTN_LOCAL)
				type = RTN_BROADCAST;
		}
	}
	rcu_read_unlock();
	return type;
}

struct dst_entry *ip_route_output_flow(struct net *net, struct flowi4 *fl4, struct sock *sk)
{
	(void)sk;
	struct net_device *dev = NULL;
	__be32 src = 0;
	unsigned int flags = 0;

	/* the platform's source check: never a multicast, broadcast or zero
	 * network source; a local one unless the flow may use any */
	if (fl4->saddr) {
		u32 s = ntohl(fl4->saddr);
		if ((s >> 28) == 0xe || s == 0xffffffffu || (s >> 24) == 0)
			return (struct dst_entry *)ERR_PTR(-EINVAL);
		if (!(fl4->flowi4_flags & FLOWI_FLAG_ANYSRC) && inet_addr_type(net, fl4->saddr) != RTN_LOCAL)
			return (struct dst_entry *)ERR_PTR(-EINVAL);
	}
	rcu_read_lock();
	if ((ntohl(fl4->daddr) >> 24) == 127 || inet_addr_is_local(net, fl4->daddr) ||
	    inet_addr_local_delivery(net, fl4->daddr)) {
		dev = __dev_get_by_name(net, "lo");
		src = fl4->daddr;
		flags = RTCF_LOCAL;
	} else if (fl4->daddr == htonl(INADDR_BROADCAST)) {
		dev = fl4->flowi4_oif ? __dev_get_by_index(net, fl4->flowi4_oif) : NULL;
		flags = RTCF_BROADCAST;
		if (dev && dev->ip_ptr && dev->ip_ptr->ifa_list)
			src = dev->ip_ptr->ifa_list->ifa_local;
	} else {
		dev = ifa_dev(net, fl4->daddr, &src, false);
		if (!dev) {
			struct net_device *def = net_default_route(net);
			if (def && def->ip_ptr && def->ip_ptr->ifa_list) {
				dev = def;
				src = def->ip_ptr->ifa_list->ifa_local;
			}
		}
	}
	rcu_read_unlock();
	if (!dev)
		return (struct dst_entry *)ERR_PTR(-ENETUNREACH);
	struct dst_entry *rt = dst_alloc_sim(dev);
	if (!rt)
		return (struct dst_entry *)ERR_PTR(-ENOBUFS);
	rt->rt_flags = flags;
	rt->output = ip_local_out;
	net_route_apply(net, rt, AF_INET, &fl4->daddr);
	if (!fl4->saddr)
		fl4->saddr = src;
	return rt;
}

unsigned int dst_metric_advmss(const struct dst_entry *dst)
{
	/* IPv6 routes carry their device's IPv6 data */
	bool v6 = dst->idev != NULL;
	unsigned int hdrs = v6 ? 40 + 20 : 20 + 20;
	unsigned int lo = v6 ? 1220 : 256;
	unsigned int mtu = dst->dev ? dst->dev->mtu : 0;
	unsigned int mss = dst_metric_raw(dst, RTAX_ADVMSS);

	if (mss)
		return mss;
	mss = mtu > hdrs ? mtu - hdrs : 0;
	if (mss < lo)
		mss = lo;
	if (mss > 65535 - hdrs)
		mss = 65535 - hdrs;
	return mss;
}

__be16 ip_select_ident_sim(__be32 daddr)
{
	(void)daddr;
	return htons((u16)ip_ident.fetch_add(1));
}

void ip_select_ident(struct sk_buff *skb, struct iphdr *iph, struct sock *sk)
{
	if ((iph->frag_off & htons(IP_DF)) && !skb->local_df) {
		/* the peer sees a changing id even from a socket that never
		 * fragments */
		iph->id = (sk && inet_sk(sk)->inet_daddr) ? htons(inet_sk(sk)->inet_id++) : 0;
	} else {
		iph->id = ip_select_ident_sim(iph->daddr);
	}
}

int ip_local_out(struct sk_buff *skb)
{
	return dev_queue_xmit(skb);
}

static bool is_loopback(const struct net_device *dev)
{
	return dev->flags & IFF_LOOPBACK;
}

/* The loopback device: the packet comes back in as received on "lo". */
static int loopback_xmit(struct sk_buff *skb, struct net_device *dev)
{
	skb_dst_drop(skb);
	skb->dev = dev;
	skb->pkt_type = PACKET_HOST;
	skb->sk = NULL;
	if (skb->protocol != htons(ETH_P_IPV6))
		skb->protocol = htons(ETH_P_IP);
	skb_reset_mac_header(skb);
	local_bh_disable();
	netif_receive_skb(skb);
	local_bh_enable();
	return 0;
}

/* The kernel's own answers on the wire keep their outcome lines: ICMP
 * and ICMPv6 errors, ICMP replies, and resets and bare ACKs (the TIME_WAIT and half-open answers)
 * of TCP. */
/* marked: the packet's layer-3 record is valid, as on every kernel reply
 * (a connection's own ACKs carry none) */
static void log_outcome(const std::vector<uint8_t> &f, bool marked)
{
	size_t l4;
	uint8_t proto;
	bool v6 = f.size() > 13 && f[12] == 0x86 && f[13] == 0xdd;
	if (v6) {
		if (f.size() < ETH_HLEN + 40)
			return;
		proto = f[ETH_HLEN + 6];
		l4 = ETH_HLEN + 40;
	} else {
		if (f.size() < ETH_HLEN + 20)
			return;
		proto = f[ETH_HLEN + 9];
		l4 = ETH_HLEN + (f[ETH_HLEN] & 0x0f) * 4;
		/* a later fragment holds no transport header */
		if (((f[ETH_HLEN + 6] & 0x1f) | f[ETH_HLEN + 7]) != 0)
			return;
	}
	if (!v6 && proto == IPPROTO_ICMP && f.size() >= l4 + 8) {
		char to[INET_ADDRSTRLEN] = "";
		inet_ntop(AF_INET, &f[ETH_HLEN + 16], to, sizeof(to));
		if (f[l4] == ICMP_ECHOREPLY)
			net_record("icmp echo reply to %s", to);
		else if (f[l4] == ICMP_TIMESTAMPREPLY)
			net_record("icmp timestamp reply to %s", to);
		else if (f[l4] != ICMP_ECHO)    /* a ping socket's request is no answer */
			net_record("icmp %d/%d to %s", f[l4], f[l4 + 1], to);
		return;
	}
	if (v6 && proto == IPPROTO_ICMPV6 && f.size() >= l4 + 8) {
		char to[INET6_ADDRSTRLEN] = "";
		inet_ntop(AF_INET6, &f[ETH_HLEN + 24], to, sizeof(to));
		if (!(f[l4] & 0x80))    /* errors; the echo answer logs itself */
			net_record("icmp6 %d/%d to %s", f[l4], f[l4 + 1], to);
		return;
	}
	if (proto != IPPROTO_TCP || f.size() < l4 + 20)
		return;
	uint8_t flags = f[l4 + 13];
	unsigned port = (f[l4 + 2] << 8) | f[l4 + 3];
	char addr[INET6_ADDRSTRLEN] = "";
	if (v6)
		inet_ntop(AF_INET6, &f[ETH_HLEN + 24], addr, sizeof(addr));
	else
		inet_ntop(AF_INET, &f[ETH_HLEN + 16], addr, sizeof(addr));
	if (flags & 0x04) {
		if (v6)
			net_record("tcp6 rst to [%s]:%u", addr, port);
		else
			net_record("tcp rst to %s:%u", addr, port);
	} else if (flags == 0x10 && f.size() == l4 + 20 && marked) {
		net_record("tcp tw ack");
	}
}

int dev_queue_xmit(struct sk_buff *skb)
{
	struct net_device *dev = skb_dst(skb) ? skb_dst(skb)->dev : skb->dev;
	skb->dev = dev;
	if (is_loopback(dev))
		return loopback_xmit(skb, dev);
	sim::net::Captured c;
	c.frame.resize(ETH_HLEN);
	memset(c.frame.data(), 0xff, ETH_ALEN);
	memcpy(c.frame.data() + ETH_ALEN, dev->dev_addr, ETH_ALEN);
	c.frame[12] = 0x08;
	c.frame[13] = skb->protocol == htons(ETH_P_IPV6) ? 0xdd : 0x00;
	if (skb->protocol == htons(ETH_P_IPV6))
		c.frame[12] = 0x86;
	const uint8_t *p = skb_network_header(skb);
	c.frame.insert(c.frame.end(), p, (const uint8_t *)skb->tail);
	c.l3.assign((const uint8_t *)&skb->l3, (const uint8_t *)&skb->l3 + sizeof(skb->l3));
	c.mtu = skb_dst(skb) ? dst_mtu(skb_dst(skb)) : 0;
	log_outcome(c.frame, skb->l3.l3_flags & L3_INFO_VALID);
	{
		std::lock_guard<std::mutex> g(cap_lock);
		captures[dev].push_back(std::move(c));
	}
	consume_skb(skb);
	return 0;
}

void net_capture_forget(struct net_device *dev)
{
	std::lock_guard<std::mutex> g(cap_lock);
	captures.erase(dev);
}

namespace sim::net {

struct net_device *add_loopback(struct ::net *net)
{
	struct net_device *dev = add_device(net, "lo");
	if (!dev)
		return nullptr;
	rtnl_lock();
	dev->flags |= IFF_LOOPBACK;
	dev->mtu = 65536;
	memset(dev->dev_addr, 0, ETH_ALEN);
	rtnl_unlock();
	if (add_ipv4(dev, "127.0.0.1", 8, "lo") || add_ipv6(dev, "::1")) {
		remove_device(dev);
		return nullptr;
	}
	return dev;
}

void set_ip_ident(uint16_t next)
{
	ip_ident = next;
}

std::vector<Captured> captured(struct net_device *dev)
{
	std::lock_guard<std::mutex> g(cap_lock);
	std::vector<Captured> out;
	auto it = captures.find(dev);
	if (it != captures.end()) {
		out.swap(it->second);
		captures.erase(it);
	}
	return out;
}

} // namespace sim::net

// Route metrics of the stand-in's network core: the read-only default
// metrics, routes owning metrics storage (copied with each packet's route,
// freed at release), the administrator's metrics of the routes through a
// device (sim::net::set_route_metric), the path MTUs that connection
// sockets learn (inet_csk_update_pmtu, inet6_csk_update_pmtu), remembered
// per namespace and destination as the platform's route cache does, and a
// socket's cached route.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/err.h>
#include <linux/jiffies.h>
#include <linux/netdevice.h>
#include <linux/ipv6.h>
#include <net/dst.h>
#include <net/route.h>
#include <net/ip6_route.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_connection_sock.h>
#include <net/inet6_connection_sock.h>
#include <sim/net.h>

#include <arpa/inet.h>

#include <array>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "net_internal.h"

extern "C" const u32 dst_default_metrics[RTAX_MAX + 1] = {0};

namespace {
std::mutex metrics_lock;
/* the administrator's metrics of the routes through a device: value, and
 * which of them are set */
struct AdminMetrics {
	std::array<u32, RTAX_MAX> val{};
	u32 set = 0;
};
std::map<struct net_device *, AdminMetrics> admin_metrics;

/* learned path MTUs by namespace, family and destination */
struct Pmtu {
	u32 mtu;
	unsigned long expires;
};
using PmtuKey = std::tuple<struct net *, int, std::array<u8, 16>>;
std::map<PmtuKey, Pmtu> learned;
/* addresses a namespace delivers locally though no interface has them */
std::set<std::pair<struct net *, __be32>> local_delivery;
/* how long a learned path MTU holds (the platform's default: 10 minutes) */
constexpr unsigned long pmtu_expires = 600UL * HZ;
/* the smallest path MTU that IPv4 learns */
constexpr u32 ip_rt_min_pmtu = 512 + 20 + 20;
/* the smallest IPv6 link MTU */
constexpr u32 ipv6_min_mtu = 1280;

PmtuKey pmtu_key(struct net *net, int family, const void *daddr)
{
	std::array<u8, 16> a{};
	memcpy(a.data(), daddr, family == AF_INET ? 4 : 16);
	return PmtuKey(net, family, a);
}
} // namespace

struct dst_entry *dst_alloc_sim(struct net_device *dev)
{
	struct dst_entry *dst = (struct dst_entry *)kzalloc(sizeof(*dst), GFP_ATOMIC);

	if (!dst)
		return NULL;
	dst->dev = dev;
	dst->mtu = dev ? dev->mtu : 0;
	dst_init_metrics(dst, dst_default_metrics, true);
	return dst;
}

void dst_release(struct dst_entry *dst)
{
	if (!dst || IS_ERR(dst))
		return;
	kfree(dst->metrics_own);
	kfree(dst);
}

u32 *dst_metrics_write_ptr(struct dst_entry *dst)
{
	if (!dst_metrics_read_only(dst))
		return DST_METRICS_PTR(dst);
	u32 *p = (u32 *)kmalloc(sizeof(u32) * RTAX_MAX, GFP_ATOMIC);
	if (!p)
		return NULL;
	memcpy(p, DST_METRICS_PTR(dst), sizeof(u32) * RTAX_MAX);
	kfree(dst->metrics_own);
	dst->metrics_own = p;
	dst_init_metrics(dst, p, false);
	return p;
}

struct dst_entry *dst_clone_for_skb(const struct dst_entry *rt)
{
	struct dst_entry *d = (struct dst_entry *)kmalloc(sizeof(*d), GFP_ATOMIC);

	if (!d)
		return NULL;
	*d = *rt;
	if (rt->metrics_own) {
		d->metrics_own = (u32 *)kmalloc(sizeof(u32) * RTAX_MAX, GFP_ATOMIC);
		if (!d->metrics_own) {
			kfree(d);
			return NULL;
		}
		memcpy(d->metrics_own, rt->metrics_own, sizeof(u32) * RTAX_MAX);
		if (DST_METRICS_PTR(rt) == rt->metrics_own)
			dst_init_metrics(d, d->metrics_own, dst_metrics_read_only(rt));
	}
	return d;
}

void ip_rt_put(struct dst_entry *rt)
{
	dst_release(rt);
}

/* A new output route to daddr: the administrator's metrics of its device
 * (not for local routes) and the path MTU learned for the destination. */
void net_route_apply(struct net *net, struct dst_entry *rt, int family, const void *daddr)
{
	AdminMetrics am;
	u32 pmtu = 0;
	{
		std::lock_guard<std::mutex> g(metrics_lock);
		auto it = admin_metrics.find(rt->dev);
		if (it != admin_metrics.end() && !(rt->rt_flags & RTCF_LOCAL))
			am = it->second;
		auto l = learned.find(pmtu_key(net, family, daddr));
		if (l != learned.end()) {
			if (time_before(jiffies, l->second.expires))
				pmtu = l->second.mtu;
			else
				learned.erase(l);
		}
	}
	for (int m = 1; m <= RTAX_MAX; m++)
		if (am.set & (1u << m))
			dst_metric_set(rt, m, am.val[m - 1]);
	if (pmtu) {
		if (family == AF_INET)
			rt->rt_pmtu = pmtu;
		else
			dst_metric_set(rt, RTAX_MTU, pmtu);
	}
}

void net_route_forget_dev(struct net_device *dev)
{
	std::lock_guard<std::mutex> g(metrics_lock);
	admin_metrics.erase(dev);
}

void net_route_forget_ns(struct net *net)
{
	std::lock_guard<std::mutex> g(metrics_lock);
	for (auto it = learned.begin(); it != learned.end();)
		it = std::get<0>(it->first) == net ? learned.erase(it) : std::next(it);
	for (auto it = local_delivery.begin(); it != local_delivery.end();)
		it = it->first == net ? local_delivery.erase(it) : std::next(it);
}

int inet_addr_local_delivery(struct net *net, __be32 addr)
{
	std::lock_guard<std::mutex> g(metrics_lock);
	return local_delivery.count({net, addr}) != 0;
}

static void pmtu_learn(struct net *net, int family, const void *daddr, u32 mtu)
{
	std::lock_guard<std::mutex> g(metrics_lock);
	learned[pmtu_key(net, family, daddr)] = Pmtu{mtu, jiffies + pmtu_expires};
}

/* ---- a socket's cached route ---- */

void __sk_dst_set(struct sock *sk, struct dst_entry *dst)
{
	struct dst_entry *old = sk->sk_dst_cache;

	sk->sk_dst_cache = dst;
	dst_release(old);
}

void net_sk_flowi6(const struct sock *sk, struct flowi6 *fl6)
{
	const struct ipv6_pinfo *np = inet_sk(sk)->pinet6;

	memset(fl6, 0, sizeof(*fl6));
	fl6->flowi6_oif = sk->sk_bound_dev_if;
	fl6->flowi6_mark = sk->sk_mark;
	fl6->flowi6_proto = sk->sk_protocol;
	fl6->daddr = np->daddr;
	fl6->saddr = np->saddr;
	fl6->fl6_dport = inet_sk(sk)->inet_dport;
	fl6->fl6_sport = inet_sk(sk)->inet_sport;
}

/* ---- learned path MTUs ---- */

struct dst_entry *inet_csk_update_pmtu(struct sock *sk, u32 mtu)
{
	struct inet_sock *inet = inet_sk(sk);
	struct net *net = sock_net(sk);
	struct dst_entry *dst = __sk_dst_get(sk);

	if (!dst) {
		struct flowi4 fl4;

		memset(&fl4, 0, sizeof(fl4));
		fl4.flowi4_oif = sk->sk_bound_dev_if;
		fl4.flowi4_mark = sk->sk_mark;
		fl4.flowi4_tos = inet->tos;
		fl4.flowi4_proto = sk->sk_protocol;
		fl4.flowi4_flags = inet->transparent ? FLOWI_FLAG_ANYSRC : 0;
		fl4.daddr = inet->inet_daddr;
		fl4.saddr = inet->inet_saddr;
		fl4.fl4_dport = inet->inet_dport;
		fl4.fl4_sport = inet->inet_sport;
		dst = ip_route_output_flow(net, &fl4, sk);
		if (IS_ERR(dst))
			return NULL;
		__sk_dst_set(sk, dst);
	}
	/* the platform's IPv4 rule: nothing for a locked MTU or an MTU above
	 * the device's, never below the minimum */
	if (dst_metric_locked(dst, RTAX_MTU) || dst->mtu < mtu)
		return dst;
	if (mtu < ip_rt_min_pmtu)
		mtu = ip_rt_min_pmtu;
	pmtu_learn(net, AF_INET, &inet->inet_daddr, mtu);
	dst->rt_pmtu = mtu;
	return dst;
}

struct dst_entry *inet6_csk_update_pmtu(struct sock *sk, u32 mtu)
{
	struct ipv6_pinfo *np = inet_sk(sk)->pinet6;
	struct net *net = sock_net(sk);
	struct dst_entry *dst = __sk_dst_get(sk);

	if (!np)
		return NULL;
	if (!dst) {
		struct flowi6 fl6;

		net_sk_flowi6(sk, &fl6);
		dst = ip6_route_output_flow(net, &fl6, sk);
		if (IS_ERR(dst))
			return NULL;
		__sk_dst_set(sk, dst);
	}
	/* the platform's IPv6 rule: only a smaller MTU is learned, never
	 * below the IPv6 minimum */
	if (mtu >= dst_mtu(dst))
		return dst;
	if (mtu < ipv6_min_mtu)
		mtu = ipv6_min_mtu;
	pmtu_learn(net, AF_INET6, &np->daddr, mtu);
	dst_metric_set(dst, RTAX_MTU, mtu);
	return dst;
}

namespace sim::net {

void set_route_metric(struct net_device *dev, int metric, uint32_t value)
{
	if (metric < 1 || metric > RTAX_MAX)
		return;
	std::lock_guard<std::mutex> g(metrics_lock);
	AdminMetrics &am = admin_metrics[dev];
	am.val[metric - 1] = value;
	if (value)
		am.set |= 1u << metric;
	else
		am.set &= ~(1u << metric);
	if (!am.set)
		admin_metrics.erase(dev);
}

int add_local_delivery(struct ::net *net, const char *addr)
{
	__be32 a;
	if (inet_pton(AF_INET, addr, &a) != 1)
		return -EINVAL;
	std::lock_guard<std::mutex> g(metrics_lock);
	local_delivery.insert({net, a});
	return 0;
}

uint32_t learned_pmtu(struct ::net *net, int family, const char *daddr)
{
	u8 a[16] = {};
	if (inet_pton(family, daddr, a) != 1)
		return 0;
	std::lock_guard<std::mutex> g(metrics_lock);
	auto l = learned.find(pmtu_key(net, family, a));
	return l == learned.end() ? 0 : l->second.mtu;
}

} // namespace sim::net

// The MTU that the platform forces onto the routes of its VRF's datagram
// sends, the shared metrics of forced routes, route metrics and learned
// path MTUs.
#include <linux/ip.h>
#include <linux/ipv6.h>
#include <linux/err.h>
#include <linux/netdevice.h>
#include <net/dst.h>
#include <net/route.h>
#include <net/ip6_route.h>
#include <net/ip.h>
#include <net/inet_sock.h>
#include <net/inet_connection_sock.h>
#include <net/inet6_connection_sock.h>
#include <net/vrf_transport.h>

#include "send_util.h"
#include "vrf_fixture.h"

#include <cstring>

using nettest::uput;
namespace snet = sim::net;

namespace {

class VrfMtuTest : public nettest::VrfNsTest {
protected:
	/* The packet sizes of what eth sent: every packet within mtu, all but
	 * the last a whole fragment; the IP payload bytes in total. */
	unsigned check_cut(const std::vector<snet::Captured> &cap, unsigned mtu, bool v6)
	{
		unsigned total = 0;
		for (size_t i = 0; i < cap.size(); i++) {
			SCOPED_TRACE(i);
			const uint8_t *p = nettest::l3_of(cap[i]);
			unsigned len = v6 ? 40 + ((p[4] << 8) | p[5]) : (p[2] << 8) | p[3];
			EXPECT_LE(len, mtu);
			if (i + 1 < cap.size())
				EXPECT_GT(len, mtu - 8) << "a fragment cut short of the MTU";
			EXPECT_EQ(cap[i].mtu, mtu) << "the route's MTU";
			unsigned hdr = v6 ? 40 + (p[6] == 44 ? 8 : 0) : 20;
			total += len - hdr;
		}
		return total;
	}
};

/* the socket's block: none, set through the family's level, set through
 * SOL_IP (an IPv6 socket takes IPv4's range there), only IP_PUSH_MTU */
enum SockBlock { NONE, VALID, VALID_IP, PUSH_ONLY };

/* The forcing rule, one send of 3000 bytes each, on the route and as the
 * fragments that leave. */
TEST_F(VrfMtuTest, ForcingTable)
{
	struct Row {
		const char *what;
		int vrfid, af;
		bool nofrag;
		SockBlock sb;
		uint16_t sock_mtu;
		bool send_block;
		uint16_t send_mtu;
		unsigned expect;
	} rows[] = {
		{"vrf 15: the route's own MTU", 15, AF_INET, false, VALID, 2000, true, 1500, 1300},
		{"vrf 17: the route's own MTU", 17, AF_INET6, false, VALID, 2000, true, 1500, 1300},
		{"fragmentation forbidden", 16, AF_INET, true, VALID, 1500, true, 2000, 9000},
		{"IPv6 fragmentation forbidden", 16, AF_INET6, true, NONE, 0, false, 0, 9000},
		{"send block 1500", 16, AF_INET, false, VALID, 2000, true, 1500, 1500},
		{"send block MTU 0: the socket's", 16, AF_INET, false, VALID, 2000, true, 0, 2000},
		{"send block 300", 16, AF_INET, false, VALID, 2000, true, 300, 1400},
		{"only the pushed MTU", 16, AF_INET, false, PUSH_ONLY, 2000, false, 0, 1400},
		{"valid socket block of MTU 0", 16, AF_INET, false, VALID, 0, false, 0, 1400},
		{"no block at all", 16, AF_INET, false, NONE, 0, false, 0, 1400},
		{"IPv6 send block 1000", 16, AF_INET6, false, NONE, 0, true, 1000, 1400},
		{"IPv6 send block 1280", 16, AF_INET6, false, NONE, 0, true, 1280, 1280},
		{"IPv6 socket block 9000", 16, AF_INET6, false, VALID, 9000, false, 0, 9000},
		{"IPv6 socket block 1000", 16, AF_INET6, false, VALID_IP, 1000, false, 0, 1400},
		{"IPv4 send block 512", 16, AF_INET, false, NONE, 0, true, 512, 512},
		{"IPv4 send block 511", 16, AF_INET, false, NONE, 0, true, 511, 1400},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		make(r.vrfid);
		snet::set_route_metric(eth, RTAX_MTU, 1300);
		bool v6 = r.af == AF_INET6;
		int level = v6 ? SOL_IPV6 : SOL_IP;
		struct socket *s = sock(n, r.af, SOCK_DGRAM);
		if (r.nofrag)
			ASSERT_EQ(snet::setsockopt(s, level, v6 ? IPV6_MTU_DISCOVER : IP_MTU_DISCOVER,
						   uput(int(IP_PMTUDISC_DO)), 4), 0);
		if (r.sb == VALID || r.sb == VALID_IP) {
			auto b = nettest::l3_block(r.sock_mtu);
			unsigned long a = nettest::ualloc(24);
			nettest::uwrite(a, b.data(), 24);
			bool ip = !v6 || r.sb == VALID_IP;
			ASSERT_EQ(snet::setsockopt(s, ip ? SOL_IP : SOL_IPV6, ip ? IP_L3_PKT_INFO : IPV6_L3_PKT_INFO, a, 24), 0);
		} else if (r.sb == PUSH_ONLY) {
			ASSERT_EQ(snet::setsockopt(s, SOL_IP, IP_PUSH_MTU, uput(int(r.sock_mtu)), 4), 0);
		}
		std::vector<uint8_t> ctl;
		if (r.send_block)
			nettest::add_cmsg(ctl, level, v6 ? IPV6_L3_PKT_INFO : IP_L3_PKT_INFO, nettest::l3_block(r.send_mtu));
		u32 before[RTAX_MAX + 1];
		memcpy(before, lfts_dst_default_metrics, sizeof(before));
		ASSERT_EQ(nettest::send_to(s, v6 ? "fd00::2" : "10.0.0.2", 53, 3000, ctl), 3000);
		auto cap = snet::captured(eth);
		ASSERT_FALSE(cap.empty());
		EXPECT_EQ(check_cut(cap, r.expect, v6), 3008u);
		if (r.vrfid != 16)
			EXPECT_EQ(memcmp(before, lfts_dst_default_metrics, sizeof(before)), 0) << "no route forced";
		close(s);
	}
}

/* Raw sends (with and without their own header) and corked UDP sends force
 * the MTU at the first part. */
TEST_F(VrfMtuTest, RawAndCorkedSendsForceToo)
{
	make(16);
	std::vector<uint8_t> ctl;
	nettest::add_cmsg(ctl, SOL_IP, IP_L3_PKT_INFO, nettest::l3_block(1000));

	struct socket *raw = sock(n, AF_INET, SOCK_RAW, 253);
	ASSERT_EQ(nettest::send_to(raw, "10.0.0.2", 0, 3000, ctl), 3000);
	auto cap = snet::captured(eth);
	EXPECT_EQ(check_cut(cap, 1000, false), 3000u);

	/* A header-included send leaves on the route forced like the others
	 * (its size is held to the device's MTU). */
	ASSERT_EQ(snet::setsockopt(raw, SOL_IP, IP_HDRINCL, uput(int(1)), 4), 0);
	ASSERT_EQ(snet::setsockopt(raw, SOL_IP, IP_MTU_DISCOVER, uput(int(IP_PMTUDISC_DO)), 4), 0);
	{
		auto pkt = snet::ipv4_packet("10.0.0.1", "10.0.0.2", 253, std::vector<uint8_t>(180));
		ASSERT_EQ(nettest::send_data(raw, "10.0.0.2", 0, pkt), 200);
		cap = snet::captured(eth);
		ASSERT_EQ(cap.size(), 1u);
		EXPECT_EQ(cap[0].mtu, 9000u);
	}

	struct socket *u = sock(n, AF_INET, SOCK_DGRAM);
	std::vector<uint8_t> ctl1500;
	nettest::add_cmsg(ctl1500, SOL_IP, IP_L3_PKT_INFO, nettest::l3_block(1500));
	ASSERT_EQ(nettest::send_to(u, "10.0.0.2", 53, 1000, ctl1500, MSG_MORE), 1000);
	ASSERT_EQ(nettest::send_to(u, "10.0.0.2", 53, 2000, {}, 0), 2000);
	cap = snet::captured(eth);
	EXPECT_EQ(check_cut(cap, 1500, false), 3008u);
}

struct dst_entry *route4(struct net *n, const char *to)
{
	struct flowi4 fl4 = {};
	inet_pton(AF_INET, to, &fl4.daddr);
	return ip_route_output_flow(n, &fl4, nullptr);
}

/* Every forced route designates the one array: two routes forced 1500 and
 * then 2000 both show 2000 and the metrics of the route forced second. */
TEST_F(VrfMtuTest, ForcedRoutesShareTheirMetrics)
{
	make(16);
	struct net_device *eth1 = dev(n, "eth1");
	ASSERT_EQ(snet::add_ipv4(eth1, "10.1.0.1", 24, nullptr), 0);
	snet::set_route_metric(eth, RTAX_ADVMSS, 1000);
	snet::set_route_metric(eth1, RTAX_ADVMSS, 1200);
	snet::set_route_metric(eth1, RTAX_WINDOW, 5000);

	struct socket *a = sock(n, AF_INET, SOCK_DGRAM), *b = sock(n, AF_INET, SOCK_DGRAM);
	struct ipcm_cookie ipa = {}, ipb = {};
	ipa.l3.l3_flags = ipb.l3.l3_flags = L3_INFO_VALID;
	ipa.l3.l3_info.mtu = 1500;
	ipb.l3.l3_info.mtu = 2000;
	struct dst_entry *ra = route4(n, "10.0.0.2"), *rb = route4(n, "10.1.0.2");
	ASSERT_FALSE(IS_ERR(ra));
	ASSERT_FALSE(IS_ERR(rb));
	EXPECT_EQ(dst_mtu(ra), 1500u);
	EXPECT_EQ(dst_metric(ra, RTAX_ADVMSS), 1000u);

	ip_user_push_mtu_to_dst(a->sk, &ipa, ra);
	EXPECT_EQ(dst_mtu(ra), 1500u);
	EXPECT_EQ(dst_metric(ra, RTAX_ADVMSS), 1000u);
	ip_user_push_mtu_to_dst(b->sk, &ipb, rb);
	for (struct dst_entry *r : {ra, rb}) {
		EXPECT_EQ(dst_metrics_ptr(r), lfts_dst_default_metrics);
		EXPECT_FALSE(dst_metrics_read_only(r));
		EXPECT_EQ(dst_mtu(r), 2000u);
		EXPECT_EQ(dst_metric(r, RTAX_ADVMSS), 1200u);
		EXPECT_EQ(dst_metric(r, RTAX_WINDOW), 5000u);
	}
	/* a write to a forced route's metrics lands in the array */
	dst_metric_set(ra, RTAX_RTT, 77);
	EXPECT_EQ(dst_metric(rb, RTAX_RTT), 77u);
	EXPECT_EQ(lfts_dst_default_metrics[RTAX_MAX], 0u) << "the guard word is not copied";
	ip_rt_put(ra);
	ip_rt_put(rb);
}

/* A forced route forced again only gets the MTU; its release frees the
 * metrics it owned before, never the array; the ledger comes back. */
TEST_F(VrfMtuTest, ReforcedRouteAndItsRelease)
{
	make(16);
	snet::set_route_metric(eth, RTAX_ADVMSS, 900);
	auto snap = sim::mem_snapshot();
	struct dst_entry *r = route4(n, "10.0.0.2");
	ASSERT_FALSE(IS_ERR(r));
	ASSERT_NE(r->metrics_own, nullptr) << "the administrator's metrics are the route's own";
	dst_set_mtu_force(r, 1500);
	EXPECT_EQ(dst_metric(r, RTAX_ADVMSS), 900u);
	lfts_dst_default_metrics[RTAX_ADVMSS - 1] = 901;
	dst_set_mtu_force(r, 1800);
	EXPECT_EQ(dst_mtu(r), 1800u);
	EXPECT_EQ(dst_metric(r, RTAX_ADVMSS), 901u) << "a route already forced is not copied again";
	/* a packet's copy of the forced route designates the array too */
	struct dst_entry *c = dst_clone_for_skb(r);
	ASSERT_NE(c, nullptr);
	EXPECT_EQ(dst_metrics_ptr(c), lfts_dst_default_metrics);
	dst_release(c);
	ip_rt_put(r);
	EXPECT_TRUE(sim::mem_leaks_since(snap).empty()) << sim::mem_describe(sim::mem_leaks_since(snap));
	EXPECT_EQ(lfts_dst_default_metrics[RTAX_MTU - 1], 1800u) << "the array outlives its routes";

	/* a route on the read-only defaults copies them into the array */
	snet::set_route_metric(eth, RTAX_ADVMSS, 0);
	r = route4(n, "10.0.0.2");
	ASSERT_FALSE(IS_ERR(r));
	EXPECT_TRUE(dst_metrics_read_only(r));
	dst_set_mtu_force(r, 1500);
	EXPECT_EQ(dst_metric(r, RTAX_ADVMSS), 0u);
	EXPECT_EQ(dst_mtu(r), 1500u);
	ip_rt_put(r);
}

/* Route MTUs: the administrator's on the routes through a device, a learned
 * path MTU over it for later lookups to that destination, each family's
 * limits. */
TEST_F(VrfMtuTest, RouteAndLearnedPathMtu)
{
	make(5);
	snet::set_route_metric(eth, RTAX_MTU, 1400);
	struct dst_entry *r = route4(n, "10.0.0.2");
	ASSERT_FALSE(IS_ERR(r));
	EXPECT_EQ(dst_mtu(r), 1400u);
	ip_rt_put(r);
	r = route4(n, "10.0.0.1");
	ASSERT_FALSE(IS_ERR(r));
	EXPECT_EQ(dst_mtu(r), 65536u) << "a local route keeps its device's MTU";
	ip_rt_put(r);

	struct socket *s = sock(n, AF_INET, SOCK_DGRAM);
	inet_pton(AF_INET, "10.0.0.2", &inet_sk(s->sk)->inet_daddr);
	struct { u32 reported, learned; } v4[] = {{1200, 1200}, {1600, 1200}, {300, 552}};
	for (auto &c : v4) {
		SCOPED_TRACE(c.reported);
		struct dst_entry *d = inet_csk_update_pmtu(s->sk, c.reported);
		ASSERT_NE(d, nullptr);
		EXPECT_EQ(d, __sk_dst_get(s->sk));
		EXPECT_EQ(dst_mtu(d), c.learned);
		EXPECT_EQ(snet::learned_pmtu(n, AF_INET, "10.0.0.2"), c.learned);
	}
	r = route4(n, "10.0.0.2");
	EXPECT_EQ(dst_mtu(r), 552u) << "later lookups to the destination";
	ip_rt_put(r);
	r = route4(n, "10.0.0.3");
	EXPECT_EQ(dst_mtu(r), 1400u) << "other destinations keep the route's";
	ip_rt_put(r);

	struct socket *s6 = sock(n, AF_INET6, SOCK_DGRAM);
	inet_pton(AF_INET6, "fd00::2", &inet_sk(s6->sk)->pinet6->daddr);
	struct { u32 reported, learned; } v6[] = {{1300, 1300}, {1350, 1300}, {1000, 1280}};
	for (auto &c : v6) {
		SCOPED_TRACE(c.reported);
		struct dst_entry *d = inet6_csk_update_pmtu(s6->sk, c.reported);
		ASSERT_NE(d, nullptr);
		EXPECT_EQ(dst_mtu(d), c.learned);
	}
	EXPECT_EQ(snet::learned_pmtu(n, AF_INET6, "fd00::2"), 1280u);
}

} // namespace

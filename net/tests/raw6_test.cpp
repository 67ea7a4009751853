// Raw IPv6 sockets (bind and send) and the ICMPv6 errors the kernel sends,
// inside and outside the transport VRF.
#include <linux/ipv6.h>
#include <linux/err.h>
#include <linux/netdevice.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/inet_sock.h>
#include <net/checksum.h>
#include <net/l3_pkt_info.h>
#include <sim/vfs.h>

#include "send_util.h"
#include "vrf_fixture.h"

#include <cstring>

using nettest::uput;
namespace snet = sim::net;

namespace {

class Raw6Test : public nettest::VrfNsTest {
protected:
	/* eth0 has only its IPv6 address here. */
	void make(int vrfid)
	{
		VrfNsTest::make(vrfid, false);
	}
	static int bind6(struct socket *s, const char *addr, int scope = 0, int len = sizeof(struct sockaddr_in6))
	{
		struct sockaddr_in6 sin6 = {};
		sin6.sin6_family = AF_INET6;
		inet_pton(AF_INET6, addr, &sin6.sin6_addr);
		sin6.sin6_scope_id = scope;
		return s->ops->bind(s, (struct sockaddr *)&sin6, len);
	}
	static std::string addr6(const uint8_t *p)
	{
		char buf[INET6_ADDRSTRLEN] = "";
		inet_ntop(AF_INET6, p, buf, sizeof(buf));
		return buf;
	}
	/* The ICMPv6 message of a captured frame, its checksum checked. */
	static std::vector<uint8_t> icmp6_of(const snet::Captured &c)
	{
		const uint8_t *ip = nettest::l3_of(c);
		EXPECT_EQ(ip[6], IPPROTO_ICMPV6);
		std::vector<uint8_t> m(c.frame.begin() + 14 + 40, c.frame.end());
		struct in6_addr s, d;
		memcpy(&s, ip + 8, 16);
		memcpy(&d, ip + 24, 16);
		EXPECT_EQ(csum_ipv6_magic(&s, &d, m.size(), IPPROTO_ICMPV6, csum_partial(m.data(), (int)m.size(), 0)), 0)
			<< "the message's checksum holds";
		return m;
	}
};

/* Raw IPv6 binds: upstream's tests outside the transport VRF (a mapped
 * address only where non-local binds are allowed); none inside it. */
TEST_F(Raw6Test, Binds)
{
	struct Row {
		int vrfid;
		const char *addr;
		int scope;
		bool nonlocal;
		int expect;
		bool sets_source;
	} rows[] = {
		{5, "fd00::1", 0, false, 0, true},
		{5, "fd00::99", 0, false, -EADDRNOTAVAIL, false},
		{5, "fd00::99", 0, true, -EADDRNOTAVAIL, false},
		{5, "::ffff:10.0.0.1", 0, false, -EADDRNOTAVAIL, false},
		{5, "::ffff:10.0.0.1", 0, true, 0, true},
		{5, "fe80::1", 0, false, -EINVAL, false},
		{5, "fe80::1", 99, false, -ENODEV, false},
		{5, "ff05::1", 0, false, 0, false},
		{5, "::", 0, false, 0, false},
		{16, "fd00::99", 0, false, 0, true},
		{16, "::ffff:192.0.2.7", 0, false, 0, true},
		{16, "fe80::1", 0, false, 0, true},
		{16, "ff05::1", 0, false, 0, false},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.vrfid << " " << r.addr << " nonlocal " << r.nonlocal);
		make(r.vrfid);
		ASSERT_EQ(sim::write_file("/proc/sys/net/ipv4/ip_nonlocal_bind", r.nonlocal ? "1\n" : "0\n"), 2);
		struct socket *s = sock(n, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
		struct ipv6_pinfo *np = inet_sk(s->sk)->pinet6;
		EXPECT_EQ(bind6(s, r.addr, r.scope), r.expect);
		struct in6_addr a;
		inet_pton(AF_INET6, r.addr, &a);
		if (r.expect == 0) {
			EXPECT_TRUE(ipv6_addr_equal(&np->rcv_saddr, &a));
			EXPECT_EQ(ipv6_addr_equal(&np->saddr, &a), r.sets_source || ipv6_addr_any(&a));
		} else {
			EXPECT_TRUE(ipv6_addr_any(&np->rcv_saddr)) << "a refused bind changes nothing";
		}
		if (r.vrfid == 16) {
			EXPECT_EQ(inet_sk(s->sk)->inet_rcv_saddr, 0u);
			EXPECT_EQ(inet_sk(s->sk)->inet_saddr, 0u);
		}
		close(s);
	}
	/* in the transport VRF a connected raw socket binds too; a short
	 * address is refused everywhere */
	make(16);
	struct socket *s = sock(n, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	s->sk->sk_state = TCP_ESTABLISHED;
	EXPECT_EQ(bind6(s, "fd00::98"), 0);
	s->sk->sk_state = TCP_CLOSE;
	EXPECT_EQ(bind6(s, "fd00::98", 0, 20), -EINVAL);
}

/* A raw ICMPv6 send: checksum over the pseudo header, the send's block on
 * every fragment, the transport VRF's forced MTU; a socket that builds its
 * own header sends it as given. */
TEST_F(Raw6Test, Sends)
{
	make(16);
	struct socket *s = sock(n, AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
	std::vector<uint8_t> msg(16, 0);
	msg[0] = ICMPV6_ECHO_REQUEST;
	uint32_t iov[2] = {(uint32_t)nettest::ualloc(msg.size()), (uint32_t)msg.size()};
	nettest::uwrite(iov[0], msg.data(), msg.size());
	struct sockaddr_in6 to = {};
	to.sin6_family = AF_INET6;
	inet_pton(AF_INET6, "fd00::2", &to.sin6_addr);
	uint32_t m[7] = {(uint32_t)uput(to), sizeof(to), (uint32_t)uput(iov), 1, 0, 0, 0};
	ASSERT_EQ(snet::sendmsg(s, uput(m)), 16);
	auto cap = snet::captured(eth);
	ASSERT_EQ(cap.size(), 1u);
	icmp6_of(cap[0]);
	EXPECT_EQ(addr6(nettest::l3_of(cap[0]) + 8), "fd00::1");
	EXPECT_EQ(cap[0].mtu, 1400u) << "no block: the fallback";
	struct l3_pkt_ctx zero = {};
	EXPECT_EQ(memcmp(cap[0].l3.data(), &zero, sizeof(zero)), 0);

	/* a long send with a block of MTU 1280 */
	std::vector<uint8_t> ctl;
	nettest::add_cmsg(ctl, SOL_IPV6, IPV6_L3_PKT_INFO, nettest::l3_block(1280, 0x55));
	ASSERT_EQ(nettest::send_to(s, "fd00::2", 0, 3000, ctl), 3000);
	cap = snet::captured(eth);
	ASSERT_EQ(cap.size(), 3u);
	for (auto &c : cap) {
		EXPECT_LE(c.frame.size() - 14, 1280u);
		EXPECT_EQ(c.mtu, 1280u);
		struct l3_pkt_ctx x;
		memcpy(&x, c.l3.data(), sizeof(x));
		EXPECT_TRUE(x.l3_flags & L3_INFO_VALID);
		EXPECT_EQ(x.l3_info.tag, 0x55u);
	}

	/* the port names the protocol */
	to.sin6_port = htons(17);
	uint32_t bad[7] = {(uint32_t)uput(to), sizeof(to), (uint32_t)uput(iov), 1, 0, 0, 0};
	EXPECT_EQ(snet::sendmsg(s, uput(bad)), -EINVAL);
	uint32_t none[7] = {0, 0, (uint32_t)uput(iov), 1, 0, 0, 0};
	EXPECT_EQ(snet::sendmsg(s, uput(none)), -EDESTADDRREQ);
	EXPECT_TRUE(snet::captured(eth).empty());

	/* IPPROTO_RAW: the process's own header, unmarked even with a block */
	struct socket *h = sock(n, AF_INET6, SOCK_RAW, IPPROTO_RAW);
	auto pkt = snet::ipv6_packet("fd00::77", "fd00::2", 253, std::vector<uint8_t>(8, 0xab));
	uint32_t hiov[2] = {(uint32_t)nettest::ualloc(pkt.size()), (uint32_t)pkt.size()};
	nettest::uwrite(hiov[0], pkt.data(), pkt.size());
	uint32_t hm[7] = {(uint32_t)uput(to), sizeof(to), (uint32_t)uput(hiov), 1,
			  (uint32_t)nettest::ualloc(ctl.size()), (uint32_t)ctl.size(), 0};
	nettest::uwrite(hm[4], ctl.data(), ctl.size());
	to.sin6_port = 0;
	hm[0] = (uint32_t)uput(to);
	ASSERT_EQ(snet::sendmsg(h, uput(hm)), (long)pkt.size());
	cap = snet::captured(eth);
	ASSERT_EQ(cap.size(), 1u);
	EXPECT_EQ(std::vector<uint8_t>(cap[0].frame.begin() + 14, cap[0].frame.end()), pkt);
	EXPECT_EQ(memcmp(cap[0].l3.data(), &zero, sizeof(zero)), 0);
	EXPECT_EQ(cap[0].mtu, 1280u) << "forced before the header-included branch";
}

/* ICMPv6 errors are real packets from the namespace's control socket: from
 * the offending destination when it is local, in the transport VRF always;
 * the upstream rules for what is never answered. */
TEST_F(Raw6Test, Icmp6Errors)
{
	struct Row {
		int vrfid;
		const char *from, *to;
		int nexthdr;
		const char *source;     /* empty: no error */
		int type, code;
	} rows[] = {
		{16, "fd00::2", "2001:db8::5", 59, "2001:db8::5", 1, 0},
		{5, "fd00::2", "2001:db8::5", 59, "fd00::1", 1, 0},
		{16, "fd00::2", "fd00::1", 17, "fd00::1", 1, 4},
		{5, "fd00::2", "fd00::1", 17, "fd00::1", 1, 4},
		{16, "::", "2001:db8::5", 59, "", 0, 0},
		{16, "ff02::1", "2001:db8::5", 59, "", 0, 0},
		{16, "fd00::2", "2001:db8::5", IPPROTO_ICMPV6, "", 0, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.vrfid << " " << r.from << " -> " << r.to << " " << r.nexthdr);
		make(r.vrfid);
		std::vector<uint8_t> payload;
		if (r.nexthdr == 17)
			payload = snet::udp6_datagram(r.from, r.to, 4000, 9, std::vector<uint8_t>(1400, 1));
		else if (r.nexthdr == IPPROTO_ICMPV6)
			payload = snet::icmp6_message(r.from, r.to, 1, 0, 0, std::vector<uint8_t>(8));
		else
			payload = std::vector<uint8_t>(16, 2);
		auto frame = snet::ipv6_frame(eth, r.from, r.to, r.nexthdr, payload);
		ASSERT_EQ(snet::inject_frame(eth, frame), 0);
		auto cap = snet::captured(eth);
		snet::outcomes();
		if (!*r.source) {
			EXPECT_TRUE(cap.empty());
			continue;
		}
		ASSERT_EQ(cap.size(), 1u);
		const uint8_t *ip = nettest::l3_of(cap[0]);
		EXPECT_EQ(addr6(ip + 8), r.source);
		EXPECT_EQ(addr6(ip + 24), r.from);
		auto m = icmp6_of(cap[0]);
		EXPECT_EQ(m[0], r.type);
		EXPECT_EQ(m[1], r.code);
		/* the quote: as much of the packet as a 1280-byte error holds */
		size_t quoted = std::min<size_t>(frame.size() - 14, 1280 - 48);
		ASSERT_EQ(m.size(), 8 + quoted);
		EXPECT_EQ(std::vector<uint8_t>(m.begin() + 8, m.end()),
			  std::vector<uint8_t>(frame.begin() + 14, frame.begin() + 14 + quoted));
	}
	/* the outcome line stays */
	make(5);
	ASSERT_EQ(snet::inject_frame(eth, snet::ipv6_frame(eth, "fd00::2", "2001:db8::5", 59, {})), 0);
	snet::captured(eth);
	auto lines = snet::outcomes();
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines.back(), "icmp6 1/0 to fd00::2");
}

} // namespace

// The transport VRF's rules outside TCP: binds to addresses that are not
// local, replies and ICMP errors from sources configured nowhere, marked
// IPv4 identifications.
#include <linux/ip.h>
#include <linux/err.h>
#include <linux/netdevice.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/inet_sock.h>
#include <sim/vfs.h>

#include "send_util.h"
#include "vrf_fixture.h"

#include <cstring>

using nettest::uput;
namespace snet = sim::net;

namespace {

class Vrf16Test : public nettest::VrfNsTest {
protected:
	/* recvmsg of one datagram: its length (or the error) and source. */
	long recv_from(struct socket *s, std::string *from)
	{
		uint32_t iov[2] = {(uint32_t)nettest::ualloc(2048), 2048};
		unsigned long name = nettest::ualloc(28);
		uint32_t m[7] = {(uint32_t)name, 28, (uint32_t)uput(iov), 1, 0, 0, 0};
		long r = snet::recvmsg(s, uput(m));
		struct sockaddr_in sin;
		nettest::uread(name, &sin, sizeof(sin));
		char buf[INET_ADDRSTRLEN] = "";
		inet_ntop(AF_INET, &sin.sin_addr, buf, sizeof(buf));
		*from = buf;
		return r;
	}
	static std::string saddr_of(const snet::Captured &c)
	{
		char buf[INET_ADDRSTRLEN] = "";
		inet_ntop(AF_INET, &c.frame[14 + 12], buf, sizeof(buf));
		return buf;
	}
	static uint16_t id_of(const snet::Captured &c)
	{
		return (c.frame[14 + 4] << 8) | c.frame[14 + 5];
	}
};

enum Allow { PLAIN, FREEBIND, TRANSPARENT, NONLOCAL_SYSCTL };

/* Binds to an address no interface has: taken in the transport VRF, refused
 * elsewhere unless the socket or the administrator allows it. */
TEST_F(Vrf16Test, NonLocalBinds)
{
	struct Row {
		int vrfid, af, type;
		const char *addr;
		Allow allow;
		int expect;
	} rows[] = {
		{16, AF_INET, SOCK_DGRAM, "192.0.2.7", PLAIN, 0},
		{16, AF_INET, SOCK_STREAM, "192.0.2.7", PLAIN, 0},
		{16, AF_INET6, SOCK_DGRAM, "fd00::99", PLAIN, 0},
		{16, AF_INET6, SOCK_STREAM, "fd00::99", PLAIN, 0},
		{16, AF_INET6, SOCK_DGRAM, "::ffff:192.0.2.7", PLAIN, 0},
		{5, AF_INET, SOCK_DGRAM, "192.0.2.7", PLAIN, -EADDRNOTAVAIL},
		{5, AF_INET, SOCK_STREAM, "192.0.2.7", PLAIN, -EADDRNOTAVAIL},
		{5, AF_INET, SOCK_DGRAM, "192.0.2.7", FREEBIND, 0},
		{5, AF_INET, SOCK_STREAM, "192.0.2.7", TRANSPARENT, 0},
		{5, AF_INET, SOCK_DGRAM, "192.0.2.7", NONLOCAL_SYSCTL, 0},
		{5, AF_INET, SOCK_DGRAM, "10.0.0.1", PLAIN, 0},
		{5, AF_INET, SOCK_DGRAM, "10.0.0.255", PLAIN, 0},
		{5, AF_INET, SOCK_DGRAM, "224.0.0.9", PLAIN, 0},
		{5, AF_INET6, SOCK_DGRAM, "fd00::99", PLAIN, -EADDRNOTAVAIL},
		{5, AF_INET6, SOCK_STREAM, "fd00::99", FREEBIND, 0},
		{5, AF_INET6, SOCK_DGRAM, "fd00::99", TRANSPARENT, 0},
		{5, AF_INET6, SOCK_DGRAM, "fd00::99", NONLOCAL_SYSCTL, -EADDRNOTAVAIL},
		{5, AF_INET6, SOCK_DGRAM, "::ffff:192.0.2.7", PLAIN, -EADDRNOTAVAIL},
		{5, AF_INET6, SOCK_DGRAM, "::ffff:192.0.2.7", NONLOCAL_SYSCTL, 0},
		{5, AF_INET6, SOCK_DGRAM, "fd00::1", PLAIN, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << "vrf " << r.vrfid << " " << r.addr << " type " << r.type
						<< " allow " << r.allow);
		make(r.vrfid);
		struct socket *s = sock(n, r.af, r.type);
		if (r.allow == FREEBIND)
			ASSERT_EQ(snet::setsockopt(s, SOL_IP, IP_FREEBIND, uput(int(1)), 4), 0);
		if (r.allow == TRANSPARENT)
			ASSERT_EQ(snet::setsockopt(s, SOL_IP, IP_TRANSPARENT, uput(int(1)), 4), 0);
		ASSERT_EQ(sim::write_file("/proc/sys/net/ipv4/ip_nonlocal_bind",
					  r.allow == NONLOCAL_SYSCTL ? "1\n" : "0\n"), 2);
		EXPECT_EQ(snet::bind_addr(s, r.addr, 7000), r.expect);
		EXPECT_EQ(inet_sk(s->sk)->transparent, r.vrfid == 16 || r.allow == TRANSPARENT);
		close(s);
	}
}

/* In the transport VRF the flag is set before the bind is tried, without
 * privilege, and stays when the bind fails. */
TEST_F(Vrf16Test, TransparentStaysAfterAFailedBind)
{
	make(16);
	struct socket *a = sock(n, AF_INET, SOCK_DGRAM), *b = sock(n, AF_INET, SOCK_DGRAM);
	nettest::become(nettest::Priv::none);
	ASSERT_EQ(snet::bind_addr(a, "192.0.2.7", 7000), 0);
	EXPECT_NE(snet::bind_addr(b, "192.0.2.7", 7000), 0) << "the port is taken";
	EXPECT_TRUE(inet_sk(b->sk)->transparent);
	EXPECT_EQ(snet::bind_addr(a, "10.0.0.1", 7001), -EINVAL) << "a second bind";
	EXPECT_TRUE(inet_sk(a->sk)->transparent);
	nettest::become(nettest::Priv::root);
}

/* A socket bound to an address configured nowhere gets the packets the
 * platform delivers to it, and its replies leave from that address; with
 * only the free-bind flag outside the VRF the output lookup refuses the
 * source. */
TEST_F(Vrf16Test, RepliesFromAnAddressConfiguredNowhere)
{
	for (int vrfid : {16, 5}) {
		SCOPED_TRACE(vrfid);
		make(vrfid);
		ASSERT_EQ(snet::add_local_delivery(n, "192.0.2.7"), 0);
		struct socket *s = sock(n, AF_INET, SOCK_DGRAM);
		if (vrfid != 16)
			ASSERT_EQ(snet::setsockopt(s, SOL_IP, IP_FREEBIND, uput(int(1)), 4), 0);
		ASSERT_EQ(snet::bind_addr(s, "192.0.2.7", 7000), 0);
		auto dgram = snet::udp_datagram("10.0.0.2", "192.0.2.7", 4000, 7000, {1, 2, 3});
		ASSERT_EQ(snet::inject_frame(eth, snet::ipv4_frame(eth, "10.0.0.2", "192.0.2.7", 17, dgram)), 0);
		std::string from;
		EXPECT_EQ(recv_from(s, &from), 3);
		EXPECT_EQ(from, "10.0.0.2");
		long r = nettest::send_to(s, "10.0.0.2", 4000, 10);
		auto cap = snet::captured(eth);
		if (vrfid == 16) {
			EXPECT_EQ(r, 10);
			ASSERT_EQ(cap.size(), 1u);
			EXPECT_EQ(saddr_of(cap[0]), "192.0.2.7");
		} else {
			EXPECT_EQ(r, -EINVAL);
			EXPECT_TRUE(cap.empty());
		}
		close(s);
	}
}

/* An ICMP error answers from the destination of what it answers when that
 * was delivered locally; an address configured nowhere is such a source
 * only in the transport VRF. */
TEST_F(Vrf16Test, IcmpErrorSources)
{
	struct Row {
		int vrfid;
		const char *to;
		const char *source;     /* empty: no error leaves */
	} rows[] = {
		{16, "192.0.2.7", "192.0.2.7"},
		{16, "10.0.0.1", "10.0.0.1"},
		{5, "192.0.2.7", ""},
		{5, "10.0.0.1", "10.0.0.1"},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.vrfid << " " << r.to);
		make(r.vrfid);
		ASSERT_EQ(snet::add_local_delivery(n, "192.0.2.7"), 0);
		auto dgram = snet::udp_datagram("10.0.0.2", r.to, 4000, 9, {1});
		ASSERT_EQ(snet::inject_frame(eth, snet::ipv4_frame(eth, "10.0.0.2", r.to, 17, dgram)), 0);
		auto cap = snet::captured(eth);
		if (!*r.source) {
			EXPECT_TRUE(cap.empty());
			continue;
		}
		ASSERT_EQ(cap.size(), 1u);
		EXPECT_EQ(cap[0].frame[14 + 9], IPPROTO_ICMP);
		EXPECT_EQ(cap[0].frame[34], 3);
		EXPECT_EQ(saddr_of(cap[0]), r.source);
		snet::outcomes();
	}
}

/* Identifications of the transport VRF's sockets have bit 15 set over the
 * upstream choice (the global generator or a socket's counter, which goes
 * on counting); the kernel's control sockets' too; packets built without
 * a socket keep theirs. */
TEST_F(Vrf16Test, IdentificationBit15)
{
	struct Row {
		int vrfid;
		uint16_t upstream, expect;
	} rows[] = {
		{16, 0x1234, 0x9234},
		{16, 0x9234, 0x9234},
		{16, 0xFFFF, 0xFFFF},
		{16, 0x0000, 0x8000},
		{15, 0x1234, 0x1234},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(testing::Message() << r.vrfid << " " << std::hex << r.upstream);
		make(r.vrfid);
		struct socket *s = sock(n, AF_INET, SOCK_DGRAM);
		/* from the global generator: all fragments of the datagram */
		snet::set_ip_ident(r.upstream);
		ASSERT_EQ(nettest::send_to(s, "10.0.0.2", 53, 2000), 2000);
		auto cap = snet::captured(eth);
		ASSERT_EQ(cap.size(), 2u);
		for (auto &c : cap)
			EXPECT_EQ(id_of(c), r.expect);

		/* from the socket's counter: fragmentation forbidden, a peer */
		ASSERT_EQ(snet::setsockopt(s, SOL_IP, IP_MTU_DISCOVER, uput(int(IP_PMTUDISC_DO)), 4), 0);
		inet_pton(AF_INET, "10.0.0.2", &inet_sk(s->sk)->inet_daddr);
		inet_sk(s->sk)->inet_id = r.upstream;
		ASSERT_EQ(nettest::send_to(s, "10.0.0.2", 53, 20), 20);
		cap = snet::captured(eth);
		ASSERT_EQ(cap.size(), 1u);
		EXPECT_EQ(id_of(cap[0]), r.expect);
		EXPECT_EQ(inet_sk(s->sk)->inet_id, (uint16_t)(r.upstream + 1)) << "the counter goes on as upstream";
		/* no peer: upstream writes 0 */
		inet_sk(s->sk)->inet_daddr = 0;
		ASSERT_EQ(nettest::send_to(s, "10.0.0.2", 53, 20), 20);
		cap = snet::captured(eth);
		ASSERT_EQ(cap.size(), 1u);
		EXPECT_EQ(id_of(cap[0]), r.vrfid == 16 ? 0x8000 : 0);
		close(s);

		/* the ICMP control socket's error and the TCP control socket's
		 * reset */
		snet::set_ip_ident(r.upstream);
		auto dgram = snet::udp_datagram("10.0.0.2", "10.0.0.1", 4000, 9, {1});
		ASSERT_EQ(snet::inject_frame(eth, snet::ipv4_frame(eth, "10.0.0.2", "10.0.0.1", 17, dgram)), 0);
		snet::set_ip_ident(r.upstream);
		auto syn = snet::tcp_segment("10.0.0.2", "10.0.0.1", 4000, 9, "S");
		ASSERT_EQ(snet::inject_frame(eth, snet::ipv4_frame(eth, "10.0.0.2", "10.0.0.1", 6, syn)), 0);
		cap = snet::captured(eth);
		ASSERT_EQ(cap.size(), 2u);
		EXPECT_EQ(cap[0].frame[14 + 9], IPPROTO_ICMP);
		EXPECT_EQ(cap[1].frame[14 + 9], IPPROTO_TCP);
		for (auto &c : cap)
			EXPECT_EQ(id_of(c) & 0x8000, r.vrfid == 16 ? 0x8000 : (r.upstream & 0x8000));
		snet::outcomes();

		/* a header the process built: no socket takes part in its id */
		struct socket *raw = sock(n, AF_INET, SOCK_RAW, 253);
		ASSERT_EQ(snet::setsockopt(raw, SOL_IP, IP_HDRINCL, uput(int(1)), 4), 0);
		auto pkt = snet::ipv4_packet("10.0.0.1", "10.0.0.2", 253, std::vector<uint8_t>(8));
		pkt[4] = pkt[5] = 0;
		snet::set_ip_ident(0x1234);
		ASSERT_EQ(nettest::send_data(raw, "10.0.0.2", 0, pkt), (long)pkt.size());
		cap = snet::captured(eth);
		ASSERT_EQ(cap.size(), 1u);
		EXPECT_EQ(id_of(cap[0]), 0x1234);
		close(raw);
	}
}

} // namespace

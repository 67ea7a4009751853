// TCP tests that play the peer on eth0 of a namespace of their own: they
// inject segments built with the segment builder and read the segments
// the kernel sends from the device's transmit capture.
#pragma once
#include <linux/in.h>
#include <linux/ip.h>
#include <linux/tcp.h>
#include <linux/netdevice.h>
#include <net/inet_sock.h>
#include <net/l3_pkt_info.h>
#include <sim/time.h>

#include "sock_fixture.h"

#include <arpa/inet.h>
#include <cstring>
#include <vector>

namespace nettest {

class TcpPeerTest : public SockTest {
protected:
	void SetUp() override
	{
		SockTest::SetUp();
		n = ns(5);
		eth = dev(n, "eth0");
		ASSERT_EQ(sim::net::add_ipv4(eth, "10.0.0.1", 24, nullptr), 0);
		ASSERT_EQ(sim::net::add_ipv6(eth, "fd00::1"), 0);
	}
	void TearDown() override
	{
		sim::net::captured(eth);
		SockTest::TearDown();
	}
	/* Addresses of the peer and of us in a family (mapped: an IPv4 peer). */
	static const char *peer(bool v6) { return v6 ? "fd00::2" : "10.0.0.2"; }
	static const char *local(bool v6) { return v6 ? "fd00::1" : "10.0.0.1"; }
	/* The peer sends seg (IPv6 when v6), with the layer-3 record l3 when
	 * given. */
	void send(bool v6, const sim::net::TcpSeg &seg, const struct l3_pkt_ctx *l3 = nullptr)
	{
		auto frame = v6 ? sim::net::ipv6_frame(eth, peer(v6), local(v6), 6,
						       sim::net::tcp6_build(peer(v6), local(v6), seg))
				: sim::net::ipv4_frame(eth, peer(v6), local(v6), 6,
						       sim::net::tcp_build(peer(v6), local(v6), seg));
		EXPECT_EQ(l3 ? sim::net::inject_frame_l3(eth, frame, l3) : sim::net::inject_frame(eth, frame), 0);
	}
	/* The segments sent since the last call, each with the record the
	 * driver got. */
	struct Sent {
		sim::net::TcpSeen tcp;
		struct l3_pkt_ctx l3;
	};
	std::vector<Sent> sent()
	{
		std::vector<Sent> out;
		for (auto &c : sim::net::captured(eth)) {
			Sent s;
			s.tcp = sim::net::tcp_seen(c);
			EXPECT_TRUE(s.tcp.ok);
			EXPECT_TRUE(s.tcp.csum_ok) << "the segment's checksum holds";
			memset(&s.l3, 0, sizeof(s.l3));
			EXPECT_EQ(c.l3.size(), sizeof(s.l3));
			if (c.l3.size() == sizeof(s.l3))
				memcpy(&s.l3, c.l3.data(), sizeof(s.l3));
			out.push_back(s);
		}
		return out;
	}
	/* Exactly one segment was sent: it. */
	Sent one()
	{
		auto s = sent();
		EXPECT_EQ(s.size(), 1u);
		return s.empty() ? Sent{} : s[0];
	}
	struct socket *listener(int family, uint16_t port)
	{
		struct socket *s = sock(n, family, SOCK_STREAM);
		EXPECT_EQ(sim::net::bind_addr(s, "", port), 0);
		EXPECT_EQ(sim::net::listen(s, 8), 0);
		return s;
	}
	struct socket *accept(struct socket *l)
	{
		struct socket *c = nullptr;
		EXPECT_EQ(sim::net::accept(l, &c), 0);
		if (c)
			socks.push_back(c);
		return c;
	}
	/* A layer-3 option of a socket as the process sets or gets it. */
	int set_block(struct socket *s, int level, int opt, const struct l3_pkt_info &b, unsigned len)
	{
		return sim::net::setsockopt(s, level, opt, uput(b), len);
	}
	std::vector<uint8_t> get_block(struct socket *s, int level, int opt)
	{
		unsigned long buf = ualloc(88);
		unsigned long lenp = uput(int(88));
		EXPECT_EQ(sim::net::getsockopt(s, level, opt, buf, lenp), 0);
		int len = uget<int>(lenp);
		std::vector<uint8_t> v(len > 0 && len <= 88 ? len : 0);
		if (!v.empty())
			uread(buf, v.data(), v.size());
		return v;
	}
	/* The process writes len bytes on a connected socket. */
	long write(struct socket *s, size_t len, unsigned int flags = 0)
	{
		std::vector<uint8_t> data(len);
		for (size_t i = 0; i < len; i++)
			data[i] = (uint8_t)i;
		uint32_t iov[2] = {(uint32_t)ualloc(len + 1), (uint32_t)len};
		uwrite(iov[0], data.data(), len);
		uint32_t m[7] = {0, 0, (uint32_t)uput(iov), 1, 0, 0, 0};
		return sim::net::sendmsg(s, uput(m), flags);
	}
	/* The process reads up to room bytes (MSG_DONTWAIT); the data into
	 * *out. */
	long read(struct socket *s, size_t room, std::vector<uint8_t> *out)
	{
		unsigned long buf = ualloc(room + 1);
		uint32_t iov[2] = {(uint32_t)buf, (uint32_t)room};
		uint32_t m[7] = {0, 0, (uint32_t)uput(iov), 1, 0, 0, 0};
		long r = sim::net::recvmsg(s, uput(m), MSG_DONTWAIT);
		out->assign(r > 0 ? r : 0, 0);
		if (r > 0)
			uread(buf, out->data(), r);
		return r;
	}
	/* The namespace with another VRF id (the fixture's starts as 5). */
	void set_vrf(int vrfid) { n->vrfid = vrfid; }
	struct net *n = nullptr;
	struct net_device *eth = nullptr;
};

} // namespace nettest

// Layer-3 control messages: the send message 104 into a datagram's cookie,
// the marking of every packet buffer of such a send, and the receive
// messages 103 and 104 after the upstream ones.
#include <linux/ip.h>
#include <linux/udp.h>
#include <linux/netdevice.h>
#include <net/inet_sock.h>
#include <net/l3_pkt_info.h>
#include <net/ping.h>
#include <net/checksum.h>
#include <net/udp.h>

#include "send_util.h"
#include "sock_fixture.h"

#include <arpa/inet.h>
#include <cstring>

using nettest::add_cmsg;
using nettest::uput;
namespace snet = sim::net;

namespace {

struct Cmsg {
	int level, type;
	std::vector<uint8_t> data;
};

std::vector<uint8_t> block(unsigned n, uint32_t tag = 0, uint16_t mtu = 0)
{
	std::vector<uint8_t> b(24 + n);
	// The running pattern makes every byte differ from its neighbours, so a block copied at a
	// wrong offset or cut short fails the comparison. The last byte of an n 64 block is 0x40 + 87
	// = 0x97, so nothing wraps.
	for (size_t i = 0; i < b.size(); i++)
		b[i] = (uint8_t)(0x40 + i);
	struct l3_pkt_info info;
	// Both copies move 24 bytes, not sizeof(info): a block with n 0 has no more than that, and the
	// part of info beyond them is never filled.
	memcpy(&info, b.data(), 24);
	info.tag = tag;
	info.mtu = mtu;
	info.n = (uint8_t)n;
	memcpy(b.data(), &info, 24);
	return b;
}

class L3MsgTest : public nettest::SockTest {
protected:
	void SetUp() override
	{
		SockTest::SetUp();
		n = ns(5);
		lo = snet::add_loopback(n);
		ASSERT_NE(lo, nullptr);
		devs.push_back(lo);
		eth = dev(n, "eth0");
		ASSERT_EQ(snet::add_ipv4(eth, "10.0.0.1", 24, nullptr), 0);
	}
	/* recvmsg with a control buffer of ctl_len bytes: the result, the
	 * messages, the flags. */
	long recv(struct socket *s, size_t ctl_len, std::vector<Cmsg> *out, uint32_t *flags = nullptr)
	{
		// The process's structures are laid out as 32-bit words, so addresses from ualloc() must
		// fit in 32 bits. The seven words of m are name, name length, iovec, iovec count, control
		// buffer, control length and flags; the call writes the last two back.
		uint32_t iov[2] = {(uint32_t)nettest::ualloc(2048), 2048};
		uint32_t m[7] = {0, 0, (uint32_t)uput(iov), 1, ctl_len ? (uint32_t)nettest::ualloc(ctl_len) : 0,
				 (uint32_t)ctl_len, 0};
		unsigned long um = uput(m);
		long r = snet::recvmsg(s, um);
		nettest::uread(um, m, sizeof(m));
		if (flags)
			*flags = m[6];
		out->clear();
		std::vector<uint8_t> ctl(m[5]);
		if (m[5])
			nettest::uread(m[4], ctl.data(), m[5]);
		for (size_t at = 0; at + 12 <= ctl.size();) {
			uint32_t len;
			int32_t lv, ty;
			memcpy(&len, &ctl[at], 4);
			memcpy(&lv, &ctl[at + 4], 4);
			memcpy(&ty, &ctl[at + 8], 4);
			// A length under 12 would not get past its own header, and 0 would keep the loop at
			// the same place for ever; one beyond the buffer would read outside it. Both end the
			// parse, so the caller sees too few messages.
			if (len < 12 || at + len > ctl.size())
				break;
			out->push_back({lv, ty, std::vector<uint8_t>(ctl.begin() + at + 12, ctl.begin() + at + len)});
			at += (len + 3) & ~3u;
		}
		return r;
	}
	struct socket *receiver(uint16_t port, std::initializer_list<int> opts)
	{
		struct socket *r = sock(n, AF_INET, SOCK_DGRAM);
		EXPECT_EQ(snet::bind_addr(r, "", port), 0);
		for (int o : opts) {
			/* the block option switches message 104 with a block */
			std::vector<uint8_t> zero(24);
			unsigned long v = o == IP_L3_PKT_INFO ? nettest::ualloc(24) : uput(int(1));
			if (o == IP_L3_PKT_INFO)
				nettest::uwrite(v, zero.data(), 24);
			EXPECT_EQ(snet::setsockopt(r, SOL_IP, o, v, o == IP_L3_PKT_INFO ? 24 : 4), 0);
		}
		return r;
	}
	static struct l3_pkt_ctx ctx_of(const snet::Captured &c)
	{
		struct l3_pkt_ctx x;
		EXPECT_EQ(c.l3.size(), sizeof(x));
		memcpy(&x, c.l3.data(), sizeof(x));
		return x;
	}
	struct net *n = nullptr;
	struct net_device *lo = nullptr, *eth = nullptr;
};

// Runs one table of send messages over both families, as the same limits must hold for SOL_IP 104
// and SOL_IPV6 100. A refused message must fail the whole send, an accepted one must put its block
// on the packet.
TEST_F(L3MsgTest, SendMessageTable)
{
	ASSERT_EQ(snet::add_ipv6(eth, "fd00::1"), 0);
	struct Family {
		int af, level, type;
		const char *to;
	} families[] = {{AF_INET, SOL_IP, 104, "10.0.0.2"}, {AF_INET6, SOL_IPV6, 100, "fd00::2"}};
	for (auto &f : families) {
	SCOPED_TRACE(f.af == AF_INET ? "IPv4, SOL_IP 104" : "IPv6, SOL_IPV6 100");
	struct socket *s = sock(n, f.af, SOCK_DGRAM);
	struct Row {
		const char *what;
		std::vector<Cmsg> msgs;
		uint32_t len_override;  /* of the last message; 0: its real length */
		long result;
		std::vector<uint8_t> sent;  /* expected block on the packet */
	};
	// Sets n and the number of data bytes apart from each other: with_data(64, 24) claims 64 bytes
	// that are not there, with_data(64, 89) brings one zero byte too many.
	auto with_data = [](unsigned n, size_t data_len) {
		auto b = block(n, 1);
		b.resize(data_len);
		return b;
	};
	// Lengths count the 12-byte header. The smallest block gives 12 + 24 = 36 and the largest 12 +
	// 24 + 64 = 100; 35 and 101 lie just outside. An n of 65 would need 101, but its message is
	// cut to 100 here, so n itself must be tested.
	Row rows[] = {
		{"length 36, n 0", {{SOL_IP, 104, block(0, 5)}}, 0, 32, block(0, 5)},
		{"length 35", {{SOL_IP, 104, block(0)}}, 35, -EINVAL, {}},
		{"length 100, n 64", {{SOL_IP, 104, block(64, 6)}}, 0, 32, block(64, 6)},
		{"length 101", {{SOL_IP, 104, with_data(64, 89)}}, 0, -EINVAL, {}},
		{"n 64 with 24 data bytes", {{SOL_IP, 104, with_data(64, 24)}}, 0, -EINVAL, {}},
		{"n 65", {{SOL_IP, 104, with_data(65, 88)}}, 0, -EINVAL, {}},
		{"two messages: the second wins", {{SOL_IP, 104, block(8, 1)}, {SOL_IP, 104, block(2, 2)}}, 0, 32,
		 block(2, 2)},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		std::vector<uint8_t> ctl;
		// Level and type come from the family, not from the row, so the SOL_IP 104 written in the
		// rows does not count. The length override goes to the last message, and 0 keeps the real
		// length.
		for (size_t i = 0; i < r.msgs.size(); i++)
			add_cmsg(ctl, f.level, f.type, r.msgs[i].data, i + 1 == r.msgs.size() ? r.len_override : 0);
		EXPECT_EQ(nettest::send_to(s, f.to, 53, 32, ctl), r.result);
		// The expected count of one relies on captured() handing out just the frames since its
		// last call; otherwise the packets of earlier rows would add up.
		auto cap = snet::captured(eth);
		if (r.result < 0) {
			EXPECT_TRUE(cap.empty()) << "nothing leaves after a refusal";
			continue;
		}
		ASSERT_EQ(cap.size(), 1u);
		auto x = ctx_of(cap[0]);
		EXPECT_TRUE(x.l3_flags & L3_INFO_VALID);
		EXPECT_EQ(memcmp(&x.l3_info, r.sent.data(), r.sent.size()), 0);
	}
	}
}

// A 3000-byte send makes 3008 bytes with the UDP header. An IPv4 fragment has room for 1500 - 20 =
// 1480 of them, so the pieces are 1480, 1480 and 48, at offsets 0, 185 and 370 in units of 8.
TEST_F(L3MsgTest, EveryFragmentOfASendIsMarked)
{
	struct socket *s = sock(n, AF_INET, SOCK_DGRAM);
	inet_sk(s->sk)->l3.sk_inst_id = 9; /* the socket's own record is not the send's */
	std::vector<uint8_t> ctl;
	auto b = block(4, 0x77);
	add_cmsg(ctl, SOL_IP, 104, b);
	ASSERT_EQ(nettest::send_to(s, "10.0.0.2", 53, 3000, ctl), 3000);
	auto cap = snet::captured(eth);
	ASSERT_EQ(cap.size(), 3u) << "3008 bytes over a 1500-byte MTU";
	unsigned total = 0;
	for (size_t i = 0; i < cap.size(); i++) {
		SCOPED_TRACE(i);
		auto x = ctx_of(cap[i]);
		EXPECT_TRUE(x.l3_flags & L3_INFO_VALID);
		EXPECT_EQ(x.sk_inst_id, 0);
		EXPECT_EQ(memcmp(&x.l3_info, b.data(), b.size()), 0);
		struct iphdr hdr;
		memcpy(&hdr, &cap[i].frame[14], sizeof(hdr));
		const struct iphdr *iph = &hdr;
		EXPECT_LE(ntohs(iph->tot_len), 1500);
		// total still holds the bytes of the fragments before this one, so the test also fails on
		// a gap, an overlap or a wrong order. It must be raised after the offset has been
		// compared.
		EXPECT_EQ(ntohs(iph->frag_off) & 0x1fff, total / 8);
		EXPECT_EQ((ntohs(iph->frag_off) & IP_MF) != 0, i < 2);
		total += ntohs(iph->tot_len) - 20;
	}
	EXPECT_EQ(total, 3008u);

	/* A send without a block leaves every buffer's record zero. */
	ASSERT_EQ(nettest::send_to(s, "10.0.0.2", 53, 3000, {}), 3000);
	cap = snet::captured(eth);
	ASSERT_EQ(cap.size(), 3u);
	struct l3_pkt_ctx zero = {};
	for (auto &c : cap)
		EXPECT_EQ(memcmp(c.l3.data(), &zero, sizeof(zero)), 0);

	/* The single buffer of a device that cuts UDP itself is marked too. */
	eth->features |= NETIF_F_UFO;
	// With UDP fragmentation offload the stack hands the 3008 bytes to the device in one buffer,
	// so one capture is expected instead of three.
	ASSERT_EQ(nettest::send_to(s, "10.0.0.2", 53, 3000, ctl), 3000);
	cap = snet::captured(eth);
	ASSERT_EQ(cap.size(), 1u);
	EXPECT_TRUE(ctx_of(cap[0]).l3_flags & L3_INFO_VALID);
	eth->features &= ~NETIF_F_UFO;
}

// The destination is the host's own address, so the block set on send goes through loopback and is
// read back on the receiving socket, not from a captured frame. Message 103 is the tag of that
// block alone, 104 the block itself.
TEST_F(L3MsgTest, ReceiveMessagesInOrderAfterTheUpstreamOnes)
{
	struct socket *r = receiver(7000, {IP_PKTINFO, IP_L3_TAG, IP_L3_PKT_INFO});
	struct socket *s = sock(n, AF_INET, SOCK_DGRAM);
	std::vector<uint8_t> ctl;
	auto b = block(4, 0x1234);
	add_cmsg(ctl, SOL_IP, 104, b);
	ASSERT_EQ(nettest::send_to(s, "10.0.0.1", 7000, 10, ctl), 10);
	std::vector<Cmsg> got;
	ASSERT_EQ(recv(r, 512, &got), 10);
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0].type, IP_PKTINFO);
	EXPECT_EQ(got[1].level, SOL_IP);
	EXPECT_EQ(got[1].type, 103);
	uint32_t tag = 0;
	ASSERT_EQ(got[1].data.size(), 4u);
	memcpy(&tag, got[1].data.data(), 4);
	EXPECT_EQ(tag, 0x1234u);
	EXPECT_EQ(got[2].type, 104);
	EXPECT_EQ(got[2].data, b) << "a looped n = 4 block arrives as 28 bytes";

	/* Truncation: the writer cuts and says so. */
	ASSERT_EQ(nettest::send_to(s, "10.0.0.1", 7000, 10, ctl), 10);
	uint32_t flags = 0;
	// The buffer has 62 bytes: 24 for IP_PKTINFO, 16 for the tag and 22 for message 104. That
	// leaves 10 data bytes after its header, and the length in the header must be cut to 22 too,
	// or the parser in recv() would drop the message.
	ASSERT_EQ(recv(r, 12 + 12 + 12 + 4 + 12 + 10, &got, &flags), 10);
	EXPECT_TRUE(flags & MSG_CTRUNC);
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[2].data, std::vector<uint8_t>(b.begin(), b.begin() + 10));
}

// Both switches deliver their message even for a packet that carries no block: the reader gets a
// zero tag and a 24-byte zero block rather than nothing.
TEST_F(L3MsgTest, InjectedPacketsWithoutABlockOrAnOversizedOne)
{
	struct socket *r = receiver(7001, {IP_L3_TAG, IP_L3_PKT_INFO});
	auto frame = snet::ipv4_frame(eth, "10.0.0.2", "10.0.0.1", 17,
				      snet::udp_datagram("10.0.0.2", "10.0.0.1", 4000, 7001, {1, 2, 3}));
	ASSERT_EQ(snet::inject_frame(eth, frame), 0);
	std::vector<Cmsg> got;
	ASSERT_EQ(recv(r, 512, &got), 3);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].data, std::vector<uint8_t>(4, 0));
	EXPECT_EQ(got[1].data, std::vector<uint8_t>(24, 0));

	/* An outside module's block with n 200: cut to the 88 bytes. */
	struct l3_pkt_ctx c = {};
	memset(&c.l3_info, 0x3c, sizeof(c.l3_info));
	c.l3_info.n = 200;
	c.l3_info.key = {0, 0}; /* bytes 16 and 17 select the receiving socket */
	ASSERT_EQ(snet::inject_frame_l3(eth, frame, &c), 0);
	ASSERT_EQ(recv(r, 512, &got), 3);
	ASSERT_EQ(got.size(), 2u);
	ASSERT_EQ(got[1].data.size(), 88u);
	// The n byte in the message still reads 200: the copy is limited to 88 bytes, but n is not
	// corrected, so the message length tells the true size.
	EXPECT_EQ(memcmp(got[1].data.data(), &c.l3_info, 88), 0);
}

/* IP_ORIGDSTADDR comes before the layer-3 messages. */
TEST_F(L3MsgTest, OrigDstAddrComesFirst)
{
	struct socket *r = receiver(7002, {IP_RECVORIGDSTADDR, IP_L3_TAG, IP_L3_PKT_INFO});
	struct socket *s = sock(n, AF_INET, SOCK_DGRAM);
	// An empty datagram without a block: the result 0 is its payload length, and the control
	// messages come with it all the same.
	ASSERT_EQ(nettest::send_to(s, "10.0.0.1", 7002, 0, {}), 0);
	std::vector<Cmsg> got;
	ASSERT_EQ(recv(r, 512, &got), 0);
	ASSERT_EQ(got.size(), 3u);
	EXPECT_EQ(got[0].type, IP_ORIGDSTADDR);
	EXPECT_EQ(got[1].type, 103);
	EXPECT_EQ(got[2].type, 104);
}

} // namespace

namespace {

/* IPv6: message 100 after the upstream ones, on the socket's rxl3info. */
TEST_F(L3MsgTest, Ipv6ReceiveMessage100)
{
	ASSERT_EQ(snet::add_ipv6(eth, "fd00::1"), 0);
	struct socket *r = sock(n, AF_INET6, SOCK_DGRAM);
	ASSERT_EQ(snet::bind_addr(r, "", 7100), 0);
	ASSERT_EQ(snet::setsockopt(r, SOL_IPV6, IPV6_RECVPKTINFO, uput(int(1)), 4), 0);
	auto frame = snet::ipv6_frame(eth, "fd00::2", "fd00::1", 17,
				      snet::udp6_datagram("fd00::2", "fd00::1", 4000, 7100, {9, 8, 7}));
	struct l3_pkt_ctx c = {};
	auto b = block(4, 0x55);
	memcpy(&c.l3_info, b.data(), b.size());
	c.l3_info.key = {0, 0};
	b[16] = b[17] = 0;
	ASSERT_EQ(snet::inject_frame_l3(eth, frame, &c), 0);
	std::vector<Cmsg> got;
	ASSERT_EQ(recv(r, 512, &got), 3);
	ASSERT_EQ(got.size(), 1u) << "only IPV6_PKTINFO while rxl3info is off";

	std::vector<uint8_t> zero(24);
	unsigned long v = nettest::ualloc(24);
	nettest::uwrite(v, zero.data(), 24);
	ASSERT_EQ(snet::setsockopt(r, SOL_IPV6, IPV6_L3_PKT_INFO, v, 24), 0);
	ASSERT_EQ(snet::inject_frame_l3(eth, frame, &c), 0);
	ASSERT_EQ(recv(r, 512, &got), 3);
	ASSERT_EQ(got.size(), 2u);
	EXPECT_EQ(got[0].type, IPV6_PKTINFO);
	EXPECT_EQ(got[1].level, SOL_IPV6);
	EXPECT_EQ(got[1].type, 100);
	EXPECT_EQ(got[1].data, b);
}

} // namespace

namespace {

/* IPv6: every fragment the append routine cuts carries the send's block. */
TEST_F(L3MsgTest, Ipv6EveryFragmentOfASendIsMarked)
{
	ASSERT_EQ(snet::add_ipv6(eth, "fd00::1"), 0);
	struct socket *s = sock(n, AF_INET6, SOCK_DGRAM);
	std::vector<uint8_t> ctl;
	auto b = block(6, 0x99);
	add_cmsg(ctl, SOL_IPV6, 100, b);
	// After the 40-byte header and the 8-byte fragment header 1452 bytes are left of the MTU, and
	// a fragment before the last must hold a multiple of 8, so 1448. The 3008 bytes go out as
	// 1448, 1448 and 112.
	ASSERT_EQ(nettest::send_to(s, "fd00::2", 53, 3000, ctl), 3000);
	auto cap = snet::captured(eth);
	ASSERT_EQ(cap.size(), 3u) << "3008 bytes over a 1500-byte MTU";
	unsigned total = 0;
	uint32_t ident = 0;
	for (size_t i = 0; i < cap.size(); i++) {
		SCOPED_TRACE(i);
		auto x = ctx_of(cap[i]);
		EXPECT_TRUE(x.l3_flags & L3_INFO_VALID);
		EXPECT_EQ(memcmp(&x.l3_info, b.data(), b.size()), 0);
		const uint8_t *ip6 = &cap[i].frame[14];
		ASSERT_GE(cap[i].frame.size(), 14u + 48u);
		EXPECT_EQ(ip6[6], 44) << "a fragment header follows";
		// The IPv6 payload length leaves out the 40-byte header but counts the fragment header,
		// hence 40 + plen for the packet and plen - 8 for the data.
		unsigned plen = (ip6[4] << 8) | ip6[5];
		EXPECT_LE(40 + plen, 1500u);
		EXPECT_EQ(cap[i].frame.size(), 14u + 40 + plen);
		const uint8_t *fh = ip6 + 40;
		EXPECT_EQ(fh[0], IPPROTO_UDP);
		// The field holds the offset in its upper 13 bits and flags in the lower three, so masking
		// gives the offset in bytes with no factor of 8. The second fragment reads 1448 + 1 with
		// its more-fragments bit, 1449, and masks to 1448.
		unsigned off = ((fh[2] << 8) | fh[3]) & ~7u;
		EXPECT_EQ(off, total);
		EXPECT_EQ((fh[3] & 1) != 0, i < 2) << "more fragments on all but the last";
		uint32_t id;
		memcpy(&id, fh + 4, 4);
		if (i == 0)
			ident = id;
		EXPECT_EQ(id, ident) << "one identification for the datagram";
		if (i < 2) {
			EXPECT_EQ((plen - 8) % 8, 0u);
		}
		total += plen - 8;
	}
	EXPECT_EQ(total, 3008u);

	/* Without a block no buffer is marked; a short send is one packet. */
	ASSERT_EQ(nettest::send_to(s, "fd00::2", 53, 100, {}), 100);
	cap = snet::captured(eth);
	ASSERT_EQ(cap.size(), 1u);
	struct l3_pkt_ctx zero = {};
	EXPECT_EQ(memcmp(cap[0].l3.data(), &zero, sizeof(zero)), 0);
	EXPECT_EQ(cap[0].frame[14 + 6], IPPROTO_UDP);

	/* The single buffer of a device that cuts UDP itself is marked too. */
	eth->features |= NETIF_F_UFO;
	ASSERT_EQ(nettest::send_to(s, "fd00::2", 53, 3000, ctl), 3000);
	cap = snet::captured(eth);
	ASSERT_EQ(cap.size(), 1u);
	EXPECT_TRUE(ctx_of(cap[0]).l3_flags & L3_INFO_VALID);
	eth->features &= ~NETIF_F_UFO;
}

/* A looped IPv6 send with a block arrives with it as message 100. */
TEST_F(L3MsgTest, Ipv6LoopedSendArrivesWithItsBlock)
{
	ASSERT_EQ(snet::add_ipv6(eth, "fd00::1"), 0);
	struct socket *r = sock(n, AF_INET6, SOCK_DGRAM);
	ASSERT_EQ(snet::bind_addr(r, "", 7101), 0);
	std::vector<uint8_t> zero(24);
	unsigned long v = nettest::ualloc(24);
	nettest::uwrite(v, zero.data(), 24);
	ASSERT_EQ(snet::setsockopt(r, SOL_IPV6, IPV6_L3_PKT_INFO, v, 24), 0);
	struct socket *s = sock(n, AF_INET6, SOCK_DGRAM);
	std::vector<uint8_t> ctl;
	auto b = block(4, 0x4242);
	add_cmsg(ctl, SOL_IPV6, 100, b);
	ASSERT_EQ(nettest::send_to(s, "fd00::1", 7101, 20, ctl), 20);
	std::vector<Cmsg> got;
	ASSERT_EQ(recv(r, 512, &got), 20);
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].level, SOL_IPV6);
	EXPECT_EQ(got[0].type, 100);
	EXPECT_EQ(got[0].data, b);
}

} // namespace

namespace {

/* Raw sockets: the append routine marks what it builds; a packet whose
 * header the process wrote carries no record, even with a send block. */
TEST_F(L3MsgTest, RawSendsMarkedUnlessTheHeaderIsIncluded)
{
	struct socket *s = sock(n, AF_INET, SOCK_RAW, 253);
	std::vector<uint8_t> ctl;
	auto b = block(2, 0x31);
	add_cmsg(ctl, SOL_IP, 104, b);
	ASSERT_EQ(nettest::send_to(s, "10.0.0.2", 0, 40, ctl), 40);
	auto cap = snet::captured(eth);
	ASSERT_EQ(cap.size(), 1u);
	auto x = ctx_of(cap[0]);
	EXPECT_TRUE(x.l3_flags & L3_INFO_VALID);
	EXPECT_EQ(memcmp(&x.l3_info, b.data(), b.size()), 0);
	EXPECT_EQ(cap[0].frame[14 + 9], 253);
	EXPECT_EQ(cap[0].frame.size(), 14u + 20 + 40);

	/* IP_HDRINCL: the process's own header, sent unmarked. */
	ASSERT_EQ(snet::setsockopt(s, SOL_IP, IP_HDRINCL, uput(int(1)), 4), 0);
	// ipv4_frame() puts an Ethernet header in front; with IP_HDRINCL the process passes a packet
	// that starts at the IP header, so those 14 bytes are dropped. The send is then 20 + 12 = 32
	// bytes.
	auto pkt = snet::ipv4_frame(eth, "10.0.0.1", "10.0.0.2", 253, std::vector<uint8_t>(12, 0xab));
	pkt.erase(pkt.begin(), pkt.begin() + 14);
	struct sockaddr_in sin = {};
	sin.sin_family = AF_INET;
	inet_pton(AF_INET, "10.0.0.2", &sin.sin_addr);
	uint32_t iov[2] = {(uint32_t)nettest::ualloc(pkt.size()), (uint32_t)pkt.size()};
	nettest::uwrite(iov[0], pkt.data(), pkt.size());
	// The same seven words as in recv(), now with a destination: an unconnected socket needs one
	// even when the packet brings its own header. The control buffer holds the same valid block,
	// which must be accepted yet leave no mark.
	uint32_t m[7] = {(uint32_t)uput(sin), sizeof(sin), (uint32_t)uput(iov), 1,
			 (uint32_t)nettest::ualloc(ctl.size()), (uint32_t)ctl.size(), 0};
	nettest::uwrite(m[4], ctl.data(), ctl.size());
	ASSERT_EQ(snet::sendmsg(s, uput(m)), (long)pkt.size());
	cap = snet::captured(eth);
	ASSERT_EQ(cap.size(), 1u);
	struct l3_pkt_ctx zero = {};
	EXPECT_EQ(memcmp(cap[0].l3.data(), &zero, sizeof(zero)), 0);
	EXPECT_EQ(std::vector<uint8_t>(cap[0].frame.begin() + 14 + 20, cap[0].frame.end()),
		  std::vector<uint8_t>(12, 0xab));

	/* A refused block still ends the send before anything leaves. */
	std::vector<uint8_t> bad;
	// Bytes and buffer size are those of a whole 24-byte block; the length in the message header
	// alone says 35, one under the smallest. m keeps the rest of the good send, so the refusal can
	// come from nothing else.
	add_cmsg(bad, SOL_IP, 104, block(0), 35);
	m[4] = nettest::ualloc(bad.size());
	m[5] = bad.size();
	nettest::uwrite(m[4], bad.data(), bad.size());
	EXPECT_EQ(snet::sendmsg(s, uput(m)), -EINVAL);
	EXPECT_TRUE(snet::captured(eth).empty());
}

/* A raw socket gets 103 and 104 after IP_ORIGDSTADDR, also when the packet
 * is too short for that message. */
TEST_F(L3MsgTest, RawReceiveTooShortForOrigDstAddr)
{
	struct socket *r = sock(n, AF_INET, SOCK_RAW, 253);
	ASSERT_EQ(snet::setsockopt(r, SOL_IP, IP_RECVORIGDSTADDR, uput(int(1)), 4), 0);
	ASSERT_EQ(snet::setsockopt(r, SOL_IP, IP_L3_TAG, uput(int(1)), 4), 0);
	std::vector<uint8_t> zero(24);
	unsigned long v = nettest::ualloc(24);
	nettest::uwrite(v, zero.data(), 24);
	ASSERT_EQ(snet::setsockopt(r, SOL_IP, IP_L3_PKT_INFO, v, 24), 0);
	struct l3_pkt_ctx c = {};
	auto b = block(0, 0xabcd);
	memcpy(&c.l3_info, b.data(), b.size());
	c.l3_info.key = {0, 0};
	b[16] = b[17] = 0;
	// IP_ORIGDSTADDR needs four bytes after the IP header, where the ports would be. With 3 bytes
	// it is left out and two messages remain; with 4 there are three.
	struct Row {
		size_t payload;
		size_t msgs;
	} rows[] = {{3, 2}, {4, 3}};
	for (auto &row : rows) {
		SCOPED_TRACE(row.payload);
		auto frame = snet::ipv4_frame(eth, "10.0.0.2", "10.0.0.1", 253, std::vector<uint8_t>(row.payload, 7));
		ASSERT_EQ(snet::inject_frame_l3(eth, frame, &c), 0);
		std::vector<Cmsg> got;
		ASSERT_EQ(recv(r, 512, &got), (long)(20 + row.payload)) << "raw reads from the IP header";
		ASSERT_EQ(got.size(), row.msgs);
		if (row.msgs == 3) {
			EXPECT_EQ(got[0].type, IP_ORIGDSTADDR);
		}
		EXPECT_EQ(got[row.msgs - 2].type, 103);
		uint32_t tag = 0;
		memcpy(&tag, got[row.msgs - 2].data.data(), 4);
		EXPECT_EQ(tag, 0xabcdu);
		EXPECT_EQ(got[row.msgs - 1].type, 104);
		EXPECT_EQ(got[row.msgs - 1].data, b);
	}
}

} // namespace

namespace {

/* Ping sockets: the group range decides who opens one; a send without a
 * block builds an unmarked echo request, one with a block a marked one;
 * the reply comes back to the socket of its identifier. */
TEST_F(L3MsgTest, PingSocketSendsAndReceives)
{
	struct socket *s = nullptr;
	gid_t saved[2] = {sysctl_ping_group_range[0], sysctl_ping_group_range[1]};
	EXPECT_EQ(snet::socket(n, AF_INET, SOCK_DGRAM, IPPROTO_ICMP, &s), -EACCES) << "1 0 admits nobody";
	sysctl_ping_group_range[0] = 0;
	sysctl_ping_group_range[1] = 0x7fffffff;
	s = sock(n, AF_INET, SOCK_DGRAM, IPPROTO_ICMP);
	ASSERT_NE(s, nullptr);

	/* an echo request from the process: header (id ignored) and 16 bytes */
	std::vector<uint8_t> req = {8, 0, 0, 0, 0x12, 0x34, 0, 7};
	for (int i = 0; i < 16; i++)
		req.push_back((uint8_t)i);
	auto ping = [&](const std::vector<uint8_t> &ctl) { return nettest::send_data(s, "10.0.0.2", 0, req, ctl); };
	ASSERT_EQ(ping({}), (long)req.size());
	auto cap = snet::captured(eth);
	ASSERT_EQ(cap.size(), 1u);
	struct l3_pkt_ctx zero = {};
	EXPECT_EQ(memcmp(cap[0].l3.data(), &zero, sizeof(zero)), 0);
	const uint8_t *ip = &cap[0].frame[14];
	EXPECT_EQ(ip[9], IPPROTO_ICMP);
	std::vector<uint8_t> icmp(cap[0].frame.begin() + 14 + 20, cap[0].frame.end());
	ASSERT_EQ(icmp.size(), req.size());
	EXPECT_EQ(icmp[0], 8);
	EXPECT_EQ(std::vector<uint8_t>(icmp.begin() + 8, icmp.end()), std::vector<uint8_t>(req.begin() + 8, req.end()));
	EXPECT_EQ(csum_fold(csum_partial(icmp.data(), (int)icmp.size(), 0)), 0) << "the echo checksum holds";
	// The reply has to carry this identifier, since the socket is found by it; it is taken from
	// the packet because the kernel chose it.
	uint16_t ident = (uint16_t)((icmp[4] << 8) | icmp[5]);
	EXPECT_NE(ident, 0);

	std::vector<uint8_t> ctl;
	auto b = block(0, 0x600d);
	add_cmsg(ctl, SOL_IP, 104, b);
	ASSERT_EQ(ping(ctl), (long)req.size());
	cap = snet::captured(eth);
	ASSERT_EQ(cap.size(), 1u);
	auto x = ctx_of(cap[0]);
	EXPECT_TRUE(x.l3_flags & L3_INFO_VALID);
	EXPECT_EQ(x.l3_info.tag, 0x600du);

	/* the reply reaches the socket, from its echo header */
	auto reply = snet::icmp_message(0, 0, ((uint32_t)ident << 16) | 7, std::vector<uint8_t>(16, 1));
	ASSERT_EQ(snet::inject_frame(eth, snet::ipv4_frame(eth, "10.0.0.2", "10.0.0.1", IPPROTO_ICMP, reply)), 0);
	std::vector<Cmsg> got;
	ASSERT_EQ(recv(s, 0, &got), (long)reply.size());
	sysctl_ping_group_range[0] = saved[0];
	sysctl_ping_group_range[1] = saved[1];
}

} // namespace

namespace {

/* Corked UDP sends (MSG_MORE, UDP_CORK): the parts make one datagram; each
 * part's buffers carry that part's block. */
TEST_F(L3MsgTest, CorkedUdpSendIsOneDatagram)
{
	struct socket *s = sock(n, AF_INET, SOCK_DGRAM);
	auto send_more = [&](size_t len, const std::vector<uint8_t> &ctl, unsigned flags) {
		return nettest::send_data(s, "10.0.0.2", 53, std::vector<uint8_t>(len, (uint8_t)len), ctl, flags);
	};
	std::vector<uint8_t> ctl;
	auto b = block(0, 0x77);
	add_cmsg(ctl, SOL_IP, 104, b);
	// MSG_MORE holds the parts until a send without it. The first part opens the buffer and sets
	// the block; the later parts of 20 and 5 bytes have none and are appended without wiping it.
	ASSERT_EQ(send_more(10, ctl, MSG_MORE), 10);
	ASSERT_EQ(send_more(20, {}, MSG_MORE), 20);
	EXPECT_TRUE(snet::captured(eth).empty()) << "nothing leaves while corked";
	ASSERT_EQ(send_more(5, {}, 0), 5);
	auto cap = snet::captured(eth);
	ASSERT_EQ(cap.size(), 1u) << "one datagram of 35 bytes";
	EXPECT_EQ(cap[0].frame.size(), 14u + 20 + 8 + 35);
	EXPECT_TRUE(ctx_of(cap[0]).l3_flags & L3_INFO_VALID) << "the first part's buffer has its block";
	const uint8_t *udp = &cap[0].frame[34];
	EXPECT_EQ((udp[4] << 8) | udp[5], 8 + 35);

	/* UDP_CORK: sent when the option goes off; a corked part over the MTU
	 * is cut into fragments whose offsets stay multiples of 8. */
	ASSERT_EQ(snet::setsockopt(s, SOL_UDP, UDP_CORK, uput(int(1)), 4), 0);
	ASSERT_EQ(send_more(1000, {}, 0), 1000);
	// The first part takes 8 + 1000 = 1008 of the 1480 bytes a fragment holds. The second fills it
	// up with 472 and puts its other 528 into a new one, so the second offset is 1480 / 8 = 185.
	ASSERT_EQ(send_more(1000, {}, 0), 1000);
	EXPECT_TRUE(snet::captured(eth).empty());
	ASSERT_EQ(snet::setsockopt(s, SOL_UDP, UDP_CORK, uput(int(0)), 4), 0);
	cap = snet::captured(eth);
	ASSERT_EQ(cap.size(), 2u);
	unsigned total = 0;
	for (size_t i = 0; i < cap.size(); i++) {
		struct iphdr hdr;
		memcpy(&hdr, &cap[i].frame[14], sizeof(hdr));
		EXPECT_EQ(ntohs(hdr.frag_off) & 0x1fff, total / 8);
		total += ntohs(hdr.tot_len) - 20;
	}
	EXPECT_EQ(total, 2008u);

	/* A corked part left at close goes with the socket. */
	ASSERT_EQ(send_more(10, {}, MSG_MORE), 10);
	close(s);
	EXPECT_TRUE(snet::captured(eth).empty());
}

} // namespace

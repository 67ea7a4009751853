// Replies the kernel builds outside a socket's own send path (TCP resets
// and TIME_WAIT ACKs, both families): real packets on the wire whose
// layer-3 record is valid and carries the received segment's tag and head
// bytes, zeros when the segment had no block.
#include <linux/ip.h>
#include <linux/netdevice.h>
#include <net/l3_pkt_info.h>
#include <net/checksum.h>

#include "sock_fixture.h"

#include <arpa/inet.h>
#include <cstring>

namespace snet = sim::net;

namespace {

class L3ReplyTest : public nettest::SockTest {
protected:
	void SetUp() override
	{
		SockTest::SetUp();
		n = ns(5);
		eth = dev(n, "eth0");
		ASSERT_EQ(snet::add_ipv4(eth, "10.0.0.1", 24, nullptr), 0);
		ASSERT_EQ(snet::add_ipv6(eth, "fd00::1"), 0);
	}
	/* A received segment with or without a block, and the one reply. */
	snet::Captured reply_to(bool v6, const char *flags, const struct l3_pkt_ctx *c,
				const std::vector<uint8_t> &data = {})
	{
		auto frame = v6 ? snet::ipv6_frame(eth, "fd00::2", "fd00::1", 6,
						   snet::tcp6_segment("fd00::2", "fd00::1", 40000, 8080, flags, data))
				: snet::ipv4_frame(eth, "10.0.0.2", "10.0.0.1", 6,
						   snet::tcp_segment("10.0.0.2", "10.0.0.1", 40000, 8080, flags, data));
		EXPECT_EQ(c ? snet::inject_frame_l3(eth, frame, c) : snet::inject_frame(eth, frame), 0);
		auto cap = snet::captured(eth);
		EXPECT_EQ(cap.size(), 1u);
		return cap.empty() ? snet::Captured{} : cap[0];
	}
	static struct l3_pkt_ctx ctx_of(const snet::Captured &c)
	{
		struct l3_pkt_ctx x = {};
		EXPECT_EQ(c.l3.size(), sizeof(x));
		if (c.l3.size() == sizeof(x))
			memcpy(&x, c.l3.data(), sizeof(x));
		return x;
	}
	/* The TCP header of a captured frame, with its checksum checked. */
	static std::vector<uint8_t> tcp_of(const snet::Captured &c, bool v6)
	{
		size_t l4 = 14 + (v6 ? 40 : 20);
		EXPECT_GE(c.frame.size(), l4 + 20);
		if (c.frame.size() < l4 + 20)
			return {};
		std::vector<uint8_t> t(c.frame.begin() + l4, c.frame.end());
		EXPECT_EQ(c.frame[14 + (v6 ? 6 : 9)], IPPROTO_TCP);
		/* the pseudo header and the segment sum to zero */
		uint8_t ph[40] = {};
		size_t phl;
		if (v6) {
			memcpy(ph, &c.frame[14 + 8], 32);
			ph[35] = (uint8_t)t.size();
			ph[39] = IPPROTO_TCP;
			phl = 40;
		} else {
			memcpy(ph, &c.frame[14 + 12], 8);
			ph[9] = IPPROTO_TCP;
			ph[11] = (uint8_t)t.size();
			phl = 12;
		}
		EXPECT_EQ(csum_fold(csum_partial(t.data(), (int)t.size(), csum_partial(ph, (int)phl, 0))), 0)
			<< "the reply's checksum holds";
		return t;
	}
	struct net *n = nullptr;
	struct net_device *eth = nullptr;
};

struct l3_pkt_ctx block_with(uint32_t tag, uint8_t head_byte)
{
	struct l3_pkt_ctx c = {};
	c.l3_flags = L3_INFO_VALID;
	c.sk_inst_id = 3;
	memset(c.l3_info.head, head_byte, sizeof(c.l3_info.head));
	c.l3_info.tag = tag;
	c.l3_info.n = 4;
	memset(c.l3_info.extra, 0x77, 4);
	memset(c.l3_info.reserved1, 0x66, sizeof(c.l3_info.reserved1));
	return c;
}

/* Only the tag and head bytes travel; every other byte of the reply's
 * record is zero, its flag set. */
void expect_reply_record(const struct l3_pkt_ctx &x, uint32_t tag, uint8_t head_byte)
{
	struct l3_pkt_ctx want = {};
	want.l3_flags = L3_INFO_VALID;
	want.l3_info.tag = tag;
	memset(want.l3_info.head, head_byte, sizeof(want.l3_info.head));
	EXPECT_EQ(x.l3_flags, want.l3_flags);
	EXPECT_EQ(x.sk_inst_id, 0);
	EXPECT_EQ(x.sk_inst_mask, 0u);
	EXPECT_EQ(memcmp(&x.l3_info, &want.l3_info, sizeof(want.l3_info)), 0);
}

TEST_F(L3ReplyTest, ResetsToAClosedPortCarryTheSegmentsTagAndHead)
{
	struct Row {
		const char *what;
		bool v6;
		bool with_block;
		uint32_t tag;
		uint8_t head;
	} rows[] = {
		{"IPv4, tag 9", false, true, 9, 0},
		{"IPv4, tag 9 and head bytes", false, true, 9, 0xa5},
		{"IPv4, no block", false, false, 0, 0},
		{"IPv6, tag 9", true, true, 9, 0},
		{"IPv6, no block", true, false, 0, 0},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		auto c = block_with(r.tag, r.head);
		c.l3_info.key = {0, 0};
		auto cap = reply_to(r.v6, "S", r.with_block ? &c : nullptr);
		expect_reply_record(ctx_of(cap), r.tag, r.head);
		auto t = tcp_of(cap, r.v6);
		if (t.empty())
			continue;
		EXPECT_TRUE(t[13] & 0x04) << "a reset";
		EXPECT_TRUE(t[13] & 0x10) << "acknowledging the SYN";
		EXPECT_EQ((t[0] << 8) | t[1], 8080);
		EXPECT_EQ((t[2] << 8) | t[3], 40000);
	}
	EXPECT_EQ(atomic_long_read(&n->mib.tcp[TCP_MIB_OUTRSTS]), 5);
	/* no reset answers a reset */
	auto frame = snet::ipv4_frame(eth, "10.0.0.2", "10.0.0.1", 6,
				      snet::tcp_segment("10.0.0.2", "10.0.0.1", 40000, 8080, "R"));
	ASSERT_EQ(snet::inject_frame(eth, frame), 0);
	EXPECT_TRUE(snet::captured(eth).empty());
}

TEST_F(L3ReplyTest, TimeWaitAcksAreMarkedToo)
{
	ASSERT_EQ(snet::add_timewait(n, AF_INET, "10.0.0.1", 8080, "10.0.0.2", 40000), 0);
	ASSERT_EQ(snet::add_timewait(n, AF_INET6, "fd00::1", 8080, "fd00::2", 40000), 0);
	for (bool v6 : {false, true}) {
		SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
		auto c = block_with(0x4711, 0x0f);
		c.l3_info.key = {0, 0};
		auto cap = reply_to(v6, "A", &c);
		expect_reply_record(ctx_of(cap), 0x4711, 0x0f);
		auto t = tcp_of(cap, v6);
		if (!t.empty()) {
			EXPECT_EQ(t[13], 0x10) << "a bare ACK";
		}
		cap = reply_to(v6, "A", nullptr);
		expect_reply_record(ctx_of(cap), 0, 0);
	}
	snet::clear_timewait();
}

} // namespace

namespace {

/* ICMP errors and echo answers are real packets whose cookie started
 * zeroed: they carry no record even when what they answer had a block. */
TEST_F(L3ReplyTest, IcmpErrorsCarryNoRecord)
{
	auto c = block_with(9, 0x11);
	c.l3_info.key = {0, 0};
	auto udp = snet::udp_datagram("10.0.0.2", "10.0.0.1", 4000, 9999, {1, 2, 3});
	auto frame = snet::ipv4_frame(eth, "10.0.0.2", "10.0.0.1", 17, udp);
	ASSERT_EQ(snet::inject_frame_l3(eth, frame, &c), 0);
	auto cap = snet::captured(eth);
	ASSERT_EQ(cap.size(), 1u);
	struct l3_pkt_ctx zero = {};
	EXPECT_EQ(memcmp(cap[0].l3.data(), &zero, sizeof(zero)), 0);
	const auto &f = cap[0].frame;
	ASSERT_GE(f.size(), 14u + 20 + 8 + 20 + 8);
	EXPECT_EQ(f[14 + 9], IPPROTO_ICMP);
	std::vector<uint8_t> icmp(f.begin() + 34, f.end());
	EXPECT_EQ(icmp[0], 3);
	EXPECT_EQ(icmp[1], 3);
	EXPECT_EQ(csum_fold(csum_partial(icmp.data(), (int)icmp.size(), 0)), 0);
	/* it quotes the datagram from its IP header */
	EXPECT_EQ(std::vector<uint8_t>(icmp.begin() + 8, icmp.end()), std::vector<uint8_t>(frame.begin() + 14, frame.end()));
	auto lines = snet::outcomes();
	ASSERT_FALSE(lines.empty());
	EXPECT_EQ(lines.back(), "icmp 3/3 to 10.0.0.2") << "the capture logs the outcome line";

	/* An echo answer likewise: unmarked, with the request's data. */
	std::vector<uint8_t> body = {9, 8, 7, 6, 5};
	auto req = snet::icmp_message(8, 0, 0x12340001, body);
	ASSERT_EQ(snet::inject_frame_l3(eth, snet::ipv4_frame(eth, "10.0.0.2", "10.0.0.1", 1, req), &c), 0);
	cap = snet::captured(eth);
	ASSERT_EQ(cap.size(), 1u);
	EXPECT_EQ(memcmp(cap[0].l3.data(), &zero, sizeof(zero)), 0);
	std::vector<uint8_t> rep(cap[0].frame.begin() + 34, cap[0].frame.end());
	ASSERT_EQ(rep.size(), req.size());
	EXPECT_EQ(rep[0], 0);
	EXPECT_EQ(std::vector<uint8_t>(rep.begin() + 4, rep.end()), std::vector<uint8_t>(req.begin() + 4, req.end()));
	EXPECT_EQ(csum_fold(csum_partial(rep.data(), (int)rep.size(), 0)), 0);
	EXPECT_EQ(snet::outcomes().back(), "icmp echo reply to 10.0.0.2");
}

} // namespace

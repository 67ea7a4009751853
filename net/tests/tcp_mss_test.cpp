// Where TCP takes its segment size from and how it follows path MTUs: the
// active and passive opens start from the socket's (listener's) layer-3
// block MTU or 1400; outside the transport VRF (16) the MSS then follows
// the route, inside it never consults the route, and an ICMP error's MTU
// is taken as reported without touching the route. Segments queued to
// sockets keep their device only in the transport VRF.
#include <linux/rtnetlink.h>
#include <net/dst.h>
#include <net/sock.h>
#include <net/tcp.h>

#include "tcp_peer.h"

namespace snet = sim::net;
using nettest::TcpPeerTest;

namespace {

const uint32_t PEER_ISN = 5000;

class TcpMssTest : public TcpPeerTest {
protected:
	void set_mtu(unsigned int mtu)
	{
		rtnl_lock();
		eth->mtu = mtu;
		rtnl_unlock();
	}
	/* A socket's block with MTU mtu (the SOL_IP option, which IPv6
	 * sockets take too and which stores any MTU). */
	void give_block(struct socket *s, uint16_t mtu)
	{
		struct l3_pkt_info b = {};
		b.mtu = mtu;
		ASSERT_EQ(set_block(s, SOL_IP, IP_L3_PKT_INFO, b, 24), 0);
		EXPECT_TRUE(inet_sk(s->sk)->l3.l3_flags & L3_INFO_VALID);
	}
	/* The peer's SYN-ACK from port 80 to our SYN, MSS option mss. */
	static snet::TcpSeg synack(const Sent &syn, uint16_t mss)
	{
		snet::TcpSeg sa;
		sa.sport = 80;
		sa.dport = syn.tcp.sport;
		sa.flags = "SA";
		sa.seq = PEER_ISN;
		sa.ack = syn.tcp.seq + 1;
		sa.window = 65535;
		sa.mss = mss;
		return sa;
	}
	/* An active open from a socket to the peer's port 80: our SYN, the
	 * peer's SYN-ACK (MSS option peer_mss, timestamps when ts), our ACK. */
	struct socket *open_active(bool v6, int block_mtu, uint16_t peer_mss, bool ts = false)
	{
		struct socket *s = sock(n, v6 ? AF_INET6 : AF_INET, SOCK_STREAM);
		if (block_mtu >= 0)
			give_block(s, (uint16_t)block_mtu);
		EXPECT_EQ(snet::connect(s, peer(v6), 80), -EINPROGRESS);
		auto syn = one();
		EXPECT_EQ(syn.tcp.flags, 0x02) << "SYN";
		EXPECT_TRUE(syn.tcp.ts) << "the SYN offers timestamps";
		EXPECT_EQ(syn.l3.l3_flags, 0) << "segments of a connection carry no record";
		snet::TcpSeg sa = synack(syn, peer_mss);
		sa.ts = ts;
		sa.tsval = 77;
		sa.tsecr = syn.tcp.tsval;
		send(v6, sa);
		auto ack = one();
		EXPECT_EQ(ack.tcp.flags, 0x10) << "the third ACK";
		EXPECT_EQ(ack.tcp.ack, PEER_ISN + 1);
		EXPECT_EQ(s->sk->sk_state, TCP_ESTABLISHED);
		local_port = syn.tcp.sport;
		snd_seq = syn.tcp.seq + 1;
		return s;
	}
	/* The payload sizes of what was sent since the last call. */
	std::vector<size_t> sizes(std::vector<Sent> *keep = nullptr)
	{
		std::vector<size_t> out;
		auto s = sent();
		for (auto &x : s)
			out.push_back(x.tcp.data.size());
		if (keep)
			*keep = s;
		return out;
	}
	/* The peer acknowledges everything up to ack. */
	void peer_ack(bool v6, uint32_t ack)
	{
		snet::TcpSeg a;
		a.sport = 80;
		a.dport = local_port;
		a.flags = "A";
		a.seq = PEER_ISN + 1;
		a.ack = ack;
		a.window = 65535;
		send(v6, a);
	}
	uint16_t local_port = 0;
	uint32_t snd_seq = 0;
};

std::vector<size_t> cut(size_t total, size_t mss)
{
	std::vector<size_t> v;
	for (; total > mss; total -= mss)
		v.push_back(mss);
	v.push_back(total);
	return v;
}

TEST_F(TcpMssTest, ActiveOpenStartsFromTheBlockOrFourteenHundred)
{
	struct Row {
		const char *what;
		int vrfid;
		bool v6;
		int block;          /* the socket's block MTU; -1 none */
		bool ts;            /* the peer takes timestamps */
		u32 mss_open;       /* after the SYN-ACK */
		size_t data_mss;    /* the first data's segments */
	} rows[] = {
		{"VRF 16, no block: 1400 for good", 16, false, -1, false, 1360, 1360},
		{"VRF 16, block 9000", 16, false, 9000, false, 8960, 8960},
		{"VRF 16, block 9000, timestamps", 16, false, 9000, true, 8948, 8948},
		{"VRF 16, block 300: out of range", 16, false, 300, false, 1360, 1360},
		{"VRF 5, no block: 1400, then the route", 5, false, -1, false, 1360, 8960},
		{"VRF 5, no block, timestamps", 5, false, -1, true, 1348, 8948},
		{"VRF 5, block 9000", 5, false, 9000, false, 8960, 8960},
		{"IPv6 VRF 16, no block", 16, true, -1, false, 1340, 1340},
		{"IPv6 VRF 16, block 9000", 16, true, 9000, false, 8940, 8940},
		{"IPv6 VRF 5, no block", 5, true, -1, false, 1340, 8940},
	};
	set_mtu(9000);
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		set_vrf(r.vrfid);
		struct socket *s = open_active(r.v6, r.block, r.v6 ? 8940 : 8960, r.ts);
		EXPECT_EQ(tcp_sk(s->sk)->mss_cache, r.mss_open);
		std::vector<Sent> segs;
		EXPECT_EQ(write(s, 20000), 20000);
		EXPECT_EQ(sizes(&segs), cut(20000, r.data_mss));
		for (auto &x : segs) {
			EXPECT_EQ(x.tcp.ts, r.ts) << "the timestamp option only when taken";
			EXPECT_EQ(x.l3.l3_flags, 0);
		}
		close(s);
	}
}

/* Outside the transport VRF the MSS follows the route's MTU, an
 * administrator's lowered one too; inside it the route is not consulted. */
TEST_F(TcpMssTest, AdministratorsRouteMtuIsIgnoredInTheTransportVrf)
{
	for (int vrfid : {16, 5}) {
		SCOPED_TRACE(vrfid);
		set_vrf(vrfid);
		snet::set_route_metric(eth, RTAX_MTU, 1300);
		struct socket *s = open_active(false, 1500, 1460);
		EXPECT_EQ(tcp_sk(s->sk)->mss_cache, 1460u);
		EXPECT_EQ(write(s, 3000), 3000);
		EXPECT_EQ(sizes(), cut(3000, vrfid == 16 ? 1460 : 1260));
		snet::set_route_metric(eth, RTAX_MTU, 0);
		close(s);
	}
}

/* The ICMP error quoting our segment (its IP header and 8 bytes). */
std::vector<uint8_t> quote_of(const snet::Captured &c, bool v6)
{
	size_t hl = v6 ? 40 : 20;
	return std::vector<uint8_t>(c.frame.begin() + 14, c.frame.begin() + 14 + hl + 8);
}

TEST_F(TcpMssTest, FragmentationNeededShrinksTheMssAndSendsAgain)
{
	struct Row {
		const char *what;
		int vrfid;
		bool v6;
		unsigned reported;
		size_t new_mss;
		uint32_t learned;   /* the route's learned path MTU afterwards */
	} rows[] = {
		{"VRF 16: the reported MTU, the route untouched", 16, false, 1200, 1160, 0},
		{"VRF 5: the route learns it", 5, false, 1200, 1160, 1200},
		{"VRF 16 IPv6: packet too big", 16, true, 1280, 1220, 0},
		{"VRF 5 IPv6", 5, true, 1280, 1220, 1280},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		set_vrf(r.vrfid);
		/* a cookie of 1500: the socket's block says so */
		struct socket *s = open_active(r.v6, 1500, 1460);
		size_t mss = r.v6 ? 1440 : 1460;
		EXPECT_EQ(inet_csk(s->sk)->icsk_pmtu_cookie, 1500u);
		ASSERT_EQ(write(s, mss), (long)mss);
		auto caps = snet::captured(eth);
		ASSERT_EQ(caps.size(), 1u);
		uint32_t seq = snet::tcp_seen(caps[0]).seq;

		/* an error about a segment outside the window changes nothing */
		auto stale = quote_of(caps[0], r.v6);
		size_t seq_at = (r.v6 ? 40 : 20) + 4;
		stale[seq_at] ^= 0x80;
		auto icmp_frame = [&](const std::vector<uint8_t> &quote) {
			return r.v6 ? snet::ipv6_frame(eth, "fd00::fe", "fd00::1", 58,
						       snet::icmp6_message("fd00::fe", "fd00::1", 2, 0, r.reported, quote))
				    : snet::ipv4_frame(eth, "10.0.0.254", "10.0.0.1", 1,
						       snet::icmp_message(3, 4, r.reported, quote));
		};
		ASSERT_EQ(snet::inject_frame(eth, icmp_frame(stale)), 0);
		EXPECT_TRUE(sent().empty());
		EXPECT_EQ(tcp_sk(s->sk)->mss_cache, mss);

		/* while the process owns the socket the error waits for it */
		lock_sock(s->sk);
		ASSERT_EQ(snet::inject_frame(eth, icmp_frame(quote_of(caps[0], r.v6))), 0);
		EXPECT_TRUE(sent().empty()) << "deferred";
		release_sock(s->sk);

		std::vector<Sent> again;
		EXPECT_EQ(sizes(&again), std::vector<size_t>({r.new_mss, mss - r.new_mss})) << "sent again, cut";
		if (again.size() == 2) {
			EXPECT_EQ(again[0].tcp.seq, seq);
			EXPECT_EQ(again[1].tcp.seq, seq + r.new_mss);
		}
		EXPECT_EQ(tcp_sk(s->sk)->mss_cache, r.new_mss);
		EXPECT_EQ(snet::learned_pmtu(n, r.v6 ? AF_INET6 : AF_INET, peer(r.v6)), r.learned);
		/* later data is cut at the new MSS */
		peer_ack(r.v6, seq + mss);
		EXPECT_TRUE(sent().empty());
		EXPECT_EQ(write(s, 2000), 2000);
		EXPECT_EQ(sizes(), cut(2000, r.new_mss));
		close(s);
		snet::cleanup_dead_ns();
	}
}

/* Accepted connections: the MSS from the listener's block MTU or 1400 for
 * IPv4 in every namespace; IPv6 (and mapped) children take the listener's
 * block only in the transport VRF, the route elsewhere. */
TEST_F(TcpMssTest, PassiveOpenStartsFromTheListenersBlock)
{
	struct Row {
		const char *what;
		int vrfid;
		int family;
		bool mapped;
		int block;      /* -1 none */
		u32 mss;        /* of the child */
		size_t data_mss;        /* of the child's first data */
	} rows[] = {
		{"IPv4 VRF 16, no block", 16, AF_INET, false, -1, 1360, 1360},
		{"IPv4 VRF 5, no block: 1400, then the route", 5, AF_INET, false, -1, 1360, 1460},
		{"IPv4 VRF 5, block 1300", 5, AF_INET, false, 1300, 1260, 1460},
		{"IPv6 VRF 16, block 1280", 16, AF_INET6, false, 1280, 1220, 1220},
		{"IPv6 VRF 16, block 300", 16, AF_INET6, false, 300, 1340, 1340},
		{"IPv6 VRF 16, block 9100", 16, AF_INET6, false, 9100, 1340, 1340},
		{"IPv6 VRF 16, no block", 16, AF_INET6, false, -1, 1340, 1340},
		{"IPv6 VRF 5, block 1280: the route's", 5, AF_INET6, false, 1280, 1440, 1440},
		{"mapped VRF 16, block 1280", 16, AF_INET6, true, 1280, 1240, 1240},
		{"mapped VRF 16, no block", 16, AF_INET6, true, -1, 1360, 1360},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		set_vrf(r.vrfid);
		bool v6 = r.family == AF_INET6 && !r.mapped;
		struct socket *l = listener(r.family, 8080);
		if (r.block >= 0)
			give_block(l, (uint16_t)r.block);
		snet::TcpSeg syn;
		syn.sport = 40000;
		syn.dport = 8080;
		syn.flags = "S";
		syn.seq = PEER_ISN;
		syn.mss = 1460;
		syn.window = 65535;
		send(v6, syn);
		auto sa = one();
		snet::TcpSeg ack = syn;
		ack.flags = "A";
		ack.seq = PEER_ISN + 1;
		ack.ack = sa.tcp.seq + 1;
		ack.mss = 0;
		send(v6, ack);
		struct socket *c = accept(l);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(tcp_sk(c->sk)->mss_cache, r.mss);
		EXPECT_EQ(write(c, 3000), 3000);
		EXPECT_EQ(sizes(), cut(3000, r.data_mss));
		close(c);
		close(l);
	}
}

/* What a socket's queue holds keeps its receiving device in the transport
 * VRF only. */
TEST_F(TcpMssTest, QueuedSegmentsKeepTheirDeviceOnlyInTheTransportVrf)
{
	for (int vrfid : {16, 5})
		for (bool v6 : {false, true}) {
			SCOPED_TRACE(testing::Message() << vrfid << (v6 ? " IPv6" : " IPv4"));
			set_vrf(vrfid);
			struct socket *s = open_active(v6, -1, 1460);
			snet::TcpSeg d;
			d.sport = 80;
			d.dport = local_port;
			d.flags = "PA";
			d.seq = PEER_ISN + 1;
			d.ack = snd_seq;
			d.data = {1, 2, 3, 4};
			send(v6, d);
			auto ack = one();
			EXPECT_EQ(ack.tcp.ack, PEER_ISN + 5) << "the data is acknowledged";
			ASSERT_EQ(skb_queue_len(&s->sk->sk_receive_queue), 1u);
			struct sk_buff *skb = s->sk->sk_receive_queue.next;
			EXPECT_EQ(skb->dev, vrfid == 16 ? eth : nullptr);
			EXPECT_EQ(skb->len, 4u);
			close(s);
		}
}

/* The identifications of a transport-VRF socket's SYN-ACKs and segments
 * have bit 15 set; elsewhere a SYN-ACK with DF and no peer has 0 and a
 * connection counts up. */
TEST_F(TcpMssTest, IdentificationsOfSynAcksAndSegments)
{
	for (int vrfid : {16, 5}) {
		SCOPED_TRACE(vrfid);
		set_vrf(vrfid);
		struct socket *l = listener(AF_INET, 8080);
		snet::TcpSeg syn;
		syn.sport = 40000;
		syn.dport = 8080;
		syn.flags = "S";
		syn.seq = PEER_ISN;
		send(false, syn);
		auto sa = one();
		EXPECT_TRUE(sa.tcp.df);
		EXPECT_EQ(sa.tcp.ip_id, vrfid == 16 ? 0x8000 : 0);
		close(l);
		sent();

		struct socket *s = open_active(false, -1, 1460);
		EXPECT_EQ(write(s, 3000), 3000);
		std::vector<Sent> segs;
		sizes(&segs);
		ASSERT_EQ(segs.size(), 3u);
		for (size_t i = 0; i < segs.size(); i++) {
			EXPECT_TRUE(segs[i].tcp.df);
			if (vrfid == 16) {
				EXPECT_TRUE(segs[i].tcp.ip_id & 0x8000) << i;
			}
			if (i) {
				EXPECT_EQ((segs[i].tcp.ip_id - segs[i - 1].tcp.ip_id) & 0x7fff, 1) << "the socket's counter";
			}
		}
		close(s);
	}
}

/* The connection's own send path: unacknowledged data is sent again with
 * a doubling timeout, acknowledged data leaves the queue, a reset ends the
 * connection. */
TEST_F(TcpMssTest, RetransmissionQueueAndReset)
{
	struct socket *s = open_active(false, -1, 1460);
	EXPECT_EQ(write(s, 100), 100);
	auto first = one();
	sim::advance_jiffies(HZ - 1);
	EXPECT_TRUE(sent().empty());
	sim::advance_jiffies(1);
	auto again = one();
	EXPECT_EQ(again.tcp.seq, first.tcp.seq);
	EXPECT_EQ(again.tcp.data.size(), 100u);
	sim::advance_jiffies(2 * HZ);
	EXPECT_EQ(one().tcp.seq, first.tcp.seq) << "after twice the time";
	peer_ack(false, first.tcp.seq + 100);
	sim::advance_jiffies(10 * HZ);
	EXPECT_TRUE(sent().empty()) << "acknowledged data is not sent again";
	EXPECT_EQ(skb_queue_len(&s->sk->sk_write_queue), 0u);

	snet::TcpSeg rst;
	rst.sport = 80;
	rst.dport = local_port;
	rst.flags = "R";
	rst.seq = PEER_ISN + 1;
	send(false, rst);
	EXPECT_EQ(s->sk->sk_state, TCP_CLOSE);
	EXPECT_EQ(write(s, 10), -EPIPE);
	close(s);
}

} // namespace

namespace {

/* In the transport VRF a reset may leave from an address configured on no
 * interface (one the namespace delivers locally); elsewhere the output
 * route refuses such a source and no reset leaves. */
TEST_F(TcpMssTest, ResetsFromAnAddressConfiguredNowhere)
{
	for (int vrfid : {16, 5}) {
		SCOPED_TRACE(vrfid);
		set_vrf(vrfid);
		ASSERT_EQ(snet::add_local_delivery(n, "192.0.2.7"), 0);
		snet::TcpSeg syn;
		syn.sport = 40000;
		syn.dport = 9;
		syn.flags = "S";
		auto frame = snet::ipv4_frame(eth, "10.0.0.2", "192.0.2.7", 6, snet::tcp_build("10.0.0.2", "192.0.2.7", syn));
		ASSERT_EQ(snet::inject_frame(eth, frame), 0);
		auto s = sent();
		if (vrfid == 16) {
			ASSERT_EQ(s.size(), 1u);
			EXPECT_TRUE(s[0].tcp.flags & 0x04);
			EXPECT_EQ(s[0].tcp.saddr, "192.0.2.7");
		} else {
			EXPECT_TRUE(s.empty());
		}
	}
}

} // namespace

namespace {

/* An IPv6 socket connected to an IPv4-mapped address speaks IPv4, with the
 * same MSS rule. */
TEST_F(TcpMssTest, MappedActiveOpen)
{
	for (int vrfid : {16, 5}) {
		SCOPED_TRACE(vrfid);
		set_vrf(vrfid);
		struct socket *s = sock(n, AF_INET6, SOCK_STREAM);
		ASSERT_EQ(snet::connect(s, "::ffff:10.0.0.2", 80), -EINPROGRESS);
		auto syn = one();
		EXPECT_FALSE(syn.tcp.v6);
		EXPECT_EQ(syn.tcp.flags, 0x02);
		EXPECT_EQ(syn.tcp.mss, 1460);
		send(false, synack(syn, 1460));
		EXPECT_EQ(one().tcp.flags, 0x10);
		ASSERT_EQ(s->sk->sk_state, TCP_ESTABLISHED);
		EXPECT_EQ(tcp_sk(s->sk)->mss_cache, 1360u);
		EXPECT_EQ(write(s, 3000), 3000);
		EXPECT_EQ(sizes(), cut(3000, vrfid == 16 ? 1360 : 1460));
		close(s);
	}
}

} // namespace

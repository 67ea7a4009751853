// The TCP passive open as a peer and a process see it: SYN, SYN-ACK (and
// its retransmissions), third ACK, accept. The SYN's layer-3 tag and head
// bytes travel on the SYN-ACK and into the accepted socket's block.
#include <net/request_sock.h>
#include <net/tcp.h>

#include "tcp_peer.h"

namespace snet = sim::net;
using nettest::TcpPeerTest;

namespace {

const uint32_t PEER_ISN = 1000;

snet::TcpSeg seg(const char *flags, uint32_t seq, uint32_t ack, uint16_t mss = 0)
{
	snet::TcpSeg s;
	s.sport = 40000;
	s.dport = 8080;
	s.flags = flags;
	s.seq = seq;
	s.ack = ack;
	s.mss = mss;
	return s;
}

/* A received block with fields beside the tag and head bytes that must not
 * travel (its lookup key stays {0, 0}: the listener serves no instance). */
struct l3_pkt_ctx syn_block(uint32_t tag, uint8_t head_byte)
{
	struct l3_pkt_ctx c = {};
	c.l3_flags = L3_INFO_VALID;
	memset(c.l3_info.head, head_byte, sizeof(c.l3_info.head));
	c.l3_info.tag = tag;
	memset(c.l3_info.reserved1, 0x66, sizeof(c.l3_info.reserved1));
	memset(c.l3_info.reserved2, 0x55, sizeof(c.l3_info.reserved2));
	c.l3_info.n = 4;
	memset(c.l3_info.extra, 0x77, 4);
	return c;
}

/* A SYN-ACK's record: unset, or valid with only the tag and head bytes. */
void expect_synack_record(const struct l3_pkt_ctx &x, bool marked, uint32_t tag, uint8_t head_byte)
{
	struct l3_pkt_ctx want = {};
	if (marked) {
		want.l3_flags = L3_INFO_VALID;
		want.l3_info.tag = tag;
		memset(want.l3_info.head, head_byte, sizeof(want.l3_info.head));
	}
	EXPECT_EQ(memcmp(&x, &want, sizeof(want)), 0)
		<< "flags " << int(x.l3_flags) << " tag " << x.l3_info.tag << " head " << int(x.l3_info.head[0]);
}

class TcpOpenTest : public TcpPeerTest {};

TEST_F(TcpOpenTest, SynBlockTravelsOnTheSynAckItsRetransmissionAndIntoTheChild)
{
	struct Row {
		const char *what;
		int family;
		bool mapped;        /* an IPv4 peer of an IPv6 listener */
		bool syn_has_block;
		uint32_t tag;
		uint8_t head;
		bool listener_block;
	} rows[] = {
		{"IPv4, SYN without a block, listener never set", AF_INET, false, false, 0, 0, false},
		{"IPv4, SYN without a block, listener set", AF_INET, false, false, 0, 0, true},
		{"IPv4, tag 7", AF_INET, false, true, 7, 0, true},
		{"IPv4, head bytes, tag 0", AF_INET, false, true, 0, 0xa5, false},
		{"IPv4, a block of zero tag and head", AF_INET, false, true, 0, 0, true},
		{"IPv6, SYN without a block", AF_INET6, false, false, 0, 0, true},
		{"IPv6, tag 7", AF_INET6, false, true, 7, 0, false},
		{"IPv6, tag 7 and head bytes", AF_INET6, false, true, 7, 0x3c, true},
		{"mapped, tag 7", AF_INET6, true, true, 7, 0, true},
	};
	for (auto &r : rows) {
		SCOPED_TRACE(r.what);
		bool v6 = r.family == AF_INET6 && !r.mapped;
		struct socket *l = listener(r.family, 8080);
		/* the listener's own block: MTU 1300, reserved bytes, two extras */
		struct l3_pkt_info lb = {};
		memset(lb.head, 0x11, sizeof(lb.head));
		lb.tag = 0x22222222;
		memset(lb.reserved1, 0x33, sizeof(lb.reserved1));
		lb.mtu = 1300;
		memset(lb.reserved2, 0x44, sizeof(lb.reserved2));
		lb.n = 2;
		lb.extra[0] = 0xe1;
		lb.extra[1] = 0xe2;
		int level = r.family == AF_INET6 ? SOL_IPV6 : SOL_IP;
		int opt = r.family == AF_INET6 ? IPV6_L3_PKT_INFO : IP_L3_PKT_INFO;
		if (r.listener_block) {
			ASSERT_EQ(set_block(l, level, opt, lb, 26), 0);
		}

		auto b = syn_block(r.tag, r.head);
		send(v6, seg("S", PEER_ISN, 0, 1400), r.syn_has_block ? &b : nullptr);
		auto sa = one();
		EXPECT_EQ(sa.tcp.flags, 0x12) << "SYN-ACK";
		EXPECT_EQ(sa.tcp.ack, PEER_ISN + 1);
		EXPECT_EQ(sa.tcp.mss, v6 ? 1440 : 1460) << "the route's MSS";
		EXPECT_EQ(sa.tcp.sport, 8080);
		EXPECT_EQ(sa.tcp.daddr, peer(v6));
		bool marked = r.tag || r.head;
		expect_synack_record(sa.l3, marked, r.tag, r.head);
		EXPECT_EQ(snet::syn_queue_len(l), 1);

		/* a second later the same SYN-ACK again, marked the same way */
		sim::advance_jiffies(HZ);
		auto again = one();
		EXPECT_EQ(again.tcp.flags, 0x12);
		EXPECT_EQ(again.tcp.seq, sa.tcp.seq);
		expect_synack_record(again.l3, marked, r.tag, r.head);

		/* nothing to accept before the third ACK */
		struct socket *none = nullptr;
		EXPECT_EQ(snet::accept(l, &none), -EAGAIN);

		send(v6, seg("A", PEER_ISN + 1, sa.tcp.seq + 1));
		EXPECT_TRUE(sent().empty()) << "the third ACK is not answered";
		EXPECT_EQ(snet::syn_queue_len(l), 0);
		struct socket *c = accept(l);
		ASSERT_NE(c, nullptr);
		EXPECT_EQ(c->sk->sk_state, TCP_ESTABLISHED);
		EXPECT_TRUE(inet_sk(c->sk)->l3.l3_flags & L3_INFO_VALID) << "the acceptance alone sets the block";

		/* the child's block: the SYN's head bytes and tag, then the
		 * listener's bytes 12 to 23 and extra bytes */
		auto got = get_block(c, level, opt);
		std::vector<uint8_t> want(24 + (r.listener_block ? 2 : 0), 0);
		if (r.listener_block)
			memcpy(want.data(), &lb, want.size());
		memset(want.data(), r.head, 8);
		memcpy(want.data() + 8, &r.tag, 4);
		EXPECT_EQ(got, want);

		/* the child is found by the peer's next segments */
		auto data = seg("PA", PEER_ISN + 1, sa.tcp.seq + 1);
		data.data = {'h', 'i'};
		send(v6, data);
		EXPECT_EQ(skb_queue_len(&c->sk->sk_receive_queue), 1u);
		close(c);
		close(l);
		sent();
	}
}

TEST_F(TcpOpenTest, SynAckRetransmissionsDoubleUntilTheRequestIsDropped)
{
	for (bool v6 : {false, true}) {
		SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
		struct socket *l = listener(v6 ? AF_INET6 : AF_INET, 8080);
		auto b = syn_block(7, 0);
		send(v6, seg("S", PEER_ISN, 0), &b);
		auto first = one();
		/* SYN-ACKs again after 1, 2, 4, 8 and 16 seconds, each marked */
		for (unsigned wait : {1, 2, 4, 8, 16}) {
			sim::advance_jiffies(wait * HZ - 1);
			EXPECT_TRUE(sent().empty()) << "not before " << wait << " s";
			sim::advance_jiffies(1);
			auto s = one();
			EXPECT_EQ(s.tcp.seq, first.tcp.seq);
			EXPECT_EQ(s.tcp.flags, 0x12);
			expect_synack_record(s.l3, true, 7, 0);
		}
		EXPECT_EQ(snet::syn_queue_len(l), 1);
		/* after the fifth, the request is given up */
		sim::advance_jiffies(32 * HZ);
		EXPECT_TRUE(sent().empty());
		EXPECT_EQ(snet::syn_queue_len(l), 0);
		/* its late third ACK finds no request: the listener resets it */
		send(v6, seg("A", PEER_ISN + 1, first.tcp.seq + 1));
		auto rst = one();
		EXPECT_TRUE(rst.tcp.flags & 0x04);
		close(l);
	}
}

/* The half-open connection's other segments: a repeated SYN, an ACK of the
 * wrong sequence, a segment outside the window (answered by the request's
 * ACK, marked like every kernel reply), an RST. */
TEST_F(TcpOpenTest, HalfOpenConnectionAnswersItsOtherSegments)
{
	for (bool v6 : {false, true}) {
		SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
		struct socket *l = listener(v6 ? AF_INET6 : AF_INET, 8080);
		send(v6, seg("S", PEER_ISN, 0));
		auto sa = one();
		uint32_t isn = sa.tcp.seq;

		send(v6, seg("S", PEER_ISN, 0));
		auto again = one();
		EXPECT_EQ(again.tcp.flags, 0x12) << "a repeated SYN gets the SYN-ACK again";
		EXPECT_EQ(again.tcp.seq, isn);

		send(v6, seg("A", PEER_ISN + 1, isn + 77));
		auto rst = one();
		EXPECT_EQ(rst.tcp.flags & 0x04, 0x04) << "a wrong acknowledgement is reset";
		EXPECT_EQ(rst.tcp.seq, isn + 77);
		EXPECT_EQ(snet::syn_queue_len(l), 1) << "the request stays";

		auto b = syn_block(0x99, 0x42);
		auto far = seg("A", PEER_ISN + 1 + 200000, isn + 1);
		far.data = {1, 2, 3};
		send(v6, far, &b);
		auto ack = one();
		EXPECT_EQ(ack.tcp.flags, 0x10) << "the request's ACK";
		EXPECT_EQ(ack.tcp.seq, isn + 1);
		EXPECT_EQ(ack.tcp.ack, PEER_ISN + 1);
		struct l3_pkt_ctx want = {};
		want.l3_flags = L3_INFO_VALID;
		want.l3_info.tag = 0x99;
		memset(want.l3_info.head, 0x42, 8);
		EXPECT_EQ(memcmp(&ack.l3, &want, sizeof(want)), 0) << "marked with the segment's tag and head";
		send(v6, far);
		ack = one();
		want.l3_info.tag = 0;
		memset(want.l3_info.head, 0, 8);
		EXPECT_EQ(memcmp(&ack.l3, &want, sizeof(want)), 0) << "valid with zeros without a block";

		/* the right ACK still makes the connection */
		send(v6, seg("A", PEER_ISN + 1, isn + 1));
		struct socket *c = accept(l);
		ASSERT_NE(c, nullptr);
		close(c);

		/* an RST ends a request */
		auto s2 = seg("S", 5000, 0);
		s2.sport = 40001;
		send(v6, s2);
		EXPECT_EQ(one().tcp.flags, 0x12);
		auto r2 = seg("R", 5001, 0);
		r2.sport = 40001;
		send(v6, r2);
		EXPECT_TRUE(sent().empty());
		EXPECT_EQ(snet::syn_queue_len(l), 0);
		close(l);
	}
}

/* A listener closed with half-open connections and children nobody
 * accepted frees them all (the fixture's ledgers check it); accept on it
 * is refused. */
TEST_F(TcpOpenTest, ClosingAListenerDropsItsRequestsAndUnacceptedChildren)
{
	for (int family : {AF_INET, AF_INET6}) {
		bool v6 = family == AF_INET6;
		struct socket *l = listener(family, 8080);
		for (uint16_t p = 0; p < 3; p++) {
			auto s = seg("S", PEER_ISN, 0);
			s.sport = 40000 + p;
			send(v6, s);
			auto sa = one();
			if (p < 2) {
				auto a = seg("A", PEER_ISN + 1, sa.tcp.seq + 1);
				a.sport = s.sport;
				send(v6, a);
			}
		}
		EXPECT_EQ(snet::syn_queue_len(l), 1);
		struct socket *other = sock(n, family, SOCK_STREAM);
		struct socket *c = nullptr;
		EXPECT_EQ(snet::accept(other, &c), -EINVAL) << "not listening";
		close(other);
		close(l);
		/* the children went with it: their port is free again */
		struct socket *again = listener(family, 8080);
		close(again);
	}
}

/* Request records start with no layer-3 fields: one that no SYN filled in
 * hands nothing stale to a child. */
TEST_F(TcpOpenTest, RequestsStartWithZeroTagAndHead)
{
	for (const struct request_sock_ops *ops : {&tcp_request_sock_ops, &tcp6_request_sock_ops}) {
		struct request_sock *req = reqsk_alloc(ops);
		ASSERT_NE(req, nullptr);
		EXPECT_EQ(req->l3_tag, 0u);
		for (uint8_t b : req->l3_head)
			EXPECT_EQ(b, 0);
		reqsk_free(req);
	}
}

} // namespace

namespace {

/* Both ends local, over the loopback device: segments come straight back
 * into receive while the sender is still sending. */
TEST_F(TcpOpenTest, LocalConnectionOverLoopback)
{
	struct net_device *lo = snet::add_loopback(n);
	ASSERT_NE(lo, nullptr);
	devs.push_back(lo);
	for (bool v6 : {false, true}) {
		SCOPED_TRACE(v6 ? "IPv6" : "IPv4");
		struct socket *l = listener(v6 ? AF_INET6 : AF_INET, 8080);
		struct socket *c = sock(n, v6 ? AF_INET6 : AF_INET, SOCK_STREAM);
		/* to our own address: the route goes through "lo", and the open
		 * completes before connect returns */
		EXPECT_EQ(snet::connect(c, local(v6), 8080), 0);
		EXPECT_EQ(c->sk->sk_state, TCP_ESTABLISHED);
		EXPECT_EQ(snet::connect(c, local(v6), 8080), -EISCONN);
		struct socket *a = accept(l);
		ASSERT_NE(a, nullptr);
		EXPECT_EQ(write(c, 5000), 5000);
		/* the data waits on the accepted socket, acknowledged */
		size_t got = 0;
		for (struct sk_buff *skb = a->sk->sk_receive_queue.next;
		     skb != (struct sk_buff *)&a->sk->sk_receive_queue; skb = skb->next)
			got += skb->len;
		EXPECT_EQ(got, 5000u);
		EXPECT_EQ(skb_queue_len(&c->sk->sk_write_queue), 0u) << "all of it acknowledged";
		/* the process reads it, in parts */
		std::vector<uint8_t> all, part;
		long r;
		while ((r = read(a, 3000, &part)) > 0)
			all.insert(all.end(), part.begin(), part.end());
		EXPECT_EQ(r, -EAGAIN);
		ASSERT_EQ(all.size(), 5000u);
		for (size_t i = 0; i < all.size(); i++)
			if (all[i] != (uint8_t)i) {
				ADD_FAILURE() << "byte " << i;
				break;
			}
		close(c);
		close(a);
		close(l);
	}
}

} // namespace

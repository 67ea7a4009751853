// Socket selection by role and instance: the listener and UDP lookups with
// a received packet's key, the system's role in VRF 16, the packet-socket
// filter on VRF-16 devices and the port-in-use checks.
#include <linux/tcp.h>
#include <linux/ipv6.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <linux/netlink.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <linux/syspage.h>
#include <net/inet_sock.h>
#include <net/ipv6.h>
#include <net/tcp.h>
#include <net/udp.h>
#include <net/l3_pkt_info.h>

#include "sock_fixture.h"

#include <arpa/inet.h>
#include <cstring>
#include <memory>
#include <set>

namespace snet = sim::net;

namespace {

// The terminating null is left out, so bytes("x") is a one-byte payload.
std::vector<uint8_t> bytes(const char *s)
{
	return std::vector<uint8_t>(s, s + strlen(s));
}

// Fills in the key alone; l3_flags and the rest of the record are handed over as zeros. Key {0, 0}
// stands for a packet that names neither instance nor id.
struct l3_pkt_ctx key_ctx(uint8_t inst, uint8_t id)
{
	struct l3_pkt_ctx c;
	memset(&c, 0, sizeof(c));
	c.l3_info.key.inst = inst;
	c.l3_info.key.id = id;
	return c;
}

/* What an outside module sets on a socket. */
struct SockFields {
	// Bit i stands for instance i + 1: 1ull << 2 serves instance 3 and 1ull << 63 serves instance
	// 64. Zero leaves the socket open to packets of any instance.
	u64 mask;
	// Compared for equality with the key's id, so a socket with id 7 does not take a packet whose
	// key id is 0.
	u8 id;
	// Either a role number or SK_ROLE_ANY, possibly combined: any | 1 still receives when the
	// system's role is 2.
	u32 role_flags;
	// Matters for UDP alone, since server() turns port reuse on for every stream socket.
	bool reuseport = false;
};

// Gives each test its own system page by pointing the global syspage_kaddr at it, so a test can
// set the role or take the page away. Tests build a namespace with wired(), open sockets with
// server(), inject one packet with send() and ask receiver() which socket got it.
class SelectTest : public nettest::SockTest {
protected:
	void SetUp() override
	{
		SockTest::SetUp();
		saved_page = syspage_kaddr;
		// The parentheses value-initialise the page, so sock_role starts at 0 unless a test sets
		// it.
		page.reset(new struct syspage());
		syspage_kaddr = page.get();
	}
	void TearDown() override
	{
		// The global must stop pointing at the page before the fixture is destroyed, because the
		// unique_ptr frees the page then and a later test would read freed memory.
		syspage_kaddr = saved_page;
		SockTest::TearDown();
	}
	// Assigns the two addresses that send() uses as destinations; the device has to own them for
	// the injected packets to count as local.
	struct net_device *wired(struct net *n)
	{
		struct net_device *d = dev(n, "eth0");
		EXPECT_EQ(snet::add_ipv4(d, "10.0.0.1", 24, nullptr), 0);
		EXPECT_EQ(snet::add_ipv6(d, "fd00::1"), 0);
		return d;
	}
	// Returns a bound socket, and a listening one for SOCK_STREAM. An empty addr binds the
	// wildcard address. The checks inside are EXPECTs because gtest's ASSERT macros need a
	// function that returns void.
	struct socket *server(struct net *n, int family, int type, uint16_t port, const SockFields &f,
			      const char *addr = "")
	{
		struct socket *s = sock(n, family, type);
		// Mask, id and role are in place before bind and listen, so no lookup can find the socket
		// under its port with other values.
		inet_sk(s->sk)->l3.sk_inst_mask = f.mask;
		inet_sk(s->sk)->l3.sk_inst_id = f.id;
		s->sk->sk_role_flags = f.role_flags;
		/* Instances share the port: UDP sockets by address reuse, TCP
		 * listeners by port reuse. */
		s->sk->sk_reuse = 1;
		// UDP sockets of the table rows stay outside any reuseport group, so no flow hash takes
		// part in their selection; a UDP test that wants a group sets f.reuseport.
		s->sk->sk_reuseport = f.reuseport || type == SOCK_STREAM;
		/* the crowd of a port binds to addresses no interface has */
		EXPECT_EQ(snet::setsockopt(s, SOL_IP, IP_FREEBIND, nettest::uput(int(1)), 4), 0);
		EXPECT_EQ(snet::bind_addr(s, addr, port), 0);
		if (type == SOCK_STREAM) {
			EXPECT_EQ(snet::listen(s, 5), 0);
		}
		return s;
	}
	/* A UDP datagram or TCP SYN from the peer to port, with a key. */
	void send(struct net_device *d, int family, int type, uint16_t sport, uint16_t port, uint8_t inst,
		  uint8_t id)
	{
		// The source port is a parameter so that a test can vary the flow while the destination
		// stays the same.
		std::vector<uint8_t> frame;
		if (family == AF_INET)
			frame = snet::ipv4_frame(d, "10.0.0.2", "10.0.0.1", type == SOCK_STREAM ? 6 : 17,
						 type == SOCK_STREAM
							 ? snet::tcp_segment("10.0.0.2", "10.0.0.1", sport, port, "S")
							 : snet::udp_datagram("10.0.0.2", "10.0.0.1", sport, port, bytes("x")));
		else
			frame = snet::ipv6_frame(d, "fd00::2", "fd00::1", type == SOCK_STREAM ? 6 : 17,
						 type == SOCK_STREAM
							 ? snet::tcp6_segment("fd00::2", "fd00::1", sport, port, "S")
							 : snet::udp6_datagram("fd00::2", "fd00::1", sport, port, bytes("x")));
		// The key travels beside the frame in the layer-3 record; the frame's own bytes are the
		// same for every key.
		struct l3_pkt_ctx c = key_ctx(inst, id);
		snet::inject_frame_l3(d, frame, &c);
	}
	/* The index of the one socket whose queue got something since the last
	 * call (-1: none; -2: more than one), its queue emptied. */
	int receiver(const std::vector<struct socket *> &ss)
	{
		// Every socket is visited even after a hit: this drains all queues for the next call and
		// exposes double delivery. With hits on sockets 0 and 2, who goes from -1 to 0 and then to
		// -2, and a third hit leaves it at -2.
		int who = -1;
		for (size_t i = 0; i < ss.size(); i++) {
			struct sk_buff *skb;
			bool got = false;
			while ((skb = skb_dequeue(&ss[i]->sk->sk_receive_queue))) {
				kfree_skb(skb);
				got = true;
			}
			/* a listener's SYNs wait as half-open connections */
			if (ss[i]->sk->sk_type == SOCK_STREAM && snet::take_requests(ss[i]) > 0)
				got = true;
			if (got)
				who = who == -1 ? (int)i : -2;
		}
		return who;
	}
	struct syspage *saved_page = nullptr;
	std::unique_ptr<struct syspage> page;
};

/* The selection cases over UDP and TCP, IPv4 and IPv6. */
TEST_F(SelectTest, KeysIdsRolesAndVrfsChooseTheSocket)
{
	const u32 any = SK_ROLE_ANY;
	// The packet's instance selects mask bit inst - 1. In the first row instance 3 gives bit 2,
	// which socket 1 has, so it beats the unmasked socket 0. Instance 1 gives bit 0, which socket
	// 1 lacks, so it is rejected and socket 0 receives. Instance 70 has no bit in a 64-bit mask,
	// and there even a masked socket stays eligible.
	struct Row {
		const char *what;
		int vrfid;
		int role;       /* system page byte; -1: no system page */
		// Opened in this order; want is an index into this list.
		std::vector<SockFields> socks;
		uint8_t inst, id;
		int want;       /* index of the receiver; -1 none */
	} rows[] = {
		{"mask bit of the key wins", 5, 0, {{0, 0, any}, {1ull << 2, 0, any}}, 3, 0, 1},
		{"other instance: the masked socket is rejected", 5, 0, {{0, 0, any}, {1ull << 2, 0, any}}, 1, 0, 0},
		{"no instance: the masked socket is rejected", 5, 0, {{0, 0, any}, {1ull << 2, 0, any}}, 0, 0, 0},
		{"instance 64 is the mask's top bit", 5, 0, {{0, 0, any}, {1ull << 63, 0, any}}, 64, 0, 1},
		{"instance above 64 skips the mask term", 5, 0, {{1ull << 2, 0, any}}, 70, 0, 0},
		{"id 7 only for key id 7", 5, 0, {{0, 7, any}}, 0, 7, 0},
		{"id 7 never without a key", 5, 0, {{0, 7, any}}, 0, 0, -1},
		{"VRF 16 role 1: role 0 socket invisible", 16, 1, {{0, 0, 0}}, 0, 0, -1},
		{"VRF 16 role 1: any-role socket", 16, 1, {{0, 0, any}}, 0, 0, 0},
		{"VRF 16 role 1: role 1 socket", 16, 1, {{0, 0, 1}}, 0, 0, 0},
		{"VRF 16 role 2: only any-role", 16, 2, {{0, 0, 1}, {0, 0, 0}, {0, 0, any | 1}}, 0, 0, 2},
		{"VRF 16 without a system page: role 0", 16, -1, {{0, 0, 1}, {0, 0, 0}}, 0, 0, 1},
		{"other VRF ignores the role", 15, 1, {{0, 0, 0}}, 0, 0, 0},
		{"other VRF: mask and id still apply", 15, 1, {{1ull << 2, 0, 0}}, 1, 0, -1},
	};
	for (auto &r : rows) {
		// Each row has to give the same answer in four separate lookups: UDP and TCP, each over
		// IPv4 and IPv6.
		for (int family : {AF_INET, AF_INET6})
			for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
				SCOPED_TRACE(testing::Message() << r.what << (family == AF_INET ? " IPv4" : " IPv6")
								<< (type == SOCK_STREAM ? " TCP" : " UDP"));
				struct net *n = ns(r.vrfid);
				struct net_device *d = wired(n);
				// A null pointer is how the kernel side sees a missing page. The row that does
				// this expects the role 0 socket to win over the role 1 socket.
				syspage_kaddr = r.role < 0 ? nullptr : page.get();
				page->sock_role = r.role < 0 ? 0 : r.role;
				std::vector<struct socket *> ss;
				for (auto &f : r.socks)
					ss.push_back(server(n, family, type, 5000, f));
				send(d, family, type, 4000, 5000, r.inst, r.id);
				EXPECT_EQ(receiver(ss), r.want);
				for (struct socket *s : ss)
					close(s);
				snet::outcomes();
			}
	}
}

// Checks that the mask is weighed before a reuseport group's flow hash: a member with the packet's
// bit takes every flow, and a member whose mask excludes the packet gets no share.
TEST_F(SelectTest, ReuseportMemberWithTheMaskBitWinsAlone)
{
	for (int family : {AF_INET, AF_INET6})
		for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
			SCOPED_TRACE(testing::Message() << family << "/" << type);
			struct net *n = ns(5);
			struct net_device *d = wired(n);
			std::vector<struct socket *> ss;
			// Member 1 alone has a mask, bit 4, which is instance 5. The other two have none and
			// so remain eligible for that instance as well.
			for (int i = 0; i < 3; i++)
				ss.push_back(server(n, family, type, 5000, {i == 1 ? 1ull << 4 : 0, 0, SK_ROLE_ANY, true}));
			/* Several flows: the hash never spreads them over the group. */
			for (uint16_t sport = 4000; sport < 4008; sport++) {
				send(d, family, type, sport, 5000, 5, 0);
				EXPECT_EQ(receiver(ss), 1) << sport;
			}
			/* Without the instance, the masked member is out and the two
			 * others share. */
			std::set<int> seen;
			for (uint16_t sport = 4000; sport < 4032; sport++) {
				send(d, family, type, sport, 5000, 0, 0);
				int who = receiver(ss);
				EXPECT_TRUE(who == 0 || who == 2) << who;
				seen.insert(who);
			}
			// Together with the check in the loop this means exactly sockets 0 and 2. It relies on
			// 32 source ports being enough for the hash to hit both.
			EXPECT_EQ(seen.size(), 2u);
			for (struct socket *s : ss)
				close(s);
			snet::outcomes();
		}
}

/* A port slot of more than ten sockets is searched by address and port:
 * first the destination, then the wildcard. */
TEST_F(SelectTest, AddressHashScansOfACrowdedPort)
{
	for (int family : {AF_INET, AF_INET6}) {
		SCOPED_TRACE(family);
		bool v4 = family == AF_INET;
		struct net *n = ns(5);
		struct net_device *d = wired(n);
		std::vector<struct socket *> fill;
		// These ten sockets push the port past the threshold; with the three below it holds
		// thirteen. Their addresses differ from the packet's destination, so they cannot match,
		// and as they are not in ss a stray delivery to one would show up as -1.
		for (int i = 0; i < 10; i++) {
			std::string a = v4 ? "10.0.1." + std::to_string(10 + i) : "fd00::1:" + std::to_string(10 + i);
			fill.push_back(server(n, family, SOCK_DGRAM, 6000, {0, 0, SK_ROLE_ANY}, a.c_str()));
		}
		const char *local = v4 ? "10.0.0.1" : "fd00::1";
		struct socket *wild = server(n, family, SOCK_DGRAM, 6000, {0, 0, SK_ROLE_ANY});
		struct socket *masked = server(n, family, SOCK_DGRAM, 6000, {1ull << 2, 0, SK_ROLE_ANY}, local);
		struct socket *id9 = server(n, family, SOCK_DGRAM, 6000, {0, 9, SK_ROLE_ANY}, local);
		std::vector<struct socket *> ss = {wild, masked, id9};
		// Id 0 rules out id9, and instance 3 matches bit 2 of masked. The wildcard socket would
		// accept this packet too, but the destination address is scanned first.
		send(d, family, SOCK_DGRAM, 4000, 6000, 3, 0);
		EXPECT_EQ(receiver(ss), 1);
		// Now the roles swap: without an instance masked is rejected, and id 9 matches.
		send(d, family, SOCK_DGRAM, 4000, 6000, 0, 9);
		EXPECT_EQ(receiver(ss), 2);
		send(d, family, SOCK_DGRAM, 4000, 6000, 0, 0);
		EXPECT_EQ(receiver(ss), 0) << "nothing on the address takes it: the wildcard does";
		for (struct socket *s : fill)
			close(s);
		for (struct socket *s : ss)
			close(s);
	}
}

/* The IPv6 address-hash scan's early exit counts the added terms: a
 * socket with two upstream terms and the id does not end the scan before
 * a later socket that also carries the packet's mask bit. */
TEST_F(SelectTest, Ipv6EarlyExitLeavesRoomForTheMaskBit)
{
	struct net *n = ns(5);
	struct net_device *d = wired(n);
	for (int i = 0; i < 10; i++) {
		std::string a = "fd00::1:" + std::to_string(10 + i);
		server(n, AF_INET6, SOCK_DGRAM, 6000, {0, 0, SK_ROLE_ANY}, a.c_str());
	}
	/* Peer port and device set on both (as a connected, device-bound
	 * socket has them); the newest is scanned first. */
	struct socket *best = server(n, AF_INET6, SOCK_DGRAM, 6000, {1ull << 2, 0, SK_ROLE_ANY}, "fd00::1");
	// Must be created after best. In the opposite order best would be scanned first and win
	// whether or not the scan ended early, and the test would show nothing.
	struct socket *plain = server(n, AF_INET6, SOCK_DGRAM, 6000, {0, 0, SK_ROLE_ANY}, "fd00::1");
	for (struct socket *s : {best, plain}) {
		// Written straight into the sockets after bind, so both score the peer port and the device
		// without a real connect.
		inet_sk(s->sk)->inet_dport = htons(4000);
		s->sk->sk_bound_dev_if = d->ifindex;
	}
	send(d, AF_INET6, SOCK_DGRAM, 4000, 6000, 3, 0);
	EXPECT_EQ(receiver({best, plain}), 0);
	// Instance 1 is not in best's mask, so best is rejected although its other terms match. This
	// shows that plain was a valid candidate in the send before.
	send(d, AF_INET6, SOCK_DGRAM, 4000, 6000, 1, 0);
	EXPECT_EQ(receiver({best, plain}), 1);
}

/* Error paths: the UDP errors take the ICMP packet's key, TCP/IPv4's none. */
TEST_F(SelectTest, ErrorPathKeys)
{
	struct net *n = ns(5);
	struct net_device *d = wired(n);
	struct socket *u = server(n, AF_INET, SOCK_DGRAM, 5000, {0, 7, SK_ROLE_ANY});
	struct socket *t = server(n, AF_INET, SOCK_STREAM, 5001, {0, 7, SK_ROLE_ANY});
	// Builds a port-unreachable error (type 3, code 3) from the peer. The quoted packet is one
	// this host would have sent, so its source port is the local socket's port and the lookup runs
	// with the quoted addresses swapped.
	auto icmp_about = [&](int proto, uint16_t sport) {
		auto quoted = snet::ipv4_packet("10.0.0.1", "10.0.0.2", proto,
						proto == 17 ? snet::udp_datagram("10.0.0.1", "10.0.0.2", sport, 53, bytes("q"))
							    : snet::tcp_segment("10.0.0.1", "10.0.0.2", sport, 80, "S"));
		return snet::ipv4_frame(d, "10.0.0.2", "10.0.0.1", 1, snet::icmp_message(3, 3, 0, quoted));
	};
	// Counts ICMP errors that matched no socket. For the TCP listener it is the sign used here, as
	// sk_err is checked for the UDP socket alone. Tests compare it with a fresh baseline.
	auto inerrors = [&] { return (long)atomic_long_read(&n->mib.icmp[ICMP_MIB_INERRORS]); };

	struct l3_pkt_ctx k7 = key_ctx(0, 7), k0 = key_ctx(0, 0);
	long e0 = inerrors();
	snet::inject_frame_l3(d, icmp_about(17, 5000), &k0);
	EXPECT_EQ(u->sk->sk_err, 0);
	EXPECT_EQ(inerrors(), e0 + 1) << "no socket for the error";
	snet::inject_frame_l3(d, icmp_about(17, 5000), &k7);
	EXPECT_EQ(u->sk->sk_err, ECONNREFUSED);

	/* The TCP listener of id 7 is never found by the error path. */
	e0 = inerrors();
	// The packet does carry id 7, yet the error counts as unmatched: the TCP path looks up with an
	// empty key.
	snet::inject_frame_l3(d, icmp_about(6, 5001), &k7);
	EXPECT_EQ(inerrors(), e0 + 1);
	// With the id cleared the same packet finds the listener and the counter stays put, so the id
	// was what hid it before.
	inet_sk(t->sk)->l3.sk_inst_id = 0;
	snet::inject_frame_l3(d, icmp_about(6, 5001), &k7);
	EXPECT_EQ(inerrors(), e0 + 1);

	/* The exported UDP lookups pass no key. */
	struct sock *sk = udp4_lib_lookup(n, inet_addr("10.0.0.2"), htons(53), inet_addr("10.0.0.1"), htons(5000),
					  d->ifindex);
	EXPECT_EQ(sk, nullptr);
	// Id 0 matches the empty key, so the same call now finds the socket and returns it with a
	// reference that has to be dropped.
	inet_sk(u->sk)->l3.sk_inst_id = 0;
	sk = udp4_lib_lookup(n, inet_addr("10.0.0.2"), htons(53), inet_addr("10.0.0.1"), htons(5000), d->ifindex);
	EXPECT_EQ(sk, u->sk);
	if (sk)
		sock_put(sk);
	snet::outcomes();
}

TEST_F(SelectTest, PortInUseChecks)
{
	struct net *n = ns(5), *other = ns(6);
	// The port is given in host byte order, unlike the protocol passed to l2_check_lport_inuse().
	EXPECT_EQ(tcp_check_lport_inuse(n, 7000), 0);
	struct socket *t = sock(n, AF_INET, SOCK_STREAM);
	ASSERT_EQ(snet::bind_addr(t, "", 7000), 0);
	EXPECT_EQ(tcp_check_lport_inuse(n, 7000), 1) << "bound, not listening";
	EXPECT_EQ(tcp_check_lport_inuse(other, 7000), 0);
	close(t);
	EXPECT_EQ(tcp_check_lport_inuse(n, 7000), 0);
	// The check sees IPv6 sockets as well as IPv4 ones.
	struct socket *t6 = sock(n, AF_INET6, SOCK_STREAM);
	ASSERT_EQ(snet::bind_addr(t6, "", 7001), 0);
	ASSERT_EQ(snet::listen(t6, 1), 0);
	EXPECT_EQ(tcp_check_lport_inuse(n, 7001), 1);
	ASSERT_EQ(snet::add_timewait(n, AF_INET, "10.0.0.1", 7002, "10.0.0.2", 4000), 0);
	EXPECT_EQ(tcp_check_lport_inuse(n, 7002), 1) << "a TIME_WAIT entry holds its port";
	snet::clear_timewait();
	EXPECT_EQ(tcp_check_lport_inuse(n, 7002), 0);

	struct socket *plain = sock(n, AF_INET, SOCK_DGRAM);
	ASSERT_EQ(snet::bind_addr(plain, "", 8000), 0);
	struct socket *masked = sock(n, AF_INET6, SOCK_DGRAM);
	inet_sk(masked->sk)->l3.sk_inst_mask = 1ull << 2;
	inet_sk(masked->sk)->l3.sk_inst_id = 4;
	ASSERT_EQ(snet::bind_addr(masked, "", 8001), 0);
	// The socket on 8000 has mask 0 and id 0; the one on 8001 serves instance 3 with id 4, and
	// both parts must fit. Instance 70 shows a difference from packet delivery: there an instance
	// above 64 skips the mask, while here it finds the unmasked socket but not the masked one. A
	// null namespace finds nothing.
	struct {
		struct net *net;
		unsigned short port;
		u8 inst, id;
		int want;
	} udp[] = {
		{n, 8000, 0, 0, 1},  {n, 8000, 70, 0, 1}, {n, 8000, 0, 1, 0}, {other, 8000, 0, 0, 0},
		{nullptr, 8000, 0, 0, 0}, {n, 8001, 3, 4, 1}, {n, 8001, 2, 4, 0}, {n, 8001, 0, 4, 0},
		{n, 8001, 70, 4, 0}, {n, 8001, 3, 0, 0}, {n, 8002, 0, 0, 0},
	};
	for (auto &c : udp) {
		SCOPED_TRACE(testing::Message() << c.port << " " << (int)c.inst << "/" << (int)c.id);
		EXPECT_EQ(udp_check_lport_inuse(c.net, c.port, c.inst, c.id), c.want);
	}

	/* Raw IPv4: any namespace. Raw IPv6: only the newest socket counts, and
	 * only in VRF 16. */
	struct net *v16 = ns(16);
	EXPECT_EQ(raw_check_lport_inuse(nullptr, 89), 0);
	struct socket *r4 = sock(other, AF_INET, SOCK_RAW, 89);
	EXPECT_EQ(raw_check_lport_inuse(n, 89), 1);
	// 89 + 256 is 345, whose low 8 bits are 89 again.
	EXPECT_EQ(raw_check_lport_inuse(n, 89 + 256), 1) << "the protocol's low 8 bits";
	close(r4);
	EXPECT_EQ(raw_check_lport_inuse(n, 89), 0);
	EXPECT_EQ(raw6_check_lport_inuse(nullptr, 89), 0);
	// Stays open on purpose: the checks below put a newer socket in front of it and then remove
	// that one.
	sock(v16, AF_INET6, SOCK_RAW, 89);
	EXPECT_EQ(raw6_check_lport_inuse(nullptr, 89), 1);
	struct socket *newer = sock(other, AF_INET6, SOCK_RAW, 89);
	EXPECT_EQ(raw6_check_lport_inuse(nullptr, 89), 0) << "the chain's head is elsewhere";
	close(newer);
	EXPECT_EQ(raw6_check_lport_inuse(nullptr, 89), 1);
}

// The two functions take their arguments in opposite order: set_instance_id_prot_hook() wants id
// then instance, l2_check_lport_inuse() instance then id. Setting (5, 3) is therefore found by
// asking for (3, 5).
TEST_F(SelectTest, LinkLayerChecksAndInstanceIds)
{
	struct net *n = ns(5);
	struct net_device *d = dev(n, "eth0"), *d2 = dev(n, "eth1");
	struct socket *ip = sock(n, AF_PACKET, SOCK_RAW);
	ASSERT_EQ(snet::bind_packet(ip, d, ETH_P_IP), 0);
	struct socket *all = sock(n, AF_PACKET, SOCK_RAW);
	ASSERT_EQ(snet::bind_packet(all, d2, ETH_P_ALL), 0);
	struct socket *nodev = sock(n, AF_PACKET, SOCK_RAW);
	ASSERT_EQ(snet::bind_packet(nodev, nullptr, ETH_P_ARP), 0);

	// A packet socket starts with instance 0 and id 0, so (0, 0) finds its hook until other values
	// are set.
	EXPECT_EQ(l2_check_lport_inuse(d, htons(ETH_P_IP), 0, 0), 1);
	EXPECT_EQ(l2_check_lport_inuse(d, htons(ETH_P_ARP), 0, 0), 0);
	EXPECT_EQ(l2_check_lport_inuse(d2, htons(ETH_P_ALL), 0, 0), 0) << "(0, 0) skips the all-protocol list";
	EXPECT_EQ(l2_check_lport_inuse(nullptr, htons(ETH_P_ARP), 0, 0), 0) << "hooks without a device never match";

	EXPECT_EQ(set_instance_id_prot_hook(ip, 5, 3), 1);
	EXPECT_EQ(l2_check_lport_inuse(d, htons(ETH_P_IP), 3, 5), 1);
	EXPECT_EQ(l2_check_lport_inuse(d, htons(ETH_P_IP), 5, 3), 0) << "instance first here";
	// The pair is compared exactly: once the hook holds (3, 5), asking for (0, 0) no longer finds
	// it.
	EXPECT_EQ(l2_check_lport_inuse(d, htons(ETH_P_IP), 0, 0), 0);
	EXPECT_EQ(set_instance_id_prot_hook(all, 5, 3), 1);
	// No hook is bound to IPv6 on d2, so the match comes from the all-protocol socket. The same
	// query on d fails because that socket is bound to d2.
	EXPECT_EQ(l2_check_lport_inuse(d2, htons(ETH_P_IPV6), 3, 5), 1) << "then the all-protocol hooks of the device";
	EXPECT_EQ(l2_check_lport_inuse(d, htons(ETH_P_IPV6), 3, 5), 0);

	/* A fanout group's hook is not a socket's own. */
	struct socket *f = sock(n, AF_PACKET, SOCK_RAW);
	ASSERT_EQ(snet::bind_packet(f, d, ETH_P_IPV6), 0);
	// The option packs the fanout type into the upper 16 bits and the group number, here 1, into
	// the lower 16. Joining replaces the socket's own hook with the group's.
	ASSERT_EQ(snet::setsockopt(f, SOL_PACKET, PACKET_FANOUT, nettest::uput(int(PACKET_FANOUT_LB << 16 | 1)), 4), 0);
	EXPECT_EQ(l2_check_lport_inuse(d, htons(ETH_P_IPV6), 0, 0), 0);

	// The setter reports 1 on success and 0 for a null socket or one that is not a packet socket.
	EXPECT_EQ(set_instance_id_prot_hook(nullptr, 1, 1), 0);
	struct socket *udp = sock(n, AF_INET, SOCK_DGRAM);
	EXPECT_EQ(set_instance_id_prot_hook(udp, 1, 1), 0);
}

/* On a VRF-16 device a packet socket serving (3, 5) takes only packets of
 * key {3, 5}, through each of the four receive hooks; elsewhere all. */
TEST_F(SelectTest, PacketSocketFilterOnAllFourHooks)
{
	// VRF 15 is the control: with the same sockets and packets, each one must get through there.
	for (int vrf : {16, 15}) {
		SCOPED_TRACE(vrf);
		struct net *n = ns(vrf);
		struct net_device *d = dev(n, "eth0");
		struct socket *raw = sock(n, AF_PACKET, SOCK_RAW);
		ASSERT_EQ(snet::bind_packet(raw, d, 0x88b5), 0);
		// This old socket type takes its protocol at creation, in network byte order, and binds by
		// device name instead of index.
		struct socket *spkt = sock(n, AF_PACKET, SOCK_PACKET, htons(0x88b5));
		struct sockaddr name = {};
		name.sa_family = AF_PACKET;
		strcpy(name.sa_data, "eth0");
		ASSERT_EQ(kernel_bind(spkt, &name, sizeof(name)), 0);
		struct socket *ring = sock(n, AF_PACKET, SOCK_RAW);
		// The version has to be chosen before the ring exists; the kernel refuses to change it
		// afterwards.
		ASSERT_EQ(snet::setsockopt(ring, SOL_PACKET, PACKET_VERSION, nettest::uput(int(TPACKET_V2)), 4), 0);
		// One block of 8192 bytes holds four frames of 2048. Nothing here gives frames back to the
		// kernel, and VRF 15 delivers two packets in each of two cases, so the ring ends up
		// exactly full. A further case would need more frames.
		struct tpacket_req req = {8192, 1, 2048, 4};
		ASSERT_EQ(snet::setsockopt(ring, SOL_PACKET, PACKET_RX_RING, nettest::uput(req), sizeof(req)), 0);
		ASSERT_EQ(snet::bind_packet(ring, d, 0x88b5), 0);
		/* A fanout pair: round robin over (3, 5) and (0, 0). */
		struct socket *fa = sock(n, AF_PACKET, SOCK_RAW), *fb = sock(n, AF_PACKET, SOCK_RAW);
		for (struct socket *s : {fa, fb}) {
			ASSERT_EQ(snet::bind_packet(s, d, 0x88b5), 0);
			ASSERT_EQ(snet::setsockopt(s, SOL_PACKET, PACKET_FANOUT,
						   nettest::uput(int(PACKET_FANOUT_LB << 16 | 7)), 4), 0);
		}
		// fb is left out and keeps (0, 0), which sets no filter: it gets its share of packets
		// whatever their key, in VRF 16 too.
		for (struct socket *s : {raw, spkt, ring, fa})
			ASSERT_EQ(set_instance_id_prot_hook(s, 5, 3), 1);

		// 60 bytes, the shortest Ethernet frame without its checksum. The device's own address
		// comes first and bytes 12 and 13 hold the protocol the sockets are bound to.
		std::vector<uint8_t> frame(60, 0xab);
		memcpy(frame.data(), d->dev_addr, 6);
		frame[12] = 0x88;
		frame[13] = 0xb5;
		// Counts the frames the kernel has handed to user space, one header every 2048 bytes. The
		// count is cumulative because the status is never reset, so callers must compare it with
		// the previous value.
		auto ring_frames = [&] {
			auto r = snet::packet_ring(ring);
			int n_user = 0;
			for (size_t off = 0; off + sizeof(struct tpacket2_hdr) <= r.size(); off += 2048) {
				struct tpacket2_hdr h;
				memcpy(&h, &r[off], sizeof(h));
				if (h.tp_status & TP_STATUS_USER) {
					n_user++;
					EXPECT_EQ(h.tp_len, 60u);
				}
			}
			return n_user;
		};
		struct Case {
			uint8_t inst, id;
		};
		int ring_before = 0;
		for (Case c : {Case{3, 5}, Case{1, 1}}) {
			SCOPED_TRACE(testing::Message() << (int)c.inst << "/" << (int)c.id);
			// Outside VRF 16 both keys count as a match; inside it {1, 1} does not.
			bool match = vrf != 16 || (c.inst == 3 && c.id == 5);
			struct l3_pkt_ctx k = key_ctx(c.inst, c.id);
			/* Two packets: the group serves fa, then fb. */
			snet::inject_frame_l3(d, frame, &k);
			snet::inject_frame_l3(d, frame, &k);
			EXPECT_EQ(skb_queue_len(&raw->sk->sk_receive_queue), match ? 2u : 0u);
			EXPECT_EQ(skb_queue_len(&spkt->sk->sk_receive_queue), match ? 2u : 0u);
			int now = ring_frames();
			EXPECT_EQ(now - ring_before, match ? 2 : 0);
			ring_before = now;
			// The group picks a member before the filter runs. A packet that fa refuses is dropped
			// and not passed on to fb, whose count stays at 1.
			EXPECT_EQ(skb_queue_len(&fa->sk->sk_receive_queue), match ? 1u : 0u) << "the chosen member only";
			EXPECT_EQ(skb_queue_len(&fb->sk->sk_receive_queue), 1u);
			// Emptied so that the next case counts from zero; the ring is handled by difference
			// instead.
			for (struct socket *s : {raw, spkt, fa, fb})
				skb_queue_purge(&s->sk->sk_receive_queue);
		}
		for (struct socket *s : {raw, spkt, ring, fa, fb})
			close(s);
	}
}

} // namespace

namespace {

/* The single-socket diagnostics query of a listener with an instance id
 * finds it only when the request packet's key names the id. */
TEST_F(SelectTest, DiagnosticsQueryTakesTheRequestKey)
{
	struct net *n = ns(5);
	for (int family : {AF_INET, AF_INET6}) {
		SCOPED_TRACE(family);
		struct socket *l = server(n, family, SOCK_STREAM, 9000, {0, 7, SK_ROLE_ANY});
		struct socket *nl = sock(n, AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG);
		// The vector is zero-filled, so the peer address and port stay 0, as fits a listener.
		std::vector<uint8_t> msg(NLMSG_LENGTH(sizeof(struct inet_diag_req_v2)));
		struct nlmsghdr *h = (struct nlmsghdr *)msg.data();
		h->nlmsg_len = msg.size();
		h->nlmsg_type = SOCK_DIAG_BY_FAMILY;
		// Without the dump flag this asks for one socket by its addresses and ports, which runs
		// the listener lookup under test.
		h->nlmsg_flags = NLM_F_REQUEST;
		struct inet_diag_req_v2 *req = (struct inet_diag_req_v2 *)NLMSG_DATA(h);
		req->sdiag_family = family;
		req->sdiag_protocol = IPPROTO_TCP;
		req->idiag_states = ~0u;
		// The id is written from the socket's own side: source means the listener's local port and
		// address.
		req->id.idiag_sport = htons(9000);
		if (family == AF_INET)
			req->id.idiag_src[0] = inet_addr("10.0.0.1");
		else
			inet_pton(AF_INET6, "fd00::1", req->id.idiag_src);
		struct l3_pkt_ctx k0 = key_ctx(0, 0), k7 = key_ctx(0, 7);
		EXPECT_EQ(snet::netlink_send(nl, msg, &k0), -ENOENT);
		// A request without a record behaves like one with key {0, 0}: the listener of id 7 stays
		// hidden.
		EXPECT_EQ(snet::netlink_send(nl, msg), -ENOENT);
		EXPECT_EQ(skb_queue_len(&nl->sk->sk_receive_queue), 0u);
		ASSERT_EQ(snet::netlink_send(nl, msg, &k7), 0);
		struct sk_buff *rep = skb_dequeue(&nl->sk->sk_receive_queue);
		ASSERT_NE(rep, nullptr);
		struct inet_diag_msg r;
		ASSERT_GE(rep->len, sizeof(r));
		memcpy(&r, rep->data, sizeof(r));
		EXPECT_EQ(r.idiag_family, family);
		EXPECT_EQ(r.idiag_state, TCP_LISTEN);
		EXPECT_EQ(ntohs(r.id.idiag_sport), 9000);
		kfree_skb(rep);
		// Both families share one namespace and port 9000, so the IPv4 listener has to go before
		// the IPv6 round begins.
		close(l);
		close(nl);
	}
}

} // namespace

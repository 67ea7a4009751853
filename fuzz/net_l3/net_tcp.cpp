// The TCP doors of listeners: received segments of any flags, sequence and
// acknowledgement numbers, options (MSS, timestamps, garbage), data and
// layer-3 records, to IPv4, IPv6 and mapped listeners whose blocks may be
// set; the peer's answers to the SYN-ACKs it saw (so that connections
// complete); accept, the layer-3 options of accepted sockets, closes of
// children and listeners at any point, and time passing (SYN-ACK
// retransmissions, dropped requests). Connections of our own too: connect
// to the peer, the peer's SYN-ACK with any options, writes and reads of
// any size, ICMP and ICMPv6 errors quoting what was sent (path MTUs of
// any value), the socket owned by the process meanwhile; connections to
// our own listeners over the loopback device. VRF 0 and 16.
#include "fuzz_sim.h"
#include "l3_fuzz.h"

#include <sim/kernel.h>
#include <sim/net.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/user.h>

#include <linux/in.h>
#include <linux/socket.h>
#include <linux/jiffies.h>
#include <net/net_namespace.h>
#include <net/inet_sock.h>
#include <net/l3_pkt_info.h>
#include <net/sock.h>

#include <arpa/inet.h>
#include <cstring>
#include <string>
#include <vector>

namespace snet = sim::net;

namespace {

using l3fuzz::Net;
using l3fuzz::ubytes;

Net nets[2];

void init()
{
	const int vrf[2] = {0, 16};
	for (int i = 0; i < 2; i++)
		l3fuzz::make_net(nets[i], vrf[i], false);
}

struct State {
	const Net *n;
	std::vector<struct socket *> listeners, children, conns;
	/* the last segment a connection of ours sent: its quote for errors */
	std::vector<uint8_t> last_quote;
	bool last_v6 = false, have_syn = false, syn_v6 = false;
	uint16_t syn_port = 0;
	uint32_t syn_seq = 0;
	/* the last SYN-ACK seen: whom it answered and its sequence */
	bool have_synack = false, synack_v6 = false;
	uint16_t synack_port = 0, synack_peer_port = 0;
	uint32_t synack_seq = 0, synack_ack = 0;
};

void watch(State &st)
{
	for (auto &c : snet::captured(st.n->eth)) {
		snet::TcpSeen t = snet::tcp_seen(c);
		if (t.ok && t.dport == 80) {
			size_t hl = t.v6 ? 40 : 20;
			if (c.frame.size() >= 14 + hl + 8) {
				st.last_quote.assign(c.frame.begin() + 14, c.frame.begin() + 14 + hl + 8);
				st.last_v6 = t.v6;
			}
			if (t.flags == 0x02) {
				st.have_syn = true;
				st.syn_v6 = t.v6;
				st.syn_port = t.sport;
				st.syn_seq = t.seq;
			}
		}
		if (t.ok && (t.flags & 0x12) == 0x12) {
			st.have_synack = true;
			st.synack_v6 = t.v6;
			st.synack_port = t.sport;
			st.synack_peer_port = t.dport;
			st.synack_seq = t.seq;
			st.synack_ack = t.ack;
		}
	}
}

void inject(fuzz::Input &in, State &st, bool answer)
{
	static const char *flagsets[] = {"S", "A", "PA", "R", "RA", "F", "FA", "SA", "SF", ""};
	snet::TcpSeg s;
	bool v6;
	if (answer && st.have_synack) {
		v6 = st.synack_v6;
		s.sport = st.synack_peer_port;
		s.dport = st.synack_port;
		s.flags = in.pick(4) ? "A" : "PA";
		s.seq = st.synack_ack;
		s.ack = st.synack_seq + 1;
	} else {
		v6 = in.flag();
		s.sport = 40000 + in.pick(4);
		s.dport = in.pick(8) ? 8080 + in.pick(2) : in.u16();
		s.flags = flagsets[in.pick(sizeof(flagsets) / sizeof(flagsets[0]))];
		s.seq = in.pick(4) ? 1000 + in.pick(3) : in.u32();
		s.ack = in.flag() && st.have_synack ? st.synack_seq + in.pick(3) : in.u32();
	}
	s.window = in.flag() ? 8192 : in.u16();
	if (in.flag())
		s.mss = in.u16();
	if (in.flag()) {
		s.ts = true;
		s.tsval = in.u32();
		s.tsecr = in.u32();
	}
	s.data = in.bytes(64);
	std::vector<uint8_t> tcp = v6 ? snet::tcp6_build("fd00::2", "fd00::1", s) : snet::tcp_build("10.0.0.2", "10.0.0.1", s);
	/* now and then a raw options area or a cut header */
	if (in.pick(8) == 0 && tcp.size() > 13)
		tcp[12] = in.u8();
	std::vector<uint8_t> frame = v6 ? snet::ipv6_frame(st.n->eth, "fd00::2", "fd00::1", 6, tcp)
					: snet::ipv4_frame(st.n->eth, "10.0.0.2", "10.0.0.1", 6, tcp);
	if (in.flag()) {
		struct l3_pkt_ctx c;
		std::vector<uint8_t> raw = in.bytes(sizeof(c));
		raw.resize(sizeof(c));
		memcpy(&c, raw.data(), sizeof(c));
		/* mostly a key the listeners serve */
		if (in.pick(4))
			c.l3_info.key = {0, 0};
		snet::inject_frame_l3(st.n->eth, frame, &c);
	} else {
		snet::inject_frame(st.n->eth, frame);
	}
	watch(st);
}

/* The peer's side of our connections: a SYN-ACK, an ACK or data. */
void peer_answer(fuzz::Input &in, State &st)
{
	if (!st.have_syn)
		return;
	static const char *flagsets[] = {"SA", "SA", "A", "PA", "R", "FA", "S"};
	snet::TcpSeg s;
	s.sport = 80;
	s.dport = st.syn_port;
	s.flags = flagsets[in.pick(7)];
	s.seq = in.pick(4) ? 9000 + in.pick(2) : in.u32();
	s.ack = in.pick(4) ? st.syn_seq + 1 + in.pick(2) * in.u16() : in.u32();
	s.window = in.flag() ? 65535 : in.u16();
	if (in.flag())
		s.mss = in.u16();
	if (in.flag()) {
		s.ts = true;
		s.tsval = in.u32();
	}
	s.data = in.bytes(32);
	bool v6 = st.syn_v6;
	auto tcp = v6 ? snet::tcp6_build("fd00::2", "fd00::1", s) : snet::tcp_build("10.0.0.2", "10.0.0.1", s);
	snet::inject_frame(st.n->eth, v6 ? snet::ipv6_frame(st.n->eth, "fd00::2", "fd00::1", 6, tcp)
					 : snet::ipv4_frame(st.n->eth, "10.0.0.2", "10.0.0.1", 6, tcp));
	watch(st);
}

/* An ICMP(v6) error about the last segment: fragmentation needed or
 * packet too big (any MTU), or another type. */
void icmp_error(fuzz::Input &in, State &st)
{
	if (st.last_quote.empty())
		return;
	std::vector<uint8_t> q = st.last_quote;
	if (in.pick(4) == 0 && !q.empty())
		q[in.pick((unsigned)q.size())] ^= in.u8();
	uint32_t mtu = in.flag() ? 1000 + in.pick(600) : in.u32();
	if (st.last_v6)
		snet::inject_frame(st.n->eth, snet::ipv6_frame(st.n->eth, "fd00::fe", "fd00::1", 58,
							       snet::icmp6_message("fd00::fe", "fd00::1", in.pick(4) ? 2 : in.u8(),
										   0, mtu, q)));
	else
		snet::inject_frame(st.n->eth, snet::ipv4_frame(st.n->eth, "10.0.0.254", "10.0.0.1", 1,
							       snet::icmp_message(3, in.pick(4) ? 4 : in.pick(16), mtu & 0xffff, q)));
	watch(st);
}

void write_conn(fuzz::Input &in, struct socket *s)
{
	size_t len = in.flag() ? in.u16() % 12000 : in.u8();
	uint32_t buf = ubytes({}, len);
	uint32_t iov[2] = {buf, (uint32_t)len};
	uint32_t m[7] = {0, 0, ubytes(std::vector<uint8_t>((uint8_t *)iov, (uint8_t *)(iov + 2)), 8), 1, 0, 0, 0};
	snet::sendmsg(s, ubytes(std::vector<uint8_t>((uint8_t *)m, (uint8_t *)(m + 7)), sizeof(m)), MSG_DONTWAIT);
}

void read_conn(fuzz::Input &in, struct socket *s)
{
	uint32_t room = in.flag() ? in.u16() % 4000 : in.u8();
	uint32_t iov[2] = {ubytes({}, room), room};
	uint32_t m[7] = {0, 0, ubytes(std::vector<uint8_t>((uint8_t *)iov, (uint8_t *)(iov + 2)), 8), 1, 0, 0, 0};
	snet::recvmsg(s, ubytes(std::vector<uint8_t>((uint8_t *)m, (uint8_t *)(m + 7)), sizeof(m)), MSG_DONTWAIT);
}

void option(fuzz::Input &in, struct socket *s, bool v6)
{
	int level = v6 && in.flag() ? SOL_IPV6 : SOL_IP;
	static const int opts[] = {IP_L3_PKT_INFO, IP_L3_TAG, IP_PUSH_MTU, IP_INSTANCE_MASK};
	int opt = level == SOL_IPV6 ? IPV6_L3_PKT_INFO : opts[in.pick(4)];
	if (in.flag()) {
		std::vector<uint8_t> val = in.bytes(96);
		uint32_t optlen = in.pick(4) ? (uint32_t)val.size() : in.u8();
		snet::setsockopt(s, level, opt, ubytes(val, val.size() > optlen ? val.size() : optlen), optlen);
	} else {
		uint32_t room = in.u8();
		uint32_t ulen = ubytes(std::vector<uint8_t>((uint8_t *)&room, (uint8_t *)(&room + 1)), 4);
		snet::getsockopt(s, level, opt, ubytes({}, room), ulen);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::setup_once(init);
	fuzz::Input in(data, size);
	State st;
	st.n = &nets[in.pick(2)];
	fuzz::run_input(
		[&] {
			struct task_struct *p = fuzz::new_process(in.flag());
			{
				sim::ActAs as(p);
				unsigned count = 1 + in.pick(2);
				for (unsigned i = 0; i < count; i++) {
					struct socket *s = nullptr;
					int family = in.flag() ? AF_INET6 : AF_INET;
					if (snet::socket(st.n->net, family, SOCK_STREAM, 0, &s) || !s)
						continue;
					st.listeners.push_back(s);
					if (in.flag())
						option(in, s, family == AF_INET6);
					s->sk->sk_reuseport = in.flag();
					snet::bind_addr(s, "", 8080 + in.pick(2));
					snet::listen(s, in.pick(4));
				}
				for (int steps = 0; !in.empty() && steps < 24; steps++) {
					switch (in.pick(13)) {
					case 8: {
						/* a connection of ours to the peer's port 80 */
						if (st.conns.size() >= 2)
							break;
						struct socket *s = nullptr;
						bool v6 = in.flag();
						if (snet::socket(st.n->net, v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0, &s) || !s)
							break;
						st.conns.push_back(s);
						if (in.flag())
							option(in, s, v6);
						/* the peer (an IPv6 socket also by its mapped
						 * IPv4 address), or a listener of ours over "lo" */
						bool mapped = v6 && in.pick(3) == 0;
						if (in.pick(3))
							snet::connect(s, mapped ? "::ffff:10.0.0.2" : v6 ? "fd00::2" : "10.0.0.2", 80);
						else
							snet::connect(s, mapped ? "::ffff:10.0.0.1" : v6 ? "fd00::1" : "10.0.0.1",
								      8080 + in.pick(2));
						watch(st);
						break;
					}
					case 9:
						peer_answer(in, st);
						break;
					case 10:
						icmp_error(in, st);
						break;
					case 11:
						if (!st.conns.empty()) {
							struct socket *s = st.conns[in.pick(st.conns.size())];
							/* owned by the process while errors arrive */
							bool own = in.pick(4) == 0;
							if (own)
								lock_sock(s->sk);
							if (own || in.flag())
								icmp_error(in, st);
							if (own)
								release_sock(s->sk);
							write_conn(in, s);
							watch(st);
						}
						break;
					case 12: {
						auto &v = in.flag() || st.children.empty() ? st.conns : st.children;
						if (!v.empty())
							read_conn(in, v[in.pick(v.size())]);
						break;
					}
					case 0:
					case 1:
						inject(in, st, false);
						break;
					case 2:
					case 3:
						inject(in, st, true);
						break;
					case 4: {
						if (st.listeners.empty())
							break;
						struct socket *c = nullptr;
						if (!snet::accept(st.listeners[in.pick(st.listeners.size())], &c) && c)
							st.children.push_back(c);
						break;
					}
					case 5:
						if (!st.children.empty())
							option(in, st.children[in.pick(st.children.size())], in.flag());
						break;
					case 6: {
						/* a close: a child or a listener */
						auto &v = in.flag() || st.children.empty() ? st.listeners : st.children;
						if (v.empty())
							break;
						size_t i = in.pick(v.size());
						snet::close(v[i]);
						v.erase(v.begin() + (long)i);
						break;
					}
					default:
						sim::advance_jiffies(in.flag() ? in.u8() : (unsigned long)in.pick(40) * HZ);
						watch(st);
						break;
					}
				}
				for (auto *s : st.conns)
					snet::close(s);
				for (auto *s : st.children)
					snet::close(s);
				for (auto *s : st.listeners)
					snet::close(s);
				st.conns.clear();
				st.children.clear();
				st.listeners.clear();
			}
			fuzz::end_process(p);
		},
		[&] {
			sim::run_pending();
			for (auto &x : nets)
				snet::captured(x.eth);
		});
	return 0;
}

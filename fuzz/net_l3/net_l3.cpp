// The layer-3 doors of datagram sockets: socket options (the block, tag,
// instance mask and MTU options, the upstream switches beside them, any
// level and number) set and got with any length, sends with any control
// buffer (the block messages 104 and 100, IP_PKTINFO, IPV6_PKTINFO, hop
// limit and traffic class, lengths right or wrong, the buffer cut short)
// of any size to looped, on-link, mapped and broadcast destinations,
// receives with any control and data room, received datagrams carrying
// any layer-3 record, and binds to any address (local, configured nowhere,
// mapped, link-local, multicast) with the MTU-discovery, free-bind and
// transparent options and net.ipv4.ip_nonlocal_bind beside them. UDP and
// TCP over both families, raw sockets of both families (with and without
// their own header) and ping sockets, privileged or not, in VRF 0 or 16,
// where sends force their MTU and errors leave from any source.
#include "fuzz_sim.h"
#include "l3_fuzz.h"

#include <sim/kernel.h>
#include <sim/net.h>
#include <sim/process.h>
#include <sim/user.h>

#include <linux/in.h>
#include <linux/socket.h>
#include <net/net_namespace.h>
#include <net/inet_sock.h>
#include <net/l3_pkt_info.h>
#include <net/ping.h>
#include <net/ip.h>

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
	for (int i = 0; i < 2; i++) {
		l3fuzz::make_net(nets[i], vrf[i], true);
		if (snet::add_local_delivery(nets[i].net, "192.0.2.7"))
			fuzz::fail("devices not set up");
	}
	sysctl_ping_group_range[0] = 0;
	sysctl_ping_group_range[1] = 0x7fffffff;
}

const int ip_opts[] = {IP_L3_PKT_INFO, IP_L3_TAG, IP_INSTANCE_MASK, IP_PUSH_MTU, IP_PKTINFO,
		       IP_RECVORIGDSTADDR, IP_HDRINCL, IP_TOS, IP_TTL, IP_RECVTTL, IP_RECVTOS,
		       IP_MTU_DISCOVER, IP_FREEBIND, IP_TRANSPARENT};
const int ip6_opts[] = {IPV6_L3_PKT_INFO, IPV6_RECVPKTINFO, IPV6_RECVHOPLIMIT, IPV6_RECVTCLASS,
			IPV6_RECVORIGDSTADDR, IPV6_V6ONLY, IPV6_UNICAST_HOPS, IPV6_TCLASS, IPV6_MTU_DISCOVER};

/* A control buffer: a few messages in the board's layout, their lengths
 * right or taken from the input. */
std::vector<uint8_t> control(fuzz::Input &in)
{
	std::vector<uint8_t> buf;
	unsigned count = in.pick(4);
	for (unsigned i = 0; i < count; i++) {
		static const int levels[] = {SOL_IP, SOL_IPV6, SOL_SOCKET};
		static const int types[] = {IP_L3_PKT_INFO, IPV6_L3_PKT_INFO, IP_PKTINFO, IPV6_PKTINFO,
					    IPV6_HOPLIMIT, IPV6_TCLASS};
		int32_t level = in.flag() ? levels[in.pick(3)] : (int32_t)in.u32();
		int32_t type = in.flag() ? types[in.pick(6)] : (int32_t)in.u8();
		std::vector<uint8_t> data = in.bytes(120);
		uint32_t len = in.pick(4) ? 12 + (uint32_t)data.size() : in.u8();
		size_t at = buf.size();
		buf.resize(at + ((12 + data.size() + 3) & ~3u));
		memcpy(&buf[at], &len, 4);
		memcpy(&buf[at + 4], &level, 4);
		memcpy(&buf[at + 8], &type, 4);
		if (!data.empty())
			memcpy(&buf[at + 12], data.data(), data.size());
	}
	return buf;
}

void do_send(fuzz::Input &in, struct socket *s, int family)
{
	static const char *dst4[] = {"10.0.0.1", "10.0.0.2", "127.0.0.1", "255.255.255.255", "192.168.9.9"};
	static const char *dst6[] = {"fd00::1", "fd00::2", "::1", "::ffff:10.0.0.2", "::ffff:10.0.0.1", "2001:db8::1"};
	struct sockaddr_in sin = {};
	struct sockaddr_in6 sin6 = {};
	uint16_t port = htons(7000 + in.pick(3));
	bool v6 = family == AF_INET6;
	sin.sin_family = AF_INET;
	sin.sin_port = port;
	inet_pton(AF_INET, dst4[in.pick(5)], &sin.sin_addr);
	sin6.sin6_family = AF_INET6;
	sin6.sin6_port = port;
	inet_pton(AF_INET6, dst6[in.pick(6)], &sin6.sin6_addr);

	size_t len = in.flag() ? in.u16() % 9000 : in.u8();
	std::vector<uint8_t> data = in.bytes(64);
	data.resize(len);
	if (len >= 1 && in.flag())
		data[0] = 8; /* an echo request for ping sockets */
	std::vector<uint8_t> ctl = control(in);
	uint32_t ctl_len = in.pick(4) ? (uint32_t)ctl.size() : in.u8();

	uint32_t name = v6 ? ubytes(std::vector<uint8_t>((uint8_t *)&sin6, (uint8_t *)(&sin6 + 1)), sizeof(sin6))
			   : ubytes(std::vector<uint8_t>((uint8_t *)&sin, (uint8_t *)(&sin + 1)), sizeof(sin));
	uint32_t namelen = in.pick(8) ? (v6 ? sizeof(sin6) : sizeof(sin)) : in.u8();
	uint32_t ubuf = ubytes(data, len);
	uint32_t iov[2] = {ubuf, (uint32_t)len};
	uint32_t uiov = ubytes(std::vector<uint8_t>((uint8_t *)iov, (uint8_t *)(iov + 2)), sizeof(iov));
	uint32_t uctl = ubytes(ctl, ctl.size() > ctl_len ? ctl.size() : ctl_len);
	uint32_t m[7] = {in.pick(8) ? name : 0, namelen, uiov, 1, uctl, ctl_len, 0};
	uint32_t um = ubytes(std::vector<uint8_t>((uint8_t *)m, (uint8_t *)(m + 7)), sizeof(m));
	snet::sendmsg(s, um, in.flag() ? MSG_DONTWAIT : 0);
}

/* A bind to an address of the list or of the input, with any length and
 * family field, through the socket's own bind; now and then the
 * administrator's non-local setting flips first. */
void do_bind(fuzz::Input &in, struct socket *s, int family)
{
	static const char *addr4[] = {"10.0.0.1", "192.0.2.7", "10.0.0.255", "224.0.0.9", "127.0.0.5", "0.0.0.0",
				      "255.255.255.255"};
	static const char *addr6[] = {"fd00::1", "fd00::99", "::ffff:10.0.0.1", "::ffff:192.0.2.7", "fe80::1",
				      "ff02::1", "ff05::1", "::", "::1"};
	uint8_t buf[28] = {};
	int len;
	if (in.pick(8) == 0)
		sysctl_ip_nonlocal_bind = in.flag();
	if (family == AF_INET6) {
		struct sockaddr_in6 sin6 = {};
		sin6.sin6_family = in.pick(8) ? AF_INET6 : in.u16();
		sin6.sin6_port = htons(in.flag() ? 7000 + in.pick(3) : in.u16());
		if (in.pick(4))
			inet_pton(AF_INET6, addr6[in.pick(9)], &sin6.sin6_addr);
		else
			for (auto &b : sin6.sin6_addr.s6_addr)
				b = in.u8();
		sin6.sin6_scope_id = in.flag() ? in.pick(4) : 0;
		memcpy(buf, &sin6, sizeof(sin6));
		len = in.pick(8) ? sizeof(sin6) : in.pick(29);
	} else {
		struct sockaddr_in sin = {};
		sin.sin_family = in.pick(8) ? AF_INET : in.u16();
		sin.sin_port = htons(in.flag() ? 7000 + in.pick(3) : in.u16());
		if (in.pick(4))
			inet_pton(AF_INET, addr4[in.pick(7)], &sin.sin_addr);
		else
			sin.sin_addr.s_addr = in.u32();
		memcpy(buf, &sin, sizeof(sin));
		len = in.pick(8) ? sizeof(sin) : in.pick(17);
	}
	s->ops->bind(s, (struct sockaddr *)buf, len);
}

void do_recv(fuzz::Input &in, struct socket *s)
{
	uint32_t data_room = in.flag() ? in.u16() % 9100 : in.u8();
	uint32_t ctl_room = in.flag() ? in.u16() % 600 : in.u8();
	uint32_t iov[2] = {ubytes({}, data_room), data_room};
	uint32_t name = ubytes({}, 28);
	uint32_t m[7] = {in.flag() ? name : 0, in.u8(), ubytes(std::vector<uint8_t>((uint8_t *)iov, (uint8_t *)(iov + 2)), 8), 1,
			 ctl_room ? ubytes({}, ctl_room) : 0, ctl_room, 0};
	uint32_t um = ubytes(std::vector<uint8_t>((uint8_t *)m, (uint8_t *)(m + 7)), sizeof(m));
	unsigned flags = MSG_DONTWAIT | (in.flag() ? MSG_TRUNC : 0);
	snet::recvmsg(s, um, flags);
}

void do_option(fuzz::Input &in, struct socket *s, int family)
{
	static const int levels[] = {SOL_IP, SOL_IPV6, SOL_SOCKET, SOL_UDP};
	int level = in.pick(8) ? (family == AF_INET6 && in.flag() ? SOL_IPV6 : levels[in.pick(4)]) : (int)in.u32();
	int opt;
	if (level == SOL_IPV6 && in.pick(4))
		opt = ip6_opts[in.pick(sizeof(ip6_opts) / sizeof(ip6_opts[0]))];
	else if (in.pick(4))
		opt = ip_opts[in.pick(sizeof(ip_opts) / sizeof(ip_opts[0]))];
	else
		opt = in.u8();
	if (in.flag()) {
		std::vector<uint8_t> val = in.bytes(120);
		uint32_t optlen = in.pick(4) ? (uint32_t)val.size() : in.u16();
		uint32_t a = ubytes(val, val.size() > optlen ? val.size() : (optlen > 4096 ? 4096 : optlen));
		snet::setsockopt(s, level, opt, a, optlen);
	} else {
		uint32_t room = in.u8();
		uint32_t a = ubytes({}, room);
		uint32_t ulen = ubytes(std::vector<uint8_t>((uint8_t *)&room, (uint8_t *)(&room + 1)), 4);
		snet::getsockopt(s, level, opt, a, in.pick(8) ? ulen : 0);
	}
}

void do_inject(fuzz::Input &in, const Net &n)
{
	struct l3_pkt_ctx c;
	std::vector<uint8_t> raw = in.bytes(sizeof(c));
	raw.resize(sizeof(c));
	memcpy(&c, raw.data(), sizeof(c));
	std::vector<uint8_t> body = in.bytes(64);
	uint16_t dport = 7000 + in.pick(3);
	std::vector<uint8_t> frame;
	switch (in.pick(7)) {
	case 4:
		/* to an address no interface has: delivered locally */
		frame = snet::ipv4_frame(n.eth, "10.0.0.2", "192.0.2.7", 17,
					 snet::udp_datagram("10.0.0.2", "192.0.2.7", 4000, dport, body));
		break;
	case 5:
		/* no route: an ICMPv6 error, from any source in VRF 16 */
		frame = snet::ipv6_frame(n.eth, in.flag() ? "fd00::2" : "ff02::1", in.flag() ? "2001:db8::5" : "fd00::9",
					 in.flag() ? 58 : 59, body);
		break;
	case 6:
		frame = snet::ipv6_frame(n.eth, "fd00::2", "fd00::1", 58,
					 snet::icmp6_message("fd00::2", "fd00::1", in.u8(), in.u8(), in.u32(), body));
		break;
	case 0:
		frame = snet::ipv6_frame(n.eth, "fd00::2", "fd00::1", 17, snet::udp6_datagram("fd00::2", "fd00::1", 4000, dport, body));
		break;
	case 1:
		frame = snet::ipv4_frame(n.eth, "10.0.0.2", "10.0.0.1", 253, body);
		break;
	case 2:
		frame = snet::ipv4_frame(n.eth, "10.0.0.2", "10.0.0.1", 1,
					 snet::icmp_message(0, 0, in.u32(), body));
		break;
	default:
		frame = snet::ipv4_frame(n.eth, "10.0.0.2", "10.0.0.1", 17,
					 snet::udp_datagram("10.0.0.2", "10.0.0.1", 4000, dport, body));
		break;
	}
	if (in.flag())
		snet::inject_frame_l3(n.eth, frame, &c);
	else
		snet::inject_frame(n.eth, frame);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::setup_once(init);
	fuzz::Input in(data, size);
	bool privileged = in.pick(4) != 0;
	const Net &n = nets[in.pick(2)];
	std::vector<struct socket *> socks;
	fuzz::run_input(
		[&] {
			struct task_struct *p = fuzz::new_process(privileged);
			{
				sim::ActAs as(p);
				struct Kind {
					int family, type, proto;
				} kinds[] = {{AF_INET, SOCK_DGRAM, 0}, {AF_INET6, SOCK_DGRAM, 0}, {AF_INET, SOCK_RAW, 253},
					     {AF_INET, SOCK_DGRAM, IPPROTO_ICMP}, {AF_INET, SOCK_RAW, IPPROTO_ICMP},
					     {AF_INET6, SOCK_RAW, 253}, {AF_INET6, SOCK_RAW, 58}, {AF_INET6, SOCK_RAW, 255},
					     {AF_INET, SOCK_STREAM, 0}, {AF_INET6, SOCK_STREAM, 0}};
				std::vector<int> fams;
				unsigned count = 1 + in.pick(3);
				for (unsigned i = 0; i < count; i++) {
					const Kind &k = kinds[in.pick(10)];
					struct socket *s = nullptr;
					if (snet::socket(n.net, k.family, k.type, k.proto, &s) || !s)
						continue;
					socks.push_back(s);
					fams.push_back(k.family);
					if (k.type != SOCK_RAW && k.proto == 0 && in.flag())
						snet::bind_addr(s, "", 7000 + i);
				}
				for (int steps = 0; !in.empty() && !socks.empty() && steps < 12; steps++) {
					size_t which = in.pick(socks.size());
					switch (in.pick(5)) {
					case 4:
						do_bind(in, socks[which], fams[which]);
						break;
					case 0:
						do_option(in, socks[which], fams[which]);
						break;
					case 1:
						do_send(in, socks[which], fams[which]);
						break;
					case 2:
						do_recv(in, socks[which]);
						break;
					default:
						do_inject(in, n);
						break;
					}
				}
				for (auto *s : socks)
					snet::close(s);
				socks.clear();
			}
			fuzz::end_process(p);
		},
		[&] {
			sysctl_ip_nonlocal_bind = 0;
			for (auto &x : nets) {
				snet::captured(x.eth);
				snet::captured(x.lo);
			}
		});
	return 0;
}

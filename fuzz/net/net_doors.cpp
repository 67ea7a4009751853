// The network doors of the image: the private interface ioctls
// (0x8939-0x893f) and the IPv4 address flush (0x892a) with any ifreq (the
// name of a device, of an alias, of none; the rest of the request from the
// input; the request mapped, cut by a hole or in one), SO_VRFID set and get
// with any length, and malformed IPv4, IPv6, ARP, LLC/SNAP, TCP, UDP, ICMP
// and ICMPv6 frames (well-formed ones with bytes changed, cut or grown)
// handed to the receive path, paged or not, on devices of the default VRF
// and of the discovery VRF, with a diverter registered that takes what the
// input says.
//
// Reset: sockets closed, the devices' private settings and multicast uses
// put back (a flushed address before the next input), neighbours and
// TIME_WAIT entries forgotten, the stack's outcome and capture logs
// emptied; then no packet may be live.
#include "board.h"
#include "fuzz_sim.h"

#include <sim/kernel.h>
#include <sim/net.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/user.h>

#include <linux/cred.h>
#include <linux/in.h>
#include <linux/netdevice.h>
#include <linux/skbuff.h>
#include <linux/socket.h>
#include <linux/sockios.h>
#include <linux/sysctl.h>
#include <net/ip_dualstack.h>
#include <net/net_namespace.h>
#include <net/trelb_disc.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace sn = sim::net;
using Bytes = std::vector<uint8_t>;

namespace {

struct Dev {
	struct net *net;
	struct net_device *dev;
	const char *name;
	const char *addr4, *peer4, *addr6, *peer6;
};
Dev devs[2];
struct net *disc_net;
/* every device the ioctls can name: the two and their namespaces' lo */
std::vector<struct net_device *> all_devs;

int drv_ioctl(struct net_device *, struct ifreq *, int) { return 0; }
const struct net_device_ops drv_ops = { .ndo_do_ioctl = drv_ioctl };

/* The fuzz diverter takes the protocols of this mask (bit 0: whole
 * packets, 1 TCP, 2 UDP, 3 ICMP, 4 ICMPv6), set per input. */
unsigned take_mask;
int fuzz_divert(int protocol, struct sk_buff *)
{
	switch (protocol) {
	case DS_PROTO_PACKET:
		return take_mask & 1 ? 0 : -1;
	case DS_PROTO_TCP:
		return take_mask & 2 ? 0 : -1;
	case DS_PROTO_UDP:
		return take_mask & 4 ? 0 : -1;
	case DS_PROTO_ICMP:
		return take_mask & 8 ? 0 : -1;
	default:
		return take_mask & 16 ? 0 : -1;
	}
}
struct diverter fuzz_diverter = { fuzz_divert, nullptr };

int write_sysctl(struct net *net, const char *path, const char *name, const std::string &text)
{
	struct ctl_table *t = sn::ns_sysctl(net, path, name);
	if (!t)
		return -ENOENT;
	uint32_t buf = sim::user_map(4096);
	sim::user_write(buf, text.c_str(), text.size() + 1);
	size_t len = text.size();
	loff_t pos = 0;
	int r = t->proc_handler(t, 1, (void __user *)(unsigned long)buf, &len, &pos);
	sim::user_unmap(buf, 4096);
	return r;
}

void add_addresses(const Dev &d)
{
	sn::add_ipv4(d.dev, d.addr4, 24, d.name);
}

void init()
{
	fuzz::boot_board();
	disc_net = sn::create_ns();
	if (!disc_net || write_sysctl(disc_net, "net/core", "vrfid", "2") != 0)
		fuzz::fail("no namespace of the discovery VRF");
	devs[0] = { &init_net, nullptr, "fz0", "10.77.0.1", "10.77.0.2", "fd77::1", "fd77::2" };
	devs[1] = { disc_net, nullptr, "fz1", "10.78.0.1", "10.78.0.2", "fd78::1", "fd78::2" };
	for (Dev &d : devs) {
		d.dev = sn::add_device(d.net, d.name, &drv_ops);
		if (!d.dev)
			fuzz::fail("no device");
		add_addresses(d);
		sn::add_ipv6(d.dev, d.addr6);
		all_devs.push_back(d.dev);
		all_devs.push_back(sn::add_loopback(d.net));
		sn::set_default_route(d.net, d.dev);
	}
	if (register_dualstack_diverter(&fuzz_diverter) != 0)
		fuzz::fail("the fuzz diverter did not register");
	sim::run_pending();
	sn::outcomes();
	for (Dev &d : devs)
		sn::captured(d.dev);
}

/* The process's privileges for the next call. */
void become(unsigned which)
{
	struct cred *c = prepare_creds();
	if (!c)
		return;
	c->cap_effective = CAP_EMPTY_SET;
	if (which == 0)
		c->cap_effective = CAP_FULL_SET;
	else if (which == 1)
		cap_raise(c->cap_effective, CAP_NET_ADMIN);
	else if (which == 2)
		cap_raise(c->cap_effective, CAP_SYS_ADMIN);
	c->cap_permitted = c->cap_effective;
	commit_creds(c);
}

struct Env {
	uint32_t buf = 0;       /* 8192 bytes, then a hole */
	static constexpr size_t kBuf = 8192;
	std::vector<struct socket *> socks;

	uint32_t place(fuzz::Input &in, const void *data, size_t len)
	{
		switch (in.pick(8)) {
		case 0: /* cut by the hole after the buffer */
		{
			size_t cut = 1 + in.pick((unsigned)(len ? len : 1));
			uint32_t at = buf + (uint32_t)(kBuf - cut);
			sim::user_write(at, data, cut);
			return at;
		}
		case 1: /* in a hole */
			return in.pick(2) ? 0 : buf + kBuf + 4096 * in.pick(4);
		default:
			sim::user_write(buf, data, len);
			return buf;
		}
	}

	struct socket *sock(fuzz::Input &in)
	{
		if (socks.empty() || in.pick(4) == 0) {
			static const int fam[] = { AF_INET, AF_INET6, AF_PACKET, AF_INET };
			static const int type[] = { SOCK_DGRAM, SOCK_STREAM, SOCK_RAW, SOCK_DGRAM };
			unsigned f = in.pick(4), t = in.pick(4);
			struct socket *s = nullptr;
			struct net *net = in.flag() ? &init_net : disc_net;
			if (sn::socket(net, fam[f], type[t], fam[f] == AF_PACKET ? 0 : (t == 2 ? IPPROTO_ICMP : 0), &s) == 0 && s)
				socks.push_back(s);
			if (socks.empty())
				return nullptr;
		}
		return socks[in.pick((unsigned)socks.size())];
	}

	void ifioctl(fuzz::Input &in)
	{
		static const unsigned cmds[] = { 0x8939, 0x893a, 0x893b, 0x893c, 0x893d, 0x893e, 0x893f, 0x892a };
		unsigned cmd = cmds[in.pick(8)];
		struct ifreq ifr;
		memset(&ifr, 0, sizeof(ifr));
		auto raw = in.bytes(sizeof(ifr));
		std::copy(raw.begin(), raw.end(), (uint8_t *)&ifr);
		static const char *const names[] = { "fz0", "fz1", "fz0:1", "fz1:7", "lo", "nosuch0", "fz0:" };
		if (in.pick(4))
			strncpy(ifr.ifr_name, names[in.pick(7)], IFNAMSIZ);
		if (cmd == 0x893e && in.flag()) {
			/* the statistics record goes to a user pointer */
			uint32_t p = in.pick(4) ? buf + 4096 : (in.flag() ? buf + kBuf - in.pick(256) : in.u32());
			ifr.ifr_data = (char *)(unsigned long)p;
		}
		become(in.pick(4));
		struct socket *s = sock(in);
		if (s)
			sn::ioctl(s, cmd, place(in, &ifr, sizeof(ifr)));
		become(0);
	}

	void vrfid(fuzz::Input &in)
	{
		struct socket *s = sock(in);
		if (!s)
			return;
		become(in.pick(4));
		if (in.flag()) {
			int32_t v = in.pick(4) ? (int32_t)in.pick(8) : (int32_t)in.u32();
			uint8_t b[16];
			memset(b, 0, sizeof(b));
			memcpy(b, &v, sizeof(v));
			unsigned len = in.pick(4) ? sizeof(int) : in.pick(4) ? in.pick(16) : in.u32();
			sn::setsockopt(s, SOL_SOCKET, SO_VRFID, place(in, b, sizeof(b)), len);
		} else {
			uint32_t len = in.pick(4) ? sizeof(int) : in.pick(4) ? in.pick(16) : in.u32();
			sim::user_write(buf + 64, &len, sizeof(len));
			uint32_t lenp = in.pick(8) ? buf + 64 : (in.flag() ? 0 : buf + kBuf - in.pick(4));
			uint32_t val = in.pick(8) ? buf + 128 : (in.flag() ? 0 : buf + kBuf - in.pick(4));
			sn::getsockopt(s, SOL_SOCKET, SO_VRFID, val, lenp);
		}
		become(0);
	}
};

Bytes payload(fuzz::Input &in)
{
	return in.bytes(300);
}

void frame(fuzz::Input &in)
{
	Dev &d = devs[in.pick(2)];
	const char *src = in.pick(4) ? d.peer4 : "10.99.0.9";
	const char *dst = in.pick(8) ? d.addr4 : (in.flag() ? "255.255.255.255" : "224.0.0.1");
	const char *src6 = in.pick(4) ? d.peer6 : "fe80::99";
	const char *dst6 = in.pick(8) ? d.addr6 : "ff02::1";
	uint16_t sport = in.u16(), dport = in.pick(2) ? in.u16() : (uint16_t)(in.pick(4) + 50);
	static const char *const tcpflags[] = { "S", "A", "R", "SA", "F", "FA", "" };
	Bytes f;
	switch (in.pick(11)) {
	case 0:
		f = sn::ipv4_frame(d.dev, src, dst, in.u8(), payload(in));
		break;
	case 1:
		f = sn::ipv4_frame(d.dev, src, dst, 6,
				   sn::tcp_segment(src, dst, sport, dport, tcpflags[in.pick(7)], payload(in)));
		break;
	case 2:
		f = sn::ipv4_frame(d.dev, src, dst, in.pick(4) ? 17 : 136,
				   sn::udp_datagram(src, dst, sport, dport, payload(in)));
		break;
	case 3: {
		/* an ICMP error quoting a datagram, or any ICMP message */
		Bytes body;
		if (in.flag())
			body = sn::ipv4_packet(dst, src, in.pick(2) ? 6 : 17, payload(in));
		else
			body = payload(in);
		f = sn::ipv4_frame(d.dev, src, dst, 1, sn::icmp_message(in.u8() % 20, in.u8() % 16, in.u32(), body));
		break;
	}
	case 4:
		f = sn::arp_frame(d.dev, 1 + in.pick(2), src, in.pick(4) ? d.addr4 : "10.99.0.1");
		break;
	case 5: {
		uint8_t id[5];
		const uint8_t *qid = qlx_snap_id;
		for (int i = 0; i < 5; i++)
			id[i] = in.pick(4) ? qid[i] : in.u8();
		f = sn::snap_frame(d.dev, id, payload(in));
		break;
	}
	case 6:
		f = sn::ipv6_frame(d.dev, src6, dst6, in.u8(), payload(in));
		break;
	case 7:
		f = sn::ipv6_frame(d.dev, src6, dst6, 6,
				   sn::tcp6_segment(src6, dst6, sport, dport, tcpflags[in.pick(7)], payload(in)));
		break;
	case 8:
		f = sn::ipv6_frame(d.dev, src6, dst6, 17, sn::udp6_datagram(src6, dst6, sport, dport, payload(in)));
		break;
	case 9: {
		Bytes body;
		if (in.flag())
			body = sn::ipv6_packet(dst6, src6, in.pick(2) ? 6 : 17, payload(in));
		else
			body = payload(in);
		f = sn::ipv6_frame(d.dev, src6, dst6, 58,
				   sn::icmp6_message(src6, dst6, in.u8(), in.u8() % 8, in.u32(), body));
		break;
	}
	default:
		/* any bytes at all */
		f = in.bytes(400);
		break;
	}
	/* changed bytes (headers mostly), cut or grown */
	for (unsigned n = in.pick(6); n && !f.empty(); n--) {
		size_t at = in.pick(3) ? in.pick(60) : in.u16();
		if (at < f.size())
			f[at] = in.u8();
	}
	switch (in.pick(6)) {
	case 0:
		f.resize(in.u16() % (f.size() + 1));
		break;
	case 1:
		f.resize(f.size() + in.pick(64), in.u8());
		break;
	default:
		break;
	}
	if (in.flag() && !f.empty())
		sn::inject_frame_paged(d.dev, f, in.u16() % (f.size() + 1));
	else
		sn::inject_frame(d.dev, f);
	sim::run_pending();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::setup_once(init);
	fuzz::Input in(data, size);
	/* an address an earlier input flushed comes back before this input's
	 * snapshot (the record made for it is no allocation of this input) */
	for (Dev &d : devs)
		if (sn::ipv4_labels(d.dev).empty())
			add_addresses(d);
	sn::SkbLedger before = sn::skb_ledger();
	Env env;
	struct task_struct *p = nullptr;
	fuzz::run_input(
		[&] {
			p = fuzz::new_process(true, "netfuzz");
			sim::ActAs as(p);
			env.buf = sim::user_map(Env::kBuf);
			take_mask = in.u8();
			for (int rounds = 0; !in.empty() && rounds < 24; rounds++) {
				switch (in.pick(6)) {
				case 0:
				case 1:
					env.ifioctl(in);
					break;
				case 2:
					env.vrfid(in);
					break;
				default:
					frame(in);
					break;
				}
			}
			for (struct socket *s : env.socks)
				sn::close(s);
			env.socks.clear();
		},
		[&] {
			fuzz::end_process(p);
			for (struct net_device *dev : all_devs) {
				dev->opqindex = 0;
				dev->if_tag_a = dev->if_tag_b = dev->punt = 0;
				while (sn::mc_refcount(dev, qlx_multi_mac) > 0)
					if (dev_mc_del(dev, qlx_multi_mac) != 0)
						break;
				sn::captured(dev);
			}
			sn::neigh_flush();
			sn::clear_timewait();
			sim::run_pending();
			sn::outcomes();
			sn::SkbLedger after = sn::skb_ledger();
			if (after.bad_frees != before.bad_frees)
				fuzz::fail("a packet was freed twice");
			if (after.live != before.live)
				fuzz::fail("packets of the input still live after the reset: " +
					   std::to_string(after.live - before.live));
		});
	return 0;
}

// Test-side frame builders of the stand-in's network core, and the
// demonstration traffic for the boot program.
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/inetdevice.h>
#include <linux/if_ether.h>
#include <linux/printk.h>
#include <net/checksum.h>
#include <sim/net.h>

#include <arpa/inet.h>

#include <string>

namespace {
// Sender address of the frames built here. The 0x02 in the first byte marks it as locally
// administered and unicast.
const uint8_t peer_mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x99};

uint32_t addr_of(const char *s)
{
	struct in_addr a;
	if (inet_pton(AF_INET, s, &a) != 1)
		return 0;
	return a.s_addr; /* network order */
}

// Stores high byte first, as on the wire: 0x0800 becomes 08 00. The vector must already reach at +
// 2 bytes, since nothing is grown here.
void put16(std::vector<uint8_t> &v, size_t at, uint16_t x)
{
	v[at] = x >> 8;
	v[at + 1] = x & 0xff;
}

void put_addr(std::vector<uint8_t> &v, size_t at, uint32_t be)
{
	memcpy(&v[at], &be, 4);
}

std::vector<uint8_t> eth_header(struct net_device *dev, bool bcast, uint16_t type)
{
	std::vector<uint8_t> f(14);
	if (bcast)
		memset(&f[0], 0xff, 6);
	else
		memcpy(&f[0], dev->dev_addr, 6);
	memcpy(&f[6], peer_mac, 6);
	put16(f, 12, type);
	return f;
}

// The checksum field inside seg must still be zero. The result is turned to host order because
// put16 swaps it back when storing.
uint16_t l4_csum(uint32_t saddr, uint32_t daddr, int proto, const std::vector<uint8_t> &seg)
{
	__wsum sum = csum_partial(seg.data(), seg.size(), 0);
	return ntohs((uint16_t)csum_tcpudp_magic(saddr, daddr, seg.size(), proto, sum));
}
struct in6_addr addr6_of(const char *s)
{
	struct in6_addr a = {};
	inet_pton(AF_INET6, s, &a);
	return a;
}

/* Sets the 16-bit checksum at csum_at of seg over the IPv6 pseudo header. */
void l4_csum6(const char *saddr, const char *daddr, int proto, std::vector<uint8_t> &seg, size_t csum_at)
{
	// Layout of the pseudo header: two 16-byte addresses, a 32-bit length at 32, three zero bytes
	// and the protocol at 39.
	uint8_t ph[40] = {};
	struct in6_addr s = addr6_of(saddr), d = addr6_of(daddr);
	memcpy(ph, &s, 16);
	memcpy(ph + 16, &d, 16);
	uint32_t len = seg.size();
	ph[32] = len >> 24;
	ph[33] = len >> 16;
	ph[34] = len >> 8;
	ph[35] = len;
	ph[39] = proto;
	// Cleared first because udp_datagram and icmp_message have already stored a checksum there,
	// which would otherwise be summed in.
	seg[csum_at] = seg[csum_at + 1] = 0;
	__wsum sum = csum_partial(ph, sizeof(ph), 0);
	sum = csum_partial(seg.data(), seg.size(), sum);
	uint16_t c = ntohs((uint16_t)csum_fold(sum));
	// In UDP a zero field means that no checksum was sent, so a computed 0 is sent as 0xffff,
	// which is equal to it in ones' complement arithmetic.
	if (!c && proto == 17)
		c = 0xffff;
	put16(seg, csum_at, c);
}
} // namespace

namespace sim::net {

std::vector<uint8_t> ipv6_packet(const char *saddr, const char *daddr, int nexthdr,
				 const std::vector<uint8_t> &payload)
{
	std::vector<uint8_t> p(40);
	p[0] = 0x60;
	// Unlike the IPv4 total length, this one leaves out the header: 8 bytes of payload give 8 here
	// and 28 in ipv4_packet.
	put16(p, 4, payload.size());
	p[6] = nexthdr;
	p[7] = 64;
	struct in6_addr s = addr6_of(saddr), d = addr6_of(daddr);
	memcpy(&p[8], &s, 16);
	memcpy(&p[24], &d, 16);
	p.insert(p.end(), payload.begin(), payload.end());
	return p;
}

std::vector<uint8_t> ipv6_frame(struct net_device *dev, const char *saddr, const char *daddr,
				int nexthdr, const std::vector<uint8_t> &payload)
{
	// IPv6 multicast addresses start with 0xff. Such frames go to the Ethernet broadcast address
	// instead of a mapped multicast one.
	std::vector<uint8_t> f = eth_header(dev, addr6_of(daddr).s6_addr[0] == 0xff, ETH_P_IPV6);
	std::vector<uint8_t> p = ipv6_packet(saddr, daddr, nexthdr, payload);
	f.insert(f.end(), p.begin(), p.end());
	return f;
}

std::vector<uint8_t> udp6_datagram(const char *saddr, const char *daddr, uint16_t sport,
				   uint16_t dport, const std::vector<uint8_t> &data, int protocol)
{
	// The zero addresses are placeholders: this call supplies the header layout, and l4_csum6 then
	// replaces the checksum at offset 6 with one over the real IPv6 addresses.
	std::vector<uint8_t> u = udp_datagram("0.0.0.0", "0.0.0.0", sport, dport, data, protocol);
	l4_csum6(saddr, daddr, protocol, u, 6);
	return u;
}

std::vector<uint8_t> icmp6_message(const char *saddr, const char *daddr, int type, int code,
				   uint32_t rest, const std::vector<uint8_t> &body)
{
	std::vector<uint8_t> m = icmp_message(type, code, rest, body);
	// ICMPv6, protocol 58, includes the pseudo header in its checksum and ICMPv4 does not, so the
	// sum from icmp_message is replaced.
	l4_csum6(saddr, daddr, 58, m, 2);
	return m;
}

std::vector<uint8_t> ipv4_packet(const char *saddr, const char *daddr, int protocol,
				 const std::vector<uint8_t> &payload)
{
	std::vector<uint8_t> p(20);
	// Version 4 and a header of 5 words, 20 bytes without options.
	p[0] = 0x45;
	put16(p, 2, 20 + payload.size());
	p[8] = 64;
	p[9] = protocol;
	put_addr(p, 12, addr_of(saddr));
	put_addr(p, 16, addr_of(daddr));
	// Must come after the other header fields are set and while bytes 10 and 11 are still zero.
	// The payload isn't covered, so it can be added later.
	put16(p, 10, ntohs((uint16_t)ip_fast_csum(p.data(), 5)));
	p.insert(p.end(), payload.begin(), payload.end());
	return p;
}

std::vector<uint8_t> ipv4_frame(struct net_device *dev, const char *saddr, const char *daddr,
				int protocol, const std::vector<uint8_t> &payload)
{
	uint32_t d = ntohl(addr_of(daddr));
	bool bcast = (d >> 28) == 0xe || (d & 0xff) == 0xff;
	std::vector<uint8_t> f = eth_header(dev, bcast, ETH_P_IP);
	std::vector<uint8_t> p = ipv4_packet(saddr, daddr, protocol, payload);
	f.insert(f.end(), p.begin(), p.end());
	return f;
}

static std::vector<uint8_t> tcp_bytes(const TcpSeg &s)
{
	std::vector<uint8_t> opt;
	if (s.mss) {
		// Option kind 2 with length 4: an MSS of 1460, 0x05b4, gives 02 04 05 b4.
		opt = {2, 4, (uint8_t)(s.mss >> 8), (uint8_t)s.mss};
	}
	if (s.ts) {
		// Two one-byte no-ops pad the 10-byte timestamp option to 12, because the header length
		// can only express multiples of 4.
		uint8_t t[12] = {1, 1, 8, 10, (uint8_t)(s.tsval >> 24), (uint8_t)(s.tsval >> 16), (uint8_t)(s.tsval >> 8),
				 (uint8_t)s.tsval, (uint8_t)(s.tsecr >> 24), (uint8_t)(s.tsecr >> 16),
				 (uint8_t)(s.tsecr >> 8), (uint8_t)s.tsecr};
		opt.insert(opt.end(), t, t + 12);
	}
	std::vector<uint8_t> t(20);
	put16(t, 0, s.sport);
	put16(t, 2, s.dport);
	for (int i = 0; i < 4; i++) {
		t[4 + i] = s.seq >> (24 - 8 * i);
		t[8 + i] = s.ack >> (24 - 8 * i);
	}
	// Header length in 32-bit words, in the upper half of the byte. MSS and timestamps together
	// take 16 bytes, so 5 + 4 = 9 and the byte is 0x90.
	t[12] = (uint8_t)((5 + opt.size() / 4) << 4);
	uint8_t fl = 0;
	for (const char *c = s.flags; *c; c++)
		fl |= *c == 'F' ? 0x01 : *c == 'S' ? 0x02 : *c == 'R' ? 0x04 : *c == 'P' ? 0x08 : *c == 'A' ? 0x10 : 0;
	t[13] = fl;
	put16(t, 14, s.window);
	t.insert(t.end(), opt.begin(), opt.end());
	t.insert(t.end(), s.data.begin(), s.data.end());
	return t;
}

std::vector<uint8_t> tcp_build(const char *saddr, const char *daddr, const TcpSeg &s)
{
	std::vector<uint8_t> t = tcp_bytes(s);
	// tcp_bytes leaves the checksum at offset 16 zero because it depends on the IP version. This
	// fills it for IPv4, tcp6_build for IPv6.
	put16(t, 16, l4_csum(addr_of(saddr), addr_of(daddr), 6, t));
	return t;
}

std::vector<uint8_t> tcp6_build(const char *saddr, const char *daddr, const TcpSeg &s)
{
	std::vector<uint8_t> t = tcp_bytes(s);
	l4_csum6(saddr, daddr, 6, t, 16);
	return t;
}

/* A peer's plain segment: sequence 1, no acknowledgement, window 8192,
 * no options. */
static TcpSeg plain_segment(uint16_t sport, uint16_t dport, const char *flags, const std::vector<uint8_t> &data)
{
	TcpSeg s;
	s.sport = sport;
	s.dport = dport;
	s.flags = flags;
	s.data = data;
	return s;
}

std::vector<uint8_t> tcp_segment(const char *saddr, const char *daddr, uint16_t sport,
				 uint16_t dport, const char *flags, const std::vector<uint8_t> &data)
{
	return tcp_build(saddr, daddr, plain_segment(sport, dport, flags, data));
}

std::vector<uint8_t> tcp6_segment(const char *saddr, const char *daddr, uint16_t sport,
				  uint16_t dport, const char *flags, const std::vector<uint8_t> &data)
{
	return tcp6_build(saddr, daddr, plain_segment(sport, dport, flags, data));
}

// Early returns hand back a partly filled result, so a caller must look at ok, set at the very
// end, before using the rest. A wrong checksum clears only csum_ok, not ok.
TcpSeen tcp_seen(const Captured &c)
{
	TcpSeen r;
	const std::vector<uint8_t> &f = c.frame;
	size_t l3 = 14, l4;
	if (f.size() < l3 + 20)
		return r;
	char buf[INET6_ADDRSTRLEN];
	uint8_t ph[40] = {};
	size_t phl;
	if (f[12] == 0x86 && f[13] == 0xdd) {
		if (f.size() < l3 + 40 || f[l3 + 6] != 6)
			return r;
		r.v6 = true;
		l4 = l3 + 40;
		inet_ntop(AF_INET6, &f[l3 + 8], buf, sizeof(buf));
		r.saddr = buf;
		inet_ntop(AF_INET6, &f[l3 + 24], buf, sizeof(buf));
		r.daddr = buf;
		// Source and destination lie next to each other in the header, so one copy of 32 bytes
		// fills the start of the pseudo header; for IPv4 it is 8 bytes.
		memcpy(ph, &f[l3 + 8], 32);
		phl = 40;
	} else {
		if (f[l3 + 9] != 6)
			return r;
		// The low half of the first byte is the header length in words: 0x45 gives 20 bytes, so
		// TCP starts at 34.
		l4 = l3 + (f[l3] & 0x0f) * 4;
		r.ip_id = (uint16_t)(f[l3 + 4] << 8 | f[l3 + 5]);
		r.df = f[l3 + 6] & 0x40;
		inet_ntop(AF_INET, &f[l3 + 12], buf, sizeof(buf));
		r.saddr = buf;
		inet_ntop(AF_INET, &f[l3 + 16], buf, sizeof(buf));
		r.daddr = buf;
		memcpy(ph, &f[l3 + 12], 8);
		phl = 12;
	}
	if (f.size() < l4 + 20)
		return r;
	const uint8_t *t = &f[l4];
	size_t tlen = f.size() - l4;
	size_t doff = (t[12] >> 4) * 4;
	// A header length below the minimum or beyond the segment is refused. The option loop and the
	// data copy below rely on this to stay inside the frame.
	if (doff < 20 || doff > tlen)
		return r;
	r.sport = (uint16_t)(t[0] << 8 | t[1]);
	r.dport = (uint16_t)(t[2] << 8 | t[3]);
	r.seq = (uint32_t)t[4] << 24 | t[5] << 16 | t[6] << 8 | t[7];
	r.ack = (uint32_t)t[8] << 24 | t[9] << 16 | t[10] << 8 | t[11];
	r.flags = t[13];
	r.window = (uint16_t)(t[14] << 8 | t[15]);
	for (size_t i = 20; i < doff;) {
		if (t[i] == 0)
			break;
		if (t[i] == 1) {
			i++;
			continue;
		}
		// A length below 2 can't cover its own kind and length bytes, and 0 would keep the loop in
		// place for ever. An option reaching past the header would be read from the data.
		if (i + 1 >= doff || t[i + 1] < 2 || i + t[i + 1] > doff)
			break;
		if (t[i] == 2 && t[i + 1] == 4)
			r.mss = (uint16_t)(t[i + 2] << 8 | t[i + 3]);
		if (t[i] == 8 && t[i + 1] == 10) {
			r.ts = true;
			r.tsval = (uint32_t)t[i + 2] << 24 | t[i + 3] << 16 | t[i + 4] << 8 | t[i + 5];
			r.tsecr = (uint32_t)t[i + 6] << 24 | t[i + 7] << 16 | t[i + 8] << 8 | t[i + 9];
		}
		i += t[i + 1];
	}
	r.data.assign(t + doff, t + tlen);
	if (r.v6) {
		ph[34] = (uint8_t)(tlen >> 8);
		ph[35] = (uint8_t)tlen;
		ph[39] = 6;
	} else {
		ph[9] = 6;
		ph[10] = (uint8_t)(tlen >> 8);
		ph[11] = (uint8_t)tlen;
	}
	// The stored checksum is part of the sum, so an intact segment folds to 0 without the field
	// being cleared first.
	r.csum_ok = csum_fold(csum_partial(t, (int)tlen, csum_partial(ph, (int)phl, 0))) == 0;
	r.ok = true;
	return r;
}

std::vector<uint8_t> udp_datagram(const char *saddr, const char *daddr, uint16_t sport,
				  uint16_t dport, const std::vector<uint8_t> &data, int protocol)
{
	std::vector<uint8_t> u(8);
	put16(u, 0, sport);
	put16(u, 2, dport);
	/* UDP-Lite: the length field is the checksum coverage (0: all). */
	put16(u, 4, protocol == 17 ? 8 + data.size() : 0);
	u.insert(u.end(), data.begin(), data.end());
	uint16_t c = l4_csum(addr_of(saddr), addr_of(daddr), protocol, u);
	// Same rule as in IPv6: a computed 0 is stored as 0xffff.
	put16(u, 6, c ? c : 0xffff);
	return u;
}

std::vector<uint8_t> icmp_message(int type, int code, uint32_t rest, const std::vector<uint8_t> &body)
{
	std::vector<uint8_t> m(8);
	m[0] = type;
	m[1] = code;
	// Fills the four bytes after the checksum, whose meaning depends on the type. For an echo,
	// 0x12340001 means identifier 0x1234 and sequence 1.
	put16(m, 4, rest >> 16);
	put16(m, 6, rest & 0xffff);
	m.insert(m.end(), body.begin(), body.end());
	put16(m, 2, ntohs((uint16_t)csum_fold(csum_partial(m.data(), m.size(), 0))));
	return m;
}

std::vector<uint8_t> arp_frame(struct net_device *dev, int op, const char *sip, const char *tip)
{
	std::vector<uint8_t> f = eth_header(dev, op == 1, ETH_P_ARP);
	// Eight fixed bytes, then a 6-byte hardware and a 4-byte IPv4 address for sender and target: 8
	// + 2 * 10 = 28.
	std::vector<uint8_t> a(28);
	put16(a, 0, 1);
	put16(a, 2, ETH_P_IP);
	a[4] = 6;
	a[5] = 4;
	put16(a, 6, op);
	memcpy(&a[8], peer_mac, 6);
	put_addr(a, 14, addr_of(sip));
	// Only a reply names the target's hardware address. In a request it is what is being asked
	// for, so it stays zero.
	if (op == 2)
		memcpy(&a[18], dev->dev_addr, 6);
	put_addr(a, 24, addr_of(tip));
	f.insert(f.end(), a.begin(), a.end());
	return f;
}

std::vector<uint8_t> snap_frame(struct net_device *dev, const uint8_t id[5], const std::vector<uint8_t> &data)
{
	std::vector<uint8_t> f = eth_header(dev, false, 0);
	std::vector<uint8_t> l = {0xaa, 0xaa, 0x03};
	l.insert(l.end(), id, id + 5);
	l.insert(l.end(), data.begin(), data.end());
	// Replaces the 0 given to eth_header: the field holds a length here, not a type. Three LLC
	// bytes, five of id and 10 of data give 18.
	put16(f, 12, l.size());
	f.insert(f.end(), l.begin(), l.end());
	return f;
}

// Plays a neighbour that sends a TCP SYN to port 9 and then an ARP request, and logs what became
// of each. The device needs an IPv4 address, else nothing is sent and -ENODEV is returned.
int send_demo_traffic(struct net_device *dev)
{
	char local[INET_ADDRSTRLEN];
	rtnl_lock();
	// The address is copied out as text under RTNL, so the list isn't used after the unlock.
	// Without an address, local stays unset and the function returns before reading it.
	bool have = dev->ip_ptr && dev->ip_ptr->ifa_list;
	if (have)
		inet_ntop(AF_INET, &dev->ip_ptr->ifa_list->ifa_local, local, sizeof(local));
	rtnl_unlock();
	if (!have)
		return -ENODEV;
	/* The peer sits in the first address's subnet, one above it. */
	struct in_addr p;
	inet_pton(AF_INET, local, &p);
	p.s_addr = htonl(ntohl(p.s_addr) + 1);
	char peer[INET_ADDRSTRLEN];
	inet_ntop(AF_INET, &p, peer, sizeof(peer));

	outcomes();
	inject_frame(dev, ipv4_frame(dev, peer, local, 6, tcp_segment(peer, local, 40000, 9, "S")));
	for (const std::string &o : outcomes())
		printk(KERN_INFO "demo: TCP SYN to %s:9: %s\n", local, o.c_str());
	inject_frame(dev, arp_frame(dev, 1, peer, local));
	for (const std::string &o : outcomes())
		printk(KERN_INFO "demo: ARP request for %s: %s\n", local, o.c_str());
	return 0;
}

} // namespace sim::net

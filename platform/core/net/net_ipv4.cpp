// IPv4 receive of the stand-in's network core: the device's IPv4 handler,
// route input, local delivery, the transport protocols' socket look-ups and
// the unchanged ICMP, UDP, TCP and ARP handlers. What the stack would send
// or do with a packet (ICMP errors, replies, resets, deliveries) is recorded
// as an outcome for the tests instead of being transmitted.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/netdevice.h>
#include <linux/inetdevice.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/udp.h>
#include <net/tcp.h>
#include <net/arp.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_hashtables.h>
#include <sim/net.h>

#include <arpa/inet.h>

#include <cstdarg>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "net_internal.h"

namespace {
// Guards outcome_log, which net_record appends to from the receive path while outcomes() empties
// it from the test side.
std::mutex outcome_lock;
std::vector<std::string> outcome_log;

// Guards nf_hooks, whose key is the pair of protocol family and hook number, so one hook number
// can have a separate function per family.
std::mutex nf_lock;
std::map<std::pair<int, int>, std::function<int(struct sk_buff *)>> nf_hooks;

/* Default routes: namespace -> device. */
std::mutex route_lock;
// A namespace without an entry has no default route. set_default_route erases the entry for a null
// device, so no null is stored here.
std::map<struct net *, struct net_device *> default_routes;

/* Learned neighbours: (device, address) -> hardware address. */
std::mutex neigh_lock;
std::map<std::pair<struct net_device *, __be32>, std::vector<uint8_t>> neigh_table;

// Formats from host order so that the top byte comes first: 0xc0a80001 gives 192.168.0.1. The
// longest result is 15 characters plus the terminator, which fits the 20 bytes.
std::string ip_str(__be32 a)
{
	uint32_t h = ntohl(a);
	char b[20];
	snprintf(b, sizeof(b), "%u.%u.%u.%u", h >> 24, (h >> 16) & 255, (h >> 8) & 255, h & 255);
	return b;
}
} // namespace

void net_record(const char *fmt, ...)
{
	// An outcome longer than 159 characters is cut by vsnprintf. The text is formatted before the
	// lock is taken, so the lock covers just the append.
	char buf[160];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof(buf), fmt, ap);
	va_end(ap);
	std::lock_guard<std::mutex> g(outcome_lock);
	outcome_log.push_back(buf);
}

/* ---- netfilter ---- */

int nf_hook_verdict(u8 pf, unsigned int hook, struct sk_buff *skb, struct net_device *in,
		    struct net_device *out)
{
	// The function is copied under nf_lock and called after the lock is released, so a hook may
	// call set_nf_hook itself without deadlock.
	std::function<int(struct sk_buff *)> fn;
	{
		std::lock_guard<std::mutex> g(nf_lock);
		auto it = nf_hooks.find({pf, (int)hook});
		if (it != nf_hooks.end())
			fn = it->second;
	}
	// With no function registered the packet is accepted. A verdict other than NF_ACCEPT is logged
	// as "drop", but the caller gets the hook's value unchanged.
	int verdict = fn ? fn(skb) : NF_ACCEPT;
	net_record("nf %d/%u %s", pf, hook, verdict == NF_ACCEPT ? "accept" : "drop");
	return verdict;
}

/* ---- checksums ---- */

__wsum csum_partial(const void *buff, int len, __wsum sum)
{
	// Adds the bytes as big-endian 16-bit words on top of sum and returns the total neither folded
	// to 16 bits nor inverted. A buffer can therefore be summed in pieces by passing one result
	// into the next call, provided that each piece but the last has an even length.
	const u8 *p = (const u8 *)buff;
	// The 64-bit accumulator keeps the carries that a 32-bit one would lose on a long buffer.
	u64 s = (u32)sum;
	for (; len > 1; len -= 2, p += 2)
		s += (u32)((p[0] << 8) | p[1]);
	// An odd last byte counts as the high half of a word padded with zero: bytes 01 02 03 give
	// 0x0102 + 0x0300 = 0x0402.
	if (len > 0)
		s += (u32)(p[0] << 8);
	// Carries above bit 31 are added back at the bottom, as ones' complement addition requires,
	// until the sum fits 32 bits.
	while (s >> 32)
		s = (s & 0xffffffffu) + (s >> 32);
	return (__wsum)(u32)s;
}

/* Sums are kept in host order of the 16-bit words read big-endian; the
 * folded result is stored in network order. */
__sum16 csum_fold(__wsum sum)
{
	// Data that includes its own correct checksum folds to 0xffff and so returns 0. For example
	// 0x1fffe becomes 0xfffe + 1 = 0xffff, whose inverse is 0. The receive checks rely on this.
	u32 s = (u32)sum;
	while (s >> 16)
		s = (s & 0xffff) + (s >> 16);
	return (__sum16)htons((u16)~s);
}

// ihl counts 32-bit words, so 5 covers the 20-byte header. The result is 0 for a received header
// with a correct check field, or the value to store when that field was zeroed first.
__sum16 ip_fast_csum(const void *iph, unsigned int ihl)
{
	return csum_fold(csum_partial(iph, ihl * 4, 0));
}

// Adds the 12-byte pseudo header (both addresses, a zero byte, the protocol, the length) to sum
// and leaves the result unfolded, so more data can still be added.
__wsum csum_tcpudp_nofold(__be32 saddr, __be32 daddr, unsigned short len, unsigned short proto, __wsum sum)
{
	u8 ph[12];
	memcpy(ph, &saddr, 4);
	memcpy(ph + 4, &daddr, 4);
	ph[8] = 0;
	ph[9] = (u8)proto;
	ph[10] = len >> 8;
	ph[11] = len & 0xff;
	return csum_partial(ph, sizeof(ph), sum);
}

// Same pseudo header as csum_tcpudp_nofold, but folded and inverted. When sum already covers a
// segment with its checksum field, 0 means the checksum is right.
__sum16 csum_tcpudp_magic(__be32 saddr, __be32 daddr, unsigned short len, unsigned short proto,
			  __wsum sum)
{
	u8 ph[12];
	memcpy(ph, &saddr, 4);
	memcpy(ph + 4, &daddr, 4);
	ph[8] = 0;
	ph[9] = (u8)proto;
	ph[10] = len >> 8;
	ph[11] = len & 0xff;
	return csum_fold(csum_partial(ph, sizeof(ph), sum));
}

// The check field lies inside the summed header, so it has to be zero while the sum is taken. Call
// this after the last change to the header.
void ip_send_check(struct iphdr *iph)
{
	iph->check = 0;
	iph->check = ip_fast_csum(iph, iph->ihl);
}

/* ---- IPv4 input ---- */

int xfrm4_policy_check(struct sock *sk, int dir, struct sk_buff *skb)
{
	return 1;
}

int ip_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
	   struct net_device *orig_dev)
{
	struct net *net = dev_net(dev);
	const struct iphdr *iph;
	unsigned int len;

	// Frames addressed to another host are dropped before the input counter, so they do not show
	// up in the statistics.
	if (skb->pkt_type == PACKET_OTHERHOST)
		goto drop;
	IP_INC_STATS_BH(net, IPSTATS_MIB_INPKTS);
	// A shared buffer is replaced by a private clone, because the code below changes header
	// offsets and length. On NULL the original has already been released, hence the plain return
	// instead of the drop path.
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		return NET_RX_DROP;
	// The fixed 20 bytes must be in the linear area before ihl and version can be read.
	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		goto inhdr_error;
	skb_reset_network_header(skb);
	iph = ip_hdr(skb);
	if (iph->ihl < 5 || iph->version != 4)
		goto inhdr_error;
	// Now the options are needed as well: an ihl of 15 means 60 bytes.
	if (!pskb_may_pull(skb, iph->ihl * 4))
		goto inhdr_error;
	// The pull may have moved the header to a new buffer, which would leave the earlier pointer
	// stale.
	iph = ip_hdr(skb);
	if (ip_fast_csum(iph, iph->ihl))
		goto inhdr_error;
	// tot_len must not exceed what arrived and must at least cover the header. The first failure
	// counts as truncated, the second as a header error.
	len = ntohs(iph->tot_len);
	if (skb->len < len) {
		IP_INC_STATS_BH(net, IPSTATS_MIB_INTRUNCATEDPKTS);
		goto drop;
	} else if (len < (unsigned int)iph->ihl * 4) {
		goto inhdr_error;
	}
	// Removes link-layer padding: a 40-byte datagram in a 46-byte Ethernet payload loses 6 bytes.
	// The TCP checksum depends on this, since it sums skb->len bytes.
	pskb_trim(skb, len);
	skb->transport_header = skb->network_header + iph->ihl * 4;
	// The control block may still hold data of a lower layer, which would otherwise be read as IP
	// options state.
	memset(IPCB(skb), 0, sizeof(struct inet_skb_parm));
	return NF_HOOK(NFPROTO_IPV4, NF_INET_PRE_ROUTING, skb, dev, NULL, ip_rcv_finish);

inhdr_error:
	IP_INC_STATS_BH(net, IPSTATS_MIB_INHDRERRORS);
drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}

/* The first device of net with an IPv4 address that matches. */
template <typename Match>
static struct net_device *dev_with_ifa(struct net *net, Match match)
{
	// Walks the devices in list order and each device's addresses in turn; the first match wins.
	// Devices without IPv4 configuration are skipped.
	struct net_device *dev;
	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		struct in_device *in_dev = __in_dev_get_rcu(dev);
		if (!in_dev)
			continue;
		for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
			if (match(ifa)) {
				// The early return has to leave the RCU read section itself, since it bypasses the
				// unlock after the loop.
				rcu_read_unlock();
				return dev;
			}
	}
	rcu_read_unlock();
	return NULL;
}

// Looks at every device of the namespace, so a packet arriving on one device for the address of
// another still counts as local.
int inet_addr_is_local(struct net *net, __be32 ip)
{
	return dev_with_ifa(net, [ip](struct in_ifaddr *ifa) { return ifa->ifa_local == ip; }) != NULL;
}

struct net_device *net_default_route(struct net *net)
{
	std::lock_guard<std::mutex> g(route_lock);
	auto it = default_routes.find(net);
	return it == default_routes.end() ? NULL : it->second;
}

/* The device whose connected subnet holds ip, or the default route's. */
static struct net_device *ip_route_lookup(struct net *net, __be32 ip)
{
	struct net_device *dev = dev_with_ifa(net, [ip](struct in_ifaddr *ifa) {
		return !((ifa->ifa_address ^ ip) & ifa->ifa_mask);
	});
	if (dev)
		return dev;
	std::lock_guard<std::mutex> g(route_lock);
	auto it = default_routes.find(net);
	return it == default_routes.end() ? NULL : it->second;
}

// Input handler of the error route. The ICMP error quotes the packet, so icmp_send must run before
// the buffer is freed.
static int ip_error(struct sk_buff *skb)
{
	struct net *net = dev_net(skb->dev);
	IP_INC_STATS_BH(net, IPSTATS_MIB_INNOROUTES);
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_NET_UNREACH, 0);
	kfree_skb(skb);
	return 0;
}

// End of the path for a forwarded packet: the outgoing device's name is recorded and the buffer
// released. consume_skb marks this as normal use, not as a drop.
static int ip_forward(struct sk_buff *skb)
{
	IP_INC_STATS_BH(dev_net(skb->dev), IPSTATS_MIB_OUTFORWDATAGRAMS);
	net_record("forward %s", skb_dst(skb)->dev->name);
	consume_skb(skb);
	return 0;
}

// Hangs a new route on the packet; input is the handler that dst_input calls later. On -ENOBUFS
// nothing is attached and the buffer still belongs to the caller.
static int ip_route_attach(struct sk_buff *skb, struct net_device *dev, int (*input)(struct sk_buff *),
			   unsigned int flags, int error)
{
	struct dst_entry *dst = dst_alloc_sim(dev);
	if (!dst)
		return -ENOBUFS;
	dst->input = input;
	dst->rt_flags = flags;
	dst->error = error;
	skb_dst_set(skb, dst);
	return 0;
}

// Classifies in a fixed order: bad source, multicast, broadcast, local address, then forwarding. A
// negative return means that no route was attached; the buffer is not freed here.
int ip_route_input_noref(struct sk_buff *skb, __be32 daddr, __be32 saddr, u8 tos,
			 struct net_device *dev)
{
	struct net *net = dev_net(dev);
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	uint32_t d = ntohl(daddr), s = ntohl(saddr);

	if (!in_dev)
		return -EINVAL;
	if ((s >> 28) == 0xe || s == 0xffffffffu || (s >> 24) == 127)
		return -EINVAL;
	if ((d >> 28) == 0xe)
		return ip_route_attach(skb, dev, ip_local_deliver, RTCF_MULTICAST | RTCF_LOCAL, 0);
	if (d == 0xffffffffu)
		return ip_route_attach(skb, dev, ip_local_deliver, RTCF_BROADCAST | RTCF_LOCAL, 0);
	for (struct in_ifaddr *ifa = in_dev->ifa_list; ifa; ifa = ifa->ifa_next)
		if (ifa->ifa_mask != htonl(0xffffffffu) && daddr == (ifa->ifa_address | ~ifa->ifa_mask))
			return ip_route_attach(skb, dev, ip_local_deliver, RTCF_BROADCAST | RTCF_LOCAL, 0);
	if (inet_addr_is_local(net, daddr) || inet_addr_local_delivery(net, daddr))
		return ip_route_attach(skb, dev, ip_local_deliver, RTCF_LOCAL, 0);
	// The look-up comes before the forwarding check, so an unroutable destination gets the ICMP
	// error route even when forwarding is off.
	struct net_device *out = ip_route_lookup(net, daddr);
	if (!out)
		/* No route: an error route that answers with ICMP. */
		return ip_route_attach(skb, dev, ip_error, 0, -ENETUNREACH);
	// The flag of the receiving device decides, not that of the outgoing one.
	if (!IN_DEV_FORWARD(in_dev))
		return -EHOSTUNREACH;
	return ip_route_attach(skb, out, ip_forward, 0, 0);
}

int ip_local_deliver(struct sk_buff *skb)
{
	/* No fragments reach the stand-in. */
	return NF_HOOK(NFPROTO_IPV4, NF_INET_LOCAL_IN, skb, skb->dev, NULL, ip_local_deliver_finish);
}

/* ---- ICMP ---- */

int icmp_echo_ignore_broadcasts(struct net *net)
{
	return 1;
}

void icmp_redirect(struct sk_buff *skb)
{
	if (skb->len < sizeof(struct iphdr)) {
		ICMP_INC_STATS_BH(dev_net(skb->dev), ICMP_MIB_INERRORS);
		return;
	}
	net_record("icmp redirect");
}

/* Destination unreachable, source quench, time exceeded, parameter
 * problem: the quoted datagram's protocol learns of the error. */
void icmp_unreach(struct sk_buff *skb)
{
	// skb->data is at the quoted IPv4 header here, while icmp_hdr still refers to the ICMP message
	// around it.
	struct net *net = dev_net(skb->dev);
	const struct iphdr *iph;
	// Stays 0 for each error except "fragmentation needed", where it carries the MTU in host
	// order.
	u32 info = 0;

	if (!pskb_may_pull(skb, sizeof(struct iphdr)))
		goto out_err;
	iph = (const struct iphdr *)skb->data;
	if (iph->ihl < 5)
		goto out_err;
	// The 8 bytes after the quoted header hold the ports by which TCP and UDP find the socket. A
	// shorter quote is ignored without counting an error.
	if (!pskb_may_pull(skb, iph->ihl * 4 + 8))
		return;
	iph = (const struct iphdr *)skb->data;
	/* fragmentation needed: the next hop's MTU */
	if (icmp_hdr(skb)->type == ICMP_DEST_UNREACH && icmp_hdr(skb)->code == ICMP_FRAG_NEEDED)
		info = ntohs(icmp_hdr(skb)->un.frag.mtu);
	{
		// A protocol that is not registered, or has no error handler, as ICMP itself, ignores the
		// error.
		const struct net_protocol *ipprot = rcu_dereference(inet_protos[iph->protocol]);
		if (ipprot && ipprot->err_handler)
			ipprot->err_handler(skb, info);
	}
	return;
out_err:
	ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
}

/* ---- UDP ---- */

int udp_queue_rcv_skb(struct sock *sk, struct sk_buff *skb)
{
	UDP_INC_STATS_BH(sock_net(sk), UDP_MIB_INDATAGRAMS, sk->sk_protocol == IPPROTO_UDPLITE);
	net_record("udp deliver %u", inet_sk(sk)->inet_num);
	sock_queue_rcv_skb(sk, skb);
	return 0;
}

// Returns 0 when the checksum is acceptable and nonzero when the datagram must be rejected. In UDP
// over IPv4 a zero field means that the sender computed no checksum.
int udp_lib_checksum_complete(struct sk_buff *skb)
{
	const struct udphdr *uh = udp_hdr(skb);
	const struct iphdr *iph = ip_hdr(skb);
	if (!uh->check)
		return 0;
	/* UDP: the datagram's length; UDP-Lite here always covers the whole
	 * datagram (its length field is the coverage, 0 for all). */
	unsigned int len = iph->protocol == IPPROTO_UDPLITE ? skb->len : ntohs(uh->len);
	// A length field larger than the received data fails at once; summing it would read past the
	// buffer.
	if (len > skb->len)
		return 1;
	__wsum sum = csum_partial(uh, len, 0);
	return csum_tcpudp_magic(iph->saddr, iph->daddr, len, iph->protocol, sum) != 0;
}

// UDP and UDP-Lite share the receive and error code and differ in the socket table and, on
// receive, the protocol number handed over.
int udp_rcv(struct sk_buff *skb)
{
	return __udp4_lib_rcv(skb, &udp_table, IPPROTO_UDP);
}

void udp_err(struct sk_buff *skb, u32 info)
{
	__udp4_lib_err(skb, info, &udp_table);
}

int udplite_rcv(struct sk_buff *skb)
{
	return __udp4_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE);
}

void udplite_err(struct sk_buff *skb, u32 info)
{
	__udp4_lib_err(skb, info, &udplite_table);
}

/* ---- TCP ---- */

struct sock *__inet_lookup_skb(struct sk_buff *skb, __be16 sport, __be16 dport,
			       const struct sk_lookup_key *key)
{
	// The packet's source is the remote end and its destination the local end. dport stays in
	// network order here, whereas __inet6_lookup_skb converts it.
	const struct iphdr *iph = ip_hdr(skb);
	return __inet_lookup(dev_net(skb->dev), &tcp_hashinfo, iph->saddr, sport, iph->daddr, dport,
			     skb->dev->ifindex, key);
}

/* The stand-in's TIME_WAIT sockets: a reset ends them silently, a SYN may
 * start a new connection, a segment with data (after the peer's FIN) is
 * answered with a reset, anything else with an ACK. */
enum tcp_tw_status tcp_timewait_state_process(struct sock *tw, struct sk_buff *skb,
					      const struct tcphdr *th)
{
	// Reset is tested first, so a segment carrying both RST and SYN still ends the socket
	// silently.
	if (th->rst)
		return TCP_TW_SUCCESS;
	if (th->syn && !th->ack)
		return TCP_TW_SYN;
	// doff counts 32-bit words: with doff 5 a length of 20 is a bare header and 21 carries one
	// data byte.
	if (skb->len > (unsigned int)th->doff * 4)
		return TCP_TW_RST;
	return TCP_TW_ACK;
}

int tcp_checksum_complete(struct sk_buff *skb)
{
	// Sums skb->len bytes from the TCP header, so skb->data must already stand at that header and
	// the buffer must be trimmed to the datagram.
	const struct iphdr *iph = ip_hdr(skb);
	__wsum sum = csum_partial(tcp_hdr(skb), skb->len, 0);
	return csum_tcpudp_magic(iph->saddr, iph->daddr, skb->len, IPPROTO_TCP, sum) != 0;
}

/* ---- ARP ---- */

int arp_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
	    struct net_device *orig_dev)
{
	const struct arphdr *arp;

	// The length depends on the device, since an ARP packet holds two hardware and two IPv4
	// addresses: 8 + 2 * (6 + 4) = 28 bytes on Ethernet.
	if (!pskb_may_pull(skb, arp_hdr_len(dev)))
		goto freeskb;
	skb_reset_network_header(skb);
	arp = arp_hdr(skb);
	// The address lengths must agree with the size pulled above, or the addresses behind the
	// header would be read at wrong offsets.
	if (arp->ar_hln != dev->addr_len || dev->flags & IFF_NOARP ||
	    skb->pkt_type == PACKET_OTHERHOST || arp->ar_pln != 4)
		goto freeskb;
	return NF_HOOK(NFPROTO_ARP, NF_INET_LOCAL_IN, skb, dev, NULL, arp_process);
freeskb:
	kfree_skb(skb);
	return 0;
}

void arp_send(int type, int ptype, __be32 dest_ip, struct net_device *dev, __be32 src_ip,
	      const unsigned char *dest_hw, const unsigned char *src_hw,
	      const unsigned char *target_hw)
{
	net_record("arp %s %s is-at dev %s to %s", type == ARPOP_REPLY ? "reply" : "request",
		   ip_str(src_ip).c_str(), dev->name, ip_str(dest_ip).c_str());
}

// Copies addr_len bytes, so sha must hold at least that many. A newer address replaces the entry
// for the same device and IP.
void arp_neigh_update(struct net_device *dev, __be32 sip, const unsigned char *sha)
{
	std::lock_guard<std::mutex> g(neigh_lock);
	neigh_table[{dev, sip}] = std::vector<uint8_t>(sha, sha + dev->addr_len);
}

/* ---- protocol registration ---- */

const struct net_protocol *inet_protos[MAX_INET_PROTOS];

// The exchange succeeds only on an empty slot; a second registration for the same number returns
// -1 and leaves the first in place.
int inet_add_protocol(const struct net_protocol *prot, unsigned char num)
{
	return !cmpxchg(&inet_protos[num], (const struct net_protocol *)NULL, prot) ? 0 : -1;
}

int inet_del_protocol(const struct net_protocol *prot, unsigned char num)
{
	int ret = cmpxchg(&inet_protos[num], prot, (const struct net_protocol *)NULL) == prot ? 0 : -1;
	// Waits for readers that fetched the pointer before the slot was cleared, so the caller may
	// release prot afterwards.
	synchronize_net();
	return ret;
}

void synchronize_net(void)
{
	synchronize_rcu();
}

namespace {
const struct net_protocol tcp_protocol = {tcp_v4_rcv, tcp_v4_err};
const struct net_protocol udp_protocol = {udp_rcv, udp_err};
const struct net_protocol udplite_protocol = {udplite_rcv, udplite_err};
const struct net_protocol icmp_protocol = {icmp_rcv, NULL};
struct packet_type ip_packet_type = {
	.type = htons(ETH_P_IP),
	.func = ip_rcv,
};
struct packet_type arp_packet_type = {
	.type = htons(ETH_P_ARP),
	.func = arp_rcv,
};
} // namespace

/* Runs as this file's dynamic initialiser, after its packet types were
 * initialised (their protocol numbers are not constant expressions). */
static void inet_rcv_init(void)
{
	// The protocols are entered before the packet types, so the first IPv4 frame delivered already
	// finds its handler.
	inet_add_protocol(&icmp_protocol, IPPROTO_ICMP);
	inet_add_protocol(&tcp_protocol, IPPROTO_TCP);
	inet_add_protocol(&udp_protocol, IPPROTO_UDP);
	inet_add_protocol(&udplite_protocol, IPPROTO_UDPLITE);
	dev_add_pack(&ip_packet_type);
	dev_add_pack(&arp_packet_type);
}
// The comma expression exists for its call. It must stay below the packet types, as dynamic
// initialisation in a file follows the order of definition.
static const int inet_rcv_init_done = (inet_rcv_init(), 0);

/* ---- test-side control ---- */

namespace sim::net {

// Swapping empties the log under the lock, so each outcome is handed out once and a test sees just
// what happened since its previous call.
std::vector<std::string> outcomes()
{
	std::lock_guard<std::mutex> g(outcome_lock);
	std::vector<std::string> out;
	out.swap(outcome_log);
	return out;
}

// An empty function removes the hook, which brings back the default accept.
void set_nf_hook(int pf, int hook, std::function<int(struct sk_buff *)> fn)
{
	std::lock_guard<std::mutex> g(nf_lock);
	if (fn)
		nf_hooks[{pf, hook}] = fn;
	else
		nf_hooks.erase({pf, hook});
}

void set_default_route(struct ::net *net, struct net_device *dev)
{
	std::lock_guard<std::mutex> g(route_lock);
	if (dev)
		default_routes[net] = dev;
	else
		default_routes.erase(net);
}

void set_ipv4_forwarding(struct net_device *dev, bool on)
{
	rtnl_lock();
	struct in_device *in_dev = inetdev_init(dev);
	if (in_dev)
		in_dev->forwarding = on;
	rtnl_unlock();
}

// An address that does not parse counts as unknown instead of raising an error.
bool neigh_known(struct net_device *dev, const char *addr)
{
	struct in_addr a;
	if (inet_pton(AF_INET, addr, &a) != 1)
		return false;
	std::lock_guard<std::mutex> g(neigh_lock);
	return neigh_table.count({dev, a.s_addr}) != 0;
}

void neigh_flush()
{
	std::lock_guard<std::mutex> g(neigh_lock);
	neigh_table.clear();
}

// field indexes the counter array directly without a range check, so it must be one of the
// IPSTATS_MIB values.
long ip_stat(struct ::net *net, int field)
{
	return atomic_long_read(&net->mib.ip[field]);
}

} // namespace sim::net

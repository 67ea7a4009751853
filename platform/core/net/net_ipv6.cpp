// IPv6 receive of the stand-in's network core: the device's IPv6 handler,
// route input (local, or the unreachable route), local delivery, socket
// look-ups over the shared TCP tables and
// the unchanged ICMPv6 handlers with neighbour discovery. Answers are
// recorded as outcomes.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <net/ipv6.h>
#include <net/udp.h>
#include <net/tcp.h>
#include <net/checksum.h>
#include <net/sock.h>
#include <net/inet_hashtables.h>
#include <sim/net.h>

#include <arpa/inet.h>

#include <string>

#include "net_internal.h"

namespace {
// INET6_ADDRSTRLEN covers the longest text form with its terminator, so inet_ntop cannot run out
// of room.
std::string ip6_str(const struct in6_addr *a)
{
	char b[INET6_ADDRSTRLEN];
	inet_ntop(AF_INET6, a, b, sizeof(b));
	return b;
}

// Multicast is ff00::/8, so the first byte decides.
bool ip6_is_multicast(const struct in6_addr *a)
{
	return a->s6_addr[0] == 0xff;
}

bool ip6_is_any(const struct in6_addr *a)
{
	static const struct in6_addr any = {};
	return !memcmp(a, &any, sizeof(any));
}
} // namespace

// Indexed by the 8-bit next header value, so 256 slots cover each possible number. An empty slot
// means that no handler is registered.
const struct inet6_protocol *inet6_protos[256];

int xfrm6_policy_check(struct sock *sk, int dir, struct sk_buff *skb)
{
	return 1;
}

int raw6_local_deliver(struct sk_buff *skb, int nexthdr)
{
	return 0;
}

// Searches the addresses of all devices in the namespace, so the receiving device need not own the
// address.
int ipv6_addr_is_local(struct net *net, const struct in6_addr *a)
{
	struct net_device *dev;
	int found = 0;
	rcu_read_lock();
	for_each_netdev_rcu(net, dev) {
		struct inet6_dev *idev = __in6_dev_get(dev);
		for (int i = 0; idev && i < idev->naddrs; i++)
			if (!memcmp(&idev->addrs[i], a, sizeof(*a)))
				found = 1;
	}
	rcu_read_unlock();
	return found;
}

// A null dev accepts the address on any device; otherwise only that device's list counts. strict
// has no influence.
int ipv6_chk_addr(struct net *net, const struct in6_addr *a, const struct net_device *dev, int strict)
{
	struct net_device *d;
	int found = 0;

	(void)strict;
	rcu_read_lock();
	for_each_netdev_rcu(net, d) {
		struct inet6_dev *idev = __in6_dev_get(d);
		if (dev && d != dev)
			continue;
		for (int i = 0; idev && i < idev->naddrs; i++)
			if (!memcmp(&idev->addrs[i], a, sizeof(*a)))
				found = 1;
	}
	rcu_read_unlock();
	return found;
}

// Also stores the IPv6 state of the route's device, which is NULL if that device has none. On
// -ENOBUFS the packet has no route and stays with the caller.
static int ip6_route_attach(struct sk_buff *skb, struct net_device *dev, int (*input)(struct sk_buff *),
			    unsigned int flags)
{
	struct dst_entry *dst = dst_alloc_sim(dev);
	if (!dst)
		return -ENOBUFS;
	dst->idev = __in6_dev_get(dev);
	dst->input = input;
	dst->rt_flags = flags;
	skb_dst_set(skb, dst);
	return 0;
}

/* Local and multicast destinations are delivered; every other packet gets
 * the unreachable route, whose device is the namespace's "lo" when it has
 * one (else the receiving device). */
static int ip6_route_input(struct sk_buff *skb)
{
	// Multicast is tested first and accepted for any group, without a membership check.
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	struct net *net = dev_net(skb->dev);
	if (ip6_is_multicast(&hdr->daddr))
		return ip6_route_attach(skb, skb->dev, ip6_input, RTCF_MULTICAST);
	if (ipv6_addr_is_local(net, &hdr->daddr))
		return ip6_route_attach(skb, skb->dev, ip6_input, RTCF_LOCAL);
	// The refusal happens later: ip6_pkt_discard is installed as the input handler and runs when
	// ip6_rcv_finish calls dst_input.
	struct net_device *lo = __dev_get_by_name(net, "lo");
	return ip6_route_attach(skb, lo ? lo : skb->dev, ip6_pkt_discard, 0);
}

static int ip6_rcv_finish(struct sk_buff *skb)
{
	// A route that is already attached is kept. If routing fails no handler will take the packet,
	// so it has to be freed here.
	if (!skb_dst(skb) && ip6_route_input(skb)) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	return dst_input(skb);
}

static int ipv6_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
		    struct net_device *orig_dev)
{
	struct net *net = dev_net(dev);
	struct inet6_dev *idev = __in6_dev_get(dev);
	const struct ipv6hdr *hdr;
	unsigned int pkt_len;

	// A device without IPv6 state is turned away before the counters, which are given idev.
	if (skb->pkt_type == PACKET_OTHERHOST || !idev) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INPKTS);
	// Later steps modify the buffer, so a shared one is replaced by a clone. NULL means that it is
	// already gone and must not be freed again.
	skb = skb_share_check(skb, GFP_ATOMIC);
	if (!skb)
		return NET_RX_DROP;
	if (!pskb_may_pull(skb, sizeof(struct ipv6hdr)))
		goto err;
	skb_reset_network_header(skb);
	hdr = ipv6_hdr(skb);
	// The version is in the top four bits: a first byte of 0x60 gives 6.
	if ((hdr->vtc >> 4) != 6)
		goto err;
	// payload_len leaves out the fixed 40-byte header, unlike IPv4's tot_len: a payload of 20
	// needs 60 bytes in the buffer.
	pkt_len = ntohs(hdr->payload_len);
	if (pkt_len + sizeof(struct ipv6hdr) > skb->len) {
		IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INTRUNCATEDPKTS);
		goto drop;
	}
	// Cuts link-layer padding. ip6_l4_checksum takes its length from the buffer's tail, so
	// leftover bytes would enter its sum.
	pskb_trim(skb, pkt_len + sizeof(struct ipv6hdr));
	/* No extension headers in the stand-in. */
	skb->transport_header = skb->network_header + sizeof(struct ipv6hdr);
	// Clear first, then fill: the two assignments below would be lost if the order were reversed.
	memset(IP6CB(skb), 0, sizeof(struct inet6_skb_parm));
	IP6CB(skb)->iif = dev->ifindex;
	// Records where the byte naming the payload protocol lies, counted from the start of the IPv6
	// header.
	IP6CB(skb)->nhoff = offsetof(struct ipv6hdr, nexthdr);
	return NF_HOOK(NFPROTO_IPV6, NF_INET_PRE_ROUTING, skb, dev, NULL, ip6_rcv_finish);
err:
	IP6_INC_STATS_BH(net, idev, IPSTATS_MIB_INHDRERRORS);
drop:
	kfree_skb(skb);
	return NET_RX_DROP;
}

// Second hook on the local path, after PRE_ROUTING and routing; ip6_input_finish runs only if the
// hook accepts.
int ip6_input(struct sk_buff *skb)
{
	return NF_HOOK(NFPROTO_IPV6, NF_INET_LOCAL_IN, skb, skb->dev, NULL, ip6_input_finish);
}

void icmpv6_echo_reply(struct sk_buff *skb)
{
	net_record("icmp6 echo reply to %s", ip6_str(&ipv6_hdr(skb)->saddr).c_str());
}

/* An ICMPv6 error: the quoted packet's protocol learns of it. The data
 * pointer is at the quoted IPv6 header. */
void icmpv6_notify(struct sk_buff *skb, u8 type, u8 code, __be32 info)
{
	// Asks for 40 + 8 = 48 bytes: the quoted header and the start of its transport header, where
	// the ports are. A shorter quote is ignored.
	if (!pskb_may_pull(skb, sizeof(struct ipv6hdr) + 8))
		return;
	const struct ipv6hdr *q = (const struct ipv6hdr *)skb->data;
	// The quoted next header value selects the handler. ICMPv6 is registered with a null error
	// handler, so an error about an ICMPv6 packet ends here.
	const struct inet6_protocol *ipprot = rcu_dereference(inet6_protos[q->nexthdr]);
	if (ipprot && ipprot->err_handler)
		ipprot->err_handler(skb, NULL, type, code, sizeof(struct ipv6hdr), info);
}

/* Neighbour discovery: a solicitation for a local target is answered, an
 * advertisement updates the neighbour cache. The target follows the
 * 4 reserved bytes (past the ICMPv6 header the data pointer sits on). */
int ndisc_rcv(struct sk_buff *skb)
{
	const struct icmp6hdr *h = icmp6_hdr(skb);
	const unsigned char *msg = skb_transport_header(skb);
	// 24 bytes are the 8 before the target (ICMPv6 header and reserved or flag bytes) plus the
	// 16-byte target itself. Shorter messages are ignored.
	if (skb->tail - msg < 24)
		return 0;
	struct in6_addr target;
	memcpy(&target, msg + 8, sizeof(target));
	switch (h->icmp6_type) {
	case NDISC_NEIGHBOUR_SOLICITATION:
		// A solicitation for an address that no local device owns gets no answer and leaves no
		// outcome.
		if (ipv6_addr_is_local(dev_net(skb->dev), &target))
			net_record("ndisc na %s", ip6_str(&target).c_str());
		break;
	case NDISC_NEIGHBOUR_ADVERTISEMENT:
		net_record("ndisc neigh update %s", ip6_str(&target).c_str());
		break;
	case NDISC_REDIRECT:
		net_record("ndisc redirect");
		break;
	default:
		break;
	}
	return 0;
}

// Returns nonzero for a wrong checksum. A zero field gets no exemption here, unlike in
// udp_lib_checksum_complete.
int ip6_l4_checksum(struct sk_buff *skb, int proto)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	const unsigned char *l4 = skb_transport_header(skb);
	// The length runs from the transport header to the end of the data, so the packet must have
	// been trimmed by ipv6_rcv.
	unsigned int len = skb->tail - l4;
	u8 ph[40];
	memcpy(ph, &hdr->saddr, 16);
	memcpy(ph + 16, &hdr->daddr, 16);
	// The IPv6 pseudo header has a 32-bit big-endian length, three zero bytes and the protocol: 16
	// + 16 + 4 + 3 + 1 = 40 bytes.
	ph[32] = len >> 24;
	ph[33] = (len >> 16) & 0xff;
	ph[34] = (len >> 8) & 0xff;
	ph[35] = len & 0xff;
	ph[36] = ph[37] = ph[38] = 0;
	ph[39] = proto;
	__wsum sum = csum_partial(ph, sizeof(ph), 0);
	// Continues from the pseudo header's sum. This works because its 40 bytes are even, so the
	// 16-bit words stay aligned.
	sum = csum_partial(l4, len, sum);
	return csum_fold(sum) != 0;
}

/* ---- TCP and UDP over IPv6 ---- */

struct sock *__inet6_lookup_skb(struct sk_buff *skb, __be16 sport, __be16 dport,
				const struct sk_lookup_key *key)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	// The destination port is passed in host order and the source port in network order; swapping
	// either conversion would make look-ups miss.
	return __inet6_lookup(dev_net(skb->dev), &tcp_hashinfo, &hdr->saddr, sport, &hdr->daddr, ntohs(dport),
			      skb->dev->ifindex, key);
}

// Uses the same udp_table as IPv4, so sockets of both families live in one table.
static int udpv6_rcv(struct sk_buff *skb)
{
	return __udp6_lib_rcv(skb, &udp_table, IPPROTO_UDP);
}

static void udpv6_err(struct sk_buff *skb, void *opt, u8 type, u8 code, int offset, __be32 info)
{
	__udp6_lib_err(skb, opt, type, code, offset, info, &udp_table);
}

static int udplitev6_rcv(struct sk_buff *skb)
{
	return __udp6_lib_rcv(skb, &udplite_table, IPPROTO_UDPLITE);
}

static void udplitev6_err(struct sk_buff *skb, void *opt, u8 type, u8 code, int offset, __be32 info)
{
	__udp6_lib_err(skb, opt, type, code, offset, info, &udplite_table);
}

namespace {
const struct inet6_protocol tcpv6_protocol = {tcp_v6_rcv, tcp_v6_err};
const struct inet6_protocol udpv6_protocol = {udpv6_rcv, udpv6_err};
const struct inet6_protocol udplitev6_protocol = {udplitev6_rcv, udplitev6_err};
const struct inet6_protocol icmpv6_protocol = {icmpv6_rcv, NULL};
struct packet_type ipv6_packet_type = {
	.type = htons(ETH_P_IPV6),
	.func = ipv6_rcv,
};
} // namespace

/* Runs as this file's dynamic initialiser, after its packet types were
 * initialised (their protocol numbers are not constant expressions). */
static void inet6_rcv_init(void)
{
	// Plain stores, without the occupied-slot check of inet_add_protocol. They precede
	// dev_add_pack so that the first frame finds its handlers.
	inet6_protos[IPPROTO_TCP] = &tcpv6_protocol;
	inet6_protos[IPPROTO_UDP] = &udpv6_protocol;
	inet6_protos[IPPROTO_UDPLITE] = &udplitev6_protocol;
	inet6_protos[IPPROTO_ICMPV6] = &icmpv6_protocol;
	dev_add_pack(&ipv6_packet_type);
}
// Must stay below ipv6_packet_type, since the call registers that object and needs its type field
// already set.
static const int inet6_rcv_init_done = (inet6_rcv_init(), 0);

namespace sim::net {

int add_ipv6(struct net_device *dev, const char *addr)
{
	struct in6_addr a;
	if (inet_pton(AF_INET6, addr, &a) != 1)
		return -EINVAL;
	rtnl_lock();
	int err = 0;
	// The first address creates the device's IPv6 state; kzalloc leaves naddrs at 0. Until then
	// ipv6_rcv drops the device's packets.
	if (!dev->ip6_ptr) {
		dev->ip6_ptr = (struct inet6_dev *)kzalloc(sizeof(struct inet6_dev), GFP_KERNEL);
		if (dev->ip6_ptr)
			dev->ip6_ptr->dev = dev;
	}
	// Reports -ENOMEM without state and -ENOSPC when the array is full; otherwise the address is
	// appended, with no test for duplicates.
	if (!dev->ip6_ptr)
		err = -ENOMEM;
	else if (dev->ip6_ptr->naddrs == INET6_MAX_ADDRS)
		err = -ENOSPC;
	else
		dev->ip6_ptr->addrs[dev->ip6_ptr->naddrs++] = a;
	rtnl_unlock();
	return err;
}

} // namespace sim::net

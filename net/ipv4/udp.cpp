// UDP and UDP-Lite over IPv4: datagram receive and ICMP errors.
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/icmp.h>
#include <linux/in.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/udp.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/ip_dualstack.h>
#include <net/inet_hashtables.h>
#include <net/sk_lookup.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/ipv6.h>
#include <linux/rcupdate.h>
#include <linux/rculist.h>
#include <linux/err.h>
#include <linux/socket.h>
#include <net/route.h>
#include <net/vrf_transport.h>
#include <linux/interrupt.h>
#include <linux/slab.h>

// Datagrams coming up from IP are matched to a socket, queued on it or offered to the diverters,
// while sends build a datagram at once or gather one across several calls. Receive and ICMP error
// handling share one lookup, which scores the sockets of a port slot under RCU and returns the
// best with a reference that the caller must put. Multicasts and broadcasts bypass the scoring and
// walk the slot under its lock. On the send side the pending mark and length in the UDP socket,
// changed under the socket lock by udp_sendmsg, tie together the append, push and flush of a
// corked datagram.
static inline int compute_score(struct sock *sk, struct net *net, __be32 saddr,
				unsigned short hnum, __be16 sport, __be32 daddr, __be16 dport,
				int dif, u8 role, const struct sk_lookup_key *key)
{
	// Stays -1 for a socket of another namespace or port, or an IPv6-only one; the callers start
	// from a best score of 0, so -1 can't win.
	int score = -1;

	(void)dport;
	if (net_eq(sock_net(sk), net) && inet_sk(sk)->inet_num == hnum && !ipv6_only_sock(sk)) {
		struct inet_sock *inet = inet_sk(sk);
		int extra;

		// An IPv4 socket beats a dual-stack IPv6 one when all else is equal. Each field the socket
		// has set must match and then adds 4; an unset one is a wildcard that adds nothing. An
		// IPv4 socket bound to the destination and connected to the sender's address and port gets
		// 2 + 4 + 4 + 4 = 14, before the device and the layer-3 part.
		score = (sk->sk_family == PF_INET ? 2 : 1);
		if (inet->inet_rcv_saddr) {
			if (inet->inet_rcv_saddr != daddr)
				return -1;
			score += 4;
		}
		if (inet->inet_daddr) {
			if (inet->inet_daddr != saddr)
				return -1;
			score += 4;
		}
		if (inet->inet_dport) {
			if (inet->inet_dport != sport)
				return -1;
			score += 4;
		}
		if (sk->sk_bound_dev_if) {
			if (sk->sk_bound_dev_if != dif)
				return -1;
			score += 4;
		}
		/* Role (VRF 16), instance mask and instance id. */
		extra = sk_lookup_score(sk, net, role, key, 4);
		// A negative result vetoes the socket, however well its addresses and ports match.
		if (extra < 0)
			return -1;
		score += extra;
	}
	return score;
}

/* The score of a socket in the address-and-port hash: its bound address
 * must be the destination. */
static inline int compute_score2(struct sock *sk, struct net *net, __be32 saddr, __be16 sport,
				 __be32 daddr, unsigned int hnum, int dif, u8 role,
				 const struct sk_lookup_key *key)
{
	int score = -1;

	if (net_eq(sock_net(sk), net) && !ipv6_only_sock(sk)) {
		struct inet_sock *inet = inet_sk(sk);
		int extra;

		// Exact equality, with no wildcard case: the caller passes INADDR_ANY as daddr to find the
		// unbound sockets. The address adds nothing to the score since all candidates of one pass
		// share it.
		if (inet->inet_rcv_saddr != daddr)
			return -1;
		if (inet->inet_num != hnum)
			return -1;

		score = (sk->sk_family == PF_INET ? 2 : 1);
		if (inet->inet_daddr) {
			if (inet->inet_daddr != saddr)
				return -1;
			score += 4;
		}
		if (inet->inet_dport) {
			if (inet->inet_dport != sport)
				return -1;
			score += 4;
		}
		if (sk->sk_bound_dev_if) {
			if (sk->sk_bound_dev_if != dif)
				return -1;
			score += 4;
		}
		/* Role (VRF 16), instance mask and instance id. */
		extra = sk_lookup_score(sk, net, role, key, 4);
		if (extra < 0)
			return -1;
		score += extra;
	}
	return score;
}

/* called with rcu_read_lock() */
static struct sock *udp4_lib_lookup2(struct net *net, __be32 saddr, __be16 sport, __be32 daddr,
				     unsigned int hnum, int dif, struct udp_hslot *hslot2,
				     unsigned int slot2, const struct sk_lookup_key *key)
{
	struct sock *sk, *result;
	int score, badness, matches = 0, reuseport = 0;
	u32 hash = 0;
	u8 role;

	(void)slot2;
// A retry starts here with the role read afresh, as the socket chosen before no longer fits.
begin:
	result = NULL;
	badness = 0;
	role = sk_lookup_role();
	hlist_for_each_entry_rcu(sk, &hslot2->head, sk_portaddr_node) {
		score = compute_score2(sk, net, saddr, sport, daddr, hnum, dif, role, key);
		// Strictly greater, so among equal sockets without port reuse the first in the list stays
		// chosen.
		if (score > badness) {
			result = sk;
			badness = score;
			reuseport = sk->sk_reuseport;
			// The hash comes from the datagram's addresses and ports, so while the group is
			// unchanged one flow keeps reaching the same socket.
			if (reuseport) {
				hash = inet_ehashfn(net, daddr, hnum, saddr, sport);
				matches = 1;
			}
		} else if (score == badness && reuseport) {
			matches++;
			// The n-th equal socket replaces the choice when hash * n stays below 2^32, about one
			// time in n, which spreads flows evenly over the group. With n = 2 a hash of
			// 0x40000000 gives 0x80000000 and switches; 0x90000000 overflows into bit 32 and keeps
			// the earlier socket.
			if (((u64)hash * matches) >> 32 == 0)
				result = sk;
			hash = next_pseudo_random32(hash);
		}
	}
	if (result) {
		// RCU keeps the memory readable but not the socket alive: a count already at zero means it
		// is being destroyed, and it must not be revived.
		if (unlikely(!sock_hold_not_zero(result)))
			result = NULL;
		else if (unlikely(compute_score2(result, net, saddr, sport, daddr, hnum, dif,
						 sk_lookup_role(), key) < badness)) {
			// Between scoring and taking the reference the socket may have been rebound or
			// reconnected. Its score is therefore computed again under the reference, and a lower
			// one drops it and restarts the search.
			sock_put(result);
			goto begin;
		}
	}
	return result;
}

/*
 * The socket that receives a datagram (saddr, sport) -> (daddr, dport),
 * with a reference. A port slot of more than ten sockets is searched
 * through the address-and-port hash instead, the destination address
 * first, then the wildcard. The packet's key (NULL: {0, 0}) selects among
 * instances.
 */
struct sock *__udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr,
			       __be16 dport, int dif, struct udp_table *udptable,
			       const struct sk_lookup_key *key)
{
	struct sock *sk, *result;
	unsigned short hnum = ntohs(dport);
	unsigned int hash2, slot2, slot = udp_hashfn(net, hnum, udptable->mask);
	struct udp_hslot *hslot2, *hslot = &udptable->hash[slot];
	int score, badness, matches = 0, reuseport = 0;
	u32 hash = 0;
	u8 role;

	// Held over the whole search, including the jumps to begin, so each way out has to unlock
	// once.
	rcu_read_lock();
	if (hslot->count > 10) {
		hash2 = ipv4_portaddr_hash(net, daddr, hnum);
		slot2 = hash2 & udptable->mask;
		hslot2 = &udptable->hash2[slot2];
		// When the address-and-port slot is the longer chain, walking the port slot is cheaper.
		if (hslot->count < hslot2->count)
			goto begin;

		result = udp4_lib_lookup2(net, saddr, sport, daddr, hnum, dif, hslot2, slot2, key);
		// Sockets bound to the exact address win over wildcard ones whatever their other matches,
		// because the wildcard slot is read only after the first pass finds nothing.
		if (!result) {
			hash2 = ipv4_portaddr_hash(net, htonl(INADDR_ANY), hnum);
			slot2 = hash2 & udptable->mask;
			hslot2 = &udptable->hash2[slot2];
			if (hslot->count < hslot2->count)
				goto begin;

			result = udp4_lib_lookup2(net, saddr, sport, htonl(INADDR_ANY), hnum, dif,
						  hslot2, slot2, key);
		}
		rcu_read_unlock();
		return result;
	}
// The port slot holds bound and wildcard sockets together, so compute_score tells them apart by
// the points for the address.
begin:
	result = NULL;
	badness = 0;
	role = sk_lookup_role();
	hlist_for_each_entry_rcu(sk, &hslot->head, sk_node) {
		score = compute_score(sk, net, saddr, hnum, sport, daddr, dport, dif, role, key);
		if (score > badness) {
			result = sk;
			badness = score;
			reuseport = sk->sk_reuseport;
			if (reuseport) {
				hash = inet_ehashfn(net, daddr, hnum, saddr, sport);
				matches = 1;
			}
		} else if (score == badness && reuseport) {
			matches++;
			if (((u64)hash * matches) >> 32 == 0)
				result = sk;
			hash = next_pseudo_random32(hash);
		}
	}
	if (result) {
		if (unlikely(!sock_hold_not_zero(result)))
			result = NULL;
		else if (unlikely(compute_score(result, net, saddr, hnum, sport, daddr, dport, dif,
						sk_lookup_role(), key) < badness)) {
			sock_put(result);
			goto begin;
		}
	}
	rcu_read_unlock();
	return result;
}
EXPORT_SYMBOL_GPL(__udp4_lib_lookup);

struct sock *udp4_lib_lookup(struct net *net, __be32 saddr, __be16 sport, __be32 daddr,
			     __be16 dport, int dif)
{
	// Searches the UDP table without a packet key. The reference rules are those of
	// __udp4_lib_lookup.
	return __udp4_lib_lookup(net, saddr, sport, daddr, dport, dif, &udp_table, NULL);
}
EXPORT_SYMBOL_GPL(udp4_lib_lookup);

/* Whether a socket of the multicast or broadcast's namespace takes it. */
static inline bool udp_v4_mcast_match(struct net *net, struct sock *sk, unsigned short hnum,
				      __be16 rmt_port, __be32 loc_addr, __be16 rmt_addr_port_unused,
				      __be32 rmt_addr, int dif)
{
	struct inet_sock *inet = inet_sk(sk);

	(void)rmt_addr_port_unused;
	// A yes or no with no ranking: a remote address, remote port, local address or device left at
	// zero in the socket accepts any value.
	return net_eq(sock_net(sk), net) && inet->inet_num == hnum &&
	       !(inet->inet_daddr && inet->inet_daddr != rmt_addr) &&
	       !(inet->inet_dport && inet->inet_dport != rmt_port) &&
	       !(inet->inet_rcv_saddr && inet->inet_rcv_saddr != loc_addr) && !ipv6_only_sock(sk) &&
	       !(sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif);
}

#define UDP_MCAST_STACK 32

/*
 * Multicasts and broadcasts go to every socket bound to the port that
 * matches (no lookup key here), each receiving its own clone. A datagram
 * that no socket receives is offered to the diverters, whose answer is not
 * used, and freed.
 */
static int __udp4_lib_mcast_deliver(struct net *net, struct sk_buff *skb, struct udphdr *uh,
				    __be32 saddr, __be32 daddr, struct udp_table *udptable)
{
	struct sock *stack[UDP_MCAST_STACK], *sk;
	struct udp_hslot *hslot = &udptable->hash[udp_hashfn(net, ntohs(uh->dest), udptable->mask)];
	int dif = skb->dev->ifindex;
	unsigned int i, count = 0;

	// The slot lock guards the walk only. Matches are gathered with a reference each, so they stay
	// valid once the lock is dropped and delivery can run without it.
	spin_lock(&hslot->lock);
	hlist_for_each_entry(sk, &hslot->head, sk_node) {
		if (count == UDP_MCAST_STACK)
			break;
		if (udp_v4_mcast_match(net, sk, ntohs(uh->dest), uh->source, daddr, 0, saddr, dif)) {
			stack[count++] = sk;
			sock_hold(sk);
		}
	}
	spin_unlock(&hslot->lock);

	if (!count) {
		inet_dualstack_handler(DS_PROTO_UDP, skb);
		kfree_skb(skb);
		return 0;
	}
	for (i = 0; i < count; i++) {
		// The last socket gets the original, so three receivers cost two clones. The original has
		// to go last, since it is given away when queued and could not be cloned afterwards. A
		// failed clone costs only that socket its copy.
		struct sk_buff *skb1 = i == count - 1 ? skb : skb_clone(skb, GFP_ATOMIC);

		if (skb1)
			udp_queue_rcv_skb(stack[i], skb1);
		sock_put(stack[i]);
	}
	return 0;
}

int __udp4_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
	struct net *net = dev_net(skb->dev);
	struct dst_entry *rt = skb_dst(skb);
	struct udphdr *uh;
	struct sock *sk;
	unsigned short ulen;
	__be32 saddr, daddr;
	struct sk_lookup_key key;

	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		goto drop;

	uh = udp_hdr(skb);
	ulen = ntohs(uh->len);
	saddr = ip_hdr(skb)->saddr;
	daddr = ip_hdr(skb)->daddr;

	// The length field counts header and data, so it may not exceed what arrived.
	if (ulen > skb->len)
		goto short_packet;

	if (proto == IPPROTO_UDP) {
		// Only UDP is checked and trimmed here; in UDP-Lite this field is the checksum coverage
		// and may be shorter than the datagram. A UDP datagram with 20 data bytes has length 28,
		// so if 30 bytes arrived the last 2 are cut off.
		if (ulen < sizeof(*uh))
			goto short_packet;
		pskb_trim(skb, ulen);
		// Trimming may move the header, so the pointer is fetched again.
		uh = udp_hdr(skb);
	}

	// The route is read without a test, so the caller must have attached one to the packet.
	if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		return __udp4_lib_mcast_deliver(net, skb, uh, saddr, daddr, udptable);

	key = sk_lookup_key_of(skb);
	sk = __udp4_lib_lookup(net, saddr, uh->source, daddr, uh->dest, skb->dev->ifindex,
			       udptable, &key);
	if (sk) {
		int ret = udp_queue_rcv_skb(sk, skb);

		sock_put(sk);
		// A positive result asks IP to process the packet again as another protocol, which it
		// expects as a negative number. The packet has been handed over in either case and is not
		// freed here.
		if (ret > 0)
			return -ret;
		return 0;
	}

	/* No socket: the diverters may take the datagram (UDP and UDP-Lite
	 * alike, offered as UDP). */
	if (inet_dualstack_handler(DS_PROTO_UDP, skb) == 0) {
		kfree_skb(skb);
		return 0;
	}

	// From here on the datagram can only end in an ICMP error or a silent drop.
	if (!xfrm4_policy_check(NULL, XFRM_POLICY_IN, skb))
		goto drop;

	/* No socket. Drop packet silently, if checksum is wrong */
	if (udp_lib_checksum_complete(skb))
		goto csum_error;

	UDP_INC_STATS_BH(net, UDP_MIB_NOPORTS, proto == IPPROTO_UDPLITE);
	// Sent before the free because the error quotes the datagram.
	icmp_send(skb, ICMP_DEST_UNREACH, ICMP_PORT_UNREACH, 0);

	kfree_skb(skb);
	return 0;

// Length and checksum failures are counted and fall into drop; a header that can't be pulled or a
// policy refusal goes straight to drop and leaves this counter alone.
short_packet:
csum_error:
	UDP_INC_STATS_BH(net, UDP_MIB_INERRORS, proto == IPPROTO_UDPLITE);
drop:
	kfree_skb(skb);
	return 0;
}

/*
 * An ICMP error about a datagram we sent: the data pointer is at the quoted
 * IP header. The socket learns of the error; without one the ICMP packet
 * is offered to the diverters.
 */
void __udp4_lib_err(struct sk_buff *skb, u32 info, struct udp_table *udptable)
{
	const struct iphdr *iph = (const struct iphdr *)skb->data;
	// The IP header length is in 32-bit words: 5 gives 20 bytes.
	const struct udphdr *uh = (const struct udphdr *)(skb->data + (iph->ihl << 2));
	const int type = icmp_hdr(skb)->type;
	const int code = icmp_hdr(skb)->code;
	struct net *net = dev_net(skb->dev);
	struct sk_lookup_key key = sk_lookup_key_of(skb);
	struct sock *sk;
	int err;

	// The quoted datagram left this host, so its destination is the remote end and its source the
	// local one. They are swapped to look like a datagram coming in. No path here frees skb; it
	// stays with the caller.
	sk = __udp4_lib_lookup(net, iph->daddr, uh->dest, iph->saddr, uh->source,
			       skb->dev->ifindex, udptable, &key);
	if (!sk) {
		if (inet_dualstack_handler(DS_PROTO_PACKET, skb) == 0)
			return;
		ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
		return; /* No socket for error */
	}

	// Types not listed leave err at 0, and the socket's pending error is then untouched.
	err = 0;
	switch (type) {
	case ICMP_DEST_UNREACH:
		err = code == ICMP_PORT_UNREACH ? ECONNREFUSED : EHOSTUNREACH;
		break;
	case ICMP_TIME_EXCEEDED:
		err = EHOSTUNREACH;
		break;
	case ICMP_PARAMETERPROB:
		err = EPROTO;
		break;
	default:
		break;
	}
	if (err) {
		sk->sk_err = err;
	}
	sock_put(sk);
}

/*
 * Whether a UDP socket of net holds the local port (host order) for the
 * instance (inst, id): its mask is zero or has bit inst - 1 (inst 1..64),
 * and its id is id. Never sleeps.
 */
int udp_check_lport_inuse(struct net *net, unsigned short port, u8 inst, u8 id)
{
	struct udp_hslot *hslot;
	struct sock *sk;
	int inuse = 0;

	if (!net)
		return 0;
	hslot = &udp_table.hash[udp_hashfn(net, port, udp_table.mask)];
	// Bottom halves stay off during the walk, and the unlocks run in reverse order.
	local_bh_disable();
	rcu_read_lock();
	hlist_for_each_entry_rcu(sk, &hslot->head, sk_node) {
		const struct inet_sock *inet = inet_sk(sk);
		u64 mask = inet->l3.sk_inst_mask;

		// Different ports and namespaces can hash to one slot, so both are compared.
		if (!net_eq(sock_net(sk), net) || inet->inet_num != port)
			continue;
		// Instance 3 tests bit 2, mask 0x4. The range tests come first, keeping the shift within 0
		// to 63; instance 0 thus fits only a zero mask. A zero mask skips this test but not the id
		// comparison below.
		if (mask && (inst == 0 || inst > 64 || !((mask >> (inst - 1)) & 1)))
			continue;
		if (inet->l3.sk_inst_id != id)
			continue;
		inuse = 1;
		break;
	}
	rcu_read_unlock();
	local_bh_enable();
	return inuse;
}
EXPORT_SYMBOL(udp_check_lport_inuse);

/* ---- send and receive ---- */

static int udp_send_skb(struct sock *sk, struct sk_buff *skb, struct flowi4 *fl4)
{
	struct inet_sock *inet = inet_sk(sk);
	struct iphdr *iph = ip_hdr(skb);
	struct udphdr *uh = udp_hdr(skb);
	// UDP header plus data, taken from the IP total length.
	int len = ntohs(iph->tot_len) - sizeof(struct iphdr);
	struct sk_buff *frag;
	__wsum csum;

	uh->source = inet->inet_sport;
	uh->dest = fl4->fl4_dport;
	uh->len = htons(len);
	// The checksum field lies inside the summed range, so it must be zero, and the other header
	// fields final, before the sum.
	uh->check = 0;
	csum = csum_partial(skb_transport_header(skb), skb->tail - skb_transport_header(skb), 0);
	// Each further buffer starts with an IP header of its own, which is not part of the UDP data
	// and is skipped.
	for (frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next)
		csum = csum_partial(frag->data + sizeof(struct iphdr), frag->len - sizeof(struct iphdr), csum);
	uh->check = csum_tcpudp_magic(fl4->saddr, fl4->daddr, len, sk->sk_protocol, csum);
	// In UDP over IPv4 a zero field means no checksum, so a computed zero is sent as its
	// equivalent 0xffff.
	if (uh->check == 0)
		uh->check = (__sum16)0xffff;
	return ip_send_skb(sock_net(sk), skb);
}

/* The queued buffers of a corked send as one datagram. */
int udp_push_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct flowi4 fl4;
	struct sk_buff *skb;
	int err = 0;

	if (!up->pending)
		return 0;
	// The flow is rebuilt from the cork, because the call that pushes may not be the one that
	// routed the datagram.
	memset(&fl4, 0, sizeof(fl4));
	fl4.saddr = inet->cork.fl_saddr;
	fl4.daddr = inet->cork.fl_daddr;
	fl4.fl4_dport = inet->cork.fl_dport;
	fl4.flowi4_proto = inet->cork.fl_proto;
	skb = ip_finish_skb(sk, &fl4);
	if (skb)
		err = udp_send_skb(sk, skb, &fl4);
	// Reset whether or not the send worked, so the next send begins a new datagram.
	up->len = 0;
	up->pending = 0;
	return err;
}
EXPORT_SYMBOL(udp_push_pending_frames);

void udp_flush_pending_frames(struct sock *sk)
{
	struct udp_sock *up = udp_sk(sk);

	// Does nothing when no datagram is pending, so it can be called freely on error and close
	// paths.
	if (up->pending) {
		up->len = 0;
		up->pending = 0;
		ip_flush_pending_frames(sk);
	}
}
EXPORT_SYMBOL(udp_flush_pending_frames);

/* At close (socket locked): a corked send that was never pushed goes. */
void udp_destroy_sock(struct sock *sk)
{
	udp_flush_pending_frames(sk);
}

int udp_sendmsg(struct sock *sk, struct kmsghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct udp_sock *up = udp_sk(sk);
	struct flowi4 fl4_stack;
	struct flowi4 *fl4 = &fl4_stack;
	int ulen = len;
	struct ipcm_cookie ipc;
	struct dst_entry *rt = NULL;
	__be32 daddr, saddr;
	__be16 dport;
	struct sk_buff *skb;
	// Either the socket option or this call's flag holds the datagram back for more data.
	int corkreq = up->corkflag || (msg->msg_flags & MSG_MORE);
	int err;

	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	/* The whole cookie, the send's layer-3 record included, starts zeroed. */
	memset(&ipc, 0, sizeof(ipc));
	memset(fl4, 0, sizeof(*fl4));

	// A cheap test without the lock, repeated under it. If the datagram was pushed in between,
	// this call goes on as a new one.
	if (up->pending) {
		/* More of a corked datagram: its flow is the first part's; this
		 * part's control messages still give its buffers their block. */
		lock_sock(sk);
		if (up->pending) {
			// The mark holds the address family of the pending datagram, and IPv4 data can't join
			// another family's.
			if (up->pending != AF_INET) {
				release_sock(sk);
				return -EINVAL;
			}
			if (msg->msg_controllen) {
				err = ip_cmsg_send(sock_net(sk), msg, &ipc);
				if (err) {
					release_sock(sk);
					return err;
				}
			}
			goto do_append_data;
		}
		release_sock(sk);
	}
	// Only a new datagram adds the 8 header bytes; the jump for later parts skips this. Parts of
	// 100 and 50 bytes add 108 and 50, so the pending length is 158.
	ulen += sizeof(struct udphdr);

	if (msg->msg_name) {
		struct sockaddr_in *usin = (struct sockaddr_in *)msg->msg_name;

		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET) {
			// AF_UNSPEC is accepted and treated as an IPv4 address.
			if (usin->sin_family != AF_UNSPEC)
				return -EAFNOSUPPORT;
		}
		daddr = usin->sin_addr.s_addr;
		dport = usin->sin_port;
		if (dport == 0)
			return -EINVAL;
	} else {
		// Without an address in the call the socket must be connected; its stored peer is used.
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->inet_daddr;
		dport = inet->inet_dport;
	}
	// Defaults that the control messages may replace, so they have to be set before ip_cmsg_send.
	ipc.addr = inet->inet_saddr;
	ipc.oif = sk->sk_bound_dev_if;

	if (msg->msg_controllen) {
		err = ip_cmsg_send(sock_net(sk), msg, &ipc);
		if (err)
			return err;
	}

	// The cookie's address field serves twice: it brings the source out of the control messages,
	// then carries the destination to the functions that build the datagram.
	saddr = ipc.addr;
	ipc.addr = daddr;

	memset(fl4, 0, sizeof(*fl4));
	fl4->flowi4_oif = ipc.oif;
	fl4->flowi4_mark = sk->sk_mark;
	fl4->flowi4_tos = inet->tos;
	fl4->flowi4_proto = sk->sk_protocol;
	fl4->flowi4_flags = inet_sk_flowi_flags(sk);
	fl4->daddr = daddr;
	fl4->saddr = saddr;
	fl4->fl4_dport = dport;
	fl4->fl4_sport = inet->inet_sport;
	rt = ip_route_output_flow(sock_net(sk), fl4, sk);
	if (IS_ERR(rt)) {
		err = PTR_ERR(rt);
		// Cleared so that the common exit doesn't put an error pointer.
		rt = NULL;
		if (err == -ENETUNREACH)
			IP_INC_STATS_BH(sock_net(sk), IPSTATS_MIB_OUTNOROUTES);
		goto out;
	}
	// Preset for the test below: broadcasting needs the socket's explicit permission.
	err = -EACCES;
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
		goto out;

	/* The platform's MTU for its VRF, before the source is taken from the
	 * flow; corked sends too. */
	ip_user_push_mtu_to_dst(sk, &ipc, rt);

	/* Lockless fast path for the non-corking case. */
	if (!corkreq) {
		// Builds the datagram without the socket's pending state, so no lock is needed.
		skb = ip_make_skb(sk, fl4, ip_generic_getfrag, msg->msg_iov, ulen, sizeof(struct udphdr), &ipc,
				  &rt, msg->msg_flags);
		err = PTR_ERR(skb);
		if (!IS_ERR_OR_NULL(skb))
			err = udp_send_skb(sk, skb, fl4);
		goto out;
	}

	lock_sock(sk);
	if (up->pending) {
		/* another sender corked the socket meanwhile */
		release_sock(sk);
		err = -EINVAL;
		goto out;
	}
	// Set under the lock before the first append, so later senders take the append path.
	up->pending = AF_INET;

do_append_data:
	// Reached with the socket locked, by the first part and by later ones alike; later parts come
	// with rt still NULL.
	up->len += ulen;
	err = ip_append_data(sk, fl4, ip_generic_getfrag, msg->msg_iov, ulen, sizeof(struct udphdr), &ipc, &rt,
			     corkreq ? msg->msg_flags | MSG_MORE : msg->msg_flags);
	// A failed append discards the whole pending datagram, earlier parts included. Success without
	// corking pushes it all; a corked call that queued nothing clears the mark, so no empty
	// datagram stays pending.
	if (err)
		udp_flush_pending_frames(sk);
	else if (!corkreq)
		err = udp_push_pending_frames(sk);
	else if (skb_queue_empty(&sk->sk_write_queue))
		up->pending = 0;
	release_sock(sk);

out:
	ip_rt_put(rt);
	// The caller gets its own byte count, without the UDP header.
	if (!err)
		return len;
	return err;
}
EXPORT_SYMBOL(udp_sendmsg);

/* Takes the next datagram (no waiting here: -EAGAIN when none). */
int udp_recvmsg(struct sock *sk, struct kmsghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;
	struct sk_buff *skb;
	unsigned int ulen, copied;
	int err;

	(void)noblock;
	if (addr_len)
		*addr_len = sizeof(*sin);

	skb = skb_dequeue(&sk->sk_receive_queue);
	if (!skb)
		return -EAGAIN;

	// Queued packets still begin with their UDP header, which isn't counted as data.
	ulen = skb->len - sizeof(struct udphdr);
	// A 100-byte datagram read into 40 bytes copies 40 and sets MSG_TRUNC in the message. The
	// other 60 are lost, as the packet is freed below.
	copied = len;
	if (copied > ulen)
		copied = ulen;
	else if (copied < ulen)
		msg->msg_flags |= MSG_TRUNC;

	err = memcpy_toiovec(msg->msg_iov, skb->data + sizeof(struct udphdr), copied);
	// The datagram is already off the queue, so a failed copy loses it.
	if (err)
		goto out_free;

	if (sin) {
		sin->sin_family = AF_INET;
		sin->sin_port = udp_hdr(skb)->source;
		sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
		memset(sin->sin_zero, 0, sizeof(sin->sin_zero));
		msg->msg_namelen = sizeof(*sin);
	}
	// Lent to the packet only while the control messages are written. No reference was taken, so
	// it is cleared again before the free.
	skb->sk = sk;
	if (inet->cmsg_flags)
		ip_cmsg_recv(msg, skb);
	skb->sk = NULL;

	err = copied;
	// With MSG_TRUNC in the call's flags the full length is returned, 100 in the case above rather
	// than 40.
	if (flags & MSG_TRUNC)
		err = ulen;

out_free:
	kfree_skb(skb);
	return err;
}
EXPORT_SYMBOL(udp_recvmsg);

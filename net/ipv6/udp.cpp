// UDP and UDP-Lite over IPv6: datagram receive and ICMPv6 errors.
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/in.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/vrf_transport.h>
#include <net/route.h>
#include <net/ip.h>
#include <net/checksum.h>
#include <net/udp.h>
#include <net/sock.h>
#include <net/ip_dualstack.h>
#include <net/inet_hashtables.h>
#include <net/sk_lookup.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/ipv6.h>
#include <linux/rcupdate.h>
#include <linux/rculist.h>
#include <linux/socket.h>
#include <linux/slab.h>

// Finds the socket for a UDP or UDP-Lite datagram by score, delivers the datagram or answers that
// the port is unreachable, and serves the sockets' receive and send calls. Receive and error
// handling share one scored lookup, which runs under RCU over a port hash or an address-and-port
// hash and returns a socket whose reference the caller must drop. Multicast bypasses the scores
// and collects its receivers under the slot lock before delivering. A send picks its route first,
// then queues and pushes the datagram under the socket lock, while an IPv4-mapped destination is
// handed to IPv4.
static inline int compute_score(struct sock *sk, struct net *net, unsigned short hnum,
				const struct in6_addr *saddr, __be16 sport,
				const struct in6_addr *daddr, __be16 dport, int dif, u8 role,
				const struct sk_lookup_key *key)
{
	// -1 rejects the socket, 0 and up rank it. A field the socket left unset matches without
	// earning a point: a socket bound to just the port gets 0, one with a matching local address
	// and device gets 2, before the layer-3 terms are added.
	int score = -1;

	(void)dport;
	if (net_eq(sock_net(sk), net) && inet_sk(sk)->inet_num == hnum && sk->sk_family == PF_INET6) {
		struct ipv6_pinfo *np = inet6_sk(sk);
		struct inet_sock *inet = inet_sk(sk);
		int extra;

		score = 0;
		if (inet->inet_dport) {
			if (inet->inet_dport != sport)
				return -1;
			score++;
		}
		if (!ipv6_addr_any(&np->rcv_saddr)) {
			if (!ipv6_addr_equal(&np->rcv_saddr, daddr))
				return -1;
			score++;
		}
		if (!ipv6_addr_any(&np->daddr)) {
			if (!ipv6_addr_equal(&np->daddr, saddr))
				return -1;
			score++;
		}
		if (sk->sk_bound_dev_if) {
			if (sk->sk_bound_dev_if != dif)
				return -1;
			score++;
		}
		/* Role (VRF 16), instance mask and instance id. */
		extra = sk_lookup_score(sk, net, role, key, 1);
		// A negative layer-3 result vetoes the socket even when addresses and ports match.
		if (extra < 0)
			return -1;
		score += extra;
	}
	return score;
}

/*
 * The best score of the address-and-port hash: peer port, peer address,
 * device, and the instance mask and id. (Without the added terms the best
 * was 3; with them a socket of score 3 may still be beaten by a later one
 * carrying the packet's mask bit.)
 */
#define SCORE2_MAX (1 + 1 + 1 + 1 + 1)
// Here the local address is a requirement and earns no point, so these scores must not be compared
// with those of compute_score. A wildcard socket matches only when the caller passes the wildcard
// address as daddr.
static inline int compute_score2(struct sock *sk, struct net *net, const struct in6_addr *saddr,
				 __be16 sport, const struct in6_addr *daddr, unsigned short hnum,
				 int dif, u8 role, const struct sk_lookup_key *key)
{
	int score = -1;

	if (net_eq(sock_net(sk), net) && inet_sk(sk)->inet_num == hnum && sk->sk_family == PF_INET6) {
		struct ipv6_pinfo *np = inet6_sk(sk);
		struct inet_sock *inet = inet_sk(sk);
		int extra;

		// Different addresses can fall into the same slot, so the slot alone proves nothing about
		// the address.
		if (!ipv6_addr_equal(&np->rcv_saddr, daddr))
			return -1;
		score = 0;
		if (inet->inet_dport) {
			if (inet->inet_dport != sport)
				return -1;
			score++;
		}
		if (!ipv6_addr_any(&np->daddr)) {
			if (!ipv6_addr_equal(&np->daddr, saddr))
				return -1;
			score++;
		}
		if (sk->sk_bound_dev_if) {
			if (sk->sk_bound_dev_if != dif)
				return -1;
			score++;
		}
		/* Role (VRF 16), instance mask and instance id. */
		extra = sk_lookup_score(sk, net, role, key, 1);
		if (extra < 0)
			return -1;
		score += extra;
	}
	return score;
}

/* called with rcu_read_lock() */
static struct sock *udp6_lib_lookup2(struct net *net, const struct in6_addr *saddr, __be16 sport,
				     const struct in6_addr *daddr, unsigned int hnum, int dif,
				     struct udp_hslot *hslot2, unsigned int slot2,
				     const struct sk_lookup_key *key)
{
	struct sock *sk, *result;
	int score, badness, matches = 0, reuseport = 0;
	u32 hash = 0;
	u8 role;

	(void)slot2;
begin:
	result = NULL;
	badness = -1;
	role = sk_lookup_role();
	hlist_for_each_entry_rcu(sk, &hslot2->head, sk_portaddr_node) {
		score = compute_score2(sk, net, saddr, sport, daddr, hnum, dif, role, key);
		// Strictly greater: among equal scores the first socket in the chain stays, unless it has
		// sk_reuseport set and the equal branch below draws between them.
		if (score > badness) {
			result = sk;
			badness = score;
			reuseport = sk->sk_reuseport;
			if (reuseport) {
				// Seeded from the flow's addresses and ports, so a flow keeps reaching the same
				// socket of the group while the chain is unchanged.
				hash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
				matches = 1;
			} else if (score == SCORE2_MAX) {
				// Nothing later can beat the top score of 5, so the walk stops. A reuseport socket
				// has to go on, since its equals are still to be counted.
				goto exact_match;
			}
		} else if (score == badness && reuseport) {
			matches++;
			// The nth equal socket replaces the choice with a chance of about 1/n. With matches at
			// 2, a hash of 0x40000000 doubles to 0x80000000, whose upper half is 0, and the new
			// socket is taken; 0xC0000000 doubles to 0x180000000, whose upper half is 1, and the
			// old one stays.
			if (((u64)hash * matches) >> 32 == 0)
				result = sk;
			hash = next_pseudo_random32(hash);
		}
	}
	if (result) {
exact_match:
		// RCU keeps the memory readable but not the socket in use: a count already at zero means
		// it is going away and must not be revived.
		if (unlikely(!sock_hold_not_zero(result)))
			result = NULL;
		else if (unlikely(compute_score2(result, net, saddr, sport, daddr, hnum, dif,
						 sk_lookup_role(), key) < badness)) {
			// The socket may have been rebound or connected between its scoring and the reference.
			// If it now scores lower, the reference is dropped and the walk starts over.
			sock_put(result);
			goto begin;
		}
	}
	return result;
}

struct sock *__udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
			       const struct in6_addr *daddr, __be16 dport, int dif,
			       struct udp_table *udptable, const struct sk_lookup_key *key)
{
	struct sock *sk, *result;
	unsigned short hnum = ntohs(dport);
	unsigned int hash2, slot2, slot = udp_hashfn(net, hnum, udptable->mask);
	struct udp_hslot *hslot2, *hslot = &udptable->hash[slot];
	int score, badness, matches = 0, reuseport = 0;
	u32 hash = 0;
	u8 role;

	rcu_read_lock();
	// A port slot of up to 10 sockets is walked directly. A longer one is worth the extra hash
	// over address and port.
	if (hslot->count > 10) {
		static const struct in6_addr any = {};

		hash2 = ipv6_portaddr_hash(net, daddr, hnum);
		slot2 = hash2 & udptable->mask;
		hslot2 = &udptable->hash2[slot2];
		// The second hash helps only if its chain is no longer: with 12 sockets in the port slot
		// and 40 here, the port slot is walked after all.
		if (hslot->count < hslot2->count)
			goto begin;

		result = udp6_lib_lookup2(net, saddr, sport, daddr, hnum, dif, hslot2, slot2, key);
		// Wildcard sockets hash under the zero address and are tried only when no socket bound to
		// the packet's own address was found.
		if (!result) {
			hash2 = ipv6_portaddr_hash(net, &any, hnum);
			slot2 = hash2 & udptable->mask;
			hslot2 = &udptable->hash2[slot2];
			if (hslot->count < hslot2->count)
				goto begin;

			result = udp6_lib_lookup2(net, saddr, sport, &any, hnum, dif, hslot2, slot2, key);
		}
		rcu_read_unlock();
		return result;
	}
begin:
	result = NULL;
	badness = -1;
	role = sk_lookup_role();
	hlist_for_each_entry_rcu(sk, &hslot->head, sk_node) {
		score = compute_score(sk, net, hnum, saddr, sport, daddr, dport, dif, role, key);
		if (score > badness) {
			result = sk;
			badness = score;
			reuseport = sk->sk_reuseport;
			if (reuseport) {
				hash = inet6_ehashfn(net, daddr, hnum, saddr, sport);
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
		else if (unlikely(compute_score(result, net, hnum, saddr, sport, daddr, dport, dif,
						sk_lookup_role(), key) < badness)) {
			sock_put(result);
			goto begin;
		}
	}
	rcu_read_unlock();
	return result;
}
EXPORT_SYMBOL_GPL(__udp6_lib_lookup);

// A lookup in udp_table without a layer-3 key; the socket found carries a reference for the caller
// to drop.
struct sock *udp6_lib_lookup(struct net *net, const struct in6_addr *saddr, __be16 sport,
			     const struct in6_addr *daddr, __be16 dport, int dif)
{
	return __udp6_lib_lookup(net, saddr, sport, daddr, dport, dif, &udp_table, NULL);
}
EXPORT_SYMBOL_GPL(udp6_lib_lookup);

// The array lives on the kernel stack, hence the bound: 32 pointers take 256 bytes on a 64-bit
// machine. A 33rd matching socket gets no copy.
#define UDP6_MCAST_STACK 32

/* A multicast goes to every IPv6 socket of the port that matches (no
 * lookup key), each receiving its own clone; without one it is freed. */
static void udp6_multicast_deliver(struct sk_buff *skb, struct udp_table *udptable)
{
	const struct ipv6hdr *hdr = ipv6_hdr(skb);
	const struct udphdr *uh = udp_hdr(skb);
	struct net *net = dev_net(skb->dev);
	unsigned short hnum = ntohs(uh->dest);
	struct udp_hslot *hslot = &udptable->hash[udp_hashfn(net, hnum, udptable->mask)];
	struct sock *stack[UDP6_MCAST_STACK], *sk;
	int dif = skb->dev->ifindex;
	unsigned int i, count = 0;

	spin_lock(&hslot->lock);
	hlist_for_each_entry(sk, &hslot->head, sk_node) {
		const struct ipv6_pinfo *np;

		if (count == UDP6_MCAST_STACK)
			break;
		if (!net_eq(sock_net(sk), net) || sk->sk_family != PF_INET6 || inet_sk(sk)->inet_num != hnum)
			continue;
		np = inet6_sk(sk);
		if (inet_sk(sk)->inet_dport && inet_sk(sk)->inet_dport != uh->source)
			continue;
		if (!ipv6_addr_any(&np->daddr) && !ipv6_addr_equal(&np->daddr, &hdr->saddr))
			continue;
		if (sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif)
			continue;
		if (!ipv6_addr_any(&np->rcv_saddr) && !ipv6_addr_equal(&np->rcv_saddr, &hdr->daddr))
			continue;
		stack[count++] = sk;
		// This reference keeps the socket alive once the slot lock is released; the delivery loop
		// drops it.
		sock_hold(sk);
	}
	spin_unlock(&hslot->lock);

	if (!count) {
		kfree_skb(skb);
		return;
	}
	for (i = 0; i < count; i++) {
		// The last receiver gets the original buffer, so 3 sockets cost 2 clones and nothing is
		// left to free. A failed clone costs just that socket its copy.
		struct sk_buff *skb1 = i == count - 1 ? skb : skb_clone(skb, GFP_ATOMIC);

		if (skb1)
			udp_queue_rcv_skb(stack[i], skb1);
		sock_put(stack[i]);
	}
}

int __udp6_lib_rcv(struct sk_buff *skb, struct udp_table *udptable, int proto)
{
	struct net *net = dev_net(skb->dev);
	const struct ipv6hdr *hdr;
	struct udphdr *uh;
	struct sock *sk;
	struct sk_lookup_key key;
	u32 ulen;

	if (!pskb_may_pull(skb, sizeof(struct udphdr)))
		goto discard;

	// Read after the pull, which may move the header data.
	hdr = ipv6_hdr(skb);
	uh = udp_hdr(skb);

	ulen = ntohs(uh->len);
	// The length field counts the 8-byte UDP header too; more than was received means a truncated
	// datagram.
	if (ulen > skb->len)
		goto short_packet;

	// A zero length stands for the whole packet, and 1 to 7 cannot even hold the header. UDP-Lite
	// is left out because its field holds the checksum coverage, not a length.
	if (proto == IPPROTO_UDP) {
		/* UDP validates ulen. */
		if (ulen == 0)
			ulen = skb->len;
		if (ulen < sizeof(*uh))
			goto short_packet;
		if (ulen < skb->len)
			pskb_trim(skb, ulen);
		// Trimming may reallocate the data, so both header pointers are taken again.
		hdr = ipv6_hdr(skb);
		uh = udp_hdr(skb);
	}

	/* Multicast receive code (not offered to the diverters). */
	if (hdr->daddr.s6_addr[0] == 0xff) {
		udp6_multicast_deliver(skb, udptable);
		return 0;
	}

	key = sk_lookup_key_of(skb);
	sk = __udp6_lib_lookup(net, &hdr->saddr, uh->source, &hdr->daddr, uh->dest,
			       skb->dev->ifindex, udptable, &key);
	if (sk) {
		int ret = udp_queue_rcv_skb(sk, skb);

		sock_put(sk);
		// A positive result is passed up to the caller; a negative one is reported as 0.
		return ret > 0 ? ret : 0;
	}

	/* No socket: the diverters may take the datagram. */
	if (inet_dualstack_handler(DS_PROTO_UDP, skb) == 0) {
		// A taken datagram gets no port-unreachable answer and no count, but its buffer is still
		// freed here.
		kfree_skb(skb);
		return 0;
	}

	if (!xfrm6_policy_check(NULL, XFRM_POLICY_IN, skb))
		goto discard;

	// Verified before answering: a damaged datagram may name the wrong sender or port.
	if (uh->check && ip6_l4_checksum(skb, proto))
		goto discard;
	UDP6_INC_STATS_BH(net, UDP_MIB_NOPORTS, proto == IPPROTO_UDPLITE);

	// Sent before the buffer is freed, as the error quotes the datagram.
	icmpv6_send(skb, ICMPV6_DEST_UNREACH, ICMPV6_PORT_UNREACH, 0);

	kfree_skb(skb);
	return 0;

short_packet:
discard:
	UDP6_INC_STATS_BH(net, UDP_MIB_INERRORS, proto == IPPROTO_UDPLITE);
	kfree_skb(skb);
	return 0;
}

/* An ICMPv6 error about a datagram we sent (data at the quoted header). */
void __udp6_lib_err(struct sk_buff *skb, void *opt, u8 type, u8 code, int offset, __be32 info,
		    struct udp_table *udptable)
{
	const struct ipv6hdr *hdr = (const struct ipv6hdr *)skb->data;
	const struct udphdr *uh = (const struct udphdr *)(skb->data + offset);
	struct net *net = dev_net(skb->dev);
	struct sk_lookup_key key = sk_lookup_key_of(skb);
	struct sock *sk;

	// The quoted datagram left from here, so the ends are swapped: its source is our local side
	// and its destination the peer. The key and the device are those of the error packet.
	sk = __udp6_lib_lookup(net, &hdr->daddr, uh->dest, &hdr->saddr, uh->source,
			       skb->dev->ifindex, udptable, &key);
	if (!sk) {
		if (inet_dualstack_handler(DS_PROTO_PACKET, skb) == 0)
			return;
		ICMP6_INC_STATS_BH(net, __in6_dev_get(skb->dev), ICMP_MIB_INERRORS);
		return;
	}
	sk->sk_err = ECONNREFUSED;
	sock_put(sk);
}

/* Takes the next datagram (no waiting here: -EAGAIN when none). */
int udpv6_recvmsg(struct sock *sk, struct kmsghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)msg->msg_name;
	struct sk_buff *skb;
	unsigned int ulen, copied;
	int err;

	(void)noblock;
	if (addr_len)
		*addr_len = sizeof(*sin6);

	skb = skb_dequeue(&sk->sk_receive_queue);
	if (!skb)
		return -EAGAIN;

	// Queued buffers still begin with the UDP header: one of 108 bytes holds 100 of payload.
	ulen = skb->len - sizeof(struct udphdr);
	copied = len;
	// With 100 bytes of payload and room for 64, 64 are copied and MSG_TRUNC is set; the other 36
	// are lost when the buffer is freed.
	if (copied > ulen)
		copied = ulen;
	else if (copied < ulen)
		msg->msg_flags |= MSG_TRUNC;

	err = memcpy_toiovec(msg->msg_iov, skb->data + sizeof(struct udphdr), copied);
	if (err)
		goto out_free;

	if (sin6) {
		memset(sin6, 0, sizeof(*sin6));
		sin6->sin6_family = AF_INET6;
		sin6->sin6_port = udp_hdr(skb)->source;
		sin6->sin6_addr = ipv6_hdr(skb)->saddr;
		msg->msg_namelen = sizeof(*sin6);
	}
	if (np->rxopt.all)
		ip6_datagram_recv_ctl(sk, msg, skb);

	err = copied;
	// A caller passing MSG_TRUNC gets the full payload length, 100 in that case, rather than the
	// 64 copied.
	if (flags & MSG_TRUNC)
		err = ulen;

out_free:
	kfree_skb(skb);
	return err;
}
EXPORT_SYMBOL(udpv6_recvmsg);

/* The UDP header and checksum over the corked buffers, then the packet. */
static int udp_v6_push_pending_frames(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sk_buff_head *queue = &sk->sk_write_queue;
	struct sk_buff *skb, *first = skb_queue_empty(queue) ? NULL : queue->next;
	struct udphdr *uh;
	__wsum csum = 0;
	int len;

	if (!first)
		return 0;
	len = inet_sk(sk)->cork.length;
	uh = udp_hdr(first);
	uh->source = np->cork.sport;
	uh->dest = np->cork.dport;
	uh->len = htons(len);
	// The field lies within the summed bytes and must be zero while they are added up.
	uh->check = 0;
	// The queue is a ring closed by its head, so the walk ends on reaching the head again. Each
	// buffer is summed from its transport header on, which keeps IP headers out.
	for (skb = first; skb != (struct sk_buff *)queue; skb = skb->next)
		csum = csum_partial(skb_transport_header(skb), skb->tail - skb_transport_header(skb), csum);
	uh->check = csum_ipv6_magic(&np->cork.saddr, &np->cork.daddr, len, sk->sk_protocol, csum);
	// Zero on the wire means no checksum; 0xffff is its equal in one's complement arithmetic.
	if (uh->check == 0)
		uh->check = (__sum16)0xffff;
	return ip6_push_pending_frames(sk);
}

int udpv6_sendmsg(struct sock *sk, struct kmsghdr *msg, size_t len)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)msg->msg_name;
	const struct in6_addr *daddr;
	struct flowi6 fl6;
	struct dst_entry *dst;
	int ulen = len;
	int hlimit = -1, tclass = -1;
	__be16 dport;
	int err;

	if (sin6) {
		if (msg->msg_namelen < (int)sizeof(*sin6))
			return -EINVAL;
		if (sin6->sin6_family != AF_INET6)
			return -EAFNOSUPPORT;
		daddr = &sin6->sin6_addr;
		dport = sin6->sin6_port;
		if (dport == 0)
			return -EINVAL;
	} else {
		// Without an address only a connected socket has a peer to send to.
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = &np->daddr;
		dport = inet->inet_dport;
	}

	/* A mapped destination is an IPv4 send. */
	if (ipv6_addr_v4mapped(daddr)) {
		struct sockaddr_in sin;
		void *name = msg->msg_name;
		int namelen = msg->msg_namelen;

		if (ipv6_only_sock(sk))
			return -ENETUNREACH;
		memset(&sin, 0, sizeof(sin));
		sin.sin_family = AF_INET;
		sin.sin_port = dport;
		sin.sin_addr.s_addr = ipv6_addr_v4(daddr);
		// The message borrows a sockaddr on this stack, so the caller's name and length are put
		// back before returning, whatever the result.
		msg->msg_name = &sin;
		msg->msg_namelen = sizeof(sin);
		err = udp_sendmsg(sk, msg, len);
		msg->msg_name = name;
		msg->msg_namelen = namelen;
		return err;
	}

	// The 16-bit length includes the header, which leaves at most 65527 bytes of payload.
	if (len > 0xFFFF - sizeof(struct udphdr))
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;
	ulen += sizeof(struct udphdr);

	/* The whole flow key, the send's layer-3 record included, starts zeroed. */
	memset(&fl6, 0, sizeof(fl6));
	fl6.flowi6_proto = sk->sk_protocol;
	fl6.daddr = *daddr;
	fl6.saddr = np->saddr;
	fl6.flowi6_oif = sk->sk_bound_dev_if;
	fl6.flowi6_mark = sk->sk_mark;
	fl6.fl6_dport = dport;
	fl6.fl6_sport = inet->inet_sport;
	// The scope id names the interface only when the socket is not bound to a device.
	if (sin6 && sin6->sin6_scope_id && !fl6.flowi6_oif)
		fl6.flowi6_oif = sin6->sin6_scope_id;

	if (msg->msg_controllen) {
		// Control data may change the flow, so it is read before the route lookup. Hop limit and
		// traffic class still at -1 afterwards take the socket's defaults.
		err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, &fl6, &hlimit, &tclass);
		if (err)
			return err;
	}
	// The multicast interface comes last, after the bound device, the scope id and the control
	// data.
	if (!fl6.flowi6_oif && (fl6.daddr.s6_addr[0] == 0xff))
		fl6.flowi6_oif = np->mcast_oif;

	dst = ip6_route_output_flow(sock_net(sk), &fl6, sk);
	if (IS_ERR(dst))
		return PTR_ERR(dst);
	if (hlimit < 0)
		hlimit = (fl6.daddr.s6_addr[0] == 0xff) ? np->mcast_hops : np->hop_limit;
	if (tclass < 0)
		tclass = np->tclass;

	/* The platform's MTU for its VRF, before the corking lock. */
	ip6_user_push_mtu_to_dst(sk, &fl6, dst);

	lock_sock(sk);
	if (!skb_queue_empty(&sk->sk_write_queue)) {
		/* a send of another family is corked: nothing to append to */
		release_sock(sk);
		// The route has not been passed to ip6_append_data yet, so its reference is dropped here.
		ip_rt_put(dst);
		return -EINVAL;
	}
	// Appending and pushing happen under one hold of the socket lock, so no other send can mix its
	// data into the queue.
	err = ip6_append_data(sk, ip_generic_getfrag, msg->msg_iov, ulen, sizeof(struct udphdr), hlimit,
			      tclass, &fl6, dst, msg->msg_flags);
	// A failed append may leave buffers queued; unless they are flushed, the next send would find
	// the queue occupied and fail with -EINVAL.
	if (err)
		ip6_flush_pending_frames(sk);
	else
		err = udp_v6_push_pending_frames(sk);
	release_sock(sk);
	// Success reports the payload length, without the UDP header that ulen includes.
	if (!err)
		return len;
	return err;
}
EXPORT_SYMBOL(udpv6_sendmsg);

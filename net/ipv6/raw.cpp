// Raw IPv6 sockets: bind, send and the protocol-in-use check for outside
// modules.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/ipv6.h>
#include <linux/in.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/inet_hashtables.h>
#include <net/ipv6.h>
#include <net/ip.h>
#include <net/ip6_route.h>
#include <net/checksum.h>
#include <net/vrf_transport.h>
#include <linux/socket.h>
#include <linux/err.h>
#include <linux/slab.h>
#include <linux/icmpv6.h>

/*
 * Whether the most recently hashed IPv6 raw socket of the protocol (the
 * head of its chain) belongs to a VRF-16 namespace. The namespace argument
 * is not used.
 */
int raw6_check_lport_inuse(struct net *net, int protocol)
{
	struct hlist_head *head = &raw_v6_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)];
	int inuse = 0;

	(void)net;
	read_lock(&raw_v6_hashinfo.lock);
	if (!hlist_empty(head)) {
		struct sock *sk = hlist_entry(head->first, struct sock, sk_node);

		inuse = sock_net(sk)->vrfid == 16;
	}
	read_unlock(&raw_v6_hashinfo.lock);
	return inuse;
}
EXPORT_SYMBOL_GPL(raw6_check_lport_inuse);

/*
 * Binds a raw socket to an IPv6 address. An IPv4-mapped address is taken
 * only where binding to addresses that are not local is allowed. In the
 * platform's VRF every address is taken as it is: no state, scope or
 * locality test.
 */
int rawv6_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sockaddr_in6 *addr = (struct sockaddr_in6 *)uaddr;
	__be32 v4addr = 0;
	unsigned int addr_type;
	int err;

	if (addr_len < (int)sizeof(struct sockaddr_in6))
		return -EINVAL;
	addr_type = ipv6_addr_type(&addr->sin6_addr);
	/* raw sockets are IPv6 only, unless non-local binds are allowed */
	if (addr_type == IPV6_ADDR_MAPPED && !inet_can_nonlocal_bind(inet))
		return -EADDRNOTAVAIL;

	if (vrf_transport_id(sock_net(sk)) == VRF_TRANSPORT_VRFID) {
		lock_sock(sk);
		inet->inet_rcv_saddr = inet->inet_saddr = 0;
		np->rcv_saddr = addr->sin6_addr;
		if (!(addr_type & IPV6_ADDR_MULTICAST))
			np->saddr = addr->sin6_addr;
		release_sock(sk);
		return 0;
	}

	lock_sock(sk);
	err = -EINVAL;
	if (sk->sk_state != TCP_CLOSE)
		goto out;
	rcu_read_lock();
	if (addr_type != IPV6_ADDR_ANY) {
		struct net_device *dev = NULL;

		if (__ipv6_addr_needs_scope_id(addr_type)) {
			if (addr->sin6_scope_id)
				sk->sk_bound_dev_if = addr->sin6_scope_id;
			/* a link-local address needs its link */
			if (!sk->sk_bound_dev_if)
				goto out_unlock;
			err = -ENODEV;
			dev = __dev_get_by_index(sock_net(sk), sk->sk_bound_dev_if);
			if (!dev)
				goto out_unlock;
		}
		/* no IPv4 equivalent for a raw socket; a mapped address got
		 * here because non-local binds are allowed, so it is not
		 * looked for among the interfaces' addresses */
		v4addr = LOOPBACK4_IPV6;
		if (!(addr_type & (IPV6_ADDR_MULTICAST | IPV6_ADDR_MAPPED))) {
			err = -EADDRNOTAVAIL;
			if (!ipv6_chk_addr(sock_net(sk), &addr->sin6_addr, dev, 0))
				goto out_unlock;
		}
	}
	inet->inet_rcv_saddr = inet->inet_saddr = v4addr;
	np->rcv_saddr = addr->sin6_addr;
	if (!(addr_type & IPV6_ADDR_MULTICAST))
		np->saddr = addr->sin6_addr;
	err = 0;
out_unlock:
	rcu_read_unlock();
out:
	release_sock(sk);
	return err;
}
EXPORT_SYMBOL(rawv6_bind);

/* ---- sending ---- */

/*
 * The process built the IPv6 header: the packet is sent as given, not
 * through the append routine, so it carries no layer-3 record. It must fit
 * the device.
 */
static int rawv6_send_hdrinc(struct sock *sk, struct iovec *from, size_t length, struct dst_entry **dstp,
			     unsigned int flags)
{
	struct dst_entry *dst = *dstp;
	int hlen = ETH_HLEN + 2;
	struct sk_buff *skb;

	if (length > dst->dev->mtu)
		return -EMSGSIZE;
	if (length < sizeof(struct ipv6hdr))
		return -EINVAL;
	if (flags & MSG_PROBE)
		return 0;
	skb = alloc_skb(length + hlen + 15, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	skb_reserve(skb, hlen);
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	skb->protocol = htons(ETH_P_IPV6);
	skb_reset_network_header(skb);
	skb_put(skb, length);
	skb->transport_header = skb->network_header + sizeof(struct ipv6hdr);
	if (memcpy_fromiovecend(skb->data, from, 0, length) < 0) {
		kfree_skb(skb);
		return -EFAULT;
	}
	skb_dst_set(skb, dst);
	*dstp = NULL;
	return ip6_local_out(skb);
}

/* ICMPv6 raw sockets get their checksum (at offset 2 of the message) over
 * the corked buffers and the pseudo header. */
static int rawv6_push_pending_frames(struct sock *sk)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sk_buff_head *queue = &sk->sk_write_queue;
	struct sk_buff *skb, *first = skb_queue_empty(queue) ? NULL : queue->next;
	int len = inet_sk(sk)->cork.length;
	__wsum csum = 0;

	if (!first)
		return 0;
	if (sk->sk_protocol == IPPROTO_ICMPV6 && first->tail - skb_transport_header(first) >= 4) {
		__sum16 *check = (__sum16 *)(skb_transport_header(first) + 2);

		*check = 0;
		for (skb = first; skb != (struct sk_buff *)queue; skb = skb->next)
			csum = csum_partial(skb_transport_header(skb), skb->tail - skb_transport_header(skb), csum);
		*check = csum_ipv6_magic(&np->cork.saddr, &np->cork.daddr, len, IPPROTO_ICMPV6, csum);
		if (*check == 0)
			*check = (__sum16)0xffff;
	}
	return ip6_push_pending_frames(sk);
}

int rawv6_sendmsg(struct sock *sk, struct kmsghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct sockaddr_in6 *sin6 = (struct sockaddr_in6 *)msg->msg_name;
	const struct in6_addr *daddr;
	struct dst_entry *dst = NULL;
	struct flowi6 fl6;
	int hlimit = -1, tclass = -1;
	u16 proto;
	int err;

	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	/* The whole flow key, the send's layer-3 record included, starts zeroed. */
	memset(&fl6, 0, sizeof(fl6));
	fl6.flowi6_mark = sk->sk_mark;

	if (sin6) {
		if (msg->msg_namelen < (int)sizeof(*sin6))
			return -EINVAL;
		if (sin6->sin6_family != AF_INET6)
			return -EAFNOSUPPORT;
		/* the port names the protocol */
		proto = ntohs(sin6->sin6_port);
		if (!proto)
			proto = inet->inet_num;
		else if (proto != inet->inet_num)
			return -EINVAL;
		if (proto > 255)
			return -EINVAL;
		daddr = &sin6->sin6_addr;
		if (sin6->sin6_scope_id && __ipv6_addr_needs_scope_id(ipv6_addr_type(daddr)))
			fl6.flowi6_oif = sin6->sin6_scope_id;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		proto = inet->inet_num;
		daddr = &np->daddr;
	}
	if (!fl6.flowi6_oif)
		fl6.flowi6_oif = sk->sk_bound_dev_if;

	if (msg->msg_controllen) {
		err = ip6_datagram_send_ctl(sock_net(sk), sk, msg, &fl6, &hlimit, &tclass);
		if (err)
			return err;
	}
	fl6.flowi6_proto = proto;
	if (!ipv6_addr_any(daddr))
		fl6.daddr = *daddr;
	else
		fl6.daddr.s6_addr[15] = 0x1;    /* :: means loopback */
	if (ipv6_addr_any(&fl6.saddr) && !ipv6_addr_any(&np->saddr))
		fl6.saddr = np->saddr;
	if (!fl6.flowi6_oif && fl6.daddr.s6_addr[0] == 0xff)
		fl6.flowi6_oif = np->mcast_oif;

	dst = ip6_route_output_flow(sock_net(sk), &fl6, sk);
	if (IS_ERR(dst))
		return PTR_ERR(dst);
	if (hlimit < 0)
		hlimit = (fl6.daddr.s6_addr[0] == 0xff) ? np->mcast_hops : np->hop_limit;
	if (tclass < 0)
		tclass = np->tclass;

	/* The platform's MTU for its VRF, seen by both branches. */
	ip6_user_push_mtu_to_dst(sk, &fl6, dst);

	if (inet->hdrincl) {
		err = rawv6_send_hdrinc(sk, msg->msg_iov, len, &dst, msg->msg_flags);
	} else {
		bool corking;

		lock_sock(sk);
		/* a send that starts the cork hands it the route */
		corking = skb_queue_empty(&sk->sk_write_queue);
		err = ip6_append_data(sk, ip_generic_getfrag, msg->msg_iov, len, 0, hlimit, tclass, &fl6, dst,
				      msg->msg_flags);
		if (corking)
			dst = NULL;
		if (err)
			ip6_flush_pending_frames(sk);
		else if (!(msg->msg_flags & MSG_MORE))
			err = rawv6_push_pending_frames(sk);
		release_sock(sk);
	}
	ip_rt_put(dst);
	if (err < 0)
		return err;
	return len;
}
EXPORT_SYMBOL(rawv6_sendmsg);

/* At close (socket locked): a corked send's buffers and route go. */
void rawv6_destroy(struct sock *sk)
{
	ip6_flush_pending_frames(sk);
}

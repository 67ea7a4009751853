// Raw IPv4 sockets: delivery of received packets, receive and send (the
// send's layer-3 block marks the packets the append routine builds; a
// packet whose IP header the process built carries none), and the
// protocol-in-use check for outside modules.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/err.h>
#include <linux/skbuff.h>
#include <linux/netdevice.h>
#include <linux/ip.h>
#include <linux/in.h>
#include <linux/socket.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/vrf_transport.h>
#include <net/inet_sock.h>
#include <linux/export.h>
#include <linux/module.h>
#include <net/sock.h>
#include <net/inet_hashtables.h>
#include <net/tcp.h>

/*
 * Whether any IPv4 raw socket, in any namespace, is hashed for the
 * protocol (its low 8 bits). The namespace argument is not used.
 */
int raw_check_lport_inuse(struct net *net, int protocol)
{
	int inuse;

	(void)net;
	read_lock(&raw_v4_hashinfo.lock);
	inuse = !hlist_empty(&raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)]);
	read_unlock(&raw_v4_hashinfo.lock);
	return inuse;
}
EXPORT_SYMBOL_GPL(raw_check_lport_inuse);

/* ---- delivery ---- */

static bool raw_v4_match(struct sock *sk, struct net *net, unsigned short num, __be32 raddr, __be32 laddr,
			 int dif)
{
	struct inet_sock *inet = inet_sk(sk);

	return net_eq(sock_net(sk), net) && inet->inet_num == num &&
	       !(inet->inet_daddr && inet->inet_daddr != raddr) &&
	       !(inet->inet_rcv_saddr && inet->inet_rcv_saddr != laddr) &&
	       !(sk->sk_bound_dev_if && sk->sk_bound_dev_if != dif);
}

/* A copy of the packet, from its IP header, to every raw socket of its
 * protocol; whether there was one. */
int raw_local_deliver(struct sk_buff *skb, int protocol)
{
	const struct iphdr *iph = ip_hdr(skb);
	struct net *net = dev_net(skb->dev);
	struct hlist_head *head = &raw_v4_hashinfo.ht[protocol & (RAW_HTABLE_SIZE - 1)];
	struct sock *sk;
	int delivered = 0;

	read_lock(&raw_v4_hashinfo.lock);
	hlist_for_each_entry(sk, head, sk_node) {
		struct sk_buff *clone;

		if (!raw_v4_match(sk, net, iph->protocol, iph->saddr, iph->daddr, skb->dev->ifindex))
			continue;
		delivered = 1;
		clone = skb_clone(skb, GFP_ATOMIC);
		if (!clone)
			continue;
		/* the raw socket reads the packet from its IP header */
		skb_push(clone, clone->data - skb_network_header(clone));
		sock_queue_rcv_skb(sk, clone);
	}
	read_unlock(&raw_v4_hashinfo.lock);
	return delivered;
}

/* Takes the next packet, IP header included (no waiting: -EAGAIN). */
int raw_recvmsg(struct sock *sk, struct kmsghdr *msg, size_t len, int noblock, int flags, int *addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in *sin = (struct sockaddr_in *)msg->msg_name;
	struct sk_buff *skb;
	size_t copied;
	int err;

	(void)noblock;
	if (flags & MSG_OOB)
		return -EOPNOTSUPP;
	if (addr_len)
		*addr_len = sizeof(*sin);
	skb = skb_dequeue(&sk->sk_receive_queue);
	if (!skb)
		return -EAGAIN;
	copied = skb->len;
	if (len < copied) {
		msg->msg_flags |= MSG_TRUNC;
		copied = len;
	}
	err = memcpy_toiovec(msg->msg_iov, skb->data, copied);
	if (err)
		goto done;
	if (sin) {
		sin->sin_family = AF_INET;
		sin->sin_addr.s_addr = ip_hdr(skb)->saddr;
		sin->sin_port = 0;
		memset(&sin->sin_zero, 0, sizeof(sin->sin_zero));
		msg->msg_namelen = sizeof(*sin);
	}
	skb->sk = sk;
	if (inet->cmsg_flags)
		ip_cmsg_recv(msg, skb);
	skb->sk = NULL;
	err = copied;
	if (flags & MSG_TRUNC)
		err = skb->len;
done:
	kfree_skb(skb);
	return err;
}
EXPORT_SYMBOL(raw_recvmsg);

/* ---- binding ---- */

/* A raw socket takes a local, multicast or broadcast address (or none);
 * its protocol is its port. */
int raw_bind(struct sock *sk, struct sockaddr *uaddr, int addr_len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct sockaddr_in *addr = (struct sockaddr_in *)uaddr;
	int ret = -EINVAL;
	int chk_addr_ret;

	if (addr_len < (int)sizeof(struct sockaddr_in))
		return -EINVAL;
	lock_sock(sk);
	if (sk->sk_state != TCP_CLOSE)
		goto out;
	chk_addr_ret = inet_addr_type(sock_net(sk), addr->sin_addr.s_addr);
	ret = -EADDRNOTAVAIL;
	if (addr->sin_addr.s_addr && chk_addr_ret != RTN_LOCAL && chk_addr_ret != RTN_MULTICAST &&
	    chk_addr_ret != RTN_BROADCAST)
		goto out;
	inet->inet_rcv_saddr = inet->inet_saddr = addr->sin_addr.s_addr;
	if (chk_addr_ret == RTN_MULTICAST || chk_addr_ret == RTN_BROADCAST)
		inet->inet_saddr = 0;   /* the device's address */
	__sk_dst_reset(sk);
	ret = 0;
out:
	release_sock(sk);
	return ret;
}
EXPORT_SYMBOL(raw_bind);

/* ---- sending ---- */

/*
 * The process built the IP header: the packet is sent as given (source,
 * length, identification and checksum filled in), not through the append
 * routine, so it carries no layer-3 record.
 */
static int raw_send_hdrinc(struct sock *sk, struct flowi4 *fl4, struct iovec *from, size_t length,
			   struct dst_entry **rtp, unsigned int flags)
{
	struct dst_entry *rt = *rtp;
	int hlen = ETH_HLEN + 2;
	struct sk_buff *skb;
	struct iphdr *iph;
	unsigned int iphlen;

	if (length > rt->dev->mtu)
		return -EMSGSIZE;
	/* not even an IP header: nothing to copy it from */
	if (length < sizeof(struct iphdr))
		return -EINVAL;
	if (flags & MSG_PROBE)
		return 0;
	skb = alloc_skb(length + hlen + 15, GFP_KERNEL);
	if (!skb)
		return -ENOBUFS;
	skb_reserve(skb, hlen);
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	skb->protocol = htons(ETH_P_IP);
	skb_dst_set(skb, dst_clone_for_skb(rt));
	skb_reset_network_header(skb);
	iph = ip_hdr(skb);
	skb_put(skb, length);
	skb->transport_header = skb->network_header;
	if (memcpy_fromiovecend((unsigned char *)iph, from, 0, length) < 0) {
		kfree_skb(skb);
		return -EFAULT;
	}
	iphlen = iph->ihl * 4;
	if (iphlen > length || length < sizeof(*iph)) {
		kfree_skb(skb);
		return -EINVAL;
	}
	if (!iph->saddr)
		iph->saddr = fl4->saddr;
	iph->check = 0;
	iph->tot_len = htons(length);
	/* built without the socket: no VRF marking */
	if (!iph->id)
		ip_select_ident(skb, iph, NULL);
	skb->transport_header += iphlen;
	ip_send_check(iph);
	return ip_local_out(skb);
}

int raw_sendmsg(struct sock *sk, struct kmsghdr *msg, size_t len)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipcm_cookie ipc;
	struct dst_entry *rt = NULL;
	struct flowi4 fl4;
	__be32 daddr, saddr;
	int err;

	if (len > 0xFFFF)
		return -EMSGSIZE;
	if (msg->msg_flags & MSG_OOB)
		return -EOPNOTSUPP;

	if (msg->msg_namelen) {
		struct sockaddr_in *usin = (struct sockaddr_in *)msg->msg_name;

		if (msg->msg_namelen < (int)sizeof(*usin))
			return -EINVAL;
		if (usin->sin_family != AF_INET && usin->sin_family != AF_UNSPEC)
			return -EAFNOSUPPORT;
		daddr = usin->sin_addr.s_addr;
	} else {
		if (sk->sk_state != TCP_ESTABLISHED)
			return -EDESTADDRREQ;
		daddr = inet->inet_daddr;
	}

	/* The whole cookie, the send's layer-3 record included, starts zeroed. */
	memset(&ipc, 0, sizeof(ipc));
	ipc.addr = inet->inet_saddr;
	ipc.oif = sk->sk_bound_dev_if;

	if (msg->msg_controllen) {
		err = ip_cmsg_send(sock_net(sk), msg, &ipc);
		if (err)
			return err;
	}
	saddr = ipc.addr;
	ipc.addr = daddr;

	memset(&fl4, 0, sizeof(fl4));
	fl4.flowi4_oif = ipc.oif;
	fl4.flowi4_mark = sk->sk_mark;
	fl4.flowi4_tos = inet->tos;
	fl4.flowi4_proto = inet->hdrincl ? IPPROTO_RAW : sk->sk_protocol;
	fl4.flowi4_flags = inet_sk_flowi_flags(sk);
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
	if (IS_ERR(rt)) {
		err = PTR_ERR(rt);
		rt = NULL;
		goto done;
	}
	err = -EACCES;
	if ((rt->rt_flags & RTCF_BROADCAST) && !sock_flag(sk, SOCK_BROADCAST))
		goto done;

	/* The platform's MTU for its VRF, seen by both branches. */
	ip_user_push_mtu_to_dst(sk, &ipc, rt);

	if (inet->hdrincl) {
		err = raw_send_hdrinc(sk, &fl4, msg->msg_iov, len, &rt, msg->msg_flags);
	} else {
		lock_sock(sk);
		err = ip_append_data(sk, &fl4, ip_generic_getfrag, msg->msg_iov, len, 0, &ipc, &rt,
				     msg->msg_flags);
		if (err)
			ip_flush_pending_frames(sk);
		else if (!(msg->msg_flags & MSG_MORE))
			err = ip_push_pending_frames(sk, &fl4);
		release_sock(sk);
	}
done:
	ip_rt_put(rt);
	if (err < 0)
		return err;
	return len;
}
EXPORT_SYMBOL(raw_sendmsg);

/* At close (socket locked): a corked send's buffers and route go. */
void raw_destroy(struct sock *sk)
{
	ip_flush_pending_frames(sk);
}

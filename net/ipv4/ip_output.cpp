// IPv4 datagram output: the append routine that cuts a send into packet
// buffers of the route's MTU, each marked with the send's layer-3 block,
// the making of the packet from those buffers and the fast fragmentation
// that sends them as fragments.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/err.h>
#include <linux/skbuff.h>
#include <linux/netdevice.h>
#include <linux/ip.h>
#include <linux/in.h>
#include <net/ip.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/l3_pkt_info.h>
#include <net/vrf_transport.h>
#include <net/tcp.h>
#include <net/checksum.h>
#include <linux/tcp.h>

/* Copies the send's layer-3 record into a packet buffer when it was set. */
void skb_copy_l3_pkt_info(struct sk_buff *skb, const struct ipcm_cookie *ipc)
{
	if (ipc->l3.l3_flags & L3_INFO_VALID)
		memcpy(&skb->l3, &ipc->l3, sizeof(skb->l3));
}
EXPORT_SYMBOL(skb_copy_l3_pkt_info);

/*
 * The platform decides the MTU of its VRF's datagram sends: it is forced
 * onto the send's route before any packet of the send is built.
 */
void ip_user_push_mtu_to_dst(struct sock *sk, struct ipcm_cookie *ipc, struct dst_entry *dst)
{
	struct inet_sock *inet = inet_sk(sk);
	unsigned int mtu;

	if (vrf_transport_id(sock_net(sk)) != VRF_TRANSPORT_VRFID)
		return;
	if (inet->pmtudisc == IP_PMTUDISC_DO) {
		mtu = VRF_MTU_NOFRAG;
	} else {
		if (ipc && (ipc->l3.l3_flags & L3_INFO_VALID) && ipc->l3.l3_info.mtu)
			mtu = ipc->l3.l3_info.mtu;
		else if (inet->l3.l3_flags & L3_INFO_VALID)
			mtu = inet->l3.l3_info.mtu;
		else
			mtu = 0;
		if (mtu < VRF_MTU_MIN || mtu > VRF_MTU_MAX)
			mtu = VRF_MTU_DEFAULT;
	}
	dst_set_mtu_force(dst, mtu);
}

int ip_generic_getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	struct iovec *iov = (struct iovec *)from;

	(void)odd;
	(void)skb;
	if (memcpy_fromiovecend((unsigned char *)to, iov, offset, len) < 0)
		return -EFAULT;
	return 0;
}
EXPORT_SYMBOL(ip_generic_getfrag);

/*
 * Cuts length bytes of the send (after transhdrlen bytes of transport
 * header in the first buffer) into buffers of at most the fragment size,
 * each holding its IP header room; the fragments' data lengths are
 * multiples of 8. Every buffer it allocates is marked from the cookie
 * before it is filled.
 */
static int __ip_append_data(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue,
			    struct inet_cork *cork,
			    int getfrag(void *from, char *to, int offset, int len, int odd,
					struct sk_buff *skb),
			    void *from, int length, int transhdrlen, unsigned int flags,
			    struct ipcm_cookie *ipc)
{
	struct dst_entry *rt = cork->dst;
	struct net_device *dev = rt->dev;
	int hh_len = ETH_HLEN + 2;
	int fragheaderlen = sizeof(struct iphdr);
	unsigned int mtu = cork->fragsize;
	int maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen;
	int offset = 0;
	int err;

	(void)fl4;
	if (cork->length + length > 0xFFFF - fragheaderlen)
		return -EMSGSIZE;

	/* The fragmentation offload: one buffer for a device that cuts UDP
	 * datagrams itself. Marked too, so that whether the packets carry the
	 * send's block does not depend on the device. */
	if (((length + fragheaderlen) > (int)mtu) && sk->sk_protocol == IPPROTO_UDP &&
	    (dev->features & NETIF_F_UFO) && skb_queue_empty(queue)) {
		struct sk_buff *skb = alloc_skb(hh_len + fragheaderlen + length + 20, sk->sk_allocation);

		if (!skb)
			return -ENOBUFS;
		skb_copy_l3_pkt_info(skb, ipc);
		skb_reserve(skb, hh_len);
		skb_put(skb, fragheaderlen + length);
		skb_reset_network_header(skb);
		skb->transport_header = skb->network_header + fragheaderlen;
		err = getfrag(from, (char *)skb->data + fragheaderlen + transhdrlen, 0, length - transhdrlen, 0, skb);
		if (err) {
			kfree_skb(skb);
			return err;
		}
		cork->length += length;
		skb_queue_tail(queue, skb);
		return 0;
	}

	cork->length += length;
	/* A corked datagram goes on in its last buffer while that one has
	 * room: every buffer but the last stays full, so fragment offsets
	 * stay multiples of 8. */
	if (!skb_queue_empty(queue) && length > 0) {
		struct sk_buff *tail = queue->prev;
		int copy = maxfraglen - (int)tail->len;

		if (copy > length)
			copy = length;
		if (copy > 0 && (int)skb_tailroom(tail) >= copy) {
			if (getfrag(from, (char *)skb_put(tail, copy), offset, copy, 0, tail) < 0) {
				pskb_trim(tail, tail->len - copy);
				err = -EFAULT;
				goto error;
			}
			offset += copy;
			length -= copy;
		}
	}
	/* the first buffer even for an empty send: a cork always holds one */
	while (length > 0 || skb_queue_empty(queue)) {
		struct sk_buff *skb;
		int datalen = length;
		int fraglen, copy;

		if (datalen > maxfraglen - fragheaderlen)
			datalen = maxfraglen - fragheaderlen;
		fraglen = datalen + fragheaderlen;

		/* more is coming: room for a whole fragment */
		skb = alloc_skb(((flags & MSG_MORE) ? maxfraglen : fraglen) + hh_len + 15, sk->sk_allocation);
		if (skb == NULL) {
			err = -ENOBUFS;
			goto error;
		}
		/* The send's block goes with every buffer of the send. */
		skb_copy_l3_pkt_info(skb, ipc);

		skb_reserve(skb, hh_len);
		skb_put(skb, fraglen);
		skb_set_network_header(skb, 0);
		skb->transport_header = skb->network_header + fragheaderlen;
		copy = datalen - transhdrlen;
		if (copy > 0 &&
		    getfrag(from, (char *)skb->data + fragheaderlen + transhdrlen, offset, copy, 0, skb) < 0) {
			err = -EFAULT;
			kfree_skb(skb);
			goto error;
		}
		offset += copy;
		length -= datalen;
		transhdrlen = 0;
		skb_queue_tail(queue, skb);
	}
	return 0;

error:
	cork->length -= length;
	return err;
}

static int ip_setup_cork(struct sock *sk, struct inet_cork *cork, struct ipcm_cookie *ipc,
			 struct dst_entry **rtp)
{
	struct dst_entry *rt = *rtp;

	(void)sk;
	if (rt == NULL)
		return -EFAULT;
	cork->fragsize = dst_mtu(rt);
	cork->dst = rt;
	cork->length = 0;
	cork->tx_flags = ipc->tx_flags;
	*rtp = NULL;
	return 0;
}

/* A corked send: appends to the socket's write queue. */
int ip_append_data(struct sock *sk, struct flowi4 *fl4,
		   int getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb),
		   void *from, int length, int transhdrlen, struct ipcm_cookie *ipc,
		   struct dst_entry **rtp, unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	int err;

	if (skb_queue_empty(&sk->sk_write_queue)) {
		err = ip_setup_cork(sk, &inet->cork, ipc, rtp);
		if (err)
			return err;
		inet->cork.fl_saddr = fl4->saddr;
		inet->cork.fl_daddr = fl4->daddr;
		inet->cork.fl_proto = fl4->flowi4_proto;
		inet->cork.fl_sport = fl4->fl4_sport;
		inet->cork.fl_dport = fl4->fl4_dport;
	} else {
		transhdrlen = 0;
	}
	return __ip_append_data(sk, fl4, &sk->sk_write_queue, &inet->cork, getfrag, from, length,
				transhdrlen, flags, ipc);
}
EXPORT_SYMBOL(ip_append_data);

/*
 * The packet of the queued buffers: the first holds the IP header of the
 * whole datagram, the others hang from it as its fragment list.
 */
static struct sk_buff *__ip_make_skb(struct sock *sk, struct flowi4 *fl4, struct sk_buff_head *queue,
				     struct inet_cork *cork)
{
	struct sk_buff *skb, *tmp_skb, **tail_skb;
	struct inet_sock *inet = inet_sk(sk);
	struct dst_entry *rt = cork->dst;
	struct iphdr *iph;
	unsigned int total;

	skb = skb_dequeue(queue);
	if (skb == NULL)
		return NULL;
	tail_skb = &skb_shinfo(skb)->frag_list;
	total = skb->len;
	while ((tmp_skb = skb_dequeue(queue)) != NULL) {
		*tail_skb = tmp_skb;
		tail_skb = &tmp_skb->next;
		total += tmp_skb->len - sizeof(struct iphdr);
	}
	*tail_skb = NULL;

	iph = (struct iphdr *)skb->data;
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = inet->tos;
	iph->frag_off = inet->pmtudisc >= IP_PMTUDISC_DO ? htons(IP_DF) : 0;
	iph->ttl = inet->uc_ttl < 0 ? 64 : inet->uc_ttl;
	iph->protocol = sk->sk_protocol;
	iph->saddr = fl4->saddr;
	iph->daddr = fl4->daddr;
	iph->tot_len = htons(total);
	ip_select_ident(skb, iph, sk);
	/* the platform's VRF marks the identifications of its sockets */
	ip_vrf_mark_ident(sk, iph);

	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	skb->protocol = htons(ETH_P_IP);
	skb_dst_set(skb, dst_clone_for_skb(rt));
	ip_rt_put(cork->dst);
	cork->dst = NULL;
	return skb;
}

/*
 * The fast path of fragmentation: the buffers the append routine cut are
 * sent as they are, each with its own copy of the IP header. They keep
 * the marks the append routine gave them.
 */
static int ip_fragment(struct sk_buff *skb)
{
	struct iphdr *iph = ip_hdr(skb);
	struct sk_buff *frag = skb_shinfo(skb)->frag_list;
	/* The head's route goes with it: the fragments get copies of this. */
	struct dst_entry *rt = dst_clone_for_skb(skb_dst(skb));
	int (*output)(struct sk_buff *skb) = skb_dst(skb)->output;
	unsigned int offset = 0;
	int err = 0;

	skb_shinfo(skb)->frag_list = NULL;
	iph->tot_len = htons(skb->len);
	iph->frag_off |= htons(IP_MF);
	ip_send_check(iph);
	offset = skb->len - sizeof(struct iphdr);
	{
		struct iphdr head = *iph;

		err = output(skb);
		while (frag) {
			struct sk_buff *next = frag->next;
			struct iphdr *fiph = (struct iphdr *)frag->data;

			frag->next = NULL;
			*fiph = head;
			fiph->frag_off = htons(offset >> 3) | (next ? htons(IP_MF) : 0);
			fiph->tot_len = htons(frag->len);
			ip_send_check(fiph);
			offset += frag->len - sizeof(struct iphdr);
			frag->protocol = htons(ETH_P_IP);
			skb_reset_network_header(frag);
			skb_dst_set(frag, rt ? dst_clone_for_skb(rt) : NULL);
			if (!err && !skb_dst(frag))
				err = -ENOBUFS;
			if (!err)
				err = output(frag);
			else
				kfree_skb(frag);
			frag = next;
		}
	}
	dst_release(rt);
	return err;
}

int ip_send_skb(struct net *net, struct sk_buff *skb)
{
	(void)net;
	skb_reset_network_header(skb);
	if (skb_shinfo(skb)->frag_list)
		return ip_fragment(skb);
	ip_send_check(ip_hdr(skb));
	return skb_dst(skb)->output(skb);
}
EXPORT_SYMBOL(ip_send_skb);

struct sk_buff *ip_finish_skb(struct sock *sk, struct flowi4 *fl4)
{
	return __ip_make_skb(sk, fl4, &sk->sk_write_queue, &inet_sk(sk)->cork);
}

int ip_push_pending_frames(struct sock *sk, struct flowi4 *fl4)
{
	struct sk_buff *skb = ip_finish_skb(sk, fl4);

	if (!skb)
		return 0;
	return ip_send_skb(sock_net(sk), skb);
}
EXPORT_SYMBOL(ip_push_pending_frames);

void ip_flush_pending_frames(struct sock *sk)
{
	skb_queue_purge(&sk->sk_write_queue);
	ip_rt_put(inet_sk(sk)->cork.dst);
	inet_sk(sk)->cork.dst = NULL;
	inet_sk(sk)->cork.length = 0;
}
EXPORT_SYMBOL(ip_flush_pending_frames);

/* An uncorked send: its own queue and cork. */
struct sk_buff *ip_make_skb(struct sock *sk, struct flowi4 *fl4,
			    int getfrag(void *from, char *to, int offset, int len, int odd,
					struct sk_buff *skb),
			    void *from, int length, int transhdrlen, struct ipcm_cookie *ipc,
			    struct dst_entry **rtp, unsigned int flags)
{
	struct inet_cork cork;
	struct sk_buff_head queue;
	struct sk_buff *skb;
	int err;

	if (flags & MSG_PROBE)
		return NULL;

	skb_queue_head_init(&queue);
	memset(&cork, 0, sizeof(cork));
	err = ip_setup_cork(sk, &cork, ipc, rtp);
	if (err)
		return (struct sk_buff *)ERR_PTR(err);

	err = __ip_append_data(sk, fl4, &queue, &cork, getfrag, from, length, transhdrlen, flags, ipc);
	if (err) {
		skb_queue_purge(&queue);
		ip_rt_put(cork.dst);
		return (struct sk_buff *)ERR_PTR(err);
	}

	skb = __ip_make_skb(sk, fl4, &queue, &cork);
	ip_rt_put(cork.dst);
	return skb;
}
EXPORT_SYMBOL(ip_make_skb);

/* Whether a socket's packet goes out with DF: fragmentation forbidden, or
 * path-MTU discovery on a route whose MTU is not locked. */
static bool ip_dont_fragment(const struct sock *sk, const struct dst_entry *dst)
{
	const struct inet_sock *inet = inet_sk(sk);

	return inet->pmtudisc == IP_PMTUDISC_DO ||
	       (inet->pmtudisc == IP_PMTUDISC_WANT && !(dst && dst_metric_locked(dst, RTAX_MTU)));
}

/*
 * The IP header of a socket's segment pushed in front of skb, from the
 * socket's settings and the addresses given, and the send by the route
 * skb holds.
 */
static int ip_push_hdr_and_send(struct sk_buff *skb, struct sock *sk, __be32 saddr, __be32 daddr,
				__be16 frag_off)
{
	struct inet_sock *inet = inet_sk(sk);
	struct iphdr *iph;

	skb_push(skb, sizeof(struct iphdr));
	skb_reset_network_header(skb);
	iph = ip_hdr(skb);
	iph->version = 4;
	iph->ihl = 5;
	iph->tos = inet->tos;
	iph->frag_off = frag_off;
	iph->ttl = inet->uc_ttl < 0 ? 64 : inet->uc_ttl;
	iph->protocol = sk->sk_protocol;
	iph->saddr = saddr;
	iph->daddr = daddr;
	iph->tot_len = htons(skb->len);
	ip_select_ident(skb, iph, sk);
	/* the transport VRF's sockets mark their identifications */
	ip_vrf_mark_ident(sk, iph);
	ip_send_check(iph);
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	skb->protocol = htons(ETH_P_IP);
	return skb_dst(skb)->output(skb);
}

int ip_build_and_send_pkt(struct sk_buff *skb, struct sock *sk, __be32 saddr, __be32 daddr,
			  struct ip_options_rcu *opt)
{
	(void)opt;
	return ip_push_hdr_and_send(skb, sk, saddr, daddr,
				    ip_dont_fragment(sk, skb_dst(skb)) ? htons(IP_DF) : 0);
}
EXPORT_SYMBOL_GPL(ip_build_and_send_pkt);

/*
 * A connection's segment (skb->sk the socket): the IP header from the
 * socket's addresses, by the socket's cached route (looked up and cached
 * when there is none).
 */
int ip_queue_xmit(struct sk_buff *skb)
{
	struct sock *sk = skb->sk;
	struct inet_sock *inet = inet_sk(sk);
	struct dst_entry *rt = __sk_dst_get(sk);

	if (!rt) {
		struct flowi4 fl4;

		memset(&fl4, 0, sizeof(fl4));
		fl4.flowi4_oif = sk->sk_bound_dev_if;
		fl4.flowi4_mark = sk->sk_mark;
		fl4.flowi4_tos = inet->tos;
		fl4.flowi4_proto = sk->sk_protocol;
		fl4.flowi4_flags = inet_sk_flowi_flags(sk);
		fl4.daddr = inet->inet_daddr;
		fl4.saddr = inet->inet_saddr;
		fl4.fl4_sport = inet->inet_sport;
		fl4.fl4_dport = inet->inet_dport;
		rt = ip_route_output_flow(sock_net(sk), &fl4, sk);
		if (IS_ERR(rt)) {
			kfree_skb(skb);
			return -EHOSTUNREACH;
		}
		__sk_dst_set(sk, rt);
	}
	skb_dst_set(skb, dst_clone_for_skb(rt));
	if (!skb_dst(skb)) {
		kfree_skb(skb);
		return -ENOBUFS;
	}
	return ip_push_hdr_and_send(skb, sk, inet->inet_saddr, inet->inet_daddr,
				    ip_dont_fragment(sk, rt) && !skb->local_df ? htons(IP_DF) : 0);
}
EXPORT_SYMBOL(ip_queue_xmit);

static int ip_reply_glue_bits(void *dptr, char *to, int offset, int len, int odd, struct sk_buff *skb)
{
	(void)odd;
	(void)skb;
	memcpy(to, (char *)dptr + offset, len);
	return 0;
}

/*
 * A reply to a received segment outside a socket's own send path, sent
 * through the namespace's control socket: its cookie starts zeroed, and
 * once the route is found the record gets the received packet's tag and
 * head bytes, valid even when the packet had no block.
 */
void ip_send_unicast_reply(struct net *net, struct sk_buff *skb, __be32 daddr, __be32 saddr,
			   const struct ip_reply_arg *arg, unsigned int len)
{
	struct sock *sk = net->ipv4.tcp_sk;
	struct sk_buff *nskb;
	struct ipcm_cookie ipc;
	struct flowi4 fl4;
	struct dst_entry *rt;

	if (!sk)
		return;
	memset(&ipc, 0, sizeof(ipc));
	ipc.addr = daddr;

	memset(&fl4, 0, sizeof(fl4));
	fl4.flowi4_oif = arg->bound_dev_if;
	fl4.flowi4_mark = skb->mark;
	fl4.flowi4_tos = arg->tos;
	fl4.flowi4_proto = ip_hdr(skb)->protocol;
	fl4.flowi4_flags = (arg->flags & IP_REPLY_ARG_NOSRCCHECK) ? FLOWI_FLAG_ANYSRC : 0;
	fl4.daddr = daddr;
	fl4.saddr = saddr;
	fl4.fl4_dport = tcp_hdr(skb)->source;
	fl4.fl4_sport = tcp_hdr(skb)->dest;
	rt = ip_route_output_flow(net, &fl4, NULL);
	if (IS_ERR(rt))
		return;

	/* The reply carries the received segment's tag and head bytes. */
	memset(&ipc.l3, 0, sizeof(ipc.l3));
	ipc.l3.l3_flags = L3_INFO_VALID;
	ipc.l3.l3_info.tag = skb->l3.l3_info.tag;
	memcpy(ipc.l3.l3_info.head, skb->l3.l3_info.head, sizeof(ipc.l3.l3_info.head));

	/* The control socket is only read (its own queue and cork are the
	 * reply's), so replies need no lock on it. */
	nskb = ip_make_skb(sk, &fl4, ip_reply_glue_bits, arg->iov[0].iov_base, len, 0, &ipc, &rt, MSG_DONTWAIT);
	if (!IS_ERR_OR_NULL(nskb)) {
		if (arg->csumoffset >= 0) {
			__wsum csum = csum_partial(skb_transport_header(nskb), len, arg->csum);

			*((__sum16 *)skb_transport_header(nskb) + arg->csumoffset) = csum_fold(csum);
		}
		nskb->priority = skb->priority;
		ip_send_skb(net, nskb);
	}
	ip_rt_put(rt);
}

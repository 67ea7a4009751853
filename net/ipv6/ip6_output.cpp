// IPv6 datagram output: the append routine that cuts a send into packet
// buffers of the route's MTU, each marked with the send's layer-3 block
// from its flow key, the making of the packet from those buffers and the
// fast fragmentation that sends them as fragments.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/err.h>
#include <linux/skbuff.h>
#include <linux/netdevice.h>
#include <linux/ipv6.h>
#include <linux/in.h>
#include <net/ipv6.h>
#include <net/ip6_route.h>
#include <net/route.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/l3_pkt_info.h>
#include <net/vrf_transport.h>

#ifndef IPV6_MAXPLEN
#define IPV6_MAXPLEN 65535
#endif

/* Room before the IPv6 header of every buffer: link header and a fragment
 * header, should the packet be cut. */
#define IP6_BUF_HEADROOM (ETH_HLEN + 2 + (int)sizeof(struct frag_hdr))

/*
 * The platform decides the MTU of its VRF's IPv6 datagram sends: it is
 * forced onto the send's route before any packet of the send is built.
 */
void ip6_user_push_mtu_to_dst(struct sock *sk, struct flowi6 *fl6, struct dst_entry *dst)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet->pinet6;
	unsigned int mtu;

	if (vrf_transport_id(sock_net(sk)) != VRF_TRANSPORT_VRFID)
		return;
	if (np && np->pmtudisc == IPV6_PMTUDISC_DO) {
		mtu = VRF_MTU_NOFRAG;
	} else {
		if (fl6 && (fl6->l3.l3_flags & L3_INFO_VALID) && fl6->l3.l3_info.mtu)
			mtu = fl6->l3.l3_info.mtu;
		else if (inet->l3.l3_flags & L3_INFO_VALID)
			mtu = inet->l3.l3_info.mtu;
		else
			mtu = 0;
		if (mtu < VRF_MTU_MIN6 || mtu > VRF_MTU_MAX)
			mtu = VRF_MTU_DEFAULT;
	}
	dst_set_mtu_force(dst, mtu);
}

/*
 * Cuts length bytes of the send (after transhdrlen bytes of transport
 * header in the first buffer) into buffers holding their IPv6 header room.
 * A packet within the MTU is one buffer; a longer one is cut into fragments
 * whose data lengths are multiples of 8 and that leave room for the
 * fragment header. Every buffer is marked from the flow key before it is
 * filled.
 */
int ip6_append_data(struct sock *sk,
		    int getfrag(void *from, char *to, int offset, int len, int odd, struct sk_buff *skb),
		    void *from, int length, int transhdrlen, int hlimit, int tclass, struct flowi6 *fl6,
		    struct dst_entry *rt, unsigned int flags)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct inet_cork *cork = &inet->cork;
	struct sk_buff_head *queue = &sk->sk_write_queue;
	int fragheaderlen = sizeof(struct ipv6hdr);
	unsigned int mtu, maxfraglen;
	int offset = 0;
	int err;

	(void)flags;
	if (skb_queue_empty(queue)) {
		/* setting up the cork: the route is the send's from here on */
		if (rt == NULL)
			return -EFAULT;
		cork->dst = rt;
		cork->fragsize = np->frag_size && np->frag_size < dst_mtu(rt) ? np->frag_size : dst_mtu(rt);
		cork->length = 0;
		np->cork.hop_limit = hlimit;
		np->cork.tclass = tclass;
		np->cork.proto = fl6->flowi6_proto;
		np->cork.saddr = fl6->saddr;
		np->cork.daddr = fl6->daddr;
		np->cork.sport = fl6->fl6_sport;
		np->cork.dport = fl6->fl6_dport;
	} else {
		rt = cork->dst;
		transhdrlen = 0;
	}
	mtu = cork->fragsize;
	maxfraglen = ((mtu - fragheaderlen) & ~7) + fragheaderlen - sizeof(struct frag_hdr);

	if (cork->length + length > (int)(sizeof(struct ipv6hdr) + IPV6_MAXPLEN) - fragheaderlen)
		return -EMSGSIZE;

	/* The fragmentation offload: one buffer for a device that cuts UDP
	 * datagrams itself, marked like the others. */
	if (length + fragheaderlen > (int)mtu && sk->sk_protocol == IPPROTO_UDP &&
	    (rt->dev->features & NETIF_F_UFO) && skb_queue_empty(queue)) {
		struct sk_buff *skb = alloc_skb(IP6_BUF_HEADROOM + fragheaderlen + length, sk->sk_allocation);

		if (!skb)
			return -ENOBUFS;
		if (fl6->l3.l3_flags & L3_INFO_VALID)
			memcpy(&skb->l3, &fl6->l3, sizeof(skb->l3));
		skb_reserve(skb, IP6_BUF_HEADROOM);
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
	/* the first buffer even for an empty send: a cork always holds one */
	while (length > 0 || skb_queue_empty(queue)) {
		struct sk_buff *skb;
		int datalen = length;
		int fraglen, copy;
		/* the datagram still fits: a buffer may take the whole MTU */
		int room = (cork->length <= (int)mtu - fragheaderlen && skb_queue_empty(queue)) ? (int)mtu
											       : (int)maxfraglen;

		if (datalen > room - fragheaderlen)
			datalen = room - fragheaderlen;
		fraglen = datalen + fragheaderlen;

		skb = alloc_skb(fraglen + IP6_BUF_HEADROOM, sk->sk_allocation);
		if (skb == NULL) {
			err = -ENOBUFS;
			goto error;
		}
		/* The send's block goes with every buffer of the send. */
		if (fl6->l3.l3_flags & L3_INFO_VALID)
			memcpy(&skb->l3, &fl6->l3, sizeof(skb->l3));

		skb_reserve(skb, IP6_BUF_HEADROOM);
		skb_put(skb, fraglen);
		skb_reset_network_header(skb);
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
EXPORT_SYMBOL_GPL(ip6_append_data);

static void ip6_fill_header(struct ipv6hdr *hdr, struct ipv6_pinfo *np, u8 nexthdr, unsigned int plen)
{
	memset(hdr, 0, sizeof(*hdr));
	hdr->vtc = 0x60 | (np->cork.tclass >> 4);
	hdr->flow_lbl[0] = (np->cork.tclass & 0x0f) << 4;
	hdr->payload_len = htons(plen);
	hdr->nexthdr = nexthdr;
	hdr->hop_limit = np->cork.hop_limit < 0 ? 64 : np->cork.hop_limit;
	hdr->saddr = np->cork.saddr;
	hdr->daddr = np->cork.daddr;
}

/*
 * The fast path of fragmentation: each buffer the append routine cut gets
 * a copy of the header and a fragment header in its head room and is sent
 * as it is, keeping its mark.
 */
static int ip6_fragment(struct sock *sk, struct sk_buff *skb, struct dst_entry *rt)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	u8 proto = np->cork.proto;
	__be32 ident = ipv6_select_ident_sim();
	unsigned int offset = 0;
	int err = 0;

	while (skb) {
		struct sk_buff *next = skb->next;
		unsigned int dlen = skb->len - sizeof(struct ipv6hdr);
		struct frag_hdr *fh;

		skb->next = NULL;
		skb_push(skb, sizeof(struct frag_hdr));
		skb_reset_network_header(skb);
		ip6_fill_header(ipv6_hdr(skb), np, NEXTHDR_FRAGMENT, dlen + sizeof(struct frag_hdr));
		fh = (struct frag_hdr *)(skb->data + sizeof(struct ipv6hdr));
		fh->nexthdr = proto;
		fh->reserved = 0;
		fh->frag_off = htons(offset | (next ? IP6_MF : 0));
		fh->identification = ident;
		offset += dlen;
		skb->protocol = htons(ETH_P_IPV6);
		skb->priority = sk->sk_priority;
		skb->mark = sk->sk_mark;
		skb_dst_set(skb, dst_clone_for_skb(rt));
		if (!err)
			err = ip6_local_out(skb);
		else
			kfree_skb(skb);
		skb = next;
	}
	return err;
}

/* The packet of the queued buffers, sent whole or as fragments. */
int ip6_push_pending_frames(struct sock *sk)
{
	struct inet_sock *inet = inet_sk(sk);
	struct ipv6_pinfo *np = inet6_sk(sk);
	struct dst_entry *rt = inet->cork.dst;
	struct sk_buff *skb, *first = NULL, **tail = &first;
	int err = 0;

	while ((skb = skb_dequeue(&sk->sk_write_queue)) != NULL) {
		*tail = skb;
		tail = &skb->next;
	}
	*tail = NULL;
	if (first == NULL)
		goto out;
	if (first->next) {
		err = ip6_fragment(sk, first, rt);
	} else {
		ip6_fill_header(ipv6_hdr(first), np, np->cork.proto, first->len - sizeof(struct ipv6hdr));
		first->protocol = htons(ETH_P_IPV6);
		first->priority = sk->sk_priority;
		first->mark = sk->sk_mark;
		skb_dst_set(first, dst_clone_for_skb(rt));
		err = ip6_local_out(first);
	}
out:
	ip_rt_put(inet->cork.dst);
	inet->cork.dst = NULL;
	inet->cork.length = 0;
	return err;
}
EXPORT_SYMBOL_GPL(ip6_push_pending_frames);

void ip6_flush_pending_frames(struct sock *sk)
{
	skb_queue_purge(&sk->sk_write_queue);
	ip_rt_put(inet_sk(sk)->cork.dst);
	inet_sk(sk)->cork.dst = NULL;
	inet_sk(sk)->cork.length = 0;
}
EXPORT_SYMBOL_GPL(ip6_flush_pending_frames);

/* A segment the transport built whole: the IPv6 header goes before it,
 * the packet out by its route. */
int ip6_xmit(struct sock *sk, struct sk_buff *skb, struct flowi6 *fl6, int tclass)
{
	struct dst_entry *dst = skb_dst(skb);
	unsigned int plen = skb->len;
	struct ipv6hdr *hdr;

	if (skb_headroom(skb) < sizeof(struct ipv6hdr) || dst == NULL) {
		kfree_skb(skb);
		return -ENOBUFS;
	}
	if (plen + sizeof(struct ipv6hdr) > dst_mtu(dst)) {
		kfree_skb(skb);
		return -EMSGSIZE;
	}
	skb_push(skb, sizeof(struct ipv6hdr));
	skb_reset_network_header(skb);
	hdr = ipv6_hdr(skb);
	memset(hdr, 0, sizeof(*hdr));
	hdr->vtc = 0x60 | ((tclass >> 4) & 0x0f);
	hdr->flow_lbl[0] = (tclass & 0x0f) << 4;
	hdr->payload_len = htons(plen);
	hdr->nexthdr = fl6->flowi6_proto;
	hdr->hop_limit = 64;
	hdr->saddr = fl6->saddr;
	hdr->daddr = fl6->daddr;
	skb->protocol = htons(ETH_P_IPV6);
	skb->priority = sk->sk_priority;
	skb->mark = sk->sk_mark;
	return ip6_local_out(skb);
}
EXPORT_SYMBOL(ip6_xmit);

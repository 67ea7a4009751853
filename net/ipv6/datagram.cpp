// IPv6 datagram receive messages, with the layer-3 block of the received
// packet (SOL_IPV6 100) after the upstream ones.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/socket.h>
#include <linux/ipv6.h>
#include <linux/in.h>
#include <net/ipv6.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/l3_pkt_info.h>
#include <net/ip6_route.h>

int ip6_datagram_recv_ctl(struct sock *sk, struct kmsghdr *msg, struct sk_buff *skb)
{
	struct ipv6_pinfo *np = inet6_sk(sk);
	const struct ipv6hdr *hdr = ipv6_hdr(skb);

	if (np->rxopt.bits.rxinfo) {
		struct in6_pktinfo src_info;

		src_info.ipi6_ifindex = skb->skb_iif;
		src_info.ipi6_addr = hdr->daddr;
		put_cmsg(msg, SOL_IPV6, IPV6_PKTINFO, sizeof(src_info), &src_info);
	}

	if (np->rxopt.bits.rxhlim) {
		int hlim = hdr->hop_limit;

		put_cmsg(msg, SOL_IPV6, IPV6_HOPLIMIT, sizeof(hlim), &hlim);
	}

	if (np->rxopt.bits.rxtclass) {
		int tclass = ((hdr->vtc & 0x0f) << 4) | (hdr->flow_lbl[0] >> 4);

		put_cmsg(msg, SOL_IPV6, IPV6_TCLASS, sizeof(tclass), &tclass);
	}

	if (np->rxopt.bits.rxorigdstaddr) {
		struct sockaddr_in6 sin6;
		__be16 ports[2];

		if (skb_transport_header(skb) + 4 <= skb->data + skb->len) {
			memcpy(ports, skb_transport_header(skb), sizeof(ports));
			memset(&sin6, 0, sizeof(sin6));
			sin6.sin6_family = AF_INET6;
			sin6.sin6_addr = hdr->daddr;
			sin6.sin6_port = ports[1];
			put_cmsg(msg, SOL_IPV6, IPV6_ORIGDSTADDR, sizeof(sin6), &sin6);
		}
	}

	/* The packet's layer-3 block, whether or not it was set: 24 + n
	 * bytes, never more than the 88 bytes of its storage. */
	if (np->rxopt.bits.rxl3info) {
		unsigned int n = skb->l3.l3_info.n;

		if (n > L3_PKT_INFO_MAX_EXTRA)
			n = L3_PKT_INFO_MAX_EXTRA;
		put_cmsg(msg, SOL_IPV6, IPV6_L3_PKT_INFO, L3_PKT_INFO_HEAD_LEN + n, &skb->l3.l3_info);
	}
	return 0;
}
EXPORT_SYMBOL_GPL(ip6_datagram_recv_ctl);

/*
 * The control messages of an IPv6 send, into its flow key: IPV6_PKTINFO,
 * IPV6_HOPLIMIT, IPV6_TCLASS and the layer-3 block of the send (SOL_IPV6
 * 100). The block's MTU is not range-checked here.
 */
int ip6_datagram_send_ctl(struct net *net, struct sock *sk, struct kmsghdr *msg, struct flowi6 *fl6,
			  int *hlimit, int *tclass)
{
	struct kcmsghdr *cmsg;

	(void)net;
	(void)sk;
	for_each_kcmsghdr(cmsg, msg) {
		if (!KCMSG_OK(msg, cmsg))
			return -EINVAL;
		if (cmsg->cmsg_level != SOL_IPV6)
			continue;
		switch (cmsg->cmsg_type) {
		case IPV6_PKTINFO: {
			struct in6_pktinfo *src_info;

			if (cmsg->cmsg_len < KCMSG_LEN(sizeof(struct in6_pktinfo)))
				return -EINVAL;
			src_info = (struct in6_pktinfo *)KCMSG_DATA(cmsg);
			if (src_info->ipi6_ifindex) {
				if (fl6->flowi6_oif && (int)src_info->ipi6_ifindex != fl6->flowi6_oif)
					return -EINVAL;
				fl6->flowi6_oif = src_info->ipi6_ifindex;
			}
			if (!ipv6_addr_any(&src_info->ipi6_addr)) {
				if (!ipv6_addr_is_local(net, &src_info->ipi6_addr))
					return -EINVAL;
				fl6->saddr = src_info->ipi6_addr;
			}
			break;
		}
		case IPV6_HOPLIMIT:
			if (cmsg->cmsg_len != KCMSG_LEN(sizeof(int)))
				return -EINVAL;
			*hlimit = *(int *)KCMSG_DATA(cmsg);
			if (*hlimit < -1 || *hlimit > 0xff)
				return -EINVAL;
			break;
		case IPV6_TCLASS: {
			int tc;

			if (cmsg->cmsg_len != KCMSG_LEN(sizeof(int)))
				return -EINVAL;
			tc = *(int *)KCMSG_DATA(cmsg);
			if (tc < -1 || tc > 0xff)
				return -EINVAL;
			*tclass = tc;
			break;
		}
		/* The layer-3 block of this send; a later one overwrites it. */
		case IPV6_L3_PKT_INFO: {
			const struct l3_pkt_info *info;
			unsigned int dlen;

			if (cmsg->cmsg_len < KCMSG_LEN(L3_PKT_INFO_HEAD_LEN) ||
			    cmsg->cmsg_len > KCMSG_LEN(L3_PKT_INFO_MAX_LEN))
				return -EINVAL;
			dlen = cmsg->cmsg_len - KCMSG_LEN(0);
			info = (const struct l3_pkt_info *)KCMSG_DATA(cmsg);
			if (info->n > L3_PKT_INFO_MAX_EXTRA)
				return -EINVAL;
			if (dlen < L3_PKT_INFO_HEAD_LEN + (unsigned int)info->n)
				return -EINVAL;
			memcpy(&fl6->l3.l3_info, info, L3_PKT_INFO_HEAD_LEN + info->n);
			fl6->l3.l3_flags |= L3_INFO_VALID;
			break;
		}
		default:
			return -EINVAL;
		}
	}
	return 0;
}
EXPORT_SYMBOL_GPL(ip6_datagram_send_ctl);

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

/* The parts of TCP segment receive that IPv4 and IPv6 share. */
#pragma once
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/in.h>
#include <linux/skbuff.h>
#include <linux/tcp.h>
#include <net/tcp.h>
#include <net/ip_dualstack.h>

/* BGP's port: its segments without a socket are not answered. */
#define TCP_PORT_BGP 179

/*
 * Pulls the TCP header with its options and fills the segment's control
 * block. 0 when the segment goes on to the socket lookup; -EINVAL when the
 * data offset is shorter than the header (a bad segment); -ENOMEM when the
 * header is not all there.
 */
static inline int tcp_rcv_pull_header(struct sk_buff *skb)
{
	const struct tcphdr *th;

	if (!pskb_may_pull(skb, sizeof(struct tcphdr)))
		return -ENOMEM;

	th = tcp_hdr(skb);

	if (th->doff < sizeof(struct tcphdr) / 4)
		return -EINVAL;
	if (!pskb_may_pull(skb, th->doff * 4))
		return -ENOMEM;

	th = tcp_hdr(skb);
	TCP_SKB_CB(skb)->seq = ntohl(th->seq);
	TCP_SKB_CB(skb)->end_seq = TCP_SKB_CB(skb)->seq + th->syn + th->fin + skb->len - th->doff * 4;
	TCP_SKB_CB(skb)->ack_seq = ntohl(th->ack_seq);
	return 0;
}

/*
 * A segment without a socket, before the upstream answer: true when it is
 * to be freed without a reset. BGP segments are freed silently (no offer,
 * no reset, no counter); the others are offered to the diverters, and a
 * taken segment gets no reset.
 */
static inline bool tcp_nosock_taken(struct sk_buff *skb, const struct tcphdr *th)
{
	if (th->source == htons(TCP_PORT_BGP) || th->dest == htons(TCP_PORT_BGP))
		return true;
	return inet_dualstack_handler(DS_PROTO_TCP, skb) == 0;
}

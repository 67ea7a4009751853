// ICMP receive: the checks of a received message and the dispatch to the
// handler of its type.
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/icmp.h>
#include <net/ip.h>
#include <net/icmp.h>
#include <net/ping.h>
#include <net/ip_dualstack.h>

static void icmp_echoreply(struct sk_buff *skb);

static const struct icmp_control icmp_pointers[NR_ICMP_TYPES + 1] = {
	[ICMP_ECHOREPLY] = {icmp_echoreply, 0},
	[1] = {icmp_discard, 1},
	[2] = {icmp_discard, 1},
	[ICMP_DEST_UNREACH] = {icmp_unreach, 1},
	[ICMP_SOURCE_QUENCH] = {icmp_unreach, 1},
	[ICMP_REDIRECT] = {icmp_redirect, 1},
	[6] = {icmp_discard, 1},
	[7] = {icmp_discard, 1},
	[ICMP_ECHO] = {icmp_echo, 0},
	[9] = {icmp_discard, 1},
	[10] = {icmp_discard, 1},
	[ICMP_TIME_EXCEEDED] = {icmp_unreach, 1},
	[ICMP_PARAMETERPROB] = {icmp_unreach, 1},
	[ICMP_TIMESTAMP] = {icmp_timestamp, 0},
	[ICMP_TIMESTAMPREPLY] = {icmp_discard, 0},
	[ICMP_INFO_REQUEST] = {icmp_discard, 0},
	[ICMP_INFO_REPLY] = {icmp_discard, 0},
	[ICMP_ADDRESS] = {icmp_discard, 0},
	[ICMP_ADDRESSREPLY] = {icmp_discard, 0},
};

/*
 * The handler of the types the kernel ignores. The packet was offered
 * before and declined; the diverters see it a second time here.
 */
void icmp_discard(struct sk_buff *skb)
{
	inet_dualstack_handler(DS_PROTO_ICMP, skb);
}

/* An echo reply goes to its ping socket; one no socket takes is handled
 * as before. */
static void icmp_echoreply(struct sk_buff *skb)
{
	if (!ping_rcv(skb))
		icmp_discard(skb);
}

int icmp_rcv(struct sk_buff *skb)
{
	struct icmphdr *icmph;
	struct dst_entry *rt = skb_dst(skb);
	struct net *net = dev_net(rt->dev);

	if (!xfrm4_policy_check(NULL, XFRM_POLICY_IN, skb))
		goto drop;

	ICMP_INC_STATS_BH(net, ICMP_MIB_INMSGS);

	/* The whole message, paged part included (the stand-in keeps it linear). */
	if (csum_fold(csum_partial(skb->data, skb->len, 0)))
		goto csum_error;

	if (!pskb_may_pull(skb, sizeof(*icmph)))
		goto error;
	__skb_pull(skb, sizeof(*icmph));

	icmph = icmp_hdr(skb);

	ICMPMSGIN_INC_STATS_BH(net, icmph->type);
	/* 18 is the highest 'known' ICMP type. Anything else is a mystery */
	if (icmph->type > NR_ICMP_TYPES)
		goto error;

	/* Parse ICMP requests sent to broadcast or multicast addresses. */
	if (rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST)) {
		if ((icmph->type == ICMP_ECHO || icmph->type == ICMP_TIMESTAMP) &&
		    icmp_echo_ignore_broadcasts(net))
			goto error;
		if (icmph->type != ICMP_ECHO && icmph->type != ICMP_TIMESTAMP &&
		    icmph->type != ICMP_ADDRESS && icmph->type != ICMP_ADDRESSREPLY)
			goto error;
	}

	/* A packet with paged data gets its IP header checksum set again
	 * before the diverters see it. */
	if (skb->data_len)
		ip_send_check(ip_hdr(skb));
	/* A message the diverters take does not reach its type handler. */
	if (inet_dualstack_handler(DS_PROTO_ICMP, skb) == 0)
		goto drop;

	icmp_pointers[icmph->type].handler(skb);

drop:
	kfree_skb(skb);
	return 0;
csum_error:
error:
	ICMP_INC_STATS_BH(net, ICMP_MIB_INERRORS);
	goto drop;
}

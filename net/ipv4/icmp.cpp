// ICMP receive: the checks of a received message and the dispatch to the
// handler of its type; the errors we send, through the namespace's
// control socket.
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/err.h>
#include <linux/string.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/ip.h>
#include <linux/jiffies.h>
#include <net/route.h>
#include <net/vrf_transport.h>
#include <net/sock.h>
#include <net/inet_sock.h>
#include <net/checksum.h>
#include <net/net_namespace.h>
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

/* ---- errors we send ---- */

struct icmp_bxm {
	struct icmphdr icmph;
	const unsigned char *quote;     /* the offending packet, from its IP header */
	int quote_len;
};

static int icmp_glue_bits(void *from, char *to, int offset, int fraglen, int odd, struct sk_buff *skb)
{
	struct icmp_bxm *param = (struct icmp_bxm *)from;
	int hlen = sizeof(struct icmphdr);

	(void)odd;
	(void)skb;
	/* the first buffer: room for the ICMP header, then the quote */
	if (offset == 0) {
		memcpy(to + hlen, param->quote, fraglen - hlen);
		return 0;
	}
	memcpy(to, param->quote + offset - hlen, fraglen);
	return 0;
}

/* The message of param on its route: header, checksum over all of it,
 * sent. The route goes with the packet. */
static void icmp_push_reply(struct net *net, struct sock *sk, struct icmp_bxm *param, struct flowi4 *fl4,
			    struct ipcm_cookie *ipc, struct dst_entry **rtp)
{
	struct sk_buff *skb;

	skb = ip_make_skb(sk, fl4, icmp_glue_bits, param, param->quote_len + sizeof(struct icmphdr), 0, ipc, rtp,
			  MSG_DONTWAIT);
	if (!IS_ERR_OR_NULL(skb)) {
		struct icmphdr *icmph = (struct icmphdr *)skb_transport_header(skb);
		struct sk_buff *frag;
		__wsum csum;

		*icmph = param->icmph;
		icmph->checksum = 0;
		csum = csum_partial(skb_transport_header(skb), skb->tail - skb_transport_header(skb), 0);
		for (frag = skb_shinfo(skb)->frag_list; frag; frag = frag->next)
			csum = csum_partial(frag->data + sizeof(struct iphdr), frag->len - sizeof(struct iphdr), csum);
		icmph->checksum = csum_fold(csum);
		ICMP_INC_STATS(net, ICMP_MIB_OUTMSGS);
		ip_send_skb(net, skb);
	}
}

/*
 * An answer to a received request (echo, timestamp), to its source from
 * the address it was sent to. The cookie starts zeroed whole: the answer
 * carries no layer-3 record.
 */
static void icmp_reply(struct icmp_bxm *param, struct sk_buff *skb)
{
	struct dst_entry *in_rt = skb_dst(skb);
	struct net *net = dev_net(in_rt->dev);
	struct sock *sk = net->ipv4.icmp_sk;
	struct ipcm_cookie ipc;
	struct flowi4 fl4;
	struct dst_entry *rt;

	if (!sk)
		return;
	memset(&ipc, 0, sizeof(ipc));
	ipc.addr = ip_hdr(skb)->saddr;

	memset(&fl4, 0, sizeof(fl4));
	fl4.daddr = ip_hdr(skb)->saddr;
	fl4.saddr = ip_hdr(skb)->daddr;
	fl4.flowi4_tos = ip_hdr(skb)->tos & 0x1e;
	fl4.flowi4_proto = IPPROTO_ICMP;
	rt = ip_route_output_flow(net, &fl4, NULL);
	if (IS_ERR(rt))
		return;
	icmp_push_reply(net, sk, param, &fl4, &ipc, &rt);
	ip_rt_put(rt);
}

/* An echo request (its header pulled): the reply carries its data. */
void icmp_echo(struct sk_buff *skb)
{
	struct icmp_bxm param;

	memset(&param, 0, sizeof(param));
	param.icmph = *icmp_hdr(skb);
	param.icmph.type = ICMP_ECHOREPLY;
	param.quote = skb->data;
	param.quote_len = skb->len;
	icmp_reply(&param, skb);
}

/* A timestamp request: the originate time back, receive and transmit
 * times in milliseconds since midnight (of the simulated clock). */
void icmp_timestamp(struct sk_buff *skb)
{
	struct icmp_bxm param;
	__be32 times[3];
	u32 ms;

	if (skb->len < 4)
		return;
	ms = jiffies_to_msecs(jiffies) % 86400000u;
	memcpy(&times[0], skb->data, 4);
	times[1] = times[2] = htonl(ms);
	memset(&param, 0, sizeof(param));
	param.icmph = *icmp_hdr(skb);
	param.icmph.type = ICMP_TIMESTAMPREPLY;
	param.icmph.code = 0;
	param.quote = (const unsigned char *)times;
	param.quote_len = sizeof(times);
	icmp_reply(&param, skb);
}

/*
 * An ICMP error about skb_in, sent to its source through the namespace's
 * ICMP control socket. The cookie starts zeroed whole, so the error
 * carries no layer-3 record. Nothing answers a broadcast, a multicast, a
 * later fragment or an ICMP error.
 */
void icmp_send(struct sk_buff *skb_in, int type, int code, __be32 info)
{
	const struct iphdr *iph = ip_hdr(skb_in);
	struct dst_entry *in_rt = skb_dst(skb_in);
	struct net *net;
	struct sock *sk;
	struct ipcm_cookie ipc;
	struct icmp_bxm param;
	struct flowi4 fl4;
	struct dst_entry *rt;
	__be32 saddr;
	int room, len;

	if (!in_rt)
		return;
	net = dev_net(in_rt->dev);
	sk = net->ipv4.icmp_sk;
	if (!sk)
		return;
	if ((const unsigned char *)iph < skb_in->head ||
	    (const unsigned char *)iph + sizeof(*iph) > (skb_in)->tail)
		return;
	if (in_rt->rt_flags & (RTCF_BROADCAST | RTCF_MULTICAST))
		return;
	if (skb_in->pkt_type != PACKET_HOST)
		return;
	if (iph->frag_off & htons(IP_OFFSET))
		return;
	if (iph->protocol == IPPROTO_ICMP) {
		const unsigned char *ih = (const unsigned char *)iph + (iph->ihl << 2);

		if (ih + 1 > (skb_in)->tail)
			return;
		/* no error about an error */
		if (*ih > NR_ICMP_TYPES || icmp_pointers[*ih].error)
			return;
	}

	/* a locally delivered packet is answered from its destination */
	saddr = iph->daddr;
	if (!(in_rt->rt_flags & RTCF_LOCAL))
		saddr = 0;

	/* The whole cookie, the layer-3 record included, starts zeroed. */
	memset(&ipc, 0, sizeof(ipc));
	ipc.addr = iph->saddr;

	memset(&fl4, 0, sizeof(fl4));
	fl4.daddr = iph->saddr;
	fl4.saddr = saddr;
	fl4.flowi4_proto = IPPROTO_ICMP;
	fl4.flowi4_tos = (iph->tos & 0x1e) | 0xc0;
	/* the platform's VRF answers also from sources configured nowhere */
	if (vrf_transport_id(dev_net(in_rt->dev)) == VRF_TRANSPORT_VRFID)
		fl4.flowi4_flags |= FLOWI_FLAG_ANYSRC;
	rt = ip_route_output_flow(net, &fl4, NULL);
	if (IS_ERR(rt))
		return;

	memset(&param, 0, sizeof(param));
	param.icmph.type = type;
	param.icmph.code = code;
	param.icmph.un.gateway = info;
	param.quote = (const unsigned char *)iph;
	len = (skb_in)->tail - (const unsigned char *)iph;
	/* RFC 1812: as much of the packet as fits a 576-byte error */
	room = dst_mtu(rt);
	if (room > 576)
		room = 576;
	room -= sizeof(struct iphdr) + sizeof(struct icmphdr);
	param.quote_len = len < room ? len : room;

	icmp_push_reply(net, sk, &param, &fl4, &ipc, &rt);
	ip_rt_put(rt);
}
EXPORT_SYMBOL(icmp_send);

/* ---- the namespace's control socket ---- */

static int icmp_sk_init(struct net *net)
{
	return inet_ctl_sock_create(&net->ipv4.icmp_sk, PF_INET, SOCK_RAW, IPPROTO_ICMP, net);
}

static void icmp_sk_exit(struct net *net)
{
	inet_ctl_sock_destroy(net->ipv4.icmp_sk);
	net->ipv4.icmp_sk = NULL;
}

static struct pernet_operations icmp_sk_ops = {
	.init = icmp_sk_init,
	.exit = icmp_sk_exit,
};

static int icmp_ctl_init(void)
{
	return register_pernet_subsys(&icmp_sk_ops);
}
fs_initcall(icmp_ctl_init);

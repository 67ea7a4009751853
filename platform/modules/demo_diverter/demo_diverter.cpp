// A demonstration outside module: registers a diverter that logs every
// packet it is offered, takes TCP segments (so the stack sends no reset)
// and declines the rest.
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/printk.h>
#include <linux/netdevice.h>
#include <linux/ip.h>
#include <linux/tcp.h>
#include <linux/if_arp.h>
#include <linux/in.h>
#include <net/ip_dualstack.h>

static atomic_t demo_seen = ATOMIC_INIT(0);

static int demo_handler(int protocol, struct sk_buff *skb)
{
	atomic_inc(&demo_seen);
	if (protocol == DS_PROTO_TCP) {
		const struct iphdr *iph = ip_hdr(skb);
		const struct tcphdr *th = (const struct tcphdr *)skb->data;
		u32 s = ntohl(iph->saddr), d = ntohl(iph->daddr);

		printk(KERN_INFO "demo_diverter: proto 6 vrf %u dev %s: TCP %u.%u.%u.%u:%u -> %u.%u.%u.%u:%u, taken\n",
		       skb->rx_vrfid, skb->dev->name, s >> 24, (s >> 16) & 255, (s >> 8) & 255, s & 255,
		       ntohs(th->source), d >> 24, (d >> 16) & 255, (d >> 8) & 255, d & 255, ntohs(th->dest));
		return 0;
	}
	if (protocol == DS_PROTO_PACKET && skb->protocol == htons(ETH_P_ARP)) {
		const struct arphdr *arp = (const struct arphdr *)skb->data;

		printk(KERN_INFO "demo_diverter: proto 255 vrf %u dev %s: ARP op %u, declined\n",
		       skb->rx_vrfid, skb->dev->name, ntohs(arp->ar_op));
		return 1;
	}
	printk(KERN_INFO "demo_diverter: proto %d vrf %u dev %s: %u bytes, declined\n", protocol,
	       skb->rx_vrfid, skb->dev->name, skb->len);
	return 1;
}

static struct diverter demo_diverter = {
	.handler = demo_handler,
};

/* Packets offered to the demonstration diverter since it was loaded. */
extern "C" int demo_diverter_seen(void)
{
	return atomic_read(&demo_seen);
}

static int demo_diverter_init(void)
{
	return register_dualstack_diverter(&demo_diverter);
}
module_init(demo_diverter_init);

static void demo_diverter_exit(void)
{
	deregister_dualstack_diverter(&demo_diverter);
}
module_exit(demo_diverter_exit);
MODULE_LICENSE("Proprietary");

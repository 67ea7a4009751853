// ARP receive processing.
#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/in.h>
#include <linux/inetdevice.h>
#include <linux/if_ether.h>
#include <linux/if_arp.h>
#include <net/arp.h>
#include <net/ip_dualstack.h>

static bool arp_ipv4_is_loopback(__be32 a)
{
	return (ntohl(a) >> 24) == 127;
}

static bool arp_ipv4_is_multicast(__be32 a)
{
	return (ntohl(a) >> 28) == 0xe;
}

int arp_process(struct sk_buff *skb)
{
	struct net_device *dev = skb->dev;
	struct in_device *in_dev = __in_dev_get_rcu(dev);
	struct net *net = dev_net(dev);
	struct arphdr *arp;
	unsigned char *arp_ptr;
	unsigned char *sha;
	__be32 sip, tip;

	/* arp_rcv below verifies the ARP header and verifies the device
	 * is ARP'able.
	 */

	if (in_dev == NULL)
		goto out;

	/* Every ARP packet of a device with IPv4 configuration is shown to
	 * the diverters; their answer does not change ARP processing. */
	inet_dualstack_handler(DS_PROTO_PACKET, skb);

	arp = arp_hdr(skb);

	if (arp->ar_pro != htons(ETH_P_IP) || htons(dev->type) != arp->ar_hrd)
		goto out;

	/* Understand only these message types */
	if (arp->ar_op != htons(ARPOP_REPLY) && arp->ar_op != htons(ARPOP_REQUEST))
		goto out;

	/* Extract fields */
	arp_ptr = (unsigned char *)(arp + 1);
	sha = arp_ptr;
	arp_ptr += dev->addr_len;
	memcpy(&sip, arp_ptr, 4);
	arp_ptr += 4;
	arp_ptr += dev->addr_len;
	memcpy(&tip, arp_ptr, 4);

	/* Check for bad requests for 127.x.x.x and requests for multicast
	 * addresses. */
	if (arp_ipv4_is_loopback(tip) || arp_ipv4_is_multicast(tip))
		goto out;

	/* Special case: duplicate address detection probes. */
	if (sip == 0) {
		if (arp->ar_op == htons(ARPOP_REQUEST) && inet_addr_is_local(net, tip))
			arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
		goto out;
	}

	if (arp->ar_op == htons(ARPOP_REQUEST) && inet_addr_is_local(net, tip)) {
		arp_neigh_update(dev, sip, sha);
		arp_send(ARPOP_REPLY, ETH_P_ARP, sip, dev, tip, sha, dev->dev_addr, sha);
		goto out;
	}

	/* Replies (and requests for others) refresh what we know of the sender. */
	arp_neigh_update(dev, sip, sha);

out:
	consume_skb(skb);
	return 0;
}

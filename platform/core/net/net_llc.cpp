// IEEE 802.2 LLC core of the stand-in's network core: the SAP registry and
// the registration of the LLC receive handler for 802.2 frames.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/if_ether.h>
#include <linux/in.h>
#include <net/llc.h>

#include <mutex>

namespace {
std::mutex sap_lock;
LIST_HEAD(llc_sap_list);
struct packet_type llc_packet_type = {
	.type = htons(ETH_P_802_2),
	.func = llc_rcv,
};
} // namespace

struct llc_sap *llc_sap_find(unsigned char sap_value)
{
	std::lock_guard<std::mutex> g(sap_lock);
	struct llc_sap *sap;
	list_for_each_entry(sap, &llc_sap_list, node)
		if (sap->laddr == sap_value)
			return sap;
	return NULL;
}

struct llc_sap *llc_sap_open(unsigned char lsap,
			     int (*rcv)(struct sk_buff *, struct net_device *, struct packet_type *,
					struct net_device *))
{
	if (llc_sap_find(lsap))
		return NULL;
	struct llc_sap *sap = (struct llc_sap *)kzalloc(sizeof(*sap), GFP_ATOMIC);
	if (!sap)
		return NULL;
	sap->laddr = lsap;
	sap->rcv_func = rcv;
	std::lock_guard<std::mutex> g(sap_lock);
	list_add_tail(&sap->node, &llc_sap_list);
	return sap;
}

void llc_sap_close(struct llc_sap *sap)
{
	if (!sap)
		return;
	{
		std::lock_guard<std::mutex> g(sap_lock);
		list_del(&sap->node);
	}
	synchronize_rcu();
	kfree(sap);
}

/* Runs as this file's dynamic initialiser, after its packet types were
 * initialised (their protocol numbers are not constant expressions). */
static void llc_init(void)
{
	dev_add_pack(&llc_packet_type);
}
static const int llc_init_done = (llc_init(), 0);

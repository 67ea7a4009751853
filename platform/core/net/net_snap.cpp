// SNAP of the stand-in's network core: clients identified by the 5-byte
// SNAP header of 802.2 frames to SAP 0xAA.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <net/llc.h>
#include <net/psnap.h>

#include <mutex>
#include <vector>

namespace {
std::mutex snap_lock;
std::vector<struct datalink_proto *> snap_clients;
struct llc_sap *snap_sap;

// The caller holds snap_lock, since the walk would break if the vector changed under it.
struct datalink_proto *find_snap_client(const unsigned char *desc)
{
	for (struct datalink_proto *p : snap_clients)
		if (!memcmp(p->type, desc, 5))
			return p;
	return NULL;
}

int snap_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
	     struct net_device *orig_dev)
{
	struct datalink_proto *proto = NULL;
	// A frame shorter than 5 bytes leaves proto NULL and is dropped like one with an unknown
	// header.
	if (pskb_may_pull(skb, 5)) {
		std::lock_guard<std::mutex> g(snap_lock);
		proto = find_snap_client(skb->data);
	}
	if (!proto) {
		kfree_skb(skb);
		return NET_RX_DROP;
	}
	skb->transport_header += 5;
	skb_pull(skb, 5);
	// The handler runs without snap_lock and takes over the packet; here only the drop path frees
	// it.
	return proto->rcvfunc(skb, dev, pt, orig_dev);
}
} // namespace

struct datalink_proto *register_snap_client(const unsigned char *desc,
					    int (*rcvfunc)(struct sk_buff *, struct net_device *,
							   struct packet_type *, struct net_device *))
{
	std::lock_guard<std::mutex> g(snap_lock);
	if (find_snap_client(desc))
		return NULL;
	// The first registration opens the SAP. It stays open if the allocation below fails or clients
	// leave, and later registrations reuse it.
	if (!snap_sap) {
		snap_sap = llc_sap_open(0xaa, snap_rcv);
		if (!snap_sap)
			return NULL;
	}
	struct datalink_proto *proto = (struct datalink_proto *)kzalloc(sizeof(*proto), GFP_KERNEL);
	if (!proto)
		return NULL;
	memcpy(proto->type, desc, 5);
	proto->header_length = 5;
	proto->rcvfunc = rcvfunc;
	snap_clients.push_back(proto);
	return proto;
}

void unregister_snap_client(struct datalink_proto *proto)
{
	{
		std::lock_guard<std::mutex> g(snap_lock);
		for (size_t i = 0; i < snap_clients.size(); i++)
			if (snap_clients[i] == proto) {
				snap_clients.erase(snap_clients.begin() + i);
				break;
			}
	}
	// A receive may have picked up proto just before it left the list, so the free waits for
	// receives in progress.
	synchronize_net();
	kfree(proto);
}

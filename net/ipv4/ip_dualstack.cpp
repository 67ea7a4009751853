// Diverters: the registry of handlers that outside modules give the stack,
// the dispatch that offers packets to them, and the receive function of the
// discovery protocol's SNAP frames.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/rcupdate.h>
#include <linux/netdevice.h>
#include <net/psnap.h>
#include <net/net_namespace.h>
#include <net/ip_dualstack.h>
#include <net/trelb_disc.h>

/* Newest registration first. Writers hold ds_dv_hndler_mutex; readers walk
 * the list from the receive softirq under RCU. */
static struct diverter *ds_dv_hndler_list;
static DEFINE_MUTEX(ds_dv_hndler_mutex);

/* The discovery protocol's SNAP id: OUI, then protocol number (network order). */
const unsigned char qlx_snap_id[5] = {
	(CONFIG_TRELB_DISC_OUI >> 16) & 0xff, (CONFIG_TRELB_DISC_OUI >> 8) & 0xff,
	CONFIG_TRELB_DISC_OUI & 0xff,
	(CONFIG_TRELB_DISC_PID >> 8) & 0xff, CONFIG_TRELB_DISC_PID & 0xff,
};
struct datalink_proto *qlx_datalink;

static inline void ds_stamp_vrfid(struct sk_buff *skb)
{
	skb->rx_vrfid = (u8)(dev_net(skb->dev)->vrfid & 0xff);
}

/* Offers skb to the handlers, newest first: 0 when one took it, 1 when the
 * packet has no device or every handler declined. */
int inet_dualstack_handler(int protocol, struct sk_buff *skb)
{
	struct diverter *dv;
	int ret = 1;

	if (!skb->dev)
		return 1;
	ds_stamp_vrfid(skb);
	rcu_read_lock();
	for (dv = rcu_dereference(ds_dv_hndler_list); dv; dv = rcu_dereference(dv->next)) {
		if (dv->handler(protocol, skb) == 0) {
			ret = 0;
			break;
		}
	}
	rcu_read_unlock();
	return ret;
}
EXPORT_SYMBOL(inet_dualstack_handler);

/* The discovery protocol's frames: offered as a whole, then freed. */
int qlx_rcv(struct sk_buff *skb, struct net_device *dev, struct packet_type *pt,
	    struct net_device *orig_dev)
{
	if (skb->dev)
		ds_stamp_vrfid(skb);
	inet_dualstack_handler(DS_PROTO_PACKET, skb);
	kfree_skb(skb);
	return 0;
}

static bool ds_dv_on_list(struct diverter *dv)
{
	struct diverter *p;

	for (p = ds_dv_hndler_list; p; p = p->next)
		if (p == dv)
			return true;
	return false;
}

/*
 * Links dv in front of the list. A record already on the list is refused
 * with -EEXIST (linking it again would make it point at itself).
 */
int register_dualstack_diverter(struct diverter *dv)
{
	int ret = 0;

	mutex_lock(&ds_dv_hndler_mutex);
	if (ds_dv_on_list(dv)) {
		ret = -EEXIST;
	} else {
		dv->next = ds_dv_hndler_list;
		rcu_assign_pointer(ds_dv_hndler_list, dv);
	}
	mutex_unlock(&ds_dv_hndler_mutex);

	/* The first call that succeeds installs the SNAP hook; later calls
	 * find the id taken and get NULL. The hook stays for good. */
	qlx_datalink = register_snap_client(qlx_snap_id, qlx_rcv);
	return ret;
}
EXPORT_SYMBOL(register_dualstack_diverter);

/* Unlinks dv; once this returns no handler call through dv runs. */
int deregister_dualstack_diverter(struct diverter *dv)
{
	struct diverter **link;

	mutex_lock(&ds_dv_hndler_mutex);
	for (link = &ds_dv_hndler_list; *link; link = &(*link)->next) {
		if (*link == dv) {
			rcu_assign_pointer(*link, dv->next);
			mutex_unlock(&ds_dv_hndler_mutex);
			synchronize_net();
			return 0;
		}
	}
	mutex_unlock(&ds_dv_hndler_mutex);
	return -ENOENT;
}
EXPORT_SYMBOL(deregister_dualstack_diverter);

#pragma once
/* Network devices of the stand-in's network core: each belongs to one
 * namespace and sits on that namespace's device list in registration
 * order. Configuration runs under the RTNL lock. */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/atomic.h>
#include <linux/list.h>
#include <linux/rculist.h>
#include <linux/if.h>
#include <linux/if_ether.h>
#include <linux/skbuff.h>
#include <linux/sockios.h>
#include <linux/notifier.h>
#include <linux/kobject.h>
#include <net/net_namespace.h>

#define MAX_ADDR_LEN 32

struct ethtool_ops;
struct in_device;
struct inet6_dev;
struct ifreq;

/* The 64-bit device counters (dev_get_stats). */
struct rtnl_link_stats64 {
	u64 rx_packets;
	u64 tx_packets;
	u64 rx_bytes;
	u64 tx_bytes;
	u64 rx_errors;
	u64 tx_errors;
	u64 rx_dropped;
	u64 tx_dropped;
	u64 multicast;
	u64 collisions;
	u64 rx_length_errors;
	u64 rx_over_errors;
	u64 rx_crc_errors;
	u64 rx_frame_errors;
	u64 rx_fifo_errors;
	u64 rx_missed_errors;
	u64 tx_aborted_errors;
	u64 tx_carrier_errors;
	u64 tx_fifo_errors;
	u64 tx_heartbeat_errors;
	u64 tx_window_errors;
	u64 rx_compressed;
	u64 tx_compressed;
};

/* The counters a driver keeps in the device (unsigned long, as in the platform kernel). */
struct net_device_stats {
	unsigned long rx_packets, tx_packets, rx_bytes, tx_bytes;
	unsigned long rx_errors, tx_errors, rx_dropped, tx_dropped;
	unsigned long multicast, collisions;
	unsigned long rx_length_errors, rx_over_errors, rx_crc_errors;
	unsigned long rx_frame_errors, rx_fifo_errors, rx_missed_errors;
	unsigned long tx_aborted_errors, tx_carrier_errors, tx_fifo_errors;
	unsigned long tx_heartbeat_errors, tx_window_errors;
	unsigned long rx_compressed, tx_compressed;
};

/* One hardware (multicast) address of a device, with its use count. */
struct netdev_hw_addr {
	struct list_head list;
	unsigned char addr[MAX_ADDR_LEN];
	unsigned char type;
	int refcount;
};

struct netdev_hw_addr_list {
	struct list_head list;
	int count;
};

#define NET_RX_SUCCESS 0
#define NET_RX_DROP 1

enum netdev_tx {
	NETDEV_TX_OK = 0x00,
	NETDEV_TX_BUSY = 0x10,
};
typedef enum netdev_tx netdev_tx_t;

struct net_device;
struct net_device_ops {
	int (*ndo_init)(struct net_device *dev);
	void (*ndo_uninit)(struct net_device *dev);
	int (*ndo_open)(struct net_device *dev);
	int (*ndo_stop)(struct net_device *dev);
	netdev_tx_t (*ndo_start_xmit)(struct sk_buff *skb, struct net_device *dev);
	int (*ndo_do_ioctl)(struct net_device *dev, struct ifreq *ifr, int cmd);
	int (*ndo_change_mtu)(struct net_device *dev, int new_mtu);
	struct rtnl_link_stats64 *(*ndo_get_stats64)(struct net_device *dev,
						     struct rtnl_link_stats64 *storage);
	struct net_device_stats *(*ndo_get_stats)(struct net_device *dev);
};

/* state bits */
enum netdev_state_t {
	__LINK_STATE_START,
	__LINK_STATE_PRESENT,
	__LINK_STATE_NOCARRIER,
};

enum { NETREG_UNINITIALIZED = 0, NETREG_REGISTERED, NETREG_UNREGISTERING,
       NETREG_UNREGISTERED, NETREG_RELEASED };

struct phy_device;

struct net_device {
	char name[IFNAMSIZ];
	unsigned long state;
	struct list_head dev_list;
	int ifindex;
	unsigned int flags;
	unsigned int priv_flags;
	unsigned short gflags;
	unsigned short type;
	unsigned int mtu;
	u64 features;                   /* NETIF_F_*: offloads the device does */
	unsigned char addr_len;
	unsigned char dev_addr[MAX_ADDR_LEN];
	unsigned char broadcast[MAX_ADDR_LEN];
	struct netdev_hw_addr_list mc;
	struct net_device_stats stats;
	atomic_long_t rx_dropped;
	const struct net_device_ops *netdev_ops;
	const struct ethtool_ops *ethtool_ops;
	struct in_device *ip_ptr;
	struct inet6_dev *ip6_ptr;
	struct phy_device *phydev;      /* the attached PHY, or none */
	unsigned char operstate;
	unsigned char link_mode;
	/* Members this system adds to every device. */
	int opqindex;           /* the platform's opaque interface index */
	u32 if_tag_a;
	u32 if_tag_b;
	u32 punt;               /* punt packets that cannot be routed */
	/* end of the added members */
	int refcnt;
	unsigned char reg_state;
	struct kobject kobj;    /* the device's object; its uevents */
	struct net *nd_net;
	void *priv;
};

static inline struct net *dev_net(const struct net_device *dev)
{
	return dev->nd_net;
}
static inline void *netdev_priv(const struct net_device *dev)
{
	return dev->priv;
}
static inline bool netif_device_present(struct net_device *dev)
{
	return dev->state & (1UL << __LINK_STATE_PRESENT);
}
static inline bool netif_running(const struct net_device *dev)
{
	return dev->state & (1UL << __LINK_STATE_START);
}

#define for_each_netdev(net, d) list_for_each_entry(d, &(net)->dev_base_head, dev_list)
#define for_each_netdev_rcu(net, d) list_for_each_entry_rcu(d, &(net)->dev_base_head, dev_list)

#ifdef __cplusplus
extern "C" {
#endif
/* A device with sizeof_priv bytes of driver data after it; setup runs on
 * it before it is returned. The device starts present. */
struct net_device *alloc_netdev(int sizeof_priv, const char *name,
				void (*setup)(struct net_device *));
void free_netdev(struct net_device *dev);
void dev_net_set(struct net_device *dev, struct net *net);
int register_netdevice(struct net_device *dev);     /* RTNL held */
int register_netdev(struct net_device *dev);
void unregister_netdevice(struct net_device *dev);  /* RTNL held */
void unregister_netdev(struct net_device *dev);
void netif_device_detach(struct net_device *dev);
void netif_device_attach(struct net_device *dev);
void dev_hold(struct net_device *dev);
void dev_put(struct net_device *dev);

struct net_device *__dev_get_by_name(struct net *net, const char *name);
struct net_device *dev_get_by_name(struct net *net, const char *name);
struct net_device *dev_get_by_name_rcu(struct net *net, const char *name);
struct net_device *__dev_get_by_index(struct net *net, int ifindex);
struct net_device *dev_get_by_index(struct net *net, int ifindex);
/* The first device over all namespaces whose opaque index matches; no
 * reference is taken, the caller holds the RTNL lock. */
struct net_device *dev_get_by_opqindex(int opqindex);

struct rtnl_link_stats64 *dev_get_stats(struct net_device *dev, struct rtnl_link_stats64 *storage);
unsigned int dev_get_flags(const struct net_device *dev);
int dev_change_flags(struct net_device *dev, unsigned int flags);
int dev_set_mtu(struct net_device *dev, int new_mtu);
void dev_load(struct net *net, const char *name);

int dev_mc_add(struct net_device *dev, const unsigned char *addr);
int dev_mc_del(struct net_device *dev, const unsigned char *addr);
/* Use count of addr on dev's multicast list (0: not on it). */
int dev_mc_refcount(struct net_device *dev, const unsigned char *addr);

int dev_ioctl(struct net *net, unsigned int cmd, void __user *arg);
/* Builds the interface statistics record of dev and copies its 144 bytes
 * to buf: 0 or -EFAULT. */
int trelb_dev_get_stats(struct net_device *dev, void __user *buf);

/* Hands a received frame to the protocol handlers registered for its
 * protocol (softirq context). */
int netif_receive_skb(struct sk_buff *skb);
/* Waits for every running receive (a network RCU grace period). */
void synchronize_net(void);

/* The device fragments UDP datagrams itself. */
#define NETIF_F_UFO (1ULL << 17)

struct packet_type {
	__be16 type;
	struct net_device *dev;
	int (*func)(struct sk_buff *skb, struct net_device *dev,
		    struct packet_type *pt, struct net_device *orig_dev);
	void *af_packet_priv;
	struct list_head list;
};
void dev_add_pack(struct packet_type *pt);
/* Unlinks without waiting for readers (the caller synchronises). */
void __dev_remove_pack(struct packet_type *pt);
void dev_remove_pack(struct packet_type *pt);
#define PTYPE_HASH_SIZE 16
#define PTYPE_HASH_MASK (PTYPE_HASH_SIZE - 1)
/* The hook lists, walked under rcu_read_lock: all protocols, and the
 * hash bucket of a protocol (network order). */
struct list_head *ptype_all_list(void);
struct list_head *ptype_base_list(__be16 type);

/* Device notifications. */
#define NETDEV_UP 0x0001
#define NETDEV_DOWN 0x0002
#define NETDEV_CHANGE 0x0004
#define NETDEV_REGISTER 0x0005
#define NETDEV_UNREGISTER 0x0006
#define NETDEV_GOING_DOWN 0x0009
int register_netdevice_notifier(struct notifier_block *nb);
int unregister_netdevice_notifier(struct notifier_block *nb);

#ifdef __cplusplus
}
#endif



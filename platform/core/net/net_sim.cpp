// Test-side control of the stand-in's network core.
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/netdevice.h>
#include <linux/phy.h>
#include <linux/inetdevice.h>
#include <linux/rtnetlink.h>
#include <linux/capability.h>
#include <linux/if_ether.h>
#include <linux/interrupt.h>
#include <linux/netlink.h>
#include <linux/in.h>
#include <net/sock.h>
#include <net/net_namespace.h>
#include <net/inet_connection_sock.h>
#include <net/request_sock.h>
#include <linux/fcntl.h>
#include <linux/if_packet.h>
#include <sim/net.h>

#include <arpa/inet.h>

#include "net_internal.h"

namespace sim::net {

// Gives tests plain calls to build namespaces, devices and addresses, drive sockets, inject frames
// and read uevents. Most calls wrap one kernel-style function, adding the rtnl lock or building
// the socket address it needs. Devices go through register_up, which registers them and brings
// them up or frees them, and injected frames go through inject_frame_ctx into the receive path. A
// namespace whose last reference is put stays allocated until cleanup_dead_ns runs.
struct ::net *create_ns(struct user_namespace *owner)
{
	struct ::net *net = copy_net_ns(0, owner ? owner : &init_user_ns, &init_net);
	return IS_ERR(net) ? nullptr : net;
}

void put_ns(struct ::net *net)
{
	put_net(net);
}

int ns_refcount(struct ::net *net)
{
	return atomic_read(&net->count);
}

int cleanup_dead_ns()
{
	return net_cleanup_dying();
}

struct ctl_table *ns_sysctl(struct ::net *net, const char *path, const char *name)
{
	return net_sysctl_find(net, path, name);
}

static void ether_setup_min(struct net_device *dev)
{
	dev->type = 1; /* ARPHRD_ETHER */
	dev->addr_len = ETH_ALEN;
	dev->mtu = 1500;
	dev->flags = IFF_BROADCAST | IFF_MULTICAST;
	memset(dev->broadcast, 0xff, ETH_ALEN);
}

/* Registers dev in net and brings it up; frees it (and its PHY) when
 * either fails. */
static struct net_device *register_up(struct ::net *net, struct net_device *dev)
{
	dev_net_set(dev, net);
	rtnl_lock();
	int err = register_netdevice(dev);
	if (!err)
		err = dev_change_flags(dev, dev->flags | IFF_UP);
	// Only a device that registered but failed to come up needs unregistering; a failed
	// registration leaves nothing to undo here.
	if (err && dev->reg_state == NETREG_REGISTERED)
		unregister_netdevice(dev);
	rtnl_unlock();
	if (err) {
		// Freed before the device, whose field holds the pointer. Without a PHY it is null, which
		// kfree accepts.
		kfree(dev->phydev);
		free_netdev(dev);
		return nullptr;
	}
	return dev;
}

struct net_device *add_device(struct ::net *net, const char *name, const struct net_device_ops *ops,
			      const struct ethtool_ops *ethtool, int priv_size)
{
	struct net_device *dev = alloc_netdev(priv_size, name, ether_setup_min);
	if (!dev)
		return nullptr;
	// Both operation tables are kept by pointer, so they must outlive the device.
	dev->netdev_ops = ops;
	dev->ethtool_ops = ethtool;
	return register_up(net, dev);
}

struct net_device *add_phy_device(struct ::net *net, const char *name, int link, int duplex)
{
	struct phy_device *phy = (struct phy_device *)kzalloc(sizeof(*phy), GFP_KERNEL);
	if (!phy)
		return nullptr;
	struct net_device *dev = alloc_netdev(0, name, ether_setup_min);
	if (!dev) {
		kfree(phy);
		return nullptr;
	}
	phy->link = link;
	phy->duplex = duplex;
	phy->speed = SPEED_1000;
	phy->attached_dev = dev;
	// From here the PHY goes with the device: register_up frees it on failure, remove_device at
	// the end.
	dev->phydev = phy;
	return register_up(net, dev);
}

int set_up(struct net_device *dev, bool up)
{
	rtnl_lock();
	int err = dev_change_flags(dev, up ? (dev->flags | IFF_UP) : (dev->flags & ~IFF_UP));
	rtnl_unlock();
	return err;
}

void remove_device(struct net_device *dev)
{
	// Read now, because dev is gone once free_netdev has run.
	struct phy_device *phy = dev->phydev;
	unregister_netdev(dev);
	free_netdev(dev);
	kfree(phy);
}

int add_ipv4(struct net_device *dev, const char *addr, int prefixlen, const char *label)
{
	struct in_addr a;
	if (inet_pton(AF_INET, addr, &a) != 1 || prefixlen < 0 || prefixlen > 32)
		return -EINVAL;
	rtnl_lock();
	struct in_device *in_dev = inetdev_init(dev);
	struct in_ifaddr *ifa = in_dev ? inet_alloc_ifa() : nullptr;
	// Stands for either failed allocation, and is overwritten only once an address exists to
	// insert.
	int err = -ENOMEM;
	if (ifa) {
		ifa->ifa_dev = in_dev;
		ifa->ifa_local = ifa->ifa_address = a.s_addr;
		ifa->ifa_prefixlen = prefixlen;
		// Prefix 24 gives ~0u << 8, or 0xffffff00. Zero is handled apart, as shifting a 32-bit
		// value by 32 is undefined.
		ifa->ifa_mask = prefixlen ? htonl(~0u << (32 - prefixlen)) : 0;
		// Without a label the address takes the device's name; longer text is cut to IFNAMSIZ - 1
		// characters.
		strlcpy(ifa->ifa_label, label ? label : dev->name, IFNAMSIZ);
		err = inet_insert_ifa(ifa);
	}
	rtnl_unlock();
	return err;
}

std::vector<std::string> ipv4_labels(struct net_device *dev)
{
	std::vector<std::string> out;
	rtnl_lock();
	if (dev->ip_ptr)
		for (struct in_ifaddr *ifa = dev->ip_ptr->ifa_list; ifa; ifa = ifa->ifa_next)
			out.push_back(ifa->ifa_label);
	rtnl_unlock();
	return out;
}

int mc_refcount(struct net_device *dev, const unsigned char addr[6])
{
	rtnl_lock();
	int n = dev_mc_refcount(dev, addr);
	rtnl_unlock();
	return n;
}

int socket(struct ::net *net, int family, int type, int protocol, struct socket **res)
{
	return sock_create(net, family, type, protocol, res);
}

void close(struct socket *sock)
{
	sock_release(sock);
}

int accept(struct socket *listener, struct socket **res, bool nonblock)
{
	return kernel_accept(listener, res, nonblock ? O_NONBLOCK : 0);
}

int syn_queue_len(struct socket *listener)
{
	struct request_sock_queue *q = &inet_csk(listener->sk)->icsk_accept_queue;
	spin_lock_bh(&q->lock);
	int n = q->qlen;
	spin_unlock_bh(&q->lock);
	return n;
}

// Detaches the whole pending list under the queue lock, then frees the requests outside it and
// returns how many there were.
int take_requests(struct socket *listener)
{
	struct request_sock_queue *q = &inet_csk(listener->sk)->icsk_accept_queue;
	struct request_sock *req, *list;
	int n = 0;
	spin_lock_bh(&q->lock);
	list = q->syn_head;
	q->syn_head = nullptr;
	// Reset together with the head, so syn_queue_len agrees with the emptied list.
	q->qlen = 0;
	spin_unlock_bh(&q->lock);
	while ((req = list)) {
		// The link is read before the request that holds it is freed.
		list = req->dl_next;
		reqsk_free(req);
		n++;
	}
	return n;
}

// The zeroed address is the IPv4 wildcard, so this binds the port on all local addresses.
int bind_inet(struct socket *sock, uint16_t port)
{
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	return kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin));
}

int listen(struct socket *sock, int backlog)
{
	return kernel_listen(sock, backlog);
}

int setsockopt(struct socket *sock, int level, int optname, unsigned long optval, unsigned int optlen)
{
	return sock_do_setsockopt(sock, level, optname, (char __user *)optval, optlen);
}

int getsockopt(struct socket *sock, int level, int optname, unsigned long optval, unsigned long optlen)
{
	// Here optlen is the address of an int holding the length, unlike setsockopt, which takes the
	// length itself.
	return sock_do_getsockopt(sock, level, optname, (char __user *)optval, (int __user *)optlen);
}

long ioctl(struct socket *sock, unsigned int cmd, unsigned long arg)
{
	return sock_ioctl_cmd(sock, cmd, arg);
}

long sendmsg(struct socket *sock, unsigned long umsg, unsigned int flags)
{
	return sys_sendmsg_sock(sock, umsg, flags);
}

long recvmsg(struct socket *sock, unsigned long umsg, unsigned int flags)
{
	return sys_recvmsg_sock(sock, umsg, flags);
}

struct ::net *sock_ns(struct socket *sock)
{
	return sock_net(sock->sk);
}

// The socket's own family decides how addr is parsed. An empty string skips parsing and leaves the
// zeroed wildcard address.
int bind_addr(struct socket *sock, const char *addr, uint16_t port)
{
	if (sock->sk->sk_family == AF_INET6) {
		struct sockaddr_in6 sin6;
		memset(&sin6, 0, sizeof(sin6));
		sin6.sin6_family = AF_INET6;
		sin6.sin6_port = htons(port);
		if (*addr && inet_pton(AF_INET6, addr, &sin6.sin6_addr) != 1)
			return -EINVAL;
		return kernel_bind(sock, (struct sockaddr *)&sin6, sizeof(sin6));
	}
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	if (*addr && inet_pton(AF_INET, addr, &sin.sin_addr) != 1)
		return -EINVAL;
	return kernel_bind(sock, (struct sockaddr *)&sin, sizeof(sin));
}

int connect(struct socket *sock, const char *addr, uint16_t port, bool nonblock)
{
	int flags = nonblock ? O_NONBLOCK : 0;
	if (sock->sk->sk_family == AF_INET6) {
		struct sockaddr_in6 sin6;
		memset(&sin6, 0, sizeof(sin6));
		sin6.sin6_family = AF_INET6;
		sin6.sin6_port = htons(port);
		// Unlike bind_addr, an empty string is not accepted here: it fails to parse and gives
		// -EINVAL.
		if (inet_pton(AF_INET6, addr, &sin6.sin6_addr) != 1)
			return -EINVAL;
		return kernel_connect(sock, (struct sockaddr *)&sin6, sizeof(sin6), flags);
	}
	struct sockaddr_in sin;
	memset(&sin, 0, sizeof(sin));
	sin.sin_family = AF_INET;
	sin.sin_port = htons(port);
	if (inet_pton(AF_INET, addr, &sin.sin_addr) != 1)
		return -EINVAL;
	return kernel_connect(sock, (struct sockaddr *)&sin, sizeof(sin), flags);
}

int bind_packet(struct socket *sock, struct net_device *dev, uint16_t protocol)
{
	struct sockaddr_ll sll;
	memset(&sll, 0, sizeof(sll));
	sll.sll_family = AF_PACKET;
	sll.sll_protocol = htons(protocol);
	// Index 0 binds to no particular device, so packets from every interface match.
	sll.sll_ifindex = dev ? dev->ifindex : 0;
	return kernel_bind(sock, (struct sockaddr *)&sll, sizeof(sll));
}

std::vector<uint8_t> packet_ring(struct socket *sock)
{
	unsigned long len = 0;
	const uint8_t *p = (const uint8_t *)packet_ring_map(sock, &len);
	// Returns a copy, so later changes to the ring do not show in it; without a mapping the result
	// is empty.
	return p ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>();
}

int inject_frame(struct net_device *dev, const std::vector<uint8_t> &frame)
{
	return inject_frame_paged(dev, frame, 0);
}

static int inject_frame_ctx(struct net_device *dev, const std::vector<uint8_t> &frame, unsigned int paged,
			    const struct l3_pkt_ctx *l3);

int inject_frame_l3(struct net_device *dev, const std::vector<uint8_t> &frame, const void *l3)
{
	return inject_frame_ctx(dev, frame, 0, (const struct l3_pkt_ctx *)l3);
}

int inject_frame_paged(struct net_device *dev, const std::vector<uint8_t> &frame, unsigned int paged)
{
	return inject_frame_ctx(dev, frame, paged, nullptr);
}

static int inject_frame_ctx(struct net_device *dev, const std::vector<uint8_t> &frame, unsigned int paged,
			    const struct l3_pkt_ctx *l3)
{
	// A bare 14-byte header is accepted and leaves an empty payload; anything shorter could not be
	// classified below.
	if (frame.size() < ETH_HLEN)
		return -EINVAL;
	/* Two bytes more headroom, as drivers reserve, put the IP header on a
	 * 4-byte boundary behind the 14-byte Ethernet header. */
	struct sk_buff *skb = dev_alloc_skb(frame.size() + 2);
	if (!skb)
		return -ENOMEM;
	skb_reserve(skb, 2);
	memcpy(skb_put(skb, frame.size()), frame.data(), frame.size());
	skb->dev = dev;
	if (l3)
		skb->l3 = *l3;
	// Recorded before the pull, while data still points at the Ethernet header. The pull only
	// moves data, so eth stays usable afterwards.
	skb_reset_mac_header(skb);
	const struct ethhdr *eth = (const struct ethhdr *)skb->data;
	skb_pull(skb, ETH_HLEN);
	// Marks the last bytes as paged, capped at what is left after the pull: a 60-byte frame has
	// 46, so paged 100 becomes 46.
	skb->data_len = paged < skb->len ? paged : skb->len;
	// The low bit of the first octet marks a group address: all ones is broadcast,
	// 01:00:5e:00:00:01 is multicast. A frame to the device's own address keeps the packet type
	// from allocation.
	if (eth->h_dest[0] & 1)
		skb->pkt_type = memcmp(eth->h_dest, dev->broadcast, ETH_ALEN) ? PACKET_MULTICAST : PACKET_BROADCAST;
	else if (memcmp(eth->h_dest, dev->dev_addr, ETH_ALEN))
		skb->pkt_type = PACKET_OTHERHOST;
	/* A length field instead of a type: an 802.3 frame carrying 802.2. */
	if (ntohs(eth->h_proto) >= ETH_P_802_3_MIN)
		skb->protocol = eth->h_proto;
	else
		skb->protocol = htons(ETH_P_802_2);
	// Receive processing expects to run with bottom halves off, as in a driver's softirq. The
	// stack owns skb after the call, so it is not touched again.
	local_bh_disable();
	int ret = netif_receive_skb(skb);
	local_bh_enable();
	return ret;
}

} // namespace sim::net

namespace sim::net {

struct socket *uevent_listen(struct ::net *net)
{
	struct socket *sock = nullptr;
	if (sock_create(net, AF_NETLINK, SOCK_DGRAM, NETLINK_KOBJECT_UEVENT, &sock))
		return nullptr;
	struct sockaddr_nl addr;
	memset(&addr, 0, sizeof(addr));
	addr.nl_family = AF_NETLINK;
	// A mask, not a number: bit 0 joins group 1.
	addr.nl_groups = 1;
	if (kernel_bind(sock, (struct sockaddr *)&addr, sizeof(addr))) {
		// A socket that could not join its group is released here, so the caller gets either a
		// working listener or null.
		sock_release(sock);
		return nullptr;
	}
	return sock;
}

// Empties the queue, so a second call returns only events that arrived in between.
std::vector<std::string> uevents(struct socket *listener)
{
	std::vector<std::string> out;
	struct sk_buff *skb;
	while ((skb = skb_dequeue(&listener->sk->sk_receive_queue))) {
		// Keeps the text up to the first NUL, or all skb->len bytes if there is none, so strings
		// after the first are dropped.
		out.push_back(std::string((const char *)skb->data, strnlen((const char *)skb->data, skb->len)));
		kfree_skb(skb);
	}
	return out;
}

} // namespace sim::net

#pragma once
/* Test-side control of the stand-in's network core: namespaces, devices,
 * IPv4 addresses, sockets as the current process uses them, received
 * frames and the packet counters. C++ (tests and the boot program). */
#include <string>
#include <vector>
#include <cstdint>

struct net;
struct net_device;
struct net_device_ops;
struct ethtool_ops;
struct socket;
struct ctl_table;
struct user_namespace;

namespace sim::net {

/* ---- namespaces ---- */
/* A new namespace owned by owner (the initial user namespace when null);
 * the caller holds its one reference. */
struct ::net *create_ns(struct user_namespace *owner = nullptr);
void put_ns(struct ::net *net);
int ns_refcount(struct ::net *net);
/* Cleans up namespaces whose last reference is gone (the platform's
 * deferred clean-up); returns how many went. */
int cleanup_dead_ns();
/* The per-namespace sysctl entry path/name ("net/core", "vrfid") or null. */
struct ctl_table *ns_sysctl(struct ::net *net, const char *path, const char *name);

/* ---- devices ---- */
/* A registered Ethernet-like device in net (up, present). */
struct net_device *add_device(struct ::net *net, const char *name,
			      const struct net_device_ops *ops = nullptr,
			      const struct ethtool_ops *ethtool = nullptr,
			      int priv_size = 0);
void remove_device(struct net_device *dev);
/* An IPv4 address ("10.0.0.1") with prefix length and label. */
int add_ipv4(struct net_device *dev, const char *addr, int prefixlen, const char *label);
std::vector<std::string> ipv4_labels(struct net_device *dev);
int mc_refcount(struct net_device *dev, const unsigned char addr[6]);

/* ---- sockets ---- */
int socket(struct ::net *net, int family, int type, int protocol, struct socket **res);
void close(struct socket *sock);
int bind_inet(struct socket *sock, uint16_t port);
int listen(struct socket *sock, int backlog);
/* Option and ioctl arguments are user addresses of the current process. */
int setsockopt(struct socket *sock, int level, int optname, unsigned long optval, unsigned int optlen);
int getsockopt(struct socket *sock, int level, int optname, unsigned long optval, unsigned long optlen);
long ioctl(struct socket *sock, unsigned int cmd, unsigned long arg);
struct ::net *sock_ns(struct socket *sock);

/* ---- packets ---- */
/* Hands an Ethernet frame (with its 14-byte header) to dev's receive path,
 * as a driver's receive interrupt would. */
int inject_frame(struct net_device *dev, const std::vector<uint8_t> &frame);
struct SkbCounts {
	long alloc, clone, copy, free;
};
SkbCounts skb_counts();

/* ---- uevents ---- */
/* A uevent listener socket in net (the netlink uevent group). */
struct socket *uevent_listen(struct ::net *net);
/* The headers ("add@/devices/virtual/net/eth0") of the uevents queued on
 * the listener, oldest first; they are taken off the queue. */
std::vector<std::string> uevents(struct socket *listener);

/* ---- /proc/net ---- */
/* /proc/net/dev as a process in net reads it (the file system shows the
 * initial namespace's). */
std::string proc_net_dev(struct ::net *net);

} // namespace sim::net

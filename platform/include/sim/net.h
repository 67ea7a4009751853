#pragma once
/* Test-side control of the stand-in's network core: namespaces, devices,
 * IPv4 addresses, sockets as the current process uses them, received
 * frames and the packet counters. C++ (tests and the boot program). */
#include <string>
#include <vector>
#include <cstdint>
#include <functional>

struct net;
struct net_device;
struct net_device_ops;
struct ethtool_ops;
struct socket;
struct ctl_table;
struct user_namespace;
struct sk_buff;
struct phy_device;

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
/* A registered Ethernet device with a PHY (link and duplex as given, the
 * test may change them later through dev->phydev); it comes up after the
 * PHY is attached, so the up event already sees it. remove_device frees
 * the PHY too. */
struct net_device *add_phy_device(struct ::net *net, const char *name, int link, int duplex);
/* Brings dev up or down as an administrator would (IFF_UP under RTNL); 0
 * or the device's open error. */
int set_up(struct net_device *dev, bool up);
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
/* accept: the next connection of a listener as a new socket (the caller
 * closes it); -EAGAIN when none waits and nonblock is set. */
int accept(struct socket *listener, struct socket **res, bool nonblock = true);
/* connect to addr and port in the socket's family: -EINPROGRESS when it
 * does not wait (nonblock), else 0 or the connection's error. */
int connect(struct socket *sock, const char *addr, uint16_t port, bool nonblock = true);
/* The half-open connections of a listener: how many there are; take_
 * drops them (the SYNs a test sent only to see which listener got them). */
int syn_queue_len(struct socket *listener);
int take_requests(struct socket *listener);
/* Binds to a local address ("10.0.0.1", "::", "::ffff:10.0.0.1"; empty:
 * the wildcard) and port, in the socket's own family. */
int bind_addr(struct socket *sock, const char *addr, uint16_t port);
/* Binds a packet socket to dev (null: every device) and a link-layer
 * protocol (host order; 0 none). */
int bind_packet(struct socket *sock, struct net_device *dev, uint16_t protocol);
/* The receive ring of a packet socket as the process maps it (empty
 * without one). */
std::vector<uint8_t> packet_ring(struct socket *sock);

/* ---- packets ---- */
/* Hands an Ethernet frame (with its 14-byte header) to dev's receive path,
 * as a driver's receive interrupt would. */
int inject_frame(struct net_device *dev, const std::vector<uint8_t> &frame);
struct SkbCounts {
	long alloc, clone, copy, free;
};
SkbCounts skb_counts();
/* The packet ledger: packets allocated and not yet freed, and frees of a
 * packet that was not live (a second free). */
struct SkbLedger {
	long live, bad_frees;
};
SkbLedger skb_ledger();
/* Like inject_frame, the packet carrying the layer-3 record l3 (as an
 * outside module that injects packets fills it; struct l3_pkt_ctx). */
int inject_frame_l3(struct net_device *dev, const std::vector<uint8_t> &frame, const void *l3);
/* Like inject_frame; the last paged bytes of the frame sit in (modelled)
 * paged data, pulled into the head as the stack asks for them. */
int inject_frame_paged(struct net_device *dev, const std::vector<uint8_t> &frame, unsigned int paged);

/* ---- frames ---- */
/* Ethernet frames to dev (its address as destination, or broadcast for
 * multicast/broadcast destinations) from the peer 02:00:00:00:00:99.
 * Addresses are dotted quads; checksums are filled in. */
std::vector<uint8_t> ipv4_frame(struct net_device *dev, const char *saddr, const char *daddr,
				int protocol, const std::vector<uint8_t> &payload);
/* A TCP header (20 bytes, flags "S", "A", "R", "SA", ...) plus data, with
 * its checksum over saddr/daddr. */
std::vector<uint8_t> tcp_segment(const char *saddr, const char *daddr, uint16_t sport,
				 uint16_t dport, const char *flags,
				 const std::vector<uint8_t> &data = {});
/* A TCP segment as a peer sends it: ports, flags ("S", "SA", "A", "PA",
 * "R", "F"...), sequence and acknowledgement numbers, window, an MSS
 * option when mss is non-zero and a timestamp option when ts is set. */
struct TcpSeg {
	uint16_t sport = 0, dport = 0;
	const char *flags = "";
	uint32_t seq = 1, ack = 0;
	uint16_t window = 8192;
	uint16_t mss = 0;
	bool ts = false;
	uint32_t tsval = 0, tsecr = 0;
	std::vector<uint8_t> data;
};
/* The segment with its checksum over saddr/daddr (IPv4, IPv6). */
std::vector<uint8_t> tcp_build(const char *saddr, const char *daddr, const TcpSeg &s);
std::vector<uint8_t> tcp6_build(const char *saddr, const char *daddr, const TcpSeg &s);
/* The TCP segment of a captured frame (IPv4 or IPv6): ok is false when
 * the frame holds none. csum_ok: its checksum over the pseudo header
 * holds. */
struct TcpSeen {
	bool ok = false, v6 = false, csum_ok = false;
	std::string saddr, daddr;
	uint16_t sport = 0, dport = 0;
	uint32_t seq = 0, ack = 0;
	uint8_t flags = 0;      /* FIN 1, SYN 2, RST 4, PSH 8, ACK 16 */
	uint16_t window = 0;
	uint16_t mss = 0;       /* its MSS option; 0 none */
	bool ts = false;
	uint32_t tsval = 0, tsecr = 0;
	uint16_t ip_id = 0;     /* IPv4: identification and DF */
	bool df = false;
	std::vector<uint8_t> data;
};
struct Captured;
TcpSeen tcp_seen(const Captured &c);
/* A UDP header plus data with its checksum (UDP-Lite: protocol 136, full
 * coverage). */
std::vector<uint8_t> udp_datagram(const char *saddr, const char *daddr, uint16_t sport,
				  uint16_t dport, const std::vector<uint8_t> &data,
				  int protocol = 17);
/* An ICMP message: type, code, 4 bytes of rest-of-header, body. */
std::vector<uint8_t> icmp_message(int type, int code, uint32_t rest, const std::vector<uint8_t> &body);
/* The IPv4 header of a packet (20 bytes, with checksum) followed by payload:
 * the quoted datagram of an ICMP error. */
std::vector<uint8_t> ipv4_packet(const char *saddr, const char *daddr, int protocol,
				 const std::vector<uint8_t> &payload);
/* An ARP request (op 1) or reply (op 2) frame from sip to tip. */
std::vector<uint8_t> arp_frame(struct net_device *dev, int op, const char *sip, const char *tip);
/* An 802.3 frame with LLC header AA AA 03 and the 5-byte SNAP id, then data. */
std::vector<uint8_t> snap_frame(struct net_device *dev, const uint8_t id[5],
				const std::vector<uint8_t> &data);

/* IPv6: an address of dev ("fd00::1"; the device gets its IPv6 data). */
int add_ipv6(struct net_device *dev, const char *addr);
/* An IPv6 frame (no extension headers) and its transport payloads, with
 * checksums over the IPv6 pseudo header. */
std::vector<uint8_t> ipv6_packet(const char *saddr, const char *daddr, int nexthdr,
				 const std::vector<uint8_t> &payload);
std::vector<uint8_t> ipv6_frame(struct net_device *dev, const char *saddr, const char *daddr,
				int nexthdr, const std::vector<uint8_t> &payload);
std::vector<uint8_t> tcp6_segment(const char *saddr, const char *daddr, uint16_t sport,
				  uint16_t dport, const char *flags,
				  const std::vector<uint8_t> &data = {});
std::vector<uint8_t> udp6_datagram(const char *saddr, const char *daddr, uint16_t sport,
				   uint16_t dport, const std::vector<uint8_t> &data, int protocol = 17);
/* type, code, the 4 bytes after the checksum, body. */
std::vector<uint8_t> icmp6_message(const char *saddr, const char *daddr, int type, int code,
				   uint32_t rest, const std::vector<uint8_t> &body);

/* ---- receive outcomes ---- */
/* What the stack did with received packets since the last call, oldest
 * first ("icmp 3/3 to 10.0.0.2", "tcp rst to 10.0.0.2:4000", "arp reply
 * ...", "udp deliver 53", "nf 2/1 accept", "forward eth1", ...). */
std::vector<std::string> outcomes();
/* The verdict function of a netfilter hook (pf, hook); empty: accept. */
void set_nf_hook(int pf, int hook, std::function<int(struct sk_buff *)> fn);
/* The namespace's default route through dev (null: none). */
void set_default_route(struct ::net *net, struct net_device *dev);
void set_ipv4_forwarding(struct net_device *dev, bool on);
/* A TCP TIME_WAIT entry of family (AF_INET, AF_INET6) for the four-tuple,
 * in the established hash and holding its bind bucket; clear_timewait ends
 * all. */
int add_timewait(struct ::net *net, int family, const char *laddr, uint16_t lport,
		 const char *raddr, uint16_t rport);
void clear_timewait();
/* Whether dev's neighbour table knows addr; neigh_flush forgets all. */
bool neigh_known(struct net_device *dev, const char *addr);
void neigh_flush();
long ip_stat(struct ::net *net, int field);
/* Shows the demonstration diverter at work: sends a TCP SYN to a closed
 * port of dev's first IPv4 address and an ARP request for it, and logs the
 * outcomes. 0, or -ENODEV when dev has no IPv4 address. */
int send_demo_traffic(struct net_device *dev);

/* ---- output ---- */
/* The namespace's loopback device "lo" (127.0.0.1/8): what is sent to a
 * local address comes back in through it. */
struct net_device *add_loopback(struct ::net *net);
/* A frame a device's driver was given to send, and the packet's layer-3
 * record (the bytes of its struct l3_pkt_ctx). */
struct Captured {
	std::vector<uint8_t> frame;
	std::vector<uint8_t> l3;
	unsigned int mtu = 0;   /* the MTU of the packet's route when it was sent */
};
/* A metric (RTAX_MTU, RTAX_ADVMSS, ...) that the administrator sets on the
 * routes through dev, as "ip route ... mtu N" does; later lookups through
 * dev (not local routes) get it. 0 removes it. */
void set_route_metric(struct net_device *dev, int metric, uint32_t value);
/* net delivers IPv4 packets to addr ("192.0.2.7") locally though no
 * interface has the address (a local route through which the platform
 * hands such packets up); binds and source checks do not count it as
 * local. 0 or -EINVAL. */
int add_local_delivery(struct ::net *net, const char *addr);
/* The path MTU learned for daddr (family AF_INET or AF_INET6) in net, 0
 * for none. */
uint32_t learned_pmtu(struct ::net *net, int family, const char *daddr);
/* The next identification the global IPv4 generator hands out. */
void set_ip_ident(uint16_t next);
/* The frames dev transmitted since the last call, oldest first. */
std::vector<Captured> captured(struct net_device *dev);
/* sendmsg and recvmsg as the current process makes them: msghdr at a user
 * address, in the board's 32-bit layout. */
long sendmsg(struct socket *sock, unsigned long umsg, unsigned int flags = 0);
long recvmsg(struct socket *sock, unsigned long umsg, unsigned int flags = 0);

/* ---- netlink ---- */
/* A message the process sends on a netlink socket (a NETLINK_SOCK_DIAG
 * socket: SOCK_DIAG_BY_FAMILY requests), the request packet carrying the
 * layer-3 record l3 when given; the handler's result. Replies are queued
 * on the socket. */
int netlink_send(struct socket *sock, const std::vector<uint8_t> &msg, const void *l3 = nullptr);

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

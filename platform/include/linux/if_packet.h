#pragma once
/* Packet sockets: the link-layer address, ring and fanout definitions of
 * the target's uapi, and this system's instance selection of packet
 * sockets. */
#include <linux/types.h>
#include_next <linux/if_packet.h>

struct sock;
struct socket;
struct net_device;

#ifdef __cplusplus
extern "C" {
#endif
/* Whether the packet socket's receive hook sits in the device layer. */
bool packet_sk_hooked(const struct sock *sk);
/* Whether a packet socket's own receive hook for exactly (dev, type) has
 * the instance (inst, id); with (0, 0) only the protocol's hooks are
 * searched, else the all-protocol hooks of dev too. */
int l2_check_lport_inuse(struct net_device *dev, __be16 type, int inst, int id);
/* Sets a packet socket's instance id and number (note the order): 1, or 0
 * without a socket. */
int set_instance_id_prot_hook(struct socket *sock, int id, int inst);
/* The socket's receive ring as a process maps it (base and length; NULL
 * without a ring). */
void *packet_ring_map(struct socket *sock, unsigned long *len);
#ifdef __cplusplus
}
#endif

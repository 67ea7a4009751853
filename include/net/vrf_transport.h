#pragma once
/*
 * The transport rules of the platform's own VRF: MTUs that the platform
 * pushes onto the routes of datagram sends, TCP segment sizes started from
 * the socket's layer-3 block, marked IPv4 identifications and sources
 * that need not be local.
 */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/ip.h>
#include <linux/in.h>
#include <net/sock.h>
#include <net/net_namespace.h>

struct dst_entry;
struct ipcm_cookie;
struct flowi6;

/* The VRF whose sockets follow these rules. */
#define VRF_TRANSPORT_VRFID 16

/* MTUs of the platform's choice. */
#define VRF_MTU_DEFAULT 1400            /* no usable block MTU */
#define VRF_MTU_NOFRAG 9000             /* fragmentation forbidden */
#define VRF_MTU_MIN 512                 /* IPv4 and TCP */
#define VRF_MTU_MIN6 1280               /* IPv6 datagrams */
#define VRF_MTU_MAX 9000

/* The namespace's VRF id, read once by each caller. */
static inline int vrf_transport_id(const struct net *net)
{
	return READ_ONCE(net->vrfid);
}

static inline bool sk_in_transport_vrf(const struct sock *sk)
{
	return vrf_transport_id(sock_net(sk)) == VRF_TRANSPORT_VRFID;
}

/* The identification of a packet that a socket of the VRF sends: the
 * upstream choice with bit 15 set (an upstream 0 becomes 0x8000). Call
 * after the upstream choice, with sk the sending socket (nothing changes
 * for packets built without one). */
static inline void ip_vrf_mark_ident(const struct sock *sk, struct iphdr *iph)
{
	if (sk && sk_in_transport_vrf(sk))
		iph->id = htons((ntohs(iph->id) & 0x7FFF) | 0x8000);
}

#ifdef __cplusplus
extern "C" {
#endif
/* Force the MTU of a VRF send onto its route (nothing outside the VRF):
 * 9000 when the socket forbids fragmentation, else the send's block MTU
 * when non-zero, else the socket's block MTU, else 1400; an MTU taken from
 * a block outside 512..9000 (IPv6 1280..9000) becomes 1400. ipc and fl6
 * may be NULL. */
void ip_user_push_mtu_to_dst(struct sock *sk, struct ipcm_cookie *ipc, struct dst_entry *dst);
void ip6_user_push_mtu_to_dst(struct sock *sk, struct flowi6 *fl6, struct dst_entry *dst);
#ifdef __cplusplus
}
#endif

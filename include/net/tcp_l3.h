#pragma once
/*
 * Where a TCP connection starts its segment size: the MTU of the socket's
 * layer-3 block when the block is set and the MTU lies in 512..9000, else
 * 1400 (the route's MTU is not consulted).
 */
#include <net/inet_sock.h>
#include <net/l3_pkt_info.h>
#include <net/vrf_transport.h>

static inline u32 tcp_l3_block_mtu(const struct sock *sk)
{
	const struct l3_pkt_ctx *l3 = &inet_sk(sk)->l3;
	u32 mtu = l3->l3_info.mtu;

	if ((l3->l3_flags & L3_INFO_VALID) && mtu >= VRF_MTU_MIN && mtu <= VRF_MTU_MAX)
		return mtu;
	return VRF_MTU_DEFAULT;
}

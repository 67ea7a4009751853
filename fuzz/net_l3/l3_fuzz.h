// What the layer-3 targets share: their namespaces and user buffers.
#pragma once
#include "fuzz_sim.h"

#include <sim/net.h>
#include <sim/user.h>

#include <net/net_namespace.h>

#include <cstdint>
#include <vector>

namespace l3fuzz {

struct Net {
	struct net *net;
	struct net_device *lo, *eth;
};

/* A namespace in VRF vrfid with its loopback and eth0 (10.0.0.1/24 and
 * fd00::1). The devices are made in the order a target's corpus was grown
 * with: their indexes follow it. */
inline void make_net(Net &n, int vrfid, bool loopback_first)
{
	n.net = sim::net::create_ns();
	if (!n.net)
		fuzz::fail("no namespace");
	n.net->vrfid = vrfid;
	n.lo = nullptr;
	if (loopback_first)
		n.lo = sim::net::add_loopback(n.net);
	n.eth = sim::net::add_device(n.net, "eth0");
	if (!loopback_first && n.eth)
		n.lo = sim::net::add_loopback(n.net);
	if (!n.lo || !n.eth || sim::net::add_ipv4(n.eth, "10.0.0.1", 24, nullptr) ||
	    sim::net::add_ipv6(n.eth, "fd00::1"))
		fuzz::fail("devices not set up");
}

/* room bytes of the process's memory, the first of them from b. */
inline uint32_t ubytes(const std::vector<uint8_t> &b, size_t room)
{
	uint32_t a = sim::user_map(room ? room : 1);
	if (!a)
		fuzz::fail("no user memory");
	if (!b.empty())
		sim::user_write(a, b.data(), b.size() < room ? b.size() : room);
	return a;
}

} // namespace l3fuzz

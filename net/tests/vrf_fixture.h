// The namespace the VRF tests work in: its loopback and eth0 (10.0.0.1/24
// and fd00::1), with net.ipv4.ip_nonlocal_bind back to 0 after each test.
#pragma once
#include <linux/netdevice.h>
#include <sim/net.h>
#include <sim/vfs.h>

#include "sock_fixture.h"

namespace nettest {

class VrfNsTest : public SockTest {
protected:
	/* A namespace in VRF vrfid with its loopback and eth0; eth0 gets its
	 * IPv4 address only when with_ipv4. */
	void make(int vrfid, bool with_ipv4 = true)
	{
		n = ns(vrfid);
		lo = sim::net::add_loopback(n);
		ASSERT_NE(lo, nullptr);
		devs.push_back(lo);
		eth = dev(n, "eth0");
		if (with_ipv4) {
			ASSERT_EQ(sim::net::add_ipv4(eth, "10.0.0.1", 24, nullptr), 0);
		}
		ASSERT_EQ(sim::net::add_ipv6(eth, "fd00::1"), 0);
	}
	void TearDown() override
	{
		sim::write_file("/proc/sys/net/ipv4/ip_nonlocal_bind", "0\n");
		SockTest::TearDown();
	}
	struct net *n = nullptr;
	struct net_device *lo = nullptr, *eth = nullptr;
};

} // namespace nettest

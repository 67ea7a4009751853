// The initial namespace's network files as a platform daemon reads them
// through the file system.
#include <gtest/gtest.h>

#include <linux/kernel.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <net/net_namespace.h>
#include <net/dst.h>
#include <sim/kernel.h>
#include <sim/net.h>
#include <sim/vfs.h>

#include "net_env.h"

namespace {

// Each accepted write is checked in init_net itself, so the file and the namespace's field can't
// drift apart.
TEST(NetVfsTest, InitialNamespaceFiles)
{
	sim::run_initcalls();
	nettest::Process proc;
	nettest::become(nettest::Priv::root);
	EXPECT_EQ(sim::cat("/proc/sys/net/core/vrfid"), "0\n");
	EXPECT_EQ(sim::cat("/proc/sys/net/core/somaxconn"), "128\n");
	// A refused write must leave the id alone: after 65536 fails, the field still holds the 0 read
	// above.
	EXPECT_EQ(sim::write_file("/proc/sys/net/core/vrfid", "65536\n"), -EINVAL);
	EXPECT_EQ(init_net.vrfid, 0);
	// A successful write returns the bytes taken, newline included: "300\n" gives 4, "0\n" gives
	// 2.
	EXPECT_EQ(sim::write_file("/proc/sys/net/core/vrfid", "300\n"), 4);
	EXPECT_EQ(init_net.vrfid, 300);
	// init_net outlives this test, so the id goes back to 0 for whatever runs next in the process.
	EXPECT_EQ(sim::write_file("/proc/sys/net/core/vrfid", "0\n"), 2);
	EXPECT_EQ(init_net.vrfid, 0);
}

} // namespace

namespace {

TEST(NetModuleTest, ExportsReachModules)
{
	sim::run_initcalls();
	nettest::Process proc;
	nettest::become(nettest::Priv::root);
	ASSERT_EQ(sim::insmod("net_test_vrf_user"), 0);
	auto probe = sim::module_fn<int (*)(int, int)>("net_test_vrf_user", "vrf_user_probe");
	ASSERT_NE(probe, nullptr);
	struct net_device *d = sim::net::add_device(&init_net, "mod0");
	ASSERT_NE(d, nullptr);
	// The first probe passes this index, the second 4712, which this test gives to no device.
	d->opqindex = 4711;
	rtnl_lock();
	EXPECT_EQ(probe(0, 4711), 3);
	EXPECT_EQ(probe(12345, 4712), 0);
	rtnl_unlock();
	sim::net::remove_device(d);
	/* the MTU forcing is exported too */
	auto force = sim::module_fn<void (*)(struct dst_entry *, unsigned int)>("net_test_vrf_user", "vrf_user_force_mtu");
	ASSERT_NE(force, nullptr);
	struct dst_entry *r = dst_alloc_sim(nullptr);
	ASSERT_NE(r, nullptr);
	force(r, 1234);
	EXPECT_EQ(dst_mtu(r), 1234u);
	dst_release(r);
	// Unloading comes last because probe and force point into the module's code.
	EXPECT_EQ(sim::rmmod("net_test_vrf_user"), 0);
}

} // namespace

// A test that plays a privileged process with sockets in namespaces of its
// own: everything it makes is closed and released at the end, and the
// packets and memory it used must all be back.
#pragma once
#include <gtest/gtest.h>

#include <linux/kernel.h>
#include <linux/socket.h>
#include <net/net_namespace.h>
#include <sim/kernel.h>
#include <sim/mem.h>
#include <sim/net.h>

#include "net_env.h"

#include <string>
#include <vector>

namespace nettest {

class SockTest : public testing::Test {
protected:
	void SetUp() override
	{
		sim::run_initcalls();
		proc = new Process;
		become(Priv::root);
		base = sim::net::skb_counts();
		mem = sim::mem_snapshot();
	}
	void TearDown() override
	{
		for (struct socket *s : socks)
			sim::net::close(s);
		sim::net::clear_timewait();
		for (struct net_device *d : devs)
			sim::net::remove_device(d);
		for (struct net *n : nets)
			sim::net::put_ns(n);
		sim::net::cleanup_dead_ns();
		auto c = sim::net::skb_counts();
		EXPECT_EQ(c.alloc + c.clone + c.copy - base.alloc - base.clone - base.copy, c.free - base.free)
			<< "packets leaked or freed twice";
		delete proc;
		auto leaks = sim::mem_leaks_since(mem);
		EXPECT_TRUE(leaks.empty()) << sim::mem_describe(leaks);
	}
	struct net *ns(int vrfid)
	{
		struct net *n = sim::net::create_ns();
		EXPECT_NE(n, nullptr);
		EXPECT_EQ(sysctl_write(n, "net/core", "vrfid", std::to_string(vrfid)), 0);
		nets.push_back(n);
		return n;
	}
	struct net_device *dev(struct net *n, const char *name)
	{
		struct net_device *d = sim::net::add_device(n, name);
		EXPECT_NE(d, nullptr);
		devs.push_back(d);
		return d;
	}
	struct socket *sock(struct net *n, int family, int type, int proto = 0)
	{
		struct socket *s = nullptr;
		EXPECT_EQ(sim::net::socket(n, family, type, proto, &s), 0);
		if (s)
			socks.push_back(s);
		return s;
	}
	/* Closes one socket before the end of the test. */
	void close(struct socket *s)
	{
		for (size_t i = 0; i < socks.size(); i++)
			if (socks[i] == s) {
				socks.erase(socks.begin() + (long)i);
				break;
			}
		sim::net::close(s);
	}
	std::vector<struct net *> nets;
	std::vector<struct net_device *> devs;
	std::vector<struct socket *> socks;
	sim::net::SkbCounts base;
	sim::MemSnapshot mem;
	Process *proc = nullptr;
};

} // namespace nettest

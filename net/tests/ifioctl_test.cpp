// The private interface ioctls, the statistics record, the look-up by
// opaque index and the IPv4 address flush.
#include <gtest/gtest.h>

#include <linux/kernel.h>
#include <linux/ethtool.h>
#include <linux/in.h>
#include <linux/inetdevice.h>
#include <linux/net_tstamp.h>
#include <linux/netdevice.h>
#include <linux/rtnetlink.h>
#include <linux/socket.h>
#include <linux/sockios.h>
#include <net/net_namespace.h>
#include <net/sock.h>
#include <net/trelb_dev_stats.h>
#include <net/trelb_disc.h>
#include <sim/kernel.h>
#include <sim/mem.h>
#include <sim/net.h>

#include "net_env.h"

#include <string>
#include <vector>

using nettest::Priv;
namespace snet = sim::net;

namespace {

// Counts the calls that reach drv_ioctl. SetUp zeroes this count but not driver_last_cmd, so the
// last command means something only after the count shows a call.
int driver_ioctls;
int driver_last_cmd;
int drv_ioctl(struct net_device *, struct ifreq *, int cmd)
{
	driver_ioctls++;
	driver_last_cmd = cmd;
	return 0;
}

struct rtnl_link_stats64 *drv_stats64(struct net_device *, struct rtnl_link_stats64 *s)
{
	/* Counter n holds n * 0x0101010101 + 0x100000000 * n: every 32-bit
	 * field of the record shows the cut. */
	u64 *c = (u64 *)s;
	// Treats the structure as a plain array of u64, so the fill doesn't depend on member names.
	// Element 0 gets 0x101020304, whose low half is 0x01020304; element 1 gets 0x202040608. Both
	// halves are non-zero, so a truncated value differs from the full one.
	for (size_t i = 0; i < sizeof(*s) / sizeof(u64); i++)
		c[i] = 0x100000000ULL * (i + 1) + 0x01020304ULL * (i + 1);
	return s;
}

void drv_trelb_stats(struct net_device *, void *block)
{
	// Rising bytes from 0xc0 make a shifted or reordered copy of the block visible; byte 39 is
	// 0xe7.
	for (int i = 0; i < TRELB_DRV_STATS_LEN; i++)
		((uint8_t *)block)[i] = (uint8_t)(0xc0 + i);
}

const struct net_device_ops drv_ops = {
	.ndo_do_ioctl = drv_ioctl,
	.ndo_get_stats64 = drv_stats64,
};
const struct ethtool_ops drv_ethtool = {
	.get_trelb_stats = drv_trelb_stats,
};

// Fixture that owns what the tests create. The helpers ns(), dev() and sock_in() record each
// object in a vector and TearDown releases it, so a test must not release those objects itself.
class IfIoctlTest : public testing::Test {
protected:
	void SetUp() override
	{
		sim::run_initcalls();
		proc = new nettest::Process;
		nettest::become(Priv::root);
		driver_ioctls = 0;
		// Taken after the initcalls and the process set-up, so their memory is not counted as a
		// leak, but before the first socket, which TearDown therefore has to give back.
		mem = sim::mem_snapshot();
		ASSERT_EQ(snet::socket(&init_net, AF_INET, SOCK_DGRAM, 0, &sock), 0);
	}
	void TearDown() override
	{
		// A test may end with reduced rights, as HwTimestampStillReachesTheDriver does, so root is
		// restored before anything is torn down.
		nettest::become(Priv::root);
		// Devices and sockets live inside namespaces, so they go before the namespace references
		// are dropped.
		for (struct net_device *d : devs)
			snet::remove_device(d);
		for (struct socket *s : socks)
			snet::close(s);
		snet::close(sock);
		for (struct net *n : nets)
			snet::put_ns(n);
		// Has to follow the puts and precede the leak check, or namespaces just released could
		// still be counted as leaked.
		snet::cleanup_dead_ns();
		delete proc;
		auto leaks = sim::mem_leaks_since(mem);
		EXPECT_TRUE(leaks.empty()) << sim::mem_describe(leaks);
	}
	// Makes a namespace and sets its VRF id through the sysctl, the way user space would. EXPECT
	// is used because ASSERT returns void and can't stand in a helper that returns a value.
	struct net *ns(int vrfid)
	{
		struct net *n = snet::create_ns();
		EXPECT_NE(n, nullptr);
		EXPECT_EQ(nettest::sysctl_write(n, "net/core", "vrfid", std::to_string(vrfid)), 0);
		nets.push_back(n);
		return n;
	}
	struct net_device *dev(struct net *n, const char *name, const struct net_device_ops *ops = nullptr,
			       const struct ethtool_ops *eops = nullptr)
	{
		struct net_device *d = snet::add_device(n, name, ops, eops);
		EXPECT_NE(d, nullptr);
		devs.push_back(d);
		return d;
	}
	struct socket *sock_in(struct net *n)
	{
		struct socket *s = nullptr;
		EXPECT_EQ(snet::socket(n, AF_INET, SOCK_DGRAM, 0, &s), 0);
		socks.push_back(s);
		return s;
	}
	/* An ifreq in user memory naming the interface, value at offset 16. */
	unsigned long ifreq(const char *name, int value = 0)
	{
		// Zeroed first so that no stack bytes reach the simulated user memory. strncpy adds no
		// terminator to a name of IFNAMSIZ or more characters, so names must be shorter.
		struct ifreq ifr;
		memset(&ifr, 0, sizeof(ifr));
		strncpy(ifr.ifr_name, name, IFNAMSIZ);
		ifr.ifr_ifindex = value;
		// Each call makes a new user copy. Getters write their answer into that copy, so a test
		// that wants the result must keep the address and pass it to value_of().
		return nettest::uput(ifr);
	}
	unsigned long ifreq_ptr(const char *name, unsigned long uptr)
	{
		struct ifreq ifr;
		memset(&ifr, 0, sizeof(ifr));
		strncpy(ifr.ifr_name, name, IFNAMSIZ);
		// ifr_data shares the union with ifr_ifindex, so a request carries either a number or a
		// pointer, never both.
		ifr.ifr_data = (char *)uptr;
		return nettest::uput(ifr);
	}
	long ioctl(unsigned int cmd, unsigned long arg, struct socket *s = nullptr)
	{
		// The socket decides which namespace is searched; without one, the fixture's socket in
		// init_net is used.
		return snet::ioctl(s ? s : sock, cmd, arg);
	}
	int value_of(unsigned long ifr)
	{
		return nettest::uget<struct ifreq>(ifr).ifr_ifindex;
	}
	struct socket *sock = nullptr;
	sim::MemSnapshot mem;
	nettest::Process *proc = nullptr;
	std::vector<struct net *> nets;
	std::vector<struct net_device *> devs;
	std::vector<struct socket *> socks;
};

TEST_F(IfIoctlTest, PrivilegeTableOfTheSevenIoctls)
{
	struct net_device *d = dev(&init_net, "pv0");
	unsigned long stats = nettest::ualloc(sizeof(struct trelb_dev_stats));
	const unsigned int cmds[] = {SIOCSIFOPQINDEX, SIOCGIFOPQINDEX, SIOCSIFTAGA, SIOCSIFTAGB,
				     SIOCGIFVRFID, SIOCGIFTRELBSTATS, SIOCSIFPUNT};
	// Root stands last on purpose: the refused rows run while the device fields are still zero, so
	// a setter that acted despite -EPERM would show.
	const struct {
		Priv p;
		int result;
	} privs[] = {{Priv::none, -EPERM}, {Priv::net_admin, -EPERM},
		     {Priv::sys_admin, -EPERM}, {Priv::root, 0}};
	for (unsigned int cmd : cmds) {
		for (auto &pr : privs) {
			SCOPED_TRACE(testing::Message() << std::hex << cmd << " priv " << (int)pr.p);
			// The statistics call writes through a pointer and needs a real buffer. The others
			// take 77, a non-zero value that would be noticed if stored.
			unsigned long arg = cmd == SIOCGIFTRELBSTATS ? ifreq_ptr("pv0", stats) : ifreq("pv0", 77);
			nettest::become(pr.p);
			EXPECT_EQ(ioctl(cmd, arg), pr.result);
			nettest::become(Priv::root);
			if (pr.result) {
				EXPECT_EQ(d->opqindex, 0);
				EXPECT_EQ(d->if_tag_a, 0u);
				EXPECT_EQ(d->if_tag_b, 0u);
				EXPECT_EQ(d->punt, 0u);
			}
		}
		// The root row may have stored 77. Without this reset the refused rows of the next command
		// would find it and fail.
		d->opqindex = 0;
		d->if_tag_a = d->if_tag_b = d->punt = 0;
	}
	EXPECT_EQ(ioctl(SIOCGIFOPQINDEX, ifreq("nosuch0")), -ENODEV);
}

TEST_F(IfIoctlTest, SettersAndGetters)
{
	struct net *v9 = ns(9);
	struct net_device *d = dev(v9, "eth0");
	struct socket *s = sock_in(v9);
	EXPECT_EQ(ioctl(SIOCSIFOPQINDEX, ifreq("eth0", 1234), s), 0);
	unsigned long r = ifreq("eth0");
	EXPECT_EQ(ioctl(SIOCGIFOPQINDEX, r, s), 0);
	EXPECT_EQ(value_of(r), 1234);
	EXPECT_EQ(ioctl(SIOCSIFTAGA, ifreq("eth0", -2), s), 0);
	EXPECT_EQ(ioctl(SIOCSIFTAGB, ifreq("eth0", 0x7654321), s), 0);
	EXPECT_EQ(ioctl(SIOCSIFPUNT, ifreq("eth0", 1), s), 0);
	// The tags are unsigned 32-bit fields: -2 passed as an int keeps its bit pattern and reads
	// back as 0xfffffffe.
	EXPECT_EQ(d->if_tag_a, 0xfffffffeu);
	EXPECT_EQ(d->if_tag_b, 0x7654321u);
	EXPECT_EQ(d->punt, 1u);
	r = ifreq("eth0");
	EXPECT_EQ(ioctl(SIOCGIFVRFID, r, s), 0);
	EXPECT_EQ(value_of(r), 9);
	/* An alias name reaches the device and comes back whole. */
	r = ifreq("eth0:3");
	EXPECT_EQ(ioctl(SIOCGIFOPQINDEX, r, s), 0);
	EXPECT_STREQ(nettest::uget<struct ifreq>(r).ifr_name, "eth0:3");
	/* The device is looked up in the caller's namespace only. */
	EXPECT_EQ(ioctl(SIOCGIFOPQINDEX, ifreq("eth0")), -ENODEV);
	// 0x10 is not a usable user address, so copying the request in fails before any device is
	// looked up.
	EXPECT_EQ(ioctl(SIOCGIFOPQINDEX, 0x10), -EFAULT);
}

TEST_F(IfIoctlTest, OpqindexInDiscoveryVrfAddsTheMulticastAddress)
{
	// VRF id 2 is the discovery VRF here. The same ioctl on mc0 in init_net below must leave the
	// multicast list alone.
	struct net *v2 = ns(2);
	struct net_device *d2 = dev(v2, "eth0");
	struct net_device *d0 = dev(&init_net, "mc0");
	struct socket *s2 = sock_in(v2);
	EXPECT_EQ(ioctl(SIOCSIFOPQINDEX, ifreq("eth0", 5), s2), 0);
	EXPECT_EQ(snet::mc_refcount(d2, qlx_multi_mac), 1);
	EXPECT_EQ(ioctl(SIOCSIFOPQINDEX, ifreq("eth0", 6), s2), 0);
	EXPECT_EQ(snet::mc_refcount(d2, qlx_multi_mac), 2) << "one more use on every call";
	EXPECT_EQ(ioctl(SIOCSIFOPQINDEX, ifreq("mc0", 5)), 0);
	EXPECT_EQ(snet::mc_refcount(d0, qlx_multi_mac), 0);

	/* Not present: -ENODEV, yet the index is stored. */
	netif_device_detach(d2);
	EXPECT_EQ(ioctl(SIOCSIFOPQINDEX, ifreq("eth0", 8), s2), -ENODEV);
	EXPECT_EQ(d2->opqindex, 8);
	// The count stays at 2: the index is stored before the presence check, while the multicast
	// address is added only after it.
	EXPECT_EQ(snet::mc_refcount(d2, qlx_multi_mac), 2);
	netif_device_attach(d2);

	/* The placeholder address is a locally administered group address. */
	EXPECT_EQ(qlx_multi_mac[0], 0x03);
}

TEST_F(IfIoctlTest, HwTimestampStillReachesTheDriver)
{
	struct net_device *d = dev(&init_net, "ts0", &drv_ops);
	// A marker value: if this command were taken for one of the private setters, 31 would be
	// overwritten.
	d->opqindex = 31;
	struct hwtstamp_config cfg = {0, HWTSTAMP_TX_ON, HWTSTAMP_FILTER_ALL};
	unsigned long arg = ifreq_ptr("ts0", nettest::uput(cfg));
	/* The platform's rule: CAP_NET_ADMIN is enough. */
	nettest::become(Priv::net_admin);
	EXPECT_EQ(ioctl(SIOCSHWTSTAMP, arg), 0);
	EXPECT_EQ(driver_ioctls, 1);
	EXPECT_EQ(driver_last_cmd, SIOCSHWTSTAMP);
	EXPECT_EQ(d->opqindex, 31);
	// An out-of-range transmit type is refused before the driver is called, so the count stays at
	// 1.
	cfg.tx_type = 99;
	EXPECT_EQ(ioctl(SIOCSHWTSTAMP, ifreq_ptr("ts0", nettest::uput(cfg))), -ERANGE);
	EXPECT_EQ(driver_ioctls, 1);
	nettest::become(Priv::none);
	EXPECT_EQ(ioctl(SIOCSHWTSTAMP, arg), -EPERM);
	EXPECT_EQ(driver_ioctls, 1);
}

TEST_F(IfIoctlTest, LookupByOpaqueIndex)
{
	rtnl_lock();
	// Records whether some device with index 0 already exists. If one does, the test can't claim
	// that its own device comes first.
	struct net_device *first = dev_get_by_opqindex(0);
	rtnl_unlock();
	/* Every device starts at 0: the first device of the first namespace. */
	struct net_device *a = dev(&init_net, "oa0");
	struct net *n = ns(40);
	struct net_device *b = dev(n, "ob0");
	struct net_device *c = dev(n, "oc0");
	rtnl_lock();
	if (!first) {
		EXPECT_EQ(dev_get_by_opqindex(0), a);
	}
	// Duplicates are allowed. Within one namespace b wins over c because it was added earlier;
	// once a also has 17, init_net's device wins although it was set last.
	b->opqindex = 17;
	c->opqindex = 17;
	EXPECT_EQ(dev_get_by_opqindex(17), b);
	a->opqindex = 17;
	EXPECT_EQ(dev_get_by_opqindex(17), a) << "namespace list order first";
	EXPECT_EQ(dev_get_by_opqindex(18), nullptr);
	// Read while the lock is still held, since without a reference the lock is what keeps the
	// returned device valid.
	int refs = b->refcnt;
	rtnl_unlock();
	EXPECT_EQ(refs, 0) << "no reference is taken";
}

/* ---- the statistics record ---- */

uint64_t be64_at(const uint8_t *p)
{
	// The record is big-endian: the first byte ends up highest, so bytes 0, 0, 0, 0, 0, 0, 1, 2
	// give 0x0102.
	uint64_t v = 0;
	for (int i = 0; i < 8; i++)
		v = v << 8 | p[i];
	return v;
}
uint32_t be32_at(const uint8_t *p)
{
	// The cast matters for the top byte alone: promoted to int, a value of 0x80 or more shifted by
	// 24 would run into the sign bit.
	return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3];
}

// Pins the 144-byte layout: four 64-bit counters at 0 to 31, seventeen 32-bit ones at 32 to 99,
// the flags at 100 and the driver's 40 bytes from 104.
TEST_F(IfIoctlTest, StatisticsRecordLayout)
{
	struct net_device *d = dev(&init_net, "st0", &drv_ops, &drv_ethtool);
	struct net_device *plain = dev(&init_net, "st1");
	plain->stats.rx_packets = 5;
	plain->stats.tx_window_errors = 9;

	struct rtnl_link_stats64 want;
	drv_stats64(d, &want);
	unsigned long buf = nettest::ualloc(144);
	ASSERT_EQ(ioctl(SIOCGIFTRELBSTATS, ifreq_ptr("st0", buf)), 0);
	uint8_t rec[144];
	nettest::uread(buf, rec, sizeof(rec));
	EXPECT_EQ(be64_at(rec + 0), want.rx_packets);
	EXPECT_EQ(be64_at(rec + 8), want.tx_packets);
	EXPECT_EQ(be64_at(rec + 16), want.rx_bytes);
	EXPECT_EQ(be64_at(rec + 24), want.tx_bytes);
	// The order here is the record's order. Entry i sits at 32 + 4 * i, so tx_window_errors, entry
	// 16, is at 96.
	const uint64_t cut[] = {
		want.rx_errors, want.tx_errors, want.rx_dropped, want.tx_dropped, want.multicast,
		want.collisions, want.rx_length_errors, want.rx_over_errors, want.rx_crc_errors,
		want.rx_frame_errors, want.rx_fifo_errors, want.rx_missed_errors,
		want.tx_aborted_errors, want.tx_carrier_errors, want.tx_fifo_errors,
		want.tx_heartbeat_errors, want.tx_window_errors,
	};
	for (size_t i = 0; i < ARRAY_SIZE(cut); i++) {
		SCOPED_TRACE(32 + 4 * i);
		// The upper half is dropped, not saturated: rx_errors is the fifth counter, 0x5050a0f14,
		// and is stored as 0x050a0f14.
		EXPECT_EQ(be32_at(rec + 32 + 4 * i), (uint32_t)cut[i]);
	}
	EXPECT_EQ(be32_at(rec + 100), dev_get_flags(d));
	// Makes sure the comparison above wasn't merely zero against zero.
	EXPECT_NE(be32_at(rec + 100) & IFF_UP, 0u);
	for (int i = 0; i < 40; i++)
		EXPECT_EQ(rec[104 + i], 0xc0 + i);

	/* No driver block: zeros; the device's own counters. */
	nettest::uwrite(buf, std::vector<uint8_t>(144, 0xee).data(), 144);
	// The buffer was filled with 0xee, so zeros found in the driver area must have been written by
	// this call.
	ASSERT_EQ(ioctl(SIOCGIFTRELBSTATS, ifreq_ptr("st1", buf)), 0);
	nettest::uread(buf, rec, sizeof(rec));
	EXPECT_EQ(be64_at(rec), 5u);
	EXPECT_EQ(be32_at(rec + 96), 9u);
	for (int i = 104; i < 144; i++)
		EXPECT_EQ(rec[i], 0) << i;

	/* Driver block but device not present: zeros too. */
	netif_device_detach(d);
	ASSERT_EQ(ioctl(SIOCGIFTRELBSTATS, ifreq_ptr("st0", buf)), 0);
	nettest::uread(buf, rec, sizeof(rec));
	for (int i = 104; i < 144; i++)
		EXPECT_EQ(rec[i], 0) << i;
	netif_device_attach(d);

	/* Only the first part writable. */
	unsigned long part = nettest::ualloc_partial(144, 100);
	// The writable part ends at byte 100, just before the flags; a partly copied record is an
	// error, not a short success.
	EXPECT_EQ(ioctl(SIOCGIFTRELBSTATS, ifreq_ptr("st0", part)), -EFAULT);
}

/* ---- the address flush ---- */

TEST_F(IfIoctlTest, FlushByLabelRemovesEveryAddress)
{
	struct net_device *d = dev(&init_net, "fl0");
	struct net_device *other = dev(&init_net, "fl1");
	ASSERT_EQ(snet::add_ipv4(other, "10.9.0.1", 24, "fl1"), 0);
	auto fill = [&] {
		ASSERT_EQ(snet::add_ipv4(d, "10.1.0.1", 24, "fl0"), 0);
		ASSERT_EQ(snet::add_ipv4(d, "10.1.0.2", 24, "fl0:1"), 0);
		ASSERT_EQ(snet::add_ipv4(d, "192.168.7.1", 24, "fl0:2"), 0);
	};
	fill();
	EXPECT_EQ(snet::ipv4_labels(d).size(), 3u);

	// The device is found from the part before the colon, but no address carries this label, so
	// nothing is removed.
	EXPECT_EQ(ioctl(SIOCFLUSHIFADDR, ifreq("fl0:9")), -EADDRNOTAVAIL);
	EXPECT_EQ(snet::ipv4_labels(d).size(), 3u);

	nettest::become(Priv::net_admin);
	EXPECT_EQ(ioctl(SIOCFLUSHIFADDR, ifreq("fl0:1")), -EPERM);
	nettest::become(Priv::sys_admin);
	EXPECT_EQ(ioctl(SIOCFLUSHIFADDR, ifreq("fl0:1")), -EPERM);
	nettest::become(Priv::root);
	EXPECT_EQ(snet::ipv4_labels(d).size(), 3u);

	// The label only has to match one address; the flush then clears all three, including those
	// with other labels.
	unsigned long r = ifreq("fl0:1");
	EXPECT_EQ(ioctl(SIOCFLUSHIFADDR, r), 0);
	EXPECT_TRUE(snet::ipv4_labels(d).empty());
	EXPECT_STREQ(nettest::uget<struct ifreq>(r).ifr_name, "fl0:1");

	fill();
	EXPECT_EQ(ioctl(SIOCFLUSHIFADDR, ifreq("fl0")), 0);
	EXPECT_TRUE(snet::ipv4_labels(d).empty());
	EXPECT_EQ(snet::ipv4_labels(other), std::vector<std::string>{"fl1"});

	EXPECT_EQ(ioctl(SIOCFLUSHIFADDR, ifreq("fl0")), -EADDRNOTAVAIL) << "no address left";
	struct net_device *bare = dev(&init_net, "fl2");
	(void)bare;
	EXPECT_EQ(ioctl(SIOCFLUSHIFADDR, ifreq("fl2")), -EADDRNOTAVAIL) << "no IPv4 configuration";
	EXPECT_EQ(ioctl(SIOCFLUSHIFADDR, ifreq("nosuch0")), -ENODEV);
	EXPECT_EQ(ioctl(SIOCFLUSHIFADDR, 0x10), -EFAULT);
}

TEST_F(IfIoctlTest, FlushWithoutRtnlComplainsAndGoesOn)
{
	struct net_device *d = dev(&init_net, "fl3");
	ASSERT_EQ(snet::add_ipv4(d, "10.3.0.1", 24, "fl3"), 0);
	// A null in_device must be tolerated. It is passed before the log is cleared, so the message
	// checked below comes from the second call.
	inet_flush_addr(NULL);
	sim::log_clear();
	// Called without rtnl_lock() on purpose: the assertion logs its complaint and the addresses
	// are removed all the same.
	inet_flush_addr(d->ip_ptr);
	EXPECT_TRUE(sim::log_contains("RTNL: assertion failed"));
	EXPECT_TRUE(snet::ipv4_labels(d).empty());
}

/* ---- /proc/net/dev ---- */

TEST_F(IfIoctlTest, ProcNetDevCarriesVrfAndTags)
{
	// Bypasses ns() so that the VRF id is left at its initial value, printed as unsigned
	// 4294967295.
	struct net *n = snet::create_ns();
	ASSERT_NE(n, nullptr);
	nets.push_back(n);
	struct net_device *d = dev(n, "pd0");
	d->stats.rx_bytes = 1000;
	d->stats.rx_packets = 10;
	d->stats.tx_bytes = 2000;
	d->stats.tx_packets = 20;
	d->if_tag_a = 7;
	d->if_tag_b = 0x12345678;
	std::string text = nettest::proc_net_dev(n);
	EXPECT_EQ(text.find("Inter-|   Receive" + std::string(48, ' ') + "|  Transmit\n"
			    " face |bytes    packets errs drop fifo frame compressed multicast|"
			    "bytes    packets errs drop fifo colls carrier compressed\n"), 0u);
	char want[256];
	// The last three fields are the VRF id, tag a and tag b, with no separator in the format.
	// Widths are minimums, so longer numbers push the line out.
	snprintf(want, sizeof(want),
		 "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu %8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu%3u%8u%8u\n",
		 "pd0", 1000ULL, 10ULL, 0ULL, 0ULL, 0ULL, 0ULL, 0ULL, 0ULL, 2000ULL, 20ULL, 0ULL, 0ULL, 0ULL,
		 0ULL, 0ULL, 0ULL, 4294967295u, 7u, 305419896u);
	EXPECT_NE(text.find(want), std::string::npos) << text;
	// 0x12345678 is 305419896, nine digits in a field of eight, so it runs straight into the 7
	// before it. Anything that parses this line can't rely on spaces there.
	EXPECT_NE(text.find("4294967295       7305419896\n"), std::string::npos) << text;
}

} // namespace

// ladmo: the management port's LED (bit 0x400 of board-controller register
// 0x1C, clear = lit) follows the port's network-device events.
#include <gtest/gtest.h>

#include <sim/kernel.h>
#include <sim/fpga_cpld.h>
#include <sim/net.h>
#include <sim/pci.h>
#include <sim/vfs.h>

#include <linux/errno.h>
#include <linux/netdevice.h>
#include <linux/notifier.h>
#include <linux/phy.h>
#include <net/net_namespace.h>
#include <linux/vexmor_board.h>
#include <asm/io.h>

#include "vexmor_common.h"
#include "../ladmo.h"
#include "ravlet_fixture.h"

#include <cstring>
#include <memory>
#include <string>

namespace {

using EventFn = decltype(&ledport_netdev_event);

constexpr uint32_t kLedReg = 0x1C;
constexpr uint32_t kLedOff = 0x400;

uint32_t dummy_reg()
{
	return in_be32(dummy_zovp_cpld + kLedReg);
}

void set_dummy_reg(uint32_t v)
{
	out_be32(dummy_zovp_cpld + kLedReg, v);
}

/* ravlet's fixture: identity data saved and restored (zovp_cpldp too), the
 * dying-gasp line mapped, the FPGA plugged and ravlet loaded on demand. */
class LadmoTest : public ravlet_test::RavletTest {
protected:
	void TearDown() override
	{
		if (sim::module_loaded("ladmo")) {
			EXPECT_EQ(sim::rmmod("ladmo"), 0);
		}
		RavletTest::TearDown();
	}
	void load_ravlet()
	{
		start();
		ASSERT_NE((void *)zovp_cpldp, (void *)dummy_zovp_cpld);
	}
	int event(unsigned long ev, struct net_device *dev)
	{
		return sim::module_fn<EventFn>("ladmo", "ledport_netdev_event")(nullptr, ev, dev);
	}
};

/* One event of one device with a given filter: the LED bit and the lines. */
TEST_F(LadmoTest, EventsDriveTheLedOfTheFilteredPort)
{
	enum Ev { UpFull, UpHalf, UpNoLink, UpNoPhy, Down, Other };
	struct Case {
		Ev ev;
		bool led_set;          /* bit 0x400 afterwards, starting from the opposite */
		const char *line;      /* LED line, or null for none */
		const char *event_line;
	};
	const Case cases[] = {
		{UpFull, false, "ikv_port_led:Led ON\n", "ikv_port_led: NET event up\n"},
		{UpHalf, true, "ikv_port_led:Led OFF\n", "ikv_port_led: NET event up\n"},
		{UpNoLink, true, "ikv_port_led:Led OFF\n", "ikv_port_led: NET event up\n"},
		{UpNoPhy, false, nullptr, nullptr},
		{Down, true, nullptr, "ikv_port_led: NET event down\n"},
		{Other, false, nullptr, nullptr},
	};
	for (int intf : {3, 1, 0}) {
		ASSERT_EQ(sim::insmod("ladmo", "mgmt_intf=" + std::to_string(intf)), 0);
		for (const char *name : {"eth0", "eth1", "eth3"}) {
			bool passes = intf == 3 ? !strcmp(name, "eth3")
				    : intf == 1 ? !strcmp(name, "eth1") : true;
			for (const Case &c : cases) {
				SCOPED_TRACE(std::string("mgmt_intf=") + std::to_string(intf) + " " + name +
					     " case " + std::to_string(c.ev));
				struct phy_device phy {};
				phy.link = c.ev != UpNoLink;
				phy.duplex = c.ev == UpHalf ? DUPLEX_HALF : DUPLEX_FULL;
				struct net_device dev {};
				strcpy(dev.name, name);
				dev.phydev = c.ev == UpNoPhy ? nullptr : &phy;
				unsigned long ev = c.ev == Down ? NETDEV_DOWN
						 : c.ev == Other ? NETDEV_CHANGE : NETDEV_UP;
				/* start from the opposite of what a handled event leaves */
				uint32_t before = 0x12340000u | (c.led_set ? 0 : kLedOff) | 0x3;
				set_dummy_reg(before);
				sim::log_clear();
				EXPECT_EQ(event(ev, &dev), NOTIFY_DONE);
				std::string log = sim::dmesg();
				if (!passes) {
					EXPECT_EQ(dummy_reg(), before);
					EXPECT_NE(log.find(intf == 3 ? "ikv_port_led: not an eth3 port\n"
								     : "ikv_port_led: not an eth1 port\n"),
						  std::string::npos) << log;
					EXPECT_EQ(log.find("NET event"), std::string::npos) << log;
					continue;
				}
				EXPECT_EQ(log.find("not an eth"), std::string::npos) << log;
				bool changes = c.line || c.ev == Down;
				EXPECT_EQ(dummy_reg(), changes ? ((before & ~kLedOff) | (c.led_set ? kLedOff : 0))
							       : before);
				if (c.line) {
					EXPECT_NE(log.find(c.line), std::string::npos) << log;
				}
				if (c.event_line) {
					EXPECT_NE(log.find(c.event_line), std::string::npos) << log;
				} else {
					EXPECT_EQ(log.find("ikv_port_led"), std::string::npos) << log;
				}
			}
		}
		ASSERT_EQ(sim::rmmod("ladmo"), 0);
	}
}

TEST_F(LadmoTest, NoDeviceAndNoWindowDoNothing)
{
	ASSERT_EQ(sim::insmod("ladmo"), 0);
	EXPECT_EQ(event(NETDEV_UP, nullptr), NOTIFY_DONE);
	/* without a window the up event still reports, but nothing is written */
	struct phy_device phy {};
	phy.link = 1;
	phy.duplex = DUPLEX_FULL;
	struct net_device dev {};
	strcpy(dev.name, "eth3");
	dev.phydev = &phy;
	zovp_cpldp = nullptr;
	sim::log_clear();
	EXPECT_EQ(event(NETDEV_UP, &dev), NOTIFY_DONE);
	EXPECT_EQ(event(NETDEV_DOWN, &dev), NOTIFY_DONE);
	EXPECT_FALSE(sim::log_contains("Led ON"));
	EXPECT_TRUE(sim::log_contains("ikv_port_led: NET event up"));
	EXPECT_TRUE(sim::log_contains("ikv_port_led: NET event down"));
}

/* Loaded before the FPGA driver the LED lands in the dummy block; once the
 * driver publishes the window it follows the CPLD's register. */
TEST_F(LadmoTest, WritesFollowTheWindowTheFpgaDriverPublishes)
{
	ASSERT_EQ(sim::insmod("ladmo"), 0);
	set_dummy_reg(kLedOff);
	struct net_device *eth = sim::net::add_phy_device(&init_net, "eth3", 1, DUPLEX_FULL);
	ASSERT_NE(eth, nullptr);
	EXPECT_EQ(dummy_reg() & kLedOff, 0u);

	load_ravlet();
	fpga->set_reg(kLedReg, 0x00A5A000 | kLedOff);
	set_dummy_reg(kLedOff);
	ASSERT_EQ(sim::net::set_up(eth, false), 0);
	EXPECT_EQ(fpga->reg(kLedReg), 0x00A5A000 | kLedOff);
	ASSERT_EQ(sim::net::set_up(eth, true), 0);
	EXPECT_EQ(fpga->reg(kLedReg), 0x00A5A000u) << "other bits kept";
	EXPECT_EQ(dummy_reg(), kLedOff) << "the dummy block no longer changes";
	sim::net::remove_device(eth);
}

/* The platform replays the devices at registration and unregistration:
 * a port already up is lit at load and goes dark at unload. */
TEST_F(LadmoTest, ReplayAtLoadAndUnload)
{
	load_ravlet();
	fpga->set_reg(kLedReg, kLedOff);
	struct net_device *eth = sim::net::add_phy_device(&init_net, "eth3", 1, DUPLEX_FULL);
	ASSERT_NE(eth, nullptr);
	EXPECT_EQ(fpga->reg(kLedReg), kLedOff) << "nothing drives the LED yet";

	ASSERT_EQ(sim::insmod("ladmo", "mgmt_intf=3"), 0);
	EXPECT_EQ(fpga->reg(kLedReg) & kLedOff, 0u);
	EXPECT_TRUE(sim::log_contains("ikv_port_led: loading"));
	EXPECT_TRUE(sim::log_contains("ikv_port_led: register netdevice notifier succeed"));
	EXPECT_TRUE(sim::log_contains("ikv_port_led:Led ON"));

	sim::log_clear();
	ASSERT_EQ(sim::rmmod("ladmo"), 0);
	EXPECT_EQ(fpga->reg(kLedReg) & kLedOff, kLedOff);
	EXPECT_TRUE(sim::log_contains("ikv_port_led: NET event down"));
	EXPECT_TRUE(sim::log_contains("ikv_port_led: exiting"));
	sim::net::remove_device(eth);
}

TEST_F(LadmoTest, FailedRegistrationFailsTheLoad)
{
	sim::vfs_fail("register_netdevice_notifier", -ENOMEM);
	EXPECT_EQ(sim::insmod("ladmo"), -ENOMEM);
	EXPECT_FALSE(sim::module_loaded("ladmo"));
	EXPECT_TRUE(sim::log_contains("ikv_port_led: Unable to register ledport notifier"));
	EXPECT_FALSE(sim::log_contains("succeed"));
}

} // namespace

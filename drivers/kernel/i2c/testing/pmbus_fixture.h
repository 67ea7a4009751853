#pragma once
// Shared by the PMBus drivers' tests: the PMBus core module loaded, a
// device model, the core's view of a client and the client's hwmon
// directory.
#include "i2c_client_fixture.h"

#include <sim/i2c_chips.h>
#include <linux/vexmor_board.h>
#include <linux/i2c/pmbus.h>

#include <functional>
#include <string>

#include "pmbus.h"

namespace i2cdrv {

class PmbusTest : public I2cClientTest {
public:
	u32 saved_subtype = 0;

	void SetUp() override
	{
		saved_subtype = zovp_subtype;
		/* the hwmon class is made at its first use, once per program */
		static bool warmed;
		if (!warmed) {
			sim::PmbusDevice dev(0x58);
			controller().attach(&dev);
			EXPECT_EQ(0, sim::insmod("pmbus"));
			EXPECT_EQ(0, sim::insmod("pmbus_ikv_psu"));
			new_client("pmbus_ikv_psu", 0x58);
			remove_client();
			EXPECT_EQ(0, sim::rmmod("pmbus_ikv_psu"));
			EXPECT_EQ(0, sim::rmmod("pmbus"));
			ctl->remove();
			ctl.reset();
			warmed = true;
		}
		I2cClientTest::SetUp();
	}
	void TearDown() override
	{
		remove_client();
		for (const char *m : {"pmbus_ikv_psu", "pmbus_ikv_fan"})
			if (sim::module_loaded(m)) {
				EXPECT_EQ(0, sim::rmmod(m));
			}
		module = "pmbus";
		I2cClientTest::TearDown();
		zovp_subtype = saved_subtype;
	}
	/* pmbus, then the driver module, then a client of dev */
	void bind(const char *driver, sim::PmbusDevice &dev, unsigned ops = sim::I2C_OPS_CLASSIC)
	{
		if (!ctl)
			controller(ops);
		ctl->attach(&dev);
		if (!sim::module_loaded("pmbus"))
			ASSERT_EQ(0, sim::insmod("pmbus"));
		if (!sim::module_loaded(driver))
			ASSERT_EQ(0, sim::insmod(driver)) << sim::dmesg();
		ASSERT_NE(nullptr, new_client(driver, dev.addr()));
		ctl->clear_logs();
	}
	/* A client of driver at addr made with the n-th kernel allocation
	 * failing, for n = 1, 2, ... until the driver says it had no platform
	 * data; check looks at that client before it goes. Whether such a
	 * probe was reached. */
	bool probe_without_platform_data(const char *driver, u16 addr,
					 const std::function<void(struct i2c_client *)> &check)
	{
		const std::string failed = std::string(driver) + ": Platform data allocation failed";
		for (unsigned long n = 1; n < 40; n++) {
			sim::log_clear();
			sim::fail_alloc_nth(n, sim::ALLOC_KMALLOC);
			struct i2c_client *c = new_client(driver, addr);
			sim::fail_alloc_clear();
			bool hit = c && sim::log_contains(failed);
			if (hit)
				check(c);
			remove_client();
			if (hit)
				return true;
		}
		return false;
	}
	const struct pmbus_driver_info *core_info()
	{
		using Fn = const struct pmbus_driver_info *(*)(const struct i2c_client *);
		return sim::module_fn<Fn>("pmbus", "pmbus_core_info")(client);
	}
	long long core_flags()
	{
		using Fn = long long (*)(const struct i2c_client *);
		return sim::module_fn<Fn>("pmbus", "pmbus_core_flags")(client);
	}
	/* the client's hwmon directory (the only one), "" when none */
	static std::string hwmon_dir()
	{
		auto v = sim::list_dir("/sys/class/hwmon");
		return v.size() == 1 ? "/sys/class/hwmon/" + v[0] + "/" : "";
	}
	/* linear11 word of mantissa m and exponent e */
	static u16 linear11(int m, int e) { return (u16)(((e & 0x1F) << 11) | (m & 0x7FF)); }
};

} // namespace i2cdrv

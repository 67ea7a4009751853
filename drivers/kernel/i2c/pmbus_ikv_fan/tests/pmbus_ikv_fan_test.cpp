// pmbus_ikv_fan: the fan tray's record in the core, its pages through the
// hwmon files, and unload.
#include "pmbus_fixture.h"

#include <linux/errno.h>

namespace {

// Checks the fan tray driver through the PMBus core: a simulated three-page device is given
// register values, bind attaches it and brings up the driver, and the tests compare the record the
// core holds, the hwmon files and the page writes the device logged. The later tests cover failed
// page selection, failed probes and unloading.
class FanTest : public i2cdrv::PmbusTest {
public:
	sim::PmbusDevice fan{0x5e, 3};
};

TEST_F(FanTest, ThreePagesOfFansAndTemperatureOnPageZero)
{
	// Page and fan can be told from the value: the second fan of page 1 gives 2001.
	for (int page = 0; page < 3; page++)
		for (int f = 0; f < 4; f++)
			fan.set_word(page, (u8)(PMBUS_READ_FAN_SPEED_1 + f), (u16)(1000 * (page + 1) + f));
	fan.set_word(0, PMBUS_READ_TEMPERATURE_1, 45);
	// Page 1 does not declare a temperature, so this 99 must not turn up as a second temperature
	// file.
	fan.set_word(1, PMBUS_READ_TEMPERATURE_1, 99);
	bind("pmbus_ikv_fan", fan);

	const struct pmbus_driver_info *info = core_info();
	ASSERT_NE(nullptr, info);
	EXPECT_EQ(3, info->pages);
	// Exceeds the other pages by 0x8200, the temperature bit and its status bit.
	EXPECT_EQ(0x38380u, info->func[0]);
	EXPECT_EQ(0x30180u, info->func[1]);
	EXPECT_EQ(0x30180u, info->func[2]);
	EXPECT_EQ(direct, info->format[PSC_TEMPERATURE]);
	EXPECT_EQ(direct, info->format[PSC_FAN]);
	EXPECT_EQ(linear, info->format[PSC_VOLTAGE_IN]);
	EXPECT_EQ(1, info->m[PSC_FAN]);
	EXPECT_EQ(1, info->m[PSC_TEMPERATURE]);
	EXPECT_EQ(0, info->b[PSC_FAN]);
	EXPECT_EQ(0, info->R[PSC_TEMPERATURE]);
	EXPECT_EQ(1, core_flags());

	std::string d = hwmon_dir();
	ASSERT_NE("", d);
	EXPECT_EQ("pmbus_ikv_fan\n", read_text(d + "name"));
	std::vector<std::string> expect = {"name", "temp1_input"};
	for (int i = 1; i <= 12; i++)
		expect.push_back("fan" + std::to_string(i) + "_input");
	std::vector<std::string> got;
	for (const std::string &n : sim::list_dir(d))
		if (n != "uevent" && n != "subsystem" && n != "device" && n != "power")
			got.push_back(n);
	// String order, where fan10 comes before fan2; got is compared in the order list_dir returned.
	std::sort(expect.begin(), expect.end());
	EXPECT_EQ(expect, got);

	/* fan 6 is page 1's second fan; each read selects its page */
	EXPECT_EQ("2001\n", read_text(d + "fan6_input"));
	ASSERT_FALSE(fan.write_log.empty());
	EXPECT_EQ(PMBUS_PAGE, fan.write_log.back().cmd);
	EXPECT_EQ((std::vector<u8>{1}), fan.write_log.back().data);
	EXPECT_EQ("3003\n", read_text(d + "fan12_input"));
	// hwmon counts in millidegrees, so 45 reads as 45000. The read also brings the page back from
	// 2 to 0.
	EXPECT_EQ("45000\n", read_text(d + "temp1_input"));
	EXPECT_EQ(0, fan.page());
}

TEST_F(FanTest, AReadFailsWhenThePageCannotBeSelected)
{
	bind("pmbus_ikv_fan", fan);
	// Armed after bind, so the refusal hits the read and not the probe.
	fan.nack_cmd(PMBUS_PAGE, 1);
	std::string d = hwmon_dir();
	EXPECT_EQ("E" + std::to_string(-EIO), read_text(d + "fan1_input"));
	EXPECT_EQ(1, fan.nacks);
}

TEST_F(FanTest, AProbeTheCoreRefusesOrWithoutPlatformDataLeavesNothing)
{
	controller().functionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_BYTE_DATA;   /* no words */
	bind("pmbus_ikv_fan", fan);
	EXPECT_EQ(nullptr, core_info());
	EXPECT_EQ(nullptr, client->dev.platform_data);
	EXPECT_TRUE(sim::list_dir("/sys/class/hwmon").empty());
	remove_client();

	ctl->functionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
	EXPECT_TRUE(probe_without_platform_data("pmbus_ikv_fan", fan.addr(), [&](struct i2c_client *c) {
		EXPECT_EQ(nullptr, core_info());
		EXPECT_EQ(nullptr, c->dev.platform_data);
	}));
}

TEST_F(FanTest, UnloadLeavesNoHwmonDeviceAndNoRecord)
{
	bind("pmbus_ikv_fan", fan);
	EXPECT_NE("", hwmon_dir());
	// The core is in use by the fan module and can go only after it.
	EXPECT_EQ(-EBUSY, sim::rmmod("pmbus"));
	ASSERT_EQ(0, sim::rmmod("pmbus_ikv_fan"));
	EXPECT_TRUE(sim::list_dir("/sys/class/hwmon").empty());
	EXPECT_EQ(nullptr, client->dev.platform_data);
	EXPECT_EQ(nullptr, core_info());
}

} // namespace

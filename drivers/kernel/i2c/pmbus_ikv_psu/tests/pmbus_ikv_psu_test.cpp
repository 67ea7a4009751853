// pmbus_ikv_psu: the supply's record by board model, its hwmon readings,
// the manufacturer inputs, shutdown with PEC, the platform data, the
// dependency on the core and unload.
#include "pmbus_fixture.h"

#include <linux/errno.h>

#include <cstring>

namespace {

// Runs the supply driver on a simulated one-page PMBus device and checks the record it gives the
// core, the hwmon readings computed from it and the driver's own three files. Where the board
// model matters, zovp_subtype is set before bind, because the record is patched during probe. The
// shutdown tests read the order of commands and the use of PEC from the device's write_log and
// count refusals in nacks.
class PsuTest : public i2cdrv::PmbusTest {
public:
	sim::PmbusDevice psu{0x58, 1};

	// Leaves out hwmon, which comes from the core, so that only the files the driver creates are
	// compared.
	std::vector<std::string> own_files() const
	{
		std::vector<std::string> out;
		for (const std::string &n : driver_files())
			if (n != "hwmon")
				out.push_back(n);
		return out;
	}
	int writes_of(u8 cmd) const
	{
		int n = 0;
		for (const auto &w : psu.write_log)
			n += w.cmd == cmd;
		return n;
	}
};

TEST_F(PsuTest, TheRecordFollowsTheBoardModel)
{
	// 30 takes the default branch and keeps the record linear; 27 and 28 share one current offset,
	// 26 has its own.
	struct Case {
		u32 subtype;
		bool direct_input;
		int iin_b;
	} cases[] = {{30, false, 0}, {26, true, 33000}, {27, true, -18000}, {28, true, -18000}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.subtype);
		zovp_subtype = c.subtype;
		/* a fresh module: the record is patched, never reset, per probe */
		psu.set_word(0, PMBUS_READ_IIN, 1000);
		psu.set_word(0, PMBUS_READ_VIN, linear11(48, -2));
		bind("pmbus_ikv_psu", psu);
		const struct pmbus_driver_info *info = core_info();
		ASSERT_NE(nullptr, info);
		EXPECT_EQ(1, info->pages);
		EXPECT_EQ(0xF67Du, info->func[0]);
		enum pmbus_data_format want = c.direct_input ? direct : linear;
		EXPECT_EQ(want, info->format[PSC_VOLTAGE_IN]);
		EXPECT_EQ(want, info->format[PSC_CURRENT_IN]);
		EXPECT_EQ(linear, info->format[PSC_VOLTAGE_OUT]);
		EXPECT_EQ(linear, info->format[PSC_TEMPERATURE]);
		std::string d = hwmon_dir();
		ASSERT_NE("", d);
		if (c.direct_input) {
			EXPECT_EQ(27322, info->m[PSC_CURRENT_IN]);
			EXPECT_EQ(c.iin_b, info->b[PSC_CURRENT_IN]);
			EXPECT_EQ(-2, info->R[PSC_CURRENT_IN]);
			EXPECT_EQ(22070, info->m[PSC_VOLTAGE_IN]);
			EXPECT_EQ(-1800, info->b[PSC_VOLTAGE_IN]);
			EXPECT_EQ(-2, info->R[PSC_VOLTAGE_IN]);
			/* X = (Y * 100 - b) / m, in mA */
			long long ma = (1000LL * 100 - c.iin_b) * 1000 / 27322;
			// The raw 1000 becomes 100000 with R -2. Model 26 gives 67000 / 27322, shown as 2452
			// mA; models 27 and 28 give 118000 / 27322, shown as 4318 mA, since integer division
			// cuts the fraction.
			EXPECT_EQ(std::to_string(ma) + "\n", read_text(d + "curr1_input"));
		} else {
			EXPECT_EQ(0, info->m[PSC_CURRENT_IN]);
			/* linear: 48 * 2^-2 V */
			EXPECT_EQ("12000\n", read_text(d + "in1_input"));
		}
		remove_client();
		// Unloading drops the patched record, so each row starts from the linear one.
		ASSERT_EQ(0, sim::rmmod("pmbus_ikv_psu"));
	}
}

TEST_F(PsuTest, TheCoreShowsTheSupplysSensors)
{
	zovp_subtype = 30;
	// The low five bits, 10111, are -9 in two's complement, and 6144 / 512 is 12.
	psu.set_byte(0, PMBUS_VOUT_MODE, 0x17);   /* exponent -9 */
	psu.set_word(0, PMBUS_READ_VOUT, 6144);   /* 12 V */
	psu.set_word(0, PMBUS_READ_IOUT, linear11(-3, 0));
	// hwmon shows power in microwatts, so 150 W becomes 150000000, while voltage, current and
	// temperature are in thousandths.
	psu.set_word(0, PMBUS_READ_POUT, linear11(150, 0));
	psu.set_word(0, PMBUS_READ_TEMPERATURE_2, linear11(81, -1));
	bind("pmbus_ikv_psu", psu);
	std::string d = hwmon_dir();
	ASSERT_NE("", d);
	EXPECT_EQ("pmbus_ikv_psu\n", read_text(d + "name"));
	for (const char *f : {"in1_input", "in2_input", "curr1_input", "curr2_input",
			      "power1_input", "power2_input", "temp1_input", "temp2_input"})
		EXPECT_TRUE(sim::exists(d + f)) << f;
	EXPECT_FALSE(sim::exists(d + "fan1_input"));
	EXPECT_FALSE(sim::exists(d + "in3_input"));
	EXPECT_EQ("12000\n", read_text(d + "in2_input"));
	EXPECT_EQ("-3000\n", read_text(d + "curr2_input"));
	EXPECT_EQ("150000000\n", read_text(d + "power2_input"));
	EXPECT_EQ("40500\n", read_text(d + "temp2_input"));
	EXPECT_EQ(1, core_flags());
	ASSERT_NE(nullptr, client->dev.platform_data);
	EXPECT_EQ(1u, ((struct pmbus_platform_data *)client->dev.platform_data)->flags);
}

TEST_F(PsuTest, ManufacturerInputsShowBitsThreeToNine)
{
	bind("pmbus_ikv_psu", psu);
	// 0x0123 >> 3 is 0x24, or 36. 0x0010 gives 2, padded to two characters. 0xFC07 has bits set
	// only outside 3 to 9 and gives 0; 0x03F8 has exactly those seven set and gives 127.
	struct Case {
		u16 word;
		const char *shown;
	} cases[] = {{0x0123, "36\n"}, {0x0010, " 2\n"}, {0xFC07, " 0\n"}, {0x03F8, "127\n"}};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.word);
		psu.set_word(0, 0xE8, c.word);
		psu.set_word(0, 0xE9, c.word);
		EXPECT_EQ(c.shown, read_text(file("mfr_input1")));
		EXPECT_EQ(c.shown, read_text(file("mfr_input2")));
	}
	/* no page is selected for them */
	EXPECT_TRUE(psu.write_log.empty());
	psu.nack_cmd(0xE9, 1);
	EXPECT_EQ("E" + std::to_string(-EIO), read_text(file("mfr_input2")));
	sim::Stat st;
	ASSERT_EQ(0, sim::stat(file("mfr_input1"), &st));
	EXPECT_EQ(0444u, st.mode);
	ASSERT_EQ(0, sim::stat(file("shutdown_psu"), &st));
	EXPECT_EQ(0200u, st.mode);
}

TEST_F(PsuTest, ShutdownWritesWriteProtectThenOperationWithPec)
{
	bind("pmbus_ikv_psu", psu);
	// Starts nonzero, so the zero found later must come from the shutdown.
	psu.set_byte(0, PMBUS_OPERATION, 0x80);
	EXPECT_EQ(3, sim::write_file(file("shutdown_psu"), "off"));
	ASSERT_EQ(3u, psu.write_log.size());
	EXPECT_EQ(PMBUS_PAGE, psu.write_log[0].cmd);
	// The page is selected before the client's PEC flag is set; the two writes after it carry the
	// check byte.
	EXPECT_FALSE(psu.write_log[0].with_pec);
	EXPECT_EQ(PMBUS_WRITE_PROTECT, psu.write_log[1].cmd);
	EXPECT_EQ((std::vector<u8>{0x00}), psu.write_log[1].data);
	EXPECT_TRUE(psu.write_log[1].with_pec);
	EXPECT_EQ(PMBUS_OPERATION, psu.write_log[2].cmd);
	EXPECT_EQ((std::vector<u8>{0x00}), psu.write_log[2].data);
	EXPECT_TRUE(psu.write_log[2].with_pec);
	EXPECT_EQ(0x00, psu.byte(0, PMBUS_OPERATION));
	EXPECT_EQ(0, psu.pec_errors);
	EXPECT_TRUE(client->flags & I2C_CLIENT_PEC);

	/* from now on the core's reads check the PEC too */
	psu.set_word(0, PMBUS_READ_VIN, linear11(48, -2));
	std::string d = hwmon_dir();
	EXPECT_EQ("12000\n", read_text(d + "in1_input"));
	// The flag stays on the client after the shutdown, so a damaged check byte now fails an
	// ordinary sensor read.
	psu.corrupt_pec = true;
	EXPECT_EQ("E" + std::to_string(-EBADMSG), read_text(d + "in1_input"));
}

TEST_F(PsuTest, ShutdownGivesUpAfterFiveAttempts)
{
	bind("pmbus_ikv_psu", psu);
	/* the page cannot be selected: nothing else is written */
	psu.nack_cmd(PMBUS_PAGE, 5);
	sim::log_clear();
	// Five refusals use up PSU_TRIES exactly, and the function returns before it sets the PEC
	// flag.
	EXPECT_EQ(-EIO, sim::write_file(file("shutdown_psu"), "1"));
	EXPECT_EQ(5, sim::log_count("set page failed for device 0x58 from pmbus with -5"));
	EXPECT_EQ(5, psu.nacks);
	EXPECT_TRUE(psu.write_log.empty());
	EXPECT_FALSE(client->flags & I2C_CLIENT_PEC);

	/* OPERATION keeps failing: five rounds, the last error */
	psu.nack_cmd(PMBUS_OPERATION);
	sim::log_clear();
	ctl->clear_logs();
	EXPECT_EQ(-EIO, sim::write_file(file("shutdown_psu"), "1"));
	EXPECT_EQ(5, writes_of(PMBUS_WRITE_PROTECT));
	// nacks runs on from the first part: 5 page selections and 5 OPERATION writes.
	EXPECT_EQ(10, psu.nacks);
	EXPECT_EQ(5, sim::log_count("write byte data failed for PM BUS OPER -5"));
	EXPECT_EQ(5, sim::log_count("i2c write for device 0x58 from pmbus failed with -5"));
	EXPECT_EQ(0, sim::log_count("failed for WP"));
	EXPECT_TRUE(client->flags & I2C_CLIENT_PEC);
	// A refusal set without a count lasts until it is cleared with 0.
	psu.nack_cmd(PMBUS_OPERATION, 0);

	/* a failing WRITE_PROTECT is logged and the round goes on */
	psu.nack_cmd(PMBUS_WRITE_PROTECT, 1);
	sim::log_clear();
	// Only OPERATION decides the result: its success in the first round returns the count of 1.
	EXPECT_EQ(1, sim::write_file(file("shutdown_psu"), "1"));
	EXPECT_EQ(1, sim::log_count("write byte data failed for WP -5"));
}

TEST_F(PsuTest, FilesExistOnlyWhileTheCoreHoldsTheClient)
{
	controller().functionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_BYTE_DATA;   /* no words */
	bind("pmbus_ikv_psu", psu);
	EXPECT_TRUE(own_files().empty());
	EXPECT_EQ(nullptr, core_info());
	EXPECT_EQ(nullptr, client->dev.platform_data);
	EXPECT_TRUE(sim::list_dir("/sys/class/hwmon").empty());
	remove_client();

	/* platform data cannot be had */
	ctl->functionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL;
	EXPECT_TRUE(probe_without_platform_data("pmbus_ikv_psu", 0x58, [&](struct i2c_client *) {
		EXPECT_TRUE(own_files().empty());
		EXPECT_EQ(nullptr, core_info());
	}));

	/* a bound client has all three */
	ASSERT_NE(nullptr, new_client("pmbus_ikv_psu", 0x58));
	EXPECT_EQ((std::vector<std::string>{"mfr_input1", "mfr_input2", "shutdown_psu"}),
		  own_files());
}

TEST_F(PsuTest, NeedsTheCoreAndHoldsIt)
{
	controller().attach(&psu);
	// The module uses symbols of the core and cannot load before it; the bind below gets both in.
	EXPECT_EQ(-ENOENT, sim::insmod("pmbus_ikv_psu"));
	EXPECT_TRUE(sim::log_contains("Unknown symbol")) << sim::dmesg();
	bind("pmbus_ikv_psu", psu);
	EXPECT_EQ(-EBUSY, sim::rmmod("pmbus"));

	/* the core refuses page selection for a client it does not hold */
	struct i2c_client stranger = {};
	stranger.adapter = ctl->adapter();
	stranger.addr = 0x33;
	using SetPage = int (*)(struct i2c_client *, u8);
	// This refusal is why the probe creates shutdown_psu only after the core has taken the client.
	EXPECT_EQ(-ENODEV, sim::module_fn<SetPage>("pmbus", "pmbus_set_page")(&stranger, 0));
	EXPECT_TRUE(sim::log_contains("a client the core does not hold"));
}

TEST_F(PsuTest, UnloadLeavesNoFileNoHwmonAndNoLeak)
{
	bind("pmbus_ikv_psu", psu);
	EXPECT_EQ(3u, own_files().size());
	// The client outlives the module, so its files and platform data can still be looked up.
	ASSERT_EQ(0, sim::rmmod("pmbus_ikv_psu"));
	EXPECT_TRUE(own_files().empty());
	EXPECT_TRUE(sim::list_dir("/sys/class/hwmon").empty());
	EXPECT_EQ(nullptr, client->dev.platform_data);
	/* and it binds again */
	ASSERT_EQ(0, sim::insmod("pmbus_ikv_psu"));
	// The existing client matches by name, so loading the module is enough to probe it again
	// without new_client.
	EXPECT_EQ(3u, own_files().size());
}

} // namespace

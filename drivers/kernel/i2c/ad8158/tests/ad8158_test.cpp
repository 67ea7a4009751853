// ad8158: the crosspoint switch's probe (reset release through the board
// controller, mode 3), its register files, channel selection and soft
// reset, failures and the log level.
#include "i2c_client_fixture.h"

#include <sim/ccsr.h>
#include <sim/i2c_chips.h>

#include <linux/errno.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace {

using sim::CrosspointSwitch;
using sim::I2cScript;

// Pairs a sysfs file with the register it must reach. The numbers are written out instead of built
// as port base plus offset, as the driver does, so a wrong offset there shows up here:
// reg_rxa_los_ctrl is 0x40 + 0x11 = 0x51.
struct RegFile {
	const char *name;
	int reg;
};

/* the register files in their order of creation (all 0644) */
const RegFile kRegFiles[] = {
	{"reg_reset", 0x00}, {"reg_switch_ctrl1", 0x01}, {"reg_switch_ctrl2", 0x02},
	{"reg_global_squelch_ctrl", 0x04}, {"reg_switch_core_headroom", 0x05}, {"reg_mode", 0x0F},
	{"reg_rxa_disable", 0x40}, {"reg_rxa_setting", 0x41}, {"reg_rxa_los_ctrl", 0x51},
	{"reg_rxa_lane_0_1_setting", 0x42}, {"reg_rxa_lane_2_3_setting", 0x43},
	{"reg_rxa_p_n_swap", 0x44}, {"reg_rxa_los_status", 0x45}, {"reg_txa_disable", 0x48},
	{"reg_txa_level_pe_ctrl", 0x49}, {"reg_txa_lane_0_1_pe_setting", 0x4A},
	{"reg_txa_lane_2_3_pe_setting", 0x4B}, {"reg_txa_per_lane_level_setting", 0x4C},
	{"reg_rxb_disable", 0x80}, {"reg_rxb_setting", 0x81}, {"reg_rxb_los_ctrl", 0x91},
	{"reg_rxb_lane_0_1_setting", 0x82}, {"reg_rxb_lane_2_3_setting", 0x83},
	{"reg_rxb_p_n_swap", 0x84}, {"reg_rxb_los_status", 0x85}, {"reg_txb_disable", 0x88},
	{"reg_txb_level_pe_ctrl", 0x89}, {"reg_txb_lane_0_1_pe_setting", 0x8A},
	{"reg_txb_lane_2_3_pe_setting", 0x8B}, {"reg_txb_per_lane_level_setting", 0x8C},
	{"reg_rxc_disable", 0xC0}, {"reg_rxc_setting", 0xC1}, {"reg_rxc_los_ctrl", 0xD1},
	{"reg_rxc_lane_0_1_setting", 0xC2}, {"reg_rxc_lane_2_3_setting", 0xC3},
	{"reg_rxc_p_n_swap", 0xC4}, {"reg_rxc_los_status", 0xC5}, {"reg_txc_disable", 0xC8},
	{"reg_txc_level_pe_ctrl", 0xC9}, {"reg_txc_lane_0_1_pe_setting", 0xCA},
	{"reg_txc_lane_2_3_pe_setting", 0xCB}, {"reg_txc_per_lane_level_setting", 0xCC},
};

constexpr u64 kResetReg = 0x1C;

// Each test works on a modelled switch at address 0x48 and a modelled board controller. prepare()
// attaches the switch and loads the module; bind() also creates the client, which runs the
// driver's probe. Tests that arm a failure in probe call prepare() and create the client
// themselves.
class Ad8158Test : public i2cdrv::I2cClientTest {
public:
	CrosspointSwitch xp{0x48};

	void SetUp() override
	{
		I2cClientTest::SetUp();
		// The board controller is shared by all tests, so its state is reset before and after each
		// one.
		sim::board_controller().reset();
	}
	void TearDown() override
	{
		I2cClientTest::TearDown();
		sim::board_controller().reset();
	}
	void prepare(const std::string &args = "", unsigned ops = sim::I2C_OPS_CLASSIC)
	{
		controller(ops).attach(&xp);
		ASSERT_EQ(0, load("ad8158", args)) << sim::dmesg();
	}
	void bind(const std::string &args = "", unsigned ops = sim::I2C_OPS_CLASSIC)
	{
		prepare(args, ops);
		ASSERT_NE(nullptr, new_client("ad8158", 0x48));
		ASSERT_TRUE(sim::exists(file("select_channel"))) << sim::dmesg();
		// Drops the transfers of probe, such as the mode write, so that a test counts only its
		// own.
		ctl->clear_logs();
	}
	void set_level(int level)
	{
		std::string t = std::to_string(level);
		ASSERT_EQ((long)t.size(), sim::write_file("/proc/sys/ad8158/debug", t));
	}
};

TEST_F(Ad8158Test, EveryFileHasItsRegisterAndMode)
{
	bind();
	std::vector<std::string> expect = {"select_channel", "reset_ad8158"};
	for (const RegFile &f : kRegFiles)
		expect.push_back(f.name);
	// Two special files, six general registers and twelve for each of the three ports: 2 + 6 + 36
	// = 44.
	EXPECT_EQ(44u, expect.size());
	std::sort(expect.begin(), expect.end());
	EXPECT_EQ(expect, driver_files());

	sim::Stat st;
	ASSERT_EQ(0, sim::stat(file("select_channel"), &st));
	EXPECT_EQ(0644u, st.mode);
	ASSERT_EQ(0, sim::stat(file("reset_ad8158"), &st));
	EXPECT_EQ(0200u, st.mode);
	EXPECT_EQ("E" + std::to_string(-EACCES), read_text(file("reset_ad8158")));

	for (size_t i = 0; i < sizeof(kRegFiles) / sizeof(kRegFiles[0]); i++) {
		const RegFile &f = kRegFiles[i];
		SCOPED_TRACE(f.name);
		ASSERT_EQ(0, sim::stat(file(f.name), &st));
		EXPECT_EQ(0644u, st.mode);
		// The values run from A0 to C9 over the 42 files, all different, so a file that reads
		// another's register shows the wrong number.
		u8 v = (u8)(0xA0 + i);
		xp.set_reg(f.reg, v);
		char want[8];
		snprintf(want, sizeof(want), "%2X\n", v);
		EXPECT_EQ(want, read_text(file(f.name)));
		if (f.reg == 0x00)
			continue;  /* writing reg_reset is a soft reset of the model */
		EXPECT_EQ(3, sim::write_file(file(f.name), "13\n"));
		EXPECT_EQ(0x13, xp.reg(f.reg));
	}
}

TEST_F(Ad8158Test, ReadsPadToTwoCharactersWithABlank)
{
	bind("kqx_drv_log_level=2");
	xp.set_reg(0x0F, 0x05);
	EXPECT_EQ(" 5\n", read_text(file("reg_mode")));
	EXPECT_TRUE(sim::log_contains("show_reg_mode: read ad8158 register at 0F data 05"));
	xp.set_reg(0xCC, 0xC3);
	EXPECT_EQ("C3\n", read_text(file("reg_txc_per_lane_level_setting")));
	ASSERT_EQ(4, sim::write_file(file("reg_mode"), "1ff\n"));
	EXPECT_EQ(0xFF, xp.reg(0x0F));
	EXPECT_TRUE(sim::log_contains("set_reg_mode: wrote ad8158 register at 0F data FF"))
		<< sim::dmesg();
	// Parsing stops at the x with no digit read, which gives 0, and that 0 is written.
	ASSERT_EQ(2, sim::write_file(file("reg_mode"), "x1"));
	EXPECT_EQ(0x00, xp.reg(0x0F));
}

TEST_F(Ad8158Test, SelectChannelRewritesTheLowTwoBitsOfSwitchControl1)
{
	bind();
	xp.set_reg(0x01, 0xA4);
	EXPECT_EQ("0\n", read_text(file("select_channel")));
	struct Case {
		const char *text;
		u8 reg;
		const char *shown;
	} cases[] = {
		{"1", 0xA7, "1\n"}, {"2", 0xA5, "1\n"}, {"0", 0xA4, "0\n"}, {"12", 0xA7, "1\n"},
		{"0\n", 0xA4, "0\n"},
	};
	// Starting from A4 (low bits 00), 1 gives A4 | 03 = A7, then 2 gives A4 | 01 = A5. The text 12
	// selects channel 1 because only the first character counts, and channel 2 is shown as 1.
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		ctl->clear_logs();
		EXPECT_EQ((long)strlen(c.text), sim::write_file(file("select_channel"), c.text));
		EXPECT_EQ(c.reg, xp.reg(0x01));
		ASSERT_EQ(2u, writes().size());  /* the read's command, the write */
		EXPECT_EQ((std::vector<u8>{0x01, c.reg}), writes()[1]);
		EXPECT_EQ(c.shown, read_text(file("select_channel")));
	}
	/* only the file's own bits move; the rest of the register is kept */
	xp.set_reg(0x01, 0x5A);
	ASSERT_EQ(1, sim::write_file(file("select_channel"), "1"));
	EXPECT_EQ(0x5B, xp.reg(0x01));
}

TEST_F(Ad8158Test, SelectChannelFailuresLeaveTheChannel)
{
	bind();
	xp.set_reg(0x01, 0xA4);
	ASSERT_EQ(1, sim::write_file(file("select_channel"), "1"));

	ctl->clear_logs();
	// The register is read before the character is checked, so even a refused selection costs one
	// transfer.
	EXPECT_EQ(-EINVAL, sim::write_file(file("select_channel"), "3"));
	// 51 is the character code of 3, which the message prints as a number.
	EXPECT_TRUE(sim::log_contains("Invalid argument 51 passed to ad8158 select_channel"));
	EXPECT_EQ(1u, writes().size());  /* the read only */
	EXPECT_EQ(0xA7, xp.reg(0x01));

	xp.nack_reg(0x01, 1);
	EXPECT_EQ(-EIO, sim::write_file(file("select_channel"), "0"));
	EXPECT_TRUE(sim::log_contains("i2c read for device 0x48 from AD8158 failed with -5"));
	// This shows the channel the driver remembers and touches no register, so it still gives the
	// last successful selection.
	EXPECT_EQ("1\n", read_text(file("select_channel")));

	/* the read goes through, the write fails */
	ctl->script(I2cScript::in_start());
	ctl->script(I2cScript::fail(-ETIMEDOUT));
	EXPECT_EQ(-ETIMEDOUT, sim::write_file(file("select_channel"), "0"));
	EXPECT_TRUE(sim::log_contains("i2c write for device 0x48 from AD8158 failed with -110"));
	EXPECT_EQ(0xA7, xp.reg(0x01));
	EXPECT_EQ("1\n", read_text(file("select_channel")));
}

TEST_F(Ad8158Test, SoftResetRestoresTheSwitchAndChannelZero)
{
	bind();
	ASSERT_EQ(1, sim::write_file(file("select_channel"), "2"));
	xp.set_reg(0x41, 0x77);
	ctl->clear_logs();
	EXPECT_EQ(3, sim::write_file(file("reset_ad8158"), "zz\n"));
	ASSERT_EQ(1u, writes().size());
	EXPECT_EQ((std::vector<u8>{0x00, 0x01}), writes()[0]);
	EXPECT_EQ(1, xp.soft_resets);
	EXPECT_EQ(CrosspointSwitch::reset_value(0x41), xp.reg(0x41));
	EXPECT_EQ(CrosspointSwitch::reset_value(0x0F), xp.reg(0x0F));
	EXPECT_EQ("0\n", read_text(file("select_channel")));

	ASSERT_EQ(1, sim::write_file(file("select_channel"), "1"));
	ctl->script(I2cScript::fail(-EIO));
	EXPECT_EQ(-EIO, sim::write_file(file("reset_ad8158"), "1"));
	EXPECT_TRUE(sim::log_contains("Failed to reset AD8158-5"));
	// The remembered channel goes to 0 only after the reset write succeeds, so a failed one leaves
	// channel 1.
	EXPECT_EQ("1\n", read_text(file("select_channel")));
}

TEST_F(Ad8158Test, ProbeReleasesTheResetBitWaitsThenSetsMode3)
{
	// All of the low eight bits are set, so the expected EF proves that only bit 0x10 is cleared.
	sim::board_controller().set_reg(kResetReg, 0x000000FF);
	unsigned long long mode_at = 0;
	// Notes the simulated time of the first store to the mode register, to compare it with the
	// time of the reset write.
	xp.on_store = [&](u8 cmd, const std::vector<u8> &) {
		if (cmd == 0x0F && !mode_at)
			mode_at = sim::now_ns();
	};
	xp.set_reg(0x0F, 0x00);
	bind("kqx_drv_log_level=-1");
	EXPECT_TRUE(sim::log_contains("ad8158_probe addr=0x48"));
	EXPECT_EQ(0xEFu, sim::board_controller().read(kResetReg, 4));
	auto w = sim::board_controller().writes();
	ASSERT_EQ(1u, w.size());
	EXPECT_EQ(kResetReg, w[0].offset);
	EXPECT_EQ(4u, w[0].width);
	EXPECT_EQ(0xEFu, w[0].value);
	EXPECT_EQ(0x03, xp.reg(0x0F));
	ASSERT_NE(0u, mode_at);
	// The delays of 10 us and 1000 us make 1,010,000 ns.
	EXPECT_GE(mode_at - w[0].time_ns, 1010000ull);
	/* remove leaves the bit clear */
	remove_client();
	EXPECT_EQ(0xEFu, sim::board_controller().read(kResetReg, 4));
}

TEST_F(Ad8158Test, EachProbeFailureHasItsMessageCodeAndNoFile)
{
	// Each case arms one failure, in the order in which probe would meet them. reset_written tells
	// whether the failing step comes after the reset bit was cleared. The last case lets the first
	// file creation pass and fails the second.
	struct Case {
		const char *name;
		std::function<void(Ad8158Test *)> arm;
		const char *message;
		int code;
		bool reset_written;
	} cases[] = {
		{"no byte data",
		 [](Ad8158Test *t) { t->ctl->functionality = I2C_FUNC_I2C; },
		 "): ad8158 unsupported function", -ENOSYS, false},
		{"no mapping",
		 [](Ad8158Test *) { sim::fail_alloc_nth(1, sim::ALLOC_IOREMAP); },
		 "couldn't ioremap", -ENOMEM, false},
		{"mode write",
		 [](Ad8158Test *t) { t->xp.nack_reg(0x0F, 1); },
		 "Failed to initialise AD8158 - -5", -EIO, true},
		{"select_channel file",
		 [](Ad8158Test *) { sim::vfs_fail("device_create_file", -ENOMEM); },
		 "device_create_file select channel(", -ENOMEM, true},
		{"reset_ad8158 file",
		 [](Ad8158Test *) { sim::vfs_fail("device_create_file", -EEXIST, 1); },
		 "device_create_file reset_ad8158 (", -EEXIST, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.name);
		sim::board_controller().reset();
		// Bits 0x20 and 0x10 are set: once probe has cleared the second, 0x20 is left; a failure
		// before that leaves 0x30.
		sim::board_controller().set_reg(kResetReg, 0x30);
		prepare("kqx_drv_log_level=2");
		sim::log_clear();
		// Armed only after the module is loaded, so that the failure hits probe and not the load.
		c.arm(this);
		ASSERT_NE(nullptr, new_client("ad8158", 0x48));
		sim::fail_alloc_clear();
		sim::vfs_fail_clear();
		EXPECT_TRUE(sim::log_contains(c.message)) << sim::dmesg();
		EXPECT_TRUE(sim::log_contains("ad8158_probe: rtn = " + std::to_string(c.code)))
			<< sim::dmesg();
		EXPECT_TRUE(driver_files().empty());
		EXPECT_EQ(nullptr, i2c_get_clientdata(client));
		EXPECT_EQ(c.reset_written ? 0x20u : 0x30u, sim::board_controller().read(kResetReg, 4));
		remove_client();
		// The next case loads the module and builds the controller afresh, so both must be gone
		// first.
		ASSERT_EQ(0, sim::rmmod("ad8158"));
		ctl->remove();
	}
}

TEST_F(Ad8158Test, ProbeWithoutMemoryFreesNothingItDidNotTake)
{
	prepare("kqx_drv_log_level=2");
	bool hit = false;
	// How many allocations come before the driver's own is not fixed here, so the nth is failed
	// for n = 1, 2 and so on until the driver's message appears. An earlier failure can leave no
	// client at all, hence the test of c.
	for (unsigned long n = 1; n < 40 && !hit; n++) {
		sim::log_clear();
		sim::fail_alloc_nth(n, sim::ALLOC_KMALLOC);
		struct i2c_client *c = new_client("ad8158", 0x48);
		sim::fail_alloc_clear();
		if (c && sim::log_contains("ad8158 failed to allocate client data memory")) {
			hit = true;
			EXPECT_TRUE(driver_files().empty());
			EXPECT_TRUE(sim::log_contains("ad8158_probe: rtn = -12"));
			EXPECT_TRUE(sim::board_controller().writes().empty());
		}
		remove_client();
	}
	EXPECT_TRUE(hit);
}

TEST_F(Ad8158Test, WriteErrorsAreLoggedByCodeAndLevel)
{
	bind();
	struct Case {
		int level;
		int code;
		bool info, error;
	} cases[] = {
		{0, -EIO, false, false},
		{1, -EIO, true, false},
		{0, -ETIMEDOUT, false, true},
		{1, -ETIMEDOUT, false, true},
		{-1, -ETIMEDOUT, false, false},
	};
	// An -EIO is logged as information from level 1, the other error as an error from level 0, and
	// level -1 silences the latter.
	for (const Case &c : cases) {
		SCOPED_TRACE(std::to_string(c.level) + " " + std::to_string(c.code));
		set_level(c.level);
		sim::log_clear();
		ctl->script(I2cScript::fail(c.code));
		EXPECT_EQ(c.code, sim::write_file(file("reg_mode"), "3c"));
		std::string tail = "Write err " + std::to_string(c.code) +
				   ": parent MPC adapter, child ad8158 at i2c address 0048, "
				   "register 0F data 0x3c";
		EXPECT_EQ(c.info, sim::log_contains("set_reg_mode: " + tail)) << sim::dmesg();
		EXPECT_EQ(c.error, sim::log_contains("set_reg_mode (line ") &&
					   sim::log_contains(tail))
			<< sim::dmesg();
		for (const auto &r : sim::log_records())
			EXPECT_EQ(r.text.find("set_reg_mode: ") == 0 ? 6 : 3, r.level) << r.text;
	}
	set_level(0);
	sim::log_clear();
	xp.nack_reg(0x05, 1);
	// A failed read returns no bytes, so the file reads as empty instead of giving an error.
	EXPECT_EQ("", read_text(file("reg_switch_core_headroom")));
	EXPECT_TRUE(sim::log_contains("): Read ad8158 reg at 05 failed rtn -5")) << sim::dmesg();
}

TEST_F(Ad8158Test, InitLogsAlwaysAndTracesAtLevel2)
{
	controller().attach(&xp);
	ASSERT_EQ(0, load("ad8158", "kqx_drv_log_level=-1"));
	EXPECT_TRUE(sim::log_contains("ad8158_init"));
	EXPECT_FALSE(sim::log_contains("ad8158 rtn"));
	ASSERT_EQ(0, sim::rmmod("ad8158"));
	sim::log_clear();
	ASSERT_EQ(0, load("ad8158", "kqx_drv_log_level=2"));
	EXPECT_TRUE(sim::log_contains("ad8158_init: ad8158 rtn = 0")) << sim::dmesg();
	// The entry is expected to read 0 although the module was loaded with level 2: the load
	// parameter does not show there.
	EXPECT_EQ("0\n", read_text("/proc/sys/ad8158/debug"));
	ASSERT_NE(nullptr, new_client("ad8158", 0x48));
	remove_client();
	EXPECT_TRUE(sim::log_contains("ad8158_remove: ad8158 rtn = 0"));
	ASSERT_EQ(0, sim::rmmod("ad8158"));
	EXPECT_TRUE(sim::log_contains("ad8158_exit: exit"));
	EXPECT_FALSE(sim::exists("/proc/sys/ad8158"));
}

// The sysctl directory is made only after the driver is registered, so a failed load has none to
// remove.
TEST_F(Ad8158Test, FailedDriverRegistrationLeavesNoSysctlDirectory)
{
	sim::vfs_fail("driver_register", -ENOMEM);
	EXPECT_EQ(-ENOMEM, load("ad8158"));
	EXPECT_TRUE(sim::log_contains("Could not initialize ad8158 driver, rtn = -12"))
		<< sim::dmesg();
	EXPECT_FALSE(sim::exists("/proc/sys/ad8158"));
}

TEST_F(Ad8158Test, SelectChannelIsOneReadModifyWriteAgainstOtherWriters)
{
	/* the controller finishes each transfer on its second poll: without
	 * the driver's lock the other process's write lands between the
	 * selection's read and its write */
	bind("", sim::I2C_OPS_QUEUED);
	ctl->default_script = I2cScript::after_polls(2);
	xp.set_reg(0x01, 0xA4);
	struct task_struct *a = sim::process_create("xp-select");
	struct task_struct *b = sim::process_create("xp-write");
	// 99 means not returned yet; it is neither an expected byte count nor an error code.
	std::atomic<long> ra{99}, rb{99};
	sim::ProcessThread ta(a, [&] { ra = sim::write_file(file("select_channel"), "1"); });
	sim::settle();
	ASSERT_EQ(1, ctl->starts);   /* the selection's read is on the bus */
	// The first process holds the semaphore while it waits for the bus, so this one blocks before
	// its transfer.
	sim::ProcessThread tb(b, [&] { rb = sim::write_file(file("reg_switch_ctrl1"), "f0"); });
	sim::settle();
	// Simulated time moves in 1 ms steps so that the polls can finish; at most 100 steps are
	// taken.
	for (int i = 0; i < 100 && (ra == 99 || rb == 99); i++) {
		sim::advance_ms(1);
		sim::run_pending();
		sim::settle();
	}
	ta.join();
	tb.join();
	EXPECT_EQ(1, ra.load());
	EXPECT_EQ(2, rb.load());
	/* selection first (read A4, write A7), then the other write */
	auto w = writes();
	// If the F0 had come between the read and the write, A7 would overwrite it and the register
	// would end as A7.
	ASSERT_EQ(3u, w.size());
	EXPECT_EQ((std::vector<u8>{0x01}), w[0]);
	EXPECT_EQ((std::vector<u8>{0x01, 0xA7}), w[1]);
	EXPECT_EQ((std::vector<u8>{0x01, 0xF0}), w[2]);
	EXPECT_EQ(0xF0, xp.reg(0x01));
}

TEST_F(Ad8158Test, NoFileRemainsAfterUnloadOrClientRemoval)
{
	bind();
	ASSERT_EQ(0, sim::rmmod("ad8158"));
	EXPECT_TRUE(driver_files().empty());
	// The client outlived the unload, so loading the module again binds to it and makes all 44
	// files.
	ASSERT_EQ(0, load("ad8158"));
	EXPECT_EQ(44u, driver_files().size());
	std::string d = dir();
	remove_client();
	EXPECT_FALSE(sim::exists(d));
}

} // namespace

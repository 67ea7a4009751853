// bcm59121: the PoE controller's register files, its firmware download,
// probe and load failures and the log level, as a daemon sees them in the
// client's sysfs directory.
#include "i2c_client_fixture.h"

#include <sim/i2c_chips.h>

#include <linux/errno.h>
#include <sys/stat.h>

#include <cstring>
#include <fcntl.h>

#include "bcm59121.h"

namespace {

using sim::I2cScript;
using sim::PoeController;

// One expected sysfs file. The mode also selects which accesses must work: 0444 only reads, 0200
// only writes, 0644 both.
struct RegFile {
	const char *name;
	// Register behind the file. For 0x75 this holds for reads only: a write to that file goes to
	// the firmware port 0x70.
	int reg;
	unsigned mode;
};

/* every register file in its order of creation */
const RegFile kFiles[] = {
	{"reg_intr", 0x00, 0444}, {"reg_intr_mask", 0x01, 0644}, {"reg_pwr_ev_ro", 0x02, 0444},
	{"reg_pwr_ev_cor", 0x03, 0444}, {"reg_det_cl_ev_ro", 0x04, 0444},
	{"reg_det_cl_ev_cor", 0x05, 0444}, {"reg_fault_ev_ro", 0x06, 0444},
	{"reg_fault_ev_cor", 0x07, 0444}, {"reg_start_ev_ro", 0x08, 0444},
	{"reg_start_ev_cor", 0x09, 0444}, {"reg_supply_ev_ro", 0x0A, 0444},
	{"reg_supply_ev_cor", 0x0B, 0444}, {"reg_status_port_1", 0x0C, 0444},
	{"reg_status_port_2", 0x0D, 0444}, {"reg_status_port_3", 0x0E, 0444},
	{"reg_status_port_4", 0x0F, 0444}, {"reg_status_pwr", 0x10, 0444},
	{"reg_status_pin", 0x11, 0444}, {"reg_port_mode", 0x12, 0644},
	{"reg_disconnect_en", 0x13, 0644}, {"reg_det_cl_en", 0x14, 0644},
	{"reg_pwr_pr", 0x15, 0644}, {"reg_timing", 0x16, 0644}, {"reg_misc", 0x17, 0644},
	{"reg_pb_det_cl", 0x18, 0200}, {"reg_pb_pwr_en", 0x19, 0200}, {"reg_pb_reset", 0x1A, 0200},
	{"reg_general_id", 0x1B, 0444}, {"reg_reserved_1c", 0x1C, 0444},
	{"reg_general_test_en", 0x1D, 0644}, {"reg_police_port_1_2", 0x1E, 0644},
	{"reg_police_port_3_4", 0x1F, 0644}, {"reg_test_0", 0x20, 0644}, {"reg_test_1", 0x21, 0644},
	{"reg_test_2", 0x22, 0644}, {"reg_pwr_en", 0x23, 0644}, {"reg_pwr_fault_ro", 0x24, 0644},
	{"reg_pwr_fault_cor", 0x25, 0644}, {"reg_remap", 0x26, 0644},
	{"reg_pwr_prio_p1_p2", 0x27, 0644}, {"reg_pwr_prio_p3_p4", 0x28, 0644},
	{"reg_rsvd_29", 0x29, 0644}, {"reg_icut_p1_p2", 0x2A, 0644}, {"reg_icut_p3_p4", 0x2B, 0644},
	{"reg_temp", 0x2C, 0644}, {"reg_temp_low", 0x2D, 0644}, {"reg_volt_lsb", 0x2E, 0644},
	{"reg_volt_msb", 0x2F, 0644}, {"reg_idc_p1_lsb", 0x30, 0444},
	{"reg_idc_p1_msb", 0x31, 0444}, {"reg_vdc_p1_lsb", 0x32, 0444},
	{"reg_vdc_p1_msb", 0x33, 0444}, {"reg_idc_p2_lsb", 0x34, 0444},
	{"reg_idc_p2_msb", 0x35, 0444}, {"reg_vdc_p2_lsb", 0x36, 0444},
	{"reg_vdc_p2_msb", 0x37, 0444}, {"reg_idc_p3_lsb", 0x38, 0444},
	{"reg_idc_p3_msb", 0x39, 0444}, {"reg_vdc_p3_lsb", 0x3A, 0444},
	{"reg_vdc_p3_msb", 0x3B, 0444}, {"reg_idc_p4_lsb", 0x3C, 0444},
	{"reg_idc_p4_msb", 0x3D, 0444}, {"reg_vdc_p4_lsb", 0x3E, 0444},
	{"reg_vdc_p4_msb", 0x3F, 0444}, {"reg_2x_pwe_sine_dis", 0x40, 0644},
	{"reg_frm_rev", 0x41, 0644}, {"reg_watchdog", 0x42, 0644}, {"reg_device_id", 0x43, 0644},
	{"reg_res_p1", 0x44, 0444}, {"reg_res_p2", 0x45, 0444}, {"reg_res_p3", 0x46, 0444},
	{"reg_res_p4", 0x47, 0444}, {"reg_cap_p1", 0x48, 0444}, {"reg_cap_p2", 0x49, 0444},
	{"reg_cap_p3", 0x4A, 0444}, {"reg_cap_p4", 0x4B, 0444},
	{"reg_firmware_dnld", 0x75, 0644},
};
// 77 rows: registers 0x00 to 0x4B without a gap make 76, and 0x75 is the last. Up to 0x4B the row
// index equals the register number.
constexpr size_t kNumFiles = sizeof(kFiles) / sizeof(kFiles[0]);

class Bcm59121Test : public i2cdrv::I2cClientTest {
protected:
	// The address has to match the one given to new_client(), or the driver's transfers reach no
	// chip.
	PoeController poe{0x20};

	/* controller, module and a bound client at 0x20 */
	void bind(const std::string &args = "", unsigned ops = sim::I2C_OPS_CLASSIC)
	{
		controller(ops).attach(&poe);
		// ASSERT_* returns from the function it stands in, so a failure here ends bind() and is
		// recorded, but does not itself end the calling test.
		ASSERT_EQ(0, load("bcm59121", args)) << sim::dmesg();
		ASSERT_NE(nullptr, new_client("bcm59121", 0x20));
		ASSERT_TRUE(sim::exists(file("reg_intr"))) << sim::dmesg();
		// Drops whatever setup put on the bus, so that tests counting writes() see their own
		// transfers alone.
		ctl->clear_logs();
	}
	const u8 *image() const
	{
		// The symbol is looked up in the loaded module, so this is for use after bind().
		return (const u8 *)sim::module_symbol("bcm59121", "Ostrane_Brcm_PoE_firmware");
	}
};

TEST_F(Bcm59121Test, EveryRegisterFileHasItsRegisterAndMode)
{
	bind();
	std::vector<std::string> expect;
	for (const RegFile &f : kFiles)
		expect.push_back(f.name);
	// Vectors compare element by element and the table is in register order, so the names are
	// sorted to match the listing.
	std::sort(expect.begin(), expect.end());
	EXPECT_EQ(expect, driver_files());
	ASSERT_EQ(77u, kNumFiles);

	for (size_t i = 0; i < kNumFiles; i++) {
		const RegFile &f = kFiles[i];
		SCOPED_TRACE(f.name);
		sim::Stat st;
		ASSERT_EQ(0, sim::stat(file(f.name), &st));
		EXPECT_EQ(f.mode, st.mode);
		// Gives each row its own value, from 0x80 for row 0 to 0xCC for row 76, so a file wired to
		// another row's register shows a wrong number. The top bit also keeps it distinct from the
		// 0x3C written below.
		u8 v = (u8)(0x80 | i);
		poe.set_reg(f.reg, v);
		char want[8];
		snprintf(want, sizeof(want), "%02X\n", v);
		// A refused read comes back from read_text() as "E" and the negative errno, here "E-13",
		// which cannot be mistaken for register text.
		if (f.mode & 0444)
			EXPECT_EQ(want, read_text(file(f.name)));
		else
			EXPECT_EQ("E" + std::to_string(-EACCES), read_text(file(f.name)));
		if (f.mode & 0200) {
			// Here "3c" would be taken as block number 60 and sent to the port, leaving register
			// 0x75 without the written value.
			if (f.reg == 0x75)
				continue;  /* the firmware port: below */
			EXPECT_EQ(2, sim::write_file(file(f.name), "3c"));
			EXPECT_EQ(0x3C, poe.reg(f.reg));
		} else {
			// The refused write must also leave the register alone, so it still holds v.
			EXPECT_EQ(-EACCES, sim::write_file(file(f.name), "3c"));
			EXPECT_EQ(v, poe.reg(f.reg));
		}
	}
}

TEST_F(Bcm59121Test, FilesAreCreatedInTableOrderAndAFailedOneIsJustMissing)
{
	controller().attach(&poe);
	// bind() is not used because the fault has to be armed between loading the module and creating
	// the client. Level 2 makes the probe's closing trace visible.
	ASSERT_EQ(0, load("bcm59121", "kqx_drv_log_level=2"));
	/* the 28th creation fails: reg_general_id, the 28th row */
	sim::vfs_fail("device_create_file", -ENOMEM, 27);
	ASSERT_NE(nullptr, new_client("bcm59121", 0x20));
	EXPECT_FALSE(sim::exists(file("reg_general_id")));
	EXPECT_TRUE(sim::exists(file("reg_pb_reset")));
	EXPECT_TRUE(sim::exists(file("reg_reserved_1c")));
	EXPECT_EQ(76u, driver_files().size());
	EXPECT_TRUE(sim::log_contains("bcm59121_probe: rtn = 0"));
}

TEST_F(Bcm59121Test, ReadsShowTwoUpperCaseDigitsAndTraceTheValue)
{
	bind("kqx_drv_log_level=2");
	// Ten checks both the zero padding and the upper case: "0A", not "a" or "0a".
	poe.set_reg(0x01, 10);
	EXPECT_EQ("0A\n", read_text(file("reg_intr_mask")));
	EXPECT_TRUE(sim::log_contains("show_reg_intr_mask: read BCM59121 register at 01 data 0A"))
		<< sim::dmesg();
	poe.set_reg(0x01, 0xFF);
	EXPECT_EQ("FF\n", read_text(file("reg_intr_mask")));
	/* reg_test_0 and reg_test_1 are 0x20 and 0x21 */
	poe.set_reg(0x20, 0x12);
	poe.set_reg(0x21, 0x34);
	EXPECT_EQ("12\n", read_text(file("reg_test_0")));
	EXPECT_EQ("34\n", read_text(file("reg_test_1")));
}

TEST_F(Bcm59121Test, WritesParseHexAndStoreTheLowByte)
{
	bind("kqx_drv_log_level=2");
	// Text is parsed as hex and cut to 16 bits for the trace, then to 8 for the register: "12345"
	// is traced as 2345 and stored as 0x45. "x1" has no leading hex digit, so it counts as 0 and
	// is still written.
	struct Case {
		const char *text;
		u8 stored;
		const char *trace;
	} cases[] = {
		{"1ff", 0xFF, "data 1FF"},
		{"0x3c", 0x3C, "data 3C"},
		{"x1", 0x00, "data 00"},
		{"12345", 0x45, "data 2345"},
		{"7\n", 0x07, "data 07"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		sim::log_clear();
		// No case stores 0xAA, so even the 0x00 from "x1" proves that a write took place.
		poe.set_reg(0x01, 0xAA);
		ctl->clear_logs();
		// Success returns the full text length, trailing newline included: 2 for "7\n".
		EXPECT_EQ((long)strlen(c.text), sim::write_file(file("reg_intr_mask"), c.text));
		EXPECT_EQ(c.stored, poe.reg(0x01));
		ASSERT_EQ(1u, writes().size());
		EXPECT_EQ((std::vector<u8>{0x01, c.stored}), writes()[0]);
		EXPECT_TRUE(sim::log_contains(std::string("set_reg_intr_mask: wrote BCM59121 register at 01 ") +
					      c.trace))
			<< sim::dmesg();
	}
}

TEST_F(Bcm59121Test, FirmwareBlocksGoOutAsOneBlockWriteEach)
{
	bind("kqx_drv_log_level=2");
	const u8 *img = image();
	ASSERT_NE(nullptr, img);
	// Builds the expected message: port, 0x80, the image offset with its high byte first, then 16
	// image bytes, 20 bytes in all. Block 0x3FF starts at 1023 * 16 = 16368 = 0x3FF0, so its
	// offset bytes are 3F F0.
	auto block = [&](unsigned n) {
		std::vector<u8> b = {0x70, 0x80, (u8)((n * 16) >> 8), (u8)(n * 16)};
		b.insert(b.end(), img + n * 16, img + n * 16 + 16);
		return b;
	};
	// "107d0" is cut to 16 bits like any other number and so becomes the end marker 0x7D0, which
	// goes out as two bytes with no image data.
	struct Case {
		const char *text;
		std::vector<u8> bus;
		const char *trace;
	} cases[] = {
		{"0", block(0), "data 00"},
		{"3ff", block(0x3FF), "data 3FF"},
		{"7d0", {0x70, 0x40}, "data 7D0"},
		{"107d0", {0x70, 0x40}, "data 7D0"},
		{"1a", block(0x1A), "data 1A"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		ctl->clear_logs();
		sim::log_clear();
		EXPECT_EQ((long)strlen(c.text), sim::write_file(file("reg_firmware_dnld"), c.text));
		ASSERT_EQ(1u, writes().size());
		EXPECT_EQ(c.bus, writes()[0]);
		EXPECT_TRUE(sim::log_contains(
			std::string("set_reg_firmware_dnld: wrote BCM59121 register at 4C ") + c.trace))
			<< sim::dmesg();
	}
	/* block 3ff carries image bytes 16368..16383 */
	EXPECT_EQ(0, memcmp(&block(0x3FF)[4], img + 16368, 16));

	/* a number naming no part of the image sends nothing */
	for (const char *bad : {"400", "7cf", "7d1", "ffff"}) {
		SCOPED_TRACE(bad);
		ctl->clear_logs();
		// 0x400 is the first number past the last block; 7cf and 7d1 lie on either side of the end
		// marker, so a range check in place of an exact match would be caught.
		EXPECT_EQ(-EINVAL, sim::write_file(file("reg_firmware_dnld"), bad));
		EXPECT_TRUE(ctl->bus_log.empty());
	}
}

TEST_F(Bcm59121Test, AFullDownloadLandsTheBuiltInImageInTheController)
{
	bind();
	char text[8];
	for (unsigned n = 0; n < BCM59121_FW_BLOCKS; n++) {
		// The file parses hex, so the block number is printed in hex: block 10 is sent as "a", not
		// "10".
		snprintf(text, sizeof(text), "%x", n);
		ASSERT_EQ((long)strlen(text), sim::write_file(file("reg_firmware_dnld"), text)) << n;
	}
	EXPECT_EQ(0, poe.bad_blocks);
	EXPECT_EQ(0, memcmp(poe.image.data(), image(), BCM59121_FW_SIZE));
	ASSERT_EQ(3, sim::write_file(file("reg_firmware_dnld"), "7d0"));
	EXPECT_EQ(1, poe.end_markers);
	/* the status register 0x75 through the same file */
	EXPECT_EQ("01\n", read_text(file("reg_firmware_dnld")));

	/* an end marker after a partial download: the controller says so */
	ASSERT_EQ(1, sim::write_file(file("reg_firmware_dnld"), "5"));
	// One block since the last end marker is not a whole image. The marker write itself still
	// succeeds; only the status read afterwards tells the difference.
	ASSERT_EQ(3, sim::write_file(file("reg_firmware_dnld"), "7d0"));
	EXPECT_EQ("80\n", read_text(file("reg_firmware_dnld")));
}

TEST_F(Bcm59121Test, FailedTransfersGiveEmptyReadsAndFailedWrites)
{
	bind();
	/* a register the controller does not acknowledge */
	poe.nack_reg(0x00);
	// A failed transfer reads as an empty file rather than an error, so the cause is found only in
	// the log.
	EXPECT_EQ("", read_text(file("reg_intr")));
	// The message is matched in two pieces around its line number, so moving code in the driver
	// does not break the test.
	EXPECT_TRUE(sim::log_contains("show_reg_intr (line ")) << sim::dmesg();
	EXPECT_TRUE(sim::log_contains("): read BCM59121 register at 00 failed"));
	// A count of 0 lifts the refusal, so the following steps start from a working register.
	poe.nack_reg(0x00, 0);

	poe.nack_reg(0x01);
	EXPECT_EQ(-EIO, sim::write_file(file("reg_intr_mask"), "5"));
	EXPECT_TRUE(sim::log_contains("): write BCM59121 register at 01 failed"));
	poe.nack_reg(0x01, 0);

	/* the controller's own error code comes back as it is */
	ctl->script(I2cScript::fail(-ETIMEDOUT));
	// This code differs from the -EIO of a refused register, so a driver that turned each failure
	// into -EIO would fail here.
	EXPECT_EQ(-ETIMEDOUT, sim::write_file(file("reg_misc"), "5"));
	ctl->script(I2cScript::fail(-EIO));
	sim::log_clear();
	EXPECT_EQ(-EIO, sim::write_file(file("reg_firmware_dnld"), "0"));
	EXPECT_TRUE(sim::log_contains("set_reg_firmware_dnld (line "));
	EXPECT_TRUE(sim::log_contains("): write BCM59121 register at 4C failed"));
	ctl->script(I2cScript::fail(-EIO));
	sim::log_clear();
	EXPECT_EQ("", read_text(file("reg_firmware_dnld")));
	EXPECT_TRUE(sim::log_contains("): read BCM59121 register at 4C failed"));

	/* a missing controller: every access fails, nothing hangs */
	poe.present = false;
	EXPECT_EQ("", read_text(file("reg_general_id")));
	// With nobody answering the address the error is -ENXIO, unlike the -EIO of a chip that
	// refuses one register.
	EXPECT_EQ(-ENXIO, sim::write_file(file("reg_timing"), "1"));
}

TEST_F(Bcm59121Test, LogLevelGatesErrorsAndTraces)
{
	// Level -1 silences everything, the default of 0 lets errors through, and 2 adds the traces.
	struct Case {
		const char *args;
		bool errors, traces;
	} cases[] = {
		{"kqx_drv_log_level=-1", false, false},
		{"", true, false},
		{"kqx_drv_log_level=2", true, true},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.args);
		// The level is a load parameter, so each case loads the module afresh and the end of the
		// loop takes everything down again.
		bind(c.args);
		sim::log_clear();
		// Refuses one access only: the first read below produces the error line, and the second
		// succeeds and produces the trace.
		poe.nack_reg(0x02, 1);
		EXPECT_EQ("", read_text(file("reg_pwr_ev_ro")));
		EXPECT_EQ(c.errors, sim::log_contains("read BCM59121 register at 02 failed"));
		EXPECT_EQ("00\n", read_text(file("reg_pwr_ev_ro")));
		EXPECT_EQ(c.traces, sim::log_contains("read BCM59121 register at 02 data 00"));
		remove_client();
		EXPECT_EQ(c.traces, sim::log_contains("bcm59121_remove: rtn = 0"));
		ASSERT_EQ(0, sim::rmmod("bcm59121"));
		EXPECT_EQ(c.traces, sim::log_contains("bcm59121_exit: exit"));
		ctl->remove();
	}
}

TEST_F(Bcm59121Test, DebugFileSetsTheLevelAndReadsItsOwnValue)
{
	bind();
	EXPECT_EQ("0\n", read_text("/proc/sys/bcm59121/debug"));
	EXPECT_EQ("00\n", read_text(file("reg_intr")));
	EXPECT_FALSE(sim::log_contains("read BCM59121 register at 00 data"));
	ASSERT_EQ(2, sim::write_file("/proc/sys/bcm59121/debug", "2\n"));
	EXPECT_EQ("2\n", read_text("/proc/sys/bcm59121/debug"));
	EXPECT_EQ("00\n", read_text(file("reg_intr")));
	EXPECT_TRUE(sim::log_contains("show_reg_intr: read BCM59121 register at 00 data 00"));
	ASSERT_EQ(3, sim::write_file("/proc/sys/bcm59121/debug", "-1\n"));
	// Needed for the last check, which demands a completely empty log and not just the absence of
	// one message.
	sim::log_clear();
	poe.present = false;
	EXPECT_EQ("", read_text(file("reg_intr")));
	EXPECT_EQ("", sim::dmesg());
}

TEST_F(Bcm59121Test, ProbeRefusesAnAdapterWithoutByteData)
{
	controller().attach(&poe);
	// Only the write half of byte data is missing, so a probe that tested just the read half would
	// bind here.
	ctl->functionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_READ_BYTE_DATA;
	ASSERT_EQ(0, load("bcm59121", "kqx_drv_log_level=2"));
	// The client device is still created when the probe refuses it; it merely stays without a
	// driver and its files.
	ASSERT_NE(nullptr, new_client("bcm59121", 0x20));
	EXPECT_TRUE(driver_files().empty());
	EXPECT_TRUE(sim::log_contains("bcm59121_probe (line ")) << sim::dmesg();
	EXPECT_TRUE(sim::log_contains("): unsupported function"));
	EXPECT_TRUE(sim::log_contains("bcm59121_probe: rtn = -38"));
}

TEST_F(Bcm59121Test, ProbeWithoutMemoryLeavesNoRecordAndNoFile)
{
	controller().attach(&poe);
	ASSERT_EQ(0, load("bcm59121", "kqx_drv_log_level=2"));
	/* sweep the allocations of making and binding a client until the
	 * driver's record is the one refused */
	bool hit = false;
	// Each round refuses the n-th kmalloc. Which one belongs to the driver's record depends on how
	// many come before it, so the test searches instead of fixing a number.
	for (unsigned long n = 1; n < 40 && !hit; n++) {
		sim::log_clear();
		sim::fail_alloc_nth(n, sim::ALLOC_KMALLOC);
		struct i2c_client *c = new_client("bcm59121", 0x20);
		sim::fail_alloc_clear();
		// In earlier rounds the refused allocation may be one needed to create the client itself,
		// giving a null c; such rounds prove nothing and are passed over.
		if (c && sim::log_contains("failed to allocate client data memory")) {
			hit = true;
			EXPECT_TRUE(driver_files().empty());
			// The client must not keep a pointer to a record that was never made.
			EXPECT_EQ(nullptr, i2c_get_clientdata(c));
			EXPECT_TRUE(sim::log_contains("bcm59121_probe: rtn = -12"));
		}
		remove_client();
	}
	// Without this the test would pass even if no round ever reached the driver's own allocation.
	EXPECT_TRUE(hit);
}

TEST_F(Bcm59121Test, NoFileRemainsAfterClientRemovalOrUnload)
{
	bind();
	remove_client();
	EXPECT_FALSE(sim::exists("/sys/bus/i2c/devices/3-0020"));
	ASSERT_NE(nullptr, new_client("bcm59121", 0x20));
	ASSERT_EQ(77u, driver_files().size());
	// This time the client is still bound, so the unload itself has to remove the 77 files.
	ASSERT_EQ(0, sim::rmmod("bcm59121"));
	EXPECT_TRUE(driver_files().empty());
	EXPECT_FALSE(sim::exists("/proc/sys/bcm59121"));
	/* the client stays and binds again when the module comes back */
	ASSERT_EQ(0, load("bcm59121"));
	EXPECT_EQ(77u, driver_files().size());
}

TEST_F(Bcm59121Test, FailedDriverRegistrationLeavesNoSysctlDirectory)
{
	// Only one registration is refused, which lets the second load below succeed.
	sim::vfs_fail("driver_register", -ENOMEM);
	EXPECT_EQ(-ENOMEM, load("bcm59121"));
	EXPECT_FALSE(sim::module_loaded("bcm59121"));
	EXPECT_FALSE(sim::exists("/proc/sys/bcm59121"));
	/* and a normal load has it */
	ASSERT_EQ(0, load("bcm59121"));
	EXPECT_TRUE(sim::exists("/proc/sys/bcm59121/debug"));
}

} // namespace

// ravlet route-processor controls: status-LED priority, LEDs, fans,
// control registers, GNSS and clock commands.
#include "ravlet_fixture.h"

#include "../rp_controls.h"

using namespace ravlet_test;

namespace {

// Every test starts from a plugged FPGA model and a loaded module. The pointers below lead
// straight into the module's own variables, so a test can plant a state without a command. They
// hold only while the module stays loaded, which is until TearDown.
class RpControlsTest : public RavletTest {
protected:
	u32 *events = nullptr;
	u32 *fan_global = nullptr;
	u8 *fan_failed = nullptr;
	u32 *pps_cfg = nullptr;
	// User-space address of one shared page. It is passed to handlers as their argument, so each
	// new request overwrites the previous one.
	uint32_t buf = 0;

	void SetUp() override
	{
		RavletTest::SetUp();
		// Must come before the var() lookups, which resolve symbols of the loaded module.
		start();
		events = var<u32>("status_led_events");
		fan_global = var<u32>("fan_speed_global");
		fan_failed = var<u8>("is_fan_failed");
		pps_cfg = var<u32>("prev_1pps_src_cfg");
		buf = sim::user_map(4096);
		// Forgets the writes made while the module loaded, so wrote() and writes() report only
		// what a test caused.
		fpga->clear_writes();
		sim::log_clear();
	}
	// Looks the handler up by name and calls it directly, without going through
	// cpld_core_process_ioctl. The argument is either a bit mask or a user address, depending on
	// the command.
	int call(const char *name, unsigned long arg) { return fn<HandlerFn>(name)(arg); }
	// Places v at the start of the page and returns the page's address, ready to be passed as the
	// argument of a command that copies its value from user space.
	uint32_t u32_arg(uint32_t v)
	{
		EXPECT_TRUE(sim::user_write(buf, &v, sizeof(v)));
		return buf;
	}
	// True even if the write left the value unchanged, which a comparison of reg() would miss.
	// Counts from the last clear_writes().
	bool wrote(uint32_t off) { return !fpga->writes_at(off).empty(); }
};

/* ---- status-LED priority ---- */

TEST_F(RpControlsTest, PriorityTableKeepsTheUpperBits)
{
	// The order is 0x100 first (code 0x80), then 0x400 or 0x08 (code 2), then 0x10 or 0x20 (code
	// 0), and 4 when none of these is set. Bits 0x01 and 0x200 take no part, so they give the idle
	// code 4.
	struct {
		u32 events;
		u32 code;
	} const cases[] = {
		{ 0, 4 },         { 0x100, 0x80 }, { 0x100 | 0x400 | 0x08, 0x80 },
		{ 0x400, 2 },     { 0x08, 2 },     { 0x400 | 0x10, 2 },
		{ 0x10, 0 },      { 0x20, 0 },     { 0x10 | 0x20, 0 },
		{ 0x01, 4 },      { 0x200, 4 },
	};
	auto prio = fn<u32 (*)(u32)>("cpld_ioctl_status_led_prioritize");
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.events);
		*events = c.events;
		// The whole low byte is replaced: with 0x10 pending, 0xABCDEF12 becomes 0xABCDEF00, and
		// nothing of the old 0x12 remains.
		EXPECT_EQ(prio(0xABCDEF12u), 0xABCDEF00u | c.code);
	}
}

TEST_F(RpControlsTest, AlarmFanAndUserCausesInSequence)
{
	fpga->set_reg(0x14, 0x12345611);
	// The cause 0x10 selects code 0, so the low byte 0x11 is replaced while 0x123456 above it
	// stays.
	ASSERT_EQ(call("cpld_ioctl_qvp_alarm_ctrl_enable", 0x10), 0);
	EXPECT_EQ(fpga->reg(0x14), 0x12345600u);
	ASSERT_EQ(call("cpld_ioctl_qvp_led_on", 0x400), 0);
	EXPECT_EQ(*events, 0x410u);
	EXPECT_EQ(fpga->reg(0x14) & 0xFF, 2u);
	// Cause 0x10 is still pending, so the code falls from 2 back to 0. It reaches the idle 4 only
	// after the disable below.
	ASSERT_EQ(call("cpld_ioctl_qvp_led_off", 0x400), 0);
	EXPECT_EQ(fpga->reg(0x14) & 0xFF, 0u);
	ASSERT_EQ(call("cpld_ioctl_qvp_alarm_ctrl_disable", 0x10), 0);
	EXPECT_EQ(fpga->reg(0x14), 0x12345604u);

	/* a user request wins over everything, and goes again with LED-off */
	call("cpld_ioctl_qvp_alarm_ctrl_enable", 0x08);
	ASSERT_EQ(call("cpld_ioctl_qvp_led_on", 0x100), 0);
	EXPECT_EQ(fpga->reg(0x14) & 0xFF, 0x80u);
	// Limits the later check on register 0x20 to the LED-off call alone.
	fpga->clear_writes();
	ASSERT_EQ(call("cpld_ioctl_qvp_led_off", 0x100), 0);
	EXPECT_EQ(fpga->reg(0x14) & 0xFF, 2u);
	EXPECT_FALSE(wrote(0x20)) << "the user request leaves the RP LEDs alone";
	/* disable clears only the alarm causes it names */
	*events = 0x08 | 0x10 | 0x20 | 0x01;
	// The argument covers all four planted bits, yet 0x01 survives: the handler narrows the mask
	// to the alarm causes 0x08, 0x10 and 0x20.
	call("cpld_ioctl_qvp_alarm_ctrl_disable", 0xFFFF);
	EXPECT_EQ(*events, 0x01u);
}

/* ---- fans ---- */

TEST_F(RpControlsTest, FanFailureOverrideRemembersTheFirstSpeedAndRestoresIt)
{
	// The speed of this zone sits in bits 8 to 14 and the bits around it must survive. Speed 40
	// reads 0x80002801, and the override to 100 makes it 0x80006401.
	fpga->set_reg(0x1104, 0x80000001u | (40u << 8));
	ASSERT_EQ(call("cpld_ioctl_qvp_led_on", 0x400), 0);
	EXPECT_EQ(*fan_failed, 1);
	EXPECT_EQ(*fan_global, 40u);
	EXPECT_EQ(fpga->reg(0x1104), 0x80000001u | (100u << 8));
	// These zones are written as a whole, speed in the second byte and 3 in the low one: 100 is
	// 0x64, hence 0x6403.
	for (uint32_t off : { 0x1108u, 0x110Cu, 0x112Cu })
		EXPECT_EQ(fpga->reg(off), 0x6403u) << std::hex << off;

	/* second LED-on keeps what the first remembered */
	ASSERT_EQ(call("cpld_ioctl_qvp_led_on", 0x400), 0);
	// The register already holds 100 by now. Saving it again would lose the 40 and make the
	// override permanent.
	EXPECT_EQ(*fan_global, 40u);

	/* a fan-speed request during the override only updates the global */
	u8 speed = 150;
	ASSERT_TRUE(sim::user_write(buf, &speed, 1));
	*var<int>("kqx_drv_log_level") = 1;
	fpga->clear_writes();
	// 150 is limited to 100 before it is stored. The registers stay untouched because the failure
	// flag is set.
	ASSERT_EQ(call("cpld_ioctl_qvp_set_fan_speed", buf), 0);
	EXPECT_EQ(*fan_global, 100u);
	EXPECT_TRUE(fpga->writes().empty());
	EXPECT_TRUE(sim::log_contains("cpld: limiting fan speed to 100"));
	speed = 55;
	ASSERT_TRUE(sim::user_write(buf, &speed, 1));
	ASSERT_EQ(call("cpld_ioctl_qvp_set_fan_speed", buf), 0);

	// The restore uses the latest request, 55, and not the 40 saved when the override began.
	ASSERT_EQ(call("cpld_ioctl_qvp_led_off", 0x400), 0);
	EXPECT_EQ(*fan_failed, 0);
	EXPECT_EQ(fpga->reg(0x1104), 0x80000001u | (55u << 8));
	for (uint32_t off : { 0x1108u, 0x110Cu, 0x112Cu })
		EXPECT_EQ(fpga->reg(off), (55u << 8) | 3) << std::hex << off;
}

// The restore depends on is_fan_failed, not on the event bit: here 0x400 is pending but no LED-on
// has started an override.
TEST_F(RpControlsTest, UnpairedLedOffLeavesTheFansAlone)
{
	u8 speed = 60;
	ASSERT_TRUE(sim::user_write(buf, &speed, 1));
	ASSERT_EQ(call("cpld_ioctl_qvp_set_fan_speed", buf), 0);
	*fan_global = 0; /* what a restore would otherwise write */
	*events = 0x400;
	// Drops the writes of the speed request above, so the wrote() checks see only the LED-off.
	fpga->clear_writes();
	ASSERT_EQ(call("cpld_ioctl_qvp_led_off", 0x400), 0);
	EXPECT_EQ(*events, 0u);
	EXPECT_EQ((fpga->reg(0x1104) >> 8) & 0x7F, 60u);
	EXPECT_EQ(fpga->reg(0x1108), (60u << 8) | 3);
	EXPECT_FALSE(wrote(0x1104));
	EXPECT_FALSE(wrote(0x1108));
}

TEST_F(RpControlsTest, FanSpeedZonesBySubtypeAndCopyFailure)
{
	// The zone at 0x112C is driven on subtypes 26, 27 and 30 only. The handler consults
	// zovp_subtype on each call, so changing it after loading is enough.
	struct {
		u32 subtype;
		bool zone3;
	} const cases[] = { { 26, true }, { 27, true }, { 30, true }, { 28, false }, { 16, false } };
	for (auto &c : cases) {
		SCOPED_TRACE(c.subtype);
		zovp_subtype = c.subtype;
		// All bits are one except the speed field, so a lost neighbour shows. Speed 70 (0x46)
		// gives 0xFFFFC6FF.
		fpga->set_reg(0x1104, 0xFFFF80FFu);
		fpga->set_reg(0x112C, 0);
		u8 speed = 70;
		ASSERT_TRUE(sim::user_write(buf, &speed, 1));
		ASSERT_EQ(call("cpld_ioctl_qvp_set_fan_speed", buf), 0);
		EXPECT_EQ(fpga->reg(0x1104), 0xFFFF80FFu | (70u << 8));
		EXPECT_EQ(fpga->reg(0x1108), 0x4603u);
		EXPECT_EQ(fpga->reg(0x110C), 0x4603u);
		EXPECT_EQ(fpga->reg(0x112C), c.zone3 ? 0x4603u : 0u);
	}
	/* the read-back command reports zone 1's speed */
	ASSERT_EQ(call("cpld_ioctl_qvp_get_fan_speed", buf), 0);
	EXPECT_EQ(sim::user_bytes(buf, 2), (std::vector<uint8_t>{ 70, 0 }));

	fpga->clear_writes();
	u32 before = *fan_global;
	// The address cannot be read, and the copy has to fail before the global or a register
	// changes.
	EXPECT_EQ(call("cpld_ioctl_qvp_set_fan_speed", 0xFFFFF000u), -EFAULT);
	EXPECT_TRUE(fpga->writes().empty());
	EXPECT_EQ(*fan_global, before);
}

/* ---- route-processor LED register ---- */

TEST_F(RpControlsTest, ColourFieldReadsBackExchanged)
{
	fpga->set_reg(0x20, 0x4); /* colour 1 as the CPLD holds it */
	// The two colour bits (2 and 3) are exchanged on reading but not on writing, so the raw 0x4
	// goes back as 0x8, with bit 0 added for the LED asked for.
	ASSERT_EQ(call("cpld_ioctl_qvp_led_on", 0x1), 0);
	EXPECT_EQ(fpga->reg(0x20), 0x8u | 0x1u);

	struct {
		u32 reg;
		u8 colour;
	} const status[] = { { 0x0, 0 }, { 0x4, 2 }, { 0x8, 1 }, { 0xC, 3 } };
	for (auto &s : status) {
		// Sets bits 1, 8 and 31, the value 2 in bits 12-13 and 1 in bits 16-17. They return as
		// single bytes around the colour, which is byte 2; bit 0 is clear and gives the leading 0.
		fpga->set_reg(0x20, s.reg | 0x80000000u | (2u << 12) | (1u << 16) | 0x102);
		ASSERT_EQ(call("cpld_ioctl_rp_led_status", buf), 0);
		EXPECT_EQ(sim::user_bytes(buf, 8),
			  (std::vector<uint8_t>{ 0, 1, s.colour, 1, 1, 2, 1, 0 }));
	}
	/* an untouched register is written back with the exchange applied */
	fpga->set_reg(0x20, 0x8);
	// Bit 0 was already off, so the colour exchange is the only change. Any read-modify-write of
	// this register has that effect.
	ASSERT_EQ(call("cpld_ioctl_qvp_led_off", 0x1), 0);
	EXPECT_EQ(fpga->reg(0x20), 0x4u);
}

TEST_F(RpControlsTest, LedOnAndOffBitMaps)
{
	// Argument bit 0x20 selects the field in bits 12-13 and 0x40 the one in bits 16-17, and the
	// codes differ between them: _g writes 3 and 1, _b writes 1 and 2. LED-off with 0x7F clears
	// every mapped bit and leaves 0xF0. The last row shows that _b ignores 0x04.
	struct {
		const char *fn;
		u32 before, arg, after;
	} const cases[] = {
		{ "cpld_ioctl_qvp_led_on", 0, 0x1F, 0x80000000u | 0x100 | 0x8 | 0x3 },
		{ "cpld_ioctl_qvp_led_off", 0x800331FFu, 0x7F, 0x000000F0u },
		{ "cpld_ioctl_qvp_led_on_g", 0, 0x60, (3u << 12) | (1u << 16) },
		{ "cpld_ioctl_qvp_led_on_y", 0, 0x24, (2u << 12) | 0x4 },
		{ "cpld_ioctl_qvp_led_on_b", 0, 0x60, (1u << 12) | (2u << 16) },
		{ "cpld_ioctl_qvp_led_on_b", 0x33000, 0x04, 0x33000 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.fn << " " << std::hex << c.arg);
		fpga->set_reg(0x20, c.before);
		ASSERT_EQ(call(c.fn, c.arg), 0);
		EXPECT_EQ(fpga->reg(0x20), c.after);
	}
}

TEST_F(RpControlsTest, LedOnBitSevenDrivesAnLedRegisterBit)
{
	fpga->set_reg(0x14, 0);
	fpga->set_reg(0x20, 0x5);
	fpga->clear_writes();
	// With 0x80 set, the top byte plus 12 gives the bit number in register 0x14 and bit 16 gives
	// its new level: 3 + 12 is bit 15. Without bit 16 the same bit is cleared.
	ASSERT_EQ(call("cpld_ioctl_qvp_led_on", (3u << 24) | (1u << 16) | 0x80), 0);
	EXPECT_EQ(fpga->reg(0x14), 1u << 15);
	ASSERT_EQ(call("cpld_ioctl_qvp_led_on", (3u << 24) | 0x80), 0);
	EXPECT_EQ(fpga->reg(0x14), 0u);
	// Even a plain write-back would show here, since the colour exchange would turn the 0x5 into
	// 0x9.
	EXPECT_FALSE(wrote(0x20));
	fpga->set_reg(0x14, 0xFFFFFFFFu);
	fpga->clear_writes();
	ASSERT_EQ(call("cpld_ioctl_qvp_led_on", (20u << 24) | 0x80), 0) << "bit 32: no change";
	EXPECT_EQ(fpga->reg(0x14), 0xFFFFFFFFu);
}

TEST_F(RpControlsTest, FrontLedCodes)
{
	// The low byte is replaced by the code, and 9 stands for values outside 1 to 3, which give 6.
	// Subtype 17 also clears bit 24.
	struct {
		u32 subtype, arg, after;
	} const cases[] = {
		{ 30, 3, 0xFFFFFF04u }, { 30, 2, 0xFFFFFF00u }, { 30, 1, 0xFFFFFF02u },
		{ 30, 9, 0xFFFFFF06u }, { 17, 3, 0xFEFFFF04u },
	};
	for (auto &c : cases) {
		zovp_subtype = c.subtype;
		fpga->set_reg(0x14, 0xFFFFFFFFu);
		ASSERT_EQ(call("cpld_ioctl_cp_front_led_set", c.arg), 0);
		EXPECT_EQ(fpga->reg(0x14), c.after) << c.subtype << " " << c.arg;
	}
}

/* ---- board-class checks ---- */

TEST_F(RpControlsTest, RouteProcessorOnlyCommandsRefuseOtherClasses)
{
	const char *rp_only[] = {
		"cpld_ioctl_qvp_alarm_ctrl_enable", "cpld_ioctl_qvp_alarm_ctrl_disable",
		"cpld_ioctl_qvp_led_on",            "cpld_ioctl_qvp_led_off",
		"cpld_ioctl_qvp_led_on_g",          "cpld_ioctl_qvp_led_on_y",
		"cpld_ioctl_qvp_led_on_b",          "cpld_ioctl_rp_led_status",
		"cpld_ioctl_qvp_control_0_enable",  "cpld_ioctl_qvp_control_0_disable",
		"cpld_ioctl_qvp_control_0_status",  "cpld_ioctl_qvp_control_3_enable",
		"cpld_ioctl_qvp_control_3_disable", "cpld_ioctl_qvp_gps_check",
		"cpld_ioctl_qvp_gps_ctrl",          "cpld_ioctl_qvp_gps_timing",
		"cpld_ioctl_dorv_clk_ctrl_config",  "cpld_ioctl_zarlink_status",
	};
	// The fixture loads with class 16. The handlers check the class on each call, so changing it
	// now is enough to be refused.
	zovp_gbdtype = 32;
	u32 arg = u32_arg(1);
	for (const char *name : rp_only)
		EXPECT_EQ(call(name, arg), -EINVAL) << name;
	// Has to precede the commands below, which are accepted on this class and do write.
	EXPECT_TRUE(fpga->writes().empty());
	EXPECT_TRUE(sim::log_contains("GPS not configured"));
	/* the others run on any class */
	EXPECT_EQ(call("cpld_ioctl_qvp_gps_led_ctrl", arg), 0);
	EXPECT_EQ(call("cpld_ioctl_cp_front_led_set", 1), 0);
	EXPECT_EQ(call("cpld_ioctl_im_nwclk_status", buf), 0);
}

/* ---- control registers ---- */

TEST_F(RpControlsTest, ControlZeroMapping)
{
	// On subtype 29, revision 0x30000 exchanges bits 0x10 and 0x20, while 0x20000 keeps them in
	// place. Higher bits move too: 0x4000 lands on bit 15 and 0x8000 on bit 17. On subtype 30,
	// 0x40 addresses a two-bit field at bits 24-25 instead of bit 6.
	struct {
		u32 subtype, rev, arg, set, clr;
	} const cases[] = {
		{ 29, 0x20000, 0x000F, 0x0000000F, 0x0000000F },
		{ 29, 0x20000, 0x0010, 0x00000010, 0x00000010 },
		{ 29, 0x30000, 0x0010, 0x00000020, 0x00000020 },
		{ 29, 0x30000, 0x0020, 0x00000010, 0x00000010 },
		{ 29, 0x30000, 0x0040, 0x00000040, 0x00000040 },
		{ 29, 0x30000, 0x3F80, 0x00003F80, 0x00003F80 },
		{ 29, 0x30000, 0x4000, 0x00008000, 0x00008000 },
		{ 29, 0x30000, 0x8000, 0x00020000, 0x00020000 },
		/* the source field: 1 on enable, 0 on disable (from 3 here) */
		{ 30, 0x30000, 0x0040, 0x01000000, 0x03000000 },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << c.subtype << std::hex << " " << c.arg);
		zovp_subtype = c.subtype;
		fpga->set_reg(0x1004, c.rev);
		fpga->set_reg(0x58, 0);
		ASSERT_EQ(call("cpld_ioctl_qvp_control_0_enable", c.arg), 0);
		EXPECT_EQ(fpga->reg(0x58), c.set);
		// Starting from all ones, the result is exactly the complement of the bits that disable
		// clears.
		fpga->set_reg(0x58, 0xFFFFFFFFu);
		ASSERT_EQ(call("cpld_ioctl_qvp_control_0_disable", c.arg), 0);
		EXPECT_EQ(fpga->reg(0x58), ~c.clr);
	}
}

TEST_F(RpControlsTest, PpsSourceOnSubtype30KeepsTheGnssSetting)
{
	// The source field holds 2, the GNSS setting. Enable and disable then only record the wanted
	// source in prev_1pps_src_cfg, and the register keeps its value.
	fpga->set_reg(0x58, 0x02000000);
	ASSERT_EQ(call("cpld_ioctl_qvp_control_0_disable", 0x40), 0);
	EXPECT_EQ(*pps_cfg, 0u);
	EXPECT_EQ(fpga->reg(0x58), 0x02000000u);
	ASSERT_EQ(call("cpld_ioctl_qvp_control_0_enable", 0x40), 0);
	EXPECT_EQ(*pps_cfg, 0x01000000u);
	EXPECT_EQ(fpga->reg(0x58), 0x02000000u);
	// With the field at 1 the request takes effect at once, so disable clears it.
	fpga->set_reg(0x58, 0x01000040);
	ASSERT_EQ(call("cpld_ioctl_qvp_control_0_disable", 0x40), 0);
	EXPECT_EQ(fpga->reg(0x58), 0x00000040u) << "bit 6 is not the source on this board";
}

TEST_F(RpControlsTest, ControlZeroStatusRecord)
{
	fpga->set_reg(0x58, 0x030A5D75u);
	ASSERT_EQ(call("cpld_ioctl_qvp_control_0_status", buf), 0);
	std::vector<uint8_t> b = sim::user_bytes(buf, 24);
	std::vector<uint8_t> want = { 1, 0, 2, 0, 1, 1, 1, 0 };
	// From byte 4 on, byte n of the record holds bit n of the register. Bytes 8 to 19 are derived
	// here, and the source field follows them.
	for (int i = 8; i <= 19; i++)
		want.push_back((0x030A5D75u >> i) & 1);
	// The source field is returned unshifted as a 32-bit word in native byte order, so its bytes
	// are appended as they lie in memory.
	u32 pps = 0x03000000u;
	const uint8_t *p = (const uint8_t *)&pps;
	want.insert(want.end(), p, p + 4);
	EXPECT_EQ(b, want);
}

TEST_F(RpControlsTest, ControlThreeMapping)
{
	fpga->set_reg(0x64, 0x00000801u);
	// Argument bits 1 to 10 go to register bits 12 to 21, and bit 11 skips to 23, so bit 22 stays
	// clear. Register bits 0 and 11 are not addressed and survive.
	ASSERT_EQ(call("cpld_ioctl_qvp_control_3_enable", 0xFFE), 0);
	EXPECT_EQ(fpga->reg(0x64), 0x00BFF801u);
	// 0x802 is argument bits 1 and 11, which clears register bits 12 and 23: 0x00BFF801 becomes
	// 0x003FE801.
	ASSERT_EQ(call("cpld_ioctl_qvp_control_3_disable", 0x802), 0);
	EXPECT_EQ(fpga->reg(0x64), 0x003FE801u);
}

/* ---- GNSS ---- */

TEST_F(RpControlsTest, GpsLedValues)
{
	// Values above 4 are accepted with return 0 but leave the register at its 0x77.
	struct {
		u32 value;
		int reg; /* -1: nothing written */
	} const cases[] = { { 0, 5 }, { 1, 1 }, { 2, 0 }, { 3, 4 }, { 4, 2 }, { 5, -1 }, { 99, -1 } };
	for (auto &c : cases) {
		fpga->set_reg(0x2004, 0x77);
		fpga->clear_writes();
		ASSERT_EQ(call("cpld_ioctl_qvp_gps_led_ctrl", u32_arg(c.value)), 0);
		EXPECT_EQ(fpga->reg(0x2004), c.reg < 0 ? 0x77u : (u32)c.reg) << c.value;
	}
}

TEST_F(RpControlsTest, GpsControlValues)
{
	// Each register a command writes loses its upper 16 bits, while the ones it leaves alone keep
	// theirs. Values 0 and 1 act on reset and voltage, 2 and 3 set and clear bit 0 of the mux, and
	// 4 is refused with no change.
	struct {
		u32 value;
		int ret;
		u32 reset, voltage, mux;
	} const cases[] = {
		{ 1, 0, 0x123400EFu & 0xEF, 0, 0xABCD5678u },
		{ 0, 0, 0x00005678u | 0x10, 0x00005678u | 1, 0xABCD5678u },
		{ 2, 0, 0x12345678u, 0x12345678u, 0x00005679u },
		{ 3, 0, 0x12345678u, 0x12345678u, 0x00005678u & 0xFFFE },
		{ 4, -EINVAL, 0x12345678u, 0x12345678u, 0xABCD5678u },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.value);
		fpga->set_reg(0x2010, c.value == 1 ? 0x123400EFu : 0x12345678u);
		fpga->set_reg(0x2008, 0x12345678u);
		fpga->set_reg(0x2014, 0xABCD5678u);
		EXPECT_EQ(call("cpld_ioctl_qvp_gps_ctrl", u32_arg(c.value)), c.ret);
		EXPECT_EQ(fpga->reg(0x2010), c.reset);
		EXPECT_EQ(fpga->reg(0x2008), c.voltage);
		EXPECT_EQ(fpga->reg(0x2014), c.mux);
	}
}

TEST_F(RpControlsTest, GpsTimingAndCheck)
{
	// The mask 0xF8FFFE7F clears bits 7, 8 and 24 to 26 for any value. Then 1 adds 0x06000100,
	// giving 0xFEFFFF7F, and 0 puts back the source saved in prev_1pps_src_cfg, giving 0xF9FFFE7F.
	// The 7 adds nothing.
	struct {
		u32 value, pps_cfg, after;
	} const cases[] = {
		{ 1, 0, 0x06000100u | (0xFFFFFFFFu & 0xF8FFFE7Fu) },
		{ 0, 0x01000000u, (0xFFFFFFFFu & 0xF8FFFE7Fu) | 0x01000000u },
		{ 7, 0, 0xFFFFFFFFu & 0xF8FFFE7Fu },
	};
	for (auto &c : cases) {
		*pps_cfg = c.pps_cfg;
		fpga->set_reg(0x58, 0xFFFFFFFFu);
		ASSERT_EQ(call("cpld_ioctl_qvp_gps_timing", u32_arg(c.value)), 0);
		EXPECT_EQ(fpga->reg(0x58), c.after) << c.value;
	}
	fpga->set_reg(0x58, 0x07FFFFFFu);
	ASSERT_EQ(call("cpld_ioctl_qvp_gps_check", buf), 0);
	u32 v = 0;
	ASSERT_TRUE(sim::user_read(buf, &v, 4));
	// Only bits 25 and 26 are reported; bit 24 is set in the register too but is masked out.
	EXPECT_EQ(v, 0x06000000u);
}

TEST_F(RpControlsTest, CopyFailuresReportTheirMessages)
{
	struct {
		const char *fn, *msg;
	} const cases[] = {
		{ "cpld_ioctl_qvp_gps_check", "GPS check: failed to copy" },
		{ "cpld_ioctl_qvp_gps_led_ctrl", "GPS LED CTRL: failed to copy" },
		{ "cpld_ioctl_qvp_gps_timing", "GPS timing: failed to copy" },
		{ "cpld_ioctl_qvp_gps_ctrl", "GPS/VTS CTRL: failed to copy" },
	};
	for (auto &c : cases) {
		// Without this, a message from an earlier round could satisfy the check.
		sim::log_clear();
		EXPECT_EQ(call(c.fn, 0xFFFFF000u), -EFAULT) << c.fn;
		EXPECT_TRUE(sim::log_contains(c.msg)) << c.fn;
	}
	const char *quiet[] = { "cpld_ioctl_im_set_nwclk_src", "cpld_ioctl_rp_led_status",
				"cpld_ioctl_qvp_control_0_status", "cpld_ioctl_zarlink_status",
				"cpld_ioctl_im_nwclk_status", "cpld_ioctl_qvp_get_fan_speed" };
	for (const char *name : quiet)
		EXPECT_EQ(call(name, 0xFFFFF000u), -EFAULT) << name;
	EXPECT_TRUE(fpga->writes().empty());
}

/* ---- clocks ---- */

TEST_F(RpControlsTest, ClockControlConfiguration)
{
	// The argument is compared as a whole, not bit by bit: 3 contains the 2 but changes nothing. 2
	// and 4 set the top two bits of 0x101C to 10 and 11, while 8 and 16 write 1 and 0 to 0x1048.
	struct {
		u32 arg, sel, pps;
	} const cases[] = {
		{ 2, 0x8000ABCDu, 0x55 }, { 4, 0xC000ABCDu, 0x55 }, { 8, 0x4000ABCDu, 1 },
		{ 16, 0x4000ABCDu, 0 },   { 3, 0x4000ABCDu, 0x55 },
	};
	for (auto &c : cases) {
		fpga->set_reg(0x101C, 0x4000ABCDu);
		fpga->set_reg(0x1048, 0x55);
		ASSERT_EQ(call("cpld_ioctl_dorv_clk_ctrl_config", c.arg), 0);
		EXPECT_EQ(fpga->reg(0x101C), c.sel) << c.arg;
		EXPECT_EQ(fpga->reg(0x1048), c.pps) << c.arg;
	}
}

// Byte layout of the request as the handler copies it: source at offset 4, mode at 8, value at 10.
// The padding is spelled out so that r {} zeroes it.
struct NwclkReq {
	uint8_t index, pad0[3];
	uint32_t source;
	uint8_t mode, pad1;
	uint16_t value;
};
static_assert(sizeof(NwclkReq) == 12, "request layout");

TEST_F(RpControlsTest, NetworkClockSourceAndStatus)
{
	// The source is cut to four bits, so 0x25 selects 5. Register 0x1054 changes only in the rows
	// with source 12 or 13 and mode 1 or 2; mode 3 leaves it alone. Index 4 is refused.
	struct {
		uint8_t index;
		uint32_t source;
		uint8_t mode;
		uint16_t value;
		int ret;
		u32 sel, squelch;
	} const cases[] = {
		{ 0, 0x25, 1, 3, 0, 0xF0000005u, 0xFFFF0000u },
		{ 3, 0x7, 1, 3, 0, 0xF0070000u | 0x0000FFF0u, 0xFFFF0000u },
		{ 1, 12, 1, 2, 0, 0xF00000C0u | 0x0000FF00u, 0xFFFF0009u },
		{ 2, 13, 2, 3, 0, 0xF0000D00u, 0xFFFF0032u },
		{ 2, 12, 3, 3, 0, 0xF0000C00u, 0xFFFF0000u },
		{ 4, 12, 1, 3, -EINVAL, 0xF000FFF0u, 0xFFFF0000u },
	};
	for (auto &c : cases) {
		SCOPED_TRACE(testing::Message() << (int)c.index << " " << c.source);
		fpga->set_reg(0x101C, 0xF000FFF0u);
		fpga->set_reg(0x1054, 0xFFFF0000u);
		fpga->clear_writes();
		NwclkReq r {};
		r.index = c.index;
		r.source = c.source;
		r.mode = c.mode;
		r.value = c.value;
		ASSERT_TRUE(sim::user_write(buf, &r, sizeof(r)));
		EXPECT_EQ(call("cpld_ioctl_im_set_nwclk_src", buf), c.ret);
		u32 want_sel = c.sel;
		// For accepted rows the expected selector is computed here, and the sel column counts only
		// for the refused one. Each index owns four bits starting at 4 + 4 * index: index 1 with
		// source 12 has shift 8 and turns 0xF000FFF0 into 0xF000FCF0.
		if (c.ret == 0) {
			u32 shift = 4 + 4 * c.index;
			want_sel = (0xF000FFF0u & ~(0xFu << shift)) | ((c.source & 0xF) << shift);
		}
		EXPECT_EQ(fpga->reg(0x101C), want_sel);
		EXPECT_EQ(fpga->reg(0x1054), c.squelch);
		if (c.ret) {
			EXPECT_TRUE(fpga->writes().empty());
		}
	}
	// The value is 0xFFB321F0. The status returns the four nibbles from bit 4 upwards, one per
	// byte in index order: F, 1, 2, 3.
	fpga->set_reg(0x101C, 0xFF4321F0u ^ 0x00F00000u);
	ASSERT_EQ(call("cpld_ioctl_im_nwclk_status", buf), 0);
	EXPECT_EQ(sim::user_bytes(buf, 4), (std::vector<uint8_t>{ 0xF, 0x1, 0x2, 0x3 }));
}

TEST_F(RpControlsTest, ClockChipStatusIsThirteenZeroBytes)
{
	// The filler makes both the zeroed bytes and the end of the copy visible: bytes 13 to 15 must
	// still read 0xEE.
	std::vector<uint8_t> ones(16, 0xEE);
	ASSERT_TRUE(sim::user_write(buf, ones.data(), ones.size()));
	// All ones in the register shows that its content does not reach the result.
	fpga->set_reg(0x1020, 0xFFFFFFFFu);
	ASSERT_EQ(call("cpld_ioctl_zarlink_status", buf), 0);
	std::vector<uint8_t> want(13, 0);
	want.insert(want.end(), 3, 0xEE);
	EXPECT_EQ(sim::user_bytes(buf, 16), want);
}

/* ---- registry ---- */

TEST_F(RpControlsTest, RegistryCommandsReachTheirHandlers)
{
	// The third argument reports whether the command is registered, apart from the handler's own
	// result. A refusal thus gives -EINVAL with found at 1.
	auto process = fn<int (*)(unsigned int, unsigned long, int *)>("cpld_core_process_ioctl");
	int found = 0;
	fpga->set_reg(0x2004, 0x77);
	EXPECT_EQ(process(CPLD_IOCTQVPGPSLEDCTRL, u32_arg(1), &found), 0);
	EXPECT_EQ(found, 1);
	EXPECT_EQ(fpga->reg(0x2004), 1u);
	fpga->set_reg(0x1048, 0);
	// This command takes its argument by value, whereas the GPS ones around it take a user
	// address.
	EXPECT_EQ(process(CPLD_IOCTDORVCLKCTRLCONFIG, 8, &found), 0);
	EXPECT_EQ(fpga->reg(0x1048), 1u);
	EXPECT_EQ(process(CPLD_IOCTQVPGPSCTRL, u32_arg(9), &found), -EINVAL);
	EXPECT_EQ(found, 1);
	fpga->set_reg(0x58, 0);
	EXPECT_EQ(process(CPLD_IOCTQVPGPSTIMING, u32_arg(1), &found), 0);
	EXPECT_EQ(fpga->reg(0x58), 0x06000100u);
	// Reads what the timing command just left in 0x58: of 0x06000100 only 0x06000000 is reported,
	// so the order of the two calls matters.
	EXPECT_EQ(process(CPLD_IOCGQVPGPSCHECK, buf, &found), 0);
	u32 v = 0;
	ASSERT_TRUE(sim::user_read(buf, &v, 4));
	EXPECT_EQ(v, 0x06000000u);
}

} // namespace

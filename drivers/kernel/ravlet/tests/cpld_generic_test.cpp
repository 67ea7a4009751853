// ravlet: the registry a route processor ends up with, the register ioctls
// it keeps, and the switch-over request handed to hartel.
#include "cmd_table.h"

#include "../cpld_generic.h"
#include "../../../../platform/modules/hartel/hartel.h"

using namespace ravlet_test;

namespace {

// Compares the module's dispatch table with a fixed list, then drives the handlers and checks
// return value, registers and user buffer. Single register commands are rows of kGenericCases,
// which run_cmd_case plays through the fixture's ioctl entry; tests that need two calls in a row
// or an unmapped buffer are written out. The fake FPGA and the board-type variable zovp_gbdtype
// are shared state, so a test presets what its handler looks at before it calls. The last two
// tests cover the tie to hartel, from a delivered request to a refused load.
class GenericTest : public LoadedTest {};

TEST_F(GenericTest, FinalRegistryIsTheRouteProcessorsTwentyThreeCommands)
{
	// Keep the rows in ascending nr. The scan below collects filled slots by counting up, and the
	// two vectors are compared element by element, so a row out of order fails even when the set
	// of commands is right.
	const struct {
		unsigned nr;
		const char *handler;
	} want[] = {
		{ 130, "cpld_core_ioctl_get_reset_reason" },
		{ 131, "cpld_core_ioctl_get_magic_cookie" },
		{ 132, "cpld_core_ioctl_set_magic_cookie" },
		{ 133, "cpld_core_ioctl_get_status" },
		{ 139, "cpld_core_ioctl_control_status" },
		{ 140, "cpld_core_ioctl_control_enable" },
		{ 141, "cpld_core_ioctl_control_disable" },
		{ 142, "cpld_core_ioctl_led_status" },
		{ 149, "cpld_core_ioctl_debug_status" },
		{ 150, "cpld_core_ioctl_debug_out_set" },
		{ 151, "cpld_ioctl_rp_tolv_link_state_set" },
		{ 180, "cpld_ioctl_qvp_gps_led_ctrl" },
		{ 199, "cpld_ioctl_rp_card_interrupt_mask_status" },
		{ 202, "cpld_ioctl_rp_tolv_interrupt_status" },
		{ 207, "cpld_ioctl_rp_tolv_state" },
		{ 208, "cpld_ioctl_rp_tolv_backplane_lock_state" },
		{ 212, "cpld_ioctl_rp_alarm_control_status" },
		{ 215, "cpld_ioctl_dorv_clk_ctrl_config" },
		{ 216, "cpld_ioctl_rp_irq_status" },
		{ 217, "cpld_ioctl_rp_ha_switchover" },
		{ 218, "cpld_ioctl_qvp_gps_ctrl" },
		{ 219, "cpld_ioctl_qvp_gps_timing" },
		{ 220, "cpld_ioctl_qvp_gps_check" },
	};
	cpld_ioctl_fn *hash = var<cpld_ioctl_fn>("ioctl_hash");
	ASSERT_NE(hash, nullptr);
	std::vector<unsigned> filled;
	// An ioctl command has eight bits for its number, so 256 slots cover the whole range. Scanning
	// them finds a handler that is registered but absent from the list, which checking the wanted
	// rows alone would miss.
	for (unsigned nr = 0; nr < 256; nr++)
		if (hash[nr])
			filled.push_back(nr);
	std::vector<unsigned> want_nrs;
	for (auto &w : want) {
		want_nrs.push_back(w.nr);
		// Comparing addresses with the module's own symbols catches two handlers that have changed
		// places, which the comparison of numbers cannot see.
		EXPECT_EQ((void *)hash[w.nr], sim::module_symbol("ravlet", w.handler)) << w.nr;
	}
	EXPECT_EQ(filled, want_nrs);
	/* set up without a slot overwritten */
	EXPECT_FALSE(sim::log_contains("overwrited"));
}

// A row gives title, command, argument, input bytes, preset registers, expected return, registers
// afterwards and expected output; rows for another board end in two more numbers. Results are
// often not the raw bits: 130 turns the lowest set bit into a code, so 0x3 gives 10, 0x200 gives 1
// and 0xC00 gives 11. 140 with 0x1FF over 0x100 ends as 0x1E7, because bits 3 and 4 are dropped on
// a route processor. 208 takes bit 28 for this side and treats bit 20 as the peer's, which a
// release leaves standing.
const CmdCase kGenericCases[] = {
	{ "130 lowest bit 10", CPLD_IOCGCPRESETREASON, 0, {}, { { 0x4, 0x0C00 } }, 0, {}, u32b(11) },
	{ "130 only bit 12", CPLD_IOCGCPRESETREASON, 0, {}, { { 0x4, 0x1000 } }, 0, {}, u32b(0) },
	{ "130 bit 0", CPLD_IOCGCPRESETREASON, 0, {}, { { 0x4, 0x3 } }, 0, {}, u32b(10) },
	{ "130 bit 9", CPLD_IOCGCPRESETREASON, 0, {}, { { 0x4, 0x200 } }, 0, {}, u32b(1) },
	{ "131 valid type 2", CPLD_IOCGCPMAGICCOOKIE, 0, {}, { { 0x8, 0xA5001234 } }, 0, {},
	  [] { auto b = std::vector<uint8_t>{ 1, 2, 0x34, 0 }; auto v = u32b(0x25001234);
	       // The reply is four bytes and a 32-bit word. In 0xA5001234 bit 31 makes the first byte
	       // 1, bits 28 to 30 give type 2 and the low byte is 0x34; the word repeats the register
	       // with bit 31 cleared, hence 0x25001234.
	       b.insert(b.end(), v.begin(), v.end()); return b; }() },
	{ "132 valid cookie", CPLD_IOCTCPMAGICCOOKIE, 0, { 1, 2, 0x5A, 0, 0, 0, 0, 0 }, { { 0x8, 0 } }, 0,
	  { { 0x8, 0x80000000u | 0x20000000u | 0x5Au | CPLD_COOKIE_SIGNATURE } }, {} },
	{ "132 invalid cookie keeps the value", CPLD_IOCTCPMAGICCOOKIE, 0,
	  [] { auto b = std::vector<uint8_t>{ 0, 1, 0, 0 }; auto v = u32b(0x8000FFFF);
	       // With the valid byte 0 the record's word is what gets stored, less bit 31: 0x8000FFFF
	       // becomes 0x0000FFFF. Type 1 in the second byte leaves no trace in the register.
	       b.insert(b.end(), v.begin(), v.end()); return b; }(),
	  { { 0x8, 0 } }, 0, { { 0x8, 0x0000FFFF } }, {} },
	{ "132 type 8", CPLD_IOCTCPMAGICCOOKIE, 0, { 1, 8, 0, 0, 0, 0, 0, 0 }, { { 0x8, 0 } }, -EINVAL,
	  { { 0x8, 0 } }, {} },
	{ "132 type 9 without valid", CPLD_IOCTCPMAGICCOOKIE, 0, { 0, 9, 0, 0, 0, 0, 0, 0 },
	  { { 0x8, 0x80000000u } }, -EINVAL, { { 0x8, 0x80000000u } }, {} },
	{ "132 type 5 on a route processor", CPLD_IOCTCPMAGICCOOKIE, 0, { 1, 5, 0, 0, 0, 0, 0, 0 },
	  { { 0x8, 0 } }, -EINVAL, { { 0x8, 0 } }, {} },
	{ "132 valid cookie present", CPLD_IOCTCPMAGICCOOKIE, 0, { 1, 1, 0, 0, 0, 0, 0, 0 },
	  { { 0x8, 0x80000001u } }, -EBUSY, { { 0x8, 0x80000001u } }, {} },
	{ "133", CPLD_IOCGCPSTATUS, 0, {}, { { 0xC, 0x7D } }, 0, {}, { 1, 1, 1, 1, 5 } },
	{ "139 route processor", CPLD_IOCGCPCONTROL, 0, {}, { { 0x10, 0xA5 } }, 0, {},
	  { 1, 0, 1, 255, 255, 1, 0, 1 } },
	{ "139 forwarding processor", CPLD_IOCGCPCONTROL, 0, {}, { { 0x10, 0xA5 } }, 0, {},
	  { 1, 0, 1, 0, 0, 1, 0, 1 }, 30, 32 },
	{ "140 bits 3-4 not on a route processor", CPLD_IOCTCPCONTROLENABLE, 0x18, {}, { { 0x10, 0 } },
	  0, { { 0x10, 0 } }, {} },
	{ "140 all", CPLD_IOCTCPCONTROLENABLE, 0x1FF, {}, { { 0x10, 0x100 } }, 0, { { 0x10, 0x1E7 } }, {} },
	{ "140 forwarding processor", CPLD_IOCTCPCONTROLENABLE, 0x18, {}, { { 0x10, 0 } }, 0,
	  { { 0x10, 0x18 } }, {}, 30, 32 },
	{ "141", CPLD_IOCTCPCONTROLDISABLE, 0xFF, {}, { { 0x10, 0xFF } }, 0, { { 0x10, 0x18 } }, {} },
	{ "142", CPLD_IOCGCPLESTATUS, 0, {}, { { 0x14, 0x7E } }, 0, {}, { 2, 15, 255 } },
	{ "149", CPLD_IOCGCPDEBUGSTATUS, 0, {}, { { 0x18, 0x0605 } }, 0, {}, { 5, 6 } },
	{ "150", CPLD_IOCTCPDEBUGOUTSET, 0xD, {}, { { 0x18, 0xF0FF } }, 0, { { 0x18, 0xF5FF } }, {} },
	{ "151 state 5", CPLD_IOCTRPTOLVLNKSTSET, 0, { 5 }, { { 0x3C, 0x00000A00 } }, 0,
	  { { 0x3C, 0x00000500 } }, {} },
	{ "151 state 16 changes nothing", CPLD_IOCTRPTOLVLNKSTSET, 0, { 16 }, { { 0x3C, 0x00000A00 } },
	  0, { { 0x3C, 0x00000A00 } }, {} },
	{ "151 not a route processor", CPLD_IOCTRPTOLVLNKSTSET, 0, { 5 }, { { 0x3C, 0 } }, -EINVAL,
	  { { 0x3C, 0 } }, {}, 30, 32 },
	{ "199", CPLD_IOCGRPCARDINTERRUPTMASKSTATUS, 0, {}, { { 0x38, 0xFFFFFFF5 } }, 0, {}, { 1, 0, 1 } },
	{ "207", CPLD_IOCTRPTOLVSTATE, 7, {}, { { 0x3C, 0x00000500 } }, 0, { { 0x3C, 0x03000500 } }, {} },
	{ "208 take", CPLD_IOCTRPTOLVBPLOCKSTATE, 1, {}, { { 0x3C, 0 } }, 0, { { 0x3C, 0x10000000 } }, {} },
	{ "208 peer holds it", CPLD_IOCTRPTOLVBPLOCKSTATE, 1, {}, { { 0x3C, 0x00100000 } }, -EAGAIN,
	  { { 0x3C, 0x00100000 } }, {} },
	{ "208 already held", CPLD_IOCTRPTOLVBPLOCKSTATE, 1, {}, { { 0x3C, 0x10000000 } }, -EAGAIN,
	  { { 0x3C, 0x10000000 } }, {} },
	{ "208 release", CPLD_IOCTRPTOLVBPLOCKSTATE, 0, {}, { { 0x3C, 0x10100000 } }, 0,
	  { { 0x3C, 0x00100000 } }, {} },
	{ "208 argument 2", CPLD_IOCTRPTOLVBPLOCKSTATE, 2, {}, { { 0x3C, 0 } }, -EINVAL, { { 0x3C, 0 } }, {} },
	{ "212", CPLD_IOCGRPALARMCONTROLSTATUS, 0, {}, { { 0x48, 0x705 } }, 0, {}, { 1, 0, 1, 1, 1, 1 } },
	{ "212 not a route processor", CPLD_IOCGRPALARMCONTROLSTATUS, 0, {}, {}, -EINVAL, {}, {}, 30, 80 },
};

TEST_F(GenericTest, RegisterCommandsTable)
{
	// One fixture serves the whole table, so a row presets the register its result depends on
	// instead of counting on what the row before left.
	for (const CmdCase &c : kGenericCases)
		run_cmd_case(*this, ioctl, c);
}

TEST_F(GenericTest, MagicCookieWrittenOnceThenBusy)
{
	const uint8_t cookie[8] = { 1, 3, 0x11, 0, 0, 0, 0, 0 };
	uint32_t buf = sim::user_alloc(cookie, 8);
	FakeCpldFile f;
	fpga->set_reg(0x8, 0);
	ASSERT_EQ(ioctl(&f.file, CPLD_IOCTCPMAGICCOOKIE, buf), 0);
	u32 v = fpga->reg(0x8);
	// Valid gives 0x80000000, type 3 gives 0x30000000 and the third byte 0x11 lands in the low
	// byte, together 0xB0000011 under this mask. The signature is checked separately below.
	EXPECT_EQ(v & 0xF00000FFu, 0xB0000011u);
	EXPECT_EQ(v & CPLD_COOKIE_SIGNATURE_MASK, CPLD_COOKIE_SIGNATURE);
	// The same buffer is refused now because the first write left bit 31 set in the register.
	EXPECT_EQ(ioctl(&f.file, CPLD_IOCTCPMAGICCOOKIE, buf), -EBUSY);
	/* a forwarding processor may write types 4-6 */
	zovp_gbdtype = 32;
	// Without this the cookie from the first half would still be valid and the write would end in
	// -EBUSY whatever the board.
	fpga->set_reg(0x8, 0);
	const uint8_t fp_cookie[8] = { 1, 6, 0, 0, 0, 0, 0, 0 };
	uint32_t fp = sim::user_alloc(fp_cookie, 8);
	EXPECT_EQ(ioctl(&f.file, CPLD_IOCTCPMAGICCOOKIE, fp), 0);
	// The top nibble is the valid bit, 8, plus type 6, which makes 0xE.
	EXPECT_EQ(fpga->reg(0x8) >> 28, 0xEu);
}

TEST_F(GenericTest, RecordCopiesFailWithEfault)
{
	FakeCpldFile f;
	/* the entry checks the size field; the handler's own copy fails on an
	 * unmapped page all the same */
	uint32_t buf = sim::user_map(4096);
	// Mapping a page and dropping it again yields an address that is certain to fault, unlike a
	// guessed one.
	sim::user_unmap(buf, 4096);
	// 151 and 212 answer -EINVAL on a board that is no route processor, so the type has to be 16
	// for their copy to be reached.
	zovp_gbdtype = 16;
	EXPECT_EQ(fn<HandlerFn>("cpld_core_ioctl_get_reset_reason")(buf), -EFAULT);
	EXPECT_EQ(fn<HandlerFn>("cpld_ioctl_rp_alarm_control_status")(buf), -EFAULT);
	// An empty register keeps the cookie handler from stopping at -EBUSY before it copies. It must
	// still be 0 afterwards: a failed copy may not store anything.
	fpga->set_reg(0x8, 0);
	EXPECT_EQ(fn<HandlerFn>("cpld_core_ioctl_set_magic_cookie")(buf), -EFAULT);
	EXPECT_EQ(fpga->reg(0x8), 0u);
	// The preset state is not zero, so a handler that went on with an empty record after the
	// failed copy would show as a changed register.
	fpga->set_reg(0x3C, 0xA00);
	EXPECT_EQ(fn<HandlerFn>("cpld_ioctl_rp_tolv_link_state_set")(buf), -EFAULT);
	EXPECT_EQ(fpga->reg(0x3C), 0xA00u);
}

TEST_F(GenericTest, SwitchOverReachesHartelOnce)
{
	using CallsFn = struct hartel_call_record (*)(int);
	auto calls = sim::module_fn<CallsFn>("hartel", "hartel_calls");
	ASSERT_NE(calls, nullptr);
	// Taken as a baseline, since the check is that this one ioctl adds exactly one call. The other
	// two hooks are expected at 0 outright, so the request may not reach hartel by a second path.
	int before = calls(HARTEL_SWITCHOVER_EVENT).count;
	FakeCpldFile f;
	EXPECT_EQ(ioctl(&f.file, CPLD_IOCTRPHASWITCHOVER, 0x1234), 0);
	EXPECT_EQ(calls(HARTEL_SWITCHOVER_EVENT).count, before + 1);
	EXPECT_EQ(calls(HARTEL_FASTSWITCH_CALLBACKS).count, 0);
	EXPECT_EQ(calls(HARTEL_SOFTIRQ_FASTSWITCH).count, 0);
	/* bound: hartel cannot go while ravlet is loaded */
	EXPECT_EQ(sim::rmmod("hartel"), -EBUSY);
}

TEST_F(GenericTest, RavletDoesNotLoadWithoutHartel)
{
	unload();
	sim::log_clear();
	// The module is inserted directly here, not through load(). The loader resolves imports before
	// it runs any init code, so the missing symbol ends the load with -ENOENT and nothing of
	// ravlet has to be unwound.
	EXPECT_EQ(sim::insmod("ravlet"), -ENOENT);
	EXPECT_TRUE(sim::log_contains("ravlet: Unknown symbol cpld_ha_switchover_event")) << sim::dmesg();
}

} // namespace

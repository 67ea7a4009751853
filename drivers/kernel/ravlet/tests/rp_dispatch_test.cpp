// ravlet: the route-processor dispatcher, command group by command group,
// and the board interrupt event protocol per source.
#include "cmd_table.h"

#include "../cpld_generic.h"
#include "../rp_dispatch.h"
#include "../rp_controls.h"

#include <linux/poll.h>

using namespace ravlet_test;

namespace {

// Adds one page of user memory to LoadedTest, with helpers that issue a command or a poll. A
// helper opens a fresh FakeCpldFile for its call, so whatever one call leaves for the next, such
// as a changed register or a reported event, does not travel in the file. The protocol tests
// depend on the order of calls: an event enters the queue, irq_status() reports it and thereby
// makes the head consumed, and after that a status or clear command may take it.
class DispatchTest : public LoadedTest {
protected:
	uint32_t buf = 0;
	void SetUp() override
	{
		LoadedTest::SetUp();
		buf = sim::user_map(4096);
	}
	// arg is a plain value or a user address, depending on the command; the helper passes it on
	// unchanged.
	long cmd(unsigned int c, unsigned long arg = 0)
	{
		FakeCpldFile f;
		return ioctl(&f.file, c, arg);
	}
	// Runs a command that fills an n-byte record. The page is first painted with 0xEE, so a byte
	// the handler leaves unwritten shows up as 0xEE instead of passing for a zero or for the
	// previous command's output. A wrong result is recorded without ending the test, and the bytes
	// are returned either way.
	std::vector<uint8_t> rec(unsigned int c, size_t n, long want = 0)
	{
		std::vector<uint8_t> fill(n + 8, 0xEE);
		sim::user_write(buf, fill.data(), fill.size());
		EXPECT_EQ(cmd(c, buf), want) << std::hex << c;
		return sim::user_bytes(buf, n);
	}
	// With a null poll table nothing is put on a wait queue; the call just reports the current
	// mask.
	unsigned poll_mask()
	{
		FakeCpldFile f;
		return fn<PollFn>("cpld_poll")(&f.file, nullptr);
	}
	// Command 216 returns one byte per source, in the order local, chassis, card, tolv. It is more
	// than a read: the head it reports counts as consumed from then on, which changes what the
	// status and clear commands do next. Leaving it out or adding it changes the meaning of a
	// test.
	std::vector<uint8_t> irq_status() { return rec(CPLD_IOCGRPIRQSTATUS, 4); }
};

constexpr unsigned kReadable = POLLIN | POLLRDNORM;

/* ---- the status, mask and register commands ---- */

const CmdCase kChassisCases[] = {
	{ "122 this board", CPLD_IOCGQVPCHASSISINTERRUPTSTATUS, 0, {},
	  { { 0x1644, 0x06011054 }, { 0x1650, 0x02000AD4 }, { 0x14, 0x300 } }, 0, { { 0x14, 0x200 } },
	  bytes_at({ { 0, 1 }, { 1, 1 }, { 2, 1 }, { 3, 3 }, { 4, 0x41 }, { 7, 1 }, { 9, 1 }, { 11, 1 },
		     { 12, 0xB } }, 17) },
	{ "122 model 26", CPLD_IOCGQVPCHASSISINTERRUPTSTATUS, 0, {},
	  { { 0x1644, 0x06C11054 }, { 0x1650, 0x00C00AD4 }, { 0x14, 0x100 } }, 0, { { 0x14, 0x200 } },
	  bytes_at({ { 0, 1 }, { 1, 1 }, { 2, 1 }, { 3, 3 }, { 4, 0x41 }, { 7, 1 }, { 8, 1 }, { 9, 1 },
		     { 10, 1 }, { 11, 1 }, { 12, 0x2B } }, 17), 26 },
	{ "122 model 17", CPLD_IOCGQVPCHASSISINTERRUPTSTATUS, 0, {},
	  { { 0x1644, 0x00008002 }, { 0x1650, 0x00000AD5 }, { 0x14, 0x000 } }, 0, { { 0x14, 0x200 } },
	  bytes_at({ { 0, 1 }, { 3, 1 }, { 7, 1 }, { 9, 1 }, { 11, 1 }, { 12, 0xB } }, 17), 17 },
	{ "122 model 16, no fan tray bits", CPLD_IOCGQVPCHASSISINTERRUPTSTATUS, 0, {},
	  { { 0x1644, 0 }, { 0x1650, 0x1 }, { 0x14, 0x3FF } }, 0, { { 0x14, 0x1FF } },
	  bytes_at({ { 7, 1 } }, 17), 16 },
	{ "122 this board, byte 12 zero", CPLD_IOCGQVPCHASSISINTERRUPTSTATUS, 0, {},
	  { { 0x1644, 0 }, { 0x1650, 0 }, { 0x14, 0x200 } }, 0, { { 0x14, 0x300 } }, bytes_at({}, 17) },
	{ "122 not a route processor", CPLD_IOCGQVPCHASSISINTERRUPTSTATUS, 0, {}, { { 0x14, 0 } },
	  -EINVAL, { { 0x14, 0 } }, {}, 30, 32 },
	{ "124", CPLD_IOCGQVPCHASSISINTERRUPTMASKSTATUS, 0, {}, { { 0x1648, 0x02000554 } }, 0, {},
	  bytes_at({ { 7, 1 }, { 9, 1 }, { 11, 1 }, { 12, 0x15 } }, 15) },
	{ "125 this board", CPLD_IOCTQVPCHASSISINTERRUPTENABLE, 0x83, {}, { { 0x1648, 0xFFFFFFFF } }, 0,
	  { { 0x1648, 0xFDFE6033 } }, {} },
	{ "125 bit 3 opens fan and power supply", CPLD_IOCTQVPCHASSISINTERRUPTENABLE, 0x8, {},
	  { { 0x1648, 0xFFFFFFFF } }, 0, { { 0x1648, 0xF9FFE03F } }, {} },
	{ "125 model 28 keeps 4, 6-12, 17", CPLD_IOCTQVPCHASSISINTERRUPTENABLE, 0x4, {},
	  { { 0x1648, 0xFFFFFFFF } }, 0, { { 0x1648, 0xFFFFFFFF } }, {}, 28 },
	{ "125 model 16 fan and power supply", CPLD_IOCTQVPCHASSISINTERRUPTENABLE, 0x180, {},
	  { { 0x1648, 0xFFFFFFFF } }, 0, { { 0x1648, 0xFFFFE03C } }, {}, 16 },
	{ "126 argument 0", CPLD_IOCTQVPCHASSISINTERRUPTDISABLE, 0, {}, { { 0x1648, 0 } }, 0,
	  { { 0x1648, 0x1FC0 } }, {} },
	{ "126 cause 0 sets bit 2, opens 15", CPLD_IOCTQVPCHASSISINTERRUPTDISABLE, 0x1, {},
	  { { 0x1648, 0x8000 } }, 0, { { 0x1648, 0x1FC4 } }, {} },
	{ "126 all", CPLD_IOCTQVPCHASSISINTERRUPTDISABLE, 0x18F, {}, { { 0x1648, 0 } }, 0,
	  { { 0x1648, 0x06031FDC } }, {} },
	{ "123 clears only what is pending", CPLD_IOCTQVPCHASSISINTERRUPTCLEAR, 0x187, {},
	  { { 0x1644, 0x02008044 }, { 0x1648, 0 } }, 0, { { 0x1644, 0 } }, {} },
};

// A row reads: label, command, argument, input bytes, register presets, result, registers
// afterwards, output bytes. Argument bits are not register bits. Argument 0x521088 (bits 3, 7, 12,
// 17, 20, 22) makes 191 set 0x58100C00 in the mask, and makes 190 clear those six bits and bits
// 2-5 as well: ~0x58100C3C is 0xA7EFF3C3. Rows 205 and 206 show a bit of opposite sense: enabling
// clears 0x3D but sets bit 31, and disabling does the reverse.
const CmdCase kLocalCardTolvCases[] = {
	{ "189", CPLD_IOCGQVPLOCALINTERRUPTMASKSTATUS, 0, {}, { { 0x28, 0x58100C00 } }, 0, {},
	  bytes_at({ { 3, 1 }, { 9, 1 }, { 14, 1 }, { 19, 1 }, { 22, 1 }, { 24, 1 } }, 25) },
	{ "190", CPLD_IOCTQVPLOCALINTERRUPTENABLE, 0x521088, {}, { { 0x28, 0xFFFFFFFF } }, 0,
	  { { 0x28, 0xA7EFF3C3 } }, {} },
	{ "190 argument 0 opens 2-5", CPLD_IOCTQVPLOCALINTERRUPTENABLE, 0, {}, { { 0x28, 0xFFFFFFFF } },
	  0, { { 0x28, 0xFFFFFFC3 } }, {} },
	{ "191", CPLD_IOCTQVPLOCALINTERRUPTDISABLE, 0x521088, {}, { { 0x28, 0 } }, 0,
	  { { 0x28, 0x58100C00 } }, {} },
	{ "191 model 17 has no bit 28", CPLD_IOCTQVPLOCALINTERRUPTDISABLE, 0x400000, {}, { { 0x28, 0 } },
	  0, { { 0x28, 0 } }, {}, 17 },
	{ "191 not a route processor", CPLD_IOCTQVPLOCALINTERRUPTDISABLE, 0x80, {}, { { 0x28, 0 } },
	  -EINVAL, { { 0x28, 0 } }, {}, 30, 48 },
	{ "188 argument 0", CPLD_IOCTQVPLOCALINTERRUPTCLEAR, 0, {}, { { 0x24, 0xFFFFFFFF } }, 0,
	  { { 0x24, 0xFFFFFFC3 } }, {} },
	{ "188 all", CPLD_IOCTQVPLOCALINTERRUPTCLEAR, 0xC100C1, {}, { { 0x24, 0xFFFFFFFF } }, 0,
	  { { 0x24, 0xEBFF73C2 } }, {} },
	{ "200", CPLD_IOCTRPCARDINTERRUPTENABLE, 0xF, {}, { { 0x38, 0xFFFFFFFF } }, 0,
	  { { 0x38, 0xFFFDFFF8 } }, {} },
	{ "201", CPLD_IOCTRPCARDINTERRUPTDISABLE, 0xF, {}, { { 0x38, 0 } }, 0, { { 0x38, 0x20007 } }, {} },
	{ "198 register", CPLD_IOCTRPCARDINTERRUPTCLEAR, 0xF, {}, { { 0x34, 0xFFFFFFFF } }, 0,
	  { { 0x34, 0xFFFDFFF8 } }, {} },
	{ "118", CPLD_IOCGQVPTOLVINTERRUPTSTATUS, 0, {}, { { 0x3C, 0x9E112D25 } }, 0, {},
	  { 1, 1, 0, 0, 1, 1, 1, 1, 1, 1, 0, 1, 2, 1, 1, 0, 1, 1 } },
	{ "204", CPLD_IOCGRPTOLVINTERRUPTMASKSTATUS, 0, {}, { { 0x40, 0x39 } }, 0, {}, { 1, 0, 1, 1, 1 } },
	{ "205", CPLD_IOCTRPTOLVINTERRUPTENABLE, 0x5F, {}, { { 0x40, 0x3D } }, 0, { { 0x40, 0x80000000 } },
	  {} },
	{ "206", CPLD_IOCTRPTOLVINTERRUPTDISABLE, 0x5F, {}, { { 0x40, 0x80000000 } }, 0,
	  { { 0x40, 0x3D } }, {} },
	{ "203 register", CPLD_IOCTRPTOLVINTERRUPTCLEAR, 0x3F, {}, { { 0x3C, 0x4000003D } }, 0,
	  { { 0x3C, 0 } }, {} },
	{ "119 take", CPLD_IOCTRPTOLVBPLOCK2STATE, 1, {}, { { 0x3C, 0 } }, 0, { { 0x3C, 0x08000000 } }, {} },
	{ "119 held", CPLD_IOCTRPTOLVBPLOCK2STATE, 1, {}, { { 0x3C, 0x08000000 } }, -EAGAIN,
	  { { 0x3C, 0x08000000 } }, {} },
	{ "119 release", CPLD_IOCTRPTOLVBPLOCK2STATE, 0, {}, { { 0x3C, 0x08000000 } }, 0, { { 0x3C, 0 } },
	  {} },
	{ "119 argument 2", CPLD_IOCTRPTOLVBPLOCK2STATE, 2, {}, { { 0x3C, 0 } }, -EINVAL, { { 0x3C, 0 } },
	  {} },
};

// Several rows show argument bits that land elsewhere or with opposite sense. Argument 0x308 of
// 170 sets 0x304, so bit 3 becomes register bit 2. Argument 0x60440 of 181 sets 0x420 and clears
// 0x02000040, and 182 undoes exactly that. Bit 10 of 210 replaces the upper half instead of
// merging into it: 0xABCD0000 becomes 0x16180000.
const CmdCase kBoardCases[] = {
	{ "117", CPLD_IOCGRPQVPEXTALMSTATUS, 0, {}, { { 0x1658, 0x34 } }, 0, {}, { 0, 1, 0, 1, 1 } },
	{ "129 version", CPLD_IOCGVERSION, 0, {}, { { 0x0, 0x12345678 } }, 0, {},
	  [] { std::vector<uint8_t> b = { 0x78, 56, 34, 12 }; auto c = u32b(1), z = u32b(0), p = u32b(37);
	       // The low register byte is returned as it is, while the three higher ones become the
	       // decimal number their hex digits spell: 0x56 gives 56, which is 0x38. The words 1, 0
	       // and 37 and four zero bytes follow, none of them taken from the preset.
	       b.insert(b.end(), c.begin(), c.end()); b.insert(b.end(), z.begin(), z.end());
	       b.insert(b.end(), p.begin(), p.end()); b.insert(b.end(), 4, 0); return b; }() },
	{ "147", CPLD_IOCGFPCPRESETCONTROLSTATUS, 0, {}, { { 0x604, 0x12345678 } }, 0, {}, u32b(0x12345678) },
	{ "170", CPLD_IOCTQVPHOTPLUGPCIENABLE, 0x308, {}, { { 0xB4, 0 } }, 0, { { 0xB4, 0x304 } }, {} },
	{ "171", CPLD_IOCTQVPHOTPLUGPCIDISABLE, 0x100, {}, { { 0xB4, 0x304 } }, 0, { { 0xB4, 0x204 } }, {} },
	{ "172", CPLD_IOCTQVPHOTPLUGPCISTATUS, 0, {}, { { 0xB4, 0x304 } }, 0, {},
	  bytes_at({ { 0, 1 }, { 2, 1 }, { 7, 1 }, { 8, 1 }, { 9, 1 } }, 20) },
	{ "177", CPLD_IOCGCPBOOTROMSEL, 0, {}, { { 0x78, 0xABCD } }, 0, {}, u32b(0xABCD) },
	{ "181", CPLD_IOCTQVPRESETENABLE, 0x60440, {}, { { 0x1C, 0x02000040 } }, 0, { { 0x1C, 0x420 } }, {} },
	{ "182", CPLD_IOCTQVPRESETDISABLE, 0x60440, {}, { { 0x1C, 0x420 } }, 0, { { 0x1C, 0x02000040 } }, {} },
	{ "209", CPLD_IOCGQVPCHASSISCONTROLSTATUS, 0, {}, { { 0x44, 0x00AB0DFD } }, 0, {},
	  { 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0xAB } },
	{ "210", CPLD_IOCTQVPCHASSISCONTROLENABLE, 0x4301, {}, { { 0x44, 0 } }, 0, { { 0x44, 0x4C01 } }, {} },
	{ "210 bit 10", CPLD_IOCTQVPCHASSISCONTROLENABLE, 0x400, {}, { { 0x44, 0xABCD0000 } }, 0,
	  { { 0x44, 0x16180000 } }, {} },
	{ "211 other models write back", CPLD_IOCTQVPCHASSISCONTROLDISABLE, 0x3, {}, { { 0x44, 0xFFFF } },
	  0, { { 0x44, 0xFFFA } }, {} },
	{ "211 not a route processor", CPLD_IOCTQVPCHASSISCONTROLDISABLE, 0x3, {}, { { 0x44, 0xFFFF } },
	  -EINVAL, { { 0x44, 0xFFFF } }, {}, 30, 32 },
	{ "226", CPLD_IOCGCCSPA_STATE, 0, { 7, 1, 5, 5, 5, 5, 5, 5, 5 }, { { 0x1658, 0x1000 } }, 0, {},
	  { 7, 1, 1, 0, 0, 0, 0, 0, 0 } },
	{ "226 byte 1 not 1", CPLD_IOCGCCSPA_STATE, 0, { 7, 0, 5, 5, 5, 5, 5, 5, 5 }, {}, -EINVAL, {},
	  { 7, 0, 5, 5, 5, 5, 5, 5, 5 } },
	{ "232", CPLD_IOCGCPINTERRUPTSTATUS_CC, 0, {}, { { 0x408, 0x3402 } }, 0, {},
	  bytes_at({ { 3, 1 }, { 4, 1 }, { 5, 1 }, { 6, 1 } }, 15) },
	{ "235", CPLD_IOCGCPINTERRUPTSTATUS_FP, 0, {}, { { 0x608, 0x2800 } }, 0, {},
	  bytes_at({ { 4, 0 }, { 5, 1 }, { 6, 0 } }, 15) },
	{ "233", CPLD_IOCTCPINTERRUPTCLEAR_CC, 0xFF, {}, { { 0x408, 0x3 } }, 0, { { 0x408, 0x1 } }, {} },
	{ "236", CPLD_IOCTCPINTERRUPTCLEAR_FP, 0xFD, {}, { { 0x608, 0x3 } }, 0, { { 0x608, 0x3 } }, {} },
	{ "234", CPLD_IOCTCPINTERRUPTENABLE_CC, 0x3, {}, { { 0x40C, 0xFF } }, 0, { { 0x40C, 0xFD } }, {} },
	{ "237", CPLD_IOCTCPINTERRUPTENABLE_FP, 0x3, {}, { { 0x60C, 0xFF } }, 0, { { 0x60C, 0xFD } }, {} },
	{ "250 bit 15", CPLD_IOCTCCGPIOINTSTATUS, 0, {}, { { 0x1658, 0x8000 } }, 0, {}, u32b(12) },
	{ "250", CPLD_IOCTCCGPIOINTSTATUS, 0, {}, { { 0x1658, 0x7FFF } }, 0, {}, u32b(8) },
	{ "252", CPLD_IOCTCCCPCONTROLENABLE, 0x3, {}, { { 0x404, 0x10 } }, 0, { { 0x404, 0x11 } }, {} },
	{ "253", CPLD_IOCTCCCPCONTROLDISABLE, 0x3, {}, { { 0x404, 0x11 } }, 0, { { 0x404, 0x10 } }, {} },
};

// Bits 6-12 of the mask move together on this board even for argument 0, hence 0x1FC0 in the first
// 126 row; argument bit 3 adds bits 25 and 26, so 125 leaves ~0x06001FC0, which is 0xF9FFE03F.
// Model 28 keeps 6-12 as they are. Status command 122 also has a side effect: on a route processor
// it rewrites bits 8 and 9 of register 0x14, for example 0x300 to 0x200, and on another board it
// fails and leaves them.
TEST_F(DispatchTest, ChassisCommands)
{
	for (const CmdCase &c : kChassisCases)
		run_cmd_case(*this, ioctl, c);
}

// The rows for 119 depend on the preset of bit 27 in 0x3C: taking it when it is clear sets it,
// taking it when it is set gives -EAGAIN and changes nothing, and an argument other than 0 or 1 is
// refused before the register changes.
TEST_F(DispatchTest, LocalCardAndTolvCommands)
{
	for (const CmdCase &c : kLocalCardTolvCases)
		run_cmd_case(*this, ioctl, c);
}

// Command 226 reads its buffer before it fills it: byte 1 must be 1, otherwise the result is
// -EINVAL and the fives put in beforehand must still be there.
TEST_F(DispatchTest, BoardCpuHotPlugAndResetCommands)
{
	for (const CmdCase &c : kBoardCases)
		run_cmd_case(*this, ioctl, c);
}

// On model 17 the disable command writes 0x44 three times, where the table's row 211 expects a
// plain write back. The final register value alone would hide the pulse, so the test compares the
// sequence of writes and the time spent between them.
TEST_F(DispatchTest, ChassisControlPulseOnModels16To18)
{
	zovp_subtype = 17;
	fpga->set_reg(0x44, 0xFFFF);
	// The write log and the delay counters are emptied after the preset, so what is compared below
	// comes from the command alone.
	fpga->clear_writes();
	sim::delay_counts_clear();
	EXPECT_EQ(cmd(CPLD_IOCTQVPCHASSISCONTROLDISABLE, 0xC00), 0);
	std::vector<u32> w;
	for (auto &a : fpga->writes_at(0x44))
		w.push_back(a.value);
	/* the generic disable first (argument bit 10 sets the upper half) */
	EXPECT_EQ(w, (std::vector<u32>{ 0x1618FFFF, 0x4000, 0 }));
	// The pulse busy-waits for 1000000 ns, that is 1 ms, in total.
	EXPECT_EQ(sim::delay_counts().busy_ns, 1000000ull);
}

// These commands take their argument as a value, yet it must also pass as a readable user address.
// The test therefore uses a mapped address as the value and expects the register to show either
// that address or the bits the command derives from it.
TEST_F(DispatchTest, ValueCommandsStillNeedAReadableArgument)
{
	struct {
		unsigned int cmd;
		u32 reg;
		u32 preset;
		u32 after; /* with the buffer address as argument; 0: the address */
	} cases[] = {
		{ CPLD_IOCTFPCPRESETCONTROL, 0x604, 0, 0 },
		{ CPLD_IOCTCPBOOTROMSEL, 0x78, 0, 0 },
		{ CPLD_IOCTCCGPIOINTCLEAR, 0x24, 0xFFFFFFFF, 0xFFFFEFFF },
		{ CPLD_IOCTCCGPIOINTENABLE, 0x28, 0xFFFFFFFF, 0xFFFFEFFF },
	};
	/* a readable user address without bit 2 */
	uint32_t addr = sim::user_map(4096 * 2);
	if (addr & 4)
		addr += 4096;
	// Bit 2 of the argument has a meaning of its own for 249 and 251, so it must be clear for the
	// 0xFFFFEFFF expectations and is added on purpose further down.
	ASSERT_EQ(addr & 4, 0u);
	for (auto &c : cases) {
		SCOPED_TRACE(std::to_string(c.cmd & 0xFF));
		fpga->set_reg(c.reg, c.preset);
		// Two bytes below the top of user space a four-byte read would run over the end. The
		// refusal has to come before the register write, so the preset must survive.
		EXPECT_EQ(cmd(c.cmd, sim::USER_TOP - 2), -EFAULT);
		EXPECT_EQ(fpga->reg(c.reg), c.preset);
		EXPECT_EQ(cmd(c.cmd, addr), 0);
		EXPECT_EQ(fpga->reg(c.reg), c.after ? c.after : addr);
	}
	/* 249 and 251 with argument bit 2 (no cause pending, so opening the
	 * mask raises no interrupt) */
	fpga->set_reg(0x24, 0);
	// Drops events left by the loop above, which opened a mask bit while causes were still set in
	// 0x24.
	drain();
	fpga->set_reg(0x28, 0xFFFFFFFF);
	// Adding 4 sets argument bit 2, which brings in register bit 15 next to bit 12: 0xFFFFFFFF
	// without 0x9000 is 0xFFFF6FFF. Without that bit only 0x1000 goes.
	EXPECT_EQ(cmd(CPLD_IOCTCCGPIOINTENABLE, addr + 4), 0);
	EXPECT_EQ(fpga->reg(0x28), 0xFFFF6FFFu);
	fpga->set_reg(0x24, 0xFFFFFFFF);
	EXPECT_EQ(cmd(CPLD_IOCTCCGPIOINTCLEAR, addr + 4), 0);
	EXPECT_EQ(fpga->reg(0x24), 0xFFFF6FFFu);
	/* 162 is route-processor only */
	zovp_gbdtype = 32;
	EXPECT_EQ(cmd(CPLD_IOCTCPBOOTROMSEL, addr), -EINVAL);
}

TEST_F(DispatchTest, UnknownCommandsEndInEnottyWithTheirNotice)
{
	*var<int>("kqx_drv_log_level") = 1;
	// A command matches as a whole word: direction in the top three bits, then size, type and
	// number. 0x40047A7A is a read of 4 bytes with type 0x7A (122) and number 0x7A (122); the
	// number is known, but the size differs, so it must fall through to -ENOTTY.
	const unsigned int unknown[] = {
		0x20007AF0u, /* 240: neither registry nor dispatcher */
		0x40047A7Au, /* 122 with another size */
		0x20007A75u, /* 117 with another direction */
		0x40157AB5u, /* 181 as a read */
	};
	for (unsigned int c : unknown) {
		sim::log_clear();
		EXPECT_EQ(cmd(c, buf), -ENOTTY) << std::hex << c;
		// The notice prints the number in decimal, so 0xF0 is looked for as 240. The log is
		// emptied in each round, or an earlier notice could satisfy the check.
		EXPECT_TRUE(sim::log_contains("ioctl not implemented: type=122 number=" +
					      std::to_string(c & 0xFF)))
			<< sim::dmesg();
	}
	/* 180's status read is the GPS LED handler's: the registry holds 180 */
	fpga->set_reg(0x2004, 0x77);
	// Although the command is encoded as a read, the word in the buffer is what ends up in the
	// register: 0x77 is replaced by 1.
	u32 one = 1;
	sim::user_write(buf, &one, 4);
	EXPECT_EQ(cmd(0x40157AB4u, buf), 0);
	EXPECT_EQ(fpga->reg(0x2004), 1u);
}

TEST_F(DispatchTest, StatusCopyFailuresGiveEfault)
{
	const unsigned int reads[] = {
		CPLD_IOCGQVPCHASSISINTERRUPTSTATUS, CPLD_IOCGQVPLOCALINTERRUPTSTATUS,
		CPLD_IOCGRPCARDINTERRUPTSTATUS,     CPLD_IOCGQVPTOLVINTERRUPTSTATUS,
		CPLD_IOCGCPINTERRUPTSTATUS_CC,      CPLD_IOCGQVPFPRESETSTATUS,
	};
	// Mapping a page and then unmapping it gives an address that lies within the user range but
	// has nothing behind it, so the copy itself is what fails.
	uint32_t gone = sim::user_map(4096);
	sim::user_unmap(gone, 4096);
	for (unsigned int c : reads) {
		// The dispatcher is called directly here, without going through the ioctl entry point that
		// cmd() uses.
		long (*handler)(unsigned int, unsigned long) =
			fn<long (*)(unsigned int, unsigned long)>("cpld_ioctl_dispatch");
		EXPECT_EQ(handler(c, gone), -EFAULT) << std::hex << c;
	}
}

// Routing is proved by the log: at level 2 a handler is expected to print a line starting with its
// own name, so the table pairs a command with the name that must appear. A new route needs both.
TEST_F(DispatchTest, LedFanAndClockCommandsReachTheirHandlers)
{
	const struct {
		unsigned int cmd;
		const char *handler;
	} routes[] = {
		{ CPLD_IOCTGETFANSPEED, "cpld_ioctl_qvp_get_fan_speed" },
		{ CPLD_IOCTQVPCONTROL0ENABLE, "cpld_ioctl_qvp_control_0_enable" },
		{ CPLD_IOCGQVPCONTROL0STATUS, "cpld_ioctl_qvp_control_0_status" },
		{ CPLD_IOCTQVPCONTROL3ENABLE, "cpld_ioctl_qvp_control_3_enable" },
		{ CPLD_IOCGZARLINKSTATUS, "cpld_ioctl_zarlink_status" },
		{ CPLD_IOCTCPFRONTLEDSET, "cpld_ioctl_cp_front_led_set" },
		{ CPLD_IOCTQVPCONTROL0DISABLE, "cpld_ioctl_qvp_control_0_disable" },
		{ CPLD_IOCTQVPCONTROL3DISABLE, "cpld_ioctl_qvp_control_3_disable" },
		{ CPLD_IOCGIMNWCLKSTATUS, "cpld_ioctl_im_nwclk_status" },
		{ CPLD_IOCTSETIMNWCLKSRC, "cpld_ioctl_im_set_nwclk_src" },
		{ CPLD_IOCTQVPLEDONG, "cpld_ioctl_qvp_led_on_g" },
		{ CPLD_IOCGRPLEDSTATUS, "cpld_ioctl_rp_led_status" },
		{ CPLD_IOCTRPLEDON, "cpld_ioctl_qvp_led_on" },
		{ CPLD_IOCTRPLEDONY, "cpld_ioctl_qvp_led_on_y" },
		{ CPLD_IOCTRPLEDOFF, "cpld_ioctl_qvp_led_off" },
		{ CPLD_IOCTQVPLEDONB, "cpld_ioctl_qvp_led_on_b" },
		{ CPLD_IOCTRPALARMCONTROLENABLE, "cpld_ioctl_qvp_alarm_ctrl_enable" },
		{ CPLD_IOCTRPALARMCONTROLDISABLE, "cpld_ioctl_qvp_alarm_ctrl_disable" },
		{ CPLD_IOCTSETFANSPEED, "cpld_ioctl_qvp_set_fan_speed" },
	};
	*var<int>("kqx_drv_log_level") = 2;
	for (auto &r : routes) {
		SCOPED_TRACE(r.handler);
		// Commands that read the buffer get zeros as input, whatever the previous route left
		// there.
		std::vector<uint8_t> zero(32, 0);
		sim::user_write(buf, zero.data(), zero.size());
		sim::log_clear();
		// Direction 1 in the top three bits means the command carries no data, as in 0x20007AF0 >>
		// 29 == 1; it gets argument 0. The others, such as 0x40157AB4 with direction 2, get the
		// buffer.
		bool data = (r.cmd >> 29) != 1;
		EXPECT_EQ(cmd(r.cmd, data ? buf : 0), 0);
		EXPECT_TRUE(sim::log_contains(std::string(r.handler) + ": ")) << sim::dmesg();
		EXPECT_FALSE(sim::log_contains("ioctl not implemented"));
	}
}

// The handler's own error must pass through the dispatcher unchanged and not turn into 0 or
// -ENOTTY.
TEST_F(DispatchTest, FanSpeedCopyFailureReachesTheCaller)
{
	uint32_t gone = sim::user_map(4096);
	sim::user_unmap(gone, 4096);
	long (*handler)(unsigned int, unsigned long) =
		fn<long (*)(unsigned int, unsigned long)>("cpld_ioctl_dispatch");
	EXPECT_EQ(handler(CPLD_IOCTSETFANSPEED, gone), -EFAULT);
}

/* ---- the event protocol, per source ---- */

TEST_F(DispatchTest, LocalInterruptCycle)
{
	// A set bit in 0x28 masks its cause, so the complement leaves just cause 10 able to interrupt.
	fpga->set_reg(0x28, ~0x400u); /* cause 10 open */
	ASSERT_GE(fpga->raise_local(0x400), 1);
	EXPECT_EQ(queue(), (std::vector<std::pair<u32, u32>>{ { 1, 0x400 } }));
	EXPECT_EQ(fpga->reg(0x28), 0xFFFFFFFFu) << "the handler masks the cause";

	EXPECT_EQ(poll_mask(), kReadable);
	EXPECT_EQ(irq_status(), (std::vector<uint8_t>{ 1, 0, 0, 0 }));
	// Cause 10 is reported in byte 3 of the record.
	auto st = rec(CPLD_IOCGQVPLOCALINTERRUPTSTATUS, 27);
	EXPECT_EQ(st, bytes_at({ { 3, 1 } }, 27));
	EXPECT_EQ(queue().size(), 1u) << "the register answered; the event stays";

	// The clear command names cause 10 with argument bit 6, whereas the enable below uses bit 3
	// for it; the two layouts must not be mixed. Since 216 has reported the head, the clear both
	// resets the register and removes the event.
	EXPECT_EQ(cmd(CPLD_IOCTQVPLOCALINTERRUPTCLEAR, 1u << 6), 0);
	EXPECT_EQ(fpga->reg(0x24), 0u);
	EXPECT_TRUE(queue().empty());
	EXPECT_EQ(poll_mask(), 0u);

	/* reopen the cause: nothing pending, no new interrupt */
	int msis = fpga->msi_count();
	EXPECT_EQ(cmd(CPLD_IOCTQVPLOCALINTERRUPTENABLE, 1u << 3), 0);
	// Argument bit 3 opens bit 10, and bits 2-5 open along with it: 0xFFFFFFFF without 0x43C is
	// 0xFFFFFBC3.
	EXPECT_EQ(fpga->reg(0x28), 0xFFFFFBC3u);
	EXPECT_EQ(fpga->msi_count(), msis);
	EXPECT_EQ(poll_mask(), 0u);
}

// The same cycle for the chassis source, event kind 2. Register bit 2 shows up as status byte 0
// and is cleared with argument bit 0.
TEST_F(DispatchTest, ChassisInterruptCycle)
{
	fpga->set_reg(0x1648, ~0x4u);
	ASSERT_GE(fpga->raise_chassis(0x4), 1);
	EXPECT_EQ(queue(), (std::vector<std::pair<u32, u32>>{ { 2, 0x4 } }));
	EXPECT_EQ(poll_mask(), kReadable);
	EXPECT_EQ(irq_status(), (std::vector<uint8_t>{ 0, 1, 0, 0 }));
	auto st = rec(CPLD_IOCGQVPCHASSISINTERRUPTSTATUS, 17);
	EXPECT_EQ(st[0], 1);
	EXPECT_EQ(cmd(CPLD_IOCTQVPCHASSISINTERRUPTCLEAR, 1), 0);
	EXPECT_EQ(fpga->reg(0x1644), 0u);
	EXPECT_TRUE(queue().empty());
	EXPECT_EQ(poll_mask(), 0u);
	EXPECT_EQ(cmd(CPLD_IOCTQVPCHASSISINTERRUPTENABLE, 1), 0);
	// Argument bit 0 opens two mask bits, 2 and 15, so both are checked.
	EXPECT_EQ(fpga->reg(0x1648) & 0x8004u, 0u);
}

// Once 216 has reported a chassis event, its status comes from the word stored in the queue, not
// from the register. Zeroing the register after the interrupt makes the two sources
// distinguishable.
TEST_F(DispatchTest, ChassisStatusOfAConsumedHeadIsTheQueuedWord)
{
	fpga->set_reg(0x1648, ~0x100u);
	ASSERT_GE(fpga->raise_chassis(0x100), 1);
	/* before 216 the register answers */
	fpga->set_reg(0x1644, 0);
	EXPECT_EQ(rec(CPLD_IOCGQVPCHASSISINTERRUPTSTATUS, 17)[4], 0);
	EXPECT_EQ(irq_status(), (std::vector<uint8_t>{ 0, 1, 0, 0 }));
	// Byte 4 holds bits 6-12 shifted down by six, so the queued 0x100 gives 4. The read leaves the
	// event in place, and the next 216 can report it again.
	EXPECT_EQ(rec(CPLD_IOCGQVPCHASSISINTERRUPTSTATUS, 17)[4], 4);
	/* a second 216 before the clear reports the same event */
	EXPECT_EQ(irq_status(), (std::vector<uint8_t>{ 0, 1, 0, 0 }));
	fpga->clear_writes();
	// Argument 0 names no cause, yet the consumed head still goes, without any write to the
	// register.
	EXPECT_EQ(cmd(CPLD_IOCTQVPCHASSISINTERRUPTCLEAR, 0), 0);
	EXPECT_TRUE(fpga->writes_at(0x1644).empty());
	EXPECT_TRUE(queue().empty());
	EXPECT_EQ(poll_mask(), 0u);
}

// Switching the forwarding processor's reset on queues a card event with word 0 and no interrupt
// raised by the test. The card status then shows the reset state in byte 7, which is set while the
// reset is on and gone after the disable, while byte 2 is expected in both cases.
TEST_F(DispatchTest, CardEventsFromForwardingProcessorReset)
{
	EXPECT_EQ(rec(CPLD_IOCGQVPFPRESETSTATUS, 15), bytes_at({}, 15));
	fpga->set_reg(0x34, 0);
	EXPECT_EQ(cmd(CPLD_IOCTQVPFPRESETENABLE), 0);
	EXPECT_EQ(queue(), (std::vector<std::pair<u32, u32>>{ { 3, 0 } }));
	EXPECT_EQ(poll_mask(), kReadable);
	EXPECT_EQ(irq_status(), (std::vector<uint8_t>{ 0, 0, 1, 0 }));
	EXPECT_EQ(rec(CPLD_IOCGRPCARDINTERRUPTSTATUS, 19), bytes_at({ { 2, 1 }, { 7, 1 } }, 19));
	EXPECT_EQ(rec(CPLD_IOCGQVPFPRESETSTATUS, 15), bytes_at({ { 0, 1 } }, 15));
	fpga->clear_writes();
	// With no consumed card event the clear writes 0x34, as table row 198 shows. Here the head was
	// reported by 216, so it is taken and the register is left alone.
	EXPECT_EQ(cmd(CPLD_IOCTRPCARDINTERRUPTCLEAR, 7), 0);
	EXPECT_TRUE(fpga->writes_at(0x34).empty()) << "the event is removed instead";
	EXPECT_TRUE(queue().empty());
	EXPECT_EQ(poll_mask(), 0u);

	EXPECT_EQ(cmd(CPLD_IOCTQVPFPRESETDISABLE), 0);
	EXPECT_EQ(rec(CPLD_IOCGQVPFPRESETSTATUS, 15)[0], 0);
	/* not yet reported: the register (with the word) answers */
	fpga->set_reg(0x34, 0x00010000);
	// The word 0x00010000 sets byte 4; byte 7 is now zero because the reset is off.
	EXPECT_EQ(rec(CPLD_IOCGRPCARDINTERRUPTSTATUS, 19), bytes_at({ { 2, 1 }, { 4, 1 } }, 19));
	irq_status();
	EXPECT_EQ(cmd(CPLD_IOCTRPCARDINTERRUPTCLEAR, 0), 0);
	EXPECT_TRUE(queue().empty());
}

TEST_F(DispatchTest, TolvClearRemovesAConsumedTolvHead)
{
	auto enq = fn<EnqueueFn>("cpld_core_interrupt_enqueue");
	enq(CPLD_EVENT_TOLV, 0x1, 0);
	EXPECT_EQ(irq_status(), (std::vector<uint8_t>{ 0, 0, 0, 1 }));
	// The cause is pending in the register as well, so a clear that went to the register would
	// show up as a write.
	fpga->set_reg(0x3C, 0x1);
	fpga->clear_writes();
	EXPECT_EQ(cmd(CPLD_IOCTRPTOLVINTERRUPTCLEAR, 1), 0);
	EXPECT_TRUE(queue().empty());
	EXPECT_TRUE(fpga->writes_at(0x3C).empty());
	/* 118 reads the register whatever the queue holds */
	enq(CPLD_EVENT_TOLV, 0xFFFFFFFF, 0);
	// The queued word is all ones and has been reported, while the register is zero; a zero in
	// byte 0 can therefore come from the register alone.
	irq_status();
	fpga->set_reg(0x3C, 0);
	EXPECT_EQ(rec(CPLD_IOCGQVPTOLVINTERRUPTSTATUS, 18)[0], 0);
	drain();
}

// A local status read takes the event itself when three things hold: the register reads zero, 216
// has reported the head, and the model is not one like 26. Each condition is broken in turn here
// or in LocalInterruptCycle, where a non-zero register keeps the event queued.
TEST_F(DispatchTest, LocalStatusTakesAConsumedEventWhenTheRegisterIsQuiet)
{
	auto enq = fn<EnqueueFn>("cpld_core_interrupt_enqueue");
	fpga->set_reg(0x24, 0);
	enq(CPLD_EVENT_LOCAL, 0x00020400, 0);
	/* not consumed: the register answers and the event stays */
	EXPECT_EQ(rec(CPLD_IOCGQVPLOCALINTERRUPTSTATUS, 27), bytes_at({}, 27));
	EXPECT_EQ(queue().size(), 1u);
	irq_status();
	/* a failed copy loses nothing */
	uint32_t gone = sim::user_map(4096);
	sim::user_unmap(gone, 4096);
	// The event may leave the queue only after the copy to the user has succeeded, otherwise a bad
	// address would lose it for good.
	EXPECT_EQ(cmd(CPLD_IOCGQVPLOCALINTERRUPTSTATUS, gone), -EFAULT);
	EXPECT_EQ(queue().size(), 1u);
	// The word 0x00020400 has bits 10 and 17 set, reported as bytes 3 and 7. This read also
	// removes the event, so the next one returns zeros.
	EXPECT_EQ(rec(CPLD_IOCGQVPLOCALINTERRUPTSTATUS, 27), bytes_at({ { 3, 1 }, { 7, 1 } }, 27));
	EXPECT_TRUE(queue().empty());
	EXPECT_EQ(rec(CPLD_IOCGQVPLOCALINTERRUPTSTATUS, 27), bytes_at({}, 27));
	/* on another model the event is not the status command's */
	zovp_subtype = 26;
	enq(CPLD_EVENT_LOCAL, 0x400, 0);
	irq_status();
	EXPECT_EQ(rec(CPLD_IOCGQVPLOCALINTERRUPTSTATUS, 27), bytes_at({}, 27));
	EXPECT_EQ(queue().size(), 1u);
	drain();
}

// A dying gasp is queued as a local event whose word is 0, so the word cannot identify it. The
// flag dying_gasp_bool carries that information and appears as status byte 25. Reading the status
// resets the flag and removes the event, so it is reported once.
TEST_F(DispatchTest, DyingGaspCycle)
{
	ASSERT_EQ(fpga->dying_gasp(), 1);
	EXPECT_EQ(queue(), (std::vector<std::pair<u32, u32>>{ { 1, 0 } }));
	EXPECT_EQ(poll_mask(), kReadable);
	EXPECT_EQ(irq_status(), (std::vector<uint8_t>{ 1, 0, 0, 0 }));
	fpga->set_reg(0x24, 0);
	EXPECT_EQ(rec(CPLD_IOCGQVPLOCALINTERRUPTSTATUS, 27), bytes_at({ { 25, 1 } }, 27));
	EXPECT_EQ(*var<u8>("dying_gasp_bool"), 0);
	EXPECT_TRUE(queue().empty());
	EXPECT_EQ(poll_mask(), 0u);
	EXPECT_EQ(rec(CPLD_IOCGQVPLOCALINTERRUPTSTATUS, 27)[25], 0);
}

// A clear may remove the head only if 216 has reported it and its kind matches. Argument 0 names
// no cause, which leaves the queue as the thing under test.
TEST_F(DispatchTest, ClearsTakeOnlyAConsumedHeadOfTheirKind)
{
	auto enq = fn<EnqueueFn>("cpld_core_interrupt_enqueue");
	const struct {
		u32 kind;
		unsigned int clear;
	} clears[] = {
		{ CPLD_EVENT_CHASSIS, CPLD_IOCTQVPCHASSISINTERRUPTCLEAR },
		{ CPLD_EVENT_LOCAL, CPLD_IOCTQVPLOCALINTERRUPTCLEAR },
		{ CPLD_EVENT_CARD, CPLD_IOCTRPCARDINTERRUPTCLEAR },
		{ CPLD_EVENT_TOLV, CPLD_IOCTRPTOLVINTERRUPTCLEAR },
	};
	for (auto &c : clears) {
		SCOPED_TRACE(c.kind);
		/* queued, not yet reported */
		enq(c.kind, 0, 0);
		EXPECT_EQ(cmd(c.clear, 0), 0);
		EXPECT_EQ(queue().size(), 1u);
		/* reported, but of another kind */
		drain();
		// The wrong kind is a local event, except for the local clear itself, which is given a
		// card event.
		enq(c.kind == CPLD_EVENT_LOCAL ? CPLD_EVENT_CARD : CPLD_EVENT_LOCAL, 0, 0);
		irq_status();
		EXPECT_EQ(cmd(c.clear, 0), 0);
		EXPECT_EQ(queue().size(), 1u);
		drain();
	}
}

// Changing or reading a mask must not lose an event that user space has yet to clear. The event is
// reported first, because a consumed head is the one that status and clear commands may take.
TEST_F(DispatchTest, EnableAndDisableNeverTouchTheQueue)
{
	auto enq = fn<EnqueueFn>("cpld_core_interrupt_enqueue");
	const unsigned int cmds[] = {
		CPLD_IOCTQVPCHASSISINTERRUPTENABLE, CPLD_IOCTQVPCHASSISINTERRUPTDISABLE,
		CPLD_IOCTQVPLOCALINTERRUPTENABLE,   CPLD_IOCTQVPLOCALINTERRUPTDISABLE,
		CPLD_IOCTRPCARDINTERRUPTENABLE,     CPLD_IOCTRPCARDINTERRUPTDISABLE,
		CPLD_IOCTRPTOLVINTERRUPTENABLE,     CPLD_IOCTRPTOLVINTERRUPTDISABLE,
		CPLD_IOCGQVPCHASSISINTERRUPTMASKSTATUS, CPLD_IOCGQVPLOCALINTERRUPTMASKSTATUS,
		CPLD_IOCGRPTOLVINTERRUPTMASKSTATUS,
	};
	for (u32 kind = 1; kind <= 4; kind++) {
		enq(kind, 0x5, 0);
		irq_status();
		// Commands with the read direction bit get the buffer; the rest get an argument with all
		// bits set, so that no cause is left out. Their results are not checked, as the queue is
		// what matters.
		for (unsigned int c : cmds)
			cmd(c, (c & 0x40000000u) ? buf : 0xFFFFFFFFu);
		EXPECT_EQ(queue(), (std::vector<std::pair<u32, u32>>{ { kind, 0x5 } }));
		drain();
	}
}

} // namespace

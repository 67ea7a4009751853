// The board's set-up: board information, local access windows, board
// revision, USB PHY, QMan portals, and their order.
#include "board_fixture.h"

#include <linux/vexmor_board.h>
#include <asm/machdep.h>
#include <asm/setup.h>
#include <sim/ccsr.h>
#include <sim/kernel.h>
#include <sim/mem.h>
#include <sim/of.h>
#include <sim/ppc.h>

#include <cstring>
#include <utility>

#include "vexmor_common.h"

namespace board_test {
namespace {

using SetupArch = Board;
using W = std::pair<uint64_t, uint32_t>;

/* Every CCSR write of the set-up, in order. */
std::vector<W> golden_law()
{
	// Each row holds a window's index and the values for its registers at offsets 0, 4 and 8. The
	// rows stand in write order, not index order (7 and 6 before 4, 5 last), and the comparison is
	// order-sensitive, so they must not be sorted.
	const uint32_t law[9][4] = {
		{0, 0x0, 0x00000000, 0x8100001E}, {1, 0x0, 0x80000000, 0x8100001D},
		{2, 0x0, 0xC0000000, 0x8100001C}, {3, 0x0, 0xF0000000, 0x80100017},
		{7, 0x0, 0xFF800000, 0x81F00016}, {6, 0x4, 0x00000000, 0x8020001E},
		{4, 0x0, 0xE0000000, 0x8000001B}, {8, 0xF, 0xF4000000, 0x81800018},
		{5, 0xF, 0xF6000000, 0x83C00018},
	};
	std::vector<W> w;
	for (auto &l : law) {
		// Sixteen bytes per window: window 5 starts at 0xC50 and its third register is 0xC58, the
		// address the ordering checks below use as the end of this step.
		uint64_t base = 0xC00 + 16 * l[0];
		w.push_back({base, l[1]});
		w.push_back({base + 4, l[2]});
		w.push_back({base + 8, l[3]});
	}
	return w;
}

// 0x214064 is written twice with different values, so a map keyed by offset could not hold this
// list. The 10 ms waits fall after the writes to 0x214008 and 0x214088.
const std::vector<W> kUsb = {
	{0x214060, 0x00000001}, {0x214064, 0x00162053}, {0x214064, 0x00362053},
	{0x214004, 0x00000087}, {0x21400C, 0x00000003}, {0x214008, 0x00000003},
	{0x214080, 0x00000087}, {0x214084, 0x00000003}, {0x214088, 0x00000003},
};

std::vector<W> golden_qman()
{
	std::vector<W> w;
	for (uint32_t i = 0; i < 10; i++) {
		// Worked out here instead of read from qp_info, so a wrong table entry shows up. Portal 7
		// gives LIODN 8, frame 34 and stash 3, that is 0x00010008 at 0x319070 and 0x00030022 at
		// 0x319074; portals 8 and 9 go back to stash 0.
		uint32_t liodn = i + 1, frame = 27 + i, stash = (i < 8) ? i / 2 : 0;
		w.push_back({0x319000 + 16 * i, (1u << 16) | liodn});
		w.push_back({0x319000 + 16 * i + 4, (stash << 16) | frame});
	}
	// The same address as window 5 in golden_law(); the two must change together.
	w.push_back({0x318C80, 0xF});
	w.push_back({0x318C84, 0xF6000000});
	return w;
}

// Keeps offset and value only, so the width is checked here before it is dropped.
std::vector<W> ccsr_writes()
{
	std::vector<W> out;
	for (auto &a : sim::ccsr().writes()) {
		EXPECT_EQ(a.width, 4u);
		out.push_back({a.offset, (uint32_t)a.value});
	}
	return out;
}

// Finds the nth match, counting from 0, or null. The short-circuit makes nth count down on matches
// alone. The result points into log, so the caller must keep that vector alive and unchanged.
const sim::RegAccess *find_access(const std::vector<sim::RegAccess> &log, uint64_t off, bool write, int nth = 0)
{
	for (auto &a : log)
		if (a.offset == off && a.write == write && nth-- == 0)
			return &a;
	return nullptr;
}

TEST_F(SetupArch, GoldenSequenceOfTheEightSteps)
{
	bring_up(talun_blob());
	sim::udbg_clear();
	sim::ccsr().clear_log();
	sim::platform_calls_clear();
	ppc_md.setup_arch();

	/* 1: the progress hook */
	EXPECT_EQ(sim::udbg_text(), "tqz_corenet_ds_setup_arch\n");

	/* 3, 5, 6: every write through the CCSR mapping, in order */
	std::vector<W> want = golden_law();
	want.insert(want.end(), kUsb.begin(), kUsb.end());
	for (auto &w : golden_qman())
		want.push_back(w);
	EXPECT_EQ(ccsr_writes(), want);

	// Holds reads as well as writes, so the sequence numbers can place a read between two writes.
	auto log = sim::ccsr().accesses();
	/* 4: the revision read after the windows, before the USB PHY */
	const sim::RegAccess *gpio = find_access(log, sim::CcsrModel::kGpioData, false);
	ASSERT_NE(gpio, nullptr);
	// 0xC58 is the last window write and 0x214060 the first USB write, so these two bounds pin the
	// read between the steps.
	EXPECT_GT(gpio->seq, find_access(log, 0xC00 + 16 * 5 + 8, true)->seq);
	EXPECT_LT(gpio->seq, find_access(log, 0x214060, true)->seq);
	/* 5: two waits of 10 ms, then the clock-valid reads */
	const sim::RegAccess *before1 = find_access(log, 0x214008, true);
	const sim::RegAccess *after1 = find_access(log, 0x214080, true);
	const sim::RegAccess *before2 = find_access(log, 0x214088, true);
	const sim::RegAccess *usb1 = find_access(log, sim::CcsrModel::kUsb1ClockValid, false);
	const sim::RegAccess *usb2 = find_access(log, sim::CcsrModel::kUsb2ClockValid, false);
	ASSERT_TRUE(before1 && after1 && before2 && usb1 && usb2);
	// Last write before the wait against the first access after it, on simulated time: the
	// difference must be exactly 10 ms.
	EXPECT_EQ(after1->time_ns - before1->time_ns, 10000000ull);
	EXPECT_EQ(usb1->time_ns - before2->time_ns, 10000000ull);
	EXPECT_LT(usb1->seq, usb2->seq);
	EXPECT_LT(usb2->seq, find_access(log, 0x319000, true)->seq);

	/* 7: the platform's primary bus and swiotlb, after the portals */
	auto calls = sim::platform_calls();
	ASSERT_EQ(calls.size(), 2u);
	EXPECT_EQ(calls[0].name, "fsl_pci_assign_primary");
	EXPECT_EQ(calls[1].name, "swiotlb_detect_4g");
	// 0x318C84 is the last write of the portal step.
	EXPECT_GT(calls[0].seq, find_access(log, 0x318C84, true)->seq);

	/* the messages, in order and at their levels */
	std::vector<std::pair<int, std::string>> lines;
	for (auto &r : sim::log_records())
		lines.push_back({r.level, r.text});
	std::vector<std::pair<int, std::string>> want_lines = {
		{1, "TALUN Board Rev from GPIO: 2"},
		{6, "USB1 phy clock valid:0x00000001"},
		{6, "USB2 phy clock valid:0x00000001"},
		{6, "TALUN board from Vexmor Systems Inc"},
	};
	EXPECT_EQ(lines, want_lines);
	// The revision is only printed; the exported variable keeps its zero.
	EXPECT_EQ(zovp_bdrev, 0u);
	EXPECT_NE(g_ccsrbp, nullptr);
}

// The value shown is (gpio >> 24) & 0xF. 0xF0FFFFFF sets every bit around the field and must still
// give 0, which catches a mask that is too wide or a wrong shift.
TEST_F(SetupArch, RevisionComesFromBits27To24AndPhyStatusIsShownWhole)
{
	struct Case {
		uint32_t gpio;
		const char *line;
	} cases[] = {
		{0x0F000000, "TALUN Board Rev from GPIO: 15"},
		{0xF0FFFFFF, "TALUN Board Rev from GPIO: 0"},
		{0x05A5A5A5, "TALUN Board Rev from GPIO: 5"},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.line);
		bring_up(talun_blob());
		sim::ccsr().preset(sim::CcsrModel::kGpioData, c.gpio);
		sim::ccsr().preset(sim::CcsrModel::kUsb2ClockValid, 0xDEADBEEF);
		ppc_md.setup_arch();
		EXPECT_EQ(lines_at(1), std::vector<std::string>{c.line});
		EXPECT_TRUE(sim::log_contains("USB2 phy clock valid:0xdeadbeef"));
		EXPECT_EQ(zovp_bdrev, 0u);
		sim::of_reset();
	}
}

TEST_F(SetupArch, WithoutAProgressHookNothingIsPrinted)
{
	bring_up(talun_blob());
	sim::udbg_clear();
	ppc_md.progress = nullptr;
	ppc_md.setup_arch();
	EXPECT_EQ(sim::udbg_text(), "");
	// The closing message shows that the set-up ran to its end without the hook.
	EXPECT_TRUE(sim::log_contains("TALUN board from Vexmor Systems Inc"));
}

TEST_F(SetupArch, FailedGpioMappingSkipsOnlyTheRevision)
{
	bring_up(talun_blob());
	sim::ccsr().clear_log();
	/* the CCSR space is mapped first, the GPIO block second */
	sim::fail_alloc_nth(2, sim::ALLOC_IOREMAP);
	ppc_md.setup_arch();
	EXPECT_FALSE(sim::log_contains("Board Rev"));
	// 9 windows of 3 registers, 9 USB writes, and 10 portals of 2 registers plus the 2 base
	// address writes: the full count, so no other step was lost.
	EXPECT_EQ(sim::ccsr().writes().size(), 27u + 9u + 22u);
	EXPECT_TRUE(sim::log_contains("TALUN board from Vexmor Systems Inc"));
}

/* The CCSR space cannot be mapped: the steps that write through it are
 * skipped with an error line, the rest of the set-up runs. */
TEST_F(SetupArch, FailedCcsrMappingSkipsTheStepsThatWriteThroughIt)
{
	bring_up(talun_blob());
	sim::ccsr().clear_log();
	sim::platform_calls_clear();
	// Only the first mapping fails. The later GPIO mapping succeeds, which is why the revision is
	// still expected below.
	sim::fail_alloc_nth(1, sim::ALLOC_IOREMAP);
	ppc_md.setup_arch();
	EXPECT_EQ(g_ccsrbp, nullptr);
	EXPECT_TRUE(sim::ccsr().writes().empty());
	auto errs = lines_at(3);
	// One error line covers all the skipped steps together.
	ASSERT_EQ(errs.size(), 1u);
	EXPECT_NE(errs[0].find("cannot map CCSR"), std::string::npos);
	EXPECT_TRUE(sim::log_contains("TALUN Board Rev from GPIO: 2"));
	EXPECT_FALSE(sim::log_contains("phy clock valid"));
	EXPECT_EQ(sim::platform_calls().size(), 2u);
	EXPECT_TRUE(sim::log_contains("TALUN board from Vexmor Systems Inc"));
}

/* The board information of /chosen "linux,bdinfo-crash": zeroed by the
 * /chosen scan, then copied in by the set-up, cut to 1592 bytes. */
TEST_F(SetupArch, BoardInformationFromChosen)
{
	struct Case {
		const char *what;
		size_t len;     /* property length; SIZE_MAX: no property */
		bool chosen;
	} cases[] = {
		{"2000 bytes", 2000, true},
		{"100 bytes", 100, true},
		{"none", SIZE_MAX, true},
		{"no /chosen", SIZE_MAX, false},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<uint8_t> prop;
		// The guard matters: SIZE_MAX as a loop bound would fill memory.
		if (c.len != SIZE_MAX)
			for (size_t i = 0; i < c.len; i++)
				prop.push_back((uint8_t)(i * 7 + 1));
		std::vector<uint8_t> blob = talun_blob([&](sim::fdt::Tree &t) {
			if (c.len == SIZE_MAX)
				t.find("/chosen")->remove("linux,bdinfo-crash");
			else
				t.find("/chosen")->set("linux,bdinfo-crash", prop);
		});
		if (!c.chosen) {
			sim::fdt::Tree t;
			ASSERT_EQ(sim::fdt::parse(blob.data(), blob.size(), t), 0);
			// find() returns a pointer to the node; subtracting the start of the children array
			// turns it into the index that erase needs.
			t.root.children.erase(t.root.children.begin() + (t.find("/chosen") - t.root.children.data()));
			blob = sim::fdt::build(t);
			/* nothing scans /chosen: the block keeps its boot value */
			memset(bd_info, 0, sizeof(bd_info));
		} else {
			// A non-zero fill proves the zeroing: with a 100-byte property, bytes 100 to 1591 must
			// read 0, and any the scan missed would still be 0xEE.
			memset(bd_info, 0xEE, sizeof(bd_info));
		}
		bring_up(blob);
		ppc_md.setup_arch();
		// 2000 is cut to 1592, 100 stays 100, and no property gives 0, in which case prop is empty
		// and is never indexed below.
		size_t copied = c.len == SIZE_MAX ? 0 : std::min(c.len, sizeof(bd_info));
		for (size_t i = 0; i < sizeof(bd_info); i++) {
			uint8_t want = i < copied ? prop[i] : 0;
			ASSERT_EQ(bd_info[i], want) << i;
		}
		sim::of_reset();
	}
}

} // namespace
} // namespace board_test

// kqx_traps_mod: the machine-check handler registry and dispatcher, the
// watchdog and Fennow handlers with their ring log, address translation,
// the kqx_mchk device and its ioctls, the sysctl, the dump, load and unload.
#include <gtest/gtest.h>

#include <sim/ccsr.h>
#include <sim/fdt.h>
#include <sim/kernel.h>
#include <sim/mem.h>
#include <sim/of.h>
#include <sim/ppc.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <linux/errno.h>
#include <linux/fcntl.h>
#include <linux/fs.h>
#include <linux/slab.h>
#include <linux/sched.h>
#include <asm/io.h>
#include <asm/page.h>
#include <asm/reg.h>
#include <linux/of_fdt.h>
#include <linux/sysctl.h>
#include <linux/vexmor_board.h>

#include "../kqxt.h"

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

// Loads the module into a simulated kernel and tests it both from inside and through its user
// interface. The fixture finds functions and variables by symbol name, so a test can set ring
// flags, indices and debug bits directly and then call a handler. Simulated special registers
// supply the cause and address of a check. Device, proc and sysctl tests go through system calls
// instead. TearDown unloads the module and resets registers and mappings, so each test begins with
// its own load.
constexpr const char *kMod = "kqx_traps_mod";

// Shared by h0 to h3, which count their calls here and return h_ret; the dispatcher test sets both
// anew for each case.
int calls[KQXT_NHDLR];
int h_ret[KQXT_NHDLR];
int h0(struct pt_regs *, int) { calls[0]++; return h_ret[0]; }
int h1(struct pt_regs *, int) { calls[1]++; return h_ret[1]; }
int h2(struct pt_regs *, int) { calls[2]++; return h_ret[2]; }
int h3(struct pt_regs *, int) { calls[3]++; return h_ret[3]; }
// Slot i gets handler i, so a count in calls[i] shows that this slot ran.
const kqxt_mchk_fn test_handlers[KQXT_NHDLR] = {h0, h1, h2, h3};

// Builds the value from single bytes, so it does not depend on the byte order of the host: 01 02
// 03 04 gives 0x01020304.
uint32_t be_word(const uint8_t *b) { return (uint32_t)b[0] << 24 | b[1] << 16 | b[2] << 8 | b[3]; }

class KqxtTest : public ::testing::Test {
protected:
	// Not null only while map_guts has a mapping open, which is how TearDown knows to undo it.
	u8 __iomem *guts = nullptr;

	void SetUp() override
	{
		// Log checks search the whole log, so text from an earlier test must not be left in it.
		sim::log_clear();
		sim::spr_writes_clear();
	}
	void TearDown() override
	{
		// Some tests unload the module themselves or fail to load it.
		if (sim::module_loaded(kMod)) {
			EXPECT_EQ(sim::rmmod(kMod), 0);
		}
		if (guts) {
			// Cleared before the unmap, so zovp_guts does not point at a mapping that is gone.
			zovp_guts = nullptr;
			iounmap(guts);
		}
		sim::ccsr().reset();
		sim::kernel_unmap_all();
		sim::vfs_fail_clear();
		// These registers belong to the simulated processor and keep their values across an
		// unload.
		for (int spr : {SPRN_MCSR, SPRN_MCAR, SPRN_MCARU, SPRN_HID0})
			sim::spr_set(spr, 0);
	}
	void load(const std::string &args = "")
	{
		// A failed ASSERT leaves just this helper; the calling test goes on.
		ASSERT_EQ(sim::insmod(kMod, args), 0) << sim::dmesg();
	}
	// Looks the symbol up on each call, so it finds the current instance after a reload. The cast
	// is unchecked: T has to match the variable's type.
	template <typename T> T *var(const char *name)
	{
		T *p = (T *)sim::module_symbol(kMod, name);
		EXPECT_NE(p, nullptr) << name;
		return p;
	}
	template <typename F> F fn(const char *name) { return sim::module_fn<F>(kMod, name); }
	u32 &dbg() { return *var<u32>("kqxt_dbg"); }
	kqxt_mchk_fn *slots() { return var<kqxt_mchk_fn>("ko_kqx_mchk_hdlr"); }
	struct kqxt_flog *flog() { return var<struct kqxt_flog>("kqxt_flog"); }
	u32 *info() { return var<u32>("kqxt_info"); }
	struct kqxt_mchk_entry *mchk_log() { return var<struct kqxt_mchk_entry>("mt_mchk"); }
	void map_guts(uint32_t mcpsumr)
	{
		// The register value is set first, then the block is mapped, and zovp_guts is what makes
		// it visible to the handler.
		sim::ccsr().preset(sim::CcsrModel::kGutsMcpsumr, mcpsumr);
		guts = (u8 __iomem *)ioremap(sim::CcsrModel::kBase + sim::CcsrModel::kGuts, 0x1000);
		ASSERT_NE(guts, nullptr);
		zovp_guts = guts;
	}
	void check_at(uint64_t addr, uint32_t mcsr = 0x8)
	{
		// Splits the address as the handler joins it: 0x6FFFFFFFF becomes MCARU 0x6 and MCAR
		// 0xFFFFFFFF. The default cause 0x8 is the bit kqx_fennow_mchk asks for.
		sim::spr_set(SPRN_MCSR, mcsr);
		sim::spr_set(SPRN_MCARU, (uint32_t)(addr >> 32));
		sim::spr_set(SPRN_MCAR, (uint32_t)addr);
	}
	int fennow(struct pt_regs *regs, int arg = 0)
	{
		return fn<decltype(&kqx_fennow_mchk)>("kqx_fennow_mchk")(regs, arg);
	}
	/* A device node of a minor, and an open of it as the test process. */
	int open_minor(unsigned minor)
	{
		std::string path = "/dev/kqx_mchk" + std::to_string(minor);
		// The node outlives a close, so a second open of the same minor must not create it again.
		if (!sim::exists(path)) {
			EXPECT_EQ(sim::mknod(path, S_IFCHR | 0666, KQXT_MAJOR, minor), 0);
		}
		// Returns the descriptor or a negative error, which the tests compare directly.
		return sim::sys_open(path, O_RDWR);
	}
};

// Each case lists which slots are filled, what they return, the expected result and the expected
// calls.
TEST_F(KqxtTest, DispatcherRunsTheSlotsInOrder)
{
	load("kqxt_dbg=0");
	struct Case {
		bool installed[KQXT_NHDLR];
		int ret[KQXT_NHDLR];
		int result;
		int calls[KQXT_NHDLR];
	};
	// In the first case slot 2 returns 5 and ends the walk, so slot 3 is not called. In the last
	// one the 9 from slot 0 is replaced by the zeros of slots 2 and 3.
	const Case cases[] = {
		{{false, false, true, true}, {0, 0, 5, 7}, 5, {0, 0, 1, 0}},
		{{true, false, false, false}, {1, 0, 0, 0}, 1, {1, 0, 0, 0}},
		{{false, false, false, false}, {0, 0, 0, 0}, 0, {0, 0, 0, 0}},
		{{true, true, false, true}, {1, 0, 0, 7}, 7, {1, 1, 0, 1}},
		{{true, true, false, false}, {3, 0, 0, 0}, 0, {1, 1, 0, 0}},
		{{true, false, true, true}, {9, 0, 0, 0}, 0, {1, 0, 1, 1}},
	};
	auto dispatch = fn<decltype(&ko_kqx_mchk)>("ko_kqx_mchk");
	struct pt_regs regs {};
	for (size_t c = 0; c < sizeof(cases) / sizeof(cases[0]); c++) {
		SCOPED_TRACE("case " + std::to_string(c));
		for (int i = 0; i < KQXT_NHDLR; i++) {
			// Written straight into the table, because kqxt_mchk_register refuses functions of the
			// test program.
			slots()[i] = cases[c].installed[i] ? test_handlers[i] : nullptr;
			h_ret[i] = cases[c].ret[i];
			calls[i] = 0;
		}
		EXPECT_EQ(dispatch(&regs, 0), cases[c].result);
		for (int i = 0; i < KQXT_NHDLR; i++)
			EXPECT_EQ(calls[i], cases[c].calls[i]) << "slot " << i;
	}
	// Leaves no test function in the table for whatever runs later in this load.
	for (int i = 0; i < KQXT_NHDLR; i++)
		slots()[i] = nullptr;
}

// Bad addresses, bad indices and an empty slot are each refused with -EINVAL.
TEST_F(KqxtTest, RegisterAndDeregisterCheckAddressIndexAndSlot)
{
	load("kqxt_dbg=0");
	auto reg = fn<decltype(&kqxt_mchk_register)>("kqxt_mchk_register");
	auto dereg = fn<decltype(&kqxt_mchk_deregister)>("kqxt_mchk_deregister");
	/* handlers of the module itself are kernel addresses */
	kqxt_mchk_fn hw = fn<kqxt_mchk_fn>("kqxt_hw_mchk");
	kqxt_mchk_fn fen = fn<kqxt_mchk_fn>("kqx_fennow_mchk");
	// Far below the kernel's addresses; its value also shows up in the log text.
	kqxt_mchk_fn user_fn = (kqxt_mchk_fn)(uintptr_t)0x1000;

	EXPECT_EQ(reg(user_fn, 0), -EINVAL);
	EXPECT_TRUE(sim::log_contains("kqxt_mchk_register(): 00001000 is not a valid address."));
	EXPECT_EQ(reg(h0, 0), -EINVAL) << "a test function is no kernel address";
	// Valid indices are 0 to 3, so 4 and -1 are the nearest wrong ones.
	EXPECT_EQ(reg(hw, 4), -EINVAL);
	EXPECT_EQ(reg(hw, -1), -EINVAL);
	EXPECT_EQ(reg(hw, 1), 0);
	EXPECT_EQ(slots()[1], hw);
	EXPECT_EQ(reg(fen, 1), 0) << "replaces";
	EXPECT_EQ(slots()[1], fen);

	EXPECT_EQ(dereg(user_fn, 1), -EINVAL);
	EXPECT_TRUE(sim::log_contains("kqxt_mchk_deregister(): 00001000 invalid address."));
	EXPECT_EQ(dereg(hw, 4), -EINVAL);
	// Slot 2 was not filled, so a good address and a good index are not enough.
	EXPECT_EQ(dereg(hw, 2), -EINVAL);
	EXPECT_TRUE(sim::log_contains(" at 2 not registered."));
	// Slot 1 holds fen by now, yet passing hw empties it: the function is not compared.
	EXPECT_EQ(dereg(hw, 1), 0) << "whatever function is in the slot";
	EXPECT_EQ(slots()[1], nullptr);
}

// Covers the forced path with a negative argument and the path that reads MCSR and MCPSUMR.
TEST_F(KqxtTest, WatchdogHandlerTable)
{
	load("kqxt_dbg=0");
	auto hw = fn<decltype(&kqxt_hw_mchk)>("kqxt_hw_mchk");
	struct Case {
		const char *what;
		int arg;
		uint32_t mcsr;
		bool guts;
		uint32_t mcpsumr;
		bool dump;
		int result;
		const char *line; /* or null: nothing logged */
	};
	// The value is printed without a newline, so the next message follows it directly, as in
	// "value 4kqxt_hw_mchk()". 0x14 contains the watchdog bit 0x4, while 0x10 does not and ends
	// after the first message.
	const Case cases[] = {
		{"negative argument", -1, 0, false, 0, false, 1, "MCPSUMR value 4kqxt_hw_mchk(): WDT trigger  ignored."},
		{"negative argument, dump", -1, 0, false, 0, true, 0, "WDT trigger  dump kernel core."},
		{"no pin", 0, 0x40000000, true, 4, false, 0, nullptr},
		{"no guts", 0, 0x80000000, false, 4, false, 0, nullptr},
		{"other cause", 0, 0x80000000, true, 0x10, false, 0, "kqxt_hw_mchk(): MCPSUMR value 10"},
		{"watchdog", 0, 0x80000000, true, 0x14, false, 1, "MCPSUMR value 14kqxt_hw_mchk(): WDT trigger  ignored."},
		{"watchdog, dump", 0, 0x80000000, true, 0x4, true, 0, "WDT trigger  dump kernel core."},
	};
	struct pt_regs regs {};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Needed for the cases with a null line, which expect no handler text at all.
		sim::log_clear();
		if (c.guts)
			map_guts(c.mcpsumr);
		sim::spr_set(SPRN_MCSR, c.mcsr);
		dbg() = c.dump ? KQXT_DBG_WDT_DUMP : 0;
		EXPECT_EQ(hw(&regs, c.arg), c.result);
		if (c.line) {
			EXPECT_TRUE(sim::log_contains(c.line)) << sim::dmesg();
		} else {
			EXPECT_FALSE(sim::log_contains("kqxt_hw_mchk")) << sim::dmesg();
		}
		// Unmapped inside the loop, so the "no guts" case after "no pin" really runs without a
		// register block.
		if (guts) {
			zovp_guts = nullptr;
			iounmap(guts);
			guts = nullptr;
		}
	}
}

// Checks result, NIP step and logging for addresses at the window's edges and for the flag
// combinations.
TEST_F(KqxtTest, FennowHandlerTable)
{
	load("kqxt_dbg=0");
	struct Case {
		const char *what;
		uint64_t addr;
		uint32_t mcsr;
		uint32_t flags;
		bool user;
		bool log_all;
		int result;
		bool logged;
		int nip_step;
	};
	// The first case returns 4 for the skip plus 8, so 12. With every flag on a user check the
	// kernel bit does not count: 1 + 4 + 8 = 13. A user flag on a kernel check gives 0, but the
	// record is still logged.
	const Case cases[] = {
		{"window start, skip and 8", 0x400000000ull, 0x8, 0x00180000, false, false, 12, true, 4},
		{"window end", 0x6FFFFFFFFull, 0x8, 0x00100000, false, false, 8, true, 0},
		{"beyond the window", 0x700000000ull, 0x8, 0x00180000, false, false, 0, false, 0},
		{"below the window", 0x3FFFFFFFFull, 0x8, 0x00180000, false, false, 0, false, 0},
		{"no bit 0x8", 0x400000000ull, 0x80, 0x00180000, false, false, 0, false, 0},
		{"user check", 0x500000000ull, 0x8, 0x00020000, true, false, 1, true, 0},
		{"user flag, kernel check", 0x500000000ull, 0x8, 0x00020000, false, false, 0, true, 0},
		{"kernel check", 0x500000000ull, 0x8, 0x00040000, false, false, 2, true, 0},
		{"every flag, user", 0x500000000ull, 0x8, 0x001E0000, true, false, 13, true, 4},
		{"log every check", 0x700000000ull, 0x0, 0x00180000, false, true, 0, true, 0},
		{"log every check in the window", 0x400000000ull, 0x8, 0x00180000, false, true, 0, true, 0},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		flog()[1].flags = c.flags;
		// Both indices start at 0, so the record, if any, lands in entry 0.
		flog()[1].rindx = flog()[1].windx = 0;
		memset(mchk_log(), 0, sizeof(struct kqxt_mchk_entry));
		info()[KQXT_I_FENNOW] = 0;
		dbg() = c.log_all ? KQXT_DBG_LOG_ALL : 0;
		check_at(c.addr, c.mcsr);
		struct pt_regs regs {};
		regs.nip = 0x10001000;
		// MSR_PR alone decides between user and kernel mode in the handler.
		regs.msr = c.user ? MSR_PR : 0;
		EXPECT_EQ(fennow(&regs, 0), c.result);
		// Moves by 4 just where SKIP is set and the address passes the window test.
		EXPECT_EQ(regs.nip, 0x10001000u + c.nip_step);
		EXPECT_EQ(flog()[1].windx, c.logged ? 1 : 0);
		EXPECT_EQ(info()[KQXT_I_FENNOW], c.logged ? 1u : 0u);
		if (c.logged) {
			const struct kqxt_mchk_entry &e = mchk_log()[0];
			EXPECT_EQ(e.flags, 1u) << "argument 0 is stored as 1";
			// The stored ret has to equal the returned value, as it is filled in after the flags
			// were evaluated.
			EXPECT_EQ(e.ret, (u32)c.result);
			EXPECT_EQ(e.mcsr, c.mcsr);
			EXPECT_EQ(e.mcaru, (u32)(c.addr >> 32));
			EXPECT_EQ(e.mcar, (u32)c.addr);
			EXPECT_EQ(e.nip, 0x10001000u) << "the NIP before the skip";
			EXPECT_EQ(e.pid, (u32)current->pid);
			EXPECT_STREQ(std::string(e.name, 16).c_str(), current->comm);
		}
	}
}

/* The record of a kernel-mode check: the word at NIP, NIP's physical
 * address, the word through the direct mapping; user-mode checks keep
 * those three 0. */
TEST_F(KqxtTest, RecordOfAKernelCheckReadsTheInstruction)
{
	load("kqxt_dbg=0");
	// Holds one instruction word that is then reached by two routes, the page mapping and the
	// direct mapping.
	u8 *page = (u8 *)kzalloc(4096, GFP_KERNEL);
	ASSERT_NE(page, nullptr);
	const uint8_t insn[4] = {0x7c, 0x08, 0x02, 0xa6}; /* big-endian, as the board holds it */
	memcpy(page + 0x10, insn, 4);
	// Rounded down to the page frame for the mapping; the offset inside the page is added again in
	// regs.nip.
	uint64_t phys = virt_to_phys(page) & ~0xFFFull;
	// Lies above both possible ends of the direct window, so kqxt_v2p has to walk the page table.
	uint32_t vaddr = 0xF1234000;
	ASSERT_EQ(sim::kernel_map_page(vaddr, phys), 0);
	auto savbase = fn<decltype(&mt_mchk_savbase)>("mt_mchk_savbase");
	sim::spr_set(SPRN_MCSRR0, 0xAAAA0000);
	sim::spr_set(SPRN_MCSRR1, 0x00021000);

	struct kqxt_mchk_entry e {};
	struct pt_regs regs {};
	regs.nip = vaddr + ((uintptr_t)page & 0xFFF) + 0x10;
	regs.msr = 0x00021000;
	// A nonzero arg is stored in flags unchanged.
	savbase(&e, &regs, 7);
	EXPECT_EQ(e.flags, 7u);
	EXPECT_EQ(e.code, 0x7c0802a6u);
	EXPECT_EQ(e.pnip, (u32)(virt_to_phys(page) + 0x10));
	// Read at 0xC0000000 plus pnip, so it matches code only if the translation is right.
	EXPECT_EQ(e.pcode, 0x7c0802a6u);
	EXPECT_EQ(e.mcsrr0, 0xAAAA0000u);
	EXPECT_EQ(e.mcsrr1, 0x00021000u);
	EXPECT_EQ(e.msr, 0x00021000u);

	/* in the direct window the word is read, the translation is not made */
	regs.nip = 0xC0000000u + (u32)virt_to_phys(page) + 0x10;
	savbase(&e, &regs, 1);
	EXPECT_EQ(e.code, 0x7c0802a6u);
	EXPECT_EQ(e.pnip, 0xFFFFFFFFu);
	// The value for no translation exceeds the highest readable address, so the second read is
	// left out.
	EXPECT_EQ(e.pcode, 0u);

	/* nothing mapped: the reads fail without a fault */
	regs.nip = 0xF7000000;
	savbase(&e, &regs, 1);
	EXPECT_EQ(e.code, 0u);
	EXPECT_EQ(e.pnip, 0xFFFFFFFFu);

	regs.nip = vaddr;
	// The page is still mapped, so the three zeros come from the mode test and not from a failed
	// read.
	regs.msr = MSR_PR;
	savbase(&e, &regs, 1);
	EXPECT_EQ(e.code, 0u);
	EXPECT_EQ(e.pnip, 0u);
	EXPECT_EQ(e.pcode, 0u);
	kfree(page);
}

/* A kernel-mode NIP anywhere in the direct window: RAM no allocation ever
 * reached (the image's pages, the end of memory) and a page already freed
 * read without a fault; what is there is not the record's concern. */
TEST_F(KqxtTest, RecordOfACheckAnywhereInTheDirectWindow)
{
	load("kqxt_dbg=0");
	auto savbase = fn<decltype(&mt_mchk_savbase)>("mt_mchk_savbase");
	u8 *page = (u8 *)kzalloc(4096, GFP_KERNEL);
	ASSERT_NE(page, nullptr);
	// Worked out while the page is still allocated; the test then uses the address after kfree.
	u32 freed = 0xC0000000u + (u32)virt_to_phys(page);
	kfree(page);
	// First word of the window, a word in the image, the freed page, and the last word below
	// 0xF0000000.
	const u32 nips[] = {0xC0000000u, 0xC0000100u, freed, 0xEFFFFFFCu};
	for (u32 nip : nips) {
		SCOPED_TRACE(nip);
		struct kqxt_mchk_entry e {};
		struct pt_regs regs {};
		regs.nip = nip;
		// regs.msr is 0, which means kernel mode, so the word at NIP is really read.
		savbase(&e, &regs, 1);
		EXPECT_EQ(e.nip, nip);
		EXPECT_EQ(e.pnip, 0xFFFFFFFFu);
		EXPECT_EQ(e.pcode, 0u);
	}
	struct kqxt_mchk_entry e {};
	struct pt_regs regs {};
	regs.nip = 0xC0000100u;
	savbase(&e, &regs, 1);
	EXPECT_EQ(e.code, 0u) << "the image's pages hold nothing here";
}

// Fills ring 1 to its limit, then compares dropping with overwriting.
TEST_F(KqxtTest, RingDropsOrOverwritesWhenFull)
{
	load("kqxt_dbg=0");
	struct pt_regs regs {};
	check_at(0x400000000ull);
	/* do not overwrite: 255 unread records, then a drop */
	flog()[1].flags = KQXT_FLOG_NOOVERWRITE;
	// The argument is kept in flags, so entry n holds n + 1 and can be recognised later.
	for (int i = 1; i <= 255; i++)
		fennow(&regs, i);
	EXPECT_EQ(flog()[1].windx, 255);
	EXPECT_EQ(info()[KQXT_I_FENNOW], 255u);
	// The next write index would be (255 + 1) % 256 = 0, equal to the read index, so the ring
	// counts as full.
	fennow(&regs, 256);
	EXPECT_EQ(info()[KQXT_I_FENNOW_DROP], 1u);
	EXPECT_EQ(flog()[1].windx, 255);
	EXPECT_EQ(flog()[1].rindx, 0);
	EXPECT_EQ(mchk_log()[255].flags, 0u) << "nothing written";

	/* overwrite: the newest 255 stay readable, the write index wraps */
	flog()[1].flags = 0;
	// Goes into entry 255, the one left free so far.
	fennow(&regs, 300);
	EXPECT_EQ(flog()[1].windx, 0) << "wraps at 255";
	EXPECT_EQ(flog()[1].rindx, 1) << "the oldest record gives way";
	EXPECT_EQ(mchk_log()[255].flags, 300u);
	// Ten more records fill entries 0 to 9, and each pushes the read index on by one.
	for (int i = 0; i < 10; i++)
		fennow(&regs, 301 + i);
	EXPECT_EQ(flog()[1].windx, 10);
	EXPECT_EQ(flog()[1].rindx, 11);
	// Entry 11 still has the value of the first pass, 11 + 1 = 12.
	EXPECT_EQ(mchk_log()[flog()[1].rindx].flags, 12u) << "the oldest unread";
	// 255 records from the first mode, then 1 + 10 in overwrite mode; the drop has its own
	// counter.
	EXPECT_EQ(info()[KQXT_I_FENNOW], 255u + 11u);
	EXPECT_EQ(info()[KQXT_I_FENNOW_DROP], 1u);
}

TEST_F(KqxtTest, AddressTranslation)
{
	load("kqxt_dbg=0");
	auto v2p = fn<decltype(&kqxt_v2p)>("kqxt_v2p");
	// A reference, so each case can move the end of the direct window without a reload.
	u32 &mvtlb = *var<u32>("kqxt_memvtlb");
	// One page lies between the two possible window ends, the other above both.
	ASSERT_EQ(sim::kernel_map_page(0xE0005000, 0x00123000), 0);
	ASSERT_EQ(sim::kernel_map_page(0xF8001000, 0x00456000), 0);
	struct Case {
		u32 window_end, vaddr, phys;
	};
	// 0xE0005ABC translates while the window ends at 0xE0000000 and is refused once it ends at
	// 0xF0000000. 0xDFFFFFFF is the last address of the smaller window.
	const Case cases[] = {
		{0xE0000000, 0xC0001234, 0xFFFFFFFF},
		{0xE0000000, 0xDFFFFFFF, 0xFFFFFFFF},
		{0xE0000000, 0xE0005ABC, 0x00123ABC},
		{0xF0000000, 0xE0005ABC, 0xFFFFFFFF},
		{0xF0000000, 0xF8001008, 0x00456008},
		{0xF0000000, 0xF8002000, 0xFFFFFFFF}, /* a zero entry */
		{0xF0000000, 0x10000000, 0xFFFFFFFF}, /* no table */
	};
	for (const Case &c : cases) {
		mvtlb = c.window_end;
		EXPECT_EQ(v2p(c.vaddr), c.phys) << std::hex << c.window_end << " " << c.vaddr;
	}
	// Turns on the trace output; the expected line shows the table index of the address,
	// 0xF8001008 >> 21 = 0x7C0.
	dbg() = KQXT_DBG_V2P;
	mvtlb = 0xF0000000;
	v2p(0xF8001008);
	EXPECT_TRUE(sim::log_contains("vaddr f8001008 PGDIR_MASK ffe00000 pgdir_o 7c0"));
}

// Loads the module with differing memory nodes, as the window end is set at load.
TEST_F(KqxtTest, WindowEndFollowsTheMemorySize)
{
	std::vector<uint8_t> blob = sim::fdt::load_file(sim::dtb_path("talun"));
	ASSERT_FALSE(blob.empty());
	struct Case {
		std::vector<uint32_t> reg;
		u32 end;
	};
	// Two address words, then two size words. Exactly 0x40000000 is not more than 1 GiB and keeps
	// the lower end; in the last case the low word is 0 and just the high word shows the size of 4
	// GiB.
	const Case cases[] = {
		{{0, 0, 0, 0x80000000}, 0xF0000000},
		{{0, 0, 0, 0x40000000}, 0xE0000000},
		{{0, 0, 1, 0}, 0xF0000000},
	};
	for (const Case &c : cases) {
		// Parsed afresh for each case, so changes to one tree do not reach the next.
		sim::fdt::Tree t;
		ASSERT_EQ(sim::fdt::parse(blob.data(), blob.size(), t), 0);
		sim::fdt::Node *mem = t.root.child("memory@0");
		ASSERT_NE(mem, nullptr);
		mem->set_u32("reg", c.reg);
		ASSERT_EQ(sim::of_load_blob(sim::fdt::build(t)), 0);
		// Has to run before the load, because the module looks for the memory node during its
		// init.
		unflatten_device_tree();
		load("kqxt_dbg=0");
		EXPECT_EQ(*var<u32>("kqxt_memvtlb"), c.end);
		ASSERT_EQ(sim::rmmod(kMod), 0);
	}
	// Without a tree the module falls back to its default window end.
	sim::of_reset();
	load("kqxt_dbg=0");
	EXPECT_EQ(*var<u32>("kqxt_memvtlb"), 0xE0000000u) << "no memory node";
}

TEST_F(KqxtTest, DeviceOpenReadWriteAndTimer)
{
	load("kqxt_dbg=0");
	int fd = open_minor(1);
	ASSERT_GE(fd, 0);
	// The first descriptor is still open, so the claim fails and is counted.
	EXPECT_EQ(open_minor(1), -EBUSY);
	EXPECT_EQ(info()[KQXT_I_BUSY], 1u);
	EXPECT_EQ(open_minor(9), -ENODEV);
	// A minor without a ring still opens; it is reading an entry that fails there.
	int fd0 = open_minor(0);
	EXPECT_GE(fd0, 0);

	uint32_t buf = sim::user_map(4096);
	EXPECT_EQ(sim::sys_read(fd, buf, 16), -EAGAIN);
	EXPECT_EQ(info()[KQXT_I_READ], 1u);
	EXPECT_EQ(sim::sys_write(fd, buf, 16), 0);
	EXPECT_EQ(info()[KQXT_I_WRITE], 1u);

	// Points into the module's own array, so the timer's effects can be watched.
	struct mt_ldev *ld = &var<struct mt_ldev>("mt_ldev")[1];
	EXPECT_EQ(ld->open, 1);
	EXPECT_EQ(ld->flags, MT_LDEV_BUSY | MT_LDEV_OPENED | MT_LDEV_WAKE);
	EXPECT_EQ(ld->fword & 1, 1u);
	EXPECT_EQ(ld->wake, 0);
	// The first expiry sets wake and re-arms for 250 jiffies later.
	sim::advance_jiffies(2);
	EXPECT_EQ(ld->wake, 2) << "first expiry 2 jiffies after open";
	// Reset by hand so the second expiry can be told from the first; 249 jiffies are one too few.
	ld->wake = 0;
	sim::advance_jiffies(249);
	EXPECT_EQ(ld->wake, 0);
	sim::advance_jiffies(1);
	EXPECT_EQ(ld->wake, 2) << "then every 250";

	EXPECT_EQ(sim::sys_close(fd), 0);
	EXPECT_EQ(ld->open, 0);
	// Close cleared BUSY, so the same minor can be claimed again.
	fd = open_minor(1);
	EXPECT_GE(fd, 0) << "free again after release";
	sim::sys_close(fd);
	sim::sys_close(fd0);
}

TEST_F(KqxtTest, IoctlTable)
{
	// This value has neither the bit for hardware checks nor one of the ring flag bits, so ring 1
	// keeps its defaults at load.
	load("kqxt_dbg=0x01004010");
	int fd = open_minor(1);
	ASSERT_GE(fd, 0);
	u32 &flags = flog()[1].flags;
	struct Case {
		unsigned nr;
		u32 before, after;
		long result;
	};
	// 0x06 turns 0x00060000 into 0x00010000, and 0x08 takes 0x00180000 out of 0x001F0000. 0x0D and
	// 0x1E are within the allowed range but have no case, so they return -1 and leave the flags
	// alone.
	const Case cases[] = {
		{0x04, 0x00010000, 0x00020000, 0}, {0x05, 0, 0x00040000, 0},
		{0x06, 0x00060000, 0x00010000, 0}, {0x07, 0, 0x00180000, 0},
		{0x08, 0x001F0000, 0x00070000, 0}, {0x09, 0, 0x00200000, 0},
		{0x0A, 0x00210000, 0x00010000, 0}, {0x1C, 0x5, 0x5, 1},
		{0x0D, 0x5, 0x5, -1},             {0x1E, 0x5, 0x5, -1},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.nr);
		flags = c.before;
		EXPECT_EQ(sim::sys_ioctl(fd, KQXT_IOC(c.nr), 0), c.result);
		EXPECT_EQ(flags, c.after);
	}
	EXPECT_TRUE(sim::log_contains("htdp_ioctl: unknown command"));
	EXPECT_EQ(sim::sys_ioctl(fd, KQXT_IOC(0x02), 0x1234), 0);
	EXPECT_EQ(dbg(), 0x1234u);
	EXPECT_TRUE(sim::log_contains("kqxt: debug changed 1234"));
	EXPECT_EQ(sim::sys_ioctl(fd, KQXT_IOC(0x03), 0x55), 0);
	EXPECT_EQ(*var<u32>("kqxt_dbg1"), 0x55u);
	// Pretends seven records are waiting; 0x0C then moves the read index up to 7.
	flog()[1].windx = 7;
	EXPECT_EQ(sim::sys_ioctl(fd, KQXT_IOC(0x0C), 0), 0);
	EXPECT_EQ(flog()[1].rindx, 7);

	/* wrong type, number above 30, an unprivileged caller */
	EXPECT_EQ(sim::sys_ioctl(fd, 0x80044E02u, 0), -1);
	// One above 30, the highest number let through, so it fails the range check rather than
	// reaching the default case.
	EXPECT_EQ(sim::sys_ioctl(fd, KQXT_IOC(31), 0), -1);
	struct task_struct *user = sim::process_create("user", false);
	{
		// The open works because the node's mode is 0666; it is the capability check in the ioctl
		// that refuses.
		sim::ActAs as(user);
		int ufd = open_minor(2);
		ASSERT_GE(ufd, 0);
		dbg() = 0;
		EXPECT_EQ(sim::sys_ioctl(ufd, KQXT_IOC(0x02), 0x99), -1);
		EXPECT_EQ(dbg(), 0u);
		sim::sys_close(ufd);
	}
	sim::sys_close(fd);
}

// Minor 1 hands out a shortened record, while minors 2 and 3 hand out whole entries.
TEST_F(KqxtTest, EntryReadsOfTheThreeLogs)
{
	load("kqxt_dbg=0x01004014");
	uint32_t ubuf = sim::user_map(8192);
	/* minor 1: empty, one record, then empty again */
	int fd1 = open_minor(1);
	// Nothing has been logged, so the call returns 0 and leaves the buffer alone.
	EXPECT_EQ(sim::sys_ioctl(fd1, KQXT_IOC(0x0B), ubuf), 0);
	check_at(0x400000000ull);
	sim::spr_set(SPRN_MCSRR0, 0x01020304);
	struct pt_regs regs {};
	regs.msr = 0x00029000;
	fennow(&regs, 3);
	EXPECT_EQ(sim::sys_ioctl(fd1, KQXT_IOC(0x0B), ubuf), 1);
	// Ten words and a 16-byte name: 40 + 16 = 56.
	uint8_t rec[56];
	ASSERT_TRUE(sim::user_read(ubuf, rec, sizeof(rec)));
	const struct kqxt_mchk_entry &e = mchk_log()[0];
	EXPECT_EQ(be_word(rec + 0), e.tbu);
	EXPECT_EQ(be_word(rec + 16), 0x4u) << "MCARU";
	EXPECT_EQ(be_word(rec + 20), 0u) << "MCAR";
	EXPECT_EQ(be_word(rec + 24), 0x00029000u) << "MSR";
	EXPECT_EQ(be_word(rec + 28), 0x8u) << "MCSR";
	EXPECT_EQ(be_word(rec + 32), 0x01020304u) << "MCSRR0";
	EXPECT_EQ(be_word(rec + 36), (u32)current->pid);
	EXPECT_EQ(std::string((const char *)rec + 40), std::string(current->comm));
	EXPECT_TRUE(sim::log_contains("ioctl arg "));
	EXPECT_EQ(sim::sys_ioctl(fd1, KQXT_IOC(0x0B), ubuf), 0);
	// Empty reads count as well: the three calls returned 0, 1 and 0.
	EXPECT_EQ(info()[KQXT_I_ENTRY], 3u);

	/* a record must lie below the address limit; a faulting copy leaves
	 * the read index */
	fennow(&regs, 4);
	// Just 16 bytes remain below the limit, too few for a record of 56.
	EXPECT_EQ(sim::sys_ioctl(fd1, KQXT_IOC(0x0B), 0xBFFFFFF0u), -EINVAL);
	// Mapped and unmapped again, this gives an address that passes the limit check but faults in
	// the copy.
	uint32_t hole = sim::user_map(4096);
	ASSERT_EQ(sim::user_unmap(hole, 4096), 0);
	EXPECT_EQ(sim::sys_ioctl(fd1, KQXT_IOC(0x0B), hole), -EINVAL);
	// Still at the second record after both failures, so nothing was lost.
	EXPECT_EQ(flog()[1].rindx, 1);
	sim::sys_close(fd1);

	/* minors 2 and 3: whole records the test wrote */
	auto *ht = var<struct kqxt_htlog_entry>("mt_htlog");
	auto *sram = var<struct kqxt_sram_entry>("mt_mchk_sram");
	ht[0].base.flags = 0x11;
	ht[0].hec_2_r = 0xABCD0001;
	// Moving the write index by hand makes entry 0 readable, as no handler fills this ring here.
	flog()[2].windx = 1;
	sram[0].base.flags = 0x22;
	sram[0].gpr[31] = 0x1111;
	sram[0].l2erraddrl = 0xFEEDBEEF;
	flog()[3].windx = 1;
	int fd2 = open_minor(2), fd3 = open_minor(3);
	// 88 bytes of base record, 64 register words and 11 more words: 88 + 256 + 44 = 388.
	uint8_t big[388];
	EXPECT_EQ(sim::sys_ioctl(fd2, KQXT_IOC(0x0B), ubuf), 1);
	ASSERT_TRUE(sim::user_read(ubuf, big, 116));
	EXPECT_EQ(be_word(big), 0x11u);
	EXPECT_EQ(be_word(big + 112), 0xABCD0001u);
	EXPECT_EQ(sim::sys_ioctl(fd3, KQXT_IOC(0x0B), ubuf), 1);
	ASSERT_TRUE(sim::user_read(ubuf, big, 388));
	EXPECT_EQ(be_word(big), 0x22u);
	// The registers follow the 88-byte base, and register 31 is the last of the first 32.
	EXPECT_EQ(be_word(big + 88 + 31 * 4), 0x1111u);
	EXPECT_EQ(be_word(big + 384), 0xFEEDBEEFu);
	sim::sys_close(fd2);
	sim::sys_close(fd3);

	// These descriptors have no entries, so the result is -1 and not the 0 of an empty ring.
	for (unsigned minor : {0u, 4u, 5u, 6u, 7u}) {
		int fd = open_minor(minor);
		ASSERT_GE(fd, 0) << minor;
		EXPECT_EQ(sim::sys_ioctl(fd, KQXT_IOC(0x0B), ubuf), -1) << minor;
		sim::sys_close(fd);
	}
}

TEST_F(KqxtTest, CountersNearTheEndOfUserSpace)
{
	load("kqxt_dbg=0x01004010");
	// Maps the last two pages of user space, so a block can end exactly at 0xBFFFFFFF.
	ASSERT_EQ(sim::user_map_at(0xBFFFE000, 0x2000), 0);
	int fd = open_minor(1);
	info()[KQXT_I_READ] = 0x01020304;
	var<u32>("kqxt_err")[0] = 0xE0E0E0E0;
	var<u32>("kqxt_err")[15] = 0x0F0F0F0F;
	const uint32_t blk = 0xBFFFE000;
	// Writes both destination addresses into the request block, then issues the ioctl; the block
	// itself stays in place.
	auto getsta = [&](uint32_t err, uint32_t inf, unsigned nr) {
		uint32_t req[4] = {err, inf, 0, 0};
		EXPECT_TRUE(sim::user_write32(blk, req[0]));
		EXPECT_TRUE(sim::user_write32(blk + 4, req[1]));
		return sim::sys_ioctl(fd, KQXT_IOC(nr), blk);
	};
	/* err 64 bytes, then info 96 bytes before the limit: cut where user
	 * space ends */
	EXPECT_EQ(getsta(0xBFFFFFC0, 0xBFFFE100, 0x13), 0);
	uint8_t b[96];
	ASSERT_TRUE(sim::user_read(0xBFFFFFC0, b, 64));
	EXPECT_EQ(be_word(b), 0xE0E0E0E0u);
	EXPECT_EQ(be_word(b + 60), 0x0F0F0F0Fu);
	// 0xBFFFFFA0 plus 96 is 0xC0000000, so the info block just fits.
	EXPECT_EQ(getsta(0xBFFFE800, 0xBFFFFFA0, 0x13), 0);
	ASSERT_TRUE(sim::user_read(0xBFFFFFA0 + 8 * 4, b, 4));
	EXPECT_EQ(be_word(b), 0x01020304u);
	EXPECT_EQ(var<u32>("kqxt_err")[0], 0xE0E0E0E0u) << "0x13 keeps the counts";
	/* too little room */
	EXPECT_EQ(getsta(0xBFFFFFC2, 0xBFFFFF00, 0x13), -EINVAL);
	// One byte further on leaves 95 bytes, one too few; in the call before, the error block had 62
	// of the 64 it needs.
	EXPECT_EQ(getsta(0xBFFFFF00, 0xBFFFFFA1, 0x13), -EINVAL);
	EXPECT_EQ(sim::sys_ioctl(fd, KQXT_IOC(0x13), 0xBFFFFFF8u), -EINVAL) << "the block itself";

	// The copies are made before the clearing, so user space gets the old counts and the module
	// starts again from 0.
	EXPECT_EQ(getsta(0xBFFFF000, 0xBFFFF100, 0x14), 0);
	ASSERT_TRUE(sim::user_read(0xBFFFF100 + 8 * 4, b, 4));
	EXPECT_EQ(be_word(b), 0x01020304u);
	EXPECT_EQ(var<u32>("kqxt_err")[0], 0u) << "0x14 clears";
	EXPECT_EQ(info()[KQXT_I_READ], 0u);
	sim::sys_close(fd);
}

TEST_F(KqxtTest, HardwareChecksAreEnabledOncePerLoad)
{
	// Leaves out the bit for hardware checks, so the ioctl and not the load has to enable them.
	load("kqxt_dbg=0x0100401C");
	EXPECT_EQ(*var<u32>("kqxt_flags") & KQXT_F_HW_MCHK, 0u);
	int fd = open_minor(1);
	EXPECT_EQ(sim::sys_ioctl(fd, KQXT_IOC(0x12), 0), 0);
	// The second call finds the flag already set and changes nothing.
	EXPECT_EQ(sim::sys_ioctl(fd, KQXT_IOC(0x12), 0), 0);
	sim::sys_close(fd);
	EXPECT_EQ(slots()[0], fn<kqxt_mchk_fn>("kqxt_hw_mchk"));
	EXPECT_NE(*var<u32>("kqxt_flags") & KQXT_F_HW_MCHK, 0u);
	EXPECT_NE(sim::spr_get(SPRN_HID0) & 0x80000000u, 0u);
	int hid0_writes = 0;
	for (const auto &w : sim::spr_writes())
		hid0_writes += w.spr == SPRN_HID0;
	// One processor and one effective call, so a single write to HID0.
	EXPECT_EQ(hid0_writes, 1);
	std::string log = sim::dmesg();
	// First and last position are equal if the text occurs once or not at all; the next check
	// rules out its absence.
	EXPECT_EQ(log.find("init wb handler"), log.rfind("init wb handler"));
	EXPECT_NE(log.find("kqxt_mchk_hw_init() init wb handler"), std::string::npos);
	/* the default setting enables them at load */
	ASSERT_EQ(sim::rmmod(kMod), 0);
	load();
	EXPECT_NE(*var<u32>("kqxt_flags") & KQXT_F_HW_MCHK, 0u);
}

TEST_F(KqxtTest, SysctlActsOnNewlySetBits)
{
	load("kqxt_dbg=0x01004010");
	// The sysctl prints decimal, so the hex value is converted for the comparison.
	EXPECT_EQ(sim::cat("/proc/sys/kqxt/kqxt_dbg"), std::to_string(0x01004010) + "\n");
	// Adds 0x02000000 to the current value, the bit for hardware checks.
	std::string v = std::to_string(0x03004010) + "\n";
	EXPECT_EQ(sim::write_file("/proc/sys/kqxt/kqxt_dbg", v), (long)v.size());
	EXPECT_TRUE(sim::log_contains("kqxtraps: hw mchecks enabled (wb, wdt)."));
	EXPECT_NE(*var<u32>("kqxt_flags") & KQXT_F_HW_MCHK, 0u);
	sim::log_clear();
	EXPECT_EQ(sim::write_file("/proc/sys/kqxt/kqxt_dbg", v), (long)v.size());
	EXPECT_FALSE(sim::log_contains("kqxtraps")) << "the same value does nothing";

	/* the handler itself (a panic leaves no open file behind) */
	std::string p = std::to_string(0x0B004010) + "\n";
	uint32_t ubuf = sim::user_alloc(p.data(), p.size());
	struct ctl_table entry = {};
	entry.procname = "kqxt_dbg";
	// Must be the module's own variable, as the handler compares it before and after the write.
	entry.data = &dbg();
	entry.maxlen = sizeof(int);
	entry.mode = 0644;
	auto handler = fn<decltype(&kqxt_do_kqxt_dbg)>("kqxt_do_kqxt_dbg");
	size_t len = p.size();
	loff_t pos = 0;
	EXPECT_TRUE(sim::catch_panic([&] { handler(&entry, 1, (void __user *)(uintptr_t)ubuf, &len, &pos); }));
	EXPECT_TRUE(sim::log_contains("kqxtraps: forcing kqxt panic reboot."));
	EXPECT_TRUE(sim::log_contains("kqxtraps: forcing panic"));
}

TEST_F(KqxtTest, DumpShowsEveryLog)
{
	load("kqxt_dbg=0x01004010");
	check_at(0x400000000ull);
	struct pt_regs regs {};
	// With the default flags 0x00180000 the result is 4 + 8, shown in the dump as ret 0000000c.
	fennow(&regs, 5);
	auto *ht = var<struct kqxt_htlog_entry>("mt_htlog");
	auto *sram = var<struct kqxt_sram_entry>("mt_mchk_sram");
	// Set without moving an index: the dump goes by nonzero flags, not by the indices.
	ht[3].base.flags = 9;
	ht[3].hedr = 0xDEAD0001;
	sram[1].base.flags = 2;
	// Register 5 is the second pair on the line that starts at R04.
	sram[1].gpr[5] = 0x12345678;
	sram[1].pgpr[5] = 0xFFFFFFFF;
	sram[1].l2ctl = 0xC0DE0000;
	std::string d = sim::cat("/proc/kqxtraps/all");
	for (const char *s : {"\nkqxt:  Version 0.0.6\n", " kqxt_type   00000000 kqxt_mvtlb  e0000000\n",
			      " mchk_low    00000000 mchk_hi       ffffffff kqx_mchk    ",
			      "\nkqxt_flog [1] @ ", " flog_flags  00180000\n",
			      " flog_rindx  00000000 flog_windx  00000001 flog_size   00000100 flog_ ",
			      "\nmt_mchk:\n000:  tbu_l ", " mcaru:mcar 04_00000000 flags: 00000005  ret 0000000c\n",
			      "\nmt_htlog:\n003:  tbu_l ", "hedr:    dead0001  heier:   00000000",
			      "\nmt_mchk_sram:\n001:  tbu_l ", "\nR04: 00000000 (00000000) 12345678 (ffffffff)",
			      "l2ctl:   c0de0000  l2bar0:  00000000", "\nkqxt_err:\n", "kqxt_info:\n",
			      "\nko_kqx_mchk_hdlr:\n"})
		EXPECT_NE(d.find(s), std::string::npos) << s << "\n" << d;
	EXPECT_EQ(d.find("kqxt_flog [0]"), std::string::npos) << "empty descriptors are left out";
	// If mt_mchk printed an entry 001, the first search would stop there; equal positions mean the
	// first match is the one in mt_mchk_sram.
	EXPECT_EQ(d.find("\n001:  tbu_l", d.find("mt_mchk:")), d.find("\n001:  tbu_l", d.find("mt_mchk_sram:")))
		<< "empty records print nothing";
}

TEST_F(KqxtTest, LoadSetsLogFlagsAndRegistersItsFiles)
{
	// Contains 0x00010000, 0x00020000 and 0x00200000, which load copies into the flags of ring 1.
	load("kqxt_dbg=0x01234010");
	EXPECT_TRUE(sim::log_contains("kqxt.o loaded. 0.0.6 Date Jul 22 2017 06:16:43"));
	EXPECT_TRUE(sim::log_contains("kqx trap handler 0.0.6"));
	EXPECT_FALSE(sim::log_contains("mtdp:"));
	/* 0x200000, 0x20000 (clearing 0x10000) and 0x10000 joined the defaults */
	EXPECT_EQ(flog()[1].flags, 0x003A0000u);
	// An exact comparison, so it also shows that hardware checks were not enabled.
	EXPECT_EQ(*var<u32>("kqxt_flags"), (u32)(KQXT_F_REGISTERED | KQXT_F_LOADED));
	EXPECT_TRUE(sim::exists("/proc/kqxtraps/all"));
	EXPECT_TRUE(sim::exists("/proc/sys/kqxt/kqxt_dbg"));

	/* unload empties slots 2 and 3, clears the platform's word, keeps slot 0 */
	kqxt_mchk_fn hw = fn<kqxt_mchk_fn>("kqxt_hw_mchk");
	slots()[0] = hw;
	slots()[2] = hw;
	slots()[3] = hw;
	// Static, so it can still be read after the module and its variables are gone.
	static u32 platform_word = 0x77;
	*var<u32 *>("k_kqx_mchk") = &platform_word;
	kqxt_mchk_fn *s = slots();
	(void)s;
	ASSERT_EQ(sim::rmmod(kMod), 0);
	// Shows that unload clears the word the pointer was changed to.
	EXPECT_EQ(platform_word, 0u);
	EXPECT_FALSE(sim::exists("/proc/kqxtraps"));
	EXPECT_FALSE(sim::exists("/proc/sys/kqxt"));
}

TEST_F(KqxtTest, TakenMajorIsLoggedAndLeftAlone)
{
	static const struct file_operations other_fops = {};
	// Takes the major first, so the module's own registration fails with -EBUSY, printed as -16.
	ASSERT_EQ(register_chrdev(KQXT_MAJOR, "other", &other_fops), 0);
	load("kqxt_dbg=0x01004010");
	EXPECT_TRUE(sim::log_contains("mtdp: major device number -16"));
	EXPECT_EQ(*var<u32>("kqxt_flags") & KQXT_F_REGISTERED, 0u);
	ASSERT_EQ(sim::rmmod(kMod), 0);
	/* the other driver's region was not released by the unload */
	EXPECT_EQ(register_chrdev(KQXT_MAJOR, "third", &other_fops), -EBUSY);
	unregister_chrdev(KQXT_MAJOR, "other");
}

TEST_F(KqxtTest, FailedDirectoryFailsTheLoadCleanly)
{
	sim::MemSnapshot before = sim::mem_snapshot();
	sim::vfs_fail("proc_mkdir", -ENOMEM);
	// Calls insmod directly, since load() asserts success.
	EXPECT_EQ(sim::insmod(kMod), -ENOMEM);
	EXPECT_TRUE(sim::log_contains("kqxt_init_module() Failed to create kqxtraps"));
	// Compares with the snapshot from before the load, so a failed load may leave no memory
	// behind.
	EXPECT_TRUE(sim::mem_leaks_since(before).empty());
	// The forced failure stays in force until cleared and would stop the next load as well.
	sim::vfs_fail_clear();
	/* nothing was registered: the next load gets the major */
	load("kqxt_dbg=0x01004010");
	EXPECT_FALSE(sim::log_contains("mtdp:"));
}

} // namespace

// The board's machine-check hook.
#include "board_fixture.h"

#include <linux/sched.h>
#include <asm/machdep.h>
#include <asm/ptrace.h>
#include <asm/reg.h>
#include <sim/kernel.h>
#include <sim/ppc.h>
#include <sim/process.h>

#include <csignal>
#include <cstring>

namespace board_test {
namespace {

using Mce = Board;

// The whole structure is zeroed, padding included, because the test compares two copies with
// memcmp().
struct pt_regs regs_at(unsigned long msr, unsigned long nip)
{
	struct pt_regs r;
	memset(&r, 0, sizeof(r));
	r.msr = msr;
	r.nip = nip;
	r.gpr[1] = 0xbffff000;
	return r;
}

// MSR_PR, 0x4000, decides between user and kernel mode: 0xD032 has the bit, 0x9032 and 0x1000 do
// not. In user mode the first four characters of the task name then choose between SIGTERM and
// SIGBUS.
TEST_F(Mce, TableOfContextsAndTasks)
{
	bring_up(talun_blob());
	struct Case {
		const char *comm;
		unsigned long msr;
		int sig;           /* 0: none */
		bool crit_line;
		bool mcsr_written;
	} cases[] = {
		{"pzrdmgr", 0x0000D032, SIGTERM, true, true},   /* user mode, the platform daemon */
		{"pzrd", 0x00004000, SIGTERM, true, true},      /* exactly the four characters */
		{"pzr", 0x0000D032, SIGBUS, false, false},      /* only three of them */
		{"xpzrd", 0x0000D032, SIGBUS, false, false},    /* not at the start */
		{"bash", 0x0000D032, SIGBUS, false, false},
		{"pzrdmgr", 0x00009032, 0, false, false},        /* kernel mode, even for it */
		{"bash", 0x00001000, 0, false, false},           /* kernel mode */
	};
	for (auto &c : cases) {
		SCOPED_TRACE(std::string(c.comm) + (c.msr & MSR_PR ? " user" : " kernel"));
		sim::log_clear();
		sim::spr_writes_clear();
		// Seeds two bits, 0x8 and 0x4, so that a write of 0x4 alone can be told from writing the
		// whole register back.
		sim::spr_set(SPRN_MCSR, 0x0000000C);
		// Each case gets a new process, so its signal records start empty.
		struct task_struct *p = sim::process_create(c.comm, true);
		ASSERT_NE(p, nullptr);
		struct pt_regs regs = regs_at(c.msr, 0x10001234);
		struct pt_regs before = regs;
		int handled;
		{
			sim::ActAs as(p);
			handled = sim::machine_check(&regs);
		}
		// The hook reports the exception as handled in every row, even in kernel mode, where it
		// sends no signal.
		EXPECT_EQ(handled, 1);
		auto sigs = sim::signal_records(p);
		if (c.sig) {
			ASSERT_EQ(sigs.size(), 1u);
			EXPECT_EQ(sigs[0].sig, c.sig);
			EXPECT_EQ(sigs[0].code, BUS_ADRERR);
			/* (the stand-in's signal record keeps the address of fault
			 * signals only) */
			if (c.sig == SIGBUS) {
				EXPECT_EQ(sigs[0].addr, (void *)0x10001234);
			}
			EXPECT_EQ(sigs[0].sender, 0);
		} else {
			EXPECT_TRUE(sigs.empty());
		}
		if (c.crit_line) {
			char line[200];
			// The line shows MSR after MSR_RI, 0x2, was set. 0xD032 already holds that bit, so the
			// row with 0x4000, printed as 0x4002, is the one that proves it.
			snprintf(line, sizeof(line),
				 "handle_platform_exception: Calling SIGTERM exception for pcie_bus_error: MSR: 0x%lx NIP: 0x10001234",
				 c.msr | MSR_RI);
			EXPECT_EQ(lines_at(2), std::vector<std::string>{line});
			EXPECT_EQ(regs.msr, c.msr | MSR_RI);
		} else {
			EXPECT_TRUE(sim::log_records().empty()) << sim::dmesg();
			// Without the critical line the registers must come back byte for byte as they were.
			EXPECT_EQ(memcmp(&regs, &before, sizeof(regs)), 0);
		}
		auto w = sim::spr_writes();
		if (c.mcsr_written) {
			ASSERT_EQ(w.size(), 1u);
			EXPECT_EQ(w[0].spr, SPRN_MCSR);
			EXPECT_EQ(w[0].value, 0x00000004u);
		} else {
			EXPECT_TRUE(w.empty());
		}
		sim::process_end(p);
		sim::process_release(p);
	}
}

} // namespace
} // namespace board_test

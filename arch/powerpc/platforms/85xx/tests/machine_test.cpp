// The machine description, its probe, and the board identity data.
#include "board_fixture.h"

#include <linux/of_fdt.h>
#include <linux/vexmor_board.h>
#include <asm/corenet_ds.h>
#include <asm/io.h>
#include <asm/machdep.h>
#include <asm/mpic.h>
#include <asm/udbg.h>
#include <sim/kernel.h>
#include <sim/of.h>
#include <sim/ppc.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/user.h>
#include <linux/mm.h>
#include <linux/sched.h>
#include <linux/pid.h>

#include <cstring>

#include "vexmor_common.h"

namespace board_test {
namespace {

using Machine = Board;

// Reads the static descriptor, not ppc_md, so no device tree or probe is needed. Hooks are
// compared by address, which pins the exact platform function; the board's own ones are only
// required to be present.
TEST_F(Machine, DescriptorNamesTheBoardAndWiresThePlatformHooks)
{
	const struct machdep_calls &m = mach_tqz_t104x_qds;
	EXPECT_STREQ(m.name, "TALUN");
	/* the board's own hooks */
	EXPECT_NE(m.probe, nullptr);
	EXPECT_NE(m.setup_arch, nullptr);
	EXPECT_NE(m.restart, nullptr);
	EXPECT_NE(m.machine_check_exception, nullptr);
	EXPECT_NE(m.pcibios_fixup_resources, nullptr);
	/* the platform's */
	EXPECT_EQ(m.init_early, &corenet_ds_init_early);
	EXPECT_EQ(m.init_IRQ, &corenet_ds_pic_init);
	EXPECT_EQ(m.get_irq, &mpic_get_coreint_irq);
	EXPECT_EQ(m.calibrate_decr, &generic_calibrate_decr);
	EXPECT_EQ(m.progress, &udbg_progress);
	EXPECT_EQ(m.power_save, &e500_idle);
	EXPECT_EQ(m.pcibios_fixup_bus, &fsl_pcibios_fixup_bus);
	/* and nothing else */
	EXPECT_EQ(m.show_cpuinfo, nullptr);
	EXPECT_EQ(m.power_off, nullptr);
	EXPECT_EQ(m.halt, nullptr);
	// The RTC hooks are empty here because kqx_rtc_hookup() installs them in ppc_md at run time.
	EXPECT_EQ(m.set_rtc_time, nullptr);
	EXPECT_EQ(m.get_rtc_time, nullptr);
	EXPECT_EQ(m.get_boot_time, nullptr);
	EXPECT_EQ(m.pcibios_fixup, nullptr);
}

// Rewrites the root node's compatible list for each case and asks both the board's probe and the
// whole machine selection. The order of the cases matters: the refused ones follow two that match,
// so they also show that an earlier choice does not stay in force.
TEST_F(Machine, ProbeMatchesOnlyTheTalunRootCompatible)
{
	struct Case {
		const char *what;
		std::vector<uint8_t> compat;
		int expect;
	} cases[] = {
		{"the board's own", sim::fdt::strings({"vexmor,TALUN"}), 1},
		{"second in the list", sim::fdt::strings({"vexmor,T104X", "vexmor,TALUN"}), 1},
		{"another board", sim::fdt::strings({"vexmor,PELDA", "vexmor,corenet-linecard"}), 0},
		{"a prefix of it", sim::fdt::strings({"vexmor,TALU"}), 0},
		{"a longer name", sim::fdt::strings({"vexmor,TALUN2"}), 0},
		{"none", {}, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<uint8_t> blob = talun_blob([&](sim::fdt::Tree &t) {
			// An empty list stands for a root without the property, which is not the same as a
			// property of zero length.
			if (c.compat.empty())
				t.root.remove("compatible");
			else
				t.root.set("compatible", c.compat);
		});
		ASSERT_EQ(sim::of_load_blob(blob), 0);
		// The two results have opposite senses: probe() gives 1 for a match, while probe_machine()
		// gives 0 for success and -ENODEV when no machine takes the tree.
		EXPECT_EQ(mach_tqz_t104x_qds.probe(), c.expect);
		EXPECT_EQ(probe_machine(), c.expect ? 0 : -ENODEV);
		EXPECT_EQ(sim::machine_name(), c.expect ? "tqz_t104x_qds" : "");
		EXPECT_EQ(machine_is(tqz_t104x_qds), c.expect);
		if (c.expect) {
			EXPECT_STREQ(ppc_md.name, "TALUN");
		}
	}

	/* the foreign board's own device tree */
	ASSERT_EQ(sim::of_load_file(sim::dtb_path("other_board")), 0);
	EXPECT_EQ(mach_tqz_t104x_qds.probe(), 0);
	EXPECT_EQ(probe_machine(), -ENODEV);
}

// The fixture restores the zovp_ type, revision and CPLD values after each test, but not
// zovp_guts, kqx_ccsrbar or the quibel buffers. A test that writes one of those has to put it
// back, or this one depends on the order of the run.
TEST_F(Machine, IdentityDataHoldTheirInitialValues)
{
	EXPECT_EQ(zovp_bdtype, 16u);
	EXPECT_EQ(zovp_gbdtype, 16u);
	EXPECT_EQ(zovp_subtype, 30u);
	EXPECT_EQ(zovp_bdrev, 0u);
	EXPECT_EQ(zovp_svr, 0u);
	EXPECT_EQ(zovp_fp_subtype, 0u);
	EXPECT_EQ(zovp_guts, nullptr);
	EXPECT_EQ(kqx_ccsrbar, 0x0000000FFB000000ull);
	EXPECT_EQ(__res, bd_info);
	EXPECT_EQ(sizeof(bd_info), 1592u);
	EXPECT_STREQ(quibel_env, "QBEL_ENV_VAR=FALSE");
	// Starts at index 18, the string's terminator, so the terminator and the whole rest of the
	// buffer are checked.
	for (size_t i = strlen("QBEL_ENV_VAR=FALSE"); i < sizeof(quibel_env); i++)
		ASSERT_EQ(quibel_env[i], 0) << i;
	EXPECT_EQ(sizeof(quibel_bver), 512u);
	for (char c : quibel_bver)
		ASSERT_EQ(c, 0);
}

TEST_F(Machine, CpldPointerStartsAtAZeroedBlockThatKeepsWhatIsWritten)
{
	ASSERT_EQ(zovp_cpldp, dummy_zovp_cpld);
	EXPECT_EQ(sizeof(dummy_zovp_cpld), 852u);
	for (u8 b : dummy_zovp_cpld)
		ASSERT_EQ(b, 0);
	// A big-endian store puts the top byte at the lowest address: of 0x12345678, 0x12 lands at
	// 0x14 and 0x78 at 0x17.
	out_be32(zovp_cpldp + 0x14, 0x12345678);
	EXPECT_EQ(in_be32(zovp_cpldp + 0x14), 0x12345678u);
	EXPECT_EQ(dummy_zovp_cpld[0x14], 0x12);
	EXPECT_EQ(dummy_zovp_cpld[0x17], 0x78);
	// TearDown() resets the pointer only, so the bytes written here are cleared by hand for the
	// zero check to hold on another run.
	memset(dummy_zovp_cpld, 0, sizeof(dummy_zovp_cpld));
}

// Loads a module that uses the board file's exports, then calls its helper functions through
// looked-up symbols. The module stays loaded until the last line, since those function pointers
// lead into it.
TEST_F(Machine, ModulesBindEveryExportOfTheBoardFile)
{
	ASSERT_EQ(sim::insmod("board_exports_testmod"), 0) << sim::dmesg();
	auto check = sim::module_fn<int (*)(void)>("board_exports_testmod", "board_exports_check");
	ASSERT_NE(check, nullptr);
	EXPECT_EQ(check(), 0) << sim::dmesg();

	// kernel_thread: a kernel thread named after the caller runs the
	// function once
	auto thread = sim::module_fn<pid_t (*)(int *)>("board_exports_testmod", "board_exports_thread");
	ASSERT_NE(thread, nullptr);
	int ran = 0;
	struct task_struct *p = sim::process_create("spawner");
	pid_t pid;
	{
		// The thread takes its name from the current task, so the call is made as "spawner".
		sim::ActAs as(p);
		pid = thread(&ran);
	}
	ASSERT_GT(pid, 0);
	EXPECT_NE(pid, p->pid);
	// The thread writes to ran, a local of this test, so it has to finish before the value is
	// read.
	sim::settle();
	EXPECT_EQ(__atomic_load_n(&ran, __ATOMIC_SEQ_CST), 1);
	EXPECT_STREQ((const char *)sim::module_symbol("board_exports_testmod", "board_exports_thread_comm"),
		     "spawner");
	EXPECT_EQ(*(int *)sim::module_symbol("board_exports_testmod", "board_exports_thread_is_kthread"), 1);

	// ptep_clear_flush: the entry goes from the user page table and its
	// old value comes back; the next touch maps a fresh page
	auto clear = sim::module_fn<pte_t (*)(struct vm_area_struct *, unsigned long, pte_t *)>(
		"board_exports_testmod", "board_exports_clear_pte");
	ASSERT_NE(clear, nullptr);
	{
		sim::ActAs as(p);
		// Two pages are mapped and the second is used, so the address cleared differs from the
		// start of the area.
		uint32_t a = sim::user_map(2 * 4096);
		ASSERT_NE(a, 0u);
		ASSERT_TRUE(sim::user_write32(a + 4096 + 8, 0xfeedf00d));
		sim::UserPte before = sim::user_pte(a + 4096);
		ASSERT_TRUE(before.present);
		pte_t *ptep = (pte_t *)sim::user_ptep(a + 4096);
		ASSERT_NE(ptep, nullptr);
		EXPECT_EQ(pte_pfn(*ptep), (unsigned long)(before.phys >> 12));
		EXPECT_TRUE(pte_present(*ptep));
		pte_t old = clear(sim::user_find_vma(a), a + 4096, ptep);
		EXPECT_EQ(pte_pfn(old), (unsigned long)(before.phys >> 12));
		EXPECT_TRUE(pte_none(*ptep));
		EXPECT_FALSE(sim::user_pte(a + 4096).present);
		// Clearing the entry does not drop the page reference it stood for, so that is released
		// here, once the old frame number has been compared.
		put_page(pfn_to_page(pte_pfn(old)));  // the caller's part
		uint32_t v = 1;
		// The entry is gone, so this read faults in a zero-filled page and gives 0 instead of
		// 0xfeedf00d.
		ASSERT_TRUE(sim::user_read32(a + 4096 + 8, &v));
		EXPECT_EQ(v, 0u);
		EXPECT_EQ(sim::user_ptep(0x1000), nullptr) << "no area there";
		sim::user_unmap(a, 2 * 4096);
	}
	sim::process_end(p);
	sim::process_release(p);
	EXPECT_EQ(sim::rmmod("board_exports_testmod"), 0);
}

} // namespace
} // namespace board_test

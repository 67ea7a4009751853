// kelbe_pci: the board's ASIC count, probe with its checks and their undo,
// slot claims, remove and re-probe, /dev/kelbepciN and temp_reg.
#include "kelbe_fixture.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <linux/mm.h>
#include <asm/pgtable.h>

using namespace kelbe_test;

namespace {

// Follows an ASIC from plug to unplug through the module's probe, and checks the slot table, the
// PCI state, the device nodes and the log at each stage. Loading the module sets up the slots from
// the board subtype; a probe then claims a slot by BAR address, checks and maps the ASIC and
// creates its nodes. The order of load() and plug() matters: with the module loaded first, the
// probe runs inside plug(), otherwise inside load(). Faults and preset registers therefore have to
// be in place before whichever call comes second.
class ProbeTest : public KelbeTest {};

/* ---- the board's ASIC count ---- */

struct SubtypeCase {
	// Compared with the module's idea of the board at load time, so it has to be set before
	// load().
	u32 subtype;
	int asics;
	const char *message;
	int level;
};

// Unknown subtypes 15, 21 and 29 sit right beside known ones, so a range test in place of exact
// values would be caught. They load without error but give no slots and log at level 2 instead of
// 6.
const SubtypeCase kSubtypes[] = {
	{ 16, 1, "get_num_of_asics: Dravik Board", 6 },
	{ 18, 1, "get_num_of_asics: Dravik Board", 6 },
	{ 19, 1, "get_num_of_asics: WEXA 64 Board", 6 },
	{ 20, 2, "get_num_of_asics: WEXA 128 Board", 6 },
	{ 26, 1, "get_num_of_asics: BRAKKEL Board", 6 },
	{ 28, 1, "get_num_of_asics: BRAKKEL Board", 6 },
	{ 30, 1, "get number of asics: TALUN Board", 6 },
	{ 21, 0, "get_num_of_asics: Unknown Board", 2 },
	{ 29, 0, "get_num_of_asics: Unknown Board", 2 },
	{ 15, 0, "get_num_of_asics: Unknown Board", 2 },
};

// No ASIC is plugged during the loop, so the records show what loading alone leaves in the table.
TEST_F(ProbeTest, BoardSubtypeGivesTheAsicCountAndRecords)
{
	for (const SubtypeCase &c : kSubtypes) {
		SCOPED_TRACE(c.subtype);
		zovp_subtype = c.subtype;
		sim::log_clear();
		ASSERT_EQ(load(), 0);
		EXPECT_EQ(count(), c.asics);
		EXPECT_EQ(level_of(c.message), c.level) << sim::dmesg();
		auto get = fn<struct kelbe_pci_dev *(*)(u32)>("kelbe_pci_dev_get");
		// The lookup returns a record for all four table entries, even those beyond the board's
		// count; only index 4 gives null. A non-null result therefore does not mean that an ASIC
		// is there.
		for (u32 i = 0; i < 4; i++) {
			struct kelbe_pci_dev *d = get(i);
			ASSERT_EQ(d, rec(i));
			if ((int)i < c.asics) {
				EXPECT_EQ(d->asic, (s32)i);
				// All ones marks a slot that no probe has claimed yet; a claim replaces it with
				// the BAR address. Entries beyond the board's count hold 0 instead, so they are
				// not taken for free slots.
				EXPECT_EQ(d->mmio_start, 0xFFFFFFFFu);
				EXPECT_EQ(d->mmio_len, 0x08000000u);
				EXPECT_EQ(std::string(d->name), "kelbepci" + std::to_string(i));
			} else {
				EXPECT_EQ(d->mmio_start, 0u);
				EXPECT_EQ(d->mmio_len, 0u);
				EXPECT_EQ(d->name[0], 0);
			}
			EXPECT_EQ(d->pdev, nullptr);
		}
		EXPECT_EQ(get(4), nullptr);
		unload();
	}
	/* an unknown board has no slot: any ASIC ends in "not found" */
	zovp_subtype = 21;
	ASSERT_EQ(load(), 0);
	Asic *a = plug();
	EXPECT_EQ(sim::pci_state(a->pdev()).probe_result, -EFAULT);
	EXPECT_TRUE(sim::log_contains("KELBE_PCI: kelbe_dev not found for 0xd0000000"));
}

/* ---- a good probe ---- */

bool waited_after_writes(const std::vector<Asic::Access> &acc, std::string *why)
{
	// Compares each write with the access that follows it, in simulated time: 10000 ns is 10 us.
	// The last access has no successor, so a delay after it cannot be seen here. An empty list
	// passes.
	for (size_t i = 0; i + 1 < acc.size(); i++)
		if (acc[i].write && acc[i + 1].time_ns - acc[i].time_ns < 10000) {
			*why = "no 10 us after the write of " + std::to_string(acc[i].off);
			return false;
		}
	return true;
}

TEST_F(ProbeTest, ProbeChecksMapsAndQuietsTheAsic)
{
	Asic *a = plug();
	// The presets show which registers are updated and which are left alone: 0x240 goes from 0x10
	// to 0x11, so bit 0 is added and bit 4 kept, while 0x24C must still read 0x10 at the end.
	a->set_reg(0x240, 0x10);
	a->set_reg(0x24C, 0x10);
	a->set_reg(0x20104, 0xAAAA);
	ASSERT_EQ(load(), 0);
	struct pci_dev *pdev = a->pdev();
	sim::PciState st = sim::pci_state(pdev);
	EXPECT_EQ(st.probe_result, 0);
	EXPECT_TRUE(st.master);
	EXPECT_TRUE(st.msi_enabled);
	EXPECT_EQ(st.regions_requested, 1);
	sim::IrqInfo irq = sim::irq_info(pdev->irq);
	EXPECT_TRUE(irq.requested);
	EXPECT_EQ(irq.name, "kelbe_pci");
	EXPECT_TRUE(irq.flags & IRQF_SHARED);

	struct kelbe_pci_dev *d = rec(0);
	EXPECT_EQ(d->pdev, pdev);
	EXPECT_EQ(d->mmio_start, 0xD0000000u);
	EXPECT_EQ(d->bound, 1u);
	EXPECT_EQ(d->ctrl_len, 1171u);
	EXPECT_EQ(d->ctrl_phys, 0xD0000000u);
	EXPECT_EQ(sim::mmio_cookie_phys(d->ctrl_regs), kBarA);

	/* the register sequence, each write followed by 10 us */
	std::vector<std::pair<uint32_t, uint32_t>> writes;
	// Keeps the writes below 0x80000 in the order they were made; the master cache registers
	// around 0x87800 are above that limit and stay out of the comparison.
	for (const auto &w : a->accesses())
		if (w.write && w.off < 0x80000)
			writes.push_back({ w.off, w.value });
	std::vector<std::pair<uint32_t, uint32_t>> want = {
		{ 0x310, 0xFFFFFFFF }, { 0x20104, 0 }, { 0x20104, 0x12345678 },
		{ 0x208, 0xFFFFFFFF }, { 0x108, 0xFFFFFFFF }, { 0x240, 0x11 }, { 0x244, 1 },
		{ 0x248, 1 }, { 0x240, 0x11 }, { 0x250, 1 }, { 0x254, 1 }, { 0x258, 1 },
	};
	EXPECT_EQ(writes, want);
	EXPECT_EQ(a->reg(0x24C), 0x10u);
	EXPECT_EQ(a->mask(), 0xFFFFFFFFu);
	std::string why;
	EXPECT_TRUE(waited_after_writes(a->accesses(), &why)) << why;

	EXPECT_TRUE(sim::exists("/dev/kelbepci0"));
	EXPECT_TRUE(sim::exists("/dev/kelbemem"));
	EXPECT_TRUE(sim::exists(sim::pci_sysfs_dir(pdev) + "/temp_reg"));
	EXPECT_TRUE(sim::log_contains("KELBE_PCI(kelbepci0): irq request successful"));
	EXPECT_EQ(level_of("init_dev_mmio_start done"), 1);
	EXPECT_FALSE(sim::log_contains("FAILED"));
	EXPECT_FALSE(sim::log_contains("failed rv="));
}

// A wrong identity or a scratch register that does not hold its value is reported, but the probe
// still succeeds and binds the ASIC.
TEST_F(ProbeTest, IdentityAndScratchFindingsAreLoggedOnly)
{
	Asic::Options o;
	// The low half 0x03BA is the device ID and the high half 0x0001 is logged as the version.
	o.device_id_word = 0x000103BA; /* only the low 16 bits count */
	plug(o);
	ASSERT_EQ(load(), 0);
	EXPECT_FALSE(sim::log_contains("read deviceId FAILED"));
	EXPECT_TRUE(sim::log_contains("read deviceVer 0x0001"));
	// The first ASIC and the module go before the second half, so the next load starts with an
	// empty slot table and the new ASIC again gets slot 0.
	unload();
	sim::pci_reset();
	asics.clear();

	o.bar0 = kBarA;
	o.device_id_word = 0x12345678;
	o.scratch_stuck = true;
	Asic *a = plug(o);
	a->set_reg(0x20104, 0x5A5A5A5A);
	sim::log_clear();
	ASSERT_EQ(load(), 0);
	EXPECT_EQ(level_of("KELBE_PCI(kelbepci0): read deviceId FAILED 0x12345678"), 1) << sim::dmesg();
	// The stuck register returns 0x5A5A5A5A after the write of 0 and again after the write of
	// 0x12345678, which makes two reports.
	EXPECT_EQ(sim::log_count("failed rv=0x5a5a5a5a"), 2);
	EXPECT_EQ(rec(0)->bound, 1u);
}

/* ---- every check failing undoes exactly what the probe took ---- */

struct FailCase {
	const char *name;
	// Arms one fault and runs between load() and plug(), so that the probe is the first to meet
	// it.
	std::function<void()> arm;
	uint64_t bar;
	uint64_t len;
	// What the probe returns, which is not always the injected error: a class_create failing with
	// -ENOMEM comes out as -EFAULT.
	int result;
	const char *message;
};

TEST_F(ProbeTest, EachFailingStepIsUndoneAndTheSlotIsAbsent)
{
	// Faults are aimed by position or size. The first ioremap of the probe is the ID map and the
	// second the control map; the 1 given to cdev_add lets the PCI node pass and fails the iomem
	// node; 69756 bytes picks out the iomem block. A change to the order of these steps or to that
	// block's size needs the matching entry changed too.
	const FailCase cases[] = {
		{ "enable", [] { sim::pci_fail_next_enable(-EIO); }, kBarA, Asic::kBar0Len, -EIO,
		  "pci_enable_device failed -5" },
		{ "address", [] {}, 0xC0000000ull, Asic::kBar0Len, -EFAULT,
		  "kelbe_dev not found for 0xc0000000" },
		{ "length", [] {}, kBarA, 0x04000000, -EFAULT,
		  "0xd0000000 kelbe mmio_len=0x04000000 expected: 0x08000000" },
		{ "id map", [] { sim::fail_alloc_nth(1, sim::ALLOC_IOREMAP); }, kBarA, Asic::kBar0Len,
		  -EFAULT, "KELBE_PCI(kelbepci0): ioremap error (kelbe_pci_enable)" },
		{ "ctrl map", [] { sim::fail_alloc_nth(2, sim::ALLOC_IOREMAP); }, kBarA, Asic::kBar0Len,
		  -EFAULT, "for ctrl-status reg" },
		{ "msi", [] { sim::pci_fail_next_msi(-ENOSPC); }, kBarA, Asic::kBar0Len, -ENOSPC,
		  "pci enable msi failure -28" },
		{ "node", [] { sim::vfs_fail("cdev_add", -EBUSY); }, kBarA, Asic::kBar0Len, -EBUSY,
		  "kelbe_pci_create_device failed: -16" },
		{ "node class", [] { sim::vfs_fail("class_create", -ENOMEM); }, kBarA, Asic::kBar0Len,
		  -EFAULT, "kelbe_create_devicefs(pci) failed: -14" },
		{ "iomem block", [] { sim::fail_alloc_size(69756, sim::ALLOC_KMALLOC); }, kBarA,
		  Asic::kBar0Len, -ENOMEM, "kelbe_iomem_create_device failed: -12" },
		{ "iomem node", [] { sim::vfs_fail("cdev_add", -EBUSY, 1); }, kBarA, Asic::kBar0Len,
		  -EBUSY, "kelbe_create_devicefs(iomem) failed: -16" },
		{ "temp_reg", [] { sim::vfs_fail("device_create_file", -ENOMEM); }, kBarA,
		  Asic::kBar0Len, -ENOMEM, "temp_reg create failed: -12" },
	};
	for (const FailCase &c : cases) {
		SCOPED_TRACE(c.name);
		// Taken before load(), so the comparison at the end of the round covers the module's load
		// and unload as well as the failed probe.
		sim::MemSnapshot before = sim::mem_snapshot();
		ASSERT_EQ(load(), 0);
		sim::log_clear();
		c.arm();
		Asic *a = plug(c.bar, c.len);
		// Disarms what the probe did not use up, so that the checks and the unload below run
		// without injected faults.
		sim::fail_alloc_clear();
		sim::vfs_fail_clear();
		struct pci_dev *pdev = a->pdev();
		sim::PciState st = sim::pci_state(pdev);
		EXPECT_EQ(st.probe_result, c.result);
		EXPECT_TRUE(sim::log_contains(c.message)) << sim::dmesg();
		EXPECT_EQ(st.enable_count, 0);
		EXPECT_EQ(st.regions_requested, 0);
		EXPECT_FALSE(st.msi_enabled);
		EXPECT_EQ(st.driver, nullptr);
		EXPECT_TRUE(mappings_in_bars().empty());
		EXPECT_FALSE(sim::exists("/dev/kelbepci0"));
		EXPECT_FALSE(sim::exists("/dev/kelbemem"));
		EXPECT_FALSE(sim::exists(sim::pci_sysfs_dir(pdev) + "/temp_reg"));
		/* the failed slot is present to nothing */
		EXPECT_EQ(rec(0)->pdev, nullptr);
		EXPECT_EQ(rec(0)->bound, 0u);
		EXPECT_EQ(rec(0)->ctrl_regs, nullptr);
		EXPECT_EQ(*var<int>("g_kelbe_devices_enabled"), 0);
		u32 ns = 7, sec = 8;
		EXPECT_EQ(read_ts(0, &ns, &sec), 0);
		EXPECT_EQ(ns, 7u);
		EXPECT_EQ(sec, 8u);
		a->clear_accesses();
		// Calls the handler directly with the failed device. On a shared line it can be called for
		// another device's interrupt, so it must answer IRQ_NONE without touching registers that
		// are no longer mapped.
		EXPECT_EQ(fn<IrqFn>("kelbe_pci_irq")((int)pdev->irq, pdev), IRQ_NONE);
		EXPECT_TRUE(a->accesses().empty());
		unload();
		sim::pci_reset();
		// The models own memory too, so they have to be gone before leaks are counted.
		asics.clear();
		auto leaks = sim::mem_leaks_since(before);
		EXPECT_TRUE(leaks.empty()) << sim::mem_describe(leaks);
	}
}

// The slot is claimed before the BAR length is checked, and the failure does not give it back.
// TALUN has one slot, so the second ASIC is turned away although its length is right.
TEST_F(ProbeTest, LengthFailureKeepsTheSlotClaimed)
{
	ASSERT_EQ(load(), 0);
	Asic *a = plug(kBarA, 0x04000000);
	EXPECT_EQ(sim::pci_state(a->pdev()).probe_result, -EFAULT);
	EXPECT_EQ(rec(0)->mmio_start, 0xD0000000u);
	/* a correct ASIC at another accepted address finds no free slot */
	Asic *b = plug(kBarB);
	EXPECT_EQ(sim::pci_state(b->pdev()).probe_result, -EFAULT);
	EXPECT_TRUE(sim::log_contains("kelbe_dev not found for 0xe0000000"));
}

/* ---- slots ---- */

TEST_F(ProbeTest, SlotsAreClaimedByBarAndKeptAcrossRemove)
{
	// Subtype 20 gives two slots. They are handed out in probe order, not by bus or address: the
	// ASIC at 0xE0000000 on bus 3 is plugged first and gets slot 0.
	zovp_subtype = 20;
	ASSERT_EQ(load(), 0);
	Asic *b = plug(kBarB, Asic::kBar0Len, 3);
	Asic *a = plug(kBarA, Asic::kBar0Len, 2);
	EXPECT_EQ(sim::pci_state(b->pdev()).probe_result, 0);
	EXPECT_EQ(sim::pci_state(a->pdev()).probe_result, 0);
	EXPECT_EQ(rec(0)->mmio_start, 0xE0000000u);
	EXPECT_EQ(rec(1)->mmio_start, 0xD0000000u);
	EXPECT_TRUE(sim::exists("/dev/kelbepci0"));
	EXPECT_TRUE(sim::exists("/dev/kelbepci1"));
	EXPECT_TRUE(sim::log_contains("KELBE_PCI(asic1): mmio_start=0xd0000000 (kelbe_pci_init_dev_mmio_start)"));
	/* a third ASIC on a two-ASIC board */
	Asic *c = plug(kBarC, Asic::kBar0Len, 4);
	EXPECT_EQ(sim::pci_state(c->pdev()).probe_result, -EFAULT);

	/* remove the first: its slot keeps the BAR, the event memory stays */
	EXPECT_EQ(*var<int>("g_kelbe_devices_enabled"), 2);
	// Remove clears the binding and the mapping but leaves mmio_start, which is what lets the same
	// ASIC find its old slot again.
	b->unplug();
	EXPECT_EQ(rec(0)->bound, 0u);
	EXPECT_EQ(rec(0)->ctrl_regs, nullptr);
	EXPECT_EQ(rec(0)->mmio_start, 0xE0000000u);
	EXPECT_FALSE(sim::exists("/dev/kelbepci0"));
	EXPECT_TRUE(sim::exists("/dev/kelbemem"));
	EXPECT_EQ(*var<int>("g_kelbe_devices_enabled"), 1);
	/* the only mapping left in its BAR range is none */
	for (const auto &m : mappings_in_bars())
		EXPECT_FALSE(m.phys >= kBarB && m.phys < kBarB + Asic::kBar0Len) << m.caller;

	/* probing it again finds the same slot */
	sim::log_clear();
	// The function named in the log line tells the two paths apart: a kept slot is found by its
	// address, while a free one is claimed by kelbe_pci_init_dev_mmio_start.
	ASSERT_EQ(b->plug(), 0);
	EXPECT_EQ(sim::pci_state(b->pdev()).probe_result, 0);
	EXPECT_TRUE(sim::log_contains("KELBE_PCI(asic0): mmio_start=0xe0000000 (kelbe_pci_find_dev_by_mmio)"));
	EXPECT_EQ(rec(0)->pdev, b->pdev());
	EXPECT_EQ(rec(0)->bound, 1u);
	EXPECT_TRUE(sim::exists("/dev/kelbepci0"));

	// /dev/kelbemem is shared by the ASICs and goes away with the last one, so both have to be
	// unplugged before it is checked.
	a->unplug();
	b->unplug();
	EXPECT_FALSE(sim::exists("/dev/kelbemem"));
	EXPECT_TRUE(sim::log_contains("KELBE_MEM: kelbe_iomem_disable iomem destroyed"));
}

/* ---- /dev/kelbepciN ---- */

TEST_F(ProbeTest, MmapOfABoundBarAndIoctl)
{
	Asic *a = start();
	int fd = sim::sys_open("/dev/kelbepci0", O_RDWR);
	ASSERT_GE(fd, 0);
	// Only a mapping of the whole BAR is accepted; half of it is refused.
	EXPECT_EQ(sim::sys_mmap(0, 0x04000000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), -ENODEV);
	EXPECT_TRUE(sim::log_contains("KELBE_PCI(kelbepci0): invalid size 0x04000000, expected 0x08000000"));

	// The offset 0x4000 does not shift the mapping: the page checks below expect the first user
	// page at the start of the BAR.
	long u = sim::sys_mmap(0, 0x08000000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0x4000);
	ASSERT_GT(u, 0) << sim::dmesg();
	vm_area_struct *vma = sim::user_find_vma((uint32_t)u);
	ASSERT_NE(vma, nullptr);
	EXPECT_EQ(vma->vm_end - vma->vm_start, 0x08000000u);
	EXPECT_EQ(vma->vm_flags & (VM_IO | VM_DONTEXPAND | VM_DONTDUMP),
		  VM_IO | VM_DONTEXPAND | VM_DONTDUMP);
	// First and last page of the mapping: 0x08000000 - 0x1000 = 0x7FFF000. Device registers need
	// uncached, guarded pages, and neither page may be ordinary RAM.
	for (uint32_t off : { 0u, 0x7FFF000u }) {
		sim::UserPte pte = sim::user_pte((uint32_t)u + off);
		EXPECT_TRUE(pte.present);
		EXPECT_FALSE(pte.ram);
		EXPECT_EQ(pte.phys, kBarA + off);
		EXPECT_EQ(pte.prot & (_PAGE_NO_CACHE | _PAGE_GUARDED), _PAGE_NO_CACHE | _PAGE_GUARDED);
	}
	uint32_t v = 0;
	ASSERT_TRUE(sim::user_read32((uint32_t)u, &v));
	// The user access returns the raw big-endian word, so it is converted before the comparison
	// with the device ID.
	EXPECT_EQ(be32toh(v), 0x000003BAu);
	EXPECT_TRUE(sim::log_contains("KELBE_PCI(kelbepci0): mmap completed"));
	sim::user_unmap((uint32_t)u, 0x08000000);

	sim::log_clear();
	EXPECT_EQ(sim::sys_ioctl(fd, 0x1234, 5), 0);
	EXPECT_EQ(level_of("KELBE_PCI(asic0): ioctl completed (kelbe_pci_devfops_ioctl)"), 6);
	sim::sys_close(fd);
	(void)a;
}

// An open file outlives the ASIC it was opened for, so mmap has to check the binding itself and
// not rely on the open having succeeded.
TEST_F(ProbeTest, MmapOfASlotWithoutBoundAsicIsRefused)
{
	Asic *a = start();
	int fd = sim::sys_open("/dev/kelbepci0", O_RDWR);
	ASSERT_GE(fd, 0);
	/* the ASIC goes away while the file stays open */
	a->unplug();
	sim::log_clear();
	EXPECT_EQ(sim::sys_mmap(0, 0x08000000, PROT_READ, MAP_SHARED, fd, 0), -ENODEV);
	EXPECT_TRUE(sim::log_contains("KELBE_PCI(asic0): no ASIC bound")) << sim::dmesg();
	sim::sys_close(fd);
}

/* ---- temp_reg ---- */

TEST_F(ProbeTest, TempRegStoreAndShow)
{
	Asic *a = start();
	std::string path = sim::pci_sysfs_dir(a->pdev()) + "/temp_reg";
	struct Case {
		// Input is hexadecimal with an optional 0x, and parsing stops at the first other
		// character, so "12g4" stores 0x12. Output is upper case with at least two digits, so 7
		// reads back as "07".
		const char *text;
		uint32_t value;
		const char *shown;
	} cases[] = {
		{ "1f\n", 0x1F, "1F\n" },
		{ "0x2a", 0x2A, "2A\n" },
		{ "12g4", 0x12, "12\n" },
		{ "7", 0x7, "07\n" },
		{ "1234abcd\n", 0x1234ABCD, "1234ABCD\n" },
		{ "zz\n", 0, "00\n" }, /* no hexadecimal digit: 0 is written */
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.text);
		// A nonzero start value shows that "zz" really writes 0 and does not just leave the
		// register alone.
		a->set_block_reg(Asic::kBlockTop, 0x20, 0xEEEE);
		// The store reports the whole text as consumed even where parsing stopped early; a short
		// count would make a writer send the rest again.
		EXPECT_EQ(sim::write_file(path, c.text), (long)strlen(c.text));
		EXPECT_EQ(a->block_reg(Asic::kBlockTop, 0x20), c.value);
		EXPECT_EQ(sim::cat(path), c.shown);
	}
	/* the value went through the master cache to TOP 0x20 */
	bool seen = false;
	for (const auto &t : a->transfers())
		seen |= t.block == 4 && t.addr == 0x20 && t.count == 1;
	EXPECT_TRUE(seen);
	EXPECT_EQ(a->mc_protocol_errors(), 0);
}

} // namespace

namespace {

/* What the boot program does: the board's ASIC plugged before the module. */
TEST_F(ProbeTest, BoardAsicsPluggedBeforeTheModuleAreProbedAtLoad)
{
	// These ASICs belong to the simulator's board and not to the fixture's list, so TearDown does
	// not remove them.
	ASSERT_EQ(sim::kelbe_asic_board_plug(1), 0);
	auto board = sim::kelbe_asic_board();
	ASSERT_EQ(board.size(), 1u);
	EXPECT_EQ(load(), 0);
	EXPECT_EQ(sim::pci_state(board[0]->pdev()).probe_result, 0);
	EXPECT_TRUE(sim::log_contains("KELBE_PCI(asic0): mmio_start=0xd0000000"));
	EXPECT_TRUE(sim::log_contains("KELBE_PCI: kelbe_pci_probe exit"));
	/* module start maps the engine of the bound ASIC */
	u32 ns = 0, sec = 0;
	board[0]->set_clock(5, 6);
	EXPECT_EQ(read_ts(0, &ns, &sec), 1);
	EXPECT_EQ(sec, 5u);
	// The module is unloaded while its ASIC is still plugged, then the board is emptied by hand,
	// so that the fixture's leak check finds nothing left.
	unload();
	sim::kelbe_asic_board_unplug();
	EXPECT_TRUE(sim::kelbe_asic_board().empty());
}

} // namespace

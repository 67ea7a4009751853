// ravlet's FPGA PCI driver: probe and identity, the interrupt handler,
// /dev/cpldpcie, /dev/tulvane, the sysfs files, probe unwinding and
// teardown.
#include "ravlet_fixture.h"

#include <fcntl.h>
#include <sys/mman.h>

#include <atomic>
#include <memory>

#include <linux/mm.h>
#include <linux/io.h>
#include <linux/spinlock.h>
#include <sim/ppc.h>

#include <sched.h>

using namespace ravlet_test;

namespace {

// Expected physical base in the mapping checks. The probe log test pins it to 80000000 hex through
// mmio_start.
constexpr uint64_t kBar0 = sim::CpldFpga::kDefaultBar0;

// Gives the tests typed pointers to the driver's own variables, looked up by symbol name. The
// lookup needs the module loaded, and the type argument must match the variable's declaration.
class FpgaTest : public RavletTest {
protected:
	struct fpga_pci_dev_t *fdev()
	{
		return var<struct fpga_pci_dev_t>("fpga_pci_dev");
	}
	u8 *gasp_flag() { return var<u8>("dying_gasp_bool"); }
};

/* ---- identity word and probe's register start-up ---- */

struct IdentityCase {
	// Bits 20 and up give the board type and the low byte the subtype: 0x0200002A >> 20 is 0x20,
	// or 32, and 0x2A is 42.
	uint32_t word;
	u32 bdtype, gbdtype, subtype; /* after probe */
	bool masks_cleared;           /* step 13's mask clears on 26-28 and 30 */
};

const IdentityCase kIdentity[] = {
	{ 0x0100001E, 16, 16, 30, true },
	{ 0x0200002A, 32, 32, 42, false },
	{ 0x0100001A, 16, 16, 26, true },
	{ 0x0100001C, 16, 16, 28, true },
	{ 0x0100001D, 16, 16, 29, false },
	{ 0xBADDACE5, 16, 16, 30, true }, /* untouched: the defaults */
};

TEST_F(FpgaTest, IdentityWordAndStartUpWrites)
{
	// Runs a full plug, load, unload and reset for every row, so each identity word meets a
	// freshly probed device.
	for (const IdentityCase &c : kIdentity) {
		SCOPED_TRACE(testing::Message() << std::hex << c.word);
		// Start from known values, so the 0xBADDACE5 row can show that probe left them alone
		// instead of inheriting 32, 32 and 42 from an earlier row.
		zovp_bdtype = zovp_gbdtype = 16;
		zovp_subtype = 30;
		plug(opts(c.word));
		// All ones make a cleared bit visible. The expected results below lose bits 22 and 23 in
		// 0x1648, bits 2 to 5 in 0x28 and bit 24 in 0x14.
		fpga->set_reg(0x1648, 0xFFFFFFFF);
		fpga->set_reg(0x28, 0xFFFFFFFF);
		fpga->set_reg(0x14, 0xFFFFFFFF);
		ASSERT_EQ(load(), 0);
		EXPECT_EQ(zovp_bdtype, c.bdtype);
		EXPECT_EQ(zovp_gbdtype, c.gbdtype);
		EXPECT_EQ(zovp_subtype, c.subtype);

		/* the window is published in both places */
		u8 *iomem = *var<u8 *>("cpld_iomem");
		ASSERT_NE(iomem, nullptr);
		EXPECT_EQ((void *)zovp_cpldp, (void *)iomem);
		EXPECT_EQ(sim::mmio_cookie_phys(iomem), kBar0);

		// Collect the offsets in write order. The vector comparisons below therefore check the
		// sequence and the absence of extra writes, not just the final values.
		std::vector<uint32_t> offs;
		for (auto &w : fpga->writes())
			offs.push_back(w.off);
		/* the module's control-register-0 set-up follows on a route processor */
		if (c.gbdtype == 16) {
			ASSERT_FALSE(offs.empty());
			// The 0x58 write must come last. It is popped so that the remaining list can be
			// compared with probe's own writes.
			EXPECT_EQ(offs.back(), 0x58u);
			offs.pop_back();
		}
		if (c.masks_cleared) {
			EXPECT_EQ(offs, (std::vector<uint32_t>{ 0x1648, 0x28, 0x14, 0x701C }));
			EXPECT_EQ(fpga->reg(0x1648), 0xFF3FFFFFu);
			EXPECT_EQ(fpga->reg(0x28), 0xFFFFFFC3u);
			EXPECT_EQ(fpga->reg(0x14), 0xFEFFFFFFu);
		} else {
			EXPECT_EQ(offs, (std::vector<uint32_t>{ 0x701C }));
			EXPECT_EQ(fpga->reg(0x1648), 0xFFFFFFFFu);
		}
		EXPECT_EQ(fpga->reg(0x701C), 1u);
		// Unload while the device model still exists, so that the driver's remove path has a
		// device to work on.
		unload();
		fpga.reset();
	}
}

TEST_F(FpgaTest, ProbeEnablesMastersAndTakesMsi)
{
	start(0x0100001E, "kqx_drv_log_level=2");
	EXPECT_TRUE(sim::log_contains("fpga_pcie_probe: fpga mmio_start=80000000 fpga mmio_len=80000"));
	EXPECT_TRUE(sim::log_contains("fpga_pcie_probe: CP Board type - 100001E"));
	// The log prints these in hex without a prefix: 1E is subtype 30 and 10 is board type 16.
	EXPECT_TRUE(sim::log_contains("fpga_pcie_probe: cpld_qvp_driver: zovp_subtype = 1E"));
	EXPECT_TRUE(sim::log_contains("fpga_pcie_probe: cpld_qvp_driver: zovp_bdtype  = 10"));
	EXPECT_TRUE(sim::log_contains("FPGA_IOMEM: iomem kmalloc success, size=81920 (fpga_iomem_alloc)"));
	sim::PciState st = sim::pci_state(fpga->pdev());
	EXPECT_EQ(st.probe_result, 0);
	ASSERT_NE(st.driver, nullptr);
	EXPECT_STREQ(st.driver->name, "cpldpcie");
	EXPECT_EQ(st.enable_count, 1);
	EXPECT_TRUE(st.master);
	EXPECT_TRUE(st.msi_enabled);
	// Probe ends with no PCI region claimed, so a region request left behind would fail here.
	EXPECT_EQ(st.regions_requested, 0);
	EXPECT_EQ(fdev()->mmio_start, kBar0);
	EXPECT_EQ(fdev()->mmio_len, 0x80000u);
	EXPECT_EQ(*var<u16>("dying_gasp_irq"), gasp_virq);
	sim::IrqInfo msi = sim::irq_info(fpga->pdev()->irq);
	EXPECT_TRUE(msi.requested);
	EXPECT_EQ(msi.name, "fpga_msi");
	EXPECT_TRUE(msi.flags & IRQF_SHARED);
	sim::IrqInfo gasp = sim::irq_info(gasp_virq);
	EXPECT_TRUE(gasp.requested);
	EXPECT_EQ(gasp.name, "fpga_msi");
	// Masking with both flags and comparing with one proves two things at once: the dying-gasp
	// line is not threaded, and unlike the MSI it is not shared.
	EXPECT_EQ(gasp.flags & (IRQF_NO_THREAD | IRQF_SHARED), (unsigned long)IRQF_NO_THREAD);
	EXPECT_TRUE(sim::exists("/dev/cpldpcie"));
	EXPECT_TRUE(sim::exists("/dev/tulvane"));
}

/* ---- interrupt handler ---- */

TEST_F(FpgaTest, ChassisCausesComeFirstThenLocalOnTheNextMsi)
{
	start();
	// Open both mask registers, since a bit set there keeps its cause from raising an MSI, and
	// start-up may have left some set.
	fpga->set_reg(0x1648, 0);
	fpga->set_reg(0x28, 0);
	fpga->clear_writes();
	// Store the local cause without delivering it, so that both kinds are pending when the chassis
	// cause is raised.
	fpga->set_reg(0x24, 0x00000001);
	/* both pending: the first MSI takes the chassis cause and masks it; the
	 * local cause remains, so the MSI comes again */
	EXPECT_EQ(fpga->raise_chassis(0x00000404), 2);
	// The first number of each pair is the event type, 2 for chassis and 1 for local, and the
	// second is the cause bits. The first MSI gives { 2, 0x404 } and the second { 1, 0x1 }.
	EXPECT_EQ(queue(), (std::vector<std::pair<u32, u32>>{ { 2, 0x404 }, { 1, 0x1 } }));
	EXPECT_EQ(fpga->reg(0x1648), 0x404u);
	EXPECT_EQ(fpga->reg(0x28), 0x1u);
	EXPECT_FALSE(fpga->cause_pending());
	drain();
}

/* The handler's mask updates are read-modify-writes under cpld_lock: while
 * another CPU holds the lock (without disabling interrupts), they wait. */
TEST_F(FpgaTest, HandlerMaskUpdatesWaitForCpldLock)
{
	struct Case {
		const char *what;
		bool chassis;
		uint32_t mask_reg;
	};
	const Case cases[] = {
		{ "chassis cause", true, 0x1648 },
		{ "local cause", false, 0x28 },
	};
	start();
	spinlock_t *lock = var<spinlock_t>("cpld_lock");
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		fpga->set_reg(0x1648, 0);
		fpga->set_reg(0x28, 0);
		fpga->clear_writes();
		std::atomic<int> held{ 0 }, raising{ 0 };
		// A plain variable is enough: the holder writes it, and this thread reads it after joining
		// the holder.
		uint64_t released = 0;
		sim::ProcessThread holder(sim::process_create("holder"), [&] {
			spin_lock(lock);
			held = 1;
			// Keep the lock until the raiser is about to fire, so that the interrupt overlaps the
			// locked period.
			while (!raising.load()) {
			}
			/* give the handler every chance to write past the lock; a
			 * handler that waits never writes here */
			for (int i = 0; i < 20000 && fpga->writes_at(c.mask_reg).empty(); i++)
				sched_yield();
			// Take the sequence number before unlocking. A correct handler can write the moment
			// the lock is free, and its number must still be the larger.
			released = sim::next_event_seq();
			spin_unlock(lock);
		});
		// Create the raiser after the lock is known to be held, otherwise the handler could finish
		// before there is anything to wait for.
		while (!held.load()) {
		}
		sim::ProcessThread irq(sim::process_create("raiser"), [&] {
			raising = 1;
			if (c.chassis)
				fpga->raise_chassis(0x4);
			else
				fpga->raise_local(0x1);
		});
		irq.join();
		holder.join();
		auto w = fpga->writes_at(c.mask_reg);
		// Exactly one mask write is expected, so w[0] below is the handler's and its sequence
		// number can be compared with the release.
		ASSERT_EQ(w.size(), 1u);
		EXPECT_GT(w[0].seq, released) << "the mask was written while the lock was held";
		EXPECT_EQ(fpga->reg(c.mask_reg), c.chassis ? 0x4u : 0x1u);
		drain();
	}
}

TEST_F(FpgaTest, MaskedCauseRaisesNoMsi)
{
	start();
	// With every local mask bit set, cause 0x2 is blocked at the device, so zero MSIs are
	// delivered and the handler has nothing to queue.
	fpga->set_reg(0x28, 0xFFFFFFFF);
	EXPECT_EQ(fpga->raise_local(0x2), 0);
	EXPECT_TRUE(queue().empty());
}

TEST_F(FpgaTest, NoCauseSetsOnlyTheCpldpcieFlag)
{
	start();
	auto isr = fn<IrqFn>("fpga_msi_interrupt");
	// With no cause pending the handler answers IRQ_NONE, yet it still sets the flag that
	// /dev/cpldpcie pollers wait for.
	EXPECT_EQ(isr((int)fpga->pdev()->irq, fdev()), IRQ_NONE);
	EXPECT_EQ(fdev()->flag, 1u);
	EXPECT_TRUE(queue().empty());

	int fd = sim::sys_open("/dev/cpldpcie", O_RDWR);
	ASSERT_GE(fd, 0);
	// The first poll reports the flag and consumes it, so the second one, with no new interrupt,
	// returns 0.
	EXPECT_EQ(sim::poll_fd(fd, POLLIN | POLLRDNORM, 0), POLLIN | POLLRDNORM);
	EXPECT_EQ(sim::poll_fd(fd, POLLIN | POLLRDNORM, 0), 0);
	/* through the real MSI too, also while a masked cause waits for its
	 * clear */
	fpga->set_reg(0x28, 0x4);
	// Cause 0x4 is pending but mask bit 0x4 is set. The handler must count this as no cause: it
	// sets the poll flag and queues no event.
	fpga->set_reg(0x24, 0x4);
	EXPECT_EQ(fpga->raise_fpga_msi(), 1);
	EXPECT_EQ(sim::poll_fd(fd, POLLIN | POLLRDNORM, 0), POLLIN | POLLRDNORM);
	EXPECT_TRUE(queue().empty());
	sim::sys_close(fd);
}

// One local cause and its expected effects: the mask register, the acknowledge write, the queued
// events and the virtual card's event flag. The loop gives each row its own load.
struct LocalCase {
	const char *what;
	u32 subtype;
	uint32_t cause;
	uint32_t mask_before;
	// Normally mask_before with the cause bits added, for example 0 becomes 0x40. For bit 20 it
	// equals mask_before, because that cause is acknowledged and need not stay masked.
	uint32_t mask_after;
	bool ack;                  /* 0x100000 written to 0x24 */
	std::vector<std::pair<u32, u32>> events;
	bool virtual_cc_event;
};

TEST_F(FpgaTest, LocalCauseTable)
{
	// Bits 12 and 15 are the virtual FRU causes here. On subtype 30 bit 12 also queues a normal
	// event, while on subtype 26 bit 15 reaches just the virtual card context.
	const LocalCase cases[] = {
		{ "plain cause", 30, 0x00000040, 0x0, 0x40, false, { { 1, 0x40 } }, false },
		{ "bit 20 acknowledged, mask restored", 30, 0x00100000, 0x00000008, 0x00000008, true,
		  { { 1, 0x00100000 } }, false },
		{ "virtual FRU on subtype 30", 30, 0x00001000, 0x0, 0x1000, false,
		  { { 1, 0x1000 } }, true },
		{ "virtual FRU bit 15 on subtype 26", 26, 0x00008000, 0x0, 0x8000, false, {}, true },
	};
	for (const LocalCase &c : cases) {
		SCOPED_TRACE(c.what);
		// Build the identity word from the subtype: 30 is 0x1E, giving 0x01000000 | 0x10 | 0xE, or
		// 0x0100001E. The fixed 0x10 makes this right only for subtypes 16 to 31.
		start(((c.subtype & 0xFF0) << 20) | 0x10 | (c.subtype & 0xF));
		ASSERT_EQ(zovp_subtype, c.subtype);
		// The context lives on this loop's stack and the driver holds a bare pointer to it, so the
		// pointer must be set back to null before the iteration ends.
		struct cpld_context vcc {};
		*var<struct cpld_context *>("cpld_virtual_cc_ctx") = &vcc;
		fpga->set_reg(0x28, c.mask_before);
		fpga->clear_writes();
		EXPECT_EQ(fpga->raise_local(c.cause), 1);
		EXPECT_EQ(queue(), c.events);
		EXPECT_EQ(fpga->reg(0x28), c.mask_after);
		EXPECT_EQ(fpga->writes_at(0x24).size(), c.ack ? 1u : 0u);
		// An acknowledged cause reads back as 0. Other causes stay pending and are held off by
		// their mask bit alone.
		EXPECT_EQ(fpga->reg(0x24), c.ack ? 0u : c.cause);
		EXPECT_EQ(vcc.event, c.virtual_cc_event ? 1u : 0u);
		*var<struct cpld_context *>("cpld_virtual_cc_ctx") = nullptr;
		drain();
		unload();
		fpga.reset();
	}
}

/* Counts wake-ups of a wait queue. */
struct WakeCounter {
	// Embedded in the counter, so that the callback can get from the queue entry back to its owner
	// with container_of.
	wait_queue_t wq;
	int wakes = 0;
	static int fn(wait_queue_t *w, unsigned mode, int flags, void *key)
	{
		(void)mode;
		(void)flags;
		(void)key;
		container_of(w, WakeCounter, wq)->wakes++;
		// Zero means no exclusive waiter was woken, so the wake-up goes on to the other entries in
		// the queue.
		return 0;
	}
	explicit WakeCounter(wait_queue_head_t *q) : head(q)
	{
		init_waitqueue_func_entry(&wq, fn);
		add_wait_queue(q, &wq);
	}
	// The entry is part of this object, so it must leave the queue before the object's storage
	// goes, or a later wake-up would follow a dangling pointer.
	~WakeCounter() { remove_wait_queue(head, &wq); }
	wait_queue_head_t *head;
};

TEST_F(FpgaTest, VirtualFruEventOnSubtype30WakesCpldPollers)
{
	start();
	fpga->set_reg(0x28, 0);
	WakeCounter cpld(var<wait_queue_head_t>("cpld_user_sleep_q"));
	WakeCounter vcc(var<wait_queue_head_t>("cpld_virtual_cc_user_sleep_q"));
	// 0x9000 is bits 12 and 15 together. Both arrive in one MSI and give one queued event and one
	// wake-up per queue, not one for each bit.
	EXPECT_EQ(fpga->raise_local(0x9000), 1);
	EXPECT_EQ(cpld.wakes, 1);
	EXPECT_EQ(vcc.wakes, 1);
	EXPECT_EQ(queue().size(), 1u);
	drain();
}

TEST_F(FpgaTest, DyingGaspQueuesALocalEvent)
{
	start();
	WakeCounter cpld(var<wait_queue_head_t>("cpld_user_sleep_q"));
	EXPECT_EQ(fpga->dying_gasp(), IRQ_HANDLED);
	EXPECT_EQ(*gasp_flag(), 1);
	// The event is a local one with cause 0, since the dying gasp comes on its own line and not
	// through the cause register.
	EXPECT_EQ(queue(), (std::vector<std::pair<u32, u32>>{ { 1, 0 } }));
	EXPECT_EQ(cpld.wakes, 1);
	drain();
}

TEST_F(FpgaTest, ForeignOrMissingDeviceIsNotOurs)
{
	start();
	auto isr = fn<IrqFn>("fpga_msi_interrupt");
	// Leave a real, unmasked cause pending. An unchanged mask and an empty queue at the end then
	// prove that the handler returned before touching the device's causes.
	fpga->set_reg(0x28, 0);
	fpga->set_reg(0x24, 0x1);
	EXPECT_EQ(isr(999, fdev()), IRQ_NONE);
	EXPECT_TRUE(sim::log_contains("FPGA_PCIE: unexpected fpga irq 999"));
	EXPECT_EQ(isr((int)fpga->pdev()->irq, nullptr), IRQ_NONE);
	EXPECT_TRUE(sim::log_contains("null device"));
	// A zeroed device has a null pdev, which the handler must check before it compares interrupt
	// numbers.
	struct fpga_pci_dev_t blank {};
	EXPECT_EQ(isr((int)fpga->pdev()->irq, &blank), IRQ_NONE);
	EXPECT_TRUE(sim::log_contains("fpga pdev irq"));
	EXPECT_TRUE(queue().empty());
	EXPECT_EQ(fpga->reg(0x28), 0u);
}

TEST_F(FpgaTest, DroppedEventKeepsTheMask)
{
	start();
	fpga->set_reg(0x28, 0);
	{
		sim::FailAllocScope f;
		sim::fail_alloc_cache("cpld");
		/* empty the reserve first */
		auto enq = fn<EnqueueFn>("cpld_core_interrupt_enqueue");
		// While the cache allocation fails, each enqueue uses up a reserve entry. After
		// CPLD_INTERRUPT_RESERVE of them the next event has nowhere to go.
		for (int i = 0; i < CPLD_INTERRUPT_RESERVE; i++)
			enq(CPLD_EVENT_CARD, 0, 0);
		EXPECT_EQ(fpga->raise_local(0x2), 1);
	}
	EXPECT_EQ(queue().size(), (size_t)CPLD_INTERRUPT_RESERVE);
	// The cause is still pending although its event was dropped. Without the mask bit it would
	// raise the MSI again and again.
	EXPECT_EQ(fpga->reg(0x28), 0x2u);
	drain();
}

/* ---- /dev/cpldpcie ---- */

TEST_F(FpgaTest, CpldpcieMmapAndIoctl)
{
	start();
	int fd = sim::sys_open("/dev/cpldpcie", O_RDWR);
	ASSERT_GE(fd, 0);
	// One byte more than the 0x80000 window is refused, which pins the limit exactly.
	EXPECT_EQ(sim::sys_mmap(0, 0x80001, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), -ENODEV);
	EXPECT_TRUE(sim::log_contains("expected 0x00080000")) << sim::dmesg();
	long a = sim::sys_mmap(0, 100, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	ASSERT_GT(a, 0);
	sim::UserPte pte = sim::user_pte((uint32_t)a);
	EXPECT_TRUE(pte.present);
	EXPECT_FALSE(pte.ram);
	EXPECT_EQ(pte.phys, kBar0);
	vm_area_struct *vma = sim::user_find_vma((uint32_t)a);
	ASSERT_NE(vma, nullptr);
	// The 100 bytes asked for are rounded up to one page.
	EXPECT_EQ(vma->vm_end - vma->vm_start, 4096u);
	EXPECT_EQ(vma->vm_flags & (VM_IO | VM_DONTEXPAND | VM_DONTDUMP),
		  VM_IO | VM_DONTEXPAND | VM_DONTDUMP);
	/* the process reads the CPLD through its mapping */
	fpga->set_reg(0x80, 0x0100001E);
	uint32_t v = 0;
	ASSERT_TRUE(sim::user_read32((uint32_t)a + 0x80, &v));
	// Registers are big-endian in the mapped window, so the raw word is converted before it is
	// compared.
	EXPECT_EQ(be32toh(v), 0x0100001Eu);
	/* a full-window map starts at BAR 0 whatever the file offset */
	long b = sim::sys_mmap(0, 0x80000, PROT_READ, MAP_SHARED, fd, 0x4000);
	ASSERT_GT(b, 0);
	EXPECT_EQ(sim::user_pte((uint32_t)b).phys, kBar0);

	sim::log_clear();
	EXPECT_EQ(sim::sys_ioctl(fd, 0x1234, 0), 0);
	EXPECT_TRUE(sim::log_contains("FPGA_PCIE(fpga0): ioctl completed")) << sim::dmesg();
	sim::sys_close(fd);
	sim::user_unmap((uint32_t)a, 4096);
	sim::user_unmap((uint32_t)b, 0x80000);
}

/* ---- /dev/tulvane ---- */

std::vector<uint32_t> be_words(const std::vector<uint8_t> &b)
{
	// Decodes big-endian words whatever the host's byte order. One to three bytes left over at the
	// end are ignored. The cast before the shift by 24 keeps a high byte out of the sign bit of an
	// int.
	std::vector<uint32_t> w;
	for (size_t i = 0; i + 4 <= b.size(); i += 4)
		w.push_back((uint32_t)b[i] << 24 | b[i + 1] << 16 | b[i + 2] << 8 | b[i + 3]);
	return w;
}

TEST_F(FpgaTest, TulvaneReadGivesTheHandoffRecordBeforeAnyMmap)
{
	start();
	int fd = sim::sys_open("/dev/tulvane", O_RDONLY);
	ASSERT_GE(fd, 0);
	uint8_t *blk = *var<u8 *>("fpga_iomemblk");
	ASSERT_NE(blk, nullptr);
	EXPECT_EQ((uintptr_t)blk % 4096, 0u);
	uint32_t bus = (uint32_t)virt_to_bus(blk);
	ASSERT_NE(bus, 0u);

	uint32_t ubuf = sim::user_map(4096);
	// Reading twice shows that the file position does not matter: the second read gives the whole
	// record again, not end of file.
	for (int i = 0; i < 2; i++) {
		ASSERT_EQ(sim::sys_read(fd, ubuf, 16), 16);
		struct tulvane_handoff h;
		ASSERT_TRUE(sim::user_read(ubuf, &h, sizeof(h)));
		EXPECT_EQ(h.head, 0xAAAAAAAAu);
		EXPECT_EQ(h.zero, 0u);
		EXPECT_EQ(h.bus_addr, bus);
		EXPECT_EQ(h.tail, 0x88888888u);
	}
	// A read shorter than the 16-byte record is allowed and returns the length asked for.
	EXPECT_EQ(sim::sys_read(fd, ubuf, 6), 6);
	// The buffer starts 4 bytes below the end of user space, so a 16-byte copy runs past it and
	// must fail.
	EXPECT_EQ(sim::sys_read(fd, sim::USER_TOP - 4, 16), -EFAULT);
	sim::sys_close(fd);
}

TEST_F(FpgaTest, TulvaneMmapWritesTheMarkers)
{
	start();
	int fd = sim::sys_open("/dev/tulvane", O_RDWR);
	ASSERT_GE(fd, 0);
	uint8_t *blk = *var<u8 *>("fpga_iomemblk");
	uint32_t bus = (uint32_t)virt_to_bus(blk);
	// The block is 81920 bytes, or 20 pages, and one byte more is refused.
	EXPECT_EQ(sim::sys_mmap(0, 81921, PROT_READ, MAP_SHARED, fd, 0), -ENODEV);
	long a = sim::sys_mmap(0, 81920, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	ASSERT_GT(a, 0);
	// First and last words of the markers at offsets 0, 4096 and 8192. Between them stand a zero
	// and the block's bus address, which is the same in all three.
	const uint32_t m[3][2] = { { 0xAAAAAAAA, 0x88888888 }, { 0x11111111, 0x22222222 },
				   { 0x33333333, 0x44444444 } };
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(be_words(sim::user_bytes((uint32_t)a + 4096 * i, 16)),
			  (std::vector<uint32_t>{ m[i][0], 0, bus, m[i][1] }))
			<< "marker " << i;
	// Offset 8192 is the third page. It must be RAM at the matching place in the block, which
	// shows that the mapping runs on contiguously.
	sim::UserPte pte = sim::user_pte((uint32_t)a + 8192);
	EXPECT_TRUE(pte.ram);
	EXPECT_EQ(pte.phys, (uint64_t)virt_to_phys(blk + 8192));
	sim::sys_close(fd);
	sim::user_unmap((uint32_t)a, 81920);
}

TEST_F(FpgaTest, TulvaneBlockMadeByTheFirstMmapIsTheWholeBlock)
{
	/* the block cannot be had at load: the first mmap makes it, whole,
	 * even for one page */
	plug(opts());
	{
		// The failure covers the load alone. Load must succeed without the block, and the later
		// mmap must be able to allocate it.
		sim::FailAllocScope f;
		sim::fail_alloc_size(81920 + 4096, sim::ALLOC_KMALLOC);
		ASSERT_EQ(load(), 0);
	}
	EXPECT_EQ(*var<u8 *>("fpga_iomemblk"), nullptr);
	int fd = sim::sys_open("/dev/tulvane", O_RDWR);
	ASSERT_GE(fd, 0);
	uint32_t ubuf = sim::user_map(4096);
	ASSERT_EQ(sim::sys_read(fd, ubuf, 16), 16);
	EXPECT_EQ(be_words(sim::user_bytes(ubuf, 16))[2], 0u) << "no block: bus address 0";

	long a = sim::sys_mmap(0, 4096, PROT_READ, MAP_SHARED, fd, 0);
	ASSERT_GT(a, 0);
	uint8_t *blk = *var<u8 *>("fpga_iomemblk");
	ASSERT_NE(blk, nullptr);
	/* the marker at 8192 lies inside the block (ASan guards the rest) */
	EXPECT_EQ(be32toh(*(uint32_t *)(blk + 8192)), 0x33333333u);
	sim::sys_close(fd);
	sim::user_unmap((uint32_t)a, 4096);
}

/* Live hand-off blocks (the allocation with its 4 KiB to spare). */
size_t live_blocks(const sim::MemSnapshot &since)
{
	// Counts by exact size, 86016 bytes, among allocations made since the snapshot and not yet
	// freed. A change to the block's size or padding must be made here too.
	size_t n = 0;
	for (const sim::Allocation &a : sim::mem_leaks_since(since))
		n += a.size == 81920 + 4096;
	return n;
}

TEST_F(FpgaTest, TulvaneBlockOutlivesTheDeviceWhileMapped)
{
	sim::MemSnapshot before = sim::mem_snapshot();
	start();
	int fd = sim::sys_open("/dev/tulvane", O_RDWR);
	ASSERT_GE(fd, 0);
	long a = sim::sys_mmap(0, 3 * 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
	ASSERT_GT(a, 0);
	// Keep the bus address now, since the driver's block pointer is null after the unplug and the
	// markers still have to be checked against it.
	uint32_t bus = be_words(sim::user_bytes((uint32_t)a, 16))[2];
	// With the file closed, the mapping is the one remaining user besides the device itself.
	sim::sys_close(fd);
	ASSERT_EQ(live_blocks(before), 1u);

	fpga->unplug();
	EXPECT_FALSE(sim::exists("/dev/tulvane"));
	EXPECT_EQ(*var<u8 *>("fpga_iomemblk"), nullptr);
	/* the mapping still holds the block and its markers */
	EXPECT_EQ(live_blocks(before), 1u);
	EXPECT_EQ(be_words(sim::user_bytes((uint32_t)a + 8192, 16)),
		  (std::vector<uint32_t>{ 0x33333333, 0, bus, 0x44444444 }));
	EXPECT_EQ(sim::mem_faults().double_free, 0);

	/* the last unmap lets it go */
	sim::user_unmap((uint32_t)a, 3 * 4096);
	EXPECT_EQ(live_blocks(before), 0u);
	unload();
	EXPECT_EQ(sim::mem_describe(sim::mem_leaks_since(before)), "");
}

TEST_F(FpgaTest, RacingFirstMmapsAfterAReprobeShareOneBlock)
{
	sim::MemSnapshot before = sim::mem_snapshot();
	start();
	// Two processes, so that each thread maps into its own address space. They are reused in every
	// round and ended after the loop.
	struct task_struct *procs[2] = { sim::process_create("handoff0"),
					 sim::process_create("handoff1") };
	uint64_t first_phys = 0;
	/* the window between the test for a block and its store is short:
	 * several rounds, each thread released at the same moment */
	for (int round = 0; round < 20; round++) {
		SCOPED_TRACE(round);
		// Unplugging drops the device's block and probing again does not make one, so both threads
		// find none and compete to create it.
		fpga->unplug();
		ASSERT_EQ(fpga->plug(), 0);
		ASSERT_EQ(*var<u8 *>("fpga_iomemblk"), nullptr) << "a probe makes no block";
		std::atomic<int> ready{ 0 };
		long addr[2] = { 0, 0 };
		uint64_t phys[2] = { 0, 0 };
		int fds[2] = { -1, -1 };
		{
			std::vector<std::unique_ptr<sim::ProcessThread>> threads;
			for (int i = 0; i < 2; i++)
				threads.emplace_back(new sim::ProcessThread(procs[i], [&, i] {
					fds[i] = sim::sys_open("/dev/tulvane", O_RDWR);
					ready++;
					// A small barrier: neither thread maps until both have opened the node, which
					// brings the two mmap calls as close together as possible.
					while (ready.load() < 2) {
					}
					addr[i] = sim::sys_mmap(0, 4096, PROT_READ, MAP_SHARED, fds[i], 0);
					if (addr[i] > 0)
						phys[i] = sim::user_pte((uint32_t)addr[i]).phys;
				}));
			for (auto &t : threads)
				t->join();
		}
		ASSERT_GT(addr[0], 0);
		ASSERT_GT(addr[1], 0);
		EXPECT_EQ(phys[0], phys[1]);
		// The same physical page shows that both got one block. The count also catches a loser's
		// block that was allocated and never freed.
		EXPECT_EQ(live_blocks(before), 1u);
		// Two zero addresses would compare equal as well, so the first round's value is kept and
		// checked to be nonzero after the loop.
		if (round == 0)
			first_phys = phys[0];
		for (int i = 0; i < 2; i++) {
			// Each mapping and descriptor belongs to the process that made it, so the clean-up has
			// to run as that process.
			sim::ActAs as(procs[i]);
			sim::sys_close(fds[i]);
			sim::user_unmap((uint32_t)addr[i], 4096);
		}
		EXPECT_EQ(live_blocks(before), 1u) << "the device still holds its block";
	}
	EXPECT_NE(first_phys, 0u);
	for (struct task_struct *p : procs) {
		sim::process_end(p);
		sim::process_release(p);
	}
	unload();
	EXPECT_EQ(live_blocks(before), 0u);
}

/* ---- sysfs files of the PCI device ---- */

TEST_F(FpgaTest, SysfsFiles)
{
	start();
	std::string dir = sim::pci_sysfs_dir(fpga->pdev());
	// These files use little-endian access, unlike the big-endian registers elsewhere, hence the
	// separate helpers.
	fpga->set_word_le(0x0, 0x00C0FFEE);
	EXPECT_EQ(sim::cat(dir + "/reg_version"), "fpga version: 00C0FFEE\n");
	// The text is parsed as hex and the newline is accepted: all 5 bytes count as written. Text
	// that is not hex gives -EINVAL and leaves the register as it was.
	EXPECT_EQ(sim::write_file(dir + "/reg_scratch", "5a5a\n"), 5);
	EXPECT_EQ(fpga->word_le(0x4), 0x5A5Au);
	EXPECT_EQ(sim::cat(dir + "/reg_scratch"), "scratch: 00005A5A\n");
	EXPECT_EQ(sim::write_file(dir + "/reg_scratch", "off"), -EINVAL);
	EXPECT_EQ(fpga->word_le(0x4), 0x5A5Au);

	struct { const char *name; unsigned mode; } modes[] = {
		{ "reg_version", 0444 }, { "reg_scratch", 0644 }, { "reg_test_msi", 0400 } };
	for (auto &m : modes) {
		sim::Stat st;
		ASSERT_EQ(sim::stat(dir + "/" + m.name, &st), 0) << m.name;
		EXPECT_EQ(st.mode, m.mode) << m.name;
	}

	fpga->set_reg(0x28, 0);
	fpga->set_reg(0x24, 0x2);
	// Reading this file has a side effect: it runs the interrupt handling, so the pending cause
	// 0x2 is queued as a real MSI would queue it.
	EXPECT_EQ(sim::cat(dir + "/reg_test_msi"), "test msi interrupt\n");
	EXPECT_EQ(queue(), (std::vector<std::pair<u32, u32>>{ { 1, 0x2 } }));
	drain();
}

/* ---- probe failures unwind ---- */

struct ProbeFailure {
	const char *what;
	// Sets up the failure right before the load. It takes the test object because the dying-gasp
	// row needs the fixture's interrupt number.
	std::function<void(FpgaTest *)> arm;
	int expect;
	const char *message;
};

TEST_F(FpgaTest, ProbeUnwindsAtEachFailingStep)
{
	// Rows follow the order of probe's steps. The ioremap rows count calls, so a mapping added
	// earlier in probe would shift which step they hit.
	const ProbeFailure cases[] = {
		{ "enable", [](FpgaTest *) { sim::pci_fail_next_enable(-EIO); }, -EIO,
		  "pci_enable_device failed -5" },
		{ "fpga register mapping", [](FpgaTest *) { sim::fail_alloc_nth(1, sim::ALLOC_IOREMAP); },
		  -EFAULT, "ioremap error" },
		{ "window mapping", [](FpgaTest *) { sim::fail_alloc_nth(2, sim::ALLOC_IOREMAP); },
		  -EFAULT, "ioremap error" },
		{ "cpldpcie node", [](FpgaTest *) { sim::vfs_fail("cdev_add", -EBUSY); }, -EBUSY,
		  "fpga_create_devicefs(pci) failed: -16" },
		{ "tulvane node", [](FpgaTest *) { sim::vfs_fail("class_create", -ENOMEM, 1); },
		  -EFAULT, "fpga_create_devicefs(iomem) failed: -14" },
		{ "msi", [](FpgaTest *) { sim::pci_fail_next_msi(-ENOSPC); }, -ENOSPC,
		  "failed to enable MSI" },
		{ "dying-gasp line", [](FpgaTest *t) { irq_dispose_mapping(t->gasp_virq); }, -EFAULT,
		  "failed to request irq 0" },
	};
	for (const ProbeFailure &c : cases) {
		SCOPED_TRACE(c.what);
		// This word would change the board type to 32, so the value 16 found after the failure
		// proves that probe never got as far as the identity.
		plug(opts(0x0200002A));
		// Taken after plugging, so the device model's own allocations do not show up as leaks.
		sim::MemSnapshot before = sim::mem_snapshot();
		size_t maps_before = sim::mmio_mappings().size();
		sim::log_clear();
		{
			sim::FailAllocScope f;
			c.arm(this);
			// Load succeeds even though probe fails: the driver is registered and simply stays
			// unbound from the device.
			ASSERT_EQ(load(), 0);
		}
		sim::vfs_fail_clear();
		// The last row disposed of the dying-gasp mapping. Set it up again so that the next start
		// can request the line.
		map_dying_gasp();
		sim::PciState st = sim::pci_state(fpga->pdev());
		EXPECT_EQ(st.probe_result, c.expect);
		EXPECT_EQ(st.driver, nullptr);
		EXPECT_EQ(st.enable_count, 0);
		EXPECT_FALSE(st.msi_enabled);
		EXPECT_TRUE(sim::log_contains(c.message)) << sim::dmesg();
		EXPECT_FALSE(sim::exists("/dev/cpldpcie"));
		EXPECT_FALSE(sim::exists("/dev/tulvane"));
		EXPECT_EQ(*var<u8 *>("cpld_iomem"), nullptr);
		/* a failure after the enable gives the hand-off block back too */
		EXPECT_EQ(*var<u8 *>("fpga_iomemblk") == nullptr, c.expect != -EIO);
		/* identity untouched: the failure came before the identity step */
		EXPECT_EQ(zovp_gbdtype, 16u);
		EXPECT_EQ(sim::mmio_mappings().size(), maps_before);
		unload();
		EXPECT_EQ(sim::mem_describe(sim::mem_leaks_since(before)), "");
		fpga.reset();
	}
	/* nothing of the failed probes is left to stand in the way */
	start();
	EXPECT_EQ(sim::pci_state(fpga->pdev()).probe_result, 0);
	EXPECT_TRUE(sim::exists("/dev/cpldpcie"));
	EXPECT_TRUE(sim::exists("/dev/tulvane"));
}

TEST_F(FpgaTest, FailedPublishedMappingLeavesThePreviousWindow)
{
	// Remember the window published so far, since a failed mapping must leave this pointer alone
	// and not set it to null.
	void *before = (void *)zovp_cpldp;
	plug(opts(0x0200002A));
	{
		sim::FailAllocScope f;
		// The third ioremap is the published window. The first two, covered by the unwinding test,
		// make probe fail, but this one is tolerated and probe still returns 0.
		sim::fail_alloc_nth(3, sim::ALLOC_IOREMAP);
		ASSERT_EQ(load(), 0);
	}
	EXPECT_EQ(sim::pci_state(fpga->pdev()).probe_result, 0);
	EXPECT_EQ(*var<u8 *>("cpld_iomem"), nullptr);
	EXPECT_EQ((void *)zovp_cpldp, before);
	/* no identity, no start-up writes */
	EXPECT_EQ(zovp_gbdtype, 16u);
	EXPECT_TRUE(fpga->writes_at(0x701C).empty());
}

/* ---- teardown ---- */

std::vector<const void *> mappings_at(uint64_t phys)
{
	// Lists the cookies of live mappings that start exactly at phys, in the simulator's order. The
	// caller compares whole vectors, so that order matters.
	std::vector<const void *> out;
	for (auto &m : sim::mmio_mappings())
		if (m.phys == phys)
			out.push_back(m.cookie);
	return out;
}

TEST_F(FpgaTest, UnloadReleasesAllButThePublishedWindow)
{
	plug(opts());
	auto maps_before = mappings_at(kBar0);
	sim::MemSnapshot before = sim::mem_snapshot();
	ASSERT_EQ(load(), 0);
	u8 *iomem = *var<u8 *>("cpld_iomem");
	std::string dir = sim::pci_sysfs_dir(fpga->pdev());
	// Save the number now: disabling MSI gives pdev->irq its old value back, and the check after
	// unload would then look at the wrong line.
	unsigned msi_irq = fpga->pdev()->irq;
	unload();
	sim::PciState st = sim::pci_state(fpga->pdev());
	EXPECT_EQ(st.driver, nullptr);
	EXPECT_EQ(st.enable_count, 0);
	EXPECT_FALSE(st.msi_enabled);
	EXPECT_FALSE(sim::exists(dir + "/reg_version"));
	EXPECT_FALSE(sim::exists("/dev/cpldpcie"));
	EXPECT_FALSE(sim::exists("/dev/tulvane"));
	/* only the published window is still mapped, and it still works */
	auto maps_after = mappings_at(kBar0);
	// The expected result is the old list plus the published window at its end. A second mapping
	// left behind by probe would make the vectors differ.
	maps_before.push_back(iomem);
	EXPECT_EQ(maps_after, maps_before);
	EXPECT_EQ((void *)zovp_cpldp, (void *)iomem);
	fpga->set_reg(0x80, 0x12345678);
	EXPECT_EQ(in_be32((u8 __iomem *)zovp_cpldp + 0x80), 0x12345678u);
	/* the interrupts are gone */
	EXPECT_FALSE(sim::irq_info(msi_irq).requested);
	EXPECT_FALSE(sim::irq_info(gasp_virq).requested);
	fpga->set_reg(0x28, 0);
	// The cause is unmasked and pending, but with MSI disabled nothing is delivered.
	EXPECT_EQ(fpga->raise_local(0x1), 0);
	EXPECT_EQ(sim::mem_describe(sim::mem_leaks_since(before)), "");
}

TEST_F(FpgaTest, UnplugRunsRemoveAndReplugProbesAgain)
{
	start();
	fpga->unplug();
	EXPECT_FALSE(sim::exists("/dev/cpldpcie"));
	// Remove clears the device record while the module stays loaded, so the record can still be
	// read here and the next probe fills it in again.
	EXPECT_EQ(fdev()->pdev, nullptr);
	EXPECT_EQ(fdev()->mmio_len, 0u);
	// Remove keeps the published mapping, and its address is saved to compare with the one found
	// after the second probe.
	u8 *iomem = *var<u8 *>("cpld_iomem");
	EXPECT_NE(iomem, nullptr);
	ASSERT_EQ(fpga->plug(), 0);
	EXPECT_TRUE(sim::exists("/dev/cpldpcie"));
	/* the same window keeps its one published mapping */
	EXPECT_EQ(*var<u8 *>("cpld_iomem"), iomem);
}

} // namespace

// kelbe_pci: /dev/kelbemem, its block and its lifetime over probes,
// removes and user mappings; its ioctl table and poll.
#include "event_fixture.h"

#include <sys/mman.h>

#include <linux/fs.h>
#include <linux/mm.h>
#include <asm/pgtable.h>

#include <cerrno>

using namespace kelbe_test;

namespace {

// Follows the event-memory block behind /dev/kelbemem from the first probe to the last user.
// Probes and removes decide whether the node and the block's global pointer exist, while a user
// mapping can keep the block itself alive longer. The tests therefore watch the device count, the
// live allocations and the mapped bytes separately. The later tests use the open file for ioctl,
// poll and read, where binding with ioctl 20 belongs to the file and starting with ioctl 10 to the
// ASIC.
class IomemTest : public EventTest {
protected:
	int enabled() { return *var<int>("g_kelbe_devices_enabled"); }
	/* live event-memory blocks made during the test */
	int blocks_alive()
	{
		int n = 0;
		// Blocks are recognised by their allocation size alone: 69756 is 0x1007C, the mapped
		// contents, plus 4096. If the driver's allocation size changes, this number has to follow
		// or the count drops to 0.
		for (const auto &a : sim::mem_leaks_since(snap))
			n += a.size == 69756;
		return n;
	}
	// Puts the word together byte by byte, so the markers compare as big-endian whatever the byte
	// order of the machine running the test.
	static uint32_t be32_at(const std::vector<uint8_t> &b, size_t off)
	{
		return (uint32_t)b[off] << 24 | (uint32_t)b[off + 1] << 16 | (uint32_t)b[off + 2] << 8 |
		       b[off + 3];
	}
};

TEST_F(IomemTest, NodeAndBlockLiveWhileAnAsicIsProbed)
{
	zovp_subtype = 20; /* two ASICs */
	boot(2);
	EXPECT_TRUE(sim::exists("/dev/kelbemem"));
	EXPECT_EQ(enabled(), 2);
	// The block is shared between the ASICs, so removing one of two only lowers the count.
	asics[1]->unplug();
	EXPECT_TRUE(sim::exists("/dev/kelbemem"));
	EXPECT_EQ(enabled(), 1);
	asics[0]->unplug();
	EXPECT_FALSE(sim::exists("/dev/kelbemem"));
	EXPECT_EQ(enabled(), 0);
	// The global pointer must be cleared with the block; a file that is still open would otherwise
	// reach freed memory.
	EXPECT_EQ(*var<u8 *>("g_kelbe_iomemblk"), nullptr);
	EXPECT_TRUE(sim::log_contains("KELBE_MEM: kelbe_iomem_disable iomem destroyed"));
	/* a new probe makes a new one */
	ASSERT_EQ(asics[0]->plug(), 0);
	EXPECT_TRUE(sim::exists("/dev/kelbemem"));
	EXPECT_EQ(enabled(), 1);
}

TEST_F(IomemTest, MmapGivesTheWholeBlockWithItsMarkers)
{
	boot();
	fd = sim::sys_open("/dev/kelbemem", O_RDWR);
	ASSERT_GE(fd, 0);
	sim::log_clear();
	// Sizes are refused in both directions. 0x10000 is smaller than the 0x1007C bytes of content,
	// and 0x12000 is larger than that content rounded up to whole 4 KiB pages, 0x11000.
	EXPECT_EQ(sim::sys_mmap(0, 0x10000, PROT_READ, MAP_SHARED, fd, 0), -ENODEV);
	EXPECT_TRUE(sim::log_contains("KELBE_MEM: invalid size 0x00010000, expected > 0x0001007c"));
	EXPECT_EQ(sim::sys_mmap(0, 0x12000, PROT_READ, MAP_SHARED, fd, 0), -ENODEV);

	// A non-zero offset is passed on purpose, to show that it does not shift the mapping.
	long a = sim::sys_mmap(0, 0x11000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0x3000);
	ASSERT_GT(a, 0) << sim::dmesg();
	EXPECT_TRUE(sim::log_contains("KELBE_MEM: mmap completed"));
	std::vector<uint8_t> b = sim::user_bytes((uint32_t)a, 0x1007C);
	ASSERT_EQ(b.size(), 0x1007Cu);
	/* the file offset is not used: the block from its start */
	EXPECT_EQ(be32_at(b, 0x10064), 0xAA7777BBu);
	EXPECT_EQ(be32_at(b, 0x10078), 0xEE7777FFu);
	/* one ASIC: its area, its bus address, nothing for the others */
	EXPECT_EQ(b[0], 0x22);
	EXPECT_EQ(b[0x3FFF], 0x22);
	// Each of the four ASIC numbers has 0x4000 bytes, together 0x10000. Only the first area is
	// filled, as one ASIC is plugged.
	EXPECT_EQ(b[0x4000], 0);
	EXPECT_EQ(b[0xFFFF], 0);
	for (size_t i = 0x10000; i < 0x10064; i++)
		EXPECT_EQ(b[i], 0) << i;
	sim::UserPte pte = sim::user_pte((uint32_t)a);
	ASSERT_TRUE(pte.present);
	// The word at 0x10068 holds the physical address of the mapping's first page, which is checked
	// against the page table entry. The next three words belong to the other ASIC numbers and stay
	// 0.
	EXPECT_EQ(be32_at(b, 0x10068), (uint32_t)pte.phys);
	EXPECT_EQ(be32_at(b, 0x1006C), 0u);
	EXPECT_EQ(be32_at(b, 0x10070), 0u);
	EXPECT_EQ(be32_at(b, 0x10074), 0u);
	EXPECT_TRUE(pte.ram);
	EXPECT_TRUE(pte.prot & _PAGE_NO_CACHE);
	EXPECT_TRUE(pte.prot & _PAGE_GUARDED);
	vm_area_struct *v = sim::user_find_vma((uint32_t)a);
	ASSERT_NE(v, nullptr);
	EXPECT_EQ(v->vm_flags & (VM_IO | VM_DONTEXPAND | VM_DONTDUMP),
		  VM_IO | VM_DONTEXPAND | VM_DONTDUMP);
	EXPECT_EQ(sim::user_unmap((uint32_t)a, 0x11000), 0);

	/* a failing remap */
	sim::FailAllocScope scope;
	// The first page-table allocation fails, so the remap cannot finish and mmap must pass on its
	// error.
	sim::fail_alloc_nth(1, sim::ALLOC_PGTABLE);
	EXPECT_EQ(sim::sys_mmap(0, 0x11000, PROT_READ, MAP_SHARED, fd, 0), -EAGAIN);
	EXPECT_TRUE(sim::log_contains("KELBE_MEM: remap_pfn_range error"));
}

TEST_F(IomemTest, AMappingKeepsItsBlockAfterTheLastRemove)
{
	boot();
	fd = sim::sys_open("/dev/kelbemem", O_RDWR);
	ASSERT_GE(fd, 0);
	long a = sim::sys_mmap(0, 0x11000, PROT_READ, MAP_SHARED, fd, 0);
	ASSERT_GT(a, 0);
	/* a forked copy holds it too */
	mm_struct *child = sim_mm_dup(sim::current_mm());
	ASSERT_NE(child, nullptr);
	EXPECT_EQ(blocks_alive(), 1);

	asics[0]->unplug();
	EXPECT_FALSE(sim::exists("/dev/kelbemem"));
	// The node is gone but the block is not: the last remove gives up only the driver's own hold
	// on it.
	EXPECT_EQ(blocks_alive(), 1) << "still mapped: not freed";
	std::vector<uint8_t> b = sim::user_bytes((uint32_t)a, 0x1007C);
	ASSERT_EQ(b.size(), 0x1007Cu);
	EXPECT_EQ(be32_at(b, 0x10064), 0xAA7777BBu);
	/* the open file finds no block any more */
	EXPECT_EQ(sim::sys_mmap(0, 0x11000, PROT_READ, MAP_SHARED, fd, 0), -ENODEV);

	EXPECT_EQ(sim::user_unmap((uint32_t)a, 0x11000), 0);
	EXPECT_EQ(blocks_alive(), 1) << "the copy still maps it";
	// Reads through the copy's address space, since the original mapping no longer exists.
	b = sim::user_bytes((uint32_t)a, 16, child);
	ASSERT_EQ(b.size(), 16u);
	EXPECT_EQ(b[0], 0x22);
	mmput(child);
	EXPECT_EQ(blocks_alive(), 0) << "the last mapping frees it";

	/* a new probe's block is a fresh one, mapped as before */
	ASSERT_EQ(asics[0]->plug(), 0);
	int fd2 = sim::sys_open("/dev/kelbemem", O_RDWR);
	ASSERT_GE(fd2, 0);
	long a2 = sim::sys_mmap(0, 0x11000, PROT_READ, MAP_SHARED, fd2, 0);
	ASSERT_GT(a2, 0);
	// The end marker shows that the new block was set up in full, not just allocated.
	EXPECT_EQ(be32_at(sim::user_bytes((uint32_t)a2, 0x1007C), 0x10078), 0xEE7777FFu);
	sim::user_unmap((uint32_t)a2, 0x11000);
	sim::sys_close(fd2);
}

struct IoctlCase {
	unsigned cmd;
	unsigned long arg;
	long result;
	const char *text;
};

TEST_F(IomemTest, IoctlTable)
{
	boot();
	fd = sim::sys_open("/dev/kelbemem", O_RDWR);
	ASSERT_GE(fd, 0);
	// The rows run in order on one open file and build on each other. Ioctl 50 comes before any
	// binding and gives 0, the second ioctl 10 is busy because the first one started the queues,
	// and 20 binds the file before the MAC commands 30, 40 and 60.
	const IoctlCase cases[] = {
		{ 50, 0, 0, nullptr },     /* not bound yet */
		{ 20, 4, -EINVAL, "KELBE_MEM ioctl(cmd=20, arg=4), invalid asic arg" },
		{ 10, 7, -EINVAL, "KELBE_MEM ioctl(cmd=10, arg=7), invalid asic arg" },
		{ 10, 0, 0, nullptr },
		{ 10, 0, -EBUSY, "KELBE_MEM ioctl(cmd=10, arg=0), fifo failed(-16)" },
		{ 20, 0, 0, nullptr },
		{ 30, 1, 0, "polling only mode Enabled" },
		{ 30, 0, 0, "polling only mode Disabled" },
		{ 40, 77, 0, "KELBEMACLRN: sw read 77" },
		{ 60, 1, 0, "Flush only mode Enabled" },
		{ 99, 5, -EINVAL, "KELBE_MEM ioctl(cmd=99, arg=5), invalid cmd" },
	};
	for (const IoctlCase &c : cases) {
		SCOPED_TRACE(c.cmd);
		sim::log_clear();
		EXPECT_EQ(sim::sys_ioctl(fd, c.cmd, c.arg), c.result);
		if (c.text) {
			EXPECT_TRUE(sim::log_contains(c.text)) << sim::dmesg();
		}
	}
	/* bound now: 50 reads the OAM queue */
	ebbels[0]->post_oam(0, 0x1234);
	// The last MAC command left flush mode on, and the OAM word still arrives: that mode does not
	// touch the OAM queue.
	pump();
	std::vector<uint32_t> got;
	EXPECT_EQ(read_oam(4, &got), 4);
	EXPECT_EQ(got, (std::vector<uint32_t>{ 0x1234 }));
	/* the compat entry is the same handler */
	struct file *f = sim::fd_file(fd);
	ASSERT_NE(f, nullptr);
	// Called through the file operations directly, because the ioctl helper used above takes the
	// ordinary entry.
	EXPECT_EQ(f->f_op->compat_ioctl(f, 99, 0), -EINVAL);
}

TEST_F(IomemTest, PollBeforeAndAfterBinding)
{
	Ebbel *e = boot();
	fd = sim::sys_open("/dev/kelbemem", O_RDWR);
	ASSERT_GE(fd, 0);
	sim::log_clear();
	EXPECT_EQ(poll_now(), 0);
	EXPECT_EQ(level_of("KELBE_MEM poll, asic not set"), 1);
	EXPECT_EQ(read_entries(64, nullptr), 0) << "not bound";

	/* a second opener has its own binding */
	int other = sim::sys_open("/dev/kelbemem", O_RDWR);
	// This file stays unbound to the end, so binding the first one must not affect it.
	ASSERT_GE(other, 0);
	ASSERT_EQ(sim::sys_ioctl(fd, 20, 0), 0);
	ASSERT_EQ(sim::sys_ioctl(fd, 10, 0), 0);
	pump();
	EXPECT_EQ(poll_now(), 0);

	/* a poller sleeping on the ASIC is woken by the event */
	struct task_struct *p = sim::process_create("daemon");
	int revents = -1;
	{
		sim::ProcessThread t(p, [&] {
			int pfd = sim::sys_open("/dev/kelbemem", O_RDWR);
			// Only the binding is made here. The queues were started through the first file, and
			// another ioctl 10 would give -EBUSY.
			sim::sys_ioctl(pfd, 20, 0);
			revents = sim::poll_fd(pfd, POLLIN | POLLRDNORM, -1);
			sim::sys_close(pfd);
		});
		// Lets the poller go to sleep before the event is made, so that the wake-up is tested and
		// not just the check on entry.
		sim::settle();
		learn(e, Ebbel::A, 0, entry(7));
		pump();
		t.join();
	}
	EXPECT_EQ(revents, POLLIN | POLLRDNORM);
	// Readiness is kept per ASIC and not per file, so a poll on one descriptor uses up the event
	// for the others. The entry itself stays in the queue, and the read below gets it through this
	// file.
	EXPECT_EQ(poll_now(), 0) << "the first poller took the event";
	sim::log_clear();
	EXPECT_EQ(poll_now(other), 0);
	EXPECT_TRUE(sim::log_contains("poll, asic not set"));
	std::vector<Entry> got;
	EXPECT_EQ(read_entries(32, &got), 32);
	EXPECT_EQ(got, (std::vector<Entry>{ entry(7) }));
	sim::sys_close(other);
}

TEST_F(IomemTest, AnAsicTheBoardLacksCanBeBoundAndStarted)
{
	boot();
	fd = sim::sys_open("/dev/kelbemem", O_RDWR);
	ASSERT_GE(fd, 0);
	// ASIC 2 is within the accepted numbers 0 to 3, though only ASIC 0 is plugged. Binding and
	// starting check the number, not the presence of hardware.
	EXPECT_EQ(sim::sys_ioctl(fd, 20, 2), 0);
	EXPECT_EQ(sim::sys_ioctl(fd, 10, 2), 0);
	pump();
	EXPECT_EQ(poll_now(), 0);
	EXPECT_EQ(read_oam(8, nullptr), 0);
	EXPECT_EQ(read_entries(64, nullptr), 0);
	EXPECT_EQ(sim::sys_ioctl(fd, 30, 0), 0);
	EXPECT_EQ(sim::sys_ioctl(fd, 60, 0), 0);
	// 300 ms is several times the 64 ms polling period, so the threads make passes with no
	// hardware to drain, and nothing may become readable from that.
	sim::advance_ms(300);
	EXPECT_EQ(poll_now(), 0);
}

} // namespace

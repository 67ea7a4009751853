// ravlet lifecycle: module init and its unwinding, the platform driver, the
// three /dev/cpld* nodes (open, release, poll, mmap) and the sysfs files.
#include "ravlet_fixture.h"
#include "../boot/ravlet_boot_check.h"

#include "../cpld_dev.h"
#include "../rp_controls.h"

#include <linux/kdev_t.h>
#include <linux/platform_device.h>
#include <linux/ioport.h>
#include <linux/mm.h>
#include <linux/mm_types.h>
#include <asm/pgtable.h>
#include <asm/byteorder.h>
#include <linux/notifier.h>
#include <linux/reboot.h>

#include <atomic>
#include <fcntl.h>
#include <sys/mman.h>

using namespace ravlet_test;

namespace {

// Loads and unloads the module in a simulated kernel and compares what exists before, during and
// after. LifecycleTest leaves plugging and loading to the test, so that failures can be armed and
// registers preset before init runs; NodesTest does both in SetUp and works on the nodes and
// files. A leak check needs its snapshot taken after the board is plugged and before the load. The
// kFiles table serves two tests, one for what the files show and store and one for the order in
// which they are created.
const char kSys[] = "/sys/devices/platform/cpld";

// Compares addresses only and never looks into nb, so it can be asked about a block whose module
// has already gone.
bool on_chain(struct notifier_block *head, struct notifier_block *nb)
{
	for (; head; head = head->next)
		if (head == nb)
			return true;
	return false;
}

class LifecycleTest : public RavletTest {
protected:
	/* Nothing of the module is left in the system. */
	void expect_nothing_left(const sim::MemSnapshot &before)
	{
		for (const char *p : { "/dev/cpld", "/dev/cpld-virtual-cc", "/dev/cpld-virtual-fp",
				       "/sys/devices/platform/cpld",
				       "/sys/devices/platform/cpld-virtual-cc",
				       "/sys/devices/platform/cpld-virtual-fp", "/proc/sys/cpld" })
			EXPECT_FALSE(sim::exists(p)) << p;
		EXPECT_FALSE(sim::module_loaded("ravlet"));
		// Only allocations made after the snapshot count. The description is compared, not a
		// number, so a failure prints what was left behind.
		EXPECT_EQ(sim::mem_describe(sim::mem_leaks_since(before)), "");
	}
};

/* ---- init and cleanup ---- */

TEST_F(LifecycleTest, LoadCreatesNodesFilesAndNotifiersAndUnloadRemovesThem)
{
	plug(opts());
	// Taken after plug(), so the fake board's own memory is not mistaken for a leak of the module.
	sim::MemSnapshot before = sim::mem_snapshot();
	ASSERT_EQ(load(), 0);
	struct {
		const char *path;
		unsigned minor;
	} const nodes[] = { { "/dev/cpld", 13 }, { "/dev/cpld-virtual-cc", 15 },
			    { "/dev/cpld-virtual-fp", 16 } };
	for (auto &n : nodes) {
		sim::Stat st;
		ASSERT_EQ(sim::stat(n.path, &st), 0) << n.path;
		EXPECT_EQ(st.type, 'c');
		// Major 10 is the kernel's misc major; the three nodes differ only in their minor.
		EXPECT_EQ(st.major, 10u);
		EXPECT_EQ(st.minor, n.minor);
	}
	EXPECT_TRUE(sim::exists("/sys/devices/platform/cpld-virtual-cc"));
	EXPECT_TRUE(sim::exists("/sys/devices/platform/cpld-virtual-fp"));
	EXPECT_TRUE(sim::exists("/proc/sys/cpld"));
	EXPECT_TRUE(on_chain(panic_notifier_list.head, var<struct notifier_block>("cpld_panic_block")));
	EXPECT_TRUE(on_chain(reboot_notifier_list.head, var<struct notifier_block>("cpld_reboot_block")));
	EXPECT_NE(*var<mempool_t *>("cpld_interrupt_pool"), nullptr);

	/* the "cpld" device carries its nine resources */
	struct platform_device *pdev = *var<struct platform_device *>("cpld_platform_dev");
	ASSERT_NE(pdev, nullptr);
	ASSERT_EQ(pdev->num_resources, 9u);
	// The range is 0x80000 bytes long, the same size the mmap test names as the expected window.
	EXPECT_EQ(pdev->resource[0].start, 0x80000000ull);
	EXPECT_EQ(pdev->resource[0].end, 0x8007FFFFull);
	EXPECT_EQ(pdev->resource[5].end, ~0ull);
	// These belong to resources 1 to 4, right after the memory window at index 0.
	unsigned irqs[] = { 0, 5, 6, 7 };
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(pdev->resource[1 + i].start, irqs[i]);
	for (unsigned i = 0; i < 9; i++)
		EXPECT_STREQ(pdev->resource[i].name, "cpld");

	/* an event queued at unload goes with the queue */
	fn<EnqueueFn>("cpld_core_interrupt_enqueue")(CPLD_EVENT_CARD, 1, 0);
	// The symbols are looked up while the module is still loaded. After the unload the pointers
	// serve as bare addresses for on_chain.
	auto *panic_nb = var<struct notifier_block>("cpld_panic_block");
	auto *reboot_nb = var<struct notifier_block>("cpld_reboot_block");
	unload();
	EXPECT_FALSE(on_chain(panic_notifier_list.head, panic_nb));
	EXPECT_FALSE(on_chain(reboot_notifier_list.head, reboot_nb));
	expect_nothing_left(before);
	/* and it loads again */
	ASSERT_EQ(load(), 0);
	EXPECT_TRUE(sim::exists("/dev/cpld"));
}

TEST_F(LifecycleTest, BoardGateReadsTheIdentityBeforeTheFpgaRewritesIt)
{
	/* FPGA says route processor, the kernel's data say forwarding processor */
	plug(opts(0x0100001E));
	// Both variables are set against the FPGA's word, so the result shows which of the two the
	// gate goes by.
	zovp_bdtype = zovp_gbdtype = 32;
	sim::MemSnapshot before = sim::mem_snapshot();
	EXPECT_EQ(load(), -512);
	EXPECT_TRUE(sim::log_contains("unknown board type"));
	EXPECT_FALSE(on_chain(panic_notifier_list.head, nullptr));
	expect_nothing_left(before);
	// Had the probe run, the FPGA's identity would have turned this into 16, so an unchanged 32
	// shows that the gate stops the load before the FPGA is touched.
	EXPECT_EQ(zovp_gbdtype, 32u) << "the FPGA was not probed";

	/* the other way round the module loads, and then the FPGA's word holds */
	fpga.reset();
	// The first board is taken away completely before another is plugged; otherwise the PCI side
	// would still know the old one.
	sim::pci_reset();
	zovp_bdtype = zovp_gbdtype = 16;
	plug(opts(0x0200002A));
	ASSERT_EQ(load(), 0);
	// The gate let the module in on 16, and the later probe replaced that with the FPGA's 32.
	EXPECT_EQ(zovp_gbdtype, 32u);
}

// One way to make init fail, with the result load() must give. What is injected and what comes out
// are kept apart because init does not always pass an error on.
struct InitFailure {
	const char *what;
	const char *function; /* vfs_fail point, or "cache" for the event cache */
	// The number of calls that still succeed. With platform_device_add and skip 1, the first
	// device is added and the second one fails.
	int skip;
	int err;
	// A failed platform device turns the injected -ENOMEM into -512, while errors from the driver
	// and misc registrations come out unchanged. The cache row injects no code of its own, and
	// init reports -ENOMEM for it.
	long expect;
	const char *message;
};

// The later a step fails, the more has to be undone: in the last row two nodes, the driver and
// three devices already exist.
const InitFailure kInitFailures[] = {
	{ "cpld device", "platform_device_add", 0, -ENOMEM, -512, "device register failed" },
	{ "virtual CC device", "platform_device_add", 1, -ENOMEM, -512,
	  "virtual CC device register failed" },
	{ "virtual FP device", "platform_device_add", 2, -ENOMEM, -512,
	  "virtual FP device register failed" },
	{ "driver", "driver_register", 0, -EBUSY, -EBUSY, "driver register failed" },
	{ "event queue", "cache", 0, 0, -ENOMEM, "Failed to initialize interrupt caching" },
	{ "/dev/cpld", "misc_register", 0, -EBUSY, -EBUSY, "misc device register failed" },
	{ "/dev/cpld-virtual-cc", "misc_register", 1, -EBUSY, -EBUSY,
	  "misc virtual CC device register failed" },
	{ "/dev/cpld-virtual-fp", "misc_register", 2, -EBUSY, -EBUSY,
	  "misc virtual FP device register failed" },
};

TEST_F(LifecycleTest, EveryFailingStepUnwindsWithItsError)
{
	plug(opts());
	for (const InitFailure &c : kInitFailures) {
		SCOPED_TRACE(c.what);
		sim::log_clear();
		// Taken anew for each row, so a leak is charged to the step that caused it.
		sim::MemSnapshot before = sim::mem_snapshot();
		if (!strcmp(c.function, "cache"))
			sim::fail_alloc_cache("cpld");
		else
			sim::vfs_fail(c.function, c.err, c.skip);
		EXPECT_EQ(load(), c.expect);
		// Both kinds of failure are disarmed before the checks, so that neither these nor the next
		// row's load runs into one left over.
		sim::fail_alloc_clear();
		sim::vfs_fail_clear();
		EXPECT_TRUE(sim::log_contains(c.message)) << sim::dmesg();
		expect_nothing_left(before);
	}
	/* the FPGA was never started: its driver did not bind */
	EXPECT_EQ(sim::pci_state(fpga->pdev()).driver, nullptr);
	// A name, minor or driver still registered from one of the failed loads would make this one
	// fail.
	ASSERT_EQ(load(), 0) << "a clean load after all of them";
}

/* The device-model events of our devices and nodes, in order. */
std::vector<std::string> our_uevents()
{
	std::vector<std::string> out;
	// The match is on a substring, so cpldpcie is included as well, while events of unrelated
	// devices drop out and cannot disturb the order.
	for (const sim::Uevent &u : sim::uevents())
		if (u.devpath.find("cpld") != std::string::npos)
			out.push_back(u.action + " " + u.devpath);
	return out;
}

TEST_F(LifecycleTest, DevicesAndNodesComeAndGoInOrder)
{
	plug(opts());
	// Events from before the load, such as those of plugging the board, are not part of the
	// sequence.
	sim::uevents_clear();
	ASSERT_EQ(load(), 0);
	EXPECT_EQ(our_uevents(), (std::vector<std::string>{
		"add /devices/platform/cpld",
		"add /devices/platform/cpld-virtual-cc",
		"add /devices/platform/cpld-virtual-fp",
		"add /bus/platform/drivers/cpld",
		"add /devices/virtual/misc/cpld", /* the probe */
		"add /devices/virtual/misc/cpld-virtual-cc",
		"add /devices/virtual/misc/cpld-virtual-fp",
		"add /class/cpldpcie", /* then the FPGA part */
		"add /devices/virtual/cpldpcie/cpldpcie",
	}));
	sim::uevents_clear();
	unload();
	// This is not an exact mirror of the load. The three nodes leave in the order they came, and
	// the cpld device, first to arrive, goes last, after the driver and both virtual devices.
	EXPECT_EQ(our_uevents(), (std::vector<std::string>{
		"remove /devices/virtual/cpldpcie/cpldpcie", /* the FPGA part first */
		"remove /cpldpcie",
		"remove /devices/virtual/misc/cpld",
		"remove /devices/virtual/misc/cpld-virtual-cc",
		"remove /devices/virtual/misc/cpld-virtual-fp",
		"remove /bus/platform/drivers/cpld",
		"remove /devices/platform/cpld-virtual-cc",
		"remove /devices/platform/cpld-virtual-fp",
		"remove /devices/platform/cpld",
	}));
}

TEST_F(LifecycleTest, StepsThatGoOn)
{
	/* a missing register file does not stop the probe */
	plug(opts());
	// Three creations pass and the fourth fails, which is board_vtype at index 3 of kFiles.
	// board_subtype just before it is therefore still there.
	sim::vfs_fail("device_create_file", -ENOMEM, 3);
	ASSERT_EQ(load(), 0);
	EXPECT_FALSE(sim::exists(std::string(kSys) + "/board_vtype"));
	EXPECT_TRUE(sim::exists(std::string(kSys) + "/board_subtype"));
	// The unload has to cope with a file that was never created.
	unload();

	/* nor does the log-level table */
	sim::vfs_fail("register_sysctl_table", -ENOMEM);
	ASSERT_EQ(load(), 0);
	EXPECT_FALSE(sim::exists("/proc/sys/cpld"));
	EXPECT_TRUE(sim::exists("/dev/cpld"));
	unload();

	/* the FPGA part failing to start does not stop the init */
	sim::MemSnapshot before = sim::mem_snapshot();
	// Only the registration of the PCI driver fails here; the platform part comes up as usual and
	// load() still returns 0.
	sim::pci_fail_next_register(-ENOMEM);
	ASSERT_EQ(load(), 0);
	EXPECT_TRUE(sim::exists("/dev/cpld"));
	// Without a bound FPGA there is no register window, so users of this pointer must expect null
	// for as long as the module is loaded.
	EXPECT_EQ(*var<u8 *>("cpld_iomem"), nullptr);
	// Cleanup runs although the FPGA part never started, and the leak check after it shows that
	// the rest is still released in full.
	unload();
	EXPECT_EQ(sim::mem_describe(sim::mem_leaks_since(before)), "");
}

TEST_F(LifecycleTest, ControlZeroSetUpAtInit)
{
	/* on this board the pulse-per-second source is kept when it is GNSS */
	plug(opts());
	// The register is preset before the load because init decides by what it finds there.
	fpga->set_reg(0x58, 0x02000000);
	ASSERT_EQ(load(), 0);
	EXPECT_EQ(fpga->reg(0x58), 0x02000000u);
	// The remembered setting is 0x01000000 although the register kept 0x02000000, so the two may
	// differ after init.
	EXPECT_EQ(*var<u32>("prev_1pps_src_cfg"), 0x01000000u);
	unload();
	// No source is selected here, so init adds 0x01000000 and leaves the low bits alone:
	// 0x00000005 becomes 0x01000005.
	fpga->set_reg(0x58, 0x00000005);
	ASSERT_EQ(load(), 0);
	EXPECT_EQ(fpga->reg(0x58), 0x01000005u);
	unload();
	/* another route processor: bit 6 */
	fpga.reset();
	sim::pci_reset();
	plug(opts(0x0100001D));
	// Starting from 0 makes the expected value exactly the bits that init sets on this board.
	fpga->set_reg(0x58, 0);
	ASSERT_EQ(load(), 0);
	EXPECT_EQ(fpga->reg(0x58), 0x40u);
}

/* ---- nodes ---- */

class NodesTest : public LifecycleTest {
protected:
	// The base fixture has to be ready before start() brings up board and module; after that a
	// test finds the nodes and registers in place.
	void SetUp() override
	{
		LifecycleTest::SetUp();
		start();
	}
};

TEST_F(NodesTest, OpenRulesOfTheThreeNodes)
{
	// The main node takes several holders at once, unlike the virtual ones below, so both opens
	// have to succeed.
	int a = sim::sys_open("/dev/cpld", O_RDWR);
	int b = sim::sys_open("/dev/cpld", O_RDWR);
	ASSERT_GE(a, 0);
	ASSERT_GE(b, 0);
	uint32_t buf = sim::user_map(4096);
	EXPECT_EQ(sim::sys_ioctl(a, CPLD_IOCGRPIRQSTATUS, buf), 0) << "the context carries the device";

	struct {
		const char *node, *msg;
	} const virt[] = { { "/dev/cpld-virtual-cc", "Virtual CC IRQ already used" },
			   { "/dev/cpld-virtual-fp", "Virtual FP IRQ already used" } };
	for (auto &v : virt) {
		SCOPED_TRACE(v.node);
		// This descriptor stays open across the second attempt, since holding it is what makes the
		// node busy.
		int first = sim::sys_open(v.node, O_RDWR);
		ASSERT_GE(first, 0);
		sim::log_clear();
		EXPECT_EQ(sim::sys_open(v.node, O_RDWR), -ENOSPC);
		EXPECT_TRUE(sim::log_contains(v.msg));
		// The virtual nodes have no ioctl operation, so the refusal comes from the kernel's file
		// layer with its usual -ENOTTY.
		EXPECT_EQ(sim::sys_ioctl(first, CPLD_IOCGRPIRQSTATUS, buf), -ENOTTY) << "no ioctl entry";
		EXPECT_EQ(sim::sys_close(first), 0);
		// Closing the first holder must free the node, or it would stay unusable until the module
		// is reloaded.
		int again = sim::sys_open(v.node, O_RDWR);
		EXPECT_GE(again, 0);
		sim::sys_close(again);
	}
	sim::sys_close(a);
	sim::sys_close(b);

	/* a minor the driver does not know, and release without a context */
	auto open = fn<int (*)(struct inode *, struct file *)>("cpld_open");
	auto release = fn<int (*)(struct inode *, struct file *)>("cpld_release");
	struct inode ino {};
	struct file f {};
	ino.i_rdev = MKDEV(10, 14);
	f.f_inode = &ino;
	sim::log_clear();
	EXPECT_EQ(open(&ino, &f), -EINVAL);
	EXPECT_TRUE(sim::log_contains("invalid device minor number: 14"));
	// A failed open leaves no context behind, and that is the state in which release is called
	// next: it must return -ENODEV and not follow the null pointer.
	EXPECT_EQ(f.private_data, nullptr);
	EXPECT_EQ(release(&ino, &f), -ENODEV);
	EXPECT_TRUE(sim::log_contains("null context passed to release"));
}

TEST_F(NodesTest, RacingOpenersOfAVirtualNodeHaveOneWinner)
{
	// Each opener is a process of its own, with its own descriptor table, as two separate programs
	// would be.
	struct task_struct *p1 = sim::process_create("opener1");
	struct task_struct *p2 = sim::process_create("opener2");
	// Whether the two opens overlap is a matter of timing, so one round proves little.
	for (int round = 0; round < 50; round++) {
		std::atomic<int> ready { 0 };
		int r1 = 0, r2 = 0;
		auto body = [&](int *r) {
			ready++;
			// Both threads spin until the other has arrived, so the opens start together. Without
			// the wait, the first could be finished before the second begins.
			while (ready.load() < 2) {
			}
			*r = sim::sys_open("/dev/cpld-virtual-cc", O_RDWR);
		};
		{
			sim::ProcessThread t1(p1, [&] { body(&r1); });
			sim::ProcessThread t2(p2, [&] { body(&r2); });
			// r1 and r2 are plain integers and may only be read once both threads have ended.
			t1.join();
			t2.join();
		}
		// The inequality of the two conditions is an exclusive or: it fails when both openers win
		// as well as when both lose.
		ASSERT_TRUE((r1 >= 0) != (r2 >= 0)) << round << ": " << r1 << " " << r2;
		EXPECT_EQ(r1 >= 0 ? r2 : r1, -ENOSPC);
		struct task_struct *winner = r1 >= 0 ? p1 : p2;
		int fd = r1 >= 0 ? r1 : r2;
		// A descriptor means something only in the process that opened it, so the close runs as
		// the winner.
		sim::ProcessThread closer(winner, [&] { EXPECT_EQ(sim::sys_close(fd), 0); });
		closer.join();
		// The pointer marks the node as taken. If it stayed set, both openers of the next round
		// would get -ENOSPC.
		EXPECT_EQ(*var<struct cpld_context *>("cpld_virtual_cc_ctx"), nullptr);
	}
}

TEST_F(NodesTest, PollIsReadableExactlyWhileTheQueueHasAHead)
{
	// Events are put into the queue directly, without interrupts, so the test alone decides when
	// it has a head.
	auto enq = fn<EnqueueFn>("cpld_core_interrupt_enqueue");
	auto cur = fn<CurrentFn>("cpld_core_interrupt_current");
	auto deq = fn<DequeueFn>("cpld_core_interrupt_dequeue");
	int fd = sim::sys_open("/dev/cpld", O_RDWR);
	ASSERT_GE(fd, 0);
	// A timeout of 0 returns at once, so an empty queue shows as 0 instead of blocking the test.
	EXPECT_EQ(sim::poll_fd(fd, POLLIN | POLLRDNORM, 0), 0);
	enq(CPLD_EVENT_LOCAL, 1, 0);
	enq(CPLD_EVENT_CARD, 2, 0);
	EXPECT_EQ(sim::poll_fd(fd, POLLIN | POLLRDNORM, 0), POLLIN | POLLRDNORM);
	deq(cur());
	// One of the two events is left, so the node must still be readable: poll follows the state of
	// the queue, and reading it does not use it up.
	EXPECT_EQ(sim::poll_fd(fd, POLLIN | POLLRDNORM, 0), POLLIN | POLLRDNORM);
	deq(cur());
	EXPECT_EQ(sim::poll_fd(fd, POLLIN | POLLRDNORM, 0), 0);
	sim::sys_close(fd);

	auto poll = fn<PollFn>("cpld_poll");
	auto vpoll = fn<PollFn>("cpld_virtual_fru_poll");
	// A zeroed file has no context, as if open had never run; both poll functions must answer
	// POLLERR and not follow the null.
	struct file nofile {};
	EXPECT_EQ(poll(&nofile, nullptr), (unsigned)POLLERR);
	EXPECT_EQ(vpoll(&nofile, nullptr), (unsigned)POLLERR);
}

TEST_F(LifecycleTest, BootCheckListsTheNodesAndADaemonReadsOneEvent)
{
	/* as the boot program runs it: the board's FPGA, then the module */
	ASSERT_EQ(ravlet_boot::plug_fpga(), 0);
	ASSERT_EQ(load(), 0);
	// The stream allocates the text and sets both variables, which are reliable only after
	// fclose(). The buffer then belongs to the test, hence the free().
	char *text = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&text, &len);
	EXPECT_EQ(ravlet_boot::check(f), 0);
	fclose(f);
	std::string out(text, len);
	free(text);
	EXPECT_NE(out.find("/dev/cpld: char 10,13"), std::string::npos) << out;
	EXPECT_NE(out.find("/dev/cpld-virtual-fp: char 10,16"), std::string::npos) << out;
	EXPECT_NE(out.find(" reg_cp_led_control "), std::string::npos) << out;
	// 0x41 is POLLIN, 0x1, together with POLLRDNORM, 0x40.
	EXPECT_NE(out.find("poll revents 0x41, status ioctl 0, event 0 1 0 0"), std::string::npos)
		<< out;
	// The module goes before the board, so its driver can still reach the FPGA while it shuts
	// down.
	unload();
	ravlet_boot::unplug_fpga();

	/* without the module it says so */
	f = open_memstream(&text, &len);
	EXPECT_EQ(ravlet_boot::check(f), -1);
	fclose(f);
	out.assign(text, len);
	free(text);
	EXPECT_NE(out.find("/dev/cpld: missing"), std::string::npos) << out;
}

TEST_F(NodesTest, VirtualCcEventIsReportedOnce)
{
	int fd = sim::sys_open("/dev/cpld-virtual-cc", O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(sim::poll_fd(fd, POLLIN | POLLRDNORM, 0), 0);
	// A set bit in this mask register blocks its cause, so it is cleared for the interrupt to get
	// through.
	fpga->set_reg(0x28, 0);
	fpga->raise_local(0x1000);
	EXPECT_EQ(sim::poll_fd(fd, POLLIN | POLLRDNORM, 0), POLLIN | POLLRDNORM);
	// Unlike /dev/cpld, which stays readable while an event is queued, this node reports an event
	// to one poll. A caller that ignores the result has lost it.
	EXPECT_EQ(sim::poll_fd(fd, POLLIN | POLLRDNORM, 0), 0) << "poll clears the flag";
	sim::sys_close(fd);
	/* no holder: the handler has nobody to tell */
	fpga->raise_local(0x8000);
	// The interrupt came while nobody held the node, so a new holder starts quiet and does not
	// inherit it.
	fd = sim::sys_open("/dev/cpld-virtual-cc", O_RDWR);
	EXPECT_EQ(sim::poll_fd(fd, POLLIN | POLLRDNORM, 0), 0);
	sim::sys_close(fd);
	/* nothing sets the FP node's flag */
	fd = sim::sys_open("/dev/cpld-virtual-fp", O_RDWR);
	// 0x9000 combines 0x1000 and 0x8000, the two causes used above for the CC node.
	fpga->raise_local(0x9000);
	EXPECT_EQ(sim::poll_fd(fd, POLLIN | POLLRDNORM, 0), 0);
	sim::sys_close(fd);
}

TEST_F(NodesTest, MmapOfTheFpgaWindow)
{
	int fd = sim::sys_open("/dev/cpld", O_RDWR);
	ASSERT_GE(fd, 0);
	// The offset is deliberately not 0, so the read below can tell whether it is taken into
	// account.
	long addr = sim::sys_mmap(0, 0x1000, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0x3000);
	ASSERT_GT(addr, 0);
	vm_area_struct *vma = sim::user_find_vma((uint32_t)addr);
	ASSERT_NE(vma, nullptr);
	// The area is device memory: it must not grow through mremap and has to stay out of core
	// dumps.
	EXPECT_EQ(vma->vm_flags & (VM_IO | VM_DONTEXPAND | VM_DONTDUMP),
		  VM_IO | VM_DONTEXPAND | VM_DONTDUMP);
	// Registers must be neither cached nor accessed speculatively. With a cached page a program
	// could read old values, and its writes could be delayed.
	EXPECT_EQ(pgprot_val(vma->vm_page_prot) & (_PAGE_NO_CACHE | _PAGE_GUARDED),
		  _PAGE_NO_CACHE | _PAGE_GUARDED);
	/* the window's start whatever the offset: register 0x80 is the identity */
	uint32_t id = 0;
	ASSERT_TRUE(sim::user_read((uint32_t)addr + 0x80, &id, 4));
	// The registers are big-endian, so the raw bytes are converted before the comparison. Had the
	// offset counted, the read would have hit 0x3080 and not the identity.
	EXPECT_EQ(be32_to_cpu(id), 0x0100001Eu);
	sim::user_unmap((uint32_t)addr, 0x1000);

	sim::log_clear();
	// One page beyond the window: 0x80000 plus 0x1000 gives the 0x81000 in the message. The whole
	// request is refused, not cut down to fit.
	EXPECT_EQ(sim::sys_mmap(0, CPLD_WINDOW_SIZE + 0x1000, PROT_READ, MAP_SHARED, fd, 0),
		  -ENODEV);
	EXPECT_TRUE(sim::log_contains("CPLD_PCIE(cpld0): invalid size 0x00081000 expected 0x00080000"));
	sim::sys_close(fd);
}

// No board is plugged in this fixture, so the module runs with nodes and files but without an
// FPGA.
class NoFpgaNodesTest : public LifecycleTest {};

TEST_F(NoFpgaNodesTest, MmapFailsBeforeTheFpgaIsProbed)
{
	// The load succeeds without a board, which means the nodes can be opened before there are
	// registers behind them.
	ASSERT_EQ(load(), 0);
	int fd = sim::sys_open("/dev/cpld", O_RDWR);
	ASSERT_GE(fd, 0);
	EXPECT_EQ(sim::sys_mmap(0, 0x1000, PROT_READ, MAP_SHARED, fd, 0), -ENODEV);
	/* register files have no window to read */
	EXPECT_EQ(sim::cat(std::string(kSys) + "/reg_cp_status"), "");
	sim::sys_close(fd);
}

/* ---- sysfs ---- */

struct RegFile {
	const char *name;
	uint32_t off;
	// True means mode 0444 and a write that is refused; otherwise the mode is 0644 and the store
	// takes a hexadecimal number.
	bool ro;
};

/* Creation order; identity files carry offset ~0. */
const RegFile kFiles[] = {
	{ "platform_type", ~0u, true },        { "board_type", ~0u, true },
	{ "board_subtype", ~0u, true },        { "board_vtype", ~0u, true },
	{ "board_fp_subtype", ~0u, true },     { "reset_reason_str", ~0u, true },
	{ "slot_number", ~0u, true },          { "reg_cp_version", 0x0, true },
	{ "reg_cp_magic_cookie", 0x8, false }, { "reg_cp_status", 0xC, true },
	{ "reg_cp_led_control", 0x14, false }, { "reg_cp_reset_reason", 0x4, true },
	{ "reg_cp_reset_control", 0x10, false }, { "reg_cp_debug_control", 0x18, false },
	{ "tolv_negotiation", ~0u, true },     { "reg_rp_reset_control", 0x1C, false },
	{ "reg_rp_led_control", 0x20, false }, { "reg_rp_locint_status", 0x24, false },
	{ "reg_rp_locint_mask", 0x28, false }, { "reg_rp_chasint_status", 0x2C, false },
	{ "reg_rp_chasint_mask", 0x30, false }, { "reg_rp_cardint_status", 0x34, false },
	{ "reg_rp_cardint_mask", 0x38, false }, { "reg_rp_tolvint_status", 0x3C, false },
	{ "reg_rp_tolvint_mask", 0x40, false }, { "reg_rp_chasmgmt_control", 0x44, false },
	{ "reg_rp_alarm_control", 0x48, false }, { "reg_rp_dabrin_evfc_test", 0x60, true },
	{ "reg_rp_control_0", 0x58, false },   { "reg_rp_control_1", 0x5C, false },
	{ "reg_cp_bootrom_sel", 0x78, false }, { "reg_fp_cp_reset_control", 0x604, false },
	{ "reg_fp_cp_interrupt_status", 0x608, false }, { "reg_fp_cp_interrupt_mask", 0x60C, false },
	{ "reg_cc_cp_reset_control", 0x404, false }, { "reg_cc_cp_interrupt_status", 0x408, false },
	{ "reg_cc_cp_interrupt_mask", 0x40C, false }, { "reg_fp_reset_control", 0x610, false },
	{ "reg_zarlink_cfg", 0x101C, false },  { "reg_zarlink_sts", 0x1020, false },
	{ "reg_summary", 0x1640, false },      { "reg_misc_ovr", 0x1654, false },
	{ "reg_misc_pending_intr", 0x1658, false }, { "reg_sel_cntrl", 0x1614, false },
	{ "board_rev", ~0u, true },            { "reg_kelbe_pps_ctrl", 0x1048, false },
	{ "reg_phy10g_squelch_cntrl", 0x1054, false }, { "reg_talun_gnss_led_ctrl", 0x2004, false },
	{ "reg_talun_voltage_ctrl", 0x2008, false }, { "reg_talun_voltage_status", 0x200C, false },
	{ "reg_talun_reset_ctrl", 0x2010, false }, { "reg_gnss_mux_sel_ctrl", 0x2014, false },
	{ "reg_mux10g_cntrl", 0x104C, false },
};

std::string sys(const char *name)
{
	return std::string(kSys) + "/" + name;
}

TEST_F(NodesTest, EveryRegisterFileShowsAndStores)
{
	char want[64];
	for (const RegFile &r : kFiles) {
		SCOPED_TRACE(r.name);
		sim::Stat st;
		ASSERT_EQ(sim::stat(sys(r.name), &st), 0);
		EXPECT_EQ(st.mode, r.ro ? 0444u : 0644u);
		// Identity files have no register behind them, so only their mode is checked here;
		// IdentityFiles covers their text.
		if (r.off == ~0u)
			continue;
		// Mixing in the offset gives each register its own value, so a file wired to the wrong one
		// is noticed. For reg_cp_status at 0xC it is 0x8A4BC0DD.
		uint32_t v = 0x8A4BC0D1u ^ r.off;
		fpga->set_reg(r.off, v);
		// The value is read back from the fake FPGA, since a register need not keep every bit
		// written to it. Skipping four characters drops the reg_ prefix, so reg_cp_status shows a
		// line starting with cp_status.
		snprintf(want, sizeof(want), "%s: %08X\n", r.name + 4, fpga->reg(r.off));
		EXPECT_EQ(sim::cat(sys(r.name)), want);
		fpga->clear_writes();
		if (r.ro) {
			EXPECT_LT(sim::write_file(sys(r.name), "1"), 0);
			EXPECT_TRUE(fpga->writes().empty());
			continue;
		}
		// Input is hexadecimal with or without 0x, in either case, and one trailing newline is
		// allowed, as echo sends it. The return value must be the full length, newline included,
		// or the writer would send the rest again.
		struct {
			const char *text;
			uint32_t value;
		} const good[] = { { "ff", 0xFF }, { "0x1234\n", 0x1234 }, { "DEADbeef\n", 0xDEADBEEF } };
		for (auto &g : good) {
			fpga->clear_writes();
			EXPECT_EQ(sim::write_file(sys(r.name), g.text), (long)strlen(g.text)) << g.text;
			/* the first write is the store's (an interrupt may follow) */
			auto w = fpga->writes_at(r.off);
			// Guards the access to w[0] below, which would be out of bounds if the store had
			// written nothing.
			ASSERT_GE(w.size(), 1u) << g.text;
			EXPECT_EQ(w[0].value, g.value);
		}
		fpga->clear_writes();
		// Each string breaks another rule: no digits, digits followed by letters, 33 bits, a sign,
		// a bare prefix and a leading space. None of them may reach the register, not even in
		// part.
		for (const char *bad : { "off", "12zz", "100000000", "-1", "0x", " 1" })
			EXPECT_EQ(sim::write_file(sys(r.name), bad), -EINVAL) << bad;
		EXPECT_TRUE(fpga->writes().empty());
	}
	/* nothing beyond the table */
	unsigned ours = 0;
	for (const std::string &name : sim::list_dir(kSys))
		for (const RegFile &r : kFiles)
			ours += name == r.name;
	EXPECT_EQ(ours, ARRAY_SIZE(kFiles));
}

TEST_F(LifecycleTest, FilesAreCreatedInTheirOrder)
{
	plug(opts());
	for (unsigned i = 0; i < ARRAY_SIZE(kFiles); i++) {
		// Failing creation number i must remove exactly the file at index i. If two files changed
		// places in the driver, the wrong name would be missing.
		sim::vfs_fail("device_create_file", -ENOMEM, (int)i);
		ASSERT_EQ(load(), 0);
		sim::vfs_fail_clear();
		EXPECT_FALSE(sim::exists(sys(kFiles[i].name))) << i << " " << kFiles[i].name;
		// The following file has to exist, which shows that creation goes on after a failure. The
		// last row has no successor, hence the bound.
		if (i + 1 < ARRAY_SIZE(kFiles)) {
			EXPECT_TRUE(sim::exists(sys(kFiles[i + 1].name))) << kFiles[i + 1].name;
		}
		unload();
	}
}

TEST_F(NodesTest, IdentityFiles)
{
	// A listed pair of type and subtype gets its own name and anything else UN: for type 16,
	// subtype 1 reads RP1 and 259 reads UN. The platform is ikv for subtype 30 and kqx in the
	// other rows.
	struct {
		u32 bdtype, gbdtype, subtype;
		const char *type, *subname, *platform;
	} const ids[] = {
		{ 16, 16, 30, "RP", "TALUN", "ikv" }, { 16, 16, 1, "RP", "RP1", "kqx" },
		{ 16, 16, 259, "RP", "UN", "kqx" },   { 32, 32, 12, "FP", "FP12", "kqx" },
		{ 32, 32, 13, "FP", "UN", "kqx" },    { 48, 48, 0, "CC", "CC0", "kqx" },
		{ 80, 80, 2, "CC", "CCX2", "kqx" },   { 80, 80, 0, "CC", "UN", "kqx" },
		{ 64, 64, 1, "UN", "UN", "kqx" },
	};
	for (auto &c : ids) {
		SCOPED_TRACE(c.subtype);
		// The variables are changed with the module loaded, so the files must work out their text
		// at each read and not once at init.
		zovp_bdtype = c.bdtype;
		zovp_gbdtype = c.gbdtype;
		zovp_subtype = c.subtype;
		EXPECT_EQ(sim::cat(sys("board_type")), c.type);
		EXPECT_EQ(sim::cat(sys("board_subtype")), c.subname);
		EXPECT_EQ(sim::cat(sys("board_fp_subtype")), c.subname);
		EXPECT_EQ(sim::cat(sys("platform_type")), c.platform);
		EXPECT_EQ(sim::cat(sys("board_vtype")), "UN");
	}
	zovp_bdtype = zovp_gbdtype = 16;
	zovp_subtype = 257;
	// With subtype 257 the FP file takes its text from this variable while board_subtype keeps its
	// own, hence FP13 beside RP257.
	zovp_fp_subtype = 13;
	EXPECT_EQ(sim::cat(sys("board_fp_subtype")), "FP13");
	EXPECT_EQ(sim::cat(sys("board_subtype")), "RP257");

	// Bit 9 has no text of its own and is passed over when another reason is set: 0x200 alone
	// reads (null), 0x201 reads PowerOn and 0x600 reads ThermalTripReset. (null) is what the
	// kernel prints for a missing string, and readers of the file have to expect it.
	struct {
		u32 reg;
		const char *text;
	} const reasons[] = {
		{ 0x200, "(null)\n" }, { 0x201, "PowerOn\n" }, { 0x600, "ThermalTripReset\n" },
		{ 0x4000, "WarmBootTimeOut\n" }, { 0, "(null)\n" }, { 0x8000, "(null)\n" },
		{ 0x48, "RP-Reset\n" },
	};
	for (auto &r : reasons) {
		fpga->set_reg(0x4, r.reg);
		EXPECT_EQ(sim::cat(sys("reset_reason_str")), r.text) << std::hex << r.reg;
	}

	// One register value yields two slots, since the subtype decides how it is read: 3 with
	// subtype 257 and 5 with subtype 30.
	fpga->set_reg(0xC, 0x30D);
	EXPECT_EQ(sim::cat(sys("slot_number")), "3");
	zovp_subtype = 30;
	EXPECT_EQ(sim::cat(sys("slot_number")), "5");
	u32 rev = zovp_bdrev;
	// Only the low byte is shown, in decimal: 0x34 is 52. The old revision is put back because the
	// variable lives outside the module.
	zovp_bdrev = 0x1234;
	EXPECT_EQ(sim::cat(sys("board_rev")), "52");
	zovp_bdrev = rev;

	// Bits 24 and 25 hold this side's state, bits 16 and 17 the other's: 0 is Negotiate, 1 Active,
	// 2 Standby and 3 Nonparticipate. In the last row 0xFE gives 2 and 0xFD gives 1, with the
	// surrounding bits set to show that they are masked off.
	struct {
		u32 reg;
		const char *text;
	} const tolv[] = {
		{ 0x03010000, "This RP: Nonparticipate\nOther RP: Active\n" },
		{ 0x00020000, "This RP: Negotiate\nOther RP: Standby\n" },
		{ 0xFEFDFFFF, "This RP: Standby\nOther RP: Active\n" },
	};
	for (auto &t : tolv) {
		fpga->set_reg(0x3C, t.reg);
		EXPECT_EQ(sim::cat(sys("tolv_negotiation")), t.text);
	}
}

} // namespace

// lomvar: openers wait in pending slots, ioctl 0 binds them into client
// slots, interrupts 43 and 44 become signals 38 and 39 for bound clients.
#include <gtest/gtest.h>

#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/vfs.h>

#include <linux/errno.h>
#include <linux/fcntl.h>
#include <linux/interrupt.h>
#include <linux/sched.h>

#include "../lomvar.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Runs the driver in a simulated kernel, with a fresh load of the module before each test. The
// tests play several processes through sim::ActAs and check the results of open, ioctl and close
// together with the driver's own tables, which they reach by symbol name. Descriptors are recorded
// with the process that opened them, because release finds the slots to clear by the pid of
// whoever closes. Teardown closes them under that identity before it unloads, since an open file
// holds a reference on the module.
class LomvarTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		sim::log_clear();
		ASSERT_EQ(sim::insmod("lomvar"), 0) << sim::dmesg();
	}
	void TearDown() override
	{
		for (auto &o : opened)
			close_as(o.first, o.second);
		opened.clear();
		// Some tests unload the module themselves, so a second rmmod is tried only if it is still
		// there.
		if (sim::module_loaded("lomvar")) {
			EXPECT_EQ(sim::rmmod("lomvar"), 0);
		}
		sim::vfs_fail_clear();
	}
	// The cast is unchecked: T has to match the symbol's declaration in lomvar.h. The lookup is
	// repeated on each call, so no pointer is carried over a reload.
	template <typename T> T *var(const char *name)
	{
		T *p = (T *)sim::module_symbol("lomvar", name);
		EXPECT_NE(p, nullptr) << name;
		return p;
	}
	struct lomvek_client *table() { return var<struct lomvek_client>("clients"); }
	struct task_struct **pending() { return var<struct task_struct *>("lomvek_dev"); }
	int irq_registered() { return *var<int>("lomvek_irq_registered"); }

	struct task_struct *proc(const std::string &comm, pid_t pid = 0)
	{
		struct task_struct *p = sim::process_create(comm, true, pid);
		EXPECT_NE(p, nullptr);
		return p;
	}
	/* open(2) of /dev/lomvar as p; the descriptor is closed after the test */
	int open_as(struct task_struct *p)
	{
		sim::ActAs as(p);
		int fd = sim::sys_open("/dev/lomvar", O_RDWR);
		// A refused open has no descriptor to close, so only successes are recorded; the error
		// goes back to the caller.
		if (fd >= 0)
			opened.push_back({p, fd});
		return fd;
	}
	void close_as(struct task_struct *p, int fd)
	{
		sim::ActAs as(p);
		sim::sys_close(fd);
	}
	// For a close in mid-test: dropping the entry keeps teardown from closing the same descriptor
	// twice. The pair must be in the list, because erasing end() is undefined.
	void close_tracked(struct task_struct *p, int fd)
	{
		close_as(p, fd);
		opened.erase(std::find(opened.begin(), opened.end(), std::make_pair(p, fd)));
	}
	long ioctl_as(struct task_struct *p, int fd, unsigned int cmd, unsigned long arg)
	{
		sim::ActAs as(p);
		return sim::sys_ioctl(fd, cmd, arg);
	}
	// Packs the slot above bit 16 and the pid below it: arg(3, 0x1234) gives 0x00031234. A pid
	// above 0xFFFF would lose its high bits and no longer match its opener.
	static unsigned long arg(int slot, pid_t pid) { return ((unsigned long)slot << 16) | (pid & 0xFFFF); }

	std::vector<std::pair<struct task_struct *, int>> opened;
};

TEST_F(LomvarTest, LoadMakesTheNodeAndTenthOpenIsRefused)
{
	EXPECT_TRUE(sim::log_contains("TAMROK:: LOMVAR Initialisation"));
	EXPECT_TRUE(sim::log_contains("lomvek: lomvar Reg Success: Maj Num:: "));
	sim::Stat st;
	ASSERT_EQ(sim::stat("/dev/lomvar", &st), 0);
	EXPECT_EQ(st.type, 'c');
	EXPECT_EQ(st.minor, 0u);
	EXPECT_TRUE(sim::exists("/sys/class/lomvar/lomvar"));

	std::vector<struct task_struct *> ps;
	std::vector<int> fds;
	// None of the nine binds, so each keeps its pending slot and the table is full.
	for (int i = 0; i < 9; i++) {
		ps.push_back(proc("client" + std::to_string(i)));
		fds.push_back(open_as(ps.back()));
		ASSERT_GE(fds.back(), 0) << i;
	}
	struct task_struct *tenth = proc("tenth");
	EXPECT_EQ(open_as(tenth), -EAGAIN);
	EXPECT_TRUE(sim::log_contains("lomvek_open: Too many clients, no free device"));
	/* an open file holds the module */
	EXPECT_EQ(sim::rmmod("lomvar"), -EBUSY);
	// Closing the fifth opener empties index 4, the only hole, so the next open must land there.
	close_tracked(ps[4], fds[4]);
	EXPECT_GE(open_as(tenth), 0);
	EXPECT_EQ(pending()[4], tenth) << "the first free pending slot";
}

TEST_F(LomvarTest, IoctlsBindAndSignal)
{
	// The pid is fixed so that the bind argument below can be written out as a literal.
	struct task_struct *p = proc("daemon", 0x1234);
	struct task_struct *ctl = proc("ctl");
	int fd = open_as(p);
	ASSERT_GE(fd, 0);
	int cfd = open_as(ctl);
	ASSERT_GE(cfd, 0);

	/* 0x00031234: the opener with pid 0x1234 into slot 3 */
	EXPECT_EQ(ioctl_as(ctl, cfd, 0, 0x00031234), 0);
	// ctl issued the ioctl, yet the slot holds p: a bind goes by the pid in the argument, not by
	// the caller.
	EXPECT_EQ(table()[3].task, p);
	EXPECT_EQ(table()[3].pid, 0x1234u);
	EXPECT_EQ(pending()[0], nullptr) << "its pending slot is free again";
	EXPECT_EQ(ioctl_as(ctl, cfd, 1, 0x00030000), 0);
	EXPECT_EQ(ioctl_as(ctl, cfd, 2, 0x00030000), 0);
	// The low half of those two arguments was 0, so the signals went to the pid stored in the
	// slot.
	EXPECT_EQ(sim::signals_of(p), (std::vector<int>{38, 39}));
	EXPECT_TRUE(sim::signals_of(ctl).empty());

	/* slot 9 does not exist, whatever the command */
	for (unsigned int cmd : {0u, 1u, 2u, 3u})
		EXPECT_EQ(ioctl_as(ctl, cfd, cmd, 0x00090000), -EINVAL) << cmd;
	// Slot 3 is in range, so this refusal comes from the unknown command and not from the slot
	// check.
	EXPECT_EQ(ioctl_as(ctl, cfd, 7, arg(3, 0)), -EINVAL);

	/* a pid no opener has: a free slot keeps the pid and stays unbound */
	EXPECT_EQ(ioctl_as(ctl, cfd, 0, arg(4, 0x5555)), -EINVAL);
	// Bind stores the pid before it searches for an opener, and a failed search leaves it there.
	// Whether a slot is bound is told by its task alone.
	EXPECT_EQ(table()[4].pid, 0x5555u);
	EXPECT_EQ(table()[4].task, nullptr);
	EXPECT_EQ(ioctl_as(ctl, cfd, 1, arg(4, 0)), 0) << "an unbound slot sends nothing";
	/* pid 0 matches no free pending slot */
	EXPECT_EQ(ioctl_as(ctl, cfd, 0, arg(5, 0)), -EINVAL);
	// Empty pending slots also have pid 0, so a match on the pid alone would accept one of them;
	// bind requires a task pointer as well.
	EXPECT_EQ(table()[5].task, nullptr);

	/* on a bound slot the failed bind unbinds it: the slot no longer
	 * signals the process it had */
	sim::signals_clear(p);
	EXPECT_EQ(ioctl_as(ctl, cfd, 0, arg(3, 0x5555)), -EINVAL);
	EXPECT_EQ(table()[3].task, nullptr);
	EXPECT_EQ(ioctl_as(ctl, cfd, 1, arg(3, 0)), 0);
	EXPECT_TRUE(sim::signals_of(p).empty());
	// A failed bind does not free the interrupts. The handler still runs and passes over slot 3
	// because its task is null.
	EXPECT_EQ(sim::raise_irq(LOMVEK_IRQ_A), 1);
	EXPECT_TRUE(sim::signals_of(p).empty());
}

TEST_F(LomvarTest, InterruptsSignalBoundLiveClientsOnly)
{
	struct task_struct *a = proc("a");
	struct task_struct *b = proc("b");
	struct task_struct *gone = proc("gone");
	int fa = open_as(a);
	ASSERT_GE(open_as(b), 0);
	/* gone opens through a file that outlives it (as when a child keeps
	 * it): its release never runs as gone */
	{
		sim::ActAs as(gone);
		// Called directly, with null arguments that the driver ignores. There is no descriptor for
		// teardown to close, so the module reference taken here has to be given back by the
		// release call further down.
		ASSERT_EQ(sim::module_fn<decltype(&lomvek_open)>("lomvar", "lomvek_open")(nullptr, nullptr), 0);
	}
	ASSERT_EQ(ioctl_as(a, fa, 0, arg(0, a->pid)), 0);
	ASSERT_EQ(ioctl_as(a, fa, 0, arg(1, gone->pid)), 0);
	sim::process_end(gone);
	// Without one of these flags set, the check that gone gets no signal would not be testing the
	// dead-task path.
	ASSERT_NE(gone->flags & LOMVEK_TASK_GONE, 0u);

	EXPECT_EQ(sim::raise_irq(LOMVEK_IRQ_A), 1);
	EXPECT_EQ(sim::raise_irq(LOMVEK_IRQ_B), 1);
	EXPECT_EQ(sim::signals_of(a), (std::vector<int>{38, 39}));
	EXPECT_TRUE(sim::signals_of(b).empty()) << "opened, never bound";
	EXPECT_TRUE(sim::signals_of(gone).empty()) << "exited";

	auto handler = sim::module_fn<decltype(&lomvar_intr_handler)>("lomvar", "lomvar_intr_handler");
	sim::signals_clear(a);
	// Number 50 is never requested, so the handler is called by hand. The message prints the
	// number less 8, hence 42, and the handler returns before it looks at the clients.
	EXPECT_EQ(handler(50, nullptr), IRQ_HANDLED);
	EXPECT_TRUE(sim::log_contains("lomvek: not supported interupt 42"));
	EXPECT_TRUE(sim::signals_of(a).empty());

	/* gone's slot keeps the interrupts past the other clients' closes;
	 * the unload frees them and gives its task back */
	for (auto &o : opened)
		close_as(o.first, o.second);
	opened.clear();
	{
		/* the file that outlived gone is closed by another process */
		sim::ActAs as(b);
		// b's pid matches nothing of gone's, so slot 1 stays as it is. The call still drops the
		// module reference from the direct open, without which the rmmod below would be refused as
		// busy.
		sim::module_fn<decltype(&lomvek_release)>("lomvar", "lomvek_release")(nullptr, nullptr);
	}
	// Release frees the interrupts only when no client pid is left, and slot 1 still has gone's.
	EXPECT_EQ(irq_registered(), 1);
	ASSERT_EQ(sim::rmmod("lomvar"), 0);
	EXPECT_FALSE(sim::irq_info(LOMVEK_IRQ_A).requested);
	EXPECT_FALSE(sim::irq_info(LOMVEK_IRQ_B).requested);
}

TEST_F(LomvarTest, InterruptsAreRequestedByTheFirstBindAndFreedWithTheLastClient)
{
	struct task_struct *a = proc("a");
	struct task_struct *b = proc("b");
	int fa = open_as(a);
	int fb = open_as(b);
	/* opened and closed without a bind: nothing requested, nothing freed */
	struct task_struct *c = proc("c");
	int fc = open_as(c);
	// This close finds no client pid and so goes on to free the interrupts; the registered flag
	// stops it there, as none were requested.
	close_tracked(c, fc);
	EXPECT_FALSE(sim::irq_info(LOMVEK_IRQ_A).requested);

	ASSERT_EQ(ioctl_as(a, fa, 0, arg(0, a->pid)), 0);
	EXPECT_EQ(irq_registered(), 1);
	for (unsigned int irq : {LOMVEK_IRQ_A, LOMVEK_IRQ_B}) {
		sim::IrqInfo info = sim::irq_info(irq);
		EXPECT_TRUE(info.requested) << irq;
		EXPECT_EQ(info.name, "lomvar");
		// No sharing flag is set, so a line that someone else holds cannot be requested too. The
		// next test relies on that.
		EXPECT_EQ(info.flags, 0u);
	}
	ASSERT_EQ(ioctl_as(a, fa, 0, arg(1, b->pid)), 0);
	close_tracked(a, fa);
	EXPECT_EQ(table()[0].pid, 0u);
	EXPECT_TRUE(sim::irq_info(LOMVEK_IRQ_A).requested) << "b is still bound";
	close_tracked(b, fb);
	EXPECT_EQ(irq_registered(), 0);
	EXPECT_FALSE(sim::irq_info(LOMVEK_IRQ_A).requested);
	EXPECT_FALSE(sim::irq_info(LOMVEK_IRQ_B).requested);
}

// Only occupies interrupt 44 for the test below, which never raises it.
static irqreturn_t other_handler(int, void *) { return IRQ_HANDLED; }

TEST_F(LomvarTest, FailedRequestUndoesTheBind)
{
	// Only the address counts: it identifies this registration, so request_irq and free_irq must
	// be given the same one.
	static int cookie;
	ASSERT_EQ(request_irq(LOMVEK_IRQ_B, other_handler, 0, "other", &cookie), 0);
	struct task_struct *a = proc("a");
	int fa = open_as(a);
	// Interrupt 43 is requested first and granted, then 44 fails. The driver has to give 43 back
	// and restore the slot's former pid, here 0.
	EXPECT_EQ(ioctl_as(a, fa, 0, arg(2, a->pid)), -EBUSY);
	EXPECT_EQ(table()[2].task, nullptr);
	EXPECT_EQ(table()[2].pid, 0u);
	EXPECT_EQ(pending()[0], a) << "still waiting to be bound";
	EXPECT_FALSE(sim::irq_info(LOMVEK_IRQ_A).requested) << "what it got is freed";
	EXPECT_EQ(irq_registered(), 0);
	free_irq(LOMVEK_IRQ_B, &cookie);
	// The retry needs no new open, because the failed bind left a in its pending slot.
	EXPECT_EQ(ioctl_as(a, fa, 0, arg(2, a->pid)), 0);
	EXPECT_EQ(table()[2].task, a);
}

TEST_F(LomvarTest, ReleaseClearsTheClosersSlots)
{
	struct task_struct *a = proc("a");
	struct task_struct *b = proc("b");
	int fa1 = open_as(a);
	int fb = open_as(b);
	ASSERT_EQ(ioctl_as(a, fa1, 0, arg(6, a->pid)), 0);
	ASSERT_EQ(ioctl_as(a, fa1, 0, arg(7, b->pid)), 0);
	int fa2 = open_as(a); /* a also waits in a pending slot again */
	ASSERT_GE(fa2, 0);
	EXPECT_EQ(pending()[0], a);
	// Release works by pid and not by file: closing the first descriptor clears client slot 6 and
	// also the pending slot that the second open took.
	close_tracked(a, fa1);
	EXPECT_EQ(table()[6].pid, 0u);
	EXPECT_EQ(table()[6].task, nullptr);
	EXPECT_EQ(pending()[0], nullptr);
	EXPECT_EQ(table()[7].task, b) << "another process's slot stays";
	(void)fb;
	(void)fa2;
}

TEST_F(LomvarTest, RacingOpensTakeDistinctSlots)
{
	constexpr int kOpeners = 12;
	std::vector<struct task_struct *> ps;
	for (int i = 0; i < kOpeners; i++)
		ps.push_back(proc("racer" + std::to_string(i)));
	std::atomic<int> ok{0}, refused{0};
	// Each thread writes only its own element, so plain ints do; the two counters are shared and
	// therefore atomic.
	std::vector<int> fds(kOpeners, -1);
	{
		std::vector<std::unique_ptr<sim::ProcessThread>> threads;
		for (int i = 0; i < kOpeners; i++)
			threads.emplace_back(new sim::ProcessThread(ps[i], [&, i] {
				fds[i] = sim::sys_open("/dev/lomvar", O_RDWR);
				if (fds[i] >= 0)
					ok++;
				else if (fds[i] == -EAGAIN)
					refused++;
			}));
		for (auto &t : threads)
			t->join();
	}
	EXPECT_EQ(ok.load(), 9);
	EXPECT_EQ(refused.load(), kOpeners - 9);
	std::set<struct task_struct *> holders(pending(), pending() + LOMVEK_SLOTS);
	// A set drops duplicates, so nine distinct tasks in nine slots mean that no two racing opens
	// chose the same index.
	EXPECT_EQ(holders.size(), 9u);
	EXPECT_EQ(holders.count(nullptr), 0u);
	// The threads bypassed open_as, whose push_back must not run concurrently. Their descriptors
	// are recorded here, after the joins, so that teardown closes them.
	for (int i = 0; i < kOpeners; i++)
		if (fds[i] >= 0)
			opened.push_back({ps[i], fds[i]});
}

TEST_F(LomvarTest, EachFailedLoadStepIsUndone)
{
	// The fixture has already loaded the module; it must go first so that init can run again with
	// a failure injected.
	ASSERT_EQ(sim::rmmod("lomvar"), 0);
	struct Case {
		const char *fn;
		int err;
		const char *line;
	};
	// The cases follow the order of the steps in init, so each later one has more to undo.
	const Case cases[] = {
		{"cdev_add", -ENOMEM, "lomvek: unable to register character device"},
		{"class_create", -ENOMEM, "Error!Class lomvar couldn't be created!"},
		{"device_create", -ENOMEM, "Error!Device file couldnt be created"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.fn);
		sim::log_clear();
		sim::vfs_fail(c.fn, c.err);
		// Init does not pass the injected -ENOMEM on: a failed registration becomes -EIO, a failed
		// class or device -EAGAIN.
		EXPECT_EQ(sim::insmod("lomvar"), !strcmp(c.fn, "cdev_add") ? -EIO : -EAGAIN);
		EXPECT_TRUE(sim::log_contains(c.line)) << sim::dmesg();
		EXPECT_FALSE(sim::exists("/dev/lomvar"));
		EXPECT_FALSE(sim::exists("/sys/class/lomvar"));
		sim::vfs_fail_clear();
	}
	// A normal load after the three failures shows that none of them left a name or node in the
	// way.
	ASSERT_EQ(sim::insmod("lomvar"), 0);
	sim::log_clear();
	ASSERT_EQ(sim::rmmod("lomvar"), 0);
	EXPECT_TRUE(sim::log_contains("TAMROK: Goodbye,Cruel World!"));
	EXPECT_FALSE(sim::exists("/dev/lomvar"));
}

} // namespace

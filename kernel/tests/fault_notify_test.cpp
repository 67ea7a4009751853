// Fault notification (SIGUSR1 to a parent that asked for it when a
// privileged child dies of a fatal signal), prctl 18, and the files
// /proc/<pid>/fault_notify and /proc/<pid>/times.
#include <gtest/gtest.h>

#include <linux/livedump.h>
#include <linux/coredump.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/mm.h>

#include <sim/coredump.h>
#include <sim/exec.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/task_hooks.h>
#include <sim/user.h>
#include <sim/uthread.h>
#include <sim/vfs.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The flags belong together: Linux refuses CLONE_THREAD without CLONE_SIGHAND, and CLONE_SIGHAND
// without CLONE_VM.
constexpr unsigned long THREAD = CLONE_VM | CLONE_THREAD | CLONE_SIGHAND | CLONE_FILES;

long prctl_as(task_struct *p, int option)
{
	// The guard has to live until the call returns, so that prctl (171 on 32-bit PowerPC) sees p
	// as the caller and not the test's own task.
	sim::ActAs a(p);
	return sim_syscall(171, (unsigned long)option, 0, 0, 0, 0, 0);
}

// Counts the records of signals sent, not the signals pending. Three dying threads therefore give
// 3 here although the parent takes a single SIGUSR1.
int usr1_count(task_struct *p)
{
	int n = 0;
	for (auto &r : sim::signal_records(p))
		n += r.sig == SIGUSR1;
	return n;
}

// Gives the tests a supervisor without administrator rights that has asked for notification, and
// children made under it on demand. Cores go to a RAM file system, so a dump that a fault causes
// can be looked up by the child's pid.
class FaultNotify : public testing::Test {
protected:
	void SetUp() override
	{
		sim::coredump_reset();
		sim::ramfs_mount("/var/core");
		strcpy(core_pattern, "/var/core/core.%p");
		sim::ProcessDesc ps;
		ps.comm = "supervisor";
		ps.sys_admin = ps.net_admin = false;
		parent_ = sim::process_create(ps);
		// This has to come before a child can die, and it needs the unprivileged parent described
		// above: a caller with administrator rights gets -EPERM from the same option.
		ASSERT_EQ(prctl_as(parent_, 18), 0);
		ASSERT_EQ(parent_->fault_notify, 1);
	}
	void TearDown() override { sim::coredump_reset(); }

	// The thread count includes the main thread, so threads = 3 makes two sleepers beside it. The
	// main thread runs main_prog after making them; if that returns or is null, it sleeps for ever
	// and the child stays alive for the test to end.
	task_struct *child(bool admin, int threads, sim::UserProgram main_prog = nullptr)
	{
		sim::ProcessDesc cs;
		cs.comm = "child";
		cs.sys_admin = cs.net_admin = admin;
		cs.parent = parent_;
		task_struct *c = sim::process_create(cs);
		sim::user_map(PAGE_SIZE, 3, c->mm);
		sim::uthread_start(c, [threads, main_prog] {
			for (int i = 1; i < threads; i++)
				sim::u_clone(THREAD, [] { for (;;) sim::u_sleep(1000); });
			if (main_prog)
				main_prog();
			for (;;)
				sim::u_sleep(1000);
		});
		// Waiting for the whole group matters because the tests expect one SIGUSR1 record for each
		// thread. A signal sent before the last clone would find fewer threads.
		sim::run_until([&] { return (int)sim::thread_group(c).size() == threads; });
		return c;
	}
	task_struct *parent_ = nullptr;
};

/* how a child ends, and whether its parent hears of it */
struct Ending {
	const char *what;
	bool admin;
	int threads;
	int how; /* 0 force SIGSEGV, 1 kill SIGKILL, 2 kill SIGTERM, 3 exit(0), 4 exit_group(0),
		    5 exit_group(3), 6 exec, 7 live dump then SIGSEGV later */
	bool notified;
};

class Notification : public FaultNotify, public testing::WithParamInterface<Ending> {};

// These carry orders from the test body to the child's program. The program reads g_how after it
// has seen g_go non-zero, so g_how has to be set first.
static std::atomic<int> g_how;
static std::atomic<int> g_go;

TEST_P(Notification, Table)
{
	const Ending &e = GetParam();
	g_how = e.how;
	g_go = 0;
	// For the endings that come from outside (0, 1, 2 and 7) g_go stays 0, and the main thread is
	// still in this loop when the signal or the dump request reaches it.
	task_struct *c = child(e.admin, e.threads, [] {
		while (!g_go)
			sim::u_sleep(1);
		switch (g_how.load()) {
		case 3:
			sim::u_exit(0);
		case 4:
			sim::u_exit_group(0);
		case 5:
			sim::u_exit_group(3);
		case 6: {
			sim::ExecDesc s;
			sim::u_exec(s);
			break;
		}
		default:
			break;
		}
	});
	// Noted while the child is alive, because the sender of the signal is checked after it has
	// ended.
	pid_t cpid = c->pid;
	uid_t cuid = __kuid_val(c->cred->uid);
	switch (e.how) {
	case 0:
		force_sig(SIGSEGV, c);
		break;
	case 1:
		kill_pid(find_vpid(cpid), SIGKILL, 0);
		break;
	case 2:
		kill_pid(find_vpid(cpid), SIGTERM, 0);
		break;
	case 7:
		EXPECT_EQ(sim_syscall(26, PTRACE_LIVEDUMP, (unsigned long)cpid, 0, 0, 0, 0), 0);
		break;
	default:
		g_go = 1;
		break;
	}
	// After an exec or a live dump the child lives on, so there is no end to wait for. The exec
	// case waits until the two other threads are gone.
	if (e.how == 6 || e.how == 7) {
		sim::run_until([&] { return sim::thread_group(c).size() == 1; });
		// A condition that is never true uses up the full 10 rounds. That gives a wrongly sent
		// SIGUSR1 time to arrive before the count is taken.
		sim::run_until([] { return false; }, 10);
	} else {
		ASSERT_TRUE(sim::run_until([&] { return sim::uthread_done(c); })) << e.what;
	}
	if (e.notified) {
		/* one per dying thread, pending once */
		EXPECT_EQ(usr1_count(parent_), e.threads) << e.what;
		// Standard signals do not queue. With three threads there are three records, but the list
		// of delivered signals holds one SIGUSR1.
		EXPECT_EQ(sim::deliver_signals(parent_), std::vector<int>{SIGUSR1}) << e.what;
		for (auto &r : sim::signal_records(parent_))
			if (r.sig == SIGUSR1) {
				EXPECT_EQ(r.code, SI_USER);
				// Each record has to name the child's process id, also those sent by threads whose
				// own id differs from it.
				EXPECT_EQ(r.sender, cpid);
			}
		(void)cuid;
	} else {
		EXPECT_EQ(usr1_count(parent_), 0) << e.what;
	}
	EXPECT_EQ(parent_->fault_notify, 1) << "the byte stays";
}

// The columns are name, administrator rights, threads, way of ending and whether the parent is
// told. The privileged rows with SIGSEGV or SIGKILL expect notice; SIGTERM, the exits, exec and
// the live dump do not, and neither do the unprivileged rows.
const Ending endings[] = {
	{ "SIGSEGV", true, 1, 0, true },
	{ "SIGSEGV with threads: once, pending once", true, 3, 0, true },
	{ "SIGKILL from outside", true, 1, 1, true },
	{ "SIGTERM", true, 1, 2, false },
	{ "SIGTERM with threads", true, 3, 2, false },
	{ "exit(0), one thread", true, 1, 3, false },
	{ "exit_group(0) with threads", true, 3, 4, false },
	{ "exit_group(3) with threads", true, 3, 5, false },
	{ "exec with threads", true, 3, 6, false },
	{ "live dump of the child", true, 3, 7, false },
	{ "unprivileged child, SIGSEGV", false, 1, 0, false },
	{ "unprivileged child, SIGKILL", false, 1, 1, false },
};

INSTANTIATE_TEST_SUITE_P(Endings, Notification, testing::ValuesIn(endings));

TEST_F(FaultNotify, ByteZeroSendsNothingAndNotificationComesBeforeTheCore)
{
	parent_->fault_notify = 0;
	task_struct *c = child(true, 1);
	force_sig(SIGSEGV, c);
	ASSERT_TRUE(sim::run_until([&] { return sim::uthread_done(c); }));
	EXPECT_EQ(usr1_count(parent_), 0);
	// The core is there although no signal was sent, so the byte governs the notice and not the
	// dump.
	EXPECT_TRUE(sim::ramfs_exists("/var/core/core." + std::to_string(c->pid))) << "dumped core";

	/* with the byte set, the parent knows while the core is written */
	parent_->fault_notify = 1;
	// A program that holds its pipe open stops the child in the middle of its dump. A SIGUSR1
	// counted at that moment must have been sent before the dump was complete.
	sim::core_pipe_program("/sbin/catcher", sim::PipeKind::Hold);
	strcpy(core_pattern, "|/sbin/catcher");
	// With a limit of 0 Linux does not wait for the pipe program to finish, so the limit has to be
	// non-zero here.
	core_pipe_limit = 1;
	task_struct *d = child(true, 1);
	force_sig(SIGSEGV, d);
	ASSERT_TRUE(sim::run_until([] { return sim::core_pipe_held("/sbin/catcher"); }));
	EXPECT_EQ(usr1_count(parent_), 1);
	sim::core_pipe_release("/sbin/catcher");
	ASSERT_TRUE(sim::run_until([&] { return sim::uthread_done(d); }));
}

TEST_F(FaultNotify, TheForkingThreadAloneIsTold)
{
	// Static variables can be used by the programs without a capture. They outlive one run of the
	// test, hence the reset on the next line.
	static std::atomic<pid_t> forker, kid;
	forker = kid = 0;
	sim::ProcessDesc ps;
	ps.comm = "daemon";
	ps.sys_admin = ps.net_admin = false;
	task_struct *d = sim::process_create(ps);
	sim::uthread_start(d, [] {
		// With a handler installed the signal shows up in handled_signals() of the thread that
		// took it, which is how the test tells the forking thread from the leader.
		sim::u_sigaction(SIGUSR1, 0x10001000);
		// The main thread sets its byte before it clones. The byte then passes to the forking
		// thread and on to the child, where it is checked below.
		EXPECT_EQ(sim::u_syscall(171, 18), 0);
		sim::u_clone(THREAD, [] {
			forker = current->pid;
			task_struct *k = sim::u_clone(0, [] {
				/* the child gains the administrator's rights (a set-id
				 * program), then faults */
				sim::set_capability(current, CAP_SYS_ADMIN, true);
				for (;;)
					sim::u_sleep(1000);
			});
			EXPECT_EQ(k->fault_notify, 1) << "a child starts with its parent's byte";
			kid = k->pid;
			for (;;)
				sim::u_sleep(1000);
		});
		for (;;)
			sim::u_sleep(1000);
	});
	ASSERT_TRUE(sim::run_until([] { return kid != 0; }));
	// The child's id is known as soon as the fork returns. These rounds let the child run and
	// raise its capability before it is made to fault.
	sim::run_until([] { return false; }, 3);
	task_struct *k = find_task_by_vpid(kid);
	ASSERT_NE(k, nullptr);
	force_sig(SIGSEGV, k);
	task_struct *f = find_task_by_vpid(forker);
	ASSERT_TRUE(sim::run_until([&] { return !sim::handled_signals(f).empty(); }));
	EXPECT_EQ(sim::handled_signals(f), std::vector<int>{SIGUSR1});
	EXPECT_TRUE(sim::handled_signals(d).empty()) << "the leader is not told";
}

TEST_F(FaultNotify, PrctlRefusesPrivilegedCallersAndExecKeepsTheByte)
{
	task_struct *admin = sim::process_create("root_daemon", true);
	EXPECT_EQ(prctl_as(admin, 18), -EPERM);
	EXPECT_EQ(admin->fault_notify, 0);
	/* exec keeps it */
	EXPECT_EQ(sim::exec(parent_), 0);
	EXPECT_EQ(parent_->fault_notify, 1);
	task_struct *kid = sim::fork_process(parent_);
	ASSERT_NE(kid, nullptr);
	EXPECT_EQ(kid->fault_notify, 1);
}

/* ---- the /proc files ---- */

class ProcFiles : public testing::Test {
protected:
	void SetUp() override
	{
		target_ = sim::process_create("target", false);
		dir_ = "/proc/" + std::to_string(target_->pid);
	}
	// Writes as the given process, to test the rights. The tests of the text format call
	// sim::write_file directly and so write as the test's own task.
	long write_as(task_struct *who, const std::string &file, const std::string &text)
	{
		sim::ActAs a(who);
		return sim::write_file(dir_ + "/" + file, text);
	}
	task_struct *target_;
	std::string dir_;
};

TEST_F(ProcFiles, FaultNotifyText)
{
	// The number may be decimal, octal or hexadecimal, and its low eight bits are stored: 0x1FF
	// gives 255 and 017 gives 15. At most 12 bytes are taken, so the long last text is cut to
	// twelve zeros and stores 0 instead of 7.
	struct {
		const char *text;
		long ret;
		unsigned stored;
	} cases[] = {
		{ "5", 1, 5 },
		{ "5\n", 2, 5 },
		{ "0x1FF", 5, 255 },
		{ "-1", 2, 255 },
		{ "017", 3, 15 },
		{ "abc", -EIO, 0 },
		{ "\n", 1, 0 },
		{ "00000000000000000000007", 12, 0 },
	};
	for (auto &c : cases) {
		// 77 is not among the expected values, so a row passes because of its write. This shows
		// that "abc" fails with -EIO and still leaves the byte at 0.
		target_->fault_notify = 77;
		EXPECT_EQ(sim::write_file(dir_ + "/fault_notify", c.text), c.ret) << c.text;
		EXPECT_EQ(target_->fault_notify, c.stored) << c.text;
		EXPECT_EQ(sim::cat(dir_ + "/fault_notify"), std::to_string(c.stored) + "\n") << c.text;
	}
}

TEST_F(ProcFiles, TimesText)
{
	target_->utime = 3;
	target_->stime = 4;
	EXPECT_EQ(sim::cat(dir_ + "/times"), "3 4");
	EXPECT_EQ(sim::write_file(dir_ + "/times", "7 9"), 3);
	EXPECT_EQ(sim::cat(dir_ + "/times"), "7 9");
	EXPECT_EQ(sim::write_file(dir_ + "/times", "11"), 2);
	EXPECT_EQ(target_->utime, 11u);
	EXPECT_EQ(target_->stime, 9u) << "one number leaves the system time";
	EXPECT_EQ(sim::write_file(dir_ + "/times", "0x10 -1"), 7);
	EXPECT_EQ(target_->utime, 16u);
	EXPECT_EQ(target_->stime, 0xFFFFFFFFu) << "low 32 bits";
	// The text is exactly 12 bytes long and is taken whole. 4294967297 is 2^32 + 1, of which the
	// low 32 bits are 1.
	EXPECT_EQ(sim::write_file(dir_ + "/times", "4294967297 2"), 12) << "at most 12 bytes";
	EXPECT_EQ(target_->utime, 1u);
	EXPECT_EQ(sim::write_file(dir_ + "/times", "x"), -EIO);
	/* a read at the end of the text gives end of file */
	target_->utime = 5;
	target_->stime = 6;
	int fd = sim::sys_open(dir_ + "/times", O_RDONLY);
	ASSERT_GE(fd, 0);
	std::string out;
	EXPECT_EQ(sim::read_some(fd, &out, 100), 3);
	EXPECT_EQ(out, "5 6");
	// The file position has moved past the three bytes, so a second read returns 0 and a reader
	// such as cat comes to an end.
	EXPECT_EQ(sim::read_some(fd, &out, 100), 0);
	sim::sys_close(fd);
}

TEST_F(ProcFiles, RightsModesPlaceAndGoneProcess)
{
	task_struct *plain = sim::process_create("plain", false);
	EXPECT_EQ(write_as(plain, "fault_notify", "1"), -EPERM);
	EXPECT_EQ(write_as(plain, "times", "1 1"), -EPERM);
	for (const char *f : { "fault_notify", "times" }) {
		sim::Stat st;
		ASSERT_EQ(sim::stat(dir_ + "/" + f, &st), 0) << f;
		EXPECT_EQ(st.mode, 0600u) << f;
		EXPECT_EQ(st.type, 'f');
		EXPECT_FALSE(sim::exists(dir_ + "/task/" + std::to_string(target_->pid) + "/" + f)) << f;
	}
	// The pagemap file does exist in the thread's directory, which shows that the path was right
	// and the two files are really absent there.
	EXPECT_TRUE(sim::exists(dir_ + "/task/" + std::to_string(target_->pid) + "/pagemap"));
	auto order = sim::proc_pid_entry_order();
	auto at = std::find(order.begin(), order.end(), "pagemap");
	ASSERT_NE(at, order.end());
	// Keeps at + 3 on an element of the list, since the three lines below read the entries that
	// follow pagemap.
	ASSERT_LE(at + 3, order.end() - 1);
	EXPECT_EQ(*(at + 1), "fault_notify");
	EXPECT_EQ(*(at + 2), "times");
	EXPECT_EQ(*(at + 3), "wchan");
	/* the process gone while the file is open */
	int fd = sim::sys_open(dir_ + "/fault_notify", O_RDWR);
	ASSERT_GE(fd, 0);
	// The file is opened first and the process ended afterwards, so the read and the write must
	// notice for themselves that it is gone.
	sim::process_end(target_);
	sim::process_release(target_);
	std::string out;
	EXPECT_EQ(sim::read_some(fd, &out, 10), -ESRCH);
	EXPECT_EQ(sim::write_some(fd, "1"), -ESRCH);
	sim::sys_close(fd);
}

} // namespace

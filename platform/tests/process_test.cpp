// Simulated processes: identity, privilege, signals, exit, CPU time.
#include <gtest/gtest.h>
#include <linux/kernel.h>
#include <linux/capability.h>
#include <linux/cred.h>
#include <linux/pid.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/time.h>

// The tests below use it to run a function the way module init and exit are run.
extern "C" int sim_run_in_process_context(int (*fn)(void *), void *arg);

TEST(Process, EachTestRunsAsAPrivilegedProcess)
{
	EXPECT_STREQ(current->comm, "test");
	EXPECT_EQ(current, sim::test_process());
	EXPECT_TRUE(capable(CAP_SYS_ADMIN));
	// Checked after capable() because in Linux it is a granted capability check that sets this
	// flag.
	EXPECT_TRUE(current->flags & PF_SUPERPRIV);
	EXPECT_TRUE(capable(CAP_NET_ADMIN));
	EXPECT_EQ(current_uid(), 0u);
	EXPECT_EQ(find_task_by_vpid(current->pid), current);
	EXPECT_EQ(current->parent, sim::init_process());
}

TEST(Process, PrivilegeAsCreated)
{
	// The uid goes with sys alone: a process that has only net is still uid 1000.
	struct {
		bool sys, net;
		uid_t uid;
	} cases[] = { { true, true, 0 }, { false, false, 1000 }, { true, false, 0 }, { false, true, 1000 } };
	for (auto &c : cases) {
		sim::ProcessDesc s;
		s.comm = "daemon";
		s.sys_admin = c.sys;
		s.net_admin = c.net;
		struct task_struct *p = sim::process_create(s);
		ASSERT_NE(p, nullptr);
		// Makes p current until the end of this loop pass, so each case starts again from the
		// test's own process.
		sim::ActAs as(p);
		EXPECT_EQ(current, p);
		EXPECT_EQ(capable(CAP_SYS_ADMIN), c.sys);
		EXPECT_EQ(capable(CAP_NET_ADMIN), c.net);
		EXPECT_EQ(ns_capable(&init_user_ns, CAP_SYS_ADMIN), c.sys);
		EXPECT_EQ(current_euid(), c.uid);
		// Stays clear when both capability checks above were refused, and is set once either was
		// granted.
		EXPECT_EQ((current->flags & PF_SUPERPRIV) != 0, c.sys || c.net);
	}
	EXPECT_STREQ(current->comm, "test") << "the scope guard gives the thread back";
	EXPECT_FALSE(has_capability(sim::process_create("plain", false), CAP_SYS_ADMIN));
}

TEST(Process, PidsAndParents)
{
	struct task_struct *parent = sim::process_create("parent", true, 4321);
	ASSERT_NE(parent, nullptr);
	EXPECT_EQ(parent->pid, 4321);
	// The pid is still in use, so creation fails instead of handing out a duplicate.
	EXPECT_EQ(sim::process_create("dup", true, 4321), nullptr);
	// Pid 0 leaves the choice of number to the simulator.
	struct task_struct *child = sim::process_create("child", false, 0, parent);
	EXPECT_EQ(child->real_parent, parent);
	EXPECT_EQ(find_task_by_vpid(4321), parent);
	// Takes a reference that outlives the task, so the test can still ask about this pid after the
	// child is released. put_pid gives it back.
	struct pid *pid = find_get_pid(child->pid);
	ASSERT_NE(pid, nullptr);
	EXPECT_EQ(pid_task(pid, PIDTYPE_PID), child);
	EXPECT_EQ(pid_nr(pid), child->pid);

	// Death has two steps: process_end leaves a zombie that can still be found by pid, and
	// process_release then frees the number.
	sim::process_end(parent);
	EXPECT_EQ(child->real_parent, sim::init_process()) << "orphans go to init";
	EXPECT_EQ(find_task_by_vpid(4321), parent) << "a zombie keeps its pid";
	EXPECT_TRUE(pid_alive(parent));
	sim::process_release(parent);
	EXPECT_EQ(find_task_by_vpid(4321), nullptr);
	EXPECT_EQ(kill_pid(pid, SIGUSR1, 0), 0);
	sim::process_release(child);
	EXPECT_EQ(pid_task(pid, PIDTYPE_PID), nullptr);
	// The struct pid is still valid through its reference but no longer leads to a task.
	EXPECT_EQ(kill_pid(pid, SIGUSR1, 0), -ESRCH);
	put_pid(pid);
}

TEST(Signals, RecordedPerProcessInOrder)
{
	struct task_struct *p = sim::process_create("target", false);
	EXPECT_FALSE(signal_pending(p));
	EXPECT_EQ(send_sig(SIGUSR1, p, 0), 0);
	EXPECT_TRUE(signal_pending(p));
	struct siginfo info;
	memset(&info, 0, sizeof(info));
	info.si_signo = SIGBUS;
	info.si_code = BUS_ADRERR;
	info.si_addr = (void *)0x1000;
	// The siginfo travels with the signal, so its code and address must reappear in the record and
	// in dequeue_signal below.
	force_sig_info(SIGBUS, &info, p);
	// The last argument picks the origin: 1 is recorded as SI_KERNEL, while the 0 used for SIGUSR1
	// gives SI_USER and the sender's pid.
	send_sig(38, p, 1);
	EXPECT_EQ(sim::signals_of(p), (std::vector<int>{SIGUSR1, SIGBUS, 38}));
	auto recs = sim::signal_records(p);
	EXPECT_EQ(recs[0].code, SI_USER);
	EXPECT_EQ(recs[0].sender, current->pid);
	EXPECT_EQ(recs[1].code, BUS_ADRERR);
	EXPECT_EQ(recs[1].addr, (void *)0x1000);
	EXPECT_EQ(recs[2].code, SI_KERNEL);
	EXPECT_TRUE(sim::got_signal(p, 38));
	EXPECT_FALSE(sim::got_signal(p, SIGTERM));
	// 65 is beyond the last valid signal number.
	EXPECT_EQ(send_sig(65, p, 0), -EINVAL);

	sigset_t mask;
	sigemptyset(&mask);
	sigaddset(&mask, SIGBUS);
	siginfo_t got;
	EXPECT_EQ(dequeue_signal(p, &mask, &got), SIGBUS);
	EXPECT_EQ(got.si_addr, (void *)0x1000);
	// SIGBUS has already been dequeued, so two signals remain, in the order they were sent.
	EXPECT_EQ(sim::deliver_signals(p), (std::vector<int>{SIGUSR1, 38}));
	EXPECT_FALSE(signal_pending(p));
	EXPECT_EQ(sim::signals_of(p).size(), 3u) << "the record stays";
}

TEST(Signals, ExitTellsTheParentAndDeadTasksGetNothing)
{
	struct task_struct *parent = sim::process_create("parent", true);
	struct task_struct *child = sim::process_create("child", true, 0, parent);
	// The parent is told how the child ended: CLD_KILLED, since a signal did it.
	sim::process_kill(child, SIGSEGV);
	EXPECT_TRUE(child->flags & PF_SIGNALED);
	auto recs = sim::signal_records(parent);
	ASSERT_EQ(recs.size(), 1u);
	EXPECT_EQ(recs[0].sig, SIGCHLD);
	EXPECT_EQ(recs[0].code, CLD_KILLED);
	EXPECT_EQ(recs[0].sender, child->pid);
	// its default is to be ignored: nothing waits to interrupt the parent
	EXPECT_FALSE(signal_pending(parent));
	EXPECT_EQ(child->mm, nullptr);
	EXPECT_TRUE(child->flags & PF_EXITING);
	// The child has exited but is not released, so the pointer can still be used; the signal is
	// simply not recorded.
	send_sig(SIGUSR1, child, 0);
	EXPECT_FALSE(sim::got_signal(child, SIGUSR1));
}

TEST(Process, ModuleInitAndExitRunAsInsmodAndRmmod)
{
	// The lambda has to convert to a plain function pointer and so cannot capture; it reports
	// through these statics instead.
	static std::string seen;
	static bool priv;
	auto fn = [](void *) -> int {
		seen += current->comm;
		seen += ",";
		priv = capable(CAP_SYS_ADMIN);
		return 0;
	};
	int cookie;
	seen.clear();
	EXPECT_EQ(sim_run_in_process_context(fn, &cookie), 0);
	// A second run with the same argument counts as the exit, so it gets the name rmmod.
	EXPECT_EQ(sim_run_in_process_context(fn, &cookie), 0);
	EXPECT_EQ(seen, "insmod,rmmod,");
	EXPECT_TRUE(priv);
	EXPECT_STREQ(current->comm, "test");
}

TEST(Process, TicksAreChargedToTheRunningTask)
{
	struct task_struct *p = sim::process_create("busy", true);
	struct task_struct *q = sim::process_create("idle", true);
	// The flag selects the account: true charges ticks to utime, false to stime.
	sim::set_tick_task(p, true);
	sim::advance_jiffies(10);
	sim::set_tick_task(p, false);
	sim::advance_jiffies(3);
	sim::set_tick_task(q, true);
	sim::advance_jiffies(2);
	// With no task set, the next five ticks are charged to neither process, which the totals below
	// confirm.
	sim::set_tick_task(nullptr);
	sim::advance_jiffies(5);
	EXPECT_EQ(p->utime, 10ul);
	EXPECT_EQ(p->stime, 3ul);
	EXPECT_EQ(q->utime, 2ul);
	EXPECT_EQ(cputime_to_jiffies(p->utime), 10ul);
}

TEST(Process, CredentialsCanBeReplaced)
{
	struct task_struct *p = sim::process_create("setuid", true);
	sim::ActAs as(p);
	// Returns a private copy. Nothing changes for the process until commit_creds, which also takes
	// over the reference, so c must not be used after it.
	struct cred *c = prepare_creds();
	ASSERT_NE(c, nullptr);
	c->euid = 500;
	cap_lower(c->cap_effective, CAP_SYS_ADMIN);
	commit_creds(c);
	EXPECT_EQ(current_euid(), 500u);
	EXPECT_FALSE(capable(CAP_SYS_ADMIN));
	// Only CAP_SYS_ADMIN was lowered, and changing euid in the copy did not drop the other
	// capability.
	EXPECT_TRUE(capable(CAP_NET_ADMIN));
}

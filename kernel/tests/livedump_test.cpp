// Live core dumps: the request's validation, the clone group and its core,
// the target running on, signals during the dump, own-process dumps, the
// core writer's statuses, failures, and the attach to one's own threads.
#include <gtest/gtest.h>

#include <linux/livedump.h>
#include <linux/coredump.h>
#include <linux/sched.h>
#include <linux/capability.h>
#include <linux/jiffies.h>
#include <linux/mm.h>
#include <asm/ptrace.h>

#include <sim/coredump.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/task_hooks.h>
#include <sim/time.h>
#include <sim/user.h>
#include <sim/uthread.h>
#include <sim/vfs.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

namespace {

u32 be32(const std::string &s, size_t at)
{
	const unsigned char *b = (const unsigned char *)s.data() + at;
	return (u32)b[0] << 24 | (u32)b[1] << 16 | (u32)b[2] << 8 | b[3];
}

struct Note {
	u32 type;
	std::string desc;
};

/* the notes of an ELF32 big-endian core */
std::vector<Note> core_notes(const std::string &core)
{
	std::vector<Note> v;
	if (core.size() < 52)
		return v;
	u32 phoff = be32(core, 28);
	u32 phnum = (u32)(unsigned char)core[44] << 8 | (unsigned char)core[45];
	for (u32 i = 0; i < phnum; i++) {
		size_t ph = phoff + 32 * i;
		if (be32(core, ph) != 4)
			continue;
		u32 off = be32(core, ph + 4), size = be32(core, ph + 16);
		for (u32 at = off; at + 12 <= off + size;) {
			u32 namesz = be32(core, at), descsz = be32(core, at + 4), type = be32(core, at + 8);
			at += 12 + ((namesz + 3) & ~3u);
			v.push_back({type, core.substr(at, descsz)});
			at += (descsz + 3) & ~3u;
		}
	}
	return v;
}

std::vector<u32> prstatus_pids(const std::string &core)
{
	std::vector<u32> pids;
	for (auto &n : core_notes(core))
		if (n.type == 1)
			pids.push_back(be32(n.desc, 24));
	return pids;
}

class LiveDump : public testing::Test {
protected:
	void SetUp() override
	{
		sim::coredump_reset();
		sim::ramfs_mount("/var/core");
		strcpy(core_pattern, "/var/core/core.%p");
	}
	void TearDown() override { sim::coredump_reset(); }

	/* a process whose main thread sleeps interruptibly for ever (a
	 * restarted nanosleep), with n - 1 further threads doing the same */
	task_struct *sleeper(const char *comm, int n = 1, bool admin = true)
	{
		sim::ProcessSpec spec;
		spec.comm = comm;
		spec.sys_admin = spec.net_admin = admin;
		task_struct *p = sim::process_create(spec);
		EXPECT_NE(p, nullptr);
		sim::user_map(2 * PAGE_SIZE, 3, p->mm);
		sim::set_cmdline(p, {comm, "-d"});
		sim::uthread_start(p, [n] {
			for (int i = 1; i < n; i++)
				sim::u_clone(CLONE_VM | CLONE_THREAD | CLONE_SIGHAND | CLONE_FILES,
					     [] { for (;;) sim::u_sleep(1000); });
			for (;;)
				sim::u_sleep(1000);
		});
		sim::run_until([&] { return (int)sim::thread_group(p).size() == n; });
		return p;
	}

	long livedump(task_struct *target, unsigned long data = 0)
	{
		return sim_syscall(26, PTRACE_LIVEDUMP, (unsigned long)target->pid, 0, data, 0, 0);
	}
};

TEST_F(LiveDump, SingleThreadedTargetDumpsAndRunsOn)
{
	task_struct *t = sleeper("daemon");
	long r = livedump(t);
	EXPECT_EQ(r, 0);
	std::string core = sim::ramfs_data("/var/core/core." + std::to_string(t->pid));
	ASSERT_GT(core.size(), 52u);
	EXPECT_EQ(core.substr(0, 4), "\x7f" "ELF");
	auto pids = prstatus_pids(core);
	ASSERT_EQ(pids.size(), 1u);
	EXPECT_EQ(pids[0], (u32)t->pid);
	EXPECT_FALSE(sim::uthread_done(t));
	EXPECT_FALSE(sim::got_signal(sim::init_process(), SIGCHLD));
}

} // namespace

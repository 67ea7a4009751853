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
#include <sim/mem.h>
#include <sim/process.h>
#include <sim/task_hooks.h>
#include <sim/time.h>
#include <sim/user.h>
#include <sim/uthread.h>
#include <sim/vfs.h>

#include <algorithm>
#include <atomic>
#include <unistd.h>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The bytes are read as unsigned, since a plain char of 0x80 or more could be sign-extended and
// spoil the upper bits. The caller has to make sure that four bytes exist at the offset.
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
	// An ELF32 header is 52 bytes long, so a shorter or empty core has no notes and the header
	// fields below are not read.
	if (core.size() < 52)
		return v;
	// In an ELF32 header the offset of the program headers is at byte 28 and their number is the
	// halfword at byte 44. Each program header takes 32 bytes, and type 4 is PT_NOTE.
	u32 phoff = be32(core, 28);
	u32 phnum = (u32)(unsigned char)core[44] << 8 | (unsigned char)core[45];
	for (u32 i = 0; i < phnum; i++) {
		size_t ph = phoff + 32 * i;
		if (be32(core, ph) != 4)
			continue;
		u32 off = be32(core, ph + 4), size = be32(core, ph + 16);
		// A note needs its 12-byte header inside the segment; what is left at the end and is
		// shorter than that stops the walk.
		for (u32 at = off; at + 12 <= off + size;) {
			u32 namesz = be32(core, at), descsz = be32(core, at + 4), type = be32(core, at + 8);
			// Name and contents are each padded to a multiple of four. A name size of 5, "CORE"
			// with its zero byte, takes 8 bytes, so the contents start 20 bytes after the note.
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
	// Type 1 is NT_PRSTATUS, written once per thread. In the 32-bit PowerPC layout the thread's id
	// is at byte 24 of its contents.
	for (auto &n : core_notes(core))
		if (n.type == 1)
			pids.push_back(be32(n.desc, 24));
	return pids;
}

// Sends cores to files named by pid in a RAM file system and makes targets that sleep in
// interruptible calls. A test dumps such a target with livedump(), reads the file back and takes
// it apart with the functions above, then checks that the target still runs.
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
	task_struct *sleeper(const char *comm, int n = 1, bool admin = true, task_struct *parent = nullptr)
	{
		sim::ProcessDesc spec;
		spec.comm = comm;
		spec.parent = parent;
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
		// The tests compare the thread count with the notes in the core, so the target is handed
		// out after its last thread has appeared.
		sim::run_until([&] { return (int)sim::thread_group(p).size() == n; });
		return p;
	}

	// Makes the request (ptrace is system call 26 on PowerPC) from the test's own task, and comes
	// back when the dump has ended. A data value of 0 means no parameter block; otherwise it is an
	// address in the caller's memory.
	long livedump(task_struct *target, unsigned long data = 0)
	{
		return sim_syscall(26, PTRACE_LIVEDUMP, (unsigned long)target->pid, 0, data, 0, 0);
	}
};

/* the bytes of the core's PT_LOAD at a user address */
bool core_word(const std::string &core, u32 addr, u32 *value)
{
	u32 phoff = be32(core, 28);
	u32 phnum = (u32)(unsigned char)core[44] << 8 | (unsigned char)core[45];
	for (u32 i = 0; i < phnum; i++) {
		size_t ph = phoff + 32 * i;
		u32 vaddr = be32(core, ph + 8), size = be32(core, ph + 16);
		// Type 1 is PT_LOAD. The whole word has to lie in the bytes the file holds: for a segment
		// of 0x1000 bytes at 0x10000, address 0x10FFC is accepted and 0x10FFD is not. If no
		// segment fits, value is left alone and the result is false.
		if (be32(core, ph) == 1 && addr >= vaddr && addr + 4 <= vaddr + size) {
			*value = be32(core, be32(core, ph + 4) + (addr - vaddr));
			return true;
		}
	}
	return false;
}

/* the register words of a thread's NT_PRSTATUS */
std::vector<u32> core_regs(const std::string &core, pid_t tid)
{
	// The registers start at byte 72 of the status note, 48 words in the order of pt_regs. r13 is
	// therefore at 72 + 4 * 13 = 124, and word 40 is the trap word.
	for (auto &n : core_notes(core))
		if (n.type == 1 && be32(n.desc, 24) == (u32)tid) {
			std::vector<u32> r;
			for (int i = 0; i < 48; i++)
				r.push_back(be32(n.desc, 72 + 4 * i));
			return r;
		}
	// An empty result means that the core has no such thread. The callers check for 48 words
	// before they index.
	return {};
}

// Returns what the command printed and drops its exit status. If the command cannot be started the
// result is empty, which have() takes as a missing tool.
std::string run(const std::string &cmd)
{
	std::string out;
	FILE *f = popen(cmd.c_str(), "r");
	if (!f)
		return out;
	char buf[4096];
	size_t n;
	while ((n = fread(buf, 1, sizeof(buf), f)) > 0)
		out.append(buf, n);
	pclose(f);
	return out;
}

bool have(const char *tool) { return !run(std::string("command -v ") + tool + " 2>/dev/null").empty(); }

std::string save(const std::string &core)
{
	// This must be a writable array, because mkstemp puts the real name in place of the X
	// characters.
	char name[] = "/tmp/livedump_core_XXXXXX";
	int fd = mkstemp(name);
	if (fd < 0)
		return "";
	if (write(fd, core.data(), core.size()) != (ssize_t)core.size()) {
		close(fd);
		return "";
	}
	close(fd);
	// The returned path belongs to the caller, who removes the file when the tools have read it.
	// An empty string reports a failure.
	return name;
}

TEST_F(LiveDump, SingleThreadedTargetDumpsAndRunsOn)
{
	task_struct *parent = sim::process_create("supervisor");
	task_struct *t = sleeper("daemon", 1, true, parent);
	long r = livedump(t);
	EXPECT_EQ(r, 0);
	std::string core = sim::ramfs_data("/var/core/core." + std::to_string(t->pid));
	ASSERT_GT(core.size(), 52u);
	EXPECT_EQ(core.substr(0, 4), "\x7f" "ELF");
	auto pids = prstatus_pids(core);
	ASSERT_EQ(pids.size(), 1u);
	EXPECT_EQ(pids[0], (u32)t->pid);
	EXPECT_FALSE(sim::uthread_done(t));
	// The clone of the leader has the target's parent and SIGCHLD as its exit signal, so its end
	// could look like the death of the daemon. The supervisor must not see that.
	EXPECT_FALSE(sim::got_signal(parent, SIGCHLD));
	/* the clone is gone: the id names the target alone */
	EXPECT_EQ(find_task_by_vpid(t->pid), t);
	struct pid *pid = find_vpid(t->pid);
	ASSERT_NE(pid, nullptr);
	EXPECT_EQ(pid->task, t);
	// During a dump the clones are further owners of the target's id and are found in this array.
	// An entry that stays set would be a clone left behind.
	for (auto *m : pid->more)
		EXPECT_EQ(m, nullptr);
	/* its sleep was interrupted and restarted (the target goes on by
	 * itself once the dump has let it go) */
	EXPECT_TRUE(sim::run_until([&] { return sim::syscall_restarts(t) >= 1; }));
}

TEST_F(LiveDump, EightThreadsCloneWithTheirIdsAndLaterWritesStayOut)
{
	task_struct *parent = sim::process_create("supervisor");
	sim::ProcessDesc spec;
	spec.comm = "octo";
	spec.parent = parent;
	task_struct *t = sim::process_create(spec);
	ASSERT_NE(t, nullptr);
	u32 addr = sim::user_map(PAGE_SIZE, 3, t->mm);
	// The four letters have the codes 4C 49 56 45, which a big-endian machine reads as the word
	// 0x4C495645. The checks of the core look for that value.
	ASSERT_TRUE(sim::user_write(addr, "LIVE", 4, t->mm));
	sim::set_cmdline(t, {"octo", "--serve", "7"});
	// 1 asks the main thread to store its new value and 2 reports that the store is done, so the
	// test reads the memory after the change.
	static std::atomic<int> go;
	go = 0;
	sim::uthread_start(t, [addr] {
		for (int i = 1; i < 8; i++)
			sim::u_clone(CLONE_VM | CLONE_THREAD | CLONE_SIGHAND | CLONE_FILES,
				     [] { for (;;) sim::u_sleep(1000); });
		for (;;) {
			sim::u_sleep(5);
			if (go == 1) {
				sim::u_store(addr, 0x12345678u);
				go = 2;
			}
		}
	});
	ASSERT_TRUE(sim::run_until([&] { return sim::thread_group(t).size() == 8; }));
	// The list is taken before the dump. The same tasks are checked afterwards, so a clone that
	// had taken the place of an original would be noticed.
	auto threads = sim::thread_group(t);

	EXPECT_EQ(livedump(t), 0);
	std::string core = sim::ramfs_data("/var/core/core." + std::to_string(t->pid));
	auto pids = prstatus_pids(core);
	std::vector<u32> want;
	for (auto *th : threads)
		want.push_back((u32)th->pid);
	// Both lists are sorted because the test cares which ids are in the core and not in which
	// order the threads were written.
	std::sort(pids.begin(), pids.end());
	std::sort(want.begin(), want.end());
	EXPECT_EQ(pids, want);
	u32 word = 0;
	ASSERT_TRUE(core_word(core, addr, &word));
	EXPECT_EQ(word, 0x4C495645u); /* "LIVE" */

	/* the target runs on: all its threads, and its later store lands in
	 * its own memory only */
	go = 1;
	ASSERT_TRUE(sim::run_until([] { return go == 2; }));
	u32 now = 0;
	ASSERT_TRUE(sim::user_read32(addr, &now, t->mm));
	EXPECT_EQ(now, 0x12345678u);
	ASSERT_TRUE(core_word(core, addr, &word));
	EXPECT_EQ(word, 0x4C495645u);
	EXPECT_EQ(sim::thread_group(t).size(), 8u);
	for (auto *th : threads) {
		EXPECT_FALSE(sim::uthread_done(th));
		EXPECT_EQ(find_task_by_vpid(th->pid), th);
	}
	EXPECT_FALSE(sim::got_signal(parent, SIGCHLD));

	/* the tools read the core as the board's */
	std::string path = save(core);
	ASSERT_FALSE(path.empty());
	// The host may lack these tools. A missing one skips its own checks and the test still counts.
	if (have("file")) {
		std::string f = run("file -b " + path);
		EXPECT_NE(f.find("ELF 32-bit MSB core file, PowerPC"), std::string::npos) << f;
		EXPECT_NE(f.find("from 'octo --serve 7'"), std::string::npos) << f;
	}
	if (have("readelf")) {
		std::string n = run("readelf -n " + path);
		size_t count = 0;
		for (size_t at = n.find("NT_PRSTATUS"); at != std::string::npos; at = n.find("NT_PRSTATUS", at + 1))
			count++;
		EXPECT_EQ(count, 8u) << n;
		EXPECT_NE(n.find("NT_PRPSINFO"), std::string::npos) << n;
	}
	if (have("powerpc-linux-gnu-objdump")) {
		std::string h = run("powerpc-linux-gnu-objdump -h " + path);
		// The binutils give each thread's registers a section called .reg/ followed by the thread
		// id, so the names show that the eight ids were read correctly.
		for (auto *th : threads)
			EXPECT_NE(h.find(".reg/" + std::to_string(th->pid)), std::string::npos) << h;
		EXPECT_NE(h.find("load"), std::string::npos) << h;
		char a[16];
		snprintf(a, sizeof(a), "%08x", addr);
		std::string dump = run("powerpc-linux-gnu-objdump -s " + path);
		EXPECT_NE(dump.find("4c495645"), std::string::npos);
	}
	unlink(path.c_str());
}

} // namespace

namespace {

/* ---- validation, in the order of the checks ---- */

u32 params_block(s32 nice, u32 io, s32 oom, u32 limit, task_struct *owner)
{
	u32 w[4] = { (u32)nice, io, (u32)oom, limit };
	unsigned char b[16];
	// Lays the words out in big-endian order whatever the host is. A nice value of -5 is
	// 0xFFFFFFFB and becomes FF FF FF FB; for i = 3 the shift is 24 - 24 = 0, which takes the
	// lowest byte.
	for (int i = 0; i < 16; i++)
		b[i] = (unsigned char)(w[i / 4] >> (24 - 8 * (i % 4)));
	// The block has to be in the memory of the process that makes the request, since the address
	// is looked up there and not in the target.
	return sim::user_alloc(b, sizeof(b), owner->mm);
}

struct ValidationCase {
	const char *what;
	long want;
};

TEST_F(LiveDump, ValidationInOrderLeavesNoBusyMark)
{
	/* a target that never runs: every case fails before it is touched */
	sim::ProcessDesc ts;
	ts.comm = "target";
	ts.sys_admin = ts.net_admin = false;
	task_struct *t = sim::process_create(ts);
	ASSERT_NE(t, nullptr);
	sim::ProcessDesc cs;
	cs.comm = "caller";
	cs.sys_admin = cs.net_admin = false; /* uid 1000, like the target */
	task_struct *caller = sim::process_create(cs);
	sim::ProcessDesc os;
	os.comm = "other";
	os.sys_admin = os.net_admin = false;
	// The target and the first caller share uid 1000. Another uid without capabilities is what
	// makes the access check fail below.
	os.uid = 2000;
	task_struct *other = sim::process_create(os);

	auto as = [&](task_struct *who, pid_t pid, unsigned long data) {
		sim::ActAs a(who);
		return sim_syscall(26, PTRACE_LIVEDUMP, (unsigned long)pid, 0, data, 0, 0);
	};
	// A refused request must leave this bit clear, because a mark that stayed would turn later
	// requests away with -EINPROGRESS.
	auto busy = [&] { return (t->livedump_flags & (1UL << LIVEDUMP_BUSY)) != 0; };

	EXPECT_EQ(as(caller, 32000, 0), -ESRCH);
	EXPECT_EQ(as(other, t->pid, 0), -EPERM) << "access check";

	/* parameters, read from the caller's memory; a refused request is
	 * freed */
	auto mem = sim::mem_snapshot();
	// Each row breaks one rule and leaves the other values at 0, except the last. There a nice
	// value of -1 alone would give -EPERM, but the level 9 is out of range and -EINVAL wins, so
	// the ranges are checked first.
	struct {
		const char *what;
		s32 nice;
		u32 io;
		s32 oom;
		u32 limit;
		long want;
	} params[] = {
		{ "nice above 19", 20, 0, 0, 0, -EINVAL },
		{ "nice below -20", -21, 0, 0, 0, -EINVAL },
		{ "level above 7", 0, 8, 0, 0, -EINVAL },
		{ "oom_adj below -17", 0, 0, -18, 0, -EINVAL },
		{ "oom_adj above 15", 0, 0, 16, 0, -EINVAL },
		{ "negative nice, no CAP_SYS_NICE", -1, 0, 0, 0, -EPERM },
		{ "core limit, no CAP_SYS_RESOURCE", 0, 0, 0, 4096, -EPERM },
		{ "range before privilege", -1, 9, 0, 0, -EINVAL },
	};
	for (auto &c : params) {
		u32 blk = params_block(c.nice, c.io, c.oom, c.limit, caller);
		EXPECT_EQ(as(caller, t->pid, blk), c.want) << c.what;
		EXPECT_FALSE(busy()) << c.what;
	}
	// The address is not mapped in the caller, so copying the parameters fails. The busy mark and
	// the request still have to be cleaned up.
	EXPECT_EQ(as(caller, t->pid, 0x10), -EFAULT);
	EXPECT_FALSE(busy());
	EXPECT_TRUE(sim::mem_leaks_since(mem).empty()) << "request left behind";

	/* the states of the target, each on its own */
	t->flags |= PF_SIGNALED;
	EXPECT_EQ(as(caller, t->pid, 0), -EINVAL) << "killed by a signal";
	t->flags &= ~PF_SIGNALED;
	t->signal->flags |= SIGNAL_GROUP_EXIT;
	EXPECT_EQ(as(caller, t->pid, 0), -EINVAL) << "group exit";
	t->signal->flags = 0;
	struct livedump_request dummy;
	// The pointer being set is the point here; the request is not filled in. It has to be taken
	// away again before the next case, which would otherwise fail for this reason.
	t->livedump_req = &dummy;
	EXPECT_EQ(as(caller, t->pid, 0), -EINVAL) << "a request already";
	t->livedump_req = nullptr;
	t->livedump_flags |= 1UL << LIVEDUMP_BUSY;
	EXPECT_EQ(as(caller, t->pid, 0), -EINPROGRESS);
	EXPECT_TRUE(busy()) << "another request's mark stays";
	t->livedump_flags = 0;
	// The expected error is the same as for other unfit states, so the flags are reset to this bit
	// alone. The busy mark must not remain beside it.
	t->livedump_flags |= 1UL << LIVEDUMP_EXITING;
	EXPECT_EQ(as(caller, t->pid, 0), -EINVAL) << "leader already exiting";
	EXPECT_FALSE(busy());
	t->livedump_flags = 0;

	/* traced: by the caller and stopped, then running */
	{
		// The inner block ends the caller's identity right after the seize, before the test body
		// changes the target's state by hand.
		sim::ActAs a(caller);
		ASSERT_EQ(sim_syscall(26, 0x4206 /* PTRACE_SEIZE */, (unsigned long)t->pid, 0, 0, 0, 0), 0);
	}
	sim::ptrace_stop(t);
	EXPECT_EQ(as(caller, t->pid, 0), -EPERM) << "tracer of a stopped target";
	EXPECT_TRUE(task_is_traced(t)) << "the stop stays";
	// The tracer stays the same and the stop alone is lifted. That changes the answer from -EPERM
	// to -EINVAL.
	t->state = TASK_RUNNING;
	EXPECT_EQ(as(caller, t->pid, 0), -EINVAL) << "traced";
	// Undoes the seize by hand. Tracing also makes the tracer the target's parent, so the parent
	// pointer has to be put back as well as the flag.
	t->ptrace = 0;
	t->parent = t->real_parent;

	/* no map (past the release of its memory) */
	struct mm_struct *mm = t->mm;
	t->mm = nullptr;
	EXPECT_EQ(as(caller, t->pid, 0), -EINVAL) << "no map";
	t->mm = mm;
	EXPECT_FALSE(busy());
}

TEST_F(LiveDump, RefusedCoreLimitClearsTheMarkForALaterRequest)
{
	sim::ProcessDesc cs;
	cs.comm = "dumper";
	cs.no_caps = { CAP_SYS_RESOURCE };
	task_struct *caller = sim::process_create(cs);
	task_struct *t = sleeper("victim");
	// A core limit of 1 << 20 bytes needs CAP_SYS_RESOURCE, the one capability this caller lacks.
	u32 blk = params_block(0, 0, 0, 1 << 20, caller);
	{
		sim::ActAs a(caller);
		EXPECT_EQ(sim_syscall(26, PTRACE_LIVEDUMP, (unsigned long)t->pid, 0, blk, 0, 0), -EPERM);
		// The same caller succeeds once it asks for no limit. If the refused request had left its
		// mark, this call would give -EINPROGRESS.
		EXPECT_EQ(sim_syscall(26, PTRACE_LIVEDUMP, (unsigned long)t->pid, 0, 0, 0, 0), 0);
	}
	EXPECT_TRUE(sim::ramfs_exists("/var/core/core." + std::to_string(t->pid)));
}

} // namespace

namespace {

/* ---- a dump held open by its pipe program ---- */

class HeldDump : public LiveDump {
protected:
	void SetUp() override
	{
		// The base has to run first: it resets the dump state and sets a file pattern, which the
		// lines below replace with the pipe.
		LiveDump::SetUp();
		sim::core_pipe_program("/sbin/corecatch", sim::PipeKind::Hold);
		strcpy(core_pattern, "|/sbin/corecatch %p");
		// A non-zero limit makes Linux wait for the pipe program, which keeps a dump open until it
		// is released. Four leaves room for more than one dump at a time.
		core_pipe_limit = 4;
	}
	/* the tracer's request on its own host thread */
	void start(task_struct *t, unsigned long data = 0, task_struct *tracer = nullptr)
	{
		tracer_ = tracer ? tracer : sim::process_create("tracer");
		// The value 1 stands for a call that has not returned. A live dump can itself return 1,
		// the count of other threads, so start() and finish() suit dumps that are expected to end
		// with another result.
		result_ = 1;
		pid_t pid = t->pid;
		// The request blocks until the pipe program lets go, so it cannot run on the thread of the
		// test body. pid and data are captured by value because the call outlasts this method.
		thread_ = std::make_unique<sim::ProcessThread>(tracer_, [this, pid, data] {
			result_ = sim_syscall(26, PTRACE_LIVEDUMP, (unsigned long)pid, 0, data, 0, 0);
		});
		// A failed ASSERT leaves this method and not the test that called it. After a return
		// without failure the clones exist and the dump is in progress.
		ASSERT_TRUE(sim::run_until([] { return sim::core_pipe_held("/sbin/corecatch"); }));
	}
	long finish()
	{
		// The release comes first, since the request cannot return while the program holds the
		// pipe and the join would wait for ever.
		sim::core_pipe_release("/sbin/corecatch");
		EXPECT_TRUE(sim::run_until([this] { return result_ != 1; }));
		thread_->join();
		return result_;
	}
	/* the clones of a target thread: the further owners of its id */
	std::vector<task_struct *> clones_of(task_struct *th)
	{
		std::vector<task_struct *> v;
		// The original is the id's main owner and is not listed here. Empty entries are skipped,
		// and an id that is gone gives an empty list.
		struct pid *pid = find_vpid(th->pid);
		if (pid)
			for (auto *m : pid->more)
				if (m)
					v.push_back(m);
		return v;
	}
	task_struct *tracer_ = nullptr;
	std::atomic<long> result_{1};
	std::unique_ptr<sim::ProcessThread> thread_;
};

TEST_F(HeldDump, ClonesCarryTheParametersAndTheTargetRunsMeanwhile)
{
	task_struct *parent = sim::process_create("supervisor");
	task_struct *t = sleeper("daemon", 3, true, parent);
	auto threads = sim::thread_group(t);
	for (auto *th : threads)
		th->ioprio = (2 << 13) | 4; /* best-effort class, level 4 */
	// A limit of 0 would suppress the dump. That it takes place shows that the limit of the
	// request is applied to the clone.
	t->signal->rlim[RLIMIT_CORE].rlim_cur = t->signal->rlim[RLIMIT_CORE].rlim_max = 0;
	task_struct *tracer = sim::process_create("tracer");
	// The parameters are nice -5, I/O level 3, oom value -7 and a core limit of 1 MiB. They are
	// placed in the tracer's memory, so the tracer has to exist before the block is made.
	start(t, params_block(-5, 3, -7, 1 << 20, tracer), tracer);

	for (auto *th : threads) {
		auto c = clones_of(th);
		ASSERT_EQ(c.size(), 1u) << "tid " << th->pid;
		task_struct *clone = c[0];
		EXPECT_EQ(clone->pid, th->pid);
		EXPECT_EQ(find_task_by_vpid(th->pid), th) << "lookups find the original";
		EXPECT_EQ(task_nice(clone), -5);
		// The class is kept above bit 13 and the level below it, so (2 << 13) | 4 = 16388 becomes
		// (2 << 13) | 3 = 16387.
		EXPECT_EQ(clone->ioprio, (2 << 13) | 3) << "class kept, level replaced";
		// Linux's oom_adj file would scale -7 to -7 * 1000 / 17 = -411. A live dump stores the
		// number as it is.
		EXPECT_EQ(clone->signal->oom_score_adj, -7) << "unscaled";
		EXPECT_NE(clone->signal, t->signal);
		EXPECT_NE(clone->mm, t->mm);
	}
	task_struct *leader_clone = clones_of(t)[0];
	// The clones form a thread group of their own under the target's id, so the core names the
	// process that was asked for.
	EXPECT_EQ(leader_clone->tgid, t->pid);
	EXPECT_EQ(leader_clone->real_parent, parent);
	EXPECT_EQ(leader_clone->exit_signal, SIGCHLD);
	EXPECT_EQ(leader_clone->signal->rlim[RLIMIT_CORE].rlim_cur, 1u << 20);
	EXPECT_EQ(t->signal->rlim[RLIMIT_CORE].rlim_cur, 0u) << "the target's own limit stays";
	EXPECT_EQ(sim::core_pipe_args("/sbin/corecatch"),
		  (std::vector<std::string>{ "/sbin/corecatch", std::to_string(t->pid) }));

	/* signals to the target are lost meanwhile, a second request waits */
	EXPECT_EQ(kill_pid(find_vpid(t->pid), SIGTERM, 0), 0);
	EXPECT_EQ(sim_syscall(26, PTRACE_LIVEDUMP, (unsigned long)t->pid, 0, 0, 0, 0), -EINPROGRESS);
	EXPECT_EQ(finish(), 0);
	// These rounds would give a SIGTERM that was merely delayed the time to kill the target.
	sim::run_until([] { return false; }, 20);
	EXPECT_FALSE(sim::uthread_done(t)) << "the SIGTERM was lost";
	std::string core = sim::core_pipe_data("/sbin/corecatch");
	EXPECT_EQ(prstatus_pids(core).size(), 3u);
	for (auto *th : threads)
		EXPECT_TRUE(clones_of(th).empty()) << "no clone left";
	EXPECT_FALSE(sim::got_signal(parent, SIGCHLD));

	/* after the call, signals reach it again */
	EXPECT_EQ(kill_pid(find_vpid(t->pid), SIGTERM, 0), 0);
	EXPECT_TRUE(sim::run_until([&] { return sim::uthread_done(t); }));
	EXPECT_TRUE(sim::got_signal(parent, SIGCHLD));
}

} // namespace

namespace {

bool task_named(const char *comm)
{
	bool found = false;
	struct task_struct *p;
	// The task list may change under the walk, so the lock is held throughout. The walk visits
	// group leaders, so a thread name is found here if the thread leads its own group.
	read_lock(&tasklist_lock);
	for_each_process(p)
		if (!strcmp(p->comm, comm))
			found = true;
	read_unlock(&tasklist_lock);
	return found;
}

TEST_F(HeldDump, OwnProcessFromANonLeaderThread)
{
	static std::atomic<int> go;
	static std::atomic<long> result;
	static std::atomic<pid_t> caller_tid;
	go = 0;
	result = 1;
	task_struct *t = sim::process_create("selfdump");
	sim::uthread_start(t, [] {
		sim::u_clone(CLONE_VM | CLONE_THREAD | CLONE_SIGHAND | CLONE_FILES, [] { for (;;) sim::u_sleep(1000); });
		sim::u_clone(CLONE_VM | CLONE_THREAD | CLONE_SIGHAND | CLONE_FILES, [] {
			// The name is set before the id is published, so it is in place when the test sees
			// caller_tid. The thread that writes the core is later looked for as dump_ followed by
			// this name.
			set_task_comm(current, "worker");
			caller_tid = current->pid;
			while (!go)
				sim::u_sleep(2);
			// The request names the leader's id although another thread makes it. The caller is
			// thus part of the group it dumps.
			result = sim::u_syscall(26, PTRACE_LIVEDUMP, (unsigned long)current->tgid, 0, 0);
			for (;;)
				sim::u_sleep(1000);
		});
		for (;;)
			sim::u_sleep(1000);
	});
	ASSERT_TRUE(sim::run_until([&] { return sim::thread_group(t).size() == 3 && caller_tid != 0; }));
	go = 1;
	ASSERT_TRUE(sim::run_until([] { return sim::core_pipe_held("/sbin/corecatch"); }));
	// A caller that belongs to the target cannot wait outside the dump, so a separate thread does
	// that work. It exists while the pipe is held.
	EXPECT_TRUE(task_named("dump_worker"));
	sim::core_pipe_release("/sbin/corecatch");
	ASSERT_TRUE(sim::run_until([] { return result != 1; }));
	EXPECT_EQ(result, 0);

	std::string core = sim::core_pipe_data("/sbin/corecatch");
	EXPECT_EQ(prstatus_pids(core).size(), 3u);
	/* the caller was cloned inside ptrace: its entry saved every register */
	std::vector<u32> regs = core_regs(core, caller_tid);
	ASSERT_EQ(regs.size(), 48u);
	task_struct *caller = find_task_by_vpid(caller_tid);
	ASSERT_NE(caller, nullptr);
	for (int i = 13; i < 32; i++)
		EXPECT_EQ(regs[i], sim::user_reg_value(caller, i)) << "r" << i;
	// The full-register entry clears bit 0 of the trap word after saving r13 to r31. A set bit
	// would mean that those registers are not in the frame.
	EXPECT_EQ(regs[40] & 1, 0u) << "trap word marks the frame complete";
	// PowerPC passes the system call number in r0, so 26 shows that the frame is that of the
	// ptrace call.
	EXPECT_EQ(regs[0], 26u);
	EXPECT_EQ(sim::thread_group(t).size(), 3u);
	/* the dumper thread ends once it has completed the request */
	EXPECT_TRUE(sim::run_until([] { return !task_named("dump_worker"); }));
}

TEST_F(HeldDump, PartialFrameWithoutTheFullEntry)
{
	/* the same call through an entry that saves the volatile registers
	 * only: the clone of the caller has them poisoned */
	static std::atomic<long> result;
	result = 1;
	// System call 300 leads straight to the ptrace handler, without the entry code that stores r13
	// to r31 and clears the trap bit.
	sim_register_syscall(300, [](unsigned long a1, unsigned long a2, unsigned long a3, unsigned long a4,
				      unsigned long, unsigned long) { return SyS_ptrace((long)a1, (long)a2, a3, a4); },
			     "ptrace_plain");
	task_struct *t = sim::process_create("plain");
	sim::uthread_start(t, [] {
		result = sim::u_syscall(300, PTRACE_LIVEDUMP, (unsigned long)current->tgid, 0, 0);
		for (;;)
			sim::u_sleep(1000);
	});
	ASSERT_TRUE(sim::run_until([] { return sim::core_pipe_held("/sbin/corecatch"); }));
	sim::core_pipe_release("/sbin/corecatch");
	ASSERT_TRUE(sim::run_until([] { return result != 1; }));
	EXPECT_EQ(result, 0);
	std::vector<u32> regs = core_regs(sim::core_pipe_data("/sbin/corecatch"), t->pid);
	ASSERT_EQ(regs.size(), 48u);
	// r20 stands for the registers that were not saved. The core shows the poison value in its
	// place, and the trap bit below is still set to say so.
	EXPECT_EQ(regs[20], 0xDEADBEEFu);
	EXPECT_EQ(regs[40] & 1, 1u);
	// The table of system calls outlives the test, so the number is given back.
	sim_register_syscall(300, nullptr, nullptr);
}

/* ---- the clone flag, attach to one's own threads ---- */

TEST_F(LiveDump, CloneAndForkRefuseTheLiveDumpFlag)
{
	static std::atomic<int> errs[2];
	static std::atomic<bool> done;
	done = false;
	task_struct *t = sim::process_create("cloner");
	sim::uthread_start(t, [] {
		int e = 0;
		// Both forms are tried, a new thread and then a new process, because the flag has to be
		// refused whichever other flags come with it.
		EXPECT_EQ(sim::u_clone(CLONE_LIVEDUMP | CLONE_VM | CLONE_THREAD | CLONE_SIGHAND, [] {}, &e), nullptr);
		errs[0] = e;
		EXPECT_EQ(sim::u_clone(CLONE_LIVEDUMP, [] {}, &e), nullptr);
		errs[1] = e;
		done = true;
		for (;;)
			sim::u_sleep(1000);
	});
	ASSERT_TRUE(sim::run_until([] { return done.load(); }));
	EXPECT_EQ(errs[0], EINVAL);
	EXPECT_EQ(errs[1], EINVAL);
	EXPECT_EQ(sim::thread_group(t).size(), 1u);
}

TEST_F(LiveDump, AttachToASiblingNeedsTheLeadersSlot)
{
	// The test body and the main thread take turns through step: 1 says the first attach has
	// returned, 2 that the slot is set, and 3 that the second attach has returned.
	static std::atomic<long> res[2];
	static std::atomic<int> step;
	static std::atomic<pid_t> sibling;
	step = 0;
	sibling = 0;
	task_struct *t = sim::process_create("pzrd");
	sim::uthread_start(t, [] {
		sim::u_clone(CLONE_VM | CLONE_THREAD | CLONE_SIGHAND | CLONE_FILES, [] {
			sibling = current->pid;
			for (;;)
				sim::u_sleep(1000);
		});
		while (!sibling)
			sim::u_sleep(1);
		res[0] = sim::u_syscall(26, 16 /* PTRACE_ATTACH */, (unsigned long)sibling, 0, 0);
		step = 1;
		while (step != 2)
			sim::u_sleep(1);
		res[1] = sim::u_syscall(26, 16, (unsigned long)sibling, 0, 0);
		step = 3;
		for (;;)
			sim::u_sleep(1000);
	});
	ASSERT_TRUE(sim::run_until([] { return step == 1; }));
	EXPECT_EQ(res[0], -EPERM);
	// The attach is repeated with the same threads and the same arguments. The leader's non-zero
	// index is the one thing that differs, so it explains the change from -EPERM to 0.
	t->ustime_index = 5; /* the main thread holds a system-page slot */
	step = 2;
	ASSERT_TRUE(sim::run_until([] { return step == 3; }));
	EXPECT_EQ(res[1], 0);
	task_struct *s = find_task_by_vpid(sibling);
	ASSERT_NE(s, nullptr);
	EXPECT_TRUE(s->ptrace & PT_PTRACED);
	t->ustime_index = 0;
	// The tracing is undone by hand, since the tracer is a thread of the same process and never
	// detaches.
	s->ptrace = 0;
}

} // namespace

namespace {

/* ---- the core writer's statuses ---- */

struct StatusCase {
	const char *what;
	int threads;
	const char *pattern;
	unsigned long core_rlimit;
	// The dump mode of the memory map as the rows use it: 0 is not dumpable, 1 is an ordinary dump
	// and 2 is a set-id dump, which has stricter rules for its path.
	unsigned long mm_flags;
	const char *fail_fn;   /* injected failure */
	int fail_err;
	const char *prepare;   /* "dir", "links", "owner", "exists": a file at the core's path */
	long want;             /* -1000: the count of other threads */
	const char *log1;
	const char *log2;
};

class CoreStatus : public LiveDump, public testing::WithParamInterface<StatusCase> {};

TEST_P(CoreStatus, ResultAndLog)
{
	const StatusCase &c = GetParam();
	sim::core_pipe_program("/sbin/corecatch", sim::PipeKind::Read);
	strcpy(core_pattern, c.pattern);
	task_struct *t = sleeper("statd", c.threads);
	t->signal->rlim[RLIMIT_CORE].rlim_cur = c.core_rlimit;
	t->mm->flags = c.mm_flags;
	std::string path = "/var/core/core." + std::to_string(t->pid);
	if (c.prepare) {
		// A fixed absolute pattern such as /var/core/setid is itself the name of the file. A
		// pattern with %p gives a name that depends on the target's pid, which is known from here
		// on.
		std::string p = c.pattern[0] == '/' && !strstr(c.pattern, "%p") ? c.pattern : path.c_str();
		std::string kind = c.prepare;
		// Each kind spoils one property of a plain file: another owner, a second link, or being a
		// directory. The contents "old" show later whether a dump has written to it.
		ASSERT_EQ(sim::ramfs_make_file(p, kind == "owner" ? 4242 : 0, kind == "dir" ? 0755 : 0600,
					       kind == "links" ? 2 : 1, kind != "dir", "old"), 0);
	}
	// The failure is armed after the target has been made, so that setting the target up does not
	// use it up.
	if (c.fail_fn)
		sim::vfs_fail(c.fail_fn, c.fail_err);
	long r = livedump(t);
	sim::vfs_fail_clear();
	// The marker stands for the number of other threads: 8 threads give 7 and one thread gives 0.
	// A result of 0 therefore does not prove by itself that a core was written.
	EXPECT_EQ(r, c.want == -1000 ? c.threads - 1 : c.want) << c.what;
	if (c.log1)
		EXPECT_TRUE(sim::log_contains(c.log1)) << c.what;
	if (c.log2)
		EXPECT_TRUE(sim::log_contains(c.log2)) << c.what;
	// A dump refused because of the file that is already there has to leave its contents
	// untouched.
	if (c.prepare && std::string(c.prepare) != "dir")
		EXPECT_EQ(sim::ramfs_data(c.pattern[0] == '/' && !strstr(c.pattern, "%p") ? c.pattern : path), "old")
			<< c.what;
	else if (c.want != 0 && !c.prepare && !c.fail_fn)
		EXPECT_FALSE(sim::ramfs_exists(path)) << c.what;
	/* the target runs on whatever happened to the dump; the clones end on
	 * their own threads, so their ids are given a few rounds to go */
	EXPECT_FALSE(sim::uthread_done(t));
	EXPECT_EQ(sim::thread_group(t).size(), (size_t)c.threads);
	// Waits until no thread id has a clone as a further owner. The loop after it reports the ids
	// for which this did not happen within 50 rounds.
	sim::run_until([&] {
		for (auto *th : sim::thread_group(t))
			if (find_vpid(th->pid)->more[0])
				return false;
		return true;
	}, 50);
	for (auto *th : sim::thread_group(t))
		EXPECT_EQ(find_vpid(th->pid)->more[0], nullptr) << c.what << ": clone left";
}

// Where the writer declines to dump, the result is the thread count; where a step fails, its error
// comes back. "Not dumpable" is different and gives 0 even with three threads. A limit of 1 with a
// pipe is Linux's sign of a crashing pipe program, so that dump is aborted.
const StatusCase status_cases[] = {
	{ "limit 0, one thread", 1, "/var/core/core.%p", 0, 1, nullptr, 0, nullptr, -1000, nullptr, nullptr },
	{ "limit 0, eight threads", 8, "/var/core/core.%p", 0, 1, nullptr, 0, nullptr, -1000, nullptr, nullptr },
	{ "limit below a page", 3, "/var/core/core.%p", 100, 1, nullptr, 0, nullptr, -1000, nullptr, nullptr },
	{ "not dumpable", 3, "/var/core/core.%p", RLIM_INFINITY, 0, nullptr, 0, nullptr, 0, nullptr, nullptr },
	{ "RLIMIT_CORE 1 with a pipe", 3, "|/sbin/corecatch", 1, 1, nullptr, 0, nullptr, -1000,
	  "has RLIMIT_CORE set to 1", "Aborting core" },
	{ "relative path for a set-id dump", 1, "core", RLIM_INFINITY, 2, nullptr, 0, nullptr, -1000,
	  "can only dump core to fully qualified path!", "Skipping core dump" },
	{ "a directory at the path", 3, "/var/core/core.%p", RLIM_INFINITY, 1, nullptr, 0, "dir", -EISDIR,
	  nullptr, nullptr },
	{ "two links", 1, "/var/core/core.%p", RLIM_INFINITY, 1, nullptr, 0, "links", -1000, nullptr, nullptr },
	{ "another owner", 1, "/var/core/core.%p", RLIM_INFINITY, 1, nullptr, 0, "owner", -1000, nullptr, nullptr },
	{ "set-id dump over an existing file", 1, "/var/core/setid", RLIM_INFINITY, 2, nullptr, 0, "exists",
	  -EEXIST, nullptr, nullptr },
	{ "truncate fails", 1, "/var/core/core.%p", RLIM_INFINITY, 1, "do_truncate", -EIO, nullptr, -EIO,
	  nullptr, nullptr },
	{ "no credentials", 3, "/var/core/core.%p", RLIM_INFINITY, 1, "prepare_creds", -ENOMEM, nullptr, -ENOMEM,
	  nullptr, nullptr },
	{ "argument split fails", 1, "|/sbin/corecatch %p", RLIM_INFINITY, 1, "argv_split", -ENOMEM, nullptr,
	  -ENOMEM, "do_coredump failed to allocate memory", nullptr },
	{ "pipe program missing", 1, "|/sbin/none %p", RLIM_INFINITY, 1, nullptr, 0, nullptr, -ENOENT,
	  "Core dump to |/sbin/none ", "pipe failed" },
	{ "pipe program cannot start", 1, "|/sbin/corecatch", RLIM_INFINITY, 1, "call_usermodehelper_pipe", -ENOMEM,
	  nullptr, -ENOMEM, "Core dump to |/sbin/corecatch pipe failed", nullptr },
	{ "file table cannot be unshared", 1, "/var/core/core.%p", RLIM_INFINITY, 1, "unshare_files", -EMFILE,
	  nullptr, -EMFILE, nullptr, nullptr },
};

INSTANTIATE_TEST_SUITE_P(Table, CoreStatus, testing::ValuesIn(status_cases));

TEST_F(HeldDump, PipeLimitReachedSkipsTheSecondDump)
{
	// The first dump holds the one place there is. The second target has two threads, so skipping
	// its dump returns 2 - 1 = 1.
	core_pipe_limit = 1;
	task_struct *a = sleeper("first");
	task_struct *b = sleeper("second", 2);
	start(a);
	ASSERT_TRUE(sim::core_pipe_held("/sbin/corecatch")) << result_;
	EXPECT_EQ(livedump(b), 1) << "one other thread stopped";
	EXPECT_TRUE(sim::log_contains("over core_pipe_limit"));
	EXPECT_EQ(finish(), 0);
	// The program now reads to the end without holding the pipe, because livedump() below runs on
	// the test's own thread and nobody could release it.
	sim::core_pipe_program("/sbin/corecatch", sim::PipeKind::Read);
	EXPECT_EQ(livedump(b), 0) << "the count went down again";
	EXPECT_EQ(prstatus_pids(sim::core_pipe_data("/sbin/corecatch")).size(), 2u);
}

/* ---- failures while cloning ---- */

struct CloneFailure {
	const char *what;
	int threads;
	const char *fn;
	// The number of calls that succeed before the failing one. For copy_process, 0 hits the clone
	// of the leader and 1 the next clone.
	int skip;
	int err;
	bool own;     /* the target dumps itself */
};

class CloneFail : public LiveDump, public testing::WithParamInterface<CloneFailure> {};

TEST_P(CloneFail, ReportsTheErrorAndLeavesNoClone)
{
	const CloneFailure &c = GetParam();
	static std::atomic<long> own_result;
	static std::atomic<int> cue;
	own_result = 1;
	// Holds back a target that dumps itself until the memory snapshot is taken and the failure is
	// armed.
	cue = 0;
	task_struct *t;
	if (c.own) {
		t = sim::process_create("selfish");
		sim::uthread_start(t, [] {
			while (!cue)
				sim::u_sleep(2);
			own_result = sim::u_syscall(26, PTRACE_LIVEDUMP, (unsigned long)current->tgid, 0, 0);
			for (;;)
				sim::u_sleep(1000);
		});
		sim::run_until([] { return false; }, 3);
	} else {
		t = sleeper("fragile", c.threads);
	}
	// The snapshot comes after the target is complete, so that its own memory does not count as a
	// leak.
	auto mem = sim::mem_snapshot();
	if (!strcmp(c.fn, "kthread_create"))
		sim::fail_kthread_create(c.err, c.skip, 1);
	else
		sim::vfs_fail(c.fn, c.err, c.skip);
	long r;
	if (c.own) {
		cue = 1;
		EXPECT_TRUE(sim::run_until([] { return own_result != 1; }));
		r = own_result;
	} else {
		r = livedump(t);
	}
	// The failures are cleared before the second dump below, which has to succeed.
	sim::vfs_fail_clear();
	sim::fail_kthread_clear();
	EXPECT_EQ(r, c.err) << c.what;
	// Clones end on their own threads, so they get a few rounds to go before the ids and the
	// memory are checked.
	sim::run_until([] { return false; }, 5);
	for (auto *th : sim::thread_group(t))
		EXPECT_EQ(find_vpid(th->pid)->more[0], nullptr) << c.what << ": clone left";
	EXPECT_FALSE(sim::uthread_done(t));
	EXPECT_TRUE(sim::mem_leaks_since(mem).empty()) << c.what << ": request or clone not freed";
	/* the process can be dumped again */
	if (!c.own) {
		// Success here shows that the failed request left neither a busy mark nor a request
		// pointer on the target.
		EXPECT_EQ(livedump(t), 0) << c.what;
		EXPECT_EQ(prstatus_pids(sim::ramfs_data("/var/core/core." + std::to_string(t->pid))).size(),
			  (size_t)c.threads);
	}
}

// In the three-thread rows for the I/O priority, a skip of 0 fails for the leader's clone and a
// skip of 2 for the third call, when two clones already have theirs. The last row dumps its own
// process, since that is the case that needs a dumper thread.
const CloneFailure clone_failures[] = {
	{ "leader clone", 1, "copy_process", 0, -ENOMEM, false },
	{ "leader clone of a threaded target", 3, "copy_process", 0, -ENOMEM, false },
	{ "a thread clone", 3, "copy_process", 1, -EAGAIN, false },
	{ "the second map copy", 3, "dup_mm", 1, -ENOMEM, false },
	{ "leader clone's I/O priority", 3, "set_task_ioprio", 0, -EPERM, false },
	{ "a thread clone's I/O priority", 3, "set_task_ioprio", 2, -EPERM, false },
	{ "the dumper thread", 1, "kthread_create", 0, -ENOMEM, true },
};

INSTANTIATE_TEST_SUITE_P(Table, CloneFail, testing::ValuesIn(clone_failures));

} // namespace

namespace {

/* ---- threads that appear or leave while their siblings clone ---- */

TEST_F(HeldDump, ThreadsMadeOrExitingMeanwhileTakePart)
{
	static std::atomic<int> go;
	static std::atomic<pid_t> leaver, newborn;
	go = 0;
	leaver = newborn = 0;
	task_struct *t = sim::process_create("busy");
	const unsigned long th = CLONE_VM | CLONE_THREAD | CLONE_SIGHAND | CLONE_FILES;
	sim::uthread_start(t, [th] {
		/* one thread exits after a plain sleep, one makes a thread from
		 * inside a held-up clone */
		sim::u_clone(th, [] {
			leaver = current->pid;
			while (!go)
				sim::u_sleep(1);
			// An uninterruptible sleep cannot be cut short by the dump. The thread is thus still
			// in the kernel when the request arrives, and goes on to its exit while the dump is
			// under way.
			sim::u_sleep(30, TASK_UNINTERRUPTIBLE);
			sim::u_exit(0);
		});
		sim::u_clone(th, [th] {
			while (!go)
				sim::u_sleep(1);
			// The slow clone is already running when the dump begins, so the new thread appears
			// after the request was made and has to be included.
			sim::u_clone_slow(th, [] {
				newborn = current->pid;
				for (;;)
					sim::u_sleep(1000);
			}, 30);
			for (;;)
				sim::u_sleep(1000);
		});
		for (;;)
			sim::u_sleep(1000);
	});
	ASSERT_TRUE(sim::run_until([&] { return sim::thread_group(t).size() == 3 && leaver != 0; }));
	go = 1;
	// Five rounds are enough for both threads to see go and enter their calls, and well short of
	// the 30 for which they are held.
	sim::run_until([] { return false; }, 5); /* both are held up in the kernel now */
	start(t);
	/* the dump runs: the leaver waits for its end before it goes */
	EXPECT_NE(find_task_by_vpid(leaver), nullptr);
	std::vector<pid_t> group;
	for (auto *x : sim::thread_group(t))
		group.push_back(x->pid);
	// The four are the main thread, the leaver, the thread that clones and the newborn. The core
	// has to hold the same number of status notes.
	EXPECT_EQ(group.size(), 4u);
	EXPECT_EQ(finish(), 0);
	std::string core = sim::core_pipe_data("/sbin/corecatch");
	auto pids = prstatus_pids(core);
	EXPECT_EQ(pids.size(), 4u);
	EXPECT_NE(std::find(pids.begin(), pids.end(), (u32)leaver), pids.end());
	EXPECT_NE(std::find(pids.begin(), pids.end(), (u32)newborn), pids.end());
	/* then the leaver's exit completes; the newborn stays */
	ASSERT_TRUE(sim::run_until([&] { return find_task_by_vpid(leaver) == nullptr; }));
	EXPECT_EQ(sim::thread_group(t).size(), 3u);
	EXPECT_NE(find_task_by_vpid(newborn), nullptr);
}

} // namespace

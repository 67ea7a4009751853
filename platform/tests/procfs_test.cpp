// /proc through its paths: entries with plain and sequential-file
// operations, directories and names with a path, removal while a file is
// open, and the per-process directories.
#include <gtest/gtest.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/sched.h>
#include <linux/uaccess.h>
#include <sim/kernel.h>
#include <sim/mem.h>
#include <sim/process.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <fcntl.h>

#include <string>

namespace {

/* ---- one-record files ---- */

int shows;
// Tests change this to vary the record, and SetUp restores it.
std::string record_text = "16\n";

// The entry's data pointer arrives as private_data and is printed as a string, so an entry that
// gets read needs a terminated string as its data.
int one_show(struct seq_file *m, void *)
{
	shows++;
	seq_puts(m, record_text.c_str());
	seq_printf(m, "%s", (const char *)m->private_data);
	return 0;
}

int one_open(struct inode *inode, struct file *file)
{
	return single_open(file, one_show, PDE_DATA(inode));
}

int one_releases;
// Counts the call, then lets single_release free what single_open allocated.
int one_release(struct inode *inode, struct file *file)
{
	one_releases++;
	return single_release(inode, file);
}

// There is no write operation, which SingleOpenFile relies on.
const struct file_operations one_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = one_open,
	.release = one_release,
};

/* kmalloc'd objects made since snap and still live (the file's own
 * buffers must not outlive it) */
std::vector<sim::Allocation> heap_leaks(const sim::MemSnapshot &snap)
{
	std::vector<sim::Allocation> v;
	for (auto &a : sim::mem_leaks_since(snap))
		if (a.kind == "kmalloc")
			v.push_back(a);
	return v;
}

// Checks each test for leaks: SetUp takes the heap snapshot last, and TearDown compares against
// it.
class Proc : public ::testing::Test {
protected:
	void SetUp() override
	{
		shows = 0;
		one_releases = 0;
		record_text = "16\n";
		ASSERT_TRUE(sim::exists("/proc"));
		snap = sim::mem_snapshot();
	}
	void TearDown() override
	{
		// Open files rightly hold sequence buffers, so they are closed before leaks are counted.
		sim::close_all_fds();
		auto leaks = heap_leaks(snap);
		EXPECT_TRUE(leaks.empty()) << sim::mem_describe(leaks);
	}
	sim::MemSnapshot snap;
};

TEST_F(Proc, SingleOpenFile)
{
	// Static because the entry keeps only the pointer and reads the text when the file is shown.
	static char tail[] = "end\n";
	struct proc_dir_entry *e = proc_create_data("oom_stats", 0, nullptr, &one_fops, tail);
	ASSERT_NE(e, nullptr);
	sim::Stat st;
	ASSERT_EQ(sim::stat("/proc/oom_stats", &st), 0);
	EXPECT_EQ(st.mode, 0444u) << "no permission bits given: readable by all";
	EXPECT_EQ(sim::cat("/proc/oom_stats"), "16\nend\n");
	EXPECT_EQ(one_releases, 1);
	/* small reads assemble the same text, shown once */
	int fd = sim::sys_open("/proc/oom_stats", O_RDONLY);
	ASSERT_GE(fd, 0);
	// The cat above has already run one_show, so the count restarts for the piecewise read.
	shows = 0;
	std::string s;
	EXPECT_EQ(sim::read_fd(fd, &s, 3), 0);
	EXPECT_EQ(s, "16\nend\n");
	EXPECT_EQ(shows, 1);
	// Offset 4 is one byte into "end", after the three bytes of "16\n" and the e.
	EXPECT_EQ(sim::sys_lseek(fd, 4, SEEK_SET), 4);
	EXPECT_EQ(sim::read_fd(fd, &s), 0);
	EXPECT_EQ(s, "nd\n");
	// seq_lseek has no end to measure from, as the length is unknown until the text is made.
	EXPECT_EQ(sim::sys_lseek(fd, 0, SEEK_END), -EINVAL);
	/* no write operation */
	EXPECT_EQ(sim::sys_close(fd), 0);
	EXPECT_EQ(sim::write_file("/proc/oom_stats", "1"), -EIO) << "root may open it, but it has no write";
	remove_proc_entry("oom_stats", nullptr);
	EXPECT_FALSE(sim::exists("/proc/oom_stats"));
}

TEST_F(Proc, RecordLargerThanAPage)
{
	static char tail[] = "";
	// At 10001 bytes the record does not fit the one-page buffer seq_read starts with, so it has
	// to grow the buffer and show the record again.
	record_text = std::string(10000, 'r') + "\n";
	ASSERT_NE(proc_create_data("big", 0400, nullptr, &one_fops, tail), nullptr);
	std::string s;
	ASSERT_EQ(sim::read_file("/proc/big", &s), 0);
	EXPECT_EQ(s, record_text);
	remove_proc_entry("big", nullptr);
}

TEST_F(Proc, RemovalRunsReleaseOfOpenFiles)
{
	static char tail[] = "";
	ASSERT_NE(proc_create_data("sysrq-crash", 0200, nullptr, &one_fops, tail), nullptr);
	// The mode has no read bit, but the test process is privileged and may open it anyway.
	int fd = sim::sys_open("/proc/sysrq-crash", O_RDONLY);
	ASSERT_GE(fd, 0);
	remove_proc_entry("sysrq-crash", nullptr);
	EXPECT_EQ(one_releases, 1) << "the release ran at removal";
	std::string s;
	// The descriptor survives the removal, but there is no entry behind it any more, so reads fail
	// while close still succeeds.
	EXPECT_EQ(sim::read_some(fd, &s, 10), -EIO);
	EXPECT_EQ(sim::sys_close(fd), 0);
	EXPECT_EQ(one_releases, 1) << "and not again at close";
	/* removing what is not there */
	remove_proc_entry("sysrq-crash", nullptr);
	// Removing a missing entry warns; the count is cleared so that it does not reach later checks.
	EXPECT_EQ(sim::faults().warns, 1);
	sim::faults_clear();
}

TEST_F(Proc, DirectoriesAndPaths)
{
	struct proc_dir_entry *dir = proc_mkdir("kqxtraps", nullptr);
	ASSERT_NE(dir, nullptr);
	sim::Stat st;
	ASSERT_EQ(sim::stat("/proc/kqxtraps", &st), 0);
	EXPECT_EQ(st.type, 'd');
	EXPECT_EQ(st.mode, 0555u);
	static char tail[] = "all\n";
	// A name may contain a path, but its directory must already exist, which is why "missing/all"
	// fails below.
	ASSERT_NE(proc_create_data("kqxtraps/all", 0444, nullptr, &one_fops, tail), nullptr);
	EXPECT_EQ(sim::cat("/proc/kqxtraps/all"), "16\nall\n");
	EXPECT_EQ(proc_create("kqxtraps/all", 0444, nullptr, &one_fops), nullptr);
	EXPECT_EQ(sim::faults().warns, 1);
	sim::faults_clear();
	EXPECT_EQ(proc_create("missing/all", 0444, nullptr, &one_fops), nullptr);
	ASSERT_NE(proc_create("second", 0644, dir, &one_fops), nullptr);
	EXPECT_EQ(sim::list_dir("/proc/kqxtraps"), (std::vector<std::string>{"all", "second"}));
	ASSERT_NE(proc_symlink("link", dir, "all"), nullptr);
	EXPECT_EQ(sim::cat("/proc/kqxtraps/link"), "16\nall\n");
	remove_proc_entry("kqxtraps/all", nullptr);
	remove_proc_entry("link", dir);
	// "second" was not removed by hand, so this must take it away together with the directory.
	EXPECT_EQ(remove_proc_subtree("kqxtraps", nullptr), 0);
	EXPECT_FALSE(sim::exists("/proc/kqxtraps"));
	EXPECT_EQ(remove_proc_subtree("kqxtraps", nullptr), -ENOENT);
	// Makes the next creation fail although its arguments are good, and no half-made entry may
	// remain.
	sim::vfs_fail("proc_create", -ENOMEM);
	EXPECT_EQ(proc_create("x", 0444, nullptr, &one_fops), nullptr);
	EXPECT_FALSE(sim::exists("/proc/x"));
}

/* ---- many records ---- */

int nrecords;
int starts, stops;

// The token is the position plus one, because position 0 would otherwise be a null pointer, which
// means the end of the sequence.
void *rec_start(struct seq_file *, loff_t *pos)
{
	starts++;
	return *pos < nrecords ? (void *)(intptr_t)(*pos + 1) : nullptr;
}

// Advances *pos even at the end, so that a later read starts past the last record and does not
// repeat it.
void *rec_next(struct seq_file *, void *, loff_t *pos)
{
	++*pos;
	return *pos < nrecords ? (void *)(intptr_t)(*pos + 1) : nullptr;
}

void rec_stop(struct seq_file *, void *) { stops++; }

int rec_show(struct seq_file *m, void *v)
{
	long n = (long)(intptr_t)v;
	// Skips each tenth record without ending the sequence: 10, 20 and so on leave no text.
	if (n % 10 == 0)
		return SEQ_SKIP;
	seq_printf(m, "record %03ld\n", n);
	return 0;
}

const struct seq_operations rec_ops = { rec_start, rec_stop, rec_next, rec_show };

int rec_open(struct inode *, struct file *file)
{
	return seq_open(file, &rec_ops);
}

const struct file_operations rec_fops = {
	.owner = nullptr,
	.llseek = seq_lseek,
	.read = seq_read,
	.open = rec_open,
	.release = seq_release,
};

// Builds the expected text without seq_file, leaving out the same tenth records as rec_show.
std::string expected_records(int n)
{
	std::string s;
	char buf[32];
	for (int i = 1; i <= n; i++) {
		if (i % 10 == 0)
			continue;
		snprintf(buf, sizeof(buf), "record %03d\n", i);
		s += buf;
	}
	return s;
}

TEST_F(Proc, SequenceOfRecords)
{
	// 600 records less 60 skipped, at 11 bytes each, make 5940 bytes.
	nrecords = 600; /* more than one page of text */
	starts = stops = 0;
	ASSERT_NE(proc_create("records", 0444, nullptr, &rec_fops), nullptr);
	std::string want = expected_records(nrecords);
	ASSERT_GT(want.size(), 4096u);
	EXPECT_EQ(sim::cat("/proc/records"), want);
	// Each start needs its stop, even the last one, where start returned null.
	EXPECT_EQ(starts, stops);
	// The sizes read single bytes, split records, match one record exactly, match a page, and
	// exceed the whole text.
	for (size_t chunk : {1u, 7u, 11u, 4096u, 10000u}) {
		int fd = sim::sys_open("/proc/records", O_RDONLY);
		ASSERT_GE(fd, 0);
		std::string s;
		ASSERT_EQ(sim::read_fd(fd, &s, chunk), 0);
		EXPECT_EQ(s, want) << "chunk " << chunk;
		/* seeking into the middle of a record */
		EXPECT_EQ(sim::sys_lseek(fd, 25, SEEK_SET), 25);
		ASSERT_EQ(sim::read_fd(fd, &s, chunk), 0);
		EXPECT_EQ(s, want.substr(25)) << "chunk " << chunk;
		sim::sys_close(fd);
	}
	/* an empty sequence */
	nrecords = 0;
	// rec_start returns null at once, so the file is empty but still readable.
	EXPECT_EQ(sim::cat("/proc/records"), "");
	remove_proc_entry("records", nullptr);
}

/* ---- /proc/<pid> ---- */

ssize_t comm_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	// Takes a reference to the task, or gives null once the process is gone. The text is built
	// before the reference is dropped, since it reads fields of t.
	struct task_struct *t = get_proc_task(file_inode(file));
	if (!t)
		return -ESRCH;
	char text[32];
	int n = scnprintf(text, sizeof(text), "%s %d\n", t->comm, t->pid);
	put_task_struct(t);
	return simple_read_from_buffer(buf, count, ppos, text, n);
}

const struct file_operations comm_fops = {
	.owner = nullptr,
	.read = comm_read,
};

TEST(ProcPermissions, OwnerGroupOther)
{
	static char tail[] = "";
	ASSERT_NE(proc_create_data("pub", 0444, nullptr, &one_fops, tail), nullptr);
	ASSERT_NE(proc_create_data("priv", 0600, nullptr, &one_fops, tail), nullptr);
	struct task_struct *p = sim::process_create("user", false);
	{
		// Within this scope the caller is an unprivileged process that does not own the files, so
		// the permission bits decide.
		sim::ActAs as(p);
		EXPECT_EQ(sim::cat("/proc/pub"), "16\n");
		EXPECT_EQ(sim::sys_open("/proc/priv", O_RDONLY), -EACCES);
		EXPECT_EQ(sim::sys_open("/proc/pub", O_WRONLY), -EACCES);
	}
	// Privileged again after the scope, so the same file opens.
	EXPECT_EQ(sim::cat("/proc/priv"), "16\n");
	remove_proc_entry("pub", nullptr);
	remove_proc_entry("priv", nullptr);
}

TEST(ProcPid, EntriesOfEveryProcess)
{
	// The entry type is never removed, so a repeated run in the same program must not add it a
	// second time.
	static bool added = false;
	if (!added) {
		ASSERT_EQ(sim_proc_pid_entry_add("testcomm", 0600, &comm_fops), 0);
		added = true;
	}
	EXPECT_EQ(sim_proc_pid_entry_add("testcomm", 0600, &comm_fops), -EEXIST);
	struct task_struct *p = sim::process_create("pidproc", true);
	ASSERT_NE(p, nullptr);
	std::string dir = "/proc/" + std::to_string(p->pid);
	auto top = sim::list_dir("/proc");
	EXPECT_NE(std::find(top.begin(), top.end(), std::to_string(p->pid)), top.end());
	EXPECT_EQ(sim::cat(dir + "/testcomm"), "pidproc " + std::to_string(p->pid) + "\n");
	sim::Stat st;
	ASSERT_EQ(sim::stat(dir + "/testcomm", &st), 0);
	EXPECT_EQ(st.mode, 0600u);
	EXPECT_EQ(sim::readlink("/proc/self"), "/proc/" + std::to_string(current->tgid));
	/* open while the process lives, read after it is gone */
	int fd = sim::sys_open(dir + "/testcomm", O_RDONLY);
	ASSERT_GE(fd, 0);
	sim::process_end(p);
	sim::process_release(p);
	std::string s;
	EXPECT_EQ(sim::read_some(fd, &s, 100), -ESRCH);
	sim::sys_close(fd);
	EXPECT_FALSE(sim::exists(dir));
	// No process has this pid, so the entry does not appear under it.
	EXPECT_FALSE(sim::exists("/proc/99999/testcomm"));
}

} // namespace

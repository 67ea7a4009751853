// /proc/oom_stats: the victims of OOM events and the snapshot of the
// largest threads at the first event.
#include <gtest/gtest.h>

#include <linux/oom.h>
#include <linux/proc_fs.h>
#include <linux/sched.h>
#include <linux/kthread.h>
#include <linux/mm_types.h>

#include <sim/kernel.h>
#include <sim/mem.h>
#include <sim/process.h>
#include <sim/vfs.h>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

extern "C" {
// Number of recorded events, 0 to 15, and also the recorder's state: at 0 the next event takes the
// snapshot, at -1 nothing is recorded.
extern int oom_index;
extern int oom_rss_index;
extern int oom_rss_rank[16];
int proc_oom_init(void);
}

namespace {

// Serves as a printf format in head() and has to match the first three lines of oom_stats_show
// byte for byte.
const char HEAD[] = "OOM events: %d\n"
		    "  pid          name             memory\n"
		    "=========================================\n";

std::vector<std::string> lines(const std::string &s)
{
	std::vector<std::string> v;
	std::istringstream in(s);
	std::string l;
	while (std::getline(in, l))
		v.push_back(l);
	return v;
}

class OomStats : public testing::Test {
protected:
	// An entry may be left from boot or an earlier test, so it goes before proc_oom_init creates a
	// new one. The record tables keep their old contents; the zeroed indices hide them.
	void SetUp() override
	{
		if (sim::exists("/proc/oom_stats"))
			remove_proc_entry("oom_stats", nullptr);
		/* a fresh boot's records */
		oom_index = 0;
		oom_rss_index = 0;
		ASSERT_EQ(proc_oom_init(), 0);
	}
	// The check is needed because the creation failure test ends with no entry.
	void TearDown() override
	{
		if (sim::exists("/proc/oom_stats"))
			remove_proc_entry("oom_stats", nullptr);
	}
	// The two counters add up to rss even when it is odd: 101 pages become 50 and 51. total_vm is
	// always rss + 100, which lets a test work out the whole snapshot line.
	task_struct *proc(const std::string &comm, long rss, task_struct *parent = nullptr)
	{
		task_struct *p = sim::process_create(comm, true, 0, parent);
		sim::set_rss(p->mm, rss / 2, rss - rss / 2);
		p->mm->total_vm = (unsigned long)rss + 100;
		return p;
	}
	std::string head(int n)
	{
		char b[256];
		snprintf(b, sizeof(b), HEAD, n);
		return b;
	}
	// Empty when the column header is missing, as it is before the first recorded event.
	std::vector<std::string> top_lines()
	{
		auto v = lines(sim::cat("/proc/oom_stats"));
		auto at = std::find(v.begin(), v.end(), "[ pid ]   uid  tgid total_vm      rss cpu oom_adj name");
		if (at == v.end())
			return {};
		return std::vector<std::string>(at + 1, v.end());
	}
};

TEST_F(OomStats, NoEventShowsTheHeaderOnly)
{
	sim::Stat st;
	ASSERT_EQ(sim::stat("/proc/oom_stats", &st), 0);
	EXPECT_EQ(st.mode, 0444u);
	EXPECT_EQ(sim::cat("/proc/oom_stats"), head(0));
}

TEST_F(OomStats, FortyProcessesOneVictimSixteenRanked)
{
	std::vector<task_struct *> ps;
	// Sizes run from 10 to 200 pages and each occurs twice, so ties are tested too: p19 and p39
	// both get 200. The 16 ranked lines cover 200 down to 130.
	for (int i = 1; i <= 40; i++)
		ps.push_back(proc("p" + std::to_string(i), (i % 20 + 1) * 10));
	// Has to be alive during the event: the snapshot passes over threads without a map, and this
	// is one.
	struct task_struct *k = kthread_run([](void *) {
		while (!kthread_should_stop())
			schedule_timeout_interruptible(1);
		return 0;
	}, nullptr, "kworker_oom");
	sim::oom_event();
	kthread_stop(k);

	/* the largest is p19 (rss 200, the first of the two) */
	task_struct *v = ps[18];
	char victim[128];
	snprintf(victim, sizeof(victim), " %5d   %16s      %8lu", v->pid, "p19", 200ul * 4);
	auto all = lines(sim::cat("/proc/oom_stats"));
	ASSERT_GE(all.size(), 7u);
	EXPECT_EQ(all[0], "OOM events: 1");
	EXPECT_EQ(all[3], victim);
	EXPECT_EQ(all[4], "=========================================");
	EXPECT_EQ(all[5], "Top task sizes at 1st OOM event:");
	EXPECT_TRUE(sim::got_signal(v, SIGKILL));

	/* an oracle: stable order by rss, largest first */
	std::vector<task_struct *> want = ps;
	// Stability matters: oom_rank replaces its best only on a strictly larger rss, so p19 comes
	// before p39.
	std::stable_sort(want.begin(), want.end(), [](task_struct *a, task_struct *b) {
		return get_mm_counter(a->mm, 0) + get_mm_counter(a->mm, 1) >
		       get_mm_counter(b->mm, 0) + get_mm_counter(b->mm, 1);
	});
	auto top = top_lines();
	ASSERT_EQ(top.size(), 16u);
	for (size_t i = 0; i < 16; i++) {
		task_struct *p = want[i];
		unsigned long rss = get_mm_counter(p->mm, 0) + get_mm_counter(p->mm, 1);
		char l[160];
		snprintf(l, sizeof(l), "[%5d] %5d %5d %8lu %8lu %3d     %3d %s", p->pid, 0, p->pid, rss + 100, rss, 0,
			 0, p->comm);
		EXPECT_EQ(top[i], l) << i;
	}
	EXPECT_EQ(sim::cat("/proc/oom_stats").find("kworker_oom"), std::string::npos);
}

TEST_F(OomStats, ThreeThreadsWithMemoryGiveThreeLines)
{
	proc("a", 30);
	task_struct *b = proc("b", 20);
	// Set before the event, since the snapshot copies the value.
	b->signal->oom_score_adj = -5;
	proc("c", 10);
	sim::oom_event();
	auto top = top_lines();
	ASSERT_EQ(top.size(), 3u);
	EXPECT_NE(top[1].find("      -5 b"), std::string::npos) << top[1];
}

TEST_F(OomStats, SixteenthEventChangesNothing)
{
	for (int i = 0; i < 5; i++)
		proc("big" + std::to_string(i), 100 + i);
	std::string after15;
	// The fifteenth event fills the last usable record; the next one returns from oom_record_event
	// before writing.
	for (int e = 1; e <= 16; e++) {
		sim::oom_event();
		if (e == 15)
			after15 = sim::cat("/proc/oom_stats");
	}
	EXPECT_EQ(oom_index, 15);
	EXPECT_EQ(sim::cat("/proc/oom_stats"), after15);
	EXPECT_EQ(lines(after15)[0], "OOM events: 15");
}

TEST_F(OomStats, SnapshotStopsAt255Threads)
{
	// Every rss is 1 to 7 pages, never 0, because oom_rank leaves out threads with nothing
	// resident.
	for (int i = 0; i < 300; i++)
		proc("t" + std::to_string(i), 1 + i % 7);
	sim::oom_event();
	EXPECT_EQ(oom_rss_index, 255);
	EXPECT_EQ(top_lines().size(), 16u);
}

TEST_F(OomStats, TheSelectedVictimIsRecordedWhenAChildDiesForIt)
{
	task_struct *parent = proc("parentd", 500);
	task_struct *child = proc("childd", 300, parent);
	// The record is made before the search for a child. That search starts from 0 points, so a
	// child with any badness replaces even a larger parent.
	sim::oom_event();
	auto all = lines(sim::cat("/proc/oom_stats"));
	char victim[128];
	// 500 pages of 4 KiB are 2000 KiB.
	snprintf(victim, sizeof(victim), " %5d   %16s      %8lu", parent->pid, "parentd", 2000ul);
	ASSERT_GE(all.size(), 4u);
	EXPECT_EQ(all[3], victim);
	EXPECT_TRUE(sim::got_signal(child, SIGKILL));
	EXPECT_FALSE(sim::got_signal(parent, SIGKILL));
	EXPECT_TRUE(sim::log_contains("Kill process " + std::to_string(parent->pid) + " (parentd) score"));
}

TEST_F(OomStats, CreationFailureTurnsRecordingOff)
{
	// Without this the entry from SetUp would still exist at the final check.
	remove_proc_entry("oom_stats", nullptr);
	sim::vfs_fail("proc_create", -ENOMEM);
	EXPECT_EQ(proc_oom_init(), -1);
	sim::vfs_fail_clear();
	EXPECT_TRUE(sim::log_contains("proc_oom_init: unable to create proc fs node"));
	EXPECT_EQ(oom_index, -1);
	task_struct *p = proc("hog", 900);
	sim::oom_event();
	EXPECT_EQ(oom_index, -1);
	// Still 0 because -1 makes oom_record_event return ahead of the snapshot, while
	// oom_kill_process carries on.
	EXPECT_EQ(oom_rss_index, 0);
	EXPECT_TRUE(sim::got_signal(p, SIGKILL)) << "the killer still works";
	EXPECT_FALSE(sim::exists("/proc/oom_stats"));
}

} // namespace

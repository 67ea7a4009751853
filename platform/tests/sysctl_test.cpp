// sysctl tables through /proc/sys: registration and removal, the text
// forms of the standard handlers, refusals and permissions.
#include <gtest/gtest.h>
#include <linux/kernel.h>
#include <linux/sysctl.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <fcntl.h>

#include <climits>
#include <string>

namespace {

// Registers sysctl tables and drives them from the user's side, as text read from and written to
// paths below /proc/sys. The CpldDebug fixture keeps a "cpld" directory with one "debug" entry
// registered around its tests. A write there goes through log_level_handler to proc_dointvec,
// which parses it into debug_value, and the handler then copies the number into log_level. The
// SysctlHandlers tests register tables of their own, to compare the number, vector and string
// handlers and to remove an entry while a descriptor is open on it.
int debug_value;
int log_level; /* what a handler copies the entry into */

// Leaves parsing, storing and the result to proc_dointvec. The copy has to come second, because
// table->data holds the new number only after that call. It does not depend on ret: after a
// refused write log_level receives whatever the entry still holds.
int log_level_handler(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos)
{
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);
	if (write)
		log_level = *(int *)table->data;
	return ret;
}

// The empty last element ends the table, here and in the tables below. Mode 0644 is what lets the
// unprivileged process in Permissions read the entry but not write it.
struct ctl_table debug_table[] = {
	{
		.procname = "debug",
		.data = &debug_value,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = log_level_handler,
	},
	{}
};
// An entry with .child becomes a directory, so "debug" appears as /proc/sys/cpld/debug.
struct ctl_table cpld_root[] = {
	{ .procname = "cpld", .mode = 0555, .child = debug_table },
	{}
};

class CpldDebug : public ::testing::Test {
protected:
	void SetUp() override
	{
		// Both variables are globals that outlive a test, so the previous test's value would
		// otherwise show up in the first read.
		debug_value = 0;
		log_level = 0;
		hdr = register_sysctl_table(cpld_root);
		ASSERT_NE(hdr, nullptr);
	}
	void TearDown() override
	{
		unregister_sysctl_table(hdr);
		// The directory goes with its last entry. A test that adds more entries below "cpld" must
		// unregister them itself, or this check fails.
		EXPECT_FALSE(sim::exists("/proc/sys/cpld"));
	}
	struct ctl_table_header *hdr = nullptr;
};

TEST_F(CpldDebug, ReadAndWriteTheText)
{
	sim::Stat st;
	ASSERT_EQ(sim::stat("/proc/sys/cpld", &st), 0);
	EXPECT_EQ(st.mode, 0555u);
	ASSERT_EQ(sim::stat("/proc/sys/cpld/debug", &st), 0);
	EXPECT_EQ(st.mode, 0644u);
	EXPECT_EQ(sim::cat("/proc/sys/cpld/debug"), "0\n");
	// The result is the number of bytes taken, newline included: "2\n" gives 2.
	EXPECT_EQ(sim::write_file("/proc/sys/cpld/debug", "2\n"), 2);
	EXPECT_EQ(debug_value, 2);
	EXPECT_EQ(log_level, 2);
	EXPECT_EQ(sim::cat("/proc/sys/cpld/debug"), "2\n");
	EXPECT_EQ(sim::write_file("/proc/sys/cpld/debug", "-1"), 2);
	EXPECT_EQ(log_level, -1);
	// Blanks around the number are skipped but counted: two before, four for 0x10 and one after
	// make 7. The 0x prefix selects base 16.
	EXPECT_EQ(sim::write_file("/proc/sys/cpld/debug", "  0x10 "), 7);
	EXPECT_EQ(debug_value, 16);
	EXPECT_EQ(sim::write_file("/proc/sys/cpld/debug", "010"), 3);
	EXPECT_EQ(debug_value, 8) << "a leading 0 is octal";
	/* a second read at the end of the text finds nothing more */
	int fd = sim::sys_open("/proc/sys/cpld/debug", O_RDONLY);
	std::string s;
	// The entry still holds 8 from the octal write, so the text is "8\n", two bytes.
	EXPECT_EQ(sim::read_some(fd, &s, 100), 2);
	EXPECT_EQ(sim::read_some(fd, &s, 100), 0);
	sim::sys_close(fd);
}

TEST_F(CpldDebug, JunkIsRefused)
{
	// Set behind the handler's back, so that a refused write that still stored something would
	// show as a change from 7.
	debug_value = 7;
	// An empty write is no error: it returns 0 and stores nothing, while a lone newline is
	// refused. 2147483648 is INT_MAX + 1, the first positive number that does not fit.
	struct {
		const char *text;
		int result;
	} cases[] = {
		{"abc", -EINVAL},
		{"5x", -EINVAL},
		{"-", -EINVAL},
		{"", 0},
		{"\n", -EINVAL},
		{"99999999999", -EINVAL},
		{"2147483648", -EINVAL},
	};
	for (auto &c : cases) {
		EXPECT_EQ(sim::write_file("/proc/sys/cpld/debug", c.text), c.result) << "'" << c.text << "'";
		EXPECT_EQ(debug_value, 7) << "'" << c.text << "'";
	}
	// The range reaches one further on the negative side: the same digits that were refused above
	// are accepted with a minus, 11 bytes in all.
	EXPECT_EQ(sim::write_file("/proc/sys/cpld/debug", "-2147483648"), 11);
	EXPECT_EQ(debug_value, INT_MIN);
	EXPECT_EQ(sim::cat("/proc/sys/cpld/debug"), "-2147483648\n");
}

TEST_F(CpldDebug, Permissions)
{
	struct task_struct *p = sim::process_create("daemon", false);
	sim::ActAs as(p);
	EXPECT_EQ(sim::cat("/proc/sys/cpld/debug"), "0\n");
	// The refusal comes from the mode bits, as 0644 gives write permission to the owner alone.
	EXPECT_EQ(sim::write_file("/proc/sys/cpld/debug", "1"), -EACCES);
	EXPECT_EQ(debug_value, 0);
}

TEST_F(CpldDebug, SharedDirectoriesAndDuplicates)
{
	/* the same file again is refused, and nothing of it stays */
	EXPECT_EQ(register_sysctl_table(cpld_root), nullptr);
	EXPECT_TRUE(sim::log_contains("sysctl duplicate entry: /proc/sys/cpld/debug"));
	/* another file in the same directory */
	static int other;
	static struct ctl_table more[] = {
		{ .procname = "other", .data = &other, .maxlen = sizeof(int), .mode = 0644,
		  .proc_handler = proc_dointvec },
		{}
	};
	// Names the directory by path instead of by a nested table, and joins the "cpld" directory
	// that the fixture made.
	struct ctl_table_header *h = register_sysctl("cpld", more);
	ASSERT_NE(h, nullptr);
	EXPECT_EQ(sim::list_dir("/proc/sys/cpld"), (std::vector<std::string>{"debug", "other"}));
	unregister_sysctl_table(h);
	EXPECT_TRUE(sim::exists("/proc/sys/cpld/debug")) << "the directory stays while it is used";
	EXPECT_FALSE(sim::exists("/proc/sys/cpld/other"));
	/* malformed tables */
	static struct ctl_table nohandler[] = {
		{ .procname = "nohandler", .data = &other, .maxlen = sizeof(int), .mode = 0644 },
		{}
	};
	// Refused because the entry has no proc_handler.
	EXPECT_EQ(register_sysctl("cpld", nohandler), nullptr);
	static struct ctl_table nodata[] = {
		{ .procname = "nodata", .maxlen = sizeof(int), .mode = 0644, .proc_handler = proc_dointvec },
		{}
	};
	// A handler alone is not enough: proc_dointvec without .data is refused at registration,
	// before a read could reach it.
	EXPECT_EQ(register_sysctl("cpld", nodata), nullptr);
	EXPECT_FALSE(sim::exists("/proc/sys/cpld/nodata"));
	// The failure is armed under the name register_sysctl_table but met by register_sysctl. The
	// table "more" was accepted earlier in this test, so the null comes from the armed failure and
	// not from the table.
	sim::vfs_fail("register_sysctl_table", -ENOMEM);
	EXPECT_EQ(register_sysctl("cpld", more), nullptr);
}

TEST(SysctlHandlers, MinMaxVectorsAndStrings)
{
	static int vrfid;
	static int zero = 0, max = 65535;
	static int vec[3] = {1, 2, 3};
	static char tz[8] = "UTC";
	static unsigned long uaddr[2] = {0, 0xBFFFE000};
	static unsigned long ulo = 10, uhi = 20;
	static unsigned long ulv = 15;
	static unsigned int uval = 4;
	// maxlen sets how much a handler covers: sizeof(vec) makes three ints, sizeof(tz) eight bytes
	// with the terminator. extra1 and extra2 point to the lower and upper bound; uaddr leaves both
	// out and is shown unbounded.
	static struct ctl_table table[] = {
		{ .procname = "vrfid", .data = &vrfid, .maxlen = sizeof(int), .mode = 0644,
		  .proc_handler = proc_dointvec_minmax, .extra1 = &zero, .extra2 = &max },
		{ .procname = "vec", .data = vec, .maxlen = sizeof(vec), .mode = 0644,
		  .proc_handler = proc_dointvec },
		{ .procname = "tz", .data = tz, .maxlen = sizeof(tz), .mode = 0644,
		  .proc_handler = proc_dostring },
		{ .procname = "uaddr", .data = uaddr, .maxlen = sizeof(uaddr), .mode = 0444,
		  .proc_handler = proc_doulongvec_minmax },
		{ .procname = "ulv", .data = &ulv, .maxlen = sizeof(ulv), .mode = 0644,
		  .proc_handler = proc_doulongvec_minmax, .extra1 = &ulo, .extra2 = &uhi },
		{ .procname = "uval", .data = &uval, .maxlen = sizeof(uval), .mode = 0644,
		  .proc_handler = proc_douintvec },
		{}
	};
	struct ctl_table_header *h = register_sysctl("net/core", table);
	ASSERT_NE(h, nullptr);
	const std::string d = "/proc/sys/net/core/";

	EXPECT_EQ(sim::write_file(d + "vrfid", "100"), 3);
	EXPECT_EQ(vrfid, 100);
	// The bounds are inclusive: 65536 is one too many, 65535 below is accepted.
	EXPECT_EQ(sim::write_file(d + "vrfid", "65536"), -EINVAL);
	EXPECT_EQ(sim::write_file(d + "vrfid", "-1"), -EINVAL);
	EXPECT_EQ(vrfid, 100);
	EXPECT_EQ(sim::write_file(d + "vrfid", "65535"), 5);

	EXPECT_EQ(sim::cat(d + "vec"), "1\t2\t3\n");
	// Blanks and tabs both separate elements on input; output uses tabs.
	EXPECT_EQ(sim::write_file(d + "vec", "4 5\t6\n"), 6);
	EXPECT_EQ(sim::cat(d + "vec"), "4\t5\t6\n");
	EXPECT_EQ(sim::write_file(d + "vec", "7"), 1);
	EXPECT_EQ(sim::cat(d + "vec"), "7\t5\t6\n") << "later elements keep their values";
	// An error does not mean that nothing changed: elements are stored as they are parsed, so 8 is
	// in place when the x is met.
	EXPECT_EQ(sim::write_file(d + "vec", "8 x"), -EINVAL);
	EXPECT_EQ(vec[0], 8) << "what came before the junk is stored";

	EXPECT_EQ(sim::cat(d + "tz"), "UTC\n");
	// The whole write counts as taken, 14 bytes, though tz keeps just the seven characters that
	// fit before its terminator.
	EXPECT_EQ(sim::write_file(d + "tz", "Europe/Berlin\n"), 14);
	EXPECT_STREQ(tz, "Europe/");
	EXPECT_EQ(sim::cat(d + "tz"), "Europe/\n");

	EXPECT_EQ(sim::cat(d + "uaddr"), "0\t3221217280\n");
	EXPECT_EQ(sim::write_file(d + "uaddr", "1 2"), -EACCES) << "a read-only entry, also for root";
	// 25 lies above uhi, and the sign in -12 is refused although 12 itself lies within 10 to 20.
	EXPECT_EQ(sim::write_file(d + "ulv", "25"), -EINVAL);
	EXPECT_EQ(sim::write_file(d + "ulv", "-12"), -EINVAL);
	EXPECT_EQ(sim::write_file(d + "ulv", "12"), 2);
	EXPECT_EQ(ulv, 12u);
	EXPECT_EQ(sim::write_file(d + "uval", "-3"), -EINVAL);
	// UINT_MAX, which a signed int entry would refuse.
	EXPECT_EQ(sim::write_file(d + "uval", "4294967295"), 10);
	EXPECT_EQ(sim::cat(d + "uval"), "4294967295\n");

	unregister_sysctl_table(h);
	EXPECT_FALSE(sim::exists("/proc/sys/net/core/vrfid"));
	EXPECT_TRUE(sim::exists("/proc/sys/net")) << "the kernel's own directory stays";
}

TEST(SysctlHandlers, RemovedWhileOpen)
{
	static int v = 1;
	static struct ctl_table t[] = {
		{ .procname = "gone", .data = &v, .maxlen = sizeof(int), .mode = 0644,
		  .proc_handler = proc_dointvec },
		{}
	};
	// A path is an array of directory names ended by an empty element; this one has a single
	// level.
	static struct ctl_path path[] = { { "vpktdrv" }, {} };
	struct ctl_table_header *h = register_sysctl_paths(path, t);
	ASSERT_NE(h, nullptr);
	int fd = sim::sys_open("/proc/sys/vpktdrv/gone", O_RDWR);
	ASSERT_GE(fd, 0);
	unregister_sysctl_table(h);
	EXPECT_FALSE(sim::exists("/proc/sys/vpktdrv"));
	std::string s;
	// The descriptor outlives the entry, but reads and writes through it fail and no longer reach
	// v.
	EXPECT_EQ(sim::read_some(fd, &s, 10), -ENOENT);
	EXPECT_EQ(sim::write_some(fd, "5"), -ENOENT);
	EXPECT_EQ(v, 1);
	sim::sys_close(fd);
}

} // namespace

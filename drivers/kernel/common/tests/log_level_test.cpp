// The driver log level: the module parameter, the sysctl "debug" entry and
// the message gating shared by every source file of a module.
#include <gtest/gtest.h>

#include <linux/kernel.h>
#include <linux/kdev_t.h>
#include <sim/kernel.h>
#include <sim/vfs.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "kqx_devicefs.h"

namespace {

// The path follows KQX_LOG_DIR, "cpld" for devicefs_testmod, so it exists only while that module
// is loaded and its sysctl registration succeeded.
const char *kDebug = "/proc/sys/cpld/debug";

/* The gated messages logged since the last clear, as "<level>|<text>". */
std::vector<std::string> gated_lines()
{
	// The filter goes by words anywhere in the text, so any other message holding "error",
	// "notice" or "trace" would count too; callers clear the log just before logging.
	std::vector<std::string> out;
	for (auto &r : sim::log_records())
		if (r.text.find("error") != std::string::npos || r.text.find("notice") != std::string::npos ||
		    r.text.find("trace") != std::string::npos)
			out.push_back(std::to_string(r.level) + "|" + r.text);
	return out;
}

// Both functions are looked up anew on each call, so devicefs_testmod must be loaded. They log
// from two source files, which shows whether both obey the one kqx_drv_log_level.
void log_both()
{
	sim::module_fn<void (*)(void)>("devicefs_testmod", "testmod_log_main")();
	sim::module_fn<void (*)(void)>("devicefs_testmod", "testmod_log_other")();
}

// There is no SetUp: each test loads its own modules, because some need a load parameter or a
// failure armed first.
class LogLevel : public ::testing::Test {
protected:
	// Runs even when an ASSERT leaves a test early, so neither a pending failure nor a loaded
	// module carries over into the next test.
	void TearDown() override
	{
		sim::vfs_fail_clear();
		sim::rmmod_all();
	}
};

TEST_F(LogLevel, DebugEntryGatesEveryLevelInEverySourceFile)
{
	ASSERT_EQ(sim::insmod("devicefs_testmod"), 0);
	/* "<level>|<function> (line <n>): <text>" */
	auto is_error_of = [](const std::string &l, const std::string &fn, const std::string &text) {
		std::string head = "3|" + fn + " (line ";
		std::string tail = "): " + text;
		// The size test must come before the tail comparison: on a shorter line l.size() -
		// tail.size() could wrap around. The + 1 leaves room for at least one digit.
		if (l.compare(0, head.size(), head) != 0 || l.size() < head.size() + tail.size() + 1 ||
		    l.compare(l.size() - tail.size(), tail.size(), tail) != 0)
			return false;
		std::string num = l.substr(head.size(), l.size() - head.size() - tail.size());
		return !num.empty() && num.find_first_not_of("0123456789") == std::string::npos;
	};
	// The macros compare with >=, so -1 silences even errors and 3 behaves like 2.
	struct Row {
		const char *level;
		bool errors, notices, traces;
	} rows[] = {
		{"-1", false, false, false},
		{"0", true, false, false},
		{"1", true, true, false},
		{"2", true, true, true},
		{"3", true, true, true},
	};
	for (const Row &r : rows) {
		SCOPED_TRACE(r.level);
		ASSERT_GT(sim::write_file(kDebug, std::string(r.level) + "\n"), 0);
		sim::log_clear();
		log_both();
		std::vector<std::string> lines = gated_lines();
		std::vector<std::string> expect_plain;
		if (r.notices) {
			expect_plain.push_back("6|testmod_log_main: main notice");
			expect_plain.push_back("6|testmod_log_other: other notice");
		}
		if (r.traces) {
			expect_plain.push_back("6|testmod_log_main: main trace");
			expect_plain.push_back("6|testmod_log_other: other trace");
		}
		// Level 2 expects 4 plain lines and 2 errors, 6 in all; level -1 expects 0. The total
		// catches a surplus message that the searches below would miss.
		size_t expect_n = expect_plain.size() + (r.errors ? 2 : 0);
		EXPECT_EQ(lines.size(), expect_n);
		int errs = 0;
		for (auto &l : lines)
			if (is_error_of(l, "testmod_log_main", "main error") ||
			    is_error_of(l, "testmod_log_other", "other error"))
				errs++;
		EXPECT_EQ(errs, r.errors ? 2 : 0);
		for (auto &want : expect_plain)
			EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
	}
}

TEST_F(LogLevel, ParameterAtLoadEnablesTracesEverywhereAndEntryReadsItsOwnValue)
{
	ASSERT_EQ(sim::insmod("devicefs_testmod", "kqx_drv_log_level=2"), 0);
	sim::log_clear();
	log_both();
	EXPECT_TRUE(sim::log_contains("testmod_log_main: main trace"));
	EXPECT_TRUE(sim::log_contains("testmod_log_other: other trace"));
	/* the entry shows the last value written to it, not the parameter */
	EXPECT_EQ(sim::cat(kDebug), "0\n");
	// The accepted write replaces the level of 2 given at load, so traces stop while notices go
	// on.
	ASSERT_EQ(sim::write_file(kDebug, "1\n"), 2);
	EXPECT_EQ(sim::cat(kDebug), "1\n");
	sim::log_clear();
	log_both();
	EXPECT_FALSE(sim::log_contains("main trace"));
	EXPECT_TRUE(sim::log_contains("testmod_log_main: main notice"));
}

TEST_F(LogLevel, RefusedWriteKeepsTheLevel)
{
	// the level came from the parameter; the entry still reads 0, so a
	// refused write that copied the entry would turn the traces off
	ASSERT_EQ(sim::insmod("devicefs_testmod", "kqx_drv_log_level=2"), 0);
	EXPECT_EQ(sim::cat(kDebug), "0\n");
	// proc_dointvec refuses text that is no number, and the handler copies the entry into the
	// level only when it returned 0.
	EXPECT_LT(sim::write_file(kDebug, "abc\n"), 0);
	EXPECT_EQ(sim::cat(kDebug), "0\n");
	sim::log_clear();
	log_both();
	EXPECT_TRUE(sim::log_contains("testmod_log_other: other trace"));

	// Now entry and level agree at 2, so this half checks that a refused write also keeps a value
	// set through the entry.
	ASSERT_EQ(sim::write_file(kDebug, "2\n"), 2);
	EXPECT_LT(sim::write_file(kDebug, "abc\n"), 0);
	EXPECT_EQ(sim::cat(kDebug), "2\n");
	sim::log_clear();
	log_both();
	EXPECT_TRUE(sim::log_contains("testmod_log_other: other trace"));
}

TEST_F(LogLevel, DirectoryAndEntryModesAndHiddenParameter)
{
	ASSERT_EQ(sim::insmod("devicefs_testmod"), 0);
	sim::Stat st;
	ASSERT_EQ(sim::stat("/proc/sys/cpld", &st), 0);
	EXPECT_EQ(st.type, 'd');
	EXPECT_EQ(st.mode, 0555u);
	ASSERT_EQ(sim::stat(kDebug, &st), 0);
	EXPECT_EQ(st.mode, 0644u);
	// The parameter is declared with permission 0, which gives it no sysfs file.
	EXPECT_FALSE(sim::exists("/sys/module/devicefs_testmod/parameters/kqx_drv_log_level"));
	/* unloading removes the directory */
	ASSERT_EQ(sim::rmmod("devicefs_testmod"), 0);
	EXPECT_FALSE(sim::exists("/proc/sys/cpld"));
}

TEST_F(LogLevel, FailedRegistrationStillLoadsAndTheParameterWorks)
{
	// Armed before insmod, since the directory is registered during loading. The register function
	// returns void, so its failure can't fail the load.
	sim::vfs_fail("register_sysctl_table", -ENOMEM);
	ASSERT_EQ(sim::insmod("devicefs_testmod", "kqx_drv_log_level=2"), 0);
	EXPECT_FALSE(sim::exists(kDebug));
	sim::log_clear();
	log_both();
	EXPECT_TRUE(sim::log_contains("testmod_log_other: other trace"));
	// The header is still NULL here, and unregister skips a NULL header.
	EXPECT_EQ(sim::rmmod("devicefs_testmod"), 0);
}

/* A module configured like an I2C device driver: its own directory, entry
 * and level, beside another module's. */
TEST_F(LogLevel, EachModuleHasItsOwnLevelAndDirectory)
{
	ASSERT_EQ(sim::insmod("devicefs_testmod"), 0);
	ASSERT_EQ(sim::insmod("loglevel_testmod"), 0);
	ASSERT_EQ(sim::write_file("/proc/sys/lltest/debug", "2\n"), 2);
	// Each module compiles its own copy of log_level.cpp, so a write to one directory leaves the
	// other module's entry and level at 0.
	EXPECT_EQ(sim::cat(kDebug), "0\n");
	sim::log_clear();
	sim::module_fn<void (*)(void)>("loglevel_testmod", "lltest_log")();
	log_both();
	EXPECT_TRUE(sim::log_contains("lltest_log: lltest trace"));
	EXPECT_FALSE(sim::log_contains("main trace"));
	EXPECT_TRUE(sim::log_contains("main error"));
}

/* The destroy-only form of the helper, after the owner's own create. */
TEST_F(LogLevel, DestroyOnlyFormReleasesTheOwnersCreate)
{
	ASSERT_EQ(sim::insmod("loglevel_testmod"), 0);
	// Loaded only to supply a major number for the device created below.
	ASSERT_EQ(sim::insmod("devicefs_testmod"), 0);
	auto create_own = sim::module_fn<int (*)(struct devicefs_entry *, dev_t, const char *)>(
		"loglevel_testmod", "lltest_create_own");
	auto destroy = sim::module_fn<void (*)(struct devicefs_entry *)>("loglevel_testmod",
									 "lltest_destroy_devicefs");
	unsigned major = sim::module_fn<unsigned int (*)(void)>("devicefs_testmod", "testmod_major")();
	static struct devicefs_entry e;
	// destroy looks at devclass even when create failed before setting it, so the entry must start
	// zeroed.
	memset(&e, 0, sizeof(e));
	/* a number of the other module's region that it leaves unused */
	ASSERT_EQ(create_own(&e, MKDEV(major, 3), "llown"), 0);
	EXPECT_TRUE(sim::exists("/sys/class/llown"));
	// The owner's create made no node; device_destroy finds none for this number and does nothing,
	// then the class and cdev go.
	destroy(&e);
	EXPECT_EQ(e.devclass, nullptr);
	EXPECT_FALSE(sim::exists("/sys/class/llown"));
	/* the number is free again */
	ASSERT_EQ(create_own(&e, MKDEV(major, 3), "llown"), 0);
	destroy(&e);
}

} // namespace

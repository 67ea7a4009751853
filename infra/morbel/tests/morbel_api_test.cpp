// libmorbel in the test's own process: the getters over a fallback
// database, the verification helpers, the access counters and mkdir_p.
#include <gtest/gtest.h>

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "morbel.h"
#include "morbel_test_util.h"
#include "zelmot_sim.h"

using namespace morbeltest;

namespace {

std::vector<ZelmotRecord> morbel_records()
{
	return zelmot_sim_records("morbel");
}

// The text must match in full, so a message with anything added before or after it does not count.
bool has_trace(uint32_t level, const std::string &text)
{
	for (auto &r : morbel_records())
		if (r.level == level && r.text == text)
			return true;
	return false;
}

std::vector<std::string> traces_at(uint32_t level)
{
	std::vector<std::string> out;
	for (auto &r : morbel_records())
		if (r.level == level)
			out.push_back(r.text);
	return out;
}

// This test program has no "mount/" in its path, so the library falls back
// to "lanq_hub", whose database the suite provides.
class Getters : public ::testing::Test {
protected:
	// Connecting happens once per process, so the environment and the database must be in place
	// before the first getter call. That call's result and records are kept in statics for the
	// test that checks them.
	static void SetUpTestSuite()
	{
		root_ = new TempDir();
		make_dirs(root_->path + "/morbel/0");
		// Must precede the first getter call, which looks for the database under this root.
		setenv("TRELB_ROOT_FS", root_->path.c_str(), 1);
		unsetenv("TRELB_BAY_LOCAL");
		db_path_ = root_->path + "/morbel/0/lanq_hub.cdb";
		// The raw_ values are stored without z(): one is empty, one has no closing NUL, and one is
		// five bytes long with a NUL after "ab" and another at its end.
		ASSERT_TRUE(write_cdb(db_path_, {
			{"s_hello", z("hello")},
			{"b_true", z("true")}, {"b_true1", z("true1")}, {"b_trueish", z("trueish")},
			{"b_TRUE", z("TRUE")}, {"b_one", z("1")}, {"b_false", z("false")},
			{"n_255", z("255")}, {"n_256", z("256")},
			{"n_u32max", z("4294967295")}, {"n_u32over", z("4294967296")},
			{"n_u64max", z("18446744073709551615")}, {"n_neg", z("-42")},
			{"raw_empty", ""}, {"raw_nonul", "abc"}, {"raw_innernul", std::string("ab\0c\0", 5)},
		}));
		// Drops earlier records so that first_records_ holds just what the connecting call traces.
		zelmot_sim_clear();
		const char *v = nullptr;
		first_rc_ = morbel_get_string("s_hello", &v);
		first_value_ = v ? v : "(null)";
		first_records_ = new std::vector<ZelmotRecord>(morbel_records());
	}
	static void TearDownTestSuite()
	{
		delete first_records_;
		delete root_;   // the mapping stays valid: it is never released
	}
	// Each test starts without records. This would also erase those of the connecting call, hence
	// the copy in first_records_.
	void SetUp() override { zelmot_sim_clear(); }

	static TempDir *root_;
	static std::string db_path_;
	static int first_rc_;
	static std::string first_value_;
	static std::vector<ZelmotRecord> *first_records_;
};

TempDir *Getters::root_;
std::string Getters::db_path_;
int Getters::first_rc_;
std::string Getters::first_value_;
std::vector<ZelmotRecord> *Getters::first_records_;

// Checks the saved first call against the complete list of records in their order, so an
// additional or missing trace fails as well.
TEST_F(Getters, FirstCallFallsBackAndConnects)
{
	EXPECT_EQ(first_rc_, 0);
	EXPECT_EQ(first_value_, "hello");
	// glibc sets this to argv[0] unchanged, directory part included, and the traces are expected
	// to show the same text.
	std::string prog = program_invocation_name;
	std::vector<std::pair<uint32_t, std::string>> got, want = {
		{0x600, " Connecting to CDB Database"},
		{0x400, " Could not parse progname " + prog},
		{0x400, " Could not get bay from env, use 0"},
		{0x400, " Fallback attempt 1 for " + prog + ": lanq_hub.cdb"},
		{0x500, " Successfully initialized morbel library for " + prog + " with " + db_path_},
	};
	uint16_t id = zelmot_sim_module_id("morbel");
	EXPECT_NE(id, 0);
	EXPECT_EQ(g_morbel_trace_module_id, id);
	for (auto &r : *first_records_) {
		EXPECT_EQ(r.module_id, id);
		got.push_back({r.level, r.text});
	}
	EXPECT_EQ(got, want);

	// Connected: later calls go straight to the lookup.
	const char *v;
	EXPECT_EQ(morbel_get_string("s_hello", &v), 0);
	// An empty list shows that no second connection attempt was made and that a successful lookup
	// traces nothing.
	EXPECT_TRUE(morbel_records().empty());
	EXPECT_EQ(morbel_trace_init(), 0);
	EXPECT_EQ(g_morbel_trace_module_id, id);
}

TEST_F(Getters, StringLookups)
{
	// Starts as a non-null marker, so a getter that returned 0 without assigning would be noticed.
	const char *v = "x";
	ASSERT_EQ(morbel_get_string("s_hello", &v), 0);
	EXPECT_STREQ(v, "hello");
	const char *again = nullptr;
	morbel_get_string("s_hello", &again);
	EXPECT_EQ(again, v);   // the same place in the mapping

	// Missing ids, and values that are empty or do not end with their NUL,
	// are not found.
	for (const char *id : {"nope", "raw_empty", "raw_nonul", "s_hell", ""}) {
		SCOPED_TRACE(id);
		zelmot_sim_clear();
		// Reset for each id: the nullptr check below then proves that a miss overwrites the
		// pointer, rather than leaving it alone.
		v = "x";
		EXPECT_EQ(morbel_get_string(id, &v), ENOENT);
		EXPECT_EQ(v, nullptr);
		EXPECT_EQ(traces_at(0x300),
			  std::vector<std::string>{std::string(" String with morbel_id ") + id +
						   " not found in CDB"});
	}
	// A NUL inside the value ends the text early, but the value is whole.
	ASSERT_EQ(morbel_get_string("raw_innernul", &v), 0);
	EXPECT_STREQ(v, "ab");

	zelmot_sim_clear();
	// A null target is EINVAL even though the id exists, which tells it apart from ENOENT for a
	// missing id.
	EXPECT_EQ(morbel_get_string("s_hello", nullptr), EINVAL);
	EXPECT_EQ(traces_at(0x300),
		  std::vector<std::string>{" Cannot assign string from morbel_id=s_hello to null target"});
	EXPECT_EQ(morbel_get_string(nullptr, &v), EINVAL);
}

TEST_F(Getters, Booleans)
{
	// A value counts as true when it begins with lower-case "true", so "true1" and "trueish" pass
	// while "TRUE" and "1" are false. A false value still returns 0; only a missing id gives
	// ENOENT.
	struct { const char *id; int32_t want; int rc; } cases[] = {
		{"b_true", 1, 0}, {"b_true1", 1, 0}, {"b_trueish", 1, 0},
		{"b_TRUE", 0, 0}, {"b_one", 0, 0}, {"b_false", 0, 0}, {"nope", 0, ENOENT},
	};
	for (auto &c : cases) {
		// 7 is neither result, so the check also shows that the target is set to 0 for a missing
		// id. The numeric getters differ: they leave the target alone.
		int32_t v = 7;
		EXPECT_EQ(morbel_get_boolean(c.id, &v), c.rc) << c.id;
		EXPECT_EQ(v, c.want) << c.id;
	}
}

TEST_F(Getters, NumbersAndRanges)
{
	// The 9 is a marker that none of the stored numbers equals. It must survive a call that
	// reports EOVERFLOW.
	uint8_t u8 = 9;
	EXPECT_EQ(morbel_get_u8("n_255", &u8), 0);
	EXPECT_EQ(u8, 255);
	u8 = 9;
	EXPECT_EQ(morbel_get_u8("n_256", &u8), EOVERFLOW);
	EXPECT_EQ(u8, 9);
	// The expected text has no closing parenthesis, and has_trace compares whole texts, so it must
	// be written exactly so.
	EXPECT_TRUE(has_trace(0x300, " Value in morbel_id=n_256 too big (max=255, found=256"));

	uint32_t u32 = 9;
	EXPECT_EQ(morbel_get_u32("n_u32max", &u32), 0);
	EXPECT_EQ(u32, 4294967295u);
	u32 = 9;
	// 4294967296 is one more than a uint32_t can hold. Cut down to 32 bits it would read as 0, so
	// both the error and the untouched 9 matter.
	EXPECT_EQ(morbel_get_u32("n_u32over", &u32), EOVERFLOW);
	EXPECT_EQ(u32, 9u);
	EXPECT_TRUE(has_trace(0x300,
			      " Value in morbel_id=n_u32over too big (max=4294967295, found=4294967296"));

	uint64_t u64 = 9;
	// The largest 64-bit value has to come through whole; parsing through a signed type would not
	// give it.
	EXPECT_EQ(morbel_get_u64("n_u64max", &u64), 0);
	EXPECT_EQ(u64, 18446744073709551615ull);

	int32_t i32 = 9;
	EXPECT_EQ(morbel_get_int32("n_neg", &i32), 0);
	EXPECT_EQ(i32, -42);

	// Not found: untouched.
	u8 = 1; u32 = 1; u64 = 1; i32 = 1;
	EXPECT_EQ(morbel_get_u8("nope", &u8), ENOENT);
	EXPECT_EQ(morbel_get_u32("nope", &u32), ENOENT);
	EXPECT_EQ(morbel_get_u64("nope", &u64), ENOENT);
	EXPECT_EQ(morbel_get_int32("nope", &i32), ENOENT);
	EXPECT_EQ(u8, 1); EXPECT_EQ(u32, 1u); EXPECT_EQ(u64, 1u); EXPECT_EQ(i32, 1);
}

TEST_F(Getters, NullTargets)
{
	// Every id here exists, so EINVAL can only come from the null target. The trace list follows
	// the order of the calls and pins the type name each getter prints.
	EXPECT_EQ(morbel_get_boolean("b_true", nullptr), EINVAL);
	EXPECT_EQ(morbel_get_int32("n_neg", nullptr), EINVAL);
	EXPECT_EQ(morbel_get_u64("n_255", nullptr), EINVAL);
	EXPECT_EQ(morbel_get_u32("n_255", nullptr), EINVAL);
	EXPECT_EQ(morbel_get_u8("n_255", nullptr), EINVAL);
	EXPECT_EQ(traces_at(0x300), (std::vector<std::string>{
		" Cannot assign boolean from morbel_id=b_true to null target",
		" Cannot assign int32_p from morbel_id=n_neg to null target",
		" Cannot assign uint64_t from morbel_id=n_255 to null target",
		" Cannot assign uint32_t from morbel_id=n_255 to null target",
		" Cannot assign u8 from morbel_id=n_255 to null target",
	}));
}

// The verification log and the counters live under /tmp/morbel.
class StatFiles : public ::testing::Test {
protected:
	void SetUp() override { zelmot_sim_clear(); }
	FixedFilesGuard guard_{true};
	// The mismatch lines and the counter file name both use the program's name without its
	// directory.
	const std::string prog_ = program_invocation_short_name;
};

TEST_F(StatFiles, MatchesAndMismatches)
{
	EXPECT_EQ(morbel_stat_result_boolean("b", 1, 1), 0);
	EXPECT_EQ(morbel_stat_result_boolean("b", 0, 0), 0);
	// For strings the expected value is a prefix: the first three characters of "abcdef" agree
	// with "abc". An empty expected value, as in the next call, matches anything.
	EXPECT_EQ(morbel_stat_result_string("s", "abc", "abcdef"), 0);
	EXPECT_EQ(morbel_stat_result_string("s", "", "x"), 0);
	EXPECT_EQ(morbel_stat_result_int32("i", -5, -5), 0);
	EXPECT_EQ(morbel_stat_result_u8("u8", 200, 200), 0);
	EXPECT_EQ(morbel_stat_result_u32("u32", 7, 7), 0);
	EXPECT_EQ(morbel_stat_result_u64("u64", 1ull << 40, 1ull << 40), 0);
	// Matching values must leave the log alone.
	EXPECT_EQ(guard_.appended("/tmp/morbel/dc_stats.txt"), "");

	EXPECT_EQ(morbel_stat_result_boolean("b", 1, 0), EINVAL);
	EXPECT_EQ(morbel_stat_result_boolean("b", 2, 1), EINVAL);   // compared as integers
	// Here the received text is shorter than the expected one, so the comparison meets its end and
	// fails.
	EXPECT_EQ(morbel_stat_result_string("s", "abc", "ab"), EINVAL);
	EXPECT_EQ(morbel_stat_result_int32("i", -1, 5), EINVAL);
	EXPECT_EQ(morbel_stat_result_u8("u8", 255, 0), EINVAL);
	// Printed as unsigned: with a signed format this value would appear as -1 in the log line
	// below.
	EXPECT_EQ(morbel_stat_result_u32("u32", 4294967295u, 1), EINVAL);
	EXPECT_EQ(morbel_stat_result_u64("u64", 18446744073709551615ull, 0), EINVAL);
	// One line per mismatch in the order of the calls. The boolean pair 2 and 1 reads true for
	// both although it was reported as different.
	EXPECT_EQ(guard_.appended("/tmp/morbel/dc_stats.txt"),
		  prog_ + " requested b, expected: true received: false\n" +
		  prog_ + " requested b, expected: true received: true\n" +
		  prog_ + " requested s, expected: abc received: ab\n" +
		  prog_ + " requested i, expected: -1 received: 5\n" +
		  prog_ + " requested u8, expected: 255 received: 0\n" +
		  prog_ + " requested u32, expected: 4294967295 received: 1\n" +
		  prog_ + " requested u64, expected: 18446744073709551615 received: 0\n");

	zelmot_sim_clear();
	// NULL strings return EINVAL like a mismatch but go to the trace, not to the verification log.
	EXPECT_EQ(morbel_stat_result_string("s", nullptr, "x"), EINVAL);
	EXPECT_EQ(morbel_stat_result_string("s", "x", nullptr), EINVAL);
	EXPECT_EQ(traces_at(0x300), (std::vector<std::string>{" NULL strings passed as input",
							      " NULL strings passed as input"}));
}

TEST_F(StatFiles, LogThroughASymlinkIsRefused)
{
	// The test needs to put its own symlink at this fixed path, which cannot be done while a log
	// is there.
	if (guard_.had_stats_log())
		GTEST_SKIP() << "/tmp/morbel/dc_stats.txt exists already";
	TempDir tmp;
	std::string target = tmp.path + "/target";
	write_file(target, "");
	ASSERT_EQ(symlink(target.c_str(), "/tmp/morbel/dc_stats.txt"), 0);
	// The mismatch is still reported as EINVAL: the result of the check does not depend on whether
	// its line could be logged.
	EXPECT_EQ(morbel_stat_result_u32("u32", 1, 2), EINVAL);
	EXPECT_EQ(read_file(target), "");
	EXPECT_EQ(traces_at(0x300),
		  std::vector<std::string>{" Could not open file \"/tmp/morbel/dc_stats.txt\""});
}

TEST_F(StatFiles, CounterCountsAccesses)
{
	// The process id keeps the counters of test programs running side by side apart.
	std::string id = "talun-test-" + std::to_string(getpid());
	std::string dir = "/tmp/morbel/dc_stats/" + id, file = dir + "/" + prog_;
	guard_.forget_counter(dir);

	morbel_increment_counter(id.c_str());
	EXPECT_EQ(read_file(file), "1\n");
	struct stat st;
	ASSERT_EQ(stat(dir.c_str(), &st), 0);
	// 0700 is the mode mkdir_p passes, so the check also shows that the counter's directory came
	// from there.
	EXPECT_EQ(st.st_mode & 0777, 0700u);
	morbel_increment_counter(id.c_str());
	morbel_increment_counter(id.c_str());
	EXPECT_EQ(read_file(file), "3\n");
	// The directory is created on the first access only. Later reads return 2 bytes, the digit and
	// its newline, and the count traced is the new one.
	EXPECT_EQ(traces_at(0x500), (std::vector<std::string>{
		" Creating directory " + dir,
		" First Access " + file,
		" Subsequent Access " + file + " (read 2 errno 0)",
		" Subsequent Access " + file + " (count 2)",
		" Subsequent Access " + file + " (read 2 errno 0)",
		" Subsequent Access " + file + " (count 3)",
	}));

	// Up to 199 bytes are a count; 200 and more start again from 0.
	write_file(file, std::string(198, '0') + "5");
	// 198 zeros and a 5 make 199 bytes, which still parse as 5, so the file then holds 6.
	morbel_increment_counter(id.c_str());
	EXPECT_EQ(read_file(file), "6\n");
	// One more zero makes 200 bytes. The read fills its limit, so the number is not trusted to be
	// complete and the count becomes 0.
	write_file(file, std::string(199, '0') + "5");
	morbel_increment_counter(id.c_str());
	EXPECT_EQ(read_file(file), "0\n");
}

TEST_F(StatFiles, CounterFileThroughASymlinkIsRefused)
{
	std::string id = "talun-test-link-" + std::to_string(getpid());
	std::string dir = "/tmp/morbel/dc_stats/" + id;
	guard_.forget_counter(dir);
	// The directory has to exist before the link can be placed in it.
	ASSERT_EQ(mkdir_p(dir.c_str()), 0);
	TempDir tmp;
	std::string target = tmp.path + "/target";
	write_file(target, "41\n");
	ASSERT_EQ(symlink(target.c_str(), (dir + "/" + prog_).c_str()), 0);
	zelmot_sim_clear();
	// lstat finds the link, so this is taken as a later access and no directory is made. The open
	// then fails because of O_NOFOLLOW, before anything is read or truncated.
	morbel_increment_counter(id.c_str());
	EXPECT_EQ(read_file(target), "41\n");
	// The message names the counter's directory, not the file that could not be opened.
	EXPECT_EQ(traces_at(0x300), std::vector<std::string>{" Could not open file " + dir});
}

TEST(MkdirP, CreatesEveryLevel)
{
	TempDir tmp;
	std::string deep = tmp.path + "/a/b/c";
	ASSERT_EQ(mkdir_p(deep.c_str()), 0);
	// Each level is checked, since the intermediate directories come from the loop in mkdir_p and
	// the last one from the call after it.
	for (const std::string &d : {tmp.path + "/a", tmp.path + "/a/b", deep}) {
		struct stat st;
		ASSERT_EQ(stat(d.c_str(), &st), 0) << d;
		EXPECT_TRUE(S_ISDIR(st.st_mode));
		EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
	}
	EXPECT_EQ(mkdir_p(deep.c_str()), 0);           // exists already
	// The loop makes "d" when it reaches the final slash, and the closing mkdir then meets EEXIST,
	// which counts as success.
	EXPECT_EQ(mkdir_p((deep + "/d/").c_str()), 0);  // trailing slash
	EXPECT_TRUE(exists(deep + "/d"));

	write_file(tmp.path + "/file", "");
	errno = 0;
	// The mkdir of "file" gives EEXIST and is passed over. Only the next level, below a plain
	// file, fails and sets ENOTDIR.
	EXPECT_EQ(mkdir_p((tmp.path + "/file/x").c_str()), -1);
	EXPECT_EQ(errno, ENOTDIR);
}

TEST(MkdirP, Limits)
{
	// errno is cleared before each call so that a value left by an earlier one cannot satisfy the
	// check.
	errno = 0;
	EXPECT_EQ(mkdir_p(nullptr), -1);
	EXPECT_EQ(errno, ENOENT);
	errno = 0;
	EXPECT_EQ(mkdir_p(""), -1);
	EXPECT_EQ(errno, ENOENT);

	TempDir tmp;
	// Grows in steps of 100 characters, a slash and a 99-character name, so each component stays
	// within the file system's limit and only the total length is tested.
	std::string path = tmp.path;
	while (path.size() < 4096)
		path += "/" + std::string(99, 'x');
	// 4096 characters would need 4097 bytes with the NUL, one more than the buffer has.
	std::string too_long = path.substr(0, 4096);
	zelmot_sim_clear();
	errno = 0;
	EXPECT_EQ(mkdir_p(too_long.c_str()), -1);
	EXPECT_EQ(errno, ENAMETOOLONG);
	EXPECT_EQ(traces_at(0x300), std::vector<std::string>{" Cannot map " + too_long +
							     " into 4096 sized array"});

	// One character less fits the buffer and is created.
	std::string longest = path.substr(0, 4095);
	// The cut may fall right behind a slash. Removing it leaves a path that ends in a directory
	// name and is still within the limit.
	while (longest.back() == '/')
		longest.pop_back();
	zelmot_sim_clear();
	// With its NUL this path needs at most 4096 bytes, which is also Linux's PATH_MAX, so mkdir
	// itself accepts it.
	EXPECT_EQ(mkdir_p(longest.c_str()), 0) << strerror(errno);
	EXPECT_TRUE(traces_at(0x300).empty());
	EXPECT_TRUE(exists(longest));
}

TEST(Linking, UsesDebiansLuaAndTinycdb)
{
	FILE *p = popen("ldd " MORBEL_LIB_PATH, "r");
	ASSERT_NE(p, nullptr);
	std::string out;
	char buf[512];
	// A line longer than the buffer arrives in several pieces, which are simply joined again.
	while (fgets(buf, sizeof(buf), p))
		out += buf;
	pclose(p);
	// "=> /" requires that the loader resolved the name to an absolute path. ldd prints "not
	// found" there for a missing library.
	EXPECT_NE(out.find("liblua5.1.so.0 => /"), std::string::npos) << out;
	EXPECT_NE(out.find("libcdb.so.1 => /"), std::string::npos) << out;
}

} // namespace

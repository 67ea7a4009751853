// libmorbel's first use in a fresh process: finding the package from the
// program's path, the bay, opening or generating the database under the
// lock file, and the fallbacks. Each case starts the probe program under
// a chosen path and reads its trace records and results.
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "morbel_test_util.h"

using namespace morbeltest;

namespace {

// One line of a probe's record file, split into its three tab-separated fields.
struct Trace {
	std::string module;
	unsigned level;
	std::string text;
	// The marker is exactly 12 characters long, trailing space included; the two must change
	// together.
	bool backtrace() const { return text.compare(0, 12, "[backtrace] ") == 0; }
	bool operator==(const Trace &o) const
	{
		return module == o.module && level == o.level && text == o.text;
	}
};

// Lets gtest print readable traces when a comparison fails. The stream is set back to decimal so
// that later numbers are not shown in hex.
std::ostream &operator<<(std::ostream &os, const Trace &t)
{
	return os << t.module << "/0x" << std::hex << t.level << std::dec << ":" << t.text;
}

// Everything one probe run leaves behind. The lookup helpers compare level and text only, as the
// traces were already limited to the morbel module.
struct Result {
	// Raw status as waitpid stores it, to be read with WIFEXITED and WEXITSTATUS.
	int status = -1;
	std::vector<std::string> out;   // probe lines
	std::vector<Trace> traces;      // morbel's records, in order

	// Leaves out backtrace lines, whose content varies, so that tests can compare the rest with an
	// exact list.
	std::vector<std::string> texts(unsigned level) const
	{
		std::vector<std::string> v;
		for (auto &t : traces)
			if (t.level == level && !t.backtrace())
				v.push_back(t.text);
		return v;
	}
	bool has(unsigned level, const std::string &text) const
	{
		for (auto &t : traces)
			if (t.level == level && t.text == text)
				return true;
		return false;
	}
	// For messages whose end is not fixed, such as those that carry Lua's own error text.
	bool has_prefix(unsigned level, const std::string &prefix) const
	{
		for (auto &t : traces)
			if (t.level == level && t.text.compare(0, prefix.size(), prefix) == 0)
				return true;
		return false;
	}
	bool backtrace() const
	{
		for (auto &t : traces)
			if (t.backtrace())
				return true;
		return false;
	}
};

std::vector<Trace> parse_records(const std::string &path)
{
	std::vector<Trace> out;
	for (const std::string &line : lines_of(read_file(path))) {
		// Both searches run before either result is tested. With no tab at all, a + 1 wraps to 0
		// and the second search finds nothing either, so the line is skipped below.
		size_t a = line.find('\t'), b = line.find('\t', a + 1);
		if (a == std::string::npos || b == std::string::npos)
			continue;
		// The level is parsed as hexadecimal. Everything after the second tab is the text, so
		// further tabs in it are kept.
		Trace t{line.substr(0, a), (unsigned)strtoul(line.substr(a + 1, b - a - 1).c_str(), nullptr, 16),
			line.substr(b + 1)};
		if (t.module == "morbel")
			out.push_back(t);
	}
	return out;
}

using Env = std::map<std::string, std::optional<std::string>>;

// Each test gets its own root directory and generation log, and every run is a new process,
// because the library connects only once per process. A test prepares files, starts probes with
// run or spawn, and compares their output and traces.
class Init : public ::testing::Test {
protected:
	void SetUp() override
	{
		ASSERT_FALSE(work_.path.empty());
		root_ = work_.path + "/root";
		make_dirs(root_ + "/morbel/0");
		gen_log_ = work_.path + "/generations";
		// A fallback database that lets a process end up connected.
		ASSERT_TRUE(write_cdb(root_ + "/morbel/0/lanq_hub.cdb",
				      {{"where", z("lanq_hub in 0")}}));
	}

	// The caller must pass a started child to wait_for, which closes out_fd and reaps the process.
	struct Child {
		pid_t pid;
		int out_fd;
		std::string records;
	};

	// Starts the probe as exe with argv[0] = argv0 and the lookups in args.
	Child spawn(const std::string &exe, const std::string &argv0,
		    const std::vector<std::string> &args, const Env &env = {})
	{
		// The running number gives each child its own record file, so the traces of two probes
		// running together do not mix.
		Child c{-1, -1, work_.path + "/records." + std::to_string(++children_)};
		int fds[2];
		if (pipe(fds) != 0)
			return c;
		// Owns the argument texts. The pointer array built in the child refers to these strings,
		// so they must live until execv.
		std::vector<std::string> argv_s{argv0};
		argv_s.insert(argv_s.end(), args.begin(), args.end());
		pid_t pid = fork();
		if (pid == 0) {
			// The probe's standard output becomes the pipe. Both original descriptors are then
			// closed, leaving descriptor 1 as the child's only write end.
			dup2(fds[1], 1);
			close(fds[0]);
			close(fds[1]);
			setenv("TRELB_ROOT_FS", root_.c_str(), 1);
			unsetenv("TRELB_BAY_LOCAL");
			setenv("ZELMOT_RECORD_FILE", c.records.c_str(), 1);
			setenv("MORBELTEST_GEN_LOG", gen_log_.c_str(), 1);
			// Applied after the defaults above, so a test can override them. An entry without a
			// value removes the variable, which is not the same as setting it to an empty string.
			for (auto &e : env) {
				if (e.second)
					setenv(e.first.c_str(), e.second->c_str(), 1);
				else
					unsetenv(e.first.c_str());
			}
			std::vector<char *> argv;
			for (auto &s : argv_s)
				argv.push_back(const_cast<char *>(s.c_str()));
			argv.push_back(nullptr);
			// A probe that hangs (for instance on a lock it should not
			// take) is ended rather than stalling the test.
			alarm(60);
			// exe selects the program that runs, while argv[0] is only the name it sees, so the
			// two may differ. The alarm set above stays pending across execv.
			execv(exe.c_str(), argv.data());
			// Reached only when execv fails. _exit skips the exit handlers and buffered output
			// copied from the test process, and status 127 makes the check in run fail.
			_exit(127);
		}
		// The parent must give up its write end, or the read loop in wait_for would never see the
		// end of the output.
		close(fds[1]);
		c.pid = pid;
		c.out_fd = fds[0];
		return c;
	}

	Result wait_for(Child &c)
	{
		Result r;
		std::string out;
		char buf[1024];
		ssize_t n;
		// Reads to the end before waiting: a probe that filled the pipe would block in its write
		// and never exit.
		while ((n = read(c.out_fd, buf, sizeof(buf))) > 0)
			out.append(buf, (size_t)n);
		close(c.out_fd);
		waitpid(c.pid, &r.status, 0);
		r.out = lines_of(out);
		// Parsed only after the process has ended, when its record file can no longer grow.
		r.traces = parse_records(c.records);
		return r;
	}

	Result run(const std::string &exe, const std::string &argv0,
		   const std::vector<std::string> &args, const Env &env = {})
	{
		Child c = spawn(exe, argv0, args, env);
		EXPECT_GT(c.pid, 0);
		Result r = wait_for(c);
		// Also fails for a probe ended by its alarm, since a process killed by a signal has not
		// exited normally.
		EXPECT_TRUE(WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0)
			<< "probe status " << r.status;
		return r;
	}

	// The probe started under a path of our choosing (argv[0] only).
	Result run_as(const std::string &argv0, const std::vector<std::string> &args,
		      const Env &env = {})
	{
		// The path given as argv[0] need not exist; the probe itself is always started from its
		// real location.
		return run(MORBEL_PROBE_PATH, argv0, args, env);
	}

	// One line for each call of a generator script, with the package name and the bay, so its
	// length tells how often a database was generated.
	std::vector<std::string> generations() { return lines_of(read_file(gen_log_)); }

	TempDir work_;
	std::string root_, gen_log_;
	int children_ = 0;
};

// A software package under /tmp/sw with the probe installed in it.
class Package {
public:
	// Failure is signalled through an empty prog, which the tests assert against before they go
	// on.
	Package()
	{
		// Remembers whether this object created /tmp/sw, so that the destructor leaves a directory
		// that was there before.
		made_sw_ = mkdir("/tmp/sw", 0755) == 0;
		char tmpl[] = "/tmp/sw/morbel-test.XXXXXX";
		if (mkdtemp(tmpl))
			base_ = tmpl;
		mount = base_ + "/mount/";
		prog = mount + "usr/bin/prog";
		make_dirs(mount + "usr/bin");
		make_dirs(mount + "lua/morbel/modules");
		make_dirs(mount + "usr/lib/lua");
		// The program is a symlink to the probe, so it runs the real binary while its path looks
		// like that of an installed package.
		if (symlink(MORBEL_PROBE_PATH, prog.c_str()) != 0)
			prog.clear();
		// Placed below usr/lib/lua, where the generator's require must find it as a C module.
		if (symlink(MORBEL_CDBMAKE_PATH, (mount + "usr/lib/lua/morbeltest_cdbmake.so").c_str()) != 0)
			prog.clear();
	}
	~Package()
	{
		remove_tree(base_);
		// rmdir removes only an empty directory, so /tmp/sw stays if something else has been put
		// there meanwhile.
		if (made_sw_)
			rmdir("/tmp/sw");
	}
	// The name is put on the second line, so a reader that looked only at the first would not find
	// it.
	void info(const std::string &name) { write_file(mount + ".pkginfo", "version=1\nname=" + name + "\n"); }
	void script(const std::string &text) { write_file(mount + "lua/morbel/morbelTarget.lua", text); }
	// The standard generator: logs its call and writes a database holding
	// the values of a module found through package.path, written by a C
	// module found through package.cpath.
	void good_generator()
	{
		// The answer is stored as text because the script appends a NUL to each value, and the
		// getters parse numbers from text.
		write_file(mount + "lua/morbel/modules/morbeltest_values.lua",
			   "return { greeting = 'hello', answer = '42' }\n");
		// Loading the script already needs both modules, so a wrong search path fails before
		// applyDatabase is defined. The function logs its call first, then writes the values and
		// the package name to the path the library will open.
		script("local values = require('morbeltest_values')\n"
		       "local cdbmake = require('morbeltest_cdbmake')\n"
		       "function applyDatabase(pkg, bay)\n"
		       "  local log = assert(io.open(os.getenv('MORBELTEST_GEN_LOG'), 'a'))\n"
		       "  log:write(pkg .. ' ' .. bay .. '\\n')\n"
		       "  log:close()\n"
		       "  local t = {}\n"
		       "  for k, v in pairs(values) do t[k] = v .. '\\0' end\n"
		       "  t.pkg = pkg .. '\\0'\n"
		       "  cdbmake.write(os.getenv('TRELB_ROOT_FS') .. '/morbel/' .. bay .. '/' .. pkg .. '.cdb', t)\n"
		       "end\n");
	}
	std::string mount, prog;

private:
	std::string base_;
	bool made_sw_ = false;
};

// Holds the generator lock file's record lock, as a generator in another
// process would.
class LockHolder {
public:
	LockHolder()
	{
		fd_ = open("/tmp/morbel.lock", O_RDWR | O_CREAT, 0666);
		struct flock fl = {};
		fl.l_type = F_WRLCK;
		fl.l_whence = SEEK_SET;
		// F_SETLK does not wait: if another process has the lock, locked() is false and the test
		// stops instead of hanging.
		locked_ = fd_ >= 0 && fcntl(fd_, F_SETLK, &fl) == 0;
	}
	~LockHolder() { release(); }
	bool locked() const { return locked_; }
	void release()
	{
		// Closing the descriptor releases the record lock. Setting it to -1 afterwards makes a
		// second release, such as the destructor's, do nothing.
		if (fd_ >= 0)
			close(fd_);
		fd_ = -1;
	}
	// Number of processes waiting for this lock, from /proc/locks.
	static int waiters()
	{
		struct stat st;
		// Without a lock file there can be no waiter. The -1 is below any expected count, so a
		// polling loop simply goes on.
		if (stat("/tmp/morbel.lock", &st) != 0)
			return -1;
		char id[64];
		// Builds device and inode in the form /proc/locks uses. The trailing space keeps inode 12
		// from matching inode 123.
		snprintf(id, sizeof(id), "%02x:%02x:%lu ", major(st.st_dev), minor(st.st_dev),
			 (unsigned long)st.st_ino);
		int n = 0;
		for (const std::string &line : lines_of(read_file("/proc/locks")))
			if (line.find("->") != std::string::npos && line.find(id) != std::string::npos)
				n++;
		return n;
	}

private:
	int fd_ = -1;
	bool locked_ = false;
};

TEST_F(Init, PackageInformationPathFromTheProgramPath)
{
	// The listed traces must appear, but others may too. In "/tmp/mount/bin/prog" the part before
	// "mount/" is the 5 characters "/tmp/", fewer than the 7 of "/tmp/sw" that would be dropped.
	// In "/tmp/patchmount/bin/prog" exactly the 10 dropped characters stand there, so nothing
	// remains.
	struct Case {
		const char *prog;
		std::vector<std::pair<unsigned, std::string>> traces;   // must appear
	} cases[] = {
		{"/tmp/sw/a/0/pkg/mount/usr/bin/prog",
		 {{0x500, " Retrieve package name for /tmp/sw/a/0/pkg/mount/usr/bin/prog from "
			  "/tmp/sw/a/0/pkg/mount/.pkginfo"},
		  {0x300, " Unable to get package name for /tmp/sw/a/0/pkg/mount/usr/bin/prog from "
			  "/tmp/sw/a/0/pkg/mount/.pkginfo"}}},
		{"/tmp/patch/x/mount/bin/prog",
		 {{0x400, " Running from patch, use sw package cdb file instead"},
		  {0x500, " Retrieve package name for /tmp/patch/x/mount/bin/prog from "
			  "/tmp/sw/x/mount/.pkginfo"}}},
		{"/usr/bin/prog", {{0x400, " Could not parse progname /usr/bin/prog"}}},
		// Nothing left once the leading characters are dropped.
		{"/tmp/mount/bin/prog",
		 {{0x300, " Could not initialize path to init script for /tmp/mount/bin/prog"}}},
		{"/tmp/patchmount/bin/prog",
		 {{0x400, " Running from patch, use sw package cdb file instead"},
		  {0x300, " Could not initialize path to init script for /tmp/patchmount/bin/prog"}}},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.prog);
		Result r = run_as(c.prog, {"string", "where"});
		for (auto &t : c.traces)
			EXPECT_TRUE(r.has(t.first, t.second)) << t.second;
		// Each ends with the first fallback.
		EXPECT_TRUE(r.has(0x400, std::string(" Fallback attempt 1 for ") + c.prog + ": lanq_hub.cdb"));
		// However the package lookup fails, the probe still gets its value from the fallback
		// database made in SetUp.
		EXPECT_EQ(r.out, std::vector<std::string>{"string where rc=0 value=lanq_hub in 0"});
		EXPECT_EQ(r.texts(0x500).back(), std::string(" Successfully initialized morbel library for ") +
						      c.prog + " with " + root_ + "/morbel/0/lanq_hub.cdb");
	}
}

TEST_F(Init, MissingProgramNameIsRetriedOnEveryCall)
{
	// The empty argv[0] leaves the library without a program name. Result code 2 is ENOENT, and
	// the probe's pointer is not written.
	Result r = run_as("", {"string", "where", "string", "where"});
	EXPECT_EQ(r.out, (std::vector<std::string>{"string where rc=2 value=(untouched)",
						   "string where rc=2 value=(untouched)"}));
	const std::string msg = " Cannot determine programe name.  Unable to load init script.";
	EXPECT_EQ(r.texts(0x300), (std::vector<std::string>{msg, msg}));
	// Two connection messages for two lookups: this failure is not remembered, unlike the one
	// where all fallback packages fail.
	EXPECT_EQ(r.texts(0x600), (std::vector<std::string>{" Connecting to CDB Database",
							    " Connecting to CDB Database"}));
}

TEST_F(Init, BayFromTheEnvironment)
{
	// Both directories get a database with its own text, so the value read shows which bay was
	// really used.
	make_dirs(root_ + "/morbel/abc");
	make_dirs(root_ + "/morbel/-abc");
	ASSERT_TRUE(write_cdb(root_ + "/morbel/abc/lanq_hub.cdb", {{"where", z("lanq_hub in abc")}}));
	ASSERT_TRUE(write_cdb(root_ + "/morbel/-abc/lanq_hub.cdb", {{"where", z("lanq_hub in -abc")}}));
	// A database one level up, where a bay of ".." or "." would lead.
	ASSERT_TRUE(write_cdb(root_ + "/lanq_hub.cdb", {{"where", z("outside")}}));
	ASSERT_TRUE(write_cdb(root_ + "/morbel/lanq_hub.cdb", {{"where", z("outside")}}));

	const std::string missing = " Could not get bay from env, use 0";
	const std::string invalid = " Could not get valid bay from env, use 0";
	// An empty trace means that neither of the two messages may appear. dir is the bay directory
	// whose database must be opened.
	struct Case {
		std::optional<std::string> bay;
		std::string trace, dir;
	} cases[] = {
		{std::nullopt, missing, "0"},
		{"-3", invalid, "0"},
		{"abc", "", "abc"},
		{"-abc", "", "-abc"},    // not a negative number
		{"../x", invalid, "0"},
		{"..", invalid, "0"},
		{".", invalid, "0"},
		{"a/b", invalid, "0"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.bay ? *c.bay : "(unset)");
		// For the first case the variable is removed from the child's environment, because its bay
		// has no value.
		Result r = run_as("/usr/bin/prog", {"string", "where"}, {{"TRELB_BAY_LOCAL", c.bay}});
		EXPECT_EQ(r.out, std::vector<std::string>{"string where rc=0 value=lanq_hub in " + c.dir});
		std::vector<std::string> notes = r.texts(0x400);
		// Counts both messages in every case, so the wrong one, or the right one given twice,
		// fails too.
		EXPECT_EQ(std::count(notes.begin(), notes.end(), missing), c.trace == missing ? 1 : 0);
		EXPECT_EQ(std::count(notes.begin(), notes.end(), invalid), c.trace == invalid ? 1 : 0);
		EXPECT_TRUE(r.has(0x500, " Successfully initialized morbel library for /usr/bin/prog with " +
					 root_ + "/morbel/" + c.dir + "/lanq_hub.cdb"));
	}
}

TEST_F(Init, ExistingDatabaseIsOpenedWithoutTheLock)
{
	Package pkg;
	ASSERT_FALSE(pkg.prog.empty());
	pkg.info("testpkg");
	ASSERT_TRUE(write_cdb(root_ + "/morbel/0/testpkg.cdb", {{"greeting", z("hi there")}}));
	FixedFilesGuard guard(false);
	// Declared last and therefore released first, before the guard and the package are destroyed.
	LockHolder lock;
	ASSERT_TRUE(lock.locked());

	// A probe that asked for the lock would wait for it until its alarm.
	Result r = run(pkg.prog, pkg.prog, {"string", "greeting", "string", "nope"});
	// The missing id gives code 2, ENOENT, and sets the pointer to null.
	EXPECT_EQ(r.out, (std::vector<std::string>{"string greeting rc=0 value=hi there",
						   "string nope rc=2 value=(null)"}));
	// The whole record list is compared, so any trace of a generator run or a fallback would fail
	// the test.
	EXPECT_EQ(r.traces, (std::vector<Trace>{
		{"morbel", 0x600, " Connecting to CDB Database"},
		{"morbel", 0x500, " Retrieve package name for " + pkg.prog + " from " + pkg.mount + ".pkginfo"},
		{"morbel", 0x400, " Could not get bay from env, use 0"},
		{"morbel", 0x500, " Successfully initialized morbel library for " + pkg.prog + " with " +
				      root_ + "/morbel/0/testpkg.cdb"},
		{"morbel", 0x300, " String with morbel_id nope not found in CDB"},
	}));
}

TEST_F(Init, MissingDatabaseIsGenerated)
{
	Package pkg;
	ASSERT_FALSE(pkg.prog.empty());
	pkg.info("testpkg");
	pkg.good_generator();
	// Only the directory exists; the database in it is left for the generator to write.
	make_dirs(root_ + "/morbel/abc");
	FixedFilesGuard guard(false);

	const std::string db = root_ + "/morbel/abc/testpkg.cdb";
	// Asks for a value from the Lua module, the name passed to the script and a number, which
	// covers the path from script to getter.
	Result r = run(pkg.prog, pkg.prog, {"string", "greeting", "string", "pkg", "u32", "answer"},
		       {{"TRELB_BAY_LOCAL", "abc"}});
	EXPECT_EQ(r.out, (std::vector<std::string>{"string greeting rc=0 value=hello",
						   "string pkg rc=0 value=testpkg",
						   "u32 answer rc=0 value=42"}));
	// The script receives the name from .pkginfo and the bay from the environment.
	EXPECT_EQ(generations(), std::vector<std::string>{"testpkg abc"});
	EXPECT_EQ(r.texts(0x500), (std::vector<std::string>{
		" Retrieve package name for " + pkg.prog + " from " + pkg.mount + ".pkginfo",
		" Initializing CDB for " + db,
		" Successfully initialized CDB for " + db,
		" Successfully initialized morbel library for " + pkg.prog + " with " + db,
	}));
	EXPECT_TRUE(r.texts(0x300).empty());
	struct stat st;
	// The lock file stays in place after the generation; only the lock on it is given up.
	ASSERT_EQ(stat("/tmp/morbel.lock", &st), 0);

	// The next process finds the database and does not generate again.
	r = run(pkg.prog, pkg.prog, {"string", "greeting"}, {{"TRELB_BAY_LOCAL", "abc"}});
	EXPECT_EQ(r.out, std::vector<std::string>{"string greeting rc=0 value=hello"});
	// The log still has the line of the first process only, since the second opened the existing
	// file.
	EXPECT_EQ(generations().size(), 1u);
}

TEST_F(Init, GeneratorFailuresFallBack)
{
	Package pkg;
	ASSERT_FALSE(pkg.prog.empty());
	pkg.info("testpkg");
	FixedFilesGuard guard(false);
	const std::string db = root_ + "/morbel/0/testpkg.cdb";
	const std::string script = pkg.mount + "lua/morbel/morbelTarget.lua";

	// The cases follow the stages of a generator run: loading the script, finding applyDatabase,
	// and calling it. Lua's own error text is checked through detail, as its exact beginning
	// depends on the path.
	struct Case {
		const char *what;
		std::optional<std::string> text;   // the script; none: no script
		std::string trace;                 // the generator's trace begins so
		std::string detail;                // and contains this (Lua's error text)
	} cases[] = {
		{"no script", std::nullopt, " Failed loading lua file, error: ", "cannot open "},
		{"syntax error", std::string("function applyDatabase(\n"),
		 " Failed loading lua file, error: ", "morbelTarget.lua:"},
		{"error while loading", std::string("error('top level broke')\n"),
		 " Failed loading lua file, error: ", "morbelTarget.lua:1: top level broke"},
		{"no applyDatabase", std::string("x = 1\n"), " Could not load DB init function from lua.", ""},
		{"applyDatabase is no function", std::string("applyDatabase = 5\n"),
		 " Could not load DB init function from lua.", ""},
		{"error in applyDatabase",
		 std::string("function applyDatabase(pkg, bay) error('generator broke for ' .. pkg .. '/' .. bay) end\n"),
		 " Unable to execute morbel db init lua, error: ",
		 "morbelTarget.lua:1: generator broke for testpkg/0"},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Removes the script of the previous case, so that the case without a text really has
		// none.
		unlink(script.c_str());
		if (c.text)
			pkg.script(*c.text);
		Result r;
		r = run(pkg.prog, pkg.prog, {"string", "where"});
		EXPECT_EQ(r.out, std::vector<std::string>{"string where rc=0 value=lanq_hub in 0"});
		EXPECT_TRUE(r.has_prefix(0x300, c.trace)) << ::testing::PrintToString(r.traces);
		bool detail = false;
		// Beginning and detail must be in the same record. An empty detail is found in any text,
		// so such cases check the beginning alone.
		for (auto &t : r.traces)
			detail |= t.text.compare(0, c.trace.size(), c.trace) == 0 &&
				  t.text.find(c.detail) != std::string::npos;
		EXPECT_TRUE(detail) << c.detail;
		EXPECT_TRUE(r.has(0x300, " Failed to initialize CDB for " + db));
		EXPECT_TRUE(r.has(0x400, " Fallback attempt 1 for " + pkg.prog + ": lanq_hub.cdb"));
		// A failed run must leave no database, or the next case would open it and never reach the
		// generator.
		EXPECT_FALSE(exists(db));
	}
}

TEST_F(Init, GeneratorThatWritesNothingCountsAsFailure)
{
	Package pkg;
	ASSERT_FALSE(pkg.prog.empty());
	pkg.info("testpkg");
	// The script succeeds as far as Lua is concerned and only logs its call. The failure can be
	// noticed only by the database still being absent.
	pkg.script("function applyDatabase(pkg, bay)\n"
		   "  local log = assert(io.open(os.getenv('MORBELTEST_GEN_LOG'), 'a'))\n"
		   "  log:write(pkg .. ' ' .. bay .. '\\n')\n"
		   "  log:close()\n"
		   "end\n");
	// Takes away the fallback database from SetUp, so that every fallback package has to be
	// generated and fails as well.
	unlink((root_ + "/morbel/0/lanq_hub.cdb").c_str());
	FixedFilesGuard guard(true);   // with /tmp/morbel, so the runtime log is written

	Result r = run(pkg.prog, pkg.prog, {"string", "where", "string", "where"});
	// The first call tries every package and gives up without touching the
	// pointer; the second answers at once.
	EXPECT_EQ(r.out, (std::vector<std::string>{"string where rc=2 value=(untouched)",
						   "string where rc=2 value=(null)"}));
	// The package's own name comes first, then the three fallbacks in order. All four are handed
	// to the same script.
	EXPECT_EQ(generations(), (std::vector<std::string>{"testpkg 0", "lanq_hub 0", "solus 0",
							   "lanq_root 0"}));
	EXPECT_EQ(r.texts(0x400), (std::vector<std::string>{
		" Could not get bay from env, use 0",
		" Fallback attempt 1 for " + pkg.prog + ": lanq_hub.cdb",
		" Fallback attempt 2 for " + pkg.prog + ": solus.cdb",
		" Fallback attempt 3 for " + pkg.prog + ": lanq_root.cdb",
	}));
	std::vector<std::string> errs = r.texts(0x300);
	// Guards the index below, which would wrap around for a list of fewer than two entries.
	ASSERT_GE(errs.size(), 2u);
	EXPECT_EQ(errs[errs.size() - 2], " All morbel fallback packages failed for " + pkg.prog);
	// This last message comes from the second lookup, after the library has given up.
	EXPECT_EQ(errs.back(), " String with morbel_id where not found in CDB");
	EXPECT_TRUE(r.backtrace());
	// One connection message for two lookups: the final failure is kept and the packages are not
	// tried again.
	EXPECT_EQ(r.texts(0x600), std::vector<std::string>{" Connecting to CDB Database"});

	std::string want;
	// Each failed generation adds one line with the program's short name and the full database
	// path, in the order of the attempts.
	for (const char *name : {"testpkg", "lanq_hub", "solus", "lanq_root"})
		want += std::string("[ERR] prog: morbel init failed for ") + root_ + "/morbel/0/" + name + ".cdb\n";
	EXPECT_EQ(guard.appended("/tmp/morbel/morbel_runtime.log"), want);
}

TEST_F(Init, ContendingProcessesGenerateOnce)
{
	Package pkg;
	ASSERT_FALSE(pkg.prog.empty());
	pkg.info("testpkg");
	pkg.good_generator();
	FixedFilesGuard guard(false);

	// Declared outside the block because the children are awaited after the block's end has
	// released the lock.
	Child a, b;
	{
		// Taken before the probes start, so neither can generate early. A record lock belongs to
		// the process and is not inherited through fork, so the children have to wait for it.
		LockHolder lock;
		ASSERT_TRUE(lock.locked());
		a = spawn(pkg.prog, pkg.prog, {"string", "greeting"});
		b = spawn(pkg.prog, pkg.prog, {"string", "greeting"});
		ASSERT_GT(a.pid, 0);
		ASSERT_GT(b.pid, 0);
		// Both find no database and wait for the generator lock.
		struct timespec pause = {0, 1000000};
		// Polls about once a millisecond for up to 30000 rounds, some 30 seconds at least, while
		// the probes' own alarm is set to 60.
		for (int i = 0; i < 30000 && LockHolder::waiters() < 2; i++)
			nanosleep(&pause, nullptr);
		// Both must be waiting at this point. Otherwise one could start after the other had
		// finished and would show nothing about contention.
		ASSERT_EQ(LockHolder::waiters(), 2);
	}
	// The lock is free now. One probe generates the database, and the other gets the lock
	// afterwards and finds the file there.
	Result ra = wait_for(a), rb = wait_for(b);
	EXPECT_EQ(ra.out, std::vector<std::string>{"string greeting rc=0 value=hello"});
	EXPECT_EQ(rb.out, std::vector<std::string>{"string greeting rc=0 value=hello"});
	EXPECT_EQ(generations(), std::vector<std::string>{"testpkg 0"});
	const std::string db = root_ + "/morbel/0/testpkg.cdb";
	for (Result *r : {&ra, &rb}) {
		// Both report the start and the success of the initialisation, although the script ran in
		// only one of them. The generation log is therefore the only proof of a single run.
		EXPECT_TRUE(r->has(0x500, " Initializing CDB for " + db));
		EXPECT_TRUE(r->has(0x500, " Successfully initialized CDB for " + db));
		EXPECT_TRUE(r->texts(0x300).empty());
	}
}

} // namespace

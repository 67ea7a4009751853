// Helpers shared by the libmorbel tests: temporary directories, constant
// databases, and keeping the fixed files under /tmp as they were.
#ifndef MORBEL_TEST_UTIL_H
#define MORBEL_TEST_UTIL_H

#include <cdb.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace morbeltest {

inline int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
	return remove(path);
}

inline void remove_tree(const std::string &path)
{
	struct stat st;
	if (lstat(path.c_str(), &st) == 0)
		nftw(path.c_str(), remove_entry, 32, FTW_DEPTH | FTW_PHYS);
}

inline bool exists(const std::string &path)
{
	struct stat st;
	return lstat(path.c_str(), &st) == 0;
}

inline std::string read_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	std::stringstream ss;
	ss << f.rdbuf();
	return ss.str();
}

inline void write_file(const std::string &path, const std::string &text)
{
	std::ofstream f(path, std::ios::binary | std::ios::trunc);
	f << text;
}

inline std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> out;
	std::stringstream ss(text);
	std::string line;
	while (std::getline(ss, line))
		out.push_back(line);
	return out;
}

// Creates every directory of path (the test's own, not the library's).
inline void make_dirs(const std::string &path)
{
	for (size_t i = 1; i <= path.size(); i++)
		if (i == path.size() || path[i] == '/')
			mkdir(path.substr(0, i).c_str(), 0755);
}

struct TempDir {
	std::string path;
	explicit TempDir(const char *prefix = "/tmp/morbel-test.")
	{
		std::string tmpl = std::string(prefix) + "XXXXXX";
		std::vector<char> buf(tmpl.begin(), tmpl.end());
		buf.push_back('\0');
		if (mkdtemp(buf.data()))
			path = buf.data();
	}
	~TempDir()
	{
		if (!path.empty())
			remove_tree(path);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;
};

// Writes a constant database with exactly these keys and values (values
// are stored as given: callers add the terminating NUL themselves).
inline bool write_cdb(const std::string &path,
		      const std::vector<std::pair<std::string, std::string>> &entries)
{
	int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
	if (fd < 0)
		return false;
	struct cdb_make cdbm;
	cdb_make_start(&cdbm, fd);
	for (auto &e : entries)
		cdb_make_add(&cdbm, e.first.data(), (unsigned)e.first.size(), e.second.data(),
			     (unsigned)e.second.size());
	bool ok = cdb_make_finish(&cdbm) == 0;
	close(fd);
	return ok;
}

inline std::string z(const std::string &s)
{
	return s + std::string(1, '\0');
}

// Keeps /tmp/morbel, its logs and /tmp/morbel.lock as they were before a
// test: files that existed get their old length back, files and
// directories the test brought about are removed.
class FixedFilesGuard {
public:
	explicit FixedFilesGuard(bool make_dir)
	{
		had_dir_ = exists("/tmp/morbel");
		had_stats_dir_ = exists("/tmp/morbel/dc_stats");
		had_lock_ = exists("/tmp/morbel.lock");
		runtime_size_ = size_of("/tmp/morbel/morbel_runtime.log");
		stats_size_ = size_of("/tmp/morbel/dc_stats.txt");
		if (make_dir && !had_dir_)
			mkdir("/tmp/morbel", 0700);
	}
	~FixedFilesGuard()
	{
		restore("/tmp/morbel/morbel_runtime.log", runtime_size_);
		restore("/tmp/morbel/dc_stats.txt", stats_size_);
		for (auto &d : counter_dirs_)
			remove_tree(d);
		if (!had_stats_dir_)
			remove_tree("/tmp/morbel/dc_stats");
		if (!had_dir_)
			remove_tree("/tmp/morbel");
		if (!had_lock_)
			unlink("/tmp/morbel.lock");
	}
	// Text appended to a log since the guard was made.
	std::string appended(const char *path) const
	{
		long from = strcmp(path, "/tmp/morbel/morbel_runtime.log") == 0 ? runtime_size_ : stats_size_;
		std::string all = read_file(path);
		return from > 0 ? all.substr(std::min((size_t)from, all.size())) : all;
	}
	// A counter directory to remove afterwards.
	void forget_counter(const std::string &dir) { counter_dirs_.push_back(dir); }
	bool had_stats_log() const { return stats_size_ >= 0; }

private:
	static long size_of(const char *path)
	{
		struct stat st;
		return lstat(path, &st) == 0 ? (long)st.st_size : -1;
	}
	static void restore(const char *path, long size)
	{
		if (size < 0)
			unlink(path);
		else if (truncate(path, size) != 0)
			fprintf(stderr, "cannot restore %s\n", path);
	}
	bool had_dir_, had_stats_dir_, had_lock_;
	long runtime_size_, stats_size_;
	std::vector<std::string> counter_dirs_;
};

} // namespace morbeltest

#endif

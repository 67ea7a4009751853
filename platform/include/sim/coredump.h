#pragma once
/* Test-side control of core dumps: a directory of regular files where
 * cores are written (owner, mode, links and contents of each file), the
 * core pipe programs that kernel.core_pattern "|..." starts, and the
 * core-dump sysctls (core_pattern, core_uses_pid, core_pipe_limit,
 * suid_dumpable: the globals of <linux/coredump.h>). C++. */
#include <sys/types.h>

#include <string>
#include <vector>

namespace sim {

/* Makes dir (and its parents) a file system of regular files: open with
 * O_CREAT makes a file owned by the caller's fsuid. */
int ramfs_mount(const std::string &dir);
/* A file prepared by the test (regular or, with regular false, a
 * directory), with its owner, mode and link count. */
int ramfs_make_file(const std::string &path, uid_t uid, unsigned int mode, unsigned int nlink = 1,
		    bool regular = true, const std::string &data = "");
bool ramfs_exists(const std::string &path);
std::string ramfs_data(const std::string &path);
uid_t ramfs_owner(const std::string &path);

/* A core pipe program at path: Read takes the whole core and exits,
 * Hold reads it but keeps its end open until core_pipe_release. */
enum class PipeKind { Read, Hold };
void core_pipe_program(const std::string &path, PipeKind kind);
/* the core and the arguments of the program's last run */
std::string core_pipe_data(const std::string &path);
std::vector<std::string> core_pipe_args(const std::string &path);
int core_pipe_runs(const std::string &path);
/* true while a Hold program keeps the pipe open */
bool core_pipe_held(const std::string &path);
void core_pipe_release(const std::string &path);
/* forgets the programs and the sysctl values (back to the defaults:
 * "core", 0, 0, 0) */
void coredump_reset();

} // namespace sim

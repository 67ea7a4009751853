#pragma once
/* Test-side access to the stand-in's files: a test plays a process by
 * calling its system calls (descriptors of the current task; buffers are
 * user addresses of its address space, see <sim/user.h>; paths are plain
 * strings), and inspects or prepares the tree of /dev, /proc, /sys and
 * /proc/sys. Every call returns what the system call would: a
 * non-negative result or a negative errno. The same calls are entries
 * of the board's system-call table (<sim/task_hooks.h> sim_syscall: read
 * 3, write 4, open 5 with the path as a user string, close 6, lseek 19,
 * dup 41, ioctl 54, fcntl 55, mmap 90, poll 167, pread64 179, pwrite64
 * 180, mmap2 192). C++. */
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

struct file;

namespace sim {

/* ---- system calls of the current process ---- */
int sys_open(const std::string &path, int flags, unsigned int mode = 0);
int sys_close(int fd);
long sys_read(int fd, uint32_t ubuf, size_t count);
long sys_write(int fd, uint32_t ubuf, size_t count);
long sys_pread(int fd, uint32_t ubuf, size_t count, long long pos);
long sys_pwrite(int fd, uint32_t ubuf, size_t count, long long pos);
long long sys_lseek(int fd, long long offset, int whence);
long sys_ioctl(int fd, unsigned int cmd, unsigned long arg);
/* ufds: a user array of nfds struct pollfd {int fd; short events; short
 * revents;}. timeout_ms < 0 waits for ever; the wait runs on simulated
 * time (the poller sleeps until woken or until jiffies pass the timeout).
 * Returns the number of ready entries, 0 on timeout, -EINTR on a signal. */
int sys_poll(uint32_t ufds, unsigned int nfds, int timeout_ms);
/* mmap(2): offset in bytes (page aligned); returns the user address or a
 * negative errno. The mapping is undone with user_unmap (<sim/user.h>). */
long sys_mmap(uint32_t addr, size_t len, int prot, int flags, int fd, long long offset);
int sys_fcntl(int fd, int cmd, unsigned long arg);
int sys_dup(int fd);

/* ---- conveniences (the current process; buffers of their own) ---- */
/* One poll of one descriptor: the revents bits, 0 on timeout, or a
 * negative errno. */
int poll_fd(int fd, short events, int timeout_ms);
/* Reads fd from its position to the end (repeated reads of up to chunk
 * bytes until one returns 0): 0 and *out, or the first negative result. */
int read_fd(int fd, std::string *out, size_t chunk = 4096);
/* open, read to the end, close. */
int read_file(const std::string &path, std::string *out);
/* The contents, or "" when the file cannot be read (see read_file). */
std::string cat(const std::string &path);
/* open for writing, one write(2) of all of data, close: the write's
 * result (bytes taken or a negative errno; an open failure too). */
long write_file(const std::string &path, const std::string &data);
/* One read(2) of at most count bytes at the descriptor's position. */
long read_some(int fd, std::string *out, size_t count);
/* One write(2) of data at the descriptor's position. */
long write_some(int fd, const std::string &data);

/* the entries of every /proc/<pid> in the directory's order */
std::vector<std::string> proc_pid_entry_order();

/* ---- the tree ---- */
struct Stat {
	char type;          /* 'd' directory, 'f' file, 'c' character device, 'l' link */
	unsigned int mode;  /* permission bits (07777) */
	uid_t uid;
	gid_t gid;
	unsigned int major; /* of a character-device node */
	unsigned int minor;
	long long size;
};
/* 0 and *st, or -ENOENT / -ELOOP / -ENOTDIR. follow: through a last link. */
int stat(const std::string &path, Stat *st, bool follow = true);
bool exists(const std::string &path);
/* Names in a directory, sorted; empty when it is not one. */
std::vector<std::string> list_dir(const std::string &path);
/* Absolute path a symbolic link points at ("" when path is not a link). */
std::string readlink(const std::string &path);
/* mknod(2) of a character-device node (as an administrator would). */
int mknod(const std::string &path, unsigned int mode, unsigned int major, unsigned int minor);
int unlink(const std::string &path);

/* ---- descriptors ---- */
/* The open file behind fd of the current process, or nullptr. */
struct file *fd_file(int fd);
/* Descriptors open in the current process. */
int open_fds();
/* Closes every descriptor of the current process. */
void close_all_fds();

/* ---- failure injection ----
 * The next call(s) of a kernel function fail with err, after skip calls
 * that succeed. Functions: "cdev_add", "class_create", "device_create",
 * "device_add", "device_create_file", "sysfs_create_file",
 * "sysfs_create_bin_file", "sysfs_create_group", "sysfs_create_link",
 * "kobject_add", "kobject_create_and_add", "register_chrdev_region",
 * "alloc_chrdev_region", "misc_register", "proc_create", "proc_mkdir",
 * "register_sysctl_table", "platform_device_add", "driver_register",
 * "bus_register", "register_netdevice_notifier". The wrappers fail with them: misc_register also through
 * "device_create", register_sysctl and register_sysctl_paths through
 * "register_sysctl_table", platform_device_register through
 * "platform_device_add", platform_driver_register through
 * "driver_register". class_create and device_create report the error as
 * an ERR_PTR, the other functions returning a pointer as NULL. */
void vfs_fail(const std::string &function, int err, int skip = 0, int times = 1);
void vfs_fail_clear();
/* Injected failures not yet consumed. */
int vfs_fail_pending();

/* ---- events the device model sent (uevents) ---- */
struct Uevent {
	std::string action;  /* "add", "remove", "change", ... */
	std::string devpath; /* below /sys, e.g. "/devices/virtual/misc/cpld" */
};
std::vector<Uevent> uevents();
void uevents_clear();

} // namespace sim

// The old numeric sysctl call: translation of numeric names to /proc/sys
// entries and conversion between their text and binary values.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/err.h>
#include <linux/uaccess.h>
#include <sim/sysctl_binary.h>
#include <sim/task_hooks.h>

#include <fcntl.h>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr int SYSCTL_NR = 149; /* __NR__sysctl on the board */
constexpr int CTL_MAXNAME = 10;
constexpr size_t BUFSZ = 256;

struct BinDir {
	int ctl_name;
	std::string dir;
	std::vector<bin_sysctl_row> rows;
};
std::mutex dirs_lock;
std::vector<BinDir> dirs;

bool lookup(const int *name, int nlen, std::string *path, int *type)
{
	// Rows are keyed by one directory number and one entry number, so a longer or shorter name is
	// not found.
	if (nlen != 2)
		return false;
	std::lock_guard<std::mutex> g(dirs_lock);
	for (auto &d : dirs) {
		if (d.ctl_name != name[0])
			continue;
		for (auto &r : d.rows) {
			if (r.ctl_name == name[1]) {
				*path = "/proc/sys/" + d.dir + "/" + r.procname;
				*type = r.type;
				return true;
			}
		}
	}
	return false;
}

/* A string: the entry's text, without its trailing newline. */
long bin_string(struct file *f, void __user *oldval, size_t oldlen,
		void __user *newval, size_t newlen)
{
	long copied = 0;
	// The old value is read before the new one is written, so the caller gets the value from
	// before its own write.
	if (oldval && oldlen) {
		loff_t pos = 0;
		ssize_t r = vfs_read(f, (char __user *)oldval, oldlen, &pos);
		if (r < 0)
			return r;
		copied = r;
		if (copied > 0) {
			char __user *lastp = (char __user *)oldval + copied - 1;
			char ch;
			if (get_user(ch, lastp))
				return -EFAULT;
			// "box\n" read into a large buffer becomes "box" with a NUL, length 3. With oldlen 3
			// the newline is not read and no NUL is added.
			if (ch == '\n') {
				if (put_user('\0', lastp))
					return -EFAULT;
				copied--;
			}
		}
	}
	if (newval && newlen) {
		loff_t pos = 0;
		ssize_t r = vfs_write(f, (const char __user *)newval, newlen, &pos);
		if (r < 0)
			return r;
	}
	return copied;
}

/* A vector of ints or of 32-bit unsigned longs. */
long bin_vec(struct file *f, bool is_int, void __user *oldval, size_t oldlen,
	     void __user *newval, size_t newlen)
{
	const size_t elem = 4;
	long copied = 0;
	if (oldval && oldlen) {
		// One zeroed byte more than is read, so the text ends in a NUL that stops the parsing.
		char buf[BUFSZ + 1] = {};
		int r = kernel_read(f, 0, buf, BUFSZ);
		if (r < 0)
			return r;
		char *p = buf;
		// Whole elements only: an oldlen of 10 takes at most two values, since a third would need
		// 12.
		while (copied + elem <= oldlen) {
			char *end;
			while (*p == ' ' || *p == '\t' || *p == '\n')
				p++;
			if (!*p)
				break;
			u32 v = is_int ? (u32)strtol(p, &end, 10) : (u32)strtoul(p, &end, 10);
			if (end == p)
				return -EIO;
			p = end;
			if (copy_to_user((char __user *)oldval + copied, &v, elem))
				return -EFAULT;
			copied += elem;
		}
	}
	if (newval && newlen) {
		std::string text;
		// The ints 1 and 2 become "1\t2\t" and go out in one write; do_vec skips the last tab.
		// Leftover bytes short of an element are ignored.
		for (size_t off = 0; off + elem <= newlen; off += elem) {
			u32 v;
			if (copy_from_user(&v, (const char __user *)newval + off, elem))
				return -EFAULT;
			char num[24];
			if (is_int)
				snprintf(num, sizeof(num), "%d\t", (int)v);
			else
				snprintf(num, sizeof(num), "%u\t", v);
			text += num;
		}
		ssize_t r = kernel_write(f, text.data(), text.size(), 0);
		if (r < 0)
			return r;
	}
	return copied;
}

long sysctl_entry(unsigned long a1, unsigned long, unsigned long, unsigned long,
		  unsigned long, unsigned long)
{
	// The first argument is the user address of the argument block.
	return sys_sysctl((const struct sysctl_args32 __user *)a1);
}

struct registrar {
	// The constructor of reg registers the call during static initialisation.
	registrar() { sim_register_syscall(SYSCTL_NR, sysctl_entry, "_sysctl"); }
} reg;

} // namespace

extern "C" void sim_register_bin_sysctl(int dir_ctl_name, const char *dir,
					const struct bin_sysctl_row *rows)
{
	std::lock_guard<std::mutex> g(dirs_lock);
	BinDir *d = nullptr;
	// A second registration under the same number adds to its rows and keeps the first directory
	// name.
	for (auto &x : dirs)
		if (x.ctl_name == dir_ctl_name)
			d = &x;
	if (!d) {
		dirs.push_back(BinDir{dir_ctl_name, dir, {}});
		d = &dirs.back();
	}
	// d points into dirs, so nothing may be added to dirs while it is in use. A ctl_name of 0 ends
	// the rows.
	for (; rows && rows->ctl_name; rows++)
		d->rows.push_back(*rows);
}

extern "C" long sys_sysctl(const struct sysctl_args32 __user *uargs)
{
	struct sysctl_args32 a;
	if (copy_from_user(&a, uargs, sizeof(a)))
		return -EFAULT;
	// Checked before it sizes the copy below: lengths 1 to 9 fit in name.
	if (a.nlen <= 0 || a.nlen >= CTL_MAXNAME)
		return -ENOTDIR;
	int name[CTL_MAXNAME];
	if (copy_from_user(name, (const void __user *)(uintptr_t)a.name, sizeof(int) * a.nlen))
		return -EFAULT;

	u32 oldlen = 0;
	void __user *oldval = (void __user *)(uintptr_t)a.oldval;
	void __user *newval = (void __user *)(uintptr_t)a.newval;
	if (oldval) {
		if (!a.oldlenp)
			return -EFAULT;
		if (get_user(oldlen, (u32 __user *)(uintptr_t)a.oldlenp))
			return -EFAULT;
	}

	std::string path;
	int type;
	// type is set only on success. An unknown name gives -ENOTDIR even when neither value is asked
	// for.
	if (!lookup(name, a.nlen, &path, &type))
		return -ENOTDIR;
	int flags;
	// The file is opened just for the directions asked for, so reading a read-only entry does not
	// need write permission.
	if (oldval && newval)
		flags = O_RDWR;
	else if (newval)
		flags = O_WRONLY;
	else if (oldval)
		flags = O_RDONLY;
	else
		return 0;
	struct file *f = filp_open(path.c_str(), flags, 0);
	if (IS_ERR(f))
		return PTR_ERR(f);
	long result;
	if (type == BIN_SYSCTL_STR)
		result = bin_string(f, oldval, oldlen, newval, a.newlen);
	else
		result = bin_vec(f, type == BIN_SYSCTL_INT, oldval, oldlen, newval, a.newlen);
	filp_close(f, nullptr);
	if (result < 0)
		return result;
	// oldlenp receives the number of bytes copied in place of the room offered.
	if (oldval && put_user((u32)result, (u32 __user *)(uintptr_t)a.oldlenp))
		return -EFAULT;
	return 0;
}

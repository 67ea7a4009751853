// sysctl: tables of entries under /proc/sys, their registration and
// removal, and the standard handlers that print and parse the text forms
// (integer and unsigned-long vectors separated by tabs with a newline at
// the end, strings).
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/sysctl.h>
#include <linux/uaccess.h>
#include <linux/jiffies.h>
#include <linux/cred.h>
#include <asm/page.h>

#include "vfs_internal.h"

#include <climits>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace vfs;

namespace {

// Backend of one file node. table points at a single row, used in place rather than copied, so the
// caller's table must stay valid while it is registered.
struct SysctlEntry {
	struct ctl_table *table;
	struct ctl_table_header *head;
};

} // namespace

// What one registration has to give back: the file nodes it made and its directory references,
// both in the order they were taken.
struct ctl_table_header {
	struct ctl_table *table;
	std::vector<NodeRef> files;
	std::vector<NodeRef> dirs; /* one reference each on a shared directory */
};

namespace {

std::recursive_mutex &sysctl_mu()
{
	static std::recursive_mutex m;
	return m;
}

/* Directories shared by registrations, with the number of them. */
std::map<Node *, int> &dir_refs()
{
	// Allocated once and never freed, so it stays usable while static objects are destroyed at
	// exit. The keys are raw pointers; drop_header erases a count before it removes the node.
	static auto *m = new std::map<Node *, int>;
	return *m;
}

NodeRef sys_root()
{
	static NodeRef r = [] {
		NodeRef root = mkdir_p("/proc/sys", 0555);
		/* the kernel's own directories are always there: they hold a
		 * reference no registration gives back */
		for (const char *d : {"kernel", "vm", "fs", "net", "dev", "debug"})
			dir_refs()[mkdir_p(std::string("/proc/sys/") + d, 0555).get()] = 1;
		return root;
	}();
	return r;
}

/* The table's mode bits for the caller: the owner's for the
 * administrator's user id, the group's for members of group 0. */
int test_perm(umode_t mode, int op)
{
	// With mode 0644, user id 0 uses the 6 and may write; an ordinary caller uses the 4, so a
	// write leaves 2 & ~4 = 2 and is refused. User id 0 has no bypass: mode 0444 refuses its
	// writes too.
	if (__kuid_val(current_euid()) == 0)
		mode >>= 6;
	else if (__kgid_val(current_egid()) == 0)
		mode >>= 3;
	if ((op & ~mode & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
		return 0;
	return -EACCES;
}

int sysctl_permission(Node *node, int mask)
{
	auto *e = static_cast<SysctlEntry *>(node->backend.get());
	return test_perm(e->table->mode, mask);
}

/* ---- the files ---- */

ssize_t proc_sys_call(struct file *file, void __user *buf, size_t count, loff_t *ppos, int write)
{
	Node *n = node_of(file_inode(file));
	// This object lives until the function returns, so it covers the handler's whole run.
	Active a(n);
	if (!a)
		return -ENOENT;
	auto *e = static_cast<SysctlEntry *>(n->backend.get());
	struct ctl_table *table = e->table;
	// Each read and write is checked against the caller's current ids, not just the open, so a
	// change of ids or a descriptor handed to another task is judged afresh.
	if (test_perm(table->mode, write ? MAY_WRITE : MAY_READ))
		return -EPERM;
	if (!table->proc_handler)
		return -EINVAL;
	size_t res = count;
	int err = table->proc_handler(table, write, buf, &res, ppos);
	return err ? err : (ssize_t)res;
}

ssize_t proc_sys_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	return proc_sys_call(file, buf, count, ppos, 0);
}

ssize_t proc_sys_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	return proc_sys_call(file, (void __user *)buf, count, ppos, 1);
}

int proc_sys_open(struct inode *inode, struct file *)
{
	Active a(node_of(inode));
	return a ? 0 : -ENOENT;
}

const struct file_operations proc_sys_fops = {
	.owner = nullptr,
	.llseek = default_llseek,
	.read = proc_sys_read,
	.write = proc_sys_write,
	.open = proc_sys_open,
};

/* ---- registration ---- */

bool is_std_handler(proc_handler *h)
{
	// These handlers work on table->data with maxlen in bytes, so check_table demands both; a
	// handler outside the list may do without them.
	return h == proc_dostring || h == proc_dointvec || h == proc_dointvec_minmax ||
	       h == proc_douintvec || h == proc_doulongvec_minmax ||
	       h == proc_doulongvec_ms_jiffies_minmax || h == proc_dointvec_jiffies ||
	       h == proc_dointvec_ms_jiffies;
}

int check_table(const std::string &path, struct ctl_table *table)
{
	int err = 0;
	// The loop goes on after a bad row, so one attempt logs the problems of the whole table.
	// Within a row, a later reason replaces an earlier one in why.
	for (; table->procname; table++) {
		const char *why = nullptr;
		if (table->child) {
			if (table->proc_handler)
				why = "Not a file";
		} else {
			if (is_std_handler(table->proc_handler)) {
				if (!table->data)
					why = "No data";
				else if (!table->maxlen)
					why = "No maxlen";
			}
			if (!table->proc_handler)
				why = "No proc_handler";
			// Nothing but read and write bits may be set: 0644 passes, while 0755 fails because
			// masking it with 0666 gives 0644.
			if ((table->mode & (S_IRUGO | S_IWUGO)) != table->mode) {
				printk(KERN_ERR "sysctl table check failed: %s/%s bogus .mode 0%o\n", path.c_str(),
				       table->procname, table->mode);
				err = -EINVAL;
			}
		}
		if (why) {
			printk(KERN_ERR "sysctl table check failed: %s/%s %s\n", path.c_str(), table->procname, why);
			err = -EINVAL;
		}
		if (table->child) {
			int e = check_table(path + "/" + table->procname, table->child);
			if (e)
				err = e;
		}
	}
	return err;
}

NodeRef get_dir(struct ctl_table_header *h, const NodeRef &parent, const std::string &name)
{
	NodeRef d = child(parent, name);
	if (d && d->kind != Kind::Dir) {
		printk(KERN_ERR "sysctl duplicate entry: %s/%s\n", path_of(parent.get()).c_str(), name.c_str());
		return nullptr;
	}
	if (!d) {
		int err;
		d = add_child(parent, name, Kind::Dir, 0555, &err);
		if (!d)
			return nullptr;
	}
	// One count goes with one entry in h->dirs, even when a registration names the same directory
	// twice, so drop_header gives back exactly what was taken.
	dir_refs()[d.get()]++;
	h->dirs.push_back(d);
	return d;
}

// Stops at the first failure and leaves what it added recorded in h; register_at clears that with
// drop_header.
int insert_table(struct ctl_table_header *h, const NodeRef &dir, struct ctl_table *table)
{
	for (; table->procname; table++) {
		if (table->child) {
			NodeRef d = get_dir(h, dir, table->procname);
			if (!d)
				return -EEXIST;
			int err = insert_table(h, d, table->child);
			if (err)
				return err;
			continue;
		}
		int err;
		NodeRef n = add_child(dir, table->procname, Kind::Reg, table->mode & S_IALLUGO, &err);
		if (!n) {
			printk(KERN_ERR "sysctl duplicate entry: %s/%s\n", path_of(dir.get()).c_str(),
			       table->procname);
			return err;
		}
		n->tag = Tag::Sysctl;
		n->backend = std::make_shared<SysctlEntry>(SysctlEntry{table, h});
		n->permission = sysctl_permission;
		n->inode.i_fop = &proc_sys_fops;
		h->files.push_back(n);
	}
	return 0;
}

// Files go first, then directories from last to first, so a subdirectory is gone before its parent
// is tested for emptiness. Callers hold sysctl_mu, which guards the counts.
void drop_header(struct ctl_table_header *h)
{
	for (auto it = h->files.rbegin(); it != h->files.rend(); ++it)
		remove(*it);
	for (auto it = h->dirs.rbegin(); it != h->dirs.rend(); ++it) {
		Node *d = it->get();
		auto &refs = dir_refs();
		// Two registrations sharing a new directory bring it to 2: the first removal leaves 1 and
		// the directory stays, the second reaches 0. The directories made in sys_root start at 1,
		// so they do not reach 0 here.
		if (--refs[d] > 0)
			continue;
		refs.erase(d);
		bool empty;
		{
			// The tree lock covers the look at children and is released before remove. A directory
			// that still holds something is left in place.
			std::lock_guard<std::recursive_mutex> g(tree_lock());
			empty = d->children.empty();
		}
		if (empty)
			remove(*it);
	}
	delete h;
}

struct ctl_table_header *register_at(const std::vector<std::string> &path, struct ctl_table *table)
{
	int err;
	core_init();
	if (should_fail("register_sysctl_table", &err))
		return nullptr;
	std::string where = "/proc/sys";
	for (auto &p : path)
		where += "/" + p;
	// The check comes before any node exists, so a bad table leaves nothing to undo.
	if (check_table(where, table))
		return nullptr;
	std::lock_guard<std::recursive_mutex> g(sysctl_mu());
	auto *h = new ctl_table_header;
	h->table = table;
	NodeRef dir = sys_root();
	for (auto &p : path) {
		dir = get_dir(h, dir, p);
		if (!dir) {
			drop_header(h);
			return nullptr;
		}
	}
	if (insert_table(h, dir, table)) {
		drop_header(h);
		return nullptr;
	}
	return h;
}

/* ---- text forms ---- */

const char WSPACE_SEP[] = {' ', '\t', '\n'};
constexpr size_t TMPBUFLEN = 22;

// Moves *buf but not the size: callers subtract the returned count themselves.
size_t skip_spaces(char **buf, size_t size)
{
	size_t n = 0;
	while (n < size && (**buf == ' ' || **buf == '\t' || **buf == '\n' || **buf == '\r' ||
			    **buf == '\v' || **buf == '\f')) {
		(*buf)++;
		n++;
	}
	return n;
}

/* One number (optional '-', decimal, 0x hexadecimal or 0 octal); the
 * character after it must be a separator or the end. */
int get_long(char **buf, size_t *size, unsigned long *val, bool *neg)
{
	if (!*size)
		return -EINVAL;
	size_t len = *size < TMPBUFLEN - 1 ? *size : TMPBUFLEN - 1;
	char tmp[TMPBUFLEN];
	memcpy(tmp, *buf, len);
	tmp[len] = 0;
	char *p = tmp;
	*neg = false;
	if (*p == '-' && *size > 1) {
		*neg = true;
		p++;
	}
	if (*p < '0' || *p > '9')
		return -EINVAL;
	unsigned base = 10;
	// "0x1f" gives 31 and "010" gives 8. "0x" without a digit is taken as octal, reads 0 and is
	// refused at the x; "08" is refused at the 8.
	if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && isxdigit((unsigned char)p[2])) {
		base = 16;
		p += 2;
	} else if (p[0] == '0') {
		base = 8;
	}
	unsigned long v = 0;
	for (;; p++) {
		unsigned d;
		if (*p >= '0' && *p <= '9')
			d = *p - '0';
		else if (*p >= 'a' && *p <= 'f')
			d = *p - 'a' + 10;
		else if (*p >= 'A' && *p <= 'F')
			d = *p - 'A' + 10;
		else
			break;
		if (d >= base)
			break;
		// Tested before multiplying, so v * base + d cannot wrap.
		if (v > (ULONG_MAX - d) / base)
			return -EINVAL;
		v = v * base + d;
	}
	len = (size_t)(p - tmp);
	// A number that fills tmp may have been cut off, so 21 characters, sign and prefix included,
	// are refused.
	if (len == TMPBUFLEN - 1)
		return -EINVAL;
	// "12,13" is refused at the comma. The caller's value, position and size change only when the
	// number is accepted.
	if (len < *size && !memchr(WSPACE_SEP, *p, sizeof(WSPACE_SEP)))
		return -EINVAL;
	*val = v;
	*buf += len;
	*size -= len;
	return 0;
}

/* Converts one element: write stores the parsed (neg, lval) into the
 * element (non-zero refuses it), read gives the element as (neg, lval). */
typedef int (*conv_fn)(bool *neg, unsigned long *lval, void *elem, int write, void *data);

int do_vec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp, loff_t *ppos,
	   size_t elem_size, conv_fn conv, void *data)
{
	char *elem = (char *)table->data;
	// A read at a nonzero offset reports the end, so the text of the vector comes from the read at
	// offset 0.
	if (!elem || !table->maxlen || !*lenp || (*ppos && !write)) {
		*lenp = 0;
		return 0;
	}
	size_t vleft = table->maxlen / elem_size;
	size_t left = *lenp;
	bool first = true;
	int err = 0;
	if (write) {
		if (left > PAGE_SIZE - 1)
			left = PAGE_SIZE - 1;
		std::vector<char> kbuf(left + 1);
		if (copy_from_user(kbuf.data(), buffer, left))
			return -EFAULT;
		kbuf[left] = 0;
		char *p = kbuf.data();
		// Each number is stored at once: "1 2 x" into three ints sets the first two and then
		// fails. Fewer numbers than elements leave the rest as they were.
		for (; left && vleft--; elem += elem_size, first = false) {
			left -= skip_spaces(&p, left);
			if (!left)
				break;
			bool neg;
			unsigned long lval;
			err = get_long(&p, &left, &lval, &neg);
			if (err)
				break;
			if (conv(&neg, &lval, elem, 1, data)) {
				err = -EINVAL;
				break;
			}
		}
		// A trailing newline counts as consumed; otherwise the caller would see a short write and
		// might send it again.
		if (!err && left)
			left -= skip_spaces(&p, left);
		if (first)
			return err ? err : -EINVAL;
		*lenp -= left;
		*ppos += *lenp;
		return err;
	}
	std::string out;
	// A maxlen of 12 with 4-byte ints gives three elements, printed as "1\t2\t3\n".
	for (; vleft--; elem += elem_size, first = false) {
		bool neg = false;
		unsigned long lval = 0;
		conv(&neg, &lval, elem, 0, data);
		if (!first)
			out += '\t';
		if (neg)
			out += '-';
		out += std::to_string(lval);
	}
	if (!first)
		out += '\n';
	size_t n = out.size() < left ? out.size() : left;
	if (n && copy_to_user(buffer, out.data(), n))
		return -EFAULT;
	*lenp = n;
	*ppos += n;
	return 0;
}

bool to_int(bool neg, unsigned long lval, long *out)
{
	if (neg) {
		// INT_MIN has a magnitude one above INT_MAX, so 2147483648 passes with neg set and is
		// refused without it.
		if (lval > (unsigned long)INT_MAX + 1)
			return false;
		*out = -(long)lval;
	} else {
		if (lval > (unsigned long)INT_MAX)
			return false;
		*out = (long)lval;
	}
	return true;
}

// The negation is done in long, because the magnitude of INT_MIN does not fit an int.
void from_int(int v, bool *neg, unsigned long *lval)
{
	if (v < 0) {
		*neg = true;
		*lval = (unsigned long)(-(long)v);
	} else {
		*neg = false;
		*lval = (unsigned long)v;
	}
}

int conv_int(bool *neg, unsigned long *lval, void *elem, int write, void *)
{
	int *valp = (int *)elem;
	if (write) {
		long v;
		if (!to_int(*neg, *lval, &v))
			return -EINVAL;
		*valp = (int)v;
	} else {
		from_int(*valp, neg, lval);
	}
	return 0;
}

struct minmax {
	int *min;
	int *max;
};

int conv_int_minmax(bool *neg, unsigned long *lval, void *elem, int write, void *data)
{
	int *valp = (int *)elem;
	auto *mm = (minmax *)data;
	if (write) {
		long v;
		if (!to_int(*neg, *lval, &v))
			return -EINVAL;
		// The bounds are inclusive and a null pointer means no bound. A value outside them is
		// refused, not clamped, and the element keeps its old value.
		if ((mm->min && v < *mm->min) || (mm->max && v > *mm->max))
			return -EINVAL;
		*valp = (int)v;
	} else {
		from_int(*valp, neg, lval);
	}
	return 0;
}

int conv_uint(bool *neg, unsigned long *lval, void *elem, int write, void *)
{
	unsigned int *valp = (unsigned int *)elem;
	if (write) {
		if (*neg || *lval > UINT_MAX)
			return -EINVAL;
		*valp = (unsigned int)*lval;
	} else {
		*neg = false;
		*lval = *valp;
	}
	return 0;
}

int conv_jiffies(bool *neg, unsigned long *lval, void *elem, int write, void *)
{
	int *valp = (int *)elem;
	if (write) {
		// The text is in seconds and the element in jiffies; this limit keeps the product within
		// an int. Were HZ 100, writing 5 would store 500, and a stored 550 would read as 5.
		if (*lval > (unsigned long)INT_MAX / HZ)
			return -EINVAL;
		*valp = *neg ? -(int)(*lval * HZ) : (int)(*lval * HZ);
	} else {
		from_int(*valp, neg, lval);
		*lval /= HZ;
	}
	return 0;
}

int conv_ms_jiffies(bool *neg, unsigned long *lval, void *elem, int write, void *)
{
	int *valp = (int *)elem;
	if (write) {
		long v;
		// The sign is left out here, so the magnitude must fit INT_MAX either way; it is put back
		// after the conversion.
		if (!to_int(false, *lval, &v))
			return -EINVAL;
		unsigned long j = msecs_to_jiffies((unsigned int)v);
		if (j > (unsigned long)INT_MAX)
			return -EINVAL;
		*valp = *neg ? -(int)j : (int)j;
	} else {
		from_int(*valp, neg, lval);
		*lval = jiffies_to_msecs(*lval);
	}
	return 0;
}

// A written number is stored as number * mul / div, and a read does the reverse. min and max are
// in stored units.
struct ulong_conv {
	unsigned long *min;
	unsigned long *max;
	unsigned long mul;
	unsigned long div;
};

int conv_ulong(bool *neg, unsigned long *lval, void *elem, int write, void *data)
{
	unsigned long *valp = (unsigned long *)elem;
	auto *c = (ulong_conv *)data;
	if (write) {
		if (*neg)
			return -EINVAL;
		if (*lval > ULONG_MAX / c->mul)
			return -EINVAL;
		// The division rounds down: were HZ 100, with mul 100 and div 1000, writing 15 ms would
		// store 1 and read back as 10.
		unsigned long v = *lval * c->mul / c->div;
		if ((c->min && v < *c->min) || (c->max && v > *c->max))
			return -EINVAL;
		*valp = v;
	} else {
		*neg = false;
		*lval = *valp * c->div / c->mul;
	}
	return 0;
}

} // namespace

void vfs::sysctl_init()
{
	sys_root();
}

/* ==== registration ==== */

extern "C" struct ctl_table_header *register_sysctl_table(struct ctl_table *table)
{
	return register_at({}, table);
}

extern "C" struct ctl_table_header *register_sysctl_paths(const struct ctl_path *path,
							  struct ctl_table *table)
{
	std::vector<std::string> p;
	for (; path && path->procname; path++)
		p.push_back(path->procname);
	return register_at(p, table);
}

extern "C" struct ctl_table_header *register_sysctl(const char *path, struct ctl_table *table)
{
	std::vector<std::string> p;
	std::string s = path ? path : "";
	size_t i = 0;
	while (i < s.size()) {
		// "net/ipv4", "net.ipv4" and "/net//ipv4/" give the same two parts, since empty parts are
		// dropped. A directory name that contains a dot has to go through register_sysctl_paths.
		size_t j = s.find_first_of("/.", i);
		if (j == std::string::npos)
			j = s.size();
		if (j > i)
			p.push_back(s.substr(i, j - i));
		i = j + 1;
	}
	return register_at(p, table);
}

extern "C" void unregister_sysctl_table(struct ctl_table_header *header)
{
	if (!header)
		return;
	std::lock_guard<std::recursive_mutex> g(sysctl_mu());
	// This deletes the header, so the caller must not use it again.
	drop_header(header);
}

/* ==== handlers ==== */

extern "C" int proc_dostring(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			     loff_t *ppos)
{
	char *data = (char *)table->data;
	size_t maxlen = table->maxlen > 0 ? (size_t)table->maxlen : 0;
	if (!data || !maxlen || !*lenp) {
		*lenp = 0;
		return 0;
	}
	if (write) {
		/* the text up to a newline or NUL, at most maxlen - 1 bytes */
		size_t len = 0;
		const char __user *p = (const char __user *)buffer;
		while (len < *lenp) {
			char c;
			if (get_user(c, p++))
				return -EFAULT;
			if (c == 0 || c == '\n')
				break;
			len++;
		}
		// Longer text is cut, not refused: with maxlen 8, seven bytes and a NUL are stored, while
		// the whole of *lenp is still reported as written.
		if (len >= maxlen)
			len = maxlen - 1;
		if (copy_from_user(data, buffer, len))
			return -EFAULT;
		data[len] = 0;
		*ppos += *lenp;
		return 0;
	}
	size_t len = strnlen(data, maxlen);
	// An offset equal to the length is not yet the end, because the newline is still to come.
	// Reading "abc" three bytes at a time gives "abc", then the newline, then the end at offset 4.
	if (*ppos > (loff_t)len) {
		*lenp = 0;
		return 0;
	}
	const char *from = data + *ppos;
	len -= (size_t)*ppos;
	if (len > *lenp)
		len = *lenp;
	if (len && copy_to_user(buffer, from, len))
		return -EFAULT;
	if (len < *lenp) {
		if (put_user('\n', (char __user *)buffer + len))
			return -EFAULT;
		len++;
	}
	*lenp = len;
	*ppos += len;
	return 0;
}

extern "C" int proc_dointvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			     loff_t *ppos)
{
	return do_vec(table, write, buffer, lenp, ppos, sizeof(int), conv_int, nullptr);
}

extern "C" int proc_dointvec_minmax(struct ctl_table *table, int write, void __user *buffer,
				    size_t *lenp, loff_t *ppos)
{
	// extra1 and extra2 are addresses of one pair of bounds, applied to each element of the
	// vector.
	minmax mm{(int *)table->extra1, (int *)table->extra2};
	return do_vec(table, write, buffer, lenp, ppos, sizeof(int), conv_int_minmax, &mm);
}

extern "C" int proc_douintvec(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
			      loff_t *ppos)
{
	return do_vec(table, write, buffer, lenp, ppos, sizeof(unsigned int), conv_uint, nullptr);
}

extern "C" int proc_dointvec_jiffies(struct ctl_table *table, int write, void __user *buffer,
				     size_t *lenp, loff_t *ppos)
{
	return do_vec(table, write, buffer, lenp, ppos, sizeof(int), conv_jiffies, nullptr);
}

extern "C" int proc_dointvec_ms_jiffies(struct ctl_table *table, int write, void __user *buffer,
					size_t *lenp, loff_t *ppos)
{
	return do_vec(table, write, buffer, lenp, ppos, sizeof(int), conv_ms_jiffies, nullptr);
}

extern "C" int proc_doulongvec_minmax(struct ctl_table *table, int write, void __user *buffer,
				      size_t *lenp, loff_t *ppos)
{
	ulong_conv c{(unsigned long *)table->extra1, (unsigned long *)table->extra2, 1, 1};
	return do_vec(table, write, buffer, lenp, ppos, sizeof(unsigned long), conv_ulong, &c);
}

extern "C" int proc_doulongvec_ms_jiffies_minmax(struct ctl_table *table, int write,
						 void __user *buffer, size_t *lenp, loff_t *ppos)
{
	// The bounds are in jiffies, since they are compared after the conversion.
	ulong_conv c{(unsigned long *)table->extra1, (unsigned long *)table->extra2, HZ, 1000};
	return do_vec(table, write, buffer, lenp, ppos, sizeof(unsigned long), conv_ulong, &c);
}

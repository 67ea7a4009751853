// /proc: entries with their owner's file operations (reached through a
// proxy that refuses work once the entry is removed and runs the release
// of files still open at removal), directories, links, and the
// per-process directories /proc/<pid> with the entries the kernel image
// adds to them.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/proc_fs.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/pid.h>
#include <linux/rwlock.h>
#include <sim/vfs.h>

#include "vfs_internal.h"

#include <algorithm>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace vfs;

// Keeps a tree of /proc entries beside the vfs node tree and joins the two through a handle in
// each node's backend. Creation goes through proc_register, which adds the node and the entry
// together; calls on an open file reach the owner's operations through the proc_reg_* functions.
// Removal first unlinks the entry under proc_mu, then unregister_tree runs leftover releases and
// clears the handles before freeing. Directories for a pid are not stored in this tree:
// proc_lookup_extra builds them on request from the table in pid_entries.
struct proc_dir_entry {
	std::string name;
	umode_t mode = 0;
	// The owner's operations; the node's inode carries proc_reg_fops instead.
	const struct file_operations *proc_fops = nullptr;
	void *data = nullptr;
	// Null only for the root.
	struct proc_dir_entry *parent = nullptr;
	std::vector<struct proc_dir_entry *> subdir;
	NodeRef node;
	std::mutex mu;
	std::set<struct file *> openers; /* open files whose release has not run */
	// Set for a whole subtree at removal, and makes proc_register refuse new children.
	bool removed = false;
};

namespace {

// Recursive because make_pid_dir calls itself for each thread while holding it.
std::recursive_mutex &proc_mu()
{
	static std::recursive_mutex m;
	return m;
}

/* /proc itself. */
struct proc_dir_entry *proc_root()
{
	static struct proc_dir_entry *root = [] {
		auto *r = new proc_dir_entry;
		r->name = "/proc";
		r->mode = S_IFDIR | 0555;
		r->node = mkdir_p("/proc", 0555);
		return r;
	}();
	return root;
}

// The tag check is what makes the cast valid: other nodes keep different types in backend, such as
// PidInode.
std::shared_ptr<proc_dir_entry *> pde_handle_of(Node *n)
{
	if (!n || n->tag != Tag::Proc)
		return nullptr;
	return std::static_pointer_cast<proc_dir_entry *>(n->backend);
}

// The handle is a pointer to the entry pointer. unregister_tree nulls the inner one, so an inode
// that outlives its entry yields nullptr here instead of a freed entry.
struct proc_dir_entry *pde_of(const struct inode *inode)
{
	Node *n = node_of(inode);
	auto h = pde_handle_of(n);
	return h ? *h : nullptr;
}

/* ---- the proxy of an entry's file operations ---- */

struct UsePde {
	// The entry is looked up only once active tests true, and active stays alive as long as this
	// object, so it spans the whole proxied call.
	explicit UsePde(struct file *f) : active(node_of(file_inode(f)))
	{
		if (active)
			pde = pde_of(file_inode(f));
	}
	explicit operator bool() const { return active && pde; }
	Active active;
	struct proc_dir_entry *pde = nullptr;
};

// A failed open is not recorded in openers, so the owner's release does not run for it.
int proc_reg_open(struct inode *inode, struct file *file)
{
	UsePde u(file);
	if (!u)
		return -ENOENT;
	const struct file_operations *fops = u.pde->proc_fops;
	if (fops && fops->open) {
		int ret = fops->open(inode, file);
		if (ret)
			return ret;
	}
	std::lock_guard<std::mutex> g(u.pde->mu);
	u.pde->openers.insert(file);
	return 0;
}

// Whoever takes the file out of openers runs the owner's release. Either this erase or the swap in
// unregister_tree gets it, both under mu, so release runs once per opened file.
int proc_reg_release(struct inode *inode, struct file *file)
{
	struct proc_dir_entry *pde = pde_of(inode);
	if (!pde)
		return 0;
	{
		std::lock_guard<std::mutex> g(pde->mu);
		if (!pde->openers.erase(file))
			return 0; /* ran at removal */
	}
	const struct file_operations *fops = pde->proc_fops;
	if (fops && fops->release)
		return fops->release(inode, file);
	return 0;
}

ssize_t proc_reg_read(struct file *file, char __user *buf, size_t count, loff_t *ppos)
{
	UsePde u(file);
	if (!u || !u.pde->proc_fops || !u.pde->proc_fops->read)
		return -EIO;
	return u.pde->proc_fops->read(file, buf, count, ppos);
}

ssize_t proc_reg_write(struct file *file, const char __user *buf, size_t count, loff_t *ppos)
{
	UsePde u(file);
	if (!u || !u.pde->proc_fops || !u.pde->proc_fops->write)
		return -EIO;
	return u.pde->proc_fops->write(file, buf, count, ppos);
}

// An entry without its own llseek falls back to default_llseek, while a removed one gets -EINVAL.
loff_t proc_reg_llseek(struct file *file, loff_t offset, int whence)
{
	UsePde u(file);
	if (!u)
		return -EINVAL;
	const struct file_operations *fops = u.pde->proc_fops;
	if (fops && fops->llseek)
		return fops->llseek(file, offset, whence);
	return default_llseek(file, offset, whence);
}

// With no poll operation or after removal it answers with the default mask, so the poller is not
// left waiting.
unsigned int proc_reg_poll(struct file *file, struct poll_table_struct *pts)
{
	UsePde u(file);
	if (!u || !u.pde->proc_fops || !u.pde->proc_fops->poll)
		return DEFAULT_POLLMASK;
	return u.pde->proc_fops->poll(file, pts);
}

long proc_reg_unlocked_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	UsePde u(file);
	if (!u || !u.pde->proc_fops || !u.pde->proc_fops->unlocked_ioctl)
		return -ENOTTY;
	return u.pde->proc_fops->unlocked_ioctl(file, cmd, arg);
}

int proc_reg_mmap(struct file *file, struct vm_area_struct *vma)
{
	UsePde u(file);
	if (!u || !u.pde->proc_fops || !u.pde->proc_fops->mmap)
		return -EIO;
	return u.pde->proc_fops->mmap(file, vma);
}

// proc_create_data puts this table on the inode of each file entry.
const struct file_operations proc_reg_fops = {
	.owner = nullptr,
	.llseek = proc_reg_llseek,
	.read = proc_reg_read,
	.write = proc_reg_write,
	.poll = proc_reg_poll,
	.unlocked_ioctl = proc_reg_unlocked_ioctl,
	.mmap = proc_reg_mmap,
	.open = proc_reg_open,
	.release = proc_reg_release,
};

/* ---- the tree of entries ---- */

std::vector<std::string> split_name(const std::string &name)
{
	std::vector<std::string> parts;
	size_t i = 0;
	// The <= keeps a trailing empty part: "a/b" gives "a" and "b", "a/" gives "a" and "", and ""
	// gives one empty part. The result is therefore never empty, which xlate relies on when it
	// calls back().
	while (i <= name.size()) {
		size_t j = name.find('/', i);
		if (j == std::string::npos)
			j = name.size();
		parts.push_back(name.substr(i, j - i));
		i = j + 1;
	}
	return parts;
}

// Callers hold proc_mu, which keeps subdir from changing during the scan.
struct proc_dir_entry *find_sub(struct proc_dir_entry *dir, const std::string &name)
{
	for (auto *e : dir->subdir)
		if (e->name == name)
			return e;
	return nullptr;
}

/* The directory that holds the last component of name, and that
 * component; nullptr when a directory on the way is missing. */
struct proc_dir_entry *xlate(struct proc_dir_entry *parent, const char *name, std::string *last)
{
	struct proc_dir_entry *dir = parent ? parent : proc_root();
	auto parts = split_name(name ? name : "");
	// Stops one short of the end: for "a/b/c" it descends through a and b and leaves "c" in last.
	for (size_t i = 0; i + 1 < parts.size(); i++) {
		dir = find_sub(dir, parts[i]);
		if (!dir || !S_ISDIR(dir->mode))
			return nullptr;
	}
	*last = parts.back();
	return dir;
}

struct proc_dir_entry *proc_register(struct proc_dir_entry *parent, const char *name, umode_t mode,
				     Kind kind)
{
	// Held from the duplicate check to the push_back, so two callers cannot both register the same
	// name.
	std::lock_guard<std::recursive_mutex> g(proc_mu());
	std::string last;
	struct proc_dir_entry *dir = xlate(parent, name, &last);
	// last is empty for a null name or one that ends in a slash.
	if (!dir || last.empty() || dir->removed)
		return nullptr;
	if (find_sub(dir, last)) {
		WARN(1, "proc_dir_entry '%s/%s' already registered\n", dir->name.c_str(), last.c_str());
		return nullptr;
	}
	int err;
	// The node comes first, so a failure here leaves no entry to undo.
	NodeRef n = add_child(dir->node, last, kind, mode & S_IALLUGO, &err);
	if (!n)
		return nullptr;
	auto *e = new proc_dir_entry;
	e->name = last;
	// Kept with its type bits, because xlate tests S_ISDIR on it.
	e->mode = mode;
	e->parent = dir;
	e->node = n;
	n->tag = Tag::Proc;
	n->backend = std::make_shared<proc_dir_entry *>(e);
	dir->subdir.push_back(e);
	return e;
}

/* Detaches e and everything below it, waits for calls in progress, runs
 * the release of files still open and frees the entries. */
void unregister_tree(struct proc_dir_entry *e)
{
	std::vector<struct proc_dir_entry *> all;
	std::vector<struct proc_dir_entry *> stack{e};
	// An explicit stack instead of recursion; the whole subtree is gathered before anything is
	// changed.
	while (!stack.empty()) {
		auto *x = stack.back();
		stack.pop_back();
		all.push_back(x);
		for (auto *c : x->subdir)
			stack.push_back(c);
	}
	// Flagged before the nodes are removed, so no child can be registered below an entry that is
	// going away.
	for (auto *x : all)
		x->removed = true;
	// Must come before openers are taken: an open still in progress may yet add its file to the
	// set.
	remove(e->node);
	for (auto *x : all) {
		std::set<struct file *> open;
		{
			std::lock_guard<std::mutex> g(x->mu);
			// The set is moved out under mu and the releases run after mu is dropped, so a
			// callback does not run inside the lock.
			open.swap(x->openers);
		}
		for (struct file *f : open)
			if (x->proc_fops && x->proc_fops->release)
				x->proc_fops->release(file_inode(f), f);
	}
	// A separate pass, so that every release has run while the handles are still set; a release
	// callback that calls PDE_DATA still gets its data.
	for (auto *x : all) {
		auto h = pde_handle_of(x->node.get());
		// After this a late close finds no entry in proc_reg_release and returns 0.
		if (h)
			*h = nullptr;
		delete x;
	}
}

// Only unlinks the entry from its parent's subdir and returns it. The caller must pass it to
// unregister_tree, which runs after proc_mu is released.
struct proc_dir_entry *detach(struct proc_dir_entry *parent, const char *name, bool warn_missing)
{
	std::lock_guard<std::recursive_mutex> g(proc_mu());
	std::string last;
	struct proc_dir_entry *dir = xlate(parent, name, &last);
	struct proc_dir_entry *e = dir ? find_sub(dir, last) : nullptr;
	if (!e) {
		if (warn_missing)
			WARN(1, "name '%s'\n", name ? name : "");
		return nullptr;
	}
	auto &v = dir->subdir;
	// find cannot miss, since find_sub saw e in this same vector under the same lock.
	v.erase(std::find(v.begin(), v.end(), e));
	return e;
}

/* ---- /proc/<pid> ---- */

struct PidEntry {
	std::string name;
	umode_t mode;
	const struct file_operations *fops;
	// When true, the entry is left out of the task/<tid> directories.
	bool process_only = false;
};

// Allocated once and never deleted, so the table stays usable while other static objects are being
// destroyed.
std::vector<PidEntry> &pid_entries()
{
	static auto *v = new std::vector<PidEntry>;
	return *v;
}

// Holds the number and not a task pointer, so get_proc_task looks the task up again on each call.
struct PidInode {
	pid_t pid;
};

// Nine digits at most: 999999999 still fits a 32-bit pid_t, so the stol in proc_lookup_extra
// cannot overflow.
bool all_digits(const std::string &s)
{
	if (s.empty() || s.size() > 9)
		return false;
	for (char c : s)
		if (c < '0' || c > '9')
			return false;
	return true;
}

// Builds a new directory on each call. With thread_dir false it also gets a task directory with
// one subdirectory per thread; if no task has this pid, that part and the ownership are skipped.
NodeRef make_pid_dir(pid_t pid, Node *parent = nullptr, bool thread_dir = false)
{
	auto dir = std::make_shared<Node>();
	dir->name = std::to_string(pid);
	dir->kind = Kind::Dir;
	dir->mode = S_IFDIR | 0555;
	dir->inode.i_mode = dir->mode;
	// Children are owned through children while parent is a plain pointer, which avoids a
	// reference cycle.
	dir->parent = parent ? parent : proc_root()->node.get();
	// Points into the node's own string, so the name must not change after this.
	dir->dentry.d_name.name = reinterpret_cast<const unsigned char *>(dir->name.c_str());
	dir->dentry.d_name.len = (u32)dir->name.size();
	dir->dentry.d_parent = &dir->parent->dentry;
	struct task_struct *t = find_task_by_vpid(pid);
	if (t) {
		dir->uid = __kuid_val(t->cred->euid);
		dir->gid = __kgid_val(t->cred->egid);
	}
	std::lock_guard<std::recursive_mutex> g(proc_mu());
	if (!thread_dir && t) {
		/* task/<tid> for every thread, with the platform's entries */
		auto task = std::make_shared<Node>();
		task->name = "task";
		task->kind = Kind::Dir;
		task->mode = S_IFDIR | 0555;
		task->inode.i_mode = task->mode;
		task->parent = dir.get();
		task->dentry.d_name.name = reinterpret_cast<const unsigned char *>(task->name.c_str());
		task->dentry.d_name.len = (u32)task->name.size();
		task->dentry.d_parent = &dir->dentry;
		// The thread ids are collected under tasklist_lock and the directories built after it is
		// dropped. The walk starts at t and ends when the ring returns to it: threads 100, 101 and
		// 102 give three ids, with 100 first.
		std::vector<pid_t> tids{t->pid};
		read_lock(&tasklist_lock);
		for (struct task_struct *x = next_thread(t); x != t; x = next_thread(x))
			tids.push_back(x->pid);
		read_unlock(&tasklist_lock);
		for (pid_t tid : tids) {
			// Passing true ends the recursion after one level; without it every thread directory
			// would build a task directory of its own.
			NodeRef td = make_pid_dir(tid, task.get(), true);
			task->children[td->name] = td;
		}
		dir->children["task"] = task;
	}
	for (auto &pe : pid_entries()) {
		if (thread_dir && pe.process_only)
			continue;
		auto n = std::make_shared<Node>();
		n->name = pe.name;
		n->kind = Kind::Reg;
		n->mode = S_IFREG | (pe.mode & S_IALLUGO);
		n->inode.i_mode = n->mode;
		// The owner's operations go in directly, without the proxy, because these nodes have no
		// proc_dir_entry.
		n->inode.i_fop = pe.fops;
		n->uid = dir->uid;
		n->gid = dir->gid;
		n->parent = dir.get();
		n->dentry.d_name.name = reinterpret_cast<const unsigned char *>(n->name.c_str());
		n->dentry.d_name.len = (u32)n->name.size();
		n->dentry.d_parent = &dir->dentry;
		// The tag that get_proc_task requires before it reads the backend as a PidInode.
		n->tag = Tag::ProcPid;
		n->backend = std::make_shared<PidInode>(PidInode{pid});
		dir->children[n->name] = n;
	}
	return dir;
}

NodeRef proc_lookup_extra(const std::string &name)
{
	if (name == "self") {
		auto l = std::make_shared<Node>();
		l->name = "self";
		l->kind = Kind::Lnk;
		l->mode = S_IFLNK | 0777;
		l->parent = proc_root()->node.get();
		// Resolved from the calling task at lookup, so each process sees its own directory.
		l->link_path = "/proc/" + std::to_string(current->tgid);
		return l;
	}
	if (!all_digits(name))
		return nullptr;
	pid_t pid = (pid_t)std::stol(name);
	struct task_struct *t = find_task_by_vpid(pid);
	// Only a thread group's leader id is found: thread 101 of process 100 has no /proc/101, just
	// /proc/100/task/101.
	if (!t || t->tgid != pid)
		return nullptr;
	return make_pid_dir(pid);
}

// Lists the names that proc_lookup_extra can resolve, with one number per process and none for the
// other threads.
std::vector<std::string> proc_list_extra()
{
	std::vector<std::string> names{"self"};
	struct task_struct *p;
	read_lock(&tasklist_lock);
	for_each_process(p)
		if (p->pid == p->tgid)
			names.push_back(std::to_string(p->pid));
	read_unlock(&tasklist_lock);
	return names;
}

} // namespace

// The hooks are installed once and under tree_lock, since they change the root node of the shared
// tree.
void vfs::procfs_init()
{
	static std::once_flag once;
	std::call_once(once, [] {
		NodeRef root = proc_root()->node;
		std::lock_guard<std::recursive_mutex> g(tree_lock());
		root->lookup_extra = proc_lookup_extra;
		root->list_extra = proc_list_extra;
	});
}

/* The platform's own entries of /proc/<pid> that the image places its
 * files by (their contents are not modelled: both read empty). */
static ssize_t empty_read(struct file *, char __user *, size_t, loff_t *) { return 0; }
static const struct file_operations empty_pid_fops = {
	.read = empty_read,
};

// Called at the start of the functions that create entries, so whichever comes first does the
// setup.
static void proc_init()
{
	core_init();
	procfs_init();
	static std::once_flag once;
	std::call_once(once, [] {
		std::lock_guard<std::recursive_mutex> g(proc_mu());
		auto &v = pid_entries();
		// Both go in at the front, so the later one ends up first: pagemap, then wchan.
		v.insert(v.begin(), PidEntry{"wchan", 0444, &empty_pid_fops, false});
		v.insert(v.begin(), PidEntry{"pagemap", 0400, &empty_pid_fops, false});
	});
}

/* ==== kernel side ==== */

extern "C" struct proc_dir_entry *proc_create_data(const char *name, umode_t mode,
						   struct proc_dir_entry *parent,
						   const struct file_operations *proc_fops, void *data)
{
	proc_init();
	int err;
	// Lets a caller make creation fail on purpose; the error code is dropped, as the result can
	// only be a null pointer.
	if (should_fail("proc_create", &err))
		return nullptr;
	// Defaults are filled in by parts: 0 becomes a regular file with 0444, 0600 becomes a regular
	// file with 0600, and S_IFDIR | 0555 is refused with a warning.
	if ((mode & S_IFMT) == 0)
		mode |= S_IFREG;
	if (!S_ISREG(mode)) {
		WARN_ON(1);
		return nullptr;
	}
	if ((mode & S_IALLUGO) == 0)
		mode |= S_IRUGO;
	struct proc_dir_entry *e = proc_register(parent, name, mode, Kind::Reg);
	if (!e)
		return nullptr;
	e->proc_fops = proc_fops;
	e->data = data;
	e->node->inode.i_fop = &proc_reg_fops;
	return e;
}

extern "C" struct proc_dir_entry *proc_mkdir_data(const char *name, umode_t mode,
						  struct proc_dir_entry *parent, void *data)
{
	proc_init();
	int err;
	if (should_fail("proc_mkdir", &err))
		return nullptr;
	// No permission bits means 0555, so a mode of 0 gives a directory that all can read and enter.
	if ((mode & S_IALLUGO) == 0)
		mode |= S_IRUGO | S_IXUGO;
	// Type bits in the caller's mode are masked off, so the result is always a directory.
	struct proc_dir_entry *e = proc_register(parent, name, S_IFDIR | (mode & S_IALLUGO), Kind::Dir);
	if (e)
		e->data = data;
	return e;
}

extern "C" struct proc_dir_entry *proc_mkdir_mode(const char *name, umode_t mode,
						  struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, mode, parent, nullptr);
}

extern "C" struct proc_dir_entry *proc_mkdir(const char *name, struct proc_dir_entry *parent)
{
	return proc_mkdir_data(name, 0, parent, nullptr);
}

extern "C" struct proc_dir_entry *proc_symlink(const char *name, struct proc_dir_entry *parent,
					       const char *dest)
{
	proc_init();
	struct proc_dir_entry *e = proc_register(parent, name, S_IFLNK | S_IRWXUGO, Kind::Lnk);
	// A null dest leaves an empty link target.
	if (e)
		e->node->link_path = dest ? dest : "";
	return e;
}

extern "C" void proc_set_size(struct proc_dir_entry *de, loff_t size)
{
	de->node->inode.i_size = size;
}

// Owner and group are written to both the node and its inode so that the two copies agree.
extern "C" void proc_set_user(struct proc_dir_entry *de, uid_t uid, gid_t gid)
{
	std::lock_guard<std::recursive_mutex> g(tree_lock());
	de->node->uid = uid;
	de->node->gid = gid;
	de->node->inode.i_uid = uid;
	de->node->inode.i_gid = gid;
}

// Gives nullptr for an inode that belongs to no entry, and for one whose entry has been freed.
extern "C" void *PDE_DATA(const struct inode *inode)
{
	struct proc_dir_entry *e = pde_of(inode);
	return e ? e->data : nullptr;
}

// A missing name raises a warning here, whereas remove_proc_subtree reports it as -ENOENT without
// one.
extern "C" void remove_proc_entry(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *e = detach(parent, name, true);
	if (!e)
		return;
	// Read before unregister_tree, which deletes e and its children.
	if (!e->subdir.empty())
		WARN(1, "%s: removing non-empty directory '%s/%s', leaking at least '%s'\n", __func__,
		     e->parent ? e->parent->name.c_str() : "", e->name.c_str(), e->subdir[0]->name.c_str());
	unregister_tree(e);
}

extern "C" int remove_proc_subtree(const char *name, struct proc_dir_entry *parent)
{
	struct proc_dir_entry *e = detach(parent, name, false);
	if (!e)
		return -ENOENT;
	unregister_tree(e);
	return 0;
}

// Takes the entry itself, and null is a no-op. The pointer must not have been removed before,
// because unregister_tree deletes it.
extern "C" void proc_remove(struct proc_dir_entry *de)
{
	if (!de)
		return;
	{
		std::lock_guard<std::recursive_mutex> g(proc_mu());
		if (de->parent) {
			auto &v = de->parent->subdir;
			auto it = std::find(v.begin(), v.end(), de);
			if (it != v.end())
				v.erase(it);
		}
	}
	unregister_tree(de);
}

/* ---- per-process directories ---- */

extern "C" int sim_proc_pid_entry_add(const char *name, umode_t mode, const struct file_operations *fops)
{
	proc_init();
	std::lock_guard<std::recursive_mutex> g(proc_mu());
	for (auto &pe : pid_entries())
		if (pe.name == name)
			return -EEXIST;
	// process_only keeps its default of false, so the entry also appears in the thread
	// directories.
	pid_entries().push_back({name, mode, fops});
	return 0;
}

// Places the entry right behind the one named after: with pagemap and wchan in the table, adding x
// after pagemap gives pagemap, x, wchan. A null or unknown name appends at the end, and a
// duplicate name gives -EEXIST.
extern "C" int sim_proc_pid_entry_add_after(const char *name, umode_t mode, const struct file_operations *fops,
					    const char *after)
{
	proc_init();
	std::lock_guard<std::recursive_mutex> g(proc_mu());
	auto &v = pid_entries();
	for (auto &pe : v)
		if (pe.name == name)
			return -EEXIST;
	auto at = v.end();
	for (auto it = v.begin(); it != v.end(); ++it)
		if (after && it->name == after)
			at = it + 1;
	// The true limits the entry to the process directory.
	PidEntry e{name, mode, fops, true};
	v.insert(at, e);
	return 0;
}

std::vector<std::string> sim::proc_pid_entry_order()
{
	proc_init();
	std::lock_guard<std::recursive_mutex> g(proc_mu());
	std::vector<std::string> names;
	for (auto &pe : pid_entries())
		names.push_back(pe.name);
	return names;
}

// Affects directories built from now on; nodes made earlier keep their own copy of the operations
// pointer. An unknown name changes nothing.
extern "C" void sim_proc_pid_entry_remove(const char *name)
{
	std::lock_guard<std::recursive_mutex> g(proc_mu());
	auto &v = pid_entries();
	for (auto it = v.begin(); it != v.end(); ++it) {
		if (it->name == name) {
			v.erase(it);
			return;
		}
	}
}

// Returns nullptr for other kinds of node or when the pid is gone. As in the kernel, a task that
// is returned carries a reference the caller must drop.
extern "C" struct task_struct *get_proc_task(struct inode *inode)
{
	Node *n = node_of(inode);
	if (!n || n->tag != Tag::ProcPid)
		return nullptr;
	auto *pi = static_cast<PidInode *>(n->backend.get());
	struct pid *pid = find_vpid(pi->pid);
	return pid ? get_pid_task(pid, PIDTYPE_PID) : nullptr;
}

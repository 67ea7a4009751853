// The virtual file system: the node tree (/, /dev, /proc, /sys), path
// lookup, permission checks, open files, per-process descriptor tables,
// the file system calls a test process makes, the llseek and buffer
// helpers of drivers, and the failure injection of the file room.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/file.h>
#include <linux/cdev.h>
#include <linux/ioctl.h>
#include <linux/poll.h>
#include <linux/sched.h>
#include <linux/cred.h>
#include <linux/capability.h>
#include <linux/uaccess.h>
#include <linux/mm.h>
#include <linux/mm_types.h>
#include <linux/jiffies.h>
#include <sim/hooks.h>
#include <sim/task_hooks.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include "vfs_internal.h"

#include <sys/mman.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>

namespace vfs {

Node::Node()
{
	// Ties the three views of a node together: node_of gets from an inode back to the node through
	// i_sim, and the dentry leads to the inode. These are pointers into the object itself, so a
	// Node must stay where it was built and not be copied.
	inode.i_sim = this;
	inode.i_nlink = 1;
	dentry.d_inode = &inode;
}

namespace {

// Guards the shape of the tree: parents, children and names. It is recursive because mkdir_p holds
// it while calling child and add_child. Where both locks are needed it is taken before active_mu.
std::recursive_mutex tree_mu;
// Guards the removed flag against the active counts, so that no call can start on a node once its
// removal has begun to wait.
std::mutex active_mu;
std::condition_variable active_cv;
/* active references the calling thread holds itself: a back-end call may
 * remove its own node (a "remove" file that unregisters its device) */
thread_local std::map<Node *, int> held_here;
std::atomic<unsigned long> next_ino{1};

void init_node(const NodeRef &n, const std::string &name, Kind kind, umode_t mode)
{
	n->name = name;
	n->kind = kind;
	umode_t type = kind == Kind::Dir ? S_IFDIR : kind == Kind::Chr ? S_IFCHR
		     : kind == Kind::Lnk ? S_IFLNK : S_IFREG;
	n->mode = type | (mode & 07777);
	n->inode.i_mode = n->mode;
	n->inode.i_ino = next_ino++;
	// Points into n->name without a copy, so whoever changes the name must set this pointer and
	// the length again.
	n->dentry.d_name.name = reinterpret_cast<const unsigned char *>(n->name.c_str());
	n->dentry.d_name.len = (u32)n->name.size();
}

NodeRef make_root()
{
	auto r = std::make_shared<Node>();
	init_node(r, "/", Kind::Dir, 0755);
	// The root is its own parent in the dentry view, the usual mark of a root dentry.
	r->dentry.d_parent = &r->dentry;
	return r;
}

bool valid_name(const std::string &name)
{
	return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

std::vector<std::string> split(const std::string &path)
{
	std::vector<std::string> parts;
	size_t i = 0;
	// Runs of slashes count as one and the ends are dropped: "/sys//kernel/" gives "sys" and
	// "kernel", and "/" gives an empty list, for which walk returns its starting point. "." and
	// ".." are kept for walk to handle.
	while (i < path.size()) {
		while (i < path.size() && path[i] == '/')
			i++;
		size_t j = i;
		while (j < path.size() && path[j] != '/')
			j++;
		if (j > i)
			parts.push_back(path.substr(i, j - i));
		i = j;
	}
	return parts;
}

void mark_removed(Node *n)
{
	// Runs with both locks held. The whole subtree is flagged, so get_active refuses every node in
	// it. Children lose their parent pointer but stay in the map, because collect still has to
	// find them there.
	n->removed = true;
	for (auto &c : n->children) {
		c.second->parent = nullptr;
		mark_removed(c.second.get());
	}
}

void collect(const NodeRef &n, std::vector<NodeRef> &out)
{
	// Strong references, so that the nodes still exist while remove() waits on their counts.
	out.push_back(n);
	for (auto &c : n->children)
		collect(c.second, out);
}

} // namespace

std::recursive_mutex &tree_lock() { return tree_mu; }

NodeRef root()
{
	/* never destroyed: files may still be in use while the program ends */
	static NodeRef *r = new NodeRef(make_root());
	return *r;
}

NodeRef ref_of(Node *node)
{
	if (!node)
		return nullptr;
	std::lock_guard<std::recursive_mutex> g(tree_mu);
	if (node == root().get())
		return root();
	if (!node->parent)
		return nullptr;
	// The parent's map owns the shared pointer, so that is where it is fetched. The address is
	// compared as well, because the name may by now belong to a newer node. A node cut off from
	// the tree gives nullptr.
	auto it = node->parent->children.find(node->name);
	if (it == node->parent->children.end() || it->second.get() != node)
		return nullptr;
	return it->second;
}

Node *node_of(const struct inode *inode)
{
	return inode ? static_cast<Node *>(inode->i_sim) : nullptr;
}

NodeRef child(const NodeRef &dir, const std::string &name)
{
	std::function<NodeRef(const std::string &)> extra;
	{
		std::lock_guard<std::recursive_mutex> g(tree_mu);
		if (!dir)
			return nullptr;
		auto it = dir->children.find(name);
		if (it != dir->children.end())
			return it->second;
		// Copied under the lock so it can be called after the lock is gone. Real children win over
		// the ones it makes up.
		extra = dir->lookup_extra;
	}
	/* outside the tree lock: it asks other rooms (the task list) */
	return extra ? extra(name) : nullptr;
}

namespace {

/* Resolves parts[from..] below start. depth counts links followed. */
NodeRef walk(NodeRef cur, const std::vector<std::string> &parts, bool follow_last, int *err, int depth)
{
	for (size_t i = 0; i < parts.size(); i++) {
		const std::string &p = parts[i];
		if (cur->kind != Kind::Dir) {
			*err = -ENOTDIR;
			return nullptr;
		}
		if (p == ".")
			continue;
		if (p == "..") {
			std::lock_guard<std::recursive_mutex> g(tree_mu);
			// Above the root there is nothing to go to, so "/.." stays at "/". Failure here means
			// the directory was cut off during the walk.
			if (cur->parent)
				cur = ref_of(cur->parent);
			if (!cur) {
				*err = -ENOENT;
				return nullptr;
			}
			continue;
		}
		NodeRef next = child(cur, p);
		if (!next) {
			*err = -ENOENT;
			return nullptr;
		}
		bool last = i + 1 == parts.size();
		// A link in the middle of a path is followed in any case; the last one only on request.
		// That is how readlink, unlink and O_NOFOLLOW get the link itself.
		if (next->kind == Kind::Lnk && (!last || follow_last)) {
			// Stops links that lead in circles. The depth grows when a text link is resolved by a
			// nested walk, so this also bounds the recursion.
			if (depth >= 40) {
				*err = -ELOOP;
				return nullptr;
			}
			NodeRef target;
			if (!next->link_path.empty()) {
				std::string lp = next->link_path;
				// A relative text starts at the directory holding the link: "../a" in /x/y leads
				// to /x/a.
				NodeRef base = lp[0] == '/' ? root() : cur;
				target = walk(base, split(lp), true, err, depth + 1);
			} else {
				// A link to a node does not keep it alive. The target may be freed, or removed
				// while an open file still holds it, and both count as missing.
				target = next->link_node.lock();
				if (target && target->removed)
					target = nullptr;
				if (!target)
					*err = -ENOENT;
			}
			if (!target)
				return nullptr;
			next = target;
		}
		cur = next;
	}
	return cur;
}

} // namespace

NodeRef lookup(const std::string &path, bool follow_last, int *err)
{
	core_init();
	int dummy;
	if (!err)
		err = &dummy;
	*err = 0;
	if (path.empty()) {
		*err = -ENOENT;
		return nullptr;
	}
	// Starts at the root even when the path has no leading slash; filp_open puts the working
	// directory in front before it calls this.
	NodeRef n = walk(root(), split(path), follow_last, err, 0);
	// A trailing slash demands a directory, and split has dropped it, so it is tested here.
	if (n && !path.empty() && path.back() == '/' && n->kind != Kind::Dir) {
		*err = -ENOTDIR;
		return nullptr;
	}
	return n;
}

NodeRef add_child(const NodeRef &dir, const std::string &name, Kind kind, umode_t mode, int *err)
{
	int dummy;
	if (!err)
		err = &dummy;
	if (!valid_name(name)) {
		*err = -EINVAL;
		return nullptr;
	}
	std::lock_guard<std::recursive_mutex> g(tree_mu);
	// Tested under the same lock that remove() holds while flagging a subtree, so nothing can be
	// added below a directory that is being taken away.
	if (!dir || dir->removed || dir->kind != Kind::Dir) {
		*err = -ENOENT;
		return nullptr;
	}
	if (dir->children.count(name)) {
		*err = -EEXIST;
		return nullptr;
	}
	auto n = std::make_shared<Node>();
	init_node(n, name, kind, mode);
	// A plain pointer upwards, while the parent's map owns the child. Shared pointers both ways
	// would keep a removed subtree alive for good.
	n->parent = dir.get();
	n->dentry.d_parent = &dir->dentry;
	dir->children[name] = n;
	*err = 0;
	return n;
}

NodeRef add_symlink(const NodeRef &dir, const std::string &name, const NodeRef &target, int *err)
{
	NodeRef n = add_child(dir, name, Kind::Lnk, 0777, err);
	if (n)
		n->link_node = target;
	return n;
}

NodeRef add_symlink_path(const NodeRef &dir, const std::string &name, const std::string &target,
			 int *err)
{
	NodeRef n = add_child(dir, name, Kind::Lnk, 0777, err);
	if (n)
		n->link_path = target;
	return n;
}

NodeRef mkdir_p(const std::string &path, umode_t mode)
{
	// Held over the whole path so that two callers cannot both find a part missing and race to
	// make it. Directories that exist keep their mode; a part that is something else gives
	// nullptr.
	std::lock_guard<std::recursive_mutex> g(tree_mu);
	NodeRef cur = root();
	for (auto &p : split(path)) {
		NodeRef next = child(cur, p);
		if (!next) {
			int err;
			next = add_child(cur, p, Kind::Dir, mode, &err);
			if (!next)
				return nullptr;
		}
		if (next->kind != Kind::Dir)
			return nullptr;
		cur = next;
	}
	return cur;
}

void remove(const NodeRef &node)
{
	if (!node || node == root())
		return;
	std::vector<NodeRef> all;
	{
		// First step: under the tree lock the node is unlinked, so lookups stop finding it, and
		// its subtree is flagged, so no new back-end call can start.
		std::lock_guard<std::recursive_mutex> g(tree_mu);
		if (node->parent) {
			auto it = node->parent->children.find(node->name);
			if (it != node->parent->children.end() && it->second == node)
				node->parent->children.erase(it);
			node->parent = nullptr;
		}
		{
			std::lock_guard<std::mutex> a(active_mu);
			mark_removed(node.get());
		}
		collect(node, all);
	}
	// Second step: wait until calls already running are over. The tree lock has been released by
	// now, since such a call may need it to finish. Afterwards the caller may free what the nodes'
	// back ends refer to.
	std::unique_lock<std::mutex> a(active_mu);
	for (auto &n : all) {
		auto it = held_here.find(n.get());
		// References of the calling thread cannot go away while it waits here. If a store callback
		// removes its own file, active is 1 and mine is 1, so the wait ends at once instead of
		// blocking for ever.
		int mine = it == held_here.end() ? 0 : it->second;
		active_cv.wait(a, [&] { return n->active == mine; });
	}
}

void remove_child(const NodeRef &dir, const std::string &name)
{
	NodeRef n;
	{
		std::lock_guard<std::recursive_mutex> g(tree_mu);
		if (!dir)
			return;
		auto it = dir->children.find(name);
		if (it == dir->children.end())
			return;
		n = it->second;
	}
	remove(n);
}

std::string path_of(const Node *node)
{
	std::lock_guard<std::recursive_mutex> g(tree_mu);
	if (!node)
		return "";
	if (node == root().get())
		return "/";
	std::string p;
	// For a node cut off from the tree the loop ends at the missing parent, which gives just the
	// part of the path still known.
	for (const Node *n = node; n && n != root().get(); n = n->parent)
		p = "/" + n->name + p;
	return p;
}

bool get_active(Node *node)
{
	std::lock_guard<std::mutex> a(active_mu);
	// Flag and count are handled under one lock, so a call is either counted before the removal
	// starts waiting or refused. Each success needs a put_active on the same thread, because
	// held_here is kept per thread.
	if (node->removed)
		return false;
	node->active++;
	held_here[node]++;
	return true;
}

void put_active(Node *node)
{
	std::lock_guard<std::mutex> a(active_mu);
	auto it = held_here.find(node);
	if (it != held_here.end() && --it->second == 0)
		held_here.erase(it);
	--node->active;
	active_cv.notify_all();
}

/* ---- credentials ---- */

uid_t caller_fsuid() { return __kuid_val(current_fsuid()); }
gid_t caller_fsgid() { return __kgid_val(current_fsgid()); }
/* The credentials carry no supplementary groups: membership is the
 * file-system group id. */
bool caller_in_group(gid_t gid) { return caller_fsgid() == gid; }
bool caller_capable(int cap) { return capable(cap); }

int generic_permission(umode_t mode, uid_t uid, gid_t gid, int mask)
{
	mask &= MAY_READ | MAY_WRITE | MAY_EXEC;
	umode_t bits = mode;
	// One class applies, the first that fits: owner, then group, then others. With mode 0640 a
	// group member gets the bits 4, so reading passes and writing does not. An owner whose own
	// bits are missing is not helped by wider ones for others.
	if (caller_fsuid() == uid)
		bits >>= 6;
	else if (caller_in_group(gid))
		bits >>= 3;
	if ((mask & ~bits & (MAY_READ | MAY_WRITE | MAY_EXEC)) == 0)
		return 0;
	/* the administrator's override: read and write always, search of a
	 * directory always, execution when anyone may execute */
	bool dir = S_ISDIR(mode);
	if (!(mask & MAY_EXEC) || dir || (mode & S_IXUGO)) {
		if (caller_capable(CAP_DAC_OVERRIDE))
			return 0;
	}
	// The weaker capability covers reading alone and, for directories, any access without writing.
	if (mask == MAY_READ || (dir && !(mask & MAY_WRITE)))
		if (caller_capable(CAP_DAC_READ_SEARCH))
			return 0;
	return -EACCES;
}

/* ---- failure injection ---- */

namespace {
struct FailRule {
	std::string fn;
	int err;
	// Calls to let through before failing begins.
	int skip;
	int times;
};
std::mutex fail_mu;
std::vector<FailRule> fail_rules;
} // namespace

bool should_fail(const char *fn, int *err)
{
	// Building the platform itself must not fail because of a rule a test has set.
	if (core_init_running())
		return false;
	std::lock_guard<std::mutex> g(fail_mu);
	// The first rule for a function decides alone; a later one for the same function gets its turn
	// once this one is used up. With skip 2 and times 1, the first two calls pass, the third fails
	// with the rule's error and the rule is gone.
	for (auto it = fail_rules.begin(); it != fail_rules.end(); ++it) {
		if (it->fn != fn)
			continue;
		if (it->skip > 0) {
			it->skip--;
			return false;
		}
		*err = it->err;
		if (--it->times <= 0)
			fail_rules.erase(it);
		return true;
	}
	return false;
}

} // namespace vfs

using namespace vfs;

/* ==== open files ==== */

FileBox *vfs::box_of(struct file *f)
{
	return f ? static_cast<FileBox *>(f->f_sim) : nullptr;
}

static int may_open(const NodeRef &node, int mask)
{
	// A node with its own check replaces the mode test entirely.
	if (node->permission)
		return node->permission(node.get(), mask);
	return generic_permission(node->mode, node->uid, node->gid, mask);
}

long vfs::open_node(const NodeRef &node, int flags, struct file **out)
{
	int acc = flags & O_ACCMODE;
	if (acc == 3)
		return -EINVAL;
	int mask = (acc == O_RDONLY ? MAY_READ : acc == O_WRONLY ? MAY_WRITE : MAY_READ | MAY_WRITE);
	if (node->kind == Kind::Dir) {
		if (acc != O_RDONLY)
			return -EISDIR;
	} else if (flags & O_DIRECTORY) {
		return -ENOTDIR;
	}
	int ret = may_open(node, mask | MAY_OPEN);
	if (ret)
		return ret;

	// The box holds the struct file together with a strong reference to the node, so the inode and
	// dentry stay valid for an open file even after the node has left the tree.
	auto *box = new FileBox;
	struct file *f = &box->f;
	f->f_sim = box;
	box->node = node;
	f->f_path.dentry = &node->dentry;
	f->f_inode = &node->inode;
	f->f_count = 1;
	// Flags that matter only for the act of opening are dropped, so F_GETFL does not show them.
	f->f_flags = flags & ~(O_CREAT | O_EXCL | O_NOCTTY | O_TRUNC);
	// Files start out seekable; a driver's open callback takes these bits away with
	// nonseekable_open.
	f->f_mode = FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE;
	if (mask & MAY_READ)
		f->f_mode |= FMODE_READ;
	if (mask & MAY_WRITE)
		f->f_mode |= FMODE_WRITE;
	f->f_cred = get_cred(current_cred());
	f->f_owner.uid = caller_fsuid();
	f->f_op = fops_get(node->inode.i_fop);
	if (f->f_op && f->f_op->open) {
		ret = f->f_op->open(&node->inode, f);
		// A refused open is undone here, including a cdev stored in the box by then. The release
		// callback is not called, so a driver whose open fails must free what it had set up.
		if (ret) {
			fops_put(f->f_op);
			if (box->cdev)
				cdev_put(box->cdev);
			put_cred(f->f_cred);
			delete box;
			return ret;
		}
	}
	*out = f;
	return 0;
}

extern "C" struct file *get_file(struct file *f)
{
	__atomic_add_fetch(&f->f_count, 1, __ATOMIC_SEQ_CST);
	return f;
}

extern "C" void fput(struct file *file)
{
	if (!file)
		return;
	if (__atomic_sub_fetch(&file->f_count, 1, __ATOMIC_SEQ_CST) != 0)
		return;
	FileBox *box = box_of(file);
	// The last reference is gone. Asynchronous notification is ended first, since a list entry
	// left behind would let kill_fasync reach the freed file. The driver's release comes next, and
	// its operations and cdev are let go only after both callbacks have returned.
	if (file->f_op && file->f_op->fasync && (file->f_flags & FASYNC))
		file->f_op->fasync(-1, file, 0);
	if (file->f_op && file->f_op->release)
		file->f_op->release(file->f_inode, file);
	fops_put(file->f_op);
	if (box->cdev)
		cdev_put(box->cdev);
	if (file->f_cred)
		put_cred(file->f_cred);
	delete box;
}

/* A mapping of a file holds a reference on it. */
extern "C" void sim_vma_file_get(struct file *file)
{
	if (file)
		get_file(file);
}

extern "C" void sim_vma_file_put(struct file *file)
{
	fput(file);
}

/* ==== descriptor tables ==== */

struct files_struct {
	std::mutex mu;
	// The three vectors are indexed by descriptor and have to grow together. Their entries mean
	// something only in combination with state: a reserved slot has a number but no file yet.
	std::vector<struct file *> fds;
	std::vector<unsigned char> state; /* 0 free, 1 reserved, 2 installed */
	std::vector<bool> cloexec;
};

namespace {

constexpr int NR_OPEN = 1024;
std::mutex files_create_mu;

files_struct *files_of_current()
{
	struct task_struct *t = current;
	if (!t)
		return nullptr;
	/* made once, on the first use: only that takes the lock */
	if (files_struct *fs = __atomic_load_n(&t->files, __ATOMIC_ACQUIRE))
		return fs;
	std::lock_guard<std::mutex> g(files_create_mu);
	// Tested again under the lock, as another thread may have made the table since the first look.
	// The release store pairs with the acquire load above, so a reader that sees the pointer also
	// sees a finished table.
	if (!t->files)
		__atomic_store_n(&t->files, new files_struct, __ATOMIC_RELEASE);
	return t->files;
}

int alloc_fd(files_struct *fs)
{
	std::lock_guard<std::mutex> g(fs->mu);
	for (size_t i = 0; i < fs->state.size(); i++) {
		if (fs->state[i] == 0) {
			// Reserves the lowest free number. From here other opens pass it over, while fget and
			// close still treat it as not open, until install_fd fills it.
			fs->state[i] = 1;
			return (int)i;
		}
	}
	if (fs->state.size() >= NR_OPEN)
		return -EMFILE;
	fs->fds.push_back(nullptr);
	fs->state.push_back(1);
	fs->cloexec.push_back(false);
	return (int)fs->state.size() - 1;
}

void install_fd(files_struct *fs, int fd, struct file *f, bool cloexec)
{
	std::lock_guard<std::mutex> g(fs->mu);
	// The table takes over the caller's reference on the file. The slot must have been reserved by
	// alloc_fd, which also guarantees that the index exists.
	fs->fds[fd] = f;
	fs->state[fd] = 2;
	fs->cloexec[fd] = cloexec;
}

/* The file at fd with a reference, or nullptr. */
struct file *fget_of(files_struct *fs, int fd)
{
	if (!fs || fd < 0)
		return nullptr;
	std::lock_guard<std::mutex> g(fs->mu);
	if ((size_t)fd >= fs->state.size() || fs->state[fd] != 2)
		return nullptr;
	// Counted while the table is locked, so a close on another thread cannot free the file between
	// the look-up and the count.
	return get_file(fs->fds[fd]);
}

struct FileRef {
	// Holds the file for the length of one system call. If another thread closes the descriptor
	// meanwhile, the driver's release waits until this reference goes. Copying is forbidden
	// because two destructors would drop one reference.
	explicit FileRef(int fd) : f(fget_of(files_of_current(), fd)) {}
	~FileRef() { if (f) fput(f); }
	FileRef(const FileRef &) = delete;
	FileRef &operator=(const FileRef &) = delete;
	struct file *f;
};

} // namespace

extern "C" void sim_files_destroy(struct files_struct *files)
{
	if (!files)
		return;
	std::vector<struct file *> open;
	{
		std::lock_guard<std::mutex> g(files->mu);
		for (size_t i = 0; i < files->state.size(); i++)
			if (files->state[i] == 2)
				open.push_back(files->fds[i]);
		files->state.clear();
		files->fds.clear();
	}
	for (auto *f : open) {
		if (f->f_op && f->f_op->flush)
			f->f_op->flush(f, files);
		fput(f);
	}
	delete files;
}

extern "C" struct file *fget(unsigned int fd)
{
	return fget_of(files_of_current(), (int)fd);
}

extern "C" int get_unused_fd_flags(unsigned flags)
{
	(void)flags;
	files_struct *fs = files_of_current();
	if (!fs)
		return -EMFILE;
	return alloc_fd(fs);
}

extern "C" void put_unused_fd(unsigned int fd)
{
	files_struct *fs = files_of_current();
	std::lock_guard<std::mutex> g(fs->mu);
	// Takes back a reservation. A slot that already holds a file is left alone and has to be
	// closed instead.
	if (fd < fs->state.size() && fs->state[fd] == 1)
		fs->state[fd] = 0;
}

extern "C" void fd_install(unsigned int fd, struct file *file)
{
	files_struct *fs = files_of_current();
	install_fd(fs, (int)fd, file, false);
}

/* ==== seeking and buffer helpers ==== */

extern "C" loff_t no_llseek(struct file *, loff_t, int)
{
	return -ESPIPE;
}

extern "C" loff_t noop_llseek(struct file *file, loff_t, int)
{
	return file->f_pos;
}

static loff_t seek_to(struct file *file, loff_t offset, int whence, loff_t size, loff_t maxsize)
{
	switch (whence) {
	case SEEK_SET:
		break;
	case SEEK_CUR:
		// Asking for the position changes nothing, so it is answered before the range checks.
		if (offset == 0)
			return file->f_pos;
		offset += file->f_pos;
		break;
	case SEEK_END:
		offset += size;
		break;
	case SEEK_DATA:
		// The file counts as all data, with its one hole at the end: SEEK_DATA stays where it is
		// asked, and SEEK_HOLE goes to the size.
		if (offset < 0 || offset >= size)
			return -ENXIO;
		break;
	case SEEK_HOLE:
		if (offset < 0 || offset >= size)
			return -ENXIO;
		offset = size;
		break;
	default:
		return -EINVAL;
	}
	// A negative result is allowed where offsets are really unsigned, as with files that map
	// addresses. The limit itself is a valid position: with a maximum of 100, SEEK_END with -10
	// gives 90, 100 is accepted and 101 is refused.
	if (offset < 0 && !(file->f_mode & FMODE_UNSIGNED_OFFSET))
		return -EINVAL;
	if (offset > maxsize)
		return -EINVAL;
	if (offset != file->f_pos) {
		file->f_pos = offset;
		file->f_version = 0;
	}
	return offset;
}

extern "C" loff_t default_llseek(struct file *file, loff_t offset, int whence)
{
	return seek_to(file, offset, whence, i_size_read(file_inode(file)), MAX_LFS_FILESIZE);
}

extern "C" loff_t generic_file_llseek(struct file *file, loff_t offset, int whence)
{
	return seek_to(file, offset, whence, i_size_read(file_inode(file)), MAX_LFS_FILESIZE);
}

extern "C" loff_t fixed_size_llseek(struct file *file, loff_t offset, int whence, loff_t size)
{
	return seek_to(file, offset, whence, size, size);
}

extern "C" loff_t vfs_llseek(struct file *file, loff_t offset, int whence)
{
	// A file that is not seekable, or whose driver supplies no llseek, answers with -ESPIPE.
	loff_t (*fn)(struct file *, loff_t, int) = no_llseek;
	if ((file->f_mode & FMODE_LSEEK) && file->f_op && file->f_op->llseek)
		fn = file->f_op->llseek;
	return fn(file, offset, whence);
}

extern "C" int nonseekable_open(struct inode *, struct file *filp)
{
	// Clears the positioned modes too, so pread and pwrite on the file fail with -ESPIPE as lseek
	// does.
	filp->f_mode &= ~(FMODE_LSEEK | FMODE_PREAD | FMODE_PWRITE);
	return 0;
}

extern "C" int simple_open(struct inode *inode, struct file *file)
{
	if (inode->i_private)
		file->private_data = inode->i_private;
	return 0;
}

/* How many of count bytes at *ppos lie inside a buffer of available
 * bytes: -EINVAL for a negative offset, 0 from its end on. */
static ssize_t buffer_span(const loff_t *ppos, size_t count, size_t available)
{
	if (*ppos < 0)
		return -EINVAL;
	// The test comes before the subtraction, which would otherwise wrap around. With 10 bytes
	// available, position 8 and a count of 5, the result is 2.
	if ((size_t)*ppos >= available)
		return 0;
	return min(count, available - (size_t)*ppos);
}

extern "C" ssize_t simple_read_from_buffer(void __user *to, size_t count, loff_t *ppos,
					   const void *from, size_t available)
{
	ssize_t n = buffer_span(ppos, count, available);
	if (n <= 0)
		return n;
	size_t left = copy_to_user(to, (const char *)from + *ppos, n);
	// The copy returns how many bytes it could not move, and a partial copy counts as success: for
	// 100 bytes with 30 left, 70 is returned and the position moves by 70. Only when nothing was
	// moved is it -EFAULT.
	if (left == (size_t)n)
		return -EFAULT;
	n -= left;
	*ppos += n;
	return n;
}

extern "C" ssize_t simple_write_to_buffer(void *to, size_t available, loff_t *ppos,
					  const void __user *from, size_t count)
{
	ssize_t n = buffer_span(ppos, count, available);
	if (n <= 0)
		return n;
	size_t left = copy_from_user((char *)to + *ppos, from, n);
	if (left == (size_t)n)
		return -EFAULT;
	n -= left;
	*ppos += n;
	return n;
}

extern "C" ssize_t memory_read_from_buffer(void *to, size_t count, loff_t *ppos,
					   const void *from, size_t available)
{
	ssize_t n = buffer_span(ppos, count, available);
	if (n <= 0)
		return n;
	memcpy(to, (const char *)from + *ppos, n);
	*ppos += n;
	return n;
}

/* ==== reading and writing ==== */

/* What read and write both check of the offset, and the most one call moves. */
static ssize_t rw_verify_area(const struct file *file, const loff_t *pos, size_t count)
{
	if (*pos < 0 && !(file->f_mode & FMODE_UNSIGNED_OFFSET))
		return -EINVAL;
	// Longer requests are cut and not refused, so the caller sees a short count.
	return min(count, (size_t)MAX_RW_COUNT);
}

extern "C" ssize_t vfs_read(struct file *file, char __user *buf, size_t count, loff_t *pos)
{
	// The mode the file was opened with is tested first, then whether it can be read at all, then
	// the user's buffer. The driver's callback is reached only when all of it holds, and gets the
	// limited count.
	if (!(file->f_mode & FMODE_READ))
		return -EBADF;
	if (file->f_path.dentry && S_ISDIR(file->f_inode->i_mode))
		return -EISDIR;
	if (!file->f_op || !file->f_op->read)
		return -EINVAL;
	if (!access_ok(VERIFY_WRITE, buf, count))
		return -EFAULT;
	ssize_t n = rw_verify_area(file, pos, count);
	if (n < 0)
		return n;
	return file->f_op->read(file, buf, n, pos);
}

extern "C" ssize_t vfs_write(struct file *file, const char __user *buf, size_t count, loff_t *pos)
{
	if (!(file->f_mode & FMODE_WRITE))
		return -EBADF;
	if (!file->f_op || !file->f_op->write)
		return -EINVAL;
	if (!access_ok(VERIFY_READ, buf, count))
		return -EFAULT;
	ssize_t n = rw_verify_area(file, pos, count);
	if (n < 0)
		return n;
	return file->f_op->write(file, buf, n, pos);
}

extern "C" int kernel_read(struct file *file, loff_t offset, char *addr, unsigned long count)
{
	mm_segment_t old = get_fs();
	// Lifts the address limit so that the user-copy checks accept a kernel buffer. It has to be
	// put back whatever the read returned. The position is a local copy, so the file's own one
	// does not move.
	set_fs(KERNEL_DS);
	loff_t pos = offset;
	ssize_t ret = vfs_read(file, (char __user *)addr, count, &pos);
	set_fs(old);
	return (int)ret;
}

extern "C" ssize_t kernel_write(struct file *file, const char *buf, size_t count, loff_t pos)
{
	mm_segment_t old = get_fs();
	set_fs(KERNEL_DS);
	ssize_t ret = vfs_write(file, (const char __user *)buf, count, &pos);
	set_fs(old);
	return ret;
}

/* ==== opening from kernel code ==== */

static std::string parent_path_of(const std::string &path)
{
	size_t slash = path.find_last_of('/');
	return slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
}

std::string sim_task_cwd(void);

extern "C" struct file *filp_open(const char *filename, int flags, umode_t mode)
{
	int err;
	std::string path = filename ? filename : "";
	if (!path.empty() && path[0] != '/')
		path = sim_task_cwd() + "/" + path;
	NodeRef node = lookup(path, !(flags & O_NOFOLLOW), &err);
	if (!node && err == -ENOENT && (flags & O_CREAT)) {
		/* a file system that makes files (see ramfs.cpp) */
		int perr;
		NodeRef dir = lookup(parent_path_of(path), true, &perr);
		if (dir && dir->create) {
			node = dir->create(dir, path.substr(path.find_last_of('/') + 1), mode, &err);
			// The file was made just now by this call, so the exclusive test below must not take
			// it for one that existed before.
			if (node)
				flags &= ~O_EXCL;
		}
	}
	if (!node)
		return (struct file *)ERR_PTR((flags & O_CREAT) && err == -ENOENT ? -EACCES : err);
	if ((flags & O_CREAT) && (flags & O_EXCL))
		return (struct file *)ERR_PTR(-EEXIST);
	struct file *f;
	long ret = open_node(node, flags, &f);
	if (ret)
		return (struct file *)ERR_PTR(ret);
	return f;
}

extern "C" int filp_close(struct file *filp, fl_owner_t id)
{
	if (!filp || !filp->f_count)
		return 0;
	int ret = 0;
	// Flush runs at each close, while release waits for the last reference. Its error is returned,
	// but the reference is dropped either way.
	if (filp->f_op && filp->f_op->flush)
		ret = filp->f_op->flush(filp, id);
	fput(filp);
	return ret;
}

/* ==== asynchronous notification ==== */

namespace {
std::mutex fasync_mu;
}

extern "C" int fasync_helper(int fd, struct file *filp, int on, struct fasync_struct **fapp)
{
	std::lock_guard<std::mutex> g(fasync_mu);
	struct fasync_struct **fp;
	// Walks the links and not the entries, so the first and a later entry are unlinked alike. The
	// result is 1 when an entry was added or removed and 0 when the list kept its members;
	// switching on twice merely updates the descriptor. The FASYNC flag changes together with the
	// list, and fput relies on it.
	for (fp = fapp; *fp; fp = &(*fp)->fa_next) {
		if ((*fp)->fa_file != filp)
			continue;
		if (on) {
			(*fp)->fa_fd = fd;
			return 0;
		}
		struct fasync_struct *fa = *fp;
		*fp = fa->fa_next;
		delete fa;
		filp->f_flags &= ~FASYNC;
		return 1;
	}
	if (!on)
		return 0;
	auto *fa = new fasync_struct{FASYNC_MAGIC, fd, *fapp, filp};
	*fapp = fa;
	filp->f_flags |= FASYNC;
	return 1;
}

extern "C" void kill_fasync(struct fasync_struct **fp, int sig, int band)
{
	(void)band;
	// Owners are copied out under the lock and signalled after it is dropped. An owner pid of 0
	// means nobody asked, and a signal number of 0 stands for SIGIO.
	std::vector<std::pair<pid_t, int>> owners;
	{
		std::lock_guard<std::mutex> g(fasync_mu);
		for (struct fasync_struct *fa = fp ? *fp : nullptr; fa; fa = fa->fa_next)
			if (fa->fa_file->f_owner.pid)
				owners.push_back({fa->fa_file->f_owner.pid, fa->fa_file->f_owner.signum});
	}
	(void)sig;
	for (auto &o : owners)
		kill_pid(find_vpid(o.first), o.second ? o.second : SIGIO, 1);
}

/* ==== system calls ==== */

namespace {

/* The board's generic ioctls (PowerPC numbers). */
constexpr unsigned int IOCTL_FIOCLEX = _IO('f', 1);
constexpr unsigned int IOCTL_FIONCLEX = _IO('f', 2);
constexpr unsigned int IOCTL_FIOASYNC = _IOW('f', 125, int);
constexpr unsigned int IOCTL_FIONBIO = _IOW('f', 126, int);

std::string parent_path(const std::string &path)
{
	// Trailing slashes are skipped first, so "/a/b/" and "/a/b" both give "/a", and "/a" gives
	// "/".
	size_t end = path.find_last_not_of('/');
	if (end == std::string::npos)
		return "/";
	size_t slash = path.rfind('/', end);
	if (slash == std::string::npos || slash == 0)
		return "/";
	return path.substr(0, slash);
}

long do_open(const std::string &path, int flags, umode_t mode)
{
	(void)mode;
	files_struct *fs = files_of_current();
	if (!fs)
		return -EMFILE;
	int err;
	NodeRef node = lookup(path, !(flags & O_NOFOLLOW), &err);
	if (!node) {
		if (err == -ENOENT && (flags & O_CREAT)) {
			int perr;
			NodeRef dir = lookup(parent_path(path), true, &perr);
			/* none of these file systems makes files on request */
			return dir && dir->kind == Kind::Dir ? -EACCES : -ENOENT;
		}
		return err;
	}
	if (node->kind == Kind::Lnk)
		return -ELOOP; /* O_NOFOLLOW on a link */
	if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL))
		return -EEXIST;
	// The number is reserved before the file is opened, so a full table is noticed before the
	// driver's open has run. If the open fails, the slot becomes free again.
	int fd = alloc_fd(fs);
	if (fd < 0)
		return fd;
	struct file *f;
	long ret = open_node(node, flags, &f);
	if (ret) {
		std::lock_guard<std::mutex> g(fs->mu);
		fs->state[fd] = 0;
		return ret;
	}
	install_fd(fs, fd, f, (flags & O_CLOEXEC) != 0);
	return fd;
}

long do_close(int fd)
{
	files_struct *fs = files_of_current();
	struct file *f = nullptr;
	if (!fs || fd < 0)
		return -EBADF;
	{
		std::lock_guard<std::mutex> g(fs->mu);
		if ((size_t)fd >= fs->state.size() || fs->state[fd] != 2)
			return -EBADF;
		f = fs->fds[fd];
		// The slot is cleared under the lock before flush and release run, so the number can be
		// reused at once and a second close gets -EBADF. The descriptor is gone even when flush
		// returns an error.
		fs->fds[fd] = nullptr;
		fs->state[fd] = 0;
	}
	return filp_close(f, fs);
}

long do_read(int fd, void __user *buf, size_t count)
{
	FileRef r(fd);
	if (!r.f)
		return -EBADF;
	// The driver works on a copy of the position, stored back only on success, so a failed read
	// leaves the file where it was. The lock of the table is not held during the call.
	loff_t pos = r.f->f_pos;
	ssize_t ret = vfs_read(r.f, (char __user *)buf, count, &pos);
	if (ret >= 0)
		r.f->f_pos = pos;
	return ret;
}

long do_write(int fd, const void __user *buf, size_t count)
{
	FileRef r(fd);
	if (!r.f)
		return -EBADF;
	loff_t pos = r.f->f_pos;
	ssize_t ret = vfs_write(r.f, (const char __user *)buf, count, &pos);
	if (ret >= 0)
		r.f->f_pos = pos;
	return ret;
}

long do_pread(int fd, void __user *buf, size_t count, loff_t pos)
{
	if (pos < 0)
		return -EINVAL;
	FileRef r(fd);
	if (!r.f)
		return -EBADF;
	if (!(r.f->f_mode & FMODE_PREAD))
		return -ESPIPE;
	return vfs_read(r.f, (char __user *)buf, count, &pos);
}

long do_pwrite(int fd, const void __user *buf, size_t count, loff_t pos)
{
	if (pos < 0)
		return -EINVAL;
	FileRef r(fd);
	if (!r.f)
		return -EBADF;
	if (!(r.f->f_mode & FMODE_PWRITE))
		return -ESPIPE;
	return vfs_write(r.f, (const char __user *)buf, count, &pos);
}

long long do_lseek(int fd, long long offset, int whence)
{
	FileRef r(fd);
	if (!r.f)
		return -EBADF;
	if (whence < 0 || whence > SEEK_MAX)
		return -EINVAL;
	return vfs_llseek(r.f, offset, whence);
}

int set_fasync(int fd, struct file *f, int on)
{
	int flag = on ? FASYNC : 0;
	// Nothing to do when the state already fits. The flag is not set here: the driver's fasync
	// callback does that through fasync_helper. Its positive results are turned into 0.
	if (!((flag ^ f->f_flags) & FASYNC))
		return 0;
	if (!f->f_op || !f->f_op->fasync)
		return -ENOTTY;
	int err = f->f_op->fasync(fd, f, on);
	return err < 0 ? err : 0;
}

void set_cloexec(int fd, bool on)
{
	files_struct *fs = files_of_current();
	std::lock_guard<std::mutex> g(fs->mu);
	if ((size_t)fd < fs->cloexec.size())
		fs->cloexec[fd] = on;
}

long do_ioctl(int fd, unsigned int cmd, unsigned long arg)
{
	FileRef r(fd);
	if (!r.f)
		return -EBADF;
	struct file *f = r.f;
	// These commands are handled for all files before the driver is asked, so its ioctl callback
	// does not see them. The close-on-exec ones belong to the descriptor, the other two to the
	// open file and so to all its duplicates.
	switch (cmd) {
	case IOCTL_FIOCLEX:
		set_cloexec(fd, true);
		return 0;
	case IOCTL_FIONCLEX:
		set_cloexec(fd, false);
		return 0;
	case IOCTL_FIONBIO: {
		int on;
		if (get_user(on, (int __user *)arg))
			return -EFAULT;
		if (on)
			f->f_flags |= O_NONBLOCK;
		else
			f->f_flags &= ~O_NONBLOCK;
		return 0;
	}
	case IOCTL_FIOASYNC: {
		int on;
		if (get_user(on, (int __user *)arg))
			return -EFAULT;
		return set_fasync(fd, f, on);
	}
	default:
		break;
	}
	if (!f->f_op || !f->f_op->unlocked_ioctl)
		return -ENOTTY;
	long ret = f->f_op->unlocked_ioctl(f, cmd, arg);
	if (ret == -ENOIOCTLCMD)
		ret = -ENOTTY;
	return ret;
}

long do_fcntl(int fd, int cmd, unsigned long arg)
{
	FileRef r(fd);
	if (!r.f)
		return -EBADF;
	struct file *f = r.f;
	files_struct *fs = files_of_current();
	switch (cmd) {
	case F_DUPFD:
	case F_DUPFD_CLOEXEC: {
		std::lock_guard<std::mutex> g(fs->mu);
		if (arg >= (unsigned long)NR_OPEN)
			return -EINVAL;
		// Finds the lowest free number from arg on and extends the table as needed: with 3 slots
		// and an arg of 5 it grows to 6, leaving 3 and 4 free. The new descriptor shares the
		// struct file, and with it position and flags, but has its own close-on-exec mark.
		size_t i = arg;
		for (; i < fs->state.size() && fs->state[i] != 0; i++)
			;
		if (i >= (size_t)NR_OPEN)
			return -EMFILE;
		while (fs->state.size() <= i) {
			fs->fds.push_back(nullptr);
			fs->state.push_back(0);
			fs->cloexec.push_back(false);
		}
		fs->fds[i] = get_file(f);
		fs->state[i] = 2;
		fs->cloexec[i] = cmd == F_DUPFD_CLOEXEC;
		return (long)i;
	}
	case F_GETFD: {
		std::lock_guard<std::mutex> g(fs->mu);
		return fs->cloexec[fd] ? FD_CLOEXEC : 0;
	}
	case F_SETFD:
		set_cloexec(fd, arg & FD_CLOEXEC);
		return 0;
	case F_GETFL:
		return f->f_flags;
	case F_SETFL: {
		const unsigned int settable = O_APPEND | O_NONBLOCK | O_NDELAY | FASYNC | O_DIRECT | O_NOATIME;
		if (((arg ^ f->f_flags) & FASYNC)) {
			int err = set_fasync(fd, f, (arg & FASYNC) != 0);
			if (err)
				return err;
		}
		// Bits outside the settable set keep their value, whatever the caller passed. FASYNC is
		// left out as well, because set_fasync above has already brought it up to date through the
		// driver.
		f->f_flags = (unsigned int)((arg & settable & ~FASYNC) | (f->f_flags & ~(settable & ~FASYNC)));
		return 0;
	}
	case F_GETOWN:
		return f->f_owner.pid;
	case F_SETOWN:
		f->f_owner.pid = (pid_t)arg;
		f->f_owner.uid = caller_fsuid();
		f->f_owner.euid = __kuid_val(current_euid());
		return 0;
	case F_GETSIG:
		return f->f_owner.signum;
	case F_SETSIG:
		if (arg >= 65)
			return -EINVAL;
		f->f_owner.signum = (int)arg;
		return 0;
	default:
		return -EINVAL;
	}
}

long do_dup(int fd)
{
	return do_fcntl(fd, F_DUPFD, 0);
}

/* ---- poll ---- */

struct PollWaits {
	poll_table pt;
	struct sim_pollq q;
	struct Entry {
		wait_queue_t wait;
		wait_queue_head_t *head;
	};
	// Entries are allocated singly because wait queues keep the address of their wait member;
	// stored by value, they would move as the vector grows.
	std::vector<Entry *> entries;
};

void poll_queue(struct file *, wait_queue_head_t *head, poll_table *pt)
{
	// Called back from a driver's poll_wait, once per queue. The table passed along is the first
	// part of a PollWaits, which is how the waiter is found.
	PollWaits *pw = container_of(pt, PollWaits, pt);
	auto *e = new PollWaits::Entry;
	e->head = head;
	sim_poll_queue(&pw->q, head, &e->wait);
	pw->entries.push_back(e);
}

unsigned int poll_one(int fd, short events, poll_table *pt)
{
	// A negative descriptor is skipped and reports nothing, while one that is not open reports
	// POLLNVAL and so counts as ready. Errors and hang-ups are reported even when not asked for,
	// and a file without a poll callback counts as ready with the default mask.
	if (fd < 0)
		return 0;
	FileRef r(fd);
	if (!r.f)
		return POLLNVAL;
	unsigned int mask = DEFAULT_POLLMASK;
	if (r.f->f_op && r.f->f_op->poll) {
		if (pt)
			pt->_key = (unsigned short)events | POLLERR | POLLHUP;
		mask = r.f->f_op->poll(r.f, pt);
	}
	return mask & ((unsigned short)events | POLLERR | POLLHUP);
}

struct user_pollfd {
	// Copied to and from user memory byte for byte, so the order and sizes are fixed: 8 bytes,
	// with revents at offset 6.
	int fd;
	short events;
	short revents;
};

long do_poll(void __user *ufds, unsigned int nfds, long timeout_ms)
{
	if (nfds > (unsigned int)NR_OPEN)
		return -EINVAL;
	std::vector<user_pollfd> fds(nfds);
	if (nfds && copy_from_user(fds.data(), ufds, nfds * sizeof(user_pollfd)))
		return -EFAULT;

	// A negative timeout waits without limit, and 0 makes a single pass without sleeping.
	long timeout = timeout_ms < 0 ? MAX_SCHEDULE_TIMEOUT
		     : (long)msecs_to_jiffies((unsigned int)timeout_ms);
	bool timed_out = timeout_ms == 0;
	PollWaits pw;
	init_poll_funcptr(&pw.pt, poll_queue);
	sim_poll_init(&pw.q);
	poll_table *pt = &pw.pt;
	long count = 0;
	for (;;) {
		count = 0;
		// All descriptors are asked even after one is ready, so the count covers the whole set.
		for (auto &p : fds) {
			unsigned int mask = poll_one(p.fd, p.events, pt);
			p.revents = (short)mask;
			if (mask) {
				count++;
				pt = nullptr; /* no more waiting once something is ready */
			}
		}
		// The queues were joined in the first pass and stay joined, so later passes just ask for
		// the state. Joining before asking means a wake-up between the check and the sleep is not
		// lost.
		pt = nullptr;
		if (count || timed_out)
			break;
		long left = sim_poll_wait(&pw.q, timeout);
		if (left < 0) {
			count = -EINTR;
			break;
		}
		// After the time has run out the loop makes one last pass, so something that became ready
		// at the end is still reported.
		if (left == 0)
			timed_out = true;
		else if (timeout != MAX_SCHEDULE_TIMEOUT)
			timeout = left;
	}
	// Every way out of the loop comes through here. An entry must leave its queue before it is
	// freed, or a later wake-up would touch freed memory.
	for (auto *e : pw.entries) {
		sim_poll_dequeue(e->head, &e->wait);
		delete e;
	}
	if (count < 0)
		return count;
	for (unsigned int i = 0; i < nfds; i++) {
		short __user *rp = (short __user *)((char __user *)ufds + i * sizeof(user_pollfd) +
						     offsetof(user_pollfd, revents));
		if (put_user(fds[i].revents, rp))
			return -EFAULT;
	}
	return count;
}

/* ---- mmap ---- */

long do_mmap(uint32_t addr, size_t len, int prot, int flags, int fd, unsigned long pgoff)
{
	if (!len)
		return -EINVAL;
	if (flags & MAP_ANONYMOUS)
		return -EINVAL; /* anonymous memory: sim::user_map */
	FileRef r(fd);
	if (!r.f)
		return -EBADF;
	struct file *f = r.f;
	if (!f->f_op || !f->f_op->mmap)
		return -ENODEV;
	int type = flags & MAP_TYPE;
	if (type != MAP_SHARED && type != MAP_PRIVATE)
		return -EINVAL;
	// Reading is required for any mapping, and writing only for a shared writable one, since a
	// private mapping does not write back to the file.
	if (!(f->f_mode & FMODE_READ))
		return -EACCES;
	if (type == MAP_SHARED && (prot & PROT_WRITE) && !(f->f_mode & FMODE_WRITE))
		return -EACCES;
	unsigned long vm_flags = sim::mmap_vm_flags(prot, flags);
	// Without VM_MAYWRITE, a shared mapping of a file opened only for reading cannot be made
	// writable afterwards.
	if (type == MAP_SHARED && !(f->f_mode & FMODE_WRITE))
		vm_flags &= ~(VM_MAYWRITE | VM_SHARED);
	// Without MAP_FIXED the caller's address is dropped and a place is chosen for it.
	uint32_t at = (flags & MAP_FIXED) ? addr : 0;
	return sim::user_mmap(nullptr, at, len, vm_flags, pgoff, f,
			      [f](vm_area_struct *vma) { return f->f_op->mmap(f, vma); });
}

/* ---- entries of the board's system-call table ---- */

long path_from_user(unsigned long upath, std::string *out)
{
	std::vector<char> buf(4096);
	long n = strncpy_from_user(buf.data(), (const char __user *)upath, (long)buf.size());
	if (n < 0)
		return n;
	// A full buffer means no terminator was found, so the longest accepted path has 4095
	// characters.
	if (n >= (long)buf.size())
		return -ENAMETOOLONG;
	out->assign(buf.data(), n);
	return 0;
}

long sc_read(unsigned long fd, unsigned long buf, unsigned long count, unsigned long,
	     unsigned long, unsigned long)
{
	return do_read((int)fd, (void __user *)buf, count);
}
long sc_write(unsigned long fd, unsigned long buf, unsigned long count, unsigned long,
	      unsigned long, unsigned long)
{
	return do_write((int)fd, (const void __user *)buf, count);
}
long sc_open(unsigned long upath, unsigned long flags, unsigned long mode, unsigned long,
	     unsigned long, unsigned long)
{
	std::string path;
	long err = path_from_user(upath, &path);
	if (err)
		return err;
	return do_open(path, (int)flags, (umode_t)mode);
}
long sc_close(unsigned long fd, unsigned long, unsigned long, unsigned long, unsigned long,
	      unsigned long)
{
	return do_close((int)fd);
}
long sc_lseek(unsigned long fd, unsigned long off, unsigned long whence, unsigned long,
	      unsigned long, unsigned long)
{
	// The offset is a signed 32-bit value in a wider register, so it passes through int:
	// 0xffffffff becomes -1. A result above 0x7fffffff does not fit the 32-bit answer and becomes
	// -EOVERFLOW.
	long long r = do_lseek((int)fd, (long)(int)off, (int)whence);
	if (r >= 0 && r > 0x7fffffffLL)
		return -EOVERFLOW;
	return (long)r;
}
long sc_dup(unsigned long fd, unsigned long, unsigned long, unsigned long, unsigned long,
	    unsigned long)
{
	return do_dup((int)fd);
}
long sc_ioctl(unsigned long fd, unsigned long cmd, unsigned long arg, unsigned long,
	      unsigned long, unsigned long)
{
	return do_ioctl((int)fd, (unsigned int)cmd, arg);
}
long sc_fcntl(unsigned long fd, unsigned long cmd, unsigned long arg, unsigned long,
	      unsigned long, unsigned long)
{
	return do_fcntl((int)fd, (int)cmd, arg);
}
long sc_mmap(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
	     unsigned long fd, unsigned long off)
{
	// This call takes a byte offset, which must be a multiple of the page size; with 4 KiB pages,
	// 8192 becomes page 2. mmap2 is given the page number directly.
	if (off & (PAGE_SIZE - 1))
		return -EINVAL;
	return do_mmap((uint32_t)addr, len, (int)prot, (int)flags, (int)fd, off >> PAGE_SHIFT);
}
long sc_mmap2(unsigned long addr, unsigned long len, unsigned long prot, unsigned long flags,
	      unsigned long fd, unsigned long pgoff)
{
	return do_mmap((uint32_t)addr, len, (int)prot, (int)flags, (int)fd, pgoff);
}
long sc_poll(unsigned long ufds, unsigned long nfds, unsigned long timeout, unsigned long,
	     unsigned long, unsigned long)
{
	return do_poll((void __user *)ufds, (unsigned int)nfds, (long)(int)timeout);
}
/* 32-bit ABI: the 64-bit position comes as a register pair, high word first. */
long sc_pread64(unsigned long fd, unsigned long buf, unsigned long count, unsigned long,
		unsigned long hi, unsigned long lo)
{
	// Both halves are cut to 32 bits before they are joined, so leftover high bits in a register
	// do no harm: high 1 and low 0 give 4294967296.
	return do_pread((int)fd, (void __user *)buf, count, (loff_t)(((u64)(u32)hi << 32) | (u32)lo));
}
long sc_pwrite64(unsigned long fd, unsigned long buf, unsigned long count, unsigned long,
		 unsigned long hi, unsigned long lo)
{
	return do_pwrite((int)fd, (const void __user *)buf, count,
			 (loff_t)(((u64)(u32)hi << 32) | (u32)lo));
}

struct syscall_registrar {
	// A static object whose constructor fills in the system-call table while the program loads,
	// before main runs.
	syscall_registrar()
	{
		sim_register_syscall(3, sc_read, "read");
		sim_register_syscall(4, sc_write, "write");
		sim_register_syscall(5, sc_open, "open");
		sim_register_syscall(6, sc_close, "close");
		sim_register_syscall(19, sc_lseek, "lseek");
		sim_register_syscall(41, sc_dup, "dup");
		sim_register_syscall(54, sc_ioctl, "ioctl");
		sim_register_syscall(55, sc_fcntl, "fcntl");
		sim_register_syscall(90, sc_mmap, "mmap");
		sim_register_syscall(167, sc_poll, "poll");
		sim_register_syscall(179, sc_pread64, "pread64");
		sim_register_syscall(180, sc_pwrite64, "pwrite64");
		sim_register_syscall(192, sc_mmap2, "mmap2");
	}
} registrar;

} // namespace

/* ==== the test side ==== */

namespace {

/* A scratch buffer a system call can fill: user memory of the current
 * process, or kernel memory with the address limit lifted when the task
 * has no address space. */
class ScratchBuf {
public:
	explicit ScratchBuf(size_t len) : len_(len ? len : 1)
	{
		// When there is no address space, or the mapping fails, kernel memory is used and the
		// address limit lifted, so that the same system-call code accepts the buffer.
		if (sim::current_mm())
			uaddr_ = sim::user_map(len_);
		if (!uaddr_) {
			kbuf_.resize(len_);
			old_ = get_fs();
			set_fs(KERNEL_DS);
			kernel_ = true;
		}
	}
	~ScratchBuf()
	{
		if (kernel_)
			set_fs(old_);
		else
			sim::user_unmap(uaddr_, len_);
	}
	ScratchBuf(const ScratchBuf &) = delete;
	ScratchBuf &operator=(const ScratchBuf &) = delete;
	unsigned long addr() const { return kernel_ ? (unsigned long)kbuf_.data() : uaddr_; }
	bool put(const void *data, size_t n)
	{
		if (kernel_) {
			memcpy(kbuf_.data(), data, n);
			return true;
		}
		return sim::user_write(uaddr_, data, n);
	}
	bool get(void *data, size_t n)
	{
		if (kernel_) {
			memcpy(data, kbuf_.data(), n);
			return true;
		}
		return sim::user_read(uaddr_, data, n);
	}

private:
	size_t len_;
	uint32_t uaddr_ = 0;
	std::vector<char> kbuf_;
	bool kernel_ = false;
	mm_segment_t old_{};
};

char type_char(Kind k)
{
	switch (k) {
	case Kind::Dir: return 'd';
	case Kind::Chr: return 'c';
	case Kind::Lnk: return 'l';
	default: return 'f';
	}
}

} // namespace

namespace sim {

int sys_open(const std::string &path, int flags, unsigned int mode)
{
	return (int)do_open(path, flags, (umode_t)mode);
}
int sys_close(int fd) { return (int)do_close(fd); }
long sys_read(int fd, uint32_t ubuf, size_t count)
{
	return do_read(fd, (void __user *)(unsigned long)ubuf, count);
}
long sys_write(int fd, uint32_t ubuf, size_t count)
{
	return do_write(fd, (const void __user *)(unsigned long)ubuf, count);
}
long sys_pread(int fd, uint32_t ubuf, size_t count, long long pos)
{
	return do_pread(fd, (void __user *)(unsigned long)ubuf, count, pos);
}
long sys_pwrite(int fd, uint32_t ubuf, size_t count, long long pos)
{
	return do_pwrite(fd, (const void __user *)(unsigned long)ubuf, count, pos);
}
long long sys_lseek(int fd, long long offset, int whence) { return do_lseek(fd, offset, whence); }
long sys_ioctl(int fd, unsigned int cmd, unsigned long arg) { return do_ioctl(fd, cmd, arg); }
int sys_poll(uint32_t ufds, unsigned int nfds, int timeout_ms)
{
	return (int)do_poll((void __user *)(unsigned long)ufds, nfds, timeout_ms);
}
long sys_mmap(uint32_t addr, size_t len, int prot, int flags, int fd, long long offset)
{
	if (offset < 0 || (offset & (PAGE_SIZE - 1)))
		return -EINVAL;
	return do_mmap(addr, len, prot, flags, fd, (unsigned long)(offset >> PAGE_SHIFT));
}
int sys_fcntl(int fd, int cmd, unsigned long arg) { return (int)do_fcntl(fd, cmd, arg); }
int sys_dup(int fd) { return (int)do_dup(fd); }

int poll_fd(int fd, short events, int timeout_ms)
{
	user_pollfd p{fd, events, 0};
	ScratchBuf b(sizeof(p));
	if (!b.put(&p, sizeof(p)))
		return -EFAULT;
	long ret = do_poll((void __user *)b.addr(), 1, timeout_ms);
	if (ret < 0)
		return (int)ret;
	if (!b.get(&p, sizeof(p)))
		return -EFAULT;
	// Gives the ready events as a positive mask, 0 after a timeout and a negative error otherwise.
	// Going through unsigned short keeps a set top bit from looking like an error.
	return ret ? (unsigned short)p.revents : 0;
}

long read_some(int fd, std::string *out, size_t count)
{
	ScratchBuf b(count);
	long n = do_read(fd, (void __user *)b.addr(), count);
	if (n > 0) {
		std::string s(n, '\0');
		if (!b.get(s.data(), n))
			return -EFAULT;
		*out = s;
	} else if (out) {
		// At the end of the file and on an error the string is emptied; the result, 0 or negative,
		// tells the two apart.
		out->clear();
	}
	return n;
}

long write_some(int fd, const std::string &data)
{
	ScratchBuf b(data.size());
	if (!b.put(data.data(), data.size()))
		return -EFAULT;
	return do_write(fd, (const void __user *)b.addr(), data.size());
}

int read_fd(int fd, std::string *out, size_t chunk)
{
	std::string all;
	ScratchBuf b(chunk);
	for (;;) {
		long n = do_read(fd, (void __user *)b.addr(), chunk);
		if (n < 0)
			return (int)n;
		if (n == 0)
			break;
		std::string s(n, '\0');
		if (!b.get(s.data(), n))
			return -EFAULT;
		all += s;
	}
	*out = all;
	return 0;
}

int read_file(const std::string &path, std::string *out)
{
	int fd = sys_open(path, O_RDONLY);
	if (fd < 0)
		return fd;
	int ret = read_fd(fd, out);
	sys_close(fd);
	return ret;
}

std::string cat(const std::string &path)
{
	std::string s;
	if (read_file(path, &s))
		return "";
	// An empty result can mean an empty file as well as a failure; read_file tells them apart.
	return s;
}

long write_file(const std::string &path, const std::string &data)
{
	int fd = sys_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	// All data goes out in one write, so an attribute's store callback gets it in one piece. A
	// short count is returned as it is, and the rest is not sent.
	long ret = write_some(fd, data);
	sys_close(fd);
	return ret;
}

int stat(const std::string &path, Stat *st, bool follow)
{
	int err;
	NodeRef n = lookup(path, follow, &err);
	if (!n)
		return err;
	std::lock_guard<std::recursive_mutex> g(tree_lock());
	st->type = type_char(n->kind);
	st->mode = n->mode & 07777;
	st->uid = n->uid;
	st->gid = n->gid;
	st->major = n->kind == Kind::Chr ? MAJOR(n->inode.i_rdev) : 0;
	st->minor = n->kind == Kind::Chr ? MINOR(n->inode.i_rdev) : 0;
	st->size = n->inode.i_size;
	return 0;
}

bool exists(const std::string &path)
{
	int err;
	return lookup(path, true, &err) != nullptr;
}

std::vector<std::string> list_dir(const std::string &path)
{
	int err;
	NodeRef n = lookup(path, true, &err);
	std::vector<std::string> names;
	if (!n || n->kind != Kind::Dir)
		return names;
	std::function<std::vector<std::string>()> extra;
	{
		std::lock_guard<std::recursive_mutex> g(tree_lock());
		for (auto &c : n->children)
			names.push_back(c.first);
		extra = n->list_extra;
	}
	if (extra)
		for (auto &x : extra())
			names.push_back(x);
	// Names from the extra source may repeat real children. Sorting puts equal ones side by side,
	// which std::unique needs.
	std::sort(names.begin(), names.end());
	names.erase(std::unique(names.begin(), names.end()), names.end());
	return names;
}

std::string readlink(const std::string &path)
{
	int err;
	NodeRef n = lookup(path, false, &err);
	if (!n || n->kind != Kind::Lnk)
		return "";
	if (!n->link_path.empty())
		return n->link_path;
	NodeRef t = n->link_node.lock();
	// A link to a node has no text of its own, so the target's present path is worked out and
	// follows renames. A removed target gives an empty string.
	return t && !t->removed ? path_of(t.get()) : "";
}

int mknod(const std::string &path, unsigned int mode, unsigned int major, unsigned int minor)
{
	int err;
	NodeRef dir = lookup(parent_path(path), true, &err);
	if (!dir)
		return err;
	std::string name = path.substr(path.find_last_of('/') + 1);
	NodeRef n = add_child(dir, name, Kind::Chr, (umode_t)mode, &err);
	if (!n)
		return err;
	n->inode.i_rdev = MKDEV(major, minor);
	n->inode.i_fop = &def_chr_fops;
	return 0;
}

int unlink(const std::string &path)
{
	int err;
	// The last link is not followed, so unlinking a link leaves its target alone.
	NodeRef n = lookup(path, false, &err);
	if (!n)
		return err;
	if (n->kind == Kind::Dir)
		return -EISDIR;
	remove(n);
	return 0;
}

struct file *fd_file(int fd)
{
	FileRef r(fd);
	return r.f; /* the table keeps its own reference */
}

int open_fds()
{
	files_struct *fs = files_of_current();
	if (!fs)
		return 0;
	std::lock_guard<std::mutex> g(fs->mu);
	// Counts installed descriptors; numbers that are merely reserved are left out.
	return (int)std::count(fs->state.begin(), fs->state.end(), 2);
}

void close_all_fds()
{
	files_struct *fs = files_of_current();
	if (!fs)
		return;
	size_t n;
	{
		std::lock_guard<std::mutex> g(fs->mu);
		// Only the length is read under the lock, as do_close takes this non-recursive mutex
		// itself. Free slots answer -EBADF, which is ignored.
		n = fs->state.size();
	}
	for (size_t i = 0; i < n; i++)
		do_close((int)i);
}

void vfs_fail(const std::string &function, int err, int skip, int times)
{
	std::lock_guard<std::mutex> g(fail_mu);
	fail_rules.push_back({function, err, skip, times});
}

void vfs_fail_clear()
{
	std::lock_guard<std::mutex> g(fail_mu);
	fail_rules.clear();
}

int vfs_fail_pending()
{
	std::lock_guard<std::mutex> g(fail_mu);
	int n = 0;
	// The failures still to come over all rules, so a test can see whether each one it ordered has
	// happened.
	for (auto &r : fail_rules)
		n += r.times;
	return n;
}

} // namespace sim

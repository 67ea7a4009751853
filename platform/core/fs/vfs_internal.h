// The file room's shared internals: the node tree behind /, /dev, /proc,
// /sys and /proc/sys, open-file records, and the hooks between the
// virtual file system and its back ends (character devices, procfs,
// sysfs, sysctl).
#pragma once
#include <linux/fs.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vfs {

enum class Kind { Dir, Reg, Chr, Lnk };
/* which back end a node's record belongs to */
enum class Tag { None, Proc, ProcPid, Sysfs, Sysctl };

struct Node;
using NodeRef = std::shared_ptr<Node>;

/* One name in the tree: a directory, a regular file of a back end, a
 * character-device node or a symbolic link. The inode and dentry the
 * kernel code sees are embedded. A node removed from the tree stays
 * alive while open files hold it; its back end then refuses work. */
struct Node {
	std::string name;
	Kind kind = Kind::Dir;
	umode_t mode = 0;           /* type and permission bits */
	uid_t uid = 0;
	gid_t gid = 0;
	Node *parent = nullptr;     /* null once detached (tree lock) */
	std::map<std::string, NodeRef> children;
	std::weak_ptr<Node> link_node; /* symbolic link to a node ... */
	std::string link_path;         /* ... or to a path */
	struct inode inode {};
	struct dentry dentry {};
	bool removed = false;
	int active = 0;             /* back-end calls in progress (active lock) */
	/* back end: its record lives as long as the node */
	Tag tag = Tag::None;
	std::shared_ptr<void> backend;
	/* permission check of the back end (mask of MAY_*), or none for the
	 * owner/group/other bits with the administrator's override */
	int (*permission)(Node *node, int mask) = nullptr;
	/* a directory whose entries come from elsewhere (/proc/<pid>) */
	std::function<NodeRef(const std::string &)> lookup_extra;
	std::function<std::vector<std::string>()> list_extra;
	/* a directory that makes regular files on open with O_CREAT */
	std::function<NodeRef(const NodeRef &dir, const std::string &name, umode_t mode, int *err)> create;

	Node();
	Node(const Node &) = delete;
	Node &operator=(const Node &) = delete;
};

/* The tree lock: guards names, parents and children of every node. */
std::recursive_mutex &tree_lock();

NodeRef root();
/* Node of an absolute path ("/sys/class"), following symbolic links (the
 * last one too when follow_last); nullptr and *err set otherwise. */
NodeRef lookup(const std::string &path, bool follow_last, int *err);
/* Creates missing directories of path (mode for the new ones). */
NodeRef mkdir_p(const std::string &path, umode_t mode);
/* A new child of dir; nullptr with *err -EEXIST (name taken), -ENOENT
 * (dir gone) or -EINVAL (bad name). */
NodeRef add_child(const NodeRef &dir, const std::string &name, Kind kind, umode_t mode, int *err);
NodeRef add_symlink(const NodeRef &dir, const std::string &name, const NodeRef &target, int *err);
NodeRef add_symlink_path(const NodeRef &dir, const std::string &name, const std::string &target,
			 int *err);
NodeRef child(const NodeRef &dir, const std::string &name);
/* Detaches node and everything below it, marks them removed and waits
 * until no back-end call runs on them. */
void remove(const NodeRef &node);
void remove_child(const NodeRef &dir, const std::string &name);
std::string path_of(const Node *node);
NodeRef ref_of(Node *node);
Node *node_of(const struct inode *inode);

/* Back-end calls hold the node active; removal waits for them. */
bool get_active(Node *node);
void put_active(Node *node);
struct Active {
	explicit Active(Node *n) : node(get_active(n) ? n : nullptr) {}
	~Active() { if (node) put_active(node); }
	explicit operator bool() const { return node != nullptr; }
	Active(const Active &) = delete;
	Active &operator=(const Active &) = delete;
	Node *node;
};

/* ---- open files ---- */
struct FileBox {
	struct file f {};
	NodeRef node;
	struct cdev *cdev = nullptr;  /* reference taken by chrdev_open */
	FileBox() = default;
	FileBox(const FileBox &) = delete;
	FileBox &operator=(const FileBox &) = delete;
};
FileBox *box_of(struct file *f);
/* Opens node as open(2) would once the path is resolved. */
long open_node(const NodeRef &node, int flags, struct file **out);

/* ---- credentials of the caller ---- */
uid_t caller_fsuid();
gid_t caller_fsgid();
bool caller_in_group(gid_t gid);
bool caller_capable(int cap);
/* owner/group/other bits of mode for mask, with the override */
int generic_permission(umode_t mode, uid_t uid, gid_t gid, int mask);

/* ---- fault injection ---- */
/* True (with *err set) when a test asked this call to fail now. */
bool should_fail(const char *fn, int *err);

/* ---- back ends ---- */
/* Sets up /sys and the device model's roots on first use (any thread; a
 * nested call during the set-up returns at once). */
void core_init();
bool core_init_running();
void procfs_init();
void sysctl_init();
void sysfs_roots_init();
/* guards kset member lists */
std::recursive_mutex &kobj_lock();
/* sysfs: a file the model makes itself (standard files of devices),
 * not subject to failure injection */
int sysfs_create_own_file(struct kobject *kobj, const struct attribute *attr);
int sysfs_create_own_link(struct kobject *kobj, struct kobject *target, const char *name);
/* sysfs: /sys node of a kobject's directory, or nullptr */
NodeRef sysfs_dir_of(const struct kobject *kobj);
/* character-device nodes of the device model (/dev) */
int devtmpfs_create_node(const std::string &name, umode_t mode, uid_t uid, gid_t gid, dev_t devt);
void devtmpfs_delete_node(const std::string &name, dev_t devt);

} // namespace vfs

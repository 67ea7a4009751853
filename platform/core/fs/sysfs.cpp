// kobjects, ksets and sysfs: directories of kobjects under /sys, their
// attribute files (show/store through one page), binary attributes,
// attribute groups, symbolic links, attribute polling and uevents.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/kobject.h>
#include <linux/sysfs.h>
#include <linux/slab.h>
#include <linux/poll.h>
#include <linux/wait.h>
#include <linux/uaccess.h>
#include <linux/list.h>
#include <sim/vfs.h>

#include "vfs_internal.h"

#include <cstdarg>
#include <map>
#include <mutex>
#include <string>
#include <vector>

using namespace vfs;

namespace {

// Size of the text buffer behind a regular attribute file. One byte of it is kept for a
// terminating zero, so text moves at most 4095 bytes: a show that returns 5000 is cut to 4095, and
// a write of 5000 hands 4095 to store. Binary attributes have no terminator and may move the full
// 4096 per call.
constexpr size_t SYSFS_PAGE = 4096;

std::recursive_mutex &kobj_mu()
{
	// Built on first use, so static constructors elsewhere may already call in here. It guards the
	// member lists of ksets and is recursive because kobj_lock() hands the same mutex out: a
	// thread holding it may still join, leave or search a kset.
	static std::recursive_mutex m;
	return m;
}

std::map<const struct kobject *, NodeRef> &dirs()
{
	// Maps a kobject to its directory node and holds a strong reference to that node. Access goes
	// under tree_lock(). The key is a bare address, so an entry has to be gone before the
	// kobject's memory is freed, or a new object at the same address would inherit the directory;
	// kobject_cleanup sees to that by calling kobject_del before release.
	static auto *m = new std::map<const struct kobject *, NodeRef>;
	return *m;
}

std::mutex &uevent_mu()
{
	static std::mutex m;
	return m;
}
std::vector<sim::Uevent> &uevent_log()
{
	static auto *v = new std::vector<sim::Uevent>;
	return *v;
}

/* What a sysfs file node stands for. */
struct AttrRec {
	// A plain pointer: add_file takes no reference on the kobject. The file operations touch it
	// only while they hold an Active on the node, and removing the node waits for those holders,
	// so the directory must be removed before the kobject is freed.
	struct kobject *kobj;
	const struct attribute *attr;
	// Null for a regular attribute. For a binary one, attr points at the attribute embedded in
	// this structure.
	const struct bin_attribute *bin;
	wait_queue_head_t poll_wq;
	// Change counter for poll. sysfs_notify raises it, and an open file is behind when its own
	// copy in SysfsBuffer differs.
	std::atomic<int> event{1};
};

/* Per open regular attribute file. */
struct SysfsBuffer {
	// Allocated by the first read or write and freed with the buffer. Reads and writes through one
	// open file share this page, which is why a write has to force the next read to fill it again.
	char *page = nullptr;
	size_t count = 0;
	bool needs_read_fill = true;
	// The value of AttrRec::event that this open file last saw, taken at open and again at each
	// fill.
	int event = 0;
	std::mutex mu;
	~SysfsBuffer() { delete[] page; }
};

char *vformat(const char *fmt, va_list args)
{
	va_list copy;
	// The arguments are walked twice, once to measure and once to print, and a va_list cannot be
	// reused after the first walk, so the measuring pass gets a copy. For "mm" the measured length
	// is 2 and 3 bytes are allocated. The result comes from kmalloc, so the owner frees it with
	// kfree.
	va_copy(copy, args);
	int n = vsnprintf(nullptr, 0, fmt, copy);
	va_end(copy);
	if (n < 0)
		return nullptr;
	char *s = (char *)kmalloc(n + 1, GFP_KERNEL);
	if (s)
		vsnprintf(s, n + 1, fmt, args);
	return s;
}

NodeRef sys_root()
{
	static NodeRef r = mkdir_p("/sys", 0755);
	return r;
}

bool injected(const char *fn, int *err) { return should_fail(fn, err); }

/* ---- regular attribute files ---- */

int sysfs_open(struct inode *inode, struct file *file)
{
	Node *n = node_of(inode);
	// Pins the node for the length of this call: it fails once the node has been removed, and
	// while it is held remove() waits. The record and the kobject behind it may be used only after
	// this check, here and in the other file operations.
	Active a(n);
	if (!a)
		return -ENODEV;
	AttrRec *rec = static_cast<AttrRec *>(n->backend.get());
	struct kobject *kobj = rec->kobj;
	// The operations belong to the kobject's type, not to the attribute. Since a file without them
	// cannot be opened, sysfs_read and sysfs_write use ktype->sysfs_ops without testing it again.
	const struct sysfs_ops *ops = kobj->ktype ? kobj->ktype->sysfs_ops : nullptr;
	if (!ops) {
		WARN(1, "missing sysfs attribute operations for kobject: %s\n", kobject_name(kobj));
		return -EACCES;
	}
	// Each direction asked for needs both a permission bit for somebody in the inode mode and the
	// matching callback. This is a test of what the attribute offers; whether the caller may have
	// it was decided before open was called.
	if ((file->f_mode & FMODE_WRITE) && (!(inode->i_mode & S_IWUGO) || !ops->store))
		return -EACCES;
	if ((file->f_mode & FMODE_READ) && (!(inode->i_mode & S_IRUGO) || !ops->show))
		return -EACCES;
	auto *buf = new SysfsBuffer;
	// Starting from the current count means a poll before the first read reports only
	// notifications that arrive after this open.
	buf->event = rec->event.load();
	file->private_data = buf;
	return 0;
}

int sysfs_release(struct inode *, struct file *file)
{
	delete static_cast<SysfsBuffer *>(file->private_data);
	file->private_data = nullptr;
	return 0;
}

ssize_t sysfs_read(struct file *file, char __user *ubuf, size_t count, loff_t *ppos)
{
	auto *buf = static_cast<SysfsBuffer *>(file->private_data);
	std::lock_guard<std::mutex> g(buf->mu);
	// The text is produced once and then served in pieces. For a 10-byte value read 4 bytes at a
	// time, the read at position 0 calls show, while those at 4 and 8 use the stored page, so the
	// reader sees one consistent value. Going back to position 0 asks show again, as does the
	// first read after a write.
	if (buf->needs_read_fill || *ppos == 0) {
		Node *n = node_of(file_inode(file));
		Active a(n);
		if (!a)
			return -ENODEV;
		AttrRec *rec = static_cast<AttrRec *>(n->backend.get());
		if (!buf->page)
			buf->page = new char[SYSFS_PAGE]();
		// Taken before show runs. If the attribute is notified while show is working, the counter
		// moves past this copy and the next poll reports the change; taken afterwards, the copy
		// would hide it.
		buf->event = rec->event.load();
		const struct sysfs_ops *ops = rec->kobj->ktype->sysfs_ops;
		ssize_t ret = ops->show(rec->kobj, const_cast<struct attribute *>(rec->attr), buf->page);
		// A failed show leaves needs_read_fill as it was, so a first fill that failed is tried
		// again by the next read.
		if (ret < 0)
			return ret;
		if ((size_t)ret >= SYSFS_PAGE) {
			printk(KERN_ERR "fill_read_buffer: %s returned bad count\n", rec->attr->name);
			ret = SYSFS_PAGE - 1;
		}
		buf->count = ret;
		buf->needs_read_fill = false;
	}
	return simple_read_from_buffer(ubuf, count, ppos, buf->page, buf->count);
}

ssize_t sysfs_write(struct file *file, const char __user *ubuf, size_t count, loff_t *ppos)
{
	auto *buf = static_cast<SysfsBuffer *>(file->private_data);
	std::lock_guard<std::mutex> g(buf->mu);
	if (!buf->page)
		buf->page = new char[SYSFS_PAGE]();
	// Leaves room for the terminator written below. Since store's return value goes back to the
	// caller, a longer write shows up as a short count.
	if (count >= SYSFS_PAGE)
		count = SYSFS_PAGE - 1;
	// Set before the copy, because even a copy that fails half way may already have overwritten
	// the text a reader would otherwise be served.
	buf->needs_read_fill = true;
	if (copy_from_user(buf->page, ubuf, count))
		return -EFAULT;
	buf->page[count] = 0;
	// An empty write succeeds without calling store.
	if (!count)
		return 0;
	Node *n = node_of(file_inode(file));
	// Held around store only, after the user copy is done. A store that removes its own file does
	// not deadlock, since remove() leaves out references held by the calling thread.
	Active a(n);
	if (!a)
		return -ENODEV;
	AttrRec *rec = static_cast<AttrRec *>(n->backend.get());
	const struct sysfs_ops *ops = rec->kobj->ktype->sysfs_ops;
	ssize_t ret = ops->store(rec->kobj, const_cast<struct attribute *>(rec->attr), buf->page, count);
	if (ret > 0)
		*ppos += ret;
	return ret;
}

/* Readable and writable always; POLLERR | POLLPRI once the attribute was
 * notified after this file last read it (or when it is gone). */
unsigned int sysfs_poll(struct file *file, poll_table *wait)
{
	auto *buf = static_cast<SysfsBuffer *>(file->private_data);
	Node *n = node_of(file_inode(file));
	Active a(n);
	if (!a)
		return DEFAULT_POLLMASK | POLLERR | POLLPRI;
	AttrRec *rec = static_cast<AttrRec *>(n->backend.get());
	// Registering on the queue comes before the comparison. sysfs_notify raises the counter first
	// and wakes afterwards, so a notification between these two steps either shows in the
	// comparison or wakes the waiter.
	poll_wait(file, &rec->poll_wq, wait);
	if (buf->event != rec->event.load())
		return DEFAULT_POLLMASK | POLLERR | POLLPRI;
	return DEFAULT_POLLMASK;
}

const struct file_operations sysfs_file_fops = {
	.owner = nullptr,
	.llseek = generic_file_llseek,
	.read = sysfs_read,
	.write = sysfs_write,
	.poll = sysfs_poll,
	.open = sysfs_open,
	.release = sysfs_release,
};

/* ---- binary attribute files ---- */

int bin_open(struct inode *inode, struct file *file)
{
	Node *n = node_of(inode);
	Active a(n);
	if (!a)
		return -ENODEV;
	AttrRec *rec = static_cast<AttrRec *>(n->backend.get());
	const struct bin_attribute *attr = rec->bin;
	// A mmap callback is enough for either direction, so a file that can only be mapped can still
	// be opened. A read or write on such a file then fails with -EIO in bin_read or bin_write.
	if ((file->f_mode & FMODE_WRITE) && !(attr->write || attr->mmap))
		return -EACCES;
	if ((file->f_mode & FMODE_READ) && !(attr->read || attr->mmap))
		return -EACCES;
	return 0;
}

/* How many of bytes a read or write of a binary attribute at offs moves:
 * a page at the most, and nothing past the size where the file has one
 * (-1 from beyond its end). */
static ssize_t bin_count(struct file *file, loff_t offs, size_t bytes)
{
	loff_t size = file_inode(file)->i_size;
	size_t count = bytes < SYSFS_PAGE ? bytes : SYSFS_PAGE;
	// A size of 0 means the attribute has no known end, so just the page limit applies. With a
	// size of 100, an offset of 90 and 50 bytes asked for, the count is 10; at offset 100 it is 0,
	// and at 101 the result is -1.
	if (size) {
		if (offs > size)
			return -1;
		if (offs + (loff_t)count > size)
			count = (size_t)(size - offs);
	}
	return count;
}

ssize_t bin_read(struct file *file, char __user *ubuf, size_t bytes, loff_t *off)
{
	loff_t offs = *off;
	ssize_t count = bin_count(file, offs, bytes);
	if (count < 0)
		return 0;
	// At least one byte, so that the callback gets a real pointer even for a count of 0, which
	// happens when the offset is exactly the end.
	std::vector<char> tmp(count ? count : 1);
	ssize_t got;
	{
		// The inner block ends the active reference before the data is copied to the user, so
		// removal of the file waits for the callback but not for the copy.
		Node *n = node_of(file_inode(file));
		Active a(n);
		if (!a)
			return -ENODEV;
		AttrRec *rec = static_cast<AttrRec *>(n->backend.get());
		if (!rec->bin->read)
			return -EIO;
		struct bin_attribute *attr = const_cast<struct bin_attribute *>(rec->bin);
		got = attr->read(file, rec->kobj, attr, tmp.data(), offs, count);
	}
	if (got <= 0)
		return got;
	// A callback that claims more than it was asked for is held to the size of tmp; otherwise the
	// copy would run past its end.
	if (got > count)
		got = count;
	if (copy_to_user(ubuf, tmp.data(), got))
		return -EFAULT;
	*off = offs + got;
	return got;
}

ssize_t bin_write(struct file *file, const char __user *ubuf, size_t bytes, loff_t *off)
{
	loff_t offs = *off;
	ssize_t count = bin_count(file, offs, bytes);
	if (!bytes || count < 0)
		return 0;
	std::vector<char> tmp(count ? count : 1);
	if (copy_from_user(tmp.data(), ubuf, count))
		return -EFAULT;
	Node *n = node_of(file_inode(file));
	Active a(n);
	if (!a)
		return -ENODEV;
	AttrRec *rec = static_cast<AttrRec *>(n->backend.get());
	if (!rec->bin->write)
		return -EIO;
	struct bin_attribute *attr = const_cast<struct bin_attribute *>(rec->bin);
	ssize_t ret = attr->write(file, rec->kobj, attr, tmp.data(), offs, count);
	if (ret > 0)
		*off = offs + ret;
	return ret;
}

int bin_mmap(struct file *file, struct vm_area_struct *vma)
{
	Node *n = node_of(file_inode(file));
	Active a(n);
	if (!a)
		return -ENODEV;
	AttrRec *rec = static_cast<AttrRec *>(n->backend.get());
	if (!rec->bin->mmap)
		return -EINVAL;
	struct bin_attribute *attr = const_cast<struct bin_attribute *>(rec->bin);
	return attr->mmap(file, rec->kobj, attr, vma);
}

const struct file_operations sysfs_bin_fops = {
	.owner = nullptr,
	.llseek = generic_file_llseek,
	.read = bin_read,
	.write = bin_write,
	.mmap = bin_mmap,
	.open = bin_open,
};

/* ---- the tree ---- */

NodeRef dir_of(const struct kobject *kobj)
{
	// The root kobjects must have their directories before anyone looks one up. A null kobject
	// stands for /sys itself, and a kobject without a directory gives nullptr, which callers turn
	// into an error or ignore.
	core_init();
	if (!kobj)
		return sys_root();
	std::lock_guard<std::recursive_mutex> g(tree_lock());
	auto it = dirs().find(kobj);
	return it == dirs().end() ? nullptr : it->second;
}

int add_file(const NodeRef &dir, struct kobject *kobj, const struct attribute *attr,
	     const struct bin_attribute *bin, umode_t mode)
{
	if (!dir || !attr || !attr->name)
		return -EINVAL;
	int err;
	// The mode is masked to permission bits, as add_child supplies the file type. The warning for
	// a duplicate is given here, so callers just pass the error on.
	NodeRef n = add_child(dir, attr->name, Kind::Reg, mode & S_IALLUGO, &err);
	if (!n) {
		if (err == -EEXIST)
			WARN(1, "sysfs: cannot create duplicate filename '%s/%s'\n",
			     path_of(dir.get()).c_str(), attr->name);
		return err;
	}
	n->tag = Tag::Sysfs;
	auto rec = std::make_shared<AttrRec>();
	rec->kobj = kobj;
	rec->attr = attr;
	rec->bin = bin;
	init_waitqueue_head(&rec->poll_wq);
	n->backend = rec;
	n->inode.i_fop = bin ? &sysfs_bin_fops : &sysfs_file_fops;
	// A regular attribute reports a full page whatever its text is, because the length is known
	// only after show has run. A binary attribute reports its declared size, which bin_count later
	// uses as the end of the file.
	n->inode.i_size = bin ? (loff_t)bin->size : (loff_t)SYSFS_PAGE;
	return 0;
}

void remove_file_named(const NodeRef &dir, const char *name)
{
	if (!dir || !name)
		return;
	// Only a regular file is taken away: a directory or link that happens to have the name stays.
	// A missing name is no error, which lets group removal run over attributes that were never
	// created. When remove() returns, no other thread is still in a callback of the file.
	NodeRef n = child(dir, name);
	if (n && n->kind == Kind::Reg)
		remove(n);
}

NodeRef group_dir(struct kobject *kobj, const struct attribute_group *grp)
{
	// A group without a name lives directly in the kobject's directory. For a named one the result
	// is nullptr when the subdirectory is missing or the name belongs to something else.
	NodeRef dir = dir_of(kobj);
	if (!dir || !grp->name)
		return dir;
	NodeRef d = child(dir, grp->name);
	return d && d->kind == Kind::Dir ? d : nullptr;
}

void remove_group_files(const NodeRef &dir, const struct attribute_group *grp)
{
	if (grp->attrs)
		for (struct attribute **a = grp->attrs; *a; a++)
			remove_file_named(dir, (*a)->name);
	if (grp->bin_attrs)
		for (struct bin_attribute **b = grp->bin_attrs; *b; b++)
			remove_file_named(dir, (*b)->attr.name);
}

int create_group(struct kobject *kobj, const struct attribute_group *grp, bool update)
{
	// Both creation and update come through here. Creation requires the kobject to have a
	// directory and a named group to be new; update accepts an existing group directory and makes
	// one if it is missing.
	if (WARN_ON(!kobj || (!update && !dir_of(kobj))))
		return -EINVAL;
	int err;
	if (!update && injected("sysfs_create_group", &err))
		return err;
	NodeRef dir = dir_of(kobj);
	NodeRef gdir = dir;
	bool made_dir = false;
	if (grp->name) {
		gdir = child(dir, grp->name);
		if (!gdir) {
			gdir = add_child(dir, grp->name, Kind::Dir, 0755, &err);
			if (!gdir) {
				if (err == -EEXIST)
					WARN(1, "sysfs: cannot create duplicate filename '%s/%s'\n",
					     path_of(dir.get()).c_str(), grp->name);
				return err;
			}
			made_dir = true;
		} else if (!update) {
			WARN(1, "sysfs: cannot create duplicate filename '%s/%s'\n",
			     path_of(dir.get()).c_str(), grp->name);
			return -EEXIST;
		}
	}
	/* on a failure only the files this call made are taken away again */
	std::vector<const char *> made;
	// The variable may still hold what add_child stored, or nothing at all, and the loops and the
	// rollback below depend on it.
	err = 0;
	if (grp->attrs) {
		for (int i = 0; grp->attrs[i]; i++) {
			struct attribute *a = grp->attrs[i];
			umode_t mode = a->mode;
			// On an update the old file goes first, before visibility is asked. An attribute that
			// is_visible now hides therefore disappears, and one that stays is made anew with the
			// mode just returned.
			if (update)
				remove_file_named(gdir, a->name);
			if (grp->is_visible) {
				// The answer replaces the attribute's own mode, and 0 hides the file. The index
				// passed is the position in attrs, hidden entries included.
				mode = grp->is_visible(kobj, a, i);
				if (!mode)
					continue;
			}
			err = add_file(gdir, kobj, a, nullptr, mode);
			if (err)
				break;
			made.push_back(a->name);
		}
	}
	if (!err && grp->bin_attrs) {
		for (int i = 0; grp->bin_attrs[i]; i++) {
			struct bin_attribute *b = grp->bin_attrs[i];
			if (update)
				remove_file_named(gdir, b->attr.name);
			err = add_file(gdir, kobj, &b->attr, b, b->attr.mode);
			if (err)
				break;
			made.push_back(b->attr.name);
		}
	}
	if (err) {
		for (const char *name : made)
			remove_file_named(gdir, name);
		// Only a directory made by this call is removed; one that an update found stays in place.
		if (made_dir)
			remove(gdir);
	}
	return err;
}

void kset_join(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	// Membership holds a reference on the kset, so the kset outlives its members. kset_leave gives
	// it back and has to run once for each join, because it leaves kobj->kset set.
	kset_get(kobj->kset);
	std::lock_guard<std::recursive_mutex> g(kobj_mu());
	list_add_tail(&kobj->entry, &kobj->kset->list);
}

void kset_leave(struct kobject *kobj)
{
	if (!kobj->kset)
		return;
	{
		std::lock_guard<std::recursive_mutex> g(kobj_mu());
		list_del_init(&kobj->entry);
	}
	// Dropped after the lock is released and the member is unlinked, since this may be the last
	// reference and free the kset together with its list head.
	kset_put(kobj->kset);
}

int create_dir(struct kobject *kobj)
{
	// No parent means directly under /sys. A parent that has no directory itself gives -ENOENT, so
	// parents have to be added before their children.
	NodeRef parent = kobj->parent ? dir_of(kobj->parent) : sys_root();
	if (!parent)
		return -ENOENT;
	int err;
	NodeRef d = add_child(parent, kobject_name(kobj), Kind::Dir, 0755, &err);
	if (!d) {
		if (err == -EEXIST)
			WARN(1, "sysfs: cannot create duplicate filename '%s/%s'\n",
			     path_of(parent.get()).c_str(), kobject_name(kobj));
		return err;
	}
	{
		std::lock_guard<std::recursive_mutex> g(tree_lock());
		dirs()[kobj] = d;
		kobj->sd = d.get();
	}
	if (kobj->ktype && kobj->ktype->default_attrs) {
		for (struct attribute **a = kobj->ktype->default_attrs; *a; a++) {
			err = add_file(d, kobj, *a, nullptr, (*a)->mode);
			if (err) {
				{
					// Undo in two steps: first the kobject loses its directory in the map, so no
					// new lookup finds it, then the node is removed with the default files made so
					// far. remove() waits for running callbacks, and these may need the tree lock,
					// so it runs after the lock is dropped.
					std::lock_guard<std::recursive_mutex> g(tree_lock());
					dirs().erase(kobj);
					kobj->sd = nullptr;
				}
				remove(d);
				return err;
			}
		}
	}
	return 0;
}

void remove_dir(struct kobject *kobj)
{
	NodeRef d;
	{
		std::lock_guard<std::recursive_mutex> g(tree_lock());
		auto it = dirs().find(kobj);
		if (it == dirs().end())
			return;
		d = it->second;
		// Out of the map first, so dir_of stops finding it, then removed outside the lock because
		// removal can wait for callbacks. Files and subdirectories below go with it. A kobject
		// without a directory is left alone.
		dirs().erase(it);
		kobj->sd = nullptr;
	}
	remove(d);
}

int kobject_add_internal(struct kobject *kobj)
{
	if (!kobj)
		return -ENOENT;
	if (!kobj->name || !kobj->name[0]) {
		WARN(1, "kobject: (%p): attempted to be registered with empty name!\n", (void *)kobj);
		return -EINVAL;
	}
	int err;
	// Asked before any reference is taken or list changed, so an injected failure has nothing to
	// undo.
	if (injected("kobject_add", &err))
		return err;
	// The child holds a reference on its parent for as long as it is added; kobject_del drops it.
	// A member of a kset that names no parent goes below the kset's own kobject, and that choice
	// is stored in kobj->parent so that paths and kobject_del see it.
	struct kobject *parent = kobject_get(kobj->parent);
	if (kobj->kset) {
		if (!parent)
			parent = kobject_get(&kobj->kset->kobj);
		kset_join(kobj);
		kobj->parent = parent;
	}
	err = create_dir(kobj);
	if (err) {
		// Takes back the membership and its kset reference. The caller's own reference on kobj is
		// untouched, so a failed add still has to be ended with kobject_put.
		kset_leave(kobj);
		kobject_put(parent);
		kobj->parent = nullptr;
		if (err != -EEXIST)
			printk(KERN_ERR "kobject_add_internal failed for %s (error: %d parent: %s)\n",
			       kobject_name(kobj), err, parent ? kobject_name(parent) : "'none'");
		return err;
	}
	kobj->state_in_sysfs = 1;
	return 0;
}

void kobject_cleanup(struct kobject *kobj)
{
	struct kobj_type *t = kobj->ktype;
	// Remembered now because release normally frees the structure that holds the pointer. The
	// string itself is freed after release, which may still want to use the name.
	const char *name = kobj->name;
	// An object that announced itself but not its end gets its remove event here. This must come
	// before kobject_del, which clears the parent link that the event's path is built from.
	if (kobj->state_add_uevent_sent && !kobj->state_remove_uevent_sent)
		kobject_uevent(kobj, KOBJ_REMOVE);
	if (kobj->state_in_sysfs)
		kobject_del(kobj);
	if (t && t->release)
		t->release(kobj);
	kfree(name);
}

void dynamic_kobj_release(struct kobject *kobj)
{
	kfree(kobj);
}

struct kobj_type dynamic_kobj_ktype = { dynamic_kobj_release, &kobj_sysfs_ops, nullptr };

void kset_release(struct kobject *kobj)
{
	// Frees the whole kset around the embedded kobject, so a kset using this type must come from
	// kmalloc or kzalloc. One embedded in something else needs its own ktype set before kset_init.
	kfree(container_of(kobj, struct kset, kobj));
}

struct kobj_type kset_ktype = { kset_release, &kobj_sysfs_ops, nullptr };

ssize_t kobj_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	// Valid only for attributes embedded in a kobj_attribute, which is what kobjects using
	// kobj_sysfs_ops must register. As this function exists for all of them, an attribute without
	// a show of its own can be opened for reading and fails with -EIO when read.
	struct kobj_attribute *ka = container_of(attr, struct kobj_attribute, attr);
	return ka->show ? ka->show(kobj, ka, buf) : -EIO;
}

ssize_t kobj_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct kobj_attribute *ka = container_of(attr, struct kobj_attribute, attr);
	return ka->store ? ka->store(kobj, ka, buf, count) : -EIO;
}

std::string kobj_path(struct kobject *kobj)
{
	std::string p;
	// Built from the object upwards, each ancestor put in front: "mm" below "kernel" gives "/mm"
	// and then "/kernel/mm". The /sys prefix is not part of it.
	for (struct kobject *k = kobj; k; k = k->parent)
		p = "/" + std::string(k->name ? k->name : "") + p;
	return p;
}

} // namespace

extern "C" const struct sysfs_ops kobj_sysfs_ops = { kobj_attr_show, kobj_attr_store };

/* The root kobjects are static so that their pointers are valid from
 * the start; they are shown in sysfs at the first use of sysfs. */
static void static_kobj_release(struct kobject *) {}
// These objects are not heap memory, so the release does nothing.
static struct kobj_type static_kobj_ktype = { static_kobj_release, &kobj_sysfs_ops, nullptr };
static struct kobject kernel_kobj_obj, mm_kobj_obj, hypervisor_kobj_obj, power_kobj_obj, firmware_kobj_obj;
struct kobject *kernel_kobj = &kernel_kobj_obj;
struct kobject *mm_kobj = &mm_kobj_obj;
struct kobject *hypervisor_kobj = &hypervisor_kobj_obj;
struct kobject *power_kobj = &power_kobj_obj;
struct kobject *firmware_kobj = &firmware_kobj_obj;

namespace vfs {
std::recursive_mutex &kobj_lock() { return kobj_mu(); }
int sysfs_create_own_file(struct kobject *kobj, const struct attribute *attr)
{
	// Like sysfs_create_file but outside failure injection, so a test that makes file creation
	// fail does not hit files the platform makes for itself. A null kobject is refused here
	// instead of meaning /sys.
	NodeRef d = kobj ? dir_of(kobj) : nullptr;
	if (!d || !attr)
		return -EINVAL;
	return add_file(d, kobj, attr, nullptr, attr->mode);
}
NodeRef sysfs_dir_of(const struct kobject *kobj)
{
	return kobj ? dir_of(kobj) : sys_root();
}
} // namespace vfs

/* ==== kobjects ==== */

extern "C" int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs)
{
	if (kobj->name && !fmt)
		return 0;
	char *s = vformat(fmt, vargs);
	if (!s)
		return -ENOMEM;
	/* a name cannot hold a slash: it becomes '!' */
	for (char *p = s; *p; p++)
		if (*p == '/')
			*p = '!';
	// The new string is complete before the old one is freed, so the format arguments may point
	// into the current name, and a failed allocation leaves that name in place.
	const char *old = kobj->name;
	kobj->name = s;
	kfree(old);
	return 0;
}

extern "C" int kobject_set_name(struct kobject *kobj, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int ret = kobject_set_name_vargs(kobj, fmt, args);
	va_end(args);
	return ret;
}

extern "C" void kobject_init(struct kobject *kobj, struct kobj_type *ktype)
{
	if (!kobj) {
		WARN(1, "kobject: invalid kobject pointer!\n");
		return;
	}
	if (!ktype) {
		WARN(1, "kobject (%p): must have a ktype.\n", (void *)kobj);
		return;
	}
	if (kobj->state_initialized)
		printk(KERN_ERR "kobject (%p): tried to init an initialized object, something is seriously wrong.\n",
		       (void *)kobj);
	// The first reference belongs to the caller. Name, parent and kset are not touched, which lets
	// kset_create_and_add fill in name and parent before this runs; memory that was not zeroed
	// would leave garbage in them.
	kobj->refcount = 1;
	INIT_LIST_HEAD(&kobj->entry);
	kobj->state_in_sysfs = 0;
	kobj->state_add_uevent_sent = 0;
	kobj->state_remove_uevent_sent = 0;
	kobj->state_initialized = 1;
	kobj->ktype = ktype;
}

static int kobject_add_varg(struct kobject *kobj, struct kobject *parent, const char *fmt, va_list vargs)
{
	int ret = kobject_set_name_vargs(kobj, fmt, vargs);
	if (ret) {
		printk(KERN_ERR "kobject: can not set name properly!\n");
		return ret;
	}
	// Replaces any parent set earlier. A kset, in contrast, is taken from the object and must be
	// set before the add.
	kobj->parent = parent;
	return kobject_add_internal(kobj);
}

extern "C" int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...)
{
	if (!kobj)
		return -EINVAL;
	if (!kobj->state_initialized) {
		WARN(1, "kobject '%s' (%p): tried to add an uninitialized object, something is seriously wrong.\n",
		     kobject_name(kobj) ? kobject_name(kobj) : "", (void *)kobj);
		return -EINVAL;
	}
	va_list args;
	va_start(args, fmt);
	int ret = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return ret;
}

extern "C" int kobject_init_and_add(struct kobject *kobj, struct kobj_type *ktype,
				    struct kobject *parent, const char *fmt, ...)
{
	kobject_init(kobj, ktype);
	va_list args;
	va_start(args, fmt);
	int ret = kobject_add_varg(kobj, parent, fmt, args);
	va_end(args);
	return ret;
}

extern "C" void kobject_del(struct kobject *kobj)
{
	if (!kobj)
		return;
	// The directory goes first, so attribute callbacks have finished before the kset and parent
	// links are cut. The caller's own reference remains and still needs a kobject_put; only the
	// one on the parent, taken when the object was added, is dropped here.
	remove_dir(kobj);
	kobj->state_in_sysfs = 0;
	kset_leave(kobj);
	kobject_put(kobj->parent);
	kobj->parent = nullptr;
}

extern "C" struct kobject *kobject_get(struct kobject *kobj)
{
	if (kobj) {
		if (!kobj->state_initialized)
			WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_get() is being called.\n",
			     kobj->name ? kobj->name : "", (void *)kobj);
		__atomic_add_fetch(&kobj->refcount, 1, __ATOMIC_SEQ_CST);
	}
	return kobj;
}

extern "C" void kobject_put(struct kobject *kobj)
{
	if (!kobj)
		return;
	if (!kobj->state_initialized)
		WARN(1, "kobject: '%s' (%p): is not initialized, yet kobject_put() is being called.\n",
		     kobj->name ? kobj->name : "", (void *)kobj);
	// Exactly one caller sees the count reach zero, and the cleanup, release included, runs in
	// that caller's thread. After this call the object may be gone.
	if (__atomic_sub_fetch(&kobj->refcount, 1, __ATOMIC_SEQ_CST) == 0)
		kobject_cleanup(kobj);
}

extern "C" struct kobject *kobject_create(void)
{
	struct kobject *kobj = (struct kobject *)kzalloc(sizeof(*kobj), GFP_KERNEL);
	if (!kobj)
		return nullptr;
	kobject_init(kobj, &dynamic_kobj_ktype);
	return kobj;
}

extern "C" struct kobject *kobject_create_and_add(const char *name, struct kobject *parent)
{
	int err;
	if (injected("kobject_create_and_add", &err))
		return nullptr;
	struct kobject *kobj = kobject_create();
	if (!kobj)
		return nullptr;
	if (kobject_add(kobj, parent, "%s", name)) {
		printk(KERN_WARNING "kobject_create_and_add: kobject_add error\n");
		// A put instead of kfree, so that the name set by kobject_add is freed too.
		kobject_put(kobj);
		return nullptr;
	}
	return kobj;
}

extern "C" int kobject_rename(struct kobject *kobj, const char *new_name)
{
	if (!kobj || !new_name || !*new_name)
		return -EINVAL;
	if (!kobj->state_in_sysfs)
		return kobject_set_name(kobj, "%s", new_name);
	NodeRef d = dir_of(kobj);
	if (!d)
		return -EINVAL;
	std::lock_guard<std::recursive_mutex> g(tree_lock());
	Node *parent = d->parent;
	if (!parent)
		return -ENOENT;
	if (parent->children.count(new_name))
		return -EEXIST;
	// Allocated before the tree is touched, so running out of memory leaves both names as they
	// were.
	char *s = kstrdup(new_name, GFP_KERNEL);
	if (!s)
		return -ENOMEM;
	// The parent's map is keyed by name, so the entry is erased under the old name and inserted
	// under the new one. The dentry holds a pointer into d->name, whose storage may move on
	// assignment, so it is set again. d keeps the node alive in between.
	parent->children.erase(d->name);
	d->name = new_name;
	d->dentry.d_name.name = reinterpret_cast<const unsigned char *>(d->name.c_str());
	d->dentry.d_name.len = (u32)d->name.size();
	parent->children[d->name] = d;
	const char *old = kobj->name;
	kobj->name = s;
	kfree(old);
	return 0;
}

extern "C" char *kobject_get_path(struct kobject *kobj, gfp_t flag)
{
	std::string p = kobj_path(kobj);
	char *s = (char *)kmalloc(p.size() + 1, flag);
	if (s)
		memcpy(s, p.c_str(), p.size() + 1);
	return s;
}

extern "C" int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp[])
{
	(void)envp;
	// Indexed by the action, so the order must match enum kobject_action.
	static const char *const names[] = {"add", "remove", "change", "move", "online", "offline"};
	if (!kobj || action < 0 || action >= KOBJ_MAX)
		return -EINVAL;
	// A suppressed event leaves the sent flags alone, so kobject_cleanup will not send a remove
	// event for an add that was not logged.
	if (kobj->uevent_suppress)
		return 0;
	if (action == KOBJ_ADD)
		kobj->state_add_uevent_sent = 1;
	else if (action == KOBJ_REMOVE)
		kobj->state_remove_uevent_sent = 1;
	std::lock_guard<std::mutex> g(uevent_mu());
	auto &log = uevent_log();
	// Keeps the log bounded. At 10001 entries the oldest 5000 are dropped and the new one makes
	// 5002. The path is stored as text, so entries outlive their kobjects.
	if (log.size() > 10000)
		log.erase(log.begin(), log.begin() + 5000);
	log.push_back({names[action], kobj_path(kobj)});
	return 0;
}

extern "C" int kobject_uevent(struct kobject *kobj, enum kobject_action action)
{
	return kobject_uevent_env(kobj, action, nullptr);
}

/* ==== ksets ==== */

extern "C" void kset_init(struct kset *k)
{
	kobject_init(&k->kobj, k->kobj.ktype ? k->kobj.ktype : &kset_ktype);
	INIT_LIST_HEAD(&k->list);
}

extern "C" int kset_register(struct kset *k)
{
	if (!k)
		return -EINVAL;
	// The name has to be set already, as an empty one is refused with -EINVAL. In contrast to
	// kobject_add, a successful registration sends the add event itself.
	kset_init(k);
	int err = kobject_add_internal(&k->kobj);
	if (err)
		return err;
	kobject_uevent(&k->kobj, KOBJ_ADD);
	return 0;
}

extern "C" void kset_unregister(struct kset *k)
{
	if (!k)
		return;
	kobject_del(&k->kobj);
	kobject_put(&k->kobj);
}

extern "C" struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *u,
					    struct kobject *parent_kobj)
{
	struct kset *k = (struct kset *)kzalloc(sizeof(*k), GFP_KERNEL);
	if (!k)
		return nullptr;
	if (kobject_set_name(&k->kobj, "%s", name)) {
		kfree(k);
		return nullptr;
	}
	k->uevent_ops = u;
	k->kobj.parent = parent_kobj;
	k->kobj.ktype = &kset_ktype;
	k->kobj.kset = nullptr;
	if (kset_register(k)) {
		kfree(k->kobj.name);
		kfree(k);
		return nullptr;
	}
	return k;
}

extern "C" struct kobject *kset_find_obj(struct kset *kset, const char *name)
{
	std::lock_guard<std::recursive_mutex> g(kobj_mu());
	for (struct list_head *p = kset->list.next; p != &kset->list; p = p->next) {
		struct kobject *k = container_of(p, struct kobject, entry);
		// The reference is taken while the list is locked, so the match cannot leave the kset
		// before it is counted. The caller has to drop it with kobject_put.
		if (k->name && !strcmp(k->name, name))
			return kobject_get(k);
	}
	return nullptr;
}

/* ==== attribute files ==== */

/* A file of kobj's directory for attr (a binary one where bin is given);
 * what names the call for failure injection. */
static int create_attr_file(struct kobject *kobj, const struct attribute *attr,
			    const struct bin_attribute *bin, const char *what)
{
	int err;
	if (injected(what, &err))
		return err;
	NodeRef d = dir_of(kobj);
	if (!d)
		return -ENOENT;
	return add_file(d, kobj, attr, bin, attr->mode);
}

extern "C" int sysfs_create_file(struct kobject *kobj, const struct attribute *attr)
{
	if (!kobj || !attr)
		return -EINVAL;
	return create_attr_file(kobj, attr, nullptr, "sysfs_create_file");
}

extern "C" int sysfs_create_files(struct kobject *kobj, const struct attribute **attr)
{
	int err = 0;
	int i;
	for (i = 0; attr[i] && !err; i++)
		err = sysfs_create_file(kobj, attr[i]);
	if (err)
		while (--i >= 0)
			sysfs_remove_file(kobj, attr[i]);
	return err;
}

extern "C" int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode)
{
	NodeRef n = child(dir_of(kobj), attr->name);
	if (!n || n->kind != Kind::Reg)
		return -ENOENT;
	std::lock_guard<std::recursive_mutex> g(tree_lock());
	// Both copies of the mode matter: opening checks permissions against the node's and sysfs_open
	// looks at the inode's. Files already open are not affected, since reads and writes do not
	// look at the mode again.
	n->mode = S_IFREG | (mode & S_IALLUGO);
	n->inode.i_mode = n->mode;
	return 0;
}

extern "C" void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr)
{
	if (!kobj || !attr)
		return;
	remove_file_named(dir_of(kobj), attr->name);
}

extern "C" void sysfs_remove_files(struct kobject *kobj, const struct attribute **attr)
{
	for (int i = 0; attr[i]; i++)
		sysfs_remove_file(kobj, attr[i]);
}

extern "C" int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr,
				       const char *group)
{
	NodeRef d = dir_of(kobj);
	if (group)
		d = child(d, group);
	if (!d || d->kind != Kind::Dir)
		return -ENOENT;
	return add_file(d, kobj, attr, nullptr, attr->mode);
}

extern "C" void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr,
					     const char *group)
{
	NodeRef d = dir_of(kobj);
	if (group)
		d = child(d, group);
	remove_file_named(d, attr->name);
}

extern "C" int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	if (!kobj || !attr)
		return -EINVAL;
	return create_attr_file(kobj, &attr->attr, attr, "sysfs_create_bin_file");
}

extern "C" void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr)
{
	if (!kobj || !attr)
		return;
	remove_file_named(dir_of(kobj), attr->attr.name);
}

/* ==== links ==== */

static int create_link(struct kobject *kobj, struct kobject *target, const char *name, bool warn,
		       bool own = false)
{
	int err;
	if (!own && injected("sysfs_create_link", &err))
		return err;
	NodeRef d = kobj ? dir_of(kobj) : sys_root();
	// The link refers to the target's node and not to a path, so it follows a rename of the
	// target. A target that is null or has no directory gives -ENOENT, while a null kobj puts the
	// link in /sys.
	NodeRef t = target ? dir_of(target) : nullptr;
	if (!d || !t)
		return -ENOENT;
	NodeRef l = add_symlink(d, name, t, &err);
	if (!l) {
		if (err == -EEXIST && warn)
			WARN(1, "sysfs: cannot create duplicate filename '%s/%s'\n",
			     path_of(d.get()).c_str(), name);
		return err;
	}
	return 0;
}

int vfs::sysfs_create_own_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	return create_link(kobj, target, name, true, true);
}

extern "C" int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name)
{
	return create_link(kobj, target, name, true);
}

extern "C" int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name)
{
	return create_link(kobj, target, name, false);
}

extern "C" void sysfs_remove_link(struct kobject *kobj, const char *name)
{
	NodeRef d = kobj ? dir_of(kobj) : sys_root();
	if (!d || !name)
		return;
	NodeRef n = child(d, name);
	if (n && n->kind == Kind::Lnk)
		remove(n);
}

extern "C" int sysfs_rename_link(struct kobject *kobj, struct kobject *target, const char *old_name,
				 const char *new_name)
{
	sysfs_remove_link(kobj, old_name);
	return sysfs_create_link(kobj, target, new_name);
}

/* ==== groups ==== */

extern "C" int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return create_group(kobj, grp, false);
}

extern "C" int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp)
{
	return create_group(kobj, grp, true);
}

extern "C" int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	if (!groups)
		return 0;
	for (int i = 0; groups[i]; i++) {
		int err = sysfs_create_group(kobj, groups[i]);
		if (err) {
			// The group that failed has already cleaned up after itself, so the undo starts with
			// the one before it: if index 2 fails, groups 1 and 0 are removed.
			while (--i >= 0)
				sysfs_remove_group(kobj, groups[i]);
			return err;
		}
	}
	return 0;
}

extern "C" void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp)
{
	if (!kobj || !grp)
		return;
	NodeRef gdir = group_dir(kobj, grp);
	if (!gdir)
		return;
	remove_group_files(gdir, grp);
	// For a named group the directory goes as well, with whatever else was added to it, such as
	// merged attributes. An unnamed group shares the kobject's directory, which must stay.
	if (grp->name)
		remove(gdir);
}

extern "C" void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups)
{
	if (!groups)
		return;
	for (int i = 0; groups[i]; i++)
		sysfs_remove_group(kobj, groups[i]);
}

extern "C" int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	// Merging needs the group's directory to exist. Only attrs are added, with their own modes;
	// is_visible and bin_attrs are not looked at.
	NodeRef gdir = group_dir(kobj, grp);
	if (!gdir)
		return -ENOENT;
	int err = 0;
	int i;
	for (i = 0; grp->attrs && grp->attrs[i] && !err; i++)
		err = add_file(gdir, kobj, grp->attrs[i], nullptr, grp->attrs[i]->mode);
	if (err)
		while (--i >= 0)
			remove_file_named(gdir, grp->attrs[i]->name);
	return err;
}

extern "C" void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp)
{
	NodeRef gdir = group_dir(kobj, grp);
	if (gdir && grp->attrs)
		for (int i = 0; grp->attrs[i]; i++)
			remove_file_named(gdir, grp->attrs[i]->name);
}

extern "C" void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr)
{
	NodeRef d = dir_of(kobj);
	if (d && dir)
		d = child(d, dir);
	if (!d)
		return;
	NodeRef n = attr ? child(d, attr) : d;
	if (!n || n->kind != Kind::Reg)
		return;
	Active a(n.get());
	if (!a)
		return;
	AttrRec *rec = static_cast<AttrRec *>(n->backend.get());
	// Raised before the wake-up, so a woken poller that compares again finds a difference: a file
	// that last saw 1 now meets 2 and reports POLLERR and POLLPRI until it reads again.
	rec->event++;
	wake_up_interruptible(&rec->poll_wq);
}

/* ==== the root directories ==== */

namespace vfs {
/* Part of core_init: the plain root directories. */
void sysfs_roots_init()
{
	kobject_init_and_add(kernel_kobj, &static_kobj_ktype, nullptr, "kernel");
	// Comes after "kernel", because its directory is made inside that one.
	kobject_init_and_add(mm_kobj, &static_kobj_ktype, kernel_kobj, "mm");
	kobject_init_and_add(hypervisor_kobj, &static_kobj_ktype, nullptr, "hypervisor");
	kobject_init_and_add(power_kobj, &static_kobj_ktype, nullptr, "power");
	kobject_init_and_add(firmware_kobj, &static_kobj_ktype, nullptr, "firmware");
}
} // namespace vfs

/* ==== test side ==== */

namespace sim {

std::vector<Uevent> uevents()
{
	std::lock_guard<std::mutex> g(uevent_mu());
	return uevent_log();
}

void uevents_clear()
{
	std::lock_guard<std::mutex> g(uevent_mu());
	uevent_log().clear();
}

} // namespace sim

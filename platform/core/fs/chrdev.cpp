// Character devices: device-number regions (register_chrdev_region,
// alloc_chrdev_region, register_chrdev), cdevs bound to number ranges,
// and the open of a character-device node that finds its cdev.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/kobject.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/list.h>

#include "vfs_internal.h"

#include <mutex>
#include <string>
#include <vector>

namespace {

// Keeps two tables for character devices: regions reserve device numbers under a name, and
// bindings map numbers to the cdev that serves them. Reserving numbers makes nothing openable;
// that takes cdev_add, and __register_chrdev does both steps. chrdev_open looks up the node's
// number in the bindings, takes references on the module and the cdev, and swaps the file's
// operations for the driver's. One mutex, chr_mu, guards both tables and the setting of a node's
// cdev, and it is not held while a driver's open runs.
struct Region {
	unsigned int major;
	unsigned int baseminor;
	unsigned int count;
	std::string name;
	struct cdev *cdev; /* of __register_chrdev */
};

// Covers the numbers dev to dev + count - 1. The pointer holds no reference of its own; cdev_del
// removes the entry before it drops one.
struct Binding {
	dev_t dev;
	unsigned int count;
	struct cdev *cdev;
};

constexpr unsigned int MAX_MAJOR = 1U << (32 - MINORBITS);

std::mutex &chr_mu()
{
	static std::mutex m;
	return m;
}
std::vector<Region> &regions()
{
	static auto *r = new std::vector<Region>;
	return *r;
}
std::vector<Binding> &bindings()
{
	static auto *b = new std::vector<Binding>;
	return *b;
}

bool overlaps(unsigned a, unsigned an, unsigned b, unsigned bn)
{
	// Half-open ranges: minors 0 to 3 and 4 to 7 do not overlap, since 4 < 0 + 4 is false.
	return a < b + bn && b < a + an;
}

/* One region within one major; major 0 takes the highest free major
 * below 255. Returns the major or a negative errno. */
int region_add(unsigned int major, unsigned int baseminor, unsigned int count, const char *name)
{
	std::lock_guard<std::mutex> g(chr_mu());
	auto &rs = regions();
	// baseminor is checked first so that the subtraction cannot wrap; comparing count with the
	// room left avoids an overflowing sum.
	if (major >= MAX_MAJOR || baseminor > MINORMASK || count > MINORMASK + 1 - baseminor)
		return -EINVAL;
	if (major == 0) {
		for (unsigned int m = CHRDEV_MAJOR_HASH_SIZE - 1; m > 0; m--) {
			bool used = false;
			// One region is enough to rule a major out here, whatever minors it covers.
			for (auto &r : rs)
				if (r.major == m)
					used = true;
			if (!used) {
				major = m;
				break;
			}
		}
		if (major == 0)
			return -EBUSY;
	}
	for (auto &r : rs)
		if (r.major == major && overlaps(r.baseminor, r.count, baseminor, count))
			return -EBUSY;
	rs.push_back({major, baseminor, count, name ? name : "", nullptr});
	return (int)major;
}

/* Removes the region and returns its cdev (of __register_chrdev). */
struct cdev *region_del(unsigned int major, unsigned int baseminor, unsigned int count)
{
	std::lock_guard<std::mutex> g(chr_mu());
	auto &rs = regions();
	for (auto it = rs.begin(); it != rs.end(); ++it) {
		// Only an exact match is removed, so callers must pass the same range that was added.
		if (it->major == major && it->baseminor == baseminor && it->count == count) {
			struct cdev *c = it->cdev;
			rs.erase(it);
			return c;
		}
	}
	return nullptr;
}

// A cdev set up by cdev_init lives in its owner's memory, so the last put frees nothing.
void cdev_default_release(struct kobject *) {}

void cdev_dynamic_release(struct kobject *kobj)
{
	kfree(container_of(kobj, struct cdev, kobj));
}

struct kobj_type ktype_cdev_default = { cdev_default_release, nullptr, nullptr };
struct kobj_type ktype_cdev_dynamic = { cdev_dynamic_release, nullptr, nullptr };

/* The cdev bound to dev, with a reference, or nullptr. */
struct cdev *cdev_lookup_get(dev_t dev)
{
	// The references are taken under the same lock as the search, so cdev_del cannot remove the
	// binding and drop its reference in between.
	std::lock_guard<std::mutex> g(chr_mu());
	for (auto &b : bindings()) {
		if (dev >= b.dev && dev - b.dev < b.count) {
			struct cdev *p = b.cdev;
			if (!try_module_get(p->owner))
				return nullptr;
			kobject_get(&p->kobj);
			return p;
		}
	}
	return nullptr;
}

} // namespace

extern "C" int register_chrdev_region(dev_t from, unsigned count, const char *name)
{
	int err;
	if (vfs::should_fail("register_chrdev_region", &err))
		return err;
	dev_t to = from + count;
	for (dev_t n = from; n < to;) {
		// A range may cross majors and is then stored as one region per major. Two numbers
		// starting at the last minor of major 10 become that minor and minor 0 of major 11.
		dev_t next = MKDEV(MAJOR(n) + 1, 0);
		if (next > to)
			next = to;
		int ret = region_add(MAJOR(n), MINOR(n), (unsigned)(next - n), name);
		if (ret < 0) {
			// Undoes only the pieces added so far, from up to but not including n.
			unregister_chrdev_region(from, (unsigned)(n - from));
			return ret;
		}
		n = next;
	}
	return 0;
}

extern "C" int alloc_chrdev_region(dev_t *dev, unsigned baseminor, unsigned count, const char *name)
{
	int err;
	if (vfs::should_fail("alloc_chrdev_region", &err))
		return err;
	int major = region_add(0, baseminor, count, name);
	if (major < 0)
		return major;
	*dev = MKDEV(major, baseminor);
	return 0;
}

extern "C" void unregister_chrdev_region(dev_t from, unsigned count)
{
	dev_t to = from + count;
	for (dev_t n = from; n < to;) {
		// Cuts the range at the same borders as registration did, because region_del needs exact
		// matches.
		dev_t next = MKDEV(MAJOR(n) + 1, 0);
		if (next > to)
			next = to;
		region_del(MAJOR(n), MINOR(n), (unsigned)(next - n));
		n = next;
	}
}

extern "C" int __register_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
				 const char *name, const struct file_operations *fops)
{
	int ret = region_add(major, baseminor, count, name);
	if (ret < 0)
		return ret;
	unsigned int got = (unsigned int)ret;
	struct cdev *c = cdev_alloc();
	if (!c) {
		region_del(got, baseminor, count);
		return -ENOMEM;
	}
	c->owner = fops ? fops->owner : nullptr;
	c->ops = fops;
	kobject_set_name(&c->kobj, "%s", name ? name : "");
	int err = cdev_add(c, MKDEV(got, baseminor), count);
	if (err) {
		// No binding was made, so dropping the first reference is enough to free the cdev.
		kobject_put(&c->kobj);
		region_del(got, baseminor, count);
		return err;
	}
	{
		// The region remembers its cdev so that __unregister_chrdev can find it from the numbers
		// alone.
		std::lock_guard<std::mutex> g(chr_mu());
		for (auto &r : regions())
			if (r.major == got && r.baseminor == baseminor && r.count == count)
				r.cdev = c;
	}
	// A caller that named a major gets 0; one that passed 0 gets the chosen major and must use it
	// to unregister.
	return major ? 0 : (int)got;
}

extern "C" void __unregister_chrdev(unsigned int major, unsigned int baseminor, unsigned int count,
				    const char *name)
{
	(void)name;
	struct cdev *c = region_del(major, baseminor, count);
	if (c)
		cdev_del(c);
}

/* ---- cdevs ---- */

extern "C" void cdev_init(struct cdev *cdev, const struct file_operations *fops)
{
	// This also clears owner, so a driver sets that field after this call.
	memset(cdev, 0, sizeof(*cdev));
	INIT_LIST_HEAD(&cdev->list);
	kobject_init(&cdev->kobj, &ktype_cdev_default);
	cdev->ops = fops;
}

extern "C" struct cdev *cdev_alloc(void)
{
	struct cdev *p = (struct cdev *)kzalloc(sizeof(struct cdev), GFP_KERNEL);
	if (p) {
		INIT_LIST_HEAD(&p->list);
		kobject_init(&p->kobj, &ktype_cdev_dynamic);
	}
	return p;
}

extern "C" int cdev_add(struct cdev *p, dev_t dev, unsigned count)
{
	int err;
	if (vfs::should_fail("cdev_add", &err))
		return err;
	if (!p || !count || count > MINORMASK + 1 - MINOR(dev))
		return -EINVAL;
	p->dev = dev;
	p->count = count;
	std::lock_guard<std::mutex> g(chr_mu());
	// A cdev can be bound once only, and no number may lead to two cdevs.
	for (auto &b : bindings())
		if (b.cdev == p || (dev < b.dev + b.count && b.dev < dev + count))
			return -EBUSY;
	bindings().push_back({dev, count, p});
	return 0;
}

extern "C" void cdev_del(struct cdev *p)
{
	if (!p)
		return;
	{
		std::lock_guard<std::mutex> g(chr_mu());
		auto &bs = bindings();
		for (auto it = bs.begin(); it != bs.end();) {
			if (it->cdev == p)
				it = bs.erase(it);
			else
				++it;
		}
	}
	// The binding is gone, so no new open finds the cdev, while files already open keep it alive
	// through their own references.
	kobject_put(&p->kobj);
}

extern "C" void cdev_put(struct cdev *p)
{
	if (!p)
		return;
	// owner is read first because the put may free p.
	struct module *owner = p->owner;
	kobject_put(&p->kobj);
	module_put(owner);
}

/* ---- opening a node ---- */

extern "C" int chrdev_open(struct inode *inode, struct file *filp)
{
	// The references taken here stay with the open file; each error path below must give them
	// back.
	struct cdev *p = cdev_lookup_get(inode->i_rdev);
	if (!p)
		return -ENXIO;
	{
		/* openers of one node race here: the first sets the node's
		 * cdev, the others find it set */
		std::lock_guard<std::mutex> g(chr_mu());
		if (inode->i_cdev != p)
			inode->i_cdev = p;
	}
	vfs::FileBox *box = vfs::box_of(filp);
	const struct file_operations *fops = fops_get(p->ops);
	fops_put(filp->f_op);
	// From here on, the file's calls go straight to the driver and no longer through def_chr_fops.
	filp->f_op = fops;
	if (!fops) {
		cdev_put(p);
		return -ENXIO;
	}
	if (box)
		box->cdev = p;
	if (fops->open) {
		int ret = fops->open(inode, filp);
		if (ret) {
			// Cleared before the put, so the file does not keep a pointer to a cdev it no longer
			// holds.
			if (box)
				box->cdev = nullptr;
			cdev_put(p);
			return ret;
		}
	}
	return 0;
}

extern "C" const struct file_operations def_chr_fops = {
	.owner = nullptr,
	.llseek = noop_llseek,
	.open = chrdev_open,
};

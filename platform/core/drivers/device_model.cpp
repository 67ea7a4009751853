// The device model: devices (/sys/devices), buses and their drivers
// (/sys/bus), classes (/sys/class) with numbered links (/sys/dev/char),
// binding and probing, managed resources, device attributes, /dev nodes
// and the dev_* log wrappers.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/device.h>
#include <linux/kobject.h>
#include <linux/sysfs.h>
#include <linux/slab.h>
#include <linux/list.h>
#include <linux/string.h>
#include <asm/page.h>

#include "../fs/vfs_internal.h"

#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <mutex>
#include <set>
#include <string>
#include <vector>

using namespace vfs;

/* Bus or class bookkeeping. */
struct subsys_private {
	// Embedded, not pointed to: subsys_of() gets from this kobject back to the whole record, and
	// the release callback of its ktype deletes the record when the last reference goes.
	struct kset subsys;            /* /sys/bus/<name> or /sys/class/<name> */
	struct kset *devices_kset;     /* bus: devices/ */
	struct kset *drivers_kset;     /* bus: drivers/ */
	struct kset glue_dirs;         /* class: <class> directories below parents */
	// Guarded by lists_mu(), as is drivers. The walkers copy the list under the lock and run
	// callbacks on the copy. For a bus the entries come from bus_add_device(), for a class from
	// the end of device_add().
	std::vector<struct device *> devices;
	std::vector<struct device_driver *> drivers;
	// bus_register() turns this on. While it is set, device_add() looks for a driver for a new
	// device and driver_register() offers a new driver the devices already present.
	bool drivers_autoprobe;
	// A bus record fills this field and a class record fills cls. A bus registration that fails
	// late clears it, so that bus_release() leaves the bus_type alone.
	struct bus_type *bus;
	struct class_ *cls;
};

// The model's side of a registered driver. The embedded kobject owns it: driver_release() deletes
// the record on the last put, so after that put a pointer to it is stale.
struct driver_private {
	struct kobject kobj;
	// Devices bound to the driver, under lists_mu(). driver_bound() adds an entry and
	// release_driver_locked() takes it away.
	std::vector<struct device *> devices;
	struct device_driver *driver;
};

// Header placed directly in front of a managed resource. Callers hold only the address of data,
// and node_of_res() steps back from it to the header, so both must stay in one allocation.
struct devres_node {
	dr_release_t release;
	size_t size;
	unsigned long long data[]; /* the resource, aligned for any use */
};

// Per-device state behind dev->p. device_initialize() or device_add() creates it and
// device_release() deletes it after the device's own release callback has run, so it outlives the
// struct device by a moment.
struct device_private {
	std::vector<struct device *> children;
	// Kept in order of addition under devres_mu(). Release works from the back, so a resource goes
	// before the ones it was built on.
	std::vector<devres_node *> devres;
	// Recursive: a thread that holds it, for instance inside a probe, can take it again through
	// device_lock(). Where a parent is locked too, the parent comes first.
	std::recursive_mutex lock;     /* device_lock */
	bool registered = false;
	bool bound = false;            /* on its driver's list */
	struct device *device;
};

namespace {

/* The model's own records hang off objects that may live in simulated
 * kernel memory, which the leak checker of the host does not scan: they
 * are also listed here, so that a live record is never reported. */
std::mutex &records_mu()
{
	static std::mutex m;
	return m;
}
std::set<void *> &records()
{
	// Allocated on the heap and left there so that it is still usable while other static objects
	// are destroyed at exit.
	static auto *s = new std::set<void *>; /* never destroyed: see above */
	return *s;
}
// Lists a new record and hands the same pointer back, so it can wrap a new expression. What is
// kept here must be freed with drop(), or its address stays in the set.
template <typename T> T *keep(T *p)
{
	std::lock_guard<std::mutex> g(records_mu());
	records().insert(p);
	return p;
}
template <typename T> void drop(T *p)
{
	{
		// The inner scope ends the lock before the delete, so the record's destructor runs without
		// records_mu() held.
		std::lock_guard<std::mutex> g(records_mu());
		records().erase(p);
	}
	delete p;
}

// Guards the device and driver lists of buses, classes, drivers and parents. It is recursive, and
// callbacks of the iterators run without it because they work on copies.
std::recursive_mutex &lists_mu()
{
	static std::recursive_mutex m;
	return m;
}

// A plain mutex, unlike the list lock: code that runs under it must not enter a devres function
// that takes it again. Release callbacks therefore run outside it.
std::mutex &devres_mu()
{
	static std::mutex m;
	return m;
}

// These directories are set up by core_init(). Registration reads them as the parent set of new
// objects, which is why the registering functions call core_init() first.
struct kset *devices_kset;
struct kset *bus_kset;
struct kset *class_kset;
struct kobject *dev_kobj;
struct kobject *virtual_dir;

// 0 before set-up, 1 while it runs, 2 when it is complete. in_init tells the thread doing the
// set-up apart from others that must wait for it.
std::atomic<int> init_state{0};
thread_local bool in_init = false;

// Two steps in one: from the kobject to the kset around it, then to the record around that kset.
// It holds only for the kobject of a subsys member, not for those of devices_kset, drivers_kset or
// glue_dirs.
subsys_private *subsys_of(struct kobject *kobj)
{
	return container_of(to_kset(kobj), subsys_private, subsys);
}

/* ---- device ktype ---- */

void device_release(struct kobject *kobj)
{
	// Runs on the last put of a device. The record pointer is saved first because the release
	// callback may free dev itself, after which dev->p can't be read.
	struct device *dev = kobj_to_dev(kobj);
	device_private *p = dev->p;
	// Managed resources go while dev is still whole, since their release callbacks receive it.
	// This also covers resources added to a device that was never bound to a driver.
	devres_release_all(dev);
	dev->p = nullptr;
	// One callback runs: the device's own, else that of its type, else that of its class. For a
	// device with none of them the warning is printed and the memory of dev is left as it is.
	if (dev->release)
		dev->release(dev);
	else if (dev->type && dev->type->release)
		dev->type->release(dev);
	else if (dev->class_ && dev->class_->dev_release)
		dev->class_->dev_release(dev);
	else
		WARN(1, KERN_ERR "Device '%s' does not have a release() function, it is broken and must be fixed.\n",
		     dev_name(dev));
	drop(p);
}

ssize_t dev_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct device_attribute *da = container_of(attr, struct device_attribute, attr);
	struct device *dev = kobj_to_dev(kobj);
	if (!da->show)
		return -EIO;
	ssize_t ret = da->show(dev, da, buf);
	// A show callback gets one page, so a count of PAGE_SIZE or more means it ran to the end of
	// the buffer or past it. The count is reported but still returned unchanged.
	if (ret >= (ssize_t)PAGE_SIZE)
		printk(KERN_ERR "dev_attr_show: %s returned bad count\n", attr->name);
	return ret;
}

ssize_t dev_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct device_attribute *da = container_of(attr, struct device_attribute, attr);
	if (!da->store)
		return -EIO;
	return da->store(kobj_to_dev(kobj), da, buf, count);
}

const struct sysfs_ops dev_sysfs_ops = { dev_attr_show, dev_attr_store };
struct kobj_type device_ktype = { device_release, &dev_sysfs_ops, nullptr };

/* ---- class and bus ktypes ---- */

ssize_t class_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct class_attribute *ca = container_of(attr, struct class_attribute, attr);
	subsys_private *cp = subsys_of(kobj);
	return ca->show ? ca->show(cp->cls, ca, buf) : -EIO;
}

ssize_t class_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct class_attribute *ca = container_of(attr, struct class_attribute, attr);
	subsys_private *cp = subsys_of(kobj);
	return ca->store ? ca->store(cp->cls, ca, buf, count) : -EIO;
}

const struct sysfs_ops class_sysfs_ops = { class_attr_show, class_attr_store };

void class_release(struct kobject *kobj)
{
	subsys_private *cp = subsys_of(kobj);
	// Read before the callback: class_release may free the class, as class_create_release() does,
	// and cp is then dropped without touching cls again.
	struct class_ *cls = cp->cls;
	if (cls->class_release)
		cls->class_release(cls);
	drop(cp);
}

struct kobj_type class_ktype = { class_release, &class_sysfs_ops, nullptr };

ssize_t bus_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct bus_attribute *ba = container_of(attr, struct bus_attribute, attr);
	return ba->show ? ba->show(subsys_of(kobj)->bus, buf) : -EIO;
}

ssize_t bus_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct bus_attribute *ba = container_of(attr, struct bus_attribute, attr);
	return ba->store ? ba->store(subsys_of(kobj)->bus, buf, count) : -EIO;
}

const struct sysfs_ops bus_sysfs_ops = { bus_attr_show, bus_attr_store };

void bus_release(struct kobject *kobj)
{
	subsys_private *bp = subsys_of(kobj);
	// Clearing bus->p marks the bus as unregistered for the calls that test it. The bus pointer is
	// null when bus_register() has already given up on this record.
	if (bp->bus)
		bp->bus->p = nullptr;
	drop(bp);
}

struct kobj_type bus_ktype = { bus_release, &bus_sysfs_ops, nullptr };

ssize_t drv_attr_show(struct kobject *kobj, struct attribute *attr, char *buf)
{
	struct driver_attribute *da = container_of(attr, struct driver_attribute, attr);
	driver_private *dp = container_of(kobj, driver_private, kobj);
	return da->show ? da->show(dp->driver, buf) : -EIO;
}

ssize_t drv_attr_store(struct kobject *kobj, struct attribute *attr, const char *buf, size_t count)
{
	struct driver_attribute *da = container_of(attr, struct driver_attribute, attr);
	driver_private *dp = container_of(kobj, driver_private, kobj);
	return da->store ? da->store(dp->driver, buf, count) : -EIO;
}

const struct sysfs_ops driver_sysfs_ops = { drv_attr_show, drv_attr_store };

void driver_release(struct kobject *kobj)
{
	// The last reference to the driver's directory is gone, so the record goes too. The struct
	// device_driver belongs to its owner and is not freed.
	drop(container_of(kobj, driver_private, kobj));
}

struct kobj_type driver_ktype = { driver_release, &driver_sysfs_ops, nullptr };

void glue_release(struct kobject *kobj)
{
	// A glue directory is a bare kobject from kzalloc() in get_device_parent(), so the kobject's
	// address is also the address to free.
	kfree(kobj);
}

struct kobj_type glue_ktype = { glue_release, &kobj_sysfs_ops, nullptr };

// For kobjects whose storage is static or part of another record, such as glue_dirs: the last put
// has nothing to free.
void static_release(struct kobject *) {}
struct kobj_type static_ktype = { static_release, &kobj_sysfs_ops, nullptr };
struct kobject dev_kobj_obj, dev_char_obj, dev_block_obj, virtual_obj;

/* ---- standard files of a device ---- */

ssize_t uevent_show(struct device *dev, struct device_attribute *, char *buf)
{
	int n = 0;
	if (MAJOR(dev->devt)) {
		// scnprintf() returns what was really stored, so buf + n stays inside the page and
		// PAGE_SIZE - n stays positive even when the text is cut off. A device with major 0 gets
		// no number lines.
		n += scnprintf(buf + n, PAGE_SIZE - n, "MAJOR=%u\nMINOR=%u\nDEVNAME=%s\n", MAJOR(dev->devt),
			       MINOR(dev->devt), dev_name(dev));
	}
	if (dev->type && dev->type->name)
		n += scnprintf(buf + n, PAGE_SIZE - n, "DEVTYPE=%s\n", dev->type->name);
	if (dev->driver)
		n += scnprintf(buf + n, PAGE_SIZE - n, "DRIVER=%s\n", dev->driver->name);
	return n;
}

ssize_t uevent_store(struct device *dev, struct device_attribute *, const char *buf, size_t count)
{
	// The position in this table is cast to enum kobject_action below, so the order must follow
	// that enum. A write of "add" with a newline has count 4, is compared with length 3, matches
	// entry 0 and sends that action.
	static const char *const names[] = {"add", "remove", "change", "move", "online", "offline"};
	size_t len = count;
	if (len && buf[len - 1] == '\n')
		len--;
	for (int a = 0; a < (int)ARRAY_SIZE(names); a++) {
		if (strlen(names[a]) == len && !strncmp(buf, names[a], len)) {
			kobject_uevent(&dev->kobj, (enum kobject_action)a);
			// The full count, newline included, is returned: a shorter count would tell the writer
			// that part of the text is still to be written.
			return count;
		}
	}
	return -EINVAL;
}

ssize_t devt_show(struct device *dev, struct device_attribute *, char *buf)
{
	return print_dev_t(buf, dev->devt);
}

struct device_attribute dev_attr_uevent = __ATTR(uevent, 0644, uevent_show, uevent_store);
struct device_attribute dev_attr_dev = __ATTR(dev, 0444, devt_show, nullptr);

/* ---- devres ---- */

devres_node *node_of_res(void *res)
{
	// Subtracts the offset of data from the resource's address. It is valid only for pointers that
	// came from devres_alloc().
	return reinterpret_cast<devres_node *>(static_cast<char *>(res) - offsetof(devres_node, data));
}

/* ---- helpers ---- */

struct kobject *dev_kobj_of(struct device *dev)
{
	// The directory that holds the number link: the class's own choice or, without one,
	// /sys/dev/char. Adding and removing the link both ask here, so the class's dev_kobj must not
	// change while devices exist.
	if (dev->class_ && dev->class_->dev_kobj)
		return dev->class_->dev_kobj;
	return sysfs_dev_char_kobj;
}

std::string devt_name(dev_t devt)
{
	// Room for two 32-bit numbers of ten digits, the colon and the terminator, 22 bytes in all.
	// Major 4 and minor 64 give "4:64".
	char buf[24];
	snprintf(buf, sizeof(buf), "%u:%u", MAJOR(devt), MINOR(devt));
	return buf;
}

/* The files the model itself gives a device (its number, uevent, the
 * attributes of its class and bus): failure injection aims at what the
 * code under test creates, so these do not count. */
int create_own_file(struct device *dev, const struct device_attribute *attr)
{
	return sysfs_create_own_file(&dev->kobj, &attr->attr);
}

/* A table of attributes ended by an entry without a name (none without a
 * table): a file for each, in order; on a failure the files made go again,
 * last first, and the failure is the result. */
template <typename Owner, typename Attr, typename Create, typename Remove>
static int add_attr_table(Owner *owner, Attr *attrs, Create create, Remove remove)
{
	if (!attrs)
		return 0;
	for (int i = 0; attrs[i].attr.name; i++) {
		int err = create(owner, &attrs[i]);
		if (err) {
			// If entry 2 fails, entries 1 and 0 are removed. The failed entry itself is skipped,
			// because create is expected to leave nothing behind on failure.
			while (--i >= 0)
				remove(owner, &attrs[i]);
			return err;
		}
	}
	return 0;
}

// The counterpart of add_attr_table() for a table whose files were all made. The table must still
// hold the same entries, since the end is found by the entry without a name.
template <typename Owner, typename Attr, typename Remove>
static void remove_attr_table(Owner *owner, Attr *attrs, Remove remove)
{
	if (!attrs)
		return;
	for (int i = 0; attrs[i].attr.name; i++)
		remove(owner, &attrs[i]);
}

int add_attr_array(struct device *dev, struct device_attribute *attrs)
{
	return add_attr_table(dev, attrs, create_own_file, device_remove_file);
}

void remove_attr_array(struct device *dev, struct device_attribute *attrs)
{
	remove_attr_table(dev, attrs, device_remove_file);
}

// Adds the files in four layers: class attributes, class binary attributes, groups of the type,
// groups of the device. A failure in one layer takes back the layers before it, so the caller sees
// either all of them or none.
int device_add_attrs(struct device *dev)
{
	struct class_ *cls = dev->class_;
	int err = 0;
	if (cls) {
		err = add_attr_array(dev, cls->dev_attrs);
		if (err)
			return err;
		err = add_attr_table(dev, cls->dev_bin_attrs, device_create_bin_file,
				     device_remove_bin_file);
		if (err) {
			remove_attr_array(dev, cls->dev_attrs);
			return err;
		}
	}
	if (dev->type && dev->type->groups) {
		err = sysfs_create_groups(&dev->kobj, dev->type->groups);
		if (err)
			goto undo_class;
	}
	err = sysfs_create_groups(&dev->kobj, dev->groups);
	if (err) {
		// The type's groups were made just before, so they go here, and the class files follow at
		// the label.
		if (dev->type)
			sysfs_remove_groups(&dev->kobj, dev->type->groups);
		goto undo_class;
	}
	return 0;
undo_class:
	if (cls) {
		remove_attr_table(dev, cls->dev_bin_attrs, device_remove_bin_file);
		remove_attr_array(dev, cls->dev_attrs);
	}
	return err;
}

void device_remove_attrs(struct device *dev)
{
	sysfs_remove_groups(&dev->kobj, dev->groups);
	if (dev->type)
		sysfs_remove_groups(&dev->kobj, dev->type->groups);
	if (dev->class_) {
		remove_attr_table(dev, dev->class_->dev_bin_attrs, device_remove_bin_file);
		remove_attr_array(dev, dev->class_->dev_attrs);
	}
}

/* The directory a class device goes in: <parent>/<class name>/, or
 * /sys/devices/virtual/<class name>/ without a parent. */
struct kobject *get_device_parent(struct device *dev, struct device *parent)
{
	// A device without a class sits directly below its parent. For a class device there are three
	// cases: no parent means virtual_dir, a parent that itself has a class takes the child
	// directly unless the child's class has an ns_type, and any other parent gets a glue directory
	// in between.
	if (dev->class_) {
		struct kobject *parent_kobj;
		if (!parent)
			parent_kobj = virtual_dir;
		else if (parent->class_ && !dev->class_->ns_type)
			return &parent->kobj;
		else
			parent_kobj = &parent->kobj;
		// Held across both the search and the creation. Otherwise two threads adding the first
		// devices of a class below the same parent could both miss the directory and both try to
		// make it.
		std::lock_guard<std::recursive_mutex> g(lists_mu());
		struct kset *glue = &dev->class_->p->glue_dirs;
		{
			std::lock_guard<std::recursive_mutex> k(kobj_lock());
			for (struct list_head *l = glue->list.next; l != &glue->list; l = l->next) {
				struct kobject *k = container_of(l, struct kobject, entry);
				if (k->parent == parent_kobj)
					return kobject_get(k);
			}
		}
		struct kobject *k = (struct kobject *)kzalloc(sizeof(*k), GFP_KERNEL);
		if (!k)
			return nullptr;
		kobject_init(k, &glue_ktype);
		// Puts the directory on the list searched above. The same kset is also how
		// cleanup_glue_dir() tells a glue directory from an ordinary parent.
		k->kset = glue;
		if (kobject_add(k, parent_kobj, "%s", dev->class_->name)) {
			kobject_put(k);
			return nullptr;
		}
		return k;
	}
	if (parent)
		return &parent->kobj;
	return nullptr;
}

void cleanup_glue_dir(struct device *dev, struct kobject *glue)
{
	// Only a directory from this class's glue set carries a reference taken by
	// get_device_parent(). For a plain parent device or virtual placement outside that set nothing
	// was taken, so a put here would be one too many.
	if (!glue || !dev->class_ || glue->kset != &dev->class_->p->glue_dirs)
		return;
	kobject_put(glue);
}

int add_class_symlinks(struct device *dev)
{
	if (!dev->class_)
		return 0;
	// Three links: "subsystem" from the device to its class, "device" to its parent when there is
	// one, and the device's name in the class directory. A failure undoes the ones made before it.
	int err = sysfs_create_own_link(&dev->kobj, &dev->class_->p->subsys.kobj, "subsystem");
	if (err)
		return err;
	if (dev->parent) {
		err = sysfs_create_own_link(&dev->kobj, &dev->parent->kobj, "device");
		if (err)
			goto out_subsys;
	}
	err = sysfs_create_own_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
	if (err)
		goto out_device;
	return 0;
out_device:
	sysfs_remove_link(&dev->kobj, "device");
out_subsys:
	sysfs_remove_link(&dev->kobj, "subsystem");
	return err;
}

void remove_class_symlinks(struct device *dev)
{
	if (!dev->class_)
		return;
	if (dev->parent)
		sysfs_remove_link(&dev->kobj, "device");
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link(&dev->class_->p->subsys.kobj, dev_name(dev));
}

int bus_add_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	// No bus is a normal case and succeeds. A bus that is named but not registered is an error,
	// because there is no record to list the device in.
	if (!bus)
		return 0;
	if (!bus->p)
		return -EINVAL;
	int err = add_attr_array(dev, bus->dev_attrs);
	if (err)
		return err;
	err = sysfs_create_own_link(&bus->p->devices_kset->kobj, &dev->kobj, dev_name(dev));
	if (err)
		goto out_attrs;
	err = sysfs_create_own_link(&dev->kobj, &bus->p->subsys.kobj, "subsystem");
	if (err)
		goto out_link;
	{
		// The list entry comes last, so no failure path has to take it back, and a walk of the bus
		// finds the device only after its files and links exist.
		std::lock_guard<std::recursive_mutex> g(lists_mu());
		bus->p->devices.push_back(dev);
	}
	return 0;
out_link:
	sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
out_attrs:
	remove_attr_array(dev, bus->dev_attrs);
	return err;
}

void bus_remove_device(struct device *dev)
{
	struct bus_type *bus = dev->bus;
	if (!bus || !bus->p)
		return;
	sysfs_remove_link(&dev->kobj, "subsystem");
	sysfs_remove_link(&bus->p->devices_kset->kobj, dev_name(dev));
	remove_attr_array(dev, bus->dev_attrs);
	{
		// Off the list before the driver is released: a later driver_attach() or
		// bus_rescan_devices() no longer finds the device and can't bind it again while it is
		// going away.
		std::lock_guard<std::recursive_mutex> g(lists_mu());
		auto &v = bus->p->devices;
		v.erase(std::remove(v.begin(), v.end(), dev), v.end());
	}
	device_release_driver(dev);
}

int driver_match(struct device_driver *drv, struct device *dev)
{
	// A bus without a match callback accepts each pairing, and the probe then decides.
	return drv->bus->match ? drv->bus->match(dev, drv) : 1;
}

int driver_sysfs_add(struct device *dev)
{
	// Makes the pair of links between driver and device, named after the device on the driver's
	// side and "driver" on the device's side. dev->driver must be set already. If the second link
	// fails the first is taken back.
	int err = sysfs_create_own_link(&dev->driver->p->kobj, &dev->kobj, kobject_name(&dev->kobj));
	if (err)
		return err;
	err = sysfs_create_own_link(&dev->kobj, &dev->driver->p->kobj, "driver");
	if (err)
		sysfs_remove_link(&dev->driver->p->kobj, kobject_name(&dev->kobj));
	return err;
}

void driver_sysfs_remove(struct device *dev)
{
	struct device_driver *drv = dev->driver;
	// drv->p leads to the driver's directory, which is why driver_unregister() keeps it set until
	// its devices have been released.
	if (drv && drv->p) {
		sysfs_remove_link(&drv->p->kobj, kobject_name(&dev->kobj));
		sysfs_remove_link(&dev->kobj, "driver");
	}
}

void driver_bound(struct device *dev)
{
	// Records a finished binding. Callers have already made the links, and release_driver_locked()
	// undoes both the list entry and the flag.
	std::lock_guard<std::recursive_mutex> g(lists_mu());
	dev->driver->p->devices.push_back(dev);
	dev->p->bound = true;
}

/* Binds dev to drv and runs the probe: 1 when bound, 0 when not. */
int really_probe(struct device *dev, struct device_driver *drv)
{
	int ret = 0;
	// Set before the probe because driver_sysfs_add() reads it and probe callbacks may too. The
	// failure path sets it back to null, which leaves the device free for another driver.
	dev->driver = drv;
	if (driver_sysfs_add(dev)) {
		printk(KERN_ERR "%s: driver_sysfs_add(%s) failed\n", __func__, dev_name(dev));
		goto probe_failed;
	}
	// A bus probe replaces the driver's own; calling drv->probe is then up to the bus.
	if (dev->bus->probe)
		ret = dev->bus->probe(dev);
	else if (drv->probe)
		ret = drv->probe(dev);
	if (ret)
		goto probe_failed;
	driver_bound(dev);
	return 1;
probe_failed:
	// A failed probe leaves its managed resources behind on purpose: they are released here, so
	// probe code that uses devm_ calls needs no clean-up of its own for them.
	devres_release_all(dev);
	driver_sysfs_remove(dev);
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
	// -ENODEV and -ENXIO mean that the driver declined the device and are not reported. When only
	// the links failed, ret is still 0 and the message above has already been printed.
	if (ret && ret != -ENODEV && ret != -ENXIO)
		printk(KERN_WARNING "%s: probe of %s failed with error %d\n", drv->name, dev_name(dev), ret);
	// The probe's error is not passed on: 0 makes device_attach() go on to the next matching
	// driver.
	return 0;
}

int driver_probe_device(struct device_driver *drv, struct device *dev)
{
	if (!device_is_registered(dev))
		return -ENODEV;
	return really_probe(dev, drv);
}

std::vector<struct device *> snapshot_devices(std::vector<struct device *> &v)
{
	// Copies the list and takes a reference on each device under one lock. Callbacks can then add
	// or remove devices without upsetting the walk, and a device unregistered meanwhile stays
	// allocated until put_all().
	std::lock_guard<std::recursive_mutex> g(lists_mu());
	std::vector<struct device *> out;
	for (auto *d : v)
		out.push_back(get_device(d));
	return out;
}

void put_all(std::vector<struct device *> &v)
{
	for (auto *d : v)
		put_device(d);
}

/* Where an iteration that resumes after start begins in v: the first
 * entry without a start, nowhere when start is not in v. */
template <typename T>
static size_t index_after(const std::vector<T *> &v, const T *start)
{
	// With v = {a, b, c}, start b gives 2, so the walk begins at c. Start c, or a device not in
	// the list, gives 3, the size, and the loop body does not run.
	if (!start)
		return 0;
	auto it = std::find(v.begin(), v.end(), start);
	return it == v.end() ? v.size() : (size_t)(it - v.begin()) + 1;
}

/* The bus, driver and class iterators: over a snapshot of the list, from
 * the device after start (from the first without one). */
static int for_each_device_after(std::vector<struct device *> &list, struct device *start, void *data,
				 int (*fn)(struct device *, void *))
{
	std::vector<struct device *> v = snapshot_devices(list);
	int err = 0;
	// Ends at the first nonzero result, which is passed back to the caller. A device removed from
	// the list after the snapshot is still visited.
	for (size_t i = index_after(v, start); i < v.size() && !err; i++)
		err = fn(v[i], data);
	put_all(v);
	return err;
}

template <typename D>
static struct device *find_device_after(std::vector<struct device *> &list, struct device *start,
					D *data, int (*match)(struct device *, D *))
{
	std::vector<struct device *> v = snapshot_devices(list);
	struct device *found = nullptr;
	for (size_t i = index_after(v, start); i < v.size() && !found; i++)
		if (match(v[i], data))
			found = get_device(v[i]);
	put_all(v);
	return found;
}

/* /dev node of a device: its name (with '!' as '/') or what the type's
 * or class's devnode callback says; mode 0600 unless the callback gives
 * one. */
void devnode_of(struct device *dev, std::string *name, umode_t *mode, uid_t *uid, gid_t *gid)
{
	char *tmp = nullptr;
	*mode = 0;
	*uid = 0;
	*gid = 0;
	// The type's callback is asked first, and the class's only when that gave no name. A callback
	// can also set just the mode and return null; the mode is kept and the device name is used.
	if (dev->type && dev->type->devnode)
		tmp = dev->type->devnode(dev, mode, uid, gid);
	if (!tmp && dev->class_ && dev->class_->devnode)
		tmp = dev->class_->devnode(dev, mode);
	if (tmp) {
		*name = tmp;
		// The callback's string is owned here, so callbacks must return memory that kfree()
		// accepts, not a literal.
		kfree(tmp);
	} else {
		*name = dev_name(dev);
		// A device named "input!event0" becomes "input/event0", that is /dev/input/event0. Names
		// from a callback are taken as they are.
		std::replace(name->begin(), name->end(), '!', '/');
	}
	if (*mode == 0)
		*mode = 0600;
}

} // namespace

/* ==== /dev nodes ==== */

int vfs::devtmpfs_create_node(const std::string &name, umode_t mode, uid_t uid, gid_t gid, dev_t devt)
{
	std::string path = "/dev/" + name;
	// Splits at the last slash: "input/event0" gives the directory "/dev/input" and the entry
	// "event0", while a plain name gives "/dev". The leading "/dev/" means a slash is always
	// found.
	size_t slash = path.rfind('/');
	NodeRef dir = mkdir_p(path.substr(0, slash), 0755);
	if (!dir)
		return -ENOENT;
	int err;
	NodeRef n = add_child(dir, path.substr(slash + 1), Kind::Chr, mode, &err);
	if (!n)
		return err;
	// Owner, number and file operations are filled in under the tree lock after the node has been
	// added. i_rdev is also what devtmpfs_delete_node() compares before it removes a node.
	std::lock_guard<std::recursive_mutex> g(tree_lock());
	n->uid = uid;
	n->gid = gid;
	n->inode.i_uid = uid;
	n->inode.i_gid = gid;
	n->inode.i_rdev = devt;
	n->inode.i_fop = &def_chr_fops;
	return 0;
}

void vfs::devtmpfs_delete_node(const std::string &name, dev_t devt)
{
	std::string path = "/dev/" + name;
	int err;
	NodeRef n = lookup(path, false, &err);
	// Only a character node with this very number is removed, so something else that has taken
	// over the name stays in place.
	if (!n || n->kind != Kind::Chr || n->inode.i_rdev != devt)
		return;
	remove(n);
	/* directories the node needed go when they are empty */
	for (size_t slash = path.rfind('/'); slash > 4; slash = path.rfind('/', slash - 1)) {
		NodeRef d = lookup(path.substr(0, slash), false, &err);
		if (!d || d->kind != Kind::Dir)
			break;
		{
			std::lock_guard<std::recursive_mutex> g(tree_lock());
			// A directory still used by another node stays, and so do the ones above it, since
			// they are not empty either.
			if (!d->children.empty())
				break;
		}
		remove(d);
	}
}

/* ==== set-up ==== */

struct kobject *sysfs_dev_char_kobj = &dev_char_obj;
struct kobject *sysfs_dev_block_kobj = &dev_block_obj;

extern "C" void sim_platform_bus_init(void);
extern "C" void sim_module_kset_init(void);

void vfs::core_init()
{
	// The quick way out when set-up is complete, and the way out for steps of the set-up that
	// register objects and so come back here on the same thread. Those must go on with what exists
	// so far.
	if (init_state.load() == 2 || in_init)
		return;
	static std::recursive_mutex mu;
	std::lock_guard<std::recursive_mutex> g(mu);
	// Other threads that arrive during set-up wait for the mutex above and then find state 2 here,
	// so they don't return before everything is in place.
	if (init_state.load() != 0)
		return;
	init_state = 1;
	in_init = true;
	// The order matters: the sysfs roots come before the first kset, dev_kobj before its "char"
	// and "block" children, and devices_kset before "virtual". The bus and class sets must exist
	// before a bus or class is registered, as their values are read at that moment.
	sysfs_roots_init();
	devices_kset = kset_create_and_add("devices", nullptr, nullptr);
	dev_kobj = &dev_kobj_obj;
	kobject_init_and_add(dev_kobj, &static_ktype, nullptr, "dev");
	kobject_init_and_add(&dev_char_obj, &static_ktype, dev_kobj, "char");
	kobject_init_and_add(&dev_block_obj, &static_ktype, dev_kobj, "block");
	bus_kset = kset_create_and_add("bus", nullptr, nullptr);
	class_kset = kset_create_and_add("class", nullptr, nullptr);
	virtual_dir = &virtual_obj;
	kobject_init_and_add(virtual_dir, &static_ktype, &devices_kset->kobj, "virtual");
	mkdir_p("/dev", 0755);
	procfs_init();
	sysctl_init();
	sim_module_kset_init();
	sim_platform_bus_init();
	// Cleared before the state becomes 2; from then on the state alone sends callers straight
	// back.
	in_init = false;
	init_state = 2;
}

bool vfs::core_init_running() { return in_init; }

/* ==== devices ==== */

extern "C" void device_initialize(struct device *dev)
{
	core_init();
	// Puts the device in the devices set, which kobject_add() uses as the directory when no parent
	// is given. The kobject starts with one reference, which belongs to the caller.
	dev->kobj.kset = devices_kset;
	kobject_init(&dev->kobj, &device_ktype);
	INIT_LIST_HEAD(&dev->dma_pools);
	// A record already there is kept, so memory for a new device must be zeroed first: a stray
	// value in dev->p would be taken for a record.
	if (!dev->p) {
		dev->p = keep(new device_private);
		dev->p->device = dev;
	}
}

extern "C" int dev_set_name(struct device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int err = kobject_set_name_vargs(&dev->kobj, fmt, args);
	va_end(args);
	return err;
}

extern "C" struct device *get_device(struct device *dev)
{
	// Null goes through as null, which lets device_add() take a reference on a parent that may not
	// exist.
	return dev ? kobj_to_dev(kobject_get(&dev->kobj)) : nullptr;
}

extern "C" void put_device(struct device *dev)
{
	if (dev)
		kobject_put(&dev->kobj);
}

extern "C" bool device_is_registered(struct device *dev)
{
	// Follows the directory, not the registered flag: it is already true when device_add() calls
	// device_attach(), before the device is on the lists of its parent and class.
	return dev->kobj.state_in_sysfs;
}

/* The /dev node of a device with a number and its /sys/dev link. */
static void remove_devt_entries(struct device *dev)
{
	std::string name;
	umode_t mode;
	uid_t uid;
	gid_t gid;
	// The name is worked out again rather than stored, so a devnode callback must give the same
	// answer at removal as it gave in device_add(), or the old node is not found.
	devnode_of(dev, &name, &mode, &uid, &gid);
	devtmpfs_delete_node(name, dev->devt);
	sysfs_remove_link(dev_kobj_of(dev), devt_name(dev->devt).c_str());
}

/* The device's directory out of sysfs; its hold on the class glue
 * directory it sat in is given back. */
static void device_kobj_del(struct device *dev)
{
	struct kobject *glue = dev->kobj.parent;
	// kobject_del() gives up the child's hold on its parent. The extra reference keeps the
	// directory valid while cleanup_glue_dir() looks at its kset and drops the device's share.
	kobject_get(glue);
	kobject_del(&dev->kobj);
	cleanup_glue_dir(dev, glue);
	kobject_put(glue);
}

extern "C" int device_add(struct device *dev)
{
	int err;
	// A reference for the length of this call, returned on each way out. The caller's own
	// reference is untouched, so after a failure the caller still has to call put_device().
	dev = get_device(dev);
	if (!dev)
		return -EINVAL;
	if (should_fail("device_add", &err)) {
		put_device(dev);
		return err;
	}
	if (!dev->p) {
		dev->p = keep(new device_private);
		dev->p->device = dev;
	}
	// init_name is only a source for the name: it is copied into the kobject and cleared, so the
	// kobject's name is the one that counts from here on.
	if (dev->init_name) {
		dev_set_name(dev, "%s", dev->init_name);
		dev->init_name = nullptr;
	}
	// A device without a name on a bus that has a dev_name gets that name plus its id: "cpu" and
	// id 1 give "cpu1". With no name from any source the add fails with -EINVAL.
	if (!kobject_name(&dev->kobj) && dev->bus && dev->bus->dev_name)
		dev_set_name(dev, "%s%u", dev->bus->dev_name, dev->id);
	if (!kobject_name(&dev->kobj)) {
		put_device(dev);
		return -EINVAL;
	}
	// On success this reference is kept for as long as the device is registered, and device_del()
	// returns it. The parent can't be freed below a registered child.
	struct device *parent = get_device(dev->parent);
	struct kobject *kobj = get_device_parent(dev, parent);
	// Null is an error only for a class device, where it means that the glue directory could not
	// be made. For other devices it means there is no parent.
	if (dev->class_ && !kobj) {
		put_device(parent);
		put_device(dev);
		return -ENOMEM;
	}
	if (kobj)
		dev->kobj.parent = kobj;
	err = kobject_add(&dev->kobj, dev->kobj.parent, nullptr);
	if (err) {
		cleanup_glue_dir(dev, kobj);
		put_device(parent);
		put_device(dev);
		return err;
	}
	err = create_own_file(dev, &dev_attr_uevent);
	if (err)
		goto attr_error;
	// Only devices with a nonzero major get the "dev" file, the link under /sys/dev and a /dev
	// node. The error labels repeat this test for the same reason.
	if (MAJOR(dev->devt)) {
		err = create_own_file(dev, &dev_attr_dev);
		if (err)
			goto devt_attr_error;
		err = sysfs_create_own_link(dev_kobj_of(dev), &dev->kobj, devt_name(dev->devt).c_str());
		if (err)
			goto sys_dev_error;
		std::string name;
		umode_t mode;
		uid_t uid;
		gid_t gid;
		devnode_of(dev, &name, &mode, &uid, &gid);
		devtmpfs_create_node(name, mode, uid, gid, dev->devt);
	}
	err = add_class_symlinks(dev);
	if (err)
		goto symlink_error;
	err = device_add_attrs(dev);
	if (err)
		goto attrs_error;
	err = bus_add_device(dev);
	if (err)
		goto bus_error;
	dev->p->registered = true;
	// Sent after files, links and the bus entry exist, so that a listener reacting to the event
	// finds them, and before a driver is looked for.
	kobject_uevent(&dev->kobj, KOBJ_ADD);
	// The outcome of the attach is not an outcome of the add: a device that finds no driver is
	// still registered and can be bound by a driver that comes later.
	if (dev->bus && dev->bus->p && dev->bus->p->drivers_autoprobe)
		device_attach(dev);
	{
		// The parent's and class's lists are filled after the driver search, so a probe that walks
		// the class does not meet its own device yet.
		std::lock_guard<std::recursive_mutex> g(lists_mu());
		if (parent)
			parent->p->children.push_back(dev);
		if (dev->class_)
			dev->class_->p->devices.push_back(dev);
	}
	put_device(dev);
	return 0;

// The labels undo the steps in reverse, and each one falls through to the next. A new step needs
// its undo at the matching place here and in device_del().
bus_error:
	device_remove_attrs(dev);
attrs_error:
	remove_class_symlinks(dev);
symlink_error:
	if (MAJOR(dev->devt))
		remove_devt_entries(dev);
sys_dev_error:
	if (MAJOR(dev->devt))
		device_remove_file(dev, &dev_attr_dev);
devt_attr_error:
	device_remove_file(dev, &dev_attr_uevent);
attr_error:
	device_kobj_del(dev);
	put_device(parent);
	put_device(dev);
	return err;
}

extern "C" int device_register(struct device *dev)
{
	// On failure the reference from device_initialize() is still held, so the caller must drop it
	// with put_device() and not free the memory directly.
	device_initialize(dev);
	return device_add(dev);
}

extern "C" void device_del(struct device *dev)
{
	struct device *parent = dev->parent;
	{
		// First off the lists of parent and class, so that new walks and lookups don't hand out a
		// device that is being taken down. Snapshots already taken keep it allocated through their
		// references.
		std::lock_guard<std::recursive_mutex> g(lists_mu());
		if (parent && parent->p) {
			auto &c = parent->p->children;
			c.erase(std::remove(c.begin(), c.end(), dev), c.end());
		}
		if (dev->class_ && dev->class_->p) {
			auto &c = dev->class_->p->devices;
			c.erase(std::remove(c.begin(), c.end(), dev), c.end());
		}
	}
	if (MAJOR(dev->devt)) {
		remove_devt_entries(dev);
		device_remove_file(dev, &dev_attr_dev);
	}
	remove_class_symlinks(dev);
	device_remove_file(dev, &dev_attr_uevent);
	device_remove_attrs(dev);
	// Leaves the bus and, through device_release_driver(), runs the driver's remove callback. The
	// device's directory still exists at this point.
	bus_remove_device(dev);
	if (dev->p)
		dev->p->registered = false;
	// Must come before the directory is removed, as the event describes the object by its place in
	// sysfs.
	kobject_uevent(&dev->kobj, KOBJ_REMOVE);
	device_kobj_del(dev);
	// Gives back the reference that device_add() took on the parent. It was saved at the top and
	// may be null.
	put_device(parent);
}

extern "C" void device_unregister(struct device *dev)
{
	device_del(dev);
	// Drops the reference from device_initialize(). If it was the last one the release callback
	// runs now, so dev must not be used after this call unless the caller holds another reference.
	put_device(dev);
}

extern "C" int device_rename(struct device *dev, const char *new_name)
{
	if (!dev || !new_name)
		return -EINVAL;
	// The class link carries the old name, so it has to go before the rename. The new link takes
	// the name from the device again: if the rename failed, the link comes back under the old
	// name.
	if (dev->class_)
		sysfs_remove_link(&dev->class_->p->subsys.kobj, dev_name(dev));
	int err = kobject_rename(&dev->kobj, new_name);
	if (dev->class_)
		sysfs_create_own_link(&dev->class_->p->subsys.kobj, &dev->kobj, dev_name(dev));
	return err;
}

extern "C" int device_for_each_child(struct device *parent, void *data,
				     int (*fn)(struct device *dev, void *data))
{
	if (!parent || !parent->p)
		return 0;
	std::vector<struct device *> v = snapshot_devices(parent->p->children);
	int err = 0;
	// After the first nonzero result the remaining children are skipped, and that result is
	// returned. The callback may unregister the child it is given, because the walk uses a
	// snapshot with references.
	for (auto *d : v)
		if (!err)
			err = fn(d, data);
	put_all(v);
	return err;
}

extern "C" struct device *device_find_child(struct device *parent, void *data,
					    int (*match)(struct device *dev, void *data))
{
	if (!parent || !parent->p)
		return nullptr;
	std::vector<struct device *> v = snapshot_devices(parent->p->children);
	struct device *found = nullptr;
	for (auto *d : v)
		if (!found && match(d, data))
			found = get_device(d);
	put_all(v);
	return found;
}

// The lock lives in the record behind dev->p, so the device must have been initialized. As a
// recursive mutex it has to be unlocked by the thread that locked it, once for each lock.
extern "C" void device_lock(struct device *dev) { dev->p->lock.lock(); }
extern "C" int device_trylock(struct device *dev) { return dev->p->lock.try_lock(); }
extern "C" void device_unlock(struct device *dev) { dev->p->lock.unlock(); }

extern "C" int device_create_file(struct device *dev, const struct device_attribute *attr)
{
	if (!dev)
		return -EINVAL;
	int err;
	// The injected failure applies here, to files that drivers ask for. The model's own files go
	// through create_own_file() and pass this point by.
	if (should_fail("device_create_file", &err))
		return err;
	return sysfs_create_file(&dev->kobj, &attr->attr);
}

extern "C" void device_remove_file(struct device *dev, const struct device_attribute *attr)
{
	if (dev)
		sysfs_remove_file(&dev->kobj, &attr->attr);
}

extern "C" int device_create_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	return dev ? sysfs_create_bin_file(&dev->kobj, attr) : -EINVAL;
}

extern "C" void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr)
{
	if (dev)
		sysfs_remove_bin_file(&dev->kobj, attr);
}

extern "C" int device_add_groups(struct device *dev, const struct attribute_group **groups)
{
	return sysfs_create_groups(&dev->kobj, groups);
}

extern "C" void device_remove_groups(struct device *dev, const struct attribute_group **groups)
{
	sysfs_remove_groups(&dev->kobj, groups);
}

static void device_create_release(struct device *dev)
{
	kfree(dev);
}

static struct device *create_device(struct class_ *cls, struct device *parent, dev_t devt,
				    void *drvdata, const struct attribute_group **groups,
				    const char *fmt, va_list args)
{
	int err = -ENODEV;
	struct device *dev = nullptr;
	// dev is still null on the early exits; put_device() accepts that, so one error label serves
	// them all.
	if (!cls || IS_ERR(cls))
		goto error;
	if (should_fail("device_create", &err))
		goto error;
	dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev) {
		err = -ENOMEM;
		goto error;
	}
	device_initialize(dev);
	dev->devt = devt;
	dev->class_ = cls;
	dev->parent = parent;
	dev->groups = groups;
	// Set before the first step that can fail with a live device: from here on the put at the
	// error label frees the memory through this callback, and a kfree() as well would free it
	// twice.
	dev->release = device_create_release;
	dev_set_drvdata(dev, drvdata);
	err = kobject_set_name_vargs(&dev->kobj, fmt, args);
	if (err)
		goto error;
	err = device_add(dev);
	if (err)
		goto error;
	return dev;
error:
	put_device(dev);
	// Errors travel inside the pointer, so callers must test with IS_ERR(); the result is not null
	// on failure.
	return (struct device *)ERR_PTR(err);
}

extern "C" struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt,
					      void *drvdata, const char *fmt, va_list vargs)
{
	return create_device(cls, parent, devt, drvdata, nullptr, fmt, vargs);
}

extern "C" struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt,
					void *drvdata, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	struct device *dev = create_device(cls, parent, devt, drvdata, nullptr, fmt, args);
	va_end(args);
	return dev;
}

extern "C" struct device *device_create_with_groups(struct class_ *cls, struct device *parent,
						    dev_t devt, void *drvdata,
						    const struct attribute_group **groups,
						    const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	struct device *dev = create_device(cls, parent, devt, drvdata, groups, fmt, args);
	va_end(args);
	return dev;
}

static int match_devt(struct device *dev, const void *data)
{
	return dev->devt == *(const dev_t *)data;
}

extern "C" void device_destroy(struct class_ *cls, dev_t devt)
{
	// Finds the first device of the class with this number; others with the same number stay. If
	// there is none the call does nothing.
	struct device *dev = class_find_device(cls, nullptr, &devt, match_devt);
	if (dev) {
		// Ends the reference from the lookup. The device stays alive through its registration, and
		// device_unregister() then drops that last share.
		put_device(dev);
		device_unregister(dev);
	}
}

static void root_device_release(struct device *dev)
{
	kfree(dev);
}

extern "C" struct device *__root_device_register(const char *name, struct module *owner)
{
	(void)owner;
	struct device *dev = (struct device *)kzalloc(sizeof(*dev), GFP_KERNEL);
	if (!dev)
		return (struct device *)ERR_PTR(-ENOMEM);
	int err = dev_set_name(dev, "%s", name);
	if (err) {
		// Before device_register() the kobject has no reference count yet, so the memory is freed
		// directly. After it, a failure must go through put_device(), as below.
		kfree(dev);
		return (struct device *)ERR_PTR(err);
	}
	dev->release = root_device_release;
	err = device_register(dev);
	if (err) {
		put_device(dev);
		return (struct device *)ERR_PTR(err);
	}
	return dev;
}

extern "C" void root_device_unregister(struct device *dev)
{
	device_unregister(dev);
}

/* ==== buses ==== */

extern "C" int bus_register(struct bus_type *bus)
{
	core_init();
	int err;
	if (should_fail("bus_register", &err))
		return err;
	// Value-initialized, so pointers and flags start out as zero; only the fields that differ are
	// set.
	auto *p = keep(new subsys_private());
	p->bus = bus;
	p->drivers_autoprobe = true;
	bus->p = p;
	err = kobject_set_name(&p->subsys.kobj, "%s", bus->name);
	if (err)
		goto out;
	p->subsys.kobj.kset = bus_kset;
	p->subsys.kobj.ktype = &bus_ktype;
	err = kset_register(&p->subsys);
	if (err) {
		// The kset was not registered, so no release callback will run: the name and the record
		// are freed by hand here and at the out label.
		kfree(p->subsys.kobj.name);
		goto out;
	}
	p->devices_kset = kset_create_and_add("devices", nullptr, &p->subsys.kobj);
	p->drivers_kset = kset_create_and_add("drivers", nullptr, &p->subsys.kobj);
	if (!p->devices_kset || !p->drivers_kset) {
		err = -ENOMEM;
		goto ksets_error;
	}
	err = add_attr_table(bus, bus->bus_attrs, bus_create_file, bus_remove_file);
	if (err)
		goto ksets_error;
	return 0;
ksets_error:
	kset_unregister(p->drivers_kset);
	kset_unregister(p->devices_kset);
	// Both directions are cut before the last kset_unregister(), which ends in bus_release(). That
	// deletes p, so this path must not drop it again.
	bus->p = nullptr;
	p->bus = nullptr;
	kset_unregister(&p->subsys);
	return err;
out:
	bus->p = nullptr;
	drop(p);
	return err;
}

extern "C" void bus_unregister(struct bus_type *bus)
{
	subsys_private *p = bus->p;
	if (!p)
		return;
	// Files first, then the two subdirectories, then the bus directory itself. The last unregister
	// lets bus_release() clear bus->p and delete the record, so p is dead afterwards.
	remove_attr_table(bus, bus->bus_attrs, bus_remove_file);
	kset_unregister(p->drivers_kset);
	kset_unregister(p->devices_kset);
	kset_unregister(&p->subsys);
}

extern "C" int bus_create_file(struct bus_type *bus, struct bus_attribute *attr)
{
	return bus && bus->p ? sysfs_create_file(&bus->p->subsys.kobj, &attr->attr) : -EINVAL;
}

extern "C" void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr)
{
	if (bus && bus->p)
		sysfs_remove_file(&bus->p->subsys.kobj, &attr->attr);
}

extern "C" int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data,
				int (*fn)(struct device *dev, void *data))
{
	if (!bus || !bus->p)
		return -EINVAL;
	return for_each_device_after(bus->p->devices, start, data, fn);
}

extern "C" struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
					  int (*match)(struct device *dev, void *data))
{
	if (!bus || !bus->p)
		return nullptr;
	return find_device_after(bus->p->devices, start, data, match);
}

static int match_name(struct device *dev, void *data)
{
	return !strcmp(dev_name(dev), (const char *)data);
}

extern "C" struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start,
						  const char *name)
{
	return bus_find_device(bus, start, (void *)name, match_name);
}

extern "C" int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
				int (*fn)(struct device_driver *, void *))
{
	if (!bus || !bus->p)
		return -EINVAL;
	std::vector<struct device_driver *> v;
	{
		std::lock_guard<std::recursive_mutex> g(lists_mu());
		// Copies plain pointers without references, unlike the device snapshots, because a
		// driver's memory belongs to its owner. The callbacks run without the list lock.
		v = bus->p->drivers;
	}
	int err = 0;
	for (size_t i = index_after(v, start); i < v.size() && !err; i++)
		err = fn(v[i], data);
	return err;
}

extern "C" int bus_rescan_devices(struct bus_type *bus)
{
	return bus_for_each_dev(bus, nullptr, nullptr, [](struct device *dev, void *) {
		// Devices that already have a driver are left alone. The result is 0 in any case, so one
		// device without a match does not stop the rescan.
		if (!dev->driver)
			device_attach(dev);
		return 0;
	});
}

/* ==== drivers and binding ==== */

extern "C" int device_attach(struct device *dev)
{
	int ret = 0;
	// Parent before child, the same order as in driver_attach() and device_release_driver().
	// Taking them the other way round in one place could deadlock two threads.
	if (dev->parent)
		device_lock(dev->parent);
	device_lock(dev);
	if (dev->driver) {
		// A driver set by hand before the device was added needs no matching or probe, only the
		// links and the list entry. The result is 1 when bound and 0 when the links could not be
		// made.
		ret = dev->p->bound ? 1 : device_bind_driver(dev) == 0;
	} else if (dev->bus && dev->bus->p) {
		std::vector<struct device_driver *> v;
		{
			std::lock_guard<std::recursive_mutex> g(lists_mu());
			v = dev->bus->p->drivers;
		}
		// Drivers are tried in the order they were registered. 0 from a probe means not bound and
		// the search goes on; 1 or an error such as -ENODEV ends it and is returned.
		for (auto *drv : v) {
			if (!driver_match(drv, dev))
				continue;
			ret = driver_probe_device(drv, dev);
			if (ret)
				break;
		}
	}
	device_unlock(dev);
	if (dev->parent)
		device_unlock(dev->parent);
	return ret;
}

extern "C" int device_bind_driver(struct device *dev)
{
	// Binds to the driver already in dev->driver without calling a probe. The caller has to set
	// that field first.
	int ret = driver_sysfs_add(dev);
	if (!ret)
		driver_bound(dev);
	return ret;
}

extern "C" int driver_attach(struct device_driver *drv)
{
	return bus_for_each_dev(drv->bus, nullptr, drv, [](struct device *dev, void *data) {
		auto *drv = static_cast<struct device_driver *>(data);
		if (!driver_match(drv, dev))
			return 0;
		// The match ran without locks, but whether the device is still free is tested under them,
		// so two drivers can't both bind it.
		if (dev->parent)
			device_lock(dev->parent);
		device_lock(dev);
		if (!dev->driver)
			driver_probe_device(drv, dev);
		device_unlock(dev);
		if (dev->parent)
			device_unlock(dev->parent);
		// Keeps the walk going whether or not this device was bound, as one driver may serve
		// several devices.
		return 0;
	});
}

static void release_driver_locked(struct device *dev)
{
	struct device_driver *drv = dev->driver;
	if (!drv)
		return;
	// The links go first, then the remove callback, then the managed resources. The callback may
	// still use memory and other resources from its devm_ calls, so releasing them earlier would
	// pull them away from under it.
	driver_sysfs_remove(dev);
	if (dev->bus && dev->bus->remove)
		dev->bus->remove(dev);
	else if (drv->remove)
		drv->remove(dev);
	devres_release_all(dev);
	// Cleared after the callback, which may need both the driver pointer and its private data.
	dev->driver = nullptr;
	dev_set_drvdata(dev, nullptr);
	std::lock_guard<std::recursive_mutex> g(lists_mu());
	if (drv->p) {
		auto &v = drv->p->devices;
		v.erase(std::remove(v.begin(), v.end(), dev), v.end());
	}
	dev->p->bound = false;
}

extern "C" void device_release_driver(struct device *dev)
{
	if (dev->parent)
		device_lock(dev->parent);
	device_lock(dev);
	release_driver_locked(dev);
	device_unlock(dev);
	if (dev->parent)
		device_unlock(dev->parent);
}

extern "C" int device_reprobe(struct device *dev)
{
	// Lets go of the present driver, then searches again from the first one, which may choose the
	// same driver. Finding no match gives 0 from device_attach() and counts as success here.
	if (dev->driver)
		device_release_driver(dev);
	return device_attach(dev) < 0 ? -EINVAL : 0;
}

extern "C" struct device_driver *driver_find(const char *name, struct bus_type *bus)
{
	if (!bus || !bus->p)
		return nullptr;
	struct kobject *k = kset_find_obj(bus->p->drivers_kset, name);
	if (!k)
		return nullptr;
	// The reference from the search is dropped again, so the result carries none. The caller must
	// make sure by other means that the driver stays registered while it is used.
	kobject_put(k);
	return container_of(k, driver_private, kobj)->driver;
}

extern "C" int driver_register(struct device_driver *drv)
{
	int err;
	core_init();
	if (!drv->bus || !drv->bus->p) {
		printk(KERN_ERR "Driver '%s' was unable to register with bus_type '%s' because the bus was not initialized.\n",
		       drv->name, drv->bus ? drv->bus->name : "(none)");
		return -EINVAL;
	}
	if (should_fail("driver_register", &err))
		return err;
	// Only a warning: when both have the callback the bus's version is called and the driver's own
	// is not, as in really_probe() and release_driver_locked().
	if ((drv->bus->probe && drv->probe) || (drv->bus->remove && drv->remove) ||
	    (drv->bus->shutdown && drv->shutdown))
		printk(KERN_WARNING "Driver '%s' needs updating - please use bus_type methods\n", drv->name);
	if (driver_find(drv->name, drv->bus)) {
		printk(KERN_ERR "Error: Driver '%s' is already registered, aborting...\n", drv->name);
		return -EBUSY;
	}
	auto *p = keep(new driver_private());
	p->driver = drv;
	drv->p = p;
	// With no parent given below, this set decides where the directory goes: the bus's "drivers"
	// directory, which is also where driver_find() looks for duplicates.
	p->kobj.kset = drv->bus->p->drivers_kset;
	err = kobject_init_and_add(&p->kobj, &driver_ktype, nullptr, "%s", drv->name);
	if (err) {
		drv->p = nullptr;
		// The put ends in driver_release(), which deletes p. drv->p was cleared first so that the
		// driver does not keep a pointer to it.
		kobject_put(&p->kobj);
		return err;
	}
	{
		// Listed before driver_attach() looks at the devices, while device_add() lists the device
		// before it looks at the drivers. If both happen at once, at least one of the two walks
		// sees the other side.
		std::lock_guard<std::recursive_mutex> g(lists_mu());
		drv->bus->p->drivers.push_back(drv);
	}
	if (drv->bus->drv_attrs) {
		for (int i = 0; drv->bus->drv_attrs[i].attr.name; i++)
			driver_create_file(drv, &drv->bus->drv_attrs[i]);
	}
	err = sysfs_create_groups(&p->kobj, drv->groups);
	if (err) {
		driver_unregister(drv);
		return err;
	}
	kobject_uevent(&p->kobj, KOBJ_ADD);
	if (drv->bus->p->drivers_autoprobe)
		driver_attach(drv);
	return 0;
}

extern "C" void driver_unregister(struct device_driver *drv)
{
	if (!drv || !drv->p) {
		WARN(1, "Unexpected driver unregister!\n");
		return;
	}
	driver_private *p = drv->p;
	sysfs_remove_groups(&p->kobj, drv->groups);
	remove_attr_table(drv, drv->bus->drv_attrs, driver_remove_file);
	{
		// Off the bus's list before the devices are released, so that a device that becomes free
		// is not matched with this driver again.
		std::lock_guard<std::recursive_mutex> g(lists_mu());
		auto &v = drv->bus->p->drivers;
		v.erase(std::remove(v.begin(), v.end(), drv), v.end());
	}
	// A copy is needed because device_release_driver() takes entries out of p->devices during the
	// loop. The driver is tested again for each device, as it may have been released in the
	// meantime.
	std::vector<struct device *> bound = snapshot_devices(p->devices);
	for (auto *dev : bound) {
		if (dev->driver == drv)
			device_release_driver(dev);
	}
	put_all(bound);
	kobject_uevent(&p->kobj, KOBJ_REMOVE);
	// Only now, since releasing the devices above still went through drv->p for the links and the
	// list.
	drv->p = nullptr;
	kobject_del(&p->kobj);
	kobject_put(&p->kobj);
}

extern "C" struct device_driver *get_driver(struct device_driver *drv)
{
	// Drivers are not counted here: this takes nothing, and put_driver() has nothing to give back.
	return drv;
}

extern "C" void put_driver(struct device_driver *) {}

extern "C" int driver_create_file(struct device_driver *drv, const struct driver_attribute *attr)
{
	return drv && drv->p ? sysfs_create_file(&drv->p->kobj, &attr->attr) : -EINVAL;
}

extern "C" void driver_remove_file(struct device_driver *drv, const struct driver_attribute *attr)
{
	if (drv && drv->p)
		sysfs_remove_file(&drv->p->kobj, &attr->attr);
}

extern "C" int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
				      int (*fn)(struct device *, void *))
{
	if (!drv || !drv->p)
		return -EINVAL;
	return for_each_device_after(drv->p->devices, start, data, fn);
}

extern "C" struct device *driver_find_device(struct device_driver *drv, struct device *start,
					     void *data, int (*match)(struct device *, void *))
{
	if (!drv || !drv->p)
		return nullptr;
	return find_device_after(drv->p->devices, start, data, match);
}

/* ==== classes ==== */

extern "C" int __class_register(struct class_ *cls, void *key)
{
	(void)key;
	core_init();
	auto *cp = keep(new subsys_private());
	cp->cls = cls;
	// Set up but not registered, so it has no directory of its own. It only serves as the list in
	// which get_device_parent() finds the class's directories below the various parents.
	cp->glue_dirs.kobj.ktype = &static_ktype;
	kset_init(&cp->glue_dirs);
	int err = kobject_set_name(&cp->subsys.kobj, "%s", cls->name);
	if (err) {
		drop(cp);
		return err;
	}
	// Character devices are the default. A class that wants its number links elsewhere sets
	// dev_kobj before it registers.
	if (!cls->dev_kobj)
		cls->dev_kobj = sysfs_dev_char_kobj;
	cp->subsys.kobj.kset = class_kset;
	cp->subsys.kobj.ktype = &class_ktype;
	cls->p = cp;
	err = kset_register(&cp->subsys);
	if (err) {
		cls->p = nullptr;
		kfree(cp->subsys.kobj.name);
		// class_release() has not run on this path, so the record is dropped directly. After a
		// successful kset_register() only the unregister below may end it.
		drop(cp);
		return err;
	}
	err = add_attr_table(cls, cls->class_attrs, class_create_file, class_remove_file);
	if (err) {
		kset_unregister(&cp->subsys);
		return err;
	}
	return 0;
}

extern "C" void class_unregister(struct class_ *cls)
{
	if (!cls || !cls->p)
		return;
	remove_attr_table(cls, cls->class_attrs, class_remove_file);
	kset_unregister(&cls->p->subsys);
}

static void class_create_release(struct class_ *cls)
{
	kfree(cls);
}

extern "C" struct class_ *__class_create(struct module *owner, const char *name, void *key)
{
	int err;
	if (should_fail("class_create", &err))
		return (struct class_ *)ERR_PTR(err);
	struct class_ *cls = (struct class_ *)kzalloc(sizeof(*cls), GFP_KERNEL);
	if (!cls)
		return (struct class_ *)ERR_PTR(-ENOMEM);
	// The pointer is stored, not a copy, so the string must live as long as the class.
	cls->name = name;
	cls->owner = owner;
	// Ties the memory to the class directory: the last reference runs class_release(), which calls
	// this and frees cls. class_destroy() therefore does not free anything itself.
	cls->class_release = class_create_release;
	err = __class_register(cls, key);
	if (err) {
		kfree(cls);
		return (struct class_ *)ERR_PTR(err);
	}
	return cls;
}

extern "C" void class_destroy(struct class_ *cls)
{
	// Accepts null and the error pointer that __class_create() may have returned, so a caller can
	// clean up without testing first.
	if (!cls || IS_ERR(cls))
		return;
	class_unregister(cls);
}

extern "C" int class_create_file(struct class_ *cls, const struct class_attribute *attr)
{
	return cls && cls->p ? sysfs_create_file(&cls->p->subsys.kobj, &attr->attr) : -EINVAL;
}

extern "C" void class_remove_file(struct class_ *cls, const struct class_attribute *attr)
{
	if (cls && cls->p)
		sysfs_remove_file(&cls->p->subsys.kobj, &attr->attr);
}

extern "C" int class_for_each_device(struct class_ *cls, struct device *start, void *data,
				     int (*fn)(struct device *, void *))
{
	if (!cls || !cls->p)
		return -EINVAL;
	return for_each_device_after(cls->p->devices, start, data, fn);
}

extern "C" struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
					    int (*match)(struct device *, const void *))
{
	if (!cls || IS_ERR(cls) || !cls->p)
		return nullptr;
	return find_device_after(cls->p->devices, start, data, match);
}

/* ==== managed resources ==== */

extern "C" void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp)
{
	// One zeroed block for header and resource. It belongs to the caller until devres_add()
	// attaches it to a device; a caller that gives up before that uses devres_free().
	auto *dr = (devres_node *)kzalloc(sizeof(devres_node) + size, gfp);
	if (!dr)
		return nullptr;
	dr->release = release;
	dr->size = size;
	return dr->data;
}

extern "C" void devres_free(void *res)
{
	if (res)
		kfree(node_of_res(res));
}

extern "C" void devres_add(struct device *dev, void *res)
{
	// The device owns the resource from here on. Leave it to the release at unbind or take it off
	// with a devres call first; freeing it while listed would leave a dead entry.
	std::lock_guard<std::mutex> g(devres_mu());
	dev->p->devres.push_back(node_of_res(res));
}

static devres_node *devres_take(struct device *dev, dr_release_t release, dr_match_t match,
				void *match_data, bool remove)
{
	std::lock_guard<std::mutex> g(devres_mu());
	auto &v = dev->p->devres;
	// Newest first, so that with equal entries the latest one is found, the same order in which
	// devres_release_all() works.
	for (auto it = v.rbegin(); it != v.rend(); ++it) {
		devres_node *dr = *it;
		if (dr->release != release)
			continue;
		// Called with devres_mu() held, so a match callback must only compare and must not call
		// devres functions. The release function is compared first and acts as the resource's
		// type.
		if (match && !match(dev, dr->data, match_data))
			continue;
		if (remove)
			v.erase(std::next(it).base());
		return dr;
	}
	return nullptr;
}

extern "C" void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	devres_node *dr = devres_take(dev, release, match, match_data, false);
	return dr ? dr->data : nullptr;
}

extern "C" void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	// The resource leaves the list without being released or freed; the caller owns it again.
	devres_node *dr = devres_take(dev, release, match, match_data, true);
	return dr ? dr->data : nullptr;
}

extern "C" int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	// Frees the memory without calling the release callback, for a caller that has already undone
	// the effect itself. devres_release() is the variant that runs it.
	devres_free(res);
	return 0;
}

extern "C" int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data)
{
	void *res = devres_remove(dev, release, match, match_data);
	if (!res)
		return -ENOENT;
	release(dev, res);
	devres_free(res);
	return 0;
}

extern "C" int devres_release_all(struct device *dev)
{
	if (!dev->p)
		return -ENODEV;
	int n = 0;
	// Takes one entry at a time and reads the list afresh in each round, so a resource that a
	// callback adds is released too. The lock is dropped before the callback, which may itself use
	// devres functions.
	for (;;) {
		devres_node *dr;
		{
			std::lock_guard<std::mutex> g(devres_mu());
			if (dev->p->devres.empty())
				break;
			dr = dev->p->devres.back();
			dev->p->devres.pop_back();
		}
		if (dr->release)
			dr->release(dev, dr->data);
		kfree(dr);
		n++;
	}
	return n;
}

// Nothing to undo, since the memory is the resource and is freed with its node. The function still
// matters: its address marks these entries for devm_kfree().
static void devm_kmalloc_release(struct device *, void *) {}

static int devm_kmalloc_match(struct device *, void *res, void *data)
{
	return res == data;
}

extern "C" void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp)
{
	void *p = devres_alloc(devm_kmalloc_release, size, gfp);
	if (p)
		devres_add(dev, p);
	return p;
}

extern "C" void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp)
{
	return devm_kmalloc(dev, size, gfp); /* devres_alloc zeroes */
}

extern "C" void devm_kfree(struct device *dev, void *p)
{
	// The pointer itself is the key. One that does not belong to this device, or was already
	// freed, gives -ENOENT and so a warning.
	int rc = devres_destroy(dev, devm_kmalloc_release, devm_kmalloc_match, p);
	WARN_ON(rc);
}

extern "C" char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp)
{
	if (!s)
		return nullptr;
	size_t n = strlen(s) + 1;
	char *p = (char *)devm_kmalloc(dev, n, gfp);
	if (p)
		memcpy(p, s, n);
	return p;
}

// A callback with its argument, stored as a managed resource so that it runs in line with the
// others, newest first.
struct action_devres {
	void *data;
	void (*action)(void *);
};

static void devm_action_release(struct device *, void *res)
{
	auto *a = (action_devres *)res;
	a->action(a->data);
}

static int devm_action_match(struct device *, void *res, void *p)
{
	auto *a = (action_devres *)res;
	auto *b = (action_devres *)p;
	// Both parts must agree, so the same callback can be registered for several objects and
	// removed for one of them.
	return a->action == b->action && a->data == b->data;
}

extern "C" int devm_add_action(struct device *dev, void (*action)(void *), void *data)
{
	auto *a = (action_devres *)devres_alloc(devm_action_release, sizeof(action_devres), GFP_KERNEL);
	if (!a)
		return -ENOMEM;
	a->data = data;
	a->action = action;
	devres_add(dev, a);
	return 0;
}

extern "C" void devm_remove_action(struct device *dev, void (*action)(void *), void *data)
{
	// A stand-alone key on the stack, compared by content. The action is taken off and not run, as
	// devres_destroy() skips release callbacks; if none matches there is a warning.
	action_devres a{data, action};
	WARN_ON(devres_destroy(dev, devm_action_release, devm_action_match, &a));
}

/* ==== log wrappers ==== */

extern "C" const char *dev_driver_string(const struct device *dev)
{
	// Read once into a local, as another thread may clear dev->driver between the test and the
	// use. Without a driver the name of the bus is used, then that of the class, then an empty
	// string.
	struct device_driver *drv = ACCESS_ONCE(dev->driver);
	return drv ? drv->name : (dev->bus ? dev->bus->name : (dev->class_ ? dev->class_->name : ""));
}

static int dev_vprintk(const char *level, const struct device *dev, const char *fmt, va_list args)
{
	char msg[1024];
	// The message is formatted first, so prefix and text go out in one printk() call and can't be
	// separated by other output. Text beyond 1023 characters is cut off.
	vsnprintf(msg, sizeof(msg), fmt, args);
	if (!dev)
		return printk("%s(NULL device *): %s", level, msg);
	return printk("%s%s %s: %s", level, dev_driver_string(dev), dev_name(dev), msg);
}

extern "C" int dev_printk(const char *level, const struct device *dev, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int r = dev_vprintk(level, dev, fmt, args);
	va_end(args);
	return r;
}

#define DEFINE_DEV_LEVEL(fn, level) \
	extern "C" int fn(const struct device *dev, const char *fmt, ...) \
	{ \
		va_list args; \
		va_start(args, fmt); \
		int r = dev_vprintk(level, dev, fmt, args); \
		va_end(args); \
		return r; \
	}
DEFINE_DEV_LEVEL(dev_emerg, KERN_EMERG)
DEFINE_DEV_LEVEL(dev_alert, KERN_ALERT)
DEFINE_DEV_LEVEL(dev_crit, KERN_CRIT)
DEFINE_DEV_LEVEL(dev_err, KERN_ERR)
DEFINE_DEV_LEVEL(dev_warn, KERN_WARNING)
DEFINE_DEV_LEVEL(dev_notice, KERN_NOTICE)
DEFINE_DEV_LEVEL(_dev_info, KERN_INFO)

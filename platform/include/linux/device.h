/*
 * Ties hardware to the code that runs it and shows the result in sysfs. A bus holds devices and
 * drivers, and its match callback decides which belong together; a class groups devices by
 * function, whatever their bus. A device is set up, added, bound to a driver through probe, and
 * unbound through remove, after which its managed resources are released. Devices are kobjects
 * underneath, so their lifetime follows a reference count, and taking one off the system with
 * device_del is separate from dropping the last reference.
 */
#pragma once
/* The device model: devices, drivers, buses and classes, their sysfs
 * directories (/sys/devices, /sys/bus, /sys/class, /sys/dev) and their
 * /dev nodes, device attributes, managed resources and the dev_* log
 * wrappers. */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/kdev_t.h>
#include <linux/kobject.h>
#include <linux/sysfs.h>
#include <linux/stat.h>
#include <linux/printk.h>
#include <linux/module.h>

struct device;
struct device_private;
struct device_driver;
struct driver_private;
struct class_;
struct subsys_private;
struct bus_type;
struct device_node;
struct of_device_id;
struct acpi_device_id;
struct dev_pm_ops;
struct iommu_ops;
struct iommu_group;
struct device_dma_parameters;
struct kobj_uevent_env;
struct kobj_ns_type_operations;
/* The struct is incomplete here, which is enough to declare the suspend callbacks; a file that
   defines or calls one needs the full type. */
typedef struct pm_message pm_message_t;

/* ---- buses ---- */
struct bus_attribute {
	struct attribute attr;
	ssize_t (*show)(struct bus_type *bus, char *buf);
	/* By sysfs convention a store returns the number of bytes it consumed or a negative error, and
	   a show returns the length it wrote into buf, which is one page. */
	ssize_t (*store)(struct bus_type *bus, const char *buf, size_t count);
};
/* BUS_ATTR(speed, ...) defines a variable named bus_attr_speed; the prefix keeps it apart from
   driver, class and device attributes of the same name. */
#define BUS_ATTR(_name, _mode, _show, _store) \
	struct bus_attribute bus_attr_##_name = __ATTR(_name, _mode, _show, _store)

struct bus_type {
	const char *name;
	const char *dev_name;
	struct device *dev_root;
	struct bus_attribute *bus_attrs;
	struct device_attribute *dev_attrs;
	struct driver_attribute *drv_attrs;
	int (*match)(struct device *dev, struct device_driver *drv);
	int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
	int (*probe)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);
	const struct dev_pm_ops *pm;
	struct iommu_ops *iommu_ops;
	struct subsys_private *p;
};

/* ---- drivers ---- */
struct device_driver {
	const char *name;
	struct bus_type *bus;
	struct module *owner;
	const char *mod_name;
	bool suppress_bind_attrs;
	const struct of_device_id *of_match_table;
	const struct acpi_device_id *acpi_match_table;
	int (*probe)(struct device *dev);
	int (*remove)(struct device *dev);
	void (*shutdown)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);
	const struct attribute_group **groups;
	const struct dev_pm_ops *pm;
	struct driver_private *p;
};

struct driver_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device_driver *driver, char *buf);
	ssize_t (*store)(struct device_driver *driver, const char *buf, size_t count);
};
#define DRIVER_ATTR(_name, _mode, _show, _store) \
	struct driver_attribute driver_attr_##_name = __ATTR(_name, _mode, _show, _store)

/* ---- classes ----
 * The kernel's struct class, spelled struct class_ because "class" is a
 * C++ keyword (so is the member: device->class_). */
struct class_ {
	const char *name;
	struct module *owner;
	struct class_attribute *class_attrs;
	struct device_attribute *dev_attrs;
	struct bin_attribute *dev_bin_attrs;
	/* where the class's devices are listed by number: /sys/dev/char */
	struct kobject *dev_kobj;
	int (*dev_uevent)(struct device *dev, struct kobj_uevent_env *env);
	/* name of the /dev node (NULL: the device's name) and its mode */
	char *(*devnode)(struct device *dev, umode_t *mode);
	void (*class_release)(struct class_ *cls);
	void (*dev_release)(struct device *dev);
	int (*suspend)(struct device *dev, pm_message_t state);
	int (*resume)(struct device *dev);
	const struct kobj_ns_type_operations *ns_type;
	const struct dev_pm_ops *pm;
	struct subsys_private *p;
};

struct class_attribute {
	struct attribute attr;
	ssize_t (*show)(struct class_ *cls, struct class_attribute *attr, char *buf);
	ssize_t (*store)(struct class_ *cls, struct class_attribute *attr,
			 const char *buf, size_t count);
};
#define CLASS_ATTR(_name, _mode, _show, _store) \
	struct class_attribute class_attr_##_name = __ATTR(_name, _mode, _show, _store)

/* ---- devices ---- */
struct device_type {
	const char *name;
	const struct attribute_group **groups;
	int (*uevent)(struct device *dev, struct kobj_uevent_env *env);
	/* Unlike the class version, this one can also choose the owner and group of the node. */
	char *(*devnode)(struct device *dev, umode_t *mode, uid_t *uid, gid_t *gid);
	void (*release)(struct device *dev);
	const struct dev_pm_ops *pm;
};

struct device_attribute {
	struct attribute attr;
	ssize_t (*show)(struct device *dev, struct device_attribute *attr, char *buf);
	ssize_t (*store)(struct device *dev, struct device_attribute *attr,
			 const char *buf, size_t count);
};
/* Takes the handlers by explicit name; the RW, RO and WO forms below derive them from _name, so
   DEVICE_ATTR_RW(speed) needs speed_show and speed_store to be declared first. */
#define DEVICE_ATTR(_name, _mode, _show, _store) \
	struct device_attribute dev_attr_##_name = __ATTR(_name, _mode, _show, _store)
#define DEVICE_ATTR_RW(_name) struct device_attribute dev_attr_##_name = __ATTR_RW(_name)
#define DEVICE_ATTR_RO(_name) struct device_attribute dev_attr_##_name = __ATTR_RO(_name)
#define DEVICE_ATTR_WO(_name) struct device_attribute dev_attr_##_name = __ATTR_WO(_name)

struct device {
	struct device *parent;
	struct device_private *p;
	/* Embedded, not pointed to: it carries the name, the sysfs directory and the reference count
	   of the whole device. The memory must therefore stay until the release callback runs, and
	   must not be freed directly once device_initialize has been called. */
	struct kobject kobj;
	/* While set, it wins over the kobject's name in dev_name; useful for devices defined
	   statically, whose initialiser cannot call dev_set_name. */
	const char *init_name;
	const struct device_type *type;
	struct bus_type *bus;
	struct device_driver *driver;
	void *platform_data;
	void *driver_data;
	/* A pointer, so the mask needs storage that lives as long as the device; the coherent mask
	   below is held in place. */
	u64 *dma_mask;
	u64 coherent_dma_mask;
	struct device_dma_parameters *dma_parms;
	struct list_head dma_pools;
	struct device_node *of_node;
	dev_t devt;
	u32 id;
	struct class_ *class_; /* the kernel's "class", a C++ keyword */
	const struct attribute_group **groups;
	void (*release)(struct device *dev);
	struct iommu_group *iommu_group;
};

static inline struct device *kobj_to_dev(struct kobject *kobj)
{
	/* Steps back from the member to the struct around it, so it holds only for a kobject that is
	   embedded in a struct device; any other gives a wild pointer with no check. */
	return container_of(kobj, struct device, kobj);
}
static inline const char *dev_name(const struct device *dev)
{
	if (dev->init_name)
		return dev->init_name;
	return kobject_name(&dev->kobj);
}
/* Accepts NULL and then returns NULL, while dev_set_drvdata and dev_get_platdata dereference dev
   straight away. */
static inline void *dev_get_drvdata(const struct device *dev) { return dev ? dev->driver_data : NULL; }
static inline int dev_set_drvdata(struct device *dev, void *data)
{
	dev->driver_data = data;
	return 0;
}
static inline void *dev_get_platdata(const struct device *dev) { return dev->platform_data; }
/* -1 is the kernel's value for no NUMA node in particular, so callers that pass it to an allocator
   state no preference. */
static inline int dev_to_node(struct device *dev) { (void)dev; return -1; }

/* Managed resources: released after the driver's remove or a failed probe. */
typedef void (*dr_release_t)(struct device *dev, void *res);
/* Picks among resources that share a release function; nonzero means res is the one wanted, and
   match_data comes through from the caller. */
typedef int (*dr_match_t)(struct device *dev, void *res, void *match_data);

#ifdef __cplusplus
extern "C" {
#endif

/* ---- root objects ---- */
extern struct kobject *sysfs_dev_char_kobj;   /* /sys/dev/char */
extern struct kobject *sysfs_dev_block_kobj;  /* /sys/dev/block */
extern struct device platform_bus;            /* /sys/devices/platform */

/* ---- buses ---- */
int bus_register(struct bus_type *bus);
void bus_unregister(struct bus_type *bus);
int bus_rescan_devices(struct bus_type *bus);
int bus_create_file(struct bus_type *bus, struct bus_attribute *attr);
void bus_remove_file(struct bus_type *bus, struct bus_attribute *attr);
/* Calls fn for the devices after start, or from the beginning when start is NULL, and stops at the
   first nonzero return, which it passes back. */
int bus_for_each_dev(struct bus_type *bus, struct device *start, void *data,
		     int (*fn)(struct device *dev, void *data));
/* The device found carries a reference that the caller drops with put_device; NULL means that none
   matched. */
struct device *bus_find_device(struct bus_type *bus, struct device *start, void *data,
			       int (*match)(struct device *dev, void *data));
struct device *bus_find_device_by_name(struct bus_type *bus, struct device *start,
				       const char *name);
int bus_for_each_drv(struct bus_type *bus, struct device_driver *start, void *data,
		     int (*fn)(struct device_driver *, void *));

/* ---- drivers ---- */
int driver_register(struct device_driver *drv);
void driver_unregister(struct device_driver *drv);
struct device_driver *get_driver(struct device_driver *drv);
void put_driver(struct device_driver *drv);
struct device_driver *driver_find(const char *name, struct bus_type *bus);
int driver_create_file(struct device_driver *driver, const struct driver_attribute *attr);
void driver_remove_file(struct device_driver *driver, const struct driver_attribute *attr);
int driver_for_each_device(struct device_driver *drv, struct device *start, void *data,
			   int (*fn)(struct device *dev, void *));
struct device *driver_find_device(struct device_driver *drv, struct device *start, void *data,
				  int (*match)(struct device *dev, void *data));
int driver_attach(struct device_driver *drv);
/* Returns 1 when a driver was bound, 0 when none fitted and a negative error otherwise, so a plain
   nonzero test does not mean failure. */
int device_attach(struct device *dev);
int device_bind_driver(struct device *dev);
void device_release_driver(struct device *dev);
int device_reprobe(struct device *dev);

/* ---- classes ---- */
int __class_register(struct class_ *cls, void *key);
void class_unregister(struct class_ *cls);
/* A class of that name (/sys/class/<name>), or an ERR_PTR. */
struct class_ *__class_create(struct module *owner, const char *name, void *key);
void class_destroy(struct class_ *cls);
int class_create_file(struct class_ *cls, const struct class_attribute *attr);
void class_remove_file(struct class_ *cls, const struct class_attribute *attr);
int class_for_each_device(struct class_ *cls, struct device *start, void *data,
			  int (*fn)(struct device *dev, void *data));
struct device *class_find_device(struct class_ *cls, struct device *start, const void *data,
				 int (*match)(struct device *, const void *));

/* ---- devices ---- */
void device_initialize(struct device *dev);
/* device_register is device_initialize followed by this. After a failure, drop the reference with
   put_device instead of freeing the memory, since the kobject may already own a name. */
int device_add(struct device *dev);
void device_del(struct device *dev);
int device_register(struct device *dev);
void device_unregister(struct device *dev);
struct device *get_device(struct device *dev);
void put_device(struct device *dev);
/* __printf(2, 3) tells the compiler that argument 2 is the format and its values start at 3, so
   mismatches are reported at build time. */
int dev_set_name(struct device *dev, const char *name, ...) __printf(2, 3);
int device_rename(struct device *dev, const char *new_name);
int device_for_each_child(struct device *dev, void *data, int (*fn)(struct device *dev, void *data));
struct device *device_find_child(struct device *dev, void *data,
				 int (*match)(struct device *dev, void *data));
bool device_is_registered(struct device *dev);
void device_lock(struct device *dev);
int device_trylock(struct device *dev);
void device_unlock(struct device *dev);
/* A class device with a /dev node, or an ERR_PTR. */
struct device *device_create(struct class_ *cls, struct device *parent, dev_t devt,
			     void *drvdata, const char *fmt, ...) __printf(5, 6);
struct device *device_create_vargs(struct class_ *cls, struct device *parent, dev_t devt,
				   void *drvdata, const char *fmt, va_list vargs);
struct device *device_create_with_groups(struct class_ *cls, struct device *parent, dev_t devt,
					 void *drvdata, const struct attribute_group **groups,
					 const char *fmt, ...) __printf(6, 7);
void device_destroy(struct class_ *cls, dev_t devt);
int device_create_file(struct device *dev, const struct device_attribute *entry);
void device_remove_file(struct device *dev, const struct device_attribute *attr);
int device_create_bin_file(struct device *dev, const struct bin_attribute *attr);
void device_remove_bin_file(struct device *dev, const struct bin_attribute *attr);
int device_add_groups(struct device *dev, const struct attribute_group **groups);
void device_remove_groups(struct device *dev, const struct attribute_group **groups);
/* A device of its own under /sys/devices/<name> for grouping others. */
struct device *__root_device_register(const char *name, struct module *owner);
void root_device_unregister(struct device *root);

/* ---- managed resources ---- */
void *devres_alloc(dr_release_t release, size_t size, gfp_t gfp);
/* For a resource not yet handed over by devres_add; once added, it belongs to the device and goes
   through the calls below. */
void devres_free(void *res);
void devres_add(struct device *dev, void *res);
void *devres_find(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
/* The three ways out differ: devres_remove returns the resource to the caller, devres_destroy
   frees it without running its release function, and devres_release runs that function and then
   frees it. */
void *devres_remove(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_destroy(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
int devres_release(struct device *dev, dr_release_t release, dr_match_t match, void *match_data);
/* Works from the newest resource to the oldest, so something that depends on an earlier allocation
   goes before it. */
int devres_release_all(struct device *dev);
void *devm_kmalloc(struct device *dev, size_t size, gfp_t gfp);
void *devm_kzalloc(struct device *dev, size_t size, gfp_t gfp);
void devm_kfree(struct device *dev, void *p);
char *devm_kstrdup(struct device *dev, const char *s, gfp_t gfp);
int devm_add_action(struct device *dev, void (*action)(void *), void *data);
void devm_remove_action(struct device *dev, void (*action)(void *), void *data);

/* ---- log wrappers: "<driver> <device>: message" ---- */
const char *dev_driver_string(const struct device *dev);
int dev_printk(const char *level, const struct device *dev, const char *fmt, ...) __printf(3, 4);
int dev_emerg(const struct device *dev, const char *fmt, ...) __printf(2, 3);
int dev_alert(const struct device *dev, const char *fmt, ...) __printf(2, 3);
int dev_crit(const struct device *dev, const char *fmt, ...) __printf(2, 3);
int dev_err(const struct device *dev, const char *fmt, ...) __printf(2, 3);
int dev_warn(const struct device *dev, const char *fmt, ...) __printf(2, 3);
int dev_notice(const struct device *dev, const char *fmt, ...) __printf(2, 3);
int _dev_info(const struct device *dev, const char *fmt, ...) __printf(2, 3);
#ifdef __cplusplus
}
#endif

#define class_register(cls) __class_register(cls, NULL)
#define class_create(owner, name) __class_create(owner, name, NULL)
/* THIS_MODULE expands where the macro is used, so the owner is the calling module and not the
   device core. */
#define root_device_register(name) __root_device_register(name, THIS_MODULE)
#define dev_info(dev, fmt, ...) _dev_info(dev, fmt, ##__VA_ARGS__)
#ifdef DEBUG
#define dev_dbg(dev, fmt, ...) dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__)
#else
/* The call sits behind if (0): the compiler still checks format and arguments, but nothing is
   printed and the arguments are not evaluated, so they must not carry side effects the driver
   needs. */
#define dev_dbg(dev, fmt, ...) \
	do { if (0) dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__); } while (0)
#endif
/* Stays silent even when DEBUG is defined. */
#define dev_vdbg(dev, fmt, ...) \
	do { if (0) dev_printk(KERN_DEBUG, dev, fmt, ##__VA_ARGS__); } while (0)
/* fmt is pasted onto a literal prefix, so it must itself be a string literal. */
#define dev_WARN(dev, fmt, ...) WARN(1, "%s %s: " fmt, dev_driver_string(dev), dev_name(dev), ##__VA_ARGS__)
/* Plain aliases that apply no rate limit of their own. */
#define dev_err_ratelimited dev_err
#define dev_warn_ratelimited dev_warn
#define dev_info_ratelimited dev_info

/* Driver registration boilerplate of bus-specific helpers. */
#define module_driver(__driver, __register, __unregister, ...) \
	static int __init __driver##_init(void) { return __register(&(__driver), ##__VA_ARGS__); } \
	module_init(__driver##_init); \
	static void __exit __driver##_exit(void) { __unregister(&(__driver), ##__VA_ARGS__); } \
	module_exit(__driver##_exit);

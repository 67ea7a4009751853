/*
 * Declares the kobject, the kset that groups kobjects, and the calls that name, show, count and
 * announce them. A kobject is embedded in a larger structure, and its ktype supplies the release
 * function and the sysfs operations. A kset carries a kobject of its own, so the inline helpers at
 * the end turn kset references into kobject references and back.
 */
#pragma once
/* kobjects: reference-counted objects that show as sysfs directories. */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/sysfs.h>

struct kobject;
struct kset;

enum kobject_action {
	KOBJ_ADD,
	KOBJ_REMOVE,
	KOBJ_CHANGE,
	KOBJ_MOVE,
	KOBJ_ONLINE,
	KOBJ_OFFLINE,
	/* Not an action but the bound of the list: the actions run from 0 to 5, so this is 6. */
	KOBJ_MAX
};

struct kobj_type {
	/* Runs when the last reference goes, and is the place to free the structure that embeds the
	   kobject; freeing it earlier would leave other holders with a dangling pointer. */
	void (*release)(struct kobject *kobj);
	const struct sysfs_ops *sysfs_ops;
	struct attribute **default_attrs;
};

struct kobject {
	const char *name;
	struct list_head entry;
	struct kobject *parent;
	struct kset *kset;
	struct kobj_type *ktype;
	void *sd;            /* the sysfs directory while it is shown */
	long refcount;       /* references; the object is released at 0 */
	/* These flags share one word, so setting one rewrites its neighbours too; concurrent writers
	   need a common lock even when they touch different flags. */
	unsigned int state_initialized:1;
	unsigned int state_in_sysfs:1;
	unsigned int state_add_uevent_sent:1;
	unsigned int state_remove_uevent_sent:1;
	unsigned int uevent_suppress:1;
};

/* A group of kobjects that share a directory (/sys/bus, /sys/class ...). */
struct kset_uevent_ops;
struct kset {
	struct list_head list;
	/* The group's own directory and reference count. It is not the first member, so a kset pointer
	   and its kobject pointer differ and must not be cast into each other. */
	struct kobject kobj;
	const struct kset_uevent_ops *uevent_ops;
};

/* Attribute files of plain kobjects (kobject_create_and_add directories). */
struct kobj_attribute {
	struct attribute attr;
	ssize_t (*show)(struct kobject *kobj, struct kobj_attribute *attr, char *buf);
	ssize_t (*store)(struct kobject *kobj, struct kobj_attribute *attr,
			 const char *buf, size_t count);
};

#ifdef __cplusplus
extern "C" {
#endif
extern const struct sysfs_ops kobj_sysfs_ops;
/* /sys/kernel, /sys/kernel/mm, /sys/hypervisor, /sys/power, /sys/firmware */
extern struct kobject *kernel_kobj;
extern struct kobject *mm_kobj;
extern struct kobject *hypervisor_kobj;
extern struct kobject *power_kobj;
extern struct kobject *firmware_kobj;

int kobject_set_name(struct kobject *kobj, const char *name, ...) __printf(2, 3);
int kobject_set_name_vargs(struct kobject *kobj, const char *fmt, va_list vargs);
void kobject_init(struct kobject *kobj, struct kobj_type *ktype);
int kobject_add(struct kobject *kobj, struct kobject *parent, const char *fmt, ...) __printf(3, 4);
int kobject_init_and_add(struct kobject *kobj, struct kobj_type *ktype, struct kobject *parent,
			 const char *fmt, ...) __printf(4, 5);
void kobject_del(struct kobject *kobj);
struct kobject *kobject_create(void);
/* A directory name under parent (/sys when NULL); NULL on failure. */
struct kobject *kobject_create_and_add(const char *name, struct kobject *parent);
int kobject_rename(struct kobject *kobj, const char *new_name);
struct kobject *kobject_get(struct kobject *kobj);
void kobject_put(struct kobject *kobj);
/* The sysfs path of the object below /sys ("/devices/platform/cpld"). */
char *kobject_get_path(struct kobject *kobj, gfp_t flag);
int kobject_uevent(struct kobject *kobj, enum kobject_action action);
int kobject_uevent_env(struct kobject *kobj, enum kobject_action action, char *envp[]);

void kset_init(struct kset *kset);
int kset_register(struct kset *kset);
void kset_unregister(struct kset *kset);
struct kset *kset_create_and_add(const char *name, const struct kset_uevent_ops *u,
				 struct kobject *parent_kobj);
struct kobject *kset_find_obj(struct kset *kset, const char *name);
#ifdef __cplusplus
}
#endif

static inline const char *kobject_name(const struct kobject *kobj) { return kobj->name; }
/* Only for a kobject embedded in a kset. NULL is tested first because subtracting the member
   offset from it would yield a bogus non-NULL pointer. */
static inline struct kset *to_kset(struct kobject *kobj)
{
	return kobj ? container_of(kobj, struct kset, kobj) : NULL;
}
/* Takes the reference on the embedded kobject and converts the result back, so a NULL k, or a NULL
   from kobject_get, comes out as NULL. */
static inline struct kset *kset_get(struct kset *k)
{
	return k ? to_kset(kobject_get(&k->kobj)) : NULL;
}
/* Unlike kset_get this has no NULL test, so k must point to a kset. */
static inline void kset_put(struct kset *k) { kobject_put(&k->kobj); }
static inline struct kobj_type *get_ktype(struct kobject *kobj) { return kobj->ktype; }

/*
 * Lets kernel objects publish values as files, each described by a small struct that initializer
 * macros fill in. The operations in sysfs_ops are handed only the plain struct attribute, which is
 * embedded in a larger one, so they have to step back to the enclosing struct to find its own show
 * and store functions. Binary files bypass that step and carry their read, write and mmap
 * functions themselves. What a create, merge or link call adds has a matching call that takes it
 * away, given the same attribute, group or name.
 */
#pragma once
/* sysfs: attribute files of kobjects. A show operation fills one page
 * (PAGE_SIZE, 4096 bytes) and returns the length; a store operation gets
 * at most 4095 bytes, NUL-terminated. */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/stat.h>

struct kobject;
struct file;
struct vm_area_struct;
struct bin_attribute;

#ifndef __stringify
/* Two levels are needed so that a macro argument is expanded before it becomes text: with N
   defined as 4, __stringify(N) gives "4" while __stringify_1(N) gives "N". */
#define __stringify_1(x...) #x
#define __stringify(x...) __stringify_1(x)
#endif

struct attribute {
	const char *name;
	umode_t mode;
};

/* A set of files added and removed together. Both arrays end with a NULL pointer. With a NULL name
   the files go straight into the object's directory, otherwise into a subdirectory of that name. */
struct attribute_group {
	const char *name;
	/* Returns the mode to use for the attribute at the given index, or 0 to leave that file out. */
	umode_t (*is_visible)(struct kobject *, struct attribute *, int);
	struct attribute **attrs;
	struct bin_attribute **bin_attrs;
};

/* Fits any struct that has members attr, show and store, because it initializes them by name. */
#define __ATTR(_name, _mode, _show, _store) { \
	.attr = { .name = __stringify(_name), .mode = _mode }, \
	.show = _show, \
	.store = _store, \
}
/* The show function must be named after the attribute: __ATTR_RO(speed) needs speed_show. The
   store member is not mentioned, so it starts as NULL. */
#define __ATTR_RO(_name) { \
	.attr = { .name = __stringify(_name), .mode = S_IRUGO }, \
	.show = _name##_show, \
}
#define __ATTR_WO(_name) { \
	.attr = { .name = __stringify(_name), .mode = S_IWUSR }, \
	.store = _name##_store, \
}
#define __ATTR_RW(_name) __ATTR(_name, (S_IWUSR | S_IRUGO), _name##_show, _name##_store)
/* Ends an array of such structs; the NULL name is what a loop over the array stops at. */
#define __ATTR_NULL { .attr = { .name = NULL } }

#define attr_name(_attr) (_attr).attr.name

/* A file whose contents the owner serves at any offset (up to size bytes
 * when size is not 0), one page at most per call. */
struct bin_attribute {
	struct attribute attr;
	size_t size;
	void *private_data; /* the kernel's "private", a C++ keyword */
	ssize_t (*read)(struct file *, struct kobject *, struct bin_attribute *,
			char *, loff_t, size_t);
	ssize_t (*write)(struct file *, struct kobject *, struct bin_attribute *,
			 char *, loff_t, size_t);
	int (*mmap)(struct file *, struct kobject *, struct bin_attribute *attr,
		    struct vm_area_struct *vma);
};
/* Leaves private_data and mmap NULL; an owner that needs them sets them before creating the file. */
#define __BIN_ATTR(_name, _mode, _read, _write, _size) { \
	.attr = { .name = __stringify(_name), .mode = _mode }, \
	.size = _size, \
	.read = _read, \
	.write = _write, \
}
/* BIN_ATTR(rom, ...) defines bin_attr_rom for a file called "rom". It names no storage class, so
   static can be written in front. */
#define BIN_ATTR(_name, _mode, _read, _write, _size) \
	struct bin_attribute bin_attr_##_name = __BIN_ATTR(_name, _mode, _read, _write, _size)

struct sysfs_ops {
	ssize_t (*show)(struct kobject *, struct attribute *, char *);
	ssize_t (*store)(struct kobject *, struct attribute *, const char *, size_t);
};

#ifdef __cplusplus
extern "C" {
#endif
int sysfs_create_file(struct kobject *kobj, const struct attribute *attr);
/* The array of pointers ends with NULL, here and in sysfs_remove_files. */
int sysfs_create_files(struct kobject *kobj, const struct attribute **attr);
int sysfs_chmod_file(struct kobject *kobj, const struct attribute *attr, umode_t mode);
void sysfs_remove_file(struct kobject *kobj, const struct attribute *attr);
void sysfs_remove_files(struct kobject *kobj, const struct attribute **attr);
int sysfs_add_file_to_group(struct kobject *kobj, const struct attribute *attr, const char *group);
void sysfs_remove_file_from_group(struct kobject *kobj, const struct attribute *attr,
				  const char *group);

int sysfs_create_bin_file(struct kobject *kobj, const struct bin_attribute *attr);
void sysfs_remove_bin_file(struct kobject *kobj, const struct bin_attribute *attr);

int sysfs_create_link(struct kobject *kobj, struct kobject *target, const char *name);
int sysfs_create_link_nowarn(struct kobject *kobj, struct kobject *target, const char *name);
void sysfs_remove_link(struct kobject *kobj, const char *name);
int sysfs_rename_link(struct kobject *kobj, struct kobject *target, const char *old_name,
		      const char *new_name);

int sysfs_create_group(struct kobject *kobj, const struct attribute_group *grp);
int sysfs_create_groups(struct kobject *kobj, const struct attribute_group **groups);
int sysfs_update_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_remove_groups(struct kobject *kobj, const struct attribute_group **groups);
/* Adds the files to a group directory that already exists under the group's name, rather than
   making one. */
int sysfs_merge_group(struct kobject *kobj, const struct attribute_group *grp);
void sysfs_unmerge_group(struct kobject *kobj, const struct attribute_group *grp);

/* Wakes pollers of the attribute (dir may name a group's directory):
 * their poll reports POLLERR | POLLPRI until they read it again. */
void sysfs_notify(struct kobject *kobj, const char *dir, const char *attr);
#ifdef __cplusplus
}
#endif

/* Does nothing, as struct attribute has no member beyond name and mode to prepare. */
static inline void sysfs_attr_init(struct attribute *attr) { (void)attr; }
static inline void sysfs_bin_attr_init(struct bin_attribute *attr) { (void)attr; }

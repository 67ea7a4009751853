/*
 * Device-file helper shared by the board's modules: turns a filled
 * devicefs_entry into a live character device (the cdev, one class named
 * like the node, the node itself) and takes it down again.
 *
 * The code is one shared source (devicefs.cpp) that each module compiles
 * under its own names: a module source defines
 *	DEVICEFS_CREATE_FN   name of the create operation (optional)
 *	DEVICEFS_DESTROY_FN  name of the destroy operation
 *	DEVICEFS_LOG_HEADER  the module's log header, e.g. "FPGA_CDEV"
 * and includes "devicefs.cpp"; its other sources declare the operations
 * with DEVICEFS_DECLARE.
 */
#pragma once
#include <linux/types.h>
#include <linux/cdev.h>

struct file_operations;
struct class_;
struct device;

#define DEVICEFS_NAME_LEN 12

struct devicefs_entry {
	u32 owner_data;               /* the owner's; the helper never touches it */
	char name[DEVICEFS_NAME_LEN]; /* node, class and log name (at most 9 characters) */
	dev_t devt;                   /* set by the owner */
	const struct file_operations *fops;
	struct cdev cdev;             /* cdev_init'ed by the owner, owner module set */
	struct class_ *devclass;      /* set by create */
	struct device *devnode;       /* set by create */
};

#define DEVICEFS_DECLARE(create_fn, destroy_fn) \
	extern "C" int create_fn(struct devicefs_entry *entry); \
	extern "C" void destroy_fn(struct devicefs_entry *entry)
#define DEVICEFS_DECLARE_DESTROY(destroy_fn) \
	extern "C" void destroy_fn(struct devicefs_entry *entry)

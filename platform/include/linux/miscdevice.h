#pragma once
/* Misc devices: character devices of major 10 with a node of their own. */
#include <linux/types.h>
#include <linux/major.h>
#include <linux/kdev_t.h>
#include <linux/device.h>

#define PSMOUSE_MINOR 1
#define MS_BUSMOUSE_MINOR 2
#define ATIXL_BUSMOUSE_MINOR 3
#define ATARIMOUSE_MINOR 5
#define SUN_MOUSE_MINOR 6
#define APOLLO_MOUSE_MINOR 7
#define PC110PAD_MINOR 9
#define WATCHDOG_MINOR 130
#define TEMP_MINOR 131
#define RTC_MINOR 135
#define EFI_RTC_MINOR 136
#define SUN_OPENPROM_MINOR 139
#define DMAPI_MINOR 140
#define NVRAM_MINOR 144
#define SGI_MMTIMER 153
#define STORE_QUEUE_MINOR 155
#define HPET_MINOR 228
#define FUSE_MINOR 229
#define KVM_MINOR 232
#define BTRFS_MINOR 234
#define AUTOFS_MINOR 235
#define MAPPER_CTRL_MINOR 236
#define LOOP_CTRL_MINOR 237
#define VHOST_NET_MINOR 238
#define UHID_MINOR 239
#define MISC_DYNAMIC_MINOR 255

struct file_operations;

struct miscdevice {
	int minor;
	const char *name;
	const struct file_operations *fops;
	struct list_head list;
	struct device *parent;
	struct device *this_device;
	const char *nodename;
	umode_t mode;
};

#ifdef __cplusplus
extern "C" {
#endif
/* Registers the device and creates its node /dev/<name> (or nodename).
 * A dynamic minor is written back into misc->minor. -EBUSY when the minor
 * is taken; the node creation's error otherwise. */
int misc_register(struct miscdevice *misc);
/* 0, or -EINVAL for a device that is not registered. */
int misc_deregister(struct miscdevice *misc);
#ifdef __cplusplus
}
#endif

#define module_misc_device(__misc_device) \
	static int __init __misc_device##_init(void) { return misc_register(&(__misc_device)); } \
	module_init(__misc_device##_init); \
	static void __exit __misc_device##_exit(void) { misc_deregister(&(__misc_device)); } \
	module_exit(__misc_device##_exit);

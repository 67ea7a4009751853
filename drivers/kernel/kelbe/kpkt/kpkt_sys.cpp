/*
 * pakvo: debug interface of the DMA layer. The vpktdrv sysfs directory
 * under the /dev/pakvo device with the start switch vpkt_start, and the
 * vpktdrv sysctl directory. The tuning, statistics and per-ASIC files are
 * added here by the debug work.
 */
#define KPKT_SRC "kpkt_sys"
#include <linux/kernel.h>
#include <linux/device.h>
#include <linux/kobject.h>
#include <linux/sysfs.h>
#include <linux/sysctl.h>
#include <linux/stat.h>

#include "kpkt.h"

static struct kobject *vpkt_drv_kobj;
static struct ctl_table_header *vpkt_sysctl_header;

static ssize_t vpkt_start_attr_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return vpkt_start_show(buf);
}

static ssize_t vpkt_start_attr_store(struct kobject *kobj, struct kobj_attribute *attr,
				     const char *buf, size_t count)
{
	return vpkt_start(buf, count);
}

static struct kobj_attribute vpkt_start_attr =
	__ATTR(vpkt_start, 0644, vpkt_start_attr_show, vpkt_start_attr_store);

static struct ctl_table vpkt_trace_table[] = {
	{ .procname = "vpkt_trace_enable", .data = &vpkt_trace, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = proc_dointvec },
	{}
};

static struct ctl_table vpkt_root_table[] = {
	{ .procname = "vpktdrv", .mode = 0555, .child = vpkt_trace_table },
	{}
};

int vpkt_procsys_init(void)
{
	vpkt_sysctl_header = register_sysctl_table(vpkt_root_table);
	if (!vpkt_sysctl_header) {
		if (vpkt_trace_err)
			printk(KERN_ERR "VPKT: register_sysctl_table failed\n");
		return -1;
	}
	vpkt_init_state.sysctl_registered = 1;
	return 0;
}

void vpkt_procsys_exit(void)
{
	if (vpkt_sysctl_header)
		unregister_sysctl_table(vpkt_sysctl_header);
	vpkt_sysctl_header = NULL;
	vpkt_init_state.sysctl_registered = 0;
}

int vpkt_sysfs_init(struct vpkt_cdev *cdev)
{
	struct device *dev = cdev ? cdev->entry.devnode : NULL;
	int r;

	if (!dev)
		return -ENODEV;
	vpkt_drv_kobj = kobject_create_and_add("vpktdrv", &dev->kobj);
	if (!vpkt_drv_kobj)
		return -ENOMEM;
	r = sysfs_create_file(vpkt_drv_kobj, &vpkt_start_attr.attr);
	if (r)
		return r;
	return 0;
}

int vpkt_sysfs_delete(void)
{
	if (vpkt_drv_kobj) {
		sysfs_remove_file(vpkt_drv_kobj, &vpkt_start_attr.attr);
		kobject_put(vpkt_drv_kobj);
		vpkt_drv_kobj = NULL;
	}
	return 0;
}

/* The test module configured like an I2C device driver: the log level
 * under its own names and directory, and the destroy-only form of the
 * device-file helper (its owner has a create of its own). */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/device.h>
#include <linux/cdev.h>

#define KQX_LOG_PREFIX lltest
#define KQX_LOG_HANDLER lltest_log_level
#define KQX_LOG_ENTRY lltest_debug
#define KQX_LOG_DIR "lltest"
#include "log_level.cpp"

#define DEVICEFS_DESTROY_FN lltest_destroy_devicefs
#define DEVICEFS_LOG_HEADER "LLTEST_CDEV"
#include "devicefs.cpp"

extern "C" void lltest_log(void);
void lltest_log(void)
{
	KQX_ERR("lltest error\n");
	KQX_TRACE("lltest trace\n");
}

/* The owner's own create: a cdev and a class, no node. */
extern "C" int lltest_create_own(struct devicefs_entry *e, dev_t devt, const char *name);
int lltest_create_own(struct devicefs_entry *e, dev_t devt, const char *name)
{
	int ret;

	snprintf(e->name, 10, "%s", name);
	e->devt = devt;
	cdev_init(&e->cdev, NULL);
	e->cdev.owner = THIS_MODULE;
	ret = cdev_add(&e->cdev, devt, 1);
	if (ret)
		return ret;
	e->devclass = class_create(THIS_MODULE, e->name);
	if (IS_ERR(e->devclass)) {
		e->devclass = NULL;
		return -EFAULT;
	}
	return 0;
}

static int __init lltest_init(void)
{
	lltest_sysctl_register();
	return 0;
}

static void __exit lltest_exit(void)
{
	lltest_sysctl_unregister();
}

module_init(lltest_init);
module_exit(lltest_exit);
MODULE_LICENSE("GPL");

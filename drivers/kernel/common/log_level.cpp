/*
 * Driver log level (see kqx_log_level.h). Compiled into each module that
 * uses it, under the names its including source defines.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/sysctl.h>

#include "kqx_log.h"
#include "kqx_log_level.h"

#if !defined(KQX_LOG_PREFIX) || !defined(KQX_LOG_HANDLER) || !defined(KQX_LOG_ENTRY) || \
	!defined(KQX_LOG_DIR)
#error "define KQX_LOG_PREFIX, KQX_LOG_HANDLER, KQX_LOG_ENTRY and KQX_LOG_DIR first"
#endif

KQX_LOG_LEVEL_DECLARE(KQX_LOG_PREFIX, KQX_LOG_HANDLER, KQX_LOG_ENTRY);

int kqx_drv_log_level;
module_param(kqx_drv_log_level, int, 0);
MODULE_PARM_DESC(kqx_drv_log_level, "log level: -1 none, 0 errors, 1 notices, 2 traces");

/* The "debug" entry's own value: a read shows the last value written
 * there, not the module parameter. */
int KQX_LOG_ENTRY;

/*
 * The "debug" entry's handler: the standard integer handler on the entry;
 * a write it accepted becomes the module's log level at once. A refused
 * write leaves the level as it was.
 */
int KQX_LOG_HANDLER(struct ctl_table *table, int write, void __user *buffer, size_t *lenp,
		    loff_t *ppos)
{
	int ret = proc_dointvec(table, write, buffer, lenp, ppos);

	if (write && ret == 0)
		kqx_drv_log_level = *(int *)table->data;
	return ret;
}

static struct ctl_table KQX_CAT(KQX_LOG_PREFIX, _sysctl_table)[] = {
	{
		.procname = "debug",
		.data = &KQX_LOG_ENTRY,
		.maxlen = sizeof(int),
		.mode = 0644,
		.proc_handler = KQX_LOG_HANDLER,
	},
	{}
};

struct ctl_table KQX_CAT(KQX_LOG_PREFIX, _sysctl_root)[] = {
	{
		.procname = KQX_LOG_DIR,
		.mode = 0555,
		.child = KQX_CAT(KQX_LOG_PREFIX, _sysctl_table),
	},
	{}
};

struct ctl_table_header *KQX_CAT(KQX_LOG_PREFIX, _sysctl_hdr);

/* Registers the directory. A failure leaves the module without its
 * "debug" file; the module works on (the parameter still sets the level). */
void KQX_CAT(KQX_LOG_PREFIX, _sysctl_register)(void)
{
	KQX_CAT(KQX_LOG_PREFIX, _sysctl_hdr) = register_sysctl_table(KQX_CAT(KQX_LOG_PREFIX, _sysctl_root));
	if (!KQX_CAT(KQX_LOG_PREFIX, _sysctl_hdr))
		KQX_ERR("cannot register sysctl directory %s\n", KQX_LOG_DIR);
}

void KQX_CAT(KQX_LOG_PREFIX, _sysctl_unregister)(void)
{
	if (KQX_CAT(KQX_LOG_PREFIX, _sysctl_hdr)) {
		unregister_sysctl_table(KQX_CAT(KQX_LOG_PREFIX, _sysctl_hdr));
		KQX_CAT(KQX_LOG_PREFIX, _sysctl_hdr) = NULL;
	}
}

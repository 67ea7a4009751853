/*
 * Init returns the fail_with parameter, so loading fails with -ENODEV unless another value is
 * given.
 */
#include <linux/module.h>

static int fail_with = -ENODEV;
module_param(fail_with, int, 0);

extern "C" int failinit_export(void) { return 1; }
EXPORT_SYMBOL(failinit_export);

static int __init failinit_init(void)
{
	return fail_with;
}

static void __exit failinit_exit(void) {}

module_init(failinit_init);
module_exit(failinit_exit);

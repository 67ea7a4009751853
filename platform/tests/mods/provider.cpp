/*
 * Supplies provider_value, which adds the parameter provider_level to its argument (10 gives 13 by
 * default), while provider_hidden has external linkage but is not exported.
 */
#include <linux/module.h>

static int provider_level = 3;
module_param(provider_level, int, 0644);

extern "C" int provider_value(int x);
extern "C" int provider_hidden(int x);

extern "C" int provider_value(int x) { return x + provider_level; }
extern "C" int provider_hidden(int x) { return x * 2; }
EXPORT_SYMBOL(provider_value);

static int __init provider_init(void)
{
	pr_info("provider: loaded level %d\n", provider_level);
	return 0;
}

static void __exit provider_exit(void)
{
	pr_info("provider: unloaded\n");
}

module_init(provider_init);
module_exit(provider_exit);

#include <linux/module.h>

/* Reaches a symbol the provider defines but does not export. */
extern "C" int provider_hidden(int x);

static int __init sneaky_init(void)
{
	return provider_hidden(1) == 2 ? 0 : -EINVAL;
}

module_init(sneaky_init);

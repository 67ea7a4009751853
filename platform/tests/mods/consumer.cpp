/*
 * Calls provider_value(10) once at load and keeps the answer in the global consumer_result.
 */
#include <linux/module.h>

extern "C" int provider_value(int x);
extern "C" int consumer_result;
int consumer_result;

static int __init consumer_init(void)
{
	consumer_result = provider_value(10);
	return 0;
}

static void __exit consumer_exit(void) {}

module_init(consumer_init);
module_exit(consumer_exit);

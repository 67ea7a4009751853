// A memory-accessor provider for the registry's tests: a platform driver
// "macc_prov" whose devices publish a 16-byte memory at probe and take it
// back at remove. Its exit runs macc_provider_exit_hook first (a test's
// look-up while the module is going).
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/platform_device.h>
#include <linux/string.h>
#include <linux/of_memory_accessor.h>

extern "C" {
void (*macc_provider_exit_hook)(void);
}

static char macc_mem[16] = "provider-bytes";

static ssize_t macc_read(struct memory_accessor *m, char *buf, off_t off, size_t count)
{
	(void)m;
	if (off < 0 || (size_t)off >= sizeof(macc_mem))
		return 0;
	if (count > sizeof(macc_mem) - (size_t)off)
		count = sizeof(macc_mem) - (size_t)off;
	memcpy(buf, macc_mem + off, count);
	return (ssize_t)count;
}

static struct memory_accessor macc_ops = { macc_read, NULL };

static int macc_probe(struct platform_device *pdev)
{
	return of_memory_accessor_register(&pdev->dev, &macc_ops);
}

static int macc_remove(struct platform_device *pdev)
{
	/* nothing may hold it here: its holders pin this module (a test may
	 * have taken the record away already) */
	WARN_ON(of_memory_accessor_remove(&pdev->dev) == -EBUSY);
	return 0;
}

static struct platform_driver macc_driver = {
	.probe = macc_probe,
	.remove = macc_remove,
	.driver = { .name = "macc_prov" },
};

static int __init macc_init(void)
{
	return platform_driver_register(&macc_driver);
}

static void __exit macc_exit(void)
{
	if (macc_provider_exit_hook)
		macc_provider_exit_hook();
	platform_driver_unregister(&macc_driver);
}

module_init(macc_init);
module_exit(macc_exit);
MODULE_LICENSE("GPL");

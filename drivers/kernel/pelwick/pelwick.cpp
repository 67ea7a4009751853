/*
 * pelwick: fetches the board's I2C mux reset hook from ravlet at load and
 * registers it with the PCA954x mux driver; withdraws it again at unload,
 * so the mux driver never calls into a ravlet that is gone.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/errno.h>

#include "cpld_ha.h"
#include "pca954x_reset.h"

static i2c_mux_reset_fn i2cmux_reset;

static int pelwick_muxreset(void)
{
	i2c_mux_reset_fn fn = get_i2c_mux_reset_func();

	i2cmux_reset = fn;
	if (fn)
		register_pca954x_reset_callback(fn);
	return 0;
}

static int pelwick_init(void)
{
	printk("\0016Register CPLD-MUX reset Callback from init ...\n");
	if (pelwick_muxreset() < 0) {
		printk("\0012PCIe probe failed!\n");
		return -ENODEV;
	}
	return 0;
}

static void pelwick_exit(void)
{
	if (i2cmux_reset) {
		register_pca954x_reset_callback(NULL);
		i2cmux_reset = NULL;
	}
}

module_init(pelwick_init);
module_exit(pelwick_exit);

MODULE_LICENSE("GPL v2");
MODULE_VERSION("1.0");
MODULE_DESCRIPTION("Strovan CPLD EXPORT Driver");

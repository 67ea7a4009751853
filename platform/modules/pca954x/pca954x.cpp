// Stand-in of the changed PCA954x mux driver: it keeps the reset hook the
// board registers and calls it with the mux's client when a mux may be
// stuck. The muxing itself is the I2C core's business and is not modelled
// here.
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/mutex.h>

#include "pca954x_reset.h"

static DEFINE_MUTEX(pca954x_reset_mutex);
static i2c_mux_reset_fn pca954x_reset_hook;
static int pca954x_registrations;

int register_pca954x_reset_callback(i2c_mux_reset_fn fn)
{
	mutex_lock(&pca954x_reset_mutex);
	pca954x_reset_hook = fn;
	pca954x_registrations++;
	mutex_unlock(&pca954x_reset_mutex);
	printk(KERN_INFO "pca954x: reset callback %s\n", fn ? "registered" : "withdrawn");
	return 0;
}
EXPORT_SYMBOL(register_pca954x_reset_callback);

i2c_mux_reset_fn pca954x_reset_callback(void)
{
	i2c_mux_reset_fn fn;

	mutex_lock(&pca954x_reset_mutex);
	fn = pca954x_reset_hook;
	mutex_unlock(&pca954x_reset_mutex);
	return fn;
}
EXPORT_SYMBOL(pca954x_reset_callback);

int pca954x_reset_registrations(void)
{
	return pca954x_registrations;
}
EXPORT_SYMBOL(pca954x_reset_registrations);

int pca954x_check_stuck(struct i2c_client *mux)
{
	i2c_mux_reset_fn fn = pca954x_reset_callback();

	return fn ? fn(mux) : -ENODEV;
}
EXPORT_SYMBOL(pca954x_check_stuck);

MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("PCA954x I2C mux driver with reset callback (stand-in)");

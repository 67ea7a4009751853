/*
 * ravlet: the switch-over request of the route processors' high
 * availability, and the reset hook of the board's PCA954x I2C muxes.
 *
 * The fast-switch path of the TOLV and card interrupts (with its lock file
 * shared with the user-space I2C owner) is not part of this driver: no
 * interrupt of the board feeds it.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/errno.h>
#include <linux/io.h>
#include <linux/i2c.h>
#include <linux/delay.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>

#include "ravlet.h"
#include "cpld_generic.h"
#include "cpld_ha.h"

/* 217: hand the request to hartel; what it does is its own business. */
int cpld_ioctl_rp_ha_switchover(unsigned long arg)
{
	(void)arg;
	CPLD_TRACE("CPLD_IOCTRPHASWITCHOVER\n");
	cpld_ha_switchover_event();
	return 0;
}

/* ---- mux reset hook ---- */

/* The hook's own mapping of the CPLD window, made on first use. */
int cpld_init;
u8 __iomem *cpld_base_addr;
static DEFINE_MUTEX(cpld_mux_map_mutex);
/* One reset pulse at a time: the two buses share register 0xB8. */
static DEFINE_SPINLOCK(cpld_mux_reset_lock);

static u8 __iomem *cpld_mux_reset_window(void)
{
	u8 __iomem *base;

	mutex_lock(&cpld_mux_map_mutex);
	if (!cpld_init) {
		cpld_base_addr = (u8 __iomem *)ioremap_nocache(CPLD_MUX_RESET_PHYS,
							       CPLD_MUX_RESET_WINDOW);
		if (cpld_base_addr)
			cpld_init = 1;
	}
	base = cpld_base_addr;
	mutex_unlock(&cpld_mux_map_mutex);
	return base;
}

/* A one-byte read of the mux, straight through the adapter's operations:
 * the mux driver calls the hook with the bus held. */
static int cpld_mux_test_read(struct i2c_client *mux)
{
	struct i2c_adapter *adap = mux->adapter;
	const struct i2c_algorithm *algo = adap->algo;
	union i2c_smbus_data data;
	struct i2c_msg msg;
	u8 byte = 0;

	if (algo && algo->master_xfer) {
		msg.addr = mux->addr;
		msg.flags = I2C_M_RD;
		msg.len = 1;
		msg.buf = &byte;
		return algo->master_xfer(adap, &msg, 1);
	}
	if (algo && algo->smbus_xfer)
		return algo->smbus_xfer(adap, mux->addr, mux->flags, I2C_SMBUS_READ, 0,
					I2C_SMBUS_BYTE, &data);
	return -EOPNOTSUPP;
}

/* Tests the mux with a one-byte read; a mux that does not answer gets one
 * pulse of its reset line. */
int ikv_pca954x_reset(struct i2c_client *mux)
{
	u8 __iomem *base;
	unsigned long flags;
	u32 bit, v;
	int bus, ret;

	if (!mux || !mux->adapter)
		return -EINVAL;
	base = cpld_mux_reset_window();
	if (!base) {
		printk("CPLD reset ioremap error\n");
		return -ENOMEM;
	}
	ret = cpld_mux_test_read(mux);
	if (ret >= 0)
		return ret;

	bus = i2c_adapter_id(mux->adapter);
	if (bus == 0) {
		bit = CPLD_MUX_RESET_BUS0;
	} else if (bus == 1) {
		bit = CPLD_MUX_RESET_BUS1;
	} else {
		printk("CPLD reset invalid bus no:%d\n", bus);
		return -EINVAL;
	}
	spin_lock_irqsave(&cpld_mux_reset_lock, flags);
	v = cpld_read(base + CPLD_REG_I2C_MUX_RESET);
	cpld_write(base + CPLD_REG_I2C_MUX_RESET, v | bit);
	udelay(CPLD_MUX_RESET_PULSE_US);
	cpld_write(base + CPLD_REG_I2C_MUX_RESET, v & ~bit);
	udelay(CPLD_MUX_RESET_PULSE_US);
	spin_unlock_irqrestore(&cpld_mux_reset_lock, flags);
	return ret;
}

i2c_mux_reset_fn get_i2c_mux_reset_func(void)
{
	return ikv_pca954x_reset;
}
EXPORT_SYMBOL(get_i2c_mux_reset_func);

void cpld_ha_exit(void)
{
	mutex_lock(&cpld_mux_map_mutex);
	if (cpld_base_addr)
		iounmap(cpld_base_addr);
	cpld_base_addr = NULL;
	cpld_init = 0;
	mutex_unlock(&cpld_mux_map_mutex);
}

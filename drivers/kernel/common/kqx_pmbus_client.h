/*
 * Probe and remove of the board's PMBus chip drivers on the outside PMBus
 * core. The client gets platform data that skips the core's status check,
 * then the core publishes it from the driver's record; the data goes again
 * when the core refuses the client and at remove. Compiled into each
 * driver that includes it (static functions: no symbol is shared).
 */
#pragma once
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/i2c.h>
#include <linux/i2c/pmbus.h>

#include "pmbus.h"

/* The core's result; a failure leaves the client without platform data.
 * name heads the allocation failure's message. */
static inline int kqx_pmbus_probe(struct i2c_client *client, const struct i2c_device_id *id,
				  struct pmbus_driver_info *info, const char *name)
{
	struct pmbus_platform_data *pdata;
	int ret;

	pdata = (struct pmbus_platform_data *)kzalloc(sizeof(*pdata), GFP_KERNEL);
	if (!pdata) {
		printk("%s: Platform data allocation failed\n", name);
		return -ENOMEM;
	}
	pdata->flags = PMBUS_SKIP_STATUS_CHECK;
	client->dev.platform_data = pdata;
	ret = pmbus_do_probe(client, id, info);
	if (ret < 0) {
		client->dev.platform_data = NULL;
		kfree(pdata);
	}
	return ret;
}

/* The core lets the client go, then its platform data goes. */
static inline int kqx_pmbus_remove(struct i2c_client *client)
{
	int ret = pmbus_do_remove(client);

	kfree(client->dev.platform_data);
	client->dev.platform_data = NULL;
	return ret;
}

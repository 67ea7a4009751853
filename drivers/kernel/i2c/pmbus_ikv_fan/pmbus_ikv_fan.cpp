/*
 * PMBus driver of the board's fan tray: three pages with fans 1 to 4 each,
 * temperature 1 on page 0; temperature and fan speed in the direct format
 * with m 1, b 0, R 0. The PMBus core does the rest.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/init.h>
#include <linux/slab.h>
#include <linux/i2c.h>
#include <linux/i2c/pmbus.h>
#include <linux/device.h>
#include <linux/string.h>

#include "pmbus.h"
#include "kqx_pmbus_client.h"

// Binds fan tray clients to the PMBus core by handing it one static record, shared by every client
// of the driver. The record is indexed by page in func and by sensor class in format, m, b and R.
// With m 1, b 0 and R 0 a raw word is the reading itself: 2001 is 2001 RPM. Probe and remove only
// pass the client on to the kqx_pmbus helpers.
static struct pmbus_driver_info pmbus_ikv_fan_info = {
	.pages = 3,
	/* voltage in/out, current in/out, power, temperature, fan */
	.format = { linear, linear, linear, linear, linear, direct, direct },
	.m = { 0, 0, 0, 0, 0, 1, 1 },
	.b = { 0 },
	.R = { 0 },
	.func = {
		PMBUS_HAVE_FAN12 | PMBUS_HAVE_FAN34 | PMBUS_HAVE_TEMP | PMBUS_HAVE_STATUS_TEMP |
			PMBUS_HAVE_STATUS_FAN12 | PMBUS_HAVE_STATUS_FAN34,
		PMBUS_HAVE_FAN12 | PMBUS_HAVE_FAN34 | PMBUS_HAVE_STATUS_FAN12 |
			PMBUS_HAVE_STATUS_FAN34,
		PMBUS_HAVE_FAN12 | PMBUS_HAVE_FAN34 | PMBUS_HAVE_STATUS_FAN12 |
			PMBUS_HAVE_STATUS_FAN34,
	},
	.read_word_data = NULL,
	.read_byte_data = NULL,
	.write_word_data = NULL,
	.write_byte = NULL,
	.identify = NULL,
};

static int pmbus_ikv_fan_probe(struct i2c_client *client, const struct i2c_device_id *id)
{
	return kqx_pmbus_probe(client, id, &pmbus_ikv_fan_info, "pmbus_ikv_fan");
}

static int pmbus_ikv_fan_remove(struct i2c_client *client)
{
	return kqx_pmbus_remove(client);
}

static int pmbus_ikv_fan_detect(struct i2c_client *client, struct i2c_board_info *info)
{
	(void)client;
	strlcpy(info->type, "pmbus_ikv_fan", I2C_NAME_SIZE);
	return 0;
}

// Holds just the terminator, so the I2C core has no address to scan and detect is not called;
// clients come by name through the id table.
static const unsigned short normal_i2c[] = { I2C_CLIENT_END };

static const struct i2c_device_id pmbus_ikv_fan_id[] = {
	{ "pmbus_ikv_fan", 0 },
	{ }
};
MODULE_DEVICE_TABLE(i2c, pmbus_ikv_fan_id);

static struct i2c_driver pmbus_ikv_fan_driver = {
	.class_ = 0,
	.probe = pmbus_ikv_fan_probe,
	.remove = pmbus_ikv_fan_remove,
	.driver = { .name = "pmbus_ikv_fan" },
	.id_table = pmbus_ikv_fan_id,
	.detect = pmbus_ikv_fan_detect,
	.address_list = normal_i2c,
};

static int __init pmbus_ikv_fan_init(void)
{
	// Clients that already exist under this name are probed before this returns.
	return i2c_add_driver(&pmbus_ikv_fan_driver);
}

static void __exit pmbus_ikv_fan_exit(void)
{
	// Runs remove for each client still bound, so no separate cleanup is needed.
	i2c_del_driver(&pmbus_ikv_fan_driver);
}

module_init(pmbus_ikv_fan_init);
module_exit(pmbus_ikv_fan_exit);

MODULE_DESCRIPTION("PMBus driver for Vask fan tray");
MODULE_ALIAS("i2c:pmbus_ikv_fan");
MODULE_LICENSE("GPL");

/*
 * PMBus driver of the board's DC/DC power supply.
 *
 * The PMBus core reads the sensors; this driver describes the supply (one
 * page; input voltage and current in the direct format on board models
 * 26, 27 and 28, all linear otherwise) and adds two manufacturer-specific
 * input readings and a file that switches the supply off.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/init.h>
#include <linux/slab.h>
#include <linux/i2c.h>
#include <linux/i2c/pmbus.h>
#include <linux/device.h>
#include <linux/sysfs.h>
#include <linux/string.h>
#include <linux/vexmor_board.h>

#include "pmbus.h"
#include "kqx_pmbus_client.h"

#define PSU_MFR_INPUT1  0xE8
#define PSU_MFR_INPUT2  0xE9
#define PSU_TRIES       5

static struct pmbus_driver_info pmbus_ikv_psu_info = {
	.pages = 1,
	.format = { linear, linear, linear, linear, linear, linear, linear },
	.m = { 0 },
	.b = { 0 },
	.R = { 0 },
	.func = {
		PMBUS_HAVE_VIN | PMBUS_HAVE_VOUT | PMBUS_HAVE_IIN | PMBUS_HAVE_IOUT |
		PMBUS_HAVE_PIN | PMBUS_HAVE_POUT | PMBUS_HAVE_TEMP | PMBUS_HAVE_TEMP2 |
		PMBUS_HAVE_STATUS_VOUT | PMBUS_HAVE_STATUS_IOUT | PMBUS_HAVE_STATUS_INPUT |
		PMBUS_HAVE_STATUS_TEMP,
	},
	.read_word_data = NULL,
	.read_byte_data = NULL,
	.write_word_data = NULL,
	.write_byte = NULL,
	.identify = NULL,
};

/* Input voltage and current in the direct format on the board models
 * whose supply codes them so; the shared record is patched at each
 * probe, other models leave it as it is. */
static void pmbus_ikv_psu_patch_info(void)
{
	int iin_b;

	switch (zovp_subtype) {
	case 26:
		iin_b = 33000;
		break;
	case 27:
	case 28:
		iin_b = -18000;
		break;
	default:
		return;
	}
	pmbus_ikv_psu_info.format[PSC_VOLTAGE_IN] = direct;
	pmbus_ikv_psu_info.format[PSC_CURRENT_IN] = direct;
	pmbus_ikv_psu_info.m[PSC_CURRENT_IN] = 27322;
	pmbus_ikv_psu_info.b[PSC_CURRENT_IN] = iin_b;
	pmbus_ikv_psu_info.R[PSC_CURRENT_IN] = -2;
	pmbus_ikv_psu_info.m[PSC_VOLTAGE_IN] = 22070;
	pmbus_ikv_psu_info.b[PSC_VOLTAGE_IN] = -1800;
	pmbus_ikv_psu_info.R[PSC_VOLTAGE_IN] = -2;
}

static ssize_t pmbus_ikv_show_mfr(struct device *dev, char *buf, u8 cmd)
{
	s32 word = i2c_smbus_read_word_data(to_i2c_client(dev), cmd);

	if (word < 0)
		return word;
	return sprintf(buf, "%2d\n", (word >> 3) & 0x7F);
}

static ssize_t show_mfr_input1(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return pmbus_ikv_show_mfr(dev, buf, PSU_MFR_INPUT1);
}

static ssize_t show_mfr_input2(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return pmbus_ikv_show_mfr(dev, buf, PSU_MFR_INPUT2);
}

/*
 * Switches the supply off: page 0, then packet error checking for every
 * later transfer of the client, then WRITE_PROTECT := 0 and OPERATION :=
 * 0 (immediate off), up to five rounds. The written text is ignored.
 */
static ssize_t shutdown_psu(struct device *dev, struct device_attribute *attr, const char *buf,
			    size_t count)
{
	struct i2c_client *client = to_i2c_client(dev);
	int rtn = 0;
	int i;

	(void)attr;
	(void)buf;
	for (i = 0; i < PSU_TRIES; i++) {
		rtn = pmbus_set_page(client, 0);
		if (rtn == 0)
			break;
		printk(KERN_ALERT "set page failed for device 0x%x from pmbus with %d\n",
		       client->addr, rtn);
	}
	if (rtn)
		return rtn;

	client->flags |= I2C_CLIENT_PEC;
	for (i = 0; i < PSU_TRIES; i++) {
		rtn = i2c_smbus_write_byte_data(client, PMBUS_WRITE_PROTECT, 0x00);
		if (rtn < 0)
			printk("\n write byte data failed for WP %d", rtn);
		rtn = i2c_smbus_write_byte_data(client, PMBUS_OPERATION, 0x00);
		if (rtn == 0)
			return count;
		printk("\n write byte data failed for PM BUS OPER %d", rtn);
		printk(KERN_ALERT "i2c write for device 0x%x from pmbus failed with %d\n",
		       client->addr, rtn);
	}
	return rtn;
}

static DEVICE_ATTR(mfr_input1, 0444, show_mfr_input1, NULL);
static DEVICE_ATTR(mfr_input2, 0444, show_mfr_input2, NULL);
static DEVICE_ATTR(shutdown_psu, 0200, NULL, shutdown_psu);

static void pmbus_ikv_psu_create_files(struct i2c_client *client)
{
	int ret;

	ret = device_create_file(&client->dev, &dev_attr_mfr_input1);
	if (ret)
		printk(KERN_EMERG "device_create_file mfr_input1(%p, %p) ret 0x%x\n", &client->dev,
		       &dev_attr_mfr_input1, ret);
	ret = device_create_file(&client->dev, &dev_attr_mfr_input2);
	if (ret)
		printk(KERN_EMERG "device_create_file mfr_input2(%p, %p) ret 0x%x\n", &client->dev,
		       &dev_attr_mfr_input2, ret);
	ret = device_create_file(&client->dev, &dev_attr_shutdown_psu);
	if (ret)
		printk(KERN_EMERG "device_create_file shutdwon_psu (%p, %p) ret 0x%x\n",
		       &client->dev, &dev_attr_shutdown_psu, ret);
}

static void pmbus_ikv_psu_remove_files(struct i2c_client *client)
{
	device_remove_file(&client->dev, &dev_attr_mfr_input1);
	device_remove_file(&client->dev, &dev_attr_mfr_input2);
	device_remove_file(&client->dev, &dev_attr_shutdown_psu);
}

static int pmbus_ikv_psu_probe(struct i2c_client *client, const struct i2c_device_id *id)
{
	int ret;

	pmbus_ikv_psu_patch_info();
	ret = kqx_pmbus_probe(client, id, &pmbus_ikv_psu_info, "pmbus_ikv_psu");
	if (ret < 0)
		return ret;
	/* only now: shutdown_psu selects its page through the core */
	pmbus_ikv_psu_create_files(client);
	return ret;
}

static int pmbus_ikv_psu_remove(struct i2c_client *client)
{
	pmbus_ikv_psu_remove_files(client);
	return kqx_pmbus_remove(client);
}

static int pmbus_ikv_psu_detect(struct i2c_client *client, struct i2c_board_info *info)
{
	(void)client;
	strlcpy(info->type, "pmbus_ikv_psu", I2C_NAME_SIZE);
	return 0;
}

static const unsigned short normal_i2c[] = { I2C_CLIENT_END };

static const struct i2c_device_id pmbus_ikv_psu_id[] = {
	{ "pmbus_ikv_psu", 0 },
	{ }
};
MODULE_DEVICE_TABLE(i2c, pmbus_ikv_psu_id);

static struct i2c_driver pmbus_ikv_psu_driver = {
	.class_ = 0,
	.probe = pmbus_ikv_psu_probe,
	.remove = pmbus_ikv_psu_remove,
	.driver = { .name = "pmbus_ikv_psu" },
	.id_table = pmbus_ikv_psu_id,
	.detect = pmbus_ikv_psu_detect,
	.address_list = normal_i2c,
};

static int __init pmbus_ikv_psu_init(void)
{
	return i2c_add_driver(&pmbus_ikv_psu_driver);
}

static void __exit pmbus_ikv_psu_exit(void)
{
	i2c_del_driver(&pmbus_ikv_psu_driver);
}

module_init(pmbus_ikv_psu_init);
module_exit(pmbus_ikv_psu_exit);

MODULE_DESCRIPTION("PMBus driver for Vask DC/DC PSU");
MODULE_ALIAS("i2c:pmbus_ikv_psu");
MODULE_LICENSE("GPL");

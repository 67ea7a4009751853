/*
 * AD8158 crosspoint switch driver.
 *
 * At probe the switch is taken out of reset through the board controller's
 * reset register and put in mode 3; then the client device gets one sysfs
 * file per switch register (read: the register in hexadecimal; write: the
 * low byte of the hexadecimal number written), select_channel (the channel
 * bits of switch control 1) and reset_ad8158 (soft reset).
 *
 * Every file handler holds the client's semaphore across its transfers;
 * select_channel holds it across its read and its write of register 0x01.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/init.h>
#include <linux/slab.h>
#include <linux/i2c.h>
#include <linux/device.h>
#include <linux/sysfs.h>
#include <linux/semaphore.h>
#include <linux/delay.h>
#include <linux/io.h>
#include <linux/string.h>

#include "kqx_log.h"
#include "kqx_log_level.h"

KQX_LOG_LEVEL_DECLARE(ad8158, ad8158_log_level, ad8158_debug);

/* switch registers */
#define AD8158_REG_RESET        0x00
#define AD8158_REG_SWITCH_CTRL1 0x01
#define AD8158_REG_MODE         0x0F
#define AD8158_MODE_INIT        0x03
#define AD8158_SOFT_RESET       0x01
#define AD8158_CHANNEL_MASK     0x03

/* the board controller's registers, behind local access window 3 */
#define AD8158_BC_PHYS          0xF0000000UL
#define AD8158_BC_MAP_SIZE      0x8000000UL
#define AD8158_BC_RESET_REG     0x1C
#define AD8158_BC_RESET_BIT     0x10

struct ad8158_data {
	struct semaphore lock;   /* held across every transfer of a file handler */
	int selected_channel;    /* last selected through select_channel: 0, 1 or 2 */
	struct i2c_client *client;
};

static ssize_t ad8158_show_reg(struct device *dev, char *buf, u8 reg, const char *func, int line)
{
	struct i2c_client *client = to_i2c_client(dev);
	struct ad8158_data *data = (struct ad8158_data *)i2c_get_clientdata(client);
	s32 value;

	down(&data->lock);
	value = i2c_smbus_read_byte_data(client, reg);
	up(&data->lock);
	if (value < 0) {
		KQX_ERR_AT(func, line, "Read ad8158 reg at %02X failed rtn %d\n", reg, value);
		return 0;
	}
	KQX_LOG_AT(2, func, "read ad8158 register at %02X data %02X\n", reg, value);
	return sprintf(buf, "%2X\n", value);
}

static ssize_t ad8158_set_reg(struct device *dev, const char *buf, size_t count, u8 reg,
			      const char *func, int line)
{
	struct i2c_client *client = to_i2c_client(dev);
	struct ad8158_data *data = (struct ad8158_data *)i2c_get_clientdata(client);
	u8 byte = simple_strtoul(buf, NULL, 16) & 0xFF;
	s32 result;

	down(&data->lock);
	result = i2c_smbus_write_byte_data(client, reg, byte);
	up(&data->lock);
	if (result < 0) {
		if (result == -EIO)
			KQX_LOG_AT(1, func,
				   "Write err %d: parent %s, child %s at i2c address %04X, "
				   "register %02X data 0x%x\n",
				   result, client->adapter->name, client->name, client->addr,
				   reg, byte);
		else
			KQX_ERR_AT(func, line,
				   "Write err %d: parent %s, child %s at i2c address %04X, "
				   "register %02X data 0x%x\n",
				   result, client->adapter->name, client->name, client->addr,
				   reg, byte);
		return result;
	}
	KQX_LOG_AT(2, func, "wrote ad8158 register at %02X data %02X\n", reg, byte);
	return count;
}

#define AD8158_REG_FILE(file, reg) \
	static ssize_t show_##file(struct device *dev, struct device_attribute *attr, char *buf) \
	{ \
		(void)attr; \
		return ad8158_show_reg(dev, buf, reg, __func__, __LINE__); \
	} \
	static ssize_t set_##file(struct device *dev, struct device_attribute *attr, \
				  const char *buf, size_t count) \
	{ \
		(void)attr; \
		return ad8158_set_reg(dev, buf, count, reg, __func__, __LINE__); \
	} \
	static DEVICE_ATTR(file, 0644, show_##file, set_##file);

AD8158_REG_FILE(reg_reset, 0x00)
AD8158_REG_FILE(reg_switch_ctrl1, 0x01)
AD8158_REG_FILE(reg_switch_ctrl2, 0x02)
AD8158_REG_FILE(reg_global_squelch_ctrl, 0x04)
AD8158_REG_FILE(reg_switch_core_headroom, 0x05)
AD8158_REG_FILE(reg_mode, 0x0F)

/* the three ports' register blocks: receive and transmit files of port x
 * at base b */
#define AD8158_PORT_FILES(x, b) \
	AD8158_REG_FILE(reg_rx##x##_disable, (b) + 0x00) \
	AD8158_REG_FILE(reg_rx##x##_setting, (b) + 0x01) \
	AD8158_REG_FILE(reg_rx##x##_los_ctrl, (b) + 0x11) \
	AD8158_REG_FILE(reg_rx##x##_lane_0_1_setting, (b) + 0x02) \
	AD8158_REG_FILE(reg_rx##x##_lane_2_3_setting, (b) + 0x03) \
	AD8158_REG_FILE(reg_rx##x##_p_n_swap, (b) + 0x04) \
	AD8158_REG_FILE(reg_rx##x##_los_status, (b) + 0x05) \
	AD8158_REG_FILE(reg_tx##x##_disable, (b) + 0x08) \
	AD8158_REG_FILE(reg_tx##x##_level_pe_ctrl, (b) + 0x09) \
	AD8158_REG_FILE(reg_tx##x##_lane_0_1_pe_setting, (b) + 0x0A) \
	AD8158_REG_FILE(reg_tx##x##_lane_2_3_pe_setting, (b) + 0x0B) \
	AD8158_REG_FILE(reg_tx##x##_per_lane_level_setting, (b) + 0x0C)

AD8158_PORT_FILES(a, 0x40)
AD8158_PORT_FILES(b, 0x80)
AD8158_PORT_FILES(c, 0xC0)

#define AD8158_PORT_ATTRS(x) \
	&dev_attr_reg_rx##x##_disable, &dev_attr_reg_rx##x##_setting, \
	&dev_attr_reg_rx##x##_los_ctrl, &dev_attr_reg_rx##x##_lane_0_1_setting, \
	&dev_attr_reg_rx##x##_lane_2_3_setting, &dev_attr_reg_rx##x##_p_n_swap, \
	&dev_attr_reg_rx##x##_los_status, &dev_attr_reg_tx##x##_disable, \
	&dev_attr_reg_tx##x##_level_pe_ctrl, &dev_attr_reg_tx##x##_lane_0_1_pe_setting, \
	&dev_attr_reg_tx##x##_lane_2_3_pe_setting, &dev_attr_reg_tx##x##_per_lane_level_setting

/* The register files, in their order of creation (after select_channel
 * and reset_ad8158). */
static struct device_attribute *const ad8158_reg_attrs[] = {
	&dev_attr_reg_reset, &dev_attr_reg_switch_ctrl1, &dev_attr_reg_switch_ctrl2,
	&dev_attr_reg_global_squelch_ctrl, &dev_attr_reg_switch_core_headroom,
	&dev_attr_reg_mode,
	AD8158_PORT_ATTRS(a),
	AD8158_PORT_ATTRS(b),
	AD8158_PORT_ATTRS(c),
};
#define AD8158_NR_REG_ATTRS ((int)ARRAY_SIZE(ad8158_reg_attrs))

/*
 * Selects the switch's channel: the first character written sets bits 1:0
 * of switch control 1 ('0': 00, '1': 11, '2': 01), the other bits kept. One
 * read-modify-write under the client's semaphore.
 */
static ssize_t select_channel(struct device *dev, struct device_attribute *attr, const char *buf,
			      size_t count)
{
	struct i2c_client *client = to_i2c_client(dev);
	struct ad8158_data *data = (struct ad8158_data *)i2c_get_clientdata(client);
	s32 value;
	s32 result;
	u8 bits;

	(void)attr;
	down(&data->lock);
	value = i2c_smbus_read_byte_data(client, AD8158_REG_SWITCH_CTRL1);
	if (value < 0) {
		up(&data->lock);
		printk(KERN_ALERT "i2c read for device 0x%x from AD8158 failed with %d\n",
		       client->addr, value);
		return value;
	}
	switch (buf[0]) {
	case '0':
		bits = 0x00;
		break;
	case '1':
		bits = 0x03;
		break;
	case '2':
		bits = 0x01;
		break;
	default:
		up(&data->lock);
		printk(KERN_ALERT "Invalid argument %d passed to ad8158 select_channel\n", buf[0]);
		return -EINVAL;
	}
	value = (value & ~AD8158_CHANNEL_MASK) | bits;
	result = i2c_smbus_write_byte_data(client, AD8158_REG_SWITCH_CTRL1, (u8)value);
	if (result < 0) {
		up(&data->lock);
		printk(KERN_ALERT "i2c write for device 0x%x from AD8158 failed with %d\n",
		       client->addr, result);
		return result;
	}
	data->selected_channel = buf[0] - '0';
	up(&data->lock);
	return count;
}

/* Shows 0 for channel 0 and 1 for any other (channel 2 shows as 1). */
static ssize_t show_selected_channel(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct ad8158_data *data = (struct ad8158_data *)i2c_get_clientdata(to_i2c_client(dev));
	ssize_t len;

	(void)attr;
	if (!data) {
		printk(KERN_ALERT "ad8158 show_selected_channel NULL\n");
		return -EINVAL;
	}
	down(&data->lock);
	len = sprintf(buf, "%c\n", data->selected_channel == 0 ? '0' : '1');
	up(&data->lock);
	return len;
}
static DEVICE_ATTR(select_channel, 0644, show_selected_channel, select_channel);

/* Soft reset: whatever is written, 0x01 goes to the reset register. */
static ssize_t reset_ad8158(struct device *dev, struct device_attribute *attr, const char *buf,
			    size_t count)
{
	struct i2c_client *client = to_i2c_client(dev);
	struct ad8158_data *data = (struct ad8158_data *)i2c_get_clientdata(client);
	s32 result;

	(void)attr;
	(void)buf;
	down(&data->lock);
	result = i2c_smbus_write_byte_data(client, AD8158_REG_RESET, AD8158_SOFT_RESET);
	if (result < 0) {
		up(&data->lock);
		printk(KERN_ALERT "Failed to reset AD8158%d\n", result);
		return result;
	}
	udelay(1);
	data->selected_channel = 0;
	up(&data->lock);
	return count;
}
static DEVICE_ATTR(reset_ad8158, 0200, NULL, reset_ad8158);

static void ad8158_remove_files(struct i2c_client *client)
{
	int i;

	device_remove_file(&client->dev, &dev_attr_select_channel);
	device_remove_file(&client->dev, &dev_attr_reset_ad8158);
	for (i = 0; i < AD8158_NR_REG_ATTRS; i++)
		device_remove_file(&client->dev, ad8158_reg_attrs[i]);
}

static bool ad8158_has_byte_data(struct i2c_adapter *adapter)
{
	return i2c_check_functionality(adapter, I2C_FUNC_SMBUS_READ_BYTE_DATA |
					       I2C_FUNC_SMBUS_WRITE_BYTE_DATA);
}

/*
 * Takes the switch out of reset: bit 4 of the board controller's reset
 * register cleared through a mapping of our own, then 10 and 1000 us.
 *
 * This read-modify-write is not serialised with the other writers of the
 * register (ravlet's reset ioctls under its cpld_lock, ladmo's LED bit):
 * ravlet does not export its lock and this module binds the kernel image
 * only. A concurrent update by one of them can be lost (or can undo this
 * one); it happens once per probe, before any file of ours exists. The bit
 * is not set again at remove.
 */
static int ad8158_release_reset(void)
{
	void __iomem *regs = ioremap(AD8158_BC_PHYS, AD8158_BC_MAP_SIZE);
	u32 value;

	if (!regs) {
		printk(KERN_ALERT "couldn't ioremap\n");
		return -ENOMEM;
	}
	value = in_be32((u8 __iomem *)regs + AD8158_BC_RESET_REG);
	out_be32((u8 __iomem *)regs + AD8158_BC_RESET_REG, value & ~AD8158_BC_RESET_BIT);
	udelay(10);
	udelay(1000);
	iounmap(regs);
	return 0;
}

static int ad8158_probe(struct i2c_client *client, const struct i2c_device_id *id)
{
	struct ad8158_data *data = NULL;
	int reset_rtn;
	int rtn = 0;
	int i;

	(void)id;
	printk(KERN_INFO "ad8158_probe addr=0x%x\n", client->addr);
	if (!ad8158_has_byte_data(client->adapter)) {
		KQX_ERR("ad8158 unsupported function\n");
		rtn = -ENOSYS;
		goto out;
	}
	data = (struct ad8158_data *)kzalloc(sizeof(*data), GFP_KERNEL);
	if (!data) {
		KQX_ERR("ad8158 failed to allocate client data memory\n");
		rtn = -ENOMEM;
		goto out;
	}
	sema_init(&data->lock, 1);
	data->client = client;
	i2c_set_clientdata(client, data);

	rtn = ad8158_release_reset();
	if (rtn)
		goto out_free;

	rtn = i2c_smbus_write_byte_data(client, AD8158_REG_MODE, AD8158_MODE_INIT);
	if (rtn) {
		printk(KERN_ALERT "Failed to initialise AD8158 - %d\n", rtn);
		goto out_free;
	}

	rtn = device_create_file(&client->dev, &dev_attr_select_channel);
	if (rtn) {
		printk(KERN_EMERG "%s:%ddevice_create_file select channel(%p, %p) ret 0x%x\n",
		       __func__, __LINE__, &client->dev, &dev_attr_select_channel, rtn);
		goto out_free;
	}
	reset_rtn = device_create_file(&client->dev, &dev_attr_reset_ad8158);
	if (reset_rtn)
		printk(KERN_EMERG "%s:%ddevice_create_file reset_ad8158 (%p, %p) ret 0x%x\n",
		       __func__, __LINE__, &client->dev, &dev_attr_reset_ad8158, reset_rtn);
	/* a register file that cannot be created is simply missing */
	for (i = 0; i < AD8158_NR_REG_ATTRS; i++)
		(void)device_create_file(&client->dev, ad8158_reg_attrs[i]);
	if (reset_rtn) {
		ad8158_remove_files(client);
		rtn = reset_rtn;
		goto out_free;
	}
	goto out;

out_free:
	i2c_set_clientdata(client, NULL);
	kfree(data);
out:
	KQX_TRACE("rtn = %d\n", rtn);
	return rtn;
}

static int ad8158_remove(struct i2c_client *client)
{
	struct ad8158_data *data = (struct ad8158_data *)i2c_get_clientdata(client);

	ad8158_remove_files(client);
	if (data) {
		i2c_set_clientdata(client, NULL);
		kfree(data);
	}
	KQX_TRACE("ad8158 rtn = %d\n", 0);
	return 0;
}

static int ad8158_detect(struct i2c_client *client, struct i2c_board_info *info)
{
	int rtn = 0;

	printk(KERN_INFO "ad8158_detect\n");
	if (!ad8158_has_byte_data(client->adapter)) {
		KQX_ERR("unsupported function\n");
		rtn = -ENODEV;
	} else {
		strlcpy(info->type, "ad8158", I2C_NAME_SIZE);
	}
	KQX_TRACE("rtn = %d\n", rtn);
	return rtn;
}

static const unsigned short normal_i2c[] = { I2C_CLIENT_END };

static const struct i2c_device_id ad8158_idtable[] = {
	{ "ad8158", 0 },
	{ }
};
MODULE_DEVICE_TABLE(i2c, ad8158_idtable);

static struct i2c_driver ad8158_chip_driver = {
	.class_ = I2C_CLASS_HWMON,
	.probe = ad8158_probe,
	.remove = ad8158_remove,
	.driver = { .name = "ad8158" },
	.id_table = ad8158_idtable,
	.detect = ad8158_detect,
	.address_list = normal_i2c,
};

static int __init ad8158_init(void)
{
	int rtn;

	printk(KERN_INFO "ad8158_init");
	rtn = i2c_add_driver(&ad8158_chip_driver);
	if (rtn == 0) {
		ad8158_sysctl_register();
		KQX_TRACE("ad8158 rtn = %d\n", 0);
	} else {
		KQX_ERR("Could not initialize ad8158 driver, rtn = %d\n", rtn);
	}
	return rtn;
}

static void __exit ad8158_exit(void)
{
	ad8158_sysctl_unregister();
	i2c_del_driver(&ad8158_chip_driver);
	KQX_TRACE("exit\n");
}

module_init(ad8158_init);
module_exit(ad8158_exit);

MODULE_DESCRIPTION("AD8158 I2C Driver");
MODULE_ALIAS("i2c:ad8158");
MODULE_LICENSE("GPL");

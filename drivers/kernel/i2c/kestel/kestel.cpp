/*
 * Large serial EEPROM driver (2 KiB and 8 KiB parts).
 *
 * The client's raw file "eeprom" reads and writes the EEPROM at the file
 * offset. The size and the addressing form are chosen on every access from
 * the adapter the part hangs on (its name's first three characters, and
 * for reads also the client's address and the adapter's number):
 *	"PCA", client 0x54, adapter 11 or 12, reads:  256 bytes, two address bytes
 *	"MPC" (the SoC's own controllers):          2048 bytes, one address byte
 *	anything else, and every other write:        8192 bytes, two address bytes
 * A read sets the address pointer once and reads byte by byte on the
 * part's own address increment; a write sends each byte on its own and
 * polls for the end of the part's write cycle with quick writes. With
 * impl_virtual the file serves the built-in 512-byte image instead.
 *
 * In the one-byte form only the offset's low 8 bits reach the part at the
 * client's own address: an access at 300 starts at 0x2C. Reads from 0 see
 * the whole 2 KiB through the part's own counter; writes past 255 land
 * aliased below 256. Nothing is sent to the part's other block addresses,
 * which other devices may answer.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/init.h>
#include <linux/slab.h>
#include <linux/i2c.h>
#include <linux/device.h>
#include <linux/sysfs.h>
#include <linux/semaphore.h>
#include <linux/delay.h>
#include <linux/sched.h>
#include <linux/string.h>

#include "kqx_log.h"
#include "kqx_log_level.h"
#include "kestel.h"

KQX_LOG_LEVEL_DECLARE(kestel, kestel_log_level, kestel_debug);

static int hide;
module_param(hide, int, 0444);
MODULE_PARM_DESC(hide, "Don't allow a detect to find a device.");
static int do_retry;
module_param(do_retry, int, 0);
MODULE_PARM_DESC(do_retry, "Turns on retries on failed reads");
static int impl_virtual;
module_param(impl_virtual, int, 0);
MODULE_PARM_DESC(impl_virtual, "Implement a virtual kestel driver");

struct kestel_data {
	struct semaphore lock;   /* held across each device access */
	int write_enable;        /* set through write_enable; gates nothing */
	struct i2c_client *client;
};

/* Size and addressing form of one access. */
static size_t kestel_geometry(const struct i2c_client *client, bool write, bool *two_bytes)
{
	const struct i2c_adapter *adap = client->adapter;

	if (!write && !strncmp(adap->name, "PCA", 3) && client->addr == 0x54 &&
	    (adap->nr == 11 || adap->nr == 12)) {
		*two_bytes = true;
		return KESTEL_PCA_SIZE;
	}
	if (!strncmp(adap->name, "MPC", 3)) {
		*two_bytes = false;
		return KESTEL_SMALL_SIZE;
	}
	*two_bytes = true;
	return KESTEL_FILE_SIZE;
}

/* Clips count to size; 0 when off lies at or past it. */
static size_t kestel_clip(loff_t off, size_t count, size_t size)
{
	if (off < 0 || (size_t)off >= size)
		return 0;
	if (count > size - (size_t)off)
		count = size - (size_t)off;
	return count;
}

static ssize_t kestel_virtual(char *buf, loff_t off, size_t count, bool write)
{
	count = kestel_clip(off, count, KESTEL_VIRTUAL_SIZE);
	if (!count)
		return 0;
	if (write)
		memcpy(&eeprom_data[off], buf, count);
	else
		memcpy(buf, &eeprom_data[off], count);
	return count;
}

static ssize_t kestel_read_dravik(struct file *filp, struct kobject *kobj,
				  struct bin_attribute *attr, char *buf, loff_t off, size_t count)
{
	struct i2c_client *client = to_i2c_client(kobj_to_dev(kobj));
	struct kestel_data *data = (struct kestel_data *)i2c_get_clientdata(client);
	bool two_bytes;
	ssize_t ret;
	size_t i;

	(void)filp;
	(void)attr;
	count = kestel_clip(off, count, kestel_geometry(client, false, &two_bytes));
	if (!count)
		return 0;
	if (impl_virtual)
		return kestel_virtual(buf, off, count, false);

	down(&data->lock);
	if (two_bytes)
		ret = i2c_smbus_write_byte_data(client, (off >> 8) & 0xFF, off & 0xFF);
	else
		ret = i2c_smbus_write_byte(client, off & 0xFF);
	if (ret < 0) {
		/* a dead bus is an error, not an empty EEPROM */
		KQX_ERR("kestel set word address failed, %zd\n", ret);
		up(&data->lock);
		return ret;
	}
	for (i = 0; i < count; i++) {
		s32 byte = i2c_smbus_read_byte(client);

		if (byte < 0) {
			KQX_TRACE("i2c read returned error (%d)\n", byte);
			up(&data->lock);
			return byte;
		}
		buf[i] = (char)byte;
		if (i % 64 == 0)
			yield();
	}
	up(&data->lock);
	return count;
}

/* Quick writes until the part acknowledges again (its write cycle is
 * over): 0, or -ETIMEDOUT after KESTEL_POLL_TRIES refusals. */
static int kestel_wait_ready(struct i2c_client *client)
{
	int tries;

	for (tries = 0; tries < KESTEL_POLL_TRIES; tries++) {
		if (i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, 0,
				   I2C_SMBUS_QUICK, NULL) == 0)
			return 0;
		udelay(10);
	}
	return -ETIMEDOUT;
}

static ssize_t kestel_write_dravik(struct file *filp, struct kobject *kobj,
				   struct bin_attribute *attr, char *buf, loff_t off, size_t count)
{
	struct i2c_client *client = to_i2c_client(kobj_to_dev(kobj));
	struct kestel_data *data = (struct kestel_data *)i2c_get_clientdata(client);
	bool two_bytes;
	ssize_t ret;
	size_t i;
	int ms;

	(void)filp;
	(void)attr;
	count = kestel_clip(off, count, kestel_geometry(client, true, &two_bytes));
	if (!count)
		return 0;
	if (impl_virtual)
		return kestel_virtual(buf, off, count, true);

	down(&data->lock);
	for (i = 0; i < count; i++) {
		loff_t o = off + i;
		u8 byte = (u8)buf[i];

		for (ms = 0; ms < 20; ms++)
			mdelay(1);
		if (two_bytes)
			ret = i2c_smbus_write_word_data(client, (o >> 8) & 0xFF,
							(u16)((byte << 8) | (o & 0xFF)));
		else
			ret = i2c_smbus_write_byte_data(client, o & 0xFF, byte);
		if (ret < 0) {
			KQX_ERR("kestel write byte %lld failed, %zd\n", (long long)o, ret);
			up(&data->lock);
			return ret;
		}
		ret = kestel_wait_ready(client);
		if (ret < 0) {
			KQX_ERR("kestel write byte %lld timed out\n", (long long)o);
			up(&data->lock);
			return ret;
		}
		if (i % 32 == 0)
			yield();
	}
	up(&data->lock);
	return count;
}

static struct bin_attribute kestel_attr = {
	.attr = { .name = "eeprom", .mode = 0644 },
	.size = KESTEL_FILE_SIZE,
	.private_data = NULL,
	.read = kestel_read_dravik,
	.write = kestel_write_dravik,
	.mmap = NULL,
};

static ssize_t show_write_enable(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct kestel_data *data = (struct kestel_data *)i2c_get_clientdata(to_i2c_client(dev));

	(void)attr;
	return sprintf(buf, "%c\n", data->write_enable ? '1' : '0');
}

static ssize_t set_write_enable(struct device *dev, struct device_attribute *attr, const char *buf,
				size_t count)
{
	struct kestel_data *data = (struct kestel_data *)i2c_get_clientdata(to_i2c_client(dev));

	(void)attr;
	data->write_enable = buf[0] == '1' ? 1 : 0;
	return count;
}
static DEVICE_ATTR(write_enable, 0644, show_write_enable, set_write_enable);

static bool kestel_has_byte_data(struct i2c_adapter *adapter)
{
	return i2c_check_functionality(adapter, I2C_FUNC_SMBUS_READ_BYTE_DATA |
					       I2C_FUNC_SMBUS_WRITE_BYTE_DATA);
}

static int kestel_probe(struct i2c_client *client, const struct i2c_device_id *id)
{
	struct kestel_data *data;
	int rtn = 0;
	int err;

	(void)id;
	if (!kestel_has_byte_data(client->adapter)) {
		KQX_ERR("kestel unsupported function\n");
		rtn = -ENOSYS;
		goto out;
	}
	data = (struct kestel_data *)kzalloc(sizeof(*data), GFP_KERNEL);
	if (!data) {
		KQX_ERR("kestel failed to allocate client data memory\n");
		rtn = -ENOMEM;
		goto out;
	}
	sema_init(&data->lock, 1);
	data->client = client;
	i2c_set_clientdata(client, data);

	/* a file that cannot be created is logged and left out */
	err = sysfs_create_bin_file(&client->dev.kobj, &kestel_attr);
	if (err)
		printk(KERN_EMERG "%s:%dsysfs_create_bin_file(%p, %p) ret 0x%x\n", __func__,
		       __LINE__, &client->dev.kobj, &kestel_attr, err);
	err = device_create_file(&client->dev, &dev_attr_write_enable);
	if (err)
		printk(KERN_EMERG "%s:%ddevice_create_file(%p, %p) ret 0x%x\n", __func__, __LINE__,
		       &client->dev, &dev_attr_write_enable, err);
out:
	KQX_TRACE("rtn = %d\n", rtn);
	return rtn;
}

static int kestel_remove(struct i2c_client *client)
{
	struct kestel_data *data = (struct kestel_data *)i2c_get_clientdata(client);

	sysfs_remove_bin_file(&client->dev.kobj, &kestel_attr);
	device_remove_file(&client->dev, &dev_attr_write_enable);
	if (data) {
		i2c_set_clientdata(client, NULL);
		kfree(data);
	}
	KQX_TRACE("kestel rtn = %d\n", 0);
	return 0;
}

static int kestel_detect(struct i2c_client *client, struct i2c_board_info *info)
{
	int rtn = 0;

	if (hide) {
		KQX_TRACE("kestel: Rejecting detection probes\n");
		rtn = -ENODEV;
	} else if (kestel_has_byte_data(client->adapter)) {
		strlcpy(info->type, "kestel", I2C_NAME_SIZE);
	} else {
		KQX_ERR("unsupported function\n");
		rtn = -ENODEV;
	}
	KQX_TRACE("rtn = %d\n", rtn);
	return rtn;
}

static const unsigned short normal_i2c[] = { I2C_CLIENT_END };

static const struct i2c_device_id kestel_idtable[] = {
	{ "kestel", 0 },
	{ }
};
MODULE_DEVICE_TABLE(i2c, kestel_idtable);

static struct i2c_driver kestel_chip_driver = {
	.class_ = I2C_CLASS_HWMON,
	.probe = kestel_probe,
	.remove = kestel_remove,
	.driver = { .name = "kestel" },
	.id_table = kestel_idtable,
	.detect = kestel_detect,
	.address_list = normal_i2c,
};

static int __init kestel_init(void)
{
	int rtn = i2c_add_driver(&kestel_chip_driver);

	if (rtn == 0) {
		kestel_sysctl_register();
		KQX_TRACE("kestel rtn = %d\n", 0);
	} else {
		KQX_ERR("Could not initialize kestel driver, rtn = %d\n", rtn);
	}
	return rtn;
}

static void __exit kestel_exit(void)
{
	kestel_sysctl_unregister();
	i2c_del_driver(&kestel_chip_driver);
	KQX_TRACE("exit\n");
}

module_init(kestel_init);
module_exit(kestel_exit);

MODULE_DESCRIPTION("Big EEPROM I2C Driver");
MODULE_ALIAS("i2c:kestel");
MODULE_LICENSE("GPL");

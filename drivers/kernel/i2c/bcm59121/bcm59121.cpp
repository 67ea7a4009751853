/*
 * BCM59121 PoE controller driver.
 *
 * One sysfs file per controller register on the I2C client device: a read
 * shows the register as two hexadecimal digits, a write stores the low
 * byte of the hexadecimal number written. reg_firmware_dnld reads the
 * download status and, written with a block number, sends that 16-byte
 * block of the built-in firmware image (or, for 7d0, the end marker). The
 * driver keeps no download state: each block carries its own offset.
 *
 * Every transfer holds the client's semaphore, so accesses to one
 * controller never interleave.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/init.h>
#include <linux/slab.h>
#include <linux/i2c.h>
#include <linux/device.h>
#include <linux/sysfs.h>
#include <linux/semaphore.h>
#include <linux/string.h>

#include "kqx_log.h"
#include "kqx_log_level.h"
#include "bcm59121.h"

KQX_LOG_LEVEL_DECLARE(bcm59121, bcm59121_log_level, bcm59121_debug);

// Shows one register for a read handler. msg_reg is the number printed in the log: the register
// files pass it equal to reg, the firmware file passes it separately. func and line are the
// handler's own, so a log line names the file that was read. A failed transfer returns 0, so the
// reader gets an empty file instead of an error.
static ssize_t bcm59121_show_reg(struct device *dev, char *buf, u8 reg, u8 msg_reg,
				 const char *func, int line)
{
	struct i2c_client *client = to_i2c_client(dev);
	struct bcm59121_data *data = (struct bcm59121_data *)i2c_get_clientdata(client);
	s32 value;

	down(&data->lock);
	value = i2c_smbus_read_byte_data(client, reg);
	up(&data->lock);
	// A register value is 0 to 255, so a negative result can only be an error code.
	if (value < 0) {
		KQX_ERR_AT(func, line, "read BCM59121 register at %02X failed\n", msg_reg);
		return 0;
	}
	KQX_LOG_AT(2, func, "read BCM59121 register at %02X data %02X\n", msg_reg, value);
	return sprintf(buf, "%02X\n", value);
}

// Stores one register for a write handler. The text is parsed as hexadecimal up to the first
// character that is no digit, so a trailing newline does no harm and text without digits writes 0.
// Returns count on success, which tells the writer that all of its input was taken, or the
// transfer's error code.
static ssize_t bcm59121_set_reg(struct device *dev, const char *buf, size_t count, u8 reg,
				const char *func, int line)
{
	struct i2c_client *client = to_i2c_client(dev);
	struct bcm59121_data *data = (struct bcm59121_data *)i2c_get_clientdata(client);
	unsigned long value = simple_strtoul(buf, NULL, 16);
	s32 result;

	down(&data->lock);
	// Only the low byte goes out: 1a5 sends A5.
	result = i2c_smbus_write_byte_data(client, reg, value & 0xFF);
	up(&data->lock);
	if (result < 0) {
		KQX_ERR_AT(func, line, "write BCM59121 register at %02X failed\n", reg);
		return result;
	}
	KQX_LOG_AT(2, func, "wrote BCM59121 register at %02X data %02X\n", reg,
		   (unsigned int)(value & 0xFFFF));
	return count;
}

// These macros make the handlers of one file. Each handler passes its own __func__, so its
// messages carry a name such as show_reg_intr; taken inside the shared function, the name would be
// the same for every file.
#define BCM_SHOW(file, reg) \
	static ssize_t show_##file(struct device *dev, struct device_attribute *attr, char *buf) \
	{ \
		(void)attr; \
		return bcm59121_show_reg(dev, buf, reg, reg, __func__, __LINE__); \
	}
#define BCM_SET(file, reg) \
	static ssize_t set_##file(struct device *dev, struct device_attribute *attr, \
				  const char *buf, size_t count) \
	{ \
		(void)attr; \
		return bcm59121_set_reg(dev, buf, count, reg, __func__, __LINE__); \
	}
/* read-only, read-write and write-only register files */
#define BCM_RO(file, reg) BCM_SHOW(file, reg) static DEVICE_ATTR(file, 0444, show_##file, NULL);
// DEVICE_ATTR names its object dev_attr_ plus the file name, which is how bcm59121_attrs refers to
// it. A file added below also needs its entry there, or probe does not create it.
#define BCM_RW(file, reg) \
	BCM_SHOW(file, reg) BCM_SET(file, reg) \
	static DEVICE_ATTR(file, 0644, show_##file, set_##file);
#define BCM_WO(file, reg) BCM_SET(file, reg) static DEVICE_ATTR(file, 0200, NULL, set_##file);

BCM_RO(reg_intr, 0x00)
BCM_RW(reg_intr_mask, 0x01)
BCM_RO(reg_pwr_ev_ro, 0x02)
BCM_RO(reg_pwr_ev_cor, 0x03)
BCM_RO(reg_det_cl_ev_ro, 0x04)
BCM_RO(reg_det_cl_ev_cor, 0x05)
BCM_RO(reg_fault_ev_ro, 0x06)
BCM_RO(reg_fault_ev_cor, 0x07)
BCM_RO(reg_start_ev_ro, 0x08)
BCM_RO(reg_start_ev_cor, 0x09)
BCM_RO(reg_supply_ev_ro, 0x0A)
BCM_RO(reg_supply_ev_cor, 0x0B)
BCM_RO(reg_status_port_1, 0x0C)
BCM_RO(reg_status_port_2, 0x0D)
BCM_RO(reg_status_port_3, 0x0E)
BCM_RO(reg_status_port_4, 0x0F)
BCM_RO(reg_status_pwr, 0x10)
BCM_RO(reg_status_pin, 0x11)
BCM_RW(reg_port_mode, 0x12)
BCM_RW(reg_disconnect_en, 0x13)
BCM_RW(reg_det_cl_en, 0x14)
BCM_RW(reg_pwr_pr, 0x15)
BCM_RW(reg_timing, 0x16)
BCM_RW(reg_misc, 0x17)
BCM_WO(reg_pb_det_cl, 0x18)
BCM_WO(reg_pb_pwr_en, 0x19)
BCM_WO(reg_pb_reset, 0x1A)
BCM_RO(reg_general_id, 0x1B)
BCM_RO(reg_reserved_1c, 0x1C)
BCM_RW(reg_general_test_en, 0x1D)
BCM_RW(reg_police_port_1_2, 0x1E)
BCM_RW(reg_police_port_3_4, 0x1F)
BCM_RW(reg_test_0, 0x20)
BCM_RW(reg_test_1, 0x21)
BCM_RW(reg_test_2, 0x22)
BCM_RW(reg_pwr_en, 0x23)
BCM_RW(reg_pwr_fault_ro, 0x24)
BCM_RW(reg_pwr_fault_cor, 0x25)
BCM_RW(reg_remap, 0x26)
BCM_RW(reg_pwr_prio_p1_p2, 0x27)
BCM_RW(reg_pwr_prio_p3_p4, 0x28)
BCM_RW(reg_rsvd_29, 0x29)
BCM_RW(reg_icut_p1_p2, 0x2A)
BCM_RW(reg_icut_p3_p4, 0x2B)
BCM_RW(reg_temp, 0x2C)
BCM_RW(reg_temp_low, 0x2D)
BCM_RW(reg_volt_lsb, 0x2E)
BCM_RW(reg_volt_msb, 0x2F)
BCM_RO(reg_idc_p1_lsb, 0x30)
BCM_RO(reg_idc_p1_msb, 0x31)
BCM_RO(reg_vdc_p1_lsb, 0x32)
BCM_RO(reg_vdc_p1_msb, 0x33)
BCM_RO(reg_idc_p2_lsb, 0x34)
BCM_RO(reg_idc_p2_msb, 0x35)
BCM_RO(reg_vdc_p2_lsb, 0x36)
BCM_RO(reg_vdc_p2_msb, 0x37)
BCM_RO(reg_idc_p3_lsb, 0x38)
BCM_RO(reg_idc_p3_msb, 0x39)
BCM_RO(reg_vdc_p3_lsb, 0x3A)
BCM_RO(reg_vdc_p3_msb, 0x3B)
BCM_RO(reg_idc_p4_lsb, 0x3C)
BCM_RO(reg_idc_p4_msb, 0x3D)
BCM_RO(reg_vdc_p4_lsb, 0x3E)
BCM_RO(reg_vdc_p4_msb, 0x3F)
BCM_RW(reg_2x_pwe_sine_dis, 0x40)
BCM_RW(reg_frm_rev, 0x41)
BCM_RW(reg_watchdog, 0x42)
BCM_RW(reg_device_id, 0x43)
BCM_RO(reg_res_p1, 0x44)
BCM_RO(reg_res_p2, 0x45)
BCM_RO(reg_res_p3, 0x46)
BCM_RO(reg_res_p4, 0x47)
BCM_RO(reg_cap_p1, 0x48)
BCM_RO(reg_cap_p2, 0x49)
BCM_RO(reg_cap_p3, 0x4A)
BCM_RO(reg_cap_p4, 0x4B)

/*
 * Builds one firmware block in buf (19 bytes): the image block N as 0x80,
 * its byte offset N * 16 big-endian and its 16 bytes, or the end marker
 * (block 0x7D0) as the one byte 0x40. Returns the block's length, or
 * -EINVAL for a number that names no part of the image.
 */
int brcm_image_dnld(unsigned int block, u8 *buf)
{
	unsigned int off;

	// Tested before the range check, because the marker is a command and not a position in the
	// image.
	if (block == BCM59121_FW_END_MARKER) {
		buf[0] = 0x40;
		return 1;
	}
	// Guards the copy below: the last block allowed starts at (BCM59121_FW_BLOCKS - 1) *
	// BCM59121_FW_BLOCK_SIZE. On refusal the buffer is left untouched.
	if (block >= BCM59121_FW_BLOCKS)
		return -EINVAL;
	off = block * BCM59121_FW_BLOCK_SIZE;
	// Block 0x12 has offset 0x120, so the header is 80 01 20, followed by the 16 image bytes from
	// 0x120 on.
	buf[0] = 0x80;
	buf[1] = (off >> 8) & 0xFF;
	buf[2] = off & 0xFF;
	memcpy(&buf[3], &Ostrane_Brcm_PoE_firmware[off], BCM59121_FW_BLOCK_SIZE);
	return BCM59121_FW_BUF_LEN;
}

static ssize_t show_reg_firmware_dnld(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	// The status is read from BCM59121_FW_STATUS, while the messages name BCM59121_FW_MSG_REG, as
	// those of the write handler do.
	return bcm59121_show_reg(dev, buf, BCM59121_FW_STATUS, BCM59121_FW_MSG_REG, __func__,
				 __LINE__);
}

static ssize_t set_reg_firmware_dnld(struct device *dev, struct device_attribute *attr,
				     const char *buf, size_t count)
{
	struct i2c_client *client = to_i2c_client(dev);
	struct bcm59121_data *data = (struct bcm59121_data *)i2c_get_clientdata(client);
	// Only 16 bits of the number are kept, so 107d0 also counts as the end marker 7d0; text
	// without digits selects block 0.
	unsigned int block = simple_strtoul(buf, NULL, 16) & 0xFFFF;
	u8 out[BCM59121_FW_BUF_LEN];
	s32 result;
	int len;

	(void)attr;
	// Every way out from here on must release the semaphore, or the next transfer through a file
	// of this client would wait for ever.
	down(&data->lock);
	len = brcm_image_dnld(block, out);
	if (len < 0) {
		/* names no part of the image: nothing is sent */
		up(&data->lock);
		return len;
	}
	// len is 19 for an image block and 1 for the end marker, both within the 32 bytes an SMBus
	// block transfer can carry.
	result = i2c_smbus_write_i2c_block_data(client, BCM59121_FW_CMD, (u8)len, out);
	up(&data->lock);
	if (result < 0) {
		KQX_ERR("write BCM59121 register at %02X failed\n", BCM59121_FW_MSG_REG);
		return result;
	}
	KQX_TRACE("wrote BCM59121 register at %02X data %02X\n", BCM59121_FW_MSG_REG, block);
	return count;
}
static DEVICE_ATTR(reg_firmware_dnld, 0644, show_reg_firmware_dnld, set_reg_firmware_dnld);

/* The register files in their order of creation. */
static struct device_attribute *const bcm59121_attrs[] = {
	&dev_attr_reg_intr, &dev_attr_reg_intr_mask, &dev_attr_reg_pwr_ev_ro,
	&dev_attr_reg_pwr_ev_cor, &dev_attr_reg_det_cl_ev_ro, &dev_attr_reg_det_cl_ev_cor,
	&dev_attr_reg_fault_ev_ro, &dev_attr_reg_fault_ev_cor, &dev_attr_reg_start_ev_ro,
	&dev_attr_reg_start_ev_cor, &dev_attr_reg_supply_ev_ro, &dev_attr_reg_supply_ev_cor,
	&dev_attr_reg_status_port_1, &dev_attr_reg_status_port_2, &dev_attr_reg_status_port_3,
	&dev_attr_reg_status_port_4, &dev_attr_reg_status_pwr, &dev_attr_reg_status_pin,
	&dev_attr_reg_port_mode, &dev_attr_reg_disconnect_en, &dev_attr_reg_det_cl_en,
	&dev_attr_reg_pwr_pr, &dev_attr_reg_timing, &dev_attr_reg_misc,
	&dev_attr_reg_pb_det_cl, &dev_attr_reg_pb_pwr_en, &dev_attr_reg_pb_reset,
	&dev_attr_reg_general_id, &dev_attr_reg_reserved_1c, &dev_attr_reg_general_test_en,
	&dev_attr_reg_police_port_1_2, &dev_attr_reg_police_port_3_4, &dev_attr_reg_test_0,
	&dev_attr_reg_test_1, &dev_attr_reg_test_2, &dev_attr_reg_pwr_en,
	&dev_attr_reg_pwr_fault_ro, &dev_attr_reg_pwr_fault_cor, &dev_attr_reg_remap,
	&dev_attr_reg_pwr_prio_p1_p2, &dev_attr_reg_pwr_prio_p3_p4, &dev_attr_reg_rsvd_29,
	&dev_attr_reg_icut_p1_p2, &dev_attr_reg_icut_p3_p4, &dev_attr_reg_temp,
	&dev_attr_reg_temp_low, &dev_attr_reg_volt_lsb, &dev_attr_reg_volt_msb,
	&dev_attr_reg_idc_p1_lsb, &dev_attr_reg_idc_p1_msb, &dev_attr_reg_vdc_p1_lsb,
	&dev_attr_reg_vdc_p1_msb, &dev_attr_reg_idc_p2_lsb, &dev_attr_reg_idc_p2_msb,
	&dev_attr_reg_vdc_p2_lsb, &dev_attr_reg_vdc_p2_msb, &dev_attr_reg_idc_p3_lsb,
	&dev_attr_reg_idc_p3_msb, &dev_attr_reg_vdc_p3_lsb, &dev_attr_reg_vdc_p3_msb,
	&dev_attr_reg_idc_p4_lsb, &dev_attr_reg_idc_p4_msb, &dev_attr_reg_vdc_p4_lsb,
	&dev_attr_reg_vdc_p4_msb, &dev_attr_reg_2x_pwe_sine_dis, &dev_attr_reg_frm_rev,
	&dev_attr_reg_watchdog, &dev_attr_reg_device_id, &dev_attr_reg_res_p1,
	&dev_attr_reg_res_p2, &dev_attr_reg_res_p3, &dev_attr_reg_res_p4,
	&dev_attr_reg_cap_p1, &dev_attr_reg_cap_p2, &dev_attr_reg_cap_p3,
	&dev_attr_reg_cap_p4, &dev_attr_reg_firmware_dnld,
};
#define BCM59121_NR_ATTRS ((int)ARRAY_SIZE(bcm59121_attrs))

static bool bcm59121_has_byte_data(struct i2c_adapter *adapter)
{
	return i2c_check_functionality(adapter, I2C_FUNC_SMBUS_READ_BYTE_DATA |
					       I2C_FUNC_SMBUS_WRITE_BYTE_DATA);
}

// Sets up one controller. The semaphore and the client data must be ready before the first file is
// created, because a handler can run as soon as its file exists and uses both. A file that fails
// to appear does not fail the probe.
static int bcm59121_probe(struct i2c_client *client, const struct i2c_device_id *id)
{
	struct bcm59121_data *data;
	int rtn = 0;
	int i;

	(void)id;
	if (!bcm59121_has_byte_data(client->adapter)) {
		KQX_ERR("unsupported function\n");
		rtn = -ENOSYS;
		goto out;
	}
	data = (struct bcm59121_data *)kzalloc(sizeof(*data), GFP_KERNEL);
	if (!data) {
		KQX_ERR("failed to allocate client data memory\n");
		rtn = -ENOMEM;
		goto out;
	}
	sema_init(&data->lock, 1);
	data->client = client;
	i2c_set_clientdata(client, data);

	/* a file that cannot be created is simply missing */
	for (i = 0; i < BCM59121_NR_ATTRS; i++)
		(void)device_create_file(&client->dev, bcm59121_attrs[i]);
// Reached on success too. The error paths have nothing to undo, as both leave before any data is
// attached to the client.
out:
	KQX_TRACE("rtn = %d\n", rtn);
	return rtn;
}

// Undoes probe in reverse: the files go first, because their handlers use the semaphore in data,
// and only then is the memory freed.
static int bcm59121_remove(struct i2c_client *client)
{
	struct bcm59121_data *data = (struct bcm59121_data *)i2c_get_clientdata(client);
	int i;

	for (i = 0; i < BCM59121_NR_ATTRS; i++)
		device_remove_file(&client->dev, bcm59121_attrs[i]);
	if (data) {
		i2c_set_clientdata(client, NULL);
		kfree(data);
	}
	KQX_TRACE("rtn = %d\n", 0);
	return 0;
}

static int bcm59121_detect(struct i2c_client *client, struct i2c_board_info *info)
{
	int rtn = 0;

	if (!bcm59121_has_byte_data(client->adapter)) {
		KQX_ERR("unsupported function\n");
		rtn = -ENODEV;
	} else {
		// This name must match an entry of bcm59121_idtable, since the i2c core uses it to pick
		// the driver for the new client.
		strlcpy(info->type, "bcm59121", I2C_NAME_SIZE);
	}
	KQX_TRACE("rtn = %d\n", rtn);
	return rtn;
}

// The empty entry ends the table, which the i2c core walks up to the first empty name.
static const struct i2c_device_id bcm59121_idtable[] = {
	{ "bcm59121", 0 },
	{ }
};
MODULE_DEVICE_TABLE(i2c, bcm59121_idtable);

// With no address list the i2c core scans no addresses for this driver, so its clients have to be
// declared by the platform or created by hand.
static struct i2c_driver bcm59121_chip_driver = {
	.class_ = I2C_CLASS_HWMON,
	.probe = bcm59121_probe,
	.remove = bcm59121_remove,
	.driver = { .name = "bcm59121" },
	.id_table = bcm59121_idtable,
	.detect = bcm59121_detect,
	.address_list = NULL,
};

// Registers the driver first and the log level's sysctl only after that succeeded, so a failed
// load has no sysctl to take back. Clients already present can be probed inside i2c_add_driver,
// before the sysctl exists.
static int __init bcm59121_init(void)
{
	int rtn = i2c_add_driver(&bcm59121_chip_driver);

	if (rtn == 0)
		bcm59121_sysctl_register();
	KQX_TRACE("rtn = %d\n", rtn);
	return rtn;
}

static void __exit bcm59121_exit(void)
{
	// Reverse order of init; deleting the driver runs bcm59121_remove for each client still bound.
	bcm59121_sysctl_unregister();
	i2c_del_driver(&bcm59121_chip_driver);
	KQX_TRACE("exit\n");
}

module_init(bcm59121_init);
module_exit(bcm59121_exit);

MODULE_DESCRIPTION("BCM59121 I2C Driver");
MODULE_ALIAS("i2c:bcm59121");
MODULE_LICENSE("GPL");

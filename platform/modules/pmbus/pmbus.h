/*
 * The PMBus core as its chip drivers see it: sensor classes, data
 * formats, functionality bits, the driver-information record and the
 * three calls. Exported by the outside module "pmbus".
 */
#pragma once
#include <linux/types.h>
#include <linux/i2c.h>

/* commands */
#define PMBUS_PAGE              0x00
#define PMBUS_OPERATION         0x01
#define PMBUS_WRITE_PROTECT     0x10
#define PMBUS_VOUT_MODE         0x20
#define PMBUS_STATUS_BYTE       0x78
#define PMBUS_READ_VIN          0x88
#define PMBUS_READ_IIN          0x89
#define PMBUS_READ_VCAP         0x8A
#define PMBUS_READ_VOUT         0x8B
#define PMBUS_READ_IOUT         0x8C
#define PMBUS_READ_TEMPERATURE_1 0x8D
#define PMBUS_READ_TEMPERATURE_2 0x8E
#define PMBUS_READ_TEMPERATURE_3 0x8F
#define PMBUS_READ_FAN_SPEED_1  0x90
#define PMBUS_READ_FAN_SPEED_2  0x91
#define PMBUS_READ_FAN_SPEED_3  0x92
#define PMBUS_READ_FAN_SPEED_4  0x93
#define PMBUS_READ_POUT         0x96
#define PMBUS_READ_PIN          0x97

#define PMBUS_PAGES 32

enum pmbus_sensor_classes {
	PSC_VOLTAGE_IN = 0,
	PSC_VOLTAGE_OUT,
	PSC_CURRENT_IN,
	PSC_CURRENT_OUT,
	PSC_POWER,
	PSC_TEMPERATURE,
	PSC_FAN,
	PSC_NUM_CLASSES
};

enum pmbus_data_format { linear = 0, direct, vid };

/* functionality bits per page */
#define PMBUS_HAVE_VIN          (1u << 0)
#define PMBUS_HAVE_VCAP         (1u << 1)
#define PMBUS_HAVE_VOUT         (1u << 2)
#define PMBUS_HAVE_IIN          (1u << 3)
#define PMBUS_HAVE_IOUT         (1u << 4)
#define PMBUS_HAVE_PIN          (1u << 5)
#define PMBUS_HAVE_POUT         (1u << 6)
#define PMBUS_HAVE_FAN12        (1u << 7)
#define PMBUS_HAVE_FAN34        (1u << 8)
#define PMBUS_HAVE_TEMP         (1u << 9)
#define PMBUS_HAVE_TEMP2        (1u << 10)
#define PMBUS_HAVE_TEMP3        (1u << 11)
#define PMBUS_HAVE_STATUS_VOUT  (1u << 12)
#define PMBUS_HAVE_STATUS_IOUT  (1u << 13)
#define PMBUS_HAVE_STATUS_INPUT (1u << 14)
#define PMBUS_HAVE_STATUS_TEMP  (1u << 15)
#define PMBUS_HAVE_STATUS_FAN12 (1u << 16)
#define PMBUS_HAVE_STATUS_FAN34 (1u << 17)

/*
 * What a chip driver tells the core about its device. Direct-format
 * readings X are coded as Y = (m * X + b) * 10^R. The callbacks let a
 * driver take over register reads and writes; null means the plain SMBus
 * transfer.
 */
struct pmbus_driver_info {
	int pages;
	enum pmbus_data_format format[PSC_NUM_CLASSES];
	int m[PSC_NUM_CLASSES];
	int b[PSC_NUM_CLASSES];
	int R[PSC_NUM_CLASSES];
	u32 func[PMBUS_PAGES];
	int (*read_word_data)(struct i2c_client *client, int page, int reg);
	int (*read_byte_data)(struct i2c_client *client, int page, int reg);
	int (*write_word_data)(struct i2c_client *client, int page, int reg, u16 word);
	int (*write_byte)(struct i2c_client *client, int page, u8 value);
	int (*identify)(struct i2c_client *client, struct pmbus_driver_info *info);
};

extern "C" {
/* Takes the client over: its sensors as a hwmon device. 0 or a negative
 * errno. The client's platform data, if any, is a pmbus_platform_data. */
int pmbus_do_probe(struct i2c_client *client, const struct i2c_device_id *id,
		   struct pmbus_driver_info *info);
int pmbus_do_remove(struct i2c_client *client);
/* Selects a page of a client the core holds: PAGE written and read back. */
int pmbus_set_page(struct i2c_client *client, u8 page);
}

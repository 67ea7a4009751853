/*
 * Stand-in of the outside PMBus core.
 *
 * pmbus_do_probe registers a hwmon device below the client with a "name"
 * file and, per page and functionality bit, the standard sensor files
 * (in<N>_input mV, curr<N>_input mA, power<N>_input uW, temp<N>_input
 * millidegrees C, fan<N>_input RPM, numbered across the pages). A read
 * selects the sensor's page and reads its register, converting from the
 * record's format: linear (11-bit mantissa, 5-bit exponent; output
 * voltage: 16-bit mantissa with the exponent of VOUT_MODE) or direct
 * (X = (Y * 10^-R - b) / m). Status and limit files are not provided.
 *
 * What the core was given is kept per client for the tests
 * (pmbus_core_info, pmbus_core_flags, pmbus_core_page).
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/init.h>
#include <linux/slab.h>
#include <linux/err.h>
#include <linux/i2c.h>
#include <linux/i2c/pmbus.h>
#include <linux/hwmon.h>
#include <linux/device.h>
#include <linux/sysfs.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/string.h>

#include "pmbus.h"

// Turns a chip driver's record into an array of sensor files and answers reads of them over SMBus.
// Probe counts the sensors, fills the array, creates the files and last links the client's record
// into pmbus_clients; remove unlinks it first and then tears down. File reads and pmbus_set_page
// find that record by client pointer and go through pmbus_page_locked. One mutex guards the list
// and is held over the bus transfers, so a page selection and the reads that depend on it stay
// together.
struct pmbus_sensor {
	struct device_attribute attr;
	char name[24];
	struct i2c_client *client;
	u8 page;
	u8 reg;
	u8 sclass;
};

// One per held client, allocated by pmbus_do_probe and freed by pmbus_do_remove together with the
// sensors array.
struct pmbus_data {
	struct list_head node;
	struct i2c_client *client;
	struct device *hwmon_dev;
	// Kept by pointer and read at each conversion, so it must outlive the client's time with the
	// core.
	struct pmbus_driver_info *info;   /* the driver's record */
	struct pmbus_driver_info info_at_probe;
	u32 flags;                        /* from the platform data */
	// Set after a confirmed page change and reported by pmbus_core_page; it is not used to skip a
	// PAGE write.
	int currpage;                     /* -1: not known */
	int nsensors;
	struct pmbus_sensor *sensors;
};

static LIST_HEAD(pmbus_clients);
// Serialises sensor reads and page changes across all clients, not just the list.
static DEFINE_MUTEX(pmbus_clients_lock);

/* The sensor files a functionality bit gives on a page. */
struct pmbus_sensor_kind {
	u32 func;
	u8 reg;
	u8 sclass;
	const char *prefix;
};
// Table order decides the file numbers within a page. A fan bit has two rows, so it yields two
// files.
static const struct pmbus_sensor_kind pmbus_kinds[] = {
	{ PMBUS_HAVE_VIN, PMBUS_READ_VIN, PSC_VOLTAGE_IN, "in" },
	{ PMBUS_HAVE_VCAP, PMBUS_READ_VCAP, PSC_VOLTAGE_IN, "in" },
	{ PMBUS_HAVE_VOUT, PMBUS_READ_VOUT, PSC_VOLTAGE_OUT, "in" },
	{ PMBUS_HAVE_IIN, PMBUS_READ_IIN, PSC_CURRENT_IN, "curr" },
	{ PMBUS_HAVE_IOUT, PMBUS_READ_IOUT, PSC_CURRENT_OUT, "curr" },
	{ PMBUS_HAVE_PIN, PMBUS_READ_PIN, PSC_POWER, "power" },
	{ PMBUS_HAVE_POUT, PMBUS_READ_POUT, PSC_POWER, "power" },
	{ PMBUS_HAVE_FAN12, PMBUS_READ_FAN_SPEED_1, PSC_FAN, "fan" },
	{ PMBUS_HAVE_FAN12, PMBUS_READ_FAN_SPEED_2, PSC_FAN, "fan" },
	{ PMBUS_HAVE_FAN34, PMBUS_READ_FAN_SPEED_3, PSC_FAN, "fan" },
	{ PMBUS_HAVE_FAN34, PMBUS_READ_FAN_SPEED_4, PSC_FAN, "fan" },
	{ PMBUS_HAVE_TEMP, PMBUS_READ_TEMPERATURE_1, PSC_TEMPERATURE, "temp" },
	{ PMBUS_HAVE_TEMP2, PMBUS_READ_TEMPERATURE_2, PSC_TEMPERATURE, "temp" },
	{ PMBUS_HAVE_TEMP3, PMBUS_READ_TEMPERATURE_3, PSC_TEMPERATURE, "temp" },
};
#define PMBUS_NR_KINDS ((int)ARRAY_SIZE(pmbus_kinds))

/* hwmon units per sensor class */
static const long long pmbus_scale[PSC_NUM_CLASSES] = {
	1000, 1000, 1000, 1000, 1000000, 1000, 1,
};

// The caller holds pmbus_clients_lock. NULL means the client is not linked: not yet probed to the
// end, or already removed.
static struct pmbus_data *pmbus_find(const struct i2c_client *client)
{
	struct pmbus_data *data;

	list_for_each_entry(data, &pmbus_clients, node)
		if (data->client == client)
			return data;
	return NULL;
}

// Gives 1 for n of zero or less. The result fits in a long long up to n = 18.
static long long pmbus_pow10(int n)
{
	long long v = 1;

	while (n-- > 0)
		v *= 10;
	return v;
}

static long long pmbus_reg2data(const struct pmbus_driver_info *info, u8 sclass, u16 raw,
				int vout_mode)
{
	long long scale = pmbus_scale[sclass];
	long long val;
	int exp;

	// Direct format, with the raw word taken as signed. Multiplying by scale before the division
	// keeps the fraction: raw 1234 with m = 1, b = 5, R = 2 on a voltage gives (1234 - 500) * 1000
	// / 100 = 7340 mV.
	if (info->format[sclass] == direct) {
		long long y = (s16)raw;
		long long m = info->m[sclass];
		long long b = info->b[sclass];
		int R = info->R[sclass];

		// A class without a coefficient reads as 0 instead of dividing by zero.
		if (!m)
			return 0;
		// A negative R becomes a multiplication of y, so both branches work with whole powers of
		// ten.
		if (R < 0)
			return (y * pmbus_pow10(-R) - b) * scale / m;
		return (y - b * pmbus_pow10(R)) * scale / (m * pmbus_pow10(R));
	}
	if (sclass == PSC_VOLTAGE_OUT) {
		// The low five bits of VOUT_MODE are a signed exponent; shifting up and back extends the
		// sign. 0x17 gives -9, so raw 2560 becomes 2560 * 1000 / 512 = 5000 mV.
		exp = ((s8)(vout_mode << 3)) >> 3;
		val = raw;
	} else {
		// The top five bits are the signed exponent and the low eleven the signed mantissa. 0xD280
		// splits into -6 and 640, which as a voltage gives 640 * 1000 / 64 = 10000 mV.
		exp = ((s16)raw) >> 11;
		val = ((s16)(raw << 5)) >> 5;
	}
	val *= scale;
	return exp >= 0 ? val << exp : val / (1LL << -exp);
}

// The caller holds pmbus_clients_lock and must keep it until its paged reads are done, or another
// caller could switch the page in between.
static int pmbus_page_locked(struct pmbus_data *data, u8 page)
{
	struct i2c_client *client = data->client;
	s32 rv = i2c_smbus_write_byte_data(client, PMBUS_PAGE, page);

	if (rv < 0)
		return rv;
	rv = i2c_smbus_read_byte_data(client, PMBUS_PAGE);
	if (rv < 0)
		return rv;
	// A device can acknowledge the write and still not take the page, so the value read back
	// decides.
	if (rv != page)
		return -EIO;
	data->currpage = page;
	return 0;
}

static ssize_t pmbus_show_sensor(struct device *dev, struct device_attribute *attr, char *buf)
{
	struct pmbus_sensor *s = container_of(attr, struct pmbus_sensor, attr);
	struct pmbus_data *data;
	int vout_mode = 0;
	long long val;
	s32 raw;
	int rv;

	(void)dev;
	mutex_lock(&pmbus_clients_lock);
	// The files exist shortly before probe links the record and shortly after remove unlinks it; a
	// read in either gap ends here with -ENODEV.
	data = pmbus_find(s->client);
	if (!data) {
		mutex_unlock(&pmbus_clients_lock);
		return -ENODEV;
	}
	rv = pmbus_page_locked(data, s->page);
	if (rv < 0)
		goto out;
	// VOUT_MODE is read after the page is selected because each page can have its own exponent.
	// Direct format takes its scaling from the record and skips this transfer.
	if (s->sclass == PSC_VOLTAGE_OUT && data->info->format[PSC_VOLTAGE_OUT] == linear) {
		vout_mode = i2c_smbus_read_byte_data(s->client, PMBUS_VOUT_MODE);
		if (vout_mode < 0) {
			rv = vout_mode;
			goto out;
		}
	}
	raw = i2c_smbus_read_word_data(s->client, s->reg);
	if (raw < 0) {
		rv = raw;
		goto out;
	}
	val = pmbus_reg2data(data->info, s->sclass, (u16)raw, vout_mode);
	rv = sprintf(buf, "%lld\n", val);
out:
	mutex_unlock(&pmbus_clients_lock);
	return rv;
}

static ssize_t pmbus_show_name(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	// The hwmon device was registered with the client's device as parent, which is what makes this
	// conversion valid.
	return sprintf(buf, "%s\n", to_i2c_client(dev->parent)->name);
}
static DEVICE_ATTR(name, 0444, pmbus_show_name, NULL);

// Sizes the array that pmbus_fill_sensors writes without a bound of its own, so both must walk the
// same pages and rows with the same test.
static int pmbus_count_sensors(const struct pmbus_driver_info *info)
{
	int n = 0;
	int page, k;

	for (page = 0; page < info->pages; page++)
		for (k = 0; k < PMBUS_NR_KINDS; k++)
			n += (info->func[page] & pmbus_kinds[k].func) != 0;
	return n;
}

static void pmbus_fill_sensors(struct pmbus_data *data)
{
	// Input, capacitor and output voltages share one counter. With VIN and VOUT on page 0 and VOUT
	// on page 1, the files are in1, in2 and in3.
	int in = 0, curr = 0, power = 0, temp = 0, fan = 0;
	struct pmbus_sensor *s = data->sensors;
	int page, k;

	for (page = 0; page < data->info->pages; page++) {
		for (k = 0; k < PMBUS_NR_KINDS; k++) {
			const struct pmbus_sensor_kind *kind = &pmbus_kinds[k];
			int *count;

			if (!(data->info->func[page] & kind->func))
				continue;
			switch (kind->sclass) {
			case PSC_VOLTAGE_IN:
			case PSC_VOLTAGE_OUT:
				count = &in;
				break;
			case PSC_CURRENT_IN:
			case PSC_CURRENT_OUT:
				count = &curr;
				break;
			case PSC_POWER:
				count = &power;
				break;
			case PSC_TEMPERATURE:
				count = &temp;
				break;
			default:
				count = &fan;
				break;
			}
			snprintf(s->name, sizeof(s->name), "%s%d_input", kind->prefix, ++*count);
			// The attribute points at the name inside its own array element, so the array must not
			// move or be freed while the files exist.
			s->attr.attr.name = s->name;
			s->attr.attr.mode = 0444;
			s->attr.show = pmbus_show_sensor;
			s->client = data->client;
			s->page = (u8)page;
			s->reg = kind->reg;
			s->sclass = kind->sclass;
			s++;
		}
	}
}

// Removes the first created sensor files and the name file. A failed probe passes the index that
// failed, remove passes the full count; the hwmon device must still be registered.
static void pmbus_remove_files(struct pmbus_data *data, int created)
{
	int i;

	for (i = 0; i < created; i++)
		device_remove_file(data->hwmon_dev, &data->sensors[i].attr);
	device_remove_file(data->hwmon_dev, &dev_attr_name);
}

int pmbus_do_probe(struct i2c_client *client, const struct i2c_device_id *id,
		   struct pmbus_driver_info *info)
{
	struct pmbus_platform_data *pdata =
		(struct pmbus_platform_data *)dev_get_platdata(&client->dev);
	struct pmbus_data *data;
	int ret, i;

	(void)id;
	// The upper bound keeps page indexes inside func[].
	if (!info || info->pages < 1 || info->pages > PMBUS_PAGES)
		return -EINVAL;
	if (!i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_BYTE_DATA |
					       I2C_FUNC_SMBUS_WRITE_BYTE_DATA |
					       I2C_FUNC_SMBUS_READ_WORD_DATA))
		return -ENODEV;
	data = (struct pmbus_data *)kzalloc(sizeof(*data), GFP_KERNEL);
	if (!data)
		return -ENOMEM;
	data->client = client;
	data->info = info;
	// A copy, so pmbus_core_info shows what was passed in even if the driver changes its record
	// later.
	data->info_at_probe = *info;
	data->flags = pdata ? pdata->flags : 0;
	data->currpage = -1;

	/* unless told otherwise, the device must answer its status byte */
	if (!(data->flags & PMBUS_SKIP_STATUS_CHECK)) {
		ret = i2c_smbus_read_byte_data(client, PMBUS_STATUS_BYTE);
		if (ret < 0) {
			dev_err(&client->dev, "pmbus: no status byte (%d)\n", ret);
			ret = -ENODEV;
			goto out_free;
		}
	}

	data->nsensors = pmbus_count_sensors(info);
	// Asks for at least one element, so a record with no functionality bits still gets a real
	// array and probes successfully.
	data->sensors = (struct pmbus_sensor *)kcalloc(data->nsensors ? data->nsensors : 1,
						       sizeof(*data->sensors), GFP_KERNEL);
	if (!data->sensors) {
		ret = -ENOMEM;
		goto out_free;
	}
	pmbus_fill_sensors(data);

	data->hwmon_dev = hwmon_device_register(&client->dev);
	if (IS_ERR(data->hwmon_dev)) {
		ret = (int)PTR_ERR(data->hwmon_dev);
		dev_err(&client->dev, "pmbus: failed to register hwmon device (%d)\n", ret);
		goto out_sensors;
	}
	ret = device_create_file(data->hwmon_dev, &dev_attr_name);
	if (ret)
		goto out_hwmon;
	for (i = 0; i < data->nsensors; i++) {
		ret = device_create_file(data->hwmon_dev, &data->sensors[i].attr);
		if (ret) {
			pmbus_remove_files(data, i);
			goto out_hwmon;
		}
	}

	// Linked last, when nothing can fail any more, so the error paths below never have to unlink.
	mutex_lock(&pmbus_clients_lock);
	list_add_tail(&data->node, &pmbus_clients);
	mutex_unlock(&pmbus_clients_lock);
	i2c_set_clientdata(client, data);
	dev_info(&client->dev, "pmbus: %s: %d page(s), %d sensor(s)\n", client->name, info->pages,
		 data->nsensors);
	return 0;

// The labels fall through and undo the steps in reverse order; each failure enters at the last
// step that succeeded.
out_hwmon:
	hwmon_device_unregister(data->hwmon_dev);
out_sensors:
	kfree(data->sensors);
out_free:
	kfree(data);
	return ret;
}
EXPORT_SYMBOL_GPL(pmbus_do_probe);

int pmbus_do_remove(struct i2c_client *client)
{
	struct pmbus_data *data;

	mutex_lock(&pmbus_clients_lock);
	data = pmbus_find(client);
	// Unlinking under the lock makes later reads and page changes fail with -ENODEV before
	// anything is freed.
	if (data)
		list_del(&data->node);
	mutex_unlock(&pmbus_clients_lock);
	if (!data)
		return -ENODEV;
	// Done without the lock: removing a sysfs file waits for reads in progress, and those take the
	// same lock, so holding it here could deadlock.
	pmbus_remove_files(data, data->nsensors);
	hwmon_device_unregister(data->hwmon_dev);
	i2c_set_clientdata(client, NULL);
	kfree(data->sensors);
	kfree(data);
	return 0;
}
EXPORT_SYMBOL_GPL(pmbus_do_remove);

int pmbus_set_page(struct i2c_client *client, u8 page)
{
	struct pmbus_data *data;
	int rv;

	mutex_lock(&pmbus_clients_lock);
	data = pmbus_find(client);
	if (!data) {
		mutex_unlock(&pmbus_clients_lock);
		printk(KERN_WARNING "pmbus: set page %u for a client the core does not hold (0x%x)\n",
		       page, client->addr);
		return -ENODEV;
	}
	// Returns 0, the bus error, or -EIO when the page read back differs.
	rv = pmbus_page_locked(data, page);
	mutex_unlock(&pmbus_clients_lock);
	return rv;
}
EXPORT_SYMBOL_GPL(pmbus_set_page);

/* ---- for the tests: what the core holds for a client ---- */
extern "C" const struct pmbus_driver_info *pmbus_core_info(const struct i2c_client *client)
{
	struct pmbus_data *data;

	mutex_lock(&pmbus_clients_lock);
	data = pmbus_find(client);
	mutex_unlock(&pmbus_clients_lock);
	// The pointer leads into the client's record, so it is valid until pmbus_do_remove.
	return data ? &data->info_at_probe : NULL;
}

extern "C" long long pmbus_core_flags(const struct i2c_client *client)
{
	struct pmbus_data *data;
	long long flags;

	mutex_lock(&pmbus_clients_lock);
	data = pmbus_find(client);
	flags = data ? data->flags : -1;
	mutex_unlock(&pmbus_clients_lock);
	return flags;
}

extern "C" int pmbus_core_page(const struct i2c_client *client)
{
	struct pmbus_data *data;
	int page;

	mutex_lock(&pmbus_clients_lock);
	data = pmbus_find(client);
	// -2 means the client is not held, distinct from -1 for a held client whose page is not known
	// yet.
	page = data ? data->currpage : -2;
	mutex_unlock(&pmbus_clients_lock);
	return page;
}

MODULE_DESCRIPTION("PMBus core (stand-in)");
MODULE_LICENSE("GPL");

// The platform's I2C core: the I2C bus type, clients and their drivers,
// board information, adapter numbers and the adapter's device, and the
// classic message transfer with its retry loop. Adapter registration and
// deletion, the transfers callers use and the SMBus emulation are the
// kernel image's (drivers/i2c/); they reach this file through
// <linux/i2c-core.h>.
#include <linux/i2c.h>
#include <linux/i2c-core.h>
#include <linux/slab.h>
#include <linux/jiffies.h>
#include <linux/completion.h>
#include <linux/mutex.h>
#include <linux/list.h>
#include <linux/init.h>

#include <map>
#include <mutex>
#include <vector>

namespace {

// Guards the adapter map, the board information, the first dynamic number and the bus flag. It is
// recursive, so a function here can be entered again by a thread that already holds it.
std::recursive_mutex i2c_mu;
std::map<int, struct i2c_adapter *> adapters;   /* by bus number */
struct board_info {
	int busnum;
	struct i2c_board_info info;
};
std::vector<board_info> board_infos;
// One above the highest bus number named by board information. Dynamic numbering starts here,
// which keeps it clear of the buses the board describes.
int first_dynamic_bus_num;
bool bus_registered;

// Walks a table that ends with an empty name. A null table yields no match, so callers can pass a
// driver's id_table unchecked.
const struct i2c_device_id *i2c_match_id(const struct i2c_device_id *id,
					 const struct i2c_client *client)
{
	for (; id && id->name[0]; id++)
		if (strcmp(client->name, id->name) == 0)
			return id;
	return nullptr;
}

// Adapters sit on this bus too. They fail the client check and report no match, so a driver is
// offered clients only.
int i2c_device_match(struct device *dev, struct device_driver *drv)
{
	struct i2c_client *client = i2c_verify_client(dev);

	if (!client)
		return 0;
	return i2c_match_id(to_i2c_driver(drv)->id_table, client) != nullptr;
}

int i2c_device_probe(struct device *dev)
{
	struct i2c_client *client = i2c_verify_client(dev);
	struct i2c_driver *driver;
	int status;

	if (!client)
		return 0;
	driver = to_i2c_driver(dev->driver);
	// The id table is required because probe is handed the matching entry from it.
	if (!driver->probe || !driver->id_table)
		return -ENODEV;
	// Set before the call so that the driver's probe can already reach its driver through the
	// client. A failed probe undoes this and drops the client data, leaving the client as if it
	// had never been bound.
	client->driver = driver;
	status = driver->probe(client, i2c_match_id(driver->id_table, client));
	if (status) {
		client->driver = nullptr;
		i2c_set_clientdata(client, nullptr);
	}
	return status;
}

int i2c_device_remove(struct device *dev)
{
	struct i2c_client *client = i2c_verify_client(dev);
	struct i2c_driver *driver;
	int status = 0;

	if (!client || !dev->driver)
		return 0;
	driver = to_i2c_driver(dev->driver);
	if (driver->remove)
		status = driver->remove(client);
	// A remove that returns an error leaves the driver pointer and client data in place, and the
	// error is passed up.
	if (status == 0) {
		client->driver = nullptr;
		i2c_set_clientdata(client, nullptr);
	}
	return status;
}

void i2c_device_shutdown(struct device *dev)
{
	struct i2c_client *client = i2c_verify_client(dev);

	if (!client || !dev->driver)
		return;
	if (to_i2c_driver(dev->driver)->shutdown)
		to_i2c_driver(dev->driver)->shutdown(client);
}

// Shared by clients and adapters. The device type decides which structure surrounds dev, so it
// must be tested before converting the pointer.
ssize_t show_name(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	if (dev->type == &i2c_client_type)
		return sprintf(buf, "%s\n", to_i2c_client(dev)->name);
	return sprintf(buf, "%s\n", to_i2c_adapter(dev)->name);
}

ssize_t show_modalias(struct device *dev, struct device_attribute *attr, char *buf)
{
	(void)attr;
	return sprintf(buf, "%s%s\n", I2C_MODULE_PREFIX, to_i2c_client(dev)->name);
}

struct device_attribute dev_attr_name = __ATTR(name, S_IRUGO, show_name, nullptr);
struct device_attribute dev_attr_modalias = __ATTR(modalias, S_IRUGO, show_modalias, nullptr);

struct attribute *client_attrs[] = {&dev_attr_name.attr, &dev_attr_modalias.attr, nullptr};
struct attribute_group client_attr_group = {.name = nullptr, .attrs = client_attrs};
const struct attribute_group *client_attr_groups[] = {&client_attr_group, nullptr};

struct attribute *adapter_attrs[] = {&dev_attr_name.attr, nullptr};
struct attribute_group adapter_attr_group = {.name = nullptr, .attrs = adapter_attrs};
const struct attribute_group *adapter_attr_groups[] = {&adapter_attr_group, nullptr};

// Runs when the last reference to the client's device goes. From device_register on, this is what
// frees a client, so code must drop a reference and not call kfree itself.
void i2c_client_dev_release(struct device *dev)
{
	kfree(to_i2c_client(dev));
}

// Frees nothing: the adapter's memory belongs to whoever registered it. It wakes
// i2c_adapter_device_del, which waits for the last reference to go.
void i2c_adapter_dev_release(struct device *dev)
{
	complete(&to_i2c_adapter(dev)->dev_released);
}

/* The bus exists from the first use on (and from the postcore initcall on
 * a booted board). */
int i2c_bus_ensure(void)
{
	// The lock is held across the registration so that two first users cannot both register the
	// bus. A failure leaves the flag false, and the next caller tries again.
	std::lock_guard<std::recursive_mutex> g(i2c_mu);
	if (bus_registered)
		return 0;
	int res = bus_register(&i2c_bus_type);
	if (res == 0)
		bus_registered = true;
	return res;
}

int i2c_init(void)
{
	return i2c_bus_ensure();
}

// Ten-bit clients may use 0 to 0x3ff, seven-bit ones 0x01 to 0x7f. Address 0x00 is refused for the
// latter because it is the I2C general call address.
int check_addr_validity(const struct i2c_client *client)
{
	if (client->flags & I2C_CLIENT_TEN)
		return client->addr > 0x3ff ? -EINVAL : 0;
	return (client->addr == 0x00 || client->addr > 0x7f) ? -EINVAL : 0;
}

// Compares the number alone, so a ten-bit client at 0x050 also blocks a seven-bit one at 0x50. A
// non-zero return ends the child walk at the first hit.
int addr_in_use(struct device *dev, void *addrp)
{
	struct i2c_client *client = i2c_verify_client(dev);

	return client && client->addr == *(unsigned short *)addrp ? -EBUSY : 0;
}

// Declared ahead because it and check_subtree call each other to descend through nested muxes.
int check_mux_children(struct device *dev, void *addrp);

int check_subtree(struct i2c_adapter *adap, unsigned short addr)
{
	return device_for_each_child(&adap->dev, &addr, check_mux_children);
}

int check_mux_children(struct device *dev, void *addrp)
{
	struct i2c_adapter *adap = i2c_verify_adapter(dev);

	// A child adapter is a mux channel, so its own children are searched; any other child is
	// tested as a client.
	if (adap)
		return check_subtree(adap, *(unsigned short *)addrp);
	return addr_in_use(dev, addrp);
}

/* An address is busy when a client on the adapter, on an adapter above it
 * in its mux tree or on a mux channel below it has it. */
int check_addr_busy(struct i2c_adapter *adap, unsigned short addr)
{
	// Going up, only direct clients of each ancestor count. Sibling mux channels are not searched,
	// so two channels of one mux can each have a client at 0x50, while a client at 0x50 on the
	// parent blocks both.
	for (struct i2c_adapter *up = i2c_parent_is_i2c_adapter(adap); up;
	     up = i2c_parent_is_i2c_adapter(up))
		if (device_for_each_child(&up->dev, &addr, addr_in_use))
			return -EBUSY;
	return check_subtree(adap, addr) ? -EBUSY : 0;
}

int unregister_client(struct device *dev, void *unused)
{
	struct i2c_client *client = i2c_verify_client(dev);

	(void)unused;
	// Dummies are left for the second pass, as a real client's driver may release them in its
	// remove. Returning 0 keeps the walk going over the remaining children.
	if (client && strcmp(client->name, "dummy"))
		i2c_unregister_device(client);
	return 0;
}

int unregister_dummy(struct device *dev, void *unused)
{
	struct i2c_client *client = i2c_verify_client(dev);

	(void)unused;
	if (client)
		i2c_unregister_device(client);
	return 0;
}

} // namespace

postcore_initcall(i2c_init);

struct bus_type i2c_bus_type = {
	.name = "i2c",
	.match = i2c_device_match,
	.probe = i2c_device_probe,
	.remove = i2c_device_remove,
	.shutdown = i2c_device_shutdown,
};

struct device_type i2c_adapter_type = {
	.name = "i2c_adapter",
	.groups = adapter_attr_groups,
	.release = i2c_adapter_dev_release,
};

struct device_type i2c_client_type = {
	.name = "i2c_client",
	.groups = client_attr_groups,
	.release = i2c_client_dev_release,
};

extern "C" struct i2c_client *i2c_verify_client(struct device *dev)
{
	// The type pointer identifies a client, which makes the conversion valid. Null and devices of
	// other types give null, and the bus callbacks rely on that.
	return dev && dev->type == &i2c_client_type ? to_i2c_client(dev) : nullptr;
}

extern "C" struct i2c_adapter *i2c_verify_adapter(struct device *dev)
{
	return dev && dev->type == &i2c_adapter_type ? to_i2c_adapter(dev) : nullptr;
}

/* ---- clients ---- */

extern "C" struct i2c_client *i2c_new_device(struct i2c_adapter *adap,
					     struct i2c_board_info const *info)
{
	struct i2c_client *client;
	int status;

	client = (struct i2c_client *)kzalloc(sizeof(*client), GFP_KERNEL);
	if (!client)
		return nullptr;
	client->adapter = adap;
	client->dev.platform_data = info->platform_data;
	client->flags = info->flags;
	client->addr = info->addr;
	client->irq = info->irq;
	strlcpy(client->name, info->type, sizeof(client->name));
	INIT_LIST_HEAD(&client->detected);

	// The device is not registered yet, so on this path and at out_err the client is freed
	// directly.
	if (check_addr_validity(client)) {
		dev_err(&adap->dev, "Invalid %d-bit I2C address 0x%02hx\n",
			client->flags & I2C_CLIENT_TEN ? 10 : 7, client->addr);
		kfree(client);
		return nullptr;
	}
	status = check_addr_busy(adap, client->addr);
	if (status)
		goto out_err;

	client->dev.parent = &adap->dev;
	client->dev.bus = &i2c_bus_type;
	client->dev.type = &i2c_client_type;
	client->dev.of_node = info->of_node;
	// The 0xa000 offset keeps ten-bit names apart from seven-bit ones: on bus 1, seven-bit 0x50
	// becomes 1-0050 and ten-bit 0x050 becomes 1-a050.
	dev_set_name(&client->dev, "%d-%04x", i2c_adapter_id(adap),
		     client->addr | ((client->flags & I2C_CLIENT_TEN) ? 0xa000 : 0));
	status = device_register(&client->dev);
	if (status) {
		dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n",
			client->name, client->addr, status);
		// device_register has set up the reference count even when it fails, so dropping the
		// reference frees the client through its release function. A kfree here would free it
		// twice.
		put_device(&client->dev);
		return nullptr;
	}
	return client;

out_err:
	dev_err(&adap->dev, "Failed to register i2c client %s at 0x%02x (%d)\n", client->name,
		client->addr, status);
	kfree(client);
	return nullptr;
}

extern "C" struct i2c_client *i2c_new_dummy(struct i2c_adapter *adap, u16 address)
{
	struct i2c_board_info info = {};

	strlcpy(info.type, "dummy", sizeof(info.type));
	info.addr = address;
	return i2c_new_device(adap, &info);
}

extern "C" void i2c_unregister_device(struct i2c_client *client)
{
	if (client)
		device_unregister(&client->dev);
}

extern "C" int i2c_register_board_info(int busnum, struct i2c_board_info const *info, unsigned n)
{
	std::lock_guard<std::recursive_mutex> g(i2c_mu);
	// Information for bus 2 moves the first dynamic number to 3; a lower bus registered later
	// leaves it there.
	if (busnum >= first_dynamic_bus_num)
		first_dynamic_bus_num = busnum + 1;
	// Entries are copied, so the caller's array may go away, but whatever their pointers refer to
	// must stay. They are used when the adapter is added; an adapter already present gets no
	// clients from them.
	for (unsigned i = 0; i < n; i++)
		board_infos.push_back({busnum, info[i]});
	return 0;
}

/* ---- drivers ---- */

extern "C" int i2c_register_driver(struct module *owner, struct i2c_driver *driver)
{
	// A driver may register before the postcore initcall has run, so the bus is created here if
	// needed.
	int res = i2c_bus_ensure();

	if (res)
		return res;
	driver->driver.owner = owner;
	driver->driver.bus = &i2c_bus_type;
	INIT_LIST_HEAD(&driver->clients);
	/* binds the driver to every matching client already there */
	res = driver_register(&driver->driver);
	if (res)
		return res;
	pr_debug("i2c-core: driver [%s] registered\n", driver->driver.name);
	return 0;
}

extern "C" void i2c_del_driver(struct i2c_driver *driver)
{
	/* unbinds it from its clients (their remove runs) */
	driver_unregister(&driver->driver);
	pr_debug("i2c-core: driver [%s] unregistered\n", driver->driver.name);
}

/* ---- adapters ---- */

extern "C" struct i2c_adapter *i2c_get_adapter(int nr)
{
	std::lock_guard<std::recursive_mutex> g(i2c_mu);
	auto it = adapters.find(nr);
	if (it == adapters.end())
		return nullptr;
	// The lookup and both references happen under the lock, so the number cannot be released in
	// between. The caller owes one i2c_put_adapter for each adapter returned.
	if (!try_module_get(it->second->owner))
		return nullptr;
	get_device(&it->second->dev);
	return it->second;
}

extern "C" void i2c_put_adapter(struct i2c_adapter *adap)
{
	if (!adap)
		return;
	put_device(&adap->dev);
	module_put(adap->owner);
}

extern "C" int i2c_adapter_nr_claim(struct i2c_adapter *adap, int nr)
{
	std::lock_guard<std::recursive_mutex> g(i2c_mu);
	// A negative number asks for a dynamic one: with the first dynamic number at 3 and bus 3
	// taken, the adapter gets 4. A fixed number that is taken fails with -EBUSY and leaves the
	// adapter unchanged.
	if (nr < 0) {
		nr = first_dynamic_bus_num;
		while (adapters.count(nr))
			nr++;
	} else if (adapters.count(nr)) {
		return -EBUSY;
	}
	adapters[nr] = adap;
	adap->nr = nr;
	return 0;
}

extern "C" void i2c_adapter_nr_release(struct i2c_adapter *adap)
{
	std::lock_guard<std::recursive_mutex> g(i2c_mu);
	auto it = adapters.find(adap->nr);
	// The pointer is compared as well, so an adapter that never got its number, or lost it, cannot
	// remove another one's entry.
	if (it != adapters.end() && it->second == adap)
		adapters.erase(it);
}

extern "C" bool i2c_adapter_registered(struct i2c_adapter *adap)
{
	std::lock_guard<std::recursive_mutex> g(i2c_mu);
	auto it = adapters.find(adap->nr);
	return it != adapters.end() && it->second == adap;
}

// Needs the number from i2c_adapter_nr_claim, since both the device name and the board information
// lookup use it.
extern "C" int i2c_adapter_device_add(struct i2c_adapter *adap)
{
	std::vector<struct i2c_board_info> infos;
	int res = i2c_bus_ensure();

	if (res)
		return res;
	init_completion(&adap->dev_released);
	dev_set_name(&adap->dev, "i2c-%d", adap->nr);
	adap->dev.bus = &i2c_bus_type;
	adap->dev.type = &i2c_adapter_type;
	res = device_register(&adap->dev);
	if (res) {
		pr_err("i2c-core: Failed to register i2c adapter %s (%d)\n", adap->name, res);
		return res;
	}

	{
		// The matching entries are copied out under the lock and the clients made after it is
		// dropped, because creating a client can run driver probes.
		std::lock_guard<std::recursive_mutex> g(i2c_mu);
		for (auto &bi : board_infos)
			if (bi.busnum == adap->nr)
				infos.push_back(bi.info);
	}
	// A client that cannot be created is logged and skipped; the adapter still counts as added.
	for (auto &info : infos)
		if (!i2c_new_device(adap, &info))
			dev_err(&adap->dev, "Can't create device at 0x%02x\n", info.addr);
	return 0;
}

extern "C" void i2c_adapter_detach_clients(struct i2c_adapter *adap)
{
	struct i2c_client *client, *next;

	mutex_lock(&adap->userspace_clients_lock);
	// Unregistering can free the client, so the walk keeps the next entry in advance and the
	// client is unlinked first.
	list_for_each_entry_safe(client, next, &adap->userspace_clients, detected) {
		list_del(&client->detected);
		i2c_unregister_device(client);
	}
	mutex_unlock(&adap->userspace_clients_lock);

	/* real clients first: they may clean up dummies of their own */
	device_for_each_child(&adap->dev, nullptr, unregister_client);
	device_for_each_child(&adap->dev, nullptr, unregister_dummy);
}

extern "C" void i2c_adapter_device_del(struct i2c_adapter *adap)
{
	// Rearmed before the unregister, because the release function may complete it before
	// device_unregister returns.
	init_completion(&adap->dev_released);
	device_unregister(&adap->dev);
	// Anyone holding a reference from i2c_get_adapter delays this until i2c_put_adapter. The
	// number is released only afterwards, so no new adapter can take the same device name while
	// the old device exists.
	wait_for_completion(&adap->dev_released);
	i2c_adapter_nr_release(adap);
	// Leaves a blank device, so the same adapter structure can be registered again.
	memset(&adap->dev, 0, sizeof(adap->dev));
}

/* ---- the classic transfer ---- */

extern "C" int __i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	unsigned long first = jiffies;
	int ret = 0;

	// Only -EAGAIN is retried. With retries at 3 there are up to four attempts, fewer if the
	// adapter's timeout passes first. The clock is read after an attempt, so a short timeout still
	// allows one, and the last result is returned, which may be -EAGAIN.
	for (int tries = 0; tries <= adap->retries; tries++) {
		ret = adap->algo->master_xfer(adap, msgs, num);
		if (ret != -EAGAIN)
			break;
		if (time_after(jiffies, first + adap->timeout))
			break;
	}
	return ret;
}

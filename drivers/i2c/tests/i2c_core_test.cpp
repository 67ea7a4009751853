// Adapters, clients and drivers: registration, numbers, binding, the
// address checks over a mux tree.
#include "i2c_fixture.h"

#include <sim/vfs.h>

using namespace i2ctest;

namespace {

// The driver callbacks below have no test object to write to, so they record what they saw in one
// shared instance. SetUp() replaces it before each test, which lets the tests compare exact
// counts.
struct Probed {
	int probes = 0, removes = 0;
	kernel_ulong_t driver_data = 0;
	struct i2c_client *client = nullptr;
};
Probed probed;

int chip_probe(struct i2c_client *client, const struct i2c_device_id *id)
{
	probed.probes++;
	probed.driver_data = id->driver_data;
	probed.client = client;
	// chip_remove() compares the client data with this same address, so the pair shows that the
	// pointer set in probe is still there at remove.
	i2c_set_clientdata(client, &probed);
	return 0;
}

int chip_remove(struct i2c_client *client)
{
	probed.removes++;
	EXPECT_EQ(&probed, i2c_get_clientdata(client));
	return 0;
}

// The empty last element ends the table. With testchip in second place, a driver_data of 7 in
// probe shows that the entry matching the client's type was passed, not just the first one.
const struct i2c_device_id chip_ids[] = {{"otherchip", 3}, {"testchip", 7}, {}};

struct i2c_driver chip_driver = {
	.class_ = I2C_CLASS_HWMON,
	.probe = chip_probe,
	.remove = chip_remove,
	.driver = {.name = "testchip"},
	.id_table = chip_ids,
};

class CoreTest : public I2cTest {
protected:
	void SetUp() override
	{
		I2cTest::SetUp();
		probed = Probed();
	}
	static struct i2c_board_info info(const char *type, unsigned short addr)
	{
		struct i2c_board_info bi = {};
		strlcpy(bi.type, type, sizeof(bi.type));
		bi.addr = addr;
		return bi;
	}
};

TEST_F(CoreTest, AdapterNeedsANameAndAnAlgorithm)
{
	struct i2c_adapter adap;
	static const struct i2c_algorithm algo = {};

	// Zeroing leaves the name empty, so the first call lacks only the name. The second call has a
	// name but no algorithm, so each -EINVAL has a single cause.
	memset(&adap, 0, sizeof(adap));
	adap.algo = &algo;
	EXPECT_EQ(-EINVAL, i2c_add_adapter(&adap));
	EXPECT_TRUE(sim::log_contains("Attempt to register an adapter with no name!"));
	strlcpy(adap.name, "nameless", sizeof(adap.name));
	adap.algo = nullptr;
	EXPECT_EQ(-EINVAL, i2c_add_adapter(&adap));
	EXPECT_TRUE(sim::log_contains("Attempt to register adapter 'nameless' with no algo!"));
}

TEST_F(CoreTest, NumberedAdaptersAndLookup)
{
	I2cController a("a"), b("b");

	ASSERT_EQ(0, a.add(40));
	EXPECT_EQ(40, a.adapter()->nr);
	// The number is held by a, so b is refused. The refusal leaves b usable: it gets the same
	// number at the end, once a is gone.
	EXPECT_EQ(-EBUSY, b.add(40));
	EXPECT_EQ("i2c-40", std::string(dev_name(&a.adapter()->dev)));
	EXPECT_EQ(HZ, a.adapter()->timeout);
	struct i2c_adapter *got = i2c_get_adapter(40);
	EXPECT_EQ(a.adapter(), got);
	// Pairs with the lookup above and comes before a.remove() deletes the adapter.
	i2c_put_adapter(got);
	EXPECT_EQ("a\n", sim::cat("/sys/bus/i2c/devices/i2c-40/name"));
	a.remove();
	EXPECT_EQ(nullptr, i2c_get_adapter(40));
	/* deleting twice is harmless */
	i2c_del_adapter(a.adapter());
	ASSERT_EQ(0, b.add(40));
}

TEST_F(CoreTest, DriverBindsToMatchingClients)
{
	I2cController ctl("bus");
	ASSERT_EQ(0, ctl.add());
	struct i2c_board_info bi = info("testchip", 0x48);

	// The driver is registered before the client exists, so i2c_new_device() itself runs the probe
	// and the counts can be checked right after it.
	ASSERT_EQ(0, i2c_add_driver(&chip_driver));
	struct i2c_client *client = i2c_new_device(ctl.adapter(), &bi);
	ASSERT_NE(nullptr, client);
	EXPECT_EQ(1, probed.probes);
	EXPECT_EQ(7u, probed.driver_data);
	EXPECT_EQ(client, probed.client);
	EXPECT_EQ(&chip_driver, client->driver);
	char name[16];
	// A client's device name is the bus number and the address as four hex digits: 0x48 on bus 3
	// gives "3-0048".
	snprintf(name, sizeof(name), "%d-0048", ctl.adapter()->nr);
	EXPECT_STREQ(name, dev_name(&client->dev));
	EXPECT_EQ("testchip\n", sim::cat(std::string("/sys/bus/i2c/devices/") + name + "/name"));

	/* removing the driver unbinds, adding it again binds the client there */
	i2c_del_driver(&chip_driver);
	EXPECT_EQ(1, probed.removes);
	EXPECT_EQ(nullptr, client->driver);
	ASSERT_EQ(0, i2c_add_driver(&chip_driver));
	// The client stayed registered while it had no driver, so registering the driver again probes
	// it a second time.
	EXPECT_EQ(2, probed.probes);

	/* deleting the adapter unregisters its clients */
	ctl.remove();
	EXPECT_EQ(2, probed.removes);
	// chip_driver is a static object that other tests register too, so each of them must take it
	// out again.
	i2c_del_driver(&chip_driver);
}

TEST_F(CoreTest, ClientAddressesAreCheckedOverTheMuxTree)
{
	I2cController ctl("bus");
	ASSERT_EQ(0, ctl.add());
	I2cMux mux("mux", 2);
	struct i2c_adapter *ch0 = mux.add_classic(ctl.bus(), ctl.adapter(), 0);
	struct i2c_adapter *ch1 = mux.add_classic(ctl.bus(), ctl.adapter(), 1);
	ASSERT_NE(nullptr, ch0);
	ASSERT_NE(nullptr, ch1);
	// 0x80 is one above 0x7f, the highest 7-bit address. The other two are valid and differ, so a
	// clash can only come from using the same one twice.
	struct i2c_board_info bad = info("x", 0x80), a = info("x", 0x20), b = info("x", 0x21);

	EXPECT_EQ(nullptr, i2c_new_device(ctl.adapter(), &bad));
	EXPECT_TRUE(sim::log_contains("Invalid 7-bit I2C address 0x80"));

	struct i2c_client *on_root = i2c_new_device(ctl.adapter(), &a);
	ASSERT_NE(nullptr, on_root);
	EXPECT_EQ(nullptr, i2c_new_device(ctl.adapter(), &a));
	EXPECT_EQ(nullptr, i2c_new_device(ch0, &a));   /* the root's address is taken below it */
	// The -16 in the message is -EBUSY.
	EXPECT_TRUE(sim::log_contains("Failed to register i2c client x at 0x20 (-16)"));

	struct i2c_client *on_ch0 = i2c_new_device(ch0, &b);
	ASSERT_NE(nullptr, on_ch0);
	EXPECT_EQ(nullptr, i2c_new_device(ctl.adapter(), &b));   /* taken on a channel */
	struct i2c_client *on_ch1 = i2c_new_device(ch1, &b);      /* another channel is fine */
	ASSERT_NE(nullptr, on_ch1);

	// Deleting an adapter also unregisters its clients, so these pointers have to be used up
	// before remove_all() deletes the channels.
	i2c_unregister_device(on_root);
	i2c_unregister_device(on_ch0);
	i2c_unregister_device(on_ch1);
	mux.remove_all();
}

TEST_F(CoreTest, BoardInformationCreatesClientsOnItsBus)
{
	struct i2c_board_info bi = info("testchip", 0x33);
	// The information is registered before bus 60 exists. Adding that adapter then creates the
	// client, and as the driver is already there, the probe has run when add() returns.
	ASSERT_EQ(0, i2c_register_board_info(60, &bi, 1));
	ASSERT_EQ(0, i2c_add_driver(&chip_driver));
	I2cController ctl("bus60"), dyn("dynamic");

	ASSERT_EQ(0, ctl.add(60));
	EXPECT_EQ(1, probed.probes);
	ASSERT_NE(nullptr, probed.client);
	EXPECT_EQ(0x33, probed.client->addr);
	EXPECT_EQ(ctl.adapter(), probed.client->adapter);
	/* dynamic numbers stay above the numbers board information uses */
	ASSERT_EQ(0, dyn.add());
	EXPECT_GT(dyn.adapter()->nr, 60);
	ctl.remove();
	EXPECT_EQ(1, probed.removes);
	i2c_del_driver(&chip_driver);
}

} // namespace

#pragma once
/* The seam between the platform's I2C core (bus type, clients, drivers,
 * adapter numbers and devices: platform/core/drivers/i2c.cpp) and the kernel
 * image's own I2C core (adapter registration and deletion, transfers and
 * the non-blocking engine: drivers/i2c/). Only the image's I2C core uses it. */
#include <linux/i2c.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Claims bus number nr for adap (nr < 0: the first free dynamic number,
 * above every number that board information names) and sets adap->nr.
 * -EBUSY when nr is taken. */
int i2c_adapter_nr_claim(struct i2c_adapter *adap, int nr);
void i2c_adapter_nr_release(struct i2c_adapter *adap);
/* True while adap holds its bus number. */
bool i2c_adapter_registered(struct i2c_adapter *adap);

/* Names the adapter's device "i2c-<nr>", registers it on the I2C bus,
 * creates the clients that board information gives for its number and
 * offers it to the registered drivers. 0 or a negative errno (nothing is
 * left registered then). */
int i2c_adapter_device_add(struct i2c_adapter *adap);
/* First half of an adapter's removal: the drivers forget the adapter and
 * every client on it is unregistered. */
void i2c_adapter_detach_clients(struct i2c_adapter *adap);
/* Second half: the adapter's device is unregistered and released. */
void i2c_adapter_device_del(struct i2c_adapter *adap);

#ifdef __cplusplus
}
#endif

#pragma once
/* Inside the I2C core: the SMBus emulation that the engine and the
 * synchronous SMBus path share. */
#include <linux/i2c.h>

/* Builds the one or two I2C messages of the entry's SMBus operation in the
 * entry itself; the entry becomes a kind-0 entry whose done callback
 * copies a read's bytes back and checks the PEC. 0, or -EINVAL / -EOPNOTSUPP
 * (logged on the adapter) when the operation cannot be built. */
int i2c_smbus_emu_format(struct i2c_adapter *adap, struct i2c_entry *entry);
void i2c_smbus_emu_complete(struct i2c_adapter *adap, struct i2c_entry *entry);

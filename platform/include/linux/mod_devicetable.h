#pragma once
/* Id tables that drivers match devices against. The device-tree table
 * (struct of_device_id) is <linux/of.h>'s and the PCI table
 * (struct pci_device_id) <linux/pci_driver.h>'s. */
#include <linux/types.h>
#include <linux/of.h>

typedef unsigned long kernel_ulong_t;

#define PLATFORM_NAME_SIZE 20
#define PLATFORM_MODULE_PREFIX "platform:"
struct platform_device_id {
	char name[PLATFORM_NAME_SIZE];
	kernel_ulong_t driver_data;
};

#define I2C_NAME_SIZE 20
#define I2C_MODULE_PREFIX "i2c:"
struct i2c_device_id {
	char name[I2C_NAME_SIZE];
	kernel_ulong_t driver_data;
};

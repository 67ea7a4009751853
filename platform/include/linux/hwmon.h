#pragma once
/* The hardware-monitoring class: a device per registered sensor chip,
 * /sys/class/hwmon/hwmon<N>, whose attributes its owner adds. */
#include <linux/device.h>

#ifdef __cplusplus
extern "C" {
#endif
/* A new hwmon<N> device below dev (the lowest free N); an ERR_PTR on
 * failure. */
struct device *hwmon_device_register(struct device *dev);
void hwmon_device_unregister(struct device *dev);
#ifdef __cplusplus
}
#endif

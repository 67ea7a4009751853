/*
 * Ties a watchdog driver's description, callbacks and timeout limits together in one
 * watchdog_device, which is handed to the register and unregister calls by pointer.
 */
#pragma once
/* The watchdog core: watchdog devices and their operations. */
#include <linux/types.h>

struct module;
struct watchdog_device;

/* Single bits, so a driver can combine them in watchdog_info.options: 0x8000 | 0x0080 gives
   0x8080. */
#define WDIOF_SETTIMEOUT 0x0080
#define WDIOF_KEEPALIVEPING 0x8000
#define WDIOF_MAGICCLOSE 0x0100

struct watchdog_info {
	u32 options;
	u32 firmware_version;
	u8 identity[32];
};

struct watchdog_ops {
	struct module *owner;
	int (*start)(struct watchdog_device *);
	int (*stop)(struct watchdog_device *);
	int (*ping)(struct watchdog_device *);
	int (*set_timeout)(struct watchdog_device *, unsigned int);
};

struct watchdog_device {
	const struct watchdog_info *info;
	const struct watchdog_ops *ops;
	unsigned int timeout;
	unsigned int min_timeout;
	unsigned int max_timeout;
	unsigned long status;
};

#ifdef __cplusplus
extern "C" {
#endif
int watchdog_register_device(struct watchdog_device *wdd);
void watchdog_unregister_device(struct watchdog_device *wdd);
#ifdef __cplusplus
}
#endif

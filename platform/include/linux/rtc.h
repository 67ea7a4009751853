#pragma once
/* The RTC class: devices "rtc0", "rtc1"... in registration order. */
#include <linux/types.h>
#include <linux/mutex.h>

struct device;
struct module;

struct rtc_time {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;   /* 0 to 11 */
	int tm_year;  /* years since 1900 */
	int tm_wday;
	int tm_yday;
	int tm_isdst;
};

struct rtc_class_ops {
	int (*read_time)(struct device *, struct rtc_time *);
	int (*set_time)(struct device *, struct rtc_time *);
};

struct rtc_device {
	char name[16];
	int id;
	struct module *owner;
	const struct rtc_class_ops *ops;
	struct device *dev;
	struct mutex ops_lock;
	int opens;
};

#ifdef __cplusplus
extern "C" {
#endif
struct rtc_device *rtc_device_register(const char *name, struct device *dev,
				       const struct rtc_class_ops *ops, struct module *owner);
void rtc_device_unregister(struct rtc_device *rtc);
/* Opens a device by name ("rtc0"), taking a reference on its module. */
struct rtc_device *rtc_class_open(const char *name);
void rtc_class_close(struct rtc_device *rtc);
int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm);
int rtc_valid_tm(struct rtc_time *tm);
int rtc_month_days(unsigned int month, unsigned int year);
#ifdef __cplusplus
}
#endif

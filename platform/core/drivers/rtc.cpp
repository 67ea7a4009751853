// The RTC class: registration ("rtc<N>" in order), open by name with a
// reference on the driver's module, reads and sets under the device's
// mutex, the calendar check.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/err.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/rtc.h>
#include <linux/slab.h>
#include <linux/string.h>

#include <mutex>
#include <vector>

namespace {
// Keeps a list of clocks under one mutex and guards each clock's operations with its own ops_lock.
// Opening finds a record by name, pins the driver's module and counts the opener; reads and sets
// then go through the ops pointer. Unregistering takes the record off the list and clears ops, so
// remaining openers get -ENODEV, and the last close frees the record.
std::mutex &rtc_mu()
{
	static std::mutex m;
	return m;
}
std::vector<struct rtc_device *> &rtcs()
{
	static std::vector<struct rtc_device *> *v = new std::vector<struct rtc_device *>;
	return *v;
}
int next_id;

bool leap(unsigned int year) { return (!(year % 4) && (year % 100)) || !(year % 400); }
} // namespace

// month counts from 0 and indexes the table directly, so callers must keep it below 12. February
// is month 1 and gains a day in leap years such as 2000, but not in 1900.
extern "C" int rtc_month_days(unsigned int month, unsigned int year)
{
	static const unsigned char days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
	return days[month] + (leap(year) && month == 1);
}

extern "C" int rtc_valid_tm(struct rtc_time *tm)
{
	// The casts turn negative fields into huge values, so one comparison covers both ends. The
	// month is checked before it indexes the day table. February 29 passes with tm_year 124 (2024)
	// and fails with 123 (2023).
	if (tm->tm_year < 70 || (unsigned)tm->tm_mon >= 12 || tm->tm_mday < 1 ||
	    tm->tm_mday > rtc_month_days((unsigned)tm->tm_mon, (unsigned)tm->tm_year + 1900) ||
	    (unsigned)tm->tm_hour >= 24 || (unsigned)tm->tm_min >= 60 || (unsigned)tm->tm_sec >= 60)
		return -EINVAL;
	return 0;
}

extern "C" struct rtc_device *rtc_device_register(const char *name, struct device *dev,
						  const struct rtc_class_ops *ops, struct module *owner)
{
	struct rtc_device *rtc = (struct rtc_device *)kzalloc(sizeof(*rtc), GFP_KERNEL);
	if (!rtc)
		return (struct rtc_device *)ERR_PTR(-ENOMEM);
	std::lock_guard<std::mutex> g(rtc_mu());
	rtc->id = next_id++;
	snprintf(rtc->name, sizeof(rtc->name), "rtc%d", rtc->id);
	rtc->ops = ops;
	rtc->owner = owner;
	rtc->dev = dev;
	mutex_init(&rtc->ops_lock);
	rtcs().push_back(rtc);
	printk(KERN_INFO "rtc-%s: %s registered\n", name ? name : "?", rtc->name);
	return rtc;
}

extern "C" void rtc_device_unregister(struct rtc_device *rtc)
{
	{
		std::lock_guard<std::mutex> g(rtc_mu());
		auto &v = rtcs();
		for (auto it = v.begin(); it != v.end(); ++it)
			if (*it == rtc) {
				v.erase(it);
				break;
			}
		/* ids are reused from the lowest free one, as the class does */
		int lowest = 0;
		// The list is not sorted by id, so passes repeat until one changes nothing. With ids 1 and
		// 0 left in that order, the first pass reaches 1, the second 2, and the third ends the
		// search.
		for (bool again = true; again;) {
			again = false;
			for (auto *r : v)
				if (r->id == lowest) {
					lowest++;
					again = true;
				}
		}
		next_id = lowest;
	}
	/* an opener keeps the record; the device no longer answers */
	mutex_lock(&rtc->ops_lock);
	rtc->ops = NULL;
	// With openers left, the free is passed on to the last rtc_class_close.
	bool free_now = rtc->opens == 0;
	mutex_unlock(&rtc->ops_lock);
	if (free_now)
		kfree(rtc);
}

extern "C" struct rtc_device *rtc_class_open(const char *name)
{
	std::lock_guard<std::mutex> g(rtc_mu());
	for (auto *r : rtcs()) {
		if (!strcmp(r->name, name)) {
			// A module that is going away cannot be pinned, and the open then fails as if the name
			// were unknown.
			if (!try_module_get(r->owner))
				return NULL;
			r->opens++;
			return r;
		}
	}
	return NULL;
}

extern "C" void rtc_class_close(struct rtc_device *rtc)
{
	module_put(rtc->owner);
	bool gone;
	{
		std::lock_guard<std::mutex> g(rtc_mu());
		rtc->opens--;
		// Null ops marks a record that has been unregistered; a clock still registered stays
		// allocated when its last opener leaves.
		gone = rtc->opens == 0 && rtc->ops == NULL;
	}
	if (gone)
		kfree(rtc);
}

extern "C" int rtc_read_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	int err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	// Cleared first, so fields the driver leaves alone read as zero.
	memset(tm, 0, sizeof(*tm));
	if (!rtc->ops)
		err = -ENODEV;
	else if (!rtc->ops->read_time)
		err = -EINVAL;
	else
		err = rtc->ops->read_time(rtc->dev, tm);
	mutex_unlock(&rtc->ops_lock);
	return err;
}

extern "C" int rtc_set_time(struct rtc_device *rtc, struct rtc_time *tm)
{
	// Checked before the lock is taken, so an impossible date never reaches the driver.
	int err = rtc_valid_tm(tm);
	if (err)
		return err;
	err = mutex_lock_interruptible(&rtc->ops_lock);
	if (err)
		return err;
	if (!rtc->ops)
		err = -ENODEV;
	else if (!rtc->ops->set_time)
		err = -EINVAL;
	else
		err = rtc->ops->set_time(rtc->dev, tm);
	mutex_unlock(&rtc->ops_lock);
	return err;
}

// The hardware-monitoring class: "hwmon" in /sys/class, one device per
// registered chip named hwmon<N> (the lowest free number), a child of the
// chip's own device.
#include <linux/kernel.h>
#include <linux/err.h>
#include <linux/device.h>
#include <linux/hwmon.h>

#include <cstdio>
#include <mutex>
#include <set>

namespace {

std::mutex hwmon_mu;
struct class_ *hwmon_class;
std::set<int> hwmon_ids;

int hwmon_init_once()
{
	if (hwmon_class)
		return 0;
	struct class_ *cls = class_create(nullptr, "hwmon");
	if (IS_ERR(cls))
		return (int)PTR_ERR(cls);
	hwmon_class = cls;
	return 0;
}

} // namespace

extern "C" struct device *hwmon_device_register(struct device *dev)
{
	struct device *hwdev;
	int id = 0;
	{
		std::lock_guard<std::mutex> g(hwmon_mu);
		int err = hwmon_init_once();
		if (err)
			return (struct device *)ERR_PTR(err);
		while (hwmon_ids.count(id))
			id++;
		hwmon_ids.insert(id);
	}
	hwdev = device_create(hwmon_class, dev, 0, nullptr, "hwmon%d", id);
	if (IS_ERR(hwdev)) {
		std::lock_guard<std::mutex> g(hwmon_mu);
		hwmon_ids.erase(id);
	}
	return hwdev;
}


extern "C" void hwmon_device_unregister(struct device *dev)
{
	int id;

	if (IS_ERR_OR_NULL(dev))
		return;
	if (sscanf(dev_name(dev), "hwmon%d", &id) != 1)
		return;
	device_unregister(dev);
	std::lock_guard<std::mutex> g(hwmon_mu);
	hwmon_ids.erase(id);
}


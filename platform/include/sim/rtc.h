#pragma once
/* The board's real-time clock as an RTC class device. C++ for tests and
 * the boot program. */
#include <mutex>
#include <vector>

#include <linux/rtc.h>

namespace sim {

class RtcModel {
public:
	/* Registers the clock with the RTC class (the next "rtc<N>"); 0 or the
	 * class's error. */
	int register_device();
	void unregister_device();
	struct rtc_device *device() const { return dev_; }

	void set_time(const struct rtc_time &tm);
	struct rtc_time time() const;
	/* Every time the kernel set, in order. */
	std::vector<struct rtc_time> sets() const;
	int reads() const;
	/* Failures to give: a read or a set answering err (0 = none). */
	void fail_read(int err);
	void fail_set(int err);
	/* Reads report this (unchecked) value instead of the clock's. */
	void report(const struct rtc_time &tm);
	void report_clock();
	void reset();

	static int read_cb(struct device *, struct rtc_time *tm);
	static int set_cb(struct device *, struct rtc_time *tm);

private:
	mutable std::mutex mu_;
	struct rtc_device *dev_ = nullptr;
	struct rtc_time time_ = {0, 0, 0, 1, 0, 100, 0, 0, 0};
	bool reporting_ = false;
	struct rtc_time reported_ = {};
	std::vector<struct rtc_time> sets_;
	int reads_ = 0;
	int read_err_ = 0, set_err_ = 0;
};

RtcModel &rtc_model();

} // namespace sim

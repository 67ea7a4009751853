// The board's real-time clock behind the RTC class.
#include <sim/rtc.h>

#include <linux/err.h>
#include <linux/module.h>

namespace sim {

namespace {
// The RTC class calls read_cb and set_cb, which find their state through the rtc_model() singleton
// and not through the device argument. A read returns the stored time, or a separately reported
// one while reporting_ is on; the stored time does not advance by itself. Injected errors stay in
// force until changed or reset.
const struct rtc_class_ops model_ops = {
	.read_time = RtcModel::read_cb,
	.set_time = RtcModel::set_cb,
};
} // namespace

int RtcModel::read_cb(struct device *, struct rtc_time *tm)
{
	RtcModel &m = rtc_model();
	std::lock_guard<std::mutex> g(m.mu_);
	// Counted before the error check, so failed reads count too.
	m.reads_++;
	if (m.read_err_)
		return m.read_err_;
	*tm = m.reporting_ ? m.reported_ : m.time_;
	return 0;
}

int RtcModel::set_cb(struct device *, struct rtc_time *tm)
{
	RtcModel &m = rtc_model();
	std::lock_guard<std::mutex> g(m.mu_);
	// A failed set leaves both the clock and the sets_ history untouched.
	if (m.set_err_)
		return m.set_err_;
	m.time_ = *tm;
	m.sets_.push_back(*tm);
	return 0;
}

int RtcModel::register_device()
{
	// Done before taking mu_: read_cb locks the same non-recursive mutex and would deadlock if
	// called during registration.
	struct rtc_device *d = rtc_device_register("board-rtc", nullptr, &model_ops, nullptr);
	if (IS_ERR(d))
		return (int)PTR_ERR(d);
	std::lock_guard<std::mutex> g(mu_);
	dev_ = d;
	return 0;
}

void RtcModel::unregister_device()
{
	struct rtc_device *d;
	{
		std::lock_guard<std::mutex> g(mu_);
		d = dev_;
		// Cleared under the lock, so a second call finds nothing to unregister.
		dev_ = nullptr;
	}
	if (d)
		rtc_device_unregister(d);
}

void RtcModel::set_time(const struct rtc_time &tm) { std::lock_guard<std::mutex> g(mu_); time_ = tm; }
struct rtc_time RtcModel::time() const { std::lock_guard<std::mutex> g(mu_); return time_; }
std::vector<struct rtc_time> RtcModel::sets() const { std::lock_guard<std::mutex> g(mu_); return sets_; }
int RtcModel::reads() const { std::lock_guard<std::mutex> g(mu_); return reads_; }
void RtcModel::fail_read(int err) { std::lock_guard<std::mutex> g(mu_); read_err_ = err; }
void RtcModel::fail_set(int err) { std::lock_guard<std::mutex> g(mu_); set_err_ = err; }
void RtcModel::report(const struct rtc_time &tm) { std::lock_guard<std::mutex> g(mu_); reporting_ = true; reported_ = tm; }
void RtcModel::report_clock() { std::lock_guard<std::mutex> g(mu_); reporting_ = false; }
void RtcModel::reset()
{
	std::lock_guard<std::mutex> g(mu_);
	// Midnight on 1 January 2000, as months count from 0 and years from 1900. The registered
	// device is kept.
	time_ = {0, 0, 0, 1, 0, 100, 0, 0, 0};
	reporting_ = false;
	sets_.clear();
	reads_ = 0;
	read_err_ = set_err_ = 0;
}

RtcModel &rtc_model()
{
	static RtcModel *m = new RtcModel;
	return *m;
}

} // namespace sim

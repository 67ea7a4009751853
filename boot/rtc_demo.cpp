// The board's clock at boot: read through the machine's hook, written back
// from a timer through the RTC bridge's workqueue.
#include "rtc_demo.h"

#include <sim/rtc.h>
#include <sim/time.h>

#include <linux/kernel.h>
#include <linux/jiffies.h>
#include <linux/timer.h>
#include <asm/machdep.h>

namespace rtc_demo {

namespace {
struct timer_list write_timer;
// Starts as a failure, so a timer that never fires is not taken for a successful write.
int write_result = -1;

void write_from_timer(unsigned long)
{
	// Only the arrival of a write is checked, so the time passed in is left zeroed.
	struct rtc_time ignored = {};
	write_result = ppc_md.set_rtc_time ? ppc_md.set_rtc_time(&ignored) : -1;
}

void print(FILE *out, const char *what, const struct rtc_time &t)
{
	// tm_year counts from 1900 and tm_mon from 0: 124 and 4 print as 2024-05.
	fprintf(out, "rtc: %s: %04d-%02d-%02d %02d:%02d:%02d\n", what, t.tm_year + 1900, t.tm_mon + 1,
		t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
}
} // namespace

int setup()
{
	/* 2024-05-17 06:00:00, as the battery-backed clock kept it */
	struct rtc_time t = {0, 0, 6, 17, 4, 124, 0, 0, 0};
	sim::rtc_model().set_time(t);
	return sim::rtc_model().register_device();
}

int show(FILE *out)
{
	if (!ppc_md.get_rtc_time || !ppc_md.set_rtc_time) {
		fprintf(out, "rtc: the machine's RTC hooks are not installed\n");
		return -1;
	}
	struct rtc_time t = {};
	ppc_md.get_rtc_time(&t);
	print(out, "read through the machine's hook", t);
	// Taken before the timer is armed, so that exactly one further write can be demanded below.
	size_t before = sim::rtc_model().sets().size();
	setup_timer(&write_timer, write_from_timer, 0);
	mod_timer(&write_timer, jiffies + 1);
	// The timer is due one jiffy ahead, so this tick expires it; the deferred work then has to run
	// before the result is read.
	sim::advance_jiffies(1);
	sim::run_pending();
	sim::settle();
	// The hook's return value alone does not show that the write arrived; the grown count of sets
	// at the model does.
	if (write_result != 0 || sim::rtc_model().sets().size() != before + 1) {
		fprintf(out, "rtc: the write asked from a timer did not reach rtc0\n");
		return -1;
	}
	print(out, "rtc0 after a write asked from a timer (kqx-rtc-wq)", sim::rtc_model().time());
	return 0;
}

} // namespace rtc_demo

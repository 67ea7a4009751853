/*
 * The machine's RTC hooks on the board's clock, the RTC class device
 * "rtc0". RTC devices may sleep while the time code may call the set hook
 * in atomic context: writes asked there go to an ordered workqueue, reads
 * asked there are refused.
 */
#include <linux/kernel.h>
#include <linux/bug.h>
#include <linux/hardirq.h>
#include <linux/init.h>
#include <linux/rtc.h>
#include <linux/time.h>
#include <linux/workqueue.h>
#include <linux/vexmor_board.h>
#include <asm/machdep.h>
#include <asm/time.h>

#include "kqx_rtc.h"

struct rtc_device *kqx_rtc;
struct workqueue_struct *kqx_rtc_wq;
int kqx_rtc_debug;
DECLARE_WORK(kqx_rtc_work, kqx_set_internal_rtc_time);

/* Kept open for good once it opened; retried while it does not. */
struct rtc_device *kqx_open_rtc(void)
{
	kqx_rtc = rtc_class_open("rtc0");
	if (!kqx_rtc && kqx_rtc_debug)
		printk("%s: unable to open rtc device (%s)\n", __func__, "rtc0");
	return kqx_rtc;
}

void kqx_get_rtc_time(struct rtc_time *tm)
{
	struct rtc_time now;

	if (in_interrupt()) {
		printk("KVT: kqx_get_rtc_time called from incorrect context\n");
		WARN_ON_ONCE(1);
		return;
	}
	if (!kqx_rtc)
		kqx_open_rtc();
	if (!kqx_rtc)
		return;
	/* the caller's record changes only for a good reading */
	if (rtc_read_time(kqx_rtc, &now))
		return;
	if (rtc_valid_tm(&now))
		return;
	*tm = now;
}

/* Writes the time of now, whatever the caller asked for. */
void kqx_set_internal_rtc_time(struct work_struct *work)
{
	struct timespec ts;
	struct rtc_time tm;

	if (in_interrupt())
		return;
	getnstimeofday(&ts);
	to_tm((int)(ts.tv_sec + 1 + timezone_offset), &tm);
	tm.tm_year -= 1900;
	tm.tm_mon -= 1;
	if (!kqx_rtc)
		kqx_open_rtc();
	if (!kqx_rtc)
		return;
	rtc_set_time(kqx_rtc, &tm);
}

/* 0 in every case: taken, not necessarily written. */
int kqx_set_rtc_time(struct rtc_time *tm)
{
	if (in_interrupt()) {
		if (kqx_rtc_wq)
			queue_work(kqx_rtc_wq, &kqx_rtc_work);
		return 0;
	}
	kqx_set_internal_rtc_time(NULL);
	return 0;
}

int kqx_rtc_hookup(void)
{
	if (zovp_bdtype == 16) {
		ppc_md.set_rtc_time = kqx_set_rtc_time;
		ppc_md.get_rtc_time = kqx_get_rtc_time;
		kqx_rtc_wq = alloc_ordered_workqueue("kqx-rtc-wq", WQ_MEM_RECLAIM);
	}
	return 0;
}
late_initcall(kqx_rtc_hookup);

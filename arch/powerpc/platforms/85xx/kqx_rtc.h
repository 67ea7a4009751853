#pragma once
/* The bridge from the machine's RTC hooks to the board's clock "rtc0". */
#include <linux/rtc.h>
#include <linux/workqueue.h>

#ifdef __cplusplus
extern "C" {
#endif
extern struct rtc_device *kqx_rtc;
extern struct workqueue_struct *kqx_rtc_wq;
extern struct work_struct kqx_rtc_work;
extern int kqx_rtc_debug;
int kqx_rtc_hookup(void);
struct rtc_device *kqx_open_rtc(void);
void kqx_get_rtc_time(struct rtc_time *tm);
int kqx_set_rtc_time(struct rtc_time *tm);
void kqx_set_internal_rtc_time(struct work_struct *work);
#ifdef __cplusplus
}
#endif

// The platform's calendar conversion for the machine's RTC hooks: seconds
// since 1970 to a full year and a month from 1.
#include <linux/rtc.h>
#include <asm/time.h>

long timezone_offset;

extern "C" void to_tm(int tim, struct rtc_time *tm)
{
	long long t = (unsigned int)tim;
	long long days = t / 86400;
	long long rem = t % 86400;
	tm->tm_hour = (int)(rem / 3600);
	tm->tm_min = (int)(rem % 3600 / 60);
	tm->tm_sec = (int)(rem % 60);
	tm->tm_wday = (int)((days + 4) % 7);
	int year = 1970;
	for (;;) {
		int ylen = rtc_month_days(1, (unsigned)year) == 29 ? 366 : 365;
		if (days < ylen)
			break;
		days -= ylen;
		year++;
	}
	tm->tm_year = year;
	tm->tm_yday = (int)days;
	int mon = 0;
	while (days >= rtc_month_days((unsigned)mon, (unsigned)year)) {
		days -= rtc_month_days((unsigned)mon, (unsigned)year);
		mon++;
	}
	tm->tm_mon = mon + 1;
	tm->tm_mday = (int)days + 1;
	tm->tm_isdst = 0;
}

// The simulated clock: nanoseconds since boot, the tick (HZ 250) with the
// jiffies, busy-wait and sleeping delays, the time of day, and hardware
// events scheduled on simulated time.
#include <functional>
#include <map>
#include <mutex>

#include "sched_sim.h"
#include "../lib/word64.h"
#include <linux/kernel.h>
#include <linux/jiffies.h>
#include <linux/time.h>
#include <linux/ktime.h>
#include <linux/delay.h>
#include <linux/hrtimer.h>
#include <linux/interrupt.h>
#include <linux/sched.h>
#include <asm/timex.h>
#include <sim/time.h>

/* Points where the kernel image adds to the platform's tick: do_timer and
 * update_process_times (the system page's writers). */
extern "C" void syspage_update_uptime(void) __attribute__((weak));
// Weak symbols have a null address when nothing defines them, so do_tick tests each one before the
// call.
extern "C" void syspage_update_task_times(struct task_struct *p) __attribute__((weak));
/* The board's timebase frequency, when the board code set one. */
extern "C" unsigned long ppc_tb_freq __attribute__((weak));

extern "C" {
// The word behind the plain jiffies reads, which take no lock. It follows the low bits of
// jiffies_64 and is stored atomically at each tick.
volatile unsigned long SIM_JIFFIES_WORD = INITIAL_JIFFIES;
u64 jiffies_64 = INITIAL_JIFFIES;
struct timezone sys_tz;
}

using namespace simk;

namespace {
/* The clock lock orders the writers of mono (and the jiffies, the time of
 * day); mono itself is read without it, on every delay, MMIO access and
 * time stamp. */
std::mutex clk;
simlib::Word64<> mono; /* ns since boot */
// The time of day is always wall_base plus mono, so setting the clock changes this base and leaves
// monotonic time alone.
int64_t wall_base = 1420070400LL * NSEC_PER_SEC; /* time of day at mono 0 */
uint64_t idle_limit_ns = 600ULL * NSEC_PER_SEC;

std::mutex hwmu;
// Pending events ordered by due time and then by id, so events due at the same instant run in the
// order they were made. The map is never destroyed and stays usable while static objects are torn
// down at exit.
std::map<std::pair<uint64_t, int>, std::function<void()>> &hw_events()
{
	static auto *m = new std::map<std::pair<uint64_t, int>, std::function<void()>>;
	return *m;
}
int hw_next_id = 1;
/* when the first hardware event is due (UINT64_MAX: none), written under
 * hwmu whenever the map changes, read without it */
constexpr uint64_t NO_HW_EVENT = UINT64_MAX;
simlib::Word64<> hw_first{ NO_HW_EVENT };

void hw_first_update_locked()
{
	hw_first.store(hw_events().empty() ? NO_HW_EVENT : hw_events().begin()->first.first);
}

/* delay counts, bumped on every delay without a lock */
struct {
	std::atomic<unsigned long> udelay{0}, ndelay{0}, mdelay{0}, msleep{0}, usleep_range{0};
	simlib::Word64<> busy_ns;
} delays;

// The work of one tick, called by advance after it has let go of clk. Code reached from here may
// ask for jiffies64, which takes that lock and would deadlock otherwise.
void do_tick()
{
	/* do_timer: the jiffies moved under the clock lock already */
	if (syspage_update_uptime)
		syspage_update_uptime();
	/* update_process_times: the tick goes to the task running on it */
	bool user = true;
	struct task_struct *p = tick_task(&user);
	if (p) {
		if (user)
			p->utime += cputime_one_jiffy;
		else
			p->stime += cputime_one_jiffy;
		if (syspage_update_task_times)
			syspage_update_task_times(p);
	}
	timers_tick();
	activity++;
}

void run_due_hw_events()
{
	for (;;) {
		// The cheap test without the lock; it is repeated under hwmu because another thread may
		// have taken or cancelled the event in between.
		if (hw_first.load() > mono_ns())
			return;
		std::function<void()> fn;
		{
			std::lock_guard<std::mutex> g(hwmu);
			auto it = hw_events().begin();
			if (it == hw_events().end() || it->first.first > mono_ns())
				return;
			// The event leaves the map before its function runs, and hwmu is released by then, so
			// the function may schedule or cancel events itself. One it adds for the current
			// instant runs in this same loop.
			fn = std::move(it->second);
			hw_events().erase(it);
			hw_first_update_locked();
		}
		activity++;
		fn();
	}
}

// How much runs while time moves. All modes handle ticks and hardware events; CLOCK_EVENTS adds
// hrtimers and, after a tick, softirqs; CLOCK_PUMP also calls sim::run_pending each round.
enum { CLOCK_ONLY, CLOCK_EVENTS, CLOCK_PUMP };

/* Moves the clock to target in steps that end at every tick, hrtimer
 * expiry and hardware event on the way. */
void advance(uint64_t target, int mode)
{
	for (;;) {
		uint64_t hr = 0, hw = 0;
		// CLOCK_ONLY ignores hrtimers because it does not run them: an expired one would count as
		// due in every round and the loop would not end.
		bool has_hr = mode != CLOCK_ONLY && next_hrtimer_ns(hr);
		bool has_hw = next_hw_event_ns(hw);
		bool tick = false;
		{
			std::lock_guard<std::mutex> g(clk);
			uint64_t now = mono.load(std::memory_order_relaxed);
			// Something already due holds the clock still for this round, so that it runs before
			// time moves further or the function returns.
			bool due_now = (has_hr && hr <= now) || (has_hw && hw <= now);
			if (!due_now) {
				if (now >= target)
					return;
				// The next boundary lies strictly after now, so a tick is not counted twice. With
				// a tick of 4000000 ns, going from 3000000 to 4500000 stops first at 4000000,
				// where the jiffies move, and then at 4500000.
				uint64_t next_tick = (now / TICK_NSEC + 1) * TICK_NSEC;
				uint64_t step = target < next_tick ? target : next_tick;
				if (has_hr && hr < step)
					step = hr;
				if (has_hw && hw < step)
					step = hw;
				mono.store(step);
				if (step == next_tick) {
					jiffies_64++;
					__atomic_store_n(&SIM_JIFFIES_WORD, (unsigned long)jiffies_64,
							 __ATOMIC_RELAXED);
					tick = true;
				}
			}
		}
		if (tick)
			do_tick();
		run_due_hw_events();
		if (mode == CLOCK_ONLY && !tick) {
			/* a delay that reached its end: done unless an event
			 * came due meanwhile (no second round under the lock) */
			uint64_t now = mono.load(), ev;
			if (now >= target && !(next_hw_event_ns(ev) && ev <= now))
				return;
		}
		if (mode != CLOCK_ONLY) {
			// Runs after the hardware events, so at one instant a device acts before the hrtimers
			// do.
			run_due_hrtimers();
			if (tick)
				run_softirqs_here();
			if (mode == CLOCK_PUMP)
				sim::run_pending();
		}
	}
}
} // namespace

uint64_t simk::mono_ns() { return mono.load(); }

// Locked because jiffies_64 is a plain variable that advance changes under clk.
uint64_t simk::jiffies64()
{
	std::lock_guard<std::mutex> g(clk);
	return jiffies_64;
}

// A target that has already passed does not move the clock back; only what is due gets run.
void simk::advance_clock_to(uint64_t target_ns, bool events)
{
	advance(target_ns, events ? CLOCK_EVENTS : CLOCK_ONLY);
}

// Reads the cached first due time, so no lock is needed. ns stays untouched when there is no
// event.
bool simk::next_hw_event_ns(uint64_t &ns)
{
	uint64_t first = hw_first.load();
	if (first == NO_HW_EVENT)
		return false;
	ns = first;
	return true;
}

/* For a main-thread sleeper that nothing else woke: let time move to the
 * next thing that can happen, at most one tick. */
bool simk::idle_advance_step()
{
	uint64_t now = mono_ns();
	uint64_t next_tick = (now / TICK_NSEC + 1) * TICK_NSEC;
	uint64_t j = 0, hr = 0, hw = 0;
	bool any = false;
	uint64_t target = next_tick;
	// The expiry in j is not needed: these timers run from the tick, and the target is never later
	// than the next tick.
	if (next_timer_jiffies(j))
		any = true;
	if (next_hrtimer_ns(hr)) {
		any = true;
		// An expiry in the past is raised to now, which makes advance run it without moving time.
		if (hr < target)
			target = hr > now ? hr : now;
	}
	if (next_hw_event_ns(hw)) {
		any = true;
		if (hw < target)
			target = hw > now ? hw : now;
	}
	// Nothing is pending that could wake the sleeper, so the clock stays where it is and the
	// caller learns that waiting on is pointless.
	if (!any)
		return false;
	advance(target, CLOCK_EVENTS);
	return true;
}

uint64_t sim_idle_limit_ns() { return idle_limit_ns; }

extern "C" u64 get_jiffies_64(void) { return jiffies64(); }

/* ---- delays ---- */

static void busy_wait_ns(uint64_t ns)
{
	// Counts the time asked for. The wait itself returns once the clock has reached the target,
	// and hardware events due on the way do run, so a polling loop can see a device change.
	delays.busy_ns.fetch_add(ns);
	advance(mono_ns() + ns, CLOCK_ONLY);
}

extern "C" void udelay(unsigned long usecs)
{
	delays.udelay++;
	// Widened before the multiplication, which could overflow a 32-bit unsigned long.
	busy_wait_ns((uint64_t)usecs * NSEC_PER_USEC);
}

extern "C" void ndelay(unsigned long nsecs)
{
	delays.ndelay++;
	busy_wait_ns(nsecs);
}

extern "C" void mdelay(unsigned long msecs)
{
	delays.mdelay++;
	busy_wait_ns((uint64_t)msecs * NSEC_PER_MSEC);
}

extern "C" void msleep(unsigned int msecs)
{
	might_sleep_at("msleep");
	delays.msleep++;
	// The extra jiffy covers the part of the current tick that is already gone. At HZ 250, 10 ms
	// round up to 3 jiffies and the sleep lasts 4, so it is never shorter than asked.
	unsigned long timeout = msecs_to_jiffies(msecs) + 1;
	// An early wakeup returns the jiffies that are left, and the loop sleeps on for those.
	while (timeout)
		timeout = (unsigned long)schedule_timeout_uninterruptible((long)timeout);
}

extern "C" unsigned long msleep_interruptible(unsigned int msecs)
{
	might_sleep_at("msleep_interruptible");
	delays.msleep++;
	unsigned long timeout = msecs_to_jiffies(msecs) + 1;
	// A signal that is already pending at entry means no sleep at all. The result is the time left
	// in milliseconds, 0 after a full sleep.
	while (timeout && !signal_pending(get_current()))
		timeout = (unsigned long)schedule_timeout_interruptible((long)timeout);
	return jiffies_to_msecs(timeout);
}

extern "C" void usleep_range(unsigned long min, unsigned long max)
{
	might_sleep_at("usleep_range");
	delays.usleep_range++;
	ktime_t kmin = ktime_add_us(ktime_get(), min);
	// The state has to be set before the schedule call, which would otherwise return without
	// sleeping. A max below min gives no slack instead of an unsigned wraparound.
	__set_current_state(TASK_UNINTERRUPTIBLE);
	schedule_hrtimeout_range(&kmin, (max > min ? max - min : 0) * NSEC_PER_USEC, HRTIMER_MODE_ABS);
}

/* ---- time of day ---- */

static int64_t wall_now_ns()
{
	// Held so that the base and the clock belong together while another thread sets the time.
	std::lock_guard<std::mutex> g(clk);
	return wall_base + (int64_t)mono.load();
}

extern "C" void getnstimeofday(struct timespec *ts)
{
	*ts = ns_to_timespec(wall_now_ns());
}

extern "C" void do_gettimeofday(struct timeval *tv)
{
	*tv = ns_to_timeval(wall_now_ns());
}

extern "C" int do_settimeofday(const struct timespec *tv)
{
	if (!timespec_valid(tv))
		return -EINVAL;
	std::lock_guard<std::mutex> g(clk);
	// Solves for the base: at 5 s since boot, setting the time to 100 s stores 95 s.
	wall_base = timespec_to_ns(tv) - (int64_t)mono.load();
	return 0;
}

extern "C" struct timespec current_kernel_time(void)
{
	std::lock_guard<std::mutex> g(clk);
	// Counts whole ticks since boot, so the result can lag getnstimeofday by up to one tick.
	return ns_to_timespec(wall_base + (int64_t)((jiffies_64 - INITIAL_JIFFIES) * TICK_NSEC));
}

extern "C" unsigned long get_seconds(void)
{
	return (unsigned long)current_kernel_time().tv_sec;
}

extern "C" void getrawmonotonic(struct timespec *ts) { *ts = ns_to_timespec((s64)mono_ns()); }
extern "C" void ktime_get_ts(struct timespec *ts) { *ts = ns_to_timespec((s64)mono_ns()); }
extern "C" void get_monotonic_boottime(struct timespec *ts) { *ts = ns_to_timespec((s64)mono_ns()); }

extern "C" void getboottime(struct timespec *ts)
{
	// The base is the time of day at boot, so setting the clock shifts the reported boot time as
	// well.
	std::lock_guard<std::mutex> g(clk);
	*ts = ns_to_timespec(wall_base);
}

extern "C" ktime_t ktime_get(void) { return ns_to_ktime(mono_ns()); }
extern "C" ktime_t ktime_get_boottime(void) { return ns_to_ktime(mono_ns()); }

extern "C" ktime_t ktime_get_real(void)
{
	ktime_t k;
	k.tv64 = wall_now_ns();
	return k;
}

extern "C" ktime_t ktime_get_monotonic_offset(void)
{
	std::lock_guard<std::mutex> g(clk);
	ktime_t k;
	// Negative because it is what must be added to the time of day to get monotonic time.
	k.tv64 = -wall_base;
	return k;
}

extern "C" unsigned long long sched_clock(void) { return mono_ns(); }
extern "C" unsigned long long local_clock(void) { return mono_ns(); }

extern "C" unsigned long long get_tb(void)
{
	// The address test covers a board that does not define the symbol, the second one a frequency
	// of 0. Both fall back to one count per nanosecond.
	uint64_t freq = (&ppc_tb_freq && ppc_tb_freq) ? ppc_tb_freq : 1000000000ULL;
	uint64_t ns = mono_ns();
	// Whole seconds and the remainder are scaled apart, since ns * freq would soon overflow 64
	// bits. At 50 MHz, 1.5 s gives 50000000 + 25000000 counts.
	return (ns / NSEC_PER_SEC) * freq + (ns % NSEC_PER_SEC) * freq / NSEC_PER_SEC;
}

/* ---- jiffies helpers ---- */

static unsigned long round_jiffies_common(unsigned long j, bool force_up)
{
	// Rounds to a whole second, down only in its first quarter. With HZ 250 that quarter is 62
	// jiffies, so 1050 becomes 1000 and 1100 becomes 1250. With force_up even an exact 1000 moves
	// to 1250.
	unsigned long rem = j % HZ;
	if (rem < HZ / 4 && !force_up)
		return j - rem;
	return j - rem + HZ;
}

extern "C" unsigned long round_jiffies(unsigned long j)
{
	unsigned long r = round_jiffies_common(j, false);
	// Rounding down may land on a time that has passed; the unrounded j is returned then.
	return time_is_after_jiffies(r) ? r : j;
}

extern "C" unsigned long round_jiffies_relative(unsigned long j)
{
	unsigned long now = jiffies;
	return round_jiffies(j + now) - now;
}

extern "C" unsigned long round_jiffies_up(unsigned long j)
{
	return round_jiffies_common(j, true);
}

extern "C" unsigned long round_jiffies_up_relative(unsigned long j)
{
	unsigned long now = jiffies;
	return round_jiffies_up(j + now) - now;
}

extern "C" unsigned long timespec_to_jiffies(const struct timespec *value)
{
	return nsecs_to_jiffies((u64)timespec_to_ns(value));
}

extern "C" void jiffies_to_timespec(const unsigned long j, struct timespec *value)
{
	*value = ns_to_timespec((s64)jiffies_to_nsecs(j));
}

extern "C" unsigned long timeval_to_jiffies(const struct timeval *value)
{
	return nsecs_to_jiffies((u64)timeval_to_ns(value));
}

extern "C" void jiffies_to_timeval(const unsigned long j, struct timeval *value)
{
	*value = ns_to_timeval((s64)jiffies_to_nsecs(j));
}

/* ---- test side ---- */

namespace sim {

unsigned long jiffies_now() { return (unsigned long)jiffies64(); }
unsigned long long jiffies64_now() { return jiffies64(); }
unsigned long long now_ns() { return mono_ns(); }

void advance_jiffies(unsigned long n)
{
	run_pending();
	uint64_t now = mono_ns();
	// Counts from the last tick boundary, so exactly n ticks pass: from the middle of tick 3, n =
	// 2 ends at the start of tick 5.
	uint64_t target = (now / TICK_NSEC + n) * TICK_NSEC;
	advance(target, CLOCK_PUMP);
}

void advance_ns(unsigned long long ns)
{
	// Pending work goes first, and the start time is read after it in case that work moved the
	// clock.
	run_pending();
	advance(mono_ns() + ns, CLOCK_PUMP);
}

void advance_ms(unsigned int ms) { advance_ns((unsigned long long)ms * NSEC_PER_MSEC); }

void set_wall_clock(long long sec, long nsec)
{
	std::lock_guard<std::mutex> g(clk);
	wall_base = sec * NSEC_PER_SEC + nsec - (int64_t)mono.load();
}

void set_idle_limit_ms(unsigned long long ms) { idle_limit_ns = ms * NSEC_PER_MSEC; }

// Returns the id that hw_event_cancel takes. Even with ns = 0 the function does not run here, but
// the next time the clock is advanced.
int hw_event_after_ns(unsigned long long ns, std::function<void()> fn)
{
	uint64_t when = mono_ns() + ns;
	std::lock_guard<std::mutex> g(hwmu);
	int id = hw_next_id++;
	hw_events().emplace(std::make_pair(when, id), std::move(fn));
	hw_first_update_locked();
	return id;
}

bool hw_event_cancel(int id)
{
	std::lock_guard<std::mutex> g(hwmu);
	// Searched one by one because the map is ordered by time, not id. An event whose function has
	// begun is already out of the map, so cancelling it returns false.
	for (auto it = hw_events().begin(); it != hw_events().end(); ++it) {
		if (it->first.second == id) {
			hw_events().erase(it);
			hw_first_update_locked();
			return true;
		}
	}
	return false;
}

// The counters are read one after another without a lock, so delays running in other threads may
// fall between two of them.
DelayCounts delay_counts()
{
	DelayCounts d;
	d.udelay = delays.udelay.load();
	d.ndelay = delays.ndelay.load();
	d.mdelay = delays.mdelay.load();
	d.msleep = delays.msleep.load();
	d.usleep_range = delays.usleep_range.load();
	d.busy_ns = delays.busy_ns.load();
	return d;
}

void delay_counts_clear()
{
	delays.udelay = delays.ndelay = delays.mdelay = delays.msleep = delays.usleep_range = 0;
	delays.busy_ns.store(0);
}

} // namespace sim

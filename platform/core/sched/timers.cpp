// Tick timers (timer_list), high-resolution timers and the timed sleeps
// built on them.
#include <condition_variable>
#include <map>
#include <mutex>

#include "sched_sim.h"
#include <linux/kernel.h>
#include <linux/timer.h>
#include <linux/hrtimer.h>
#include <linux/interrupt.h>
#include <linux/sched.h>
#include <linux/workqueue.h>
#include <sim/time.h>

using namespace simk;

namespace {
std::mutex tmu;
std::condition_variable tcv;
/* (absolute expiry in 64-bit jiffies, order of adding) */
std::map<std::pair<uint64_t, uint64_t>, struct timer_list *> &wheel()
{
	// The map is allocated once and not freed, so a thread that still touches timers while the
	// program exits does not find a destroyed map.
	static auto *m = new std::map<std::pair<uint64_t, uint64_t>, struct timer_list *>;
	return *m;
}
uint64_t tseq;
// No timer may be queued at or before this jiffy; enqueue_locked moves such a timer to the next
// one.
uint64_t processed_upto; /* the timer softirq has run up to this jiffy */
struct timer_list *running_timer;
Thread *running_thread;

/* hrtimers: (monotonic expiry, order of starting) */
std::mutex hmu;
std::condition_variable hcv;
std::map<std::pair<int64_t, uint64_t>, struct hrtimer *> &hwheel()
{
	static auto *m = new std::map<std::pair<int64_t, uint64_t>, struct hrtimer *>;
	return *m;
}
uint64_t hseq;
struct hrtimer *hr_running;
Thread *hr_running_thread;

// Caller holds tmu, and the timer must not be in the wheel. The signed difference keeps the result
// right when unsigned long jiffies wrap. A past expiry becomes the present jiffy, then moves
// beyond processed_upto: at jiffy 500, already processed, a request for 480 gives delta -20, when
// 500, and finally 501.
void enqueue_locked(struct timer_list *t, unsigned long expires)
{
	uint64_t now64 = jiffies64();
	long delta = (long)(expires - (unsigned long)now64);
	uint64_t when = delta <= 0 ? now64 : now64 + (uint64_t)delta;
	if (when <= processed_upto)
		when = processed_upto + 1;
	t->expires = expires;
	t->sim_when = when;
	// The number makes the key unique and keeps timers of one jiffy in the order they were added.
	t->sim_seq = ++tseq;
	// The entry is linked to no list; a non-null next is only the mark that the timer is pending.
	__atomic_store_n(&t->entry.next, &t->entry, __ATOMIC_RELEASE);
	wheel().emplace(std::make_pair(when, t->sim_seq), t);
}

bool detach_locked(struct timer_list *t)
{
	if (!timer_pending(t))
		return false;
	// The key is rebuilt from the timer's own fields, so sim_when and sim_seq must not change
	// while it is queued.
	wheel().erase(std::make_pair(t->sim_when, t->sim_seq));
	__atomic_store_n(&t->entry.next, (struct list_head *)nullptr, __ATOMIC_RELEASE);
	return true;
}

int64_t hr_clock_now(int clockid)
{
	struct timespec ts;
	if (clockid == CLOCK_REALTIME) {
		getnstimeofday(&ts);
		return timespec_to_ns(&ts);
	}
	return (int64_t)mono_ns();
}

void hr_enqueue_locked(struct hrtimer *t)
{
	int64_t when = t->_expires.tv64;
	// The queue is ordered by monotonic time, so a wall-clock expiry is shifted by the present
	// offset. With wall time 1000500 and monotonic time 500, an expiry of 1000700 is stored as
	// 700. A later change of the wall clock does not move the queued entry.
	if (t->clockid == CLOCK_REALTIME)
		when -= hr_clock_now(CLOCK_REALTIME) - (int64_t)mono_ns();
	t->sim_when = when;
	t->sim_seq = ++hseq;
	// The bit is added rather than the state replaced, because a callback may start its own timer
	// while the CALLBACK bit is still set.
	__atomic_or_fetch(&t->state, HRTIMER_STATE_ENQUEUED, __ATOMIC_RELEASE);
	hwheel().emplace(std::make_pair(when, t->sim_seq), t);
}

bool hr_dequeue_locked(struct hrtimer *t)
{
	if (!(t->state & HRTIMER_STATE_ENQUEUED))
		return false;
	hwheel().erase(std::make_pair(t->sim_when, t->sim_seq));
	__atomic_and_fetch(&t->state, ~(unsigned long)HRTIMER_STATE_ENQUEUED, __ATOMIC_RELEASE);
	return true;
}
} // namespace

/* ---- timer_list ---- */

namespace {
/* A timer that was never set up: the kernel's debug objects warn here
 * (and may spin on the uninitialised base); the call goes on. */
void check_set_up(const struct timer_list *timer, const char *what)
{
	if (timer->sim_mark != TIMER_SIM_MARK) {
		printk(KERN_ERR "timer: %s of a timer never set up (%p)\n", what, (const void *)timer);
		__sim_warn(__FILE__, __LINE__, "timer used before it was set up");
	}
}
} // namespace

// Resets the fields without looking at the wheel. It must not be used on a pending timer, whose
// entry would stay queued while the timer looks idle.
extern "C" void init_timer_key(struct timer_list *timer, const char *, void *)
{
	timer->entry.next = nullptr;
	timer->entry.prev = nullptr;
	timer->slack = -1;
	timer->sim_when = 0;
	timer->sim_seq = 0;
	timer->sim_mark = TIMER_SIM_MARK;
}

// Returns 1 if the timer was pending, else 0. Removal and queueing happen under one hold of tmu,
// so the softirq cannot run between them. A moved timer gets a new sequence number and goes behind
// others of the same jiffy.
extern "C" int mod_timer(struct timer_list *timer, unsigned long expires)
{
	check_set_up(timer, "mod_timer");
	std::lock_guard<std::mutex> g(tmu);
	bool was = detach_locked(timer);
	enqueue_locked(timer, expires);
	return was;
}

// Moves a pending timer but does not revive one that has fired or been deleted.
extern "C" int mod_timer_pending(struct timer_list *timer, unsigned long expires)
{
	check_set_up(timer, "mod_timer_pending");
	std::lock_guard<std::mutex> g(tmu);
	if (!detach_locked(timer))
		return 0;
	enqueue_locked(timer, expires);
	return 1;
}

extern "C" int mod_timer_pinned(struct timer_list *timer, unsigned long expires)
{
	return mod_timer(timer, expires);
}

extern "C" void add_timer(struct timer_list *timer)
{
	// The caller sets timer->expires beforehand; a pending timer has to be moved with mod_timer
	// instead.
	BUG_ON(timer_pending(timer));
	mod_timer(timer, timer->expires);
}

extern "C" void add_timer_on(struct timer_list *timer, int)
{
	add_timer(timer);
}

extern "C" int del_timer(struct timer_list *timer)
{
	check_set_up(timer, "del_timer");
	std::lock_guard<std::mutex> g(tmu);
	return detach_locked(timer);
}

extern "C" int try_to_del_timer_sync(struct timer_list *timer)
{
	check_set_up(timer, "try_to_del_timer_sync");
	std::lock_guard<std::mutex> g(tmu);
	// While the function runs the answer is -1 and nothing is removed, not even an entry the
	// function has queued again.
	if (running_timer == timer)
		return -1;
	return detach_locked(timer);
}

// Removes the timer and waits until its function has finished. The caller must not hold a lock
// that the function needs, or both wait for ever.
extern "C" int del_timer_sync(struct timer_list *timer)
{
	Thread &me = self();
	check_set_up(timer, "del_timer_sync");
	if (me.hardirq)
		__sim_warn(__FILE__, __LINE__, "del_timer_sync in hard interrupt context");
	std::unique_lock<std::mutex> l(tmu);
	int ret = 0;
	for (;;) {
		// Done again after each wait, since the function may have armed the timer anew. The result
		// stays 1 once some round has removed an entry.
		ret |= detach_locked(timer);
		if (running_timer != timer)
			return ret;
		// Waiting here would be the function waiting for its own end, so it warns and returns
		// instead.
		if (running_thread == &me) {
			l.unlock();
			__sim_warn(__FILE__, __LINE__, "del_timer_sync from the timer's own function");
			return ret;
		}
		tcv.wait(l, [&] { return running_timer != timer; });
	}
}

extern "C" void set_timer_slack(struct timer_list *time, int slack_hz)
{
	time->slack = slack_hz;
}

/* At each tick: raise the timer softirq when a timer is due. */
void simk::timers_tick()
{
	uint64_t now = jiffies64();
	bool due;
	{
		// tmu is held only for the look at the first entry, because run_due_timers takes it again.
		std::lock_guard<std::mutex> g(tmu);
		due = !wheel().empty() && wheel().begin()->first.first <= now;
	}
	if (due)
		raise_softirq(TIMER_SOFTIRQ);
}

/* The timer softirq: every timer due by now, in expiry and adding order.
 * The caller is in softirq context. */
void simk::run_due_timers()
{
	uint64_t now = jiffies64();
	std::unique_lock<std::mutex> l(tmu);
	// Raised before any function runs: a timer that arms itself for the present jiffy then lands
	// on the next one, and the loop below comes to an end.
	if (processed_upto < now)
		processed_upto = now;
	while (!wheel().empty()) {
		auto it = wheel().begin();
		if (it->first.first > now)
			break;
		struct timer_list *t = it->second;
		// The entry goes and the pending mark is cleared before the call, so the function can arm
		// the timer again. Function and data are copied out under the lock; after the call t is
		// not read again, so the function may also free its timer.
		wheel().erase(it);
		__atomic_store_n(&t->entry.next, (struct list_head *)nullptr, __ATOMIC_RELEASE);
		void (*fn)(unsigned long) = t->function;
		unsigned long data = t->data;
		running_timer = t;
		running_thread = &self();
		l.unlock();
		activity++;
		fn(data);
		l.lock();
		running_timer = nullptr;
		running_thread = nullptr;
		tcv.notify_all();
	}
}

// Leaves j64 untouched when no timer is queued.
bool simk::next_timer_jiffies(uint64_t &j64)
{
	std::lock_guard<std::mutex> g(tmu);
	if (wheel().empty())
		return false;
	j64 = wheel().begin()->first.first;
	return true;
}

/* The running timer is forgotten when its function panics. */
void simk::timers_panic_cleanup(Thread &t)
{
	// tmu is still held when hmu is taken below. Code that needs both locks must keep this order.
	std::lock_guard<std::mutex> g(tmu);
	// The function will not return to run_due_timers, so without this a del_timer_sync on another
	// thread would wait for ever.
	if (running_thread == &t) {
		running_timer = nullptr;
		running_thread = nullptr;
		tcv.notify_all();
	}
	std::lock_guard<std::mutex> h(hmu);
	if (hr_running_thread == &t) {
		__atomic_and_fetch(&hr_running->state, ~(unsigned long)HRTIMER_STATE_CALLBACK, __ATOMIC_RELEASE);
		hr_running = nullptr;
		hr_running_thread = nullptr;
		hcv.notify_all();
	}
}

/* ---- timed sleeps ---- */

static void process_timeout(unsigned long data)
{
	wake_up_process((struct task_struct *)data);
}

// The caller sets the task state first. Returns the ticks left: with timeout 10 at jiffy 1000 the
// expiry is 1010, so waking at 1004 gives 6 and waking at 1012 gives 0.
extern "C" long schedule_timeout(long timeout)
{
	// No timer is armed here; only a wakeup from elsewhere ends the sleep.
	if (timeout == MAX_SCHEDULE_TIMEOUT) {
		schedule();
		return timeout;
	}
	if (timeout < 0) {
		printk(KERN_ERR "schedule_timeout: wrong timeout value %lx\n", timeout);
		// The caller has already marked the task as sleeping, so that is undone before returning
		// without a sleep.
		__set_current_state(TASK_RUNNING);
		return 0;
	}
	unsigned long expire = (unsigned long)timeout + jiffies;
	struct timer_list timer;
	setup_timer(&timer, process_timeout, (unsigned long)get_current());
	mod_timer(&timer, expire);
	schedule();
	// The timer lives on this stack. It must be out of the wheel, and process_timeout finished,
	// before the function returns.
	del_timer_sync(&timer);
	long left = (long)(expire - jiffies);
	return left < 0 ? 0 : left;
}

extern "C" long schedule_timeout_interruptible(long timeout)
{
	__set_current_state(TASK_INTERRUPTIBLE);
	return schedule_timeout(timeout);
}

extern "C" long schedule_timeout_killable(long timeout)
{
	__set_current_state(TASK_KILLABLE);
	return schedule_timeout(timeout);
}

extern "C" long schedule_timeout_uninterruptible(long timeout)
{
	__set_current_state(TASK_UNINTERRUPTIBLE);
	return schedule_timeout(timeout);
}

extern "C" long io_schedule_timeout(long timeout)
{
	return schedule_timeout(timeout);
}

/* ---- hrtimers ---- */

extern "C" void hrtimer_init(struct hrtimer *timer, clockid_t which_clock, enum hrtimer_mode)
{
	// This clears the callback too, so timer->function has to be set after the init.
	// hrtimer_init_sleeper is therefore called second.
	memset(timer, 0, sizeof(*timer));
	timer->clockid = which_clock == CLOCK_REALTIME ? CLOCK_REALTIME : CLOCK_MONOTONIC;
}

extern "C" int hrtimer_start(struct hrtimer *timer, ktime_t tim, const enum hrtimer_mode mode)
{
	std::lock_guard<std::mutex> g(hmu);
	int was = hr_dequeue_locked(timer);
	// A relative time is counted from the timer's own clock. ktime_add_safe stops at the largest
	// time instead of wrapping, so a huge timeout does not turn into one already past.
	if (mode & HRTIMER_MODE_REL) {
		ktime_t now;
		now.tv64 = hr_clock_now(timer->clockid);
		tim = ktime_add_safe(tim, now);
	}
	hrtimer_set_expires(timer, tim);
	hr_enqueue_locked(timer);
	return was;
}

extern "C" int hrtimer_start_range_ns(struct hrtimer *timer, ktime_t tim, unsigned long,
				      const enum hrtimer_mode mode)
{
	return hrtimer_start(timer, tim, mode);
}

extern "C" int hrtimer_try_to_cancel(struct hrtimer *timer)
{
	std::lock_guard<std::mutex> g(hmu);
	if (hr_running == timer)
		return -1;
	return hr_dequeue_locked(timer) ? 1 : 0;
}

// Returns 1 if a queued entry was removed. After waiting for a running callback it loops, so a
// timer that the callback restarted is removed as well.
extern "C" int hrtimer_cancel(struct hrtimer *timer)
{
	Thread &me = self();
	std::unique_lock<std::mutex> l(hmu);
	for (;;) {
		if (hr_running != timer)
			return hr_dequeue_locked(timer) ? 1 : 0;
		if (hr_running_thread == &me) {
			l.unlock();
			__sim_warn(__FILE__, __LINE__, "hrtimer_cancel from the timer's own function");
			return 0;
		}
		hcv.wait(l, [&] { return hr_running != timer; });
	}
}

// Moves the expiry past now in whole intervals and returns how many. Expiry 100, now 350 and
// interval 100: delta 250 gives 2, expiry 300, then one more step to 400 and a result of 3. An
// expiry still ahead is left alone and gives 0. Only _expires changes, not the place in the queue,
// so call it while the timer is not queued, as in its callback.
extern "C" u64 hrtimer_forward(struct hrtimer *timer, ktime_t now, ktime_t interval)
{
	u64 orun = 1;
	s64 delta = now.tv64 - timer->_expires.tv64;
	if (delta < 0)
		return 0;
	if (interval.tv64 < 1)
		interval.tv64 = 1;
	if (delta >= interval.tv64) {
		s64 incr = interval.tv64;
		orun = (u64)(delta / incr);
		hrtimer_add_expires_ns(timer, (u64)(incr * (s64)orun));
		if (timer->_expires.tv64 > now.tv64)
			return orun;
		orun++;
	}
	hrtimer_add_expires(timer, interval);
	return orun;
}

extern "C" ktime_t sim_hrtimer_clock_now(const struct hrtimer *timer)
{
	ktime_t k;
	k.tv64 = hr_clock_now(timer->clockid);
	return k;
}

extern "C" ktime_t hrtimer_get_remaining(const struct hrtimer *timer)
{
	return ktime_sub(hrtimer_get_expires(timer), sim_hrtimer_clock_now(timer));
}

// True while the timer is queued and also while its callback runs.
extern "C" int hrtimer_active(const struct hrtimer *timer)
{
	return __atomic_load_n(&timer->state, __ATOMIC_ACQUIRE) != HRTIMER_STATE_INACTIVE;
}

/* Runs every hrtimer due by now, in hard-interrupt context. */
void simk::run_due_hrtimers()
{
	Thread &me = self();
	// Due timers stay queued when this thread cannot take an interrupt; a later call finds them.
	if (!can_take_irq(me))
		return;
	int rounds = 0;
	std::unique_lock<std::mutex> l(hmu);
	while (!hwheel().empty()) {
		auto it = hwheel().begin();
		if (it->first.first > (int64_t)mono_ns())
			break;
		// The clock is read afresh on each pass, so a callback that restarts at a time already
		// past could hold the loop for ever. After 100000 callbacks it gives up and leaves the
		// rest queued.
		if (++rounds > 100000) {
			l.unlock();
			printk(KERN_WARNING "hrtimer: interrupt took too long, timers keep expiring\n");
			__sim_warn(__FILE__, __LINE__, "hrtimer storm");
			return;
		}
		struct hrtimer *t = it->second;
		hwheel().erase(it);
		// One store swaps ENQUEUED for CALLBACK, so hrtimer_active sees no idle moment in between.
		__atomic_store_n(&t->state, (unsigned long)HRTIMER_STATE_CALLBACK, __ATOMIC_RELEASE);
		hr_running = t;
		hr_running_thread = &me;
		enum hrtimer_restart (*fn)(struct hrtimer *) = t->function;
		l.unlock();
		bool saved;
		enter_hardirq(me, saved);
		activity++;
		enum hrtimer_restart r = fn ? fn(t) : HRTIMER_NORESTART;
		exit_hardirq(me, saved);
		l.lock();
		// Unlike a timer_list, the hrtimer is used after its callback, so its memory must last
		// until then; hrtimer_cancel waits for that.
		__atomic_and_fetch(&t->state, ~(unsigned long)HRTIMER_STATE_CALLBACK, __ATOMIC_RELEASE);
		// A callback that called hrtimer_start itself is already queued. A second entry would
		// overwrite the key of the first, which could then no longer be removed.
		if (r == HRTIMER_RESTART && !(t->state & HRTIMER_STATE_ENQUEUED))
			hr_enqueue_locked(t);
		hr_running = nullptr;
		hr_running_thread = nullptr;
		hcv.notify_all();
	}
}

bool simk::next_hrtimer_ns(uint64_t &ns)
{
	std::lock_guard<std::mutex> g(hmu);
	if (hwheel().empty())
		return false;
	int64_t w = hwheel().begin()->first.first;
	// An expiry before monotonic zero is reported as 0, that is, due at once.
	ns = w < 0 ? 0 : (uint64_t)w;
	return true;
}

static enum hrtimer_restart hrtimer_wakeup(struct hrtimer *timer)
{
	struct hrtimer_sleeper *t = container_of(timer, struct hrtimer_sleeper, timer);
	struct task_struct *task = t->task;
	// The cleared task tells the sleeper that the time ran out; a wakeup from elsewhere leaves it
	// set.
	t->task = nullptr;
	if (task)
		wake_up_process(task);
	return HRTIMER_NORESTART;
}

extern "C" void hrtimer_init_sleeper(struct hrtimer_sleeper *sl, struct task_struct *task)
{
	sl->timer.function = hrtimer_wakeup;
	sl->task = task;
}

// The caller sets the task state first. Returns 0 when the time ran out and -EINTR when something
// else woke the task; a null expires means no time limit.
extern "C" int schedule_hrtimeout_range(ktime_t *expires, unsigned long, const enum hrtimer_mode mode)
{
	if (!expires) {
		schedule();
		__set_current_state(TASK_RUNNING);
		return -EINTR;
	}
	struct hrtimer_sleeper t;
	hrtimer_init(&t.timer, CLOCK_MONOTONIC, mode);
	hrtimer_init_sleeper(&t, get_current());
	hrtimer_start(&t.timer, *expires, mode);
	// The timer may have fired before the sleep began. Its wakeup is then past, so the sleep is
	// skipped.
	if (!hrtimer_active(&t.timer))
		t.task = nullptr;
	if (t.task)
		schedule();
	// The sleeper is on this stack, so the timer must be off the queue and its callback done
	// before returning.
	hrtimer_cancel(&t.timer);
	__set_current_state(TASK_RUNNING);
	return !t.task ? 0 : -EINTR;
}

extern "C" int schedule_hrtimeout(ktime_t *expires, const enum hrtimer_mode mode)
{
	return schedule_hrtimeout_range(expires, 0, mode);
}

/* ---- module unload ---- */

void simk::forget_module_timers(const char *file)
{
	// Timers are collected under the lock and reported after it is released. The pointers are then
	// only printed, not followed.
	std::vector<struct timer_list *> gone;
	{
		std::lock_guard<std::mutex> g(tmu);
		for (auto it = wheel().begin(); it != wheel().end();) {
			struct timer_list *t = it->second;
			bool in = addr_in_file(t, file) || addr_in_file((const void *)t->function, file);
			// Delayed work shares one common timer function, which says nothing about its owner.
			// The work item and its own function are checked instead.
			if (!in && t->function == delayed_work_timer_fn) {
				auto *dw = (struct delayed_work *)t->data;
				in = addr_in_file(dw, file) || addr_in_file((const void *)dw->work.func, file);
			}
			if (in) {
				gone.push_back(t);
				__atomic_store_n(&t->entry.next, (struct list_head *)nullptr, __ATOMIC_RELEASE);
				it = wheel().erase(it);
			} else {
				++it;
			}
		}
	}
	for (auto *t : gone) {
		printk(KERN_ERR "BUG: module unloaded with its timer %p still pending\n", (void *)t);
		__sim_warn(file, 0, "timer pending at module unload");
	}
	int hr = 0;
	{
		std::lock_guard<std::mutex> g(hmu);
		for (auto it = hwheel().begin(); it != hwheel().end();) {
			struct hrtimer *t = it->second;
			if (addr_in_file(t, file) || addr_in_file((const void *)t->function, file)) {
				__atomic_and_fetch(&t->state, ~(unsigned long)HRTIMER_STATE_ENQUEUED, __ATOMIC_RELEASE);
				it = hwheel().erase(it);
				hr++;
			} else {
				++it;
			}
		}
	}
	if (hr) {
		printk(KERN_ERR "BUG: module unloaded with %d hrtimer(s) still queued\n", hr);
		__sim_warn(file, 0, "hrtimer queued at module unload");
	}
}

namespace sim {
// A timer whose function is running is not counted unless it has been armed again.
size_t timers_pending()
{
	std::lock_guard<std::mutex> g(tmu);
	return wheel().size();
}

size_t hrtimers_pending()
{
	std::lock_guard<std::mutex> g(hmu);
	return hwheel().size();
}
} // namespace sim

#pragma once
/* Test-side control of simulated time, deferred work, interrupts and
 * kernel threads. Nothing here sleeps on the wall clock: time moves only
 * when a test (or the boot program) advances it, and deferred work runs
 * only from the pump below.
 *
 * The pump, in order: interrupts left pending, softirqs (high-priority
 * tasklets, due timers, tasklets, RCU callbacks), then queued work items
 * are released to their workers, then it waits until every kernel thread,
 * worker and process thread is blocked; it repeats while anything moved.
 *
 * A sleep on simulated time made by the main thread (a module's init, a
 * test calling msleep or wait_event_timeout) advances time itself, tick by
 * tick, pumping as it goes, until the sleeper is woken; if nothing can
 * ever wake it, that is reported as a simulated deadlock (BUG). */
#include <functional>
#include <string>
#include <vector>

namespace sim {

/* ---- clock ---- */
unsigned long jiffies_now();
unsigned long long jiffies64_now();
unsigned long long now_ns();                 /* monotonic, since boot */
/* Each advance pumps first, then steps tick by tick: at each tick the
 * jiffies move, the timers due run, then the pump runs. hrtimers and
 * hardware events fire at their exact nanosecond on the way. */
void advance_jiffies(unsigned long n);
void advance_ns(unsigned long long ns);
void advance_ms(unsigned int ms);
/* Time of day at simulated time 0 is 2015-01-01 00:00:00 UTC unless set. */
void set_wall_clock(long long sec, long nsec = 0);
/* A main-thread sleep that is not woken after this much simulated time is
 * reported as a deadlock (default 10 minutes). */
void set_idle_limit_ms(unsigned long long ms);

/* ---- pump ---- */
/* The full pump, repeated until nothing moves; false when work kept coming
 * after many rounds. */
bool run_pending();
/* Softirqs only (tasklets, due timers, RCU callbacks); true if any ran. */
bool run_softirqs();
/* Waits until every other kernel thread, worker and thread acting as a
 * process is blocked (on a wait queue, mutex, semaphore, completion or
 * simulated time). Runs nothing itself. */
void settle();

/* ---- interrupts ---- */
/* Raises interrupt irq as the hardware would: its handlers run at once on
 * the calling thread in hard-irq context, or, when the line is disabled or
 * interrupts are off on this thread, later (when it is enabled again / at
 * the pump). Returns the number of handlers that reported IRQ_HANDLED, or
 * -1 when the interrupt was left pending. */
int raise_irq(unsigned int irq);
struct IrqInfo {
	bool requested;
	std::string name;            /* of the first handler */
	unsigned long flags;
	int handlers;
	int disable_depth;
	bool pending;
	unsigned long count;         /* times the handlers ran */
	unsigned long unhandled;     /* raises no handler claimed */
};
IrqInfo irq_info(unsigned int irq);
/* Threads waiting to take the simulated CPU (its interrupts are off). */
int cpu_waiters();

/* ---- hardware events ---- */
/* fn runs (outside any kernel context, on whatever thread moves time past
 * the instant) when simulated time reaches now + ns; it may raise
 * interrupts. Returns an id for cancel. */
int hw_event_after_ns(unsigned long long ns, std::function<void()> fn);
bool hw_event_cancel(int id);

/* ---- delays ---- */
struct DelayCounts {
	unsigned long udelay, ndelay, mdelay;        /* calls */
	unsigned long msleep, usleep_range;          /* calls */
	unsigned long long busy_ns;                  /* time passed busy-waiting */
};
DelayCounts delay_counts();
void delay_counts_clear();

/* ---- what is queued ---- */
size_t timers_pending();
size_t hrtimers_pending();
size_t tasklets_pending();
size_t works_pending();

/* ---- threads ---- */
struct ThreadInfo {
	int pid;
	std::string comm;
	bool kthread;
	bool blocked;
	long state;
};
std::vector<ThreadInfo> threads();
/* The next kernel-thread creation(s) fail with err (kthread_create gives
 * ERR_PTR(err)), after skip creations that succeed; until cleared. */
void fail_kthread_create(int err, int skip = 0, int times = 1);
void fail_kthread_clear();
std::string threads_report();

} // namespace sim

// Workqueues: one worker thread per queue, items run in queued order.
#include <cstdarg>
#include <cstdio>
#include <dlfcn.h>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "sched_sim.h"
#include <linux/kernel.h>
#include <linux/workqueue.h>
#include <linux/kthread.h>
#include <linux/sched.h>
#include <sim/time.h>

using namespace simk;

// Runs queued work items on one worker thread per queue, in the order they were queued. Queueing
// sets the item's pending bit, gives it a sequence number and appends it, but it can't start until
// release() raises the queue's released mark, creates the worker if needed and wakes it.
// worker_fn() then takes items from the head and runs them without wmu held. Flushing notes a
// sequence number, releases the queue and waits until nothing up to that number is queued or
// running. Cancelling takes items off timers and queues and waits out a running one.
struct workqueue_struct {
	std::string name;
	unsigned int flags = 0;
	std::string creator;                     /* file of the code that made it */
	struct list_head queue;                  /* through work_struct.entry */
	// Holds a number for each item in queue; the entry goes when the item is taken or cancelled.
	std::map<struct work_struct *, uint64_t> seq;
	// The last number given out. Numbers start at 1, so released = 0 lets nothing start.
	uint64_t seq_counter = 0;
	uint64_t released = 0;                   /* items up to here may start */
	struct work_struct *running = nullptr;
	// Kept apart because the item's seq entry is erased before it runs, yet flushed() still has to
	// compare its number.
	uint64_t running_seq = 0;
	struct task_struct *worker = nullptr;
	// Covers the time in which ensure_worker() creates the thread without wmu, so a second caller
	// doesn't create another.
	bool spawning = false;
	// Once set, new items are refused and no worker is created.
	bool stopping = false;
	wait_queue_head_t more;                  /* the worker waits here */
	wait_queue_head_t done;                  /* flushers wait here */
};

namespace {
// Guards the registries below and the queues' lists and counters. It isn't recursive, so helpers
// that take it must be called without it.
std::mutex wmu;
std::set<struct workqueue_struct *> &all_wqs()
{
	// Never deleted, so it stays usable by other threads while static objects are destroyed at
	// exit.
	static auto *s = new std::set<struct workqueue_struct *>;
	return *s;
}
std::map<struct work_struct *, struct workqueue_struct *> &queued_on()
{
	static auto *m = new std::map<struct work_struct *, struct workqueue_struct *>;
	return *m;
}
// Items being cancelled by cancel_sync(); queue_work() and queue_delayed_work() refuse them.
std::set<struct work_struct *> &canceling()
{
	static auto *s = new std::set<struct work_struct *>;
	return *s;
}

void clear_pending(struct work_struct *w)
{
	__atomic_and_fetch((unsigned long *)&w->data.counter, ~(unsigned long)WORK_STRUCT_PENDING, __ATOMIC_SEQ_CST);
}

bool have_work(struct workqueue_struct *wq)
{
	std::lock_guard<std::mutex> g(wmu);
	if (list_empty(&wq->queue))
		return false;
	struct work_struct *w = list_first_entry(&wq->queue, struct work_struct, entry);
	// Checking the head is enough, as numbers rise along the queue. With released at 3, a head
	// numbered 4 has to wait, and so does everything behind it.
	return wq->seq[w] <= wq->released;
}

int worker_fn(void *arg)
{
	auto *wq = static_cast<struct workqueue_struct *>(arg);
	for (;;) {
		wait_event(wq->more, have_work(wq) || kthread_should_stop());
		work_func_t fn;
		struct work_struct *w;
		{
			std::lock_guard<std::mutex> g(wmu);
			// Tested again because have_work() has dropped wmu since, and the item may have been
			// cancelled. The stop request counts only when no released item is left, so those run
			// before the thread ends.
			if (list_empty(&wq->queue) ||
			    wq->seq[list_first_entry(&wq->queue, struct work_struct, entry)] > wq->released) {
				if (kthread_should_stop())
					break;
				continue;
			}
			w = list_first_entry(&wq->queue, struct work_struct, entry);
			list_del_init(&w->entry);
			wq->running = w;
			wq->running_seq = wq->seq[w];
			wq->seq.erase(w);
			queued_on().erase(w);
			fn = w->func;
			// Pending is cleared before the function runs, so the item can be queued again, even
			// by its own function.
			clear_pending(w);
		}
		activity++;
		// Called without wmu, because the function may queue or flush other work. The item isn't
		// dereferenced afterwards, so its function may free it.
		fn(w);
		report_context_leaks(self(), "work item");
		reset_context(self());
		{
			std::lock_guard<std::mutex> g(wmu);
			wq->running = nullptr;
		}
		// Comes after running is cleared, or the flushers would test too early and go back to
		// sleep.
		wake_up_all(&wq->done);
	}
	return 0;
}

void ensure_worker(struct workqueue_struct *wq)
{
	{
		std::lock_guard<std::mutex> g(wmu);
		if (wq->worker || wq->spawning || wq->stopping)
			return;
		wq->spawning = true;
	}
	char name[TASK_COMM_LEN];
	snprintf(name, sizeof(name), "%s", wq->name.c_str());
	struct task_struct *t = kthread_create(worker_fn, wq, "%s", name);
	if (!IS_ERR(t)) {
		t->flags |= PF_WQ_WORKER;
		// This reference keeps the task valid until destroy_workqueue() has stopped it and drops
		// it.
		get_task_struct(t);
		wake_up_process(t);
	}
	std::lock_guard<std::mutex> g(wmu);
	// Cleared on failure too; worker then stays null and a later release() with new items tries
	// again.
	wq->spawning = false;
	if (!IS_ERR(t))
		wq->worker = t;
}

/* Lets every item queued on wq so far start. */
void release(struct workqueue_struct *wq)
{
	bool more;
	{
		std::lock_guard<std::mutex> g(wmu);
		// With released at 3 and seq_counter at 5, items 4 and 5 may now start. If the two are
		// equal there is nothing new, and the worker isn't woken.
		more = wq->released < wq->seq_counter;
		wq->released = wq->seq_counter;
	}
	if (more) {
		ensure_worker(wq);
		activity++;
		wake_up(&wq->more);
	}
}

// Takes wmu itself; the caller must already have set the pending bit. It doesn't wake the worker,
// as the item waits for release().
void queue_locked_or_warn(struct workqueue_struct *wq, struct work_struct *work)
{
	bool refused = false;
	{
		std::lock_guard<std::mutex> g(wmu);
		// The registry is searched by address first, so a queue that has been deleted is never
		// dereferenced.
		if (!all_wqs().count(wq) || wq->stopping) {
			refused = true;
		} else {
			list_add_tail(&work->entry, &wq->queue);
			wq->seq[work] = ++wq->seq_counter;
			queued_on()[work] = wq;
		}
	}
	if (refused) {
		// The item is on no queue, and leaving the bit set would block every later attempt to
		// queue it.
		clear_pending(work);
		printk(KERN_WARNING "workqueue: item queued on a workqueue that is going away\n");
		__sim_warn(__FILE__, __LINE__, "queue_work on a destroyed workqueue");
	}
}

// With upto 4, a running item 4 or a queued head 4 gives false; running 5 with 6 at the head gives
// true.
bool flushed(struct workqueue_struct *wq, uint64_t upto)
{
	std::lock_guard<std::mutex> g(wmu);
	if (wq->running && wq->running_seq <= upto)
		return false;
	if (list_empty(&wq->queue))
		return true;
	return wq->seq[list_first_entry(&wq->queue, struct work_struct, entry)] > upto;
}

/* Takes work off its queue; true when it was queued. */
bool unqueue(struct work_struct *work)
{
	std::lock_guard<std::mutex> g(wmu);
	auto it = queued_on().find(work);
	if (it == queued_on().end())
		return false;
	// The pending bit is left set; callers clear it when they are done with the item.
	list_del_init(&work->entry);
	it->second->seq.erase(work);
	queued_on().erase(it);
	return true;
}

struct workqueue_struct *running_on(struct work_struct *work)
{
	std::lock_guard<std::mutex> g(wmu);
	for (auto *wq : all_wqs())
		if (wq->running == work)
			return wq;
	return nullptr;
}

void wait_not_running(struct work_struct *work)
{
	for (;;) {
		struct workqueue_struct *wq = running_on(work);
		if (!wq)
			return;
		if (wq->worker == get_current()) {
			__sim_warn(__FILE__, __LINE__, "work item waits for itself");
			return;
		}
		// The loop then looks again, since another queue may have started the item meanwhile.
		wait_event(wq->done, running_on(work) != wq);
	}
}

struct workqueue_struct *make_wq(const std::string &name, unsigned int flags, const void *caller)
{
	auto *wq = new struct workqueue_struct;
	wq->name = name;
	wq->flags = flags;
	// Turns the caller's code address into the path of the file it was loaded from, which
	// forget_module_works() compares. System queues pass null and keep an empty creator.
	Dl_info info;
	if (caller && dladdr(caller, &info) && info.dli_fname)
		wq->creator = info.dli_fname;
	INIT_LIST_HEAD(&wq->queue);
	init_waitqueue_head(&wq->more);
	init_waitqueue_head(&wq->done);
	std::lock_guard<std::mutex> g(wmu);
	all_wqs().insert(wq);
	return wq;
}
} // namespace

extern "C" struct workqueue_struct *sim_system_wq(int which)
{
	static const char *names[] = { "events", "events_long", "events_unbound", "events_freezable",
				       "events_highpri", "events_nrt" };
	static struct workqueue_struct *wqs[6];
	static std::mutex m;
	// An unknown index falls back to the "events" queue. Each queue is made on first use, under a
	// lock of its own because make_wq() takes wmu.
	if (which < 0 || which > 5)
		which = 0;
	std::lock_guard<std::mutex> g(m);
	if (!wqs[which])
		wqs[which] = make_wq(names[which], 0, nullptr);
	return wqs[which];
}

extern "C" struct workqueue_struct *alloc_workqueue(const char *fmt, unsigned int flags, int max_active, ...)
{
	char name[64];
	va_list ap;
	(void)max_active; /* every queue runs one item at a time */
	va_start(ap, max_active);
	vsnprintf(name, sizeof(name), fmt, ap);
	va_end(ap);
	// The return address has to be read here, where it still points into the code that asked for
	// the queue.
	return make_wq(name, flags, __builtin_return_address(0));
}

extern "C" void delayed_work_timer_fn(unsigned long data)
{
	auto *dwork = (struct delayed_work *)data;
	// The pending bit has been set since queue_delayed_work(), so the item goes straight onto the
	// queue.
	queue_locked_or_warn(dwork->wq ? dwork->wq : system_wq, &dwork->work);
}

extern "C" bool queue_work(struct workqueue_struct *wq, struct work_struct *work)
{
	{
		std::lock_guard<std::mutex> g(wmu);
		if (canceling().count(work))
			return false;
	}
	// Setting the bit atomically lets one of several callers win, so an item is never linked into
	// a queue twice.
	if (test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(work)))
		return false;
	queue_locked_or_warn(wq, work);
	return true;
}

extern "C" bool queue_work_on(int, struct workqueue_struct *wq, struct work_struct *work)
{
	return queue_work(wq, work);
}

extern "C" bool queue_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	{
		std::lock_guard<std::mutex> g(wmu);
		if (canceling().count(&dwork->work))
			return false;
	}
	if (test_and_set_bit(WORK_STRUCT_PENDING_BIT, work_data_bits(&dwork->work)))
		return false;
	// Stored because the timer callback receives nothing but dwork.
	dwork->wq = wq;
	if (!delay) {
		queue_locked_or_warn(wq, &dwork->work);
		return true;
	}
	dwork->timer.function = delayed_work_timer_fn;
	dwork->timer.data = (unsigned long)dwork;
	mod_timer(&dwork->timer, jiffies + delay);
	return true;
}

extern "C" bool queue_delayed_work_on(int, struct workqueue_struct *wq, struct delayed_work *dwork,
				      unsigned long delay)
{
	return queue_delayed_work(wq, dwork, delay);
}

extern "C" bool mod_delayed_work(struct workqueue_struct *wq, struct delayed_work *dwork, unsigned long delay)
{
	// A pending item is either on its timer or on a queue, so the queue is searched only if the
	// timer wasn't active. Pending must then be cleared, or the queueing below would be refused.
	bool was = del_timer(&dwork->timer) || unqueue(&dwork->work);
	clear_pending(&dwork->work);
	queue_delayed_work(wq, dwork, delay);
	return was;
}

extern "C" void flush_workqueue(struct workqueue_struct *wq)
{
	might_sleep_at("flush_workqueue");
	if (wq->worker && wq->worker == get_current()) {
		__sim_warn(__FILE__, __LINE__, "flush_workqueue from its own worker");
		return;
	}
	uint64_t upto;
	{
		std::lock_guard<std::mutex> g(wmu);
		// Items queued after this point get higher numbers and aren't waited for.
		upto = wq->seq_counter;
	}
	// Needed before the wait: items that were never released would not start, and the wait would
	// not end.
	release(wq);
	wait_event(wq->done, flushed(wq, upto));
}

extern "C" void drain_workqueue(struct workqueue_struct *wq)
{
	// Items may queue further items while they run. One that requeues itself once needs a second
	// pass; the limit stops an endless chain.
	for (int i = 0; i < 1000; i++) {
		flush_workqueue(wq);
		std::lock_guard<std::mutex> g(wmu);
		if (list_empty(&wq->queue) && !wq->running)
			return;
	}
	printk(KERN_WARNING "workqueue %s: drain_workqueue() isn't complete after 1000 tries\n", wq->name.c_str());
}

extern "C" bool flush_work(struct work_struct *work)
{
	might_sleep_at("flush_work");
	struct workqueue_struct *wq = nullptr;
	uint64_t upto = 0;
	{
		std::lock_guard<std::mutex> g(wmu);
		auto it = queued_on().find(work);
		// A queued entry is preferred over a running one. If the item was queued again on the same
		// queue while running, waiting for the later number covers both runs.
		if (it != queued_on().end()) {
			wq = it->second;
			upto = wq->seq[work];
		} else {
			for (auto *q : all_wqs())
				if (q->running == work) {
					wq = q;
					upto = q->running_seq;
				}
		}
	}
	if (!wq)
		return false;
	if (wq->worker && wq->worker == get_current()) {
		__sim_warn(__FILE__, __LINE__, "flush_work from its own workqueue");
		return false;
	}
	release(wq);
	wait_event(wq->done, flushed(wq, upto));
	return true;
}

extern "C" bool flush_delayed_work(struct delayed_work *dwork)
{
	// A timer still pending is cut short and its item queued now, so the flush doesn't sit out the
	// delay.
	if (del_timer_sync(&dwork->timer))
		queue_locked_or_warn(dwork->wq ? dwork->wq : system_wq, &dwork->work);
	return flush_work(&dwork->work);
}

static bool cancel_sync(struct work_struct *work, struct timer_list *timer)
{
	might_sleep_at("cancel_work_sync");
	{
		std::lock_guard<std::mutex> g(wmu);
		// Keeps the item from being queued again, for instance by its own function, while the loop
		// below waits for it.
		canceling().insert(work);
	}
	bool was = false;
	for (;;) {
		// The timer goes first: if it has already fired, the item is on a queue, where unqueue()
		// finds it. The pass is repeated after each wait, until the item isn't running.
		if (timer && del_timer_sync(timer))
			was = true;
		if (unqueue(work))
			was = true;
		if (!running_on(work))
			break;
		wait_not_running(work);
	}
	clear_pending(work);
	std::lock_guard<std::mutex> g(wmu);
	canceling().erase(work);
	return was;
}

extern "C" bool cancel_work_sync(struct work_struct *work) { return cancel_sync(work, nullptr); }

extern "C" bool cancel_delayed_work_sync(struct delayed_work *dwork)
{
	return cancel_sync(&dwork->work, &dwork->timer);
}

extern "C" bool cancel_delayed_work(struct delayed_work *dwork)
{
	bool was = del_timer(&dwork->timer) || unqueue(&dwork->work);
	// Doesn't wait for a running item; if it was on neither the timer nor a queue, the bit is left
	// alone.
	if (was)
		clear_pending(&dwork->work);
	return was;
}

extern "C" void destroy_workqueue(struct workqueue_struct *wq)
{
	might_sleep_at("destroy_workqueue");
	drain_workqueue(wq);
	struct task_struct *worker;
	{
		std::lock_guard<std::mutex> g(wmu);
		// Set after the drain, so running items could still queue follow-ups during it.
		// kthread_stop() then waits for worker_fn() to return, and only after that may wq be
		// deleted.
		wq->stopping = true;
		worker = wq->worker;
		wq->worker = nullptr;
	}
	if (worker) {
		kthread_stop(worker);
		put_task_struct(worker);
	}
	{
		std::lock_guard<std::mutex> g(wmu);
		all_wqs().erase(wq);
	}
	delete wq;
}

extern "C" bool workqueue_congested(int, struct workqueue_struct *) { return false; }

extern "C" unsigned int work_busy(struct work_struct *work)
{
	// Both bits can be set at once, when an item is queued again while it runs.
	unsigned int ret = 0;
	if (work_pending(work))
		ret |= WORK_BUSY_PENDING;
	if (running_on(work))
		ret |= WORK_BUSY_RUNNING;
	return ret;
}

bool simk::release_all_work()
{
	std::vector<struct workqueue_struct *> v;
	{
		std::lock_guard<std::mutex> g(wmu);
		for (auto *wq : all_wqs())
			if (wq->released < wq->seq_counter)
				v.push_back(wq);
	}
	// Done after wmu is dropped, as release() takes it again. The result tells the caller whether
	// any queue had items held back.
	for (auto *wq : v)
		release(wq);
	return !v.empty();
}

void simk::forget_module_works(const char *file)
{
	std::vector<std::string> msgs;
	{
		std::lock_guard<std::mutex> g(wmu);
		for (auto *wq : all_wqs()) {
			struct work_struct *w, *n;
			list_for_each_entry_safe(w, n, &wq->queue, entry) {
				// An item belongs to the module if either its structure or its function lies in
				// the file; both become invalid at unload. Messages are collected under wmu and
				// printed after it is released.
				if (addr_in_file(w, file) || addr_in_file((const void *)w->func, file)) {
					list_del_init(&w->entry);
					wq->seq.erase(w);
					queued_on().erase(w);
					clear_pending(w);
					msgs.push_back("a work item still queued on " + wq->name);
				}
			}
			if (wq->running && addr_in_file((const void *)wq->running->func, file))
				msgs.push_back("a work item still running on " + wq->name);
			if (!wq->stopping && wq->creator == file)
				msgs.push_back("its workqueue " + wq->name + " not destroyed");
		}
	}
	for (auto &m : msgs) {
		printk(KERN_ERR "BUG: module unloaded with %s\n", m.c_str());
		__sim_warn(file, 0, "work left at module unload");
	}
}

namespace sim {
size_t works_pending()
{
	std::lock_guard<std::mutex> g(wmu);
	// Counts items on queues, not those running or still on a timer.
	return queued_on().size();
}
} // namespace sim

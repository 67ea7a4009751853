// Wait queues, completions, and the poll-table side of waiting.
#include "sched_sim.h"
#include <linux/kernel.h>
#include <linux/wait.h>
#include <linux/completion.h>
#include <linux/sched.h>
#include <linux/signal.h>

using namespace simk;

// Puts tasks to sleep on wait queues and wakes them again, with completions and poll waiting built
// on top. A sleeper links an entry into a queue and sets its task state; a waker walks the queue
// in wake_common() and calls the entries' functions, which end in wake_task(). The queue's lock
// covers both sides, and completions use that same lock to guard their done count. Poll waiters
// also record the event in a triggered flag, so one sim_pollq can be fed by several queues.
extern "C" int default_wake_function(wait_queue_t *wait, unsigned mode, int, void *)
{
	return wake_task((struct task_struct *)wait->priv, mode);
}

extern "C" int autoremove_wake_function(wait_queue_t *wait, unsigned mode, int sync, void *key)
{
	int ret = default_wake_function(wait, mode, sync, key);
	// An entry whose task was not woken stays queued for a later wake. The careful variant pairs
	// with the check finish_wait() makes without the lock.
	if (ret)
		list_del_init_careful(&wait->task_list);
	return ret;
}

extern "C" void __init_waitqueue_head(wait_queue_head_t *q, const char *name)
{
	spin_lock_init(&q->lock);
	q->lock.rlock.name = name;
	INIT_LIST_HEAD(&q->task_list);
}

extern "C" void add_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	unsigned long flags;
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&q->lock, flags);
	__add_wait_queue(q, wait);
	spin_unlock_irqrestore(&q->lock, flags);
}

extern "C" void add_wait_queue_exclusive(wait_queue_head_t *q, wait_queue_t *wait)
{
	unsigned long flags;
	// Exclusive entries go to the tail and shared ones to the head, so wake_common() reaches the
	// shared waiters before its exclusive count can end the walk.
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&q->lock, flags);
	__add_wait_queue_tail(q, wait);
	spin_unlock_irqrestore(&q->lock, flags);
}

extern "C" void remove_wait_queue(wait_queue_head_t *q, wait_queue_t *wait)
{
	unsigned long flags;
	spin_lock_irqsave(&q->lock, flags);
	__remove_wait_queue(q, wait);
	spin_unlock_irqrestore(&q->lock, flags);
}

extern "C" void prepare_to_wait(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	unsigned long flags;
	wait->flags &= ~WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&q->lock, flags);
	// A wait loop calls this again on each pass. The entry is linked only if a wake has unlinked
	// it or it was never queued, since adding it twice would corrupt the list.
	if (list_empty(&wait->task_list))
		__add_wait_queue(q, wait);
	// The state is set while the lock is held, and the caller must test its condition after this
	// returns. A waker then either comes first, and the test sees its change, or finds the entry
	// queued and the state set.
	set_current_state(state);
	spin_unlock_irqrestore(&q->lock, flags);
}

extern "C" void prepare_to_wait_exclusive(wait_queue_head_t *q, wait_queue_t *wait, int state)
{
	unsigned long flags;
	wait->flags |= WQ_FLAG_EXCLUSIVE;
	spin_lock_irqsave(&q->lock, flags);
	if (list_empty(&wait->task_list))
		__add_wait_queue_tail(q, wait);
	set_current_state(state);
	spin_unlock_irqrestore(&q->lock, flags);
}

extern "C" void finish_wait(wait_queue_head_t *q, wait_queue_t *wait)
{
	unsigned long flags;
	__set_current_state(TASK_RUNNING);
	// autoremove_wake_function() may already have unlinked the entry, in which case the lock isn't
	// needed. Otherwise the entry must come off here, as it often lives on the caller's stack.
	if (!list_empty_careful(&wait->task_list)) {
		spin_lock_irqsave(&q->lock, flags);
		list_del_init(&wait->task_list);
		spin_unlock_irqrestore(&q->lock, flags);
	}
}

// Caller holds q->lock. Only exclusive entries that were really woken count against nr_exclusive.
// With 1, the walk ends at the first of them; with 0, the count goes to -1 and never hits zero on
// the way down, so the whole queue is woken.
static void wake_common(wait_queue_head_t *q, unsigned int mode, int nr_exclusive, int sync, void *key)
{
	wait_queue_t *curr, *next;
	list_for_each_entry_safe(curr, next, &q->task_list, task_list) {
		// Flags are read before the callback, because the entry may be unlinked and its owner gone
		// once the callback has run. The safe iterator is needed for the same reason.
		unsigned flags = curr->flags;
		if (curr->func(curr, mode, sync, key) && (flags & WQ_FLAG_EXCLUSIVE) && !--nr_exclusive)
			break;
	}
}

extern "C" void __wake_up(wait_queue_head_t *q, unsigned int mode, int nr, void *key)
{
	unsigned long flags;
	spin_lock_irqsave(&q->lock, flags);
	wake_common(q, mode, nr, 0, key);
	spin_unlock_irqrestore(&q->lock, flags);
}

// For callers that already hold q->lock, such as complete(); __wake_up() would take it a second
// time.
extern "C" void __wake_up_locked(wait_queue_head_t *q, unsigned int mode, int nr)
{
	wake_common(q, mode, nr, 0, nullptr);
}

extern "C" void __wake_up_locked_key(wait_queue_head_t *q, unsigned int mode, void *key)
{
	wake_common(q, mode, 1, 0, key);
}

extern "C" void __wake_up_sync(wait_queue_head_t *q, unsigned int mode, int nr)
{
	unsigned long flags;
	spin_lock_irqsave(&q->lock, flags);
	wake_common(q, mode, nr, 1, nullptr);
	spin_unlock_irqrestore(&q->lock, flags);
}

extern "C" int sim_signal_pending_current(void) { return signal_pending(get_current()); }
extern "C" int sim_fatal_signal_pending_current(void) { return fatal_signal_pending(get_current()); }

/* ---- completions ---- */

static long wait_for_common(struct completion *x, long timeout, int state, const char *what)
{
	might_sleep_at(what);
	spin_lock_irq(&x->wait.lock);
	if (!x->done) {
		DECLARE_WAITQUEUE(wait, get_current());
		__add_wait_queue_tail_exclusive(&x->wait, &wait);
		do {
			// Reached only while done is zero, so a completion that has already arrived wins over
			// a pending signal.
			if (signal_pending_state(state, get_current())) {
				timeout = -ERESTARTSYS;
				break;
			}
			// The state changes before the lock is dropped. complete() needs that lock, so its
			// wakeup can't be lost between the test of done and the sleep.
			__set_current_state(state);
			spin_unlock_irq(&x->wait.lock);
			timeout = schedule_timeout(timeout);
			spin_lock_irq(&x->wait.lock);
		} while (!x->done && timeout);
		__remove_wait_queue(&x->wait, &wait);
		__set_current_state(TASK_RUNNING);
		// Still not done means a timeout (0) or a signal (-ERESTARTSYS); no completion is
		// consumed.
		if (!x->done) {
			spin_unlock_irq(&x->wait.lock);
			return timeout;
		}
	}
	// Each waiter uses up one complete(). UINT_MAX is the mark left by complete_all() and is never
	// counted down, so later waiters pass as well.
	if (x->done != UINT_MAX)
		x->done--;
	spin_unlock_irq(&x->wait.lock);
	// If the completion arrived just as the time ran out, timeout is 0 here, and 1 is returned so
	// that callers don't take it for a timeout.
	return timeout ? timeout : 1;
}

extern "C" void wait_for_completion(struct completion *x)
{
	wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, "wait_for_completion");
}

extern "C" void wait_for_completion_io(struct completion *x)
{
	wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_UNINTERRUPTIBLE, "wait_for_completion_io");
}

extern "C" int wait_for_completion_interruptible(struct completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_INTERRUPTIBLE, "wait_for_completion_interruptible");
	// The remaining time of a successful wait is positive and is turned into 0.
	return t == -ERESTARTSYS ? (int)t : 0;
}

extern "C" int wait_for_completion_killable(struct completion *x)
{
	long t = wait_for_common(x, MAX_SCHEDULE_TIMEOUT, TASK_KILLABLE, "wait_for_completion_killable");
	return t == -ERESTARTSYS ? (int)t : 0;
}

extern "C" unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout)
{
	return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE, "wait_for_completion_timeout");
}

extern "C" unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout)
{
	return (unsigned long)wait_for_common(x, (long)timeout, TASK_UNINTERRUPTIBLE, "wait_for_completion_io_timeout");
}

extern "C" long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, (long)timeout, TASK_INTERRUPTIBLE, "wait_for_completion_interruptible_timeout");
}

extern "C" long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout)
{
	return wait_for_common(x, (long)timeout, TASK_KILLABLE, "wait_for_completion_killable_timeout");
}

// Takes one completion without sleeping, by the same counting rule as wait_for_common().
extern "C" bool try_wait_for_completion(struct completion *x)
{
	unsigned long flags;
	bool ret = true;
	spin_lock_irqsave(&x->wait.lock, flags);
	if (!x->done)
		ret = false;
	else if (x->done != UINT_MAX)
		x->done--;
	spin_unlock_irqrestore(&x->wait.lock, flags);
	return ret;
}

extern "C" bool completion_done(struct completion *x)
{
	unsigned long flags;
	spin_lock_irqsave(&x->wait.lock, flags);
	bool ret = x->done != 0;
	spin_unlock_irqrestore(&x->wait.lock, flags);
	return ret;
}

extern "C" void complete(struct completion *x)
{
	unsigned long flags;
	spin_lock_irqsave(&x->wait.lock, flags);
	// The count remembers completions that come before their waiter: two calls with nobody waiting
	// leave 2, and the next two waits return at once. It stops at UINT_MAX rather than wrapping to
	// 0.
	if (x->done != UINT_MAX)
		x->done++;
	__wake_up_locked(&x->wait, TASK_NORMAL, 1);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

extern "C" void complete_all(struct completion *x)
{
	unsigned long flags;
	spin_lock_irqsave(&x->wait.lock, flags);
	x->done = UINT_MAX;
	__wake_up_locked(&x->wait, TASK_NORMAL, 0);
	spin_unlock_irqrestore(&x->wait.lock, flags);
}

/* ---- poll tables ---- */

static int pollq_wake(wait_queue_t *wait, unsigned, int, void *)
{
	auto *q = (struct sim_pollq *)wait->priv;
	// The flag is set before the wake, so the task finds it set when it runs sim_poll_wait()'s
	// test again.
	__atomic_store_n(&q->triggered, 1, __ATOMIC_SEQ_CST);
	return wake_task(q->task, TASK_NORMAL);
}

extern "C" void sim_poll_init(struct sim_pollq *q)
{
	q->task = get_current();
	q->triggered = 0;
}

extern "C" void sim_poll_queue(struct sim_pollq *q, wait_queue_head_t *wqh, wait_queue_t *entry)
{
	// The entry keeps its place after a wake, so the caller has to take it off with
	// sim_poll_dequeue() before the entry or q goes away.
	init_waitqueue_func_entry(entry, pollq_wake);
	entry->priv = q;
	add_wait_queue(wqh, entry);
}

extern "C" long sim_poll_wait(struct sim_pollq *q, long timeout)
{
	might_sleep_at("poll");
	long ret = timeout ? timeout : 0;
	// The state is set before triggered is read, here and after each sleep. An event that comes
	// between the test and schedule_timeout() then makes the task runnable again, and it doesn't
	// sleep through it.
	set_current_state(TASK_INTERRUPTIBLE);
	while (!__atomic_load_n(&q->triggered, __ATOMIC_SEQ_CST)) {
		if (signal_pending(get_current())) {
			ret = -ERESTARTSYS;
			break;
		}
		if (ret == 0)
			break;
		ret = schedule_timeout(ret);
		set_current_state(TASK_INTERRUPTIBLE);
	}
	__set_current_state(TASK_RUNNING);
	// Taking the flag resets it for the next wait. An event seen with no time left gives 1, so 0
	// always means that nothing happened.
	if (__atomic_exchange_n(&q->triggered, 0, __ATOMIC_SEQ_CST) && ret >= 0)
		return ret ? ret : 1;
	return ret;
}

extern "C" void sim_poll_dequeue(wait_queue_head_t *wqh, wait_queue_t *entry)
{
	remove_wait_queue(wqh, entry);
}

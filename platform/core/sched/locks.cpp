// Spinlocks and reader/writer spinlocks (real mutual exclusion between
// threads), mutexes, rt_mutexes, semaphores and reader/writer semaphores
// (sleeping locks built on wait queues).
#include <algorithm>
#include <sched.h>

#include "sched_sim.h"
#include <linux/kernel.h>
#include <linux/spinlock.h>
#include <linux/mutex.h>
#include <linux/rtmutex.h>
#include <linux/semaphore.h>
#include <linux/rwsem.h>
#include <linux/sched.h>
#include <linux/signal.h>

using namespace simk;

/* A lock's owner word is also read by threads that do not hold the lock
 * (the recursion check, the held checks), so it is read and written as a
 * relaxed atomic. */

namespace {

// Retries a compare-and-swap until *word goes from `from` to `to`: 0 to 1 for a spinlock, 0 to -1
// for the write side of a rwlock. Acquire order on success pairs with the release store at unlock,
// so the new holder sees what the last one wrote.
void spin_wait_word(int *word, int from, int to)
{
	int spins = 0;
	for (;;) {
		// A failed exchange stores the value it found in expect, so expect is set afresh each
		// round. With a held spinlock it would otherwise become 1, and the next exchange, 1 to 1,
		// would "take" a lock that is still held.
		int expect = from;
		if (__atomic_compare_exchange_n(word, &expect, to, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return;
		// The 65th failure in a row gives up the core, so that a holder that was scheduled out can
		// run and release.
		if (++spins > 64) {
			sched_yield();
			spins = 0;
		}
	}
}

/* The held lists of a thread are its own: only the thread itself reads
 * and writes them, without a lock. A thread that releases a lock another
 * one holds (reported) leaves it in the holder's mailbox instead, which
 * the holder empties at its next lock operation. */
void take_foreign(Thread &t)
{
	std::vector<std::pair<bool, void *>> v;
	{
		std::lock_guard<HeldLock> g(t.foreign_mu);
		v.swap(t.foreign);
		// Cleared under the mutex that drop_foreign() sets it under, so an entry posted after the
		// swap raises it again and is not missed.
		t.foreign_pending.store(false, std::memory_order_relaxed);
	}
	for (auto &[sleep, lock] : v) {
		auto &list = sleep ? t.sleeplocks : t.spinlocks;
		auto it = std::find(list.begin(), list.end(), lock);
		if (it != list.end())
			list.erase(it);
	}
}

inline void sync_held(Thread &t)
{
	// This load keeps the mutex out of the usual path; acquire pairs with the release store in
	// drop_foreign().
	if (t.foreign_pending.load(std::memory_order_acquire))
		take_foreign(t);
}

void add_held(Thread &t, std::vector<void *> Thread::*list, void *lock)
{
	// If another thread released this lock and t now takes it again, the stale entry goes before
	// the new one is added.
	sync_held(t);
	(t.*list).push_back(lock);
}

__attribute__((__noinline__)) void drop_held_slow(Thread &t, std::vector<void *> Thread::*list, void *lock)
{
	sync_held(t);
	auto &v = t.*list;
	// Locks may be released in any order, and a read lock can be listed more than once, so the
	// latest entry goes. A reverse iterator's base() lies one past its element, hence std::next:
	// dropping A from {A, B, A} erases index 2.
	auto it = std::find(v.rbegin(), v.rend(), lock);
	if (it != v.rend())
		v.erase(std::next(it).base());
}

inline void drop_held(Thread &t, std::vector<void *> Thread::*list, void *lock)
{
	auto &v = t.*list;
	/* mostly the last one taken, with nothing in the mailbox */
	if (__builtin_expect(!t.foreign_pending.load(std::memory_order_acquire) && !v.empty() && v.back() == lock, 1)) {
		v.pop_back();
		return;
	}
	drop_held_slow(t, list, lock);
}

// True for read and write holds of a rwlock alike, as both are entered in the same list.
bool holds(Thread &t, std::vector<void *> Thread::*list, const void *lock)
{
	sync_held(t);
	auto &v = t.*list;
	return std::find(v.begin(), v.end(), lock) != v.end();
}

/* a lock of owner released by another thread */
void drop_foreign(Thread &owner, bool sleep, void *lock)
{
	std::lock_guard<HeldLock> g(owner.foreign_mu);
	owner.foreign.push_back({ sleep, lock });
	// Set after the entry is in place, so a holder that sees the flag finds the entry under the
	// mutex.
	owner.foreign_pending.store(true, std::memory_order_release);
}

constexpr auto SPIN = &Thread::spinlocks;
constexpr auto SLEEP = &Thread::sleeplocks;

// A thread that waits for a lock it holds itself would wait forever, so recursion is reported and
// stops here.
[[noreturn]] void lock_deadlock(const char *kind, const char *name)
{
	printk(KERN_EMERG "BUG: %s recursion: %s taken again by its holder %s\n", kind,
	       name ? name : "(unnamed)", get_current()->comm);
	__sim_bug(kind, 0);
}

} // namespace

bool simk::holds_any_spinlock(Thread &t)
{
	sync_held(t);
	return !t.spinlocks.empty();
}

bool simk::holds_any_sleeplock(Thread &t)
{
	sync_held(t);
	return !t.sleeplocks.empty();
}

// Swaps the lists out: given empty vectors, t is left with nothing listed as held. The locks
// themselves stay locked.
void simk::take_held_locks(Thread &t, std::vector<void *> &spins, std::vector<void *> &sleeps)
{
	sync_held(t);
	spins.swap(t.spinlocks);
	sleeps.swap(t.sleeplocks);
}

/* ---- spinlocks ---- */

extern "C" void sim_raw_spin_lock(raw_spinlock_t *lock)
{
	Thread &t = self();
	// A relaxed read is enough: only this thread stores &t here, so a match cannot come from
	// another thread's store.
	if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == &t)
		lock_deadlock("spinlock", lock->name);
	// Raised before the wait, so the spinning counts as atomic context too. The trylock raises it
	// only after success, since a failure must leave the count as it was.
	t.preempt++;
	spin_wait_word(&lock->locked, 0, 1);
	__atomic_store_n(&lock->owner, &t, __ATOMIC_RELAXED);
	add_held(t, SPIN, lock);
}

extern "C" int sim_raw_spin_trylock(raw_spinlock_t *lock)
{
	Thread &t = self();
	int expect = 0;
	if (!__atomic_compare_exchange_n(&lock->locked, &expect, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
		return 0;
	t.preempt++;
	__atomic_store_n(&lock->owner, &t, __ATOMIC_RELAXED);
	add_held(t, SPIN, lock);
	return 1;
}

extern "C" void sim_raw_spin_unlock(raw_spinlock_t *lock)
{
	Thread &t = self();
	if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != &t) {
		printk(KERN_ERR "BUG: spinlock %s released by %s, which does not hold it\n",
		       lock->name ? lock->name : "(unnamed)", get_current()->comm);
		__sim_warn(__FILE__, __LINE__, "spin_unlock by non-owner");
		// A release by a thread other than the holder is still carried out after the report,
		// unless the lock is already free. The holder's list is not touched from here; the entry
		// goes to its mailbox.
		if (!__atomic_load_n(&lock->locked, __ATOMIC_RELAXED))
			return;
		if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED))
			drop_foreign(*(Thread *)__atomic_load_n(&lock->owner, __ATOMIC_RELAXED), false, lock);
	} else {
		drop_held(t, SPIN, lock);
		t.preempt--;
	}
	// The owner is cleared while the lock is still taken. In the other order, a new holder could
	// store itself as owner and then have that wiped.
	__atomic_store_n(&lock->owner, nullptr, __ATOMIC_RELAXED);
	__atomic_store_n(&lock->locked, 0, __ATOMIC_RELEASE);
}

extern "C" int sim_raw_spin_held(const raw_spinlock_t *lock)
{
	// Should self_if_any() give null, it would equal the owner of a free lock; the second test
	// keeps that from counting as held.
	return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == self_if_any() && __atomic_load_n(&lock->locked, __ATOMIC_RELAXED);
}

/* ---- reader/writer spinlocks ---- */

extern "C" void sim_read_lock(rwlock_t *lock)
{
	Thread &t = self();
	// Only writers are recorded as owner, so this catches a read under the thread's own write
	// lock, while nested reads pass.
	if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == &t)
		lock_deadlock("rwlock", lock->name);
	t.preempt++;
	int spins = 0;
	for (;;) {
		// The count is -1 with a writer, 0 when free, else the number of readers. A reader enters
		// whenever it is not negative, for instance 2 to 3, even if a writer is waiting.
		int c = __atomic_load_n(&lock->count, __ATOMIC_RELAXED);
		if (c >= 0 && __atomic_compare_exchange_n(&lock->count, &c, c + 1, false, __ATOMIC_ACQUIRE,
							  __ATOMIC_RELAXED))
			break;
		if (++spins > 64) {
			sched_yield();
			spins = 0;
		}
	}
	add_held(t, SPIN, lock);
}

extern "C" int sim_read_trylock(rwlock_t *lock)
{
	Thread &t = self();
	int c = __atomic_load_n(&lock->count, __ATOMIC_RELAXED);
	// One attempt only: it also fails if another reader changes the count after the load, so 0
	// does not prove that a writer holds the lock.
	if (c < 0 || !__atomic_compare_exchange_n(&lock->count, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
		return 0;
	t.preempt++;
	add_held(t, SPIN, lock);
	return 1;
}

extern "C" void sim_read_unlock(rwlock_t *lock)
{
	Thread &t = self();
	// Readers leave no owner, so the thread's own held list shows whether it has a read lock to
	// give back.
	if (!holds(t, SPIN, lock) || __atomic_load_n(&lock->count, __ATOMIC_RELAXED) <= 0) {
		__sim_warn(__FILE__, __LINE__, "read_unlock without read_lock");
		return;
	}
	drop_held(t, SPIN, lock);
	t.preempt--;
	__atomic_fetch_sub(&lock->count, 1, __ATOMIC_RELEASE);
}

extern "C" void sim_write_lock(rwlock_t *lock)
{
	Thread &t = self();
	// The held list is asked rather than the owner, to catch a reader that wants to write as well:
	// it would wait for its own read lock to go.
	if (holds(t, SPIN, lock))
		lock_deadlock("rwlock", lock->name);
	t.preempt++;
	spin_wait_word(&lock->count, 0, -1);
	__atomic_store_n(&lock->owner, &t, __ATOMIC_RELAXED);
	add_held(t, SPIN, lock);
}

extern "C" int sim_write_trylock(rwlock_t *lock)
{
	Thread &t = self();
	int expect = 0;
	if (!__atomic_compare_exchange_n(&lock->count, &expect, -1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
		return 0;
	t.preempt++;
	__atomic_store_n(&lock->owner, &t, __ATOMIC_RELAXED);
	add_held(t, SPIN, lock);
	return 1;
}

extern "C" void sim_write_unlock(rwlock_t *lock)
{
	Thread &t = self();
	// Unlike a spinlock, a rwlock stays locked when a thread other than its writer tries this.
	if (__atomic_load_n(&lock->owner, __ATOMIC_RELAXED) != &t) {
		__sim_warn(__FILE__, __LINE__, "write_unlock by non-owner");
		return;
	}
	drop_held(t, SPIN, lock);
	t.preempt--;
	__atomic_store_n(&lock->owner, nullptr, __ATOMIC_RELAXED);
	__atomic_store_n(&lock->count, 0, __ATOMIC_RELEASE);
}

/* ---- mutexes and rt_mutexes ---- */

namespace {

// How a wait treats signals: it selects both the sleeping state and the check that ends the wait
// with -EINTR.
enum { LOCK_PLAIN, LOCK_INTR, LOCK_KILLABLE };

template <typename M> bool sleeplock_try(M *m)
{
	int expect = 0;
	return __atomic_compare_exchange_n(&m->locked, &expect, 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// Records the host thread and the task it acts as at this moment. The recursion and release checks
// compare the thread.
template <typename M> void sleeplock_got(M *m, Thread &t)
{
	__atomic_store_n(&m->owner, &t, __ATOMIC_RELAXED);
	__atomic_store_n(&m->owner_task, get_current(), __ATOMIC_RELAXED);
	add_held(t, SLEEP, m);
}

// Tries once without queueing, then loops: queue, retry, check signals, sleep. Returns 0 with the
// lock held or -EINTR without it; LOCK_PLAIN can only give 0.
template <typename M> int sleeplock_lock(M *m, int how, const char *what)
{
	Thread &t = self();
	might_sleep_at(what);
	if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) == &t)
		lock_deadlock(what, m->name);
	if (!sleeplock_try(m)) {
		int state = how == LOCK_PLAIN ? TASK_UNINTERRUPTIBLE
			    : how == LOCK_INTR ? TASK_INTERRUPTIBLE : TASK_KILLABLE;
		DEFINE_WAIT(w);
		for (;;) {
			// Repeated each round because a wake sets the state back to TASK_RUNNING. The state is
			// set before the retry, so a wake that comes between the retry and schedule() makes
			// the sleep end at once.
			prepare_to_wait(&m->wait, &w, state);
			/* on the wait queue before the retry: an unlock after it
			 * sees us (it looks at the queue after its release) */
			__atomic_thread_fence(__ATOMIC_SEQ_CST);
			if (sleeplock_try(m))
				break;
			// Checked after the retry, so a lock that is free is taken even with a signal pending.
			if ((how == LOCK_INTR && signal_pending(get_current())) ||
			    (how == LOCK_KILLABLE && fatal_signal_pending(get_current()))) {
				// The wait entry lives on this stack frame and must be off the queue before the
				// return.
				finish_wait(&m->wait, &w);
				return -EINTR;
			}
			schedule();
		}
		finish_wait(&m->wait, &w);
	}
	sleeplock_got(m, t);
	return 0;
}

template <typename M> void sleeplock_unlock(M *m, const char *what)
{
	Thread &t = self();
	if (!__atomic_load_n(&m->locked, __ATOMIC_RELAXED)) {
		printk(KERN_ERR "BUG: %s %s released while not locked\n", what, m->name ? m->name : "(unnamed)");
		__sim_warn(__FILE__, __LINE__, "unlock of an unlocked mutex");
		return;
	}
	if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED) != &t) {
		printk(KERN_ERR "BUG: %s %s released by %s, which does not hold it\n", what,
		       m->name ? m->name : "(unnamed)", get_current()->comm);
		__sim_warn(__FILE__, __LINE__, "mutex unlock by non-owner");
		if (__atomic_load_n(&m->owner, __ATOMIC_RELAXED))
			drop_foreign(*(Thread *)__atomic_load_n(&m->owner, __ATOMIC_RELAXED), true, m);
	} else {
		drop_held(t, SLEEP, m);
	}
	__atomic_store_n(&m->owner, nullptr, __ATOMIC_RELAXED);
	__atomic_store_n(&m->owner_task, nullptr, __ATOMIC_RELAXED);
	__atomic_store_n(&m->locked, 0, __ATOMIC_RELEASE);
	/* a waiter queues itself before it retries the lock */
	__atomic_thread_fence(__ATOMIC_SEQ_CST);
	// With a full fence on each side, either the waiter's retry sees the lock free or this test
	// sees the waiter, so no wake is lost. Without waiters the wake is skipped.
	if (waitqueue_active(&m->wait))
		__wake_up(&m->wait, TASK_NORMAL, 0, nullptr);
}

template <typename M> void sleeplock_init(M *m, const char *name)
{
	m->locked = 0;
	__atomic_store_n(&m->owner, nullptr, __ATOMIC_RELAXED);
	__atomic_store_n(&m->owner_task, nullptr, __ATOMIC_RELAXED);
	init_waitqueue_head(&m->wait);
	// Only the pointer is kept, so the string must outlive the lock.
	m->name = name;
}

} // namespace

extern "C" void __mutex_init(struct mutex *lock, const char *name, void *) { sleeplock_init(lock, name); }
extern "C" void mutex_lock(struct mutex *lock) { sleeplock_lock(lock, LOCK_PLAIN, "mutex_lock"); }
extern "C" int mutex_lock_interruptible(struct mutex *lock)
{
	return sleeplock_lock(lock, LOCK_INTR, "mutex_lock_interruptible");
}
extern "C" int mutex_lock_killable(struct mutex *lock)
{
	return sleeplock_lock(lock, LOCK_KILLABLE, "mutex_lock_killable");
}
extern "C" int mutex_trylock(struct mutex *lock)
{
	// No recursion check here: a holder that tries again simply gets 0.
	if (!sleeplock_try(lock))
		return 0;
	sleeplock_got(lock, self());
	return 1;
}
extern "C" void mutex_unlock(struct mutex *lock) { sleeplock_unlock(lock, "mutex"); }
extern "C" int sim_mutex_held(const struct mutex *lock)
{
	return __atomic_load_n(&lock->owner, __ATOMIC_RELAXED) == self_if_any() && __atomic_load_n(&lock->locked, __ATOMIC_RELAXED);
}

// Returns 1 with the mutex held only if this call brought the count to 0. From 3 it goes to 2
// without the mutex and returns 0; from 1 the mutex is taken first.
extern "C" int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock)
{
	if (atomic_add_unless(cnt, -1, 1))
		return 0;
	mutex_lock(lock);
	// Another thread may have raised the count while this one waited for the mutex: 1 became 2,
	// now drops to 1, and the mutex is given back.
	if (!atomic_dec_and_test(cnt)) {
		mutex_unlock(lock);
		return 0;
	}
	return 1;
}

extern "C" void __rt_mutex_init(struct rt_mutex *lock, const char *name) { sleeplock_init(lock, name); }
extern "C" void rt_mutex_lock(struct rt_mutex *lock) { sleeplock_lock(lock, LOCK_PLAIN, "rt_mutex_lock"); }
extern "C" int rt_mutex_lock_interruptible(struct rt_mutex *lock, int)
{
	return sleeplock_lock(lock, LOCK_INTR, "rt_mutex_lock_interruptible");
}
extern "C" int rt_mutex_timed_lock(struct rt_mutex *lock, void *, int)
{
	return sleeplock_lock(lock, LOCK_INTR, "rt_mutex_timed_lock");
}
extern "C" int rt_mutex_trylock(struct rt_mutex *lock)
{
	if (!sleeplock_try(lock))
		return 0;
	sleeplock_got(lock, self());
	return 1;
}
extern "C" void rt_mutex_unlock(struct rt_mutex *lock) { sleeplock_unlock(lock, "rt_mutex"); }
extern "C" void rt_mutex_destroy(struct rt_mutex *lock)
{
	if (rt_mutex_is_locked(lock))
		__sim_warn(__FILE__, __LINE__, "rt_mutex_destroy of a held lock");
}

/* ---- semaphores ---- */

namespace {

bool sem_try(struct semaphore *sem)
{
	int c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
	// A failed exchange reloads c, so the loop goes on until a unit is taken or none is left. No
	// owner is recorded, so a different thread may call up().
	while (c > 0)
		if (__atomic_compare_exchange_n(&sem->count, &c, c - 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return true;
	return false;
}

/* 0, -EINTR or -ETIME */
int sem_down(struct semaphore *sem, int state, long timeout, const char *what)
{
	might_sleep_at(what);
	if (sem_try(sem))
		return 0;
	DEFINE_WAIT(w);
	int ret = 0;
	for (;;) {
		// Queued before the retry, so an up() that comes after a failed retry finds this waiter.
		prepare_to_wait(&sem->wait, &w, state);
		if (sem_try(sem))
			break;
		if (signal_pending_state(state, get_current())) {
			ret = -EINTR;
			break;
		}
		if (timeout == MAX_SCHEDULE_TIMEOUT) {
			schedule();
		} else {
			// The remaining time is carried over, so early wakes do not lengthen the wait: of 100
			// ticks, a wake after 30 leaves 70 for the next sleep.
			timeout = schedule_timeout(timeout);
			if (timeout <= 0) {
				// A unit may have arrived just as the time ran out; it is taken rather than
				// reported as a timeout.
				if (sem_try(sem))
					break;
				ret = -ETIME;
				break;
			}
		}
	}
	finish_wait(&sem->wait, &w);
	return ret;
}

} // namespace

extern "C" void sema_init(struct semaphore *sem, int val)
{
	sem->count = val;
	init_waitqueue_head(&sem->wait);
}

extern "C" void down(struct semaphore *sem) { sem_down(sem, TASK_UNINTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, "down"); }
extern "C" int down_interruptible(struct semaphore *sem)
{
	return sem_down(sem, TASK_INTERRUPTIBLE, MAX_SCHEDULE_TIMEOUT, "down_interruptible");
}
extern "C" int down_killable(struct semaphore *sem)
{
	return sem_down(sem, TASK_KILLABLE, MAX_SCHEDULE_TIMEOUT, "down_killable");
}
// 0 means success here, the opposite of mutex_trylock().
extern "C" int down_trylock(struct semaphore *sem) { return sem_try(sem) ? 0 : 1; }
extern "C" int down_timeout(struct semaphore *sem, long timeout)
{
	return sem_down(sem, TASK_UNINTERRUPTIBLE, timeout, "down_timeout");
}

extern "C" void up(struct semaphore *sem)
{
	// The count is raised before the wake, so a woken waiter finds the unit.
	__atomic_fetch_add(&sem->count, 1, __ATOMIC_RELEASE);
	__wake_up(&sem->wait, TASK_NORMAL, 0, nullptr);
}

/* ---- reader/writer semaphores ---- */

namespace {

bool rwsem_try_read(struct rw_semaphore *sem)
{
	int c = __atomic_load_n(&sem->count, __ATOMIC_RELAXED);
	// Retries when other readers change the count, so unlike sim_read_trylock() it fails only if a
	// writer holds the semaphore.
	while (c >= 0)
		if (__atomic_compare_exchange_n(&sem->count, &c, c + 1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
			return true;
	return false;
}

bool rwsem_try_write(struct rw_semaphore *sem)
{
	int expect = 0;
	return __atomic_compare_exchange_n(&sem->count, &expect, -1, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

// Shared by both sides, with try_take deciding which is taken. It ignores signals, so it returns
// only once the semaphore is held.
template <typename Try> void rwsem_wait(struct rw_semaphore *sem, Try try_take, const char *what)
{
	might_sleep_at(what);
	// The owner is set for writers only, so this catches a writer that asks again for either side.
	if (__atomic_load_n(&sem->owner, __ATOMIC_RELAXED) == &self())
		lock_deadlock("rw_semaphore", sem->name);
	if (try_take(sem))
		return;
	DEFINE_WAIT(w);
	for (;;) {
		prepare_to_wait(&sem->wait, &w, TASK_UNINTERRUPTIBLE);
		if (try_take(sem))
			break;
		schedule();
	}
	finish_wait(&sem->wait, &w);
}

} // namespace

extern "C" void __init_rwsem(struct rw_semaphore *sem, const char *name, void *)
{
	sem->count = 0;
	__atomic_store_n(&sem->owner, nullptr, __ATOMIC_RELAXED);
	init_waitqueue_head(&sem->wait);
	sem->name = name;
}

extern "C" void down_read(struct rw_semaphore *sem) { rwsem_wait(sem, rwsem_try_read, "down_read"); }
extern "C" int down_read_trylock(struct rw_semaphore *sem) { return rwsem_try_read(sem) ? 1 : 0; }

extern "C" void up_read(struct rw_semaphore *sem)
{
	// Readers are not recorded one by one, so the count is all that can be checked.
	if (__atomic_load_n(&sem->count, __ATOMIC_RELAXED) <= 0) {
		__sim_warn(__FILE__, __LINE__, "up_read without down_read");
		return;
	}
	// Readers do not block each other, so only the last one to leave, 1 to 0, can let a waiting
	// writer in.
	if (__atomic_sub_fetch(&sem->count, 1, __ATOMIC_RELEASE) == 0)
		__wake_up(&sem->wait, TASK_NORMAL, 0, nullptr);
}

extern "C" void down_write(struct rw_semaphore *sem)
{
	rwsem_wait(sem, rwsem_try_write, "down_write");
	__atomic_store_n(&sem->owner, &self(), __ATOMIC_RELAXED);
}

extern "C" int down_write_trylock(struct rw_semaphore *sem)
{
	if (!rwsem_try_write(sem))
		return 0;
	__atomic_store_n(&sem->owner, &self(), __ATOMIC_RELAXED);
	return 1;
}

extern "C" void up_write(struct rw_semaphore *sem)
{
	if (__atomic_load_n(&sem->count, __ATOMIC_RELAXED) != -1) {
		__sim_warn(__FILE__, __LINE__, "up_write without down_write");
		return;
	}
	__atomic_store_n(&sem->owner, nullptr, __ATOMIC_RELAXED);
	__atomic_store_n(&sem->count, 0, __ATOMIC_RELEASE);
	__wake_up(&sem->wait, TASK_NORMAL, 0, nullptr);
}

// The caller must hold the semaphore for writing and goes on as its one reader. The count goes
// from -1 straight to 1, never through 0, so no writer can slip in between; woken readers can
// join, while woken writers go back to sleep.
extern "C" void downgrade_write(struct rw_semaphore *sem)
{
	__atomic_store_n(&sem->owner, nullptr, __ATOMIC_RELAXED);
	__atomic_store_n(&sem->count, 1, __ATOMIC_RELEASE);
	__wake_up(&sem->wait, TASK_NORMAL, 0, nullptr);
}

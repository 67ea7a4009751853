#pragma once
/* Sleeping mutual exclusion. Taking a mutex may sleep and so is refused in
 * atomic context; taking one the thread already holds is a deadlock and
 * ends the test (BUG); only the holder may release it. */
#include <linux/types.h>
#include <linux/wait.h>
#include <linux/bug.h>
#include <asm/atomic.h>

struct task_struct;

struct mutex {
	int locked;
	void *owner;                 /* the holding thread's record */
	struct task_struct *owner_task;
	wait_queue_head_t wait;
	const char *name;
};

#define __MUTEX_INITIALIZER(lockname) { 0, NULL, NULL, __WAIT_QUEUE_HEAD_INITIALIZER(lockname.wait), #lockname }
#define DEFINE_MUTEX(mutexname) struct mutex mutexname = __MUTEX_INITIALIZER(mutexname)

#ifdef __cplusplus
extern "C" {
#endif
void __mutex_init(struct mutex *lock, const char *name, void *key);
void mutex_lock(struct mutex *lock);
int mutex_lock_interruptible(struct mutex *lock);
int mutex_lock_killable(struct mutex *lock);
/* 1 when taken */
int mutex_trylock(struct mutex *lock);
void mutex_unlock(struct mutex *lock);
/* 1 when the calling thread holds it */
int sim_mutex_held(const struct mutex *lock);
int atomic_dec_and_mutex_lock(atomic_t *cnt, struct mutex *lock);
#ifdef __cplusplus
}
#endif

#define mutex_init(mutex) __mutex_init((mutex), #mutex, NULL)
#define mutex_destroy(mutex) do { } while (0)
#define mutex_lock_nested(lock, subclass) mutex_lock(lock)
#define mutex_lock_interruptible_nested(lock, subclass) mutex_lock_interruptible(lock)
#define mutex_lock_killable_nested(lock, subclass) mutex_lock_killable(lock)
#define mutex_lock_nest_lock(lock, nest_lock) mutex_lock(lock)

static inline int mutex_is_locked(struct mutex *lock)
{
	return __atomic_load_n(&lock->locked, __ATOMIC_RELAXED) != 0;
}

static inline void sim_lockdep_assert_held(struct mutex *l) { WARN_ON(!sim_mutex_held(l)); }
#ifndef lockdep_assert_held
#define lockdep_assert_held(l) sim_lockdep_assert_held(l)
#endif

/*
 * Declares a sleeping lock with a static and a run-time initialiser, both of which record the
 * variable's source text as its name, and a query that reads the lock state without taking the
 * lock.
 */
#pragma once
/* Priority-inheriting mutex; here a sleeping lock like struct mutex
 * (priorities are not simulated). */
#include <linux/types.h>
#include <linux/wait.h>

struct rt_mutex {
	int locked;
	void *owner;
	struct task_struct *owner_task;
	wait_queue_head_t wait;
	const char *name;
};

/* The values are positional, so they must follow the field order of struct rt_mutex. */
#define __RT_MUTEX_INITIALIZER(mutexname) { 0, NULL, NULL, __WAIT_QUEUE_HEAD_INITIALIZER(mutexname.wait), #mutexname }
#define DEFINE_RT_MUTEX(mutexname) struct rt_mutex mutexname = __RT_MUTEX_INITIALIZER(mutexname)

#ifdef __cplusplus
extern "C" {
#endif
void __rt_mutex_init(struct rt_mutex *lock, const char *name);
void rt_mutex_lock(struct rt_mutex *lock);
int rt_mutex_lock_interruptible(struct rt_mutex *lock, int detect_deadlock);
int rt_mutex_timed_lock(struct rt_mutex *lock, void *timeout, int detect_deadlock);
int rt_mutex_trylock(struct rt_mutex *lock);
void rt_mutex_unlock(struct rt_mutex *lock);
void rt_mutex_destroy(struct rt_mutex *lock);
#ifdef __cplusplus
}
#endif

#define rt_mutex_init(mutex) __rt_mutex_init((mutex), #mutex)

/* The relaxed load gives a snapshot that may be stale on return and orders no other memory access. */
static inline int rt_mutex_is_locked(struct rt_mutex *lock)
{
	return __atomic_load_n(&lock->locked, __ATOMIC_RELAXED) != 0;
}

#pragma once
/* Spinlocks behave as on a multiprocessor: real mutual exclusion between
 * threads. Holding one counts as atomic context. Taking a lock the thread
 * already holds is a deadlock and ends the test (BUG). */
#include <linux/types.h>

typedef struct raw_spinlock {
	int locked;
	void *owner;          /* the holding thread's record */
	const char *name;
} raw_spinlock_t;

typedef struct spinlock {
	struct raw_spinlock rlock;
} spinlock_t;

/* Readers share, a writer excludes; -1 while write-locked. */
typedef struct {
	int count;
	void *owner;
	const char *name;
} rwlock_t;

#define __RAW_SPIN_LOCK_UNLOCKED(lockname) { 0, NULL, #lockname }
#define __SPIN_LOCK_UNLOCKED(lockname) { __RAW_SPIN_LOCK_UNLOCKED(lockname) }
#define __RW_LOCK_UNLOCKED(lockname) { 0, NULL, #lockname }
#define DEFINE_RAW_SPINLOCK(x) raw_spinlock_t x = __RAW_SPIN_LOCK_UNLOCKED(x)
#define DEFINE_SPINLOCK(x) spinlock_t x = __SPIN_LOCK_UNLOCKED(x)
#define DEFINE_RWLOCK(x) rwlock_t x = __RW_LOCK_UNLOCKED(x)

/*
 * Builds the kernel's spinlock calls on three simulator primitives: lock, trylock and unlock. A
 * spinlock_t wraps a raw_spinlock_t, so both families end in the same primitives. The variants
 * differ in what they disable first, and they undo it only after the unlock. The assertions ask
 * sim_raw_spin_held whether the calling thread is the holder, which is stricter than asking
 * whether the lock is taken.
 */
#pragma once
/* Spinlocks (see <linux/spinlock_types.h>). The _irqsave, _irq and _bh
 * forms also disable the simulated CPU's interrupts or bottom halves. */
#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/spinlock_types.h>
#include <linux/irqflags.h>
#include <linux/preempt.h>
#include <linux/rwlock.h>
#include <linux/bug.h>
#include <asm/barrier.h>

#ifdef __cplusplus
extern "C" {
#endif
void sim_raw_spin_lock(raw_spinlock_t *lock);
int sim_raw_spin_trylock(raw_spinlock_t *lock);
void sim_raw_spin_unlock(raw_spinlock_t *lock);
/* 1 when the calling thread holds the lock */
int sim_raw_spin_held(const raw_spinlock_t *lock);
#ifdef __cplusplus
}
#endif

/* Stores the argument's text as the lock's name, so &dev->lock is named exactly that. It also
   clears the owner, so it must not run on a lock in use. */
#define raw_spin_lock_init(lock) do { (lock)->locked = 0; (lock)->owner = NULL; (lock)->name = #lock; } while (0)
#define raw_spin_lock(lock) sim_raw_spin_lock(lock)
#define raw_spin_lock_nested(lock, sub) sim_raw_spin_lock(lock)
#define raw_spin_trylock(lock) sim_raw_spin_trylock(lock)
#define raw_spin_unlock(lock) sim_raw_spin_unlock(lock)
#define raw_spin_is_locked(lock) (__atomic_load_n(&(lock)->locked, __ATOMIC_RELAXED) != 0)
#define raw_spin_lock_irqsave(lock, flags) do { local_irq_save(flags); sim_raw_spin_lock(lock); } while (0)
/* Unlocks before restoring interrupts. In the other order a handler could run on this CPU while
   the lock is still held and wait for the code it interrupted. */
#define raw_spin_unlock_irqrestore(lock, flags) do { sim_raw_spin_unlock(lock); local_irq_restore(flags); } while (0)
#define raw_spin_lock_irq(lock) do { local_irq_disable(); sim_raw_spin_lock(lock); } while (0)
#define raw_spin_unlock_irq(lock) do { sim_raw_spin_unlock(lock); local_irq_enable(); } while (0)
#define raw_spin_lock_bh(lock) do { local_bh_disable(); sim_raw_spin_lock(lock); } while (0)
#define raw_spin_unlock_bh(lock) do { sim_raw_spin_unlock(lock); local_bh_enable(); } while (0)

static inline raw_spinlock_t *spinlock_check(spinlock_t *lock) { return &lock->rlock; }

#define spin_lock_init(lock) do { spinlock_check(lock)->locked = 0; (lock)->rlock.owner = NULL; (lock)->rlock.name = #lock; } while (0)
static inline void spin_lock(spinlock_t *lock) { sim_raw_spin_lock(&lock->rlock); }
static inline void spin_unlock(spinlock_t *lock) { sim_raw_spin_unlock(&lock->rlock); }
static inline int spin_trylock(spinlock_t *lock) { return sim_raw_spin_trylock(&lock->rlock); }
static inline void spin_lock_bh(spinlock_t *lock) { local_bh_disable(); sim_raw_spin_lock(&lock->rlock); }
static inline void spin_unlock_bh(spinlock_t *lock) { sim_raw_spin_unlock(&lock->rlock); local_bh_enable(); }
static inline void spin_lock_irq(spinlock_t *lock) { local_irq_disable(); sim_raw_spin_lock(&lock->rlock); }
/* Enables interrupts whatever their state was before the lock; callers that may already have them
   off need the irqsave pair. */
static inline void spin_unlock_irq(spinlock_t *lock) { sim_raw_spin_unlock(&lock->rlock); local_irq_enable(); }
static inline int spin_is_locked(spinlock_t *lock) { return raw_spin_is_locked(&lock->rlock); }
static inline int spin_trylock_bh(spinlock_t *lock)
{
	local_bh_disable();
	if (sim_raw_spin_trylock(&lock->rlock))
		return 1;
	/* A failed attempt must undo the disable, since the caller will not unlock. On success bottom
	   halves stay off until spin_unlock_bh. */
	local_bh_enable();
	return 0;
}
static inline int spin_trylock_irq(spinlock_t *lock)
{
	local_irq_disable();
	if (sim_raw_spin_trylock(&lock->rlock))
		return 1;
	local_irq_enable();
	return 0;
}
static inline void spin_unlock_wait(spinlock_t *lock)
{
	/* Stops at once when the caller itself is the holder, which would otherwise spin forever. It
	   does not take the lock, so another thread may hold it again on return. */
	while (spin_is_locked(lock) && !sim_raw_spin_held(&lock->rlock))
		barrier();
}
#define spin_lock_nested(lock, subclass) spin_lock(lock)
/* A macro because local_irq_save writes to the caller's flags variable. */
#define spin_lock_irqsave(lock, flags) do { local_irq_save(flags); sim_raw_spin_lock(&(lock)->rlock); } while (0)
#define spin_lock_irqsave_nested(lock, flags, subclass) spin_lock_irqsave(lock, flags)
#define spin_unlock_irqrestore(lock, flags) do { sim_raw_spin_unlock(&(lock)->rlock); local_irq_restore(flags); } while (0)
#define spin_trylock_irqsave(lock, flags) \
	({ \
		local_irq_save(flags); \
		sim_raw_spin_trylock(&(lock)->rlock) ? 1 : ({ local_irq_restore(flags); 0; }); \
	})
#define assert_spin_locked(lock) WARN_ON(!sim_raw_spin_held(&(lock)->rlock))
#define assert_raw_spin_locked(lock) WARN_ON(!sim_raw_spin_held(lock))

/* atomic_dec_and_lock: decrements and takes the lock when the count reaches 0 */
#include <asm/atomic.h>
static inline int atomic_dec_and_lock(atomic_t *atomic, spinlock_t *lock)
{
	/* Avoids the lock unless the count is 1: a count of 3 drops to 2 here and the result is 0. */
	if (atomic_add_unless(atomic, -1, 1))
		return 0;
	spin_lock(lock);
	/* The count may have risen before the lock was taken. From 1 it reaches 0 and the lock stays
	   held for the caller; from 2 it drops to 1 and the lock is released. */
	if (atomic_dec_and_test(atomic))
		return 1;
	spin_unlock(lock);
	return 0;
}

/* lockdep_assert_held(): warns unless the calling thread holds the lock. */
static inline void sim_lockdep_assert_held(spinlock_t *l) { WARN_ON(!sim_raw_spin_held(&l->rlock)); }
/* Overloaded on the lock type so that lockdep_assert_held accepts either kind. */
static inline void sim_lockdep_assert_held(raw_spinlock_t *l) { WARN_ON(!sim_raw_spin_held(l)); }
#ifndef lockdep_assert_held
#define lockdep_assert_held(l) sim_lockdep_assert_held(l)
#endif

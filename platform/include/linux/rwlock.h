/*
 * Maps the kernel's reader/writer spinlock names onto six sim_ functions. The suffixed variants
 * wrap the same calls in interrupt or softirq disabling, and each unlock must match the variant
 * that took the lock.
 */
#pragma once
#include <linux/spinlock_types.h>
#include <linux/irqflags.h>
#include <linux/preempt.h>

#ifdef __cplusplus
extern "C" {
#endif
void sim_read_lock(rwlock_t *lock);
int sim_read_trylock(rwlock_t *lock);
void sim_read_unlock(rwlock_t *lock);
void sim_write_lock(rwlock_t *lock);
int sim_write_trylock(rwlock_t *lock);
void sim_write_unlock(rwlock_t *lock);
#ifdef __cplusplus
}
#endif

/* Only for a lock nobody holds, since it resets count and owner with plain stores. The name is the
   argument's text: rwlock_init(&a) stores "&a". */
#define rwlock_init(lock) do { (lock)->count = 0; (lock)->owner = NULL; (lock)->name = #lock; } while (0)
#define read_lock(lock) sim_read_lock(lock)
#define read_trylock(lock) sim_read_trylock(lock)
#define read_unlock(lock) sim_read_unlock(lock)
#define write_lock(lock) sim_write_lock(lock)
#define write_trylock(lock) sim_write_trylock(lock)
#define write_unlock(lock) sim_write_unlock(lock)
/* Interrupts go off before the lock is taken and are restored after its release; otherwise a
   handler could interrupt the holder and wait for the same lock. */
#define read_lock_irqsave(lock, flags) do { local_irq_save(flags); sim_read_lock(lock); } while (0)
#define read_unlock_irqrestore(lock, flags) do { sim_read_unlock(lock); local_irq_restore(flags); } while (0)
#define write_lock_irqsave(lock, flags) do { local_irq_save(flags); sim_write_lock(lock); } while (0)
#define write_unlock_irqrestore(lock, flags) do { sim_write_unlock(lock); local_irq_restore(flags); } while (0)
/* The matching unlock enables interrupts whatever their earlier state, so callers that may already
   run with them off need the irqsave form. */
#define read_lock_irq(lock) do { local_irq_disable(); sim_read_lock(lock); } while (0)
#define read_unlock_irq(lock) do { sim_read_unlock(lock); local_irq_enable(); } while (0)
#define write_lock_irq(lock) do { local_irq_disable(); sim_write_lock(lock); } while (0)
#define write_unlock_irq(lock) do { sim_write_unlock(lock); local_irq_enable(); } while (0)
#define read_lock_bh(lock) do { local_bh_disable(); sim_read_lock(lock); } while (0)
#define read_unlock_bh(lock) do { sim_read_unlock(lock); local_bh_enable(); } while (0)
#define write_lock_bh(lock) do { local_bh_disable(); sim_write_lock(lock); } while (0)
#define write_unlock_bh(lock) do { sim_write_unlock(lock); local_bh_enable(); } while (0)

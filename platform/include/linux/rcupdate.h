#pragma once
/* Read-copy update. Readers mark their critical sections (which may not
 * sleep); synchronize_rcu() waits until every reader that was inside a
 * section when it was called has left it; call_rcu() callbacks run in
 * softirq context from the pump once such a grace period has passed. */
#include <linux/types.h>
#include <linux/compiler.h>
#include <linux/preempt.h>
#include <asm/barrier.h>

#ifdef __cplusplus
extern "C" {
#endif
void __rcu_read_lock(void);
void __rcu_read_unlock(void);
int rcu_read_lock_held(void);
void synchronize_rcu(void);
void synchronize_rcu_expedited(void);
void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head));
/* waits until every callback queued so far has run */
void rcu_barrier(void);
void sim_kfree_rcu(struct rcu_head *head, unsigned long offset);
#ifdef __cplusplus
}
#endif

static inline void rcu_read_lock(void) { __rcu_read_lock(); }
static inline void rcu_read_unlock(void) { __rcu_read_unlock(); }
static inline void rcu_read_lock_bh(void) { local_bh_disable(); __rcu_read_lock(); }
static inline void rcu_read_unlock_bh(void) { __rcu_read_unlock(); local_bh_enable(); }
static inline void rcu_read_lock_sched(void) { preempt_disable(); __rcu_read_lock(); }
static inline void rcu_read_unlock_sched(void) { __rcu_read_unlock(); preempt_enable(); }
static inline void rcu_read_lock_sched_notrace(void) { rcu_read_lock_sched(); }
static inline void rcu_read_unlock_sched_notrace(void) { rcu_read_unlock_sched(); }
#define rcu_read_lock_bh_held() rcu_read_lock_held()
#define rcu_read_lock_sched_held() rcu_read_lock_held()

#define synchronize_rcu_bh() synchronize_rcu()
#define synchronize_sched() synchronize_rcu()
#define synchronize_rcu_bh_expedited() synchronize_rcu()
#define synchronize_sched_expedited() synchronize_rcu()
#define call_rcu_bh(head, func) call_rcu(head, func)
#define call_rcu_sched(head, func) call_rcu(head, func)
#define rcu_barrier_bh() rcu_barrier()
#define rcu_barrier_sched() rcu_barrier()

#ifdef TALUN_TSAN
/* The race checker knows no dependency ordering: the reader acquires what
 * the writer released. */
#define rcu_dereference_raw(p) smp_load_acquire(&(p))
#define rcu_assign_pointer(p, v) smp_store_release(&(p), v)
#else
#define rcu_dereference_raw(p) \
	({ __typeof__(p) ________p1 = READ_ONCE(p); smp_read_barrier_depends(); ________p1; })
#define rcu_assign_pointer(p, v) do { smp_wmb(); WRITE_ONCE(p, v); } while (0)
#endif
#define rcu_dereference_check(p, c) rcu_dereference_raw(p)
#define rcu_dereference_protected(p, c) (p)
#define rcu_dereference(p) rcu_dereference_raw(p)
#define rcu_dereference_bh(p) rcu_dereference_raw(p)
#define rcu_dereference_sched(p) rcu_dereference_raw(p)
#define rcu_dereference_bh_check(p, c) rcu_dereference_raw(p)
#define rcu_dereference_index_check(p, c) rcu_dereference_raw(p)
#define rcu_access_pointer(p) READ_ONCE(p)
#define rcu_access_index(p) READ_ONCE(p)
#define RCU_INIT_POINTER(p, v) do { (p) = (v); } while (0)
#define RCU_POINTER_INITIALIZER(p, v) .p = (v)
#define rcu_pointer_handoff(p) (p)
#define rcu_lockdep_assert(c, s) do { } while (0)

#define kfree_rcu(ptr, rcu_head) \
	sim_kfree_rcu(&((ptr)->rcu_head), (unsigned long)offsetof(__typeof__(*(ptr)), rcu_head))

static inline void init_rcu_head(struct rcu_head *head) { (void)head; }
static inline void destroy_rcu_head(struct rcu_head *head) { (void)head; }
#define init_rcu_head_on_stack(h) init_rcu_head(h)
#define destroy_rcu_head_on_stack(h) destroy_rcu_head(h)

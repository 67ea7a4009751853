/*
 * Declares the semaphore with its static and run-time initialisers and the calls that take and
 * release it. A single signed count tells the states apart: 0 is free, 3 means three readers, -1 a
 * writer.
 */
#pragma once
/* Reader/writer semaphores: readers share, a writer excludes; both sleep. */
#include <linux/types.h>
#include <linux/wait.h>

struct rw_semaphore {
	int count;                   /* readers, or -1 while write-locked */
	void *owner;                 /* the writing thread's record */
	wait_queue_head_t wait;
	const char *name;
};

#define __RWSEM_INITIALIZER(name) { 0, NULL, __WAIT_QUEUE_HEAD_INITIALIZER((name).wait), #name }
#define DECLARE_RWSEM(name) struct rw_semaphore name = __RWSEM_INITIALIZER(name)

#ifdef __cplusplus
extern "C" {
#endif
void __init_rwsem(struct rw_semaphore *sem, const char *name, void *key);
void down_read(struct rw_semaphore *sem);
int down_read_trylock(struct rw_semaphore *sem);
void up_read(struct rw_semaphore *sem);
void down_write(struct rw_semaphore *sem);
int down_write_trylock(struct rw_semaphore *sem);
void up_write(struct rw_semaphore *sem);
void downgrade_write(struct rw_semaphore *sem);
#ifdef __cplusplus
}
#endif

#define init_rwsem(sem) __init_rwsem((sem), #sem, NULL)
/* The subclass is dropped, so nesting on the same semaphore gets no special treatment. */
#define down_read_nested(sem, subclass) down_read(sem)
#define down_write_nested(sem, subclass) down_write(sem)

/* True for readers and writer alike, and only a snapshot: the state may change before the caller
   acts on it. */
static inline int rwsem_is_locked(struct rw_semaphore *sem)
{
	return __atomic_load_n(&sem->count, __ATOMIC_RELAXED) != 0;
}

#pragma once
/* Counting semaphores. down() may sleep; up() may be called from any
 * context and by any thread. */
#include <linux/types.h>
#include <linux/wait.h>

struct semaphore {
	int count;
	wait_queue_head_t wait;
};

#define __SEMAPHORE_INITIALIZER(name, n) { (n), __WAIT_QUEUE_HEAD_INITIALIZER((name).wait) }
#define DEFINE_SEMAPHORE(name) struct semaphore name = __SEMAPHORE_INITIALIZER(name, 1)

#ifdef __cplusplus
extern "C" {
#endif
void sema_init(struct semaphore *sem, int val);
void down(struct semaphore *sem);
int down_interruptible(struct semaphore *sem);
int down_killable(struct semaphore *sem);
/* 0 when taken, 1 when the count was zero */
int down_trylock(struct semaphore *sem);
/* 0 when taken, -ETIME after timeout jiffies */
int down_timeout(struct semaphore *sem, long timeout);
void up(struct semaphore *sem);
#ifdef __cplusplus
}
#endif

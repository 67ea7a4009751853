/*
 * Lets one thread sleep until another reports that an event is done. The struct pairs a counter
 * with a wait queue: complete and complete_all signal, the wait_for_completion family sleeps on
 * the queue, and try_wait_for_completion and completion_done look without sleeping. An object must
 * be initialised, by macro or by init_completion, before either side touches it.
 */
#pragma once
/* Completions: a count of done events with a wait queue. */
#include <linux/wait.h>

struct completion {
	unsigned int done;
	wait_queue_head_t wait;
};

#define COMPLETION_INITIALIZER(work) { 0, __WAIT_QUEUE_HEAD_INITIALIZER((work).wait) }
#define COMPLETION_INITIALIZER_ONSTACK(work) ({ init_completion(&work); work; })
#define DECLARE_COMPLETION(work) struct completion work = COMPLETION_INITIALIZER(work)
#define DECLARE_COMPLETION_ONSTACK(work) DECLARE_COMPLETION(work)

static inline void init_completion(struct completion *x)
{
	x->done = 0;
	init_waitqueue_head(&x->wait);
}

static inline void reinit_completion(struct completion *x)
{
	/* Only the count goes back to zero; the queue is left alone, so the object must already have
	   been initialised once. */
	x->done = 0;
}
#define INIT_COMPLETION(x) ((x).done = 0)

#ifdef __cplusplus
extern "C" {
#endif
void wait_for_completion(struct completion *x);
void wait_for_completion_io(struct completion *x);
int wait_for_completion_interruptible(struct completion *x);
int wait_for_completion_killable(struct completion *x);
/* jiffies left (at least 1) when completed, 0 on timeout */
unsigned long wait_for_completion_timeout(struct completion *x, unsigned long timeout);
unsigned long wait_for_completion_io_timeout(struct completion *x, unsigned long timeout);
/* as above, or -ERESTARTSYS on a signal */
long wait_for_completion_interruptible_timeout(struct completion *x, unsigned long timeout);
long wait_for_completion_killable_timeout(struct completion *x, unsigned long timeout);
bool try_wait_for_completion(struct completion *x);
bool completion_done(struct completion *x);
void complete(struct completion *x);
void complete_all(struct completion *x);
#ifdef __cplusplus
}
#endif

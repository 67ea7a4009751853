#pragma once
/* Kernel threads: each is a host thread playing a task. A new thread waits
 * until it is first woken (kthread_run does that); kthread_stop() asks it
 * to stop, wakes it and waits for its function's result. When the function
 * returns by itself the task is released, as the kernel reaps it: keep a
 * reference (get_task_struct) to stop such a thread later. */
#include <linux/types.h>
#include <linux/err.h>
#include <linux/sched.h>

#ifdef __cplusplus
extern "C" {
#endif
struct task_struct *kthread_create_on_node(int (*threadfn)(void *data), void *data, int node,
					   const char namefmt[], ...)
	__attribute__((format(printf, 4, 5)));
int kthread_stop(struct task_struct *k);
bool kthread_should_stop(void);
void kthread_bind(struct task_struct *k, unsigned int cpu);
void *kthread_data(struct task_struct *k);
#ifdef __cplusplus
}
#endif

#define kthread_create(threadfn, data, namefmt, arg...) \
	kthread_create_on_node(threadfn, data, -1, namefmt, ##arg)

#define kthread_run(threadfn, data, namefmt, ...) \
	({ \
		struct task_struct *__k = kthread_create(threadfn, data, namefmt, ##__VA_ARGS__); \
		if (!IS_ERR(__k)) \
			wake_up_process(__k); \
		__k; \
	})

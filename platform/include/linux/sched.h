#pragma once
/* Tasks. Every simulated process and kernel thread has one; `current` is
 * the task the calling host thread is playing. */
#include <linux/types.h>
#include <linux/kernel.h>

#define TASK_COMM_LEN 16

#define TASK_RUNNING 0
#define TASK_INTERRUPTIBLE 1
#define TASK_UNINTERRUPTIBLE 2
#define __TASK_STOPPED 4
#define __TASK_TRACED 8
#define EXIT_ZOMBIE 16
#define EXIT_DEAD 32
#define TASK_DEAD 64
#define TASK_WAKEKILL 128
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)

#define PF_EXITING 0x00000004
#define PF_KTHREAD 0x00200000

struct cred;
struct mm_struct;
struct files_struct;
struct signal_struct;
struct sim_task;

struct task_struct {
	volatile long state;
	unsigned int flags;
	pid_t pid;
	pid_t tgid;
	char comm[TASK_COMM_LEN];
	const struct cred *cred;
	const struct cred *real_cred;
	struct mm_struct *mm;
	struct files_struct *files;
	struct task_struct *real_parent;
	struct task_struct *parent;
	struct task_struct *group_leader;
	int exit_code;
	int exit_signal;
	int prio;
	int static_prio;
	/* Simulation's own bookkeeping (host thread, signals, wait state). */
	struct sim_task *sim;
};

#ifdef __cplusplus
extern "C" {
#endif
struct task_struct *get_current(void);
#ifdef __cplusplus
}
#endif
#define current get_current()

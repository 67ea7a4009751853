#pragma once
/*
 * Live core dumps: a tracer asks, with the ptrace request PTRACE_LIVEDUMP,
 * for a core dump of a running process. The target's threads clone
 * themselves into a new, stopped thread group bearing the same thread ids
 * and a copy of the target's memory; that group dumps core and dies
 * without a trace while the target runs on.
 */
#include <linux/types.h>
#include <linux/sched.h>
#include <linux/completion.h>
#include <asm/atomic.h>

#define PTRACE_LIVEDUMP		0x4221
/* copy_process flag of the clones; refused from the clone and fork calls */
#define CLONE_LIVEDUMP		0x1000

/* bits of task_struct.livedump_flags */
#define LIVEDUMP_BUSY		0	/* on a leader: its process is being dumped */
#define LIVEDUMP_EXITING	1	/* the thread has begun its exit */

/* The caller's parameter block (user ABI, big-endian words). */
struct livedump_params_user {
	__be32 nice;
	__be32 ioprio_level;
	__be32 oom_adj;
	__be32 core_limit;
};

/* The same values in the CPU's order. */
struct livedump_params {
	s32 nice;		/* -20 to 19; below 0 needs CAP_SYS_NICE */
	u32 ioprio_level;	/* 0 to 7 */
	s32 oom_adj;		/* -17 to 15, stored unscaled */
	u32 core_limit;		/* bytes; 0 keeps the target's; needs CAP_SYS_RESOURCE */
};

#define LIVEDUMP_DEFAULT_NICE		19
#define LIVEDUMP_DEFAULT_IOPRIO		7
#define LIVEDUMP_DEFAULT_OOM_ADJ	15

/* request states */
#define LIVEDUMP_CLONE_LEADER	0
#define LIVEDUMP_CLONE_THREADS	1
#define LIVEDUMP_DUMP		2

struct livedump_request {
	atomic_t refcount;
	struct task_struct *target;	/* the target's thread-group leader */
	struct task_struct *new_leader;	/* the leader clone, when threads follow */
	atomic_t threads_left;
	struct completion clones_done;
	struct completion dump_done;
	struct completion dumper_done;
	struct livedump_params params;
	int state;
	int result;
};

#ifdef __cplusplus
extern "C" {
#endif
long ptrace_livedump(struct task_struct *task, unsigned long data);
int livedump_take(struct livedump_request *req);
int livedump_dumper_thread(void *data);
struct task_struct *livedump_clone(struct livedump_params *params, unsigned long clone_flags);
void livedump_clone_leader(void);
void livedump_clone_thread(void);
void livedump_perform_dump(siginfo_t *info) __attribute__((noreturn));
void livedump_ref_done(struct livedump_request *req);

/* The changes inside the platform's process paths. */
int livedump_get_signal(int signr, siginfo_t *info);
int livedump_send_signal_filter(int sig, struct task_struct *t);
int livedump_complete_signal(int sig, struct task_struct *t);
int livedump_copy_sighand_ok(unsigned long clone_flags);
struct task_struct *livedump_copy_source(unsigned long clone_flags);
void livedump_copy_process_linked(struct task_struct *p, unsigned long clone_flags);
int livedump_fork_flags_check(unsigned long clone_flags);
int livedump_attach_pid_after_owner(struct task_struct *task, struct pid *pid);
void livedump_exit_wait(void);
int livedump_exit_release_at_once(struct task_struct *tsk);
void livedump_exit_after_release(struct task_struct *tsk);
long livedump_ptrace_request(long request, struct task_struct *child, unsigned long addr,
			     unsigned long data, int *handled);
int livedump_ptrace_attach_own(struct task_struct *child);

/* The platform's core-dump writer, changed to return its status. */
int do_coredump(siginfo_t *siginfo);
#ifdef __cplusplus
}
#endif

#pragma once
/* Tasks. Every simulated process and kernel thread has one; `current` is
 * the task the calling host thread is playing. */
#include <linux/types.h>
#include <linux/kernel.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/wait.h>
#include <linux/signal.h>
#include <linux/cred.h>
#include <linux/pid.h>
#include <linux/jiffies.h>
#include <linux/hardirq.h>
#include <asm/atomic.h>
#include <asm/cputime.h>
#include <sched.h> /* struct sched_param, SCHED_FIFO, ... */
#include <sys/resource.h> /* struct rlimit, RLIMIT_CORE, ... */

#ifndef SCHED_NORMAL
#define SCHED_NORMAL 0
#endif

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
#define TASK_WAKING 256
#define TASK_KILLABLE (TASK_WAKEKILL | TASK_UNINTERRUPTIBLE)
#define TASK_STOPPED (TASK_WAKEKILL | __TASK_STOPPED)
#define TASK_TRACED (TASK_WAKEKILL | __TASK_TRACED)
#define TASK_NORMAL (TASK_INTERRUPTIBLE | TASK_UNINTERRUPTIBLE)
#define TASK_ALL (TASK_NORMAL | __TASK_STOPPED | __TASK_TRACED)

#define PF_EXITING 0x00000004
#define PF_EXITPIDONE 0x00000008
#define PF_FORKNOEXEC 0x00000040
#define PF_SUPERPRIV 0x00000100
#define PF_SIGNALED 0x00000400
#define PF_WQ_WORKER 0x00000020
#define PF_NOFREEZE 0x00008000
#define PF_KTHREAD 0x00200000

#define MAX_USER_RT_PRIO 100
#define MAX_RT_PRIO MAX_USER_RT_PRIO
#define MAX_PRIO (MAX_RT_PRIO + 40)
#define DEFAULT_PRIO (MAX_RT_PRIO + 20)
#define NICE_TO_PRIO(nice) (MAX_RT_PRIO + (nice) + 20)
#define PRIO_TO_NICE(prio) ((prio) - MAX_RT_PRIO - 20)

struct mm_struct;
struct files_struct;
struct sim_task;

/* The thread group's shared record; utime/stime hold the times of its
 * threads that have exited. */
struct signal_struct {
	atomic_t count;
	cputime_t utime, stime;
	int group_exit_code;
	/* group exit and core dump */
	unsigned int flags;              /* SIGNAL_GROUP_EXIT */
	struct task_struct *group_exit_task;
	int oom_score_adj;
	struct rlimit rlim[RLIM_NLIMITS];
};

#define SIGNAL_GROUP_EXIT 0x00000004

/* Signal dispositions, shared by CLONE_SIGHAND. action[sig - 1]: the
 * handler word SIG_DFL, SIG_IGN or a user address. */
struct sighand_struct {
	atomic_t count;
	spinlock_t siglock;
	unsigned long action[64];
};

struct pt_regs;
struct livedump_request;

struct task_struct {
	volatile long state;
	unsigned int flags;
	atomic_t usage;
	pid_t pid;
	pid_t tgid;
	char comm[TASK_COMM_LEN];
	const struct cred *cred;
	const struct cred *real_cred;
	struct mm_struct *mm;
	struct mm_struct *active_mm;
	struct files_struct *files;
	struct task_struct *real_parent;
	struct task_struct *parent;
	struct task_struct *group_leader;
	struct list_head tasks;          /* every task, from init_task */
	struct signal_struct *signal;
	sigset_t blocked;
	int exit_code;
	int exit_signal;
	int exit_state;
	int prio;
	int static_prio;
	int normal_prio;
	unsigned int policy;
	unsigned int rt_priority;
	cputime_t utime, stime;          /* ticks spent in user and kernel mode */
	unsigned long nvcsw, nivcsw;
	u64 start_time;                  /* simulated ns since boot */
	spinlock_t alloc_lock;           /* task_lock() */
	/* ---- system page: the task slot the thread holds (1 to 299), 0
	 * for none; cleared in every new task ---- */
	s16 ustime_index;
	/* ---- signal handlers, thread group, tracing, I/O priority ---- */
	struct sighand_struct *sighand;
	struct list_head thread_group;   /* the other threads of the group */
	unsigned int ptrace;             /* PT_PTRACED ...; parent is the tracer */
	int ioprio;
	/* ---- live core dump: the request the task takes part in, and the
	 * busy mark (bit 0) of a leader whose process is being dumped ---- */
	struct livedump_request *livedump_req;
	unsigned long livedump_flags;
	/* ---- fault notification of a parent ---- */
	u8 fault_notify;
	/* Simulation's own bookkeeping (host thread, signals, wait state). */
	struct sim_task *sim;
};

#ifdef __cplusplus
extern "C" {
#endif
extern struct task_struct init_task;
extern rwlock_t tasklist_lock;
#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
extern "C" {
#endif
struct task_struct *get_current(void);
void __put_task_struct(struct task_struct *t);

/* scheduling */
void schedule(void);
long schedule_timeout(long timeout);
long schedule_timeout_interruptible(long timeout);
long schedule_timeout_killable(long timeout);
long schedule_timeout_uninterruptible(long timeout);
void io_schedule(void);
long io_schedule_timeout(long timeout);
void yield(void);
int _cond_resched(void);
int wake_up_process(struct task_struct *p);
int wake_up_state(struct task_struct *p, unsigned int state);
void set_user_nice(struct task_struct *p, long nice);
int task_nice(const struct task_struct *p);
/* A kernel thread named after the caller that runs fn(arg) and ends when
 * it returns; its pid, or a negative errno. The clone flags are not used. */
pid_t kernel_thread(int (*fn)(void *), void *arg, unsigned long flags);
int sim_sched_setscheduler(struct task_struct *p, int policy, const struct sched_param *param);
unsigned long long sched_clock(void);
unsigned long long local_clock(void);
/* the task's pid record, without taking a reference */
struct pid *task_pid(struct task_struct *task);
#ifdef __cplusplus
}
#endif

#define current get_current()

#define __set_current_state(state_value) \
	do { __atomic_store_n(&current->state, (long)(state_value), __ATOMIC_RELAXED); } while (0)
#define set_current_state(state_value) \
	do { __atomic_store_n(&current->state, (long)(state_value), __ATOMIC_SEQ_CST); } while (0)
#define set_task_state(tsk, state_value) \
	do { __atomic_store_n(&(tsk)->state, (long)(state_value), __ATOMIC_SEQ_CST); } while (0)
#define __set_task_state(tsk, state_value) \
	do { __atomic_store_n(&(tsk)->state, (long)(state_value), __ATOMIC_RELAXED); } while (0)

/* The kernel's form, beside the C library's of the same name. */
#define sched_setscheduler(p, policy, param) sim_sched_setscheduler(p, policy, param)
#define sched_setscheduler_nocheck(p, policy, param) sim_sched_setscheduler(p, policy, param)

#define cond_resched() ({ might_sleep(); _cond_resched(); })

static inline void get_task_struct(struct task_struct *t)
{
	atomic_inc(&t->usage);
}

static inline void put_task_struct(struct task_struct *t)
{
	if (atomic_dec_and_test(&t->usage))
		__put_task_struct(t);
}

static inline void task_lock(struct task_struct *p) { spin_lock(&p->alloc_lock); }
static inline void task_unlock(struct task_struct *p) { spin_unlock(&p->alloc_lock); }

static inline pid_t task_pid_nr(struct task_struct *tsk) { return tsk->pid; }
static inline pid_t task_pid_vnr(struct task_struct *tsk) { return tsk->pid; }
static inline pid_t task_tgid_nr(struct task_struct *tsk) { return tsk->tgid; }
static inline pid_t task_tgid_vnr(struct task_struct *tsk) { return tsk->tgid; }
/* the task has not been reaped yet */
static inline int pid_alive(const struct task_struct *p) { return p->exit_state != EXIT_DEAD; }
static inline int thread_group_leader(struct task_struct *p) { return p->pid == p->tgid; }
static inline int is_global_init(struct task_struct *tsk) { return tsk->pid == 1; }
static inline char *get_task_comm(char *buf, struct task_struct *tsk)
{
	task_lock(tsk);
	strncpy(buf, tsk->comm, TASK_COMM_LEN);
	buf[TASK_COMM_LEN - 1] = 0;
	task_unlock(tsk);
	return buf;
}
static inline void set_task_comm(struct task_struct *tsk, const char *buf)
{
	task_lock(tsk);
	strlcpy(tsk->comm, buf, sizeof(tsk->comm));
	task_unlock(tsk);
}

#define PT_PTRACED 0x00000001
#define PT_SEIZED 0x00010000

static inline struct task_struct *next_thread(const struct task_struct *p)
{
	return list_entry(p->thread_group.next, struct task_struct, thread_group);
}
static inline int thread_group_empty(struct task_struct *p) { return list_empty(&p->thread_group); }
#define while_each_thread(g, t) while ((t = next_thread(t)) != g)
static inline int task_is_traced(const struct task_struct *p) { return (p->state & __TASK_TRACED) != 0; }
static inline int signal_group_exit(const struct signal_struct *sig)
{
	return (READ_ONCE(sig->flags) & SIGNAL_GROUP_EXIT) || READ_ONCE(sig->group_exit_task);
}
static inline unsigned long task_rlimit(const struct task_struct *t, unsigned int limit)
{
	return (unsigned long)t->signal->rlim[limit].rlim_cur;
}

#define next_task(p) list_entry((p)->tasks.next, struct task_struct, tasks)
#define for_each_process(p) for (p = &init_task; (p = next_task(p)) != &init_task; )

static inline unsigned long rlimit(unsigned int limit) { return task_rlimit(current, limit); }

#ifdef __cplusplus
extern "C" {
#endif
/* ---- process paths (kernel/exit.cpp, kernel/fork.cpp of the stand-in) ---- */
__attribute__((noreturn)) void do_exit(long code);
__attribute__((noreturn)) void do_group_exit(int exit_code);
/* copy_process: clone_flags CLONE_*, the new task's user stack pointer,
 * stack size, child tid address, the pid record to take (NULL: a new
 * one) and the trace flag; the new task or an ERR_PTR. It is not started
 * (wake_up_new_task starts it). */
struct task_struct *copy_process(unsigned long clone_flags, unsigned long stack_start,
				 unsigned long stack_size, int __user *child_tidptr,
				 struct pid *pid, int trace);
void wake_up_new_task(struct task_struct *p);
/* the user register frame of a task (NULL for a kernel thread) */
struct pt_regs *task_pt_regs(struct task_struct *t);
/* the platform's signal delivery at a return to user space: the signal to
 * handle (its information in info) or 0 */
int get_signal_to_deliver(siginfo_t *info, void *return_ka, struct pt_regs *regs, void *cookie);
int kernel_sigprocmask(int how, sigset_t *set, sigset_t *oldset);
void set_current_blocked(sigset_t *newset);
void flush_signals(struct task_struct *t);
int sig_fatal_default(int sig);
/* ptrace access check (PTRACE_MODE_ATTACH: same ids or CAP_SYS_PTRACE, a
 * dumpable map) */
bool ptrace_may_access(struct task_struct *task, unsigned int mode);
int set_task_ioprio(struct task_struct *task, int ioprio);
int get_task_ioprio(struct task_struct *task);
/* queues SIGKILL on t again, outside the sending path */
void sim_requeue_sigkill(struct task_struct *t);
long SyS_ptrace(long request, long pid, unsigned long addr, unsigned long data);
long SyS_exit(long status);
long sys_exit_group(int status);
#ifdef __cplusplus
}
#endif
/* the kernel's sigprocmask, beside the C library's */
#define sigprocmask(how, set, oldset) kernel_sigprocmask(how, set, oldset)
#define PTRACE_MODE_READ 0x01
#define PTRACE_MODE_ATTACH 0x02

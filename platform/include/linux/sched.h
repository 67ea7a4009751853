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
};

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

#define next_task(p) list_entry((p)->tasks.next, struct task_struct, tasks)
#define for_each_process(p) for (p = &init_task; (p = next_task(p)) != &init_task; )

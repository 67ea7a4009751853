#pragma once
/* Signals. The numbers, sigset_t, siginfo_t and the sigset helpers
 * (sigaddset, sigismember, ...) are the C library's, which match the
 * kernel's for the target; struct siginfo is the kernel's name for the
 * same record. Every signal sent to a task is recorded, so a test can ask
 * which signals a process got (<sim/process.h>). */
#include <linux/types.h>
#include <signal.h>

#ifdef __cplusplus
struct siginfo : siginfo_t {};
#endif

struct task_struct;
struct pid;

/* The kernel's real-time range starts at 32 (the C library reserves two). */
#undef SIGRTMIN
#define SIGRTMIN 32
#ifndef SIGRTMAX
#define SIGRTMAX 64
#endif

#define SEND_SIG_NOINFO ((struct siginfo *)0)
#define SEND_SIG_PRIV ((struct siginfo *)1)
#define SEND_SIG_FORCED ((struct siginfo *)2)

#define sig_kernel_only(sig) ((sig) == SIGKILL || (sig) == SIGSTOP)

#ifdef __cplusplus
extern "C" {
#endif
int send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int send_sig(int sig, struct task_struct *p, int priv);
int force_sig_info(int sig, struct siginfo *info, struct task_struct *p);
void force_sig(int sig, struct task_struct *p);
int kill_pid(struct pid *pid, int sig, int priv);
int kill_pid_info(int sig, struct siginfo *info, struct pid *pid);
int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p);
int signal_pending(struct task_struct *p);
int fatal_signal_pending(struct task_struct *p);
int signal_pending_state(long state, struct task_struct *p);
/* Kernel threads ignore signals unless they allow them. */
void allow_signal(int sig);
void disallow_signal(int sig);
void flush_signals(struct task_struct *t);
/* Takes the lowest pending signal of mask off the task; 0 when none. */
int dequeue_signal(struct task_struct *tsk, sigset_t *mask, siginfo_t *info);
/* For the system-call layer's return to user space: the task's pending
 * signals are taken (the record of received signals stays). */
void sim_deliver_signals(struct task_struct *t);
#ifdef __cplusplus
}
#endif

#define dequeue_signal_lock(tsk, mask, info) dequeue_signal(tsk, mask, info)

#pragma once
/* User threads: a simulated process's threads as host threads, each
 * running a program of steps written by the test. A step is a system call
 * (sleeping on simulated time interruptibly, killably or plainly; a
 * sleep interrupted by a signal returns to user space, where the signals
 * are taken, and is restarted for the time left), a store to memory, a
 * clone, an exit. After every step the thread returns to user space: its
 * register frame is complete again and the platform's signal delivery
 * (get_signal_to_deliver) runs; a fatal signal ends the thread there. A
 * thread whose task exits (do_exit) ends its host thread. settle() waits
 * for user threads as for kernel threads. C++. */
#include <linux/types.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

struct task_struct;

namespace sim {

using UserProgram = std::function<void()>;

/* Starts the program in p (a process from process_create, made the main
 * thread of a user process: handlers, thread group, register frame). */
void uthread_start(struct task_struct *p, UserProgram prog);

/* ---- steps, inside a program (current is the thread) ---- */
/* nanosleep for ticks jiffies; state TASK_INTERRUPTIBLE, TASK_KILLABLE or
 * TASK_UNINTERRUPTIBLE */
void u_sleep(unsigned long ticks, long state = 1);
/* clone(2) with flags (CLONE_*; 0 forks): the child runs prog. The child
 * task or nullptr, *err the errno when it failed. */
struct task_struct *u_clone(unsigned long flags, UserProgram prog, int *err = nullptr);
/* the same clone held up in the kernel (an uninterruptible wait of
 * ticks) before it copies the process */
struct task_struct *u_clone_slow(unsigned long flags, UserProgram prog, unsigned long ticks,
				 int *err = nullptr);
/* execve: the other threads are killed first (<sim/exec.h>) */
struct ExecDesc;
int u_exec(const ExecDesc &desc);
/* a store of value to addr of the process's memory */
bool u_store(uint32_t addr, uint32_t value);
/* system call nr through the board's table (with its entry kind), then
 * the return to user space */
long u_syscall(int nr, unsigned long a1 = 0, unsigned long a2 = 0, unsigned long a3 = 0,
	       unsigned long a4 = 0, unsigned long a5 = 0, unsigned long a6 = 0);
[[noreturn]] void u_exit(int status);
[[noreturn]] void u_exit_group(int status);
/* the return to user space alone */
void u_return();
/* sigaction of the process: SIG_DFL (0), SIG_IGN (1) or a handler */
void u_sigaction(int sig, unsigned long handler);

/* ---- test side ---- */
/* SIGKILL to every user thread, time passing until all have ended (what
 * the end of a test does) */
void uthreads_end_all();
/* true once p's host thread (if it ever had one) has ended */
bool uthread_done(struct task_struct *p);
/* settles, letting simulated time pass (up to max_ticks) until done() */
bool run_until(const std::function<bool()> &done, unsigned long max_ticks = 2000);
/* signals the thread took by a handler, in order */
std::vector<int> handled_signals(struct task_struct *p);
/* restarted system calls of the thread */
int syscall_restarts(struct task_struct *p);
/* the values a thread's registers hold in user space: gpr[i] is
 * (tid << 8) | i, r1 the stack pointer 0xBF000000 - (tid << 12) */
uint32_t user_reg_value(struct task_struct *p, int i);
/* threads of p's group, leader first */
std::vector<struct task_struct *> thread_group(struct task_struct *p);
/* the process's arguments (NUL-separated in its memory, as exec leaves
 * them) */
void set_cmdline(struct task_struct *p, const std::vector<std::string> &args);
/* a traced task stopped (after its tracer's attach) */
void ptrace_stop(struct task_struct *task);
/* working directory for relative core names */
void set_cwd(struct task_struct *p, const std::string &dir);
/* single capabilities of a task's credentials */
void set_capability(struct task_struct *p, int cap, bool on);

} // namespace sim

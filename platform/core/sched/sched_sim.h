// Internal to the time, context, lock and task rooms of the stand-in: the
// per-thread record, the scheduler lock and the hooks between the files.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <linux/sched.h>
#include <linux/wait.h>

namespace simk {

/* Guards the locks other threads released for a thread (below): a flag
 * that yields while taken, as it is almost never contended. */
struct HeldLock {
	std::atomic_flag taken = ATOMIC_FLAG_INIT;
	void lock()
	{
		while (taken.test_and_set(std::memory_order_acquire))
			std::this_thread::yield();
	}
	void unlock() { taken.clear(std::memory_order_release); }
};

/* One per host thread that touches the simulated kernel. */
struct Thread {
	uint64_t id = 0;
	std::condition_variable cv;          /* sleeps on the scheduler lock */
	struct task_struct *task = nullptr;  /* the task it acts as */
	struct task_struct *own = nullptr;   /* made for an unbound thread */
	int act_depth = 0;                   /* nested ActAs */
	bool counted = false;                /* settle() waits for it */
	/* asleep in schedule(); written under the scheduler lock (through
	 * set_blocked_locked), read by the sleeper's spin without it */
	std::atomic<bool> blocked{false};
	bool kthread = false;
	bool main = false;                   /* the process's main thread */
	/* context record: written on every lock and interrupt switch by the
	 * thread itself, so on cache lines of its own, apart from what other
	 * threads read (blocked above, the RCU counts below) */
	alignas(64) int hardirq = 0;
	int softirq = 0;                     /* serving softirqs */
	int bh_off = 0;                      /* local_bh_disable nesting */
	int preempt = 0;                     /* preempt_disable + spinlocks */
	bool irqs_off = false;
	int cpu_depth = 0;                   /* hold count of the CPU lock */
	alignas(64) std::atomic<int> rcu{0}; /* rcu_read_lock nesting */
	std::atomic<unsigned long> rcu_gen{0}; /* outermost sections entered */
	/* the locks held, touched only by the thread itself (locks.cpp) */
	std::vector<void *> spinlocks;       /* raw spinlocks and rwlocks held */
	std::vector<void *> sleeplocks;      /* mutexes and rt_mutexes held */
	/* Locks of this thread that another one released (which is reported):
	 * the thread takes them off its lists at its next lock operation. */
	std::atomic<bool> foreign_pending{false};
	alignas(64) HeldLock foreign_mu;     /* guards foreign */
	std::vector<std::pair<bool, void *>> foreign; /* (a sleeping lock?, lock) */
};

/* The platform library is linked into every program, never opened at run
 * time, so its thread variables can use the initial-exec model: a plain
 * offset from the thread pointer instead of a call per lookup. */
#define SIM_TLS_IE __attribute__((tls_model("initial-exec")))
extern constinit thread_local Thread *tls_self SIM_TLS_IE;
/* The calling thread's record, made on its first use. */
Thread &self_first();
inline Thread &self() { return tls_self ? *tls_self : self_first(); }
inline Thread *self_if_any() { return tls_self; }
bool is_main(const Thread &t);

/* The scheduler lock: task states, blocked flags, thread registry. */
std::mutex &mu();
extern std::atomic<unsigned long> activity;   /* bumped whenever anything moves */

/* ---- the simulated CPU (context.cpp) ---- */
void cpu_acquire(Thread &t);
void cpu_release(Thread &t);
int cpu_release_all(Thread &t);
void cpu_reacquire(Thread &t, int depth);
/* may this thread take an interrupt / run softirqs now? */
bool can_take_irq(const Thread &t);
bool can_run_softirq(const Thread &t);
bool atomic_ctx(const Thread &t, const char **why);
void enter_hardirq(Thread &t, bool &saved_irqs_off);
void exit_hardirq(Thread &t, bool saved_irqs_off);
void enter_softirq(Thread &t);
void exit_softirq(Thread &t);
void might_sleep_at(const char *what);
/* a sleeping call already reported this sleep; schedule() need not */
void might_sleep_note(bool noted);
/* a thread's record back to process context, nothing held */
void reset_context(Thread &t);
void report_context_leaks(Thread &t, const char *where);

/* ---- held locks (locks.cpp), of the calling thread t ---- */
bool holds_any_spinlock(Thread &t);
bool holds_any_sleeplock(Thread &t);
/* empties t's lists into spins and sleeps */
void take_held_locks(Thread &t, std::vector<void *> &spins, std::vector<void *> &sleeps);

/* ---- interrupts (softirq.cpp) ---- */
void deliver_pending_irqs();
bool any_irq_pending();
bool run_softirqs_here();
size_t tasklets_scheduled();

/* ---- timers (timers.cpp) ---- */
void timers_tick();                     /* raises the timer softirq when due */
void run_due_timers();                  /* the timer softirq */
bool next_timer_jiffies(uint64_t &j64);
void run_due_hrtimers();
bool next_hrtimer_ns(uint64_t &ns);

/* ---- clock (clock.cpp) ---- */
uint64_t mono_ns();
uint64_t jiffies64();
/* moves the clock to target; events: also hrtimers, softirqs and the pump
 * after each tick */
void advance_clock_to(uint64_t target_ns, bool events);
bool next_hw_event_ns(uint64_t &ns);
/* one step to the next tick or event, with the pump; false if none is due */
bool idle_advance_step();

/* ---- threads (kthread.cpp) ---- */
void sleep_current();                   /* the body of schedule() */
int wake_task(struct task_struct *p, unsigned int state_mask);
void register_thread(Thread &t);
void unregister_thread(Thread &t);
/* t.blocked changes only here, scheduler lock held */
void set_blocked_locked(Thread &t, bool blocked);
void settle_others();
bool pump_once();
extern std::condition_variable settle_cv;

/* ---- workqueues (workqueue.cpp) ---- */
bool release_all_work();

/* ---- rcu (rcu.cpp) ---- */
bool rcu_run_callbacks();

/* ---- tasks (task.cpp, signal.cpp) ---- */
struct task_struct *new_task(const char *comm, bool kernel, pid_t want_pid);
void release_task_pid(struct task_struct *t);
struct task_struct *tick_task(bool *user);
void tick_task_gone(struct task_struct *t);
bool task_allows_signal(struct task_struct *t, int sig);
void for_each_task(const std::function<void(struct task_struct *)> &fn);
struct task_struct *kthreadd_task();
void release_own_task(Thread &t);
/* another thread of leader's process (same mm, files, credentials) */
struct task_struct *new_thread_task(struct task_struct *leader);
void release_thread_task(struct task_struct *t);
void rebind_after_panic(Thread &t);
void timers_panic_cleanup(Thread &t);
void softirq_panic_cleanup();
int cpu_waiters_now();
void forget_module_tasklets(const char *file);

/* module unload: forget (and warn about) what still points into it */
void forget_module_timers(const char *file);
void forget_module_irqs(const char *file);
void forget_module_works(const char *file);
void forget_module_threads(const char *file);
bool addr_in_file(const void *addr, const char *file);

} // namespace simk

/* Host-side record of a task. */
struct sim_task {
	struct task_struct *task = nullptr;
	simk::Thread *thread = nullptr;      /* the host thread acting as it */
	bool process = false;
	bool kthread = false;
	bool ended = false;
	unsigned long generation = 0;        /* test during which it was made */
	struct pid *pid = nullptr;
	/* signals */
	sigset_t pending;
	bool sigpending = false;
	sigset_t allowed;                    /* kernel threads: not ignored */
	std::vector<siginfo_t> pending_info;
	struct sim_sig_rec {
		int sig, code, err;
		pid_t sender;
		void *addr;
	};
	std::vector<sim_sig_rec> log;
	/* threads of a process: the leader lists them, each names its leader */
	struct task_struct *leader = nullptr;
	/* a thread made by fork_process holds its group leader until it is
	 * freed itself, so group_leader never names a freed task */
	struct task_struct *leader_hold = nullptr;
	std::vector<struct task_struct *> group;
	/* kernel threads */
	int (*threadfn)(void *) = nullptr;
	void *data = nullptr;
	bool should_stop = false;
	bool exited = false;
	int result = 0;
	wait_queue_head_t exit_wq;
	/* user threads (uthread.cpp): a host thread runs the task's program */
	bool uthread = false;
	bool unstarted = false;              /* made, never started */
	bool started = false;
	std::function<void()> program;
	struct pt_regs *regs = nullptr;      /* the user register frame */
	sigset_t shared;                     /* leader: process-directed pending */
	std::vector<siginfo_t> shared_info;
	std::vector<int> handled;            /* signals taken by a handler */
	std::atomic<int> restarts{0};        /* system calls restarted (read by tests) */
	bool zombie_delayed = false;         /* leader dead, threads live on */
	bool exiting = false;                /* in do_exit (scheduler lock) */
	bool traced_stop = false;
	std::string cwd = "/";
};

namespace simk {
/* user threads */
void uthread_start_locked(struct task_struct *p);  /* scheduler lock held */
void uthreads_end_all();                            /* test end */
bool deliver_fatal_group_kill_locked(struct task_struct *p, int sig);
struct task_struct *new_task_pid(const char *comm, struct pid *pid);
void register_thread_locked(Thread &t);
}

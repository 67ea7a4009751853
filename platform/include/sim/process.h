#pragma once
/* Test-side control of simulated processes. Each test starts as the
 * privileged process "test" (pid and fresh address space of its own);
 * processes created during a test are ended and released after it. */
#include <signal.h>
#include <sys/types.h>
#include <functional>
#include <string>
#include <thread>
#include <vector>

struct task_struct;

namespace sim {

struct ProcessDesc {
	std::string comm = "proc";
	bool sys_admin = true;       /* CAP_SYS_ADMIN */
	bool net_admin = true;       /* CAP_NET_ADMIN */
	pid_t pid = 0;               /* 0: the next free one */
	struct task_struct *parent = nullptr; /* nullptr: init */
	uid_t uid = (uid_t)-1;       /* -1: 0 when privileged, else 1000 */
	std::vector<int> caps;       /* single capabilities raised ... */
	std::vector<int> no_caps;    /* ... and lowered after the above */
};

/* A new process with an address space of its own (sim_mm_create()).
 * privileged: both capabilities on, else both off. nullptr when the asked
 * pid is in use. */
struct task_struct *process_create(const ProcessDesc &desc);
struct task_struct *process_create(const std::string &comm, bool privileged = true, pid_t pid = 0,
				   struct task_struct *parent = nullptr);
/* The exit path: exit hooks, the address space and descriptors go, the
 * parent gets its exit signal (SIGCHLD) and the children go to init; the
 * task stays as a zombie (still found by pid) until released. exit_code
 * as the kernel keeps it: status << 8, or the signal that killed it. */
void process_end(struct task_struct *p, int exit_code = 0);
/* Ends the process as killed by sig. */
void process_kill(struct task_struct *p, int sig);
/* Reaps an ended process: its pid goes and the task is freed. */
void process_release(struct task_struct *p);
struct task_struct *test_process();
struct task_struct *init_process();

/* Makes the calling host thread act as p (current == p) for its scope. A
 * thread other than the main one counts for settle() while it acts. */
class ActAs {
public:
	explicit ActAs(struct task_struct *p);
	~ActAs();
	ActAs(const ActAs &) = delete;
	ActAs &operator=(const ActAs &) = delete;
private:
	struct task_struct *prev_;
	bool counted_;
};

/* A host thread acting as p that runs fn; join() waits for it. */
class ProcessThread {
public:
	ProcessThread(struct task_struct *p, std::function<void()> fn);
	~ProcessThread();
	void join();
private:
	std::thread t_;
};

/* ---- signals ---- */
struct SignalRecord {
	int sig;
	int code;            /* si_code */
	int err;             /* si_errno */
	pid_t sender;        /* pid of the sending task, 0 from the kernel */
	void *addr;          /* si_addr for faults */
};
/* Every signal the task got, in order (ignored ones are not recorded). */
std::vector<SignalRecord> signal_records(struct task_struct *p);
std::vector<int> signals_of(struct task_struct *p);
bool got_signal(struct task_struct *p, int sig);
void signals_clear(struct task_struct *p);
/* What a return to user space does: the pending signals are taken
 * (signal_pending() is false again); returns them. */
std::vector<int> deliver_signals(struct task_struct *p);

/* ---- CPU time ---- */
/* The task each tick is charged to (in user or kernel mode); nullptr: the
 * CPU idles. */
void set_tick_task(struct task_struct *p, bool user_mode = true);

} // namespace sim

// Sending and taking signals, with a record of every signal each task got.
#include <mutex>

#include "sched_sim.h"
#include <linux/kernel.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <sim/process.h>

using namespace simk;

/* Bit access to sigset_t for every signal 1-64 (the C library's helpers
 * refuse the two it keeps for itself). */
namespace {
constexpr int SS_BITS = 8 * sizeof(unsigned long);
inline unsigned long *ss_words(sigset_t *s) { return reinterpret_cast<unsigned long *>(s); }
inline const unsigned long *ss_words(const sigset_t *s) { return reinterpret_cast<const unsigned long *>(s); }
// Signals count from 1 and bits from 0, so SIGKILL (9) is bit 8 of word 0. With 64-bit words
// signal 64 is bit 63 of the same word; with 32-bit words signal 33 starts word 1. A sig of 0
// would give a negative shift, so callers must keep to 1-64.
inline void ss_add(sigset_t *s, int sig) { ss_words(s)[(sig - 1) / SS_BITS] |= 1UL << ((sig - 1) % SS_BITS); }
inline void ss_del(sigset_t *s, int sig) { ss_words(s)[(sig - 1) / SS_BITS] &= ~(1UL << ((sig - 1) % SS_BITS)); }
inline bool ss_has(const sigset_t *s, int sig) { return (ss_words(s)[(sig - 1) / SS_BITS] >> ((sig - 1) % SS_BITS)) & 1; }
inline bool ss_empty(const sigset_t *s)
{
	for (int sig = 1; sig <= 64; sig++)
		if (ss_has(s, sig))
			return false;
	return true;
}
inline void ss_clear(sigset_t *s) { memset(s, 0, sizeof(*s)); }
} // namespace

void wake_for_signal_locked(struct task_struct *p, bool fatal);

/* The kernel image's changes to __send_signal (live core dumps): the
 * filter at its start (non-zero: drop, report delivered) and the wake-up
 * in place of the completion step (non-zero: done). */
extern "C" int livedump_send_signal_filter(int sig, struct task_struct *t) __attribute__((weak));
extern "C" int livedump_complete_signal(int sig, struct task_struct *t) __attribute__((weak));

namespace simk {

/* A thread of a process also sees the signals sent to its process. */
static bool pending_in(struct sim_task *st, const sigset_t *blocked)
{
	if (!st->sigpending)
		return false;
	for (int sig = 1; sig <= 64; sig++)
		if (ss_has(&st->pending, sig) && (sig == SIGKILL || sig == SIGSTOP || !ss_has(blocked, sig)))
			return true;
	return false;
}

// The process-wide set lives in the group leader's record; a task without a usable leader falls
// back to its own. There is no sigpending shortcut here, because that flag is computed from the
// private set alone.
static bool shared_in(struct task_struct *p, const sigset_t *blocked)
{
	struct sim_task *l = p->group_leader && p->group_leader->sim ? p->group_leader->sim : p->sim;
	for (int sig = 1; sig <= 64; sig++)
		if (ss_has(&l->shared, sig) && (sig == SIGKILL || sig == SIGSTOP || !ss_has(blocked, sig)))
			return true;
	return false;
}

// The scheduler lock must be held. User threads add the leader's shared set, while other tasks
// with a leader look at the leader's private set, which is where send_locked puts a signal sent to
// that leader. In both cases p's own blocked mask decides.
bool sig_pending_locked(struct task_struct *p)
{
	if (pending_in(p->sim, &p->blocked))
		return true;
	if (p->sim->uthread)
		return shared_in(p, &p->blocked);
	return p->sim->leader && pending_in(p->sim->leader->sim, &p->blocked);
}

bool sigkill_pending_locked(struct task_struct *p)
{
	if (p->sim->sigpending && ss_has(&p->sim->pending, SIGKILL))
		return true;
	if (p->sim->uthread) {
		sigset_t none;
		ss_clear(&none);
		struct sim_task *l = p->group_leader && p->group_leader->sim ? p->group_leader->sim : p->sim;
		return ss_has(&l->shared, SIGKILL);
	}
	struct task_struct *l = p->sim->leader;
	return l && l->sim->sigpending && ss_has(&l->sim->pending, SIGKILL);
}

/* Takes the lowest deliverable signal of p's own or its process's
 * pending set; 0 when none. */
int dequeue_user_signal_locked(struct task_struct *p, siginfo_t *info)
{
	// The private set is emptied of deliverable signals before the shared one is looked at, so the
	// order is lowest number within a set, not across both: with 10 private and 2 shared, 10 comes
	// out first. Without a leader both entries are p's own record.
	struct sim_task *sets[2] = { p->sim, p->group_leader && p->group_leader->sim ? p->group_leader->sim : p->sim };
	for (int k = 0; k < 2; k++) {
		struct sim_task *st = sets[k];
		sigset_t *set = k == 0 ? &st->pending : &st->shared;
		std::vector<siginfo_t> &infos = k == 0 ? st->pending_info : st->shared_info;
		for (int sig = 1; sig <= 64; sig++) {
			if (!ss_has(set, sig) || (sig != SIGKILL && sig != SIGSTOP && ss_has(&p->blocked, sig)))
				continue;
			bool found = false, more = false;
			for (auto it = infos.begin(); it != infos.end(); ++it) {
				if (it->si_signo != sig)
					continue;
				if (!found) {
					if (info)
						*info = *it;
					infos.erase(it);
					found = true;
					break;
				}
			}
			// A pending bit can exist without a queued siginfo: deliver_fatal_group_kill_locked
			// sets SIGKILL that way. The caller then gets a record made up here, with SI_KERNEL as
			// its code.
			if (!found && info) {
				memset(info, 0, sizeof(*info));
				info->si_signo = sig;
				info->si_code = SI_KERNEL;
			}
			for (auto &si : infos)
				if (si.si_signo == sig)
					more = true;
			// Real-time signals can be queued several times. If signal 40 was sent twice, the
			// first call removes one siginfo and leaves the bit set, and the second call clears
			// it.
			if (!more)
				ss_del(set, sig);
			st->sigpending = !ss_empty(&st->pending);
			return sig;
		}
	}
	return 0;
}

// Empties the private set only; signals in the leader's shared set stay pending. The caller holds
// the scheduler lock.
void flush_user_signals_locked(struct task_struct *p)
{
	ss_clear(&p->sim->pending);
	p->sim->pending_info.clear();
	p->sim->sigpending = false;
}

/* Default action of a signal: 0 ignore, 1 terminate, 2 terminate with a
 * core dump, 3 stop. */
int sig_default_action(int sig)
{
	switch (sig) {
	case SIGCHLD: case SIGURG: case SIGWINCH: case SIGCONT:
		return 0;
	case SIGQUIT: case SIGILL: case SIGTRAP: case SIGABRT: case SIGFPE: case SIGSEGV:
	case SIGBUS: case SIGSYS: case SIGXCPU: case SIGXFSZ:
		return 2;
	case SIGSTOP: case SIGTSTP: case SIGTTIN: case SIGTTOU:
		return 3;
	default:
		return 1;
	}
}

// A result of 0 stands for the default action, also when the task has no sighand. The table starts
// at signal 1, hence the index sig - 1.
static unsigned long handler_of(struct task_struct *p, int sig)
{
	return p->sighand ? p->sighand->action[sig - 1] : 0;
}

/* complete_signal of a user process: a fatal signal that nobody handles
 * kills the whole group at once. */
bool deliver_fatal_group_kill_locked(struct task_struct *p, int sig)
{
	// SIGKILL skips these tests. Another signal goes on only if it has no handler, is not blocked
	// and terminates by default, so SIGTERM can kill the group here while SIGCHLD or SIGTSTP
	// cannot.
	if (sig != SIGKILL && (handler_of(p, sig) != 0 || sig_default_action(sig) == 0 ||
			       sig_default_action(sig) == 3 || ss_has(&p->blocked, sig)))
		return false;
	if (sig != SIGKILL && sig_default_action(sig) == 2)
		return false; /* the core dump runs in the thread that takes it */
	struct signal_struct *ss = p->signal;
	// The group is already dying, so the first exit code is kept. Returning false sends the caller
	// on to its ordinary wake-up.
	if (ss->flags & SIGNAL_GROUP_EXIT)
		return false;
	WRITE_ONCE(ss->flags, SIGNAL_GROUP_EXIT);
	WRITE_ONCE(ss->group_exit_code, sig);
	struct task_struct *l = p->group_leader;
	// The group list does not hold the leader itself, so it is put in front.
	std::vector<struct task_struct *> all{l};
	for (struct task_struct *t : l->sim->group)
		all.push_back(t);
	for (struct task_struct *t : all) {
		if (t->exit_state || t->sim->ended)
			continue;
		// Whatever signal started this, the threads get SIGKILL, which no mask can hold back; the
		// original number survives in group_exit_code. Threads that have already exited are passed
		// over.
		ss_add(&t->sim->pending, SIGKILL);
		t->sim->sigpending = true;
		wake_for_signal_locked(t, true);
	}
	return true;
}

bool task_allows_signal(struct task_struct *t, int sig)
{
	return !t->sim->kthread || ss_has(&t->sim->allowed, sig);
}

} // namespace simk

namespace {

void recompute_locked(struct sim_task *st)
{
	st->sigpending = !ss_empty(&st->pending);
}

/* A user process's signal: its disposition, the private or the shared
 * pending set, then the completion step. */
int send_user_locked(int sig, const siginfo_t &si, struct task_struct *p, bool force, bool group)
{
	struct sim_task *st = p->sim;
	unsigned long h = handler_of(p, sig);
	// A forced signal skips this test and is queued even if its disposition is to ignore it.
	// SIGKILL and SIGSTOP cannot be ignored.
	if (!force && sig != SIGKILL && sig != SIGSTOP &&
	    (h == (unsigned long)SIG_IGN || (h == 0 && sig_default_action(sig) == 0)))
		return 0; /* ignored */
	struct task_struct *l = p->group_leader;
	sigset_t *set = group ? &l->sim->shared : &st->pending;
	std::vector<siginfo_t> &infos = group ? l->sim->shared_info : st->pending_info;
	if (sig < SIGRTMIN && ss_has(set, sig))
		return 0; /* a classic signal is pending once */
	ss_add(set, sig);
	infos.push_back(si);
	st->sigpending = !ss_empty(&st->pending);
	// The signal is already queued at this point, so the hook replaces the wake-up and group kill
	// but not the delivery.
	if (livedump_complete_signal && livedump_complete_signal(sig, p)) {
		/* woken as for a fatal signal, without the group kill */
		wake_for_signal_locked(p, true);
		return 0;
	}
	if (deliver_fatal_group_kill_locked(p, sig))
		return 0;
	if (sig == SIGKILL || !ss_has(&p->blocked, sig))
		wake_for_signal_locked(p, sig == SIGKILL);
	// A signal in the shared set may be taken by whichever thread does not block it, so p alone is
	// not enough to wake.
	if (group)
		for (struct task_struct *t : l->sim->group)
			if (!ss_has(&t->blocked, sig))
				wake_for_signal_locked(t, sig == SIGKILL);
	if (group && l != p && !ss_has(&l->blocked, sig))
		wake_for_signal_locked(l, sig == SIGKILL);
	return 0;
}

// Runs under the scheduler lock with sig in 1-64, which do_send ensures. Signals stopped by the
// filter, sent to an ended task or not allowed by a kernel thread leave no trace; later drops,
// such as a duplicate classic signal, still appear in the log. The group argument matters only for
// user threads, as other tasks have just the private set here.
int send_locked(int sig, struct siginfo *info, struct task_struct *p, bool force, bool group = false)
{
	struct sim_task *st = p->sim;
	if (livedump_send_signal_filter && livedump_send_signal_filter(sig, p))
		return 0;
	if (st->ended || READ_ONCE(p->exit_state))
		return 0;
	if (!force && !task_allows_signal(p, sig))
		return 0; /* ignored */
	sim_task::sim_sig_rec rec{sig, SI_USER, 0, 0, nullptr};
	siginfo_t si;
	memset(&si, 0, sizeof(si));
	si.si_signo = sig;
	// Uses the existing record, if there is one, instead of creating one for the calling host
	// thread; the sender is then pid 0.
	struct task_struct *cur = self_if_any() ? self_if_any()->task : nullptr;
	if (info == SEND_SIG_NOINFO) {
		rec.code = SI_USER;
		rec.sender = cur ? cur->pid : 0;
		si.si_code = SI_USER;
		// These constants are markers rather than real siginfo pointers, so they must be ruled out
		// before info is dereferenced below.
		si.si_pid = rec.sender;
	} else if (info == SEND_SIG_PRIV || info == SEND_SIG_FORCED) {
		rec.code = SI_KERNEL;
		si.si_code = SI_KERNEL;
	} else {
		si = *info;
		si.si_signo = sig;
		rec.code = info->si_code;
		rec.err = info->si_errno;
		// The sender's pid and the fault address share storage in siginfo_t, so each is read only
		// for the codes or signals that fill it in.
		if (info->si_code == SI_USER || info->si_code == SI_QUEUE || info->si_code == SI_TKILL ||
		    sig == SIGCHLD)
			rec.sender = info->si_pid;
		if (sig == SIGBUS || sig == SIGSEGV || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP)
			rec.addr = info->si_addr;
	}
	st->log.push_back(rec);
	/* Processes keep the default dispositions: a signal whose default is
	 * to be ignored is dropped when sent, as the kernel does (a kernel
	 * thread that allowed it takes it). The record above stays. */
	if (!force && !st->kthread && (sig == SIGCHLD || sig == SIGURG || sig == SIGWINCH))
		return 0;
	// Forcing unblocks the signal for good, and a kernel thread also keeps it in its allowed set
	// afterwards.
	if (force) {
		ss_del(&p->blocked, sig);
		if (st->kthread)
			ss_add(&st->allowed, sig);
	}
	if (st->uthread)
		return send_user_locked(sig, si, p, force, group);
	if (sig < SIGRTMIN && ss_has(&st->pending, sig))
		return 0; /* a classic signal is pending once */
	ss_add(&st->pending, sig);
	st->pending_info.push_back(si);
	recompute_locked(st);
	if (sig == SIGKILL || !ss_has(&p->blocked, sig))
		wake_for_signal_locked(p, sig == SIGKILL);
	// Threads listed under this task see its pending set through sig_pending_locked, so those that
	// do not block the signal must wake as well.
	for (struct task_struct *t : st->group)
		if (sig == SIGKILL || !ss_has(&t->blocked, sig))
			wake_for_signal_locked(t, sig == SIGKILL);
	return 0;
}

int do_send(int sig, struct siginfo *info, struct task_struct *p, bool force, bool group = false)
{
	if (sig < 0 || sig > 64)
		return -EINVAL;
	if (!p)
		return -ESRCH;
	// Signal 0 sends nothing and reports success once the task is known to exist.
	if (sig == 0)
		return 0;
	std::lock_guard<std::mutex> g(mu());
	return send_locked(sig, info, p, force, group);
}

} // namespace

extern "C" int send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	return do_send(sig, info, p, false);
}

extern "C" int send_sig(int sig, struct task_struct *p, int priv)
{
	return do_send(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, p, false);
}

extern "C" int group_send_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	return do_send(sig, info, p, false, true);
}

extern "C" int force_sig_info(int sig, struct siginfo *info, struct task_struct *p)
{
	return do_send(sig, info, p, true);
}

extern "C" void force_sig(int sig, struct task_struct *p)
{
	do_send(sig, SEND_SIG_PRIV, p, true);
}

extern "C" int kill_pid_info(int sig, struct siginfo *info, struct pid *pid)
{
	struct task_struct *p = get_pid_task(pid, PIDTYPE_PID);
	if (!p)
		return -ESRCH;
	int ret = do_send(sig, info, p, false, true);
	// Drops the task reference that get_pid_task took; it has to last until the send is over.
	put_task_struct(p);
	return ret;
}

extern "C" int kill_pid(struct pid *pid, int sig, int priv)
{
	return kill_pid_info(sig, priv ? SEND_SIG_PRIV : SEND_SIG_NOINFO, pid);
}

extern "C" int signal_pending(struct task_struct *p)
{
	if (!p || !p->sim)
		return 0;
	std::lock_guard<std::mutex> g(mu());
	return sig_pending_locked(p);
}

extern "C" int fatal_signal_pending(struct task_struct *p)
{
	if (!p || !p->sim)
		return 0;
	std::lock_guard<std::mutex> g(mu());
	return sigkill_pending_locked(p);
}

// An interruptible sleep ends on any pending signal, while a TASK_WAKEKILL sleep needs a pending
// SIGKILL. The lock is not recursive, so this function must not hold it: both helpers take it
// themselves.
extern "C" int signal_pending_state(long state, struct task_struct *p)
{
	if (!(state & (TASK_INTERRUPTIBLE | TASK_WAKEKILL)))
		return 0;
	if (!signal_pending(p))
		return 0;
	return (state & TASK_INTERRUPTIBLE) || fatal_signal_pending(p);
}

extern "C" void allow_signal(int sig)
{
	if (sig < 1 || sig > 64)
		return;
	struct task_struct *t = get_current();
	std::lock_guard<std::mutex> g(mu());
	ss_add(&t->sim->allowed, sig);
	ss_del(&t->blocked, sig);
}

extern "C" void disallow_signal(int sig)
{
	if (sig < 1 || sig > 64)
		return;
	struct task_struct *t = get_current();
	std::lock_guard<std::mutex> g(mu());
	ss_del(&t->sim->allowed, sig);
	ss_del(&t->sim->pending, sig);
	recompute_locked(t->sim);
}

extern "C" void flush_signals(struct task_struct *t)
{
	std::lock_guard<std::mutex> g(mu());
	ss_clear(&t->sim->pending);
	t->sim->pending_info.clear();
	recompute_locked(t->sim);
}

extern "C" int dequeue_signal(struct task_struct *tsk, sigset_t *mask, siginfo_t *info)
{
	std::lock_guard<std::mutex> g(mu());
	struct sim_task *st = tsk->sim;
	for (int sig = 1; sig <= 64; sig++) {
		if (!ss_has(&st->pending, sig) || !ss_has(mask, sig))
			continue;
		bool more = false;
		for (auto it = st->pending_info.begin(); it != st->pending_info.end(); ++it) {
			if (it->si_signo != sig)
				continue;
			if (info)
				*info = *it;
			st->pending_info.erase(it);
			break;
		}
		for (auto &si : st->pending_info)
			if (si.si_signo == sig)
				more = true;
		if (!more)
			ss_del(&st->pending, sig);
		recompute_locked(st);
		return sig;
	}
	return 0;
}

extern "C" void sim_deliver_signals(struct task_struct *t)
{
	sim::deliver_signals(t);
}

namespace sim {

std::vector<SignalRecord> signal_records(struct task_struct *p)
{
	std::vector<SignalRecord> v;
	std::lock_guard<std::mutex> g(mu());
	for (auto &r : p->sim->log)
		v.push_back({r.sig, r.code, r.err, r.sender, r.addr});
	return v;
}

std::vector<int> signals_of(struct task_struct *p)
{
	std::vector<int> v;
	for (auto &r : signal_records(p))
		v.push_back(r.sig);
	return v;
}

// Searches the log rather than the pending set, so it stays true after the signal was dequeued,
// and also for one dropped as ignored after being recorded. signals_clear resets it.
bool got_signal(struct task_struct *p, int sig)
{
	for (auto &r : signal_records(p))
		if (r.sig == sig)
			return true;
	return false;
}

void signals_clear(struct task_struct *p)
{
	std::lock_guard<std::mutex> g(mu());
	p->sim->log.clear();
	ss_clear(&p->sim->pending);
	p->sim->pending_info.clear();
	recompute_locked(p->sim);
}

// Takes all deliverable private signals at once, in ascending order. A number appears once even if
// several instances were queued; blocked signals stay pending.
std::vector<int> deliver_signals(struct task_struct *p)
{
	std::vector<int> v;
	std::lock_guard<std::mutex> g(mu());
	struct sim_task *st = p->sim;
	for (int sig = 1; sig <= 64; sig++) {
		if (ss_has(&st->pending, sig) &&
		    (sig == SIGKILL || sig == SIGSTOP || !ss_has(&p->blocked, sig))) {
			v.push_back(sig);
			ss_del(&st->pending, sig);
		}
	}
	// A cleared bit marks a signal as taken, so its queued records go too. Those of still blocked
	// signals are kept for later.
	for (auto it = st->pending_info.begin(); it != st->pending_info.end();)
		it = ss_has(&st->pending, it->si_signo) ? it + 1 : st->pending_info.erase(it);
	recompute_locked(st);
	return v;
}

} // namespace sim

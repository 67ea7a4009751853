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

bool sig_pending_locked(struct task_struct *p)
{
	if (pending_in(p->sim, &p->blocked))
		return true;
	return p->sim->leader && pending_in(p->sim->leader->sim, &p->blocked);
}

bool sigkill_pending_locked(struct task_struct *p)
{
	if (p->sim->sigpending && ss_has(&p->sim->pending, SIGKILL))
		return true;
	struct task_struct *l = p->sim->leader;
	return l && l->sim->sigpending && ss_has(&l->sim->pending, SIGKILL);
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

int send_locked(int sig, struct siginfo *info, struct task_struct *p, bool force)
{
	struct sim_task *st = p->sim;
	if (st->ended || READ_ONCE(p->exit_state))
		return 0;
	if (!force && !task_allows_signal(p, sig))
		return 0; /* ignored */
	sim_task::sim_sig_rec rec{sig, SI_USER, 0, 0, nullptr};
	siginfo_t si;
	memset(&si, 0, sizeof(si));
	si.si_signo = sig;
	struct task_struct *cur = self_if_any() ? self_if_any()->task : nullptr;
	if (info == SEND_SIG_NOINFO) {
		rec.code = SI_USER;
		rec.sender = cur ? cur->pid : 0;
		si.si_code = SI_USER;
		si.si_pid = rec.sender;
	} else if (info == SEND_SIG_PRIV || info == SEND_SIG_FORCED) {
		rec.code = SI_KERNEL;
		si.si_code = SI_KERNEL;
	} else {
		si = *info;
		si.si_signo = sig;
		rec.code = info->si_code;
		rec.err = info->si_errno;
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
	if (force) {
		ss_del(&p->blocked, sig);
		if (st->kthread)
			ss_add(&st->allowed, sig);
	}
	if (sig < SIGRTMIN && ss_has(&st->pending, sig))
		return 0; /* a classic signal is pending once */
	ss_add(&st->pending, sig);
	st->pending_info.push_back(si);
	recompute_locked(st);
	if (sig == SIGKILL || !ss_has(&p->blocked, sig))
		wake_for_signal_locked(p, sig == SIGKILL);
	for (struct task_struct *t : st->group)
		if (sig == SIGKILL || !ss_has(&t->blocked, sig))
			wake_for_signal_locked(t, sig == SIGKILL);
	return 0;
}

int do_send(int sig, struct siginfo *info, struct task_struct *p, bool force)
{
	if (sig < 0 || sig > 64)
		return -EINVAL;
	if (!p)
		return -ESRCH;
	if (sig == 0)
		return 0;
	std::lock_guard<std::mutex> g(mu());
	return send_locked(sig, info, p, force);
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
	return do_send(sig, info, p, false);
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
	int ret = do_send(sig, info, p, false);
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
	for (auto it = st->pending_info.begin(); it != st->pending_info.end();)
		it = ss_has(&st->pending, it->si_signo) ? it + 1 : st->pending_info.erase(it);
	recompute_locked(st);
	return v;
}

} // namespace sim

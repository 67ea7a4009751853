// Read-copy update: reader sections per thread, grace periods that wait
// for the readers present when they began, and deferred callbacks.
#include <functional>
#include <mutex>
#include <vector>

#include "sched_sim.h"
#include <linux/kernel.h>
#include <linux/rcupdate.h>
#include <linux/sched.h>
#include <linux/wait.h>

/* kfree_rcu needs the memory room's kfree */
extern "C" void kfree(const void *) __attribute__((weak));

using namespace simk;

namespace simk {
void for_each_thread(const std::function<void(Thread &)> &fn);
bool thread_alive(uint64_t id, const std::function<bool(Thread &)> &fn);
} // namespace simk

namespace {
DECLARE_WAIT_QUEUE_HEAD(gp_wq);
std::atomic<int> gp_waiters{0};

// The pair names one outermost read section, not merely a thread. If a thread seen at gen 5 leaves
// and enters again, its gen becomes 6, so the old entry counts as finished although the thread is
// reading again.
struct reader_snap {
	uint64_t id;
	unsigned long gen;
};
using snapshot = std::vector<reader_snap>;

// Threads with a zero count are left out, and sections entered afterwards are not added, so a
// steady flow of new readers cannot prolong a grace period.
snapshot take_snapshot()
{
	snapshot s;
	for_each_thread([&](Thread &t) {
		if (t.rcu.load() > 0)
			s.push_back({t.id, t.rcu_gen.load()});
	});
	return s;
}

bool snapshot_done(const snapshot &s)
{
	for (auto &r : s) {
		bool still = thread_alive(r.id, [&](Thread &t) { return t.rcu.load() > 0 && t.rcu_gen.load() == r.gen; });
		if (still)
			return false;
	}
	return true;
}

struct rcu_cb {
	struct rcu_head *head;
	void (*func)(struct rcu_head *);
	unsigned long kfree_offset; /* kfree_rcu: offset of the head in its object */
	bool is_kfree;
	snapshot readers;
};
std::mutex cbmu;
// Allocated once and never deleted, so the list stays usable while static objects are destroyed at
// exit. Callers hold cbmu.
std::vector<rcu_cb> &callbacks()
{
	static auto *v = new std::vector<rcu_cb>;
	return *v;
}
} // namespace

extern "C" void __rcu_read_lock(void)
{
	Thread &t = self();
	if (t.rcu.fetch_add(1) == 0)
		t.rcu_gen.fetch_add(1);
}

extern "C" void __rcu_read_unlock(void)
{
	Thread &t = self();
	int before = t.rcu.load();
	if (before <= 0) {
		__sim_warn(__FILE__, __LINE__, "rcu_read_unlock without rcu_read_lock");
		return;
	}
	// Nested exits wake nobody. The count drops before gp_waiters is read, while a waiter raises
	// gp_waiters before it tests its snapshot, so one of the two notices the other.
	if (t.rcu.fetch_sub(1) == 1 && gp_waiters.load() > 0)
		wake_up_all(&gp_wq);
}

extern "C" int rcu_read_lock_held(void) { return self().rcu.load() > 0; }

extern "C" void synchronize_rcu(void)
{
	might_sleep_at("synchronize_rcu");
	// The caller would be in its own snapshot and wait for itself forever.
	if (self().rcu.load() > 0) {
		__sim_warn(__FILE__, __LINE__, "synchronize_rcu inside an RCU read-side section");
		return;
	}
	snapshot s = take_snapshot();
	if (s.empty())
		return;
	gp_waiters++;
	wait_event(gp_wq, snapshot_done(s));
	gp_waiters--;
}

extern "C" void synchronize_rcu_expedited(void) { synchronize_rcu(); }

extern "C" void call_rcu(struct rcu_head *head, void (*func)(struct rcu_head *head))
{
	rcu_cb cb{head, func, 0, false, take_snapshot()};
	head->func = func;
	std::lock_guard<std::mutex> g(cbmu);
	callbacks().push_back(std::move(cb));
}

extern "C" void sim_kfree_rcu(struct rcu_head *head, unsigned long offset)
{
	// No function is stored: rcu_run_callbacks subtracts the offset from head to find the object.
	// A head at 0x1010 with offset 16 frees 0x1000.
	rcu_cb cb{head, nullptr, offset, true, take_snapshot()};
	std::lock_guard<std::mutex> g(cbmu);
	callbacks().push_back(std::move(cb));
}

/* Runs, in softirq context, the callbacks whose grace period is over. */
bool simk::rcu_run_callbacks()
{
	Thread &t = self();
	if (!can_run_softirq(t))
		return false;
	bool ran = false;
	for (;;) {
		rcu_cb cb;
		bool found = false;
		{
			// The lock covers the search and removal but not the callback, which may therefore
			// queue another one. Each round searches from index 0 again, as the list may have
			// changed meanwhile.
			std::lock_guard<std::mutex> g(cbmu);
			auto &v = callbacks();
			for (size_t i = 0; i < v.size(); i++) {
				if (snapshot_done(v[i].readers)) {
					cb = std::move(v[i]);
					v.erase(v.begin() + (long)i);
					found = true;
					break;
				}
			}
		}
		if (!found)
			break;
		ran = true;
		activity++;
		enter_softirq(t);
		if (cb.is_kfree) {
			if (kfree)
				kfree((char *)cb.head - cb.kfree_offset);
		} else {
			cb.func(cb.head);
		}
		exit_softirq(t);
		// rcu_barrier sleeps on the same queue and must test again whether the list is empty.
		wake_up_all(&gp_wq);
	}
	return ran;
}

extern "C" void rcu_barrier(void)
{
	might_sleep_at("rcu_barrier");
	auto empty = [] {
		std::lock_guard<std::mutex> g(cbmu);
		return callbacks().empty();
	};
	// The main thread drives the simulation with pump_once instead of just sleeping.
	if (is_main(self())) {
		while (!empty()) {
			if (!pump_once() && !empty()) {
				/* readers outside the simulation still hold them */
				gp_waiters++;
				wait_event_timeout(gp_wq, empty(), 1);
				gp_waiters--;
			}
		}
		return;
	}
	gp_waiters++;
	wait_event(gp_wq, empty());
	gp_waiters--;
}

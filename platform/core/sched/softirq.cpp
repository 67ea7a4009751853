// Interrupt lines and their handlers, softirqs and tasklets.
#include <condition_variable>
#include <mutex>
#include <sched.h>
#include <string>

#include "sched_sim.h"
#include <linux/kernel.h>
#include <linux/interrupt.h>
#include <linux/sched.h>
#include <sim/time.h>

using namespace simk;

/* ---- interrupt lines ---- */

namespace {
// One request on a line. The requests of a line form a singly linked chain in request order. The
// name pointer is stored as given, so the string has to outlive the request.
struct irq_action {
	irq_handler_t handler;
	unsigned long flags;
	const char *name;
	void *dev_id;
	irq_action *next;
};

// Every field is guarded by imu. The handlers themselves run with imu released, and running tells
// others that a walk over the chain is under way.
struct irq_line {
	irq_action *actions;
	// Outstanding disables. The line delivers only at zero, so two disables need two enables.
	int depth;
	// A single flag, not a counter: several raises while the line is held back lead to one
	// delivery.
	bool pending;
	int running;
	unsigned long count;
	unsigned long unhandled;
};

std::mutex imu;
std::condition_variable icv;
irq_line lines[NR_IRQS];
// Cached "some line has pending set", readable without imu. Masked lines count too, so true does
// not promise that anything can be delivered.
std::atomic<bool> any_pending{false};
// The line whose handlers this thread is running, or -1. It is saved and restored around a walk so
// that nested lines unwind correctly.
thread_local int in_irq_line = -1;

void recompute_pending_locked()
{
	bool any = false;
	for (auto &l : lines)
		if (l.pending) {
			any = true;
			break;
		}
	any_pending = any;
}

/* Runs the handlers of irq on this thread in hard-irq context. */
int handle_irq(Thread &t, unsigned int irq)
{
	bool saved;
	// This comes before imu is taken because it may wait for the CPU. The line's state can change
	// during that wait, so depth and actions are checked again below.
	enter_hardirq(t, saved);
	irq_line &l = lines[irq];
	irq_action *a;
	{
		std::lock_guard<std::mutex> g(imu);
		if (l.depth > 0 || !l.actions) {
			/* masked while we waited for the CPU, or nobody to call */
			if (l.actions)
				l.pending = true;
			else
				l.unhandled++;
			recompute_pending_locked();
			exit_hardirq(t, saved);
			return l.actions ? -1 : 0;
		}
		// Raised in the same locked section that reads the chain head. free_irq therefore either
		// unlinks its action before this walk starts or sees running above zero and waits.
		l.running++;
		l.count++;
		a = l.actions;
	}
	int prev_line = in_irq_line;
	in_irq_line = (int)irq;
	int handled = 0;
	// The chain is walked without imu. The acquire load pairs with the release store in
	// request_threaded_irq, so a handler appended during the walk is seen fully filled in.
	for (; a; a = __atomic_load_n(&a->next, __ATOMIC_ACQUIRE))
		if (a->handler((int)irq, a->dev_id) & IRQ_HANDLED)
			handled++;
	in_irq_line = prev_line;
	{
		std::lock_guard<std::mutex> g(imu);
		l.running--;
		if (!handled)
			l.unhandled++;
		// Wakes wait_not_running, whose callers sleep until running is back at zero.
		icv.notify_all();
	}
	exit_hardirq(t, saved);
	activity++;
	// Raises latched while this thread could not take them are delivered now. deliver_pending_irqs
	// calls back into handle_irq, so the two can nest.
	if (can_take_irq(t) && any_pending)
		deliver_pending_irqs();
	// The number of handlers that claimed the interrupt: on a shared line with three handlers of
	// which one returns IRQ_HANDLED, the result is 1.
	return handled;
}

// Call without imu held: it is taken here, and a finishing walk needs it to lower running.
void wait_not_running(unsigned int irq)
{
	if (in_irq_line == (int)irq)
		return; /* from its own handler: it cannot finish while we wait */
	std::unique_lock<std::mutex> l(imu);
	icv.wait(l, [&] { return lines[irq].running == 0; });
}
} // namespace

bool simk::any_irq_pending() { return any_pending; }

void simk::deliver_pending_irqs()
{
	Thread &t = self();
	while (can_take_irq(t) && any_pending) {
		int irq = -1;
		{
			std::lock_guard<std::mutex> g(imu);
			for (int i = 0; i < NR_IRQS; i++) {
				if (lines[i].pending && lines[i].depth == 0) {
					// Cleared before the handlers run, so a raise that arrives during them sets it
					// again and gets its own delivery.
					lines[i].pending = false;
					if (lines[i].actions) {
						irq = i;
						break;
					}
				}
			}
			// Whatever is still pending is masked. Without this return the loop would spin, since
			// any_pending can remain true.
			if (irq < 0) {
				recompute_pending_locked();
				return;
			}
			recompute_pending_locked();
		}
		handle_irq(t, (unsigned int)irq);
	}
}

extern "C" int request_threaded_irq(unsigned int irq, irq_handler_t handler, irq_handler_t thread_fn,
				    unsigned long flags, const char *name, void *dev)
{
	might_sleep_at("request_irq");
	if (irq >= NR_IRQS || !handler)
		return -EINVAL;
	// dev is the key by which free_irq picks one action out of a shared chain, so it cannot be
	// null there.
	if ((flags & IRQF_SHARED) && !dev)
		return -EINVAL;
	if (thread_fn) {
		printk(KERN_ERR "genirq: threaded handlers are not provided (irq %u, %s)\n", irq, name);
		return -EINVAL;
	}
	std::lock_guard<std::mutex> g(imu);
	irq_line &l = lines[irq];
	if (l.actions) {
		// Both the old and the new request must carry IRQF_SHARED. Looking at the head alone is
		// enough: a chain grows past one action only through this check, so its members are all
		// shared.
		if (!(l.actions->flags & flags & IRQF_SHARED)) {
			printk(KERN_ERR "genirq: Flags mismatch irq %u. %08lx (%s) vs. %08lx (%s)\n", irq, flags,
			       name, l.actions->flags, l.actions->name);
			return -EBUSY;
		}
	}
	auto *a = new irq_action{handler, flags, name, dev, nullptr};
	irq_action **pp = &l.actions;
	while (*pp)
		pp = &(*pp)->next;
	// The first handler on an idle line starts enabled. Disables and raises left from before the
	// request are forgotten.
	if (!l.actions) {
		l.depth = 0;
		l.pending = false;
		recompute_pending_locked();
	}
	// The release store publishes the node only after its fields are written, for walks that hold
	// no lock.
	__atomic_store_n(pp, a, __ATOMIC_RELEASE);
	return 0;
}

extern "C" int request_irq(unsigned int irq, irq_handler_t handler, unsigned long flags, const char *name, void *dev)
{
	return request_threaded_irq(irq, handler, nullptr, flags, name, dev);
}

// Unlinks the first action with this dev_id, then waits for running walks before freeing it,
// because such a walk may still be using the node.
extern "C" void free_irq(unsigned int irq, void *dev_id)
{
	if (irq >= NR_IRQS)
		return;
	irq_action *gone = nullptr;
	{
		std::lock_guard<std::mutex> g(imu);
		irq_line &l = lines[irq];
		for (irq_action **pp = &l.actions; *pp; pp = &(*pp)->next) {
			if ((*pp)->dev_id == dev_id) {
				gone = *pp;
				*pp = gone->next;
				break;
			}
		}
		// With the last handler gone nobody can take a latched raise, so it is dropped.
		if (gone && !l.actions) {
			l.pending = false;
			recompute_pending_locked();
		}
	}
	if (!gone) {
		printk(KERN_ERR "Trying to free already-free IRQ %u\n", irq);
		__sim_warn(__FILE__, __LINE__, "free_irq of a free line");
		return;
	}
	// imu has been released by now. Waiting inside the locked section would keep the walk from
	// ever lowering running.
	wait_not_running(irq);
	delete gone;
}

// Returns at once, so a handler already running may still be running afterwards. disable_irq adds
// the wait.
extern "C" void disable_irq_nosync(unsigned int irq)
{
	if (irq >= NR_IRQS)
		return;
	std::lock_guard<std::mutex> g(imu);
	lines[irq].depth++;
}

extern "C" void disable_irq(unsigned int irq)
{
	disable_irq_nosync(irq);
	if (irq < NR_IRQS)
		wait_not_running(irq);
}

// Only the enable that brings depth to zero delivers. After two disables and a raise, the first
// enable leaves depth 1 and does nothing, and the second runs the handlers once.
extern "C" void enable_irq(unsigned int irq)
{
	if (irq >= NR_IRQS)
		return;
	bool deliver = false;
	{
		std::lock_guard<std::mutex> g(imu);
		irq_line &l = lines[irq];
		// depth is left at zero instead of going negative, which would upset the balance of later
		// disables.
		if (l.depth == 0) {
			printk(KERN_WARNING "Unbalanced enable for IRQ %u\n", irq);
			__sim_warn(__FILE__, __LINE__, "unbalanced enable_irq");
			return;
		}
		if (--l.depth == 0 && l.pending)
			deliver = true;
	}
	// Done after imu is released, since delivery takes it again. If this thread cannot take
	// interrupts now, pending stays set for a later delivery.
	if (deliver && can_take_irq(self()))
		deliver_pending_irqs();
}

extern "C" void synchronize_irq(unsigned int irq)
{
	if (irq < NR_IRQS)
		wait_not_running(irq);
}

extern "C" int irq_set_irq_wake(unsigned int, unsigned int) { return 0; }

// Runs the chain in the caller's own context, without enter_hardirq. A masked line is latched as
// pending and still gives 0. Handler results are ignored, so unclaimed interrupts do not add to
// unhandled here.
extern "C" int generic_handle_irq(unsigned int irq)
{
	if (irq >= NR_IRQS)
		return -EINVAL;
	irq_action *a;
	{
		std::lock_guard<std::mutex> g(imu);
		irq_line &l = lines[irq];
		if (!l.actions) {
			l.unhandled++;
			return 0;
		}
		if (l.depth > 0) {
			l.pending = true;
			recompute_pending_locked();
			return 0;
		}
		l.running++;
		l.count++;
		a = l.actions;
	}
	int prev_line = in_irq_line;
	in_irq_line = (int)irq;
	for (; a; a = __atomic_load_n(&a->next, __ATOMIC_ACQUIRE))
		a->handler((int)irq, a->dev_id);
	in_irq_line = prev_line;
	std::lock_guard<std::mutex> g(imu);
	lines[irq].running--;
	icv.notify_all();
	return 0;
}

// Unlinks under imu and collects the nodes, then warns and frees them once the lock is released.
void simk::forget_module_irqs(const char *file)
{
	std::vector<irq_action *> gone;
	{
		std::lock_guard<std::mutex> g(imu);
		for (int i = 0; i < NR_IRQS; i++) {
			// No step in the loop header: after an unlink *pp already holds the successor, and
			// stepping as well would skip it.
			for (irq_action **pp = &lines[i].actions; *pp;) {
				irq_action *a = *pp;
				if (addr_in_file((const void *)a->handler, file) || addr_in_file(a->dev_id, file)) {
					printk(KERN_ERR "BUG: module unloaded with its handler for IRQ %d (%s) still requested\n",
					       i, a->name);
					*pp = a->next;
					gone.push_back(a);
				} else {
					pp = &a->next;
				}
			}
		}
	}
	for (auto *a : gone) {
		__sim_warn(file, 0, "irq handler left at module unload");
		delete a;
	}
	forget_module_tasklets(file);
}

namespace sim {

// Returns -1 when the raise was only latched, 0 when the number is out of range or the line has no
// handler, and otherwise the result of handle_irq.
int raise_irq(unsigned int irq)
{
	if (irq >= NR_IRQS)
		return 0;
	Thread &t = self();
	{
		std::lock_guard<std::mutex> g(imu);
		irq_line &l = lines[irq];
		if (!l.actions) {
			l.unhandled++;
			return 0;
		}
		if (l.depth > 0 || !can_take_irq(t)) {
			l.pending = true;
			any_pending = true;
			return -1;
		}
	}
	return handle_irq(t, irq);
}

// A consistent snapshot taken under imu. On a shared line name and flags come from the first
// action, while handlers counts the whole chain.
IrqInfo irq_info(unsigned int irq)
{
	IrqInfo info{};
	if (irq >= NR_IRQS)
		return info;
	std::lock_guard<std::mutex> g(imu);
	irq_line &l = lines[irq];
	info.requested = l.actions != nullptr;
	if (l.actions) {
		info.name = l.actions->name ? l.actions->name : "";
		info.flags = l.actions->flags;
	}
	for (irq_action *a = l.actions; a; a = a->next)
		info.handlers++;
	info.disable_depth = l.depth;
	info.pending = l.pending;
	info.count = l.count;
	info.unhandled = l.unhandled;
	return info;
}

int cpu_waiters()
{
	return cpu_waiters_now();
}

} // namespace sim

/* ---- softirqs ---- */

namespace {
// Bit n stands for softirq n. Being atomic, it can be raised from any context without a lock.
std::atomic<unsigned int> softirq_pending{0};
void (*softirq_vec[NR_SOFTIRQS])(struct softirq_action *);
struct softirq_action softirq_actions[NR_SOFTIRQS];

/* tasklets */
std::mutex sqmu;
// tail points at the next pointer that the following append will fill, which is &head when the
// list is empty. Appending needs no walk and no special case. sqmu guards both lists.
struct tasklet_list {
	struct tasklet_struct *head, **tail;
};
tasklet_list tl_normal = { nullptr, &tl_normal.head };
tasklet_list tl_hi = { nullptr, &tl_hi.head };
thread_local struct tasklet_struct *running_tasklet __attribute__((tls_model("initial-exec")));

void tl_append(tasklet_list &l, struct tasklet_struct *t)
{
	t->next = nullptr;
	*l.tail = t;
	l.tail = &t->next;
}

bool tl_remove(tasklet_list &l, struct tasklet_struct *t)
{
	for (struct tasklet_struct **pp = &l.head; *pp; pp = &(*pp)->next) {
		if (*pp == t) {
			*pp = t->next;
			// If t was last, tail must move back to the pointer that led to t. For a sole element
			// that is &l.head, the empty state again.
			if (l.tail == &t->next)
				l.tail = pp;
			t->next = nullptr;
			return true;
		}
	}
	return false;
}

// Takes the whole list in one step and runs it without sqmu, so a tasklet function may schedule
// tasklets, itself included. Those land on the emptied list and wait for the next round. Returns
// whether any function ran.
bool tasklet_action_list(tasklet_list &list, unsigned int nr)
{
	struct tasklet_struct *l;
	{
		std::lock_guard<std::mutex> g(sqmu);
		l = list.head;
		list.head = nullptr;
		list.tail = &list.head;
	}
	bool ran = false;
	while (l) {
		struct tasklet_struct *t = l;
		// Read before t runs: a function that reschedules t overwrites t->next.
		l = l->next;
		if (tasklet_trylock(t)) {
			if (!atomic_read(&t->count)) {
				// Cleared before the call, so that scheduling t from inside its own function
				// queues it again. A tasklet on the list without this bit breaks the queueing
				// rule.
				if (!test_and_clear_bit(TASKLET_STATE_SCHED, &t->state))
					BUG();
				activity++;
				ran = true;
				running_tasklet = t;
				t->func(t->data);
				running_tasklet = nullptr;
				tasklet_unlock(t);
				continue;
			}
			tasklet_unlock(t);
		}
		/* disabled (or running elsewhere): it stays scheduled */
		std::lock_guard<std::mutex> g(sqmu);
		tl_append(list, t);
		// The bit is raised again so the requeued tasklet is looked at in the next round. It does
		// not count as having run.
		softirq_pending |= 1u << nr;
	}
	return ran;
}
} // namespace

extern "C" void open_softirq(int nr, void (*action)(struct softirq_action *))
{
	if (nr < 0 || nr >= NR_SOFTIRQS)
		return;
	softirq_vec[nr] = action;
	softirq_actions[nr].action = action;
}

extern "C" void raise_softirq(unsigned int nr)
{
	if (nr < NR_SOFTIRQS)
		softirq_pending |= 1u << nr;
}

extern "C" void raise_softirq_irqoff(unsigned int nr) { raise_softirq(nr); }
extern "C" void __raise_softirq_irqoff(unsigned int nr) { raise_softirq(nr); }

/* Pending softirqs in number order, a few rounds while more are raised;
 * the rest wait for the next pump. True when anything ran. */
bool simk::run_softirqs_here()
{
	Thread &t = self();
	if (!can_run_softirq(t))
		return false;
	bool ran = false;
	for (int round = 0; round < 10; round++) {
		// Takes all raised bits and clears them at once. Bits raised by the handlers below show up
		// in the next round.
		unsigned int pending = softirq_pending.exchange(0);
		if (!pending)
			break;
		for (unsigned int nr = 0; nr < NR_SOFTIRQS; nr++) {
			if (!(pending & (1u << nr)))
				continue;
			enter_softirq(t);
			switch (nr) {
			case HI_SOFTIRQ:
				ran |= tasklet_action_list(tl_hi, nr);
				break;
			case TASKLET_SOFTIRQ:
				ran |= tasklet_action_list(tl_normal, nr);
				break;
			case TIMER_SOFTIRQ: {
				unsigned long before = activity;
				run_due_timers();
				// run_due_timers is not asked for a result. A change of the activity counter is
				// taken as the sign that a timer ran.
				ran |= activity != before;
				break;
			}
			default:
				if (softirq_vec[nr]) {
					activity++;
					ran = true;
					softirq_vec[nr](&softirq_actions[nr]);
				}
				break;
			}
			exit_softirq(t);
		}
	}
	return ran;
}

size_t simk::tasklets_scheduled()
{
	std::lock_guard<std::mutex> g(sqmu);
	size_t n = 0;
	for (auto *t = tl_normal.head; t; t = t->next)
		n++;
	for (auto *t = tl_hi.head; t; t = t->next)
		n++;
	return n;
}

// The caller has already set TASKLET_STATE_SCHED, which keeps t from being queued twice. The bit
// is raised after queueing, since a softirq pass in between would otherwise use it up on an empty
// list.
extern "C" void __tasklet_schedule(struct tasklet_struct *t)
{
	{
		std::lock_guard<std::mutex> g(sqmu);
		tl_append(tl_normal, t);
	}
	raise_softirq(TASKLET_SOFTIRQ);
}

extern "C" void __tasklet_hi_schedule(struct tasklet_struct *t)
{
	{
		std::lock_guard<std::mutex> g(sqmu);
		tl_append(tl_hi, t);
	}
	raise_softirq(HI_SOFTIRQ);
}

extern "C" void __tasklet_hi_schedule_first(struct tasklet_struct *t)
{
	{
		std::lock_guard<std::mutex> g(sqmu);
		t->next = tl_hi.head;
		tl_hi.head = t;
		// On an empty list tail still points at head. Left there, the next append would overwrite
		// head and lose t.
		if (tl_hi.tail == &tl_hi.head)
			tl_hi.tail = &t->next;
	}
	raise_softirq(HI_SOFTIRQ);
}

extern "C" void tasklet_init(struct tasklet_struct *t, void (*func)(unsigned long), unsigned long data)
{
	t->next = nullptr;
	t->state = 0;
	atomic_set(&t->count, 0);
	t->func = func;
	t->data = data;
}

// Yields until the run on another thread ends. The caller must not hold anything that run needs to
// finish.
extern "C" void tasklet_unlock_wait(struct tasklet_struct *t)
{
	while (test_bit(TASKLET_STATE_RUN, &t->state)) {
		if (running_tasklet == t)
			return; /* from its own function */
		sched_yield();
	}
}

/* Waits until a scheduled run of t has happened (running it here, as the
 * simulated CPU would), then leaves it unscheduled. A scheduled tasklet
 * that is disabled would never run: it is taken off its list instead. */
extern "C" void tasklet_kill(struct tasklet_struct *t)
{
	if (in_interrupt())
		printk(KERN_ERR "Attempt to kill tasklet from interrupt\n");
	// The loop ends when this thread sets the bit itself, which proves that no run was scheduled.
	// Holding it also keeps further scheduling out until the final clear.
	while (test_and_set_bit(TASKLET_STATE_SCHED, &t->state)) {
		bool dropped = false;
		// The tasklet is also dropped when this context cannot run softirqs, since waiting for a
		// run here might never end.
		if (atomic_read(&t->count) || !can_run_softirq(self())) {
			std::lock_guard<std::mutex> g(sqmu);
			dropped = tl_remove(tl_normal, t) || tl_remove(tl_hi, t);
			if (dropped)
				clear_bit(TASKLET_STATE_SCHED, &t->state);
		}
		// Neither dropped nor run here: another thread may have detached the list, so let it
		// proceed.
		if (!dropped && !run_softirqs_here())
			sched_yield();
	}
	tasklet_unlock_wait(t);
	clear_bit(TASKLET_STATE_SCHED, &t->state);
}

void simk::forget_module_tasklets(const char *file)
{
	int n = 0;
	{
		std::lock_guard<std::mutex> g(sqmu);
		for (tasklet_list *l : { &tl_normal, &tl_hi }) {
			for (struct tasklet_struct **pp = &l->head; *pp;) {
				struct tasklet_struct *t = *pp;
				if (addr_in_file(t, file) || addr_in_file((const void *)t->func, file)) {
					// tl_remove takes no lock itself and relies on sqmu being held here. It leaves
					// the successor in *pp, so pp does not advance.
					tl_remove(*l, t);
					clear_bit(TASKLET_STATE_SCHED, &t->state);
					n++;
				} else {
					pp = &t->next;
				}
			}
		}
		for (int nr = 0; nr < NR_SOFTIRQS; nr++)
			if (softirq_vec[nr] && addr_in_file((const void *)softirq_vec[nr], file))
				softirq_vec[nr] = nullptr;
	}
	if (n) {
		printk(KERN_ERR "BUG: module unloaded with %d tasklet(s) still scheduled\n", n);
		__sim_warn(file, 0, "tasklet scheduled at module unload");
	}
}

// A panic that jumped out of a tasklet function skipped the reset after the call. A stale pointer
// would make tasklet_unlock_wait return too early.
void simk::softirq_panic_cleanup() { running_tasklet = nullptr; }

namespace sim {
size_t tasklets_pending() { return tasklets_scheduled(); }
}

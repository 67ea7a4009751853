// The board's I2C core: adapter registration and deletion for trees of
// adapters that share one physical bus, the queue of non-blocking
// operations (struct i2c_entry), and the synchronous transfers and SMBus
// emulation built on that queue.
//
// Every adapter of a tree (a root controller and the mux channels below it)
// shares the root's bus lock, entry queue and poll timer. Only the head of
// the queue is ever started, so two operations never run on one bus at
// once. The kernel image is a uniprocessor build: the queue, the entry
// states and the timer arming are guarded by disabling local interrupts,
// and the guard is never held across a controller operation, a done
// callback, a release or a done hook.
#include <linux/i2c.h>
#include <linux/i2c-core.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/jiffies.h>
#include <linux/hardirq.h>
#include <linux/irqflags.h>
#include <linux/preempt.h>
#include <linux/wait.h>

#include "i2c-engine.h"

/* ------------------------------------------------------------------ */
/* references                                                          */

extern "C" void i2c_entry_use(struct i2c_entry *entry)
{
	static bool warned;

	if (atomic_inc_return(&entry->refcount) <= 1 && !warned) {
		warned = true;
		WARN(1, "i2c: reference taken on an entry without references\n");
	}
}
EXPORT_SYMBOL(i2c_entry_use);

extern "C" void i2c_entry_put(struct i2c_entry *entry)
{
	static bool warned;
	void (*release)(struct i2c_entry *) = entry->release;
	int left = atomic_dec_return(&entry->refcount);

	if (left == 0) {
		if (release)
			release(entry);
	} else if (left < 0 && !warned) {
		warned = true;
		WARN(1, "i2c: reference dropped on an entry without references\n");
	}
}
EXPORT_SYMBOL(i2c_entry_put);

/* ------------------------------------------------------------------ */
/* deletion bookkeeping                                                */

/* Adapter deletion waits here until the entries of the adapter have left
 * the queue and every completion step that took entries off it is over. */
static DECLARE_WAIT_QUEUE_HEAD(i2c_del_wait);
static atomic_t i2c_deleters = ATOMIC_INIT(0);
/* Entries taken off a queue whose done and last drop have not yet run. */
static atomic_t i2c_finishing = ATOMIC_INIT(0);

static void i2c_wake_deleters(void)
{
	if (atomic_read(&i2c_deleters))
		wake_up_all(&i2c_del_wait);
}

/* ------------------------------------------------------------------ */
/* the engine                                                          */

/* True when the caller may not sleep: preemption disabled or interrupts
 * off. */
static bool i2c_atomic_context(void)
{
	return in_atomic() || irqs_disabled();
}

static void i2c_init_entry(struct i2c_adapter *adap, struct i2c_entry *entry)
{
	entry->adapter = adap;
	init_completion(&entry->completion);
	entry->status = 0;
	entry->state = I2C_ENTRY_QUEUED;
	entry->reserved3 = 0;
	entry->deadline = jiffies + adap->timeout;
	entry->retries = 0;
	atomic_set(&entry->refcount, 1);
	entry->poll = 0;
	entry->poll_interval = 0;
	INIT_LIST_HEAD(&entry->queue_node);
}

static struct i2c_entry *i2c_queue_head(struct i2c_adapter *adap)
{
	if (list_empty(adap->bus_queue))
		return NULL;
	return list_first_entry(adap->bus_queue, struct i2c_entry, queue_node);
}

/* Links the entry into the tree's queue (interrupts off). At the head it
 * goes behind a head that is started or done and waiting for its tasklet
 * (that head still owns the bus) and ahead of every waiting entry. */
static void i2c_link_entry(struct i2c_adapter *adap, struct i2c_entry *entry, bool at_head)
{
	struct list_head *pos;

	if (!at_head) {
		list_add_tail(&entry->queue_node, adap->bus_queue);
		return;
	}
	pos = adap->bus_queue;
	while (pos->next != adap->bus_queue &&
	       list_entry(pos->next, struct i2c_entry, queue_node)->state != I2C_ENTRY_QUEUED)
		pos = pos->next;
	list_add(&entry->queue_node, pos);
}

static int i2c_start_entry(struct i2c_adapter *adap, struct i2c_entry *entry)
{
	const struct i2c_algorithm *algo = adap->algo;
	int ret;

	switch (entry->kind) {
	case I2C_ENTRY_I2C:
		ret = algo->master_start ? algo->master_start(adap, entry) : -EOPNOTSUPP;
		break;
	case I2C_ENTRY_SMBUS:
		ret = algo->smbus_start ? algo->smbus_start(adap, entry) : -EOPNOTSUPP;
		break;
	default:
		ret = -EINVAL;
		break;
	}
	if (ret)
		entry->status = ret;
	return ret;
}

extern "C" void i2c_start_timer(struct i2c_entry *entry)
{
	unsigned long flags;

	local_irq_save(flags);
	if (entry->poll && entry->state == I2C_ENTRY_STARTED)
		hrtimer_start(entry->adapter->bus_timer,
			      ktime_add_ns(ktime_get(), entry->poll_interval), HRTIMER_MODE_ABS);
	local_irq_restore(flags);
}
EXPORT_SYMBOL(i2c_start_timer);

/* Starts an entry marked started, on which the caller took a reference
 * with interrupts still off; arms the poll timer once it runs and drops
 * that reference. */
static int i2c_start_and_put(struct i2c_adapter *adap, struct i2c_entry *entry)
{
	int ret = i2c_start_entry(adap, entry);

	if (!ret)
		i2c_start_timer(entry);
	i2c_entry_put(entry);
	return ret;
}

/* Takes the entry off the list it is on, runs its done callback and drops
 * the engine's reference. */
static void i2c_finish_entry(struct i2c_entry *entry)
{
	list_del_init(&entry->queue_node);
	if (entry->done)
		entry->done(entry->adapter, entry);
	i2c_entry_put(entry);
}

/* Starts the head of the queue if it is waiting. Entered with interrupts
 * off (flags: the state to restore); returns with them restored. own is
 * the caller's entry: when it fails to start it leaves the queue at once,
 * its error is the result and the next head is tried. Any other entry that
 * fails to start is completed through its adapter's tasklet. */
static int _i2c_start_next_entry(struct i2c_adapter *adap, struct i2c_entry *own,
				 unsigned long flags)
{
	int result = 0;

	for (;;) {
		struct i2c_entry *entry = i2c_queue_head(adap);
		int ret;

		if (!entry || entry->state != I2C_ENTRY_QUEUED)
			break;
		i2c_entry_use(entry);
		entry->state = I2C_ENTRY_STARTED;
		local_irq_restore(flags);

		ret = i2c_start_and_put(entry->adapter, entry);
		if (!ret)
			return result;
		if (entry != own) {
			local_irq_save(flags);
			entry->state = I2C_ENTRY_DONE;
			tasklet_schedule(&entry->adapter->done_tasklet);
			local_irq_restore(flags);
			return result;
		}
		local_irq_save(flags);
		list_del_init(&entry->queue_node);
		result = ret;
		i2c_wake_deleters();
	}
	local_irq_restore(flags);
	return result;
}

/* The completion step: finishes the done entries at the head of the
 * tree's queue (restarting those that asked for a retry), then starts the
 * next one, then runs the done callbacks of the finished entries. */
static void i2c_complete_entries(struct i2c_adapter *adap)
{
	LIST_HEAD(finished);
	struct i2c_entry *entry;
	unsigned long flags;

	local_irq_save(flags);
	while ((entry = i2c_queue_head(adap)) && entry->state == I2C_ENTRY_DONE) {
		/* Interrupts are off: the timer's function cannot be waited
		 * for here. One that runs already finds its entry done and
		 * does not re-arm. */
		hrtimer_try_to_cancel(adap->bus_timer);

		if (entry->status == -EAGAIN) {
			entry->retries++;
			if (entry->retries <= (u32)adap->retries || !time_after(jiffies, entry->deadline)) {
				entry->status = 0;
				entry->state = I2C_ENTRY_STARTED;
				i2c_entry_use(entry);
				local_irq_restore(flags);
				if (!i2c_start_and_put(adap, entry))
					goto run_done;
				local_irq_save(flags);
			}
		}

		if (adap->done_hook) {
			/* the hook owns the entry now; it stays at the head */
			entry->state = I2C_ENTRY_STARTED;
			local_irq_restore(flags);
			adap->done_hook(adap, entry);
			goto run_done;
		}
		list_move_tail(&entry->queue_node, &finished);
		atomic_inc(&i2c_finishing);
	}
	_i2c_start_next_entry(adap, NULL, flags);

run_done:
	while (!list_empty(&finished)) {
		i2c_finish_entry(list_first_entry(&finished, struct i2c_entry, queue_node));
		atomic_dec(&i2c_finishing);
	}
	i2c_wake_deleters();
}

static void i2c_op_done_tasklet(unsigned long data)
{
	i2c_complete_entries((struct i2c_adapter *)data);
}

static enum hrtimer_restart i2c_handle_timer(struct hrtimer *timer)
{
	struct i2c_adapter *root = container_of(timer, struct i2c_adapter, poll_timer);
	struct i2c_entry *entry = i2c_entry_get(root);
	struct i2c_adapter *adap;

	if (!entry)
		return HRTIMER_NORESTART;
	adap = entry->adapter;
	if (adap->algo->poll)
		adap->algo->poll(adap, entry, entry->poll_interval);
	i2c_start_timer(entry);
	i2c_entry_put(entry);
	return HRTIMER_NORESTART;
}

extern "C" struct i2c_entry *i2c_entry_get(struct i2c_adapter *adap)
{
	struct i2c_entry *entry;
	unsigned long flags;

	local_irq_save(flags);
	entry = i2c_queue_head(adap);
	if (entry && entry->state == I2C_ENTRY_STARTED)
		i2c_entry_use(entry);
	else
		entry = NULL;
	local_irq_restore(flags);
	return entry;
}
EXPORT_SYMBOL(i2c_entry_get);

extern "C" void i2c_op_done(struct i2c_entry *entry)
{
	static bool warned;
	unsigned long flags;
	bool release = false;

	local_irq_save(flags);
	if (entry->state != I2C_ENTRY_DONE) {
		entry->state = I2C_ENTRY_DONE;
		tasklet_schedule(&entry->adapter->done_tasklet);
		local_irq_restore(flags);
		return;
	}
	/* A second report drops a reference (a controller that holds one of
	 * its own ends it this way), but never the engine's own while the
	 * entry is still queued. */
	if (atomic_read(&entry->refcount) <= 1 && !list_empty(&entry->queue_node)) {
		local_irq_restore(flags);
		if (!warned) {
			warned = true;
			WARN(1, "i2c: repeated completion would release a queued entry\n");
		}
		return;
	}
	release = atomic_dec_and_test(&entry->refcount);
	local_irq_restore(flags);
	if (release && entry->release)
		entry->release(entry);
}
EXPORT_SYMBOL(i2c_op_done);

extern "C" void i2c_poll(struct i2c_client *client, u32 interval)
{
	struct i2c_adapter *adap = client->adapter;
	struct i2c_entry *entry = i2c_entry_get(adap);

	if (entry) {
		struct i2c_adapter *runs_on = entry->adapter;

		if (runs_on->algo->poll)
			runs_on->algo->poll(runs_on, entry, interval);
		i2c_entry_put(entry);
		adap = runs_on;
	}
	i2c_complete_entries(adap);
}
EXPORT_SYMBOL(i2c_poll);

static int _i2c_non_blocking_op(struct i2c_client *client, struct i2c_entry *entry, bool at_head)
{
	struct i2c_adapter *adap = client->adapter;
	unsigned long flags;

	if (!adap->algo->poll)
		return -ENOSYS;
	entry->addr = client->addr;
	entry->flags = client->flags;
	if (entry->kind == I2C_ENTRY_SMBUS) {
		entry->flags &= I2C_M_TEN | I2C_CLIENT_PEC | I2C_CLIENT_SCCB;
		if (!adap->algo->smbus_start && i2c_smbus_emu_format(adap, entry))
			return -EINVAL;
	}
	i2c_init_entry(adap, entry);
	local_irq_save(flags);
	i2c_link_entry(adap, entry, at_head);
	return _i2c_start_next_entry(adap, entry, flags);
}

extern "C" int i2c_non_blocking_op(struct i2c_client *client, struct i2c_entry *entry)
{
	return _i2c_non_blocking_op(client, entry, false);
}
EXPORT_SYMBOL(i2c_non_blocking_op);

extern "C" int i2c_non_blocking_op_head(struct i2c_client *client, struct i2c_entry *entry)
{
	return _i2c_non_blocking_op(client, entry, true);
}
EXPORT_SYMBOL(i2c_non_blocking_op_head);

/* ------------------------------------------------------------------ */
/* synchronous transfers                                               */

static void i2c_wait_done(struct i2c_entry *entry)
{
	complete(&entry->completion);
}

/* Queues a prepared entry of the caller and sleeps until the engine has
 * dropped its last reference. Returns true when it slept (the engine
 * dropped the record's own reference then); false when the entry never
 * got queued or failed to start (the caller still holds that reference). */
static bool i2c_queue_and_wait(struct i2c_adapter *adap, struct i2c_entry *entry)
{
	unsigned long flags;

	if (i2c_atomic_context()) {
		entry->status = -EAGAIN;
		return false;
	}
	entry->release = i2c_wait_done;
	local_irq_save(flags);
	list_add_tail(&entry->queue_node, adap->bus_queue);
	if (_i2c_start_next_entry(adap, entry, flags))
		return false;
	wait_for_completion(&entry->completion);
	return true;
}

/* Runs a kind-0 entry: queued when the controller can start operations
 * without waiting, otherwise through its classic transfer under the bus
 * lock (taken here when take_lock). Returns whether the caller slept. */
static bool i2c_transfer_entry(struct i2c_adapter *adap, struct i2c_entry *entry, bool take_lock)
{
	const struct i2c_algorithm *algo = adap->algo;

	i2c_init_entry(adap, entry);
	if (algo->master_start)
		return i2c_queue_and_wait(adap, entry);
	if (!algo->master_xfer) {
		entry->status = -EOPNOTSUPP;
		return false;
	}
	if (take_lock) {
		if (i2c_atomic_context()) {
			if (!rt_mutex_trylock(adap->shared_bus_lock)) {
				entry->status = -EAGAIN;
				return false;
			}
		} else {
			rt_mutex_lock(adap->shared_bus_lock);
		}
		entry->status = __i2c_transfer(adap, entry->msgs, entry->num);
		rt_mutex_unlock(adap->shared_bus_lock);
	} else {
		entry->status = __i2c_transfer(adap, entry->msgs, entry->num);
	}
	if (entry->done)
		entry->done(adap, entry);
	return false;
}

/* A zeroed entry: no done callback, no release. */
static struct i2c_entry *i2c_alloc_entry(void)
{
	return (struct i2c_entry *)kzalloc(sizeof(struct i2c_entry),
					   i2c_atomic_context() ? GFP_ATOMIC : GFP_KERNEL);
}

extern "C" int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	struct i2c_entry *entry = i2c_alloc_entry();
	int ret;

	if (!entry)
		return -ENOMEM;
	entry->kind = I2C_ENTRY_I2C;
	entry->msgs = msgs;
	entry->num = num;
	if (!i2c_transfer_entry(adap, entry, true))
		i2c_entry_put(entry);
	ret = entry->status;
	kfree(entry);
	return ret;
}
EXPORT_SYMBOL(i2c_transfer);

static s32 _i2c_smbus_xfer(struct i2c_adapter *adap, u16 addr, unsigned short flags,
			   char read_write, u8 command, int protocol,
			   union i2c_smbus_data *data, bool take_lock)
{
	const struct i2c_algorithm *algo = adap->algo;
	struct i2c_entry *entry = i2c_alloc_entry();
	s32 result;

	if (!entry)
		return -ENOMEM;
	entry->kind = I2C_ENTRY_SMBUS;
	entry->addr = addr;
	entry->flags = flags & (I2C_M_TEN | I2C_CLIENT_PEC | I2C_CLIENT_SCCB);
	entry->read_write = read_write;
	entry->command = command;
	entry->protocol = protocol;
	entry->data = data;
	i2c_init_entry(adap, entry);
	entry->status = -EOPNOTSUPP;

	/* The entry is freed at the end whether or not the engine dropped
	 * its references: nothing else holds one then. */
	if (algo->smbus_start) {
		i2c_queue_and_wait(adap, entry);
	} else if (algo->smbus_xfer) {
		unsigned long first = jiffies;
		int res = -EAGAIN;
		int tries;

		if (take_lock)
			rt_mutex_lock(adap->shared_bus_lock);
		for (tries = 0; tries <= adap->retries; tries++) {
			res = algo->smbus_xfer(adap, addr, entry->flags, read_write, command,
					       protocol, data);
			if (res != -EAGAIN)
				break;
			if (time_after(jiffies, first + adap->timeout))
				break;
		}
		entry->status = res;
		if (take_lock)
			rt_mutex_unlock(adap->shared_bus_lock);
	}

	if (entry->status == -EOPNOTSUPP) {
		if (!algo->master_xfer && !algo->master_start) {
			result = -EOPNOTSUPP;
		} else if (i2c_smbus_emu_format(adap, entry)) {
			result = -EINVAL;
		} else {
			i2c_transfer_entry(adap, entry, take_lock);
			result = entry->status <= 0 ? entry->status : 0;
		}
	} else {
		result = entry->status > 0 ? 0 : entry->status;
	}
	kfree(entry);
	return result;
}

extern "C" s32 i2c_smbus_xfer(struct i2c_adapter *adap, u16 addr, unsigned short flags,
			      char read_write, u8 command, int protocol, union i2c_smbus_data *data)
{
	return _i2c_smbus_xfer(adap, addr, flags, read_write, command, protocol, data, true);
}
EXPORT_SYMBOL(i2c_smbus_xfer);

extern "C" s32 i2c_smbus_xfer_nolock(struct i2c_adapter *adap, u16 addr, unsigned short flags,
				     char read_write, u8 command, int protocol,
				     union i2c_smbus_data *data)
{
	return _i2c_smbus_xfer(adap, addr, flags, read_write, command, protocol, data, false);
}
EXPORT_SYMBOL(i2c_smbus_xfer_nolock);

extern "C" void i2c_lock_adapter(struct i2c_adapter *adap)
{
	rt_mutex_lock(adap->shared_bus_lock);
}
EXPORT_SYMBOL_GPL(i2c_lock_adapter);

extern "C" void i2c_unlock_adapter(struct i2c_adapter *adap)
{
	rt_mutex_unlock(adap->shared_bus_lock);
}
EXPORT_SYMBOL_GPL(i2c_unlock_adapter);

/* ------------------------------------------------------------------ */
/* adapters                                                            */

static int i2c_register_adapter(struct i2c_adapter *adap)
{
	struct i2c_adapter *parent;
	int res;

	if (unlikely(adap->name[0] == '\0')) {
		pr_err("i2c-core: Attempt to register an adapter with no name!\n");
		return -EINVAL;
	}
	if (unlikely(!adap->algo)) {
		pr_err("i2c-core: Attempt to register adapter '%s' with no algo!\n", adap->name);
		return -EINVAL;
	}
	mutex_init(&adap->userspace_clients_lock);
	INIT_LIST_HEAD(&adap->userspace_clients);

	parent = i2c_parent_is_i2c_adapter(adap);
	if (parent) {
		/* a mux channel: the tree's lock, queue and timer are the root's */
		adap->shared_bus_lock = parent->shared_bus_lock;
		adap->bus_queue = parent->bus_queue;
		adap->bus_timer0 = parent->bus_timer0;
		adap->bus_timer = parent->bus_timer;
	} else {
		rt_mutex_init(&adap->real_bus_lock);
		adap->shared_bus_lock = &adap->real_bus_lock;
		INIT_LIST_HEAD(&adap->entry_queue);
		adap->bus_queue = &adap->entry_queue;
		hrtimer_init(&adap->poll_timer, CLOCK_MONOTONIC, HRTIMER_MODE_REL);
		adap->poll_timer.function = i2c_handle_timer;
		adap->bus_timer0 = &adap->poll_timer;
		adap->bus_timer = &adap->poll_timer;
	}
	tasklet_init(&adap->done_tasklet, i2c_op_done_tasklet, (unsigned long)adap);
	adap->done_hook = NULL;

	if (adap->timeout == 0)
		adap->timeout = HZ;

	res = i2c_adapter_device_add(adap);
	if (res)
		tasklet_kill(&adap->done_tasklet);
	return res;
}

/* Registers the adapter as bus nr, or under a free number when nr < 0. */
static int i2c_add_adapter_nr(struct i2c_adapter *adap, int nr)
{
	int res = i2c_adapter_nr_claim(adap, nr);

	if (res)
		return res;
	res = i2c_register_adapter(adap);
	if (res)
		i2c_adapter_nr_release(adap);
	return res;
}

extern "C" int i2c_add_adapter(struct i2c_adapter *adap)
{
	return i2c_add_adapter_nr(adap, -1);
}
EXPORT_SYMBOL(i2c_add_adapter);

extern "C" int i2c_add_numbered_adapter(struct i2c_adapter *adap)
{
	return i2c_add_adapter_nr(adap, adap->nr);
}
EXPORT_SYMBOL_GPL(i2c_add_numbered_adapter);

/* Whether entry belongs to adap: queued on it, or, for a mux channel, in
 * flight on its parent (whose done hook then carries the channel's record,
 * the channel adapter's algo_data). */
static bool i2c_entry_of(struct i2c_adapter *adap, struct i2c_entry *entry)
{
	struct i2c_adapter *runs_on = entry->adapter;

	if (runs_on == adap)
		return true;
	return runs_on && runs_on->done_hook && runs_on->done_hook_data &&
	       runs_on->done_hook_data == adap->algo_data;
}

/* Takes the waiting entries of the adapter (every entry of the tree for a
 * root) off the queue onto gone, completed with -ENODEV; true once no
 * entry of it is left in flight. */
static bool i2c_del_settled(struct i2c_adapter *adap, bool root, struct list_head *gone)
{
	struct i2c_entry *entry, *next;
	unsigned long flags;
	bool busy = false;

	local_irq_save(flags);
	list_for_each_entry_safe(entry, next, adap->bus_queue, queue_node) {
		if (!root && !i2c_entry_of(adap, entry))
			continue;
		if (entry->state == I2C_ENTRY_QUEUED) {
			list_move_tail(&entry->queue_node, gone);
			entry->status = -ENODEV;
			entry->state = I2C_ENTRY_DONE;
		} else {
			busy = true;
		}
	}
	if (atomic_read(&i2c_finishing))
		busy = true;
	local_irq_restore(flags);
	return !busy;
}

/* The engine's part of an adapter's removal. A started entry of the
 * adapter is left to finish (or to be aborted by its controller); the
 * waiting ones are completed with -ENODEV, their done callbacks running
 * as in the completion tasklet. A root's poll timer is cancelled; a mux
 * channel leaves the tree's timer to the root, whose head may be polled. */
static void i2c_engine_del(struct i2c_adapter *adap)
{
	bool root = !i2c_parent_is_i2c_adapter(adap);
	LIST_HEAD(gone);

	atomic_inc(&i2c_deleters);
	wait_event(i2c_del_wait, i2c_del_settled(adap, root, &gone));
	atomic_dec(&i2c_deleters);

	local_bh_disable();
	while (!list_empty(&gone))
		i2c_finish_entry(list_first_entry(&gone, struct i2c_entry, queue_node));
	local_bh_enable();

	if (root)
		hrtimer_cancel(adap->bus_timer);
	tasklet_kill(&adap->done_tasklet);
}

extern "C" void i2c_del_adapter(struct i2c_adapter *adap)
{
	if (!i2c_adapter_registered(adap)) {
		pr_debug("i2c-core: attempting to delete unregistered adapter [%s]\n", adap->name);
		return;
	}
	i2c_adapter_detach_clients(adap);
	i2c_engine_del(adap);
	i2c_adapter_device_del(adap);
}
EXPORT_SYMBOL(i2c_del_adapter);

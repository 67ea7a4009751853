// Sleeping locks, atomics, bit operations, RCU, lists and krefs.
#include <gtest/gtest.h>
#include <linux/kernel.h>
#include <linux/atomic.h>
#include <linux/bitops.h>
#include <linux/delay.h>
#include <linux/kref.h>
#include <linux/kthread.h>
#include <linux/list.h>
#include <linux/mutex.h>
#include <linux/rculist.h>
#include <linux/rcupdate.h>
#include <linux/rtmutex.h>
#include <linux/rwsem.h>
#include <linux/semaphore.h>
#include <linux/spinlock.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/time.h>

#include <atomic>
#include <sched.h>
#include <thread>
#include <vector>

namespace {
// Each test puts one primitive through its free and its contended path and checks return codes,
// counts and elapsed jiffies. Contention comes from kthreads, from ProcessThread callers acting as
// a simulated process, and from plain std::thread. A test starts the waiter, lets the simulation
// run with settle, run_pending or advance_jiffies, checks that the waiter is still blocked, and
// then releases what it waits for. Argument structs live on the test's stack and reach the threads
// by pointer, so the threads must be done with them before the test returns. The counters
// rcu_freed and released are shared globals, zeroed before use.
struct shared_count {
	struct mutex lock;
	// Changed only under lock, so a plain int is enough; any value but 1 right after the increment
	// means two holders.
	int inside;
	int overlaps;
	int rounds[2];
};

struct worker_arg {
	shared_count *s;
	int idx;
};

// After its five rounds the worker parks instead of returning, so that the task is still there
// when the test calls kthread_stop on it.
int mutex_worker(void *p)
{
	auto *a = static_cast<worker_arg *>(p);
	for (int i = 0; i < 5; i++) {
		mutex_lock(&a->s->lock);
		if (++a->s->inside != 1)
			a->s->overlaps++;
		msleep(4); /* holds the mutex across a sleep */
		a->s->inside--;
		a->s->rounds[a->idx]++;
		mutex_unlock(&a->s->lock);
	}
	while (!kthread_should_stop()) {
		// The state is set before the stop flag is tested. A wakeup that arrives between the test
		// and schedule() then puts the task back to running; in the other order it would be lost
		// and the thread would sleep on.
		set_current_state(TASK_INTERRUPTIBLE);
		if (!kthread_should_stop())
			schedule();
		__set_current_state(TASK_RUNNING);
	}
	// Comes back through kthread_stop: index 0 gives 10, index 1 gives 11, which tells the two
	// workers apart.
	return a->idx + 10;
}
} // namespace

TEST(Mutex, ExcludesKernelThreadsAcrossSleeps)
{
	shared_count s{};
	mutex_init(&s.lock);
	worker_arg a0{&s, 0}, a1{&s, 1};
	struct task_struct *t0 = kthread_run(mutex_worker, &a0, "mtx-%d", 0);
	struct task_struct *t1 = kthread_run(mutex_worker, &a1, "mtx-%d", 1);
	ASSERT_FALSE(IS_ERR(t0));
	ASSERT_FALSE(IS_ERR(t1));
	EXPECT_STREQ(t0->comm, "mtx-0");
	unsigned long j0 = jiffies;
	// 5 rounds * 2 threads * 2 jiffies, less one, is 19: a jiffy too few for ten sleeps that may
	// not overlap. Had both threads slept at the same time, all ten rounds could be done by now.
	sim::advance_jiffies(5 * 2 * 2 - 1);
	EXPECT_LT(s.rounds[0] + s.rounds[1], 10) << "ten sleeps of 2 jiffies in a row need 20";
	sim::advance_jiffies(30);
	EXPECT_EQ(s.rounds[0], 5);
	EXPECT_EQ(s.rounds[1], 5);
	EXPECT_EQ(s.overlaps, 0);
	EXPECT_GE(jiffies - j0, 20ul);
	EXPECT_EQ(kthread_stop(t0), 10);
	EXPECT_EQ(kthread_stop(t1), 11);
}

TEST(Mutex, TryLockAndInterruptedWait)
{
	DEFINE_MUTEX(m);
	EXPECT_FALSE(mutex_is_locked(&m));
	EXPECT_EQ(mutex_trylock(&m), 1);
	EXPECT_TRUE(mutex_is_locked(&m));
	EXPECT_EQ(mutex_trylock(&m), 0);

	struct task_struct *p = sim::process_create("waiter", false);
	// 1 is neither success nor -EINTR, so it shows that the lock call has not returned yet.
	int ret = 1;
	sim::ProcessThread waiter(p, [&] { ret = mutex_lock_interruptible(&m); });
	sim::settle();
	EXPECT_EQ(ret, 1) << "blocked on the held mutex";
	send_sig(SIGUSR1, p, 0);
	// The join comes before ret is read, since the waiter's lambda writes it.
	waiter.join();
	EXPECT_EQ(ret, -EINTR);
	mutex_unlock(&m);

	/* a waiter gets the lock when it is released */
	sim::deliver_signals(p);
	mutex_lock(&m);
	ret = 1;
	// The same process waits again. Its SIGUSR1 had to be delivered first, because a pending
	// signal would end this wait with -EINTR too.
	sim::ProcessThread taker(p, [&] {
		ret = mutex_lock_interruptible(&m);
		if (!ret)
			mutex_unlock(&m);
	});
	sim::settle();
	EXPECT_EQ(ret, 1);
	mutex_unlock(&m);
	taker.join();
	EXPECT_EQ(ret, 0);
}

TEST(Mutex, ReleaseByAnotherThreadIsAWarning)
{
	DEFINE_MUTEX(m);
	mutex_lock(&m);
	// The mutex belongs to the test's thread, so the unlock comes from a non-owner. It is reported
	// once but still releases the mutex.
	std::thread([&] { mutex_unlock(&m); }).join();
	EXPECT_EQ(sim::faults().warns, 1);
	EXPECT_FALSE(mutex_is_locked(&m));
	sim::faults_clear();
}

namespace {
struct sem_arg {
	struct semaphore *sem;
	std::atomic<int> got;
};
// Takes one unit and never gives it back, so the count stays lowered after the thread has ended.
int sem_taker(void *p)
{
	auto *a = static_cast<sem_arg *>(p);
	down(a->sem);
	a->got++;
	return 0;
}
} // namespace

TEST(Semaphore, CountsAndTimesOut)
{
	struct semaphore sem;
	// From 2, down leaves 1 and the first down_trylock leaves 0, so the second fails. Its result
	// is the reverse of mutex_trylock: 0 means taken.
	sema_init(&sem, 2);
	down(&sem);
	EXPECT_EQ(down_trylock(&sem), 0);
	EXPECT_EQ(down_trylock(&sem), 1) << "1 means not taken";

	sem_arg a{&sem, {0}};
	struct task_struct *t = kthread_run(sem_taker, &a, "sem-taker");
	// sem_taker returns by itself, without waiting for kthread_stop, so a reference holds the task
	// struct until the put below.
	get_task_struct(t);
	sim::settle();
	EXPECT_EQ(a.got, 0);
	up(&sem);
	sim::settle();
	EXPECT_EQ(a.got, 1);
	put_task_struct(t);

	unsigned long j0 = jiffies;
	// The up() above went to sem_taker, so the count is 0 again and the whole timeout of 10
	// jiffies passes.
	EXPECT_EQ(down_timeout(&sem, 10), -ETIME);
	EXPECT_EQ(jiffies - j0, 10ul);
	up(&sem);
	EXPECT_EQ(down_timeout(&sem, 10), 0);

	DEFINE_SEMAPHORE(one);
	EXPECT_EQ(down_interruptible(&one), 0);
	up(&one);
}

TEST(RwSem, ReadersShareWritersExclude)
{
	DECLARE_RWSEM(sem);
	EXPECT_EQ(down_read_trylock(&sem), 1);
	EXPECT_EQ(down_read_trylock(&sem), 1);
	EXPECT_EQ(down_write_trylock(&sem), 0);
	up_read(&sem);
	up_read(&sem);
	down_write(&sem);
	EXPECT_EQ(down_read_trylock(&sem), 0);
	// The writer becomes a reader without letting go in between. Another reader can now join, and
	// two up_read calls are needed: one for the downgraded hold, one for the new reader.
	downgrade_write(&sem);
	EXPECT_EQ(down_read_trylock(&sem), 1);
	up_read(&sem);
	up_read(&sem);
	EXPECT_FALSE(rwsem_is_locked(&sem));

	rwlock_t rw;
	rwlock_init(&rw);
	EXPECT_TRUE(read_trylock(&rw));
	EXPECT_TRUE(read_trylock(&rw));
	EXPECT_FALSE(write_trylock(&rw));
	read_unlock(&rw);
	read_unlock(&rw);
	unsigned long f;
	write_lock_irqsave(&rw, f);
	EXPECT_TRUE(irqs_disabled());
	EXPECT_FALSE(read_trylock(&rw));
	write_unlock_irqrestore(&rw, f);

	DEFINE_RT_MUTEX(rt);
	rt_mutex_lock(&rt);
	EXPECT_TRUE(rt_mutex_is_locked(&rt));
	EXPECT_EQ(rt_mutex_trylock(&rt), 0);
	rt_mutex_unlock(&rt);
	EXPECT_EQ(rt_mutex_lock_interruptible(&rt, 0), 0);
	rt_mutex_unlock(&rt);
}

TEST(Atomic, Operations)
{
	// Values in turn: 1, 2, 5, unchanged by the failed cmpxchg, 1, 0, unchanged by inc_not_zero,
	// 7, 8, unchanged because 8 is the excluded value, and 0.
	atomic_t a = ATOMIC_INIT(1);
	atomic_inc(&a);
	EXPECT_EQ(atomic_read(&a), 2);
	EXPECT_EQ(atomic_add_return(3, &a), 5);
	EXPECT_EQ(atomic_cmpxchg(&a, 4, 9), 5) << "no exchange when the old value differs";
	EXPECT_EQ(atomic_cmpxchg(&a, 5, 1), 5);
	EXPECT_TRUE(atomic_dec_and_test(&a));
	EXPECT_FALSE(atomic_inc_not_zero(&a));
	EXPECT_EQ(atomic_xchg(&a, 7), 0);
	EXPECT_TRUE(atomic_add_unless(&a, 1, 6));
	EXPECT_FALSE(atomic_add_unless(&a, 1, 8));
	EXPECT_TRUE(atomic_sub_and_test(8, &a));

	// The low 32 bits are all ones, so the increment must carry into the upper half.
	atomic64_t b = ATOMIC64_INIT(0x1ffffffffLL);
	atomic64_inc(&b);
	EXPECT_EQ(atomic64_read(&b), 0x200000000LL);
	EXPECT_EQ(atomic64_cmpxchg(&b, 0x200000000LL, -1), 0x200000000LL);
	EXPECT_TRUE(atomic64_inc_and_test(&b));

	unsigned long w = 5;
	EXPECT_EQ(cmpxchg(&w, 5UL, 6UL), 5UL);
	EXPECT_EQ(xchg(&w, 1UL), 6UL);

	// Holds the four threads back until all are started, so that their loops overlap; an increment
	// that is not atomic would then end below 40000.
	std::atomic<bool> go{false};
	atomic_t shared = ATOMIC_INIT(0);
	std::vector<std::thread> ts;
	for (int i = 0; i < 4; i++)
		ts.emplace_back([&] {
			while (!go)
				sched_yield();
			for (int k = 0; k < 10000; k++)
				atomic_inc(&shared);
		});
	go = true;
	for (auto &t : ts)
		t.join();
	EXPECT_EQ(atomic_read(&shared), 40000);
}

TEST(Bitops, BitsAndSearches)
{
	DECLARE_BITMAP(map, 100) = {};
	// With no bit set the search returns the size it was given.
	EXPECT_EQ(find_first_bit(map, 100), 100ul);
	set_bit(3, map);
	__set_bit(64, map);
	set_bit(99, map);
	EXPECT_TRUE(test_bit(64, map));
	EXPECT_FALSE(test_bit(65, map));
	EXPECT_EQ(find_first_bit(map, 100), 3ul);
	EXPECT_EQ(find_next_bit(map, 100, 4), 64ul);
	// Bit 99 is set but lies outside a size of 99, so the 99 returned here means nothing was
	// found.
	EXPECT_EQ(find_next_bit(map, 99, 65), 99ul) << "size bounds the search";
	EXPECT_EQ(find_first_zero_bit(map, 100), 0ul);
	EXPECT_TRUE(test_and_set_bit(3, map));
	EXPECT_TRUE(test_and_clear_bit(3, map));
	EXPECT_FALSE(test_and_clear_bit(3, map));
	unsigned long bit, n = 0;
	// Bit 3 was cleared above, which leaves 64 and 99.
	for_each_set_bit(bit, map, 100)
		n++;
	EXPECT_EQ(n, 2ul);

	// ffs and fls count from 1 and give 0 for no bit. 0x8000000F has its lowest bit at 1, its
	// highest at 32, and five bits set.
	struct { unsigned int v; int ffs_, fls_; unsigned int hw; } cases[] = {
		{0, 0, 0, 0}, {1, 1, 1, 1}, {0x80, 8, 8, 1}, {0x8000000F, 1, 32, 5}, {0xFFFFFFFF, 1, 32, 32},
	};
	for (auto &c : cases) {
		EXPECT_EQ(ffs((int)c.v), c.ffs_) << c.v;
		EXPECT_EQ(fls((int)c.v), c.fls_) << c.v;
		EXPECT_EQ(hweight32(c.v), c.hw) << c.v;
	}
	// The underscored forms count from 0, so 0x10 gives 4 where ffs would give 5; they are
	// undefined for 0.
	EXPECT_EQ(__ffs(0x10UL), 4ul);
	EXPECT_EQ(__fls(0x10UL), 4ul);
	EXPECT_EQ(ffz(0x7UL), 3ul);
	EXPECT_EQ(fls64(1ULL << 40), 41);
	// Only the low eight of the nine set bits count.
	EXPECT_EQ(hweight8(0x1ff), 8u);
}

namespace {
struct rcu_obj {
	int value;
	struct rcu_head rcu;
};
struct rcu_obj *rcu_ptr;
int rcu_freed;
// The callback gets the embedded head and steps back to the object around it, so queueing needs no
// allocation.
void rcu_free(struct rcu_head *h)
{
	rcu_freed++;
	delete container_of(h, struct rcu_obj, rcu);
}

struct sync_arg {
	std::atomic<bool> done;
};
int synchronizer(void *p)
{
	synchronize_rcu();
	static_cast<sync_arg *>(p)->done = true;
	return 0;
}
} // namespace

TEST(Rcu, GracePeriodWaitsForTheReaderThatWasInside)
{
	rcu_ptr = new rcu_obj{1, {}};
	std::atomic<bool> inside{false}, leave{false};
	int seen = 0;
	std::thread reader([&] {
		rcu_read_lock();
		struct rcu_obj *p = rcu_dereference(rcu_ptr);
		// Set only after the dereference, so the test replaces the pointer while the reader surely
		// holds the old object.
		inside = true;
		while (!leave)
			sched_yield();
		seen = p->value; /* still valid: no grace period has ended */
		rcu_read_unlock();
	});
	while (!inside)
		sched_yield();

	struct rcu_obj *old = rcu_ptr;
	struct rcu_obj *fresh = new rcu_obj{2, {}};
	// The new object is published before the old one is queued for freeing; readers that start
	// later can no longer reach the old one.
	rcu_assign_pointer(rcu_ptr, fresh);
	rcu_freed = 0;
	call_rcu(&old->rcu, rcu_free);
	sync_arg a{{false}};
	struct task_struct *t = kthread_run(synchronizer, &a, "rcu-sync");
	ASSERT_FALSE(IS_ERR(t));
	sim::run_pending();
	EXPECT_FALSE(a.done) << "the grace period ended under a reader";
	EXPECT_EQ(rcu_freed, 0);
	/* a reader that starts now does not hold up the earlier grace period */
	leave = true;
	reader.join();
	EXPECT_EQ(seen, 1);
	sim::run_pending();
	EXPECT_TRUE(a.done);
	EXPECT_EQ(rcu_freed, 1);
	// The second object never went through call_rcu, and the only reader has been joined, so it is
	// deleted directly.
	delete rcu_ptr;
	rcu_ptr = nullptr;
	synchronize_rcu(); /* no reader: returns at once */
}

namespace {
struct item {
	int v;
	struct list_head node;
	struct hlist_node hnode;
	struct kref ref;
};
int released;
// Counts instead of freeing, since the items are elements of an array on the test's stack.
void item_release(struct kref *k)
{
	released++;
	(void)container_of(k, struct item, ref);
}
} // namespace

TEST(List, OperationsAndSafeRemoval)
{
	LIST_HEAD(head);
	item items[5];
	for (int i = 0; i < 5; i++) {
		items[i].v = i;
		list_add_tail(&items[i].node, &head);
	}
	list_move(&items[4].node, &head);
	std::vector<int> order;
	item *it, *n;
	list_for_each_entry(it, &head, node)
		order.push_back(it->v);
	EXPECT_EQ(order, (std::vector<int>{4, 0, 1, 2, 3}));
	// n holds the next entry before the body runs, as list_del poisons the links of the current
	// one. Removing 4, 0 and 2 leaves 1 and 3.
	list_for_each_entry_safe(it, n, &head, node)
		if (it->v % 2 == 0)
			list_del(&it->node);
	order.clear();
	list_for_each_entry_reverse(it, &head, node)
		order.push_back(it->v);
	EXPECT_EQ(order, (std::vector<int>{3, 1}));
	EXPECT_EQ(items[0].node.next, LIST_POISON1);
	EXPECT_EQ(list_first_entry(&head, item, node)->v, 1);

	LIST_HEAD(other);
	list_splice_init(&head, &other);
	EXPECT_TRUE(list_empty(&head));
	EXPECT_FALSE(list_is_singular(&other));
	list_del_init(&items[1].node);
	EXPECT_TRUE(list_is_singular(&other));

	HLIST_HEAD(hh);
	hlist_add_head(&items[0].hnode, &hh);
	hlist_add_head(&items[1].hnode, &hh);
	order.clear();
	hlist_for_each_entry(it, &hh, hnode)
		order.push_back(it->v);
	EXPECT_EQ(order, (std::vector<int>{1, 0}));
	hlist_del_init(&items[1].hnode);
	EXPECT_TRUE(hlist_unhashed(&items[1].hnode));
	EXPECT_EQ(hh.first, &items[0].hnode);

	LIST_HEAD(rl);
	list_add_tail_rcu(&items[2].node, &rl);
	list_add_rcu(&items[3].node, &rl);
	order.clear();
	rcu_read_lock();
	list_for_each_entry_rcu(it, &rl, node)
		order.push_back(it->v);
	rcu_read_unlock();
	EXPECT_EQ(order, (std::vector<int>{3, 2}));
	list_del_rcu(&items[3].node);
	EXPECT_EQ(list_first_or_null_rcu(&rl, item, node), &items[2]);

	released = 0;
	// The count goes 1, 2, 1, 0. Only the put that reaches 0 calls item_release and returns 1, and
	// from 0 no new reference can be taken.
	kref_init(&items[0].ref);
	kref_get(&items[0].ref);
	EXPECT_EQ(kref_put(&items[0].ref, item_release), 0);
	EXPECT_EQ(kref_put(&items[0].ref, item_release), 1);
	EXPECT_EQ(released, 1);
	EXPECT_FALSE(kref_get_unless_zero(&items[0].ref));
}

/*
 * The Ebbel event block: cause 22 of each ASIC signals MAC addresses
 * learnt by the forwarding hardware (two caches of 128 entries) and
 * Ethernet OAM events (a 32-slot table). The cause-22 callback masks the
 * cause and schedules a tasklet; the tasklet drains both sources into
 * per-ASIC software queues and reopens the cause. When a queue overflows,
 * its source's interrupt goes off and a kernel thread polls until user
 * space (/dev/kelbemem) has made room.
 *
 * Locking: each queue's spinlock (interrupts saved) guards its record; the
 * register accesses inside take g_kelbe_mmi_spinlock and the reader
 * wake-ups g_kelbe_iomem_spinlock, always after the queue's lock. Nothing
 * touches user memory under a queue's lock: readers (one at a time per
 * queue) copy the waiting entries out under the lock, store them to the
 * user buffer without it, and take them off the queue only when the store
 * worked.
 */
#include <linux/module.h>
#include <linux/kernel.h>
#include <linux/types.h>
#include <linux/string.h>
#include <linux/err.h>
#include <linux/sched.h>
#include <linux/kthread.h>
#include <linux/mutex.h>
#include <linux/spinlock.h>
#include <linux/interrupt.h>
#include <linux/jiffies.h>
#include <linux/wait.h>
#include <linux/uaccess.h>

#include "kelbe_pci_internal.h"
#include "kelbe_ebbel.h"

#define MACLRN_HDR "KELBEMACLRN"
#define EOAM_HDR   "KelbeEoamIntr"

/* FE-block registers */
#define FE_TOP_ENABLE       0x000010u
#define FE_TOP_STATUS_CLR   0x00001Cu
#define FE_ENABLE_A         0xA00010u
#define FE_DISABLE_A        0xA00014u
#define FE_STATUS_A         0xA00018u
#define FE_STATUS_A_CLR     0xA0001Cu
#define FE_ENABLE_B         0x800010u
#define FE_STATUS_B         0x800018u
#define FE_STATUS_B_CLR     0x80001Cu
#define FE_MAC_A_VALID      0xA80048u
#define FE_MAC_A_ENTRIES    0xA90000u
#define FE_MAC_A_INTR_CLR   0xA80068u
#define FE_MAC_A_INTR_ENA   0xA8006Cu
#define FE_MAC_A_INTR_DIS   0xA80070u
#define FE_MAC_B_VALID      0x9C0064u
#define FE_MAC_B_ENTRIES    0x9C8000u
#define FE_MAC_B_INTR_CLR   0x9C0038u
#define FE_MAC_B_INTR_ENA   0x9C003Cu
#define FE_MAC_B_INTR_DIS   0x9C0040u
#define FE_OAM_VALID        0x30000200u
#define FE_OAM_CLEAR        0x30000208u
#define FE_OAM_SLOTS        0x30004800u

#define STATUS_A_OAM        0x2000u
#define STATUS_A_MAC        0xE00000u
#define STATUS_B_MAC        0x8u
#define TOP_MAC             0x5u
#define TOP_OAM             0x4u

#define EBBEL_CAUSE         (1u << KELBE_EBBEL_INT_BIT)
#define EOAM_POLL_MSECS     64

extern "C" {
struct kelbe_mac_learning_fifo g_kelbe_mac_learning_fifo[KELBE_MAX_ASICS];
struct kelbe_eoam_intr_fifo g_kelbe_eoam_intr_fifo[KELBE_MAX_ASICS];
struct task_struct *kelbe_mac_learning_task;
struct task_struct *kelbe_eoam_intr_task;
u32 g_kelbe_mac_learning_polling_only_mode;
u32 vorn_mac_learning_wait_msecs = 32;
u8 kelbe_ebbel_intr_asic_id[KELBE_MAX_ASICS];
}

static void kelbe_ebbel_intr_handler(int asic, u32 int_status);
static void kelbe_ebbel_intr_tasklet_handler(unsigned long data);
static DECLARE_TASKLET(kelbe_ebbel_intr_tasklet, kelbe_ebbel_intr_tasklet_handler, 0);
struct kelbe_int_cb kelbe_ebbel_intr_hdlr_cb = { kelbe_ebbel_intr_handler, KELBE_EBBEL_INT_BIT, 0,
						 NULL };

/* The reader side of each queue: one reader at a time, the entries it is
 * handing out, and a count of flushes so that a reader can tell that the
 * queue was emptied under it. */
struct kelbe_fifo_reader {
	struct mutex lock;
	u32 flushes;
};
static struct kelbe_fifo_reader mac_readers[KELBE_MAX_ASICS];
static struct kelbe_fifo_reader eoam_readers[KELBE_MAX_ASICS];
static struct kelbe_mac_learning_entry mac_out[KELBE_MAX_ASICS][KELBE_MAC_FIFO_LEN];
static u32 eoam_out[KELBE_MAX_ASICS][KELBE_EOAM_FIFO_LEN];

/* thread creation and stop */
static DEFINE_MUTEX(kelbe_ebbel_task_mutex);
static DECLARE_WAIT_QUEUE_HEAD(mac_kthread_wq);
static DECLARE_WAIT_QUEUE_HEAD(eoam_kthread_wq);
static int mac_kthread_kick;
static int eoam_kthread_kick;

static int kelbe_count(void)
{
	return no_of_kelbes < KELBE_MAX_ASICS ? no_of_kelbes : KELBE_MAX_ASICS;
}

static u32 fe_read(u32 asic, u32 addr)
{
	u32 v = 0;

	kelbe_fe_reg_read_intr(asic, addr, 0, 1, &v);
	return v;
}

static void fe_write(u32 asic, u32 addr, u32 v)
{
	kelbe_fe_reg_write_intr(asic, addr, 0, 1, &v);
}

static void fe_set_bits(u32 asic, u32 addr, u32 bits)
{
	fe_write(asic, addr, fe_read(asic, addr) | bits);
}

/* ------------------------------------------------------------------ */
/* Ebbel dispatch                                                      */
/* ------------------------------------------------------------------ */

static void kelbe_mac_learning_intr_tasklet_handler(u32 asic);
static void kelbe_eoam_intr_tasklet_handler(u32 asic);

/* MSI context */
static void kelbe_ebbel_intr_handler(int asic, u32 int_status)
{
	(void)int_status;
	if (asic < 0 || asic >= KELBE_MAX_ASICS)
		return;
	kelbe_set_intr_mask((u32)asic, EBBEL_CAUSE);
	WRITE_ONCE(kelbe_ebbel_intr_asic_id[asic], 1);
	tasklet_schedule(&kelbe_ebbel_intr_tasklet);
}

static void kelbe_ebbel_intr_tasklet_handler(unsigned long data)
{
	int i;

	(void)data;
	for (i = 0; i < kelbe_count(); i++) {
		u32 a, b;

		if (READ_ONCE(kelbe_ebbel_intr_asic_id[i]) != 1)
			continue;
		a = fe_read((u32)i, FE_STATUS_A);
		b = fe_read((u32)i, FE_STATUS_B);
		if (a & STATUS_A_OAM)
			kelbe_eoam_intr_tasklet_handler((u32)i);
		if ((a & STATUS_A_MAC) || (b & STATUS_B_MAC))
			kelbe_mac_learning_intr_tasklet_handler((u32)i);
		WRITE_ONCE(kelbe_ebbel_intr_asic_id[i], 0);
		kelbe_clr_intr_mask((u32)i, EBBEL_CAUSE);
	}
}

void kelbe_ebbel_intr_enable(u32 asic)
{
	kelbe_clr_intr_mask(asic, EBBEL_CAUSE);
}

/* ------------------------------------------------------------------ */
/* What the two queues share                                           */
/* ------------------------------------------------------------------ */

/* One step of a ring index; a wrap back to 0 is counted. */
static void kelbe_fifo_advance(u32 *idx, u32 *wraps, u32 len)
{
	if (++*idx == len) {
		*idx = 0;
		(*wraps)++;
	}
}

/* Creates the thread if there is none: 0 or its creation error. */
static int kelbe_ebbel_kthread_get(struct task_struct **task, int (*fn)(void *), const char *name,
				   const char *hdr, const char *what)
{
	struct task_struct *t;
	int ret = 0;

	mutex_lock(&kelbe_ebbel_task_mutex);
	if (!*task) {
		t = kthread_run(fn, NULL, "%s", name);
		if (IS_ERR(t)) {
			ret = (int)PTR_ERR(t);
			printk("\0013%s: create %s failed, error=%d)\n", hdr, what, ret);
		} else {
			WRITE_ONCE(*task, t);
		}
	}
	mutex_unlock(&kelbe_ebbel_task_mutex);
	return ret;
}

static void kelbe_ebbel_kthread_stop(struct task_struct **task)
{
	struct task_struct *t;

	mutex_lock(&kelbe_ebbel_task_mutex);
	t = *task;
	WRITE_ONCE(*task, NULL);
	mutex_unlock(&kelbe_ebbel_task_mutex);
	if (t)
		kthread_stop(t);
}

/* One kind of queue (MAC learning, Ethernet OAM) for the start and the
 * read, which both kinds run alike; each function finds the ASIC's queue
 * by its index. */
struct kelbe_fifo_kind {
	const char *hdr;
	/* the polling thread, made at the first start */
	struct task_struct **task;
	int (*thread)(void *);
	const char *thread_name;
	const char *thread_what;
	/* switches the source on once the queue is started (queue lock held) */
	void (*hw_start)(u32 asic);
	/* the reader side of each ASIC's queue */
	struct kelbe_fifo_reader *readers;
	size_t entry_size;
	/* copies up to max waiting entries, oldest first, to the reader's
	 * buffer (queue lock held): how many */
	u32 (*copy_out)(u32 asic, u32 max);
	const void *(*out)(u32 asic);
	/* takes the n entries copied off the queue (queue lock held): whether
	 * the readers are to be woken again, the reader having wanted want */
	bool (*take)(u32 asic, u32 n, u32 want);
};

/* 0, -EBUSY for a queue started already, or the thread's creation error. */
static int kelbe_fifo_start(const struct kelbe_fifo_kind *k, u32 asic, spinlock_t *lock, u8 *qflags)
{
	unsigned long flags;
	int ret;

	spin_lock_irqsave(lock, flags);
	ret = (*qflags & KELBE_FIFO_STARTED) ? -EBUSY : 0;
	spin_unlock_irqrestore(lock, flags);
	if (ret)
		return ret;

	/* outside any spinlock: creating a thread sleeps */
	ret = kelbe_ebbel_kthread_get(k->task, k->thread, k->thread_name, k->hdr, k->thread_what);
	if (ret)
		return ret;

	spin_lock_irqsave(lock, flags);
	if (*qflags & KELBE_FIFO_STARTED) {
		spin_unlock_irqrestore(lock, flags);
		return -EBUSY;
	}
	*qflags |= KELBE_FIFO_STARTED;
	k->hw_start(asic);
	spin_unlock_irqrestore(lock, flags);
	return 0;
}

/* Up to max entries of a started queue to buf: the bytes stored, or
 * -EFAULT with nothing taken. The entries are copied out under the
 * queue's lock, stored without it, and taken off only when the store
 * worked and no flush emptied the queue meanwhile. */
static long kelbe_fifo_read(const struct kelbe_fifo_kind *k, u32 asic, spinlock_t *lock,
			    const u8 *qflags, void __user *buf, u32 max, u32 want)
{
	struct kelbe_fifo_reader *rd = &k->readers[asic];
	unsigned long flags;
	u32 n, flushes;
	bool again = false;

	mutex_lock(&rd->lock);
	spin_lock_irqsave(lock, flags);
	if (!(*qflags & KELBE_FIFO_STARTED)) {
		spin_unlock_irqrestore(lock, flags);
		mutex_unlock(&rd->lock);
		return 0;
	}
	n = k->copy_out(asic, max);
	flushes = rd->flushes;
	spin_unlock_irqrestore(lock, flags);

	if (n && copy_to_user(buf, k->out(asic), n * k->entry_size)) {
		mutex_unlock(&rd->lock);
		return -EFAULT;
	}

	spin_lock_irqsave(lock, flags);
	if (n && flushes == rd->flushes)
		again = k->take(asic, n, want);
	if (again)
		kelbe_iomem_wake_select(asic);
	spin_unlock_irqrestore(lock, flags);
	mutex_unlock(&rd->lock);
	return (long)(n * k->entry_size);
}

/* ------------------------------------------------------------------ */
/* MAC learning                                                        */
/* ------------------------------------------------------------------ */

static bool mac_entry_empty(const struct kelbe_mac_learning_entry *e)
{
	return e->w[0] == 0 && e->w[1] == 0;
}

static void kelbe_mac_learning_init(void)
{
	int i;

	for (i = 0; i < KELBE_MAX_ASICS; i++) {
		struct kelbe_mac_learning_fifo *q = &g_kelbe_mac_learning_fifo[i];

		memset(q, 0, sizeof(*q));
		spin_lock_init(&q->spinlock);
		q->asic = (u8)i;
		mutex_init(&mac_readers[i].lock);
		mac_readers[i].flushes = 0;
	}
	g_kelbe_mac_learning_polling_only_mode = 0;
	vorn_mac_learning_wait_msecs = 32;
}

static void kelbe_mac_learning_wake(void)
{
	WRITE_ONCE(mac_kthread_kick, 1);
	wake_up_interruptible(&mac_kthread_wq);
}

/* queue lock held */
static void kelbe_mac_learning_intr_enable(struct kelbe_mac_learning_fifo *q)
{
	fe_write(q->asic, FE_MAC_B_INTR_ENA, 1);
	fe_write(q->asic, FE_MAC_A_INTR_ENA, 1);
	q->flags |= KELBE_FIFO_HW_INTR;
}

static void kelbe_mac_learning_intr_disable(struct kelbe_mac_learning_fifo *q)
{
	fe_write(q->asic, FE_MAC_B_INTR_DIS, 1);
	fe_write(q->asic, FE_MAC_A_INTR_DIS, 1);
	q->flags &= ~KELBE_FIFO_HW_INTR;
}

/* queue lock held */
static void kelbe_mac_learning_enable_polling_only_mode(struct kelbe_mac_learning_fifo *q)
{
	WRITE_ONCE(g_kelbe_mac_learning_polling_only_mode, 1);
	if (q->flags & KELBE_FIFO_STARTED) {
		struct task_struct *t = READ_ONCE(kelbe_mac_learning_task);

		kelbe_mac_learning_intr_disable(q);
		/* the thread itself polls on anyway */
		if (t && t != current)
			kelbe_mac_learning_wake();
	}
}

/* Drains one cache into the queue (queue lock held); the number of new
 * entries. An entry that does not fit stays valid in the cache. */
static u8 kelbe_mac_learning_read_hw_cache(struct kelbe_mac_learning_fifo *q, u32 valid_addr,
					   u32 entries_addr)
{
	u32 wr_before = q->wr_idx;
	u8 count = 0;
	int w, b;

	for (w = 0; w < 4; w++) {
		u32 valid = fe_read(q->asic, valid_addr + 4 * w);
		u32 gathered = 0;

		if (!valid)
			continue;
		for (b = 0; b < 32; b++) {
			struct kelbe_mac_learning_entry *e;

			if (!(valid & (1u << b)))
				continue;
			e = &q->entries[q->wr_idx];
			if (!mac_entry_empty(e)) {
				printk("\0011%s: fifo table overflow\n", MACLRN_HDR);
				q->flags |= KELBE_FIFO_OVERFLOW;
				q->overflow_cnt++;
				kelbe_mac_learning_enable_polling_only_mode(q);
				fe_write(q->asic, valid_addr + 4 * w, gathered);
				return count;
			}
			kelbe_fe_reg_read_intr(q->asic, entries_addr, 32 * (32 * w + b), 8, e->w);
			if (!mac_entry_empty(e)) {
				count++;
				kelbe_fifo_advance(&q->wr_idx, &q->wr_wrap_cnt, KELBE_MAC_FIFO_LEN);
			}
			gathered |= 1u << b;
		}
		fe_write(q->asic, valid_addr + 4 * w, gathered);
	}
	if (q->wr_idx != wr_before && count)
		q->flags &= ~KELBE_FIFO_OVERFLOW;
	return count;
}

/* queue lock held */
static void kelbe_mac_learning_cache_not_empty(struct kelbe_mac_learning_fifo *q)
{
	u8 a, b;

	if (!(q->flags & KELBE_FIFO_STARTED))
		return;
	a = kelbe_mac_learning_read_hw_cache(q, FE_MAC_A_VALID, FE_MAC_A_ENTRIES);
	b = kelbe_mac_learning_read_hw_cache(q, FE_MAC_B_VALID, FE_MAC_B_ENTRIES);
	if (a || b || (q->flags & KELBE_FIFO_OVERFLOW))
		kelbe_iomem_wake_select(q->asic);
	if (!READ_ONCE(g_kelbe_mac_learning_polling_only_mode) && !(q->flags & KELBE_FIFO_OVERFLOW))
		kelbe_mac_learning_intr_enable(q);
}

static void kelbe_mac_learning_intr_tasklet_handler(u32 asic)
{
	struct kelbe_mac_learning_fifo *q = &g_kelbe_mac_learning_fifo[asic];
	unsigned long flags;

	spin_lock_irqsave(&q->spinlock, flags);
	if (q->flags & KELBE_FIFO_HW_INTR) {
		kelbe_mac_learning_cache_not_empty(q);
		if (q->flags & KELBE_FIFO_OVERFLOW) {
			if (READ_ONCE(kelbe_mac_learning_task)) {
				printk("\0016%s: wake kthread\n", MACLRN_HDR);
				kelbe_mac_learning_wake();
			} else {
				printk("\0011%s: kthread not started\n", MACLRN_HDR);
			}
		}
	}
	spin_unlock_irqrestore(&q->spinlock, flags);
	fe_write(asic, FE_MAC_B_INTR_CLR, 1);
	fe_write(asic, FE_MAC_A_INTR_CLR, 1);
	fe_write(asic, FE_STATUS_A_CLR, STATUS_A_MAC);
	fe_write(asic, FE_STATUS_B_CLR, STATUS_B_MAC);
	fe_write(asic, FE_TOP_STATUS_CLR, TOP_MAC);
}

static int kelbe_mac_learning_kthread(void *data)
{
	(void)data;
	while (!kthread_should_stop()) {
		bool idle = !READ_ONCE(g_kelbe_mac_learning_polling_only_mode);
		unsigned long flags;
		int i;

		WRITE_ONCE(mac_kthread_kick, 0);
		for (i = 0; i < kelbe_count(); i++) {
			struct kelbe_mac_learning_fifo *q = &g_kelbe_mac_learning_fifo[i];

			spin_lock_irqsave(&q->spinlock, flags);
			kelbe_mac_learning_cache_not_empty(q);
			if (q->flags & KELBE_FIFO_OVERFLOW)
				idle = false;
			spin_unlock_irqrestore(&q->spinlock, flags);
		}
		if (idle) {
			for (i = 0; i < kelbe_count(); i++) {
				struct kelbe_mac_learning_fifo *q = &g_kelbe_mac_learning_fifo[i];

				spin_lock_irqsave(&q->spinlock, flags);
				if (!READ_ONCE(g_kelbe_mac_learning_polling_only_mode) &&
				    (q->flags & KELBE_FIFO_STARTED))
					kelbe_mac_learning_intr_enable(q);
				spin_unlock_irqrestore(&q->spinlock, flags);
			}
			printk("\0016%s: kthread sleep maximum\n", MACLRN_HDR);
			wait_event_interruptible(mac_kthread_wq,
						 READ_ONCE(mac_kthread_kick) || kthread_should_stop());
		} else {
			wait_event_interruptible_timeout(
				mac_kthread_wq, READ_ONCE(mac_kthread_kick) || kthread_should_stop(),
				msecs_to_jiffies(2 * READ_ONCE(vorn_mac_learning_wait_msecs)));
		}
	}
	return 0;
}

/* queue lock held */
static void kelbe_mac_learning_hw_start(u32 asic)
{
	struct kelbe_mac_learning_fifo *q = &g_kelbe_mac_learning_fifo[asic];

	if (READ_ONCE(g_kelbe_mac_learning_polling_only_mode))
		kelbe_mac_learning_enable_polling_only_mode(q);
	else
		kelbe_mac_learning_intr_enable(q);
	fe_set_bits(asic, FE_ENABLE_A, STATUS_A_MAC);
	fe_set_bits(asic, FE_ENABLE_B, STATUS_B_MAC);
	fe_set_bits(asic, FE_TOP_ENABLE, TOP_MAC);
}

static u32 kelbe_mac_learning_copy_out(u32 asic, u32 max)
{
	struct kelbe_mac_learning_fifo *q = &g_kelbe_mac_learning_fifo[asic];
	u32 n = 0, idx;

	for (idx = q->rd_idx; n < max && !mac_entry_empty(&q->entries[idx]);
	     idx = (idx + 1) % KELBE_MAC_FIFO_LEN)
		mac_out[asic][n++] = q->entries[idx];
	return n;
}

static const void *kelbe_mac_learning_out(u32 asic)
{
	return mac_out[asic];
}

/* again when the reader's buffer filled while a further entry waits */
static bool kelbe_mac_learning_take(u32 asic, u32 n, u32 want)
{
	struct kelbe_mac_learning_fifo *q = &g_kelbe_mac_learning_fifo[asic];
	u32 i;

	for (i = 0; i < n; i++) {
		memset(&q->entries[q->rd_idx], 0, sizeof(q->entries[0]));
		kelbe_fifo_advance(&q->rd_idx, &q->rd_wrap_cnt, KELBE_MAC_FIFO_LEN);
	}
	return n == want && !mac_entry_empty(&q->entries[q->rd_idx]);
}

static const struct kelbe_fifo_kind kelbe_mac_learning_kind = {
	.hdr = MACLRN_HDR,
	.task = &kelbe_mac_learning_task,
	.thread = kelbe_mac_learning_kthread,
	.thread_name = "kelbe_mac_learning_kthread",
	.thread_what = "mac_learning_kthread",
	.hw_start = kelbe_mac_learning_hw_start,
	.readers = mac_readers,
	.entry_size = sizeof(struct kelbe_mac_learning_entry),
	.copy_out = kelbe_mac_learning_copy_out,
	.out = kelbe_mac_learning_out,
	.take = kelbe_mac_learning_take,
};

int kelbe_mac_learning_fifo_start(u32 asic)
{
	struct kelbe_mac_learning_fifo *q;

	if (asic >= KELBE_MAX_ASICS)
		return -ENODEV;
	q = &g_kelbe_mac_learning_fifo[asic];
	return kelbe_fifo_start(&kelbe_mac_learning_kind, asic, &q->spinlock, &q->flags);
}

ssize_t kelbe_mac_learning_fifo_read(u32 asic, char __user *buf, size_t len)
{
	struct kelbe_mac_learning_fifo *q;
	u32 max;

	if (!buf) {
		printk("\0011%s: %s(%d): read buffer is NULL\n", MACLRN_HDR,
		       "kelbe_mac_learning_fifo_read", __LINE__);
		return 0;
	}
	if (len < sizeof(struct kelbe_mac_learning_entry)) {
		printk("\0011%s: %s(%d): read buffer size(%d) < minimum(%d)\n", MACLRN_HDR,
		       "kelbe_mac_learning_fifo_read", __LINE__, (int)len,
		       (int)sizeof(struct kelbe_mac_learning_entry));
		return 0;
	}
	if (asic >= KELBE_MAX_ASICS) {
		printk("\0011%s: %s(%d): no fifo found\n", MACLRN_HDR, "kelbe_mac_learning_fifo_read",
		       __LINE__);
		return 0;
	}
	q = &g_kelbe_mac_learning_fifo[asic];
	max = (u32)(len / sizeof(struct kelbe_mac_learning_entry));
	if (max > KELBE_MAC_FIFO_LEN)
		max = KELBE_MAC_FIFO_LEN;
	return kelbe_fifo_read(&kelbe_mac_learning_kind, asic, &q->spinlock, &q->flags, buf, max,
			       max);
}

void kelbe_mac_learning_set_polling_mode(unsigned long mode)
{
	unsigned long flags;
	int i;

	for (i = 0; i < KELBE_MAX_ASICS; i++) {
		struct kelbe_mac_learning_fifo *q = &g_kelbe_mac_learning_fifo[i];

		spin_lock_irqsave(&q->spinlock, flags);
		if (mode) {
			WRITE_ONCE(vorn_mac_learning_wait_msecs, 128);
			kelbe_mac_learning_enable_polling_only_mode(q);
		} else {
			WRITE_ONCE(vorn_mac_learning_wait_msecs, 32);
			WRITE_ONCE(g_kelbe_mac_learning_polling_only_mode, 0);
			if (q->flags & KELBE_FIFO_STARTED)
				kelbe_mac_learning_intr_enable(q);
		}
		spin_unlock_irqrestore(&q->spinlock, flags);
	}
	printk("\0016\n%s: polling only mode %s", MACLRN_HDR, mode ? "Enabled" : "Disabled");
}

/* Reads and drops every valid entry of one cache (queue lock held). */
static void kelbeflush_mac_learning_read_hw_cache(struct kelbe_mac_learning_fifo *q,
						  u32 valid_addr, u32 entries_addr)
{
	struct kelbe_mac_learning_entry e;
	int w, b;

	for (w = 0; w < 4; w++) {
		u32 valid = fe_read(q->asic, valid_addr + 4 * w);

		if (!valid)
			continue;
		for (b = 0; b < 32; b++)
			if (valid & (1u << b))
				kelbe_fe_reg_read_intr(q->asic, entries_addr, 32 * (32 * w + b), 8, e.w);
		fe_write(q->asic, valid_addr + 4 * w, valid);
	}
}

void kelbe_mac_learning_flush(unsigned long mode)
{
	unsigned long flags;
	int i;

	for (i = 0; i < KELBE_MAX_ASICS; i++) {
		struct kelbe_mac_learning_fifo *q = &g_kelbe_mac_learning_fifo[i];

		spin_lock_irqsave(&q->spinlock, flags);
		if (q->flags & KELBE_FIFO_STARTED) {
			kelbeflush_mac_learning_read_hw_cache(q, FE_MAC_A_VALID, FE_MAC_A_ENTRIES);
			kelbeflush_mac_learning_read_hw_cache(q, FE_MAC_B_VALID, FE_MAC_B_ENTRIES);
			q->rd_idx = 0;
			q->wr_idx = 0;
			memset(q->entries, 0, sizeof(q->entries));
			q->flags &= ~KELBE_FIFO_OVERFLOW;
			mac_readers[i].flushes++;
		}
		spin_unlock_irqrestore(&q->spinlock, flags);
	}
	printk("\0016\n%s: Flush only mode %s", MACLRN_HDR, mode == 1 ? "Enabled" : "Disabled");
}

void kelbe_mac_learning_wake_kthread_if_in_polling_mode(unsigned long value)
{
	printk("\0016\n%s: sw read %lu", MACLRN_HDR, value);
}

static void kelbe_mac_learning_exit(void)
{
	unsigned long flags;
	int i;

	for (i = 0; i < kelbe_count(); i++)
		kelbe_set_intr_mask((u32)i, EBBEL_CAUSE);
	/* the thread first: a last pass of it would switch them on again */
	kelbe_ebbel_kthread_stop(&kelbe_mac_learning_task);
	for (i = 0; i < kelbe_count(); i++) {
		struct kelbe_mac_learning_fifo *q = &g_kelbe_mac_learning_fifo[i];

		spin_lock_irqsave(&q->spinlock, flags);
		kelbe_mac_learning_intr_disable(q);
		spin_unlock_irqrestore(&q->spinlock, flags);
	}
}

/* ------------------------------------------------------------------ */
/* Ethernet OAM                                                        */
/* ------------------------------------------------------------------ */

static void kelbe_eoam_intr_init(void)
{
	int i, j;

	for (i = 0; i < KELBE_MAX_ASICS; i++) {
		struct kelbe_eoam_intr_fifo *q = &g_kelbe_eoam_intr_fifo[i];

		memset(q, 0, sizeof(*q));
		spin_lock_init(&q->spinlock);
		q->asic = (u8)i;
		for (j = 0; j < KELBE_EOAM_FIFO_LEN; j++)
			q->entries[j] = KELBE_EOAM_EMPTY;
		mutex_init(&eoam_readers[i].lock);
		eoam_readers[i].flushes = 0;
	}
}

/* queue lock held */
static void kelbe_eoam_intr_enable(struct kelbe_eoam_intr_fifo *q)
{
	if (q->flags & KELBE_FIFO_HW_INTR)
		return;
	q->flags |= KELBE_FIFO_HW_INTR;
	fe_set_bits(q->asic, FE_ENABLE_A, STATUS_A_OAM);
}

static void kelbe_eoam_intr_disable(struct kelbe_eoam_intr_fifo *q)
{
	if (!(q->flags & KELBE_FIFO_HW_INTR))
		return;
	q->flags &= ~KELBE_FIFO_HW_INTR;
	fe_write(q->asic, FE_DISABLE_A, STATUS_A_OAM);
}

/* the table's clear sequence for the slots of bits */
static void kelbe_eoam_clear_slots(u32 asic, u32 bits)
{
	u32 seq[3][2] = { { 1, bits }, { 0, bits }, { 1, bits } };
	int i;

	for (i = 0; i < 3; i++)
		kelbe_fe_reg_write_intr(asic, FE_OAM_CLEAR, 0, 2, seq[i]);
}

static void kelbe_eoam_clear_intr(u32 asic)
{
	fe_write(asic, FE_STATUS_A_CLR, STATUS_A_OAM);
	fe_write(asic, FE_TOP_STATUS_CLR, TOP_OAM);
}

/* Drains the OAM table into the queue (queue lock held). */
static void kelbe_eoam_intr_hw_read(struct kelbe_eoam_intr_fifo *q)
{
	u32 valid = fe_read(q->asic, FE_OAM_VALID);
	u32 gathered = 0;
	int b;

	if (!valid)
		return;
	for (b = 0; b < 32; b++) {
		u32 word;

		if (!(valid & (1u << b)))
			continue;
		word = fe_read(q->asic, FE_OAM_SLOTS + 4 * b);
		if (q->entries[q->wr_idx] != KELBE_EOAM_EMPTY) {
			printk("\0011%s: fifo table overflow\n", EOAM_HDR);
			q->flags |= KELBE_FIFO_OVERFLOW;
			q->overflow_cnt++;
			if (gathered)
				kelbe_eoam_clear_slots(q->asic, gathered);
			kelbe_eoam_clear_intr(q->asic);
			kelbe_eoam_intr_disable(q);
			kelbe_iomem_wake_select(q->asic);
			return;
		}
		q->entries[q->wr_idx] = word;
		kelbe_fifo_advance(&q->wr_idx, &q->wr_wrap_cnt, KELBE_EOAM_FIFO_LEN);
		gathered |= 1u << b;
	}
	kelbe_eoam_clear_slots(q->asic, gathered);
	kelbe_iomem_wake_select(q->asic);
	kelbe_eoam_clear_intr(q->asic);
	q->flags &= ~KELBE_FIFO_OVERFLOW;
	kelbe_eoam_intr_enable(q);
}

static void kelbe_eoam_intr_wake(void)
{
	WRITE_ONCE(eoam_kthread_kick, 1);
	wake_up_interruptible(&eoam_kthread_wq);
}

static void kelbe_eoam_intr_tasklet_handler(u32 asic)
{
	struct kelbe_eoam_intr_fifo *q = &g_kelbe_eoam_intr_fifo[asic];
	unsigned long flags;

	spin_lock_irqsave(&q->spinlock, flags);
	if (q->flags & KELBE_FIFO_HW_INTR) {
		kelbe_eoam_intr_hw_read(q);
		if (q->flags & KELBE_FIFO_OVERFLOW) {
			if (READ_ONCE(kelbe_eoam_intr_task)) {
				printk("\0016%s: %s: wake kthread\n", EOAM_HDR, "kelbe_eoam_intr_wake_kthread");
				kelbe_eoam_intr_wake();
			} else {
				printk("\0011%s: %s: kthread not started\n", EOAM_HDR,
				       "kelbe_eoam_intr_wake_kthread");
			}
		}
	}
	spin_unlock_irqrestore(&q->spinlock, flags);
}

static int kelbe_eoam_intr_kthread(void *data)
{
	(void)data;
	while (!kthread_should_stop()) {
		bool overflow = false;
		unsigned long flags;
		int i;

		WRITE_ONCE(eoam_kthread_kick, 0);
		printk("\0016%s: kthread wokeup \n", EOAM_HDR);
		for (i = 0; i < kelbe_count(); i++) {
			struct kelbe_eoam_intr_fifo *q = &g_kelbe_eoam_intr_fifo[i];

			spin_lock_irqsave(&q->spinlock, flags);
			/* a queue not started is left alone: draining it would
			 * switch its interrupt on */
			if (q->flags & KELBE_FIFO_STARTED)
				kelbe_eoam_intr_hw_read(q);
			if (q->flags & KELBE_FIFO_OVERFLOW)
				overflow = true;
			spin_unlock_irqrestore(&q->spinlock, flags);
		}
		if (overflow) {
			wait_event_interruptible_timeout(
				eoam_kthread_wq, READ_ONCE(eoam_kthread_kick) || kthread_should_stop(),
				msecs_to_jiffies(EOAM_POLL_MSECS));
		} else {
			printk("\0016%s: kthread sleep maximum\n", EOAM_HDR);
			wait_event_interruptible(eoam_kthread_wq,
						 READ_ONCE(eoam_kthread_kick) || kthread_should_stop());
		}
	}
	return 0;
}

/* queue lock held */
static void kelbe_eoam_intr_hw_start(u32 asic)
{
	fe_set_bits(asic, FE_TOP_ENABLE, TOP_OAM);
	kelbe_eoam_intr_enable(&g_kelbe_eoam_intr_fifo[asic]);
}

static u32 kelbe_eoam_intr_copy_out(u32 asic, u32 max)
{
	struct kelbe_eoam_intr_fifo *q = &g_kelbe_eoam_intr_fifo[asic];
	u32 n = 0, idx;

	for (idx = q->rd_idx; n < max && q->entries[idx] != KELBE_EOAM_EMPTY;
	     idx = (idx + 1) % KELBE_EOAM_FIFO_LEN)
		eoam_out[asic][n++] = q->entries[idx];
	return n;
}

static const void *kelbe_eoam_intr_out(u32 asic)
{
	return eoam_out[asic];
}

/* again when as many words were moved as the reader asked for */
static bool kelbe_eoam_intr_take(u32 asic, u32 n, u32 want)
{
	struct kelbe_eoam_intr_fifo *q = &g_kelbe_eoam_intr_fifo[asic];
	u32 i;

	for (i = 0; i < n; i++) {
		q->entries[q->rd_idx] = KELBE_EOAM_EMPTY;
		kelbe_fifo_advance(&q->rd_idx, &q->rd_wrap_cnt, KELBE_EOAM_FIFO_LEN);
	}
	return n == want;
}

static const struct kelbe_fifo_kind kelbe_eoam_intr_kind = {
	.hdr = EOAM_HDR,
	.task = &kelbe_eoam_intr_task,
	.thread = kelbe_eoam_intr_kthread,
	.thread_name = "kelbe_eoam_intr_kthread",
	.thread_what = "eoam_intr_kthread",
	.hw_start = kelbe_eoam_intr_hw_start,
	.readers = eoam_readers,
	.entry_size = sizeof(u32),
	.copy_out = kelbe_eoam_intr_copy_out,
	.out = kelbe_eoam_intr_out,
	.take = kelbe_eoam_intr_take,
};

int kelbe_eoam_intr_fifo_start(u32 asic)
{
	struct kelbe_eoam_intr_fifo *q;

	if (asic >= KELBE_MAX_ASICS)
		return -ENODEV;
	q = &g_kelbe_eoam_intr_fifo[asic];
	return kelbe_fifo_start(&kelbe_eoam_intr_kind, asic, &q->spinlock, &q->flags);
}

long kelbe_eoam_intr_fifo_read(u32 asic, const struct kelbe_eoam_read_req *req)
{
	struct kelbe_eoam_intr_fifo *q;
	u32 max;

	if (!req || !req->buf) {
		printk("\0011%s: %s(%d): read buffer is NULL\n", EOAM_HDR, "kelbe_eoam_intr_fifo_read",
		       __LINE__);
		return 0;
	}
	if (!req->count) {
		printk("\0011%s: %s(%d): read buffer cannot be 0", EOAM_HDR, "kelbe_eoam_intr_fifo_read",
		       __LINE__);
		return 0;
	}
	if (asic >= KELBE_MAX_ASICS) {
		printk("\0011%s: %s(%d): no fifo found\n", EOAM_HDR, "kelbe_eoam_intr_fifo_read",
		       __LINE__);
		return 0;
	}
	q = &g_kelbe_eoam_intr_fifo[asic];
	max = req->count < KELBE_EOAM_FIFO_LEN ? req->count : KELBE_EOAM_FIFO_LEN;
	return kelbe_fifo_read(&kelbe_eoam_intr_kind, asic, &q->spinlock, &q->flags,
			       (void __user *)(uintptr_t)req->buf, max, req->count);
}

static void kelbe_eoam_intr_exit(void)
{
	unsigned long flags;
	int i;

	kelbe_ebbel_kthread_stop(&kelbe_eoam_intr_task);
	for (i = 0; i < kelbe_count(); i++) {
		struct kelbe_eoam_intr_fifo *q = &g_kelbe_eoam_intr_fifo[i];

		spin_lock_irqsave(&q->spinlock, flags);
		kelbe_eoam_intr_disable(q);
		spin_unlock_irqrestore(&q->spinlock, flags);
	}
}

/* ------------------------------------------------------------------ */
/* Module start and exit                                               */
/* ------------------------------------------------------------------ */

void kelbe_ebbel_intr_init(void)
{
	int i;

	/* every record, also above the board's ASIC count: the device's
	 * ioctls accept ASICs 0 to 3 */
	kelbe_mac_learning_init();
	kelbe_eoam_intr_init();
	for (i = 0; i < KELBE_MAX_ASICS; i++)
		kelbe_ebbel_intr_asic_id[i] = 0;
	if (!kelbe_register_int_cb(&kelbe_ebbel_intr_hdlr_cb))
		printk("\0011%s: %s: failed to register interrupt handler for Ebbel\n", MACLRN_HDR,
		       "kelbe_ebbel_intr_init");
}

void kelbe_ebbel_intr_exit(void)
{
	int i;

	/* no callback can run once this returns; then no tasklet is left to
	 * reopen the cause */
	kelbe_unregister_int_cb(KELBE_EBBEL_INT_BIT);
	for (i = 0; i < kelbe_count(); i++)
		kelbe_set_intr_mask((u32)i, EBBEL_CAUSE);
	tasklet_kill(&kelbe_ebbel_intr_tasklet);
	kelbe_mac_learning_exit();
	kelbe_eoam_intr_exit();
}

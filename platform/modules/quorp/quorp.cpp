/*
 * quorp stand-in: keeps the packet driver's hook records, fills its own
 * entries, and serves 512-byte buffers from five pools. Every buffer it
 * ever handed out stays on its pool's list until unload, so a buffer given
 * back twice, or a pointer that no pool handed out, is recognised and
 * refused (counted and logged) instead of corrupting the pool.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/bug.h>

#include "quorp.h"

struct quorp_buf {
	struct list_head link;
	u32 pool;
	u32 out;
	u8 data[QUORP_BUF_SIZE];
};

static LIST_HEAD(quorp_bufs);
static DEFINE_SPINLOCK(quorp_lock);
static struct quorp_rx_hooks *quorp_rx_rec;
static struct quorp_tx_hooks *quorp_tx_rec;

extern "C" {
struct quorp_stats quorp_stats;
}

static void *quorp_getbuf(u32 size, u32 pool)
{
	struct quorp_buf *b;
	unsigned long flags;

	if (size > QUORP_BUF_SIZE || pool >= QUORP_POOLS)
		return NULL;
	spin_lock_irqsave(&quorp_lock, flags);
	quorp_stats.gets++;
	if (quorp_stats.gets_fail ||
	    (quorp_stats.fail_gets_after && --quorp_stats.fail_gets_after == 0)) {
		quorp_stats.get_failures++;
		spin_unlock_irqrestore(&quorp_lock, flags);
		return NULL;
	}
	list_for_each_entry(b, &quorp_bufs, link) {
		if (b->pool == pool && !b->out) {
			b->out = 1;
			quorp_stats.buffers_out[pool]++;
			spin_unlock_irqrestore(&quorp_lock, flags);
			return b->data;
		}
	}
	spin_unlock_irqrestore(&quorp_lock, flags);

	b = (struct quorp_buf *)kzalloc(sizeof(*b), GFP_ATOMIC);
	if (!b) {
		quorp_stats.get_failures++;
		return NULL;
	}
	b->pool = pool;
	b->out = 1;
	spin_lock_irqsave(&quorp_lock, flags);
	list_add(&b->link, &quorp_bufs);
	quorp_stats.buffers_out[pool]++;
	spin_unlock_irqrestore(&quorp_lock, flags);
	return b->data;
}

static void quorp_freebuf(void *buf, u32 pool)
{
	struct quorp_buf *b;
	unsigned long flags;

	spin_lock_irqsave(&quorp_lock, flags);
	list_for_each_entry(b, &quorp_bufs, link) {
		if ((void *)b->data != buf)
			continue;
		if (!b->out) {
			quorp_stats.double_frees++;
			spin_unlock_irqrestore(&quorp_lock, flags);
			printk(KERN_ERR "quorp: buffer %p freed twice\n", buf);
			return;
		}
		b->out = 0;
		quorp_stats.buffers_out[b->pool]--;
		quorp_stats.frees++;
		spin_unlock_irqrestore(&quorp_lock, flags);
		return;
	}
	quorp_stats.foreign_frees++;
	spin_unlock_irqrestore(&quorp_lock, flags);
	printk(KERN_ERR "quorp: foreign buffer %p freed (pool %u)\n", buf, pool);
}

static void quorp_rx_indication(int instance)
{
	if (instance >= 0 && instance < 8)
		quorp_stats.indications[instance]++;
}

extern "C" void quorp_register_ht_rx_pkt_handler(struct quorp_rx_hooks *hooks)
{
	if (!hooks)
		return;
	if (!hooks->rx) {
		hooks->rx_indication = NULL;
		hooks->freebuf = NULL;
		hooks->getbuf = NULL;
		if (hooks == quorp_rx_rec)
			quorp_rx_rec = NULL;
		return;
	}
	hooks->rx_indication = quorp_rx_indication;
	hooks->freebuf = quorp_freebuf;
	hooks->getbuf = quorp_getbuf;
	quorp_rx_rec = hooks;
}
EXPORT_SYMBOL(quorp_register_ht_rx_pkt_handler);

extern "C" void quorp_register_ht_tx_pkt_handler(struct quorp_tx_hooks *hooks)
{
	if (!hooks)
		return;
	if (!hooks->tx_pak) {
		hooks->freebuf = NULL;
		if (hooks == quorp_tx_rec)
			quorp_tx_rec = NULL;
		return;
	}
	hooks->freebuf = quorp_freebuf;
	quorp_tx_rec = hooks;
}
EXPORT_SYMBOL(quorp_register_ht_tx_pkt_handler);

static int __init quorp_init(void)
{
	memset(&quorp_stats, 0, sizeof(quorp_stats));
	return 0;
}

static void __exit quorp_exit(void)
{
	struct quorp_buf *b, *n;

	WARN_ON(quorp_rx_rec || quorp_tx_rec);
	list_for_each_entry_safe(b, n, &quorp_bufs, link) {
		list_del(&b->link);
		kfree(b);
	}
}

module_init(quorp_init);
module_exit(quorp_exit);
MODULE_LICENSE("GPL");

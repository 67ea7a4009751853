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

/* The buffer that holds p, or NULL. Called with quorp_lock held. */
static struct quorp_buf *quorp_find(const void *p, bool exact)
{
	struct quorp_buf *b;

	list_for_each_entry(b, &quorp_bufs, link) {
		const u8 *d = b->data;

		if (exact ? (const void *)d == p
			  : (const u8 *)p >= d && (const u8 *)p < d + QUORP_BUF_SIZE)
			return b;
	}
	return NULL;
}

/* check_pool: a receive buffer must come back to the pool it came from;
 * the transmit free takes a pool or an instance, so it does not look. */
static void quorp_release(void *buf, u32 pool, bool exact, bool check_pool)
{
	struct quorp_buf *b;
	unsigned long flags;

	spin_lock_irqsave(&quorp_lock, flags);
	b = quorp_find(buf, exact);
	if (!b) {
		quorp_stats.foreign_frees++;
		spin_unlock_irqrestore(&quorp_lock, flags);
		printk(KERN_ERR "quorp: foreign buffer %p freed (pool %u)\n", buf, pool);
		return;
	}
	if (!b->out) {
		quorp_stats.double_frees++;
		spin_unlock_irqrestore(&quorp_lock, flags);
		printk(KERN_ERR "quorp: buffer %p freed twice\n", buf);
		return;
	}
	if (check_pool && b->pool != pool) {
		quorp_stats.wrong_pool_frees++;
		printk(KERN_ERR "quorp: buffer %p of pool %u given back to pool %u\n", buf, b->pool,
		       pool);
	}
	b->out = 0;
	quorp_stats.buffers_out[b->pool]--;
	quorp_stats.frees++;
	spin_unlock_irqrestore(&quorp_lock, flags);
}

static void quorp_rx_freebuf(void *buf, u32 pool)
{
	quorp_release(buf, pool, true, true);
}

static void quorp_tx_freebuf(void *buf, u32 pool)
{
	quorp_release(buf, pool, true, false);
}

/* ---- delivery to the platform processes ---- */

struct quorp_pkt {
	struct list_head link;
	int instance;
	u32 len;
	u8 data[QUORP_MAX_PKT];
};

static LIST_HEAD(quorp_delivered);
/* the packet being assembled per instance */
static struct quorp_pkt *quorp_partial[8];

static void quorp_deliver(struct quorp_pkt *pkt)
{
	unsigned long flags;

	spin_lock_irqsave(&quorp_lock, flags);
	list_add_tail(&pkt->link, &quorp_delivered);
	quorp_stats.delivered[pkt->instance]++;
	spin_unlock_irqrestore(&quorp_lock, flags);
}

/* The driver says packets wait for instance: pull them particle by
 * particle, as the instance's process would, and keep them for it. */
static void quorp_rx_indication(int instance)
{
	struct quorp_rx_hooks *rec = quorp_rx_rec;
	u8 *buf;
	u32 len, flags, qid;
	int n;

	if (instance < 0 || instance >= 8)
		return;
	quorp_stats.indications[instance]++;
	if (quorp_stats.hold_rx || !rec || !rec->rx)
		return;
	while ((n = rec->rx(&buf, &len, &flags, &qid, instance)) > 0) {
		struct quorp_pkt *pkt = quorp_partial[instance];

		if (flags & 4) {
			if (pkt) {
				quorp_stats.broken_packets++;
				kfree(pkt);
			}
			pkt = (struct quorp_pkt *)kzalloc(sizeof(*pkt), GFP_ATOMIC);
			if (pkt)
				pkt->instance = instance;
			quorp_partial[instance] = pkt;
		} else if (!pkt) {
			quorp_stats.broken_packets++;
		}
		if (pkt) {
			u32 room = QUORP_MAX_PKT - pkt->len;
			u32 take = len < room ? len : room;

			memcpy(pkt->data + pkt->len, buf, take);
			pkt->len += take;
		}
		/* the buffer is ours again */
		quorp_release(buf, 0, false, false);
		if ((flags & 2) && pkt) {
			quorp_partial[instance] = NULL;
			quorp_deliver(pkt);
		}
	}
}

extern "C" int quorp_receive(int instance, u8 *buf, u32 size)
{
	struct quorp_pkt *pkt, *found = NULL;
	unsigned long flags;
	int len;

	spin_lock_irqsave(&quorp_lock, flags);
	list_for_each_entry(pkt, &quorp_delivered, link) {
		if (pkt->instance == instance) {
			found = pkt;
			list_del(&pkt->link);
			break;
		}
	}
	spin_unlock_irqrestore(&quorp_lock, flags);
	if (!found)
		return -1;
	len = (int)found->len;
	if (buf)
		memcpy(buf, found->data, found->len < size ? found->len : size);
	kfree(found);
	return len;
}
EXPORT_SYMBOL(quorp_receive);

extern "C" int quorp_send(int instance, u32 qid, const u8 *data, u32 len)
{
	struct quorp_tx_hooks *rec = quorp_tx_rec;
	struct quorp_pak *pak;
	u32 total = QUORP_QRH_LEN + len, i, n = (total + QUORP_BUF_SIZE - 1) / QUORP_BUF_SIZE;
	u8 qrh[QUORP_QRH_LEN];
	int r;

	if (!rec || !rec->tx_pak)
		return -ENODEV;
	if (n > 128 || total > 0xFFFF)
		return -EMSGSIZE;
	/* quorp's header in front: the packet's length at byte 6, the whole
	 * length at byte 8, big-endian */
	memset(qrh, 0, sizeof(qrh));
	qrh[0] = 0x51;
	qrh[1] = (u8)instance;
	qrh[6] = (u8)(len >> 8);
	qrh[7] = (u8)len;
	qrh[8] = (u8)(total >> 8);
	qrh[9] = (u8)total;
	pak = (struct quorp_pak *)kzalloc(sizeof(*pak), GFP_KERNEL);
	if (!pak)
		return -ENOMEM;
	for (i = 0; i < n; i++) {
		u32 off = i * QUORP_BUF_SIZE, part = total - off, k;
		u8 *b = (u8 *)quorp_getbuf(QUORP_BUF_SIZE, 0);

		if (!b)
			break;
		if (part > QUORP_BUF_SIZE)
			part = QUORP_BUF_SIZE;
		for (k = 0; k < part; k++)
			b[k] = off + k < QUORP_QRH_LEN ? qrh[off + k] : data[off + k - QUORP_QRH_LEN];
		pak->entry[i].buf = quorp_pak_word(b);
		pak->entry[i].len = part;
	}
	if (i < n) {
		while (i-- > 0)
			quorp_tx_freebuf(quorp_pak_buf(pak->entry[i].buf), 0);
		kfree(pak);
		return -ENOMEM;
	}
	pak->count = n;
	r = rec->tx_pak(pak, qid, instance);
	if (r < 0) {
		/* the driver took nothing */
		quorp_stats.send_refused++;
		for (i = 0; i < n; i++)
			if (pak->entry[i].buf)
				quorp_tx_freebuf(quorp_pak_buf(pak->entry[i].buf), 0);
	} else {
		quorp_stats.sent++;
	}
	kfree(pak);
	return r;
}
EXPORT_SYMBOL(quorp_send);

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
	hooks->freebuf = quorp_rx_freebuf;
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
	hooks->freebuf = quorp_tx_freebuf;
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
	struct quorp_pkt *pkt, *pn;
	int i;

	WARN_ON(quorp_rx_rec || quorp_tx_rec);
	list_for_each_entry_safe(pkt, pn, &quorp_delivered, link) {
		list_del(&pkt->link);
		kfree(pkt);
	}
	for (i = 0; i < 8; i++) {
		kfree(quorp_partial[i]);
		quorp_partial[i] = NULL;
	}
	list_for_each_entry_safe(b, n, &quorp_bufs, link) {
		list_del(&b->link);
		kfree(b);
	}
}

module_init(quorp_init);
module_exit(quorp_exit);
MODULE_LICENSE("GPL");

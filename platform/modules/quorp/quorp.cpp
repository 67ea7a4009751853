/*
 * quorp stand-in: keeps the packet driver's hook records, fills its own
 * entries, and serves 512-byte buffers from five pools. Every buffer it
 * ever handed out stays known until unload (in a hash of the 512-byte
 * granules its data covers), so a buffer given back twice, or a pointer
 * that no pool handed out, is recognised and refused (counted and logged)
 * instead of corrupting the pool. A free buffer waits on its pool's free
 * list; getting and giving back are constant time.
 */
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/list.h>
#include <linux/spinlock.h>
#include <linux/bug.h>

#include "quorp.h"

struct quorp_buf;

/* One entry of the granule hash: a buffer's data covers one or two
 * 512-byte granules of the address space. */
struct quorp_hnode {
	struct hlist_node node;
	struct quorp_buf *buf;
};

struct quorp_buf {
	struct list_head all;          /* every buffer, for the unload */
	struct list_head free;         /* its pool's free list, while not out */
	struct quorp_hnode hash[2];
	u32 pool;
	u32 out;
	u8 data[QUORP_BUF_SIZE];
};

#define QUORP_GRANULE_SHIFT 9
#define QUORP_HASH_BITS 13
#define QUORP_HASH_SIZE (1u << QUORP_HASH_BITS)

static LIST_HEAD(quorp_bufs);
static struct list_head quorp_free[QUORP_POOLS];
static struct hlist_head quorp_hash[QUORP_HASH_SIZE];
static DEFINE_SPINLOCK(quorp_lock);
static struct quorp_rx_hooks *quorp_rx_rec;
static struct quorp_tx_hooks *quorp_tx_rec;

extern "C" {
struct quorp_stats quorp_stats;
}

static inline unsigned long quorp_granule(const void *p)
{
	return (unsigned long)p >> QUORP_GRANULE_SHIFT;
}

static inline struct hlist_head *quorp_bucket(unsigned long granule)
{
	return &quorp_hash[((u32)granule * 0x9E3779B1u) >> (32 - QUORP_HASH_BITS)];
}

/* Called with quorp_lock held. */
static void quorp_hash_add(struct quorp_buf *b)
{
	unsigned long g0 = quorp_granule(b->data);
	unsigned long g1 = quorp_granule(b->data + QUORP_BUF_SIZE - 1);

	b->hash[0].buf = b;
	hlist_add_head(&b->hash[0].node, quorp_bucket(g0));
	b->hash[1].buf = b;
	if (g1 != g0)
		hlist_add_head(&b->hash[1].node, quorp_bucket(g1));
	else
		INIT_HLIST_NODE(&b->hash[1].node);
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
	if (!list_empty(&quorp_free[pool])) {
		b = list_first_entry(&quorp_free[pool], struct quorp_buf, free);
		list_del_init(&b->free);
		b->out = 1;
		quorp_stats.buffers_out[pool]++;
		spin_unlock_irqrestore(&quorp_lock, flags);
		return b->data;
	}
	spin_unlock_irqrestore(&quorp_lock, flags);

	b = (struct quorp_buf *)kzalloc(sizeof(*b), GFP_ATOMIC);
	if (!b) {
		quorp_stats.get_failures++;
		return NULL;
	}
	b->pool = pool;
	b->out = 1;
	INIT_LIST_HEAD(&b->free);
	spin_lock_irqsave(&quorp_lock, flags);
	list_add(&b->all, &quorp_bufs);
	quorp_hash_add(b);
	quorp_stats.buffers_out[pool]++;
	spin_unlock_irqrestore(&quorp_lock, flags);
	return b->data;
}

/* The buffer that holds p (exact: whose data starts at p), or NULL.
 * Called with quorp_lock held. */
static struct quorp_buf *quorp_find(const void *p, bool exact)
{
	struct quorp_hnode *h;

	hlist_for_each_entry(h, quorp_bucket(quorp_granule(p)), node) {
		const u8 *d = h->buf->data;

		if (exact ? (const void *)d == p
			  : (const u8 *)p >= d && (const u8 *)p < d + QUORP_BUF_SIZE)
			return h->buf;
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
	list_add(&b->free, &quorp_free[b->pool]);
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

/* packets delivered and not yet received, per instance, oldest first */
static struct list_head quorp_delivered[8];
/* the packet being assembled per instance */
static struct quorp_pkt *quorp_partial[8];
/* Records of received packets, kept for the next deliveries: only the
 * bytes a packet fills are ever read, so a record is neither cleared nor
 * allocated per packet. */
#define QUORP_PKT_CACHE 64
static LIST_HEAD(quorp_pkt_cache);
static unsigned int quorp_pkt_cached;

static struct quorp_pkt *quorp_pkt_get(int instance)
{
	struct quorp_pkt *pkt = NULL;
	unsigned long flags;

	spin_lock_irqsave(&quorp_lock, flags);
	if (!list_empty(&quorp_pkt_cache)) {
		pkt = list_first_entry(&quorp_pkt_cache, struct quorp_pkt, link);
		list_del(&pkt->link);
		quorp_pkt_cached--;
	}
	spin_unlock_irqrestore(&quorp_lock, flags);
	if (!pkt)
		pkt = (struct quorp_pkt *)kmalloc(sizeof(*pkt), GFP_ATOMIC);
	if (pkt) {
		INIT_LIST_HEAD(&pkt->link);
		pkt->instance = instance;
		pkt->len = 0;
	}
	return pkt;
}

static void quorp_pkt_put(struct quorp_pkt *pkt)
{
	unsigned long flags;

	spin_lock_irqsave(&quorp_lock, flags);
	if (quorp_pkt_cached < QUORP_PKT_CACHE) {
		list_add(&pkt->link, &quorp_pkt_cache);
		quorp_pkt_cached++;
		pkt = NULL;
	}
	spin_unlock_irqrestore(&quorp_lock, flags);
	kfree(pkt);
}

static void quorp_deliver(struct quorp_pkt *pkt)
{
	unsigned long flags;

	spin_lock_irqsave(&quorp_lock, flags);
	list_add_tail(&pkt->link, &quorp_delivered[pkt->instance]);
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
				quorp_pkt_put(pkt);
			}
			pkt = quorp_pkt_get(instance);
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
	struct quorp_pkt *found = NULL;
	unsigned long flags;
	int len;

	if (instance < 0 || instance >= 8)
		return -1;
	spin_lock_irqsave(&quorp_lock, flags);
	if (!list_empty(&quorp_delivered[instance])) {
		found = list_first_entry(&quorp_delivered[instance], struct quorp_pkt, link);
		list_del(&found->link);
	}
	spin_unlock_irqrestore(&quorp_lock, flags);
	if (!found)
		return -1;
	len = (int)found->len;
	if (buf)
		memcpy(buf, found->data, found->len < size ? found->len : size);
	quorp_pkt_put(found);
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
		u32 off = i * QUORP_BUF_SIZE, part = total - off, head = 0;
		u8 *b = (u8 *)quorp_getbuf(QUORP_BUF_SIZE, 0);

		if (!b)
			break;
		if (part > QUORP_BUF_SIZE)
			part = QUORP_BUF_SIZE;
		if (off < QUORP_QRH_LEN) {
			head = QUORP_QRH_LEN - off < part ? QUORP_QRH_LEN - off : part;
			memcpy(b, qrh + off, head);
		}
		if (part > head)
			memcpy(b + head, data + off + head - QUORP_QRH_LEN, part - head);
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

/* Frees the packet records quorp keeps for later deliveries and the
 * packets half assembled (their start came, their end never will);
 * delivered packets and the buffer pools are left alone. For a test or
 * fuzz target between runs, while nothing is being received. Returns the
 * number of records freed. */
extern "C" int quorp_trim(void)
{
	struct quorp_pkt *pkt, *pn;
	LIST_HEAD(pkts);
	unsigned long flags;
	int i, freed = 0;

	spin_lock_irqsave(&quorp_lock, flags);
	list_splice_init(&quorp_pkt_cache, &pkts);
	quorp_pkt_cached = 0;
	for (i = 0; i < 8; i++) {
		if (quorp_partial[i]) {
			list_add(&quorp_partial[i]->link, &pkts);
			quorp_partial[i] = NULL;
		}
	}
	spin_unlock_irqrestore(&quorp_lock, flags);
	list_for_each_entry_safe(pkt, pn, &pkts, link) {
		list_del(&pkt->link);
		kfree(pkt);
		freed++;
	}
	return freed;
}
EXPORT_SYMBOL(quorp_trim);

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
	int i;

	memset(&quorp_stats, 0, sizeof(quorp_stats));
	for (i = 0; i < QUORP_POOLS; i++)
		INIT_LIST_HEAD(&quorp_free[i]);
	for (i = 0; i < 8; i++)
		INIT_LIST_HEAD(&quorp_delivered[i]);
	return 0;
}

static void __exit quorp_exit(void)
{
	struct quorp_buf *b, *n;
	struct quorp_pkt *pkt, *pn;
	int i;

	WARN_ON(quorp_rx_rec || quorp_tx_rec);
	for (i = 0; i < 8; i++) {
		list_for_each_entry_safe(pkt, pn, &quorp_delivered[i], link) {
			list_del(&pkt->link);
			kfree(pkt);
		}
		kfree(quorp_partial[i]);
		quorp_partial[i] = NULL;
	}
	list_for_each_entry_safe(pkt, pn, &quorp_pkt_cache, link) {
		list_del(&pkt->link);
		kfree(pkt);
	}
	quorp_pkt_cached = 0;
	list_for_each_entry_safe(b, n, &quorp_bufs, all) {
		list_del(&b->all);
		kfree(b);
	}
	memset(quorp_hash, 0, sizeof(quorp_hash));
}

module_init(quorp_init);
module_exit(quorp_exit);
MODULE_LICENSE("GPL");

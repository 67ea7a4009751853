/*
 * pakvo: buffer and punt layer, the part the DMA rings stand on: the
 * particle pool, receive buffers from quorp's pools for the rings, the
 * freeing of received and transmitted chains, the hook records shared with
 * quorp and the handler-record exchange with the DMA layer.
 *
 * The manager rings, the quorp queues and the packet roads between them
 * are added here by the punt-interface work; until then quorp finds no
 * packet waiting and every packet it sends is dropped with its buffers
 * given back.
 */
#define KPKT_SRC "klif_kpkt_api"
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/spinlock.h>

#include "kpkt.h"
#include "quorp.h"


extern "C" {
struct vrif_particle vrif_particle_array[VRIF_PARTICLES];
struct quorp_rx_hooks quorp_rx;
struct quorp_tx_hooks quorp_tx;
struct vpkt_rx_handler_rec vrif_rx_handler;
struct vpkt_tx_handler_rec vrif_tx_handler;
}

static struct vrif_particle *free_q;
/* records whose data pointer was found outside their buffer; never reused */
static struct vrif_particle *dead_q;

extern "C" {
u32 vrif_stats[VRIF_STAT_WORDS];
}
static DEFINE_SPINLOCK(vrif_free_q_spinlock);

int vrif_sys_init(void);
void vrif_sys_exit(void);
int vrif_dev_init(void);
void vrif_dev_exit(void);

/* Pool of a particle's buffers, from its receive queue. */
static u32 vrif_pool_of(u32 q)
{
	switch (q) {
	case 21:
		return 2;
	case 22:
		return 3;
	case 31:
		return 4;
	default:
		return 0;
	}
}

static void *quorp_rx_getbuf(u32 size, u32 pool)
{
	return quorp_rx.getbuf ? quorp_rx.getbuf(size, pool) : NULL;
}

static void quorp_rx_freebuf(void *buf, u32 pool)
{
	if (quorp_rx.freebuf)
		quorp_rx.freebuf(buf, pool);
}

static void quorp_tx_freebuf(void *buf, u32 pool)
{
	if (quorp_tx.freebuf)
		quorp_tx.freebuf(buf, pool);
}

static const struct vrif_buffer_ft quorp_rx_buffer_ft = { quorp_rx_getbuf, quorp_rx_freebuf };
static const struct vrif_buffer_ft quorp_tx_buffer_ft = { NULL, quorp_tx_freebuf };

static struct vrif_particle *vrif_take_record(void)
{
	struct vrif_particle *p;
	unsigned long flags;

	spin_lock_irqsave(&vrif_free_q_spinlock, flags);
	p = free_q;
	if (p) {
		free_q = p->next;
		p->next = NULL;
		p->ref_count = 1;
	}
	spin_unlock_irqrestore(&vrif_free_q_spinlock, flags);
	return p;
}

static void vrif_put_record(struct vrif_particle *p)
{
	unsigned long flags;

	memset(p, 0, sizeof(*p));
	spin_lock_irqsave(&vrif_free_q_spinlock, flags);
	p->next = free_q;
	free_q = p;
	spin_unlock_irqrestore(&vrif_free_q_spinlock, flags);
}

/* Drops one reference; the last one gives the buffer back through its
 * owner and the record to the pool. A record whose data pointer left its
 * buffer is parked for good. */
void vrif_freebuf(struct vrif_particle *p)
{
	unsigned long flags;

	if (!p) {
		if (vpkt_trace_err)
			printk(KERN_ERR "p null in vrif_freebuf\n");
		return;
	}
	if (!p->ref_count) {
		printk(KERN_ALERT "ref_count == 0 :: double free ?\n");
		vrif_stats[VRIF_STAT_DOUBLE_FREES]++;
		return;
	}
	if (--p->ref_count) {
		if (vpkt_trace)
			printk(KERN_INFO "ref_count != 0\n");
		return;
	}
	if (p->ops && p->ops->freebuf) {
		u8 *h = (u8 *)p->handle;

		if (p->lp_buf < h || p->lp_buf >= h + QUORP_BUF_SIZE) {
			printk(KERN_ALERT "Buffer data pointer is out of bounds !!\n");
			printk(KERN_ALERT "p->handle = %p, p->lp_buf = %p\n", p->handle, p->lp_buf);
			spin_lock_irqsave(&vrif_free_q_spinlock, flags);
			p->next = dead_q;
			dead_q = p;
			spin_unlock_irqrestore(&vrif_free_q_spinlock, flags);
			return;
		}
		p->ops->freebuf(p->handle, vrif_pool_of(p->q_id));
	}
	vrif_put_record(p);
	vrif_stats[VRIF_STAT_FREES]++;
}

/* One reference of each particle; a particle already free ends the walk,
 * as its link then belongs to the free list. */
static void vrif_free_chain(struct vrif_particle *chain)
{
	while (chain) {
		struct vrif_particle *next = chain->next;

		if (!chain->ref_count) {
			printk(KERN_ALERT "count is zero - double free ?\n");
			vrif_stats[VRIF_STAT_DOUBLE_FREES]++;
			return;
		}
		chain->next = NULL;
		vrif_freebuf(chain);
		chain = next;
	}
}

struct vrif_particle *vrif_get_rx_buf(u32 count, u32 q)
{
	struct vrif_particle *head = NULL, **tail = &head;
	u32 i;

	if (vpkt_trace)
		printk(KERN_INFO "vrif: vrif_get_rx_buf called - count %d q_id %d\n", count, q);
	if (!count) {
		if (vpkt_trace_err)
			printk(KERN_ERR "vrif: vrif_get_rx_buf called with zero count !!\n");
		return NULL;
	}
	if (q >= VPKT_RX_QUEUES) {
		printk(KERN_ERR "vrif: vrif_get_rx_buf called bad q_id !!\n");
		return NULL;
	}
	for (i = 0; i < count; i++) {
		struct vrif_particle *p = vrif_take_record();
		u8 *buf;

		if (!p)
			goto fail;
		buf = (u8 *)quorp_rx_buffer_ft.getbuf(QUORP_BUF_SIZE, vrif_pool_of(q));
		if (!buf) {
			vrif_put_record(p);
			goto fail;
		}
		p->handle = buf;
		p->ops = &quorp_rx_buffer_ft;
		p->lp_buf = buf + vrif_rx_handler.headroom;
		p->q_id = q;
		vrif_stats[VRIF_STAT_GETS]++;
		*tail = p;
		tail = &p->next;
	}
	return head;
fail:
	vrif_free_chain(head);
	return NULL;
}

void vrif_free_rx_buf(struct vrif_particle *chain, u32 q)
{
	vrif_free_chain(chain);
}

void vrif_free_tx_buf(struct vrif_particle *p, u32 q)
{
	vrif_free_chain(p);
}

static void vrif_pkt_indication(void)
{
}

/* ---- hooks offered to quorp ---- */

static int vrif_quorp_rx(u8 **buf, u32 *len, u32 *flags, u32 *qid, int instance)
{
	if (vpkt_trace)
		printk(KERN_INFO "vrifquorp rx invoked for INST %d\n", instance);
	return -1;
}

static unsigned long vrif_quorp_fb(unsigned long x)
{
	return x;
}

static int vrif_quorp_tx_pak(struct quorp_pak *pak, u32 qid, int instance)
{
	u32 i, n;

	if (!pak)
		return -1;
	n = pak->count > 128 ? 128 : pak->count;
	for (i = 0; i < n; i++) {
		if (pak->entry[i].buf)
			quorp_tx_buffer_ft.freebuf((void *)(unsigned long)pak->entry[i].buf, (u32)instance);
		memset(&pak->entry[i], 0, sizeof(pak->entry[i]));
	}
	pak->count = 0;
	pak->word = 0;
	return -1;
}

static int vrif_quorp_stat(u32 *stat, int instance)
{
	return -1;
}

/* ---- particle queues ---- */

void enqueue_vrif_particle(struct vrif_particle *p, struct vrif_particle **head)
{
	unsigned long flags;

	if (!p || !head)
		return;
	spin_lock_irqsave(&vrif_free_q_spinlock, flags);
	p->next = *head;
	*head = p;
	spin_unlock_irqrestore(&vrif_free_q_spinlock, flags);
}

void enqueue_vrif_particle_last(struct vrif_particle *chain, struct vrif_particle **head)
{
	struct vrif_particle **tail;
	unsigned long flags;

	if (!chain || !head)
		return;
	spin_lock_irqsave(&vrif_free_q_spinlock, flags);
	for (tail = head; *tail; tail = &(*tail)->next)
		;
	*tail = chain;
	spin_unlock_irqrestore(&vrif_free_q_spinlock, flags);
}

struct vrif_particle *dequeue_vrif_particle(struct vrif_particle **head)
{
	struct vrif_particle *p = NULL;
	unsigned long flags;

	if (!head)
		return NULL;
	spin_lock_irqsave(&vrif_free_q_spinlock, flags);
	p = *head;
	if (p) {
		*head = p->next;
		p->next = NULL;
	}
	spin_unlock_irqrestore(&vrif_free_q_spinlock, flags);
	return p;
}

u32 vrif_particle_queue_size(struct vrif_particle *first)
{
	unsigned long flags;
	u32 n = 0;

	spin_lock_irqsave(&vrif_free_q_spinlock, flags);
	for (; first && n < VRIF_PARTICLES; first = first->next)
		n++;
	spin_unlock_irqrestore(&vrif_free_q_spinlock, flags);
	return n;
}

/* ---- manager rings ---- */

extern "C" {
struct vrif_ring vrif_rx_to_vorn_mgr, vrif_rx_from_vorn_mgr, vrif_tx_to_vorn_mgr,
	vrif_tx_from_vorn_mgr;
}

static void vrif_slot_clear(struct vrif_ring_slot *s)
{
	s->chain = NULL;
	s->callback = NULL;
	s->msgsrc = VRIF_MSGSRC_NONE;
	s->type = 0;
}

void vrif_ring_init(struct vrif_ring *r, const char *name, u32 size)
{
	u32 i;

	if (!r)
		return;
	if (size < 2 || size > VRIF_RING_SLOTS || (size & (size - 1)))
		size = VRIF_RING_SLOTS;
	for (i = 0; i < VRIF_RING_SLOTS; i++)
		vrif_slot_clear(&r->slot[i]);
	r->name = name;
	r->size = size;
	r->put = r->get = 0;
	r->put_count = r->get_count = 0;
	spin_lock_init(&r->lock);
}

int vrif_ring_put(struct vrif_particle *chain, vrif_ring_cb cb, u32 msgsrc, u32 type,
		  struct vrif_ring *r)
{
	unsigned long flags;
	int stored = 0;

	if (!chain || !cb || !r || !r->size)
		return 0;
	spin_lock_irqsave(&r->lock, flags);
	if ((r->put + 1) % r->size != r->get) {
		struct vrif_ring_slot *s = &r->slot[r->put];

		s->chain = chain;
		s->callback = cb;
		s->msgsrc = msgsrc;
		s->type = type;
		r->put = (r->put + 1) % r->size;
		r->put_count++;
		stored = 1;
	}
	spin_unlock_irqrestore(&r->lock, flags);
	return stored;
}

int vrif_ring_get(struct vrif_ring_slot *out, struct vrif_ring *r)
{
	unsigned long flags;
	int got = 0;

	if (!out || !r || !r->size)
		return 0;
	spin_lock_irqsave(&r->lock, flags);
	if (r->put != r->get) {
		*out = r->slot[r->get];
		vrif_slot_clear(&r->slot[r->get]);
		r->get = (r->get + 1) % r->size;
		r->get_count++;
		got = 1;
	}
	spin_unlock_irqrestore(&r->lock, flags);
	return got;
}

void vrif_ring_purge(struct vrif_ring *r)
{
	struct vrif_ring_slot s;

	while (vrif_ring_get(&s, r))
		vrif_free_chain(s.chain);
}

void vrif_stop_threads(void)
{
}

void post_fixup_callback(struct vrif_particle *chain, u32 msgsrc)
{
	vrif_free_chain(chain);
}

void wake_up_congested_thread(void)
{
}

void vrif_update_stats(void)
{
}

int vrif_init(void)
{
	u32 i;

	free_q = NULL;
	dead_q = NULL;
	memset(vrif_stats, 0, sizeof(vrif_stats));
	for (i = VRIF_PARTICLES; i-- > 0;)
		vrif_put_record(&vrif_particle_array[i]);

	vrif_ring_init(&vrif_rx_to_vorn_mgr, "vrif_rx_to_vorn_mgr", 512);
	vrif_ring_init(&vrif_tx_to_vorn_mgr, "vrif_tx_to_vorn_mgr", 2048);
	vrif_ring_init(&vrif_rx_from_vorn_mgr, "vrif_rx_from_vorn_mgr", 512);
	vrif_ring_init(&vrif_tx_from_vorn_mgr, "vrif_tx_from_vorn_mgr", 2048);

	memset(&quorp_rx, 0, sizeof(quorp_rx));
	quorp_rx.rx = vrif_quorp_rx;
	quorp_rx.fb = vrif_quorp_fb;
	quorp_register_ht_rx_pkt_handler(&quorp_rx);
	memset(&quorp_tx, 0, sizeof(quorp_tx));
	quorp_tx.tx_pak = vrif_quorp_tx_pak;
	quorp_tx.stat = vrif_quorp_stat;
	quorp_register_ht_tx_pkt_handler(&quorp_tx);

	memset(&vrif_rx_handler, 0, sizeof(vrif_rx_handler));
	vrif_rx_handler.pkt_indication = vrif_pkt_indication;
	vrif_rx_handler.free_rx_buf = vrif_free_rx_buf;
	vrif_rx_handler.get_rx_buf = vrif_get_rx_buf;
	vrif_vpkt_rxfn_init(&vrif_rx_handler);
	memset(&vrif_tx_handler, 0, sizeof(vrif_tx_handler));
	vrif_tx_handler.free_tx_buf = vrif_free_tx_buf;
	vrif_vpkt_txfn_init(&vrif_tx_handler);

	vrif_sys_init();
	vrif_dev_init();
	return 0;
}

void vrif_exit(void)
{
	struct vpkt_rx_handler_rec rx_zero;
	struct vpkt_tx_handler_rec tx_zero;

	vrif_dev_exit();
	vrif_sys_exit();
	memset(&rx_zero, 0, sizeof(rx_zero));
	memset(&tx_zero, 0, sizeof(tx_zero));
	vrif_vpkt_rxfn_init(&rx_zero);
	vrif_vpkt_txfn_init(&tx_zero);
	/* every buffer goes back while quorp's entries are still known */
	vrif_ring_purge(&vrif_rx_to_vorn_mgr);
	vrif_ring_purge(&vrif_rx_from_vorn_mgr);
	vrif_ring_purge(&vrif_tx_to_vorn_mgr);
	vrif_ring_purge(&vrif_tx_from_vorn_mgr);
	if (quorp_rx.rx) {
		quorp_rx.rx = NULL;
		quorp_register_ht_rx_pkt_handler(&quorp_rx);
	}
	if (quorp_tx.tx_pak) {
		quorp_tx.tx_pak = NULL;
		quorp_register_ht_tx_pkt_handler(&quorp_tx);
	}
}

/*
 * pakvo: buffer and punt layer. Every packet travels as a chain of
 * particles from a fixed pool, each pointing into one data buffer of at
 * most 512 bytes. The layer hands received packets to the forwarding
 * manager (through "vrif-rx" and /dev/klif_rx), dispatches what the
 * manager fixed up to the quorp instance or the ASIC it names, and takes
 * packets from quorp for the manager (/dev/klif_tx).
 *
 * Buffers: receive buffers come from quorp's pools and go back there, each
 * to the pool it came from; transmit buffers are quorp's own and go back
 * through its transmit free; coalesced copies belong to the coalescing
 * step.
 */
#define KPKT_SRC "klif_kpkt_api"
#include <linux/kernel.h>
#include <linux/string.h>
#include <linux/spinlock.h>
#include <linux/slab.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/kthread.h>
#include <linux/semaphore.h>
#include <linux/mutex.h>
#include <linux/wait.h>
#include <linux/err.h>
#include <linux/mm.h>
#include <linux/dmaengine.h>
#include <linux/dma-mapping.h>

#include "kpkt.h"
#include "quorp.h"

#define VRIF_MAX_PAK_PARTICLES 128
#define VRIF_COPY_QUEUE 32

/* quorp instances */
#define QUORP_KALD 0
#define QUORP_PTP 2
#define QUORP_LINUX 3
#define QUORP_ZOMPD 4

extern "C" {
struct vrif_particle vrif_particle_array[VRIF_PARTICLES];
struct quorp_rx_hooks quorp_rx;
struct quorp_tx_hooks quorp_tx;
struct vpkt_rx_handler_rec vrif_rx_handler;
struct vpkt_tx_handler_rec vrif_tx_handler;
u32 vrif_stats[VRIF_STAT_WORDS];
/* pool of each receive queue's buffers, for the statistics hook */
u32 vorn_queue_mapping[VPKT_RX_QUEUES + 1] = {
	0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
	0, 0, 0, 0, 0, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0,
};
/* packets waiting for quorp, one queue per served instance */
struct vrif_particle *vrif_quorp_kald_q, *vrif_quorp_ptp_q, *vrif_quorp_zompd_q;
}

static struct vrif_particle *free_q;
/* records whose data pointer was found outside their buffer; never reused */
static struct vrif_particle *dead_q;
static DEFINE_SPINLOCK(vrif_free_q_spinlock);
static bool vrif_ready;

/* Pool of a particle's buffers, from its receive queue. */
static u32 vrif_pool_of(u32 q)
{
	return q <= VPKT_RX_QUEUES ? vorn_queue_mapping[q] : 0;
}

/* ---- buffer tables ---- */

/* quorp's entries as they were when the layer registered; they stay known
 * until every buffer has gone back at exit */
static void *(*vrif_q_getbuf)(u32 size, u32 pool);
static void (*vrif_q_rx_freebuf)(void *buf, u32 pool);
static void (*vrif_q_tx_freebuf)(void *buf, u32 pool);

static void *quorp_rx_getbuf(u32 size, u32 pool)
{
	return vrif_q_getbuf ? vrif_q_getbuf(size, pool) : NULL;
}

static void quorp_rx_freebuf(void *buf, u32 pool)
{
	if (vrif_q_rx_freebuf)
		vrif_q_rx_freebuf(buf, pool);
}

static void quorp_tx_freebuf(void *buf, u32 pool)
{
	if (vrif_q_tx_freebuf)
		vrif_q_tx_freebuf(buf, pool);
}

static struct vrif_buffer_ft quorp_rx_buffer_ft;
static struct vrif_buffer_ft quorp_tx_buffer_ft;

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

/* ---- particles and chains ---- */

struct vrif_particle *vrif_getbuf(u32 q, u32 offset, const struct vrif_buffer_ft *ft)
{
	struct vrif_particle *p = dequeue_vrif_particle(&free_q);

	if (!p) {
		if (vpkt_trace_err)
			printk(KERN_ERR "vrif: vrif_getbuf has null particle \n");
		return NULL;
	}
	p->flags = 0;
	p->q_id = q;
	p->len = VRIF_PARTICLE_SIZE;
	p->ops = ft;
	p->pool = vrif_pool_of(q);
	if (ft && ft->getbuf) {
		u8 *buf = (u8 *)ft->getbuf(VRIF_PARTICLE_SIZE, p->pool);

		if (!buf) {
			p->len = 0;
			p->ops = NULL;
			enqueue_vrif_particle(p, &free_q);
			if (vpkt_trace_err)
				printk(KERN_ERR "vrif: vrif_getbuf could not get a data buffer\n");
			return NULL;
		}
		p->handle = p->lp_buf = buf;
		p->ref_count++;
		if (offset < VRIF_PARTICLE_SIZE && offset < p->len) {
			p->len = VRIF_PARTICLE_SIZE - offset;
			p->lp_buf = buf + offset;
		}
	} else {
		p->handle = p->lp_buf = NULL;
		p->ref_count++;
	}
	vrif_stats[VRIF_STAT_GETS]++;
	return p;
}

/* Drops one reference; the last one gives the buffer back to the pool it
 * came from and the record to the pool of particles. A record whose data
 * pointer left its buffer is parked for good. */
void vrif_freebuf(struct vrif_particle *p)
{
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

		if (p->lp_buf < h || p->lp_buf >= h + VRIF_PARTICLE_SIZE) {
			printk(KERN_ALERT "Buffer data pointer is out of bounds !!\n");
			printk(KERN_ALERT "p->handle = %p, p->lp_buf = %p\n", p->handle, p->lp_buf);
			enqueue_vrif_particle(p, &dead_q);
			return;
		}
		p->ops->freebuf(p->handle, p->pool);
	}
	p->ops = NULL;
	p->handle = p->lp_buf = NULL;
	p->len = p->flags = p->q_id = p->tx_asic = p->pool = 0;
	enqueue_vrif_particle(p, &free_q);
	vrif_stats[VRIF_STAT_FREES]++;
}

struct vrif_particle *vrif_vpkt_getbuf(u32 count, u32 q, u32 offset,
				       const struct vrif_buffer_ft *ft)
{
	struct vrif_particle *chain = NULL, *p;
	u32 i;

	for (i = 0; i < count; i++) {
		p = vrif_getbuf(q, offset, ft);
		if (!p) {
			vrif_free_rx_buf(chain, q);
			if (vpkt_trace_err)
				printk(KERN_ERR "vrif: vrif_vpkt_getbuf ret NULL\n");
			return NULL;
		}
		p->next = chain;
		chain = p;
	}
	return chain;
}

/* One reference of each particle; a particle already free ends the walk,
 * as its link then belongs to the free list. */
void vrif_vpkt_freebuf(struct vrif_particle *chain)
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

/* The DMA layer's frees: traced under the caller's name. */
static int vrif_free_checked(struct vrif_particle *chain, const char *fn)
{
	if (vpkt_trace)
		printk(KERN_INFO "vrif: %s called with %p\n", fn, chain);
	if (!chain) {
		if (vpkt_trace_err)
			printk(KERN_ERR "vrif: %s called with NULL pointer !!\n", fn);
		return 0;
	}
	return 1;
}

void vrif_free_tx_buf(struct vrif_particle *chain, u32 q)
{
	if (vrif_free_checked(chain, "vrif_free_tx_buf"))
		vrif_vpkt_freebuf(chain);
}

void vrif_free_rx_buf(struct vrif_particle *chain, u32 q)
{
	if (!vrif_free_checked(chain, "vrif_free_rx_buf"))
		return;
	if (q >= VPKT_RX_QUEUES && vpkt_trace_err)
		printk(KERN_ERR "vrif: vrif_free_rx_buf called bad q_id !!\n");
	vrif_vpkt_freebuf(chain);
}

/* Receive buffers for the DMA rings: headroom in front of the data. */
struct vrif_particle *vrif_get_rx_buf(u32 count, u32 q)
{
	if (vpkt_trace)
		printk(KERN_INFO "vrif: vrif_get_rx_buf called - count %d q_id %d\n", count, q);
	if (!count && vpkt_trace_err)
		printk(KERN_ERR "vrif: vrif_get_rx_buf called with zero count !!\n");
	if (q >= VPKT_RX_QUEUES) {
		if (vpkt_trace_err)
			printk(KERN_ERR "vrif: vrif_get_rx_buf called bad q_id !!\n");
		return NULL;
	}
	return vrif_vpkt_getbuf(count, q, vrif_rx_handler.headroom, &quorp_rx_buffer_ft);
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

/* Entries on the ring, from one locked look at its indexes. */
static u32 vrif_ring_used(struct vrif_ring *r)
{
	unsigned long flags;
	u32 used;

	spin_lock_irqsave(&r->lock, flags);
	used = r->size ? (r->put + r->size - r->get) % r->size : 0;
	spin_unlock_irqrestore(&r->lock, flags);
	return used;
}

int vrif_ring_full(struct vrif_ring *r)
{
	return r->size && vrif_ring_used(r) == r->size - 1;
}

int vrif_ring_empty(struct vrif_ring *r)
{
	return !vrif_ring_used(r);
}

/* A copy of the oldest entry, left on the ring; 0 when it is empty. */
int vrif_ring_peek(struct vrif_ring_slot *out, struct vrif_ring *r)
{
	unsigned long flags;
	int got = 0;

	spin_lock_irqsave(&r->lock, flags);
	if (r->size && r->put != r->get) {
		*out = r->slot[r->get];
		got = 1;
	}
	spin_unlock_irqrestore(&r->lock, flags);
	return got;
}

void vrif_ring_purge(struct vrif_ring *r)
{
	struct vrif_ring_slot s;

	while (vrif_ring_get(&s, r))
		vrif_vpkt_freebuf(s.chain);
}

/* ---- hooks offered to quorp ---- */

static struct vrif_particle **vrif_instance_q(int instance)
{
	switch (instance) {
	case QUORP_KALD:
		return &vrif_quorp_kald_q;
	case QUORP_PTP:
		return &vrif_quorp_ptp_q;
	case QUORP_ZOMPD:
		return &vrif_quorp_zompd_q;
	default:
		return NULL;
	}
}

/* One particle of the instance's queue: its data buffer goes to quorp. */
static int vrif_quorp_rx(u8 **buf, u32 *len, u32 *flags, u32 *qid, int instance)
{
	struct vrif_particle **q = vrif_instance_q(instance), *p;
	int n;

	if (vpkt_trace)
		printk(KERN_INFO "vrifquorp rx invoked for INST %d\n", instance);
	if (!q)
		return 0;
	p = dequeue_vrif_particle(q);
	if (!p)
		return 0;
	if (buf)
		*buf = p->lp_buf;
	if (len)
		*len = p->len;
	if (flags)
		*flags = p->flags;
	if (qid)
		*qid = 1;
	if (vpkt_trace)
		printk(KERN_INFO "vrifquorp rx len %d flags 0x%x qid %d\n", p->len, p->flags, 1);
	n = (int)p->len;
	p->ops = NULL;
	vrif_freebuf(p);
	return n;
}

static unsigned long vrif_quorp_fb(unsigned long x)
{
	return x;
}

static int vrif_quorp_tx_pak(struct quorp_pak *pak, u32 qid, int instance)
{
	struct vrif_particle *chain, *p;
	u32 i, n;

	if (!pak)
		return -EINVAL;
	n = pak->count;
	/* an entry longer than a particle, or without a buffer, makes the
	 * whole pak malformed: nothing is taken */
	for (i = 0; i < n && i < VRIF_MAX_PAK_PARTICLES; i++)
		if (pak->entry[i].len > VRIF_PARTICLE_SIZE || !pak->entry[i].buf)
			break;
	if (n > VRIF_MAX_PAK_PARTICLES || i < n) {
		if (vpkt_trace_err)
			printk(KERN_ERR "vrif_quorp_tx_pak() - malformed pak !\n");
		vrif_stats[VRIF_STAT_TX_DROPS]++;
		return -EINVAL;
	}
	switch (instance) {
	case QUORP_KALD:
		vrif_stats[VRIF_STAT_FROM_KALD]++;
		break;
	case QUORP_PTP:
		vrif_stats[VRIF_STAT_FROM_PTP]++;
		break;
	case QUORP_ZOMPD:
		vrif_stats[VRIF_STAT_FROM_ZOMPD]++;
		break;
	default:
		vrif_stats[VRIF_STAT_TX_DROPS]++;
		if (vpkt_trace_err)
			printk(KERN_ERR "vrif_quorp_tx_pak() - Unknown QUORP Instance !\n");
		return -EINVAL;
	}

	chain = n ? vrif_vpkt_getbuf(n, qid, 0, NULL) : NULL;
	for (i = 0, p = chain; i < n; i++) {
		struct quorp_pak_entry *e = &pak->entry[i];
		u8 *buf = (u8 *)quorp_pak_buf(e->buf);

		if (chain) {
			p->ops = &quorp_tx_buffer_ft;
			p->handle = p->lp_buf = buf;
			p->len = e->len;
			p->q_id = qid;
			p->pool = vrif_pool_of(qid);
			p->flags = (i == 0 ? VRIF_FIRST_PARTICLE : 0) |
				   (i == n - 1 ? VRIF_LAST_PARTICLE : 0);
			p = p->next;
		} else {
			vrif_stats[VRIF_STAT_TX_DROPS]++;
			if (buf)
				quorp_tx_freebuf(buf, (u32)instance);
		}
		e->buf = e->len = e->reserved = 0;
	}
	pak->count = 0;
	pak->word = 0;

	if (!chain)
		return 1;
	if (vpkt_all_started() && vrif_is_open(1) &&
	    vrif_ring_put(chain, post_fixup_callback, (u32)instance, VRIF_TYPE_QUORP,
			  &vrif_tx_to_vorn_mgr)) {
		wake_up_vorn_mgr(vrif_get_cdev(1));
		return 1;
	}
	vrif_stats[VRIF_STAT_TX_DROPS]++;
	if (vpkt_trace_err)
		printk(KERN_ERR "vrif_quorp_tx_pak() - vrif_tx_to_vorn_mgr_ring is full !!");
	vrif_free_tx_buf(chain, chain->q_id);
	return 1;
}

/* No per-queue counter source is attached, so there is nothing to report. */
static int vrif_quorp_stat(u32 *stat, int instance)
{
	return 0;
}

/* ---- dispatch after the manager's fix-up ---- */

/* Takes the zero-length particles out of a chain going to quorp; the marks
 * of first and last move to their neighbours. */
static struct vrif_particle *vrif_drop_empty_particles(struct vrif_particle *chain)
{
	struct vrif_particle **link = &chain, *prev = NULL, *p;

	while ((p = *link) != NULL) {
		if (p->len) {
			prev = p;
			link = &p->next;
			continue;
		}
		*link = p->next;
		if ((p->flags & VRIF_FIRST_PARTICLE) && p->next)
			p->next->flags |= VRIF_FIRST_PARTICLE;
		if ((p->flags & VRIF_LAST_PARTICLE) && prev)
			prev->flags |= VRIF_LAST_PARTICLE;
		p->next = NULL;
		vrif_freebuf(p);
	}
	return chain;
}

static void vrif_to_instance(struct vrif_particle *chain, int instance)
{
	enqueue_vrif_particle_last(chain, vrif_instance_q(instance));
	if (quorp_rx.rx_indication)
		quorp_rx.rx_indication(instance);
}

/* The copy for destination 6: new receive buffers, each bounded by its own
 * buffer, given back to the pool they came from. */
static struct vrif_particle *vrif_copy_chain(struct vrif_particle *chain)
{
	struct vrif_particle *src, *dst, *copy;
	u32 n = 0;

	for (src = chain; src; src = src->next)
		n++;
	copy = vrif_vpkt_getbuf(n, VRIF_COPY_QUEUE, 0, &quorp_rx_buffer_ft);
	if (!copy)
		return NULL;
	for (src = chain, dst = copy; src && dst; src = src->next, dst = dst->next) {
		u32 len = src->len;

		if (len > dst->len)
			len = dst->len;
		if (len && src->lp_buf)
			memcpy(dst->lp_buf, src->lp_buf, len);
		dst->len = len;
		dst->handle = dst->lp_buf;
		dst->flags = src->flags;
		dst->q_id = src->q_id;
	}
	return copy;
}

void post_fixup_callback(struct vrif_particle *chain, u32 msgsrc)
{
	struct vrif_particle *copy;

	VPKT_ENTRY_TRACE();
	if (!chain)
		return;
	if (msgsrc > 6) {
		vrif_stats[VRIF_STAT_RX_DROPS]++;
		printk(KERN_ALERT "post_fixup_callback() - Invalid msgsrc\n");
		vrif_vpkt_freebuf(chain);
		return;
	}
	if (msgsrc == 1) {
		if (!coalesce_vrif_particle(chain, vrif_post_coalesce_callback)) {
			vrif_stats[VRIF_STAT_TX_DROPS]++;
			vrif_vpkt_freebuf(chain);
		}
		return;
	}
	if (msgsrc == QUORP_LINUX) {
		printk(KERN_ALERT "post_fixup_callback() - Linux msgsrc\n");
		vrif_stats[VRIF_STAT_TO_LINUX]++;
		vrif_vpkt_freebuf(chain);
		return;
	}

	/* what is left goes to a quorp instance, which takes no empty particle */
	chain = vrif_drop_empty_particles(chain);
	if (!chain) {
		vrif_stats[VRIF_STAT_RX_DROPS]++;
		return;
	}
	switch (msgsrc) {
	case QUORP_KALD:
		vrif_stats[VRIF_STAT_TO_KALD]++;
		vrif_to_instance(chain, QUORP_KALD);
		break;
	case QUORP_PTP:
		vrif_stats[VRIF_STAT_TO_PTP]++;
		vrif_to_instance(chain, QUORP_PTP);
		break;
	case QUORP_ZOMPD:
		vrif_stats[VRIF_STAT_TO_ZOMPD]++;
		vrif_to_instance(chain, QUORP_ZOMPD);
		break;
	case 5:
		vrif_stats[VRIF_STAT_TO_KALD_5]++;
		vrif_to_instance(chain, QUORP_KALD);
		break;
	case 6:
		copy = vrif_copy_chain(chain);
		vrif_vpkt_freebuf(chain);
		if (!copy) {
			vrif_stats[VRIF_STAT_TX_DROPS]++;
			return;
		}
		vrif_stats[VRIF_STAT_TO_KALD]++;
		vrif_to_instance(copy, QUORP_KALD);
		break;
	}
}

/* The coalesced copy goes to the ASIC; its source chain is done. */
void vrif_post_coalesce_callback(struct vrif_particle *p)
{
	int r;

	VPKT_ENTRY_TRACE();
	if (!p)
		return;
	vrif_vpkt_freebuf(p->next);
	p->next = NULL;
	if (!vrif_tx_handler.tx_handler) {
		vrif_stats[VRIF_STAT_TX_DROPS]++;
		vrif_free_tx_buf(p, p->q_id);
		return;
	}
	r = vrif_tx_handler.tx_handler(p, p->q_id, p->tx_asic);
	if (!r) {
		vrif_stats[VRIF_STAT_TO_ASIC]++;
		return;
	}
	vrif_stats[VRIF_STAT_TX_REFUSED]++;
	vrif_free_tx_buf(p, p->q_id);
}

/* ---- coalescing into one buffer of the pool, by the processor or the DMA engine ---- */

static struct coalesce_buffer *coalesce_buffer_array[VRIF_COALESCE_BUFFERS];
static struct coalesce_buffer *coalesce_buffer_free_q;
static DEFINE_SPINLOCK(coalesce_free_q_spinlock);
static struct vrif_buffer_ft coalesce_buffer_ft;
extern "C" {
u8 vrif_use_dma_to_coalesce = 1;
struct dma_chan *vrif_coalesce_chan;
}
static dma_cookie_t last_cookie;
static bool vrif_dma_client;
/* one packet's copies at a time: last_cookie is then the newest transfer,
 * and a fallback's wait covers the packet's own transfers */
static DEFINE_MUTEX(coalesce_mutex);

void free_coalesce_buffer(struct coalesce_buffer *cb)
{
	unsigned long flags;

	if (!cb)
		return;
	spin_lock_irqsave(&coalesce_free_q_spinlock, flags);
	if (!cb->in_use) {
		/* queued twice, the free list would turn into a cycle */
		spin_unlock_irqrestore(&coalesce_free_q_spinlock, flags);
		printk(KERN_ALERT "free_coalesce_buffer() - buffer already free !\n");
		return;
	}
	cb->in_use = 0;
	cb->done = NULL;
	cb->next = coalesce_buffer_free_q;
	coalesce_buffer_free_q = cb;
	spin_unlock_irqrestore(&coalesce_free_q_spinlock, flags);
	vrif_stats[VRIF_STAT_COALESCE_ENQUEUES]++;
}

void free_coalesce_buffer_fn(void *data, u32 pool)
{
	if (data)
		free_coalesce_buffer(container_of((u8 *)data, struct coalesce_buffer, data[0]));
}

static struct coalesce_buffer *dequeue_coalesce_buffer(void)
{
	struct coalesce_buffer *cb;
	unsigned long flags;

	spin_lock_irqsave(&coalesce_free_q_spinlock, flags);
	cb = coalesce_buffer_free_q;
	if (cb) {
		coalesce_buffer_free_q = cb->next;
		cb->next = NULL;
		cb->in_use = 1;
	}
	spin_unlock_irqrestore(&coalesce_free_q_spinlock, flags);
	if (!cb) {
		printk(KERN_ALERT "dequeue_coalesce_buffer() - queue empty\n");
		vrif_stats[VRIF_STAT_COALESCE_EXHAUSTED]++;
	}
	return cb;
}

static u32 coalesce_free_count(void)
{
	struct coalesce_buffer *cb;
	unsigned long flags;
	u32 n = 0;

	spin_lock_irqsave(&coalesce_free_q_spinlock, flags);
	for (cb = coalesce_buffer_free_q; cb && n < VRIF_COALESCE_BUFFERS; cb = cb->next)
		n++;
	spin_unlock_irqrestore(&coalesce_free_q_spinlock, flags);
	return n;
}

int init_coalesce_buffers(void)
{
	dma_cap_mask_t mask;
	u32 i;

	coalesce_buffer_free_q = NULL;
	for (i = 0; i < VRIF_COALESCE_BUFFERS; i++) {
		struct coalesce_buffer *cb =
			(struct coalesce_buffer *)kmalloc(sizeof(*cb), GFP_KERNEL);

		coalesce_buffer_array[i] = cb;
		if (!cb) {
			printk(KERN_ALERT "Failed to allocate coalesce buffer !!\n");
			continue;
		}
		cb->next = NULL;
		cb->in_use = 1;
		free_coalesce_buffer(cb);
	}
	coalesce_buffer_ft.getbuf = NULL;
	coalesce_buffer_ft.freebuf = free_coalesce_buffer_fn;

	dmaengine_get();
	vrif_dma_client = true;
	if (!vrif_coalesce_chan) {
		dma_cap_zero(mask);
		dma_cap_set(DMA_MEMCPY, mask);
		dma_cap_set(DMA_INTERRUPT, mask);
		vrif_coalesce_chan = dma_request_channel(mask, NULL, NULL);
	}
	if (!vrif_coalesce_chan)
		vrif_use_dma_to_coalesce = 0;
	last_cookie = 0;
	return 0;
}

/* Waits for the last transfer given to the engine (its completion has run
 * when this returns, in process context). */
void vrif_coalesce_quiesce(void)
{
	mutex_lock(&coalesce_mutex);
	if (vrif_coalesce_chan)
		dma_sync_wait(vrif_coalesce_chan, last_cookie);
	mutex_unlock(&coalesce_mutex);
}

void cleanup_coalesce_buffers(void)
{
	u32 i;

	vrif_coalesce_quiesce();
	if (vrif_coalesce_chan) {
		dma_release_channel(vrif_coalesce_chan);
		vrif_coalesce_chan = NULL;
	}
	if (vrif_dma_client) {
		dmaengine_put();
		vrif_dma_client = false;
	}
	for (i = 0; i < VRIF_COALESCE_BUFFERS; i++) {
		kfree(coalesce_buffer_array[i]);
		coalesce_buffer_array[i] = NULL;
	}
	coalesce_buffer_free_q = NULL;
}

u8 vrif_get_dma_coalesce(void)
{
	return READ_ONCE(vrif_use_dma_to_coalesce);
}

void vrif_set_dma_coalesce(u8 value)
{
	WRITE_ONCE(vrif_use_dma_to_coalesce, value);
}

/* The engine finished the packet's last transfer. */
static void vrif_coalesce_dma_done(void *arg)
{
	struct vrif_particle *p = (struct vrif_particle *)arg;
	struct coalesce_buffer *cb = container_of((u8 *)p->handle, struct coalesce_buffer, data[0]);
	void (*done)(struct vrif_particle *) = cb->done;

	if (done)
		done(p);
}

/* 1: the copy was submitted to the engine; 0: the processor did it (after
 * waiting for the transfers already given to the engine). */
int vrif_coalesce_dma_memcpy(struct dma_chan *chan, u8 *dst, const u8 *src, u32 len,
			     dma_async_tx_callback cb, void *arg)
{
	struct dma_async_tx_descriptor *tx = NULL;
	struct dma_device *dev;
	unsigned long flags = DMA_CTRL_ACK;
	dma_addr_t s, d;
	dma_cookie_t cookie;

	if (!chan || !chan->device) {
		memcpy(dst, src, len);
		return 0;
	}
	dev = chan->device;
	s = dma_map_page(dev->dev, virt_to_page(src), offset_in_page(src), len, DMA_TO_DEVICE);
	d = dma_map_page(dev->dev, virt_to_page(dst), offset_in_page(dst), len, DMA_FROM_DEVICE);
	if (!dma_mapping_error(dev->dev, s) && !dma_mapping_error(dev->dev, d)) {
		if (cb)
			flags |= DMA_PREP_INTERRUPT;
		tx = dev->device_prep_dma_memcpy(chan, d, s, len, flags);
	}
	if (tx) {
		tx->callback = cb;
		tx->callback_param = arg;
		cookie = dmaengine_submit(tx);
		if (!dma_submit_error(cookie)) {
			last_cookie = cookie;
			return 1;
		}
		printk(KERN_ALERT "coalesce_vrif_particle() - dma_submit_error !\n");
	}
	if (!dma_mapping_error(dev->dev, s))
		dma_unmap_page(dev->dev, s, len, DMA_TO_DEVICE);
	if (!dma_mapping_error(dev->dev, d))
		dma_unmap_page(dev->dev, d, len, DMA_FROM_DEVICE);
	dma_sync_wait(chan, last_cookie);
	memcpy(dst, src, len);
	return 0;
}

/* Bytes the chain carries, counted up to one past the buffer's room. */
static u32 vrif_chain_bytes(struct vrif_particle *chain, struct vrif_particle **last)
{
	u32 total = 0;

	*last = NULL;
	for (; chain && total <= VRIF_COALESCE_DATA; chain = chain->next) {
		if (!chain->lp_buf || !chain->len)
			continue;
		total += chain->len < VRIF_COALESCE_DATA + 1 ? chain->len : VRIF_COALESCE_DATA + 1;
		*last = chain;
	}
	return total;
}

int coalesce_vrif_particle(struct vrif_particle *chain, void (*done)(struct vrif_particle *p))
{
	struct vrif_particle *p, *c, *last;
	struct coalesce_buffer *cb;
	struct dma_chan *chan;
	u32 room = VRIF_COALESCE_DATA, n;
	int use_dma, on_engine = 0;
	u8 *dst;

	if (!chain)
		return 0;
	vrif_stats[VRIF_STAT_COALESCE_DEQUEUES]++;
	/* a frame cut to the buffer would go out corrupted: refused whole */
	if (vrif_chain_bytes(chain, &last) > VRIF_COALESCE_DATA) {
		printk(KERN_ALERT "coalesce_vrif_particle() - packet too long to coalesce !\n");
		return 0;
	}
	cb = dequeue_coalesce_buffer();
	if (!cb) {
		printk(KERN_ALERT "coalesce_vrif_particle() - no free coalesce buffer !\n");
		return 0;
	}
	p = vrif_getbuf(chain->q_id, 0, NULL);
	if (!p) {
		printk(KERN_ALERT "get_vrif_coalesce_buffer() - cannot get vrif_particle !\n");
		free_coalesce_buffer(cb);
		printk(KERN_ALERT "coalesce_vrif_particle() - no free coalesce buffer !\n");
		return 0;
	}
	cb->done = done;
	p->ops = &coalesce_buffer_ft;
	p->handle = p->lp_buf = cb->data;
	p->len = 0;
	p->flags = 0;
	p->next = chain;
	p->q_id = chain->q_id;
	p->tx_asic = chain->tx_asic;

	mutex_lock(&coalesce_mutex);
	use_dma = READ_ONCE(vrif_use_dma_to_coalesce);
	chan = vrif_coalesce_chan;
	dst = cb->data;
	for (c = chain; c; c = c->next) {
		if (!c->lp_buf)
			continue;
		n = c->len < room ? c->len : room;
		if (!n)
			continue;
		p->len += n;
		if (use_dma) {
			int final = c == last;

			if (vrif_coalesce_dma_memcpy(chan, dst, c->lp_buf, n,
						     final ? vrif_coalesce_dma_done : NULL,
						     final ? p : NULL))
				on_engine = final;
			else
				use_dma = 0;
		} else {
			memcpy(dst, c->lp_buf, n);
		}
		dst += n;
		room -= n;
	}
	if (on_engine) {
		/* the completion now belongs to the engine */
		dma_async_issue_pending(chan);
		mutex_unlock(&coalesce_mutex);
		return 1;
	}
	mutex_unlock(&coalesce_mutex);
	if (done)
		done(p);
	return 1;
}

void vrif_update_coalesce_stats(u32 *stats)
{
	stats[VRIF_STAT_COALESCE_SIZE] = VRIF_COALESCE_DATA;
	stats[VRIF_STAT_COALESCE_COUNT] = VRIF_COALESCE_BUFFERS;
	stats[VRIF_STAT_COALESCE_FREE] = coalesce_free_count();
}

/* ---- statistics ---- */

static void vrif_ring_stats(u32 *w, struct vrif_ring *r)
{
	w[0] = r->put;
	w[1] = r->get;
	w[2] = r->size;
	w[3] = r->put_count;
	w[4] = r->get_count;
}

void vrif_update_stats(void)
{
	vrif_stats[VRIF_STAT_PARTICLE_SIZE] = VRIF_PARTICLE_SIZE;
	vrif_stats[VRIF_STAT_PARTICLE_COUNT] = VRIF_PARTICLES;
	vrif_stats[VRIF_STAT_FREE_PARTICLES] = vrif_particle_queue_size(free_q);
	vrif_stats[VRIF_STAT_DEAD_PARTICLES] = vrif_particle_queue_size(dead_q);
	vrif_stats[VRIF_STAT_KALD_Q] = vrif_particle_queue_size(vrif_quorp_kald_q);
	vrif_stats[VRIF_STAT_PTP_Q] = vrif_particle_queue_size(vrif_quorp_ptp_q);
	vrif_stats[VRIF_STAT_ZOMPD_Q] = vrif_particle_queue_size(vrif_quorp_zompd_q);
	vrif_ring_stats(&vrif_stats[VRIF_STAT_RX_TO_MGR], &vrif_rx_to_vorn_mgr);
	vrif_ring_stats(&vrif_stats[VRIF_STAT_TX_TO_MGR], &vrif_tx_to_vorn_mgr);
	vrif_ring_stats(&vrif_stats[VRIF_STAT_RX_FROM_MGR], &vrif_rx_from_vorn_mgr);
	vrif_stats[VRIF_STAT_MGR_CONNECTED] = vrif_is_open(2);
	vrif_update_coalesce_stats(vrif_stats);
}

/* ---- threads: "vrif-rx" pulls received packets, "vrif-fixup" idles ---- */

struct vrif_thread {
	struct task_struct *task;
	struct semaphore sem;
	u32 terminate;
	wait_queue_head_t queue;
	const char *name;
	void (*work)(void);
	u32 wake;
	struct task_struct *ref;   /* the launcher's hold, so a stop never uses a gone task */
};

static void vrif_do_rx_processing(void);
static void vrif_do_fixup_processing(void)
{
}

extern "C" struct vrif_thread vrif_threads[2];
struct vrif_thread vrif_threads[2] = {
	{ NULL, {}, 0, {}, "vrif-rx", vrif_do_rx_processing, 0, NULL },
	{ NULL, {}, 0, {}, "vrif-fixup", vrif_do_fixup_processing, 0, NULL },
};
static DEFINE_MUTEX(kpkt_mutex);

static u32 rx_congestion_wakeup_flag;
static wait_queue_head_t rx_congestion_wait_q;

static void init_rx_variables(void)
{
	rx_congestion_wakeup_flag = 0;
	init_waitqueue_head(&rx_congestion_wait_q);
}

void wakeup_vrif_thread(u32 index)
{
	struct vrif_thread *t;

	if (index > 1)
		return;
	t = &vrif_threads[index];
	WRITE_ONCE(t->wake, 1);
	wake_up(&t->queue);
}

static void vrif_vpkt_rx_pkt_indication(void)
{
	wakeup_vrif_thread(0);
}

void wake_up_congested_thread(void)
{
	if (vrif_ring_full(&vrif_rx_to_vorn_mgr))
		return;
	WRITE_ONCE(rx_congestion_wakeup_flag, 1);
	wake_up(&rx_congestion_wait_q);
}

static int vrif_thread_wrapper(void *data)
{
	struct vrif_thread *t = (struct vrif_thread *)data;

	mutex_lock(&kpkt_mutex);
	allow_signal(SIGKILL);
	set_user_nice(current, -5);
	t->task = current;
	t->terminate = 0;
	mutex_unlock(&kpkt_mutex);
	up(&t->sem);

	for (;;) {
		if (!READ_ONCE(t->wake) &&
		    wait_event_interruptible(t->queue, READ_ONCE(t->wake) ||
						       READ_ONCE(t->terminate) ||
						       kthread_should_stop())) {
			printk("VRIF Thread %s sysrestart\n", t->name);
			WRITE_ONCE(t->task, NULL);
			up(&t->sem);
			return 0;
		}
		WRITE_ONCE(t->wake, 0);
		if (READ_ONCE(t->terminate) || kthread_should_stop())
			break;
		t->work();
	}
	printk(KERN_DEBUG "%s: thread terminated\n", t->name);
	WRITE_ONCE(t->task, NULL);
	up(&t->sem);
	return 0;
}

static void vrif_launch_thread(struct vrif_thread *t)
{
	struct task_struct *task;

	sema_init(&t->sem, 0);
	init_waitqueue_head(&t->queue);
	t->wake = 0;
	task = kthread_create(vrif_thread_wrapper, t, "%s", t->name);
	if (IS_ERR(task))
		return;
	get_task_struct(task);
	t->ref = task;
	/* the thread stores its own task: a store here could come after a
	 * signal had already ended it */
	wake_up_process(task);
	down(&t->sem);
}

void vrif_start_threads(void)
{
	vrif_launch_thread(&vrif_threads[0]);
	vrif_launch_thread(&vrif_threads[1]);
}

void vrif_stop_threads(void)
{
	u32 i;

	for (i = 0; i < 2; i++) {
		struct vrif_thread *t = &vrif_threads[i];

		/* The stop goes through the held ref: kthread_stop waits for
		 * the end however the thread ends, so the semaphore (which an
		 * exit may signal at any time) is neither reset nor waited on. */
		mutex_lock(&kpkt_mutex);
		if (READ_ONCE(t->task)) {
			WRITE_ONCE(t->terminate, 1);
			wake_up(&t->queue);
			send_sig(SIGKILL, t->ref, 1);
		} else {
			printk(KERN_DEBUG "%s: killing non existing thread!\n", "vrif_kill_thread");
		}
		if (t->ref) {
			kthread_stop(t->ref);
			put_task_struct(t->ref);
		}
		t->ref = NULL;
		WRITE_ONCE(t->task, NULL);
		mutex_unlock(&kpkt_mutex);
	}
}

/* The work of "vrif-rx": every waiting packet onto the ring for
 * /dev/klif_rx, sleeping while the ring is full. */
static void vrif_do_rx_processing(void)
{
	struct vrif_particle *chain;
	u32 q;

	if (!vrif_rx_handler.rx_handler)
		return;
	for (;;) {
		WRITE_ONCE(rx_congestion_wakeup_flag, 0);
		if (vrif_ring_full(&vrif_rx_to_vorn_mgr) && !READ_ONCE(rx_congestion_wakeup_flag) &&
		    wait_event_interruptible(rx_congestion_wait_q,
					     READ_ONCE(rx_congestion_wakeup_flag))) {
			printk(KERN_ALERT "VRIF RX Thread sysrestart\n");
			return;
		}
		q = 0;
		chain = vrif_rx_handler.rx_handler(&q);
		if (!chain) {
			/* a dropped packet: others may still wait */
			if (vpkt_pktinfo_waiting())
				continue;
			return;
		}
		vrif_stats[VRIF_STAT_FROM_ASIC]++;
		chain->q_id = q;
		if (vrif_is_open(0) &&
		    vrif_ring_put(chain, post_fixup_callback, 1, VRIF_TYPE_ASIC,
				  &vrif_rx_to_vorn_mgr)) {
			wake_up_vorn_mgr(vrif_get_cdev(0));
		} else {
			vrif_stats[VRIF_STAT_RX_DROPS]++;
			vrif_free_rx_buf(chain, chain->q_id);
		}
	}
}

/* ---- layer set-up and take-down ---- */

static void vrif_register_quorp(void)
{
	quorp_tx.tx_pak = vrif_quorp_tx_pak;
	quorp_tx.stat = vrif_quorp_stat;
	quorp_rx.rx = vrif_quorp_rx;
	quorp_rx.fb = vrif_quorp_fb;
	quorp_register_ht_rx_pkt_handler(&quorp_rx);
	quorp_register_ht_tx_pkt_handler(&quorp_tx);

	vrif_q_getbuf = quorp_rx.getbuf;
	vrif_q_rx_freebuf = quorp_rx.freebuf;
	vrif_q_tx_freebuf = quorp_tx.freebuf;
	if (!quorp_rx.rx_indication)
		printk(KERN_ALERT "vrif: ERROR: quorp rx -NO indication\n");
	if (!quorp_rx.freebuf)
		printk(KERN_ALERT "vrif: ERROR: quorp rx -NO freebuf()\n");
	if (!quorp_rx.getbuf)
		printk(KERN_ALERT "vrif: ERROR: quorp rx -NO getbuf()\n");
	if (!quorp_tx.freebuf)
		printk(KERN_ALERT "vrif: ERROR: quorp tx -NO freebuf()\n");
}

static void vrif_unregister_quorp(void)
{
	quorp_tx.tx_pak = NULL;
	quorp_tx.stat = NULL;
	quorp_rx.rx = NULL;
	quorp_rx.fb = NULL;
	quorp_register_ht_rx_pkt_handler(&quorp_rx);
	quorp_register_ht_tx_pkt_handler(&quorp_tx);
}

static void vrif_purge_instance_q(struct vrif_particle **q)
{
	struct vrif_particle *p;

	while ((p = dequeue_vrif_particle(q)) != NULL)
		vrif_freebuf(p);
}

int vrif_init(void)
{
	u32 i;

	memset(vrif_stats, 0, sizeof(vrif_stats));
	init_rx_variables();

	quorp_rx_buffer_ft.getbuf = quorp_rx_getbuf;
	quorp_rx_buffer_ft.freebuf = quorp_rx_freebuf;
	quorp_tx_buffer_ft.getbuf = NULL;
	quorp_tx_buffer_ft.freebuf = quorp_tx_freebuf;

	vrif_ring_init(&vrif_rx_to_vorn_mgr, "vrif_rx_to_vorn_mgr", 512);
	vrif_ring_init(&vrif_tx_to_vorn_mgr, "vrif_tx_to_vorn_mgr", 2048);
	vrif_ring_init(&vrif_rx_from_vorn_mgr, "vrif_rx_from_vorn_mgr", 512);
	vrif_ring_init(&vrif_tx_from_vorn_mgr, "vrif_tx_from_vorn_mgr", 2048);

	free_q = dead_q = NULL;
	vrif_quorp_kald_q = vrif_quorp_ptp_q = vrif_quorp_zompd_q = NULL;
	vrif_stats[VRIF_STAT_DOUBLE_FREES] = 0;
	for (i = VRIF_PARTICLES; i-- > 0;) {
		struct vrif_particle *p = &vrif_particle_array[i];

		memset(p, 0, sizeof(*p));
		p->ref_count = 1;
		vrif_freebuf(p);
	}
	init_coalesce_buffers();

	memset(&vrif_rx_handler, 0, sizeof(vrif_rx_handler));
	vrif_rx_handler.pkt_indication = vrif_vpkt_rx_pkt_indication;
	vrif_rx_handler.free_rx_buf = vrif_free_rx_buf;
	vrif_rx_handler.get_rx_buf = vrif_get_rx_buf;
	vrif_vpkt_rxfn_init(&vrif_rx_handler);
	memset(&vrif_tx_handler, 0, sizeof(vrif_tx_handler));
	vrif_tx_handler.free_tx_buf = vrif_free_tx_buf;
	vrif_vpkt_txfn_init(&vrif_tx_handler);

	/* published only now that the rings and the pool are ready: the
	 * devices, the settings, the threads, and quorp last */
	vrif_nm_init(&vrif_rx_to_vorn_mgr, &vrif_tx_to_vorn_mgr, &vrif_rx_from_vorn_mgr,
		     &vrif_tx_from_vorn_mgr);
	vrif_sys_init();
	vrif_start_threads();
	memset(&quorp_rx, 0, sizeof(quorp_rx));
	memset(&quorp_tx, 0, sizeof(quorp_tx));
	vrif_register_quorp();
	vrif_ready = true;
	return 0;
}

void vrif_exit(void)
{
	struct vpkt_rx_handler_rec rx_zero;
	struct vpkt_tx_handler_rec tx_zero;

	if (!vrif_ready)
		return;
	vrif_ready = false;
	/* nothing new comes in: quorp, the manager and the DMA layer let go */
	vrif_stop_threads();
	vrif_unregister_quorp();
	vrif_sys_exit();
	memset(&rx_zero, 0, sizeof(rx_zero));
	memset(&tx_zero, 0, sizeof(tx_zero));
	vrif_vpkt_rxfn_init(&rx_zero);
	vrif_vpkt_txfn_init(&tx_zero);
	memset(&vrif_rx_handler, 0, sizeof(vrif_rx_handler));
	memset(&vrif_tx_handler, 0, sizeof(vrif_tx_handler));
	vrif_nm_release();

	/* every buffer still held goes back to its owner */
	vrif_ring_purge(&vrif_rx_to_vorn_mgr);
	vrif_ring_purge(&vrif_rx_from_vorn_mgr);
	vrif_ring_purge(&vrif_tx_to_vorn_mgr);
	vrif_ring_purge(&vrif_tx_from_vorn_mgr);
	vrif_purge_instance_q(&vrif_quorp_kald_q);
	vrif_purge_instance_q(&vrif_quorp_ptp_q);
	vrif_purge_instance_q(&vrif_quorp_zompd_q);
	/* the pool last: a late completion still finds quorp's free */
	cleanup_coalesce_buffers();

	memset(&quorp_rx_buffer_ft, 0, sizeof(quorp_rx_buffer_ft));
	memset(&quorp_tx_buffer_ft, 0, sizeof(quorp_tx_buffer_ft));
	vrif_q_getbuf = NULL;
	vrif_q_rx_freebuf = NULL;
	vrif_q_tx_freebuf = NULL;
}

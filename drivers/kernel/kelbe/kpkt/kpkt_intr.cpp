/*
 * pakvo: interrupt side. The packet-info pool and list shared by the
 * interrupt work and the receive handler, the interrupt callbacks, the
 * tasklet and the periodic timer.
 *
 * The tasklet serves the receive queues of the punting ASIC in three
 * priority groups with packet quotas; a token bucket per queue, refilled
 * by the periodic timer, limits what each queue may punt.
 */
#define KPKT_SRC "kpkt_intr"
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/mempool.h>
#include <linux/interrupt.h>
#include <linux/timer.h>
#include <linux/jiffies.h>
#include <linux/io.h>
#include <linux/delay.h>
#include <linux/string.h>
#include <asm/byteorder.h>

#include "kpkt.h"

// Number of entries the mempool keeps in reserve, so that a push from the tasklet, which may not
// sleep, can still succeed when the slab has no memory to give.
#define VPKT_PKTINFO_RESERVE 2048
// The period is in jiffies, so its length in seconds depends on HZ. Policer rates are therefore
// packets per refill, not packets per second.
#define VPKT_REFILL_JIFFIES 250

extern "C" {
// Packet-info entries in arrival order: the tasklet appends at the tail and
// vpkt_pull_pktinfo_fromfifo reads the head. Take vpkt_rx_intr_status_lock with interrupts
// disabled for any access.
LIST_HEAD(vpkt_interrupt_queue);
DEFINE_SPINLOCK(vpkt_rx_intr_status_lock);
// Changed under the list lock. It drops when an entry is pulled, but the entry stays linked until
// vpkt_free_fifo, so the count can be lower than the list's length.
u32 vpkt_rx_fifo_cnt;
struct timer_list vpkt_periodic_timer;
/* calls of each callback, for the interrupt work and its tests */
u64 vpkt_cb_calls[4];
}

static struct kmem_cache *vpkt_pktinfo_cache;
static mempool_t *vpkt_pktinfo_pool;

// The cause bits match the numbers in the callback structures below: 1 << 16, 17, 19 and 25.
#define VPKT_RX_DONE   0x00010000u
#define VPKT_RX_ERR    0x00020000u
#define VPKT_TX_ERR    0x00080000u
#define VPKT_TX_DONE   0x02000000u
// The two done causes are masked and reopened as a pair, so a receive or a transmit completion
// silences both until the tasklet finds nothing pending.
#define VPKT_DONE_BITS (VPKT_RX_DONE | VPKT_TX_DONE)
#define VPKT_MAX_RX_ITER 1000

/* Words shared by interrupt, softirq and timer contexts. */
static inline void vpkt_bits_or(u32 *w, u32 v) { __atomic_fetch_or(w, v, __ATOMIC_SEQ_CST); }
static inline void vpkt_bits_clr(u32 *w, u32 v) { __atomic_fetch_and(w, ~v, __ATOMIC_SEQ_CST); }
// Reads and clears in one atomic step, so a bit set by an interrupt at that moment is either
// returned here or left for the next call, never lost.
static inline u32 vpkt_bits_take(u32 *w) { return __atomic_exchange_n(w, 0u, __ATOMIC_SEQ_CST); }
static inline u32 vpkt_bits_get(const u32 *w) { return __atomic_load_n(w, __ATOMIC_SEQ_CST); }

// One priority group. Apart from set-up and the quota setter it is changed from the tasklet, which
// never runs on two CPUs at once, so its fields need no lock.
struct vpkt_sched_grp {
	const u8 *q_arr;
	// Round-robin cursor into q_arr. It is moved past a queue as soon as that queue is looked at,
	// so the next search starts with its successor.
	u8 idx;
	u8 num_q;
	u32 mask;
	// Packets the group may still take in this round. It is reloaded from pkt_quota only when no
	// group with active queues has any left.
	s32 pkts;
	s32 pkt_quota;
	u64 serviced;
};
struct vpkt_sched_info {
	struct vpkt_sched_grp grp[3];
	u32 q_bit[VPKT_RX_QUEUES];
	u32 hog_cnt;
};
struct vpkt_pp_entry {
	u32 rate;
	u32 burst;
	// Signed because a visit is charged after it ends and can take the bucket below zero; later
	// refills pay off the debt first.
	s32 tokens;
};
struct vpkt_pp_config {
	u32 queue;
	u32 rate;
	u32 burst;
	u32 enable;
};

// The order within each list is the round-robin order. Together the three lists name queues 0 to
// 31 exactly once; a queue missing from all of them would have no q_bit and would not be served.
static const u8 vpkt_expedite_rxq[] = { 21, 9, 5, 25, 26, 27, 24, 15, 29 };
static const u8 vpkt_high_rxq[] = { 3, 7, 10, 11, 12, 19, 6, 23, 28, 31 };
static const u8 vpkt_low_rxq[] = { 8, 13, 14, 2, 22, 16, 4, 17, 18, 20, 0, 1, 30 };
static const u32 vpkt_pp_default_rate[VPKT_RX_QUEUES] = {
	500, 500, 500, 1000, 500, 3000, 1000, 1000, 1000, 3000, 3000, 1000, 1000, 500, 500, 1000,
	500, 500, 500, 1000, 500, 3000, 500, 1000, 3000, 4000, 4000, 1000, 4000, 3000, 500, 6000,
};

extern "C" {
struct vpkt_sched_info sched_info;
struct vpkt_sched_grp *grp_exp, *grp_hi, *grp_lo;
struct vpkt_pp_entry vpkt_pp_queue[VPKT_RX_QUEUES];
u32 resched_rx_cnt, resched_tx_cnt;
}

static void vpkt_intr_tasklet_handler(unsigned long data);
static DECLARE_TASKLET(vpkt_intr_tasklet, vpkt_intr_tasklet_handler, 0);

// Caps the device count at the size of the per-ASIC arrays, so that loops over the result stay
// within bounds.
static u32 vpkt_intr_asics(void)
{
	u32 n = get_max_kelbe_devices();

	return n > VPKT_MAX_ASICS ? VPKT_MAX_ASICS : n;
}

static inline void vpkt_signal_pkts(void)
{
	if (vpkt_rx_handler.pkt_indication)
		vpkt_rx_handler.pkt_indication();
}

/* ---- top halves ---- */

static void vpkt_asic_rx_done_th(int asic, u32 cause)
{
	u32 v;

	vpkt_cb_calls[0]++;
	if (vpkt_trace_rx)
		printk(KERN_INFO "VPKT: rx done TH dev 0x%x int_status 0x%x\n", asic, cause);
	if (asic < 0 || asic >= VPKT_MAX_ASICS || !vpkt_asic_usable(asic))
		return;
	// Causes are recorded before the check below, so other causes delivered with this call still
	// reach the tasklet when it next runs.
	vpkt_bits_or(&active_interrupts[asic], cause & VPKT_CAUSES);
	if (!(cause & VPKT_RX_DONE))
		return;
	// Done interrupts stay masked from here until the tasklet sees no pending cause, which turns a
	// busy period into polling instead of one interrupt per packet.
	vpkt_wr(asic, VPKT_INT_MASK_SET, VPKT_DONE_BITS);
	vpkt_asic[asic].rx_xfer_complete++;
	v = vpkt_rd(asic, VPKT_RX_PKT_STATUS);
	// Save the queue bits before writing the same value back. Only bits that were read are
	// written, so a queue that completes in between is not included in the write.
	vpkt_bits_or(&active_rx_intr[asic], v);
	vpkt_wr(asic, VPKT_RX_PKT_STATUS, v);
	if (vpkt_trace_rx)
		printk(KERN_INFO "VPKT: rx_transfer_complete active int 0x%x\n", v);
	tasklet_schedule(&vpkt_intr_tasklet);
}

static void vpkt_rx_error_collect(u32 asic)
{
	u32 v = vpkt_rd(asic, VPKT_RX_PKT_ERROR);

	if (v)
		vpkt_dma_rx_error_increment(asic, v);
	vpkt_wr(asic, VPKT_RX_PKT_ERROR, v);
}

// Receive errors are dealt with entirely here: the error register is counted and written back
// without scheduling the tasklet or recording the cause.
static void vpkt_asic_rx_error_th(int asic, u32 cause)
{
	vpkt_cb_calls[1]++;
	if (vpkt_trace_err)
		printk(KERN_INFO "VPKT: rx_error_th dev 0x%x int_status 0x%x\n", asic, cause);
	if (asic < 0 || asic >= VPKT_MAX_ASICS || !vpkt_asic_usable(asic))
		return;
	if (!(cause & VPKT_RX_ERR))
		return;
	vpkt_asic[asic].rx_xfer_error++;
	vpkt_rx_error_collect(asic);
}

static void vpkt_tx_status_collect(u32 asic)
{
	u32 v = vpkt_rd(asic, VPKT_TX_PKT_STATUS);

	vpkt_bits_or(&active_tx_intr[asic], v);
	vpkt_wr(asic, VPKT_TX_PKT_STATUS, v);
}

// Unlike the receive error callback, this one records the cause and schedules the tasklet, because
// failed transmits still have to go through the transmit done handler.
static void vpkt_asic_tx_error_th(int asic, u32 cause)
{
	vpkt_cb_calls[2]++;
	if (vpkt_trace_err)
		printk(KERN_INFO "VPKT: tx_error_th dev 0x%x int_status 0x%x\n", asic, cause);
	if (asic < 0 || asic >= VPKT_MAX_ASICS || !vpkt_asic_usable(asic))
		return;
	vpkt_bits_or(&active_interrupts[asic], cause & VPKT_CAUSES);
	if (!(cause & VPKT_TX_ERR))
		return;
	vpkt_asic[asic].tx_xfer_error++;
	vpkt_tx_status_collect(asic);
	tasklet_schedule(&vpkt_intr_tasklet);
}

static void vpkt_asic_tx_done_th(int asic, u32 cause)
{
	vpkt_cb_calls[3]++;
	if (vpkt_trace_tx)
		printk(KERN_INFO "VPKT: tx done TH dev 0x%x int_status 0x%x\n", asic, cause);
	if (asic < 0 || asic >= VPKT_MAX_ASICS || !vpkt_asic_usable(asic))
		return;
	vpkt_bits_or(&active_interrupts[asic], cause & VPKT_CAUSES);
	if (!(cause & VPKT_TX_DONE))
		return;
	vpkt_wr(asic, VPKT_INT_MASK_SET, VPKT_DONE_BITS);
	vpkt_asic[asic].tx_xfer_complete++;
	vpkt_tx_status_collect(asic);
	vpkt_wr(asic, VPKT_INDICATION_STATUS, VPKT_TX_DONE);
	tasklet_schedule(&vpkt_intr_tasklet);
}

extern "C" {
struct kelbe_int_cb vpkt_rx_complete = { vpkt_asic_rx_done_th, 16, 0, NULL };
struct kelbe_int_cb vpkt_rx_error = { vpkt_asic_rx_error_th, 17, 0, NULL };
struct kelbe_int_cb vpkt_tx_error = { vpkt_asic_tx_error_th, 19, 0, NULL };
struct kelbe_int_cb vpkt_tx_interrupt = { vpkt_asic_tx_done_th, 25, 0, NULL };
}

/* ---- receive scheduler ---- */

extern "C" int vpkt_sched_get_q_to_serve(struct vpkt_sched_grp *grp, u32 asic, u32 *out,
					 u32 active)
{
	u32 step;

	if (!grp || !out || asic >= VPKT_MAX_ASICS || !grp->num_q)
		return 0;
	for (step = 0; step < grp->num_q; step++) {
		u32 q;

		if (grp->idx >= grp->num_q)
			grp->idx = 0;
		q = grp->q_arr[grp->idx++];
		if (!(active & sched_info.q_bit[q]))
			continue;
		if (__atomic_load_n(&vpkt_pp_queue[q].tokens, __ATOMIC_SEQ_CST) > 0) {
			*out = q;
			if (vpkt_trace_rx)
				printk(KERN_INFO "Sched : qid : %u, idx : %u, mask %x\n", q, grp->idx,
				       grp->mask);
			return 1;
		}
		// An active queue without tokens loses its active bit, or the scheduler would keep
		// choosing this group for nothing. Its packets stay on the ring, and the periodic timer
		// sets the bit again after the refill.
		vpkt_bits_clr(&active_rx_intr[asic], sched_info.q_bit[q]);
	}
	return 0;
}

static inline u32 vpkt_desc_status(u32 bus)
{
	__be32 v;

	memcpy(&v, (u8 *)phys_to_virt(bus) + VPKT_DESC_STATUS, 4);
	return be32_to_cpu(v);
}

static inline void vpkt_desc_set_status(u32 bus, u32 val)
{
	__be32 v = cpu_to_be32(val);

	memcpy((u8 *)phys_to_virt(bus) + VPKT_DESC_STATUS, &v, 4);
}

static inline u32 vpkt_ring_next(const struct vpkt_dma_ring *r, u32 d)
{
	d += VPKT_DESC_SIZE;
	return d >= r->end ? r->start : d;
}

// Accepts only an address inside the ring and on a descriptor boundary. This guards against
// dereferencing a bad register value or a ring that was not set up (count 0).
static inline bool vpkt_ring_holds(const struct vpkt_dma_ring *r, u32 d)
{
	return r->count && d >= r->start && d < r->end && ((d - r->start) % VPKT_DESC_SIZE) == 0;
}

/* The last descriptor the ASIC has completed on a ring. */
static u32 vpkt_rx_last_done(const struct vpkt_dma_ring *r)
{
	u32 wr;

	mb();
	wr = in_be32(r->write_reg);
	mb();
	if (wr < r->start + VPKT_DESC_SIZE)
		return r->end - VPKT_DESC_SIZE;
	return wr - VPKT_DESC_SIZE;
}

/* Flush from d up to the next clean start of packet (at most to last). */
static void vpkt_rx_flush(u32 asic, u32 q, struct vpkt_dma_ring *r, u32 d, u32 last, u32 st)
{
	u32 cur = d, n = 0;

	if (vpkt_trace_err)
		printk(KERN_INFO "VPKT: rx_dmaq_n %d : Missing SOP/EOP flags, flush queue upto next SOP\n",
		       q);
	if (st & VPKT_DESC_XFER_ERR)
		vpkt_asic[asic].rx_xfer_err[q]++;
	else
		vpkt_asic[asic].rx_missing_sop[q]++;
	for (;;) {
		u32 nxt, s;

		// Clears bits 31, 30 and 26 of the status word and keeps the rest.
		vpkt_desc_set_status(cur, vpkt_desc_status(cur) & 0x3BFFFFFFu);
		// The count check limits the walk to one lap of the ring, even if last is never met.
		if (cur == last || ++n >= r->count)
			break;
		nxt = vpkt_ring_next(r, cur);
		s = vpkt_desc_status(nxt);
		if ((s & VPKT_DESC_SOP) && !(s & VPKT_DESC_XFER_ERR))
			break;
		cur = nxt;
	}
	r->sw_rd_ptr = cur;
	mb();
	// The discarded descriptors go to no packet-info entry, so the hardware read pointer is
	// advanced here. The barriers keep the status writes ahead of it.
	out_be32(r->read_reg, cur);
	mb();
	udelay(10);
}

enum { VPKT_SERVE_MORE, VPKT_SERVE_STOP };

/* One repetition on queue q: a packet queued (or its entry refused), a
 * flush, or a partial packet. Returns whether the queue is done. */
static int vpkt_rx_serve_one(u32 asic, u32 q, struct vpkt_dma_ring *r, bool *counted)
{
	u32 last = vpkt_rx_last_done(r), d, st, cur, first, idx, n;

	*counted = false;
	if (!vpkt_ring_holds(r, last) || !vpkt_ring_holds(r, r->sw_rd_ptr))
		return VPKT_SERVE_STOP;
	// sw_rd_ptr is the last descriptor already consumed, not the next to read, so equality means
	// empty and work starts one descriptor further on.
	if (r->sw_rd_ptr == last) {
		if (vpkt_trace_rx)
			printk(KERN_INFO "rx_dmaq_n rd == wr, queue is empty!\n");
		return VPKT_SERVE_STOP;
	}
	*counted = true;
	d = vpkt_ring_next(r, r->sw_rd_ptr);
	st = vpkt_desc_status(d);
	if (!(st & VPKT_DESC_SOP) || (st & VPKT_DESC_XFER_ERR)) {
		vpkt_rx_flush(asic, q, r, d, last, st);
		return r->sw_rd_ptr == last ? VPKT_SERVE_STOP : VPKT_SERVE_MORE;
	}
	cur = d;
	first = d;
	n = 0;
	for (;;) {
		st = vpkt_desc_status(cur);
		// A second SOP before any EOP restarts the packet and drops the unfinished part. With SOP
		// in descriptor 4, SOP in 5 and EOP in 6, the entry gets first = 5 and n = 2, and the read
		// pointer moves to 6.
		if (st & VPKT_DESC_SOP) {
			first = cur;
			n = 0;
		}
		n++;
		if (st & VPKT_DESC_EOP)
			break;
		// sw_rd_ptr has not moved, so the packet is examined again from its first descriptor on a
		// later visit. The attempt still counts against quota and tokens.
		if (cur == last || n >= r->count)
			return VPKT_SERVE_STOP;  /* the rest is still being written */
		cur = vpkt_ring_next(r, cur);
	}
	idx = (first - r->start) / VPKT_DESC_SIZE;
	// On failure the read pointer stays put and the same packet is tried again. Each try is
	// counted, so the caller's loop ends when the group's quota is used up.
	if (vpkt_push_pktinfo_tofifo(n, q, asic, idx, first, cur)) {
		vpkt_asic[asic].rx_fifo_full[q]++;
		if (vpkt_trace_err)
			printk(KERN_ERR "VPKT: failed to put pak info on fifo\n");
		return VPKT_SERVE_MORE;
	}
	// Only the software pointer moves. The hardware read register is left alone, as the queued
	// entry still refers to these descriptors.
	r->sw_rd_ptr = cur;
	if (vpkt_trace_rx)
		printk(KERN_INFO "vpkt:pkt info pushed to fifo swrdptr 0x%x num_part %d rd_idx 0x%x first 0x%x last 0x%x\n",
		       r->sw_rd_ptr, n, idx, first, cur);
	vpkt_signal_pkts();
	return cur == last ? VPKT_SERVE_STOP : VPKT_SERVE_MORE;
}

// Serves one queue until it has nothing complete left or the group's quota runs out, so a busy
// queue can use the whole quota in a single visit.
static void vpkt_rx_serve(u32 asic, u32 q, struct vpkt_sched_grp *grp)
{
	struct vpkt_dma_ring *r = &vpkt_asic[asic].rx_ring[q];
	s32 s = 0;

	while (grp->pkts > 0) {
		bool counted;
		int rc = vpkt_rx_serve_one(asic, q, r, &counted);

		if (counted) {
			s++;
			grp->pkts--;
		}
		if (rc == VPKT_SERVE_STOP) {
			// The queue is drained for now; a new receive interrupt, a status read or the timer
			// makes it active again.
			vpkt_bits_clr(&active_rx_intr[asic], sched_info.q_bit[q]);
			break;
		}
	}
	// Tokens are not checked during the visit. If queue 21 enters with 1 token and 12 packets are
	// served, it ends at -11, and the next refill of 3000 brings it to 2989.
	__atomic_fetch_sub(&vpkt_pp_queue[q].tokens, s, __ATOMIC_SEQ_CST);
	grp->serviced += (u64)s;
}

static bool vpkt_grp_eligible(const struct vpkt_sched_grp *g, u32 active)
{
	return (g->mask & active) && g->pkts > 0;
}

// Strict priority within a round: every pass starts again at group 0. With all groups busy and the
// initial quotas, 12 expedited packets go first, then 4 high and 4 low, and then all quotas are
// reloaded.
static void vpkt_rx_schedule(u32 asic)
{
	u32 i = 0;
	bool just_replenished = false;

	for (;;) {
		// Reloaded on every pass because serving clears bits and interrupts add new ones.
		u32 active = vpkt_bits_get(&active_rx_intr[asic]);
		struct vpkt_sched_grp *g = NULL;
		u32 k, q;

		if (!active || i >= VPKT_MAX_RX_ITER)
			break;
		for (k = 0; k < 3; k++) {
			if (vpkt_grp_eligible(&sched_info.grp[k], active)) {
				g = &sched_info.grp[k];
				break;
			}
		}
		if (vpkt_trace_rx)
			printk(KERN_INFO "Sched : serv_exp %u serv_hi %u serv_lo %u local_rx_intr %x pkts_left exp : %d hi : %d lo : %d serviced exp : %llu hi : %llu lo : %llu\n",
			       !!vpkt_grp_eligible(grp_exp, active), !!vpkt_grp_eligible(grp_hi, active),
			       !!vpkt_grp_eligible(grp_lo, active), active, grp_exp->pkts, grp_hi->pkts,
			       grp_lo->pkts, (unsigned long long)grp_exp->serviced,
			       (unsigned long long)grp_hi->serviced,
			       (unsigned long long)grp_lo->serviced);
		if (!g) {
			/* nothing left to serve even with fresh quotas */
			if (just_replenished)
				break;
			if (vpkt_trace_rx)
				printk(KERN_INFO "Sched : Can't service anyone, replenish\n");
			for (k = 0; k < 3; k++)
				sched_info.grp[k].pkts = sched_info.grp[k].pkt_quota;
			just_replenished = true;
			continue;
		}
		just_replenished = false;
		i++;
		// No queue in the group had tokens. Their active bits are now clear, so the next pass can
		// fall through to a lower group.
		if (!vpkt_sched_get_q_to_serve(g, asic, &q, active))
			continue;
		vpkt_rx_serve(asic, q, g);
	}
	// The limit keeps one tasklet run from holding the CPU indefinitely. Bits still active stay
	// set for a later run.
	if (i >= VPKT_MAX_RX_ITER) {
		sched_info.hog_cnt++;
		if (vpkt_trace_tx)
			printk(KERN_INFO "VPKT: Exceeded max rx iterations : %u\n", sched_info.hog_cnt);
	}
}

/* ---- tasklet ---- */

static void vpkt_intr_tasklet_handler(unsigned long data)
{
	u32 i, n = vpkt_intr_asics(), ra = rx_asic_num;
	bool again = false;

	(void)data;
	// Merge the current hardware status, so that queues which completed while interrupts were
	// masked are seen in this run.
	if (ra < VPKT_MAX_ASICS && vpkt_asic_usable(ra))
		vpkt_bits_or(&active_rx_intr[ra], vpkt_rd(ra, VPKT_RX_PKT_STATUS));
	for (i = 0; i < n; i++) {
		u32 act, t;

		if (!vpkt_asic_usable(i) || !vpkt_bits_get(&active_interrupts[i]))
			continue;
		/* the error causes leave the pending set here and are reopened */
		act = vpkt_bits_get(&active_interrupts[i]);
		if (act & VPKT_RX_ERR) {
			vpkt_bits_clr(&active_interrupts[i], VPKT_RX_ERR);
			vpkt_rx_error_collect(i);
			vpkt_wr(i, VPKT_INT_MASK_CLR, VPKT_RX_ERR);
		}
		if (act & VPKT_TX_ERR) {
			vpkt_bits_clr(&active_interrupts[i], VPKT_TX_ERR);
			vpkt_tx_status_collect(i);
			vpkt_wr(i, VPKT_INT_MASK_CLR, VPKT_TX_ERR);
		}
		// act is the copy taken before the clears above, so a transmit error also enters here and
		// its descriptors are processed like completed ones.
		if (act & (VPKT_TX_DONE | VPKT_TX_ERR)) {
			u32 tx, e;

			vpkt_bits_clr(&active_interrupts[i], VPKT_TX_DONE | VPKT_TX_ERR);
			tx = vpkt_bits_take(&active_tx_intr[i]);
			// Bits 0 and up report completion per queue, bits 8 and up errors. For tx = 0x204, e
			// is 2 (queue 1 failed), and the done handler runs for queue 1 by its error bit and
			// queue 2 by its done bit.
			e = (tx >> 8) & 0xF;
			if (e)
				vpkt_dma_tx_error_increment(i, e);
			for (t = 0; t < VPKT_TX_QUEUES; t++)
				if (tx & ((1u << t) | (1u << (8 + t))))
					vpkt_dma_tx_done_handler(i, t);
		}
		if (i == ra && (vpkt_bits_get(&active_interrupts[i]) & VPKT_RX_DONE)) {
			// Cleared before the queues are served, so a completion that arrives during scheduling
			// sets it again and is not lost.
			vpkt_bits_clr(&active_interrupts[i], VPKT_RX_DONE);
			vpkt_rx_schedule(i);
		}
	}
	// Second pass: look for causes that arose during the work above, and either reopen the done
	// interrupts or run the tasklet again with them still masked.
	for (i = 0; i < n; i++) {
		u32 act;

		if (!vpkt_asic_usable(i))
			continue;
		vpkt_bits_or(&active_interrupts[i],
			     vpkt_rd(i, VPKT_INDICATION_STATUS) & VPKT_CAUSES);
		act = vpkt_bits_get(&active_interrupts[i]);
		if (!(act & VPKT_CAUSES)) {
			u32 v;

			vpkt_wr(i, VPKT_INT_MASK_CLR, VPKT_DONE_BITS);
			// A receive completion may land between the last read and the unmasking. Reading again
			// afterwards catches it; the interrupts are then masked once more and polling goes on.
			v = vpkt_rd(i, VPKT_INDICATION_STATUS);
			if (!(v & VPKT_RX_DONE))
				continue;
			vpkt_wr(i, VPKT_INT_MASK_SET, VPKT_DONE_BITS);
			vpkt_bits_or(&active_interrupts[i], v & VPKT_CAUSES);
			act = vpkt_bits_get(&active_interrupts[i]);
		}
		if (i == ra && (act & VPKT_RX_DONE)) {
			u32 v = vpkt_rd(i, VPKT_RX_PKT_STATUS);

			resched_rx_cnt++;
			vpkt_bits_or(&active_rx_intr[i], v);
			vpkt_wr(i, VPKT_RX_PKT_STATUS, v);
		}
		if (act & VPKT_TX_DONE) {
			resched_tx_cnt++;
			vpkt_tx_status_collect(i);
			vpkt_wr(i, VPKT_INDICATION_STATUS, VPKT_TX_DONE);
		}
		again = true;
	}
	if (again)
		tasklet_schedule(&vpkt_intr_tasklet);
}

/* ---- punt policer ---- */

static void vpkt_punt_policer_timer_handle(unsigned long data)
{
	u32 q, ra = rx_asic_num;

	(void)data;
	for (q = 0; q < VPKT_RX_QUEUES; q++) {
		struct vpkt_pp_entry *e = &vpkt_pp_queue[q];
		s32 t = __atomic_load_n(&e->tokens, __ATOMIC_SEQ_CST);
		// The sum is formed in 64 bits so that a large configured rate cannot overflow it before
		// the cap. With rate 500 and burst 1000, 800 tokens become 1300 and are cut to 1000.
		s64 sum = (s64)t + (s64)e->rate;

		if (sum > (s64)(s32)e->burst)
			sum = (s32)e->burst;
		__atomic_store_n(&e->tokens, (s32)sum, __ATOMIC_SEQ_CST);
	}
	if (ra < VPKT_MAX_ASICS && vpkt_asic_usable(ra)) {
		// Mark all queues active, because those that ran out of tokens had their bits cleared
		// while packets may still wait on their rings. Queues that turn out empty are cleared
		// again on their first visit.
		vpkt_bits_or(&active_rx_intr[ra], 0xFFFFFFFFu);
		// VPKT_RX_DONE is forced in, otherwise the callback would return before scheduling the
		// tasklet when the hardware reports no receive completion.
		vpkt_asic_rx_done_th((int)ra,
				     (vpkt_rd(ra, VPKT_INDICATION_STATUS) & VPKT_CAUSES) | VPKT_RX_DONE);
	}
	vpkt_signal_pkts();
	mod_timer(&vpkt_periodic_timer, jiffies + VPKT_REFILL_JIFFIES);
}

extern "C" {
// Keeps the q_arr pointer rather than a copy, so the array must outlive the scheduler. num must
// fit in the 8-bit num_q.
void vpkt_priority_grp_init(const u8 *q_arr, u32 num, u32 gi, s32 quota)
{
	struct vpkt_sched_grp *g;
	u32 k;

	if (gi >= 3 || !q_arr)
		return;
	g = &sched_info.grp[gi];
	g->q_arr = q_arr;
	g->num_q = (u8)num;
	g->idx = 0;
	g->serviced = 0;
	g->mask = 0;
	for (k = 0; k < num; k++) {
		u32 q = q_arr[k] % VPKT_RX_QUEUES;

		sched_info.q_bit[q] = 1u << q;
		g->mask |= 1u << q;
	}
	g->pkt_quota = g->pkts = quota;
	printk("Group %d : \n", gi);
	printk("q arr : %p, mask : %x, num_q : %d, pkts : %d, idx : %d\n", q_arr,
	       g->mask, g->num_q, g->pkts, g->idx);
}

// Takes effect at the next reload; the packets left in the current round are not changed. With a
// quota of 0 the group is no longer served after that.
void vpkt_sched_set_grp_pkt_quota(u32 gi, s32 quota)
{
	if (gi < 3)
		sched_info.grp[gi].pkt_quota = quota;
}

u64 vpkt_sched_get_grp_pkt_cnt(u32 gi)
{
	return gi < 3 ? sched_info.grp[gi].serviced : 0;
}

// A nonzero flag adds one to the count before it is returned; it does not reset it.
u32 vpkt_sched_get_set_hog_cnt(u32 flag)
{
	if (flag)
		sched_info.hog_cnt++;
	return sched_info.hog_cnt;
}

// Enabling installs the given rate and burst, disabling restores the defaults. Either way the
// bucket restarts at one refill's worth, which drops any debt or savings.
void vpkt_punt_policer_handle(const struct vpkt_pp_config *cfg)
{
	struct vpkt_pp_entry *e;

	if (!cfg || cfg->queue >= VPKT_RX_QUEUES)
		return;
	e = &vpkt_pp_queue[cfg->queue];
	if (cfg->enable) {
		e->rate = cfg->rate;
		e->burst = cfg->burst;
		__atomic_store_n(&e->tokens, (s32)cfg->rate, __ATOMIC_SEQ_CST);
		if (vpkt_trace_rx)
			printk(KERN_INFO "Punt policer settings for queue=%u, punt/burst rate %u/%u\n",
			       cfg->queue, e->rate, e->burst);
	} else {
		e->rate = vpkt_pp_default_rate[cfg->queue];
		e->burst = 2 * e->rate;
		__atomic_store_n(&e->tokens, (s32)e->rate, __ATOMIC_SEQ_CST);
		if (vpkt_trace_rx)
			printk(KERN_INFO "Restoring policer to default for queue=%u, punt/burst rate %u/%u\n",
			       cfg->queue, e->rate, e->burst);
	}
}

}

void vpkt_scheduler_init(void)
{
	// Must come before the group set-up, which fills the q_bit table inside the same structure.
	memset(&sched_info, 0, sizeof(sched_info));
	vpkt_priority_grp_init(vpkt_expedite_rxq, ARRAY_SIZE(vpkt_expedite_rxq), 0, 12);
	vpkt_priority_grp_init(vpkt_high_rxq, ARRAY_SIZE(vpkt_high_rxq), 1, 4);
	vpkt_priority_grp_init(vpkt_low_rxq, ARRAY_SIZE(vpkt_low_rxq), 2, 4);
	grp_exp = &sched_info.grp[0];
	grp_hi = &sched_info.grp[1];
	grp_lo = &sched_info.grp[2];
}

void vpkt_punt_policer_init(void)
{
	u32 q;

	for (q = 0; q < VPKT_RX_QUEUES; q++) {
		vpkt_pp_queue[q].rate = vpkt_pp_default_rate[q];
		vpkt_pp_queue[q].burst = 2 * vpkt_pp_default_rate[q];
		vpkt_pp_queue[q].tokens = (s32)vpkt_pp_default_rate[q];
	}
	// Only prepares the timer. vpkt_intr_start_timer arms it for the first time, and from then on
	// the handler re-arms it.
	setup_timer(&vpkt_periodic_timer, vpkt_punt_policer_timer_handle, 0);
}

void vpkt_intr_start_timer(void)
{
	mod_timer(&vpkt_periodic_timer, jiffies + VPKT_REFILL_JIFFIES);
}

/* Unload: nothing scheduled may run the module's code afterwards. */
void vpkt_intr_stop(void)
{
	/* an init that failed before the policer's set-up has no timer */
	if (vpkt_init_state.timer_ready)
		del_timer_sync(&vpkt_periodic_timer);
	// Killed after the timer is gone, since the timer handler schedules this tasklet.
	tasklet_kill(&vpkt_intr_tasklet);
}

/* ---- packet-info entries ---- */

int vpkt_pool_n_cache_init(void)
{
	vpkt_pktinfo_cache = kmem_cache_create("vpkt_intr", sizeof(struct vpkt_pkt_info), 0,
					       SLAB_HWCACHE_ALIGN, NULL);
	if (!vpkt_pktinfo_cache) {
		printk(KERN_ALERT "VPKT: no memory cache for caching interrupt data\n");
		return -ENOMEM;
	}
	vpkt_pktinfo_pool = mempool_create_slab_pool(VPKT_PKTINFO_RESERVE, vpkt_pktinfo_cache);
	if (!vpkt_pktinfo_pool) {
		printk(KERN_ALERT "VPKT: no memory pool for caching interrupt data\n");
		kmem_cache_destroy(vpkt_pktinfo_cache);
		vpkt_pktinfo_cache = NULL;
		return -ENOMEM;
	}
	return 0;
}

void vpkt_pool_n_cache_destroy(void)
{
	// The pool goes first: its reserved entries come from the cache, which must have no live
	// objects when it is destroyed.
	if (vpkt_pktinfo_pool)
		mempool_destroy(vpkt_pktinfo_pool);
	vpkt_pktinfo_pool = NULL;
	if (vpkt_pktinfo_cache)
		kmem_cache_destroy(vpkt_pktinfo_cache);
	vpkt_pktinfo_cache = NULL;
}

/* Without a pool every push is an allocation failure. */
int vpkt_push_pktinfo_tofifo(u32 count, u32 q, u32 asic, u32 index, u32 first, u32 last)
{
	struct vpkt_pkt_info *info;
	unsigned long flags;

	// GFP_ATOMIC because this runs in the tasklet, where sleeping is not allowed; the allocation
	// can therefore return NULL.
	info = vpkt_pktinfo_pool
		? (struct vpkt_pkt_info *)mempool_alloc(vpkt_pktinfo_pool, GFP_ATOMIC) : NULL;
	if (!info) {
		if (vpkt_trace_rx)
			printk(KERN_INFO "push pktinfo to fifo failed\n");
		return -1;
	}
	INIT_LIST_HEAD(&info->link);
	// The ASIC number is stored in the upper four bits, so ASIC 1 becomes 0x10.
	info->asic = (u8)(asic << 4);
	info->q = (u8)q;
	info->count = (u8)count;
	info->index = index;
	info->first = first;
	info->last = last;
	spin_lock_irqsave(&vpkt_rx_intr_status_lock, flags);
	list_add_tail(&info->link, &vpkt_interrupt_queue);
	vpkt_rx_fifo_cnt++;
	spin_unlock_irqrestore(&vpkt_rx_intr_status_lock, flags);
	return 0;
}

// Returns the oldest entry, or NULL if there is none, but leaves it on the list. The caller must
// pass it to vpkt_free_fifo before pulling again, or it gets the same entry and the count drops
// twice.
struct vpkt_pkt_info *vpkt_pull_pktinfo_fromfifo(void)
{
	struct vpkt_pkt_info *info = NULL;
	unsigned long flags;

	spin_lock_irqsave(&vpkt_rx_intr_status_lock, flags);
	if (!list_empty(&vpkt_interrupt_queue)) {
		info = list_first_entry(&vpkt_interrupt_queue, struct vpkt_pkt_info, link);
		vpkt_rx_fifo_cnt--;
	}
	spin_unlock_irqrestore(&vpkt_rx_intr_status_lock, flags);
	return info;
}

/* whether packet-info entries wait on the list */
int vpkt_pktinfo_waiting(void)
{
	unsigned long flags;
	int r;

	// The answer holds only while the lock is held; an entry may be added or removed right after
	// it is released.
	spin_lock_irqsave(&vpkt_rx_intr_status_lock, flags);
	r = !list_empty(&vpkt_interrupt_queue);
	spin_unlock_irqrestore(&vpkt_rx_intr_status_lock, flags);
	return r;
}

void vpkt_free_fifo(struct vpkt_pkt_info *info)
{
	unsigned long flags;

	if (!info)
		return;
	spin_lock_irqsave(&vpkt_rx_intr_status_lock, flags);
	// This is where a pulled entry leaves the list. It has to be unlinked before it returns to the
	// pool, or the list would point to memory that may be reused.
	list_del(&info->link);
	spin_unlock_irqrestore(&vpkt_rx_intr_status_lock, flags);
	if (vpkt_pktinfo_pool)
		mempool_free(info, vpkt_pktinfo_pool);
}

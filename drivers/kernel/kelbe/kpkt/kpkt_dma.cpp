/*
 * pakvo: DMA descriptor rings of the ASICs, the receive handler that turns
 * a completed run of descriptors into a particle chain, the transmit
 * handler, transmit completion and the ring-state texts.
 *
 * Descriptors live in host memory in the ASIC's format: big-endian words,
 * 32-bit bus addresses.
 */
#define KPKT_SRC "kpkt_dma"
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/gfp.h>
#include <linux/io.h>
#include <linux/delay.h>
#include <linux/string.h>
#include <asm/byteorder.h>

#include "kpkt.h"

extern "C" {
// One packet in this many asks for a completion interrupt; with 0 or less every packet does.
int vpkt_tx_intr_disable_cnt = 8;
// 32 means the packet already carries its own header. With another value the transmit handler
// blanks the 48 header bytes and builds the first two words itself, this number included.
int vpkt_rx_di = 32;
u64 vpktdma_fifos_empty;
atomic_t tx_count[VPKT_MAX_ASICS];
u64 vpkt_tx_bad_queue_drops;
struct vpkt_dma_cfg vpkt_dma_init[VPKT_MAX_ASICS];
}

// Rows in the order of the structure: receive ring lengths in descriptors, receive buffer sizes in
// bytes, transmit ring lengths. Receive queues 0 to 3 and 8 get 256 descriptors, the others 128.
static const struct vpkt_dma_cfg pkt_dma_init_0 = {
	{ 256, 256, 256, 256, 128, 128, 128, 128, 256, 128, 128, 128, 128, 128, 128, 128,
	  128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128, 128 },
	{ 320, 320, 320, 320, 320, 320, 320, 320, 320, 320, 320, 320, 320, 320, 320, 320,
	  320, 320, 320, 320, 320, 320, 320, 320, 320, 320, 320, 320, 320, 320, 320, 320 },
	{ 512, 512, 32, 32 },
};

// The level and the format are joined as string literals, so the first argument after lvl must be
// a literal. The arguments are not evaluated while the flag is 0.
#define vpkt_trace_msg(flag, lvl, ...) \
	do { \
		if (flag) \
			printk(lvl __VA_ARGS__); \
	} while (0)

/* ---- descriptor access ---- */

static inline u8 *desc_ptr(u32 bus)
{
	// Treats a bus address as a physical one, and works only for memory in the kernel's direct
	// mapping, which is where __get_free_pages takes the descriptor block from.
	return (u8 *)phys_to_virt(bus);
}

static inline u32 desc_rd(u32 bus, unsigned off)
{
	__be32 v;

	// Goes through a big-endian temporary, so the code is the same on hosts of either byte order.
	memcpy(&v, desc_ptr(bus) + off, 4);
	return be32_to_cpu(v);
}

static inline void desc_wr(u32 bus, unsigned off, u32 val)
{
	__be32 v = cpu_to_be32(val);

	memcpy(desc_ptr(bus) + off, &v, 4);
}

static inline u32 bus_of(const void *p)
{
	// The ASIC takes 32-bit addresses and the cast drops the upper half, so memory passed here has
	// to lie below 4 GiB.
	return (u32)virt_to_phys(p);
}

static inline u32 ring_next(const struct vpkt_dma_ring *r, u32 d)
{
	d += VPKT_DESC_SIZE;
	// end is one past the last descriptor, so stepping on from the last one lands on end and wraps
	// to start.
	return d >= r->end ? r->start : d;
}

/* An address read back from the ASIC or queued by the scheduler: inside
 * the ring and on a descriptor boundary. */
static inline bool ring_holds(const struct vpkt_dma_ring *r, u32 d)
{
	// With start 0x1000 and 4 descriptors, 0x10C0 is accepted, 0x1100 is past the end and 0x10C4
	// is off the 64-byte step. A count of 0 rejects everything.
	return r->count && d >= r->start && d < r->end && ((d - r->start) % VPKT_DESC_SIZE) == 0;
}

static inline u32 ring_rd(const struct vpkt_dma_ring *r, void __iomem *reg)
{
	u32 v;

	(void)r;
	// The barriers keep accesses to descriptors in memory from being moved across the register
	// read.
	mb();
	v = in_be32(reg);
	mb();
	return v;
}

static inline void ring_wr(void __iomem *reg, u32 val)
{
	// Descriptor contents must reach memory before the ASIC sees the new pointer, or it could
	// fetch a half-written descriptor.
	mb();
	out_be32(reg, val);
	mb();
	// A busy wait: each register write costs at least 10 microseconds, and in the transmit handler
	// that time is spent with the ring lock held and interrupts off.
	udelay(10);
}

/* Header fields. */
static inline u32 hdr_word(const u8 *h, unsigned i)
{
	// Header words are big-endian and are put together byte by byte, so h needs no alignment.
	return (u32)h[4 * i] << 24 | (u32)h[4 * i + 1] << 16 | (u32)h[4 * i + 2] << 8 | h[4 * i + 3];
}

static inline void hdr_set_word(u8 *h, unsigned i, u32 v)
{
	h[4 * i] = v >> 24;
	h[4 * i + 1] = v >> 16;
	h[4 * i + 2] = v >> 8;
	h[4 * i + 3] = v;
}

/* The packet length the header describes, its 48 bytes included. */
static inline int hdr_pkt_len(const u8 *h)
{
	// Reads the cell count from byte 2 plus the low two bits of byte 1, and the adjustment from
	// byte 3. A 100-byte packet is described by 2 cells and 76: 2 * 64 - 76 + 48 = 100. The result
	// is signed because a bad header can go below zero: 0 cells with 76 gives -28.
	u32 w0 = hdr_word(h, 0);
	int cells = (int)((w0 >> 8) & 0xFF) + (int)((w0 >> 16) & 0x3);

	return cells * 64 - (int)(w0 & 0xFF) + VPKT_HDR_LEN;
}

static inline u32 hdr_cellpad(const u8 *h)
{
	// Padding bytes, 0 to 63, that the receive functions cut out just before byte 256 of the
	// packet.
	return h[12] & 0x3F;
}

u8 get_max_kelbe_devices(void)
{
	return (u8)no_of_kelbes;
}

static u32 vpkt_dma_asics(void)
{
	u32 n = get_max_kelbe_devices();

	// The result is used to index arrays of VPKT_MAX_ASICS entries, so a larger device count is
	// cut down here.
	return n > VPKT_MAX_ASICS ? VPKT_MAX_ASICS : n;
}

/* ---- set-up and release ---- */

static u32 vpkt_order_for(unsigned long bytes)
{
	// Finds the smallest power of two of pages that holds the bytes: with 4 KiB pages, 69632 bytes
	// need order 5, because order 4 stops at 65536.
	u32 order = 0;

	while ((PAGE_SIZE << order) < bytes)
		order++;
	return order;
}

// Lays the rings one after another in a single block, receive rings first. An error return frees
// nothing: what was built stays recorded in the ASIC's structure, and vpkt_exit_dma_mem has to be
// called to release it.
static int vpkt_setup_asic(u32 i)
{
	struct vpkt_asic *a = &vpkt_asic[i];
	const struct vpkt_dma_cfg *cfg = &vpkt_dma_init[i];
	u8 __iomem *breg = (u8 __iomem *)a->breg;
	bool punting = i == rx_asic_num;
	unsigned long descs = 0, addr;
	u32 ptr, block_end, q, t, j;

	// Already set up: leave the rings and their buffers alone and report success.
	if (a->desc_mem) {
		vpkt_trace_msg(vpkt_trace_err, KERN_ERR, "KPKT: base is non-zero in dma_setup\n");
		return 0;
	}
	vpkt_wr(i, VPKT_SUPERVISOR_CREDIT, 20);
	vpkt_wr(i, VPKT_SUPERVISOR_CREDIT2, 4);

	// Only the receiving ASIC needs space for receive rings. With the default table that is 4736 +
	// 1088 = 5824 descriptors, or 372736 bytes; another ASIC needs 1088, or 69632 bytes.
	if (punting)
		for (q = 0; q < VPKT_RX_QUEUES; q++)
			descs += cfg->rx_ring_size[q];
	for (t = 0; t < VPKT_TX_QUEUES; t++)
		descs += cfg->tx_ring_size[t];
	a->desc_order = vpkt_order_for(descs * VPKT_DESC_SIZE);
	addr = __get_free_pages(GFP_KERNEL | GFP_DMA, a->desc_order);
	if (!addr) {
		a->desc_order = 0;
		vpkt_trace_msg(vpkt_trace_err, KERN_ERR,
			       "KPKT error: alloc failure for descriptor area\n");
		return -ENOMEM;
	}
	memset((void *)addr, 0, PAGE_SIZE << a->desc_order);
	// Recorded before anything else can fail, since the clean-up recognises a partial set-up by
	// this field.
	a->desc_mem = bus_of((void *)addr);
	ptr = a->desc_mem;
	block_end = a->desc_mem + (u32)(PAGE_SIZE << a->desc_order);

	if (punting) {
		for (q = 0; q < VPKT_RX_QUEUES; q++) {
			struct vpkt_dma_ring *r = &a->rx_ring[q];

			r->start = r->wr_ptr = r->sw_rd_ptr = ptr;
			r->buf_size = cfg->rx_buf_size[q];
			r->start_reg = breg + VPKT_RX_DESC_START(q);
			r->end_reg = breg + VPKT_RX_DESC_END(q);
			r->read_reg = breg + VPKT_RX_DESC_READ(q);
			r->write_reg = breg + VPKT_RX_DESC_WRITE(q);
			vpkt_wr(i, VPKT_RX_BUF_SIZE(q), r->buf_size);
			r->count = cfg->rx_ring_size[q];
			spin_lock_init(&r->lock);
			ring_wr(r->start_reg, r->start);
			ring_wr(r->read_reg, r->start);
			ring_wr(r->write_reg, r->start + VPKT_DESC_SIZE);
			r->buf_array = (struct vrif_particle **)kcalloc(r->count, sizeof(*r->buf_array),
									GFP_KERNEL);
			if (!r->buf_array) {
				vpkt_trace_msg(vpkt_trace_err, KERN_ERR,
					       "KPKT: alloc failure for dma buf ptr storage\n");
				return -ENOMEM;
			}
			/* the ring is complete from here on, so the release
			 * finds every buffer placed below */
			r->end = r->start + VPKT_DESC_SIZE * r->count;
			for (j = 0; j < r->count; j++) {
				struct vrif_particle *p = vpkt_rx_handler.get_rx_buf
					? vpkt_rx_handler.get_rx_buf(1, q) : NULL;

				// A descriptor without a buffer would give the ASIC address 0 to write to, so one
				// missing buffer fails the whole set-up.
				if (!p) {
					a->rx_no_buf[q]++;
					vpkt_trace_msg(vpkt_trace_err, KERN_ERR,
						       "KPKT: alloc failure for dma buf %d %d %d\n", q,
						       j, r->buf_size);
					return -ENOMEM;
				}
				p->next = NULL;
				r->buf_array[j] = p;
				desc_wr(ptr + j * VPKT_DESC_SIZE, VPKT_DESC_BUF, bus_of(p->lp_buf));
			}
			ptr = r->end;
			// The ring's end is given to the ASIC last, when each descriptor has its buffer
			// address.
			ring_wr(r->end_reg, r->end);
		}
	}

	for (t = 0; t < VPKT_TX_QUEUES; t++) {
		struct vpkt_dma_ring *r = &a->tx_ring[t];

		r->start = r->wr_ptr = r->sw_copy = ptr;
		r->count = cfg->tx_ring_size[t];
		r->start_reg = breg + VPKT_TX_DESC_START(t);
		r->end_reg = breg + VPKT_TX_DESC_END(t);
		r->read_reg = breg + VPKT_TX_DESC_READ(t);
		r->write_reg = breg + VPKT_TX_DESC_WRITE(t);
		spin_lock_init(&r->lock);
		ring_wr(r->start_reg, r->start);
		ring_wr(r->read_reg, r->start);
		// Read and write pointers start out equal, which on a transmit ring means empty.
		ring_wr(r->write_reg, r->start);
		// kcalloc zeroes the array, and a NULL entry is how the transmit handler knows that a slot
		// is free.
		r->buf_array = (struct vrif_particle **)kcalloc(r->count, sizeof(*r->buf_array),
								GFP_KERNEL);
		if (!r->buf_array) {
			vpkt_trace_msg(vpkt_trace_err, KERN_ERR,
				       "KPKT: alloc failure for tx dma buf ptr storage\n");
			return -ENOMEM;
		}
		r->end = r->start + VPKT_DESC_SIZE * r->count;
		ring_wr(r->end_reg, r->end);
		// Cross-checks the running pointer against the size worked out at the top; the two agree
		// as long as both loops use the same ring lengths.
		if (r->end > block_end) {
			vpkt_trace_msg(vpkt_trace_err, KERN_ERR, "KPKT: phys_base > descEnd\n");
			return -1;
		}
		ptr = r->end;
	}
	// Opens the ASIC to the receive, transmit and completion functions, so it must follow the last
	// ring.
	vpkt_init_state.asic[i].dma_ready = 1;
	return 0;
}

int vpkt_setup_dma_mem(void)
{
	u32 i, n = vpkt_dma_asics();
	int r;

	VPKT_ENTRY_TRACE();
	for (i = 0; i < n; i++)
		vpkt_dma_init[i] = pkt_dma_init_0;
	for (i = 0; i < n; i++) {
		/* a slot without a bound, mapped ASIC has no rings */
		if (!vpkt_asic_usable(i))
			continue;
		// The first failure ends the loop. ASICs done before it keep their rings, and
		// vpkt_exit_dma_mem is what takes down both those and the unfinished one.
		r = vpkt_setup_asic(i);
		if (r)
			return r;
	}
	return 0;
}

// Gives back the particles still in the ring, then the array, and zeroes the structure so that its
// count of 0 makes ring_holds refuse any late address. A ring that was not set up has no array and
// is just zeroed.
static void vpkt_release_ring(struct vpkt_dma_ring *r, u32 q, bool rx)
{
	u32 j;

	if (r->buf_array) {
		for (j = 0; j < r->count; j++) {
			struct vrif_particle *p = r->buf_array[j];

			if (!p)
				continue;
			r->buf_array[j] = NULL;
			// The free functions take a chain, so a link left over from earlier use would release
			// other particles too.
			p->next = NULL;
			if (rx && vpkt_rx_handler.free_rx_buf)
				vpkt_rx_handler.free_rx_buf(p, q);
			else if (!rx && vpkt_tx_handler.free_tx_buf)
				vpkt_tx_handler.free_tx_buf(p, q);
		}
		kfree(r->buf_array);
	}
	memset(r, 0, sizeof(*r));
}

int vpkt_exit_dma_mem(void)
{
	u32 i, q, t;

	VPKT_ENTRY_TRACE();
	for (i = 0; i < VPKT_MAX_ASICS; i++) {
		struct vpkt_asic *a = &vpkt_asic[i];

		/* a set-up that failed half-way still leaves memory to free */
		if (!vpkt_init_state.asic[i].dma_ready && !a->desc_mem) {
			vpkt_trace_msg(vpkt_trace, KERN_INFO,
				       "KPKT: dma was not init'ed for asic %d, no cleanup\n", i);
			continue;
		}
		if (vpkt_asic_usable(i)) {
			// Both control registers are cleared before a buffer goes back, because the
			// descriptors still hold the bus addresses of those buffers.
			vpkt_wr(i, VPKT_TX_PKT_CONTROL, 0);
			vpkt_wr(i, VPKT_RX_PKT_CONTROL, 0);
		}
		for (q = 0; q < VPKT_RX_QUEUES; q++)
			vpkt_release_ring(&a->rx_ring[q], q, true);
		for (t = 0; t < VPKT_TX_QUEUES; t++)
			vpkt_release_ring(&a->tx_ring[t], t, false);
		// The block goes after the rings that lie in it. Clearing desc_mem afterwards is also what
		// lets vpkt_setup_asic run again, as it returns early on a non-zero value.
		if (a->desc_mem)
			free_pages((unsigned long)phys_to_virt(a->desc_mem), a->desc_order);
		a->desc_mem = 0;
		a->desc_order = 0;
		vpkt_init_state.asic[i].dma_ready = 0;
	}
	return 0;
}

/* ---- receive ---- */

/* A packet that cannot be taken: its descriptors keep their buffers and
 * go back to the ASIC. */
static void vpkt_rx_give_back(struct vpkt_dma_ring *r, u32 desc, u32 last, bool clear_flags)
{
	// Without its start and end bits the descriptor no longer reads as a finished packet.
	if (clear_flags)
		desc_wr(desc, VPKT_DESC_STATUS,
			desc_rd(desc, VPKT_DESC_STATUS) & ~(VPKT_DESC_SOP | VPKT_DESC_EOP));
	ring_wr(r->read_reg, last);
}

// Takes a packet that fits one descriptor by swapping buffers: a fresh one goes into the ring and
// the filled one goes up. If the length does not fit or there is no fresh buffer, the packet is
// dropped and the old buffer stays, so the slot does not become empty.
static struct vrif_particle *vpkt_rx_single(struct vpkt_asic *a, struct vpkt_dma_ring *r, u32 q,
					    u32 first, u32 last)
{
	u32 i = (first - r->start) / VPKT_DESC_SIZE;
	struct vrif_particle *p = r->buf_array[i], *rep;
	u32 payload = desc_rd(first, VPKT_DESC_STATUS) & VPKT_DESC_LEN_MASK;
	u8 *hdr = desc_ptr(first) + VPKT_DESC_HDR;
	// With this mark the length and padding are read from the packet data, 2 bytes into the
	// buffer, instead of from the descriptor's header.
	bool hofpga = hdr[21] == 0xFF;
	u8 *data;
	int len, offset, limit, pad, boundary;

	if (!p) {
		vpkt_rx_give_back(r, first, last, true);
		return NULL;
	}
	/* What the ASIC claims must fit the buffer the descriptor holds. */
	if (hofpga) {
		data = p->lp_buf + 2;
		offset = 50;
		limit = (int)r->buf_size - 2;
	} else {
		// The header will be copied in front of the payload, so buffers from get_rx_buf need at
		// least 48 bytes of room before lp_buf. With 320-byte buffers the limit becomes 368.
		data = p->lp_buf - VPKT_HDR_LEN;
		offset = 0;
		limit = (int)r->buf_size + VPKT_HDR_LEN;
	}
	len = hdr_pkt_len(hofpga ? data : hdr);
	pad = (int)hdr_cellpad(hofpga ? data : hdr);
	boundary = 256 - pad - offset;
	// The last test covers the move further down, which reads up to data + len + pad - offset.
	// With len 300, pad 16 and offset 0 that is 316, within 368.
	if (payload > r->buf_size || len < 0 || len > limit ||
	    (pad && len > boundary && len + pad - offset > limit)) {
		a->rx_no_single_buf[q]++;
		a->rx_no_buf[q]++;
		vpkt_trace_msg(vpkt_trace_err, KERN_ERR,
			       "VPKT: rx q %d length %d beyond its buffer, dropped\n", q, len);
		vpkt_rx_give_back(r, first, last, true);
		return NULL;
	}

	p->next = NULL;
	rep = vpkt_rx_handler.get_rx_buf ? vpkt_rx_handler.get_rx_buf(1, q) : NULL;
	if (!rep) {
		a->rx_no_single_buf[q]++;
		a->rx_no_buf[q]++;
		vpkt_trace_msg(vpkt_trace_err, KERN_ERR, "VPKT: failed to get a buffer for rx q %d\n",
			       q);
		vpkt_rx_give_back(r, first, last, true);
		return NULL;
	}
	rep->next = NULL;
	// The fresh buffer is in the descriptor before the read pointer moves, because after that the
	// ASIC may fill this descriptor again.
	desc_wr(first, VPKT_DESC_BUF, bus_of(rep->lp_buf));
	r->buf_array[i] = rep;

	if (!hofpga)
		memcpy(data, hdr, VPKT_HDR_LEN);
	p->lp_buf = data;
	p->len = (u32)len;
	// Closes the gap left by the padding. With pad 16 and offset 0, boundary is 240, so the bytes
	// from 256 on move down to 240; for a len of 300 that is 60 bytes. Source and target can
	// overlap, hence memmove.
	if (pad && len > boundary)
		memmove(data + boundary - offset, data + 256 - 2 * offset, (size_t)(len - boundary));
	p->flags |= VRIF_FIRST_PARTICLE | VRIF_LAST_PARTICLE;
	a->rx_pkt_count[q]++;
	a->rx_byte_count[q] += payload;
	ring_wr(r->read_reg, last);
	return p;
}

// Takes a packet of two or more descriptors, all or nothing: check the lengths, get n fresh
// buffers in one request, then swap slot by slot. A drop before the swap leaves the ring's buffers
// in place and just moves the read pointer past the run.
static struct vrif_particle *vpkt_rx_multi(struct vpkt_asic *a, struct vpkt_dma_ring *r, u32 q,
					   u32 first, u32 last, u32 n)
{
	struct vrif_particle *chain, *c, *head = NULL, *prev = NULL;
	u32 k, d, slot, have = 0;

	/* every piece must fit its buffer before anything moves */
	for (k = 0, d = first; k < n; k++, d = ring_next(r, d)) {
		slot = (d - r->start) / VPKT_DESC_SIZE;
		if ((desc_rd(d, VPKT_DESC_STATUS) & VPKT_DESC_LEN_MASK) > r->buf_size ||
		    !r->buf_array[slot]) {
			a->rx_no_multi_buf[q]++;
			vpkt_trace_msg(vpkt_trace_err, KERN_ERR,
				       "VPKT: rx q %d length beyond its buffer, dropped\n", q);
			ring_wr(r->read_reg, last);
			return NULL;
		}
	}

	chain = vpkt_rx_handler.get_rx_buf ? vpkt_rx_handler.get_rx_buf(n, q) : NULL;
	// A non-NULL chain can still be short, and the swap loop takes one particle per descriptor
	// without testing for the end.
	for (c = chain; c; c = c->next)
		have++;
	if (!chain || have < n) {
		if (chain && vpkt_rx_handler.free_rx_buf)
			vpkt_rx_handler.free_rx_buf(chain, q);
		a->rx_no_multi_buf[q]++;
		vpkt_trace_msg(vpkt_trace_err, KERN_ERR,
			       "VPKT: failed to get %d particles for rx q %d\n", n, q);
		ring_wr(r->read_reg, last);
		return NULL;
	}

	for (k = 0, d = first; k < n; k++, d = ring_next(r, d)) {
		u32 payload = desc_rd(d, VPKT_DESC_STATUS) & VPKT_DESC_LEN_MASK;
		struct vrif_particle *p, *rep;

		slot = (d - r->start) / VPKT_DESC_SIZE;
		p = r->buf_array[slot];
		a->rx_byte_count[q] += payload;
		if (k == 0) {
			u8 *hdr = desc_ptr(d) + VPKT_DESC_HDR;
			u32 pad = hdr_cellpad(hdr), boundary = 256 - pad;

			p->flags |= VRIF_FIRST_PARTICLE;
			p->lp_buf -= VPKT_HDR_LEN;
			memcpy(p->lp_buf, hdr, VPKT_HDR_LEN);
			p->len = payload + VPKT_HDR_LEN;
			// The padding sits in front of byte 256 of header plus payload. With a payload of 256
			// and pad 16, len is 304: the 48 bytes from 256 move down to 240 and len becomes 288.
			if (pad && p->len > boundary) {
				if (p->len > 256)
					memmove(p->lp_buf + boundary, p->lp_buf + 256, p->len - 256);
				p->len -= pad;
			}
			head = p;
		} else {
			// prev is set by then, since the pass with k == 0 takes the other branch.
			prev->next = p;
			p->len = payload;
		}
		if (k == n - 1) {
			p->flags |= VRIF_LAST_PARTICLE;
			a->rx_pkt_count[q]++;
		}
		p->next = NULL;
		prev = p;

		// Detaches one fresh particle; chain has to advance before the link is cleared, or the
		// rest would be lost.
		rep = chain;
		chain = chain->next;
		rep->next = NULL;
		r->buf_array[slot] = rep;
		desc_wr(d, VPKT_DESC_BUF, bus_of(rep->lp_buf));
	}
	a->rx_multi_particle[q]++;
	// One pointer update for the whole run, after the last swap: earlier, the ASIC could write
	// into buffers that now belong to the returned chain.
	ring_wr(r->read_reg, last);
	return head;
}

// Takes the next completed run off the list, checks it against the ring and turns it into a chain
// the caller owns. NULL stands for an empty list, a rejected run and a dropped packet alike, so by
// itself it does not mean that no more are waiting. The ring is used without its lock, so two
// calls must not work on one queue at the same time.
struct vrif_particle *vpkt_pkt_rx_handler(u32 *qp)
{
	struct vpkt_pkt_info *info = vpkt_pull_pktinfo_fromfifo();
	u32 ai = rx_asic_num, q, n, first, last, k, d, m;
	struct vpkt_asic *a = &vpkt_asic[ai];
	struct vpkt_dma_ring *r;
	bool eop = false;

	if (!info) {
		vpktdma_fifos_empty++;
		return NULL;
	}
	q = info->q;
	n = info->count;
	first = info->first;
	last = info->last;
	// The fields were copied out first because the record must not be used after this.
	vpkt_free_fifo(info);
	if (qp)
		*qp = q;
	// q comes from an 8-bit field that can exceed the 32 queues, so it is checked before it is
	// used as an index.
	if (q >= VPKT_RX_QUEUES || !vpkt_init_state.asic[ai].dma_ready)
		return NULL;
	r = &a->rx_ring[q];
	if (!n || n > r->count || !ring_holds(r, first) || !ring_holds(r, last))
		return NULL;

	/* the run must end with an end of packet within its count */
	for (k = 0, d = first, m = 0; k < n; k++, d = ring_next(r, d)) {
		m++;
		if (desc_rd(d, VPKT_DESC_STATUS) & VPKT_DESC_EOP) {
			eop = true;
			break;
		}
	}
	if (!eop)
		return NULL;
	if (vpkt_trace_rx)
		printk(KERN_INFO "VPKT: rx q %d particles %d first 0x%x last 0x%x\n", q, m, first,
		       last);
	if (m == 1)
		return vpkt_rx_single(a, r, q, first, d);
	return vpkt_rx_multi(a, r, q, first, d, m);
}

/* ---- transmit ---- */

static void vpkt_tx_free(struct vrif_particle *p, u32 t)
{
	if (vpkt_tx_handler.free_tx_buf)
		vpkt_tx_handler.free_tx_buf(p, t);
}

// Sends one particle as one descriptor; p->next is not followed, so a chain has to be merged
// beforehand. The packet starts with its 48-byte header, which moves into the descriptor while the
// buffer address points past it. Refused packets are freed here.
int vpkt_pkt_tx_handler(struct vrif_particle *p, u32 t, u32 ai)
{
	u32 n = get_max_kelbe_devices(), next, rd, i, status, cells, adjust, plen;
	struct vpkt_asic *a;
	struct vpkt_dma_ring *r;
	unsigned long flags;
	u8 hdr[VPKT_HDR_LEN];
	int L, every, cnt;
	/* the settings are read once: a store between two reads must not
	 * give one packet two values */
	int rx_di = READ_ONCE(vpkt_rx_di);

	if (!p)
		return 0;
	if (rx_di != 32)
		memset(p->lp_buf, 0, VPKT_HDR_LEN);
	// Number 3 stands for ASIC 0 when there are at most two devices.
	if (ai == 3 && n <= 2)
		ai = 0;
	if (ai >= n || ai >= VPKT_MAX_ASICS || !vpkt_init_state.asic[ai].dma_ready) {
		vpkt_trace_msg(vpkt_trace_err, KERN_ERR, "Packet sent to wrong asic ID %d. Drop!\n", ai);
		vpkt_tx_free(p, t);
		return 0;
	}
	if (t >= VPKT_TX_QUEUES) {
		vpkt_tx_bad_queue_drops++;
		vpkt_trace_msg(vpkt_trace_err, KERN_ERR, "Packet sent to bad queue %d. Drop!\n", t);
		vpkt_tx_free(p, t);
		return 0;
	}
	a = &vpkt_asic[ai];
	r = &a->tx_ring[t];
	L = (int)p->len;
	// A packet no longer than its header leaves nothing to send. The signed L makes a shorter one
	// negative here instead of a huge unsigned length.
	if (L - VPKT_HDR_LEN <= 0) {
		a->tx_zero_len[t]++;
		vpkt_trace_msg(vpkt_trace_err, KERN_ERR,
			       "Packet sent with len 0 on asic %d q %d. Drop!\n", ai, t);
		vpkt_tx_free(p, t);
		return 0;
	}
	// For a 100-byte packet: 2 cells, an adjustment of 128 - 100 + 48 = 76 and a payload of 52.
	// hdr_pkt_len turns the first two back into 100.
	cells = ((u32)L + 63) / 64;
	adjust = cells * 64 - (u32)L + VPKT_HDR_LEN;
	plen = (u32)L - VPKT_HDR_LEN;

	spin_lock_irqsave(&r->lock, flags);
	next = ring_next(r, r->wr_ptr);
	rd = ring_rd(r, r->read_reg);
	// One descriptor is left unused so that equal pointers can mean empty; a ring of 512 holds at
	// most 511 packets. sw_copy guards packets not yet reaped, and the ASIC's own pointer counts
	// only if it lies in the ring.
	if (next == r->sw_copy || (ring_holds(r, rd) && next == rd)) {
		a->tx_ring_full[t]++;
		vpkt_trace_msg(vpkt_trace_tx, KERN_INFO,
			       "VPKT:tx handler error ring full on asic %d, queue%d\n next_wr_ptr ", ai,
			       t);
		spin_unlock_irqrestore(&r->lock, flags);
		vpkt_tx_free(p, t);
		return 0;
	}
	i = (r->wr_ptr - r->start) / VPKT_DESC_SIZE;
	if (r->buf_array[i]) {
		/* wr_ptr stays: the ring waits on this slot until it is reaped */
		a->tx_idx_in_use[t]++;
		vpkt_trace_msg(vpkt_trace_err, KERN_ERR,
			       "VPKT: trying to overwrite an unreleased pak-index[%d]", i);
		spin_unlock_irqrestore(&r->lock, flags);
		vpkt_tx_free(p, t);
		return 0;
	}
	// Stored before the write pointer moves, so the completion handler, which takes the same lock,
	// finds the packet.
	r->buf_array[i] = p;
	status = 0xC0F00000 | (plen & VPKT_DESC_LEN_MASK);
	every = READ_ONCE(vpkt_tx_intr_disable_cnt);
	if (every > 0) {
		/* one count for the ASIC's four rings: only their own locks
		 * are held, so the step is atomic */
		do {
			cnt = atomic_read(&tx_count[ai]);
		} while (atomic_cmpxchg(&tx_count[ai], cnt, (int)(((u32)cnt + 1) % (u32)every)) != cnt);
		// With a setting of 8 the counter runs from 0 to 7: the packet that sees 0 keeps its
		// interrupt, and the seven after it get the bit that suppresses it.
		if (cnt)
			status = 0xC2F00000 | (plen & VPKT_DESC_LEN_MASK);
	}

	// Works on a copy, so the header edits below reach the descriptor but not the packet's buffer.
	memcpy(hdr, p->lp_buf, VPKT_HDR_LEN);
	if (rx_di != 32) {
		// Word 0 gets 5 in its top three bits and keeps the rest. Word 1 keeps its top four bits
		// and otherwise holds 0x4700 plus the setting, so 5 gives 0x4705.
		hdr_set_word(hdr, 0, (hdr_word(hdr, 0) & 0x1FFFFFFF) | 5u << 29);
		hdr_set_word(hdr, 1, (hdr_word(hdr, 1) & 0xF0000000) | (0x4700 + (u32)rx_di));
	}
	hdr[1] &= ~0x03;           /* cellcntDel */
	// The count has one byte here, which is enough for 255 cells, or 16320 bytes.
	hdr[2] = (u8)cells;
	hdr[3] = (u8)adjust;
	memcpy(desc_ptr(r->wr_ptr) + VPKT_DESC_HDR, hdr, VPKT_HDR_LEN);
	desc_wr(r->wr_ptr, VPKT_DESC_STATUS, status);
	desc_wr(r->wr_ptr, VPKT_DESC_BUF, bus_of(p->lp_buf + VPKT_HDR_LEN));
	// The particle now describes just the payload, and that is how free_tx_buf will get it.
	p->lp_buf += VPKT_HDR_LEN;
	p->len = plen;

	a->tx_pkt_count[t]++;
	a->tx_byte_count[t] += plen;
	r->wr_ptr = next;
	// Hands the descriptor to the ASIC, so its header, status and address must be complete by now.
	ring_wr(r->write_reg, next);
	spin_unlock_irqrestore(&r->lock, flags);
	return 0;
}

// Collects the packets between sw_copy and the ASIC's read pointer, which marks how far the ASIC
// has come, and frees them. One call can reap many packets, as most of them are sent without an
// interrupt of their own under the default setting.
void vpkt_dma_tx_done_handler(u32 ai, u32 t)
{
	struct vpkt_dma_ring *r;
	struct vrif_particle *done = NULL, *p;
	unsigned long flags;
	u32 rd, d;

	if (ai >= VPKT_MAX_ASICS || t >= VPKT_TX_QUEUES || !vpkt_init_state.asic[ai].dma_ready)
		return;
	r = &vpkt_asic[ai].tx_ring[t];
	spin_lock_irqsave(&r->lock, flags);
	rd = ring_rd(r, r->read_reg);
	// The loop below ends only when d meets rd, so a value outside the ring or between two
	// descriptors would keep it running for ever with the lock held.
	if (!ring_holds(r, rd)) {
		spin_unlock_irqrestore(&r->lock, flags);
		return;
	}
	for (d = r->sw_copy; d != rd; d = ring_next(r, d)) {
		u32 slot = (d - r->start) / VPKT_DESC_SIZE;

		p = r->buf_array[slot];
		if (!p) {
			vpkt_trace_msg(vpkt_trace_tx, KERN_INFO, "tx buffer w/o saved ptr\n");
			continue;
		}
		r->buf_array[slot] = NULL;
		// Pushed on the front, so the packets are freed in the reverse of the order they were
		// sent.
		p->next = done;
		done = p;
	}
	r->sw_copy = rd;
	spin_unlock_irqrestore(&r->lock, flags);
	/* given back outside the lock: a free may lead to a new transmit */
	while ((p = done) != NULL) {
		done = p->next;
		p->next = NULL;
		vpkt_tx_free(p, t);
	}
}

void vpkt_dma_rx_error_increment(u32 ai, u32 bits)
{
	u32 i;

	if (ai >= VPKT_MAX_ASICS)
		return;
	// Bit i stands for queue i: a value of 0x5 adds one error to queue 0 and one to queue 2.
	for (i = 0; i < VPKT_RX_QUEUES; i++)
		if (bits & (1u << i))
			vpkt_asic[ai].rx_err[i]++;
}

void vpkt_dma_tx_error_increment(u32 ai, u32 bits)
{
	u32 i;

	if (ai >= VPKT_MAX_ASICS)
		return;
	// Only bits 0 to 3 matter here, one for each transmit ring.
	for (i = 0; i < VPKT_TX_QUEUES; i++)
		if (bits & (1u << i))
			vpkt_asic[ai].tx_err_count[i]++;
}

/* ---- ring-state texts ---- */

static u64 vpkt_rd64(u32 ai, u32 hi)
{
	// Relies on the low word following the high one: 0x60310 is joined with 0x60314.
	return (u64)vpkt_rd(ai, hi) << 32 | vpkt_rd(ai, hi + 4);
}

/* A register's offset in BAR 0: the dumps are world-readable, and a
 * process has no use for the kernel's mapped address. */
static u32 regaddr(u32 ai, const void __iomem *p)
{
	const u8 __iomem *base = (const u8 __iomem *)vpkt_asic[ai].breg;

	return p && base ? (u32)((const u8 __iomem *)p - base) : 0;
}

/* A direction's ASIC counters and status register. */
struct vpkt_dir_regs {
	// Prefix of the printed labels, which lets one function write both the Tx and the Rx text.
	const char *dir;
	u32 pkt_count_hi;
	u32 cell_count_hi;
	u32 pkt_status;
};

static const struct vpkt_dir_regs vpkt_tx_regs = {
	"Tx", VPKT_TX_PKT_COUNT_HI, VPKT_TX_CELL_COUNT_HI, VPKT_TX_PKT_STATUS,
};
static const struct vpkt_dir_regs vpkt_rx_regs = {
	"Rx", VPKT_RX_PKT_COUNT_HI, VPKT_RX_CELL_COUNT_HI, VPKT_RX_PKT_STATUS,
};

/* The head of both detail texts: "<dir>PacketCount ..." through
 * "<dir>PacketStatus ...", then the four ring registers with their values,
 * "<dir>DescStart ..." to "<dir>DescEnd ...". */
static int show_dir_regs(char *buf, size_t sz, u32 ai, const struct vpkt_dir_regs *d,
			 struct vpkt_dma_ring *r)
{
	const char *dir = d->dir;
	int n = 0;

	// scnprintf returns less than the size it was given, so n stays below sz and sz - n cannot
	// wrap around, even when the text is cut short.
	n += scnprintf(buf + n, sz - n, "%sPacketCount 0x%llx\n", dir,
		       (unsigned long long)vpkt_rd64(ai, d->pkt_count_hi));
	n += scnprintf(buf + n, sz - n, "%sCellCount 0x%llx\n", dir,
		       (unsigned long long)vpkt_rd64(ai, d->cell_count_hi));
	n += scnprintf(buf + n, sz - n, "%sPacketStatus  0x%x reg 0x%x\n", dir,
		       vpkt_rd(ai, d->pkt_status),
		       regaddr(ai, (u8 __iomem *)vpkt_asic[ai].breg + d->pkt_status));
	n += scnprintf(buf + n, sz - n, "%sDescStart 0x%x reg 0x%x\n", dir, ring_rd(r, r->start_reg),
		       regaddr(ai, r->start_reg));
	n += scnprintf(buf + n, sz - n, "%sDescRead 0x%x reg 0x%x\n", dir, ring_rd(r, r->read_reg),
		       regaddr(ai, r->read_reg));
	n += scnprintf(buf + n, sz - n, "%sDescWrite 0x%x reg 0x%x\n", dir, ring_rd(r, r->write_reg),
		       regaddr(ai, r->write_reg));
	n += scnprintf(buf + n, sz - n, "%sDescEnd 0x%x reg 0x%x\n", dir, ring_rd(r, r->end_reg),
		       regaddr(ai, r->end_reg));
	return n;
}

// buf must have room for a full page. A bad ASIC or ring number, or rings that are not ready,
// gives 0 characters and leaves buf untouched.
int vpkt_show_tx_desc_details(u32 ai, u32 t, char *buf)
{
	struct vpkt_asic *a;
	struct vpkt_dma_ring *r;
	int n = 0;
	const size_t sz = PAGE_SIZE;

	if (ai >= VPKT_MAX_ASICS || t >= VPKT_TX_QUEUES || !vpkt_init_state.asic[ai].dma_ready)
		return 0;
	a = &vpkt_asic[ai];
	r = &a->tx_ring[t];
	n += show_dir_regs(buf + n, sz - n, ai, &vpkt_tx_regs, r);
	n += scnprintf(buf + n, sz - n, "AsReg start 0x%x end 0x%x read 0x%x write 0x%x sw_copy 0x%x\n",
		       regaddr(ai, r->start_reg), regaddr(ai, r->end_reg), regaddr(ai, r->read_reg),
		       regaddr(ai, r->write_reg), r->sw_copy);
	n += scnprintf(buf + n, sz - n, "---- TxRing Packet Stats ----\n");
	n += scnprintf(buf + n, sz - n, "PktTxCount        0x%016llx          ByteTxCount       0x%llx\n",
		       (unsigned long long)a->tx_pkt_count[t], (unsigned long long)a->tx_byte_count[t]);
	n += scnprintf(buf + n, sz - n, "TxErrorCount      0x%016llx",
		       (unsigned long long)a->tx_err_count[t]);
	n += scnprintf(buf + n, sz - n, "TxIdxInUse        0x%016llx          TxRingFull        0x%llx\n",
		       (unsigned long long)a->tx_idx_in_use[t], (unsigned long long)a->tx_ring_full[t]);
	return n;
}

int vpkt_show_rx_desc_details(u32 ai, u32 q, char *buf)
{
	struct vpkt_asic *a;
	struct vpkt_dma_ring *r;
	int n = 0;
	const size_t sz = PAGE_SIZE;

	// Comes before the range check, so a number that is not the receiving ASIC's gets this
	// sentence, while a receiving ASIC without ready rings gives an empty result.
	if (ai != rx_asic_num)
		return scnprintf(buf, sz, "This asic does not do Rx\n");
	if (ai >= VPKT_MAX_ASICS || q >= VPKT_RX_QUEUES || !vpkt_init_state.asic[ai].dma_ready)
		return 0;
	a = &vpkt_asic[ai];
	r = &a->rx_ring[q];
	n += show_dir_regs(buf + n, sz - n, ai, &vpkt_rx_regs, r);
	n += scnprintf(buf + n, sz - n, "AsReg start 0x%x end 0x%x read 0x%x write 0x%x\nsw_rd_ptr   0x%x\n",
		       regaddr(ai, r->start_reg), regaddr(ai, r->end_reg), regaddr(ai, r->read_reg),
		       regaddr(ai, r->write_reg), r->sw_rd_ptr);
	n += scnprintf(buf + n, sz - n, "RxNoBuf     0x%016llx          RxFifoFull  0x%llx\n",
		       (unsigned long long)a->rx_no_buf[q], (unsigned long long)a->rx_fifo_full[q]);
	n += scnprintf(buf + n, sz - n,
		       "PktCount 0x%llx ByteCount 0x%llx MultipeParticlePkt 0x%llx NosingleBuffer 0x%llx "
		       "Nomultiplebuffer 0x%llx Transfer Error 0x%llx Missing SOP 0x%llx\n",
		       (unsigned long long)a->rx_pkt_count[q], (unsigned long long)a->rx_byte_count[q],
		       (unsigned long long)a->rx_multi_particle[q],
		       (unsigned long long)a->rx_no_single_buf[q],
		       (unsigned long long)a->rx_no_multi_buf[q], (unsigned long long)a->rx_xfer_err[q],
		       (unsigned long long)a->rx_missing_sop[q]);
	return n;
}

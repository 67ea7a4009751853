/*
 * pakvo: the packet driver of the Kelbe forwarding ASICs. Shared state of
 * the DMA layer (vpkt_) and the buffer layer (vrif_).
 */
#pragma once
#include <linux/types.h>
#include <linux/spinlock.h>
#include <linux/atomic.h>
#include <linux/list.h>
#include <linux/kobject.h>
#include <linux/printk.h>

#include "kqx_devicefs.h"
#include "kelbe_pci.h"

/* Sizes the per-ASIC arrays; vpkt_dma_asics cuts the number of devices found down to this before
   it is used as a loop bound. */
#define VPKT_MAX_ASICS 2
/* A queue is one bit in the 32-bit masks given to vpkt_dma_rx_error_increment, so this cannot grow
   past 32 without widening them. */
#define VPKT_RX_QUEUES 32
#define VPKT_TX_QUEUES 4
/* Of the 64 bytes, the buffer address takes 0 to 3, the status word 4 to 7 and the packet header 8
   to 55. */
#define VPKT_DESC_SIZE 64
/* The header travels inside the descriptor, apart from the payload: receive copies it in front of
   the data, and transmit copies it from the packet into the descriptor. */
#define VPKT_HDR_LEN 48
#define VPKT_HEADROOM 192
#define VPKT_REG_WINDOW 0x80000

/* Register window of an ASIC's packet block (offsets from BAR 0). */
#define VPKT_INDICATION_STATUS   0x00100
#define VPKT_INDICATION_MASK     0x00104
#define VPKT_INDICATION_MASK_CLR 0x0010C
#define VPKT_INT_STATUS          0x00200
#define VPKT_INT_MASK            0x00204
#define VPKT_INT_MASK_SET        0x00208
#define VPKT_INT_MASK_CLR        0x0020C
#define VPKT_TX_PKT_CONTROL      0x60100
#define VPKT_TX_PKT_STATUS       0x60104
/* The HI and LO halves of a counter must stay 4 bytes apart, because vpkt_rd64 is given the HI
   offset and adds 4 for the other half. */
#define VPKT_TX_CELL_COUNT_HI    0x60300
#define VPKT_TX_CELL_COUNT_LO    0x60304
#define VPKT_TX_PKT_COUNT_HI     0x60310
#define VPKT_TX_PKT_COUNT_LO     0x60314
#define VPKT_RX_PKT_CONTROL      0x70100
#define VPKT_RX_PKT_STATUS       0x70104
#define VPKT_RX_PKT_ERROR        0x70108
#define VPKT_RX_PKT_MTU          0x70110
#define VPKT_SUPERVISOR_CREDIT   0x70120
#define VPKT_SUPERVISOR_CREDIT2  0x70124
#define VPKT_RX_CELL_COUNT_HI    0x70300
#define VPKT_RX_CELL_COUNT_LO    0x70304
#define VPKT_RX_PKT_COUNT_HI     0x70310
#define VPKT_RX_PKT_COUNT_LO     0x70314
/* One 32-bit register per queue in blocks 0x200 apart: the end register of queue 3 is at 0x71200 +
   12 = 0x7120C. */
#define VPKT_RX_DESC_START(q)    (0x71000 + 4 * (q))
#define VPKT_RX_DESC_END(q)      (0x71200 + 4 * (q))
#define VPKT_RX_DESC_READ(q)     (0x71400 + 4 * (q))
#define VPKT_RX_DESC_WRITE(q)    (0x71600 + 4 * (q))
#define VPKT_RX_BUF_SIZE(q)      (0x71800 + 4 * (q))
/* Same layout for transmit, with t from 0 to 3: the write register of ring 2 is at 0x61608. */
#define VPKT_TX_DESC_START(t)    (0x61000 + 4 * (t))
#define VPKT_TX_DESC_END(t)      (0x61200 + 4 * (t))
#define VPKT_TX_DESC_READ(t)     (0x61400 + 4 * (t))
#define VPKT_TX_DESC_WRITE(t)    (0x61600 + 4 * (t))

#define VPKT_TX_PROBE_BIT        0x4000
#define VPKT_CAUSES              0x020B0000u

/* Descriptor status bits. */
#define VPKT_DESC_SOP            0x80000000u
/* A packet held in one descriptor carries both the start and the end bit, together 0xC0000000; the
   receive handler looks for the end bit to find where a packet stops. */
#define VPKT_DESC_EOP            0x40000000u
#define VPKT_DESC_XFER_ERR       0x04000000u
/* The one bit by which the transmit handler's two status values, 0xC0F00000 and 0xC2F00000,
   differ. */
#define VPKT_DESC_NO_TX_INTR     0x02000000u
/* Payload bytes in this descriptor, without the 48-byte header: a 100-byte packet is sent with 52
   here. */
#define VPKT_DESC_LEN_MASK       0x0000FFFFu

/* Descriptor byte offsets. */
#define VPKT_DESC_BUF            0
#define VPKT_DESC_STATUS         4
#define VPKT_DESC_HDR            8

/* One particle of a packet (the buffer layer's record). */
struct vrif_buffer_ft;
/* Packets are chains of these linked by next, and NULL ends a chain. The DMA layer reuses next to
   string together replacement buffers and finished transmits, and clears it before a particle is
   passed on alone. */
struct vrif_particle {
	/* Not a fixed start of the buffer. Receive moves it to where the packet header begins,
	   normally 48 bytes back, and transmit moves it 48 bytes forward past the header, so code that
	   frees the memory must not take it for the allocated address. */
	u8 *lp_buf;
	const struct vrif_buffer_ft *ops;
	void *handle;
	/* Bytes at lp_buf in this particle, not in the whole chain. In a received chain the first one
	   counts the 48 header bytes as well, the later ones just their payload. */
	u32 len;
	u32 flags;
	u32 ref_count;
	u32 q_id;
	u32 tx_asic;
	struct vrif_particle *next;
	u32 pool;       /* pool the data buffer came from; it goes back there */
};
/* Bits for flags: a packet in a single particle carries 4 | 2 = 6, while in a longer chain the
   first has 4, the last has 2 and those between gain neither. */
#define VRIF_FIRST_PARTICLE 4
#define VRIF_LAST_PARTICLE 2

struct vrif_buffer_ft {
	void *(*getbuf)(u32 size, u32 pool);
	void (*freebuf)(void *buf, u32 pool);
};

/* Ring of packets between the buffer layer and the forwarding manager. */
#define VRIF_RING_SLOTS 2048
#define VRIF_MSGSRC_NONE 7
#define VRIF_TYPE_ASIC 1
#define VRIF_TYPE_QUORP 2
typedef void (*vrif_ring_cb)(struct vrif_particle *chain, u32 msgsrc);
struct vrif_ring_slot {
	struct vrif_particle *chain;
	vrif_ring_cb callback;
	u32 msgsrc;
	u32 type;
};
/* The slots are part of the structure: 2048 of them at 24 bytes on a 64-bit kernel make 49152
   bytes, far too much for a kernel stack. */
struct vrif_ring {
	struct vrif_ring_slot slot[VRIF_RING_SLOTS];
	const char *name;
	u32 put;
	u32 get;
	u32 size;
	u32 put_count;
	u32 get_count;
	/* Guards the indexes and counters above; vrif_ring_info takes it with interrupts disabled. */
	spinlock_t lock;
};

/* Handler records exchanged between the DMA layer and the buffer layer. */
struct vpkt_rx_handler_rec {
	struct vrif_particle *(*rx_handler)(u32 *q);
	void (*pkt_indication)(void);
	/* Takes a whole chain, which vpkt_rx_multi relies on when it returns a set of buffers that
	   came out too small. */
	void (*free_rx_buf)(struct vrif_particle *chain, u32 q);
	/* May return fewer particles than asked for, or NULL, so vpkt_rx_multi counts what it got. The
	   DMA layer also tests the pointer itself and treats an unset one as no buffer. */
	struct vrif_particle *(*get_rx_buf)(u32 count, u32 q);
	u32 headroom;
};
struct vpkt_tx_handler_rec {
	int (*tx_handler)(struct vrif_particle *p, u32 q, u32 asic);
	/* The transmit handler calls this for packets it refuses and the completion handler for sent
	   ones, both after letting go of the ring lock. */
	void (*free_tx_buf)(struct vrif_particle *p, u32 q);
	unsigned long unused;
	u32 headroom;
};

/* One descriptor ring. Addresses are bus addresses unless said otherwise. */
struct vpkt_dma_ring {
	/* Bus address of the first descriptor, whereas end is one past the last: 128 descriptors of 64
	   bytes put end at start + 0x2000. */
	u32 start;
	u32 end;
	/* On a transmit ring, the next descriptor to fill, changed under lock. The receive functions
	   set it once at set-up and do not advance it. */
	u32 wr_ptr;
	/* Receive rings only: the largest payload a descriptor may claim before the packet is dropped. */
	u32 buf_size;
	void __iomem *start_reg, *end_reg, *read_reg, *write_reg;
	/* Transmit rings only: the oldest descriptor whose packet has not been reaped. The completion
	   handler moves it up to the ASIC's read pointer. */
	u32 sw_copy;
	/* Number of descriptors; 0 also marks a ring that was not set up, for which ring_holds refuses
	   every address. */
	u32 count;
	/* One entry per descriptor, at index (descriptor - start) / 64. On receive it is the particle
	   whose buffer the ASIC may fill; on transmit it is the packet being sent, and NULL means the
	   slot is free. */
	struct vrif_particle **buf_array;
	u32 first, last;
	u32 sw_rd_ptr;
	u32 sop_seen;
	spinlock_t lock;
};

struct vpkt_asic {
	void __iomem *breg;
	/* Bus address of the single block that holds this ASIC's descriptor rings. 0 means no block,
	   and vpkt_exit_dma_mem uses a non-zero value to recognise a set-up that stopped half-way. */
	u32 desc_mem;
	/* Kept because free_pages must be given the same order the block was allocated with. */
	u32 desc_order;
	/* Filled in only for the ASIC numbered rx_asic_num; on the others these rings keep a count of
	   0. */
	struct vpkt_dma_ring rx_ring[VPKT_RX_QUEUES];
	struct vpkt_dma_ring tx_ring[VPKT_TX_QUEUES];
	struct kelbe_pci_dev *pci;
	struct kobject *kobj;
	/* receive counters, per receive queue */
	u64 rx_pkt_count[VPKT_RX_QUEUES];
	/* Adds the payload length from the descriptors, so the 48-byte headers are not included. */
	u64 rx_byte_count[VPKT_RX_QUEUES];
	u64 rx_multi_particle[VPKT_RX_QUEUES];
	/* Packets of one descriptor that were dropped, either because no replacement buffer was to be
	   had or because the length did not fit. */
	u64 rx_no_single_buf[VPKT_RX_QUEUES];
	u64 rx_no_multi_buf[VPKT_RX_QUEUES];
	u64 rx_err[VPKT_RX_QUEUES];
	u64 rx_xfer_err[VPKT_RX_QUEUES];
	u64 rx_missing_sop[VPKT_RX_QUEUES];
	/* transmit counters, per transmit queue */
	u64 tx_pkt_count[VPKT_TX_QUEUES];
	u64 tx_byte_count[VPKT_TX_QUEUES];
	u64 tx_err_count[VPKT_TX_QUEUES];
	/* interrupt counters */
	u64 rx_xfer_complete, rx_xfer_error, tx_xfer_complete, tx_xfer_error, tx_xfer_interrupt;
	/* Raised by failed buffer requests at set-up and by dropped one-descriptor packets;
	   vpkt_rx_multi counts its drops in rx_no_multi_buf alone. */
	u64 rx_no_buf[VPKT_RX_QUEUES];
	u64 rx_fifo_full[VPKT_RX_QUEUES];
	u64 tx_idx_in_use[VPKT_TX_QUEUES];
	u64 tx_ring_full[VPKT_TX_QUEUES];
	u64 tx_zero_len[VPKT_TX_QUEUES];
};

struct vpkt_asic_state {
	u32 started;
	u32 mapped;
	u32 sysfs_created;
	/* Set as the last step of vpkt_setup_asic. The receive, transmit, completion and dump
	   functions do nothing with the rings of an ASIC before that. */
	u32 dma_ready;
};
struct vpkt_init_state_rec {
	u32 region_allocated;
	u32 sysctl_registered;
	u32 device_created;
	u32 pool_created;
	struct vpkt_asic_state asic[VPKT_MAX_ASICS];
	u32 timer_ready;   /* vpkt_periodic_timer set up (the policer's init) */
};

struct vpkt_cdev {
	struct devicefs_entry entry;
	u32 created;
};

/* Ring configuration. */
struct vpkt_dma_cfg {
	u16 rx_ring_size[VPKT_RX_QUEUES];
	u16 rx_buf_size[VPKT_RX_QUEUES];
	u16 tx_ring_size[VPKT_TX_QUEUES];
};

/* A completed packet waiting for the receive handler. */
struct vpkt_pkt_info {
	struct list_head link;
	u8 asic;              /* high 4 bits */
	u8 q;
	/* The 8-bit width limits one record to a run of 255 descriptors. */
	u8 count;
	u32 index;
	/* Bus addresses of descriptors, like last; the receive handler checks both against the ring
	   before it follows them. */
	u32 first;
	u32 last;
};

#ifdef __cplusplus
extern "C" {
#endif
/* kpkt_main */
extern u32 rx_asic_num;
extern int vpkt_trace, vpkt_trace_err, vpkt_trace_rx, vpkt_trace_tx;
extern struct vpkt_asic vpkt_asic[VPKT_MAX_ASICS];
extern struct vpkt_init_state_rec vpkt_init_state;
extern struct vpkt_rx_handler_rec vpkt_rx_handler;
extern struct vpkt_tx_handler_rec vpkt_tx_handler;
extern u32 active_interrupts[VPKT_MAX_ASICS], active_rx_intr[VPKT_MAX_ASICS],
	active_tx_intr[VPKT_MAX_ASICS];
int vpkt_init(void);
void vpkt_cleanup(void);
struct vpkt_cdev *vpkt_get_cdev(void);
const struct file_operations *vpkt_get_fops(void);
int vpkt_get_dev_major_num(void);
int vpkt_get_asic_irq(u32 asic);
int vpkt_is_rxq_hofpga_punt_queue(u32 q);
void vpkt_register_vorn_intr_handler(void);
ssize_t vpkt_start(const char *buf, size_t count);
ssize_t vpkt_start_show(char *buf);
void vpkt_init_disable_asic_intr(u32 asic);
void vpkt_init_asic_registers(u32 asic);
int vpkt_remap_dev(void);
struct vpkt_cdev *vpkt_create_cdev(struct vpkt_cdev *cdev, const char *name, int major,
				   struct file_operations *fops);
int vpkt_create_devicefs(struct devicefs_entry *entry);
void vpkt_destroy_devicefs(struct devicefs_entry *entry);
u32 vpkt_rd(u32 asic, u32 off);
void vpkt_wr(u32 asic, u32 off, u32 val);
int vpkt_asic_usable(u32 asic);
int vpkt_all_started(void);

/* kpkt_klif_api */
void vpkt_init_rxtx_fn(void);
void vrif_vpkt_rxfn_init(struct vpkt_rx_handler_rec *rec);
void vrif_vpkt_txfn_init(struct vpkt_tx_handler_rec *rec);

/* kpkt_dma */
extern int vpkt_tx_intr_disable_cnt;
extern int vpkt_rx_di;
extern u64 vpktdma_fifos_empty;
/* shared by an ASIC's four transmit rings, each under its own lock */
extern atomic_t tx_count[VPKT_MAX_ASICS];
/* transmit packets refused for a queue number of 4 or more */
extern u64 vpkt_tx_bad_queue_drops;
extern struct vpkt_dma_cfg vpkt_dma_init[VPKT_MAX_ASICS];
int vpkt_setup_dma_mem(void);
int vpkt_exit_dma_mem(void);
struct vrif_particle *vpkt_pkt_rx_handler(u32 *q);
/* Takes over p in every case, sent or dropped, and returns 0 either way, so the caller learns of a
   drop through the counters alone. */
int vpkt_pkt_tx_handler(struct vrif_particle *p, u32 q, u32 asic);
void vpkt_dma_tx_done_handler(u32 asic, u32 q);
void vpkt_dma_rx_error_increment(u32 asic, u32 bits);
void vpkt_dma_tx_error_increment(u32 asic, u32 bits);
u8 get_max_kelbe_devices(void);
int vpkt_show_tx_desc_details(u32 asic, u32 q, char *buf);
int vpkt_show_rx_desc_details(u32 asic, u32 q, char *buf);

/* kpkt_intr */
int vpkt_pool_n_cache_init(void);
void vpkt_pool_n_cache_destroy(void);
int vpkt_push_pktinfo_tofifo(u32 count, u32 q, u32 asic, u32 index, u32 first, u32 last);
struct vpkt_pkt_info *vpkt_pull_pktinfo_fromfifo(void);
void vpkt_free_fifo(struct vpkt_pkt_info *info);
int vpkt_pktinfo_waiting(void);
void vpkt_scheduler_init(void);
void vpkt_punt_policer_init(void);
void vpkt_intr_start_timer(void);
void vpkt_intr_stop(void);
extern struct kelbe_int_cb vpkt_rx_complete, vpkt_rx_error, vpkt_tx_error, vpkt_tx_interrupt;

/* kpkt_sys */
int vpkt_procsys_init(void);
void vpkt_procsys_exit(void);
int vpkt_sysfs_init(struct vpkt_cdev *cdev);
int vpkt_sysfs_delete(void);

/* klif_kpkt_api */
#define VRIF_PARTICLE_SIZE 512
/* At 512 bytes each, the full set comes to 16384 * 512 bytes, which is 8 MiB. */
#define VRIF_PARTICLES 16384
/* words of vrif_stats */
#define VRIF_STAT_WORDS 48
/* Indexes into vrif_stats. VRIF_STAT_WORDS must stay one more than the highest index, now 47. */
enum {
	VRIF_STAT_PARTICLE_SIZE = 0,
	VRIF_STAT_PARTICLE_COUNT = 1,
	VRIF_STAT_FREE_PARTICLES = 2,
	VRIF_STAT_DEAD_PARTICLES = 3,
	VRIF_STAT_DOUBLE_FREES = 4,
	VRIF_STAT_FREES = 5,
	VRIF_STAT_GETS = 6,
	VRIF_STAT_KALD_Q = 7,
	VRIF_STAT_PTP_Q = 8,
	VRIF_STAT_ZOMPD_Q = 9,
	VRIF_STAT_RX_TO_MGR = 10,     /* put, get, size, put_count, get_count */
	VRIF_STAT_TX_TO_MGR = 15,
	/* Five words again, 20 to 24, so the next free index is 25. The fourth ring,
	   vrif_tx_from_vorn_mgr, has no block here; vrif_print reads it directly. */
	VRIF_STAT_RX_FROM_MGR = 20,
	VRIF_STAT_TO_KALD = 25,
	VRIF_STAT_TO_PTP = 26,
	VRIF_STAT_TO_ZOMPD = 27,
	VRIF_STAT_TO_LINUX = 28,
	VRIF_STAT_TO_ASIC = 29,
	VRIF_STAT_RX_DROPS = 30,
	VRIF_STAT_FROM_KALD = 31,
	VRIF_STAT_FROM_PTP = 32,
	VRIF_STAT_FROM_ZOMPD = 33,
	VRIF_STAT_FROM_LINUX = 34,
	VRIF_STAT_TO_KALD_5 = 35,
	VRIF_STAT_FROM_ASIC = 36,
	VRIF_STAT_TX_REFUSED = 37,
	VRIF_STAT_TX_DROPS = 38,
	VRIF_STAT_MGR_DROPS = 39,
	VRIF_STAT_MGR_ASKED_DROPS = 40,
	VRIF_STAT_MGR_CONNECTED = 41,
	VRIF_STAT_COALESCE = 42,      /* size, count, free, enqueues, dequeues, exhausted */
	VRIF_STAT_COALESCE_SIZE = 42,
	VRIF_STAT_COALESCE_COUNT = 43,
	VRIF_STAT_COALESCE_FREE = 44,
	VRIF_STAT_COALESCE_ENQUEUES = 45,
	VRIF_STAT_COALESCE_DEQUEUES = 46,
	VRIF_STAT_COALESCE_EXHAUSTED = 47,
};
extern u32 vrif_stats[VRIF_STAT_WORDS];
extern struct vrif_ring vrif_rx_to_vorn_mgr, vrif_rx_from_vorn_mgr, vrif_tx_to_vorn_mgr,
	vrif_tx_from_vorn_mgr;
struct vrif_particle *vrif_getbuf(u32 q, u32 offset, const struct vrif_buffer_ft *ft);
void vrif_freebuf(struct vrif_particle *p);
struct vrif_particle *vrif_vpkt_getbuf(u32 count, u32 q, u32 offset,
				       const struct vrif_buffer_ft *ft);
void vrif_vpkt_freebuf(struct vrif_particle *chain);
struct vrif_particle *vrif_get_rx_buf(u32 count, u32 q);
void vrif_free_rx_buf(struct vrif_particle *chain, u32 q);
void vrif_free_tx_buf(struct vrif_particle *chain, u32 q);
void post_fixup_callback(struct vrif_particle *chain, u32 msgsrc);
void vrif_post_coalesce_callback(struct vrif_particle *p);
void vrif_update_stats(void);
extern u32 vorn_queue_mapping[VPKT_RX_QUEUES + 1];
/* the receive thread (vrif-rx) */
void wake_up_congested_thread(void);
void wakeup_vrif_thread(u32 index);
void vrif_start_threads(void);
void vrif_stop_threads(void);

/* klif_dev: the forwarding-manager devices /dev/klif_rx (0) and /dev/klif_tx (1) */
struct vrif_cdev;
int vrif_nm_init(struct vrif_ring *rx_to_mgr, struct vrif_ring *tx_to_mgr,
		 struct vrif_ring *rx_pending, struct vrif_ring *tx_pending);
void vrif_nm_release(void);
u32 vrif_is_open(u32 index);
struct vrif_cdev *vrif_get_cdev(u32 index);
void wake_up_vorn_mgr(struct vrif_cdev *dev);
void twamp_apply_egress_timestamp(u8 *buf, u32 offset);

/* coalescing into one buffer of the pool for the ASIC (by the processor or
 * a DMA engine channel); 0 = refused, the caller keeps the chain */
#define VRIF_COALESCE_DATA 9280
/* A full pool carries 8192 * 9280 bytes of data, about 72.5 MiB. */
#define VRIF_COALESCE_BUFFERS 8192
/* One buffer of the pool. The completion of the packet being copied into
 * it is kept with it, for the DMA engine's callback. */
struct coalesce_buffer {
	struct coalesce_buffer *next;
	u32 in_use;
	void (*done)(struct vrif_particle *p);
	u8 data[VRIF_COALESCE_DATA];
};
struct dma_chan;
extern u8 vrif_use_dma_to_coalesce;
extern struct dma_chan *vrif_coalesce_chan;
int coalesce_vrif_particle(struct vrif_particle *chain, void (*done)(struct vrif_particle *p));
int vrif_coalesce_dma_memcpy(struct dma_chan *chan, u8 *dst, const u8 *src, u32 len,
			     void (*cb)(void *arg), void *arg);
int init_coalesce_buffers(void);
void cleanup_coalesce_buffers(void);
void vrif_coalesce_quiesce(void);
void free_coalesce_buffer(struct coalesce_buffer *cb);
void free_coalesce_buffer_fn(void *data, u32 pool);
u8 vrif_get_dma_coalesce(void);
void vrif_set_dma_coalesce(u8 value);
void vrif_update_coalesce_stats(u32 *stats);

/* klif_sys: the buffer layer's sysctl and sysfs files */
int vrif_sys_init(void);
void vrif_sys_exit(void);
struct device *vrif_get_devnode(u32 index);
int vrif_procsys_init(void);
int vrif_sysfs_init(struct device *dev);
void vrif_sysfs_delete(void);
int vrif_ring_info(struct vrif_ring *r, char *buf, int size);
int vrif_coalesce_buffer_stats(char *buf, int size);

void vrif_ring_init(struct vrif_ring *r, const char *name, u32 size);
int vrif_ring_put(struct vrif_particle *chain, vrif_ring_cb cb, u32 msgsrc, u32 type,
		  struct vrif_ring *r);
int vrif_ring_get(struct vrif_ring_slot *out, struct vrif_ring *r);
void vrif_ring_purge(struct vrif_ring *r);
int vrif_ring_full(struct vrif_ring *r);
int vrif_ring_empty(struct vrif_ring *r);
/* a copy of the oldest entry, left on the ring; 0 when it is empty */
int vrif_ring_peek(struct vrif_ring_slot *out, struct vrif_ring *r);
void enqueue_vrif_particle(struct vrif_particle *p, struct vrif_particle **head);
void enqueue_vrif_particle_last(struct vrif_particle *chain, struct vrif_particle **head);
struct vrif_particle *dequeue_vrif_particle(struct vrif_particle **head);
u32 vrif_particle_queue_size(struct vrif_particle *first);
int vrif_init(void);
void vrif_exit(void);
#ifdef __cplusplus
}
#endif

/* Each source defines KPKT_SRC, its own name, before including this. */
#ifndef KPKT_SRC
#define KPKT_SRC "kpkt"
#endif
/* KPKT_SRC has to be a string literal, since the compiler joins it to the path in front of it. The
   do/while (0) makes the macro a single statement, usable with a semicolon in an unbraced if. */
#define VPKT_ENTRY_TRACE() \
	do { \
		if (vpkt_trace) \
			printk(KERN_INFO "KPKT: %s[%d] Entering %s\n", "kelbe/kpkt/" KPKT_SRC, \
			       __LINE__, __func__); \
	} while (0)

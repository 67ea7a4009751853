/*
 * pakvo: module frame. Global state, per-ASIC records, set-up and
 * take-down, the packet-block mapping and register initialisation, the
 * character device /dev/pakvo and the start of the ASIC interrupts.
 */
#define KPKT_SRC "kpkt_main"
#include <linux/kernel.h>
#include <linux/module.h>
#include <linux/moduleparam.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/err.h>
#include <linux/io.h>
#include <linux/delay.h>
#include <linux/mutex.h>
#include <linux/pci.h>
#include <linux/string.h>
#include <linux/uaccess.h>

#include "kpkt.h"

extern "C" {
// Index of the ASIC whose receive registers and counters the statistics commands report. vpkt_init
// takes it from asic_punting_packets and falls back to 0 when the value is above 1 or names an
// ASIC that is not driven.
u32 rx_asic_num;
int vpkt_trace, vpkt_trace_err, vpkt_trace_rx, vpkt_trace_tx;
struct vpkt_asic vpkt_asic[VPKT_MAX_ASICS];
// Records how far set-up got. vpkt_cleanup tests these flags, so it can also run after a set-up
// that stopped half way.
struct vpkt_init_state_rec vpkt_init_state;
struct vpkt_rx_handler_rec vpkt_rx_handler;
struct vpkt_tx_handler_rec vpkt_tx_handler;
u32 active_interrupts[VPKT_MAX_ASICS], active_rx_intr[VPKT_MAX_ASICS],
	active_tx_intr[VPKT_MAX_ASICS];
}

// Mode 0444 makes this readable in sysfs but not writable, so it is fixed at load. A value of -1
// becomes 4294967295 as a u32 in vpkt_init and so ends up as ASIC 0.
static int asic_punting_packets;
module_param_named(asic_punting_packets, asic_punting_packets, int, 0444);
MODULE_PARM_DESC(asic_punting_packets, "The asic punting packets");

static int vpkt_major;
static dev_t vpkt_devt;
static struct vpkt_cdev vpkt_cdev_rec;
/* serialises the start against itself */
static DEFINE_MUTEX(vpkt_start_lock);
/* callbacks that the registry accepted, so unload removes exactly those */
static u32 vpkt_cbs_registered;

static int vpkt_open(struct inode *inode, struct file *file);
static int vpkt_release(struct inode *inode, struct file *file);
extern struct file_operations vpkt_fops;

/* ASICs the module drives: present, below the record count and bound. */
static u32 vpkt_num_asics(void)
{
	// A negative count is turned into 0 before the cast; cast directly it would become huge and be
	// clamped to VPKT_MAX_ASICS.
	u32 n = no_of_kelbes > 0 ? (u32)no_of_kelbes : 0;

	return n > VPKT_MAX_ASICS ? VPKT_MAX_ASICS : n;
}

// Gate for register access. The range test comes first, so the arrays are never indexed with a bad
// number. The mapped flag is set only after the probe in vpkt_remap_dev has passed, so a window
// that is still being probed does not count as usable.
int vpkt_asic_usable(u32 asic)
{
	return asic < vpkt_num_asics() && vpkt_init_state.asic[asic].mapped && vpkt_asic[asic].breg;
}

// Makes no check of its own: the caller must know that breg is set, through vpkt_asic_usable or,
// as in vpkt_remap_dev, by having just stored it. The cast to u8 makes off a byte offset. The
// barriers keep this read in order with the memory and device accesses around it.
u32 vpkt_rd(u32 asic, u32 off)
{
	u32 v;

	mb();
	v = in_be32((u8 __iomem *)vpkt_asic[asic].breg + off);
	mb();
	return v;
}

// Same precondition as vpkt_rd. Each write also busy-waits 10 microseconds, so a run of writes
// adds up: the four in vpkt_zero_asic_counters take at least 40 microseconds.
void vpkt_wr(u32 asic, u32 off, u32 val)
{
	mb();
	out_be32((u8 __iomem *)vpkt_asic[asic].breg + off, val);
	mb();
	udelay(10);
}

struct vpkt_cdev *vpkt_get_cdev(void)
{
	return &vpkt_cdev_rec;
}

const struct file_operations *vpkt_get_fops(void)
{
	return &vpkt_fops;
}

int vpkt_get_dev_major_num(void)
{
	return vpkt_major;
}

int vpkt_get_asic_irq(u32 asic)
{
	// The tests run from the index to the device pointer, each guarding the next dereference.
	// Callers must check for -1, which stands for an ASIC with no device behind it.
	if (asic >= VPKT_MAX_ASICS || !vpkt_asic[asic].pci || !vpkt_asic[asic].pci->pdev)
		return -1;
	return vpkt_asic[asic].pci->pdev->irq;
}

int vpkt_is_rxq_hofpga_punt_queue(u32 q)
{
	return q == 25 || q == 26 || q == 27;
}

/* ---- /dev/pakvo ---- */

static int vpkt_open(struct inode *inode, struct file *file)
{
	file->private_data = &vpkt_cdev_rec;
	if (vpkt_trace)
		printk(KERN_INFO "vpkt device %d \n", iminor(inode));
	return 0;
}

static int vpkt_release(struct inode *inode, struct file *file)
{
	if (vpkt_trace)
		printk(KERN_INFO "vpkt device %d  \n", iminor(inode));
	return 0;
}

/* ---- statistics and policer commands ----
 * Records are the board's layout: big-endian 32-bit words, a 64-bit value
 * as two words, high first. Out records start zeroed (reserved words); an
 * in/out record is copied in and back whole, so the words the driver does
 * not fill keep the caller's bytes. An absent ASIC (not driven, or its
 * window not mapped) gives 0 for its registers and counters. */

#define VPKT_IOC_NOP0          0x20004C1Eu
#define VPKT_IOC_NOP1          0x20004C1Fu
#define VPKT_IOC_CLEAR         0x20004C20u
#define VPKT_IOC_VERSION       0x40084C21u
#define VPKT_IOC_RX_STATS      0x40044C22u
#define VPKT_IOC_ASIC_REGS     0x40044C23u
#define VPKT_IOC_RX_INTR       0x40044C24u
#define VPKT_IOC_SUMMARY       0x40044C25u
#define VPKT_IOC_RX_RING       0xC0044C26u
#define VPKT_IOC_TX_STATS      0xC0044C27u
#define VPKT_IOC_TX_RING       0xC0044C28u
#define VPKT_IOC_TX_INTR       0xC0044C29u
#define VPKT_IOC_DEBUG         0x80044C2Au
#define VPKT_IOC_PP_CONFIG     0x80044C2Bu
#define VPKT_IOC_SCHED_QUOTA   0x80044C2Cu
#define VPKT_IOC_SCHED_DATA    0x40044C2Du
#define VPKT_IOC_PP_INFO       0x40044C2Eu

// Bytes moved between the caller and the driver for each command. VPKT_SUMMARY_LEN also sizes the
// buffer in vpkt_ioctl that all records share, so no other length may exceed it.
#define VPKT_VERSION_LEN 8
#define VPKT_RX_STATS_LEN 24
#define VPKT_ASIC_REGS_LEN 20
#define VPKT_RX_INTR_LEN 48
#define VPKT_SUMMARY_LEN 640
#define VPKT_RING_STATS_LEN 96
#define VPKT_TX_STATS_LEN 24
#define VPKT_TX_INTR_LEN 56
#define VPKT_DEBUG_LEN 8
#define VPKT_PP_CONFIG_LEN 16
#define VPKT_SCHED_QUOTA_LEN 3
#define VPKT_SCHED_DATA_LEN 32
#define VPKT_PP_INFO_LEN 512

// Filled by vpkt_ioctl from four consecutive big-endian words of the caller's record, in this
// order.
struct vpkt_pp_config {
	u32 queue;
	u32 rate;
	u32 burst;
	u32 enable;
};
struct vpkt_pp_entry {
	u32 rate;
	u32 burst;
	s32 tokens;
};
extern "C" {
extern u32 vpkt_rx_fifo_cnt;
extern struct vpkt_pp_entry vpkt_pp_queue[VPKT_RX_QUEUES];
void vpkt_punt_policer_handle(const struct vpkt_pp_config *cfg);
void vpkt_sched_set_grp_pkt_quota(u32 gi, s32 quota);
u64 vpkt_sched_get_grp_pkt_cnt(u32 gi);
u32 vpkt_sched_get_set_hog_cnt(u32 flag);
}

static DEFINE_MUTEX(vpkt_ioctl_mutex);

// Stores byte by byte, so neither the host's byte order nor the alignment of off matters. The
// value 0x618 at offset 4 gives the bytes 00 00 06 18 in b[4] to b[7]. The caller must leave four
// bytes of room.
static inline void vpkt_put32(u8 *b, u32 off, u32 v)
{
	b[off] = (u8)(v >> 24);
	b[off + 1] = (u8)(v >> 16);
	b[off + 2] = (u8)(v >> 8);
	b[off + 3] = (u8)v;
}

static inline void vpkt_put64(u8 *b, u32 off, u64 v)
{
	vpkt_put32(b, off, (u32)(v >> 32));
	vpkt_put32(b, off + 4, (u32)v);
}

// The casts come before the shifts because a plain u8 is promoted to a signed int, and a top byte
// of 0x80 or more shifted by 24 would run into the sign bit.
static inline u32 vpkt_get32(const u8 *b, u32 off)
{
	return (u32)b[off] << 24 | (u32)b[off + 1] << 16 | (u32)b[off + 2] << 8 | b[off + 3];
}

// Checked read for the statistics code: it can be called for any ASIC number, and an unusable one
// yields 0 without touching the bus.
static u32 vpkt_reg(u32 asic, u32 off)
{
	return vpkt_asic_usable(asic) ? vpkt_rd(asic, off) : 0;
}

/* high word first */
static u64 vpkt_reg64(u32 asic, u32 hi, u32 lo)
{
	// The high half is read in a statement of its own because the language does not fix the order
	// of two calls within one expression.
	u64 h = vpkt_reg(asic, hi);

	return h << 32 | vpkt_reg(asic, lo);
}

// Fills bytes 0 to 19. The last four of the 24 copied out stay zero from the memset in vpkt_ioctl.
void vpkt_get_rx_stats(u8 *rec)
{
	u32 a = rx_asic_num;

	vpkt_put64(rec, 0, vpkt_reg64(a, VPKT_RX_CELL_COUNT_HI, VPKT_RX_CELL_COUNT_LO));
	vpkt_put64(rec, 8, vpkt_reg64(a, VPKT_RX_PKT_COUNT_HI, VPKT_RX_PKT_COUNT_LO));
	vpkt_put32(rec, 16, READ_ONCE(vpkt_rx_fifo_cnt));
}

void vpkt_get_asic_regs(u8 *rec)
{
	u32 a = rx_asic_num;

	vpkt_put32(rec, 0, vpkt_reg(a, VPKT_RX_PKT_CONTROL));
	vpkt_put32(rec, 4, vpkt_reg(a, VPKT_RX_PKT_MTU));
	vpkt_put32(rec, 8, vpkt_reg(a, VPKT_SUPERVISOR_CREDIT));
	// The first three words follow rx_asic_num, but the transmit control words are those of ASIC 0
	// and ASIC 1, whichever ASIC punts. With only one ASIC the last word is 0.
	vpkt_put32(rec, 12, vpkt_reg(0, VPKT_TX_PKT_CONTROL));
	vpkt_put32(rec, 16, vpkt_reg(1, VPKT_TX_PKT_CONTROL));
}

// Writes 16 bytes from off: 24 to 39 in the receive record and 32 to 47 in the transmit record.
static void vpkt_put_intr_regs(u8 *rec, u32 off, u32 asic)
{
	vpkt_put32(rec, off, vpkt_reg(asic, VPKT_INT_MASK));
	vpkt_put32(rec, off + 4, vpkt_reg(asic, VPKT_INT_STATUS));
	vpkt_put32(rec, off + 8, vpkt_reg(asic, VPKT_INDICATION_MASK));
	vpkt_put32(rec, off + 12, vpkt_reg(asic, VPKT_INDICATION_STATUS));
}

void vpkt_get_rx_intr_info(u8 *rec)
{
	u32 a = rx_asic_num;
	struct vpkt_asic *va = &vpkt_asic[a];

	// Leaves the record all zero, as vpkt_ioctl prepared it, and the command still succeeds.
	if (!vpkt_asic_usable(a))
		return;
	vpkt_put32(rec, 0, READ_ONCE(active_interrupts[a]));
	vpkt_put32(rec, 4, READ_ONCE(active_rx_intr[a]));
	vpkt_put64(rec, 8, va->rx_xfer_complete);
	vpkt_put64(rec, 16, va->rx_xfer_error);
	vpkt_put_intr_regs(rec, 24, a);
	vpkt_put32(rec, 40, vpkt_reg(a, VPKT_RX_PKT_STATUS));
	vpkt_put32(rec, 44, vpkt_reg(a, VPKT_RX_PKT_ERROR));
}

// The record is four tables of 64-bit values: receive packets per queue from byte 0, receive drops
// from 256, transmit packets from 512 and transmit failures from 576. The first two cover only the
// punting ASIC, the last two each usable ASIC.
void vpkt_get_stats_summary(u8 *rec)
{
	u32 a = rx_asic_num, q, i;

	if (vpkt_asic_usable(a)) {
		struct vpkt_asic *va = &vpkt_asic[a];

		for (q = 0; q < VPKT_RX_QUEUES; q++) {
			// Queue 5 has its packet count at byte 40 and its drops at byte 296. The 256-byte
			// distance between the tables holds 32 queues, so a larger VPKT_RX_QUEUES would need a
			// new layout.
			vpkt_put64(rec, 8 * q, va->rx_pkt_count[q]);
			vpkt_put64(rec, 256 + 8 * q,
				   va->rx_no_single_buf[q] + va->rx_no_multi_buf[q] +
					   va->rx_fifo_full[q]);
		}
	}
	for (i = 0; i < VPKT_MAX_ASICS; i++) {
		struct vpkt_asic *va = &vpkt_asic[i];

		if (!vpkt_asic_usable(i))
			continue;
		for (q = 0; q < VPKT_TX_QUEUES; q++) {
			// Slot 4 * i + q gives each ASIC four queues: ASIC 1, queue 2 is slot 6, at bytes 560
			// and 624. Each table is 64 bytes, room for two ASICs, and the second ends exactly at
			// VPKT_SUMMARY_LEN.
			vpkt_put64(rec, 512 + 8 * (4 * i + q), va->tx_pkt_count[q]);
			vpkt_put64(rec, 576 + 8 * (4 * i + q),
				   va->tx_err_count[q] + va->tx_idx_in_use[q] + va->tx_ring_full[q] +
					   va->tx_zero_len[q]);
		}
	}
}

/* The ring's registers as read, then their offsets in BAR 0 (a process
 * has no use for the kernel's mapped addresses). */
static void vpkt_put_ring_regs(u8 *rec, u32 asic, u32 start, u32 end, u32 read, u32 write)
{
	// Fills bytes 56 to 87, the same place in the receive and the transmit ring record. The first
	// four words are live register values, the next four the offsets they were read from.
	vpkt_put32(rec, 56, vpkt_reg(asic, start));
	vpkt_put32(rec, 60, vpkt_reg(asic, end));
	vpkt_put32(rec, 64, vpkt_reg(asic, read));
	vpkt_put32(rec, 68, vpkt_reg(asic, write));
	vpkt_put32(rec, 72, start);
	vpkt_put32(rec, 76, end);
	vpkt_put32(rec, 80, read);
	vpkt_put32(rec, 84, write);
}

// Byte 0 of the caller's record selects the queue; the ASIC is the punting one. The queue is
// checked first, so a bad number gives -EINVAL even when the ASIC is unusable.
int vpkt_get_rx_ring_stats(u8 *rec)
{
	u32 a = rx_asic_num, q = rec[0];
	struct vpkt_asic *va = &vpkt_asic[a];

	if (q >= VPKT_RX_QUEUES)
		return -EINVAL;
	if (!vpkt_asic_usable(a)) {
		// The record came from the caller, so the result fields must be zeroed here or the
		// caller's own bytes would come back as counters. Bytes 8 to 91 are what the normal path
		// fills.
		memset(rec + 8, 0, 84);
		return 0;
	}
	vpkt_put64(rec, 8, va->rx_pkt_count[q]);
	vpkt_put64(rec, 16, va->rx_multi_particle[q]);
	vpkt_put64(rec, 24, va->rx_byte_count[q]);
	vpkt_put64(rec, 32, va->rx_no_single_buf[q]);
	vpkt_put64(rec, 40, va->rx_no_multi_buf[q]);
	vpkt_put64(rec, 48, va->rx_fifo_full[q]);
	vpkt_put_ring_regs(rec, a, VPKT_RX_DESC_START(q), VPKT_RX_DESC_END(q), VPKT_RX_DESC_READ(q),
			   VPKT_RX_DESC_WRITE(q));
	// The driver's own read position, next to the hardware's read register at byte 64, so the two
	// can be compared.
	vpkt_put32(rec, 88, va->rx_ring[q].sw_rd_ptr);
	return 0;
}

// Byte 0 selects the ASIC. An unusable one is refused with -EINVAL, whereas the receive ring
// command answers with zeros. Bytes 1 to 7 go back as they came.
int vpkt_get_tx_stats(u8 *rec)
{
	u32 a = rec[0];

	if (!vpkt_asic_usable(a))
		return -EINVAL;
	vpkt_put64(rec, 8, vpkt_reg64(a, VPKT_TX_CELL_COUNT_HI, VPKT_TX_CELL_COUNT_LO));
	vpkt_put64(rec, 16, vpkt_reg64(a, VPKT_TX_PKT_COUNT_HI, VPKT_TX_PKT_COUNT_LO));
	return 0;
}

int vpkt_get_tx_ring_stats(u8 *rec)
{
	// Byte 0 selects the ASIC and byte 1 the queue. Both are checked before they index an array.
	u32 a = rec[0], q = rec[1];
	struct vpkt_asic *va;

	if (!vpkt_asic_usable(a) || q >= VPKT_TX_QUEUES)
		return -EINVAL;
	va = &vpkt_asic[a];
	vpkt_put64(rec, 8, va->tx_pkt_count[q]);
	vpkt_put64(rec, 16, va->tx_byte_count[q]);
	vpkt_put64(rec, 24, va->tx_err_count[q]);
	vpkt_put64(rec, 32, va->tx_ring_full[q]);
	vpkt_put64(rec, 40, va->tx_idx_in_use[q]);
	vpkt_put64(rec, 48, va->tx_zero_len[q]);
	vpkt_put_ring_regs(rec, a, VPKT_TX_DESC_START(q), VPKT_TX_DESC_END(q), VPKT_TX_DESC_READ(q),
			   VPKT_TX_DESC_WRITE(q));
	vpkt_put32(rec, 88, va->tx_ring[q].sw_copy);
	return 0;
}

// Byte 0 selects the ASIC. The results start at byte 4, so the selector goes back unchanged, as do
// bytes 12 to 15 and 52 to 55.
int vpkt_get_tx_intr_info(u8 *rec)
{
	u32 a = rec[0];
	struct vpkt_asic *va;

	if (!vpkt_asic_usable(a))
		return -EINVAL;
	va = &vpkt_asic[a];
	vpkt_put32(rec, 4, READ_ONCE(active_interrupts[a]));
	vpkt_put32(rec, 8, READ_ONCE(active_tx_intr[a]));
	vpkt_put64(rec, 16, va->tx_xfer_complete);
	vpkt_put64(rec, 24, va->tx_xfer_error);
	vpkt_put_intr_regs(rec, 32, a);
	vpkt_put32(rec, 48, vpkt_reg(a, VPKT_TX_PKT_STATUS));
	return 0;
}

void vpkt_get_sched_data(u8 *rec)
{
	// Groups 0, 1 and 2 are those whose quotas vpkt_test_set_sched_quota sets from exp, hi and lo.
	// Bytes 28 to 31 stay zero.
	vpkt_put64(rec, 0, vpkt_sched_get_grp_pkt_cnt(0));
	vpkt_put64(rec, 8, vpkt_sched_get_grp_pkt_cnt(1));
	vpkt_put64(rec, 16, vpkt_sched_get_grp_pkt_cnt(2));
	vpkt_put32(rec, 24, vpkt_sched_get_set_hog_cnt(0));
}

void vpkt_get_pp_info(u8 *rec)
{
	u32 q;

	// Each queue takes 16 bytes, so queue 27 starts at byte 432. The fourth word of each entry
	// stays zero; the entry's current token count is not reported.
	for (q = 0; q < VPKT_RX_QUEUES; q++) {
		vpkt_put32(rec, 16 * q, q);
		vpkt_put32(rec, 16 * q + 4, vpkt_pp_queue[q].rate);
		vpkt_put32(rec, 16 * q + 8, vpkt_pp_queue[q].burst);
	}
}

/* Zeroes the ASIC's own receive and transmit packet and cell counters. */
static void vpkt_zero_asic_counters(u32 asic)
{
	// Unchecked writes: both callers have passed vpkt_asic_usable before they come here.
	vpkt_wr(asic, VPKT_RX_PKT_COUNT_LO, 0);
	vpkt_wr(asic, VPKT_RX_CELL_COUNT_LO, 0);
	vpkt_wr(asic, VPKT_TX_PKT_COUNT_LO, 0);
	vpkt_wr(asic, VPKT_TX_CELL_COUNT_LO, 0);
}

/* The per-queue receive and transmit counters that set-up starts from zero
 * and the clear command zeroes (the clear zeroes the drop counters too). */
static void vpkt_clear_queue_counters(struct vpkt_asic *a)
{
	memset(a->rx_pkt_count, 0, sizeof(a->rx_pkt_count));
	memset(a->rx_byte_count, 0, sizeof(a->rx_byte_count));
	memset(a->rx_multi_particle, 0, sizeof(a->rx_multi_particle));
	memset(a->rx_no_single_buf, 0, sizeof(a->rx_no_single_buf));
	memset(a->rx_no_multi_buf, 0, sizeof(a->rx_no_multi_buf));
	memset(a->rx_err, 0, sizeof(a->rx_err));
	memset(a->rx_xfer_err, 0, sizeof(a->rx_xfer_err));
	memset(a->rx_missing_sop, 0, sizeof(a->rx_missing_sop));
	memset(a->tx_pkt_count, 0, sizeof(a->tx_pkt_count));
	memset(a->tx_byte_count, 0, sizeof(a->tx_byte_count));
	memset(a->tx_err_count, 0, sizeof(a->tx_err_count));
}

/* The counters of every ASIC driven and the ASIC's packet counters; the
 * interrupt counters stay. */
void vpkt_clear_all_stats(void)
{
	u32 i, n = vpkt_num_asics();

	for (i = 0; i < n; i++) {
		struct vpkt_asic *a = &vpkt_asic[i];

		vpkt_clear_queue_counters(a);
		memset(a->rx_no_buf, 0, sizeof(a->rx_no_buf));
		memset(a->rx_fifo_full, 0, sizeof(a->rx_fifo_full));
		memset(a->tx_idx_in_use, 0, sizeof(a->tx_idx_in_use));
		memset(a->tx_ring_full, 0, sizeof(a->tx_ring_full));
		memset(a->tx_zero_len, 0, sizeof(a->tx_zero_len));
		// The software counters above are cleared even for an ASIC without a mapped window; only
		// the register writes need one.
		if (!vpkt_asic_usable(i))
			continue;
		vpkt_zero_asic_counters(i);
	}
}

// Selector 4 sets all four trace switches at once. An unknown selector changes nothing, and the
// command still returns 0.
void vpkt_debug_handle(u32 which, u32 value)
{
	switch (which) {
	case 0:
		vpkt_trace_rx = (int)value;
		break;
	case 1:
		vpkt_trace_tx = (int)value;
		break;
	case 2:
		vpkt_trace_err = (int)value;
		break;
	case 3:
		vpkt_trace = (int)value;
		break;
	case 4:
		vpkt_trace_rx = vpkt_trace_tx = vpkt_trace_err = vpkt_trace = (int)value;
		break;
	default:
		break;
	}
}

// Each quota arrives as a single byte, so this command can set values from 0 to 255 only.
void vpkt_test_set_sched_quota(u8 exp, u8 hi, u8 lo)
{
	if (vpkt_trace_rx)
		printk(KERN_INFO "Test : exp %u hi %u lo %u\n", exp, hi, lo);
	vpkt_sched_set_grp_pkt_quota(0, exp);
	vpkt_sched_set_grp_pkt_quota(1, hi);
	vpkt_sched_set_grp_pkt_quota(2, lo);
}

static long vpkt_copy_out(unsigned long arg, const u8 *rec, u32 len)
{
	// copy_to_user returns the number of bytes it could not copy, so any non-zero result means a
	// partial or failed copy.
	return copy_to_user((void __user *)arg, rec, len) ? -EINVAL : 0;
}

static int vpkt_copy_in(u8 *rec, unsigned long arg, u32 len, const char *what)
{
	if (copy_from_user(rec, (const void __user *)arg, len)) {
		printk(KERN_ALERT "%s : copy failure\n", what);
		return -EINVAL;
	}
	return 0;
}

static long vpkt_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	// One buffer serves every command, sized for the largest record. The memset below must stay
	// ahead of the switch: reserved words are copied out too, and would otherwise carry old kernel
	// stack contents to the process.
	u8 rec[VPKT_SUMMARY_LEN];
	struct vpkt_pp_config pp;
	long r;

	if (vpkt_trace)
		printk(KERN_INFO "vpkt dev %d:\n",
		       file && file_inode(file) ? (int)iminor(file_inode(file)) : 0);
	memset(rec, 0, sizeof(rec));
	switch (cmd) {
	case VPKT_IOC_NOP0:
	case VPKT_IOC_NOP1:
		return 0;
	case VPKT_IOC_CLEAR:
		vpkt_clear_all_stats();
		return 0;
	case VPKT_IOC_VERSION:
		if (!access_ok(VERIFY_WRITE, arg, VPKT_VERSION_LEN)) {
			if (vpkt_trace_err)
				printk(KERN_ERR "VFM sent memsize is smaller than required\n");
			return -EINVAL;
		}
		// The answer is two words, 0 and 1; the first is left zero by the memset.
		vpkt_put32(rec, 4, 1);
		return vpkt_copy_out(arg, rec, VPKT_VERSION_LEN);
	case VPKT_IOC_RX_STATS:
		vpkt_get_rx_stats(rec);
		return vpkt_copy_out(arg, rec, VPKT_RX_STATS_LEN);
	case VPKT_IOC_ASIC_REGS:
		vpkt_get_asic_regs(rec);
		return vpkt_copy_out(arg, rec, VPKT_ASIC_REGS_LEN);
	case VPKT_IOC_RX_INTR:
		vpkt_get_rx_intr_info(rec);
		return vpkt_copy_out(arg, rec, VPKT_RX_INTR_LEN);
	case VPKT_IOC_SUMMARY:
		vpkt_get_stats_summary(rec);
		return vpkt_copy_out(arg, rec, VPKT_SUMMARY_LEN);
	case VPKT_IOC_RX_RING:
		// In/out commands all take this path: copy the whole record in, let the handler read its
		// selector and fill in results, copy the whole record back. If the handler fails, nothing
		// is copied back and the caller's buffer stays as it was.
		if (vpkt_copy_in(rec, arg, VPKT_RING_STATS_LEN, "Tx stats"))
			return -EINVAL;
		r = vpkt_get_rx_ring_stats(rec);
		return r ? r : vpkt_copy_out(arg, rec, VPKT_RING_STATS_LEN);
	case VPKT_IOC_TX_STATS:
		if (vpkt_copy_in(rec, arg, VPKT_TX_STATS_LEN, "Tx stats"))
			return -EINVAL;
		r = vpkt_get_tx_stats(rec);
		return r ? r : vpkt_copy_out(arg, rec, VPKT_TX_STATS_LEN);
	case VPKT_IOC_TX_RING:
		if (vpkt_copy_in(rec, arg, VPKT_RING_STATS_LEN, "Tx ring stats"))
			return -EINVAL;
		r = vpkt_get_tx_ring_stats(rec);
		return r ? r : vpkt_copy_out(arg, rec, VPKT_RING_STATS_LEN);
	case VPKT_IOC_TX_INTR:
		if (vpkt_copy_in(rec, arg, VPKT_TX_INTR_LEN, "Tx interrupts"))
			return -EINVAL;
		r = vpkt_get_tx_intr_info(rec);
		return r ? r : vpkt_copy_out(arg, rec, VPKT_TX_INTR_LEN);
	case VPKT_IOC_DEBUG:
		if (vpkt_copy_in(rec, arg, VPKT_DEBUG_LEN, "ZQD debug"))
			return -EINVAL;
		vpkt_debug_handle(vpkt_get32(rec, 0), vpkt_get32(rec, 4));
		return 0;
	case VPKT_IOC_PP_CONFIG:
		if (vpkt_copy_in(rec, arg, VPKT_PP_CONFIG_LEN, "ZQD punt policer"))
			return -EINVAL;
		pp.queue = vpkt_get32(rec, 0);
		pp.rate = vpkt_get32(rec, 4);
		pp.burst = vpkt_get32(rec, 8);
		pp.enable = vpkt_get32(rec, 12);
		vpkt_punt_policer_handle(&pp);
		return 0;
	case VPKT_IOC_SCHED_QUOTA:
		if (vpkt_copy_in(rec, arg, VPKT_SCHED_QUOTA_LEN, "ZQD debug"))
			return -EINVAL;
		// These are three single bytes, not big-endian words as in the two commands above.
		vpkt_test_set_sched_quota(rec[0], rec[1], rec[2]);
		return 0;
	case VPKT_IOC_SCHED_DATA:
		vpkt_get_sched_data(rec);
		return vpkt_copy_out(arg, rec, VPKT_SCHED_DATA_LEN);
	case VPKT_IOC_PP_INFO:
		vpkt_get_pp_info(rec);
		return vpkt_copy_out(arg, rec, VPKT_PP_INFO_LEN);
	default:
		return -ENOTTY;
	}
}

/* Every command of /dev/pakvo runs under the module's ioctl mutex. */
static long unlocked_vpkt_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	long r;

	mutex_lock(&vpkt_ioctl_mutex);
	r = vpkt_ioctl(file, cmd, arg);
	mutex_unlock(&vpkt_ioctl_mutex);
	return r;
}

// Not const, because vpkt_create_cdev writes the owner field. With the owner set, the kernel holds
// a reference on the module while the device is open, so it cannot be unloaded under a running
// command.
struct file_operations vpkt_fops = {
	.owner = THIS_MODULE,
	.unlocked_ioctl = unlocked_vpkt_ioctl,
	.open = vpkt_open,
	.release = vpkt_release,
};

// Makes the character device, then its class, then the node, which needs the class. A failure
// undoes nothing here: what was made stays recorded in entry, and vpkt_init marks the device as
// created so that vpkt_cleanup takes it down.
int vpkt_create_devicefs(struct devicefs_entry *entry)
{
	struct class_ *cls;
	struct device *node;
	int ret;

	entry->cdev.ops = entry->fops;
	// The device is live as soon as this succeeds, so its operations must already be in place.
	ret = cdev_add(&entry->cdev, entry->devt, 1);
	if (ret < 0) {
		if (vpkt_trace_err)
			printk(KERN_ERR "%s(%s): cdev_add error %d \n", "VPKT_CDEV", entry->name, ret);
		return ret;
	}
	cls = class_create(entry->cdev.owner, entry->name);
	if (IS_ERR_OR_NULL(cls)) {
		// Stores NULL rather than the error pointer, so that a later test of the field cannot take
		// an error code for a class.
		entry->devclass = NULL;
		if (vpkt_trace_err)
			printk(KERN_ERR "%s(%s): class_create error %d\n", "VPKT_CDEV", entry->name,
			       (int)PTR_ERR(cls));
		return -EFAULT;
	}
	entry->devclass = cls;
	node = device_create(cls, NULL, entry->devt, NULL, "%s", entry->name);
	if (IS_ERR_OR_NULL(node)) {
		entry->devnode = NULL;
		if (vpkt_trace_err)
			printk(KERN_ERR "%s(%s): create_drvdata error %d \n", "VPKT_CDEV", entry->name,
			       (int)PTR_ERR(node));
		return -EFAULT;
	}
	entry->devnode = node;
	return 0;
}

struct vpkt_cdev *vpkt_create_cdev(struct vpkt_cdev *cdev, const char *name, int major,
				   struct file_operations *fops)
{
	struct devicefs_entry *e = &cdev->entry;

	// The limit of 10 leaves nine characters for the name; "pakvo" uses five.
	snprintf(e->name, 10, "%s%c", name, 0);
	// The kernel's device number has the major above 20 bits of minor, so this is minor 0 of the
	// major: 240 gives 0x0F000000. It must equal the number vpkt_init reserved.
	e->devt = (dev_t)major << 20;
	e->fops = fops;
	fops->owner = THIS_MODULE;
	cdev_init(&e->cdev, fops);
	// Has to follow cdev_init, which clears the structure.
	e->cdev.owner = THIS_MODULE;
	if (vpkt_create_devicefs(e) < 0) {
		printk(KERN_ALERT "failed to create packet device\n");
		return NULL;
	}
	cdev->created = 1;
	return cdev;
}

/* ---- packet block of each ASIC ---- */

int vpkt_remap_dev(void)
{
	// Stops at the first ASIC that fails and leaves earlier ones mapped; vpkt_init then calls
	// vpkt_cleanup, which unmaps them.
	u32 i, n = vpkt_num_asics();

	VPKT_ENTRY_TRACE();
	for (i = 0; i < n; i++) {
		struct kelbe_pci_dev *pci = vpkt_asic[i].pci;
		void __iomem *m;
		u32 v, rb;

		/* a slot without a bound device has no window to map */
		if (!pci || !pci->bound)
			continue;
		if (vpkt_trace)
			printk(KERN_INFO "KPKT: device %d mmio_start %08x\n", i, pci->mmio_start);
		m = ioremap(pci->mmio_start, VPKT_REG_WINDOW);
		if (!m) {
			if (vpkt_trace_err)
				printk(KERN_ERR "KPKT: device %d ioremap error\n", i);
			return -EFAULT;
		}
		// Stored before the probe because vpkt_rd and vpkt_wr go through it. Until mapped is set
		// further down, vpkt_asic_usable still refuses this ASIC.
		vpkt_asic[i].breg = m;
		if (vpkt_trace) {
			printk(KERN_INFO "KPKT: device %d breg %08x end %08x\n", i,
			       (u32)(unsigned long)m, (u32)((unsigned long)m + VPKT_REG_WINDOW));
			printk(KERN_INFO "KPKT: device %d mmio_start 0x%x\n", i, pci->mmio_start);
		}
		// Probe of the window: set one bit in the transmit control register, read it back and
		// compare. The value read here is kept so that it can be restored once the comparison
		// passes.
		v = vpkt_rd(i, VPKT_TX_PKT_CONTROL);
		if (vpkt_trace)
			printk(KERN_INFO "KPKT:data txpktctrl is %d for device %d treg 0x%x\n", v, i,
			       (u32)(unsigned long)((u8 __iomem *)m + VPKT_TX_PKT_CONTROL));
		vpkt_wr(i, VPKT_TX_PKT_CONTROL, v | VPKT_TX_PROBE_BIT);
		rb = vpkt_rd(i, VPKT_TX_PKT_CONTROL);
		if (rb != (v | VPKT_TX_PROBE_BIT)) {
			if (vpkt_trace_err)
				printk(KERN_ERR "KPKT:read error, expected %d read %d for device %d\n",
				       v | VPKT_TX_PROBE_BIT, rb, i);
			/* not marked mapped: nothing of this ASIC is touched again */
			iounmap(m);
			vpkt_asic[i].breg = NULL;
			return -EFAULT;
		}
		vpkt_wr(i, VPKT_TX_PKT_CONTROL, v);
		if (vpkt_trace)
			printk(KERN_INFO "KPKT:post write data is %d for device %d\n", v, i);
		vpkt_init_state.asic[i].mapped = 1;
	}
	return 0;
}

// Sets receive control to 0. vpkt_init therefore runs it before vpkt_init_asic_registers, which
// writes 0x801 to the same register; in the opposite order receive control would end at 0.
void vpkt_init_disable_asic_intr(u32 asic)
{
	if (!vpkt_asic_usable(asic))
		return;
	vpkt_wr(asic, VPKT_TX_PKT_STATUS, vpkt_rd(asic, VPKT_TX_PKT_STATUS));
	vpkt_wr(asic, VPKT_RX_PKT_CONTROL, 0);
}

void vpkt_init_asic_registers(u32 asic)
{
	if (!vpkt_asic_usable(asic))
		return;
	if (vpkt_trace)
		printk(KERN_INFO "VPKT init_asic_registers for asic %d mem  0x%x\n", asic,
		       (u32)(unsigned long)vpkt_asic[asic].breg);
	vpkt_wr(asic, VPKT_RX_PKT_STATUS, vpkt_rd(asic, VPKT_RX_PKT_STATUS));
	vpkt_wr(asic, VPKT_RX_PKT_MTU, 0x618);
	vpkt_wr(asic, VPKT_RX_PKT_CONTROL, 0x801);
	vpkt_zero_asic_counters(asic);
	vpkt_wr(asic, VPKT_INDICATION_MASK_CLR, 0xFFFFFFFF);
	vpkt_wr(asic, VPKT_TX_PKT_CONTROL, 0x31);
}

/* ---- start of the interrupts ---- */

void vpkt_register_vorn_intr_handler(void)
{
	static struct kelbe_int_cb *const cbs[4] = { &vpkt_rx_complete, &vpkt_rx_error,
						     &vpkt_tx_error, &vpkt_tx_interrupt };
	static const char *const names[4] = { "rx_complete", "rx_error", "tx_error",
					       "tx_interrupt" };
	u32 i, n = vpkt_num_asics();

	VPKT_ENTRY_TRACE();
	for (i = 0; i < 4; i++) {
		// A non-zero return means the registry accepted the callback. One refusal is logged and
		// the rest are still tried; only accepted bits are recorded for vpkt_cleanup.
		if (kelbe_register_int_cb(cbs[i]))
			vpkt_cbs_registered |= 1u << cbs[i]->bit;
		else
			printk(KERN_ALERT "vpkt: error in registering %s handler", names[i]);
	}
	for (i = 0; i < n; i++) {
		if (!vpkt_asic_usable(i))
			continue;
		vpkt_wr(i, VPKT_TX_PKT_STATUS, vpkt_rd(i, VPKT_TX_PKT_STATUS));
		// Unmasks the causes only after the callbacks are registered, so that an interrupt finds
		// its handler in place.
		vpkt_wr(i, VPKT_INT_MASK_CLR, VPKT_CAUSES);
	}
	// Marks each driven ASIC, including one without a usable window. Otherwise vpkt_all_started
	// could never become true with an empty slot.
	for (i = 0; i < n; i++)
		vpkt_init_state.asic[i].started = 1;
	vpkt_intr_start_timer();
}

static bool vpkt_any_started(void)
{
	u32 i, n = vpkt_num_asics();

	for (i = 0; i < n; i++)
		if (vpkt_init_state.asic[i].started)
			return true;
	return false;
}

/* Every ASIC's interrupts are running (never with no ASIC at all). */
int vpkt_all_started(void)
{
	u32 i, n = vpkt_num_asics();

	for (i = 0; i < n; i++)
		if (!vpkt_init_state.asic[i].started)
			return 0;
	// With no ASIC the loop checks nothing, so the count itself has to decide.
	return n != 0;
}

/* With no ASIC the start is still recorded, so a second write does not
 * start the timer again. */
static bool vpkt_started_once;

// Any write triggers the start; the content of buf is not looked at. The full count is returned
// even when the start was already done, so the writer sees its data as consumed and does not
// retry.
ssize_t vpkt_start(const char *buf, size_t count)
{
	mutex_lock(&vpkt_start_lock);
	if (vpkt_any_started() || vpkt_started_once) {
		if (vpkt_trace_err)
			printk(KERN_ERR "VPKT: irq has already been initialized\n");
	} else {
		vpkt_register_vorn_intr_handler();
		vpkt_started_once = true;
		if (vpkt_trace)
			printk(KERN_INFO "VPKT: irq initialized\n");
	}
	mutex_unlock(&vpkt_start_lock);
	return count;
}

ssize_t vpkt_start_show(char *buf)
{
	u32 i, n = get_max_kelbe_devices();

	// This count comes from get_max_kelbe_devices rather than vpkt_num_asics, so it needs its own
	// clamp to stay within the record array.
	if (n > VPKT_MAX_ASICS)
		n = VPKT_MAX_ASICS;
	for (i = 0; i < n; i++)
		if (!vpkt_init_state.asic[i].started)
			return sprintf(buf, "Vorn packet driver not initialized\n");
	return sprintf(buf, "Vorn packet driver initialized\n");
}

/* ---- set-up and take-down ---- */



void vpkt_cleanup(void)
{
	// Runs at unload and on every failure path of vpkt_init, so it may meet a half-built module.
	// The order matters: first stop whatever can still deliver work, then free packets and rings,
	// then remove the user-visible entries, and unmap the registers last.
	struct vpkt_pkt_info *info;
	u32 i, bit, n = vpkt_num_asics();

	VPKT_ENTRY_TRACE();
	/* Nothing may reach the module once it is gone: close the causes, take
	 * the callbacks out of the registry, stop the timer and the tasklet. */
	for (i = 0; i < n; i++)
		if (vpkt_asic_usable(i))
			vpkt_wr(i, VPKT_INT_MASK_SET, VPKT_CAUSES);
	for (bit = 0; bit < 32; bit++)
		if (vpkt_cbs_registered & (1u << bit))
			kelbe_unregister_int_cb(bit);
	vpkt_cbs_registered = 0;
	vpkt_intr_stop();
	vpkt_init_state.timer_ready = 0;
	vrif_stop_threads();
	// Packets still queued are released here, once the threads that could handle them are stopped
	// and before the pool is destroyed below.
	while ((info = vpkt_pull_pktinfo_fromfifo()) != NULL)
		vpkt_free_fifo(info);

	// Needs the register window, so it has to come before the iounmap loop at the end.
	for (i = 0; i < n; i++)
		if (vpkt_init_state.asic[i].mapped)
			vpkt_init_disable_asic_intr(i);
	/* the DMA engine's last copy lands before the rings go */
	vrif_coalesce_quiesce();
	if (vpkt_exit_dma_mem() != 0 && vpkt_trace_err)
		printk(KERN_ERR "KPKT: dma exit of asic failed\n");
	vrif_exit();

	if (vpkt_sysfs_delete() != 0 && vpkt_trace_err)
		printk(KERN_ERR "KPKT: Failed to delete sysfs kobjects\n");
	if (vpkt_init_state.sysctl_registered)
		vpkt_procsys_exit();
	if (vpkt_init_state.pool_created) {
		vpkt_pool_n_cache_destroy();
		vpkt_init_state.pool_created = 0;
	}
	// The device goes before its number is given back, so the number cannot be reused while the
	// device still answers to it.
	if (vpkt_init_state.device_created) {
		vpkt_destroy_devicefs(&vpkt_cdev_rec.entry);
		vpkt_cdev_rec.created = 0;
		vpkt_init_state.device_created = 0;
	}
	if (vpkt_init_state.region_allocated) {
		unregister_chrdev_region(vpkt_devt, 1);
		vpkt_init_state.region_allocated = 0;
	}
	// Covers every record, not just the driven ones. Clearing breg and mapped makes
	// vpkt_asic_usable refuse the ASIC from here on, and a second cleanup has nothing left to
	// unmap.
	for (i = 0; i < VPKT_MAX_ASICS; i++) {
		if (vpkt_asic[i].breg)
			iounmap(vpkt_asic[i].breg);
		vpkt_asic[i].breg = NULL;
		vpkt_init_state.asic[i].mapped = 0;
		vpkt_init_state.asic[i].started = 0;
	}
	vpkt_started_once = false;
	if (vpkt_trace)
		printk(KERN_INFO "kpkt_cleanup - exiting cleanup\n");
}

// Builds the module up but leaves the interrupts closed; vpkt_start opens them later. Each failure
// path calls vpkt_cleanup before it returns an error.
int vpkt_init(void)
{
	u32 i, n;
	int r;

	VPKT_ENTRY_TRACE();
	if (vpkt_trace) {
		printk(KERN_INFO "pakvo: loading %s, built %s\n", "pakvo.ko", __DATE__);
		printk(KERN_INFO "pakvo: Kelbe packet driver\n");
	}
	// Comes before the first step that can fail, because vpkt_cleanup decides from these flags
	// what to undo.
	memset(&vpkt_init_state, 0, sizeof(vpkt_init_state));
	rx_asic_num = (u32)asic_punting_packets;
	if (rx_asic_num > 1)
		rx_asic_num = 0;
	n = vpkt_num_asics();
	/* the punting ASIC must be one that is there */
	if (rx_asic_num >= n)
		rx_asic_num = 0;

	if (alloc_chrdev_region(&vpkt_devt, 0, 1, "pakvo") < 0) {
		printk(KERN_ALERT "VPKT: Can't register device\n");
		vpkt_cleanup();
		return -ENODEV;
	}
	vpkt_init_state.region_allocated = 1;
	// The inverse of the shift in vpkt_create_cdev: drops the 20 minor bits.
	vpkt_major = (int)(vpkt_devt >> 20);

	// The device can be opened from here on, before any register window is mapped.
	// vpkt_asic_usable covers that gap: commands get zeros or -EINVAL until vpkt_remap_dev has
	// finished.
	if (!vpkt_create_cdev(&vpkt_cdev_rec, "pakvo", vpkt_major, &vpkt_fops)) {
		printk(KERN_ALERT "VPKT: cannot create packet device\n");
		/* what the failed create holds still goes */
		vpkt_init_state.device_created = 1;
		vpkt_cleanup();
		return -ENODEV;
	}
	vpkt_init_state.device_created = 1;

	for (i = 0; i < n; i++) {
		struct vpkt_asic *a = &vpkt_asic[i];

		a->desc_mem = 0;
		a->desc_order = 0;
		// Must be set before vpkt_remap_dev, which skips a slot whose pci is NULL or not bound.
		a->pci = kelbe_pci_dev_get(i);
		vpkt_clear_queue_counters(a);
		a->rx_xfer_complete = a->rx_xfer_error = 0;
		a->tx_xfer_complete = a->tx_xfer_error = a->tx_xfer_interrupt = 0;
	}

	r = vpkt_remap_dev();
	if (r) {
		vpkt_cleanup();
		printk(KERN_ALERT "VPKT : mem remap failed");
		return r;
	}

	// The flag is set only on success, so vpkt_cleanup destroys only a pool that was made.
	if (vpkt_pool_n_cache_init() == 0)
		vpkt_init_state.pool_created = 1;
	vpkt_scheduler_init();
	vpkt_punt_policer_init();
	vpkt_init_state.timer_ready = 1;

	if (vpkt_procsys_init() != 0) {
		vpkt_cleanup();
		return -1;
	}
	if (vpkt_sysfs_init(&vpkt_cdev_rec) != 0) {
		printk(KERN_ALERT "VPKT: Failed to initialize sysfs attributes\n");
		vpkt_cleanup();
		return -1;
	}

	// Has to run before the buffer layer exchanges records through vrif_vpkt_rxfn_init and
	// vrif_vpkt_txfn_init. They copy the handlers set here, and the memset in this call would wipe
	// the callbacks they store.
	vpkt_init_rxtx_fn();
	vrif_init();
	r = vpkt_setup_dma_mem();
	if (r) {
		printk(KERN_ALERT "VPKT: fatal: dma initialization of asic failed\n");
		vpkt_cleanup();
		return r;
	}

	// Quiets each ASIC first and programs it in a second pass, after the DMA memory is set up.
	for (i = 0; i < n; i++)
		vpkt_init_disable_asic_intr(i);
	for (i = 0; i < n; i++)
		vpkt_init_asic_registers(i);

	if (vpkt_trace)
		printk(KERN_INFO "Kelbe packet driver initialized.\n");
	return 0;
}

static int __init vpkt_module_init(void)
{
	return vpkt_init();
}

static void __exit vpkt_module_exit(void)
{
	vpkt_cleanup();
}

module_init(vpkt_module_init);
module_exit(vpkt_module_exit);
MODULE_LICENSE("GPL");

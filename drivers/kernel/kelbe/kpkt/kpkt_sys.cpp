/*
 * pakvo: debug interface of the DMA layer. The vpktdrv sysfs directory
 * under the /dev/pakvo device (the start switch, three tuning values of
 * the transmit path) with one directory per ASIC driven (statistics,
 * descriptor dumps, counter clearing, test transmit and receive, and on
 * asic0 two repairs of a stuck receive queue), and the vpktdrv sysctl
 * directory with the trace switch. Text in, text out; the handlers lock
 * nothing of their own.
 */
#define KPKT_SRC "kpkt_sys"
#include <linux/kernel.h>
#include <linux/device.h>
#include <linux/kobject.h>
#include <linux/sysfs.h>
#include <linux/sysctl.h>
#include <linux/stat.h>
#include <linux/string.h>
#include <linux/mm.h>

#include "kpkt.h"

// Sysfs hands a show handler a buffer of one page, so this is the limit for the whole text of a
// file, not for one scnprintf call.
#define VPKT_TEXT_MAX PAGE_SIZE

extern "C" {
// Defined here and set through vpkt_set_bmcast. It starts at 0; the value 1 makes vpkt_test_do_tx
// replace the ASIC of the file written with id 2, which stands for both ASICs.
int vpkt_bmcast;
extern u32 vpkt_rx_fifo_cnt;
extern u32 resched_rx_cnt, resched_tx_cnt;
u64 vpkt_sched_get_grp_pkt_cnt(u32 gi);
u32 vpkt_sched_get_set_hog_cnt(u32 flag);
}

// Parent of the asic0 and asic1 directories. NULL means vpktdrv was not created or is already
// deleted, and vpkt_sysfs_delete relies on that.
static struct kobject *vpkt_drv_kobj;
// Kept from registration so that vpkt_procsys_exit can hand it back; NULL while nothing is
// registered.
static struct ctl_table_header *vpkt_sysctl_header;

/* ---- helpers ---- */

/* "%d" of a store: false when the text holds no number */
static bool vpkt_parse_int(const char *buf, size_t count, int *v)
{
	// The text is copied because strim writes into its argument and the store buffer is const.
	// Input beyond 31 characters is cut off before parsing.
	char tmp[32];
	size_t n = count < sizeof(tmp) - 1 ? count : sizeof(tmp) - 1;

	memcpy(tmp, buf, n);
	tmp[n] = 0;
	// strim drops the newline that echo adds and blanks on both sides. kstrtoint then wants the
	// whole rest to be a number: " 12\n" gives 12, while "12x" and an empty text fail and leave *v
	// untouched.
	return kstrtoint(strim(tmp), 10, v) == 0;
}

/* The ASIC a per-ASIC file names by its last digit; -1 when none. */
static int vpkt_attr_asic(const char *name)
{
	int asic = -1;

	// The scan does not stop at the first hit, so the last 0 or 1 in the name wins:
	// "clear_rx_asic1_stat" gives 1. Queue names such as "rx_10" must not come through here, as
	// their digits are queue numbers; the descriptor dumps therefore have one show function per
	// ASIC.
	for (; *name; name++)
		if (*name == '0' || *name == '1')
			asic = *name - '0';
	return asic;
}

// Reads a register, or gives 0 for an ASIC that is not usable, so the statistics files still print
// all their lines, with zeros for the registers.
static u32 vpkt_reg(u32 asic, u32 off)
{
	return vpkt_asic_usable(asic) ? vpkt_rd(asic, off) : 0;
}

// Joins a counter that lies in two 32-bit registers, the high half at hi and the low half four
// bytes on. The high half has to be in a u64 before the shift: 1 and 5 give 0x100000005.
static u64 vpkt_reg64(u32 asic, u32 hi)
{
	u64 h = vpkt_reg(asic, hi);

	return h << 32 | vpkt_reg(asic, hi + 4);
}

// Write counterpart of vpkt_reg: the value is silently dropped when the ASIC is not usable.
static void vpkt_wr_if(u32 asic, u32 off, u32 v)
{
	if (vpkt_asic_usable(asic))
		vpkt_wr(asic, off, v);
}

/* ---- vpktdrv ---- */

static ssize_t vpkt_start_attr_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return vpkt_start_show(buf);
}

// The result of vpkt_start goes straight back to the writer. The tuning stores below differ: they
// report the full count even when they ignore the value.
static ssize_t vpkt_start_attr_store(struct kobject *kobj, struct kobj_attribute *attr,
				     const char *buf, size_t count)
{
	return vpkt_start(buf, count);
}

static ssize_t vpkt_rx_di_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return scnprintf(buf, VPKT_TEXT_MAX, "di is %d\n", READ_ONCE(vpkt_rx_di));
}

// Takes 0 to 32, both included. Anything else leaves the old value in place and still returns
// count, so the writer sees no error and has to read the file back to know what holds.
static ssize_t vpkt_rx_di_store(struct kobject *kobj, struct kobj_attribute *attr,
				const char *buf, size_t count)
{
	int v;

	if (vpkt_parse_int(buf, count, &v) && v >= 0 && v <= 32) {
		// The handlers take no lock, so the shared value is stored in one marked access, paired
		// with the READ_ONCE in the show handler.
		WRITE_ONCE(vpkt_rx_di, v);
		if (vpkt_trace)
			printk(KERN_INFO "VPKT: setting di to %d\n", v);
	}
	return (ssize_t)count;
}

static ssize_t vpkt_bmcast_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return scnprintf(buf, VPKT_TEXT_MAX, "bmcast is %d\n0: bmcast disabled\n1: bmcast enabled\n",
			 READ_ONCE(vpkt_bmcast));
}

static ssize_t vpkt_bmcast_store(struct kobject *kobj, struct kobj_attribute *attr,
				 const char *buf, size_t count)
{
	int v;

	// Only 0 and 1 are stored, so the test against 1 in vpkt_test_do_tx covers the whole enabled
	// case.
	if (vpkt_parse_int(buf, count, &v) && (v == 0 || v == 1)) {
		WRITE_ONCE(vpkt_bmcast, v);
		if (vpkt_trace)
			printk(KERN_INFO "VPKT: setting bmcast to %d\n", v);
	}
	return (ssize_t)count;
}

static ssize_t vpkt_tx_intr_dis_cnt_show(struct kobject *kobj, struct kobj_attribute *attr,
					 char *buf)
{
	return scnprintf(buf, VPKT_TEXT_MAX,
			 "tx_intr_dis_cnt is %d\n"
			 "Strictly for development purposes only! \n"
			 "Used to change the number of tx desc which generate tx done interrupts. "
			 "The default value is 2 i.e. every 2nd tx desc will generate a tx done "
			 "interrupt.\n Set to 0 to disable.\n",
			 READ_ONCE(vpkt_tx_intr_disable_cnt));
}

static ssize_t vpkt_tx_intr_dis_cnt_store(struct kobject *kobj, struct kobj_attribute *attr,
					  const char *buf, size_t count)
{
	int v;

	// Accepts 0 to 10; by the file's own help text 0 switches the tx done interrupts of this
	// setting off. Other input is ignored without an error.
	if (vpkt_parse_int(buf, count, &v) && v >= 0 && v <= 10) {
		WRITE_ONCE(vpkt_tx_intr_disable_cnt, v);
		if (vpkt_trace)
			printk(KERN_INFO "VPKT: setting tx_intr_dis_cnt to %d\n", v);
	}
	return (ssize_t)count;
}

// Root may write and everyone may read. The member name is also the file name, since __ATTR turns
// its first argument into a string.
static struct kobj_attribute vpkt_start_attr =
	__ATTR(vpkt_start, 0644, vpkt_start_attr_show, vpkt_start_attr_store);
static struct kobj_attribute vpkt_rx_di_attr =
	__ATTR(vpkt_set_rx_di, 0644, vpkt_rx_di_show, vpkt_rx_di_store);
static struct kobj_attribute vpkt_bmcast_attr =
	__ATTR(vpkt_set_bmcast, 0644, vpkt_bmcast_show, vpkt_bmcast_store);
static struct kobj_attribute vpkt_tx_intr_attr =
	__ATTR(vpkt_set_tx_intr_dis_cnt, 0644, vpkt_tx_intr_dis_cnt_show, vpkt_tx_intr_dis_cnt_store);

/* ---- per-ASIC: descriptor dumps ---- */

int vpkt_show_descriptor_details(u32 asic, u32 type, u32 q, char *buf)
{
	// Type 0 is receive and 1 is transmit, the coding that vpkt_show_details derives from the file
	// name. An unknown type returns 0, which the reader sees as an empty file.
	switch (type) {
	case 0:
		return vpkt_show_rx_desc_details(asic, q, buf);
	case 1:
		return vpkt_show_tx_desc_details(asic, q, buf);
	default:
		printk(KERN_ERR "VPKT: error incorrect type %d in descriptor_details\n", type);
		return 0;
	}
}

static ssize_t vpkt_show_details(u32 asic, struct kobj_attribute *attr, char *buf)
{
	const char *name = attr->attr.name;
	// The file name is the only carrier of direction and queue. The first letter gives the type,
	// and the number starts after the three characters "rx_" or "tx_": "tx_2" becomes type 1,
	// queue 2. Renaming these files breaks the parsing.
	u32 type = name[0] == 't' ? 1 : 0;
	u32 q = (u32)simple_strtoul(name + 3, NULL, 10);

	if (vpkt_trace)
		printk(KERN_INFO "VPKT: show asic%u file %s type %s qid %d\n", asic, name,
		       type ? "tx" : "rx", q);
	return vpkt_show_descriptor_details(asic, type, q, buf);
}

// The ASIC is fixed by the function because names like "rx_1" are the same in both directories;
// vpkt_fill_asic_attrs picks the matching one.
static ssize_t asic0_show_details(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return vpkt_show_details(0, attr, buf);
}

static ssize_t asic1_show_details(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return vpkt_show_details(1, attr, buf);
}

/* ---- per-ASIC: statistics ---- */

static int vpkt_show_intr_regs(u32 asic, char *buf, int len)
{
	// Appends at len and returns the new total, not the number of bytes added, so callers assign
	// the result instead of adding it. scnprintf returns what it really stored, which keeps len
	// below VPKT_TEXT_MAX and the remaining size from wrapping around.
	len += scnprintf(buf + len, VPKT_TEXT_MAX - len,
			 "IndicationMask    0x%08x            IndicationStatus  0x%08x\n",
			 vpkt_reg(asic, VPKT_INDICATION_MASK), vpkt_reg(asic, VPKT_INDICATION_STATUS));
	len += scnprintf(buf + len, VPKT_TEXT_MAX - len,
			 "InterruptMask     0x%08x            InterruptStatus   0x%08x\n",
			 vpkt_reg(asic, VPKT_INT_MASK), vpkt_reg(asic, VPKT_INT_STATUS));
	return len;
}

// Indexes the per-ASIC arrays without a check of its own, so the caller must pass a valid ASIC
// number. The output mixes registers and counters of this ASIC with values that are not kept per
// ASIC, such as the reschedule and scheduler group counts.
int vpkt_show_rx_stats(u32 asic, char *buf)
{
	struct vpkt_asic *a = &vpkt_asic[asic];
	int len = 0;

	len += scnprintf(buf + len, VPKT_TEXT_MAX - len,
			 "RxPacketCellCount 0x%llx\nRxPacketControl   0x%x\nRxPacketCount     0x%llx\n"
			 "RxPacketError     0x%x\nRxPacketMtu       0x%x\nRxPacketStatus    0x%08x\n"
			 "SupervisorCellCredit 0x%x\n",
			 (unsigned long long)vpkt_reg64(asic, VPKT_RX_CELL_COUNT_HI),
			 vpkt_reg(asic, VPKT_RX_PKT_CONTROL),
			 (unsigned long long)vpkt_reg64(asic, VPKT_RX_PKT_COUNT_HI),
			 vpkt_reg(asic, VPKT_RX_PKT_ERROR), vpkt_reg(asic, VPKT_RX_PKT_MTU),
			 vpkt_reg(asic, VPKT_RX_PKT_STATUS), vpkt_reg(asic, VPKT_SUPERVISOR_CREDIT));
	// Plain assignment, as the helper already returns the total length.
	len = vpkt_show_intr_regs(asic, buf, len);
	len += scnprintf(buf + len, VPKT_TEXT_MAX - len,
			 "ActiveInterrupts  0x%08x            ActiveRxIntr      0x%08x\n"
			 "RxXferComplete    0x%llx\nRxXferError       0x%llx\nFifoInUse         0x%x\n"
			 "FifoEmpty         0x%llx\nRxReschedCnt      %u\nExpedite pkts     %llu\n"
			 "High pkts         %llu\nLow pkts          %llu\nScheduler hog     %u\n",
			 READ_ONCE(active_interrupts[asic]), READ_ONCE(active_rx_intr[asic]),
			 (unsigned long long)a->rx_xfer_complete,
			 (unsigned long long)a->rx_xfer_error, READ_ONCE(vpkt_rx_fifo_cnt),
			 (unsigned long long)vpktdma_fifos_empty, READ_ONCE(resched_rx_cnt),
			 (unsigned long long)vpkt_sched_get_grp_pkt_cnt(0),
			 (unsigned long long)vpkt_sched_get_grp_pkt_cnt(1),
			 (unsigned long long)vpkt_sched_get_grp_pkt_cnt(2),
			 vpkt_sched_get_set_hog_cnt(0));
	return len;
}

// Same building steps as the receive side, but shown for either ASIC: vpkt_tx_stat_show has no
// test against rx_asic_num.
int vpkt_show_tx_stats(u32 asic, char *buf)
{
	struct vpkt_asic *a = &vpkt_asic[asic];
	int len = 0;

	len += scnprintf(buf + len, VPKT_TEXT_MAX - len,
			 "TxPacketCellCount 0x%llx\nTxPacketControl   0x%x\nTxPacketCount     0x%llx\n"
			 "TxPacketStatus    0x%x\n",
			 (unsigned long long)vpkt_reg64(asic, VPKT_TX_CELL_COUNT_HI),
			 vpkt_reg(asic, VPKT_TX_PKT_CONTROL),
			 (unsigned long long)vpkt_reg64(asic, VPKT_TX_PKT_COUNT_HI),
			 vpkt_reg(asic, VPKT_TX_PKT_STATUS));
	len = vpkt_show_intr_regs(asic, buf, len);
	len += scnprintf(buf + len, VPKT_TEXT_MAX - len,
			 "ActiveInterrupts  0x%08x            ActiveTxIntr      0x%08x\n"
			 "---- Interrupts ----\nTxXferComplete    0x%llx\nTxXferError       0x%llx\n"
			 "TxXferInterrupt   0x%llx\nTxReschedCnt      %u\n",
			 READ_ONCE(active_interrupts[asic]), READ_ONCE(active_tx_intr[asic]),
			 (unsigned long long)a->tx_xfer_complete,
			 (unsigned long long)a->tx_xfer_error,
			 (unsigned long long)a->tx_xfer_interrupt, READ_ONCE(resched_tx_cnt));
	return len;
}

static ssize_t vpkt_rx_stat_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	int asic = vpkt_attr_asic(attr->attr.name);

	if (asic < 0)
		return 0;
	// One ASIC does the receiving, named by rx_asic_num; the file of the other still exists and
	// answers with this line.
	if ((u32)asic != rx_asic_num)
		return scnprintf(buf, VPKT_TEXT_MAX, "This asic does not do Rx\n");
	return vpkt_show_rx_stats((u32)asic, buf);
}

// The text written is not looked at: any write sets the two receive count registers to 0. The
// software counts per queue are left alone; those belong to the clear_rx file.
static ssize_t vpkt_rx_stat_store(struct kobject *kobj, struct kobj_attribute *attr,
				  const char *buf, size_t count)
{
	int asic = vpkt_attr_asic(attr->attr.name);

	if (asic >= 0) {
		vpkt_wr_if((u32)asic, VPKT_RX_PKT_COUNT_LO, 0);
		vpkt_wr_if((u32)asic, VPKT_RX_CELL_COUNT_LO, 0);
	}
	return (ssize_t)count;
}

static ssize_t vpkt_tx_stat_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	int asic = vpkt_attr_asic(attr->attr.name);

	return asic < 0 ? 0 : vpkt_show_tx_stats((u32)asic, buf);
}

static ssize_t vpkt_tx_stat_store(struct kobject *kobj, struct kobj_attribute *attr,
				  const char *buf, size_t count)
{
	int asic = vpkt_attr_asic(attr->attr.name);

	// Checked once for the whole sequence, so plain vpkt_rd and vpkt_wr can be used below.
	if (asic >= 0 && vpkt_asic_usable((u32)asic)) {
		vpkt_wr((u32)asic, VPKT_TX_PKT_COUNT_LO, 0);
		vpkt_wr((u32)asic, VPKT_TX_CELL_COUNT_LO, 0);
		// The status is read and written back as it stands before the fixed value goes to the same
		// register, so these two writes have to keep their order.
		vpkt_wr((u32)asic, VPKT_TX_PKT_STATUS, vpkt_rd((u32)asic, VPKT_TX_PKT_STATUS));
		vpkt_wr((u32)asic, VPKT_TX_PKT_STATUS, 0xF0F);
	}
	return (ssize_t)count;
}

/* ---- per-ASIC: clearing ---- */

static void vpkt_clear_rxq(struct vpkt_asic *a, u32 q)
{
	a->rx_pkt_count[q] = a->rx_byte_count[q] = a->rx_multi_particle[q] = 0;
	a->rx_no_single_buf[q] = a->rx_no_multi_buf[q] = 0;
	a->rx_err[q] = a->rx_xfer_err[q] = a->rx_missing_sop[q] = 0;
}

static void vpkt_clear_txq(struct vpkt_asic *a, u32 t)
{
	a->tx_pkt_count[t] = a->tx_byte_count[t] = a->tx_err_count[t] = 0;
}

static ssize_t vpkt_clear_rx_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return scnprintf(buf, VPKT_TEXT_MAX,
			 "This file is used to clear rx queue counters\n"
			 "Write queue number to clear counter for the queue\n"
			 "Write number 32 to clear counter for all the queues\n");
}

static ssize_t vpkt_clear_tx_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return scnprintf(buf, VPKT_TEXT_MAX,
			 "This file is used to clear tx queue counters\n"
			 "Write queue number to clear counter for the queue\n"
			 "Write number 4 to clear counter for all the queues\n");
}

// Shared body of both clear files; rx selects the queue count, the counters and the reschedule
// count. The number one past the last queue means all of them. For receive, "5" clears queue 5,
// "32" clears 0 to 31, and "33" or "-1" is refused with the count still returned.
static ssize_t vpkt_clear_store(struct kobject *kobj, struct kobj_attribute *attr,
				const char *buf, size_t count, bool rx)
{
	int asic = vpkt_attr_asic(attr->attr.name), q;
	u32 all = rx ? VPKT_RX_QUEUES : VPKT_TX_QUEUES, i;
	struct vpkt_asic *a;

	if (asic < 0)
		return (ssize_t)count;
	a = &vpkt_asic[asic];
	if (!vpkt_parse_int(buf, count, &q) || q < 0 || (u32)q > all) {
		if (vpkt_trace_err)
			printk(KERN_ERR "VPKT: invalid queue number\n");
		return (ssize_t)count;
	}
	if (vpkt_trace) {
		printk(KERN_INFO "VPKT: clear %s stats for asic %d ", rx ? "rx" : "tx", asic);
		if ((u32)q == all)
			printk(KERN_INFO "all queues\n");
		else
			printk(KERN_INFO "queue %d\n", q);
	}
	// One loop serves both cases: with q equal to all nothing is skipped, otherwise only the pass
	// with i equal to q gets through.
	for (i = 0; i < all; i++) {
		if ((u32)q != all && i != (u32)q)
			continue;
		if (rx)
			vpkt_clear_rxq(a, i);
		else
			vpkt_clear_txq(a, i);
	}
	// The reschedule count is one value for the whole direction, so clearing even a single queue,
	// on either ASIC, resets it.
	if (rx)
		WRITE_ONCE(resched_rx_cnt, 0);
	else
		WRITE_ONCE(resched_tx_cnt, 0);
	return (ssize_t)count;
}

static ssize_t vpkt_clear_rx_store(struct kobject *kobj, struct kobj_attribute *attr,
				   const char *buf, size_t count)
{
	return vpkt_clear_store(kobj, attr, buf, count, true);
}

static ssize_t vpkt_clear_tx_store(struct kobject *kobj, struct kobj_attribute *attr,
				   const char *buf, size_t count)
{
	return vpkt_clear_store(kobj, attr, buf, count, false);
}

/* ---- per-ASIC: test transmit and receive ---- */

int vpkt_test_do_tx(u32 id, u32 q)
{
	struct vrif_particle *p;

	// Tested before a buffer is fetched, so this refusal has nothing to give back.
	if (q >= VPKT_TX_QUEUES) {
		if (vpkt_trace_err)
			printk(KERN_ERR "VPKT: invalid queue number\n");
		return -1;
	}
	if (READ_ONCE(vpkt_bmcast) == 1) {
		id = 2;
		if (vpkt_trace)
			printk(KERN_INFO "VPKT test, enabling broadcast of packet to both asic\n");
	}
	// Borrows one particle from the receive side, drawn for queue 1; the hook may not be
	// registered, which counts as no buffer. The 1 passed to free_rx_buf below has to stay the
	// same queue number.
	p = vpkt_rx_handler.get_rx_buf ? vpkt_rx_handler.get_rx_buf(1, 1) : NULL;
	if (!p) {
		if (vpkt_trace_err)
			printk(KERN_ERR "VPKT: Failed to get buffer for tx\n");
		return -1;
	}
	if (vpkt_trace)
		printk(KERN_INFO "Test tx pktlen %d\n", p->len);
	// A result of 0 means the transmit path has taken the particle, and it must not be touched
	// again. Any other result leaves it here, to be freed below.
	if (vpkt_pkt_tx_handler(p, q, id) == 0) {
		if (vpkt_trace)
			printk(KERN_INFO "VPKT: packet queued for tx\n");
		return 0;
	}
	if (vpkt_trace_err)
		printk(KERN_ERR "VPKT: failed to send a packet to asic id %d qid %d\n", id, q);
	if (vpkt_rx_handler.free_rx_buf)
		vpkt_rx_handler.free_rx_buf(p, 1);
	return -1;
}

// Takes one packet off a receive queue and frees it unread. The id appears only in the messages;
// the receive handler is given nothing but the queue.
int vpkt_test_do_rx(u32 id, u32 q)
{
	struct vrif_particle *chain;
	// Passed by address, so the handler can change it. The buffers are freed under the number it
	// leaves here, while q keeps the requested one for the error message.
	u32 got = q;

	if (vpkt_trace)
		printk(KERN_INFO "vpkt %s asic %d q %d\n", "vpkt_test_rx_pkt", id, q);
	if (q > 31) {
		if (vpkt_trace_err)
			printk(KERN_ERR "vpkt invalid qid for rx operation\n");
		return -1;
	}
	chain = vpkt_pkt_rx_handler(&got);
	if (!chain) {
		if (vpkt_trace_err)
			printk(KERN_ERR "VPKT: failed to rx a packet from asic id %d qid %d\n", id, q);
		return -1;
	}
	if (vpkt_trace)
		printk(KERN_INFO "VPKT: packet obtained from rx q %d\n", got);
	/* the packet goes back with its buffers */
	if (vpkt_rx_handler.free_rx_buf)
		vpkt_rx_handler.free_rx_buf(chain, got);
	return 0;
}

static ssize_t vpkt_test_tx_store(struct kobject *kobj, struct kobj_attribute *attr,
				  const char *buf, size_t count)
{
	int asic = vpkt_attr_asic(attr->attr.name), q;

	// A negative number is turned into the first invalid queue, so the range check in
	// vpkt_test_do_tx refuses it with its usual message. The result is not passed on: the writer
	// gets count either way and learns of a failure only from the log.
	if (asic >= 0 && vpkt_parse_int(buf, count, &q))
		vpkt_test_do_tx((u32)asic, q < 0 ? VPKT_TX_QUEUES : (u32)q);
	return (ssize_t)count;
}

static ssize_t vpkt_test_rx_store(struct kobject *kobj, struct kobj_attribute *attr,
				  const char *buf, size_t count)
{
	int asic = vpkt_attr_asic(attr->attr.name), q;

	// As for transmit, a negative number becomes 32, which the check for q above 31 refuses.
	if (asic >= 0 && vpkt_parse_int(buf, count, &q))
		vpkt_test_do_rx((u32)asic, q < 0 ? 32 : (u32)q);
	return (ssize_t)count;
}

/* ---- asic0: repairs of a stuck receive queue ---- */

/* Only on ASIC 0 as the receive ASIC with its rings set up. */
static struct vpkt_dma_ring *vpkt_repair_ring(const char *name, int q)
{
	if (vpkt_attr_asic(name) != 0 || rx_asic_num != 0 || !vpkt_asic_usable(0) ||
	    !vpkt_init_state.asic[0].dma_ready) {
		if (vpkt_trace_err)
			printk(KERN_ERR "VPKT: Wrong ASIC");
		return NULL;
	}
	// Both repairs use q for register offsets as well as for the ring, so they must call this
	// helper before touching any register of the queue.
	if (q < 0 || q >= VPKT_RX_QUEUES) {
		if (vpkt_trace_err)
			printk(KERN_ERR "VPKT: invalid queue number\n");
		return NULL;
	}
	return &vpkt_asic[0].rx_ring[q];
}

// Writes the software read position into the hardware read register, but only in one exact state
// of the ring; otherwise the write to the file changes nothing. The software position itself is
// not altered.
static ssize_t vpkt_hang_recovery_store(struct kobject *kobj, struct kobj_attribute *attr,
					const char *buf, size_t count)
{
	struct vpkt_dma_ring *r;
	u32 rd, wr, prev;
	int q;

	if (!vpkt_parse_int(buf, count, &q))
		return (ssize_t)count;
	r = vpkt_repair_ring(attr->attr.name, q);
	if (!r)
		return (ssize_t)count;
	rd = vpkt_rd(0, VPKT_RX_DESC_READ(q));
	wr = vpkt_rd(0, VPKT_RX_DESC_WRITE(q));
	// The descriptor just before the hardware write position, wrapping at the start of the ring;
	// end lies one past the last descriptor. With 16-byte descriptors and a ring from 0x1000 to
	// 0x1400, a write position of 0x1030 gives 0x1020, and 0x1000 gives 0x13f0.
	prev = wr < r->start + VPKT_DESC_SIZE ? r->end - VPKT_DESC_SIZE : wr - VPKT_DESC_SIZE;
	// Both conditions are needed: software stands right behind the write position, and the read
	// register says something else. If the two read positions agree there is nothing to bring in
	// line.
	if (r->sw_rd_ptr == prev && r->sw_rd_ptr != rd)
		vpkt_wr(0, VPKT_RX_DESC_READ(q), r->sw_rd_ptr);
	return (ssize_t)count;
}

/* "queue software-position register-position" */
static bool vpkt_parse_desc(const char *buf, size_t count, int *q, u32 *a, u32 *b)
{
	char tmp[64], *p = tmp, *end;
	size_t n = count < sizeof(tmp) - 1 ? count : sizeof(tmp) - 1;
	long v[3];
	int i;

	memcpy(tmp, buf, n);
	tmp[n] = 0;
	// The queue is read as decimal, the two positions in base 0, so "3 0x1040 0x1020" and plain
	// decimal positions both work. Only blanks and tabs may separate the fields; text after the
	// third number is ignored.
	for (i = 0; i < 3; i++) {
		while (*p == ' ' || *p == '\t')
			p++;
		if (!*p)
			return false;
		v[i] = i ? (long)simple_strtoul(p, &end, 0) : simple_strtol(p, &end, 10);
		// No digit was consumed, so the field is not a number. The outputs are assigned only after
		// all three fields parsed, and a failed call leaves them unset.
		if (end == p)
			return false;
		p = end;
	}
	*q = (int)v[0];
	*a = (u32)v[1];
	*b = (u32)v[2];
	return true;
}

// Forces both read positions of a receive queue: the second field goes to the software pointer,
// the third to the hardware register. Input that fails a check changes nothing and still returns
// count.
static ssize_t vpkt_write_desc_store(struct kobject *kobj, struct kobj_attribute *attr,
				     const char *buf, size_t count)
{
	struct vpkt_dma_ring *r;
	u32 a, b, start, end;
	int q;

	if (!vpkt_parse_desc(buf, count, &q, &a, &b))
		return (ssize_t)count;
	r = vpkt_repair_ring(attr->attr.name, q);
	if (!r)
		return (ssize_t)count;
	// The bounds come from the registers of the queue, with end exclusive. The range tests run
	// before the remainder tests, so the subtraction of start cannot go below zero there.
	start = vpkt_rd(0, VPKT_RX_DESC_START(q));
	end = vpkt_rd(0, VPKT_RX_DESC_END(q));
	/* only the position of a descriptor of the ring */
	if (a < start || a >= end || b < start || b >= end || (a - start) % VPKT_DESC_SIZE ||
	    (b - start) % VPKT_DESC_SIZE)
		return (ssize_t)count;
	vpkt_wr(0, VPKT_RX_DESC_READ(q), b);
	r->sw_rd_ptr = a;
	return (ssize_t)count;
}

/* ---- the per-ASIC tree ---- */

static const char *const vpkt_rx_names[VPKT_RX_QUEUES] = {
	"rx_0",  "rx_1",  "rx_2",  "rx_3",  "rx_4",  "rx_5",  "rx_6",  "rx_7",
	"rx_8",  "rx_9",  "rx_10", "rx_11", "rx_12", "rx_13", "rx_14", "rx_15",
	"rx_16", "rx_17", "rx_18", "rx_19", "rx_20", "rx_21", "rx_22", "rx_23",
	"rx_24", "rx_25", "rx_26", "rx_27", "rx_28", "rx_29", "rx_30", "rx_31",
};
static const char *const vpkt_tx_names[VPKT_TX_QUEUES] = { "tx_0", "tx_1", "tx_2", "tx_3" };

// One set of attributes per ASIC directory. Sysfs keeps pointers to them while the files exist,
// which is why they live in a static array and not on the stack of the init function.
struct vpkt_asic_attrs {
	struct kobj_attribute rx[VPKT_RX_QUEUES];
	struct kobj_attribute tx[VPKT_TX_QUEUES];
	struct kobj_attribute rx_stat, tx_stat, clear_rx, clear_tx, test_tx, test_rx;
};
static struct vpkt_asic_attrs vpkt_asic_attrs[VPKT_MAX_ASICS];

// The order of the six names is fixed by the indexes in vpkt_fill_asic_attrs. Each name must hold
// the digit of its ASIC as its last 0 or 1, because the handlers get the ASIC from there through
// vpkt_attr_asic.
static const char *const vpkt_names[VPKT_MAX_ASICS][6] = {
	{ "rx_asic0_stat", "tx_asic0_stat", "clear_rx_asic0_stat", "clear_tx_asic0_stat",
	  "test_tx_asic0", "test_rx_asic0" },
	{ "rx_asic1_stat", "tx_asic1_stat", "clear_rx_asic1_stat", "clear_tx_asic1_stat",
	  "test_tx_asic1", "test_rx_asic1" },
};

// The trailing 0 in this name and the next is what vpkt_repair_ring reads as ASIC 0; without it
// the repairs would be refused. There is no show handler, so a read fails despite the mode.
static struct kobj_attribute vpkt_hang_attr =
	__ATTR(vpkt_rx_asic_q_hang_recovery0, 0644, NULL, vpkt_hang_recovery_store);
static struct kobj_attribute vpkt_write_desc_attr =
	__ATTR(write_rx_asic_q_descriptor0, 0644, NULL, vpkt_write_desc_store);

static void vpkt_set_attr(struct kobj_attribute *a, const char *name, umode_t mode,
			  ssize_t (*show)(struct kobject *, struct kobj_attribute *, char *),
			  ssize_t (*store)(struct kobject *, struct kobj_attribute *, const char *,
					   size_t))
{
	a->attr.name = name;
	a->attr.mode = mode;
	a->show = show;
	a->store = store;
}

// Must run before the files of the ASIC are created, as sysfs_create_file takes name and mode from
// these entries. The queue files are read-only and share one handler per ASIC.
static void vpkt_fill_asic_attrs(u32 i)
{
	struct vpkt_asic_attrs *t = &vpkt_asic_attrs[i];
	ssize_t (*details)(struct kobject *, struct kobj_attribute *, char *) =
		i ? asic1_show_details : asic0_show_details;
	u32 q;

	for (q = 0; q < VPKT_RX_QUEUES; q++)
		vpkt_set_attr(&t->rx[q], vpkt_rx_names[q], 0444, details, NULL);
	for (q = 0; q < VPKT_TX_QUEUES; q++)
		vpkt_set_attr(&t->tx[q], vpkt_tx_names[q], 0444, details, NULL);
	vpkt_set_attr(&t->rx_stat, vpkt_names[i][0], 0644, vpkt_rx_stat_show, vpkt_rx_stat_store);
	vpkt_set_attr(&t->tx_stat, vpkt_names[i][1], 0644, vpkt_tx_stat_show, vpkt_tx_stat_store);
	vpkt_set_attr(&t->clear_rx, vpkt_names[i][2], 0644, vpkt_clear_rx_show, vpkt_clear_rx_store);
	vpkt_set_attr(&t->clear_tx, vpkt_names[i][3], 0644, vpkt_clear_tx_show, vpkt_clear_tx_store);
	vpkt_set_attr(&t->test_tx, vpkt_names[i][4], 0644, NULL, vpkt_test_tx_store);
	vpkt_set_attr(&t->test_rx, vpkt_names[i][5], 0644, NULL, vpkt_test_rx_store);
}

/* ASICs that get a directory: those below the count, as driven. */
static u32 vpkt_sys_asics(void)
{
	u32 n = get_max_kelbe_devices();

	// Capped so that the loop in vpkt_sysfs_init cannot index past the per-ASIC arrays.
	return n > VPKT_MAX_ASICS ? VPKT_MAX_ASICS : n;
}

static int vpkt_asic_sysfs_init(u32 i)
{
	struct vpkt_asic_attrs *t = &vpkt_asic_attrs[i];
	struct kobject *k;
	u32 q;
	int r;

	vpkt_fill_asic_attrs(i);
	k = kobject_create_and_add(i ? "asic1" : "asic0", vpkt_drv_kobj);
	// Stored before the check and before any file is made. vpkt_sysfs_delete goes by this pointer,
	// so it can release a directory whose setup fails further down.
	vpkt_asic[i].kobj = k;
	if (!k) {
		if (vpkt_trace_err)
			printk(KERN_ERR "VPKT: Failed to create asic %d kobject\n", i);
		return -ENOMEM;
	}
	for (q = 0; q < VPKT_RX_QUEUES; q++) {
		r = sysfs_create_file(k, &t->rx[q].attr);
		if (r) {
			if (vpkt_trace_err)
				printk(KERN_ERR "VPKT: Failed to create asic %d rx attribute %d\n", i, q);
			return r;
		}
	}
	r = sysfs_create_file(k, &t->rx_stat.attr);
	if (r) {
		if (vpkt_trace_err)
			printk(KERN_ERR "VPKT: Failed to create asic %d rx stat\n", i);
		return r;
	}
	for (q = 0; q < VPKT_TX_QUEUES; q++) {
		if (vpkt_trace)
			printk(KERN_INFO "for asic %d creating tx_%d\n", i, q);
		r = sysfs_create_file(k, &t->tx[q].attr);
		if (r) {
			if (vpkt_trace_err)
				printk(KERN_ERR "VPKT: Failed to create asic %d tx attribute %d\n", i, q);
			return r;
		}
	}
	{
		// Runs parallel to rest below: entry j of one is the message for entry j of the other.
		// Slot 0 stands for the rx stat file, created earlier, so the loop starts at 1. The log
		// level is part of each string because the string is passed to printk as the format.
		static const char *const fail[6] = {
			NULL,
			KERN_ERR "VPKT: Failed to create asic %d tx stat\n",
			KERN_ERR "VPKT: Failed to create asic %d clear rx stat\n",
			KERN_ERR "VPKT: Failed to create asic %d clear tx stat\n",
			KERN_ERR "VPKT: Failed to create asic %d test tx\n",
			KERN_ERR "VPKT: Failed to create asic %d test rx\n",
		};
		struct kobj_attribute *rest[6] = { NULL, &t->tx_stat, &t->clear_rx, &t->clear_tx,
						   &t->test_tx, &t->test_rx };
		u32 j;

		for (j = 1; j < 6; j++) {
			r = sysfs_create_file(k, &rest[j]->attr);
			if (r) {
				if (vpkt_trace_err)
					printk(fail[j], i);
				return r;
			}
		}
	}
	// The repairs act on ASIC 0 alone, so only its directory gets the two files.
	if (i == 0) {
		r = sysfs_create_file(k, &vpkt_hang_attr.attr);
		if (r) {
			if (vpkt_trace_err)
				printk(KERN_ERR "VPKT: Failed to create asic %d vpkt_rx_asic_q_hang_recovery\n",
				       i);
			return r;
		}
		r = sysfs_create_file(k, &vpkt_write_desc_attr.attr);
		if (r) {
			if (vpkt_trace_err)
				printk(KERN_ERR "VPKT: Failed to create asic %d write_rx_asic_q_descriptor\n",
				       i);
			return r;
		}
	}
	// Set only when every file exists. After an early return it stays 0 while kobj is set, which
	// tells vpkt_sysfs_delete to skip the single removals and just release the directory.
	vpkt_init_state.asic[i].sysfs_created = 1;
	return 0;
}

// Builds vpktdrv first and then the ASIC directories below it. On an error it returns at once and
// leaves what was made so far; undoing that is the job of vpkt_sysfs_delete.
int vpkt_sysfs_init(struct vpkt_cdev *cdev)
{
	static const struct {
		struct kobj_attribute *attr;
		const char *fail;
		// False reports a failure in any case, at alert level; true reports it only while
		// vpkt_trace_err is set.
		bool gated;
	} top[] = {
		{ &vpkt_start_attr, "VPKT: Failed to create vpkt asic start attribute\n", false },
		{ &vpkt_rx_di_attr, "VPKT: Failed to create vpkt set rx di attribute\n", true },
		{ &vpkt_bmcast_attr, "VPKT: Failed to create vpkt bmcast attribute\n", true },
		{ &vpkt_tx_intr_attr, "VPKT: Failed to create vpkt set tx intr cnt attribute\n", true },
	};
	struct device *dev = cdev ? cdev->entry.devnode : NULL;
	u32 i, n;
	int r;

	// A missing cdev or device node ends up the same way as a failed creation. Both return 0
	// below, so the caller carries on without the sysfs files.
	vpkt_drv_kobj = dev ? kobject_create_and_add("vpktdrv", &dev->kobj) : NULL;
	if (!vpkt_drv_kobj) {
		printk(KERN_ALERT "VPKT: Failed to create top kobject\n");
		return 0;
	}
	for (i = 0; i < ARRAY_SIZE(top); i++) {
		r = sysfs_create_file(vpkt_drv_kobj, &top[i].attr->attr);
		if (r) {
			if (!top[i].gated)
				printk(KERN_ALERT "%s", top[i].fail);
			else if (vpkt_trace_err)
				printk(KERN_ERR "%s", top[i].fail);
			return r;
		}
	}
	n = vpkt_sys_asics();
	for (i = 0; i < n; i++) {
		r = vpkt_asic_sysfs_init(i);
		if (r)
			return r;
	}
	return 0;
}

int vpkt_sysfs_delete(void)
{
	u32 i, q;

	// Goes over all slots instead of asking for the device count again; a slot without a directory
	// has a NULL kobj and is skipped. The ASIC directories are released before their parent.
	for (i = 0; i < VPKT_MAX_ASICS; i++) {
		struct vpkt_asic_attrs *t = &vpkt_asic_attrs[i];
		struct kobject *k = vpkt_asic[i].kobj;

		if (!k)
			continue;
		/* also a directory whose creation stopped midway */
		if (vpkt_init_state.asic[i].sysfs_created) {
			for (q = 0; q < VPKT_RX_QUEUES; q++)
				sysfs_remove_file(k, &t->rx[q].attr);
			sysfs_remove_file(k, &t->rx_stat.attr);
			for (q = 0; q < VPKT_TX_QUEUES; q++)
				sysfs_remove_file(k, &t->tx[q].attr);
			sysfs_remove_file(k, &t->tx_stat.attr);
			sysfs_remove_file(k, &t->clear_rx.attr);
			sysfs_remove_file(k, &t->clear_tx.attr);
			sysfs_remove_file(k, &t->test_tx.attr);
		}
		// Drops the reference from kobject_create_and_add; when the last one goes, the directory
		// is removed along with files still in it. Clearing the pointer and the flag makes a
		// repeated call pass over this slot.
		kobject_put(k);
		vpkt_asic[i].kobj = NULL;
		vpkt_init_state.asic[i].sysfs_created = 0;
	}
	if (vpkt_drv_kobj) {
		sysfs_remove_file(vpkt_drv_kobj, &vpkt_start_attr.attr);
		kobject_put(vpkt_drv_kobj);
		vpkt_drv_kobj = NULL;
	}
	return 0;
}

/* ---- /proc/sys/vpktdrv ---- */

static int vpkt_trace_toggle(struct ctl_table *table, int write, void __user *buffer,
			     size_t *lenp, loff_t *ppos)
{
	// proc_dointvec writes straight into vpkt_trace through the data pointer of the table, so the
	// old value has to be saved first to tell a change.
	int old = vpkt_trace, r;

	r = proc_dointvec(table, write, buffer, lenp, ppos);
	// Tests the value after the write: going from 0 to 1 logs a change, going from 1 to 0 logs
	// nothing. Reads come through here too and log "no change" while tracing is on.
	if (vpkt_trace) {
		printk(KERN_INFO "VPKT: trace - value %d vpkt_trace %d\n", vpkt_trace, vpkt_trace);
		if (write && !r && vpkt_trace != old)
			printk(KERN_INFO "VPKT: trace changed - value %d\n", vpkt_trace);
		else
			printk(KERN_INFO "VPKT: trace no change - value %d\n", vpkt_trace);
	}
	/* an unparsable write fails */
	return r;
}

// The empty last entry ends the table, here and in the root table. Any integer is accepted, and
// each nonzero value turns tracing on.
static struct ctl_table vpkt_trace_table[] = {
	{ .procname = "vpkt_trace_enable", .data = &vpkt_trace, .maxlen = sizeof(int),
	  .mode = 0644, .proc_handler = vpkt_trace_toggle },
	{}
};

static struct ctl_table vpkt_root_table[] = {
	{ .procname = "vpktdrv", .mode = 0555, .child = vpkt_trace_table },
	{}
};

// Returns -1 when registration fails, whereas a missing top sysfs directory is reported to the
// caller as success.
int vpkt_procsys_init(void)
{
	vpkt_sysctl_header = register_sysctl_table(vpkt_root_table);
	if (!vpkt_sysctl_header) {
		if (vpkt_trace_err)
			printk(KERN_ERR "VPKT: register_sysctl_table failed\n");
		return -1;
	}
	vpkt_init_state.sysctl_registered = 1;
	return 0;
}

void vpkt_procsys_exit(void)
{
	// The test covers an exit after a failed or skipped registration; clearing the header
	// afterwards keeps a second call from unregistering twice.
	if (vpkt_sysctl_header)
		unregister_sysctl_table(vpkt_sysctl_header);
	vpkt_sysctl_header = NULL;
	vpkt_init_state.sysctl_registered = 0;
}

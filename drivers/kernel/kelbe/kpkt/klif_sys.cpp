/*
 * pakvo: the buffer layer's files. /proc/sys/vrif/dma_coalesce_status
 * chooses how packets for the ASIC are coalesced (1: by the DMA engine
 * when a channel is held, 0: by the processor); vrif_stats, in the vrif
 * directory of /dev/klif_rx's device, prints the layer's counters.
 */
#define KPKT_SRC "klif_sys"
#include <linux/kernel.h>
#include <linux/device.h>
#include <linux/kobject.h>
#include <linux/sysfs.h>
#include <linux/sysctl.h>
#include <linux/spinlock.h>
#include <linux/stat.h>

#include "kpkt.h"

// sysfs hands a show method one page, and 4096 bytes is the smallest page Linux runs with, so the
// whole vrif_stats text is held to this size.
#define VRIF_TEXT_MAX 4096

// NULL while no table is registered; vrif_procsys_exit tests it, so a failed registration needs no
// special handling there.
static struct ctl_table_header *vrif_sysctl_header;
static struct kobject *vrif_kobj;
// Staging copy that proc_dointvec prints from and parses into. The setting itself sits behind
// vrif_get_dma_coalesce and vrif_set_dma_coalesce, so storing a value here alone changes nothing.
static int vrif_dma_coalesce_status;

/* ---- /proc/sys/vrif ---- */

static int vrif_coalesce_status_fn(struct ctl_table *table, int write, void __user *buffer,
				   size_t *lenp, loff_t *ppos)
{
	int old, r;

	// Reloaded before proc_dointvec runs, so that a read prints the current setting and a write is
	// compared with it, not with what the last access left here.
	vrif_dma_coalesce_status = vrif_get_dma_coalesce();
	old = vrif_dma_coalesce_status;
	r = proc_dointvec(table, write, buffer, lenp, ppos);
	if (vpkt_trace)
		printk(KERN_INFO "VRIF: DMA Coalesce Status - %s : new value %d old value %d\n",
		       write ? "write" : "read", vrif_dma_coalesce_status, old);
	// The setter gets 0 or 1 whatever number was written: 5 over a current 0 differs from the old
	// value and is passed on as 1.
	if (write && !r && vrif_dma_coalesce_status != old) {
		vrif_set_dma_coalesce(vrif_dma_coalesce_status != 0);
		if (vpkt_trace)
			printk(KERN_INFO "VRIF: DMA Coalesce Status changed - value %d\n",
			       vrif_dma_coalesce_status);
	} else if (vpkt_trace) {
		printk(KERN_INFO "VRIF: DMA Coalesce Status no change - value %d\n",
		       vrif_dma_coalesce_status);
	}
	/* unparsable text fails the write and changes nothing */
	return r;
}

// The empty last entry ends the table, because the sysctl code walks entries until it meets one
// without a name.
static struct ctl_table vrif_coalesce_table[] = {
	{ .procname = "dma_coalesce_status", .data = &vrif_dma_coalesce_status,
	  .maxlen = sizeof(int), .mode = 0644, .proc_handler = vrif_coalesce_status_fn },
	{}
};

static struct ctl_table vrif_root_table[] = {
	{ .procname = "vrif", .mode = 0555, .child = vrif_coalesce_table },
	{}
};

int vrif_procsys_init(void)
{
	vrif_sysctl_header = register_sysctl_table(vrif_root_table);
	if (!vrif_sysctl_header) {
		printk(KERN_ALERT "VRIF: register_sysctl_table failed\n");
		return -1;
	}
	return 0;
}

static void vrif_procsys_exit(void)
{
	if (vrif_sysctl_header)
		unregister_sysctl_table(vrif_sysctl_header);
	vrif_sysctl_header = NULL;
}

/* ---- vrif_stats ---- */

static int vrif_left(int len)
{
	// The remainder includes room for the terminating NUL. scnprintf returns at most size - 1, so
	// len stops growing at 4095, where 1 byte is left and further parts add 0 characters.
	return len < VRIF_TEXT_MAX ? VRIF_TEXT_MAX - len : 0;
}

// Copies the counters under the ring's lock and formats after releasing it, so the five numbers
// belong to one moment and interrupts stay off just for the copy. Returns the characters written
// without the NUL, ready to be added to the caller's length.
int vrif_ring_info(struct vrif_ring *r, char *buf, int size)
{
	u32 put, get, rsize, put_count, get_count;
	unsigned long flags;

	// Tested while size is still signed: a negative value cast to size_t would become a huge
	// limit.
	if (size <= 0)
		return 0;
	spin_lock_irqsave(&r->lock, flags);
	put = r->put;
	get = r->get;
	rsize = r->size;
	put_count = r->put_count;
	get_count = r->get_count;
	spin_unlock_irqrestore(&r->lock, flags);
	return scnprintf(buf, (size_t)size,
			 "VRIF Ring: %s\n\thead = %d\n\ttail = %d\n\tsize = %d\n\tput_count = %d\n"
			 "\tget_count = %d\n\n",
			 r->name, put, get, rsize, put_count, get_count);
}

// Prints the words of vrif_stats as they stand and refreshes nothing itself; in vrif_print the
// refresh has already happened by the time this runs.
int vrif_coalesce_buffer_stats(char *buf, int size)
{
	if (size <= 0)
		return 0;
	return scnprintf(buf, (size_t)size,
			 "VRIF Coalesce stats:\n"
			 "\tCoalesce buffer size              = %d\n"
			 "\tTotal number of coalesce buffers  = %d\n"
			 "\tNumber of free coalesce buffers   = %d\n"
			 "\tNumber of coalesce buff enqueues  = %d\n"
			 "\tNumber of coalesce buff dequeues  = %d\n"
			 "\tNumber of coalesce buff exhausted = %d\n\n",
			 vrif_stats[VRIF_STAT_COALESCE_SIZE], vrif_stats[VRIF_STAT_COALESCE_COUNT],
			 vrif_stats[VRIF_STAT_COALESCE_FREE], vrif_stats[VRIF_STAT_COALESCE_ENQUEUES],
			 vrif_stats[VRIF_STAT_COALESCE_DEQUEUES],
			 vrif_stats[VRIF_STAT_COALESCE_EXHAUSTED]);
}

/* The four parts, each cut at what is left of the page. The queue lengths
 * are counted under their locks by the statistics snapshot. */
static int vrif_print(char *buf)
{
	const u32 *w = vrif_stats;
	int len = 0;

	// Has to come first, since the lines below that go through w print what this call leaves in
	// vrif_stats.
	vrif_update_stats();
	len += scnprintf(buf + len, (size_t)vrif_left(len),
			 "VRIF Particle Pool stats:\n"
			 "\tVRIF Particle size             = %d\n"
			 "\tTotal number of VRIF particles = %d\n"
			 "\tNumber of VRIF particle gets   = %d\n"
			 "\tNumber of VRIF particle frees  = %d\n"
			 "\tNumber of free VRIF particles  = %d\n"
			 "\tNumber of dead VRIF particles  = %d\n\n"
			 "VRIF QUORP Queue:\n"
			 "\tquorp KALD queue - size       = %d\n"
			 "\tquorp PTP  queue - size       = %d\n\n",
			 VRIF_PARTICLE_SIZE, VRIF_PARTICLES, w[VRIF_STAT_GETS], w[VRIF_STAT_FREES],
			 w[VRIF_STAT_FREE_PARTICLES], w[VRIF_STAT_DEAD_PARTICLES], w[VRIF_STAT_KALD_Q],
			 w[VRIF_STAT_PTP_Q]);
	// The rings are read directly, not from the snapshot, so their numbers can be slightly newer
	// than the counters around them.
	len += vrif_ring_info(&vrif_rx_to_vorn_mgr, buf + len, vrif_left(len));
	len += vrif_ring_info(&vrif_tx_to_vorn_mgr, buf + len, vrif_left(len));
	len += vrif_ring_info(&vrif_rx_from_vorn_mgr, buf + len, vrif_left(len));
	len += vrif_ring_info(&vrif_tx_from_vorn_mgr, buf + len, vrif_left(len));
	len += scnprintf(buf + len, (size_t)vrif_left(len),
			 "VRIF TX Stats:\n"
			 "\tvrif packets from KALD    = %d\n"
			 "\tvrif packets from PTP     = %d\n"
			 "\tvrif packets from Linux   = %d\n"
			 "\tvrif packets to Vorn      = %d\n"
			 "\tvrif packets drop ZQD Err = %d\n"
			 "\tvrif packets TX drops     = %d\n\n"
			 "VRIF RX Stats:\n"
			 "\tvrif packets from Vorn    = %d\n"
			 "\tvrif packets to KALD      = %d\n"
			 "\tvrif packets to PTP       = %d\n"
			 "\tvrif packets to Linux     = %d\n"
			 "\tvrif packets RX drops     = %d\n\n"
			 "VRIF Misc Stats:\n"
			 "\tvrif_packets_to_nm_drops  = %d\n"
			 "\tVorn Mgr requested drops = %d\n"
			 "\tVorn Mgr connected       = %d\n\n",
			 w[VRIF_STAT_FROM_KALD], w[VRIF_STAT_FROM_PTP], w[VRIF_STAT_FROM_LINUX],
			 w[VRIF_STAT_TO_ASIC], w[VRIF_STAT_TX_REFUSED], w[VRIF_STAT_TX_DROPS],
			 w[VRIF_STAT_FROM_ASIC], w[VRIF_STAT_TO_KALD], w[VRIF_STAT_TO_PTP],
			 w[VRIF_STAT_TO_LINUX], w[VRIF_STAT_RX_DROPS], w[VRIF_STAT_MGR_DROPS],
			 w[VRIF_STAT_MGR_ASKED_DROPS], vrif_is_open(2));
	len += vrif_coalesce_buffer_stats(buf + len, vrif_left(len));
	return len;
}

static ssize_t vrif_stats_show(struct kobject *kobj, struct kobj_attribute *attr, char *buf)
{
	return vrif_print(buf);
}

// Discards what was written but reports it as consumed; a return of 0 could make a writer repeat
// the same bytes for ever.
static ssize_t vrif_stats_store(struct kobject *kobj, struct kobj_attribute *attr,
				const char *buf, size_t count)
{
	return (ssize_t)count;
}

static struct kobj_attribute vrif_stats_attr =
	__ATTR(vrif_stats, 0644, vrif_stats_show, vrif_stats_store);

// A NULL dev takes the same path as a failed directory and gives -ENOMEM. After either failure
// vrif_kobj is NULL, so vrif_sysfs_delete returns at once.
int vrif_sysfs_init(struct device *dev)
{
	int r;

	vrif_kobj = dev ? kobject_create_and_add("vrif", &dev->kobj) : NULL;
	if (!vrif_kobj) {
		printk(KERN_ALERT "VPKT: Failed to create top kobject\n");
		return -ENOMEM;
	}
	r = sysfs_create_file(vrif_kobj, &vrif_stats_attr.attr);
	if (r) {
		printk(KERN_ALERT "VPKT: Failed to create vrif_stats attribute (%d)\n", r);
		// Drops the reference that kobject_create_and_add handed over, which also takes the empty
		// directory out of sysfs.
		kobject_put(vrif_kobj);
		vrif_kobj = NULL;
		return r;
	}
	return 0;
}

void vrif_sysfs_delete(void)
{
	if (!vrif_kobj)
		return;
	sysfs_remove_file(vrif_kobj, &vrif_stats_attr.attr);
	kobject_put(vrif_kobj);
	vrif_kobj = NULL;
}

/* The layer goes on without a file that could not be made. */
int vrif_sys_init(void)
{
	vrif_procsys_init();
	vrif_sysfs_init(vrif_get_devnode(0));
	return 0;
}

void vrif_sys_exit(void)
{
	vrif_sysfs_delete();
	vrif_procsys_exit();
}

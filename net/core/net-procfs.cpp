// /proc/net/dev: one line of counters per device of the reader's namespace.
#include <linux/kernel.h>
#include <linux/init.h>
#include <linux/netdevice.h>
#include <linux/proc_fs.h>
#include <linux/seq_file.h>
#include <linux/seq_file_net.h>
#include <linux/rcupdate.h>
#include <net/net_namespace.h>

// Feeds the seq_file iterator with the devices of a namespace and formats each as text. Start
// takes the RCU read lock and stop drops it, so the device pointers handed from start to next and
// show stay valid in between. Only the position survives from one pass to the next: 0 is the
// header and n the nth device, so a device added or removed between passes can shift the lines
// that follow.
static void *dev_seq_start(struct seq_file *seq, loff_t *pos)
{
	struct net *net = seq_file_net(seq);
	struct net_device *dev;
	loff_t off = 1;

	rcu_read_lock();
	if (!*pos)
		return SEQ_START_TOKEN;
	// Devices count from 1 because 0 is the header: with *pos 2, the first compares as 1 and the
	// second matches. A position past the last device ends the listing.
	for_each_netdev_rcu(net, dev)
		if (off++ == *pos)
			return dev;
	return NULL;
}

static void *dev_seq_next(struct seq_file *seq, void *v, loff_t *pos)
{
	struct net *net = seq_file_net(seq);
	struct net_device *dev = (struct net_device *)v;
	struct list_head *next;

	// Advanced even at the end of the list, so a later start does not repeat the last device.
	++*pos;
	// The token is no device, so dev must not be dereferenced for it.
	next = v == SEQ_START_TOKEN ? net->dev_base_head.next : dev->dev_list.next;
	// The list is circular; its head is not inside a device.
	if (next == &net->dev_base_head)
		return NULL;
	return list_entry(next, struct net_device, dev_list);
}

static void dev_seq_stop(struct seq_file *seq, void *v)
{
	(void)seq;
	(void)v;
	// seq_file calls stop even when start returned NULL, which keeps the lock balanced.
	rcu_read_unlock();
}

// The VRF id prints unsigned: -1 shows as 4294967295.
static void dev_seq_printf_stats(struct seq_file *seq, struct net_device *dev)
{
	struct rtnl_link_stats64 temp;
	const struct rtnl_link_stats64 *stats = dev_get_stats(dev, &temp);

	/* The platform's sixteen columns, then the device's VRF and its two
	 * tags, with no blank before them. */
	seq_printf(seq, "%6s: %7llu %7llu %4llu %4llu %4llu %5llu %10llu %9llu "
		   "%8llu %7llu %4llu %4llu %4llu %5llu %7llu %10llu"
		   "%3u%8u%8u\n",
		   dev->name, (unsigned long long)stats->rx_bytes,
		   (unsigned long long)stats->rx_packets,
		   (unsigned long long)stats->rx_errors,
		   (unsigned long long)(stats->rx_dropped + stats->rx_missed_errors),
		   (unsigned long long)stats->rx_fifo_errors,
		   (unsigned long long)(stats->rx_length_errors + stats->rx_over_errors +
					stats->rx_crc_errors + stats->rx_frame_errors),
		   (unsigned long long)stats->rx_compressed,
		   (unsigned long long)stats->multicast,
		   (unsigned long long)stats->tx_bytes,
		   (unsigned long long)stats->tx_packets,
		   (unsigned long long)stats->tx_errors,
		   (unsigned long long)stats->tx_dropped,
		   (unsigned long long)stats->tx_fifo_errors,
		   (unsigned long long)stats->collisions,
		   (unsigned long long)(stats->tx_carrier_errors + stats->tx_aborted_errors +
					stats->tx_window_errors + stats->tx_heartbeat_errors),
		   (unsigned long long)stats->tx_compressed,
		   (unsigned int)dev_net(dev)->vrfid, dev->if_tag_a, dev->if_tag_b);
}

/* Two header lines, then a line per device. */
static int dev_seq_show(struct seq_file *seq, void *v)
{
	if (v == SEQ_START_TOKEN)
		seq_puts(seq, "Inter-|   Receive                            "
			      "                    |  Transmit\n"
			      " face |bytes    packets errs drop fifo frame "
			      "compressed multicast|bytes    packets errs "
			      "drop fifo colls carrier compressed\n");
	else
		dev_seq_printf_stats(seq, (struct net_device *)v);
	return 0;
}

extern "C" const struct seq_operations dev_seq_ops = {
	.start = dev_seq_start,
	.stop  = dev_seq_stop,
	.next  = dev_seq_next,
	.show  = dev_seq_show,
};

// Forcing a route's MTU. Every forced route designates one writable
// metrics array, so all forced routes show the metrics of the route most
// recently pointed at it, with the MTU forced last; a write to a forced
// route's metrics lands in the array. The array lives as long as the
// kernel: route release frees only metrics a route owns itself.
#include <linux/kernel.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/irqflags.h>
#include <net/dst.h>

/* The metric words (RTAX_MAX of them) and the guard word, all 0 at start
 * like the read-only default metrics. */
u32 lfts_dst_default_metrics[RTAX_MAX + 1];

void dst_set_mtu_force(struct dst_entry *dst, unsigned int mtu)
{
	unsigned long flags;

	/* Local interrupts stay off over the copy and the store, so the
	 * array never holds a mix of two routes' metrics. Readers take no
	 * lock. */
	local_irq_save(flags);
	if (dst->_metrics != (unsigned long)lfts_dst_default_metrics) {
		memmove(lfts_dst_default_metrics, DST_METRICS_PTR(dst), sizeof(u32) * RTAX_MAX);
		dst_init_metrics(dst, lfts_dst_default_metrics, false);
	}
	if (lfts_dst_default_metrics[RTAX_MTU - 1] != mtu)
		lfts_dst_default_metrics[RTAX_MTU - 1] = mtu;
	local_irq_restore(flags);
}
EXPORT_SYMBOL(dst_set_mtu_force);

/*
 * pakvo: interrupt side. The packet-info pool and list shared by the
 * interrupt work and the receive handler, the interrupt callbacks, the
 * tasklet and the periodic timer.
 *
 * The top halves, the tasklet's work, the receive scheduler and the punt
 * policer's refill are added here by the interrupt work; until then the
 * callbacks only count what they are given and the timer only re-arms.
 */
#define KPKT_SRC "kpkt_intr"
#include <linux/kernel.h>
#include <linux/slab.h>
#include <linux/mempool.h>
#include <linux/interrupt.h>
#include <linux/timer.h>
#include <linux/jiffies.h>

#include "kpkt.h"

#define VPKT_PKTINFO_RESERVE 2048
#define VPKT_REFILL_JIFFIES 250

extern "C" {
LIST_HEAD(vpkt_interrupt_queue);
DEFINE_SPINLOCK(vpkt_rx_intr_status_lock);
u32 vpkt_rx_fifo_cnt;
struct timer_list vpkt_periodic_timer;
/* calls of each callback, for the interrupt work and its tests */
u64 vpkt_cb_calls[4];
}

static struct kmem_cache *vpkt_pktinfo_cache;
static mempool_t *vpkt_pktinfo_pool;

static void vpkt_intr_tasklet_handler(unsigned long data);
static DECLARE_TASKLET(vpkt_intr_tasklet, vpkt_intr_tasklet_handler, 0);

static void vpkt_asic_rx_done_th(int asic, u32 cause)
{
	vpkt_cb_calls[0]++;
}

static void vpkt_asic_rx_error_th(int asic, u32 cause)
{
	vpkt_cb_calls[1]++;
}

static void vpkt_asic_tx_error_th(int asic, u32 cause)
{
	vpkt_cb_calls[2]++;
}

static void vpkt_asic_tx_done_th(int asic, u32 cause)
{
	vpkt_cb_calls[3]++;
}

extern "C" {
struct kelbe_int_cb vpkt_rx_complete = { vpkt_asic_rx_done_th, 16, 0, NULL };
struct kelbe_int_cb vpkt_rx_error = { vpkt_asic_rx_error_th, 17, 0, NULL };
struct kelbe_int_cb vpkt_tx_error = { vpkt_asic_tx_error_th, 19, 0, NULL };
struct kelbe_int_cb vpkt_tx_interrupt = { vpkt_asic_tx_done_th, 25, 0, NULL };
}

static void vpkt_intr_tasklet_handler(unsigned long data)
{
}

static void vpkt_punt_policer_timer_handle(unsigned long data)
{
	mod_timer(&vpkt_periodic_timer, jiffies + VPKT_REFILL_JIFFIES);
}

void vpkt_scheduler_init(void)
{
}

void vpkt_punt_policer_init(void)
{
	setup_timer(&vpkt_periodic_timer, vpkt_punt_policer_timer_handle, 0);
}

void vpkt_intr_start_timer(void)
{
	mod_timer(&vpkt_periodic_timer, jiffies + VPKT_REFILL_JIFFIES);
}

/* Unload: nothing scheduled may run the module's code afterwards. */
void vpkt_intr_stop(void)
{
	del_timer_sync(&vpkt_periodic_timer);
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

	info = vpkt_pktinfo_pool
		? (struct vpkt_pkt_info *)mempool_alloc(vpkt_pktinfo_pool, GFP_ATOMIC) : NULL;
	if (!info) {
		if (vpkt_trace_rx)
			printk(KERN_INFO "push pktinfo to fifo failed\n");
		return -1;
	}
	INIT_LIST_HEAD(&info->link);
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

void vpkt_free_fifo(struct vpkt_pkt_info *info)
{
	unsigned long flags;

	if (!info)
		return;
	spin_lock_irqsave(&vpkt_rx_intr_status_lock, flags);
	list_del(&info->link);
	spin_unlock_irqrestore(&vpkt_rx_intr_status_lock, flags);
	if (vpkt_pktinfo_pool)
		mempool_free(info, vpkt_pktinfo_pool);
}

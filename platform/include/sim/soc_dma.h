#pragma once
/*
 * Model of the SoC's DMA controller and its provider driver: one channel
 * with the memcpy and interrupt capabilities, registered with the DMA
 * engine (<linux/dmaengine.h>) while plugged, on the platform device
 * "soc-dma.0".
 *
 * A memcpy descriptor copies by bus address (a range that is not memory
 * the kernel owns, such as a freed buffer, is a memory fault). Submitted
 * descriptors get cookies in order; dma_async_issue_pending starts those
 * submitted so far; the channel's tasklet then copies and completes them
 * in order: the cookie is complete, the source (to device) and
 * destination (from device) pages are unmapped unless the descriptor's
 * DMA_COMPL_SKIP_SRC_UNMAP / DMA_COMPL_SKIP_DEST_UNMAP say otherwise, and
 * the callback runs (in the tasklet's softirq context).
 *
 * Held completions: started transfers wait until released, except that a
 * dma_sync_wait spinning on the channel lets the hardware move: the
 * transfers started so far finish in the wait.
 *
 * C++ for tests and the boot program.
 */
#include <cstddef>

namespace sim {

/* Registers the controller (0, or the registration's error). */
int soc_dma_plug();
/* Unregisters it; a channel still held by a client is a fault. Started
 * transfers are dropped. */
void soc_dma_unplug();
bool soc_dma_plugged();

/* Completions wait while held; releasing runs what waits (from the
 * tasklet, at the pump). */
void soc_dma_hold(bool hold);
/* The nth memcpy preparation / submission from now fails (1 = the next),
 * once: preparation gives no descriptor, submission a negative cookie. */
void soc_dma_fail_prep_nth(unsigned n);
void soc_dma_fail_submit_nth(unsigned n);

struct SocDmaCounts {
	unsigned long prepared;      /* descriptors handed out */
	unsigned long prep_failures;
	unsigned long submitted;     /* cookies given */
	unsigned long submit_failures;
	unsigned long issues;        /* device_issue_pending calls */
	unsigned long copies;        /* transfers the hardware carried out */
	unsigned long bytes;
	unsigned long completed;     /* descriptors completed */
	unsigned long callbacks;     /* completion callbacks run */
	unsigned long with_interrupt;/* descriptors prepared with DMA_PREP_INTERRUPT */
	unsigned long faults;        /* copies refused by the bus */
};
SocDmaCounts soc_dma_counts();
void soc_dma_clear_counts();
/* Submitted and not completed. */
size_t soc_dma_outstanding();
/* Clients holding the channel (0 or 1). */
int soc_dma_clients();

} // namespace sim

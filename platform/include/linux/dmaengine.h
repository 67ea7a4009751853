#pragma once
/* The DMA engine: providers (DMA controller drivers) register a
 * dma_device with its channels; clients take a channel, prepare transfer
 * descriptors on it, submit them (a cookie each, in order) and start the
 * channel's pending transfers; each descriptor completes with its
 * callback, in the provider's completion context (a tasklet).
 *
 * Channels are handed out by dma_request_channel only, each to one
 * client; dmaengine_get/dmaengine_put count the clients of the engine
 * (the kernel's table of shared channels for offload clients is not
 * kept). dma_sync_wait busy-waits as the kernel's does (5 s); while it
 * spins the provider's hardware moves (the stand-in's sim_poll entry),
 * and the completion work that its interrupt would bring runs on the
 * spinning thread as on a uniprocessor. */
#include <linux/types.h>
#include <linux/list.h>
#include <linux/dma-mapping.h>

struct device;

typedef s32 dma_cookie_t;
#define DMA_MIN_COOKIE 1

static inline int dma_submit_error(dma_cookie_t cookie)
{
	return cookie < 0 ? cookie : 0;
}

enum dma_status {
	DMA_SUCCESS = 0,
	DMA_IN_PROGRESS,
	DMA_PAUSED,
	DMA_ERROR,
};
#define DMA_COMPLETE DMA_SUCCESS

enum dma_transaction_type {
	DMA_MEMCPY,
	DMA_XOR,
	DMA_PQ,
	DMA_XOR_VAL,
	DMA_PQ_VAL,
	DMA_INTERRUPT,
	DMA_SG,
	DMA_PRIVATE,
	DMA_ASYNC_TX,
	DMA_SLAVE,
	DMA_CYCLIC,
	DMA_INTERLEAVE,
	DMA_TX_TYPE_END,
};

/* Flags of a prepared descriptor. Unless told to skip, the provider
 * unmaps a memcpy's source (to device) and destination (from device)
 * pages, for the transfer's length, when it completes. */
enum dma_ctrl_flags {
	DMA_PREP_INTERRUPT = 1 << 0,
	DMA_CTRL_ACK = 1 << 1,
	DMA_COMPL_SKIP_SRC_UNMAP = 1 << 2,
	DMA_COMPL_SKIP_DEST_UNMAP = 1 << 3,
	DMA_COMPL_SRC_UNMAP_SINGLE = 1 << 4,
	DMA_COMPL_DEST_UNMAP_SINGLE = 1 << 5,
	DMA_PREP_PQ_DISABLE_P = 1 << 6,
	DMA_PREP_PQ_DISABLE_Q = 1 << 7,
	DMA_PREP_CONTINUE = 1 << 8,
	DMA_PREP_FENCE = 1 << 9,
};

typedef struct {
	unsigned long bits[1];
} dma_cap_mask_t;

static inline void __dma_cap_set(enum dma_transaction_type tx, dma_cap_mask_t *m)
{
	m->bits[0] |= 1ul << tx;
}
static inline void __dma_cap_clear(enum dma_transaction_type tx, dma_cap_mask_t *m)
{
	m->bits[0] &= ~(1ul << tx);
}
static inline void __dma_cap_zero(dma_cap_mask_t *m)
{
	m->bits[0] = 0;
}
static inline int __dma_has_cap(enum dma_transaction_type tx, const dma_cap_mask_t *m)
{
	return !!(m->bits[0] & (1ul << tx));
}
#define dma_cap_set(tx, mask) __dma_cap_set((tx), &(mask))
#define dma_cap_clear(tx, mask) __dma_cap_clear((tx), &(mask))
#define dma_cap_zero(mask) __dma_cap_zero(&(mask))
#define dma_has_cap(tx, mask) __dma_has_cap((tx), &(mask))

typedef void (*dma_async_tx_callback)(void *dma_async_param);

struct dma_device;

struct dma_chan {
	struct dma_device *device;
	dma_cookie_t cookie;            /* last cookie handed out */
	dma_cookie_t completed_cookie;  /* last cookie completed */
	int chan_id;
	int client_count;
	int table_count;
	struct list_head device_node;
	void *private_;
};

struct dma_async_tx_descriptor {
	dma_cookie_t cookie;
	enum dma_ctrl_flags flags;
	dma_addr_t phys;
	struct dma_chan *chan;
	dma_cookie_t (*tx_submit)(struct dma_async_tx_descriptor *tx);
	dma_async_tx_callback callback;
	void *callback_param;
};

struct dma_tx_state {
	dma_cookie_t last;
	dma_cookie_t used;
	u32 residue;
};

struct dma_device {
	unsigned int chancnt;
	unsigned int privatecnt;
	struct list_head channels;
	struct list_head global_node;
	dma_cap_mask_t cap_mask;
	int dev_id;
	struct device *dev;

	int (*device_alloc_chan_resources)(struct dma_chan *chan);
	void (*device_free_chan_resources)(struct dma_chan *chan);
	struct dma_async_tx_descriptor *(*device_prep_dma_memcpy)(struct dma_chan *chan,
								  dma_addr_t dest, dma_addr_t src,
								  size_t len, unsigned long flags);
	struct dma_async_tx_descriptor *(*device_prep_dma_interrupt)(struct dma_chan *chan,
								     unsigned long flags);
	enum dma_status (*device_tx_status)(struct dma_chan *chan, dma_cookie_t cookie,
					    struct dma_tx_state *txstate);
	void (*device_issue_pending)(struct dma_chan *chan);
	/* stand-in: one step of the hardware while a CPU busy-waits on it */
	void (*sim_poll)(struct dma_chan *chan);
};

typedef bool (*dma_filter_fn)(struct dma_chan *chan, void *filter_param);

#ifdef __cplusplus
extern "C" {
#endif
/* clients */
void dmaengine_get(void);
void dmaengine_put(void);
struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn,
				       void *fn_param);
void dma_release_channel(struct dma_chan *chan);
enum dma_status dma_sync_wait(struct dma_chan *chan, dma_cookie_t cookie);
/* providers */
int dma_async_device_register(struct dma_device *device);
void dma_async_device_unregister(struct dma_device *device);
void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx, struct dma_chan *chan);
#ifdef __cplusplus
}
#endif

#define dma_request_channel(mask, x, y) __dma_request_channel(&(mask), x, y)

static inline dma_cookie_t dmaengine_submit(struct dma_async_tx_descriptor *desc)
{
	return desc->tx_submit(desc);
}

static inline void dma_async_issue_pending(struct dma_chan *chan)
{
	chan->device->device_issue_pending(chan);
}

static inline void async_tx_ack(struct dma_async_tx_descriptor *tx)
{
	tx->flags = (enum dma_ctrl_flags)(tx->flags | DMA_CTRL_ACK);
}

static inline int async_tx_test_ack(struct dma_async_tx_descriptor *tx)
{
	return (tx->flags & DMA_CTRL_ACK) == DMA_CTRL_ACK;
}

static inline enum dma_status dma_async_is_complete(dma_cookie_t cookie, dma_cookie_t last_complete,
						    dma_cookie_t last_used)
{
	if (last_complete <= last_used) {
		if (cookie <= last_complete || cookie > last_used)
			return DMA_SUCCESS;
	} else {
		if (cookie <= last_complete && cookie > last_used)
			return DMA_SUCCESS;
	}
	return DMA_IN_PROGRESS;
}

static inline enum dma_status dma_async_is_tx_complete(struct dma_chan *chan, dma_cookie_t cookie,
						       dma_cookie_t *last, dma_cookie_t *used)
{
	struct dma_tx_state state;
	enum dma_status status;

	status = chan->device->device_tx_status(chan, cookie, &state);
	if (last)
		*last = state.last;
	if (used)
		*used = state.used;
	return status;
}

/* Cookie book-keeping of providers (called under the channel's lock). */
static inline void dma_cookie_init(struct dma_chan *chan)
{
	chan->cookie = DMA_MIN_COOKIE;
	chan->completed_cookie = DMA_MIN_COOKIE;
}

static inline dma_cookie_t dma_cookie_assign(struct dma_async_tx_descriptor *tx)
{
	struct dma_chan *chan = tx->chan;
	dma_cookie_t cookie = chan->cookie + 1;

	if (cookie < DMA_MIN_COOKIE)
		cookie = DMA_MIN_COOKIE;
	tx->cookie = chan->cookie = cookie;
	return cookie;
}

static inline void dma_cookie_complete(struct dma_async_tx_descriptor *tx)
{
	tx->chan->completed_cookie = tx->cookie;
	tx->cookie = 0;
}

static inline enum dma_status dma_cookie_status(struct dma_chan *chan, dma_cookie_t cookie,
						struct dma_tx_state *state)
{
	dma_cookie_t used = chan->cookie, complete = chan->completed_cookie;

	if (state) {
		state->last = complete;
		state->used = used;
		state->residue = 0;
	}
	return dma_async_is_complete(cookie, complete, used);
}

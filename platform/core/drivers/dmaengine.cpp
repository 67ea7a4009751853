// The DMA engine core: the list of registered DMA devices, channel
// hand-out to clients, the client count, and the busy wait on a cookie.
#include <linux/kernel.h>
#include <linux/dmaengine.h>
#include <linux/device.h>
#include <linux/delay.h>
#include <linux/jiffies.h>
#include <linux/sched.h>

#include <mutex>

namespace {
// Guards the device list, the client count, the device ids and each channel's hold state. Filters
// and the alloc and free hooks run with it held, and it is not recursive, so none of them may
// request or release a channel.
std::mutex dma_list_mutex;
LIST_HEAD(dma_device_list);
int dmaengine_ref_count;
// Counts up only, so the id of an unregistered device is not handed out again.
int next_dev_id;

/* lock held */
bool device_satisfies_mask(struct dma_device *d, const dma_cap_mask_t *want)
{
	// Every wanted bit must be present: a device with 0b011 fails a want of 0b101, since the AND
	// gives 0b001, while one with 0b111 passes. An empty want passes any device.
	return (d->cap_mask.bits[0] & want->bits[0]) == want->bits[0];
}
} // namespace

extern "C" void dmaengine_get(void)
{
	std::lock_guard<std::mutex> g(dma_list_mutex);
	dmaengine_ref_count++;
}

extern "C" void dmaengine_put(void)
{
	std::lock_guard<std::mutex> g(dma_list_mutex);
	if (dmaengine_ref_count <= 0) {
		printk(KERN_ERR "dmaengine: dmaengine_put without dmaengine_get\n");
		__sim_warn(__FILE__, __LINE__, "unbalanced dmaengine_put");
		return;
	}
	dmaengine_ref_count--;
}

/* A free channel of the first device that has every capability of the
 * mask and that the filter accepts; it becomes the caller's alone. */
extern "C" struct dma_chan *__dma_request_channel(const dma_cap_mask_t *mask, dma_filter_fn fn,
						  void *fn_param)
{
	struct dma_device *d;
	struct dma_chan *chan;

	might_sleep();
	std::lock_guard<std::mutex> g(dma_list_mutex);
	list_for_each_entry(d, &dma_device_list, global_node) {
		if (mask && !device_satisfies_mask(d, mask))
			continue;
		list_for_each_entry(chan, &d->channels, device_node) {
			if (chan->client_count)
				continue;
			if (fn && !fn(chan, fn_param))
				continue;
			// The hook runs before the channel is marked as held, so a failure leaves it free and
			// the search goes on to the next channel.
			if (d->device_alloc_chan_resources) {
				int r = d->device_alloc_chan_resources(chan);
				if (r < 0) {
					printk(KERN_DEBUG "dmaengine: failed to get channel %d: (%d)\n",
					       chan->chan_id, r);
					continue;
				}
			}
			chan->client_count = 1;
			// privatecnt is the number of held channels; DMA_PRIVATE stays set while it is above
			// zero.
			d->privatecnt++;
			dma_cap_set(DMA_PRIVATE, d->cap_mask);
			return chan;
		}
	}
	return NULL;
}

extern "C" void dma_release_channel(struct dma_chan *chan)
{
	if (!chan)
		return;
	might_sleep();
	std::lock_guard<std::mutex> g(dma_list_mutex);
	// Stops a second release here, as it would drive privatecnt below the number of channels
	// really held.
	if (chan->client_count != 1) {
		printk(KERN_ERR "dmaengine: release of channel %d with %d clients\n", chan->chan_id,
		       chan->client_count);
		__sim_warn(__FILE__, __LINE__, "dma_release_channel of a channel not held");
		return;
	}
	chan->client_count = 0;
	if (chan->device->device_free_chan_resources)
		chan->device->device_free_chan_resources(chan);
	// With two channels held, the first release leaves 1 and keeps the flag; the second reaches 0
	// and clears it.
	if (--chan->device->privatecnt == 0)
		dma_cap_clear(DMA_PRIVATE, chan->device->cap_mask);
}

extern "C" enum dma_status dma_sync_wait(struct dma_chan *chan, dma_cookie_t cookie)
{
	unsigned long timeout = jiffies + msecs_to_jiffies(5000);
	enum dma_status status;

	// Queued descriptors may not have started yet; without this push the loop could wait for work
	// that never begins.
	dma_async_issue_pending(chan);
	for (;;) {
		status = dma_async_is_tx_complete(chan, cookie, NULL, NULL);
		if (time_after_eq(jiffies, timeout)) {
			printk(KERN_ERR "%s: timeout!\n", __func__);
			return DMA_ERROR;
		}
		if (status != DMA_IN_PROGRESS)
			break;
		// Lets a simulated device advance its transfer from inside the wait.
		if (chan->device->sim_poll)
			chan->device->sim_poll(chan);
		udelay(10);
	}
	return status;
}

extern "C" int dma_async_device_register(struct dma_device *device)
{
	struct dma_chan *chan;
	int n = 0;

	if (!device || !device->device_tx_status || !device->device_issue_pending)
		return -EIO;
	if (dma_has_cap(DMA_MEMCPY, device->cap_mask) && !device->device_prep_dma_memcpy)
		return -EIO;
	std::lock_guard<std::mutex> g(dma_list_mutex);
	device->dev_id = next_dev_id++;
	// The driver must have filled the channel list beforehand. Channels are numbered from 0 in
	// list order.
	list_for_each_entry(chan, &device->channels, device_node) {
		chan->device = device;
		chan->chan_id = n++;
		chan->client_count = 0;
	}
	device->chancnt = (unsigned int)n;
	device->privatecnt = 0;
	dma_cap_clear(DMA_PRIVATE, device->cap_mask);
	// Appending makes requests try devices in registration order.
	list_add_tail(&device->global_node, &dma_device_list);
	return 0;
}

/* A channel still held by a client is a fault of that client (it keeps a
 * pointer into a device that is going away). */
extern "C" void dma_async_device_unregister(struct dma_device *device)
{
	struct dma_chan *chan;

	std::lock_guard<std::mutex> g(dma_list_mutex);
	// The device leaves the list even if channels are still held; the loop below only reports
	// them.
	list_del(&device->global_node);
	list_for_each_entry(chan, &device->channels, device_node) {
		if (chan->client_count) {
			printk(KERN_ERR "dma_async_device_unregister called while %d clients hold dma%dchan%d\n",
			       chan->client_count, device->dev_id, chan->chan_id);
			__sim_warn(__FILE__, __LINE__, "DMA device unregistered with a channel in use");
		}
	}
}

extern "C" void dma_async_tx_descriptor_init(struct dma_async_tx_descriptor *tx,
					     struct dma_chan *chan)
{
	tx->chan = chan;
}

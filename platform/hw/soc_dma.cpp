// Model of the SoC's DMA controller with its provider driver: one memcpy
// channel registered with the DMA engine, copying by bus address and
// completing in order from a tasklet (see <sim/soc_dma.h>).
#include <sim/soc_dma.h>
#include <sim/mem.h>
#include <sim/time.h>

#include <linux/kernel.h>
#include <linux/dmaengine.h>
#include <linux/dma-mapping.h>
#include <linux/interrupt.h>
#include <linux/platform_device.h>
#include <linux/err.h>

#include <deque>
#include <mutex>
#include <vector>

namespace sim {

namespace {

// A transfer starts in prep_memcpy as a Desc, gets its cookie and a place on the submitted queue
// in tx_submit, and moves to the started queue in issue_pending. The tasklet then copies the
// bytes, completes the cookie, unmaps the buffers, runs the client's callback and frees the Desc.
// A busy wait through poll can do the copying earlier, even while transfers are held. One mutex
// guards the queues and counters, but it is released for unmapping and callbacks.
struct Desc {
	struct dma_async_tx_descriptor tx;
	dma_addr_t dst, src;
	size_t len;
	unsigned long flags;
	bool copied = false;  /* the hardware moved the bytes */
};

struct Model {
	std::recursive_mutex mu;
	bool plugged = false;
	bool hold = false;
	bool poll_release = false;  /* a busy wait let the hardware move */
	// Countdowns to one injected failure; 0 means off.
	unsigned fail_prep = 0, fail_submit = 0;
	SocDmaCounts counts{};
	std::deque<Desc *> submitted;  /* cookie order, not started */
	std::deque<Desc *> started;    /* cookie order */
	struct platform_device *pdev = nullptr;
	struct dma_device dev {};
	struct dma_chan chan {};
	struct tasklet_struct tasklet {};
};

Model &m()
{
	static Model *model = new Model;
	return *model;
}

Desc *to_desc(struct dma_async_tx_descriptor *tx)
{
	return container_of(tx, Desc, tx);
}

/* mu held */
void copy_one(Model &md, Desc *d)
{
	// poll may have copied this one before the tasklet reaches it, and the bytes must not move
	// twice.
	if (d->copied)
		return;
	// Set before the attempt, so a faulting transfer is not tried again. It still completes like
	// the others, and the fault shows just in the counts.
	d->copied = true;
	std::vector<uint8_t> buf(d->len);
	if (d->len && (dma_read(d->src, buf.data(), d->len) || dma_write(d->dst, buf.data(), d->len))) {
		md.counts.faults++;
		return;
	}
	md.counts.copies++;
	md.counts.bytes += d->len;
}

/* Completes the started transfers in order, up to the first one that
 * waits for a release. */
void tasklet_fn(unsigned long)
{
	Model &md = m();
	for (;;) {
		Desc *d;
		{
			// Taken afresh for each transfer, so work that a callback submits and issues is seen
			// by the next round.
			std::lock_guard<std::recursive_mutex> g(md.mu);
			if (md.started.empty())
				return;
			d = md.started.front();
			// A hold stops at the first transfer not yet copied, which keeps completion in order.
			// Those that poll has copied pass through.
			if (md.hold && !d->copied)
				return;
			// Once off the queue the Desc belongs to this loop, and drop_all can no longer free
			// it.
			md.started.pop_front();
			copy_one(md, d);
			// Precedes the callback, so a client that checks the cookie from its callback finds it
			// complete.
			dma_cookie_complete(&d->tx);
			md.counts.completed++;
		}
		struct device *dev = md.dev.dev;
		// Unmapping is the default and the client opts out by flag; the single or page variant has
		// to match how it mapped the buffer.
		if (!(d->flags & DMA_COMPL_SKIP_SRC_UNMAP)) {
			if (d->flags & DMA_COMPL_SRC_UNMAP_SINGLE)
				dma_unmap_single(dev, d->src, d->len, DMA_TO_DEVICE);
			else
				dma_unmap_page(dev, d->src, d->len, DMA_TO_DEVICE);
		}
		if (!(d->flags & DMA_COMPL_SKIP_DEST_UNMAP)) {
			if (d->flags & DMA_COMPL_DEST_UNMAP_SINGLE)
				dma_unmap_single(dev, d->dst, d->len, DMA_FROM_DEVICE);
			else
				dma_unmap_page(dev, d->dst, d->len, DMA_FROM_DEVICE);
		}
		if (d->tx.callback) {
			{
				std::lock_guard<std::recursive_mutex> g(md.mu);
				md.counts.callbacks++;
			}
			d->tx.callback(d->tx.callback_param);
		}
		// Must come last, as the callback and its parameter live inside the descriptor.
		delete d;
	}
}

dma_cookie_t tx_submit(struct dma_async_tx_descriptor *tx)
{
	Model &md = m();
	Desc *d = to_desc(tx);
	std::lock_guard<std::recursive_mutex> g(md.mu);
	// With fail_submit at 2, the first call lowers it to 1 and goes on, the second reaches 0 and
	// fails, and later calls pass.
	if (md.fail_submit && --md.fail_submit == 0) {
		md.counts.submit_failures++;
		// A failed submit consumes the descriptor, so the client must not use tx after a negative
		// cookie.
		delete d;
		return -EIO;
	}
	// Assigned under the same lock as the push, which keeps the queue in cookie order.
	dma_cookie_t c = dma_cookie_assign(tx);
	md.submitted.push_back(d);
	md.counts.submitted++;
	return c;
}

struct dma_async_tx_descriptor *prep_memcpy(struct dma_chan *chan, dma_addr_t dest, dma_addr_t src,
					    size_t len, unsigned long flags)
{
	Model &md = m();
	std::lock_guard<std::recursive_mutex> g(md.mu);
	if (md.fail_prep && --md.fail_prep == 0) {
		md.counts.prep_failures++;
		return NULL;
	}
	// Empty transfers are refused, though they still use up a step of the fail_prep countdown.
	if (!len)
		return NULL;
	Desc *d = new Desc;
	// new leaves tx uninitialised; zeroing it gives the null callback that tasklet_fn tests for.
	memset(&d->tx, 0, sizeof(d->tx));
	dma_async_tx_descriptor_init(&d->tx, chan);
	d->tx.flags = (enum dma_ctrl_flags)flags;
	d->tx.tx_submit = tx_submit;
	d->dst = dest;
	d->src = src;
	d->len = len;
	d->flags = flags;
	md.counts.prepared++;
	if (flags & DMA_PREP_INTERRUPT)
		md.counts.with_interrupt++;
	return &d->tx;
}

void issue_pending(struct dma_chan *)
{
	Model &md = m();
	{
		std::lock_guard<std::recursive_mutex> g(md.mu);
		md.counts.issues++;
		while (!md.submitted.empty()) {
			md.started.push_back(md.submitted.front());
			md.submitted.pop_front();
		}
		// While held, the transfers stay on started until soc_dma_hold(false) or poll schedules
		// the tasklet.
		if (md.started.empty() || md.hold)
			return;
	}
	tasklet_schedule(&md.tasklet);
}

enum dma_status tx_status(struct dma_chan *chan, dma_cookie_t cookie, struct dma_tx_state *st)
{
	std::lock_guard<std::recursive_mutex> g(m().mu);
	return dma_cookie_status(chan, cookie, st);
}

/* The CPU spins on the channel: the hardware finishes what was started
 * and raises its interrupt, whose completion work runs here when this
 * context may run softirqs (as on a uniprocessor). */
void poll(struct dma_chan *)
{
	Model &md = m();
	{
		std::lock_guard<std::recursive_mutex> g(md.mu);
		if (md.started.empty())
			return;
		// Copying ignores the hold on purpose of order: the copied mark is what lets these
		// transfers past the hold check in tasklet_fn.
		for (Desc *d : md.started)
			copy_one(md, d);
	}
	tasklet_schedule(&md.tasklet);
	// In interrupt context or with interrupts off, completion is just left scheduled.
	if (!in_interrupt() && !irqs_disabled())
		run_softirqs();
}

int alloc_chan(struct dma_chan *chan)
{
	std::lock_guard<std::recursive_mutex> g(m().mu);
	dma_cookie_init(chan);
	return 1;
}

// Frees transfers without completing, unmapping or calling back. Call with mu held.
void drop_all(Model &md)
{
	for (auto *q : { &md.submitted, &md.started }) {
		for (Desc *d : *q)
			delete d;
		q->clear();
	}
}

void free_chan(struct dma_chan *)
{
	Model &md = m();
	std::lock_guard<std::recursive_mutex> g(md.mu);
	if (!md.started.empty() || !md.submitted.empty()) {
		printk(KERN_ERR "soc-dma: channel released with %zu transfers outstanding\n",
		       md.started.size() + md.submitted.size());
		drop_all(md);
	}
}

} // namespace

int soc_dma_plug()
{
	Model &md = m();
	if (md.plugged)
		return -EBUSY;
	struct platform_device *pdev = platform_device_register_simple("soc-dma", 0, NULL, 0);
	if (IS_ERR_OR_NULL(pdev))
		return pdev ? (int)PTR_ERR(pdev) : -ENOMEM;
	{
		std::lock_guard<std::recursive_mutex> g(md.mu);
		md.pdev = pdev;
		// The structures outlive an unplug, so they are cleared before being filled again.
		md.dev = {};
		md.chan = {};
		INIT_LIST_HEAD(&md.dev.channels);
		// The channel must be on the device's list before registration, which walks that list.
		list_add_tail(&md.chan.device_node, &md.dev.channels);
		md.chan.device = &md.dev;
		dma_cap_zero(md.dev.cap_mask);
		dma_cap_set(DMA_MEMCPY, md.dev.cap_mask);
		dma_cap_set(DMA_INTERRUPT, md.dev.cap_mask);
		md.dev.dev = &pdev->dev;
		md.dev.device_alloc_chan_resources = alloc_chan;
		md.dev.device_free_chan_resources = free_chan;
		md.dev.device_prep_dma_memcpy = prep_memcpy;
		md.dev.device_tx_status = tx_status;
		md.dev.device_issue_pending = issue_pending;
		md.dev.sim_poll = poll;
		tasklet_init(&md.tasklet, tasklet_fn, 0);
		md.hold = false;
		md.fail_prep = md.fail_submit = 0;
	}
	int r = dma_async_device_register(&md.dev);
	// On failure the platform device is taken back and plugged stays false, so a later plug can
	// try again.
	if (r) {
		platform_device_unregister(pdev);
		md.pdev = nullptr;
		return r;
	}
	md.plugged = true;
	return 0;
}

void soc_dma_unplug()
{
	Model &md = m();
	if (!md.plugged)
		return;
	// Order matters: first the engine lets go of the device, then the tasklet is stopped, and
	// after that the leftover descriptors can be freed with nobody using them.
	dma_async_device_unregister(&md.dev);
	tasklet_kill(&md.tasklet);
	{
		std::lock_guard<std::recursive_mutex> g(md.mu);
		drop_all(md);
		md.hold = false;
	}
	platform_device_unregister(md.pdev);
	md.pdev = nullptr;
	md.plugged = false;
}

bool soc_dma_plugged() { return m().plugged; }

void soc_dma_hold(bool hold)
{
	Model &md = m();
	bool run;
	{
		std::lock_guard<std::recursive_mutex> g(md.mu);
		md.hold = hold;
		// Releasing has to schedule the tasklet itself, because issue_pending skipped that while
		// held.
		run = !hold && !md.started.empty();
	}
	if (run)
		tasklet_schedule(&md.tasklet);
}

void soc_dma_fail_prep_nth(unsigned n)
{
	std::lock_guard<std::recursive_mutex> g(m().mu);
	m().fail_prep = n;
}

void soc_dma_fail_submit_nth(unsigned n)
{
	std::lock_guard<std::recursive_mutex> g(m().mu);
	m().fail_submit = n;
}

SocDmaCounts soc_dma_counts()
{
	std::lock_guard<std::recursive_mutex> g(m().mu);
	return m().counts;
}

void soc_dma_clear_counts()
{
	std::lock_guard<std::recursive_mutex> g(m().mu);
	m().counts = {};
}

size_t soc_dma_outstanding()
{
	std::lock_guard<std::recursive_mutex> g(m().mu);
	// A transfer whose callback is running has already left the queues and is not counted.
	return m().submitted.size() + m().started.size();
}

int soc_dma_clients()
{
	std::lock_guard<std::recursive_mutex> g(m().mu);
	return m().plugged ? m().chan.client_count : 0;
}

} // namespace sim

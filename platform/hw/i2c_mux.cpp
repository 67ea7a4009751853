// The fake I2C mux: one channel selected at a time, classic callbacks or
// non-blocking ones whose completion a test can hold back.
#include <sim/i2c.h>

#include <linux/errno.h>

#include <algorithm>

#include "i2c_glue.h"

namespace sim {

// The number of segments sets the valid channel ids, 0 to channels - 1.
I2cMux::I2cMux(const std::string &name, int channels) : name_(name), segs_(channels) {}

I2cMux::~I2cMux()
{
	remove_all();
}

/* The operation a callback works for: the channel's entry in flight, or,
 * in a classic transfer (no entry), the calling thread's. */
static const void *owner_of(struct i2c_adapter *chan_adap)
{
	// During registration the record has no adapter yet, so chan_adap may be null and the thread's
	// token is used.
	struct i2c_mux_priv *priv =
		chan_adap ? static_cast<struct i2c_mux_priv *>(chan_adap->algo_data) : nullptr;

	if (priv && priv->cur_entry)
		return priv->cur_entry;
	return i2c_glue::thread_token();
}

struct i2c_adapter *I2cMux::add_classic(I2cSegment &segment, struct i2c_adapter *parent, u32 chan,
					bool with_deselect, u32 force_nr, unsigned int adapter_class)
{
	// The record has to exist first: its address goes to the I2C core as mux_priv and comes back
	// in each callback.
	Chan *cp = new_chan(segment, parent, chan, with_deselect);
	if (!cp)
		return nullptr;
	struct i2c_adapter *adap = i2c_glue::add_mux_adapter(parent, dev, cp, force_nr, chan,
							     adapter_class, cb_select,
							     with_deselect ? cb_deselect : nullptr);
	return bind_chan(cp, adap);
}

struct i2c_adapter *I2cMux::add_delayed(I2cSegment &segment, struct i2c_adapter *parent, u32 chan,
					bool with_deselect, u32 force_nr, unsigned int adapter_class)
{
	Chan *cp = new_chan(segment, parent, chan, with_deselect);
	if (!cp)
		return nullptr;
	struct i2c_adapter *adap = i2c_glue::add_mux_adapter_delayed_select(
		parent, dev, cp, force_nr, chan, adapter_class, cb_select_nb,
		with_deselect ? cb_deselect_nb : nullptr);
	return bind_chan(cp, adap);
}

/* A channel record on this mux, before its adapter exists. */
I2cMux::Chan *I2cMux::new_chan(I2cSegment &segment, struct i2c_adapter *parent, u32 chan,
			       bool with_deselect)
{
	// Held by unique_ptr so that the record's address stays the same while chans_ grows or
	// shrinks.
	auto c = std::make_unique<Chan>(Chan{this, chan, nullptr, with_deselect});
	Chan *cp = c.get();
	std::lock_guard<std::recursive_mutex> g(mu_);
	if (chan >= segs_.size())
		return nullptr;
	// The first channel attaches the mux to its segment; later ones leave that binding alone.
	if (!on_) {
		on_ = &segment;
		segment.muxes.push_back(this);
	}
	parent_ = parent;
	chans_.push_back(std::move(c));
	return cp;
}

/* Records the channel's adapter, or drops the record when none was made. */
struct i2c_adapter *I2cMux::bind_chan(Chan *cp, struct i2c_adapter *adap)
{
	std::lock_guard<std::recursive_mutex> g(mu_);
	cp->adap = adap;
	if (!adap)
		forget(cp);
	return adap;
}

// Destroys the record, so cp is dead afterwards. Callers hold mu_.
void I2cMux::forget(Chan *cp)
{
	for (auto it = chans_.begin(); it != chans_.end(); ++it)
		if (it->get() == cp) {
			chans_.erase(it);
			break;
		}
}

struct i2c_adapter *I2cMux::channel(u32 chan) const
{
	std::lock_guard<std::recursive_mutex> g(mu_);
	for (auto &c : chans_)
		if (c->id == chan)
			return c->adap;
	return nullptr;
}

void I2cMux::remove(u32 chan)
{
	struct i2c_adapter *adap = nullptr;
	Chan *cp = nullptr;
	{
		std::lock_guard<std::recursive_mutex> g(mu_);
		for (auto &c : chans_)
			if (c->id == chan) {
				cp = c.get();
				adap = c->adap;
			}
	}
	if (!cp)
		return;
	// Called without mu_, so callbacks on other threads can still take it. The record is freed
	// only after the adapter is gone, because callbacks reach it through mux_priv.
	i2c_glue::del_mux_adapter(adap);
	std::lock_guard<std::recursive_mutex> g(mu_);
	forget(cp);
}

void I2cMux::remove_all()
{
	// Fetches one id per round and lets go of the lock, since remove() changes chans_ itself.
	for (;;) {
		u32 id;
		{
			std::lock_guard<std::recursive_mutex> g(mu_);
			if (chans_.empty())
				break;
			id = chans_.back()->id;
		}
		remove(id);
	}
	std::lock_guard<std::recursive_mutex> g(mu_);
	if (on_) {
		auto &v = on_->muxes;
		v.erase(std::remove(v.begin(), v.end(), this), v.end());
		on_ = nullptr;
	}
}

int I2cMux::selected() const
{
	std::lock_guard<std::recursive_mutex> g(mu_);
	return selected_;
}

void I2cMux::script_select(const I2cMuxStep &s)
{
	std::lock_guard<std::recursive_mutex> g(mu_);
	sel_scripts_.push_back(s);
}

void I2cMux::script_deselect(const I2cMuxStep &s)
{
	std::lock_guard<std::recursive_mutex> g(mu_);
	desel_scripts_.push_back(s);
}

bool I2cMux::pending() const
{
	std::lock_guard<std::recursive_mutex> g(mu_);
	return pend_;
}

void I2cMux::do_select(Chan *c)
{
	// Counts a switch away from a channel that has a deselect callback but was not deselected.
	// With channel 0 of that kind still selected, selecting 1 adds one; selecting 0 again adds
	// nothing. A selected_ of -1 means no channel.
	if (selected_ >= 0 && selected_ != (int)c->id) {
		for (auto &o : chans_)
			if ((int)o->id == selected_ && o->has_deselect)
				select_while_selected++;
	}
	selected_ = (int)c->id;
	selects++;
	events.push_back("select " + std::to_string(c->id));
}

void I2cMux::do_deselect(Chan *c)
{
	// Deselecting a channel that is not the selected one is counted and logged, but leaves the
	// selection alone.
	if (selected_ == (int)c->id)
		selected_ = -1;
	deselects++;
	events.push_back("deselect " + std::to_string(c->id));
}

int I2cMux::cb_select(struct i2c_adapter *parent, void *mux_priv, u32 chan)
{
	Chan *c = static_cast<Chan *>(mux_priv);
	I2cMux *m = c->mux;
	const void *op = owner_of(c->adap);

	(void)chan;
	// Opens the operation on the parent for the checker. It stays open until cb_deselect() if the
	// channel has one; otherwise, or on failure, it is closed in this function.
	i2c_checker::begin(parent, op);
	std::lock_guard<std::recursive_mutex> g(m->mu_);
	if (m->classic_select_error) {
		m->events.push_back("select failed " + std::to_string(c->id));
		i2c_checker::end(parent, op);
		return m->classic_select_error;
	}
	m->do_select(c);
	if (!c->has_deselect)
		i2c_checker::end(parent, op);
	return 0;
}

int I2cMux::cb_deselect(struct i2c_adapter *parent, void *mux_priv, u32 chan)
{
	Chan *c = static_cast<Chan *>(mux_priv);
	I2cMux *m = c->mux;
	const void *op = owner_of(c->adap);

	(void)chan;
	{
		std::lock_guard<std::recursive_mutex> g(m->mu_);
		m->do_deselect(c);
	}
	i2c_checker::end(parent, op);
	return 0;
}

int I2cMux::cb_select_nb(struct i2c_adapter *parent, void *mux_priv, u32 chan,
			 i2c_mux_complete_fn done, struct i2c_mux_priv *priv)
{
	Chan *c = static_cast<Chan *>(mux_priv);
	I2cMux *m = c->mux;
	const void *op = priv->cur_entry;

	(void)chan;
	i2c_checker::begin(parent, op);
	std::lock_guard<std::recursive_mutex> g(m->mu_);
	// Each scripted step serves one call, oldest first; with none left the default applies.
	I2cMuxStep s = m->sel_scripts_.empty() ? m->default_select : m->sel_scripts_.front();
	if (!m->sel_scripts_.empty())
		m->sel_scripts_.pop_front();
	// The mux has a single pending slot, shared by select and deselect. The channel is not
	// selected until finish() runs, and 0 tells the core to wait for done.
	if (s.mode == I2cMuxStep::LATER) {
		m->pend_ = true;
		m->pend_select_ = true;
		m->pend_chan_ = c;
		m->pend_status_ = s.status;
		m->pend_fn_ = done;
		m->pend_priv_ = priv;
		m->events.push_back("select pending " + std::to_string(c->id));
		return 0;
	}
	if (s.status < 0) {
		m->events.push_back("select failed " + std::to_string(c->id));
		i2c_checker::end(parent, op);
		return s.status;
	}
	m->do_select(c);
	if (!c->has_deselect)
		i2c_checker::end(parent, op);
	// 1 means finished already, so done is not called.
	return 1;
}

int I2cMux::cb_deselect_nb(struct i2c_adapter *parent, void *mux_priv, u32 chan,
			   i2c_mux_complete_fn done, struct i2c_mux_priv *priv)
{
	Chan *c = static_cast<Chan *>(mux_priv);
	I2cMux *m = c->mux;
	// The checker's operation was opened by the select, so this callback only closes it: here, or
	// in finish() when the step is held back.
	const void *op = priv->cur_entry;

	(void)chan;
	std::lock_guard<std::recursive_mutex> g(m->mu_);
	I2cMuxStep s = m->desel_scripts_.empty() ? m->default_deselect : m->desel_scripts_.front();
	if (!m->desel_scripts_.empty())
		m->desel_scripts_.pop_front();
	if (s.mode == I2cMuxStep::LATER) {
		m->pend_ = true;
		m->pend_select_ = false;
		m->pend_chan_ = c;
		m->pend_status_ = s.status;
		m->pend_fn_ = done;
		m->pend_priv_ = priv;
		m->events.push_back("deselect pending " + std::to_string(c->id));
		return 0;
	}
	// A failed deselect leaves selected_ as it was, yet still ends the operation.
	if (s.status < 0)
		m->events.push_back("deselect failed " + std::to_string(c->id));
	else
		m->do_deselect(c);
	i2c_checker::end(parent, op);
	return s.status < 0 ? s.status : 1;
}

// Completes the held-back step in two stages: the mux state changes under mu_, then the core's
// callback runs as an interrupt. Returns false when nothing is pending.
bool I2cMux::finish()
{
	i2c_mux_complete_fn fn;
	struct i2c_mux_priv *priv;
	int status;
	{
		std::lock_guard<std::recursive_mutex> g(mu_);
		if (!pend_)
			return false;
		// The slot is freed and its fields copied before the callback runs, because the callback
		// may lead to a new step that fills the slot again.
		pend_ = false;
		Chan *c = pend_chan_;
		const void *op = pend_priv_->cur_entry;
		fn = pend_fn_;
		priv = pend_priv_;
		status = pend_status_;
		if (pend_select_) {
			if (status == 0) {
				do_select(c);
				if (!c->has_deselect)
					i2c_checker::end(parent_, op);
			} else {
				events.push_back("select failed " + std::to_string(c->id));
				i2c_checker::end(parent_, op);
			}
		} else {
			if (status < 0)
				events.push_back("deselect failed " + std::to_string(c->id));
			else
				do_deselect(c);
			i2c_checker::end(parent_, op);
		}
	}
	// Outside the lock, since the completion may run other mux callbacks, also on another thread.
	i2c_glue::in_hardirq([fn, priv, status] { fn(priv, status); });
	return true;
}

} // namespace sim

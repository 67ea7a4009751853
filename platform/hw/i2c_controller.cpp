// The fake I2C controller: classic and non-blocking operations, each
// present or absent, completions scripted per operation, a bus of device
// models behind it.
#include <sim/i2c.h>

#include <linux/errno.h>
#include <linux/string.h>
#include <linux/delay.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "i2c_glue.h"

namespace sim {

I2cController::I2cController(const std::string &name, unsigned ops)
{
	// Clearing the tables leaves every operation not selected in ops null, that is, absent.
	memset(&adap_, 0, sizeof(adap_));
	memset(&algo_, 0, sizeof(algo_));
	if (ops & I2C_OP_MASTER_XFER)
		algo_.master_xfer = op_master_xfer;
	if (ops & I2C_OP_SMBUS_XFER)
		algo_.smbus_xfer = op_smbus_xfer;
	if (ops & I2C_OP_MASTER_START)
		algo_.master_start = op_master_start;
	if (ops & I2C_OP_SMBUS_START)
		algo_.smbus_start = op_smbus_start;
	if (ops & I2C_OP_POLL)
		algo_.poll = op_poll;
	algo_.functionality = op_functionality;
	strlcpy(adap_.name, name.c_str(), sizeof(adap_.name));
	adap_.algo = &algo_;
	// of() finds the controller again through this pointer.
	adap_.algo_data = this;
	adap_.nr = -1;
}

I2cController::~I2cController()
{
	if (added_)
		remove();
}

int I2cController::add(int nr)
{
	int res;

	adap_.nr = nr;
	// A negative number takes the path without a fixed bus number.
	if (nr >= 0)
		res = i2c_glue::add_numbered_adapter(&adap_);
	else
		res = i2c_glue::add_adapter(&adap_);
	added_ = res == 0;
	return res;
}

void I2cController::remove()
{
	if (!added_)
		return;
	i2c_glue::del_adapter(&adap_);
	added_ = false;
}

I2cController *I2cController::of(struct i2c_adapter *adap)
{
	return static_cast<I2cController *>(adap->algo_data);
}

void I2cController::script(const I2cScript &s)
{
	std::lock_guard<std::recursive_mutex> g(mu_);
	scripts_.push_back(s);
}

void I2cController::reset_scripts()
{
	std::lock_guard<std::recursive_mutex> g(mu_);
	scripts_.clear();
	eagain_left_ = 0;
	classic_eagain_left_ = 0;
	classic_script_open_ = false;
	// Forgetting the last entry makes its next start fetch a script rather than resume the old
	// one.
	last_entry_ = nullptr;
}

size_t I2cController::scripts_left() const
{
	std::lock_guard<std::recursive_mutex> g(mu_);
	return scripts_.size();
}

// Clears only the records; queued scripts and the entry in flight stay.
void I2cController::clear_logs()
{
	std::lock_guard<std::recursive_mutex> g(mu_);
	bus_log.clear();
	started.clear();
	events.clear();
	starts = polls = xfers = completions = 0;
}

struct i2c_entry *I2cController::in_flight() const
{
	std::lock_guard<std::recursive_mutex> g(mu_);
	return cur_;
}

// Drops the entry without reporting completion, so op_done() is not called. The checker's hold is
// released, and a late poll of the entry is ignored.
void I2cController::abandon()
{
	struct i2c_entry *entry;
	{
		std::lock_guard<std::recursive_mutex> g(mu_);
		entry = cur_;
		cur_ = nullptr;
		wait_irq_ = false;
	}
	if (entry)
		i2c_checker::end(&adap_, entry);
}

bool I2cController::irq_pending() const
{
	std::lock_guard<std::recursive_mutex> g(mu_);
	return cur_ && wait_irq_;
}

/* ---- the bus ---- */

I2cDevice *I2cSegment::route(u16 addr, std::vector<std::pair<const I2cMux *, int>> *path) const
{
	// Devices directly on the segment win over those behind a mux. A mux with nothing selected
	// (negative) is skipped.
	for (I2cDevice *dev : devices)
		if (dev->addr() == addr)
			return dev;
	for (I2cMux *mux : muxes) {
		int sel = mux->selected();
		if (sel < 0)
			continue;
		if (path)
			path->push_back({mux, sel});
		if (I2cDevice *dev = mux->segment((u32)sel).route(addr, path))
			return dev;
		// A dead end is taken off again, so path ends up with only the muxes that lead to the
		// device found.
		if (path)
			path->pop_back();
	}
	return nullptr;
}

int I2cController::run_msgs(struct i2c_msg *msgs, int num)
{
	// Each device is stopped once, after the last message, so several messages to it form one
	// transaction with repeated starts. Devices already started are stopped after a failure too.
	std::vector<I2cDevice *> touched;
	int result = num;

	for (int i = 0; i < num; i++) {
		struct i2c_msg *m = &msgs[i];
		bool rd = m->flags & I2C_M_RD;
		I2cBusMsg rec{m->addr, rd, {}, 0, {}};
		I2cDevice *dev = bus_.route(m->addr, &rec.path);

		if (!dev || !dev->start(rd)) {
			rec.result = -ENXIO;
			bus_log.push_back(rec);
			result = -ENXIO;
			break;
		}
		if (std::find(touched.begin(), touched.end(), dev) == touched.end())
			touched.push_back(dev);
		if (rd) {
			int j = 0;
			// The first byte read is the block count and extends the length. With len 2 (count and
			// PEC) and a count of 5, len becomes 7 and six more bytes follow: five data bytes and
			// the PEC. An excessive count fails with -EPROTO, or is capped when check_block_count
			// is off.
			if (m->flags & I2C_M_RECV_LEN) {
				u8 count = dev->read();
				m->buf[0] = count;
				rec.bytes.push_back(count);
				if (count > I2C_SMBUS_BLOCK_MAX && check_block_count) {
					rec.result = -EPROTO;
					bus_log.push_back(rec);
					result = -EPROTO;
					break;
				}
				m->len += std::min<int>(count, I2C_SMBUS_BLOCK_MAX);
				j = 1;
			}
			for (; j < m->len; j++) {
				m->buf[j] = dev->read();
				rec.bytes.push_back(m->buf[j]);
			}
		} else {
			for (int j = 0; j < m->len; j++) {
				// Recorded before the device answers, so the log includes a refused byte.
				rec.bytes.push_back(m->buf[j]);
				if (!dev->write(m->buf[j])) {
					rec.result = -EIO;
					result = -EIO;
					break;
				}
			}
		}
		bus_log.push_back(rec);
		if (result < 0)
			break;
	}
	for (I2cDevice *dev : touched)
		dev->stop();
	return result;
}

/* SMBus done by the controller itself, packet error checking included. */
int I2cController::run_smbus(u16 addr, unsigned short flags, char read_write, u8 command,
			     int size, union i2c_smbus_data *data)
{
	bool rd = read_write == I2C_SMBUS_READ;
	// Room for the command, the count, a full block and a PEC; r needs no command byte.
	u8 w[I2C_SMBUS_BLOCK_MAX + 3] = {command};
	u8 r[I2C_SMBUS_BLOCK_MAX + 2] = {};
	u16 mflags = flags & I2C_M_TEN;
	// By default a write uses only the first message, and a read sends the command in the first
	// and fetches data in the second. The cases below adjust lengths and flags.
	struct i2c_msg m[2] = {{addr, mflags, 1, w}, {addr, (u16)(mflags | I2C_M_RD), 0, r}};
	int num = rd ? 2 : 1;

	switch (size) {
	// A quick command carries no data; the direction bit is the whole content.
	case I2C_SMBUS_QUICK:
		m[0].len = 0;
		m[0].flags |= rd ? I2C_M_RD : 0;
		num = 1;
		break;
	case I2C_SMBUS_BYTE:
		// A byte read sends no command, so the only message becomes a read into r. For a byte
		// write the command itself is the data.
		if (rd) {
			m[0].flags |= I2C_M_RD;
			m[0].buf = r;
			num = 1;
		}
		break;
	case I2C_SMBUS_BYTE_DATA:
		if (rd)
			m[1].len = 1;
		else {
			m[0].len = 2;
			w[1] = data->byte;
		}
		break;
	case I2C_SMBUS_WORD_DATA:
		if (rd)
			m[1].len = 2;
		else {
			m[0].len = 3;
			w[1] = data->word & 0xff;
			w[2] = data->word >> 8;
		}
		break;
	case I2C_SMBUS_PROC_CALL:
		// A process call writes and then reads, whatever read_write says.
		rd = true;
		num = 2;
		m[0].len = 3;
		m[1].len = 2;
		w[1] = data->word & 0xff;
		w[2] = data->word >> 8;
		break;
	case I2C_SMBUS_BLOCK_DATA:
	case I2C_SMBUS_BLOCK_PROC_CALL:
		if (size == I2C_SMBUS_BLOCK_PROC_CALL) {
			rd = true;
			num = 2;
		}
		if (rd && size == I2C_SMBUS_BLOCK_DATA) {
			m[1].flags |= I2C_M_RECV_LEN;
			m[1].len = 1;
			break;
		}
		if (data->block[0] > I2C_SMBUS_BLOCK_MAX)
			return -EINVAL;
		m[0].len = data->block[0] + 2;
		// Copies the count along with the data: a count of 3 gives five bytes, which are command,
		// count and three data bytes.
		memcpy(&w[1], data->block, data->block[0] + 1);
		if (size == I2C_SMBUS_BLOCK_PROC_CALL) {
			m[1].flags |= I2C_M_RECV_LEN;
			m[1].len = 1;
		}
		break;
	case I2C_SMBUS_I2C_BLOCK_DATA:
		if (data->block[0] > I2C_SMBUS_BLOCK_MAX)
			return -EINVAL;
		if (rd)
			m[1].len = data->block[0];
		else {
			m[0].len = data->block[0] + 1;
			memcpy(&w[1], &data->block[1], data->block[0]);
		}
		break;
	default:
		return -EOPNOTSUPP;
	}

	bool pec = (flags & I2C_CLIENT_PEC) && size != I2C_SMBUS_QUICK &&
		   size != I2C_SMBUS_I2C_BLOCK_DATA;
	if (pec) {
		// The PEC starts with the address byte. It is appended only if the write is the sole
		// message; when a read follows, the device supplies the PEC at the end of that read.
		if (!(m[0].flags & I2C_M_RD)) {
			u8 a = (u8)(addr << 1);
			u8 crc = smbus_pec(smbus_pec(0, &a, 1), w, m[0].len);
			if (num == 1)
				w[m[0].len++] = crc;
		}
		// Makes room for the device's PEC. For a block read this raises len from 1 to 2 before the
		// count is added.
		if (m[num - 1].flags & I2C_M_RD)
			m[num - 1].len++;
	}

	int ret = run_msgs(m, num);
	if (ret < 0)
		return ret;

	if (pec && (m[num - 1].flags & I2C_M_RD)) {
		/* PEC over every byte of the transaction */
		std::vector<u8> all;
		for (int i = 0; i < num; i++) {
			all.push_back((u8)((addr << 1) | ((m[i].flags & I2C_M_RD) ? 1 : 0)));
			// The final byte is the received PEC itself and is left out of the calculation.
			int len = m[i].len - ((i == num - 1) ? 1 : 0);
			all.insert(all.end(), m[i].buf, m[i].buf + len);
		}
		if (smbus_pec(0, all.data(), all.size()) != m[num - 1].buf[m[num - 1].len - 1])
			return -EBADMSG;
	}
	if (!rd)
		return 0;
	switch (size) {
	case I2C_SMBUS_BYTE:
		data->byte = r[0];
		break;
	case I2C_SMBUS_BYTE_DATA:
		data->byte = r[0];
		break;
	case I2C_SMBUS_WORD_DATA:
	case I2C_SMBUS_PROC_CALL:
		data->word = (u16)(r[0] | (r[1] << 8));
		break;
	case I2C_SMBUS_BLOCK_DATA:
	case I2C_SMBUS_BLOCK_PROC_CALL:
		data->block[0] = r[0];
		// The copy is limited to a full block because the count may be larger when
		// check_block_count is off.
		memcpy(&data->block[1], &r[1], std::min<int>(r[0], I2C_SMBUS_BLOCK_MAX));
		break;
	case I2C_SMBUS_I2C_BLOCK_DATA:
		memcpy(&data->block[1], r, data->block[0]);
		break;
	default:
		break;
	}
	return 0;
}

/* ---- operations ---- */

/* One classic (synchronous) operation: the bus time, the script's -EAGAIN
 * answers and error, else run() on the devices; logged as "<what> <ret>". */
int I2cController::classic_op(struct i2c_adapter *adap, const char *what,
			      const std::function<int()> &run)
{
	const void *token = i2c_glue::thread_token();
	int ret;

	// The calling thread is the token, so nested operations from one thread are allowed while
	// another thread's overlap is reported.
	i2c_checker::begin(adap, token);
	if (classic_xfer_us)
		udelay(classic_xfer_us);
	{
		std::lock_guard<std::recursive_mutex> g(mu_);
		xfers++;
		// A script stays open across its -EAGAIN answers. With eagain 2, the first two calls
		// return -EAGAIN, the third gives the real result and closes it, and the next call takes a
		// new script.
		if (!classic_script_open_) {
			I2cScript s = scripts_.empty() ? default_script : scripts_.front();
			if (!scripts_.empty())
				scripts_.pop_front();
			last_script_ = s;
			classic_eagain_left_ = s.eagain;
			classic_script_open_ = true;
		}
		if (classic_eagain_left_ > 0) {
			classic_eagain_left_--;
			ret = -EAGAIN;
		} else {
			classic_script_open_ = false;
			ret = last_script_.error ? last_script_.error : run();
		}
		events.push_back(std::string(what) + " " + std::to_string(ret));
	}
	i2c_checker::end(adap, token);
	return ret;
}

int I2cController::op_master_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	I2cController *c = of(adap);

	return c->classic_op(adap, "xfer", [&] { return c->run_msgs(msgs, num); });
}

int I2cController::op_smbus_xfer(struct i2c_adapter *adap, u16 addr, unsigned short flags,
				 char read_write, u8 command, int size,
				 union i2c_smbus_data *data)
{
	I2cController *c = of(adap);

	return c->classic_op(adap, "smbus", [&] {
		return c->run_smbus(addr, flags, read_write, command, size, data);
	});
}

int I2cController::op_master_start(struct i2c_adapter *adap, struct i2c_entry *entry)
{
	return of(adap)->start(adap, entry, false);
}

int I2cController::op_smbus_start(struct i2c_adapter *adap, struct i2c_entry *entry)
{
	return of(adap)->start(adap, entry, true);
}

void I2cController::op_poll(struct i2c_adapter *adap, struct i2c_entry *entry, u32 interval)
{
	(void)interval;
	of(adap)->poll(entry);
}

u32 I2cController::op_functionality(struct i2c_adapter *adap)
{
	return of(adap)->functionality;
}

I2cScript I2cController::next_script(struct i2c_entry *entry)
{
	/* a restart of the entry after -EAGAIN goes on with its script */
	if (entry == last_entry_ && entry->retries > 0)
		return last_script_;
	I2cScript s = scripts_.empty() ? default_script : scripts_.front();
	if (!scripts_.empty())
		scripts_.pop_front();
	last_entry_ = entry;
	last_script_ = s;
	// Loaded only with a fresh script; a restart returns earlier, so the count keeps falling from
	// one attempt to the next.
	eagain_left_ = s.eagain;
	return s;
}

int I2cController::execute(struct i2c_entry *entry, bool smbus)
{
	if (smbus)
		return run_smbus(entry->addr, entry->flags, (char)entry->read_write, entry->command,
				 entry->protocol, entry->data);
	return run_msgs(entry->msgs, entry->num);
}

int I2cController::start(struct i2c_adapter *adap, struct i2c_entry *entry, bool smbus)
{
	int status;
	bool now = false;

	i2c_checker::begin(adap, entry);
	{
		std::lock_guard<std::recursive_mutex> g(mu_);
		starts++;
		started.push_back(entry);
		I2cScript s = next_script(entry);
		// Only noted in the event log; the new entry still replaces cur_ below.
		if (cur_ && cur_ != entry)
			events.push_back("start while busy");
		// A refused start returns the error directly. The entry never becomes cur_ and no
		// completion follows, so the checker's hold must end here.
		if (s.error && s.error_in_start) {
			events.push_back("start refused " + std::to_string(s.error));
			i2c_checker::end(adap, entry);
			return s.error;
		}
		if (eagain_left_ > 0) {
			eagain_left_--;
			status = -EAGAIN;
		} else if (s.error) {
			status = s.error;
		} else {
			// The devices are accessed now, whatever the mode; the mode only decides when the
			// stored status is reported.
			status = execute(entry, smbus);
		}
		events.push_back("start " + std::to_string(status));
		cur_ = entry;
		cur_script_ = s;
		cur_status_ = status;
		wait_irq_ = false;
		polls_left_ = 0;
		switch (s.mode) {
		case I2cScript::IN_START:
			now = true;
			break;
		case I2cScript::AFTER_POLLS:
			// At least one poll is needed, so a script with polls 0 still completes on the first.
			polls_left_ = std::max(1, s.polls);
			entry->poll = 1;
			entry->poll_interval = s.poll_interval_ns;
			break;
		case I2cScript::ON_IRQ:
			wait_irq_ = true;
			break;
		}
	}
	// Called after the lock's scope has closed, as finish() may lead to the next start.
	if (now)
		finish(entry, status);
	// An accepted start returns 0 even if the transfer failed; the error reaches the engine
	// through entry->status.
	return 0;
}

void I2cController::poll(struct i2c_entry *entry)
{
	int status;
	{
		std::lock_guard<std::recursive_mutex> g(mu_);
		polls++;
		/* a poll of an entry that is no longer the controller's is harmless */
		if (entry != cur_ || cur_script_.mode != I2cScript::AFTER_POLLS)
			return;
		// With polls 3, the third poll completes the entry.
		if (--polls_left_ > 0)
			return;
		status = cur_status_;
	}
	finish(entry, status);
}

bool I2cController::irq()
{
	struct i2c_entry *entry;
	int status;
	{
		std::lock_guard<std::recursive_mutex> g(mu_);
		if (!cur_ || !wait_irq_)
			return false;
		entry = cur_;
		status = cur_status_;
		// Cleared before the report, so a second irq() for the same entry returns false.
		wait_irq_ = false;
	}
	i2c_glue::in_hardirq([this, entry, status] { finish(entry, status); });
	return true;
}

/* Reports the end of the entry to the engine. The model's lock is not
 * held across the report: the engine may start the next entry from a
 * tasklet that comes back here. */
void I2cController::finish(struct i2c_entry *entry, int status)
{
	{
		std::lock_guard<std::recursive_mutex> g(mu_);
		entry->status = status;
		// Cleared before op_done(), so a start made from there does not find the controller busy.
		if (cur_ == entry)
			cur_ = nullptr;
		completions++;
		events.push_back("done " + std::to_string(status));
	}
	// The hold ends before the engine is told; otherwise the next entry's begin() could be counted
	// as an overlap.
	i2c_checker::end(&adap_, entry);
	i2c_glue::op_done(entry);
}

} // namespace sim

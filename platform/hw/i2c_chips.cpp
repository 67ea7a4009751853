// Models of the board's I2C chips: the PoE controller with its firmware
// port and the crosspoint switch with its soft reset.
#include <sim/i2c_chips.h>

namespace sim {

// block_seen has one flag for each 16-byte block of the image.
PoeController::PoeController(u16 addr)
	: I2cRegisterDevice(addr, 256), image(kImageSize, 0), block_seen(kImageSize / 16, false)
{
}

bool PoeController::take_write(u8 cmd, const std::vector<u8> &data)
{
	if (cmd != kFwPort)
		return false;
	fw_writes.push_back(data);
	// The single byte 0x40 ends a download. The status is good only if every block arrived since
	// the previous marker. The flags are cleared either way, so a retry must send all blocks
	// again.
	if (data.size() == 1 && data[0] == 0x40) {
		bool all = true;
		for (bool b : block_seen)
			all = all && b;
		set_reg(kFwStatus, all ? kFwLoaded : kFwIncomplete);
		std::fill(block_seen.begin(), block_seen.end(), false);
		end_markers++;
		return true;
	}
	// A block is 0x80, a two-byte offset with the high byte first, then 16 data bytes, 19 in all.
	// 80 01 20 addresses offset 0x120, block 18. Misaligned, overlong or out-of-range blocks are
	// counted and dropped.
	size_t off = data.size() >= 3 ? (size_t)(data[1] << 8 | data[2]) : 0;
	if (data.size() != 19 || data[0] != 0x80 || off % 16 || off + 16 > kImageSize) {
		bad_blocks++;
		return true;
	}
	std::copy(data.begin() + 3, data.end(), image.begin() + off);
	block_seen[off / 16] = true;
	return true;
}

/* Power-on values of the switch model: the global controls, the mode
 * register and a few port settings start non-zero so that a soft reset
 * shows; the others start at 0. */
u8 CrosspointSwitch::reset_value(u8 reg)
{
	switch (reg) {
	case 0x01: return 0xA4;   /* switch control 1 */
	case 0x02: return 0x10;   /* switch control 2 */
	case 0x05: return 0x33;   /* switch core headroom */
	case 0x0F: return 0x00;   /* mode */
	default:
		break;
	}
	// From 0x40 up the values repeat every 64 registers, so 0x41, 0x81 and 0xC1 all start at 0x20.
	if (reg >= 0x40) {
		switch (reg & 0x3F) {
		case 0x01: return 0x20;   /* receive setting */
		case 0x09: return 0x44;   /* transmit level and pre-emphasis */
		default:
			break;
		}
	}
	return 0x00;
}

CrosspointSwitch::CrosspointSwitch(u16 addr) : I2cRegisterDevice(addr, 256)
{
	power_on();
}

void CrosspointSwitch::power_on()
{
	for (int r = 0; r < 256; r++)
		set_reg(r, reset_value((u8)r));
}

bool CrosspointSwitch::take_write(u8 cmd, const std::vector<u8> &data)
{
	if (cmd != 0x00 || data.empty() || data[0] != 0x01)
		return false;
	power_on();
	soft_resets++;
	return true;
}

PmbusDevice::PmbusDevice(u16 addr, int pages) : I2cDevice(addr), pages_(pages > 0 ? pages : 1)
{
}

void PmbusDevice::set_word(int page, u8 cmd, u16 value)
{
	// Marks the command as word-sized on every page; start() and stop() use this to choose the
	// transfer length.
	word_cmds_.insert(cmd);
	words_[{page, cmd}] = value;
}

u16 PmbusDevice::word(int page, u8 cmd) const
{
	auto it = words_.find({page, cmd});
	return it == words_.end() ? 0xFFFF : it->second;
}

void PmbusDevice::set_byte(int page, u8 cmd, u8 value)
{
	if (cmd == 0x00)
		page_ = value;
	else
		bytes_[{page, cmd}] = value;
}

u8 PmbusDevice::byte(int page, u8 cmd) const
{
	if (cmd == 0x00)
		return (u8)page_;
	auto it = bytes_.find({page, cmd});
	return it == bytes_.end() ? 0xFF : it->second;
}

// A positive count refuses the command that many times, a negative one refuses it until cleared,
// and 0 clears it.
void PmbusDevice::nack_cmd(u8 cmd, int times)
{
	if (times == 0)
		nack_.erase(cmd);
	else
		nack_[cmd] = times;
}

bool PmbusDevice::start(bool read)
{
	if (!present)
		return false;
	// A repeated start keeps the command and the bytes so far, so a read knows what was asked and
	// its PEC covers the write part too.
	if (!in_txn_) {
		in_txn_ = true;
		have_cmd_ = false;
		data_.clear();
		bus_.clear();
	}
	bus_.push_back((u8)((addr() << 1) | (read ? 1 : 0)));
	reading_ = read;
	if (read) {
		out_.clear();
		out_pos_ = 0;
		if (have_cmd_ && word_cmds_.count(cmd_)) {
			u16 w = word(page_, cmd_);
			// Words go out low byte first.
			out_ = {(u8)(w & 0xff), (u8)(w >> 8)};
		} else {
			out_ = {have_cmd_ ? byte(page_, cmd_) : (u8)0xFF};
		}
	}
	return true;
}

bool PmbusDevice::write(u8 b)
{
	if (!have_cmd_) {
		auto n = nack_.find(b);
		if (n != nack_.end()) {
			// A refused command is not added to bus_, and have_cmd_ stays false.
			if (n->second > 0 && --n->second == 0)
				nack_.erase(n);
			nacks++;
			return false;
		}
		bus_.push_back(b);
		have_cmd_ = true;
		cmd_ = b;
		return true;
	}
	bus_.push_back(b);
	data_.push_back(b);
	return true;
}

u8 PmbusDevice::read()
{
	u8 b;

	if (out_pos_ < out_.size()) {
		b = out_[out_pos_];
	} else if (out_pos_ == out_.size()) {
		// The read after the last data byte returns the PEC over all bytes of the transaction so
		// far; later reads return 0xff.
		b = smbus_pec(0, bus_.data(), bus_.size());
		if (corrupt_pec)
			b ^= 0xff;
	} else {
		b = 0xff;
	}
	out_pos_++;
	bus_.push_back(b);
	return b;
}

void PmbusDevice::stop()
{
	if (!in_txn_)
		return;
	in_txn_ = false;
	if (reading_ || !have_cmd_ || data_.empty())
		return;
	size_t want = word_cmds_.count(cmd_) ? 2 : 1;
	// One byte more than the command's size means the master sent a PEC: three bytes for a word
	// command. On a mismatch the write is discarded.
	bool with_pec = data_.size() == want + 1;
	if (with_pec) {
		u8 got = data_.back();
		if (smbus_pec(0, bus_.data(), bus_.size() - 1) != got) {
			pec_errors++;
			return;
		}
		data_.pop_back();
	} else if (data_.size() != want) {
		return;
	}
	write_log.push_back({page_, cmd_, data_, with_pec});
	if (cmd_ == 0x00) {
		// A page number out of range is logged but leaves the selected page unchanged.
		if (data_[0] < pages_)
			page_ = data_[0];
	} else if (want == 2) {
		words_[{page_, cmd_}] = (u16)(data_[0] | (data_[1] << 8));
	} else {
		bytes_[{page_, cmd_}] = data_[0];
	}
}

} // namespace sim

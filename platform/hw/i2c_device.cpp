// I2C slave device models: a register file with byte, word and block
// commands and packet error checking.
#include <sim/i2c.h>

namespace sim {

// CRC-8 with polynomial 0x07, high bit first. The crc argument is the running value, so a message
// can be summed in pieces and n == 0 gives crc back. From crc 0, the byte 0x01 shifts up to 0x80
// in seven steps and the eighth turns it into 0x07.
u8 smbus_pec(u8 crc, const u8 *p, size_t n)
{
	while (n--) {
		crc ^= *p++;
		for (int bit = 0; bit < 8; bit++)
			crc = (crc & 0x80) ? (u8)((crc << 1) ^ 0x07) : (u8)(crc << 1);
	}
	return crc;
}

// A size of 0 becomes 1, since offsets are reduced modulo regs_.size(). An addr_bytes other than 2
// counts as 1.
I2cRegisterDevice::I2cRegisterDevice(u16 addr, size_t size, int addr_bytes)
	: I2cDevice(addr), regs_(size ? size : 1, 0), addr_bytes_(addr_bytes == 2 ? 2 : 1)
{
}

u8 I2cRegisterDevice::reg(size_t off) const { return regs_.at(off % regs_.size()); }
void I2cRegisterDevice::set_reg(size_t off, u8 value) { regs_.at(off % regs_.size()) = value; }
void I2cRegisterDevice::fill(u8 value) { std::fill(regs_.begin(), regs_.end(), value); }

// write() counts a positive value down, one per refused command, and then drops the entry. A
// negative value is not counted down, so it refuses until times == 0 removes it.
void I2cRegisterDevice::nack_reg(u8 cmd, int times)
{
	if (times == 0)
		nack_regs_.erase(cmd);
	else
		nack_regs_[cmd] = times;
}

// Erasing the other kind keeps a command in one map at most, so kind_of() has a single answer.
void I2cRegisterDevice::define_word(u8 cmd, u16 value)
{
	blocks_.erase(cmd);
	words_[cmd] = value;
}

u16 I2cRegisterDevice::word(u8 cmd) const
{
	auto it = words_.find(cmd);
	return it == words_.end() ? 0 : it->second;
}

void I2cRegisterDevice::define_block(u8 cmd, const std::vector<u8> &bytes)
{
	words_.erase(cmd);
	blocks_[cmd] = bytes;
}

std::vector<u8> I2cRegisterDevice::block(u8 cmd) const
{
	auto it = blocks_.find(cmd);
	return it == blocks_.end() ? std::vector<u8>() : it->second;
}

// Only the count byte that a block read sends is faked; the data keeps its real length. 0 is a
// valid fake, so removal needs a negative count.
void I2cRegisterDevice::fake_block_count(u8 cmd, int count)
{
	if (count < 0)
		fake_counts_.erase(cmd);
	else
		fake_counts_[cmd] = count;
}

I2cRegisterDevice::Kind I2cRegisterDevice::kind_of(u8 cmd) const
{
	if (words_.count(cmd))
		return WORD;
	if (blocks_.count(cmd))
		return BLOCK;
	return BYTE;
}

bool I2cRegisterDevice::start(bool read)
{
	if (!present)
		return false;
	if (!in_txn_) {
		// Each refused start uses up one busy count: with busy_left_ at 2, two starts fail and the
		// third opens the transaction.
		if (busy_left_ > 0) {
			busy_left_--;
			return false;
		}
		in_txn_ = true;
		transactions++;
		addr_left_ = addr_bytes_;
		// Only the command is forgotten. ptr_ survives, so a read with no address write goes on
		// from where the last access ended.
		have_cmd_ = false;
		written_.clear();
		pec_bytes_.clear();
		stored_ = false;
	} else if (!reading_ && !read) {
		/* a second write message in one transaction: store what came */
		commit();
		addr_left_ = addr_bytes_;
		have_cmd_ = false;
		written_.clear();
	}
	// The PEC also covers address bytes: 0x50 for reading adds 0xA1. This must follow the commit
	// above, which takes the last entry of pec_bytes_ for the PEC.
	pec_bytes_.push_back((u8)((addr() << 1) | (read ? 1 : 0)));
	reading_ = read;
	if (read) {
		/* what the read returns, decided now */
		out_.clear();
		out_pos_ = 0;
		if (have_cmd_ && kind_of(cmd_) == WORD) {
			u16 w = word(cmd_);
			// Low byte first: 0x1234 goes out as 0x34, 0x12.
			out_ = {(u8)(w & 0xff), (u8)(w >> 8)};
		} else if (have_cmd_ && kind_of(cmd_) == BLOCK) {
			const std::vector<u8> &b = blocks_[cmd_];
			auto f = fake_counts_.find(cmd_);
			out_.push_back(f != fake_counts_.end() ? (u8)f->second : (u8)b.size());
			out_.insert(out_.end(), b.begin(), b.end());
		}
		/* byte registers are read from the pointer on, one at a time */
	}
	return true;
}

bool I2cRegisterDevice::write(u8 byte)
{
	pec_bytes_.push_back(byte);
	if (addr_left_ > 0) {
		// Address bytes arrive high byte first, and the first one restarts the pointer: 0x01, 0x20
		// gives 0x120, modulo the register count.
		if (addr_left_ == addr_bytes_)
			ptr_ = 0;
		ptr_ = ((ptr_ << 8) | byte) % regs_.size();
		addr_left_--;
		if (addr_left_ == 0) {
			auto n = nack_regs_.find(byte);
			if (n != nack_regs_.end()) {
				if (n->second > 0 && --n->second == 0)
					nack_regs_.erase(n);
				nacks++;
				return false;
			}
			// Set only once the command is accepted, so after a NACK commit() finds no command and
			// stores nothing.
			have_cmd_ = true;
			cmd_ = (u8)(ptr_ & 0xff);
		}
		return true;
	}
	// Data is held back until stop() or a second write message, because its PEC can only be
	// checked when all of it is there.
	written_.push_back(byte);
	return true;
}

u8 I2cRegisterDevice::read()
{
	u8 b;

	if (!out_.empty() || (have_cmd_ && kind_of(cmd_) != BYTE)) {
		if (out_pos_ < out_.size()) {
			// One PEC byte follows the prepared data, and reads past that give 0xff.
			b = out_[out_pos_];
		} else if (pec && out_pos_ == out_.size()) {
			b = smbus_pec(0, pec_bytes_.data(), pec_bytes_.size());
			if (corrupt_pec)
				b ^= 0xff;
		} else {
			b = 0xff;
		}
		out_pos_++;
		pec_bytes_.push_back(b);
		return b;
	}
	/* byte registers: with PEC the byte after the first is the PEC */
	if (pec && out_pos_ == 1) {
		b = smbus_pec(0, pec_bytes_.data(), pec_bytes_.size());
		if (corrupt_pec)
			b ^= 0xff;
	} else {
		b = regs_[ptr_];
		ptr_ = (ptr_ + 1) % regs_.size();
	}
	out_pos_++;
	pec_bytes_.push_back(b);
	return b;
}

/* Stores the data bytes written after the command, checking their PEC. */
void I2cRegisterDevice::commit()
{
	// A write of the address alone only moves the pointer.
	if (!have_cmd_ || written_.empty())
		return;
	std::vector<u8> data = written_;
	Kind kind = kind_of(cmd_);
	// A block's length includes its count byte: a count of 3 wants 4 bytes, or 5 with PEC.
	size_t want = kind == WORD ? 2 : kind == BLOCK ? (size_t)data[0] + 1 : data.size();

	if (pec) {
		if (kind == BYTE)
			want = data.size() - 1;
		if (data.size() != want + 1) {
			pec_errors++;
			return;
		}
		/* the PEC covers everything before it */
		std::vector<u8> covered(pec_bytes_.begin(), pec_bytes_.end() - 1);
		if (smbus_pec(0, covered.data(), covered.size()) != data.back()) {
			pec_errors++;
			return;
		}
		data.pop_back();
	}
	// When take_write() handles the data itself, read_only and on_store are passed over, but
	// stored_ still makes the device busy after the stop.
	if (take_write(cmd_, data)) {
		stored_ = true;
		return;
	}
	if (read_only)
		return;
	if (kind == WORD) {
		if (data.size() < 2)
			return;
		words_[cmd_] = (u16)(data[0] | (data[1] << 8));
	} else if (kind == BLOCK) {
		if (data.empty() || data.size() < (size_t)data[0] + 1)
			return;
		blocks_[cmd_] = std::vector<u8>(data.begin() + 1, data.begin() + 1 + data[0]);
	} else {
		size_t p = ptr_;
		for (u8 b : data) {
			regs_[p] = b;
			p = (p + 1) % regs_.size();
		}
		ptr_ = p;
	}
	stored_ = true;
	if (on_store)
		on_store(cmd_, data);
}

void I2cRegisterDevice::stop()
{
	if (!in_txn_)
		return;
	if (!reading_)
		commit();
	in_txn_ = false;
	reading_ = false;
	// Only a transaction that stored something starts the busy period; a bad PEC or a plain read
	// does not.
	if (stored_)
		busy_left_ = busy_after_write;
}

} // namespace sim

#pragma once
/* Models of the board's I2C chips, built on the register-file device of
 * <sim/i2c.h>. */
#include <sim/i2c.h>

#include <map>
#include <set>
#include <utility>
#include <vector>

namespace sim {

/* The PoE controller: one-byte registers 0x00..0xFF, and a firmware port.
 * A write to command 0x70 of 0x80, a 16-bit big-endian image offset and 16
 * bytes stores those bytes in the image at that offset; a write of the one
 * byte 0x40 ends the download and sets the status register 0x75 to
 * kFwLoaded when every 16-byte block arrived since the last end marker,
 * else kFwIncomplete. Anything else written to 0x70 is counted in
 * bad_blocks. */
class PoeController : public I2cRegisterDevice {
public:
	static constexpr u8 kFwPort = 0x70;
	static constexpr u8 kFwStatus = 0x75;
	static constexpr u8 kFwLoaded = 0x01;
	static constexpr u8 kFwIncomplete = 0x80;
	static constexpr size_t kImageSize = 16384;

	explicit PoeController(u16 addr);

	std::vector<u8> image;          /* as assembled from the blocks */
	std::vector<bool> block_seen;   /* per 16-byte block since the last end */
	std::vector<std::vector<u8>> fw_writes;  /* every write to 0x70, in order */
	int end_markers = 0;
	int bad_blocks = 0;

protected:
	bool take_write(u8 cmd, const std::vector<u8> &data) override;
};

/* The crosspoint switch: one-byte registers with their reset values;
 * writing 0x01 to register 0x00 is a soft reset that restores them (the
 * reset register itself reads 0 again). */
class CrosspointSwitch : public I2cRegisterDevice {
public:
	explicit CrosspointSwitch(u16 addr);
	/* The value a register takes at power-on and after a soft reset. */
	static u8 reset_value(u8 reg);
	/* Back to the power-on state (no soft reset counted). */
	void power_on();
	int soft_resets = 0;

protected:
	bool take_write(u8 cmd, const std::vector<u8> &data) override;
};

/* A PMBus device: SMBus byte and word commands kept per page, the PAGE
 * command (0x00) selecting one of pages (a page number past the last is
 * not taken, so reading PAGE back shows the old one). Commands set with
 * set_word are word commands, every other one a byte command. A write
 * with one byte more than its command takes carries a PEC, which is
 * checked (a wrong one: counted, nothing stored); every read offers a PEC
 * after its data (corrupt_pec: a wrong one). */
class PmbusDevice : public I2cDevice {
public:
	PmbusDevice(u16 addr, int pages = 1);

	void set_word(int page, u8 cmd, u16 value);
	u16 word(int page, u8 cmd) const;
	void set_byte(int page, u8 cmd, u8 value);
	u8 byte(int page, u8 cmd) const;
	int page() const { return page_; }
	/* The next times transactions see command cmd not acknowledged
	 * (times < 0: all until cleared with 0). */
	void nack_cmd(u8 cmd, int times = -1);

	struct Write {
		int page;
		u8 cmd;
		std::vector<u8> data;  /* without the PEC */
		bool with_pec;
	};
	std::vector<Write> write_log;  /* stored writes, in order */
	bool corrupt_pec = false;
	int pec_errors = 0;
	int nacks = 0;

	bool start(bool read) override;
	bool write(u8 byte) override;
	u8 read() override;
	void stop() override;

private:
	int pages_;
	int page_ = 0;
	std::set<u8> word_cmds_;
	std::map<std::pair<int, u8>, u16> words_;
	std::map<std::pair<int, u8>, u8> bytes_;
	std::map<u8, int> nack_;
	/* the transaction under way */
	bool in_txn_ = false;
	bool reading_ = false;
	bool have_cmd_ = false;
	u8 cmd_ = 0;
	std::vector<u8> data_;
	std::vector<u8> bus_;   /* every byte, for the PEC */
	std::vector<u8> out_;
	size_t out_pos_ = 0;
};

} // namespace sim

#pragma once
/* Models of the board's I2C chips, built on the register-file device of
 * <sim/i2c.h>. */
#include <sim/i2c.h>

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

} // namespace sim

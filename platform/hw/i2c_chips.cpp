// Models of the board's I2C chips: the PoE controller with its firmware
// port and the crosspoint switch with its soft reset.
#include <sim/i2c_chips.h>

namespace sim {

PoeController::PoeController(u16 addr)
	: I2cRegisterDevice(addr, 256), image(kImageSize, 0), block_seen(kImageSize / 16, false)
{
}

bool PoeController::take_write(u8 cmd, const std::vector<u8> &data)
{
	if (cmd != kFwPort)
		return false;
	fw_writes.push_back(data);
	if (data.size() == 1 && data[0] == 0x40) {
		bool all = true;
		for (bool b : block_seen)
			all = all && b;
		set_reg(kFwStatus, all ? kFwLoaded : kFwIncomplete);
		std::fill(block_seen.begin(), block_seen.end(), false);
		end_markers++;
		return true;
	}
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

} // namespace sim

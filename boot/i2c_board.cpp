// The board's I2C devices (see i2c_board.h). The TALUN device tree has no
// I2C nodes: the clients come from board information, by bus and address.
#include "i2c_board.h"

#include <cstdlib>
#include <memory>
#include <string>

#include <linux/i2c.h>
#include <linux/string.h>
#include <linux/errno.h>
#include <sim/ccsr.h>
#include <sim/i2c.h>
#include <sim/i2c_chips.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/vfs.h>

namespace i2c_board {
namespace {

// Models the board's two I2C buses with their chips and one mux, and checks the drivers through
// the files they expose. setup() fills the chip registers before it adds the buses, check() reads
// sysfs and compares it with those values, and teardown() counts leftover driver files before
// taking the buses down. All three share the board pointer, which is null until setup() and again
// after teardown(); the last two then return 0 without doing anything. Modules that are not loaded
// are skipped by check().
constexpr u16 kPoeAddr = 0x20;
constexpr u16 kCrosspointAddr = 0x48;
constexpr u16 kSmallEepromAddr = 0x50;   /* 2 KiB part, bus 0 */
constexpr u16 kBigEepromAddr = 0x54;     /* 8 KiB part, bus 2: mux channel 0 on bus 1 */
constexpr int kMuxBus = 2;
constexpr u16 kPsuAddr = 0x58;           /* PMBus power supply, bus 1 */
constexpr u16 kFanAddr = 0x5e;           /* PMBus fan tray, bus 1 */
/* the board controller's reset register: bit 4 holds the crosspoint in
 * reset until its driver probes */
constexpr uint64_t kResetReg = 0x1C;
// Bit 4 (0x10) is set in 0xFF, so the crosspoint starts in reset.
constexpr uint32_t kResetPowerOn = 0x000000FF;

// Owns the controllers, the chips and the mux together. Members are destroyed in reverse order, so
// both controllers outlive the devices attached to them.
struct Board {
	sim::I2cController bus0{"MPC adapter"};
	sim::I2cController bus1{"MPC adapter"};
	sim::PoeController poe{kPoeAddr};
	sim::CrosspointSwitch crosspoint{kCrosspointAddr};
	sim::I2cRegisterDevice small_eeprom{kSmallEepromAddr, 2048, 1};
	sim::I2cRegisterDevice big_eeprom{kBigEepromAddr, 8192, 2};
	sim::I2cMux mux{"bus-1 mux", 2};
	sim::PmbusDevice psu{kPsuAddr, 1};
	sim::PmbusDevice fan{kFanAddr, 3};
	// True only when the mux bus was really created, so teardown() knows whether there is one to
	// remove.
	bool mux_added = false;
};
std::unique_ptr<Board> board;

// The names are what the I2C core matches against the drivers' id tables, so they have to agree
// with the modules.
const struct i2c_board_info bus0_info[] = {
	{I2C_BOARD_INFO("bcm59121", kPoeAddr)},
	{I2C_BOARD_INFO("ad8158", kCrosspointAddr)},
	{I2C_BOARD_INFO("kestel", kSmallEepromAddr)},
};
const struct i2c_board_info bus1_info[] = {
	{I2C_BOARD_INFO("pmbus_ikv_psu", kPsuAddr)},
	{I2C_BOARD_INFO("pmbus_ikv_fan", kFanAddr)},
};
const struct i2c_board_info mux0_info[] = {
	{I2C_BOARD_INFO("kestel", kBigEepromAddr)},
};

std::string client_dir(int bus, u16 addr)
{
	char b[64];
	// Bus 0 and address 0x20 give "/sys/bus/i2c/devices/0-0020/". The trailing slash lets callers
	// append a file name directly.
	snprintf(b, sizeof(b), "/sys/bus/i2c/devices/%d-%04x/", bus, addr);
	return b;
}

/* The first n bytes of a client's eeprom file, in hexadecimal. */
std::string eeprom_head(int bus, u16 addr, size_t n)
{
	int fd = sim::sys_open(client_dir(bus, addr) + "eeprom", 0);
	std::string bytes, hex;
	if (fd < 0)
		return "";
	long r = sim::read_some(fd, &bytes, n);
	sim::sys_close(fd);
	// A failed read gives a negative r, so the loop is skipped and the result is empty, just as
	// for a failed open. Neither can equal the text check() expects.
	for (long i = 0; i < r; i++) {
		char b[4];
		// The cast keeps bytes from 0x80 up from being sign-extended; each one prints as two
		// digits.
		snprintf(b, sizeof(b), "%02x", (unsigned char)bytes[i]);
		hex += b;
	}
	return hex;
}

/* Files of a client besides the I2C core's own. */
int driver_files(int bus, u16 addr)
{
	int n = 0;
	// What remains after these names is taken as created by a driver, so it should be gone once
	// the driver is unloaded.
	for (const std::string &f : sim::list_dir(client_dir(bus, addr)))
		if (f != "name" && f != "modalias" && f != "driver" && f != "subsystem" &&
		    f != "uevent" && f != "power")
			n++;
	return n;
}

} // namespace

int setup()
{
	// The I2C core keeps the registered information beyond the life of a Board, so a second
	// setup() must not register it again.
	static bool info_registered;
	if (!info_registered) {
		i2c_register_board_info(0, bus0_info, sizeof(bus0_info) / sizeof(bus0_info[0]));
		i2c_register_board_info(1, bus1_info, sizeof(bus1_info) / sizeof(bus1_info[0]));
		i2c_register_board_info(kMuxBus, mux0_info, sizeof(mux0_info) / sizeof(mux0_info[0]));
		info_registered = true;
	}
	board.reset(new Board);
	board->poe.set_reg(0x1B, 0x59);   /* general id */
	board->bus0.attach(&board->poe);
	board->bus0.attach(&board->crosspoint);
	board->bus0.attach(&board->small_eeprom);
	// Attached behind the mux and not to bus1, so it is reached as a client of bus kMuxBus.
	board->mux.segment(0).attach(&board->big_eeprom);
	for (size_t i = 0; i < 8; i++) {
		// Writes the eight characters without the terminating zero; check() reads back exactly
		// these eight bytes.
		board->small_eeprom.set_reg(i, (u8)("TALUN-2K"[i]));
		board->big_eeprom.set_reg(i, (u8)("TALUN-8K"[i]));
	}
	/* the supply: 12 V in (linear, 48 * 2^-2), input word 0x0123 on 0xE8;
	 * the fan tray: 4200 RPM on its first fan, 38 degrees */
	board->psu.set_word(0, 0x88, (u16)((0x1E << 11) | 48));
	board->psu.set_word(0, 0xE8, 0x0123);
	board->fan.set_word(0, 0x90, 4200);
	board->fan.set_word(0, 0x8D, 38);
	board->bus1.attach(&board->psu);
	board->bus1.attach(&board->fan);
	board->small_eeprom.busy_after_write = 3;
	board->big_eeprom.busy_after_write = 3;
	// Must come before the buses are added: a driver that probes then releases the crosspoint, and
	// a later write would put it back in reset.
	sim::board_controller().set_reg(kResetReg, kResetPowerOn);
	// The bus numbers must match those in the board information. The mux comes last because its
	// bus hangs off bus 1's adapter, and the first error skips the remaining steps.
	int r = board->bus0.add(0);
	if (r == 0)
		r = board->bus1.add(1);
	if (r == 0) {
		board->mux_added = board->mux.add_classic(board->bus1.bus(), board->bus1.adapter(), 0,
							  true, kMuxBus) != nullptr;
		if (!board->mux_added)
			r = -ENODEV;
	}
	return r;
}

int check(FILE *out)
{
	int bad = 0;
	if (!board)
		return 0;
	struct task_struct *daemon = sim::process_create("i2c-daemon");
	sim::ActAs as(daemon);

	if (sim::module_loaded("bcm59121")) {
		std::string id = sim::cat(client_dir(0, kPoeAddr) + "reg_general_id");
		fprintf(out, "i2c: bcm59121 reg_general_id %s", id.empty() ? "(none)\n" : id.c_str());
		// The preset 0x59 is expected as hexadecimal text with a newline. Every comparison adds 0
		// or 1 to bad, so later checks still run and print after a failure.
		bad += id != "59\n";
	}
	if (sim::module_loaded("ad8158")) {
		std::string d = client_dir(0, kCrosspointAddr);
		long w = sim::write_file(d + "select_channel", "1");
		std::string ch = sim::cat(d + "select_channel");
		uint32_t reset = (uint32_t)sim::board_controller().read(kResetReg, 4);
		fprintf(out, "i2c: ad8158 select_channel 1 -> %ld, reads %s", w,
			ch.empty() ? "(none)\n" : ch.c_str());
		fprintf(out, "i2c: board controller reset register 0x%08x (crosspoint %s)\n", reset,
			reset & 0x10 ? "in reset" : "out of reset");
		// The write must report its one byte and read back, the reset bit must be clear, and the
		// chip model's own register must have changed, which shows that the setting reached the
		// device.
		bad += w != 1 || ch != "1\n" || (reset & 0x10) != 0 ||
		       board->crosspoint.reg(0x0F) != 0x03;
	}
	if (sim::module_loaded("kestel")) {
		std::string a = eeprom_head(0, kSmallEepromAddr, 8);
		std::string b = eeprom_head(kMuxBus, kBigEepromAddr, 8);
		fprintf(out, "i2c: kestel 0-%04x eeprom %s\n", kSmallEepromAddr, a.c_str());
		fprintf(out, "i2c: kestel %d-%04x eeprom %s\n", kMuxBus, kBigEepromAddr, b.c_str());
		// The eight ASCII bytes of "TALUN-2K" and "TALUN-8K"; they differ only in the seventh, 32
		// against 38.
		bad += a != "54414c554e2d324b" || b != "54414c554e2d384b";
	}
	if (sim::module_loaded("pmbus_ikv_psu")) {
		std::string mfr = sim::cat(client_dir(1, kPsuAddr) + "mfr_input1");
		fprintf(out, "i2c: pmbus_ikv_psu mfr_input1 %s", mfr.empty() ? "(none)\n" : mfr.c_str());
		bad += mfr != "36\n";
	}
	/* the hardware-monitoring devices the PMBus core registered */
	int seen = 0;
	for (const std::string &h : sim::list_dir("/sys/class/hwmon")) {
		std::string d = "/sys/class/hwmon/" + h + "/";
		std::string name = sim::cat(d + "name");
		if (!name.empty() && name.back() == '\n')
			name.pop_back();
		// Any name other than the supply's is read as a fan. Only the two known names have their
		// values judged, but every device is counted in seen.
		const char *sensor = name == "pmbus_ikv_psu" ? "in1_input" : "fan1_input";
		std::string v = sim::cat(d + sensor);
		fprintf(out, "i2c: %s name %s, %s %s", h.c_str(), name.c_str(), sensor,
			v.empty() ? "(none)\n" : v.c_str());
		// The 12 V preset is reported in millivolts, hence 12000; the fan speed is plain RPM.
		bad += (name == "pmbus_ikv_psu" && v != "12000\n") ||
		       (name == "pmbus_ikv_fan" && v != "4200\n");
		seen++;
	}
	// One device is expected for each loaded PMBus module, so a missing or an extra one counts as
	// a failure.
	bad += seen != (sim::module_loaded("pmbus_ikv_psu") ? 1 : 0) +
			       (sim::module_loaded("pmbus_ikv_fan") ? 1 : 0);
	return bad ? -1 : 0;
}

int teardown(FILE *out)
{
	int left = 0;
	if (!board)
		return 0;
	// Counted while the buses still exist, because removing them takes the client directories away
	// and would hide leftovers.
	left += driver_files(0, kPoeAddr);
	left += driver_files(0, kCrosspointAddr);
	left += driver_files(0, kSmallEepromAddr);
	left += driver_files(kMuxBus, kBigEepromAddr);
	left += driver_files(1, kPsuAddr);
	left += driver_files(1, kFanAddr);
	left += (int)sim::list_dir("/sys/class/hwmon").size();
	if (left)
		fprintf(out, "i2c: %d driver file(s) left after unload\n", left);
	// The mux bus depends on bus 1's adapter and goes first, then the buses in the reverse order
	// of setup(). The Board is freed last, since it holds the controllers being removed.
	if (board->mux_added)
		board->mux.remove_all();
	board->bus1.remove();
	board->bus0.remove();
	board.reset();
	return left;
}

} // namespace i2c_board

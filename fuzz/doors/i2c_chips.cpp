// The I2C chip drivers' answers as hardware input: the PoE controller
// (bcm59121), the crosspoint switch (ad8158), the board EEPROM (kestel)
// and the PMBus power supply and fan tray (pmbus_ikv_psu, pmbus_ikv_fan)
// bound on the board's two controllers, their sysfs and hwmon files read
// by a process (privileged or not) while each chip, played by its model,
// now and then answers with the input's bytes instead, does not
// acknowledge its address or a written byte, or the controller ends the
// transfer with an error or with -EAGAIN attempts. The drivers probe with
// the models answering alone.
#include "board.h"
#include "fuzz_sim.h"

#include <sim/boot.h>
#include <sim/ccsr.h>
#include <sim/fpga_cpld.h>
#include <sim/i2c.h>
#include <sim/i2c_chips.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/vfs.h>

#include <linux/errno.h>
#include <linux/i2c.h>

#include <fcntl.h>

#include <set>
#include <string>
#include <vector>

namespace {

fuzz::Input *answers; /* the input while one runs, else the models alone */

/* A chip as its model plays it, with the input's answers mixed in. */
class Fuzzed : public sim::I2cDevice {
public:
	explicit Fuzzed(sim::I2cDevice &real) : sim::I2cDevice(real.addr()), real_(real) {}
	bool start(bool read) override
	{
		bool ack = real_.start(read);
		if (answers && !answers->empty() && answers->pick(16) == 0)
			return false;
		return ack;
	}
	bool write(u8 byte) override
	{
		bool ack = real_.write(byte);
		if (answers && !answers->empty() && answers->pick(32) == 0)
			return false;
		return ack;
	}
	u8 read() override
	{
		u8 v = real_.read();
		if (answers && !answers->empty() && answers->pick(3) == 0)
			v = answers->u8();
		return v;
	}
	void stop() override { real_.stop(); }

private:
	sim::I2cDevice &real_;
};

struct Board {
	sim::I2cController bus0{ "MPC adapter" };
	sim::I2cController bus1{ "MPC adapter" };
	sim::PoeController poe{ 0x20 };
	sim::CrosspointSwitch crosspoint{ 0x48 };
	sim::I2cRegisterDevice eeprom{ 0x50, 2048, 1 };
	sim::PmbusDevice psu{ 0x58, 1 };
	sim::PmbusDevice fan{ 0x5e, 3 };
	Fuzzed f_poe{ poe }, f_crosspoint{ crosspoint }, f_eeprom{ eeprom }, f_psu{ psu }, f_fan{ fan };
};
Board *board;
std::vector<std::string> files;

const struct i2c_board_info bus0_info[] = {
	{ I2C_BOARD_INFO("bcm59121", 0x20) },
	{ I2C_BOARD_INFO("ad8158", 0x48) },
	{ I2C_BOARD_INFO("kestel", 0x50) },
};
const struct i2c_board_info bus1_info[] = {
	{ I2C_BOARD_INFO("pmbus_ikv_psu", 0x58) },
	{ I2C_BOARD_INFO("pmbus_ikv_fan", 0x5e) },
};

void walk(const std::string &dir, int depth, std::set<std::string> &seen)
{
	if (depth > 4 || !seen.insert(dir).second)
		return;
	for (const std::string &name : sim::list_dir(dir)) {
		if (name == "driver" || name == "subsystem" || name == "device" || name == "power" ||
		    name == "uevent")
			continue;
		std::string path = dir + "/" + name;
		sim::Stat st;
		if (sim::stat(path, &st, true) != 0)
			continue;
		if (st.type == 'd')
			walk(path, depth + 1, seen);
		else if (st.type == 'f' && (st.mode & 0444))
			files.push_back(path);
	}
}

void init()
{
	fuzz::boot_kernel();
	static sim::CpldFpga fpga;
	fpga.plug();
	if (sim::insmod("hartel") || sim::insmod("ravlet"))
		fuzz::fail("the board controller's modules did not load");
	i2c_register_board_info(0, bus0_info, 3);
	i2c_register_board_info(1, bus1_info, 2);
	board = new Board;
	board->poe.set_reg(0x1B, 0x59);
	for (size_t i = 0; i < 8; i++)
		board->eeprom.set_reg(i, (u8)("TALUN-2K"[i]));
	board->psu.set_word(0, 0x88, (u16)((0x1E << 11) | 48));
	board->psu.set_word(0, 0xE8, 0x0123);
	board->fan.set_word(0, 0x90, 4200);
	board->fan.set_word(0, 0x8D, 38);
	board->bus0.attach(&board->f_poe);
	board->bus0.attach(&board->f_crosspoint);
	board->bus0.attach(&board->f_eeprom);
	board->bus1.attach(&board->f_psu);
	board->bus1.attach(&board->f_fan);
	board->eeprom.busy_after_write = 3;
	sim::board_controller().set_reg(0x1C, 0x000000FF);
	if (board->bus0.add(0) || board->bus1.add(1))
		fuzz::fail("I2C controllers not added");
	for (const char *m : { "bcm59121", "ad8158", "kestel", "pmbus", "pmbus_ikv_psu", "pmbus_ikv_fan" })
		if (sim::insmod(m))
			fuzz::fail(std::string(m) + " did not load");
	std::set<std::string> seen;
	for (const char *d : { "/sys/bus/i2c/devices/0-0020", "/sys/bus/i2c/devices/0-0048",
			       "/sys/bus/i2c/devices/0-0050", "/sys/bus/i2c/devices/1-0058",
			       "/sys/bus/i2c/devices/1-005e" })
		walk(d, 0, seen);
	if (files.empty())
		fuzz::fail("no files of the I2C chips found");
	if (getenv("TALUN_FUZZ_LIST"))
		for (auto &f : files)
			fprintf(stderr, "file %s\n", f.c_str());
}

void reset()
{
	answers = nullptr;
	board->bus0.reset_scripts();
	board->bus1.reset_scripts();
}

/* The controller's next operation ends with an error, or with -EAGAIN
 * attempts before it runs. An operation that ends with -EAGAIN every time
 * is retried until its deadline, so it takes bus time (polls on simulated
 * time): one that took none would never reach the deadline here. */
void script(fuzz::Input &in)
{
	static const int kErrors[] = { -EIO, -ETIMEDOUT, -ENXIO, -EREMOTEIO, -EBUSY, -EAGAIN };
	sim::I2cScript s;
	if (in.flag()) {
		s.eagain = in.u8() % 4;
	} else {
		s.error = kErrors[in.pick(6)];
		s.error_in_start = s.error != -EAGAIN && in.flag();
	}
	if (s.error == -EAGAIN || in.pick(4) == 0)
		s = [&] {
			sim::I2cScript p = sim::I2cScript::after_polls(1 + in.u8() % 4, 1000000u * (1 + in.u8() % 64));
			p.eagain = s.eagain;
			p.error = s.error;
			p.error_in_start = s.error_in_start;
			return p;
		}();
	(in.flag() ? board->bus0 : board->bus1).script(s);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::setup_once(init);
	fuzz::Input in(data, size);
	fuzz::run_as_process(
		in,
		[&] {
			answers = &in;
			for (int steps = 0; !in.empty() && steps < 24; steps++) {
				switch (in.pick(4)) {
				case 0:
					script(in);
					break;
				default: {
					const std::string &f = files[in.u16() % files.size()];
					int fd = sim::sys_open(f, O_RDONLY);
					if (fd < 0)
						break;
					std::string out;
					sim::read_some(fd, &out, in.flag() ? 4096 : 1 + in.u8());
					sim::sys_close(fd);
				}
				}
			}
			answers = nullptr;
		},
		reset, "i2c-daemon");
	return 0;
}

// pakvo's /dev/pakvo: the statistics and policer commands (and any other
// word) with the argument in mapped memory, a hole, near the top of user
// space or a value, open, read, write, poll and close, privileged or not.
// The policer's table and the trace switches are put back after each
// input.
#include "doors.h"

#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/vfs.h>

#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *kMod = "pakvo";
const unsigned kCommands[] = { 0x20004C1Eu, 0x20004C1Fu, 0x20004C20u, 0x40084C21u, 0x40044C22u,
			       0x40044C23u, 0x40044C24u, 0x40044C25u, 0xC0044C26u, 0xC0044C27u,
			       0xC0044C28u, 0xC0044C29u, 0x80044C2Au, 0x80044C2Bu, 0x80044C2Cu,
			       0x40044C2Du, 0x40044C2Eu };

struct Saved {
	void *addr;
	std::vector<uint8_t> bytes;
};
std::vector<Saved> saved;

void save(const char *name, size_t len)
{
	void *p = sim::module_symbol(kMod, name);
	if (!p)
		fuzz::fail(std::string("pakvo has no ") + name);
	saved.push_back({ p, std::vector<uint8_t>((uint8_t *)p, (uint8_t *)p + len) });
}

void init()
{
	doors::boot_board_with_events();
	if (!sim::module_loaded(kMod))
		fuzz::fail("pakvo not loaded");
	for (const char *t : { "vpkt_trace", "vpkt_trace_err", "vpkt_trace_rx", "vpkt_trace_tx" })
		save(t, sizeof(int));
	/* rate, burst and tokens of every receive queue's policer */
	save("vpkt_pp_queue", 12 * 32);
}

void reset()
{
	for (auto &s : saved)
		memcpy(s.addr, s.bytes.data(), s.bytes.size());
}

unsigned command(fuzz::Input &in)
{
	switch (in.pick(6)) {
	case 0:
	case 1:
	case 2:
	case 3:
		return kCommands[in.pick(sizeof(kCommands) / sizeof(kCommands[0]))];
	case 4: /* type 'L', any direction, size and number */
		return (in.u32() & 0xFFFF00FFu) | ('L' << 8);
	default:
		return in.u32();
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::setup_once(init);
	fuzz::Input in(data, size);
	doors::run_daemon(
		in, { "/dev/pakvo" },
		[&](doors::Proc &proc) {
			switch (in.pick(8)) {
			case 0:
				proc.open(in);
				break;
			case 1:
				proc.close(in);
				break;
			case 2:
				proc.read(in);
				break;
			case 3:
				proc.write(in);
				break;
			case 4:
				proc.poll(in);
				break;
			default:
				proc.ioctl(in, command(in));
			}
		},
		reset);
	return 0;
}

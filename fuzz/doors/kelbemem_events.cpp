// kelbe_pci's event-memory device /dev/kelbemem: open, read (the MAC
// learning entries), poll, mmap of the event block with any length and
// offset, ioctls 10 to 60 (and any word) with any ASIC number, mode or OAM
// request, privileged or not; between the calls the ASIC's Ebbel block, as
// hardware input, learns MAC entries into either cache and posts OAM
// events, and simulated time passes for the polling-mode thread.
#include "doors.h"

#include <sim/kelbe_asic_ebbel.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <fcntl.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

sim::KelbeEbbel *ebbel;

void pump()
{
	sim::run_pending();
	sim::settle();
	sim::run_pending();
}

void init()
{
	doors::boot_board_with_events();
	if (!sim::module_loaded("kelbe_pci"))
		fuzz::fail("kelbe_pci not loaded");
	auto blocks = sim::kelbe_asic_board_ebbel();
	if (blocks.empty())
		fuzz::fail("no Ebbel block attached");
	ebbel = blocks[0];
	/* The platform daemon's start of ASIC 0 makes the event threads;
	 * they live as long as the module. */
	int fd = sim::sys_open("/dev/kelbemem", O_RDWR);
	if (fd < 0 || sim::sys_ioctl(fd, 20, 0) != 0 || sim::sys_ioctl(fd, 10, 0) != 0)
		fuzz::fail("/dev/kelbemem not started");
	sim::sys_close(fd);
	pump();
}

/* Back to interrupt mode, the queues emptied, nothing pending. */
void reset()
{
	int fd = sim::sys_open("/dev/kelbemem", O_RDWR);
	if (fd >= 0) {
		sim::sys_ioctl(fd, 30, 0);
		sim::sys_ioctl(fd, 60, 0);
		sim::sys_close(fd);
	}
	pump();
}

unsigned long small_or_any(fuzz::Input &in)
{
	return in.pick(4) ? in.u8() % 6 : in.u32();
}

void ioctl(fuzz::Input &in, doors::Proc &proc)
{
	static const unsigned kCmds[] = { 10, 20, 30, 40, 50, 60 };
	unsigned cmd = in.pick(8) ? kCmds[in.pick(6)] : in.u32();
	int fd = proc.fd(in);
	if (cmd != 50) {
		sim::sys_ioctl(fd, cmd, small_or_any(in));
		return;
	}
	/* the OAM read: no request, or {buffer, count} */
	uint32_t ureq = 0;
	if (in.pick(4)) {
		uint32_t req[2];
		req[0] = in.pick(4) ? proc.arg(in) : in.u32();
		req[1] = in.pick(3) ? in.u8() % 140 : in.u32();
		ureq = in.pick(6) ? sim::user_alloc(req, sizeof(req)) : proc.arg(in);
	}
	sim::sys_ioctl(fd, 50, ureq);
}

void hardware(fuzz::Input &in)
{
	if (in.pick(3)) {
		uint32_t words[8];
		for (auto &w : words)
			w = in.pick(4) ? in.u32() : 0;
		ebbel->learn(in.flag() ? sim::KelbeEbbel::B : sim::KelbeEbbel::A,
			     in.u8() % sim::KelbeEbbel::kCacheEntries, words);
	} else {
		ebbel->post_oam(in.u8() % sim::KelbeEbbel::kOamSlotCount, in.pick(4) ? in.u32() : 0xFFFF);
	}
	if (in.flag())
		pump();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::setup_once(init);
	fuzz::Input in(data, size);
	doors::run_daemon(
		in, { "/dev/kelbemem" },
		[&](doors::Proc &proc) {
			switch (in.pick(12)) {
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
				proc.poll(in);
				break;
			case 4:
				proc.mmap(in);
				break;
			case 5:
			case 6:
			case 7:
				ioctl(in, proc);
				break;
			case 8:
			case 9:
			case 10:
				hardware(in);
				break;
			default:
				sim::advance_jiffies(in.u8());
				pump();
			}
		},
		reset, "kelbe_daemon");
	return 0;
}

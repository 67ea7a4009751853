// lomvar's doors: /dev/lomvar opened, bound (ioctl 0 with any slot and
// pid), signalled (ioctls 1 and 2), given random commands and closed by
// several processes at once, some ending with the device still open, with
// the inter-processor interrupts 43 and 44 raised between their calls.
#include "doors.h"

#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/vfs.h>

#include <linux/sched.h>

#include "../../drivers/kernel/board/lomvar/lomvar.h"

#include <fcntl.h>

#include <memory>
#include <vector>

namespace {

constexpr unsigned kProcs = 4;

void init()
{
	doors::boot_board_with_events();
	if (!sim::module_loaded("lomvar"))
		fuzz::fail("lomvar not loaded");
}

struct Player {
	struct task_struct *task = nullptr;
	std::vector<int> fds;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::setup_once(init);
	fuzz::Input in(data, size);
	Player players[kProcs];
	auto ensure = [&](unsigned i) {
		if (!players[i].task)
			players[i].task = fuzz::new_process(in.pick(4) != 0, "lomvar_client");
		return players[i].task;
	};
	auto end = [&](unsigned i) {
		if (!players[i].task)
			return;
		if (in.flag()) { /* closes its files before it ends */
			sim::ActAs as(players[i].task);
			for (int fd : players[i].fds)
				sim::sys_close(fd);
		}
		fuzz::end_process(players[i].task);
		players[i] = Player();
	};
	fuzz::run_input(
		[&] {
			for (int steps = 0; !in.empty() && steps < 64; steps++) {
				unsigned who = in.pick(kProcs);
				switch (in.pick(8)) {
				case 0:
				case 1: {
					sim::ActAs as(ensure(who));
					int fd = sim::sys_open("/dev/lomvar", in.flag() ? O_RDWR : O_RDONLY);
					if (fd >= 0)
						players[who].fds.push_back(fd);
					break;
				}
				case 2: {
					Player &p = players[who];
					if (!p.task || p.fds.empty())
						break;
					unsigned i = in.pick((unsigned)p.fds.size());
					sim::ActAs as(p.task);
					sim::sys_close(p.fds[i]);
					p.fds.erase(p.fds.begin() + i);
					break;
				}
				case 3:
				case 4: {
					Player &p = players[who];
					ensure(who);
					int fd = p.fds.empty() || in.pick(8) == 0 ? (int)in.u8() - 4
										   : p.fds[in.pick((unsigned)p.fds.size())];
					unsigned cmd = in.pick(4) ? in.u8() % 4 : in.u32();
					/* the pid of a player, or any 16 bits */
					unsigned target = in.pick(kProcs);
					uint32_t pid = players[target].task && in.pick(4)
							       ? (uint32_t)players[target].task->pid & 0xFFFF
							       : in.u16();
					uint32_t slot = in.pick(4) ? in.u8() % (LOMVEK_SLOTS + 2) : in.u16();
					/* the board's unsigned long is 32 bits */
					uint32_t arg = slot << 16 | pid;
					sim::ActAs as(p.task);
					sim::sys_ioctl(fd, cmd, arg);
					break;
				}
				case 5:
				case 6:
					sim::raise_irq(in.flag() ? LOMVEK_IRQ_A : LOMVEK_IRQ_B);
					sim::run_pending();
					break;
				default:
					end(who);
				}
			}
		},
		[&] {
			for (unsigned i = 0; i < kProcs; i++)
				if (players[i].task) {
					{
						sim::ActAs as(players[i].task);
						for (int fd : players[i].fds)
							sim::sys_close(fd);
					}
					fuzz::end_process(players[i].task);
					players[i] = Player();
				}
		});
	return 0;
}

// The boot program's event-queue run: a platform daemon drains one
// MAC-learning entry and one OAM word from ASIC 0 through /dev/kelbemem
// and looks at the shared event block through mmap.
#include "kelbe_event_demo.h"

#include <sim/kelbe_asic_ebbel.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>

#include <cstdint>
#include <vector>

namespace {

// Does no bounds check: the caller must make sure off + 3 lies inside b. Bytes AA 77 77 BB at off
// give 0xAA7777BB on a host of either byte order.
uint32_t be32(const std::vector<uint8_t> &b, size_t off)
{
	return (uint32_t)b[off] << 24 | (uint32_t)b[off + 1] << 16 | (uint32_t)b[off + 2] << 8 | b[off + 3];
}

int run(FILE *out, sim::KelbeEbbel &eb)
{
	int fd = sim::sys_open("/dev/kelbemem", O_RDWR);
	if (fd < 0)
		return -1;
	// Stays -1 until the marker comparison at the end, so every jump to out reports failure.
	int ret = -1;
	uint32_t buf = sim::user_map(4096);
	const uint32_t mac[8] = { 0x00005E00, 0x5301AB00, 0x00000010, 0x00000001, 0, 0, 0, 0x1 };
	if (!buf || sim::sys_ioctl(fd, 20, 0) || sim::sys_ioctl(fd, 10, 0))
		goto out;
	sim::run_pending();
	eb.learn(sim::KelbeEbbel::A, 0, mac);
	eb.post_oam(5, 0x00C0FFEE);
	sim::run_pending();
	sim::settle();
	{
		// The braces close the scope of these initialised locals before out, because a goto may
		// not jump past an initialisation into its scope.
		int ev = sim::poll_fd(fd, POLLIN | POLLRDNORM, 0);
		long n = sim::sys_read(fd, buf, 4096);
		uint32_t e[8] = {};
		// One MAC entry is eight 32-bit words, so anything but exactly 32 bytes fails the run.
		if (n != 32 || !sim::user_read(buf, e, sizeof(e)))
			goto out;
		// The request is an address and a length in bytes. It sits at buf + 128 and its answer at
		// buf + 256, clear of the 32 bytes just read and within the one mapped page.
		uint32_t req[2] = { buf + 256, 4 };
		uint32_t ureq = buf + 128;
		uint32_t word = 0;
		if (!sim::user_write(ureq, req, sizeof(req)) || sim::sys_ioctl(fd, 50, ureq) != 4 ||
		    !sim::user_read(buf + 256, &word, 4))
			goto out;
		fprintf(out, "kelbemem: poll 0x%x, MAC entry %08x %08x ... %08x, OAM word 0x%08x\n", ev, e[0],
			e[1], e[7], word);
		if (e[0] != mac[0] || e[1] != mac[1] || e[7] != mac[7] || word != 0x00C0FFEE)
			goto out;
	}
	{
		long a = sim::sys_mmap(0, 0x11000, PROT_READ, MAP_SHARED, fd, 0);
		if (a < 0)
			goto out;
		// 0x1007C is the end of the last word read below (0x10078 + 4). The size test guards be32
		// against a short copy, which leaves ret at -1.
		std::vector<uint8_t> b = sim::user_bytes((uint32_t)a, 0x1007C);
		if (b.size() == 0x1007C) {
			fprintf(out, "kelbemem: block markers 0x%08X 0x%08X, area 0 at 0x%08x\n", be32(b, 0x10064),
				be32(b, 0x10078), be32(b, 0x10068));
			ret = be32(b, 0x10064) == 0xAA7777BB && be32(b, 0x10078) == 0xEE7777FF ? 0 : -1;
		}
		sim::user_unmap((uint32_t)a, 0x11000);
	}
out:
	sim::sys_close(fd);
	return ret;
}

} // namespace

int kelbe_event_demo(FILE *out)
{
	auto blocks = sim::kelbe_asic_board_ebbel();
	if (!sim::module_loaded("kelbe_pci") || blocks.empty())
		return 0;
	struct task_struct *p = sim::process_create("pzrd", true);
	if (!p)
		return -1;
	int ret;
	{
		// The inner block ends the daemon's identity before process_end runs on it.
		sim::ActAs as(p);
		ret = run(out, *blocks[0]);
	}
	sim::process_end(p);
	sim::process_release(p);
	if (ret)
		fprintf(out, "kelbemem: the daemon's event run failed\n");
	return ret;
}

// A scripted platform daemon on /dev/cpld (see cpld_daemon.h).
#include "cpld_daemon.h"

#include <sim/fpga_cpld.h>
#include <sim/process.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <linux/printk.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <poll.h>
#include <vector>

namespace ravlet_boot {

namespace {

// Command words carry the number in the low byte, 'z' (0x7A) above it and the argument size from
// bit 16: 0x401B7ABB is number 0xBB = 187 with 0x1B = 27 bytes. The 0x2000xxxx words have size 0
// and neither direction bit, so their argument is a plain value, not an address.
constexpr unsigned kIrqStatus = 0x40047AD8u;       /* 216 */
constexpr unsigned kLocalStatus = 0x401B7ABBu;     /* 187, 27 bytes */
constexpr unsigned kLocalClear = 0x20007ABCu;      /* 188 */
constexpr unsigned kLocalEnable = 0x20007ABEu;     /* 190 */
constexpr unsigned kChassisStatus = 0x40117A7Au;   /* 122, 17 bytes */
constexpr unsigned kChassisClear = 0x20007A7Bu;    /* 123 */
constexpr unsigned kChassisEnable = 0x20007A7Du;   /* 125 */

// One interrupt source and the commands that serve it. The clear and enable arguments number their
// bits apart from the cause: local cause 0x400 is cleared with 1 << 6 and reopened with 1 << 3.
struct Source {
	const char *name;
	unsigned kind_byte;       /* byte of 216's record */
	uint32_t mask_reg, cause;
	unsigned status_cmd, status_len, status_byte;
	unsigned clear_cmd, clear_arg, enable_cmd, enable_arg;
};

const Source kSources[] = {
	{ "local", 0, sim::CpldFpga::kLocMask, 0x400, kLocalStatus, 27, 3, kLocalClear, 1u << 6,
	  kLocalEnable, 1u << 3 },
	{ "chassis", 1, sim::CpldFpga::kChasMask, 0x4, kChassisStatus, 17, 0, kChassisClear, 1u << 0,
	  kChassisEnable, 1u << 0 },
};

// Turns the result of a failed step into an errno: a negative value passes through, while 0 or a
// positive one, such as a poll that found nothing, becomes -EPROTO.
int step_failed(const char *src, const char *what, long got)
{
	printk(KERN_ERR "cpldd: %s: %s failed (%ld)\n", src, what, got);
	return got < 0 ? (int)got : -EPROTO;
}

int cycle(sim::CpldFpga &fpga, int fd, uint32_t buf, const Source &s)
{
	fpga.set_reg(s.mask_reg, fpga.reg(s.mask_reg) & ~s.cause);
	if (s.mask_reg == sim::CpldFpga::kLocMask)
		fpga.raise_local(s.cause);
	else
		fpga.raise_chassis(s.cause);
	printk(KERN_INFO "cpldd: %s interrupt raised (cause 0x%x)\n", s.name, s.cause);

	// With timeout 0 the poll does not wait, so the event must already be queued when the raise
	// returns.
	int ev = sim::poll_fd(fd, POLLIN, 0);
	if (!(ev > 0 && (ev & POLLIN)))
		return step_failed(s.name, "poll (readable)", ev);
	printk(KERN_INFO "cpldd: %s: poll readable\n", s.name);

	long r = sim::sys_ioctl(fd, kIrqStatus, buf);
	// The size is tested before the byte is indexed, so a short read ends in -EPROTO.
	std::vector<uint8_t> kinds = sim::user_bytes(buf, 4);
	if (r || kinds.size() != 4 || kinds[s.kind_byte] != 1)
		return step_failed(s.name, "ioctl 216", r ? r : -EPROTO);
	printk(KERN_INFO "cpldd: %s: 216 reports %u %u %u %u\n", s.name, kinds[0], kinds[1], kinds[2],
	       kinds[3]);

	r = sim::sys_ioctl(fd, s.status_cmd, buf);
	std::vector<uint8_t> st = sim::user_bytes(buf, s.status_len);
	if (r || st.size() != s.status_len || st[s.status_byte] != 1)
		return step_failed(s.name, "status ioctl", r ? r : -EPROTO);
	printk(KERN_INFO "cpldd: %s: status ioctl %u: byte %u set\n", s.name, s.status_cmd & 0xFF,
	       s.status_byte);

	r = sim::sys_ioctl(fd, s.clear_cmd, s.clear_arg);
	if (r)
		return step_failed(s.name, "clear ioctl", r);
	printk(KERN_INFO "cpldd: %s: clear ioctl %u done\n", s.name, s.clear_cmd & 0xFF);

	// 216 leaves the event queued and poll readable; quiet here shows that the event has since
	// left the queue.
	ev = sim::poll_fd(fd, POLLIN, 0);
	if (ev != 0)
		return step_failed(s.name, "poll (quiet)", ev < 0 ? ev : -EPROTO);
	printk(KERN_INFO "cpldd: %s: poll quiet\n", s.name);

	r = sim::sys_ioctl(fd, s.enable_cmd, s.enable_arg);
	if (r)
		return step_failed(s.name, "enable ioctl", r);
	return 0;
}

} // namespace

int cpld_daemon_irq_cycle(sim::CpldFpga &fpga)
{
	// The process is created privileged because cpld_ioctl demands CAP_SYS_ADMIN.
	struct task_struct *p = sim::process_create("cpldd", true);
	if (!p)
		return -ENOMEM;
	int ret = 0;
	{
		sim::ActAs as(p);
		int fd = sim::sys_open("/dev/cpld", O_RDWR);
		if (fd < 0) {
			printk(KERN_ERR "cpldd: cannot open /dev/cpld (%d)\n", fd);
			return fd;
		}
		// One page serves as the answer buffer for both sources. A failed map sets ret, which
		// skips the cycles but still reaches the close.
		uint32_t buf = sim::user_map(4096);
		if (!buf)
			ret = -ENOMEM;
		for (const Source &s : kSources) {
			if (ret)
				break;
			ret = cycle(fpga, fd, buf, s);
		}
		sim::sys_close(fd);
	}
	if (!ret)
		printk(KERN_INFO "cpldd: board interrupt cycle complete\n");
	return ret;
}

} // namespace ravlet_boot

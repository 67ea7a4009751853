// Board-simulation check of ravlet for the boot program: the board's FPGA
// plugged on the TALUN identity word before ravlet loads, then, once it is
// loaded, the listing of /dev/cpld* and the sysfs files and a scripted
// platform daemon that polls /dev/cpld and reads one board interrupt event
// with the interrupt-status command.
#pragma once

#include <sim/fpga_cpld.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <fcntl.h>
#include <poll.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

namespace ravlet_boot {

constexpr uint32_t kTalunIdentity = 0x0100001E;
constexpr unsigned int kIrqStatusCmd = 0x40047AD8u;

inline std::unique_ptr<sim::CpldFpga> &board_fpga()
{
	static std::unique_ptr<sim::CpldFpga> fpga;
	return fpga;
}

/* Before insmod ravlet: the FPGA on the PCIe bus. 0 or a negative errno. */
inline int plug_fpga()
{
	sim::CpldFpga::Options o;
	o.identity = kTalunIdentity;
	board_fpga().reset(new sim::CpldFpga(o));
	return board_fpga()->plug();
}

/* After rmmod of every module. */
inline void unplug_fpga()
{
	board_fpga().reset();
}

/* After insmod ravlet. Prints to out; returns 0 when /dev/cpld is there and
 * the daemon read the chassis event it was woken for, else -1. */
inline int check(FILE *out)
{
	sim::CpldFpga *fpga = board_fpga().get();
	int failed = 0;

	for (const char *node : { "/dev/cpld", "/dev/cpld-virtual-cc", "/dev/cpld-virtual-fp" }) {
		sim::Stat st;
		if (sim::stat(node, &st) == 0)
			fprintf(out, "%s: char %u,%u\n", node, st.major, st.minor);
		else {
			fprintf(out, "%s: missing\n", node);
			failed = 1;
		}
	}
	fprintf(out, "/sys/devices/platform/cpld:");
	for (const std::string &name : sim::list_dir("/sys/devices/platform/cpld"))
		fprintf(out, " %s", name.c_str());
	fprintf(out, "\n");
	if (failed || !fpga)
		return -1;

	/* the daemon: open, wait for an event, read its kind */
	struct task_struct *daemon = sim::process_create("cpld_daemon");
	int revents = 0;
	long status_ret = -1;
	std::vector<uint8_t> status;
	sim::ProcessThread t(daemon, [&] {
		int fd = sim::sys_open("/dev/cpld", O_RDWR);
		if (fd < 0)
			return;
		uint32_t buf = sim::user_map(4096);
		revents = sim::poll_fd(fd, POLLIN | POLLRDNORM, 10000);
		status_ret = sim::sys_ioctl(fd, kIrqStatusCmd, buf);
		if (status_ret == 0)
			status = sim::user_bytes(buf, 4);
		sim::sys_close(fd);
	});
	sim::settle();
	uint32_t mask = fpga->reg(0x1648);
	fpga->set_reg(0x1648, 0);
	fpga->raise_chassis(0x4);
	sim::settle();
	t.join();
	fpga->set_reg(0x1648, mask);
	fprintf(out, "cpld daemon: poll revents 0x%x, status ioctl %ld, event", revents, status_ret);
	for (uint8_t b : status)
		fprintf(out, " %u", b);
	fprintf(out, "\n");
	sim::process_end(daemon);
	sim::process_release(daemon);
	bool ok = (revents & POLLIN) && status_ret == 0 && status.size() == 4 && status[1] == 1;
	return ok ? 0 : -1;
}

} // namespace ravlet_boot

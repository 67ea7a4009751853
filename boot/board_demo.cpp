// Small board modules at work after boot: lomvar's interrupt signals and
// tovrin's interface-module rescan and removal.
#include "board_demo.h"

#include <sim/kernel.h>
#include <sim/pci.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <linux/fcntl.h>
#include <linux/sched.h>

#include <string>

namespace {

// Each demo drives a loaded module through simulated system calls and returns 0 on success or when
// its module is absent, -1 otherwise. The signal and hot-plug demos create a daemon process, act
// as it inside a block, and end and release it after the block. The hot-plug demo writes its proc
// files through this helper, which returns the byte count or the error of the open or write. The
// trap demo only reads a proc file and checks its header.
long write_proc(const char *path, const std::string &data)
{
	int fd = sim::sys_open(path, O_WRONLY);
	if (fd < 0)
		return fd;
	long r = sim::sys_write(fd, sim::user_alloc(data.data(), data.size()), data.size());
	sim::sys_close(fd);
	return r;
}

} // namespace

int ipc_signal_demo(FILE *out)
{
	if (!sim::module_loaded("lomvar"))
		return 0;
	struct task_struct *daemon = sim::process_create("ipcd", true);
	if (!daemon)
		return -1;
	bool got = false;
	{
		sim::ActAs as(daemon);
		int fd = sim::sys_open("/dev/lomvar", O_RDWR);
		// Packs the slot above bit 15 and the pid into the low 16 bits: slot 0 with pid 300 gives
		// 0x12C.
		unsigned long arg = (0ul << 16) | ((unsigned long)daemon->pid & 0xFFFF);
		if (fd >= 0 && sim::sys_ioctl(fd, 0, arg) == 0) {
			sim::raise_irq(43);
			// Looked up before the descriptor is closed, while the daemon is still bound.
			got = sim::got_signal(daemon, 38);
		}
		if (fd >= 0)
			sim::sys_close(fd);
	}
	fprintf(out, "lomvar: daemon %d bound in slot 0, interrupt 43 -> signal 38: %s\n",
		(int)daemon->pid, got ? "received" : "missing");
	sim::process_end(daemon);
	sim::process_release(daemon);
	return got ? 0 : -1;
}

int im_hotplug_demo(FILE *out)
{
	if (!sim::module_loaded("tovrin"))
		return 0;
	/* the platform's hot-plug daemon writes the files */
	struct task_struct *hpd = sim::process_create("imhpd", true);
	if (!hpd)
		return -1;
	bool in, gone;
	{
		sim::ActAs as(hpd);
		sim::pci_slot_insert(sim::pci_board_im());
		// "1\n" is two bytes, so r == 2 means the whole write was accepted.
		long r = write_proc("/proc/im_rescan", "1\n");
		in = r == 2 && sim::exists("/sys/bus/pci/devices/0002:05:00.0");
		fprintf(out, "tovrin: IM inserted, /proc/im_rescan (%ld): 0002:05:00.0 %s\n", r,
			in ? "present" : "missing");
		r = write_proc("/proc/im_remove", "1\n");
		// Lets work queued by the write run before the device is looked for.
		sim::run_pending();
		gone = r == 2 && !sim::exists("/sys/bus/pci/devices/0002:05:00.0");
		fprintf(out, "tovrin: /proc/im_remove (%ld): 0002:05:00.0 %s\n", r,
			gone ? "gone" : "still there");
	}
	sim::process_end(hpd);
	sim::process_release(hpd);
	return in && gone ? 0 : -1;
}

int traps_dump_header(FILE *out)
{
	if (!sim::module_loaded("kqx_traps_mod"))
		return 0;
	std::string dump = sim::cat("/proc/kqxtraps/all");
	/* the header: up to the first log descriptor */
	size_t end = dump.find("\nkqxt_flog");
	// Without the marker, end is npos and substr() keeps the whole dump.
	std::string header = dump.substr(0, end);
	fprintf(out, "/proc/kqxtraps/all:%s\n", header.c_str());
	return header.find("kqxt_mvtlb  f0000000") != std::string::npos ? 0 : -1;
}

// Shared by the targets of this folder (the doors added after the fuzz
// lane: the trap logger, lomvar, /dev/pakvo, /dev/kelbemem, the privileged
// /proc writes): a process's side of a character device driven by the
// input, with arguments also near the top of user space, and the board
// booted with the ASIC's event block.
#pragma once
#include "fuzz_sim.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace doors {

/* The board as the boot program brings it up for the modules here: what
 * fuzz::boot_board does, and the ASICs' Ebbel event blocks attached before
 * kelbe_pci loads, the boot flash's partitions, PCIe domain 2, the SoC's
 * DMA controller before pakvo. */
void boot_board_with_events();

/* One process's files and memory. Made after the process is current;
 * everything goes when the process ends. */
class Proc {
public:
	explicit Proc(std::vector<std::string> paths);

	/* A user address for an argument: in a mapped buffer filled from the
	 * input, straddling the buffer's end, in a hole, just below the top
	 * of user space (the page below it mapped), beyond it, or any word. */
	uint32_t arg(fuzz::Input &in);
	/* an open descriptor, or now and then a bad one */
	int fd(fuzz::Input &in);

	void open(fuzz::Input &in);
	/* the first path opened read-write, as a device's daemon starts */
	void open_first();
	void close(fuzz::Input &in);
	void close_all();
	void read(fuzz::Input &in);
	void write(fuzz::Input &in);
	void poll(fuzz::Input &in);
	void mmap(fuzz::Input &in);
	/* ioctl with the command given and an argument of the input */
	long ioctl(fuzz::Input &in, unsigned cmd);

	std::vector<std::string> paths;
	struct Open {
		int fd;
		unsigned path;
	};
	std::vector<Open> open_;

private:
	std::vector<std::pair<uint32_t, size_t>> maps_;
	uint32_t buf_ = 0;
	bool top_ = false;
	static constexpr size_t kBuf = 8192;
};

/* A device's daemon played by the input as one process (fuzz::run_as_process
 * with reset and comm): the first of paths opened read-write, then up to 64
 * steps while the input lasts, each one call of step, and every file closed
 * at the end. */
void run_daemon(fuzz::Input &in, std::vector<std::string> paths, const std::function<void(Proc &)> &step,
		const std::function<void()> &reset, const char *comm = "fuzz");

} // namespace doors

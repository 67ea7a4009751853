// Operations on character devices as a process does them, driven by a
// fuzz input: open, close, ioctl with the argument in mapped user memory, in
// a hole or as a value, read, write, poll, mmap and munmap with any length
// and offset. Shared by the targets of device doors.
#pragma once
#include "fuzz_sim.h"

#include <functional>
#include <string>
#include <vector>

namespace fuzz {

struct DeviceOps {
	std::vector<std::string> paths;
	/* the ioctl command for an input (default: any 32-bit word) */
	std::function<unsigned(Input &)> command;
	/* every open non-blocking (doors whose blocking read or write waits
	 * for input that the target may never give, like a tty's) */
	bool nonblocking = false;

	/* Runs the input's operations as the current process; files and
	 * mappings are the process's and go when it ends. */
	void run(Input &in);

private:
	struct Open {
		int fd;
		unsigned path;
	};
	std::vector<Open> open_;
	std::vector<std::pair<uint32_t, size_t>> maps_;
	uint32_t buf_ = 0;
	static constexpr size_t kBuf = 8192;
	uint32_t arg(Input &in);
	int fd(Input &in);
};

} // namespace fuzz

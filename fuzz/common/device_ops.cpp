/*
 * Turns fuzz input bytes into system calls on the configured device paths. run maps one argument
 * buffer, then lets each step's first byte choose an operation, while open_ and maps_ remember
 * what later steps can use, close or unmap. The results of the calls are mostly ignored, since an
 * operation may fail freely.
 */
#include "device_ops.h"

#include <sim/user.h>
#include <sim/vfs.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>

namespace fuzz {

uint32_t DeviceOps::arg(Input &in)
{
	switch (in.pick(4)) {
	case 0: { /* in the buffer, filled from the input */
		uint32_t off = in.u16() % kBuf;
		auto data = in.bytes(256);
		// Data is clipped at the buffer's end: at offset 8000, 256 bytes are cut to 192.
		if (off + data.size() > kBuf)
			data.resize(kBuf - off);
		if (!data.empty())
			sim::user_write(buf_ + off, data.data(), data.size());
		return buf_ + off;
	}
	case 1: /* near the buffer's end, so the argument straddles it */
		return buf_ + kBuf - (in.u8() % 16);
	case 2: /* a hole: low memory, never mapped */
		return in.u16() & 0xFFF;
	default: /* a value */
		return in.u32();
	}
}

int DeviceOps::fd(Input &in)
{
	// With nothing open, no choice byte is consumed here. The number returned lies between -8 and
	// 247.
	if (open_.empty() || in.pick(8) == 0)
		return (int)in.u8() - 8; /* a bad descriptor, now and then */
	return open_[in.pick((unsigned)open_.size())].fd;
}

void DeviceOps::run(Input &in)
{
	// Descriptors and mappings of an earlier run belonged to that run's process, so the lists
	// start empty and the buffer is mapped anew for the current one.
	open_.clear();
	maps_.clear();
	buf_ = sim::user_map(kBuf);
	if (!buf_)
		fail("no user memory for the argument buffer");
	for (int steps = 0; !in.empty() && steps < 64; steps++) {
		switch (in.pick(9)) {
		case 0:
		case 1: {
			// paths must not be empty, because pick divides by its size.
			unsigned p = in.pick((unsigned)paths.size());
			static const int kFlags[] = { O_RDONLY, O_WRONLY, O_RDWR, O_RDWR | O_NONBLOCK };
			int flags = kFlags[in.pick(4)];
			if (nonblocking)
				flags |= O_NONBLOCK;
			int fd = sim::sys_open(paths[p], flags);
			if (fd >= 0)
				open_.push_back({ fd, p });
			break;
		}
		case 2: {
			if (open_.empty())
				break;
			unsigned i = in.pick((unsigned)open_.size());
			sim::sys_close(open_[i].fd);
			open_.erase(open_.begin() + i);
			break;
		}
		case 3:
		case 4: {
			int f = fd(in);
			unsigned cmd = command ? command(in) : in.u32();
			sim::sys_ioctl(f, cmd, arg(in));
			break;
		}
		case 5: {
			int f = fd(in);
			// The length can reach 8255, up to 63 bytes more than the whole buffer.
			sim::sys_read(f, arg(in), in.u16() % (kBuf + 64));
			break;
		}
		case 6: {
			int f = fd(in);
			sim::sys_write(f, arg(in), in.u16() % (kBuf + 64));
			break;
		}
		case 7: {
			int f = fd(in);
			struct pollfd p = { f, (short)(POLLIN | POLLOUT | POLLPRI), 0 };
			sim::user_write(buf_, &p, sizeof(p));
			// The zero timeout makes poll report at once instead of blocking the run.
			sim::sys_poll(buf_, 1, 0);
			break;
		}
		case 8: {
			// When there is nothing to unmap, the step goes on to mmap instead.
			if (in.flag() && !maps_.empty()) {
				unsigned i = in.pick((unsigned)maps_.size());
				sim::user_unmap(maps_[i].first, maps_[i].second);
				maps_.erase(maps_.begin() + i);
				break;
			}
			int f = fd(in);
			static const size_t kLens[] = { 0, 1, 4096, 8192, 0x10000, 0x100000 };
			size_t len = in.flag() ? kLens[in.pick(6)] : in.u32() % 0x400000;
			long long off = in.flag() ? (long long)(in.u8() % 64) * 4096 : (long long)in.u32();
			int prot = in.flag() ? PROT_READ : PROT_READ | PROT_WRITE;
			long a = sim::sys_mmap(0, len, prot, MAP_SHARED, f, off);
			// Addresses from 0xFFFFF000 up are where 32-bit Linux encodes error numbers, so only
			// results below that are kept for a later unmap.
			if (a > 0 && (unsigned long)a < 0xFFFFF000ul)
				maps_.push_back({ (uint32_t)a, len });
			break;
		}
		}
	}
}

} // namespace fuzz

/*
 * Boots the simulated board and turns fuzz input into one process's system calls on device files.
 * read(), write(), poll(), mmap() and ioctl() draw their descriptor from fd(), and read(), write()
 * and ioctl() their address from arg(), so bad values mix with working ones. open_ holds the
 * descriptors that fd() and close() pick from, and maps_ the regions mmap() may later unmap.
 * run_daemon() builds a Proc inside the process, opens the first path, runs the steps and closes
 * the files.
 */
#include "doors.h"
#include "board.h"

#include <sim/boot.h>
#include <sim/fpga_cpld.h>
#include <sim/kelbe_asic.h>
#include <sim/kelbe_asic_ebbel.h>
#include <sim/kelbe_asic_pkt.h>
#include <sim/kernel.h>
#include <sim/mtd.h>
#include <sim/pci.h>
#include <sim/soc_dma.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/stat.h>

namespace doors {

void boot_board_with_events()
{
	fuzz::boot_kernel();
	/* as the boot program has them: the boot flash's partitions, PCIe
	 * domain 2 with its interface-module slot empty */
	if (sim::mtd::add_boot_flash() != 0)
		fuzz::fail("no boot flash");
	sim::pci_board_domain2(false);
	/* each target checks that its own modules loaded */
	fuzz::load_modules({ "hartel", "ravlet", "pca954x", "pelwick", "kelbe_pci", "quorp", "pakvo",
			     "bcm59121", "ad8158", "kestel", "pmbus", "pmbus_ikv_psu", "pmbus_ikv_fan",
			     "kqx_traps_mod", "lomvar", "tovrin", "ladmo", "quibel_unlock" },
			   [](const std::string &m) {
				   fuzz::plug_models_for(m);
				   if (m == "kelbe_pci")
					   sim::kelbe_asic_board_attach_ebbel();
				   if (m == "pakvo" && !sim::soc_dma_plugged())
					   sim::soc_dma_plug();
			   });
}

Proc::Proc(std::vector<std::string> p) : paths(std::move(p))
{
	buf_ = sim::user_map(kBuf);
	if (!buf_)
		fuzz::fail("no user memory for the argument buffer");
	// A failure here is tolerated, unlike the buffer's: arg() checks top_ before it writes near
	// the top.
	top_ = sim::user_map_at(sim::USER_TOP - 4096, 4096) == 0;
}

uint32_t Proc::arg(fuzz::Input &in)
{
	switch (in.pick(6)) {
	case 0:
	case 1: { /* in the buffer, filled from the input */
		uint32_t off = in.u16() % kBuf;
		auto data = in.bytes(256);
		// Keeps the fill inside the buffer: at offset 8000, 256 bytes are cut to 192.
		if (off + data.size() > kBuf)
			data.resize(kBuf - off);
		if (!data.empty())
			sim::user_write(buf_ + off, data.data(), data.size());
		return buf_ + off;
	}
	case 2: /* straddling the buffer's end */
		return buf_ + kBuf - (in.u8() % 64);
	case 3: /* a hole: low memory, never mapped */
		return in.u16() & 0xFFF;
	case 4: { /* near the top of user space, or just past it */
		uint32_t back = in.u16() % 1024;
		// back is at most 1023, so an address below USER_TOP falls in the page the constructor
		// asked for; back 10 with 20 added lands 10 bytes past the top.
		uint32_t a = sim::USER_TOP - back + (in.flag() ? in.u8() : 0);
		if (top_ && a < sim::USER_TOP) {
			auto data = in.bytes(64);
			size_t room = sim::USER_TOP - a;
			if (data.size() > room)
				data.resize(room);
			if (!data.empty())
				sim::user_write(a, data.data(), data.size());
		}
		return a;
	}
	default:
		return in.u32();
	}
}

int Proc::fd(fuzz::Input &in)
{
	// Gives -8 to 247, so a guess can also hit a live descriptor. With nothing open, pick(8) is
	// not called.
	if (open_.empty() || in.pick(8) == 0)
		return (int)in.u8() - 8;
	return open_[in.pick((unsigned)open_.size())].fd;
}

void Proc::open(fuzz::Input &in)
{
	unsigned p = in.pick((unsigned)paths.size());
	static const int kFlags[] = { O_RDONLY, O_WRONLY, O_RDWR, O_RDWR | O_NONBLOCK };
	int f = sim::sys_open(paths[p], kFlags[in.pick(4)]);
	if (f >= 0)
		open_.push_back({ f, p });
}

void Proc::open_first()
{
	int f = sim::sys_open(paths[0], O_RDWR);
	if (f >= 0)
		open_.push_back({ f, 0 });
}

void Proc::close(fuzz::Input &in)
{
	if (open_.empty())
		return;
	unsigned i = in.pick((unsigned)open_.size());
	sim::sys_close(open_[i].fd);
	open_.erase(open_.begin() + i);
}

// Only descriptors go here; the regions in maps_ stay mapped.
void Proc::close_all()
{
	for (auto &o : open_)
		sim::sys_close(o.fd);
	open_.clear();
}

void Proc::read(fuzz::Input &in)
{
	// Drawn in separate statements because C++ leaves the evaluation order of call arguments open,
	// and the same input must replay the same calls.
	int f = fd(in);
	uint32_t a = arg(in);
	// Up to 8255 bytes, so a read can overrun the 8192-byte buffer even from its start.
	sim::sys_read(f, a, in.u16() % (kBuf + 64));
}

void Proc::write(fuzz::Input &in)
{
	int f = fd(in);
	uint32_t a = arg(in);
	sim::sys_write(f, a, in.u16() % (kBuf + 64));
}

void Proc::poll(fuzz::Input &in)
{
	struct pollfd p = { fd(in), (short)(POLLIN | POLLOUT | POLLPRI | POLLRDNORM), 0 };
	// Overwrites the start of the argument buffer; the zero timeout keeps the poll from waiting.
	sim::user_write(buf_, &p, sizeof(p));
	sim::sys_poll(buf_, 1, 0);
}

void Proc::mmap(fuzz::Input &in)
{
	if (in.flag() && !maps_.empty()) {
		unsigned i = in.pick((unsigned)maps_.size());
		sim::user_unmap(maps_[i].first, maps_[i].second);
		maps_.erase(maps_.begin() + i);
		return;
	}
	int f = fd(in);
	static const size_t kLens[] = { 0, 1, 4096, 0x10000, 0x1007C, 0x11000, 0x12000, 0x100000 };
	size_t len = in.flag() ? kLens[in.pick(8)] : in.u32() % 0x400000;
	long long off = in.flag() ? (long long)(in.u8() % 64) * 4096 : (long long)in.u32();
	int prot = in.flag() ? PROT_READ : PROT_READ | PROT_WRITE;
	long a = sim::sys_mmap(0, len, prot, in.flag() ? MAP_PRIVATE : MAP_SHARED, f, off);
	// The last 4095 values of a 32-bit return encode errors on Linux, so they are not recorded as
	// mappings.
	if (a > 0 && (unsigned long)a < 0xFFFFF000ul) {
		maps_.push_back({ (uint32_t)a, len });
		/* the process touches what it mapped */
		uint32_t w;
		// A zero len would divide by zero. % binds before &, so 0x1236 with len 0x11000 reads at
		// offset 0x1234.
		if (len)
			sim::user_read32((uint32_t)a + (in.u16() % len & ~3u), &w);
	}
}

long Proc::ioctl(fuzz::Input &in, unsigned cmd)
{
	int f = fd(in);
	return sim::sys_ioctl(f, cmd, arg(in));
}

void run_daemon(fuzz::Input &in, std::vector<std::string> paths, const std::function<void(Proc &)> &step,
		const std::function<void()> &reset, const char *comm)
{
	fuzz::run_as_process(
		in,
		[&] {
			// paths is moved from, so this body can run only once per call; open_first() takes
			// paths[0], so the list must not be empty.
			Proc proc(std::move(paths));
			proc.open_first();
			for (int steps = 0; !in.empty() && steps < 64; steps++)
				step(proc);
			proc.close_all();
		},
		reset, comm);
}

} // namespace doors

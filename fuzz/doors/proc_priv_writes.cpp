// The /proc files that only a privileged writer reaches (mode 0444, so the
// text-store target, which writes the files whose mode allows it, never
// writes them): tovrin's /proc/im_rescan and /proc/im_remove and
// quibel_unlock's /proc/quibl_unlock, written with any bytes, whole or in
// pieces, from mapped memory, a hole or the top of user space, by a
// privileged process or not. The IM module's device is taken away again
// after each input, as it was after the set-up.
#include "doors.h"

#include <sim/kernel.h>
#include <sim/pci.h>
#include <sim/process.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <fcntl.h>

#include <string>
#include <vector>

namespace {

const char *const kFiles[] = { "/proc/im_rescan", "/proc/im_remove", "/proc/quibl_unlock" };

void remove_im()
{
	sim::write_file("/proc/im_remove", "1");
}

void init()
{
	doors::boot_board_with_events();
	for (const char *f : kFiles)
		if (!sim::exists(f))
			fuzz::fail(std::string(f) + " missing");
	/* an interface module in its slot: a rescan sets up the buses and
	 * adds it, a removal takes it away again */
	sim::pci_slot_insert(sim::pci_board_im());
	sim::write_file("/proc/im_rescan", "1");
	remove_im();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::setup_once(init);
	fuzz::Input in(data, size);
	fuzz::run_as_process(
		in,
		[&] {
			doors::Proc proc({ kFiles[0], kFiles[1], kFiles[2] });
			for (int steps = 0; !in.empty() && steps < 16; steps++) {
				const char *path = kFiles[in.pick(3)];
				int fd = sim::sys_open(path, in.flag() ? O_WRONLY : O_RDWR);
				if (fd < 0)
					continue;
				if (in.pick(3)) { /* the input's bytes, whole or in two pieces */
					std::string text = in.text(64);
					size_t cut = in.flag() ? in.u8() % (text.size() + 1) : text.size();
					sim::write_some(fd, text.substr(0, cut));
					if (cut < text.size())
						sim::write_some(fd, text.substr(cut));
				} else { /* from an address of the input, any length */
					uint32_t a = proc.arg(in);
					sim::sys_write(fd, a, in.flag() ? in.u8() % 8 : in.u16());
				}
				sim::sys_close(fd);
			}
		},
		remove_im);
	return 0;
}

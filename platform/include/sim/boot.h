#pragma once
/* Booting the simulated board, as the platform's start code does:
 *   1. the boot loader's part: the flattened device tree is loaded and the
 *      boot arguments are written into its /chosen "bootargs"; the board's
 *      register models are in place (sim::board_hw_init, <sim/ccsr.h>);
 *   2. the image's early scan of the flattened tree (early_init_devtree:
 *      /chosen, root, memory, command line, early parameters);
 *   3. the machine probe over the image's machine descriptors by the root
 *      compatible: when none matches the boot stops with -ENODEV;
 *   4. the image's start_kernel: setup_arch (the OF tree unflattened, the
 *      machine's init_early and setup_arch hooks), init_IRQ (the machine's
 *      interrupt-controller hook), the image's own start-up calls, and
 *      rest_init, which runs the built-in initcalls by level. */
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

struct BootConfig {
	/* Boot arguments as the boot loader passes them: written into /chosen
	 * "bootargs" (the node is made when missing), unless
	 * keep_blob_bootargs is set, when the blob's own bootargs stay. */
	std::string cmdline;
	bool keep_blob_bootargs = false;
	std::string dtb_path;       /* compiled device tree of the board */
	std::vector<uint8_t> dtb;   /* or the blob itself (used when not empty) */
};

/* Runs the start-up once per process; returns 0 or a negative errno:
 * -EBUSY when already booted, -ENOENT when the device tree cannot be read,
 * -EINVAL when it is damaged, -ENODEV when no machine matches, -ENOSYS
 * when the image lacks its start routines. */
int boot(const BootConfig &cfg);
bool booted();

/* Step 1 alone: the blob with the boot arguments written into /chosen
 * "bootargs"; empty when the blob is damaged. */
std::vector<uint8_t> bootloader_fixup(const std::vector<uint8_t> &blob, const std::string &bootargs);

} // namespace sim

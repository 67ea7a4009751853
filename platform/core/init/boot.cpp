// Kernel start-up of the simulated board (see sim/boot.h).
#include <linux/kernel.h>
#include <linux/of_fdt.h>
#include <linux/start_kernel.h>
#include <asm/machdep.h>
#include <asm/prom.h>
#include <sim/boot.h>
#include <sim/ccsr.h>
#include <sim/fdt.h>
#include <sim/kernel.h>
#include <sim/of.h>

/* The image's start routines; weak so the platform links without them. */
extern "C" __attribute__((weak)) void early_init_devtree(void *params);
extern "C" __attribute__((weak)) void start_kernel(void);

namespace {
// Set at the start of the first boot() call, so later calls get -EBUSY even when that first one
// failed.
bool did_boot;
}

namespace sim {

// Parses the flat blob into a tree, puts bootargs into /chosen and flattens the tree again. An
// empty result tells boot() that the blob did not parse.
std::vector<uint8_t> bootloader_fixup(const std::vector<uint8_t> &blob, const std::string &bootargs)
{
	fdt::Tree t;
	if (fdt::parse(blob.data(), blob.size(), t))
		return {};
	t.find("/chosen", true)->set_string("bootargs", bootargs);
	return fdt::build(t);
}

int boot(const BootConfig &cfg)
{
	if (did_boot)
		return -EBUSY;
	did_boot = true;

	int ret;
	std::vector<uint8_t> blob = cfg.dtb;
	// A blob given in memory wins; dtb_path is read only when cfg.dtb is empty.
	if (blob.empty()) {
		if (cfg.dtb_path.empty()) {
			printk(KERN_EMERG "boot: no device tree given\n");
			return -ENOENT;
		}
		blob = fdt::load_file(cfg.dtb_path);
		if (blob.empty()) {
			printk(KERN_EMERG "boot: cannot read device tree %s\n", cfg.dtb_path.c_str());
			return -ENOENT;
		}
	}
	// With keep_blob_bootargs the blob is loaded as it came and cfg.cmdline is not used here;
	// otherwise cmdline is written in, even when empty.
	if (!cfg.keep_blob_bootargs) {
		std::vector<uint8_t> fixed = bootloader_fixup(blob, cfg.cmdline);
		if (fixed.empty()) {
			printk(KERN_EMERG "boot: the device tree is damaged\n");
			return -EINVAL;
		}
		blob = fixed;
	}
	if (of_load_blob(blob)) {
		printk(KERN_EMERG "boot: the device tree is damaged\n");
		return -EINVAL;
	}
	/* the board's register models: the SoC's CCSR space, the board
	 * controller's window */
	ret = board_hw_init();
	if (ret) {
		printk(KERN_EMERG "boot: cannot set up the board's hardware models (%d)\n", ret);
		return ret;
	}
	// A weak function without a definition has a null address, so this test must come before the
	// calls below.
	if (!early_init_devtree || !start_kernel) {
		printk(KERN_EMERG "boot: the kernel image has no start routine\n");
		return -ENOSYS;
	}
	early_init_devtree(initial_boot_params);
	// A non-zero result ends the boot before start_kernel() runs.
	ret = probe_machine();
	if (ret)
		return ret;
	start_kernel();
	return 0;
}

bool booted() { return did_boot; }

} // namespace sim

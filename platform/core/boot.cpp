// Kernel start-up of the simulated board.
#include <linux/kernel.h>
#include <sim/boot.h>
#include <sim/kernel.h>

namespace {
bool did_boot;
}

namespace sim {

int boot(const BootConfig &cfg)
{
	if (did_boot)
		return -EBUSY;
	did_boot = true;
	printk(KERN_NOTICE "Kernel command line: %s\n", cfg.cmdline.c_str());
	parse_early_params(cfg.cmdline.c_str());
	return run_initcalls();
}

bool booted() { return did_boot; }

} // namespace sim

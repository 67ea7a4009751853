#pragma once
/* Booting the simulated board: the kernel's start-up with a command line
 * and a flattened device tree, then the initcalls. */
#include <string>

namespace sim {

struct BootConfig {
	std::string cmdline;   /* boot arguments as the boot loader passes them */
	std::string dtb_path;  /* compiled device tree of the board; empty: none */
};

/* Runs the start-up once per process; returns 0 or a negative errno. */
int boot(const BootConfig &cfg);
bool booted();

} // namespace sim

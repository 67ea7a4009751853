// The board as the boot program brings it up, for targets that need all of
// it: the kernel booted with the board's device tree, the FPGA and the ASIC
// models plugged, then every built module loaded in the platform OS's order.
#pragma once
#include <functional>
#include <initializer_list>
#include <string>

namespace fuzz {

void boot_board();

/* The pieces of boot_board, for targets that bring the board up with more
 * of it: the kernel booted with the board's device tree and command line;
 * each module of order that was built, loaded in that order after before
 * ran with its name; the models boot_board plugs before a module (the FPGA
 * before ravlet, one ASIC with its packet block before kelbe_pci). */
void boot_kernel();
void load_modules(std::initializer_list<const char *> order,
		  const std::function<void(const std::string &)> &before);
void plug_models_for(const std::string &module);

} // namespace fuzz

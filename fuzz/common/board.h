// The board as the boot program brings it up, for targets that need all of
// it: the kernel booted with the board's device tree, the FPGA and the ASIC
// models plugged, then every built module loaded in the platform OS's order.
#pragma once

namespace fuzz {
void boot_board();
}

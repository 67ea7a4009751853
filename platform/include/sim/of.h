#pragma once
/* Test-side control of the device tree: which flattened blob the boot
 * reads, and resetting between tests that boot different trees. */
#include <cstdint>
#include <string>
#include <vector>

namespace sim {

/* Keeps a copy of blob as the boot's flattened tree and points
 * initial_boot_params at it; 0, or -EINVAL when the blob is damaged (the
 * previous tree then stays). The copy lives until the next load or
 * of_reset(). */
int of_load_blob(const std::vector<uint8_t> &blob);
/* The same, reading a .dtb file; -ENOENT when it cannot be read. */
int of_load_file(const std::string &path);
/* The blob currently in initial_boot_params (empty when none). */
std::vector<uint8_t> of_blob();
/* Forgets the flattened and the unflattened tree. */
void of_reset();

/* Path of a compiled device tree of the repository (boot/dts): "talun"
 * for the board's own, "other_board" for a foreign board's. Taken from
 * $TALUN_DTB_DIR, else the build's directory. */
std::string dtb_path(const std::string &name);

} // namespace sim

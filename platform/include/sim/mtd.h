#pragma once
/* Model of the board's boot flash: named NOR partitions, each listed with
 * the MTD layer and locked or not, the unlock calls the drivers made, and
 * failures a test asks for. C++ (tests and the boot program). */
#include <cstdint>
#include <string>
#include <vector>

struct mtd_info;

namespace sim::mtd {

struct UnlockCall {
	std::string partition;
	uint64_t offset;
	uint64_t length;
};

/* A partition of the flash, listed with the MTD layer (0 or its error). */
int add_partition(const std::string &name, uint64_t size, uint32_t erasesize, bool locked);
/* Takes every partition off the MTD layer and forgets them (a held one is
 * reported by a WARN and stays listed until it is given back). */
void remove_partitions();
/* The board's boot flash as the boot monitor leaves it: the boot monitor's
 * upgrade partition "Upgrade Boot Rom" (locked) among the others. */
int add_boot_flash();

struct ::mtd_info *partition(const std::string &name);
/* True while any part of the partition is write protected. */
bool locked(const std::string &name);
std::vector<UnlockCall> unlock_calls();
void clear_unlock_calls();
/* The next unlock call(s) of the chip fail with err (nothing changes). */
void fail_unlock(int err, int times = 1);

} // namespace sim::mtd

#pragma once
// The board's I2C devices for the board simulation: the SoC's two I2C
// controllers with the chips on them, the board-information entries that
// name the clients, a daemon's check of the drivers' files, and teardown.
#include <cstdio>

namespace i2c_board {

/* After sim::boot() and before the modules load: board information, then
 * the controllers (buses 0 and 1) with their chip models; the drivers bind
 * as they load. 0 or a negative errno. */
int setup();
/* A daemon reads the drivers' files of the loaded drivers; 0 when every
 * check held. */
int check(FILE *out);
/* After the modules are unloaded: deletes the controllers. Returns the
 * number of the drivers' files still present before the deletion. */
int teardown(FILE *out);

} // namespace i2c_board

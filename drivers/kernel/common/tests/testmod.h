/* The test module configured like the board-controller driver. */
#pragma once
#include "kqx_devicefs.h"
#include "kqx_log_level.h"

DEVICEFS_DECLARE(fpga_create_devicefs, fpga_destroy_devicefs);
KQX_LOG_LEVEL_DECLARE(cpld, cpld_log_level, cpld_debug);

#define TESTMOD_ENTRIES 4

extern "C" {
/* Fills entry `slot` (name, the module's device number + slot, fops,
 * cdev_init, owner) and runs the create operation. */
int testmod_create(int slot, const char *name);
void testmod_destroy(int slot);
struct devicefs_entry *testmod_entry(int slot);
unsigned int testmod_major(void);
/* One message of each gated kind, from each source file. */
void testmod_log_main(void);
void testmod_log_other(void);
}

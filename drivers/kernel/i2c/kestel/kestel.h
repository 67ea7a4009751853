/* Large EEPROM driver: sizes and the virtual image. */
#pragma once
#include <linux/types.h>

#define KESTEL_FILE_SIZE     8192
#define KESTEL_SMALL_SIZE    2048   /* the 2 KiB part on the SoC's controllers */
#define KESTEL_PCA_SIZE      256    /* reads of the part at 0x54 behind muxes 11 and 12 */
#define KESTEL_VIRTUAL_SIZE  512
#define KESTEL_POLL_TRIES    2500

/* The virtual EEPROM's contents (impl_virtual): a sample board-identity
 * record, changed in memory by writes. */
extern "C" u8 eeprom_data[KESTEL_VIRTUAL_SIZE];

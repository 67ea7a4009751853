/*
 * The virtual EEPROM's built-in contents: a made-up sample board-identity
 * record (identity fields, then a list of temperature sensors with their
 * limits), zero-filled to 512 bytes. A product build supplies its own.
 *
 *   0  "KSTL" magic, format version 1, record length 0x0060
 *   8  board name (16 bytes), serial number (12 bytes), hardware revision
 *  40  MAC address base (6 bytes), MAC count
 *  48  sensor count, then per sensor: I2C address, warning and critical
 *      limits in degrees Celsius, and a 5-byte name
 */
#include <linux/types.h>

#include "kestel.h"

u8 eeprom_data[KESTEL_VIRTUAL_SIZE] = {
	'K', 'S', 'T', 'L', 0x01, 0x00, 0x00, 0x60,
	'T', 'A', 'L', 'U', 'N', '-', 'R', 'S', 'P', 0, 0, 0, 0, 0, 0, 0,
	'S', 'A', 'M', 'P', 'L', 'E', '0', '0', '0', '0', '0', '1',
	0x02, 0x00, 0x00, 0x00,
	0x00, 0x1B, 0x2C, 0x3D, 0x4E, 0x00, 0x08, 0x00,
	0x03,
	0x48, 75, 90, 'I', 'N', 'L', 'E', 'T',
	0x49, 85, 100, 'O', 'U', 'T', 'L', 'T',
	0x4A, 95, 110, 'A', 'S', 'I', 'C', '0',
};

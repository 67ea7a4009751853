#pragma once
/* Byte access to a memory device (an EEPROM, say) that its driver hands
 * to other kernel code. */
#include <linux/types.h>

struct memory_accessor {
	ssize_t (*read)(struct memory_accessor *macc, char *buf, off_t offset, size_t count);
	ssize_t (*write)(struct memory_accessor *macc, const char *buf, off_t offset, size_t count);
};

/*
 * The PoE controller's firmware image, 1024 blocks of 16 bytes.
 *
 * This file holds a placeholder pattern of the right size: a product build
 * replaces it with the controller vendor's image. Byte o of the pattern is
 * (o & 0xFF) ^ ((o >> 8) * 0x1D & 0xFF), so every byte of a 256-byte page
 * differs and no two pages are alike.
 */
#include <linux/types.h>

#include "bcm59121.h"

#define FWB(o) (u8)(((o) & 0xFF) ^ ((((o) >> 8) * 0x1D) & 0xFF))
#define FW4(o) FWB(o), FWB((o) + 1), FWB((o) + 2), FWB((o) + 3)
#define FW16(o) FW4(o), FW4((o) + 4), FW4((o) + 8), FW4((o) + 12)
#define FW64(o) FW16(o), FW16((o) + 16), FW16((o) + 32), FW16((o) + 48)
#define FW256(o) FW64(o), FW64((o) + 64), FW64((o) + 128), FW64((o) + 192)
#define FW1K(o) FW256(o), FW256((o) + 256), FW256((o) + 512), FW256((o) + 768)
#define FW4K(o) FW1K(o), FW1K((o) + 1024), FW1K((o) + 2048), FW1K((o) + 3072)

const u8 Ostrane_Brcm_PoE_firmware[BCM59121_FW_SIZE] = {
	FW4K(0), FW4K(4096), FW4K(8192), FW4K(12288)
};

/* BCM59121 PoE controller driver: the per-client record. */
#pragma once
#include <linux/i2c.h>
#include <linux/semaphore.h>

#define BCM59121_FW_BLOCK_SIZE   16
#define BCM59121_FW_BLOCKS       1024
#define BCM59121_FW_SIZE         (BCM59121_FW_BLOCK_SIZE * BCM59121_FW_BLOCKS)
#define BCM59121_FW_END_MARKER   0x7D0
#define BCM59121_FW_CMD          0x70   /* firmware block port */
#define BCM59121_FW_STATUS       0x75   /* download status */
#define BCM59121_FW_MSG_REG      0x4C   /* the register the firmware messages name */
#define BCM59121_FW_BUF_LEN      19

struct bcm59121_data {
	struct semaphore lock;       /* held across each transfer */
	struct i2c_client *client;
};

extern "C" const u8 Ostrane_Brcm_PoE_firmware[BCM59121_FW_SIZE];
extern "C" int brcm_image_dnld(unsigned int block, u8 *buf);

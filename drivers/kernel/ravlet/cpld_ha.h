/*
 * ravlet: the high-availability switch-over request (handed to the CPLD
 * high-availability module hartel) and the I2C mux reset hook that ravlet
 * exports for the PCA954x mux driver.
 */
#pragma once
#include <linux/types.h>

struct i2c_client;

/* The reset hook: 0 or more when the mux answered its test read. */
typedef int (*i2c_mux_reset_fn)(struct i2c_client *mux);

/* The CPLD window as the hook maps it, and the reset lines in it. */
#define CPLD_MUX_RESET_PHYS      0x80000000u
#define CPLD_MUX_RESET_WINDOW    0x80000u
#define CPLD_REG_I2C_MUX_RESET   0xB8
#define CPLD_MUX_RESET_BUS0      0x00100000u /* bit 20 */
#define CPLD_MUX_RESET_BUS1      0x00200000u /* bit 21 */
#define CPLD_MUX_RESET_PULSE_US  10

#ifdef __cplusplus
extern "C" {
#endif

/* hartel, the CPLD high-availability module */
int cpld_ha_switchover_event(void);

/* The hook's own mapping of the CPLD window (made on first use). */
extern int cpld_init;
extern u8 __iomem *cpld_base_addr;

/* exported */
i2c_mux_reset_fn get_i2c_mux_reset_func(void);

int ikv_pca954x_reset(struct i2c_client *mux);
/* Module exit: drops the hook's mapping of the CPLD window. */
void cpld_ha_exit(void);

#ifdef __cplusplus
}
#endif

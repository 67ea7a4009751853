/*
 * Stand-in of the changed PCA954x I2C mux driver: the reset hook it takes
 * from the board, and test-side access to it.
 */
#pragma once
#include <linux/types.h>

struct i2c_client;

/* 0 or more: the mux answered its test read. */
typedef int (*i2c_mux_reset_fn)(struct i2c_client *mux);

#ifdef __cplusplus
extern "C" {
#endif

/* Keeps fn (NULL withdraws the hook); 0. */
int register_pca954x_reset_callback(i2c_mux_reset_fn fn);

/* Test side: the hook held now, how often one was registered (NULL
 * included), and a stuck-mux check as the driver makes it: the hook's
 * result, or -ENODEV when none is held. */
i2c_mux_reset_fn pca954x_reset_callback(void);
int pca954x_reset_registrations(void);
int pca954x_check_stuck(struct i2c_client *mux);

#ifdef __cplusplus
}
#endif

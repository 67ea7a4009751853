#pragma once
/* I2C mux channels: each channel of a mux is a child adapter below the
 * mux's parent adapter, sharing the root's bus lock, queue and poll timer.
 * A channel is selected either by classic callbacks (select / deselect,
 * run in the caller's context) or, for a delayed-select mux, by callbacks
 * that may finish later and report through a completion callback. */
#include <linux/i2c.h>

struct i2c_mux_priv;

/* Completion callback handed to select_nb / deselect_nb: the mux driver
 * calls it with the channel record it was given and a status. */
typedef void (*i2c_mux_complete_fn)(struct i2c_mux_priv *priv, int status);

typedef int (*i2c_mux_select_fn)(struct i2c_adapter *parent, void *mux_priv, u32 chan_id);
/* select_nb: > 0 selected now; 0 under way (the callback follows with 0
 * for success, anything else a failure); < 0 failed.
 * deselect_nb: 0 under way (the callback follows, negative = failure);
 * any other value is the final status at once. */
typedef int (*i2c_mux_select_nb_fn)(struct i2c_adapter *parent, void *mux_priv, u32 chan_id,
				    i2c_mux_complete_fn done, struct i2c_mux_priv *priv);

/* One channel. */
struct i2c_mux_priv {
	struct i2c_adapter adap;      /* the channel adapter */
	struct i2c_algorithm algo;    /* its algorithm */
	struct i2c_adapter *parent;
	struct device *mux_dev;
	void *mux_priv;               /* the mux driver's data */
	u32 chan_id;
	u8 is_smbus;                  /* the entry in flight uses smbus_start */
	struct i2c_entry *cur_entry;  /* the entry in flight, or null */
	i2c_mux_select_fn select;
	i2c_mux_select_fn deselect;
	i2c_mux_select_nb_fn select_nb;
	i2c_mux_select_nb_fn deselect_nb;
};

#ifdef __cplusplus
extern "C" {
#endif
/* A channel with classic selection. force_nr: the bus number, 0 for a
 * dynamic one. Returns the channel adapter, or null on failure. */
struct i2c_adapter *i2c_add_mux_adapter(struct i2c_adapter *parent, struct device *mux_dev,
					void *mux_priv, u32 force_nr, u32 chan_id,
					unsigned int adapter_class, i2c_mux_select_fn select,
					i2c_mux_select_fn deselect);
/* A channel whose selection may finish later. */
struct i2c_adapter *i2c_add_mux_adapter_delayed_select(struct i2c_adapter *parent,
						       struct device *mux_dev, void *mux_priv,
						       u32 force_nr, u32 chan_id,
						       unsigned int adapter_class,
						       i2c_mux_select_nb_fn select_nb,
						       i2c_mux_select_nb_fn deselect_nb);
void i2c_del_mux_adapter(struct i2c_adapter *adap);
#ifdef __cplusplus
}
#endif

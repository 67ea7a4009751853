#pragma once
/* What the I2C models call of the kernel image's I2C core. The models live
 * in the platform library, below the image; like a controller driver
 * module they bind the image's exports by name, at first use. */
#include <linux/i2c.h>
#include <linux/i2c-mux.h>

#include <functional>

namespace sim {
namespace i2c_glue {

int add_adapter(struct i2c_adapter *adap);
int add_numbered_adapter(struct i2c_adapter *adap);
void del_adapter(struct i2c_adapter *adap);
void op_done(struct i2c_entry *entry);
struct i2c_adapter *add_mux_adapter(struct i2c_adapter *parent, struct device *mux_dev,
				    void *mux_priv, u32 force_nr, u32 chan_id, unsigned int class_,
				    i2c_mux_select_fn select, i2c_mux_select_fn deselect);
struct i2c_adapter *add_mux_adapter_delayed_select(struct i2c_adapter *parent,
						   struct device *mux_dev, void *mux_priv,
						   u32 force_nr, u32 chan_id, unsigned int class_,
						   i2c_mux_select_nb_fn select_nb,
						   i2c_mux_select_nb_fn deselect_nb);
void del_mux_adapter(struct i2c_adapter *adap);

/* Identity of the calling thread, for operations that have no entry. */
const void *thread_token();
/* Runs fn as the controller's or mux's interrupt handler would. */
void in_hardirq(const std::function<void()> &fn);

} // namespace i2c_glue
} // namespace sim

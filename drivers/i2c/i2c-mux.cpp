// I2C mux channels on the operation engine. A channel adapter forwards
// starts and polls to its parent; its selection may itself finish later
// (a delayed-select mux). An operation on a channel runs: select, start on
// the parent, completion on the parent, deselect, completion on the
// channel. While the operation runs on the parent with a deselect to
// follow, the parent's done_hook hands the finished entry back here
// instead of completing it, and the deselect starts from the parent's
// completion tasklet.
#include <linux/i2c.h>
#include <linux/i2c-mux.h>
#include <linux/export.h>
#include <linux/module.h>
#include <linux/slab.h>
#include <linux/device.h>
#include <linux/sysfs.h>
#include <linux/of.h>

static void i2c_mux_select_done(struct i2c_mux_priv *priv, int status);
static void i2c_mux_deselect_done(struct i2c_mux_priv *priv, int status);

static bool i2c_mux_has_deselect(const struct i2c_mux_priv *priv)
{
	return priv->deselect || priv->deselect_nb;
}

/* ---- classic transfers: select, transfer on the parent, deselect ---- */

static int i2c_mux_master_xfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num)
{
	struct i2c_mux_priv *priv = (struct i2c_mux_priv *)adap->algo_data;
	struct i2c_adapter *parent = priv->parent;
	int ret;

	/* a delayed-select channel cannot be selected in the caller's context */
	if (!priv->select)
		return -EOPNOTSUPP;
	ret = priv->select(parent, priv->mux_priv, priv->chan_id);
	if (ret >= 0)
		ret = parent->algo->master_xfer(parent, msgs, num);
	if (priv->deselect)
		priv->deselect(parent, priv->mux_priv, priv->chan_id);
	return ret;
}

static int i2c_mux_smbus_xfer(struct i2c_adapter *adap, u16 addr, unsigned short flags,
			      char read_write, u8 command, int size, union i2c_smbus_data *data)
{
	struct i2c_mux_priv *priv = (struct i2c_mux_priv *)adap->algo_data;
	struct i2c_adapter *parent = priv->parent;
	int ret;

	if (!priv->select)
		return -EOPNOTSUPP;
	ret = priv->select(parent, priv->mux_priv, priv->chan_id);
	if (ret >= 0)
		ret = parent->algo->smbus_xfer(parent, addr, flags, read_write, command, size, data);
	if (priv->deselect)
		priv->deselect(parent, priv->mux_priv, priv->chan_id);
	return ret;
}

static u32 i2c_mux_functionality(struct i2c_adapter *adap)
{
	struct i2c_mux_priv *priv = (struct i2c_mux_priv *)adap->algo_data;
	struct i2c_adapter *parent = priv->parent;

	return parent->algo->functionality(parent);
}

/* ---- queued operations ---- */

/* Starts the deselect of the channel. 0: under way, its completion
 * finishes the entry; otherwise the deselect is over (the result of a
 * non-blocking deselect, 1 for a classic one) and the entry is done. */
static int i2c_mux_start_deselect(struct i2c_mux_priv *priv)
{
	int d;

	if (priv->deselect_nb) {
		d = priv->deselect_nb(priv->parent, priv->mux_priv, priv->chan_id,
				      i2c_mux_deselect_done, priv);
		if (d == 0)
			return 0;
		i2c_mux_deselect_done(priv, d);
		return d;
	}
	if (priv->deselect)
		priv->deselect(priv->parent, priv->mux_priv, priv->chan_id);
	i2c_mux_deselect_done(priv, 1);
	return 1;
}

/* The parent's done_hook while a channel's entry runs on it. */
static void i2c_mux_op_done(struct i2c_adapter *parent, struct i2c_entry *entry)
{
	struct i2c_mux_priv *priv = (struct i2c_mux_priv *)parent->done_hook_data;

	WARN(entry != priv->cur_entry, "i2c-mux: channel %u finished an entry not its own\n",
	     priv->chan_id);
	parent->done_hook = NULL;
	entry->adapter = &priv->adap;
	i2c_mux_start_deselect(priv);
}

/* Starts the entry on the parent, the channel being selected. */
static int i2c_mux_do_start(struct i2c_mux_priv *priv, struct i2c_entry *entry)
{
	struct i2c_adapter *parent = priv->parent;
	int ret;

	if (i2c_mux_has_deselect(priv)) {
		parent->done_hook = i2c_mux_op_done;
		parent->done_hook_data = priv;
		entry->adapter = parent;
	} else {
		/* nothing follows on the channel: the parent's completion
		 * finishes the entry on the channel directly */
		priv->cur_entry = NULL;
	}

	i2c_entry_use(entry);
	if (priv->is_smbus)
		ret = parent->algo->smbus_start(parent, entry);
	else
		ret = parent->algo->master_start(parent, entry);
	if (ret) {
		entry->status = ret;
		parent->done_hook = NULL;
		entry->adapter = &priv->adap;
		i2c_entry_put(entry);
		return ret;
	}
	i2c_start_timer(entry);
	i2c_entry_put(entry);
	return 0;
}

static int i2c_mux_start(struct i2c_mux_priv *priv, struct i2c_entry *entry)
{
	struct i2c_adapter *parent = priv->parent;
	int ret, d;

	WARN(priv->cur_entry != NULL, "i2c-mux: an entry is already in flight on channel %u\n",
	     priv->chan_id);
	priv->cur_entry = entry;

	if (priv->select_nb) {
		ret = priv->select_nb(parent, priv->mux_priv, priv->chan_id, i2c_mux_select_done,
				      priv);
		if (ret == 0)
			return 0;
		if (ret < 0) {
			priv->cur_entry = NULL;
			return ret;
		}
	} else if (priv->select) {
		ret = priv->select(parent, priv->mux_priv, priv->chan_id);
		if (ret < 0) {
			priv->cur_entry = NULL;
			return ret;
		}
	}

	ret = i2c_mux_do_start(priv, entry);
	if (ret == 0)
		return 0;
	if (!i2c_mux_has_deselect(priv))
		return ret;

	/* The parent refused: deselect again. The error goes back to the
	 * engine as this start's result unless the deselect is still under
	 * way, in which case its completion finishes the entry. A deselect
	 * that is over here must not complete the entry as well: the engine
	 * is about to handle the failed start. */
	entry->status = ret;
	if (priv->deselect_nb) {
		d = priv->deselect_nb(parent, priv->mux_priv, priv->chan_id,
				      i2c_mux_deselect_done, priv);
		if (d == 0)
			return 0;
		if (d < 0)
			dev_err(&parent->dev, "deselect(2) failed for channel %d\n", priv->chan_id);
	} else {
		priv->deselect(parent, priv->mux_priv, priv->chan_id);
		d = 1;
	}
	priv->cur_entry = NULL;
	if (d < 0)
		dev_err(&parent->dev, "deselect(1) failed for channel %d\n", priv->chan_id);
	return ret;
}

static void i2c_mux_select_done(struct i2c_mux_priv *priv, int status)
{
	struct i2c_entry *entry = priv->cur_entry;

	if (!entry) {
		WARN(1, "i2c-mux: select completion without an entry on channel %u\n",
		     priv->chan_id);
		return;
	}
	if (status == 0) {
		if (i2c_mux_do_start(priv, entry) == 0)
			return;
		if (i2c_mux_has_deselect(priv)) {
			i2c_mux_start_deselect(priv);
			return;
		}
		priv->cur_entry = NULL;
		i2c_op_done(entry);
		return;
	}
	dev_err(&priv->parent->dev, "select failed for channel %d\n", priv->chan_id);
	entry->status = status;
	priv->cur_entry = NULL;
	i2c_op_done(entry);
}

static void i2c_mux_deselect_done(struct i2c_mux_priv *priv, int status)
{
	struct i2c_entry *entry = priv->cur_entry;

	if (status < 0)
		dev_err(&priv->parent->dev, "deselect(2) failed for channel %d\n", priv->chan_id);
	priv->cur_entry = NULL;
	if (entry)
		i2c_op_done(entry);
}

static int i2c_mux_master_start(struct i2c_adapter *adap, struct i2c_entry *entry)
{
	struct i2c_mux_priv *priv = (struct i2c_mux_priv *)adap->algo_data;

	priv->is_smbus = 0;
	return i2c_mux_start(priv, entry);
}

static int i2c_mux_smbus_start(struct i2c_adapter *adap, struct i2c_entry *entry)
{
	struct i2c_mux_priv *priv = (struct i2c_mux_priv *)adap->algo_data;

	priv->is_smbus = 1;
	return i2c_mux_start(priv, entry);
}

static void i2c_mux_poll(struct i2c_adapter *adap, struct i2c_entry *entry, u32 interval)
{
	struct i2c_mux_priv *priv = (struct i2c_mux_priv *)adap->algo_data;

	priv->parent->algo->poll(priv->parent, entry, interval);
}

/* ---- registration ---- */

static unsigned int i2c_mux_parent_classes(struct i2c_adapter *parent)
{
	unsigned int classes = 0;

	do {
		classes |= parent->class_;
		parent = i2c_parent_is_i2c_adapter(parent);
	} while (parent);
	return classes;
}

static struct i2c_adapter *_i2c_add_mux_adapter(struct i2c_adapter *parent,
						 struct device *mux_dev, void *mux_priv,
						 u32 force_nr, u32 chan_id, unsigned int adapter_class,
						 i2c_mux_select_fn select,
						 i2c_mux_select_fn deselect,
						 i2c_mux_select_nb_fn select_nb,
						 i2c_mux_select_nb_fn deselect_nb)
{
	const struct i2c_algorithm *palgo = parent->algo;
	struct i2c_mux_priv *priv;
	char symlink_name[20];
	int ret;

	priv = (struct i2c_mux_priv *)kzalloc(sizeof(*priv), GFP_KERNEL);
	if (!priv)
		return NULL;

	priv->parent = parent;
	priv->mux_dev = mux_dev;
	priv->mux_priv = mux_priv;
	priv->chan_id = chan_id;
	priv->select = select;
	priv->deselect = deselect;
	priv->select_nb = select_nb;
	priv->deselect_nb = deselect_nb;

	if (palgo->master_xfer)
		priv->algo.master_xfer = i2c_mux_master_xfer;
	if (palgo->smbus_xfer)
		priv->algo.smbus_xfer = i2c_mux_smbus_xfer;
	if (palgo->master_start)
		priv->algo.master_start = i2c_mux_master_start;
	if (palgo->smbus_start)
		priv->algo.smbus_start = i2c_mux_smbus_start;
	if (palgo->poll)
		priv->algo.poll = i2c_mux_poll;
	priv->algo.functionality = i2c_mux_functionality;

	snprintf(priv->adap.name, sizeof(priv->adap.name), "i2c-%d-mux (chan_id %d)",
		 i2c_adapter_id(parent), chan_id);
	priv->adap.owner = THIS_MODULE;
	priv->adap.algo = &priv->algo;
	priv->adap.algo_data = priv;
	priv->adap.dev.parent = &parent->dev;

	if (i2c_mux_parent_classes(parent) & adapter_class)
		dev_err(&parent->dev, "Segment %d behind mux can't share classes with ancestors\n",
			chan_id);
	else
		priv->adap.class_ = adapter_class;

	/* the channel's own node in the mux's device-tree node */
	if (mux_dev && mux_dev->of_node) {
		struct device_node *child;
		u32 reg;

		for_each_child_of_node(mux_dev->of_node, child) {
			if (of_property_read_u32(child, "reg", &reg))
				continue;
			if (reg == chan_id) {
				priv->adap.dev.of_node = child;
				break;
			}
		}
	}

	if (force_nr) {
		priv->adap.nr = force_nr;
		ret = i2c_add_numbered_adapter(&priv->adap);
	} else {
		ret = i2c_add_adapter(&priv->adap);
	}
	if (ret < 0) {
		dev_err(&parent->dev, "failed to add mux-adapter (error=%d)\n", ret);
		kfree(priv);
		return NULL;
	}

	if (mux_dev) {
		WARN(sysfs_create_link(&priv->adap.dev.kobj, &mux_dev->kobj, "mux_device"),
		     "can't create symlink to mux device\n");
		snprintf(symlink_name, sizeof(symlink_name), "channel-%u", chan_id);
		WARN(sysfs_create_link(&mux_dev->kobj, &priv->adap.dev.kobj, symlink_name),
		     "can't create symlink for channel %u\n", chan_id);
	}
	dev_info(&parent->dev, "Added multiplexed i2c bus %d\n", i2c_adapter_id(&priv->adap));
	return &priv->adap;
}

extern "C" struct i2c_adapter *i2c_add_mux_adapter(struct i2c_adapter *parent,
						   struct device *mux_dev, void *mux_priv,
						   u32 force_nr, u32 chan_id, unsigned int adapter_class,
						   i2c_mux_select_fn select,
						   i2c_mux_select_fn deselect)
{
	return _i2c_add_mux_adapter(parent, mux_dev, mux_priv, force_nr, chan_id, adapter_class, select,
				    deselect, NULL, NULL);
}
EXPORT_SYMBOL_GPL(i2c_add_mux_adapter);

extern "C" struct i2c_adapter *
i2c_add_mux_adapter_delayed_select(struct i2c_adapter *parent, struct device *mux_dev,
				   void *mux_priv, u32 force_nr, u32 chan_id, unsigned int adapter_class,
				   i2c_mux_select_nb_fn select_nb, i2c_mux_select_nb_fn deselect_nb)
{
	return _i2c_add_mux_adapter(parent, mux_dev, mux_priv, force_nr, chan_id, adapter_class, NULL,
				    NULL, select_nb, deselect_nb);
}
EXPORT_SYMBOL_GPL(i2c_add_mux_adapter_delayed_select);

extern "C" void i2c_del_mux_adapter(struct i2c_adapter *adap)
{
	struct i2c_mux_priv *priv = (struct i2c_mux_priv *)adap->algo_data;
	char symlink_name[20];

	if (priv->mux_dev) {
		snprintf(symlink_name, sizeof(symlink_name), "channel-%u", priv->chan_id);
		sysfs_remove_link(&priv->mux_dev->kobj, symlink_name);
		sysfs_remove_link(&priv->adap.dev.kobj, "mux_device");
	}
	i2c_del_adapter(adap);
	kfree(priv);
}
EXPORT_SYMBOL_GPL(i2c_del_mux_adapter);

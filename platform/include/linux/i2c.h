#pragma once
/* The I2C and SMBus core as kernel code sees it.
 *
 * The message record, the I2C_M_*, I2C_FUNC_* and I2C_SMBUS_* constants and
 * union i2c_smbus_data are the user-space ABI and come from the C library's
 * copy of the kernel headers. The rest is the in-kernel API: adapters with
 * their algorithm, clients, drivers, board information, the synchronous
 * transfers and SMBus helpers, and the non-blocking operation engine
 * (struct i2c_entry) of this board's kernel. */
#include_next <linux/i2c.h>

#include <linux/types.h>
#include <linux/list.h>
#include <linux/device.h>
#include <linux/mod_devicetable.h>
#include <linux/mutex.h>
#include <linux/rtmutex.h>
#include <linux/hrtimer.h>
#include <linux/interrupt.h>
#include <linux/completion.h>
#include <linux/atomic.h>

/* client flags */
#define I2C_CLIENT_PEC 0x04   /* use packet error checking */
#define I2C_CLIENT_TEN 0x10   /* ten-bit address (same as I2C_M_TEN) */
#define I2C_CLIENT_WAKE 0x80  /* for board info */
#define I2C_CLIENT_SCCB 0x9000 /* SCCB protocol: I2C_M_STOP | I2C_M_IGNORE_NAK */

#define I2C_CLIENT_END 0xfffeU

/* adapter classes */
#define I2C_CLASS_HWMON (1 << 0)
#define I2C_CLASS_DDC (1 << 3)
#define I2C_CLASS_SPD (1 << 7)
#define I2C_CLASS_DEPRECATED (1 << 8)

struct i2c_adapter;
struct i2c_client;
struct i2c_driver;
struct i2c_entry;
struct i2c_board_info;
struct device_node;

/* What a controller driver offers. master_start, smbus_start and poll are
 * the non-blocking operations: a controller that has them takes queued
 * entries (see struct i2c_entry). */
struct i2c_algorithm {
	int (*master_xfer)(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
	int (*smbus_xfer)(struct i2c_adapter *adap, u16 addr, unsigned short flags,
			  char read_write, u8 command, int size, union i2c_smbus_data *data);
	/* start an entry of kind 0 (1 for smbus_start) and return at once:
	 * 0 started, a negative errno when not started */
	int (*master_start)(struct i2c_adapter *adap, struct i2c_entry *entry);
	int (*smbus_start)(struct i2c_adapter *adap, struct i2c_entry *entry);
	/* advance the started entry; interval is the entry's poll interval */
	void (*poll)(struct i2c_adapter *adap, struct i2c_entry *entry, u32 interval);
	u32 (*functionality)(struct i2c_adapter *adap);
};

/* One bus segment. A root adapter owns the bus lock, queue and poll timer
 * of its tree; a mux child below it points at its parent's. */
struct i2c_adapter {
	struct module *owner;
	unsigned int class_;   /* the kernel's "class", a C++ keyword */
	const struct i2c_algorithm *algo;
	void *algo_data;

	struct rt_mutex *shared_bus_lock;  /* the physical bus's lock */
	struct list_head *bus_queue;       /* the tree's entry queue */
	struct hrtimer *bus_timer0;        /* the tree's poll timer (copy) */
	struct hrtimer *bus_timer;         /* the tree's poll timer */
	struct rt_mutex real_bus_lock;     /* a root's own */
	struct list_head entry_queue;      /* a root's own */
	struct hrtimer poll_timer;         /* a root's own */
	struct tasklet_struct done_tasklet;
	void (*done_hook)(struct i2c_adapter *adap, struct i2c_entry *entry);
	void *done_hook_data;

	int timeout;   /* in jiffies */
	int retries;
	struct device dev;

	int nr;
	char name[48];
	struct completion dev_released;

	struct mutex userspace_clients_lock;
	struct list_head userspace_clients;
};
#define to_i2c_adapter(d) container_of(d, struct i2c_adapter, dev)

/* A queued I2C or SMBus operation. The caller allocates it and fills the
 * operation fields, done and release; the engine fills the rest. */
struct i2c_entry {
	int status;     /* 0 running; messages done or negative errno */
	int kind;       /* 0 I2C messages, 1 SMBus */
	void (*release)(struct i2c_entry *entry);  /* at the last reference */
	u32 reserved1;  /* not used by the engine */
	struct i2c_msg *msgs;   /* kind 0 */
	int num;
	u16 addr;       /* from the client */
	u16 flags;      /* from the client */
	u8 read_write;  /* kind 1 */
	u8 command;
	int protocol;   /* I2C_SMBUS_QUICK .. I2C_SMBUS_I2C_BLOCK_DATA */
	union i2c_smbus_data *data;
	u8 poll;        /* set by the controller's start: poll by timer */
	u32 poll_interval;  /* ns */
	u32 reserved2;  /* not used by the engine */
	u32 reserved3;  /* cleared when the entry is prepared */
	struct i2c_adapter *adapter;  /* the adapter running the entry */
	struct completion completion; /* a synchronous waiter sleeps here */
	unsigned long deadline;       /* jiffies */
	u32 retries;    /* restarts after -EAGAIN */
	u8 state;       /* I2C_ENTRY_QUEUED, _STARTED, _DONE */
	u8 pec;         /* SMBus emulation: PEC in use */
	u8 partial_pec; /* SMBus emulation: PEC of the leading write */
	void (*done)(struct i2c_adapter *adap, struct i2c_entry *entry);
	struct list_head queue_node;
	atomic_t refcount;
	u8 emu_buf0[I2C_SMBUS_BLOCK_MAX + 3];
	u8 emu_buf1[I2C_SMBUS_BLOCK_MAX + 2];
	struct i2c_msg emu_msgs[2];
	/* SMBus emulation: the caller's done, run after the conversion */
	void (*emu_done)(struct i2c_adapter *adap, struct i2c_entry *entry);
};

#define I2C_ENTRY_I2C 0
#define I2C_ENTRY_SMBUS 1

#define I2C_ENTRY_QUEUED 0
#define I2C_ENTRY_STARTED 1
#define I2C_ENTRY_DONE 2

struct i2c_client {
	unsigned short flags;
	unsigned short addr;
	char name[I2C_NAME_SIZE];
	struct i2c_adapter *adapter;
	struct i2c_driver *driver;
	struct device dev;
	int irq;
	struct list_head detected;
};
#define to_i2c_client(d) container_of(d, struct i2c_client, dev)

struct i2c_board_info {
	char type[I2C_NAME_SIZE];
	unsigned short flags;
	unsigned short addr;
	void *platform_data;
	struct device_node *of_node;
	int irq;
};
#define I2C_BOARD_INFO(dev_type, dev_addr) .type = dev_type, .addr = (dev_addr)

struct i2c_driver {
	unsigned int class_;   /* the kernel's "class", a C++ keyword */
	int (*probe)(struct i2c_client *client, const struct i2c_device_id *id);
	int (*remove)(struct i2c_client *client);
	void (*shutdown)(struct i2c_client *client);
	int (*command)(struct i2c_client *client, unsigned int cmd, void *arg);
	struct device_driver driver;
	const struct i2c_device_id *id_table;
	/* called only for the addresses of address_list on adapters of a
	 * matching class */
	int (*detect)(struct i2c_client *client, struct i2c_board_info *info);
	const unsigned short *address_list;
	struct list_head clients;
};
#define to_i2c_driver(d) container_of(d, struct i2c_driver, driver)

extern struct bus_type i2c_bus_type;
extern struct device_type i2c_adapter_type;
extern struct device_type i2c_client_type;

#ifdef __cplusplus
extern "C" {
#endif

/* ---- adapters ---- */
int i2c_add_adapter(struct i2c_adapter *adap);
int i2c_add_numbered_adapter(struct i2c_adapter *adap);
void i2c_del_adapter(struct i2c_adapter *adap);
struct i2c_adapter *i2c_get_adapter(int nr);
void i2c_put_adapter(struct i2c_adapter *adap);
struct i2c_adapter *i2c_verify_adapter(struct device *dev);
void i2c_lock_adapter(struct i2c_adapter *adap);
void i2c_unlock_adapter(struct i2c_adapter *adap);

/* ---- clients and drivers ---- */
struct i2c_client *i2c_new_device(struct i2c_adapter *adap, struct i2c_board_info const *info);
struct i2c_client *i2c_new_dummy(struct i2c_adapter *adap, u16 address);
void i2c_unregister_device(struct i2c_client *client);
struct i2c_client *i2c_verify_client(struct device *dev);
int i2c_register_driver(struct module *owner, struct i2c_driver *driver);
void i2c_del_driver(struct i2c_driver *driver);
int i2c_register_board_info(int busnum, struct i2c_board_info const *info, unsigned n);

/* ---- synchronous transfers ---- */
int __i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
int i2c_transfer(struct i2c_adapter *adap, struct i2c_msg *msgs, int num);
int i2c_master_send(const struct i2c_client *client, const char *buf, int count);
int i2c_master_recv(const struct i2c_client *client, char *buf, int count);
s32 i2c_smbus_xfer(struct i2c_adapter *adap, u16 addr, unsigned short flags, char read_write,
		   u8 command, int protocol, union i2c_smbus_data *data);
/* the same for a caller that already holds the bus lock */
s32 i2c_smbus_xfer_nolock(struct i2c_adapter *adap, u16 addr, unsigned short flags, char read_write,
			  u8 command, int protocol, union i2c_smbus_data *data);

s32 i2c_smbus_read_byte(const struct i2c_client *client);
s32 i2c_smbus_write_byte(const struct i2c_client *client, u8 value);
s32 i2c_smbus_read_byte_data(const struct i2c_client *client, u8 command);
s32 i2c_smbus_write_byte_data(const struct i2c_client *client, u8 command, u8 value);
s32 i2c_smbus_read_word_data(const struct i2c_client *client, u8 command);
s32 i2c_smbus_write_word_data(const struct i2c_client *client, u8 command, u16 value);
s32 i2c_smbus_process_call(const struct i2c_client *client, u8 command, u16 value);
s32 i2c_smbus_read_block_data(const struct i2c_client *client, u8 command, u8 *values);
s32 i2c_smbus_write_block_data(const struct i2c_client *client, u8 command, u8 length,
			       const u8 *values);
s32 i2c_smbus_read_i2c_block_data(const struct i2c_client *client, u8 command, u8 length,
				  u8 *values);
s32 i2c_smbus_write_i2c_block_data(const struct i2c_client *client, u8 command, u8 length,
				   const u8 *values);

/* ---- the non-blocking engine ---- */
int i2c_non_blocking_op(struct i2c_client *client, struct i2c_entry *entry);
int i2c_non_blocking_op_head(struct i2c_client *client, struct i2c_entry *entry);
void i2c_op_done(struct i2c_entry *entry);
void i2c_poll(struct i2c_client *client, u32 interval);
void i2c_start_timer(struct i2c_entry *entry);
struct i2c_entry *i2c_entry_get(struct i2c_adapter *adap);
void i2c_entry_use(struct i2c_entry *entry);
void i2c_entry_put(struct i2c_entry *entry);

#ifdef __cplusplus
}
#endif

static inline u32 i2c_get_functionality(struct i2c_adapter *adap)
{
	return adap->algo->functionality(adap);
}
static inline int i2c_check_functionality(struct i2c_adapter *adap, u32 func)
{
	return (func & i2c_get_functionality(adap)) == func;
}
static inline int i2c_adapter_id(struct i2c_adapter *adap) { return adap->nr; }
static inline void *i2c_get_adapdata(const struct i2c_adapter *adap)
{
	return dev_get_drvdata(&adap->dev);
}
static inline void i2c_set_adapdata(struct i2c_adapter *adap, void *data)
{
	dev_set_drvdata(&adap->dev, data);
}
static inline void *i2c_get_clientdata(const struct i2c_client *client)
{
	return dev_get_drvdata(&client->dev);
}
static inline void i2c_set_clientdata(struct i2c_client *client, void *data)
{
	dev_set_drvdata(&client->dev, data);
}
/* The adapter above a mux child, or null for a root adapter. */
static inline struct i2c_adapter *i2c_parent_is_i2c_adapter(const struct i2c_adapter *adap)
{
	struct device *parent = adap->dev.parent;
	if (parent && parent->type == &i2c_adapter_type)
		return to_i2c_adapter(parent);
	return NULL;
}

#define i2c_add_driver(driver) i2c_register_driver(THIS_MODULE, driver)
#define module_i2c_driver(__drv) \
	static int __init __drv##_init(void) { return i2c_add_driver(&(__drv)); } \
	module_init(__drv##_init); \
	static void __exit __drv##_exit(void) { i2c_del_driver(&(__drv)); } \
	module_exit(__drv##_exit);

#pragma once
/* Test-side I2C hardware: a fake controller whose five transfer operations
 * can each be present or absent and whose completions are scripted, slave
 * devices with register files and packet error checking, a fake mux with
 * classic and non-blocking selection, and a checker that flags two
 * operations in flight at once on one adapter tree.
 *
 * A controller serves one root bus segment; devices attach to a segment,
 * and a mux attaches to a segment and has one segment per channel. A
 * message reaches a device behind a mux only while the mux has that
 * channel selected (otherwise nobody acknowledges the address). */
#include <linux/i2c.h>
#include <linux/i2c-mux.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

/* CRC-8 (x^8 + x^2 + x + 1) of SMBus packet error checking. */
u8 smbus_pec(u8 crc, const u8 *p, size_t n);

/* ------------------------------------------------------------------ */
/* slave devices                                                       */

/* A device on a bus segment, seen as the bus events of one transaction:
 * start (and repeated starts) with the direction, bytes written or read,
 * stop. */
class I2cDevice {
public:
	explicit I2cDevice(u16 addr) : addr_(addr) {}
	virtual ~I2cDevice() = default;
	u16 addr() const { return addr_; }

	/* Address phase; false: the address is not acknowledged. */
	virtual bool start(bool read) { (void)read; return present; }
	/* A written byte; false: not acknowledged. */
	virtual bool write(u8 byte) { (void)byte; return true; }
	/* A byte the master reads. */
	virtual u8 read() { return 0xff; }
	/* End of the transaction. */
	virtual void stop() {}

	bool present = true;   /* false: never answers its address */

private:
	u16 addr_;
};

/* A device with a register file. The first byte written after the address
 * (one or two bytes when addr_bytes is 2, high byte first) sets the
 * register pointer; further written bytes are stored from it on, reads
 * return bytes from it on, both advancing it (wrapping at the size).
 * Commands defined as words or blocks behave as SMBus word and block
 * commands instead. With pec set, the device checks the PEC byte that ends
 * a write and appends one to what it is read for. */
class I2cRegisterDevice : public I2cDevice {
public:
	I2cRegisterDevice(u16 addr, size_t size = 256, int addr_bytes = 1);

	u8 reg(size_t off) const;
	void set_reg(size_t off, u8 value);
	void fill(u8 value);
	std::vector<u8> &regs() { return regs_; }
	size_t pointer() const { return ptr_; }

	/* An SMBus word command: read as low byte, high byte; a write of two
	 * bytes stores it. */
	void define_word(u8 cmd, u16 value);
	u16 word(u8 cmd) const;
	/* An SMBus block command: read as count, then the bytes; a write of
	 * count and bytes stores it. */
	void define_block(u8 cmd, const std::vector<u8> &bytes);
	std::vector<u8> block(u8 cmd) const;
	/* Sends this count byte for the block instead of its size (to play a
	 * device that announces more than it has, or more than 32). */
	void fake_block_count(u8 cmd, int count);

	bool pec = false;          /* check written PECs, append PEC to reads */
	bool corrupt_pec = false;  /* the PEC it sends is wrong */
	int pec_errors = 0;        /* writes whose PEC was wrong (discarded) */
	bool read_only = false;    /* writes after the pointer are not stored */
	/* After a transaction that stored data the device does not
	 * acknowledge its address for this many transactions (a write cycle). */
	int busy_after_write = 0;

	int transactions = 0;      /* acknowledged transactions */
	/* Called after every stored register byte, word or block. */
	std::function<void(u8 cmd, const std::vector<u8> &bytes)> on_store;
	/* The next times transactions that select register cmd (as the command
	 * byte or the last pointer byte) see that byte not acknowledged; times
	 * < 0: every one until cleared with times 0. */
	void nack_reg(u8 cmd, int times = -1);
	int nacks = 0;             /* pointer bytes refused so */

	bool start(bool read) override;
	bool write(u8 byte) override;
	u8 read() override;
	void stop() override;

protected:
	/* A chip model's own handling of the data bytes written after command
	 * cmd (PEC already checked and removed); true: taken, nothing is
	 * stored in the register file. */
	virtual bool take_write(u8 cmd, const std::vector<u8> &data)
	{
		(void)cmd;
		(void)data;
		return false;
	}

private:
	enum Kind { BYTE, WORD, BLOCK };
	Kind kind_of(u8 cmd) const;
	void commit();
	std::map<u8, int> nack_regs_;

	std::vector<u8> regs_;
	int addr_bytes_;
	size_t ptr_ = 0;
	std::map<u8, u16> words_;
	std::map<u8, std::vector<u8>> blocks_;
	std::map<u8, int> fake_counts_;
	int busy_left_ = 0;

	/* the transaction under way */
	bool in_txn_ = false;
	bool reading_ = false;
	int addr_left_ = 0;       /* pointer bytes still to come */
	bool have_cmd_ = false;
	u8 cmd_ = 0;
	std::vector<u8> written_; /* data bytes after the command */
	std::vector<u8> pec_bytes_;  /* every byte on the bus, for the PEC */
	std::vector<u8> out_;     /* what a read returns */
	size_t out_pos_ = 0;
	bool stored_ = false;
};

/* ------------------------------------------------------------------ */
/* bus segments                                                        */

class I2cMux;

/* The devices and muxes on one piece of wire. */
struct I2cSegment {
	std::vector<I2cDevice *> devices;
	std::vector<I2cMux *> muxes;
	void attach(I2cDevice *dev) { devices.push_back(dev); }
	/* The device that answers addr with the muxes' current selections;
	 * path gets the mux channels passed on the way. */
	I2cDevice *route(u16 addr, std::vector<std::pair<const I2cMux *, int>> *path = nullptr) const;
};

/* One message as it went over the bus. */
struct I2cBusMsg {
	u16 addr;
	bool read;
	std::vector<u8> bytes;   /* written or received */
	int result;              /* 0, or the error the message ended with */
	std::vector<std::pair<const I2cMux *, int>> path;  /* mux channels passed */
};

/* ------------------------------------------------------------------ */
/* the controller                                                      */

enum I2cOps : unsigned {
	I2C_OP_MASTER_XFER = 1,
	I2C_OP_SMBUS_XFER = 2,
	I2C_OP_MASTER_START = 4,
	I2C_OP_SMBUS_START = 8,
	I2C_OP_POLL = 16,
	I2C_OPS_CLASSIC = I2C_OP_MASTER_XFER | I2C_OP_SMBUS_XFER,
	I2C_OPS_QUEUED = I2C_OP_MASTER_START | I2C_OP_SMBUS_START | I2C_OP_POLL,
	I2C_OPS_ALL = 31,
};

/* How the controller ends one operation. */
struct I2cScript {
	enum Mode {
		IN_START,     /* finished inside the start operation */
		AFTER_POLLS,  /* finished by the polls-th poll (timer or i2c_poll) */
		ON_IRQ,       /* finished by the test's irq() */
	};
	Mode mode = IN_START;
	int polls = 1;
	u32 poll_interval_ns = 100000;
	/* the first eagain attempts of the operation end with -EAGAIN (in the
	 * mode's way; a classic transfer returns it) */
	int eagain = 0;
	/* non-zero: the operation ends with this error instead of running */
	int error = 0;
	bool error_in_start = false;  /* ... returned by the start operation */

	static I2cScript in_start() { return {}; }
	static I2cScript after_polls(int k, u32 interval_ns = 100000)
	{
		I2cScript s;
		s.mode = AFTER_POLLS;
		s.polls = k;
		s.poll_interval_ns = interval_ns;
		return s;
	}
	static I2cScript on_irq()
	{
		I2cScript s;
		s.mode = ON_IRQ;
		return s;
	}
	static I2cScript fail(int err, bool in_start_op = false)
	{
		I2cScript s;
		s.error = err;
		s.error_in_start = in_start_op;
		return s;
	}
	I2cScript &with_eagain(int n) { eagain = n; return *this; }
};

class I2cController {
public:
	/* ops: the I2C_OP_* operations the algorithm offers; functionality is
	 * always offered. */
	explicit I2cController(const std::string &name, unsigned ops = I2C_OPS_ALL);
	~I2cController();
	I2cController(const I2cController &) = delete;
	I2cController &operator=(const I2cController &) = delete;

	struct i2c_adapter *adapter() { return &adap_; }
	/* Registers the adapter (bus number nr, or a dynamic one when nr < 0);
	 * 0 or the registration's error. */
	int add(int nr = -1);
	/* Deletes the adapter (the destructor does it when still added). */
	void remove();
	bool added() const { return added_; }

	I2cSegment &bus() { return bus_; }
	void attach(I2cDevice *dev) { bus_.attach(dev); }

	/* Scripts for the next operations, in order; the default applies when
	 * none is left. */
	void script(const I2cScript &s);
	I2cScript default_script;
	size_t scripts_left() const;
	/* Drops the queued scripts and what is left of the current one. A
	 * classic operation has no entry to tell a retry from a new transfer:
	 * a script's -EAGAIN attempts count over consecutive classic calls. */
	void reset_scripts();

	/* The interrupt: finishes the entry that waits for it, in hard-irq
	 * context. false when no entry waits. */
	bool irq();
	bool irq_pending() const;
	/* The entry the controller works on (started, not yet reported). */
	struct i2c_entry *in_flight() const;
	/* Forgets the entry in flight without reporting it (a test that
	 * completed it by hand). */
	void abandon();

	u32 functionality = I2C_FUNC_I2C | I2C_FUNC_SMBUS_EMUL | I2C_FUNC_SMBUS_PEC |
			    I2C_FUNC_SMBUS_READ_BLOCK_DATA | I2C_FUNC_SMBUS_BLOCK_PROC_CALL;
	/* Bus time of one classic operation, busy-waited (udelay) inside it. */
	unsigned classic_xfer_us = 0;
	/* Refuse a received SMBus block count above 32 (-EPROTO), as real
	 * controllers do; false plays a sloppy one that passes the count on
	 * (receiving at most 32 bytes). */
	bool check_block_count = true;

	/* what happened */
	std::vector<I2cBusMsg> bus_log;
	std::vector<struct i2c_entry *> started;  /* every start, in order */
	int starts = 0;      /* start operations called */
	int polls = 0;       /* poll operations called */
	int xfers = 0;       /* classic operations called */
	int completions = 0; /* i2c_op_done reports */
	std::vector<std::string> events;  /* readable trace */
	void clear_logs();

	/* internal, for the models */
	int run_msgs(struct i2c_msg *msgs, int num);
	int run_smbus(u16 addr, unsigned short flags, char read_write, u8 command, int size,
		      union i2c_smbus_data *data);

private:
	int classic_op(struct i2c_adapter *adap, const char *what, const std::function<int()> &run);
	static int op_master_xfer(struct i2c_adapter *, struct i2c_msg *, int);
	static int op_smbus_xfer(struct i2c_adapter *, u16, unsigned short, char, u8, int,
				 union i2c_smbus_data *);
	static int op_master_start(struct i2c_adapter *, struct i2c_entry *);
	static int op_smbus_start(struct i2c_adapter *, struct i2c_entry *);
	static void op_poll(struct i2c_adapter *, struct i2c_entry *, u32);
	static u32 op_functionality(struct i2c_adapter *);
	static I2cController *of(struct i2c_adapter *adap);

	int start(struct i2c_adapter *adap, struct i2c_entry *entry, bool smbus);
	void poll(struct i2c_entry *entry);
	I2cScript next_script(struct i2c_entry *entry);
	int execute(struct i2c_entry *entry, bool smbus);
	void finish(struct i2c_entry *entry, int status);

	struct i2c_adapter adap_;
	struct i2c_algorithm algo_;
	bool added_ = false;
	I2cSegment bus_;
	mutable std::recursive_mutex mu_;
	std::deque<I2cScript> scripts_;

	/* the entry in flight */
	struct i2c_entry *cur_ = nullptr;
	I2cScript cur_script_;
	int cur_status_ = 0;
	int polls_left_ = 0;
	bool wait_irq_ = false;
	/* the last entry and how many -EAGAIN attempts it has left */
	struct i2c_entry *last_entry_ = nullptr;
	I2cScript last_script_;
	int eagain_left_ = 0;
	int classic_eagain_left_ = 0;
	bool classic_script_open_ = false;
};

/* ------------------------------------------------------------------ */
/* the mux                                                             */

/* How the mux ends a select or deselect of its non-blocking callbacks. */
struct I2cMuxStep {
	enum Mode { NOW, LATER };
	Mode mode = NOW;
	int status = 0;  /* 0 success; a select NOW with status < 0 fails at once */
	static I2cMuxStep now(int status = 0) { return {NOW, status}; }
	static I2cMuxStep later(int status = 0) { return {LATER, status}; }
};

class I2cMux {
public:
	/* A mux with the given number of channels, each a bus segment. */
	I2cMux(const std::string &name, int channels);
	~I2cMux();
	I2cMux(const I2cMux &) = delete;
	I2cMux &operator=(const I2cMux &) = delete;

	/* Registers channel chan below parent with the classic callbacks
	 * (deselect optional) or the non-blocking ones (deselect_nb optional);
	 * the mux is placed on segment, which must be the parent's (the
	 * controller's bus() or another mux's segment()). force_nr: the bus
	 * number, 0 for a dynamic one. Returns the channel adapter, or null. */
	struct i2c_adapter *add_classic(I2cSegment &segment, struct i2c_adapter *parent, u32 chan,
					bool with_deselect = true, u32 force_nr = 0,
					unsigned int adapter_class = 0);
	struct i2c_adapter *add_delayed(I2cSegment &segment, struct i2c_adapter *parent, u32 chan,
					bool with_deselect = true, u32 force_nr = 0,
					unsigned int adapter_class = 0);
	void remove(u32 chan);
	void remove_all();
	struct i2c_adapter *channel(u32 chan) const;

	I2cSegment &segment(u32 chan) { return segs_.at(chan); }
	int selected() const;   /* the channel selected, -1 for none */

	/* scripts of the non-blocking callbacks (default NOW, 0) */
	void script_select(const I2cMuxStep &s);
	void script_deselect(const I2cMuxStep &s);
	I2cMuxStep default_select, default_deselect;
	/* a classic select returning this error when non-zero */
	int classic_select_error = 0;

	/* The mux's own device (its client), for the channels' sysfs links;
	 * null: no links. */
	struct device *dev = nullptr;

	/* Finishes a select or deselect that is under way, with the status of
	 * its script, in hard-irq context (as the mux driver's interrupt
	 * would). false when none is under way. */
	bool finish();
	bool pending() const;

	std::vector<std::string> events;   /* "select 1", "deselect 1", ... */
	int selects = 0, deselects = 0;
	/* a select that found another channel still selected */
	int select_while_selected = 0;

private:
	struct Chan {
		I2cMux *mux;
		u32 id;
		struct i2c_adapter *adap;
		bool has_deselect;
	};
	static int cb_select(struct i2c_adapter *, void *, u32);
	static int cb_deselect(struct i2c_adapter *, void *, u32);
	static int cb_select_nb(struct i2c_adapter *, void *, u32, i2c_mux_complete_fn,
				struct i2c_mux_priv *);
	static int cb_deselect_nb(struct i2c_adapter *, void *, u32, i2c_mux_complete_fn,
				  struct i2c_mux_priv *);
	void do_select(Chan *c);
	void do_deselect(Chan *c);
	Chan *new_chan(I2cSegment &segment, struct i2c_adapter *parent, u32 chan, bool with_deselect);
	struct i2c_adapter *bind_chan(Chan *c, struct i2c_adapter *adap);
	void forget(Chan *c);

	std::string name_;
	std::vector<I2cSegment> segs_;
	std::vector<std::unique_ptr<Chan>> chans_;
	int selected_ = -1;
	mutable std::recursive_mutex mu_;
	std::deque<I2cMuxStep> sel_scripts_, desel_scripts_;
	/* the step under way */
	bool pend_ = false;
	bool pend_select_ = false;
	Chan *pend_chan_ = nullptr;
	int pend_status_ = 0;
	i2c_mux_complete_fn pend_fn_ = nullptr;
	struct i2c_mux_priv *pend_priv_ = nullptr;
	struct i2c_adapter *parent_ = nullptr;
	I2cSegment *on_ = nullptr;
};

/* ------------------------------------------------------------------ */
/* the checker                                                         */

/* Every model reports the operations it has in flight per adapter tree
 * (the root adapter): from a mux's select to its deselect, and from a
 * controller's start to its completion. An operation that begins while
 * another is in flight on the same tree is a fault: it is counted, logged
 * and raised as a kernel warning, which fails the running test. */
namespace i2c_checker {
void begin(struct i2c_adapter *adap, const void *op);
void end(struct i2c_adapter *adap, const void *op);
int violations();
void reset();
}

} // namespace sim

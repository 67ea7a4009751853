#pragma once
// Shared pieces of the I2C core tests: entries that record their
// callbacks, clients that live on the stack, and a fixture that checks the
// adapter-tree checker after every test.
#include <gtest/gtest.h>

#include <linux/i2c.h>
#include <linux/i2c-mux.h>
#include <linux/slab.h>
#include <linux/hardirq.h>
#include <sim/i2c.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/time.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace i2ctest {

/* the models the tests build their buses from */
using sim::I2cController;
using sim::I2cMux;
using sim::I2cMuxStep;
using sim::I2cRegisterDevice;
using sim::I2cScript;

/* What the entries' callbacks saw, in order. */
inline std::vector<std::string> &events()
{
	static std::vector<std::string> v;
	return v;
}

/* An operation record with counting callbacks and one message of its own. */
struct Op {
	struct i2c_entry e;
	std::string name;
	int done_calls = 0;
	int done_status = 0;
	int release_calls = 0;
	bool done_in_softirq = false;
	struct i2c_adapter *done_adapter = nullptr;
	u8 buf[8] = {};
	struct i2c_msg msg;
	union i2c_smbus_data data;

	static std::map<struct i2c_entry *, Op *> &all()
	{
		static std::map<struct i2c_entry *, Op *> m;
		return m;
	}

	Op(const Op &) = delete;
	Op &operator=(const Op &) = delete;
	explicit Op(const std::string &n, u16 addr = 0x50, bool read = true) : name(n)
	{
		memset(&e, 0, sizeof(e));
		memset(&data, 0, sizeof(data));
		msg.addr = addr;
		msg.flags = read ? I2C_M_RD : 0;
		msg.len = 1;
		msg.buf = buf;
		e.kind = I2C_ENTRY_I2C;
		e.msgs = &msg;
		e.num = 1;
		e.done = on_done;
		e.release = on_release;
		all()[&e] = this;
	}
	~Op() { all().erase(&e); }

	/* turns it into an SMBus operation */
	Op &smbus(char rw, u8 cmd, int protocol)
	{
		e.kind = I2C_ENTRY_SMBUS;
		e.read_write = (u8)rw;
		e.command = cmd;
		e.protocol = protocol;
		e.data = &data;
		return *this;
	}

	int refs() const { return atomic_read(&e.refcount); }

	static void on_done(struct i2c_adapter *adap, struct i2c_entry *entry)
	{
		Op *op = all().at(entry);
		op->done_calls++;
		op->done_status = entry->status;
		op->done_adapter = adap;
		op->done_in_softirq = in_softirq();
		events().push_back(op->name + " done " + std::to_string(entry->status));
	}
	static void on_release(struct i2c_entry *entry)
	{
		Op *op = all().at(entry);
		op->release_calls++;
		events().push_back(op->name + " released");
	}
};

/* A client as the engine sees it: adapter, address, flags. */
struct Client {
	struct i2c_client c;
	Client(struct i2c_adapter *adap, u16 addr, unsigned short flags = 0)
	{
		memset(&c, 0, sizeof(c));
		c.adapter = adap;
		c.addr = addr;
		c.flags = flags;
	}
	struct i2c_client *get() { return &c; }
};

inline std::vector<struct i2c_entry *> entries(std::initializer_list<Op *> ops)
{
	std::vector<struct i2c_entry *> v;
	for (Op *op : ops)
		v.push_back(&op->e);
	return v;
}

class I2cTest : public ::testing::Test {
protected:
	void SetUp() override
	{
		events().clear();
		sim::i2c_checker::reset();
	}
	void TearDown() override
	{
		sim::run_pending();
		EXPECT_EQ(0, sim::i2c_checker::violations());
		sim::i2c_checker::reset();
	}
};

} // namespace i2ctest

// The I2C engine driven by the controller and mux models: per input a tree
// (a controller offering any set of operations, a mux with classic or
// non-blocking channels below it, devices present or not), then a random
// sequence of queued operations (plain messages and SMBus commands of any
// protocol, at the tail or the head of the queue, on the root or a
// channel), controller scripts (finished in the start, by polls, on the
// interrupt, with -EAGAIN attempts or errors), interrupts, mux steps
// finished later, time, and deletions of channels and of the root while
// entries wait.
//
// Afterwards, with the hardware played until nothing is left: every
// accepted operation was done exactly once and released, a refused one
// never done, no two operations overlapped on the tree (the checker), and
// no timer, tasklet or allocation of the input is left.
#include "fuzz_sim.h"

#include <sim/i2c.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/time.h>

#include <linux/i2c.h>
#include <linux/i2c-mux.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

using sim::I2cController;
using sim::I2cMux;
using sim::I2cMuxStep;
using sim::I2cRegisterDevice;
using sim::I2cScript;

namespace {

struct Op {
	struct i2c_entry e;
	struct i2c_msg msgs[2];
	u8 buf[2][40];
	union i2c_smbus_data data;
	int accepted = -1;        /* result of the queueing call */
	std::atomic<int> done{0}, released{0};
};

std::map<struct i2c_entry *, Op *> &ops_of()
{
	static std::map<struct i2c_entry *, Op *> m;
	return m;
}

void on_done(struct i2c_adapter *, struct i2c_entry *entry)
{
	ops_of().at(entry)->done++;
}

void on_release(struct i2c_entry *entry)
{
	ops_of().at(entry)->released++;
}

/* What the first adapters and channels make once for good (the bus's
 * device records and their names) is made before the first input. */
void init()
{
	I2cController ctl("warm-up");
	I2cMux mux("warm-up", 2);
	if (ctl.add() != 0 || !mux.add_delayed(ctl.bus(), ctl.adapter(), 0) ||
	    !mux.add_classic(ctl.bus(), ctl.adapter(), 1))
		fuzz::fail("the warm-up tree did not register");
	mux.remove_all();
	ctl.remove();
	sim::run_pending();
}

I2cScript script(fuzz::Input &in)
{
	/* -EAGAIN comes only as a number of attempts (with_eagain): a
	 * controller that answers it to every attempt at once is retried until
	 * the deadline, and simulated time stands still inside the pump */
	static const int errs[] = { -EIO, -ENXIO, -ETIMEDOUT, -EREMOTEIO, -EPROTO };
	switch (in.pick(7)) {
	case 0:
		return I2cScript::in_start();
	case 1:
		return I2cScript::after_polls(1 + in.pick(4), 10000 * (1 + in.pick(8)));
	case 2:
		return I2cScript::on_irq();
	case 3:
		return I2cScript::in_start().with_eagain(1 + in.pick(3));
	case 4:
		return I2cScript::after_polls(1 + in.pick(3), 20000).with_eagain(1 + in.pick(2));
	case 5:
		return I2cScript::on_irq().with_eagain(1);
	default:
		return I2cScript::fail(errs[in.pick(5)], in.flag());
	}
}

struct Tree {
	std::unique_ptr<I2cController> ctl;
	std::unique_ptr<I2cMux> mux;
	std::vector<std::unique_ptr<I2cRegisterDevice>> devs;
	std::vector<struct i2c_adapter *> chans;  /* null once removed */
	bool root_added = false;

	void build(fuzz::Input &in)
	{
		static const unsigned opsets[] = { sim::I2C_OPS_ALL, sim::I2C_OPS_ALL,
						   sim::I2C_OPS_QUEUED | sim::I2C_OP_MASTER_XFER,
						   sim::I2C_OP_MASTER_START | sim::I2C_OP_POLL,
						   sim::I2C_OPS_CLASSIC };
		ctl = std::make_unique<I2cController>("fuzz-root", opsets[in.pick(5)]);
		ctl->default_script = script(in);
		ctl->check_block_count = in.pick(4) != 0;
		auto dev = [&](u16 addr) {
			auto d = std::make_unique<I2cRegisterDevice>(addr);
			d->pec = in.pick(4) == 0;
			d->corrupt_pec = in.pick(8) == 0;
			d->present = in.pick(8) != 0;
			d->define_word(0x10, 0x1234);
			d->define_block(0x20, std::vector<u8>(1 + in.pick(40), 0x5a));
			if (in.pick(4) == 0)
				d->fake_block_count(0x20, in.u8());
			if (in.pick(8) == 0)
				d->nack_reg(in.u8(), 1 + in.pick(3));
			devs.push_back(std::move(d));
			return devs.back().get();
		};
		ctl->attach(dev(0x50));
		if (ctl->add() != 0)
			fuzz::fail("the controller did not register");
		root_added = true;
		ctl->adapter()->retries = in.pick(4);
		unsigned nch = in.pick(4);
		if (nch) {
			mux = std::make_unique<I2cMux>("fuzz-mux", (int)nch);
			mux->default_select = in.flag() ? I2cMuxStep::later() : I2cMuxStep::now();
			mux->default_deselect = in.flag() ? I2cMuxStep::later() : I2cMuxStep::now();
			for (u32 c = 0; c < nch; c++) {
				mux->segment(c).attach(dev((u16)(0x51 + c)));
				bool desel = in.pick(4) != 0;
				struct i2c_adapter *a = in.flag() ? mux->add_delayed(ctl->bus(), ctl->adapter(), c, desel)
								  : mux->add_classic(ctl->bus(), ctl->adapter(), c, desel);
				chans.push_back(a);
			}
		}
	}

	struct i2c_adapter *adapter(fuzz::Input &in)
	{
		unsigned n = 1 + (unsigned)chans.size();
		unsigned i = in.pick(n);
		if (i == 0)
			return root_added ? ctl->adapter() : nullptr;
		return chans[i - 1];
	}

	/* The hardware played until nothing moves any more. */
	bool drain(int rounds, const std::deque<Op> &ops)
	{
		for (int r = 0; r < rounds; r++) {
			sim::settle();
			sim::run_pending();
			if (ctl->irq_pending())
				ctl->irq();
			if (mux && mux->pending())
				mux->finish();
			bool open = false;
			for (const Op &op : ops)
				open |= op.accepted == 0 && op.done == 0;
			if (!open && sim::hrtimers_pending() == 0 && !ctl->irq_pending() &&
			    !(mux && mux->pending()))
				return true;
			sim::advance_ns(50000);
		}
		return false;
	}
};

void queue(fuzz::Input &in, Tree &t, std::deque<Op> &ops)
{
	struct i2c_adapter *adap = t.adapter(in);
	if (!adap)
		return;
	ops.emplace_back();
	Op &op = ops.back();
	memset(&op.e, 0, sizeof(op.e));
	memset(&op.data, 0, sizeof(op.data));
	memset(op.buf, 0, sizeof(op.buf));
	ops_of()[&op.e] = &op;
	op.e.done = on_done;
	op.e.release = on_release;
	struct i2c_client cl;
	memset(&cl, 0, sizeof(cl));
	cl.adapter = adap;
	cl.addr = in.pick(4) ? (u16)(0x50 + in.pick(5)) : (u16)(in.u16() & 0x3ff);
	cl.flags = in.pick(4) ? 0 : in.u16();
	if (in.flag()) {
		op.e.kind = I2C_ENTRY_I2C;
		op.e.num = 1 + (int)in.pick(2);
		for (int i = 0; i < op.e.num; i++) {
			op.msgs[i].addr = cl.addr;
			op.msgs[i].flags = in.flag() ? I2C_M_RD : 0;
			if (in.pick(8) == 0)
				op.msgs[i].flags |= (u16)(in.u16() & (I2C_M_RECV_LEN | I2C_M_NOSTART | I2C_M_TEN));
			op.msgs[i].len = (u16)in.pick(sizeof(op.buf[i]) - 2);
			op.msgs[i].buf = op.buf[i];
			for (unsigned k = 0; k < op.msgs[i].len; k++)
				op.buf[i][k] = in.u8();
		}
		op.e.msgs = op.msgs;
	} else {
		op.e.kind = in.pick(16) ? I2C_ENTRY_SMBUS : (int)in.u8();
		op.e.read_write = in.flag() ? I2C_SMBUS_READ : I2C_SMBUS_WRITE;
		op.e.command = in.pick(4) ? (u8)(in.pick(3) * 0x10) : in.u8();
		op.e.protocol = (int)in.pick(10);
		op.data.block[0] = in.pick(4) ? (u8)in.pick(34) : in.u8();
		for (int k = 1; k <= I2C_SMBUS_BLOCK_MAX + 1 && k < (int)sizeof(op.data.block); k++)
			op.data.block[k] = (u8)k;
		op.e.data = &op.data;
	}
	op.accepted = in.pick(4) ? i2c_non_blocking_op(&cl, &op.e) : i2c_non_blocking_op_head(&cl, &op.e);
}

/* A deletion waits for the entries in flight: it runs in a process of its
 * own while the hardware is played. */
void remove(fuzz::Input &in, Tree &t)
{
	unsigned n = 1 + (unsigned)t.chans.size();
	unsigned i = in.pick(n);
	struct task_struct *p = fuzz::new_process(true, "i2c-del");
	std::atomic<bool> gone{false};
	{
		sim::ProcessThread th(p, [&] {
			if (i == 0) {
				if (t.mux)
					t.mux->remove_all();
				for (auto &c : t.chans)
					c = nullptr;
				if (t.root_added)
					t.ctl->remove();
				t.root_added = false;
			} else if (t.chans[i - 1]) {
				t.mux->remove(i - 1);
				t.chans[i - 1] = nullptr;
			}
			gone = true;
		});
		for (int r = 0; r < 4000 && !gone.load(); r++) {
			sim::settle();
			sim::run_pending();
			if (t.ctl->irq_pending())
				t.ctl->irq();
			if (t.mux && t.mux->pending())
				t.mux->finish();
			sim::advance_ns(50000);
		}
		if (!gone.load())
			fuzz::fail("an adapter deletion never finished");
		th.join();
	}
	fuzz::end_process(p);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::setup_once(init);
	fuzz::Input in(data, size);
	sim::i2c_checker::reset();
	std::deque<Op> ops;
	auto tree = std::make_unique<Tree>();
	fuzz::run_input(
		[&] {
			tree->build(in);
			for (int rounds = 0; !in.empty() && rounds < 40; rounds++) {
				switch (in.pick(10)) {
				case 0:
				case 1:
				case 2:
					queue(in, *tree, ops);
					break;
				case 3:
					tree->ctl->script(script(in));
					break;
				case 4:
					if (tree->ctl->irq_pending())
						tree->ctl->irq();
					break;
				case 5:
					if (tree->mux) {
						tree->mux->script_select(in.flag() ? I2cMuxStep::later(in.pick(4) ? 0 : -EIO)
										 : I2cMuxStep::now(in.pick(4) ? 0 : -EIO));
						tree->mux->script_deselect(in.flag() ? I2cMuxStep::later() : I2cMuxStep::now());
					}
					break;
				case 6:
					if (tree->mux && tree->mux->pending())
						tree->mux->finish();
					break;
				case 7:
					sim::advance_ns(10000ull * in.u8());
					sim::run_pending();
					break;
				case 8:
					sim::run_pending();
					break;
				default:
					if (in.pick(4) == 0)
						remove(in, *tree);
					break;
				}
			}
			if (!tree->drain(4000, ops))
				fuzz::fail("the hardware was played and operations are still under way");
			for (Op &op : ops) {
				if (op.accepted == 0 && (op.done != 1 || op.released != 1))
					fuzz::fail("an accepted operation was done " + std::to_string(op.done.load()) +
						   " times and released " + std::to_string(op.released.load()) + " times");
				if (op.accepted != 0 && op.done != 0)
					fuzz::fail("a refused operation was done");
			}
			if (sim::i2c_checker::violations())
				fuzz::fail("two operations overlapped on the adapter tree");
		},
		[&] {
			/* the tree goes (with an adapter's entries, already done) */
			if (tree->mux)
				tree->mux->remove_all();
			if (tree->root_added)
				tree->ctl->remove();
			tree.reset();
			sim::run_pending();
			for (Op &op : ops)
				ops_of().erase(&op.e);
			ops.clear();
			if (sim::hrtimers_pending() || sim::tasklets_pending())
				fuzz::fail("a timer or tasklet of the engine is left");
		});
	return 0;
}

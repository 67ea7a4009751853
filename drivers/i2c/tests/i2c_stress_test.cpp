// Several processes transfer at once on a root adapter and the channels of
// a mux below it, while the controller and the mux finish their steps in
// every way they can. The checker must stay silent and every transfer must
// see its own data.
#include "i2c_fixture.h"

#include <atomic>
#include <cstdio>
#include <unistd.h>

using namespace i2ctest;

namespace {

constexpr int kThreads = 4;
constexpr int kOpsPerThread = 24;

/* a small deterministic generator */
struct Lcg {
	u32 s;
	u32 next() { return s = s * 1103515245u + 12345u, s >> 8; }
};

class StressTest : public I2cTest {};

TEST_F(StressTest, ConcurrentTransfersOnOneTreeNeverOverlap)
{
	I2cController ctl("root");
	I2cMux mux("mux", 3);
	I2cRegisterDevice dr(0x52), d0(0x50), d1(0x51), d2(0x53);
	ctl.attach(&dr);
	mux.segment(0).attach(&d0);
	mux.segment(1).attach(&d1);
	mux.segment(2).attach(&d2);
	ASSERT_EQ(0, ctl.add());
	ctl.adapter()->retries = 3;
	struct i2c_adapter *ch[3] = {
		mux.add_delayed(ctl.bus(), ctl.adapter(), 0),
		mux.add_classic(ctl.bus(), ctl.adapter(), 1),
		mux.add_delayed(ctl.bus(), ctl.adapter(), 2, false),
	};
	for (auto *c : ch)
		ASSERT_NE(nullptr, c);

	/* how the controller and the mux end their steps */
	Lcg g{42};
	for (int i = 0; i < kThreads * kOpsPerThread * 4; i++) {
		switch (g.next() % 5) {
		case 0: ctl.script(I2cScript::in_start()); break;
		case 1: ctl.script(I2cScript::after_polls(1 + g.next() % 3, 20000)); break;
		case 2: ctl.script(I2cScript::on_irq()); break;
		case 3: ctl.script(I2cScript::in_start().with_eagain(1 + g.next() % 2)); break;
		case 4: ctl.script(I2cScript::after_polls(2, 20000).with_eagain(1)); break;
		}
		mux.script_select(g.next() % 2 ? I2cMuxStep::later() : I2cMuxStep::now());
		mux.script_deselect(g.next() % 2 ? I2cMuxStep::later() : I2cMuxStep::now());
	}

	std::atomic<int> failures{0}, finished{0};
	std::vector<std::unique_ptr<sim::ProcessThread>> threads;
	for (int t = 0; t < kThreads; t++) {
		threads.push_back(std::make_unique<sim::ProcessThread>(
			sim::process_create("i2c-stress-" + std::to_string(t)), [&, t] {
				Lcg r{(u32)(t + 1)};
				Client clients[4] = {{ctl.adapter(), 0x52}, {ch[0], 0x50}, {ch[1], 0x51},
						     {ch[2], 0x53}};
				for (int i = 0; i < kOpsPerThread; i++) {
					Client &cl = clients[r.next() % 4];
					u8 reg = (u8)(t * 32 + i);
					u8 val = (u8)r.next();
					if (i2c_smbus_write_byte_data(cl.get(), reg, val) != 0 ||
					    i2c_smbus_read_byte_data(cl.get(), reg) != val) {
						failures++;
						continue;
					}
					/* plain messages as well: pointer, then a read */
					u8 out[1] = {reg}, in[1] = {0};
					struct i2c_msg msgs[2] = {{cl.c.addr, 0, 1, out},
								  {cl.c.addr, I2C_M_RD, 1, in}};
					if (i2c_transfer(cl.c.adapter, msgs, 2) != 2 || in[0] != val)
						failures++;
				}
				finished++;
			}));
	}

	/* play the hardware until every process is through */
	int rounds = 0;
	while (finished.load() < kThreads && rounds++ < 20000 &&
	       sim::i2c_checker::violations() == 0) {
		sim::settle();
		if (ctl.irq_pending())
			ctl.irq();
		if (mux.pending())
			mux.finish();
		sim::advance_ns(10000);
	}
	if (finished.load() < kThreads) {
		/* processes stuck in a transfer cannot be joined: report and end */
		ADD_FAILURE() << "stuck after " << rounds << " rounds, checker violations "
			      << sim::i2c_checker::violations() << "\n"
			      << sim::dmesg();
		fflush(nullptr);
		_exit(1);
	}
	for (auto &t : threads)
		t->join();
	EXPECT_EQ(kThreads, finished.load());
	EXPECT_EQ(0, failures.load());
	EXPECT_EQ(0, sim::i2c_checker::violations());
	EXPECT_EQ(0, mux.select_while_selected);
	EXPECT_TRUE(list_empty(ctl.adapter()->bus_queue));
	EXPECT_GE(ctl.starts, kThreads * kOpsPerThread * 3);
	for (const auto &m : ctl.bus_log)
		EXPECT_EQ(0, m.result);

	mux.remove_all();
	ctl.remove();
}

} // namespace

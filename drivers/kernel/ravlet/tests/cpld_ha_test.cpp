// ravlet: the PCA954x mux reset hook: its test read straight through the
// adapter's operations and the reset pulse in CPLD register 0xB8.
#include "ravlet_fixture.h"

#include "../cpld_ha.h"

#include <linux/i2c.h>

using namespace ravlet_test;

namespace {

/* An adapter as the mux driver hands it over: only its number and its
 * operations matter to the hook. */
struct FakeBus {
	// The operations get no pointer to the FakeBus, so results and records are static and shared
	// by all instances. Use one bus at a time.
	static int master_ret, smbus_ret, master_calls, smbus_calls;
	static struct i2c_msg last_msg;
	static u16 last_addr;
	static int last_size;
	// Returns whatever master_ret holds; by the I2C convention that is the number of messages done
	// or a negative error. The message is kept only for a transfer of exactly one, so after any
	// other count last_msg is stale.
	static int master_xfer(struct i2c_adapter *, struct i2c_msg *msgs, int num)
	{
		master_calls++;
		if (num == 1)
			last_msg = msgs[0];
		return master_ret;
	}
	// Records address and size and leaves the data union unwritten, so a caller may rely on the
	// return value but not on a byte read.
	static int smbus_xfer(struct i2c_adapter *, u16 addr, unsigned short, char rw, u8 cmd, int size,
			      union i2c_smbus_data *)
	{
		smbus_calls++;
		last_addr = addr;
		last_size = size;
		(void)rw;
		(void)cmd;
		return smbus_ret;
	}
	struct i2c_algorithm algo {};
	struct i2c_adapter adap {};
	struct i2c_client client {};
	// A null operation stands for an adapter that lacks it, which steers the hook to the other
	// one. The client's name carries a wrong bus number on purpose: bus 1 is called 6-0070, so a
	// hook that parsed the name would pulse or report the wrong bus.
	FakeBus(int nr, bool master, bool smbus)
	{
		algo.master_xfer = master ? master_xfer : nullptr;
		algo.smbus_xfer = smbus ? smbus_xfer : nullptr;
		adap.algo = &algo;
		adap.nr = nr;
		client.adapter = &adap;
		client.addr = 0x70;
		/* the name no longer decides the bus */
		snprintf(client.name, sizeof(client.name), "%d-0070", (nr + 5) % 10);
		// Counters start afresh with each bus, but master_ret and smbus_ret keep their last
		// values, so a test sets the one it uses.
		master_calls = smbus_calls = 0;
	}
};
int FakeBus::master_ret, FakeBus::smbus_ret, FakeBus::master_calls, FakeBus::smbus_calls;
struct i2c_msg FakeBus::last_msg;
u16 FakeBus::last_addr;
int FakeBus::last_size;

class MuxResetTest : public RavletTest {
protected:
	i2c_mux_reset_fn hook = nullptr;
	void SetUp() override
	{
		RavletTest::SetUp();
		start();
		// The hook is fetched through the getter, as a mux driver would, and then compared with
		// the module's symbol.
		auto get = fn<i2c_mux_reset_fn (*)(void)>("get_i2c_mux_reset_func");
		ASSERT_NE(get, nullptr);
		hook = get();
		EXPECT_EQ((void *)hook, sim::module_symbol("ravlet", "ikv_pca954x_reset"));
	}
};

// The pattern shows whether the reset changes its own bit alone: a plain write of the bit would
// wipe the rest.
const u32 kOther = 0x0F0F0F0Fu; /* bits 20 and 21 clear */

TEST_F(MuxResetTest, ResetTable)
{
	struct Case {
		const char *what;
		int bus;
		bool master, smbus;
		int read_ret;
		// A stuck bus 0 or 1 is pulsed and the hook still returns the read's own error. On another
		// bus number the error is replaced by -EINVAL and nothing is written. Both 0 and 1 from
		// the read count as an answer.
		int expect;
		u32 pulse;          /* 0: no write of 0xB8 */
		const char *message;
	} cases[] = {
		{ "bus 1 answers (I2C)", 1, true, true, 1, 1, 0, nullptr },
		{ "bus 0 answers (SMBus)", 0, false, true, 0, 0, 0, nullptr },
		{ "bus 0 stuck (I2C)", 0, true, false, -ENXIO, -ENXIO, CPLD_MUX_RESET_BUS0, nullptr },
		{ "bus 1 stuck (SMBus)", 1, false, true, -EIO, -EIO, CPLD_MUX_RESET_BUS1, nullptr },
		{ "bus 1 without either operation", 1, false, false, 0, -EOPNOTSUPP, CPLD_MUX_RESET_BUS1,
		  nullptr },
		{ "bus 2 stuck", 2, true, false, -ENXIO, -EINVAL, 0, "CPLD reset invalid bus no:2" },
		{ "bus 10 stuck", 10, false, true, -EIO, -EINVAL, 0, "CPLD reset invalid bus no:10" },
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		FakeBus b(c.bus, c.master, c.smbus);
		// Both operations return the same value, so the call counters alone tell which one ran.
		FakeBus::master_ret = FakeBus::smbus_ret = c.read_ret;
		fpga->set_reg(0xB8, kOther);
		fpga->clear_writes();
		sim::log_clear();
		EXPECT_EQ(hook(&b.client), c.expect);
		/* one operation, the first the adapter has */
		EXPECT_EQ(FakeBus::master_calls, c.master ? 1 : 0);
		EXPECT_EQ(FakeBus::smbus_calls, !c.master && c.smbus ? 1 : 0);
		if (c.master) {
			EXPECT_EQ(FakeBus::last_msg.addr, 0x70);
			EXPECT_EQ(FakeBus::last_msg.flags, I2C_M_RD);
			EXPECT_EQ(FakeBus::last_msg.len, 1);
		} else if (c.smbus) {
			EXPECT_EQ(FakeBus::last_addr, 0x70);
			EXPECT_EQ(FakeBus::last_size, I2C_SMBUS_BYTE);
		}
		std::vector<u32> w;
		// The writes are collected in order, because the final value alone cannot tell a pulse
		// from no write: both leave kOther.
		for (auto &a : fpga->writes_at(0xB8))
			w.push_back(a.value);
		if (c.pulse)
			EXPECT_EQ(w, (std::vector<u32>{ kOther | c.pulse, kOther }));
		else
			EXPECT_TRUE(w.empty());
		EXPECT_EQ(fpga->reg(0xB8), kOther);
		if (c.message) {
			EXPECT_TRUE(sim::log_contains(c.message)) << sim::dmesg();
		}
	}
}

TEST_F(MuxResetTest, PulseIsTenMicrosecondsHighThenTenLow)
{
	FakeBus b(0, true, false);
	FakeBus::master_ret = -ENXIO;
	fpga->set_reg(0xB8, kOther);
	u32 at5 = 0, at15 = 0;
	// The two samples are armed before the call and fall in the middle of each delay: 5 us is
	// inside the high phase, 15 us inside the low one.
	sim::hw_event_after_ns(5000, [&] { at5 = fpga->reg(0xB8); });
	sim::hw_event_after_ns(15000, [&] { at15 = fpga->reg(0xB8); });
	sim::delay_counts_clear();
	unsigned long long t0 = sim::now_ns();
	EXPECT_EQ(hook(&b.client), -ENXIO);
	EXPECT_EQ(at5, kOther | CPLD_MUX_RESET_BUS0);
	EXPECT_EQ(at15, kOther);
	// Simulated time is exact, so two delays of 10 us must add up to 20000 ns with nothing else
	// waiting in between.
	EXPECT_EQ(sim::now_ns() - t0, 20000ull);
	EXPECT_EQ(sim::delay_counts().udelay, 2ul);
}

TEST_F(MuxResetTest, WindowMappedOnceAndAMappingFailureIsReported)
{
	// Counts mappings by both address and size, which keeps the module's other windows out of the
	// figure.
	auto hook_maps = [] {
		int n = 0;
		for (auto &m : sim::mmio_mappings())
			if (m.phys == CPLD_MUX_RESET_PHYS && m.size == CPLD_MUX_RESET_WINDOW)
				n++;
		return n;
	};
	FakeBus b(1, true, false);
	FakeBus::master_ret = 1;
	int before = hook_maps();
	{
		sim::FailAllocScope fail;
		sim::fail_alloc_nth(1, sim::ALLOC_IOREMAP);
		sim::log_clear();
		EXPECT_EQ(hook(&b.client), -ENOMEM);
		EXPECT_TRUE(sim::log_contains("CPLD reset ioremap error"));
		// The window is mapped before the bus is tried, so a failed mapping leaves the adapter
		// untouched.
		EXPECT_EQ(FakeBus::master_calls, 0);
	}
	EXPECT_EQ(hook_maps(), before);
	/* the next call tries again */
	EXPECT_EQ(hook(&b.client), 1);
	EXPECT_EQ(hook_maps(), before + 1);
	EXPECT_EQ(hook(&b.client), 1);
	// The count stays at one more than before: the second successful call reuses the window.
	EXPECT_EQ(hook_maps(), before + 1);
}

TEST_F(MuxResetTest, ExitDropsTheHooksWindow)
{
	FakeBus b(1, true, false);
	FakeBus::master_ret = 1;
	EXPECT_EQ(hook(&b.client), 1);
	// The address is saved first because the exit clears the variable, and the check below needs
	// the old value to ask whether it is still mapped.
	u8 *cookie = *var<u8 *>("cpld_base_addr");
	ASSERT_NE(cookie, nullptr);
	EXPECT_TRUE(sim::mmio_is_cookie(cookie));
	fn<void (*)(void)>("cpld_ha_exit")();
	EXPECT_FALSE(sim::mmio_is_cookie(cookie));
	EXPECT_EQ(*var<u8 *>("cpld_base_addr"), nullptr);
	/* a later call maps it again */
	EXPECT_EQ(hook(&b.client), 1);
	EXPECT_NE(*var<u8 *>("cpld_base_addr"), nullptr);
	fn<void (*)(void)>("cpld_ha_exit")();
}

} // namespace

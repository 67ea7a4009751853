// Shared fixture of kelbe_pci's tests: ASIC models plugged in (or not), the
// module loaded on a board subtype, handles on the module's own functions
// and state, and a check that nothing leaks.
#pragma once
#include <gtest/gtest.h>

#include <sim/kernel.h>
#include <sim/kelbe_asic.h>
#include <sim/pci.h>
#include <sim/mmio.h>
#include <sim/mem.h>
#include <sim/user.h>
#include <sim/vfs.h>
#include <sim/process.h>
#include <sim/time.h>

#include <linux/pci.h>
#include <linux/interrupt.h>
#include <linux/vexmor_board.h>

#include "kelbe_board_test.h"
#include "kelbe_pci.h"

#include <memory>
#include <string>
#include <vector>

namespace kelbe_test {

using Asic = sim::KelbeAsic;
using BlockFn = void (*)(u32, u32, u32, u32, u32 *);
using ReadDevFn = u32 (*)(u32, u32);
using IrqFn = irqreturn_t (*)(int, void *);
using MaskFn = void (*)(u32, u32);

constexpr uint64_t kBarA = 0xD0000000ull;
constexpr uint64_t kBarB = 0xE0000000ull;
constexpr uint64_t kBarC = 0xE8000000ull;

class KelbeTest : public kelbe_testing::BoardTest {
public:
	std::vector<std::unique_ptr<Asic>> asics;
	bool loaded = false;

	/* The platform makes some of its records at first use (the PCI bus,
	 * module directories); the first test should not count them. */
	static void warm_up()
	{
		static bool done;
		if (done)
			return;
		done = true;
		Asic a;
		a.plug();
		if (sim::insmod("kelbe_pci") == 0)
			sim::rmmod("kelbe_pci");
		a.unplug();
		sim::pci_reset();
		sim::log_clear();
	}

	void SetUp() override { begin(warm_up); }

	void TearDown() override
	{
		unload();
		asics.clear();
		sim::pci_reset();
		sim::fail_alloc_clear();
		sim::vfs_fail_clear();
		finish();
		EXPECT_TRUE(mappings_in_bars().empty());
	}

	/* ioremap mappings still alive inside an ASIC BAR range */
	static std::vector<sim::IoMapping> mappings_in_bars()
	{
		std::vector<sim::IoMapping> out;
		for (const auto &m : sim::mmio_mappings())
			if (m.phys >= kBarA && m.phys < kBarC + Asic::kBar0Len)
				out.push_back(m);
		return out;
	}

	/* bus 0: the next free one */
	Asic *plug(uint64_t bar = kBarA, uint64_t len = Asic::kBar0Len, unsigned bus = 0)
	{
		Asic::Options o;
		o.bar0 = bar;
		o.bar0_len = len;
		o.bus = bus ? bus : 2 + (unsigned)asics.size();
		return plug(o);
	}
	Asic *plug(const Asic::Options &o)
	{
		asics.emplace_back(new Asic(o));
		EXPECT_EQ(asics.back()->plug(), 0);
		return asics.back().get();
	}

	int load()
	{
		int ret = sim::insmod("kelbe_pci");
		loaded = ret == 0;
		return ret;
	}
	void unload()
	{
		if (loaded) {
			EXPECT_EQ(sim::rmmod("kelbe_pci"), 0);
			loaded = false;
		}
	}
	/* one ASIC at 0xD0000000 on TALUN, module loaded */
	Asic *start()
	{
		Asic *a = plug();
		EXPECT_EQ(load(), 0);
		a->clear_accesses();
		return a;
	}

	template <typename F> F fn(const char *name)
	{
		F f = sim::module_fn<F>("kelbe_pci", name);
		EXPECT_NE(f, nullptr) << name;
		return f;
	}
	template <typename T> T *var(const char *name)
	{
		T *p = (T *)sim::module_symbol("kelbe_pci", name);
		EXPECT_NE(p, nullptr) << name;
		return p;
	}
	/* the module's exports, bound by name as another module would */
	int read_ts(int asic, u32 *ns, u32 *sec)
	{
		return fn<int (*)(int, u32 *, u32 *)>("kelbe_read_hw_timestamp")(asic, ns, sec);
	}
	int register_cb(struct kelbe_int_cb *cb)
	{
		return fn<int (*)(struct kelbe_int_cb *)>("kelbe_register_int_cb")(cb);
	}
	int unregister_cb(u32 bit) { return fn<int (*)(u32)>("kelbe_unregister_int_cb")(bit); }
	struct kelbe_pci_dev *rec(u32 i) { return &var<struct kelbe_pci_dev>("g_kelbe_pci_dev_tbl")[i]; }
	int count() { return *var<s32>("no_of_kelbes"); }

	/* the level of the first log record containing text, or -1 */
	static int level_of(const std::string &text)
	{
		for (const auto &r : sim::log_records())
			if (r.text.find(text) != std::string::npos)
				return r.level;
		return -1;
	}
};

} // namespace kelbe_test

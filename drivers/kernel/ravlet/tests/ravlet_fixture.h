// Shared fixture of ravlet's tests: the FPGA model plugged in (or not), the
// module loaded, a privileged process, and handles on the module's own
// functions and state.
#pragma once
#include <gtest/gtest.h>

#include <sim/kernel.h>
#include <sim/fpga_cpld.h>
#include <sim/pci.h>
#include <sim/mmio.h>
#include <sim/mem.h>
#include <sim/user.h>
#include <sim/vfs.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/irq.h>

#include <linux/fs.h>
#include <linux/poll.h>
#include <linux/irqdomain.h>
#include <linux/interrupt.h>
#include <linux/pci.h>

#include "../ravlet.h"
#include "../fpga_pcie.h"
#include "../ravlet_board.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace ravlet_test {

using IoctlFn = long (*)(struct file *, unsigned int, unsigned long);
using HandlerFn = int (*)(unsigned long);
using EnqueueFn = void (*)(u32, u32, u32);
using CurrentFn = struct cpld_interrupt_event *(*)(void);
using DequeueFn = void (*)(struct cpld_interrupt_event *);
using PollFn = unsigned int (*)(struct file *, struct poll_table_struct *);
using AddFn = int (*)(unsigned int, cpld_ioctl_fn);
using RemoveFn = int (*)(unsigned int);
using IrqFn = irqreturn_t (*)(int, void *);

struct IdentitySave {
	u32 bdtype, gbdtype, subtype;
	decltype(zovp_cpldp) cpldp;
	void save()
	{
		bdtype = zovp_bdtype;
		gbdtype = zovp_gbdtype;
		subtype = zovp_subtype;
		cpldp = zovp_cpldp;
	}
	void restore()
	{
		zovp_bdtype = bdtype;
		zovp_gbdtype = gbdtype;
		zovp_subtype = subtype;
		zovp_cpldp = cpldp;
	}
};

class RavletTest : public ::testing::Test {
public:
	std::unique_ptr<sim::CpldFpga> fpga;
	IdentitySave ident;
	sim::MemSnapshot snap;
	unsigned gasp_virq = 0;
	struct irq_domain *gasp_domain = nullptr;
	bool loaded = false;

	void SetUp() override
	{
		ident.save();
		zovp_bdtype = 16;
		zovp_gbdtype = 16;
		zovp_subtype = 30;
		snap = sim::mem_snapshot();
		map_dying_gasp();
		sim::log_clear();
	}

	void TearDown() override
	{
		unload();
		if (fpga)
			fpga.reset();
		sim::pci_reset();
		sim::fail_alloc_clear();
		sim::vfs_fail_clear();
		ident.restore();
	}

	/* The board's interrupt controller maps the dying-gasp line in the
	 * default domain; tests without a booted board make that domain. */
	static int domain_map(struct irq_domain *, unsigned int, irq_hw_number_t) { return 0; }
	void map_dying_gasp()
	{
		static const struct irq_domain_ops ops = { nullptr, domain_map, nullptr, nullptr };
		gasp_virq = irq_create_mapping(nullptr, FPGA_DYING_GASP_HWIRQ);
		if (!gasp_virq) {
			irq_set_default_host(irq_domain_add_linear(nullptr, 32, &ops, nullptr));
			gasp_virq = irq_create_mapping(nullptr, FPGA_DYING_GASP_HWIRQ);
		}
		ASSERT_NE(gasp_virq, 0u);
	}

	sim::CpldFpga::Options opts(uint32_t identity = 0x0100001E)
	{
		sim::CpldFpga::Options o;
		o.identity = identity;
		return o;
	}

	/* Plug the FPGA (before the module, as on the board). */
	void plug(const sim::CpldFpga::Options &o)
	{
		fpga.reset(new sim::CpldFpga(o));
		ASSERT_EQ(fpga->plug(), 0);
	}

	/* ravlet binds the high-availability module hartel, which the
	 * platform OS loads before it. */
	bool hartel_loaded = false;
	int load(const std::string &args = "")
	{
		if (!sim::module_loaded("hartel")) {
			int r = sim::insmod("hartel");
			if (r)
				return r;
			hartel_loaded = true;
		}
		int ret = sim::insmod("ravlet", args);
		loaded = ret == 0;
		if (!loaded)
			unload_hartel();
		return ret;
	}

	void unload_hartel()
	{
		if (hartel_loaded) {
			EXPECT_EQ(sim::rmmod("hartel"), 0);
			hartel_loaded = false;
		}
	}

	void unload()
	{
		if (loaded) {
			EXPECT_EQ(sim::rmmod("ravlet"), 0);
			loaded = false;
		}
		unload_hartel();
	}

	/* Plug and load; the usual start. */
	void start(uint32_t identity = 0x0100001E, const std::string &args = "")
	{
		plug(opts(identity));
		ASSERT_EQ(load(args), 0);
	}

	template <typename F> F fn(const char *name)
	{
		F f = sim::module_fn<F>("ravlet", name);
		EXPECT_NE(f, nullptr) << name;
		return f;
	}
	template <typename T> T *var(const char *name)
	{
		T *p = (T *)sim::module_symbol("ravlet", name);
		EXPECT_NE(p, nullptr) << name;
		return p;
	}

	/* Queue helpers. */
	std::vector<std::pair<u32, u32>> queue()
	{
		std::vector<std::pair<u32, u32>> out;
		struct list_head *head = var<struct list_head>("cpld_interrupt_queue");
		for (struct list_head *p = head->next; p != head; p = p->next) {
			auto *ev = container_of(p, struct cpld_interrupt_event, list);
			out.push_back({ ev->kind, ev->status });
		}
		return out;
	}
	void drain()
	{
		auto cur = fn<CurrentFn>("cpld_core_interrupt_current");
		auto deq = fn<DequeueFn>("cpld_core_interrupt_dequeue");
		while (struct cpld_interrupt_event *ev = cur())
			deq(ev);
	}
};

/* The usual start, with the ioctl entry of /dev/cpld bound. */
class LoadedTest : public RavletTest {
protected:
	IoctlFn ioctl = nullptr;
	void SetUp() override
	{
		RavletTest::SetUp();
		start();
		ioctl = fn<IoctlFn>("unlocked_cpld_ioctl");
	}
};

/* An open /dev/cpld file as the ioctl entry sees it. */
struct FakeCpldFile {
	struct platform_device *dev_token = reinterpret_cast<struct platform_device *>(0x1);
	struct cpld_context ctx {};
	struct file file {};
	explicit FakeCpldFile(bool with_ctx = true, bool with_dev = true)
	{
		ctx.dev = with_dev ? dev_token : nullptr;
		file.private_data = with_ctx ? &ctx : nullptr;
	}
};

} // namespace ravlet_test

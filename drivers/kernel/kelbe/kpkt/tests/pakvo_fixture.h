// Shared fixture of pakvo's tests: one ASIC model with its packet block,
// kelbe_pci and quorp loaded, then pakvo; handles on pakvo's state and
// quorp's counters; nothing may leak or be freed twice.
#pragma once
#include <gtest/gtest.h>

#include <sim/kernel.h>
#include <sim/kelbe_asic.h>
#include <sim/kelbe_asic_pkt.h>
#include <sim/pci.h>
#include <sim/mmio.h>
#include <sim/mem.h>
#include <sim/vfs.h>
#include <sim/process.h>
#include <sim/time.h>

#include <linux/vexmor_board.h>
#include <linux/io.h>

#include "kelbe_board_test.h"
#include "kpkt.h"
#include "pakvo_warm_up.h"
#include "quorp.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace pakvo_test {

using Asic = sim::KelbeAsic;
using Pkt = sim::KelbeAsicPkt;

class PakvoTest : public kelbe_testing::BoardTest {
public:
	std::unique_ptr<Asic> asic;
	std::unique_ptr<Pkt> pkt;
	/* the second ASIC of a two-ASIC board (base_two) */
	std::unique_ptr<Asic> asic1;
	std::unique_ptr<Pkt> pkt1;
	bool pci_loaded = false, quorp_loaded = false, pakvo_loaded = false;

	static void warm_up()
	{
		static bool done;
		if (done)
			return;
		done = true;
		pakvo_warm_up();
	}

	void SetUp() override { begin(warm_up); }

	void TearDown() override
	{
		unload_pakvo();
		if (quorp_loaded) {
			struct quorp_stats *qs = stats();
			EXPECT_EQ(qs->double_frees, 0u);
			EXPECT_EQ(qs->foreign_frees, 0u);
			EXPECT_EQ(qs->wrong_pool_frees, 0u);
			for (int i = 0; i < QUORP_POOLS; i++)
				EXPECT_EQ(qs->buffers_out[i], 0u) << "pool " << i;
			EXPECT_EQ(sim::rmmod("quorp"), 0);
			quorp_loaded = false;
		}
		if (pci_loaded) {
			EXPECT_EQ(sim::rmmod("kelbe_pci"), 0);
			pci_loaded = false;
		}
		if (pkt) {
			EXPECT_EQ(pkt->dma_faults(), 0);
		}
		if (pkt1) {
			EXPECT_EQ(pkt1->dma_faults(), 0);
		}
		pkt.reset();
		asic.reset();
		pkt1.reset();
		asic1.reset();
		sim::pci_reset();
		sim::fail_alloc_clear();
		finish();
	}

	/* The ASIC (unless none), kelbe_pci and quorp. */
	void base(bool with_asic = true)
	{
		if (with_asic) {
			asic.reset(new Asic());
			pkt.reset(new Pkt(*asic));
			ASSERT_EQ(asic->plug(), 0);
		}
		ASSERT_EQ(sim::insmod("kelbe_pci"), 0);
		pci_loaded = true;
		ASSERT_EQ(sim::insmod("quorp"), 0);
		quorp_loaded = true;
	}
	/* A two-ASIC board (subtype 20): ASIC 0 at 0xE0000000, ASIC 1 at
	 * 0xD0000000, both with packet blocks; kelbe_pci and quorp. */
	void base_two()
	{
		zovp_subtype = 20;
		Asic::Options o0, o1;
		o0.bar0 = 0xE0000000ull;
		o0.bus = 3;
		o1.bar0 = 0xD0000000ull;
		o1.bus = 2;
		asic.reset(new Asic(o0));
		pkt.reset(new Pkt(*asic));
		asic1.reset(new Asic(o1));
		pkt1.reset(new Pkt(*asic1));
		ASSERT_EQ(asic->plug(), 0);
		ASSERT_EQ(asic1->plug(), 0);
		base(false);
	}
	int load_pakvo(const std::string &args = "")
	{
		int r = sim::insmod("pakvo", args);
		pakvo_loaded = r == 0;
		return r;
	}
	void unload_pakvo()
	{
		if (pakvo_loaded) {
			EXPECT_EQ(sim::rmmod("pakvo"), 0);
			pakvo_loaded = false;
		}
	}
	/* everything up, the ASIC's access trace cleared */
	void start()
	{
		base();
		ASSERT_EQ(load_pakvo(), 0);
		asic->clear_accesses();
		sim::log_clear();
	}

	template <typename T> T *var(const char *module, const char *name)
	{
		T *p = (T *)sim::module_symbol(module, name);
		EXPECT_NE(p, nullptr) << name;
		return p;
	}
	template <typename F> F fn(const char *name, const char *module = "pakvo")
	{
		F f = sim::module_fn<F>(module, name);
		EXPECT_NE(f, nullptr) << name;
		return f;
	}
	/* the oldest packet quorp delivered to instance; empty when none */
	std::vector<u8> received(int instance)
	{
		std::vector<u8> buf(QUORP_MAX_PKT);
		int n = fn<int (*)(int, u8 *, u32)>("quorp_receive", "quorp")(instance, buf.data(),
									   (u32)buf.size());
		if (n < 0)
			return {};
		buf.resize((size_t)n);
		return buf;
	}
	struct quorp_stats *stats() { return var<struct quorp_stats>("quorp", "quorp_stats"); }
	u32 buffers_out()
	{
		u32 n = 0;
		for (int i = 0; i < QUORP_POOLS; i++)
			n += stats()->buffers_out[i];
		return n;
	}
	struct vpkt_asic *va(int i = 0) { return &var<struct vpkt_asic>("pakvo", "vpkt_asic")[i]; }
	struct vpkt_init_state_rec *state()
	{
		return var<struct vpkt_init_state_rec>("pakvo", "vpkt_init_state");
	}
	struct vpkt_rx_handler_rec *rxh()
	{
		return var<struct vpkt_rx_handler_rec>("pakvo", "vpkt_rx_handler");
	}
	struct vpkt_tx_handler_rec *txh()
	{
		return var<struct vpkt_tx_handler_rec>("pakvo", "vpkt_tx_handler");
	}

	/* sysfs file of the start switch */
	static std::string start_file() { return "/sys/class/pakvo/pakvo/vpktdrv/vpkt_start"; }
};

} // namespace pakvo_test

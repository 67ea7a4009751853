#pragma once
// Shared by the tests of the forwarding-ASIC modules (kelbe_pci, pakvo):
// each test runs on the TALUN board subtype (30), put back after it; the
// suite's warm-up makes the platform's first-use records once per program,
// before the first memory snapshot; a test leaves no allocation behind.
#include <gtest/gtest.h>

#include <sim/kernel.h>
#include <sim/mem.h>

#include <linux/vexmor_board.h>

namespace kelbe_testing {

class BoardTest : public ::testing::Test {
public:
	u32 saved_subtype = 0;
	sim::MemSnapshot snap;

protected:
	/* From SetUp. */
	void begin(void (*warm_up)())
	{
		saved_subtype = zovp_subtype;
		zovp_subtype = 30;
		warm_up();
		snap = sim::mem_snapshot();
		sim::log_clear();
	}
	/* From TearDown, once the test's modules and models are gone. */
	void finish()
	{
		zovp_subtype = saved_subtype;
		auto leaks = sim::mem_leaks_since(snap);
		EXPECT_TRUE(leaks.empty()) << sim::mem_describe(leaks);
	}
};

} // namespace kelbe_testing

// The board simulation's scripted daemon on /dev/cpld: a local and a
// chassis interrupt through poll, 216, status, clear and a quiet poll.
#include "ravlet_fixture.h"

#include "cpld_daemon.h"

using namespace ravlet_test;

namespace {

class DaemonTest : public RavletTest {};

TEST_F(DaemonTest, FullBoardInterruptCycleOfBothSources)
{
	start();
	ASSERT_EQ(ravlet_boot::cpld_daemon_irq_cycle(*fpga), 0) << sim::dmesg();
	for (const char *line : { "cpldd: local: 216 reports 1 0 0 0", "cpldd: local: poll quiet",
				  "cpldd: chassis: 216 reports 0 1 0 0", "cpldd: chassis: poll quiet",
				  "cpldd: board interrupt cycle complete" })
		EXPECT_TRUE(sim::log_contains(line)) << line << "\n" << sim::dmesg();
	EXPECT_TRUE(queue().empty());
	EXPECT_EQ(fpga->reg(0x24), 0u);
	EXPECT_EQ(fpga->reg(0x1644), 0u);
	/* both causes open again */
	EXPECT_EQ(fpga->reg(0x28) & 0x400u, 0u);
	EXPECT_EQ(fpga->reg(0x1648) & 0x4u, 0u);
}

TEST_F(DaemonTest, FailsCleanlyWithoutTheDriver)
{
	plug(opts());
	EXPECT_LT(ravlet_boot::cpld_daemon_irq_cycle(*fpga), 0);
	EXPECT_TRUE(sim::log_contains("cpldd: cannot open /dev/cpld"));
}

} // namespace

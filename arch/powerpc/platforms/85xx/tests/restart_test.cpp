// The restart hook: the reset key to the board controller, and no return.
#include "board_fixture.h"

#include <asm/machdep.h>
#include <sim/ccsr.h>
#include <sim/kernel.h>
#include <sim/mem.h>
#include <sim/ppc.h>

namespace board_test {
namespace {

using Restart = Board;

TEST_F(Restart, AnyCommandWritesTheResetKeyBigEndianAndNeverReturns)
{
	bring_up(talun_blob());
	static char reboot[] = "reboot", empty[] = "", halt[] = "halt now";
	for (char *cmd : {reboot, empty, halt, (char *)nullptr}) {
		SCOPED_TRACE(cmd ? cmd : "(null)");
		sim::board_controller().reset();
		int before = sim::board_resets();
		sim::MachineStop how = sim::run_until_stop([&] { ppc_md.restart(cmd); });
		EXPECT_EQ(how, sim::MachineStop::Reset);
		EXPECT_EQ(sim::board_resets(), before + 1);
		auto w = sim::board_controller().writes();
		ASSERT_EQ(w.size(), 1u);
		EXPECT_EQ(w[0].offset, sim::BoardController::kResetReg);
		EXPECT_EQ(w[0].width, 4u);
		EXPECT_EQ(w[0].value, sim::BoardController::kResetKey);
		/* as the bus carries it: most significant byte first */
		EXPECT_EQ(sim::phys_read(sim::BoardController::kBase + 8, 1), 0x52u);
		EXPECT_EQ(sim::phys_read(sim::BoardController::kBase + 11, 1), 0x21u);
	}
}

/* Without a mapping of the board controller there is nothing to write:
 * the hook spins for ever. */
TEST_F(Restart, FailedMappingSpinsWithoutWriting)
{
	bring_up(talun_blob());
	sim::fail_alloc_nth(1, sim::ALLOC_IOREMAP);
	int before = sim::board_resets();
	static char cmd[] = "reboot";
	sim::MachineStop how = sim::run_until_stop([&] { ppc_md.restart(cmd); }, 5000);
	EXPECT_EQ(how, sim::MachineStop::Spinning);
	EXPECT_TRUE(sim::board_controller().writes().empty());
	EXPECT_EQ(sim::board_resets(), before);
}

} // namespace
} // namespace board_test

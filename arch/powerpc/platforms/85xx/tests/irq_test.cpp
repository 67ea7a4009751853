// The board's interrupt registration at the end of the MPIC set-up.
#include "board_fixture.h"

#include <linux/irqdomain.h>
#include <asm/machdep.h>
#include <asm/mpic.h>
#include <sim/irq.h>
#include <sim/kernel.h>

#include <string>

namespace board_test {
namespace {

class Irq : public Board {
protected:
	struct mpic *mpic = nullptr;

	void SetUp() override
	{
		Board::SetUp();
		bring_up(talun_blob());
		/* a controller of its own, without the board's registration */
		mpic = mpic_alloc(nullptr, 0, MPIC_BIG_ENDIAN, 0, 512, "test");
		ASSERT_NE(mpic, nullptr);
		sim::log_clear();
	}

	/* The records the registration logged at a level, in order. */
	static std::vector<std::string> texts(int level)
	{
		return lines_at(level);
	}
};

TEST_F(Irq, MapsHardwareZeroToNineAndEighteenLevelHigh)
{
	ppc_register_interrupts(mpic);
	/* each line starts with a line break (an empty record before it) and
	 * has none at its end: the last one is still open */
	printk("<tail>\n");
	auto recs = sim::log_records();
	ASSERT_EQ(recs.size(), 20u);
	for (int hw = 0; hw < 10; hw++) {
		unsigned virq = irq_find_mapping(mpic->irqhost, hw);
		ASSERT_NE(virq, 0u);
		EXPECT_EQ(recs[2 * hw].level, 1);
		EXPECT_EQ(recs[2 * hw].text, "");
		std::string line = "ext irq: " + std::to_string(hw) + " virq: " + std::to_string(virq);
		if (hw == 9)
			line += "<tail>";
		/* (the stand-in's log gives the text after the break the
		 * default level; the break itself carries the message's) */
		EXPECT_EQ(recs[2 * hw + 1].text, line);
	}
	unsigned ddr = irq_find_mapping(mpic->irqhost, 18);
	ASSERT_NE(ddr, 0u);
	EXPECT_EQ(sim::irq_mapping(ddr).type, (unsigned)IRQ_TYPE_LEVEL_HIGH);
	EXPECT_EQ(sim::irq_mappings().size(), 11u);
}

TEST_F(Irq, FailedMappingsAreLoggedAndSkipped)
{
	sim::irq_fail_mapping(3);
	sim::irq_fail_mapping(18);
	ppc_register_interrupts(mpic);
	EXPECT_TRUE(sim::log_contains("ext irq: 3 virq: 0"));
	EXPECT_EQ(texts(6), std::vector<std::string>{"Failed to register interrupt 3"});
	EXPECT_EQ(texts(3), std::vector<std::string>{"Cannot register DDR_DRAM_2627 irq"});
	for (int hw = 0; hw < 10; hw++)
		EXPECT_EQ(irq_find_mapping(mpic->irqhost, hw) != 0, hw != 3) << hw;
	EXPECT_EQ(irq_find_mapping(mpic->irqhost, 18), 0u);
	EXPECT_EQ(sim::irq_mappings().size(), 9u);
}

TEST_F(Irq, EveryMappingFailing)
{
	sim::irq_fail_after(0);
	ppc_register_interrupts(mpic);
	EXPECT_EQ(texts(6).size(), 10u);
	EXPECT_EQ(texts(3).size(), 1u);
	EXPECT_TRUE(sim::irq_mappings().empty());
}

/* The platform's interrupt set-up hook initialises the MPIC, which calls
 * the registration at its end. */
TEST_F(Irq, PlatformPicInitCallsTheRegistration)
{
	sim::irq_reset();
	ppc_md.init_IRQ();
	ASSERT_EQ(sim::mpics().size(), 1u);
	struct mpic *m = sim::mpics()[0];
	EXPECT_NE(irq_find_mapping(m->irqhost, 9), 0u);
	EXPECT_NE(irq_find_mapping(m->irqhost, 18), 0u);
	EXPECT_EQ(sim::log_count("ext irq: "), 10);
}

} // namespace
} // namespace board_test

// The text the kernel puts around the boot arguments.
#include "boot_fixture.h"

#include <algorithm>

namespace {

using Cmdline = EarlyBoot;

TEST_F(Cmdline, PrefixBootArgumentsAndTrailingBlank)
{
	struct Case {
		std::string args;
		std::string saved;
	} cases[] = {
		{"console=ttyS0", "isolcpus=2-3 console=ttyS0 "},
		{"", "isolcpus=2-3  "},
		{"a b  c", "isolcpus=2-3 a b  c "},
		{"isolcpus=0", "isolcpus=2-3 isolcpus=0 "},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.args);
		early(c.args);
		EXPECT_EQ(std::string(boot_command_line), c.saved);
		EXPECT_EQ(std::string(cmd_line), c.saved);
	}
}

/* 511 characters fit the 512-byte line: the prefix always survives, the
 * tail is cut. */
TEST_F(Cmdline, LongBootArgumentsLoseTheirTail)
{
	const std::string prefix = "isolcpus=2-3 ";
	struct Case {
		size_t len;             /* boot arguments */
		std::string expect;     /* what is saved */
	} cases[] = {
		{497, prefix + std::string(497, 'x') + " "},  /* exactly 511 */
		{498, prefix + std::string(498, 'x')},        /* the blank is lost */
		{511, prefix + std::string(498, 'x')},
		{700, prefix + std::string(498, 'x')},        /* cut by the scan, then again */
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.len);
		early(std::string(c.len, 'x'));
		EXPECT_EQ(std::string(boot_command_line), c.expect);
		EXPECT_EQ(strlen(boot_command_line), std::min<size_t>(511, prefix.size() + c.len + 1));
	}
}

TEST_F(Cmdline, ChosenScanRunsTheBoardInformationSetUp)
{
	early("console=ttyS0");
	/* the scan again over stale values */
	olvid_start = 0xD0000000ul;
	olvid_end = 0xD1000000ul;
	memset(cmd_line, 0, sizeof(cmd_line));
	sim::log_clear();
	early_init_devtree(initial_boot_params);
	EXPECT_EQ(olvid_start, 0ul);
	EXPECT_EQ(olvid_end, 0ul);
	auto recs = sim::log_records();
	ASSERT_FALSE(recs.empty());
	EXPECT_EQ(recs[0].text, "Welcome to TALUN");
	EXPECT_EQ(recs[0].level, 1);
}

} // namespace

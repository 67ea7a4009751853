// The boot-package area: "pkg_start" and "pkg_size", its reservation and
// its release.
#include "boot_fixture.h"

#include <linux/memblock.h>
#include <asm/page.h>

#include <vector>

namespace {

using BootPackage = EarlyBoot;
using R = sim::MemRegion;

std::vector<std::pair<int, std::string>> package_lines()
{
	std::vector<std::pair<int, std::string>> out;
	for (auto &r : sim::log_records())
		if (r.text.find("Vexmor Package") != std::string::npos)
			out.push_back({r.level, r.text});
	return out;
}

TEST_F(BootPackage, StartThenSizeReservesTheArea)
{
	early("console=ttyS0 pkg_start=0x10000000 pkg_size=16M");
	EXPECT_EQ(olvid_start, 0xD0000000ul); /* the kernel virtual address of 0x10000000 */
	EXPECT_EQ(olvid_end, 0xD1000000ul);
	std::vector<std::pair<int, std::string>> want = {
		{6, "Vexmor Package: start=0x10000000"},
		{6, "Vexmor Package: size=0x01000000"},
	};
	EXPECT_EQ(package_lines(), want);
	EXPECT_EQ(sim::memblock_reserved(), (std::vector<R>{{0x10000000, 0x1000000}}));
}

TEST_F(BootPackage, SizeSyntaxes)
{
	struct Case {
		const char *size;
		unsigned long bytes;
	} cases[] = {{"4K", 0x1000}, {"4k", 0x1000}, {"0x2000", 0x2000}, {"8192", 0x2000}, {"1m", 0x100000}};
	for (auto &c : cases) {
		SCOPED_TRACE(c.size);
		early(std::string("pkg_start=64M pkg_size=") + c.size);
		EXPECT_EQ(olvid_start, 0xC4000000ul);
		EXPECT_EQ(olvid_end - olvid_start, c.bytes);
		EXPECT_EQ(sim::memblock_reserved(), (std::vector<R>{{0x4000000, c.bytes}}));
	}
}

/* The parameters are parsed in command-line order. */
TEST_F(BootPackage, SizeBeforeStartReservesNothing)
{
	early("pkg_size=16M pkg_start=0x10000000");
	EXPECT_EQ(olvid_start, 0xD0000000ul);
	EXPECT_EQ(olvid_end, 0ul);
	EXPECT_TRUE(sim::memblock_reserved().empty());
	auto lines = package_lines();
	ASSERT_EQ(lines.size(), 3u);
	EXPECT_EQ(lines[0], (std::pair<int, std::string>{6, "Vexmor Package: size=0x01000000"}));
	EXPECT_EQ(lines[1].first, 4); /* the warning */
	EXPECT_EQ(lines[2], (std::pair<int, std::string>{6, "Vexmor Package: start=0x10000000"}));
}

TEST_F(BootPackage, LaterStartClearsTheEndButKeepsTheReservation)
{
	early("pkg_start=0x10000000 pkg_size=16M pkg_start=0x20000000");
	EXPECT_EQ(olvid_start, 0xE0000000ul);
	EXPECT_EQ(olvid_end, 0ul);
	EXPECT_EQ(sim::memblock_reserved(), (std::vector<R>{{0x10000000, 0x1000000}}));
}

/* Physical addresses whose kernel virtual address would leave the 32-bit
 * linear map are refused. */
TEST_F(BootPackage, AreaOutsideTheLinearMapIsRefused)
{
	struct Case {
		const char *args;
		unsigned long start, end;
		size_t reserved;
	} cases[] = {
		{"pkg_start=0x40000000 pkg_size=4K", 0, 0, 0},
		{"pkg_start=0x100000000 pkg_size=4K", 0, 0, 0},
		{"pkg_start=0x3FFFE000 pkg_size=4K", 0xFFFFE000ul, 0xFFFFF000ul, 1},
		/* the end would be 4 GiB, beyond what the end word can hold */
		{"pkg_start=0x3FFFF000 pkg_size=4K", 0xFFFFF000ul, 0, 0},
		{"pkg_start=0x10000000 pkg_size=1G", 0xD0000000ul, 0, 0},
	};
	for (auto &c : cases) {
		SCOPED_TRACE(c.args);
		early(c.args);
		EXPECT_EQ(olvid_start, c.start);
		EXPECT_EQ(olvid_end, c.end);
		EXPECT_EQ(sim::memblock_reserved().size(), c.reserved);
		if (!c.reserved) {
			bool warned = false;
			for (auto &l : package_lines())
				warned |= l.first == 4;
			EXPECT_TRUE(warned);
		}
	}
}

TEST_F(BootPackage, NoParametersNoArea)
{
	early("console=ttyS0");
	EXPECT_EQ(olvid_start, 0ul);
	EXPECT_EQ(olvid_end, 0ul);
	EXPECT_TRUE(package_lines().empty());
	EXPECT_EQ(free_olvid_mem(olvid_start, olvid_end), 0ul);
	EXPECT_EQ(free_olvid_mem(0xD0000000ul, 0xD1000000ul), 0ul);
}

TEST_F(BootPackage, FreeingGivesBackEachReservedPageOnce)
{
	early("pkg_start=0x10000000 pkg_size=16M");
	sim::log_clear();
	EXPECT_EQ(free_olvid_mem(olvid_start, olvid_end), 4096ul);
	EXPECT_TRUE(sim::memblock_reserved().empty());
	EXPECT_TRUE(sim::log_contains("Freeing olvid memory: 16384K"));
	/* again over the whole area: nothing left to free */
	EXPECT_EQ(free_olvid_mem(olvid_start, olvid_end), 0ul);
	/* the globals stay for the outside modules that read them */
	EXPECT_EQ(olvid_start, 0xD0000000ul);
	EXPECT_EQ(olvid_end, 0xD1000000ul);
}

TEST_F(BootPackage, FreeingSkipsPagesOutsideTheAreaAndFreedOnes)
{
	early("pkg_start=0x10000000 pkg_size=16M");
	/* another reservation right before the area stays untouched */
	memblock_reserve(0x0FFF0000, 0x10000);
	/* a range that starts before the area: only its pages inside count */
	EXPECT_EQ(free_olvid_mem(olvid_start - 0x10000, olvid_start + 0x2000), 2ul);
	/* a page in the middle went back some other way */
	memblock_free(0x10800000, PAGE_SIZE);
	/* a range beyond the end is cut at it; unaligned edges round inwards */
	EXPECT_EQ(free_olvid_mem(olvid_start + 0x2000 + 1, olvid_end + 0x100000), 4096ul - 2 - 1 - 1);
	std::vector<R> left = sim::memblock_reserved();
	EXPECT_EQ(left, (std::vector<R>{{0x0FFF0000, 0x10000}, {0x10002000, 0x1000}}));
	EXPECT_EQ(free_olvid_mem(olvid_start, olvid_end), 1ul);
	EXPECT_EQ(free_olvid_mem(olvid_end, olvid_end + 0x1000), 0ul);
	EXPECT_EQ(free_olvid_mem(olvid_end, olvid_start), 0ul);
}

} // namespace

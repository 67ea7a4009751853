// The secondary-core boot page's layout in the PowerPC image. The page
// runs only on the board's cores (privileged instructions); here its
// symbols and its fixed instructions are checked.
#include <gtest/gtest.h>

#include <cstdint>

extern "C" {
extern const uint32_t __secondary_start_page[];
extern const uint32_t __spin_table[];
extern const uint32_t __secondary_start_code_end[];
extern const uint32_t __secondary_reset_vector[];
}

namespace {

uintptr_t offset_of(const uint32_t *sym)
{
	return (uintptr_t)sym - (uintptr_t)__secondary_start_page;
}

uint32_t word_at(uintptr_t off)
{
	return __secondary_start_page[off / 4];
}

TEST(BootPage, SymbolsSitAtTheirOffsetsInAnAlignedPage)
{
	EXPECT_EQ((uintptr_t)__secondary_start_page % 4096, 0u);
	EXPECT_EQ(offset_of(__spin_table), 0x1C0u);
	EXPECT_EQ(offset_of(__secondary_start_code_end), 0x1E0u);
	EXPECT_EQ(offset_of(__secondary_reset_vector), 0xFFCu);
}

TEST(BootPage, ResetVectorBranchesToTheStartOfThePage)
{
	/* b -0xFFC: opcode 18, relative, no link */
	EXPECT_EQ(*__secondary_reset_vector, 0x4BFFF004u);
}

TEST(BootPage, SpinLoopStartsAt0x128)
{
	/* lwz r12,4(r10): the entry's address low word */
	EXPECT_EQ(word_at(0x128), 0x818A0004u);
	/* andi. r0,r12,1 ; bne 0x128 */
	EXPECT_EQ(word_at(0x12C), 0x71800001u);
	EXPECT_EQ(word_at(0x130), 0x4082FFF8u);
	/* the start code returns from interrupt to 0xFFFFF128: ori r12,r3,0xF128 */
	bool found = false;
	for (uintptr_t off = 0; off < 0x128; off += 4)
		found |= word_at(off) == 0x606CF128u;
	EXPECT_TRUE(found);
}

TEST(BootPage, SpinTableAndFillAreZero)
{
	for (uintptr_t off = 0x1C0; off < 0xFFC; off += 4)
		ASSERT_EQ(word_at(off), 0u) << std::hex << off;
}

} // namespace

// The full-register entries of exit, ptrace and exit_group: each stores
// r13 to r31 into the frame, clears bit 0 of the frame's trap word and
// branches to its handler. Checked against the frame layout of pt_regs
// (the code itself runs only on the board, in a system call's frame).
#include <gtest/gtest.h>

#include <asm/ptrace.h>

#include <cstddef>
#include <cstdint>

extern "C" {
extern const uint32_t ppc_exit[];
extern const uint32_t ppc_ptrace[];
extern const uint32_t ppc_exit_group[];
}

namespace {

constexpr uint32_t FRAME = 16; /* the stack frame's back chain and LR word */

uint32_t d_form(uint32_t op, uint32_t rt, uint32_t ra, uint32_t d)
{
	return op << 26 | rt << 21 | ra << 16 | (d & 0xFFFF);
}

TEST(FullRegsEntry, SavesTheNonVolatileRegistersAndMarksTheFrame)
{
	const uint32_t gpr13 = FRAME + offsetof(struct pt_regs, gpr[13]);
	const uint32_t trap = FRAME + offsetof(struct pt_regs, trap);
	for (const uint32_t *e : { ppc_exit, ppc_ptrace, ppc_exit_group }) {
		EXPECT_EQ(e[0], d_form(47, 13, 1, gpr13)) << "stmw r13,GPR13(r1)";
		EXPECT_EQ(e[1], d_form(32, 0, 1, trap)) << "lwz r0,_TRAP(r1)";
		/* rlwinm r0,r0,0,0,30: clears bit 0 (the least significant) */
		EXPECT_EQ(e[2], 21u << 26 | 0u << 21 | 0u << 16 | 0u << 11 | 0u << 6 | 30u << 1);
		EXPECT_EQ(e[3], d_form(36, 0, 1, trap)) << "stw r0,_TRAP(r1)";
		/* b handler: opcode 18, neither absolute nor linking */
		EXPECT_EQ(e[4] >> 26, 18u);
		EXPECT_EQ(e[4] & 3u, 0u);
	}
}

} // namespace

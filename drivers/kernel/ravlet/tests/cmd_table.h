// A table of /dev/cpld commands run through the ioctl entry: registers
// preset, the command, then the registers and the record it left.
#pragma once
#include "ravlet_fixture.h"

#include <utility>

namespace ravlet_test {

struct CmdCase {
	const char *what;
	unsigned int cmd;
	unsigned long arg;                 /* the value for commands without data */
	std::vector<uint8_t> in;           /* bytes the command reads (user buffer) */
	std::vector<std::pair<u32, u32>> preset;
	long ret;
	std::vector<std::pair<u32, u32>> after;  /* registers afterwards */
	std::vector<uint8_t> out;          /* record copied back (exact length) */
	u32 subtype = 30;
	u32 gbdtype = 16;
};

/* Native bytes of a u32 (records carry the board's byte order). */
inline std::vector<uint8_t> u32b(u32 v)
{
	std::vector<uint8_t> b(4);
	memcpy(b.data(), &v, 4);
	return b;
}

inline std::vector<uint8_t> bytes_at(std::initializer_list<std::pair<int, uint8_t>> set, size_t n)
{
	std::vector<uint8_t> b(n, 0);
	for (auto &kv : set)
		b[kv.first] = kv.second;
	return b;
}

/* Runs one case; the buffer is filled with 0xEE beyond the input so the
 * exact length of the record shows. */
inline void run_cmd_case(RavletTest &t, IoctlFn ioctl, const CmdCase &c)
{
	SCOPED_TRACE(c.what);
	zovp_subtype = c.subtype;
	zovp_gbdtype = c.gbdtype;
	for (auto &p : c.preset)
		t.fpga->set_reg(p.first, p.second);
	uint32_t buf = sim::user_map(4096);
	std::vector<uint8_t> fill(64, 0xEE);
	std::copy(c.in.begin(), c.in.end(), fill.begin());
	sim::user_write(buf, fill.data(), fill.size());
	bool with_buf = !c.in.empty() || !c.out.empty();
	FakeCpldFile f;
	EXPECT_EQ(ioctl(&f.file, c.cmd, with_buf ? buf : c.arg), c.ret);
	for (auto &p : c.after)
		EXPECT_EQ(t.fpga->reg(p.first), p.second) << std::hex << "reg 0x" << p.first;
	if (!c.out.empty()) {
		auto got = sim::user_bytes(buf, c.out.size() + 1);
		EXPECT_EQ(std::vector<uint8_t>(got.begin(), got.end() - 1), c.out);
		EXPECT_EQ(got.back(), 0xEE) << "record longer than " << c.out.size();
	}
	zovp_subtype = 30;
	zovp_gbdtype = 16;
	sim::user_unmap(buf, 4096);
}

} // namespace ravlet_test

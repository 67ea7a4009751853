// Device registers: ioremap cookies, the MMIO accessors' byte orders
// against hardware models, plain memory where no model is registered, the
// access log; and the byte-order helpers.
#include <gtest/gtest.h>
#include <linux/kernel.h>
#include <linux/io.h>
#include <linux/swab.h>
#include <asm/byteorder.h>
#include <asm/unaligned.h>
#include <sim/kernel.h>
#include <sim/mem.h>
#include <sim/mmio.h>

#include <cstring>

namespace {

// Physical base for the mapped register ranges. A test that registers a model here unregisters it
// before it ends, because the range would otherwise stay claimed for the next one.
constexpr uint64_t BAR = 0xE0000000ull;

// The cast to u8 makes off count bytes, so at(base, 0x10) is 16 bytes in, whatever width the
// accessor then uses.
u8 __iomem *at(void __iomem *base, unsigned long off)
{
	return (u8 __iomem *)base + off;
}

// There are two separate sets of counters, and the stale-cookie test checks exact values in both,
// so they are cleared together.
void clear_faults()
{
	sim::mem_faults_clear();
	sim::faults_clear();
}

} // namespace

TEST(Mmio, BigEndianRegistersThroughAModel)
{
	sim::MemoryModel regs(0x1000, sim::Endian::Big);
	ASSERT_EQ(sim::mmio_register(BAR, 0x1000, &regs, "regs"), 0);
	// This range would start at BAR + 0x800, inside the 0x1000 bytes just claimed, so it is
	// refused.
	EXPECT_EQ(sim::mmio_register(BAR + 0x800, 0x1000, &regs), -EBUSY);
	void __iomem *base = ioremap(BAR, 0x1000);
	ASSERT_NE(base, nullptr);
	EXPECT_TRUE(sim::mmio_is_cookie(base));
	// The checks on log[0] and the access counts below rely on nothing being logged before this
	// point.
	sim::mmio_log_clear();

	// Leaves the bytes 12 34 56 78 at 0x10 to 0x13. The little-endian readers see them reversed,
	// and the 16-bit reads at 0x12 see only 56 78.
	out_be32(at(base, 0x10), 0x12345678);
	EXPECT_EQ(regs.get32(0x10), 0x12345678u);
	EXPECT_EQ(regs.data()[0x10], 0x12); /* most significant byte first on the bus */
	EXPECT_EQ(in_be32(at(base, 0x10)), 0x12345678u);
	EXPECT_EQ(ioread32be(at(base, 0x10)), 0x12345678u);
	EXPECT_EQ(readl(at(base, 0x10)), 0x78563412u);
	EXPECT_EQ(in_le32(at(base, 0x10)), 0x78563412u);
	EXPECT_EQ(in_8(at(base, 0x10)), 0x12);
	EXPECT_EQ(in_be16(at(base, 0x12)), 0x5678);
	EXPECT_EQ(readw(at(base, 0x12)), 0x7856);
	/* the CPU's own order: big-endian on the board, little on the host */
	EXPECT_EQ(__raw_readl(at(base, 0x10)), (u32)cpu_to_be32(0x12345678));

	// writel puts the low byte first, so the bus carries DD CC BB AA, which the big-endian model
	// reads as 0xDDCCBBAA.
	writel(0xAABBCCDD, at(base, 0x20));
	EXPECT_EQ(regs.get32(0x20), 0xDDCCBBAAu);
	iowrite16be(0x0102, at(base, 0x24));
	EXPECT_EQ(regs.get(0x24, 2), 0x0102u);
	// The raw accessor does not swap, so the value is put in big-endian order beforehand.
	__raw_writel(cpu_to_be32(0x0A0B0C0D), at(base, 0x28));
	EXPECT_EQ(regs.get32(0x28), 0x0A0B0C0Du);

	std::vector<sim::MmioAccess> log = sim::mmio_log();
	ASSERT_FALSE(log.empty());
	EXPECT_EQ(log[0].phys, BAR + 0x10);
	EXPECT_EQ(log[0].offset, 0x10u);
	EXPECT_EQ(log[0].width, 4u);
	EXPECT_TRUE(log[0].write);
	EXPECT_FALSE(log[0].user);
	EXPECT_EQ(log[0].value, 0x12345678u);
	EXPECT_EQ(log[0].model, &regs);
	sim::MmioCount c = sim::mmio_count(BAR + 0x10);
	EXPECT_EQ(c.writes, 1u);
	// Six reads used address 0x10: in_be32, ioread32be, readl, in_le32, in_8 and __raw_readl. The
	// two 16-bit reads at 0x12 count under their own address.
	EXPECT_EQ(c.reads, 6u);
	EXPECT_EQ(sim::mmio_count().writes, 4u);

	iounmap(base);
	// The registration refers to this local object, so it has to go before regs leaves scope.
	EXPECT_EQ(sim::mmio_unregister(&regs), 1);
}

TEST(Mmio, LittleEndianModelAndCallbacks)
{
	std::vector<std::pair<uint64_t, uint64_t>> writes;
	// Reads give 0x01020304 at offset 0 and zero elsewhere. Offsets reach the callbacks relative
	// to the registered base, so a write to regs + 4 arrives as 4.
	sim::FnModel fpga([](uint64_t off, unsigned) { return off == 0 ? 0x01020304u : 0u; },
			  [&](uint64_t off, unsigned w, uint64_t v) {
				  EXPECT_EQ(w, 4u);
				  writes.push_back({ off, v });
			  },
			  sim::Endian::Little);
	ASSERT_EQ(sim::mmio_register(BAR + 0x100000, 32, &fpga), 0);
	void __iomem *regs = ioremap(BAR + 0x100000, 32);
	EXPECT_EQ(readl(regs), 0x01020304u);
	EXPECT_EQ(in_be32(regs), 0x04030201u);
	writel(5, at(regs, 4));
	// Sends 00 00 00 05, which the little-endian model assembles as 0x05000000.
	out_be32(at(regs, 8), 5);
	EXPECT_EQ(writes, (std::vector<std::pair<uint64_t, uint64_t>>{ { 4, 5 }, { 8, 0x05000000 } }));
	iounmap(regs);
	sim::mmio_unregister(&fpga);
}

TEST(Mmio, UnclaimedSpaceIsPlainMemory)
{
	/* an address inside a page keeps its offset in the cookie */
	void __iomem *p = ioremap(0xF0000010ull, 64);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(sim::mmio_cookie_phys(p), 0xF0000010ull);
	EXPECT_EQ(sim::mmio_cookie_phys(at(p, 8)), 0xF0000018ull);
	sim::mmio_log_clear();
	out_be32(p, 0xDEADBEEF);
	EXPECT_EQ(in_be32(p), 0xDEADBEEFu);
	// The big-endian store left DE AD BE EF, so the byte at offset 3 is EF.
	EXPECT_EQ(in_8(at(p, 3)), 0xEF);
	EXPECT_EQ(sim::phys_read(0xF0000010ull, 4), 0xDEADBEEFu);
	EXPECT_EQ(sim::mmio_log().back().model, nullptr);

	const char msg[] = "kelbe01";
	// The odd offset makes the copy start unaligned. With its terminator the text takes 8 bytes, 9
	// to 16, clear of the fill at 20.
	memcpy_toio(at(p, 9), msg, sizeof(msg));
	char back[sizeof(msg)] = {};
	memcpy_fromio(back, at(p, 9), sizeof(back));
	EXPECT_STREQ(back, msg);
	// Fills 20 to 29: the word at 24 lies wholly inside, and byte 30 is the first one past the end
	// and must still be zero.
	memset_io(at(p, 20), 0xA5, 10);
	EXPECT_EQ(in_be32(at(p, 24)), 0xA5A5A5A5u);
	EXPECT_EQ(in_8(at(p, 30)), 0);

	bool listed = false;
	for (auto &m : sim::mmio_mappings())
		if (m.cookie == p && m.phys == 0xF0000010ull && m.size == 64)
			listed = true;
	EXPECT_TRUE(listed);
	iounmap(p);
}

TEST(Mmio, AccessorsOnOrdinaryMemoryActOnIt)
{
	u8 buf[8] = { 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0 };
	// Takes a baseline instead of clearing the log: buf is no cookie, so the accessors must work
	// on it without adding to these totals.
	unsigned long accesses = sim::mmio_count().reads + sim::mmio_count().writes;
	EXPECT_EQ(in_be32(buf), 0x12345678u);
	EXPECT_EQ(in_le32(buf), 0x78563412u);
	out_be16(buf + 4, 0xBEEF);
	EXPECT_EQ(buf[4], 0xBE);
	EXPECT_EQ(buf[5], 0xEF);
	EXPECT_EQ(sim::mmio_count().reads + sim::mmio_count().writes, accesses);
}

TEST(Mmio, BadMappingsAndStaleCookies)
{
	EXPECT_EQ(ioremap(0x100000, PAGE_SIZE), nullptr); /* kernel RAM */
	EXPECT_EQ(ioremap(BAR, 0), nullptr);

	void __iomem *p = ioremap(BAR + 0x200000, 16);
	iounmap(p);
	// Drops whatever the refused mappings above may have reported, so that the exact counts below
	// cover only the stale and foreign pointers.
	clear_faults();
	EXPECT_EQ(in_be32(p), 0xFFFFFFFFu); /* a read after iounmap floats */
	EXPECT_EQ(sim::mem_faults().bad_translation, 1);
	iounmap(p);
	EXPECT_EQ(sim::mem_faults().double_free, 1);
	int x;
	// The address of x never came from ioremap, so it counts as an invalid free, while the second
	// iounmap of p was a double one.
	iounmap(&x);
	EXPECT_EQ(sim::mem_faults().invalid_free, 1);
	// One warning each for the stale read, the second iounmap and the foreign pointer.
	EXPECT_EQ(sim::faults().warns, 3);
	clear_faults();
}

TEST(MmioDeathTest, DereferencingACookieIsCaught)
{
	// The statement runs in a child process, so its mapping never appears in this one. The
	// volatile pointer keeps the unused load from being optimised away.
	EXPECT_DEATH(
		{
			volatile u32 *reg = (volatile u32 *)ioremap(BAR, 4);
			(void)*reg;
		},
		"direct dereference of an I/O cookie");
	EXPECT_DEATH(
		{
			void __iomem *base = ioremap(BAR, 0x100);
			memcpy((void *)at(base, 0x10), "x", 1); /* memcpy where memcpy_toio belongs */
		},
		"direct dereference of an I/O cookie");
}

TEST(ByteOrder, HelpersMatchTheMemoryLayout)
{
	// Copies the object's bytes in address order, which shows the stored layout and not the
	// numeric value.
	auto bytes = [](const void *p, size_t n) { return std::vector<u8>((const u8 *)p, (const u8 *)p + n); };
	__be32 b32 = cpu_to_be32(0x01020304);
	__le32 l32 = cpu_to_le32(0x01020304);
	__be16 b16 = cpu_to_be16(0x0102);
	__le16 l16 = cpu_to_le16(0x0102);
	__be64 b64 = cpu_to_be64(0x0102030405060708ull);
	__le64 l64 = cpu_to_le64(0x0102030405060708ull);
	EXPECT_EQ(bytes(&b32, 4), (std::vector<u8>{ 1, 2, 3, 4 }));
	EXPECT_EQ(bytes(&l32, 4), (std::vector<u8>{ 4, 3, 2, 1 }));
	EXPECT_EQ(bytes(&b16, 2), (std::vector<u8>{ 1, 2 }));
	EXPECT_EQ(bytes(&l16, 2), (std::vector<u8>{ 2, 1 }));
	EXPECT_EQ(bytes(&b64, 8), (std::vector<u8>{ 1, 2, 3, 4, 5, 6, 7, 8 }));
	EXPECT_EQ(bytes(&l64, 8), (std::vector<u8>{ 8, 7, 6, 5, 4, 3, 2, 1 }));
	EXPECT_EQ(be32_to_cpu(b32), 0x01020304u);
	EXPECT_EQ(be32_to_cpup(&b32), 0x01020304u);
	EXPECT_EQ(le16_to_cpu(l16), 0x0102);
	EXPECT_EQ(be64_to_cpu(b64), 0x0102030405060708ull);
	// Adds in CPU order and stores the sum big-endian again: 0x01020304 + 0x100 = 0x01020404.
	be32_add_cpu(&b32, 0x100);
	EXPECT_EQ(be32_to_cpu(b32), 0x01020404u);

	EXPECT_EQ(swab16(0x1234), 0x3412);
	EXPECT_EQ(swab32(0x12345678u), 0x78563412u);
	EXPECT_EQ(swab64(0x0102030405060708ull), 0x0807060504030201ull);

	u8 buf[12] = { 0, 0xAA, 0xBB, 0xCC, 0xDD, 1, 2, 3, 4, 5, 6, 7 };
	EXPECT_EQ(get_unaligned_be32(buf + 1), 0xAABBCCDDu);
	EXPECT_EQ(get_unaligned_le32(buf + 1), 0xDDCCBBAAu);
	EXPECT_EQ(get_unaligned_be16(buf + 3), 0xCCDD);
	// Reads DD 01 02 up to 07, the last 8 bytes of buf, with DD as the least significant.
	EXPECT_EQ(get_unaligned_le64(buf + 4), 0x07060504030201DDull);
	put_unaligned_be32(0x11223344, buf + 5);
	EXPECT_EQ(bytes(buf + 5, 4), (std::vector<u8>{ 0x11, 0x22, 0x33, 0x44 }));
	put_unaligned_le16(0x5566, buf + 9);
	EXPECT_EQ(bytes(buf + 9, 2), (std::vector<u8>{ 0x66, 0x55 }));
	const u32 *odd = (const u32 *)(buf + 1);
	// Loads AA BB CC DD in the CPU's own order, hence the comparison through le32_to_cpu. Storing
	// it back natively at buf + 7 must reproduce the same four bytes.
	u32 native = get_unaligned(odd);
	EXPECT_EQ(native, le32_to_cpu(0xDDCCBBAAu));
	put_unaligned(native, (u32 *)(buf + 7));
	EXPECT_EQ(get_unaligned_be32(buf + 7), 0xAABBCCDDu);

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
	// The compiler's idea of the byte order has to agree with the bitfield macro from the kernel
	// headers.
	bool big = true;
#else
	bool big = false;
#endif
#ifdef __BIG_ENDIAN_BITFIELD
	EXPECT_TRUE(big);
#else
	EXPECT_FALSE(big);
#endif
}

// The flattened-tree editor and the boot loader's fix-up of /chosen.
#include <gtest/gtest.h>

#include <sim/boot.h>
#include <sim/fdt.h>
#include <sim/of.h>

#include <string>
#include <vector>

namespace {

// Builds flattened trees with the editor, reads them back through the read-only view, and checks
// the boot loader's fix-up in the same way. This helper returns a property's raw bytes as a
// string, or a marker text when the node or property is missing, so a failed comparison shows
// which lookup went wrong.
std::string str_prop(const sim::fdt::View &v, const char *path, const char *name)
{
	int n = v.path_offset(path);
	if (n < 0)
		return "<no node>";
	uint32_t len;
	const uint8_t *p = v.getprop(n, name, &len);
	if (!p)
		return "<no property>";
	return std::string(reinterpret_cast<const char *>(p), len);
}

TEST(FdtEdit, BuildParseRoundTrip)
{
	sim::fdt::Tree t;
	t.boot_cpuid = 1;
	t.reserve = {{0x1000, 0x2000}};
	t.root.set_string("compatible", "vexmor,TEST");
	t.root.set_u32("#address-cells", {1});
	// Passing true creates the missing nodes along the path; the later lookups without it only
	// find existing ones.
	t.find("/soc@1000/uart@100", true)->set_u32("reg", {0x100, 0x10});
	t.find("/soc@1000")->set("ranges", {});
	std::vector<uint8_t> b = sim::fdt::build(t);

	sim::fdt::View v;
	ASSERT_EQ(v.open(b.data(), b.size()), 0);
	EXPECT_EQ(v.boot_cpuid, 1u);
	EXPECT_EQ(v.reserve_map(), t.reserve);
	// The stored string keeps its terminating zero: 11 characters plus one make 12 bytes, hence
	// the explicit length.
	EXPECT_EQ(str_prop(v, "/", "compatible"), std::string("vexmor,TEST\0", 12));
	// The path leaves out both unit addresses. The cells 0x100 and 0x10 come back as big-endian
	// words, eight bytes in all.
	EXPECT_EQ(str_prop(v, "/soc/uart", "reg"), std::string("\0\0\x01\0\0\0\0\x10", 8));
	EXPECT_EQ(str_prop(v, "/soc@1000", "ranges"), "");

	sim::fdt::Tree back;
	ASSERT_EQ(sim::fdt::parse(b.data(), b.size(), back), 0);
	// Rebuilding the parsed tree must give identical bytes, so parsing may not lose or reorder
	// what build() wrote.
	EXPECT_EQ(sim::fdt::build(back), b);
	ASSERT_NE(back.find("/soc@1000/uart@100"), nullptr);
	EXPECT_TRUE(back.find("/soc@1000")->remove("ranges"));
	EXPECT_FALSE(back.find("/soc@1000")->remove("ranges"));
	EXPECT_EQ(back.find("/nowhere"), nullptr);
	EXPECT_EQ(back.find("relative"), nullptr);
}

TEST(FdtEdit, BootLoaderWritesBootArgumentsIntoChosen)
{
	std::vector<uint8_t> talun = sim::fdt::load_file(sim::dtb_path("talun"));
	ASSERT_FALSE(talun.empty());
	std::vector<uint8_t> fixed = sim::bootloader_fixup(talun, "console=ttyS1");
	sim::fdt::View v;
	ASSERT_EQ(v.open(fixed.data(), fixed.size()), 0);
	EXPECT_EQ(str_prop(v, "/chosen", "bootargs"), std::string("console=ttyS1\0", 14));
	/* the rest of /chosen stays */
	uint32_t len;
	EXPECT_NE(v.getprop(v.path_offset("/chosen"), "linux,bdinfo-crash", &len), nullptr);

	/* a tree without /chosen gets one */
	sim::fdt::Tree t;
	t.root.set_string("compatible", "x");
	std::vector<uint8_t> bare = sim::bootloader_fixup(sim::fdt::build(t), "");
	ASSERT_EQ(v.open(bare.data(), bare.size()), 0);
	// Empty arguments still produce a property, holding just the terminating zero.
	EXPECT_EQ(str_prop(v, "/chosen", "bootargs"), std::string("\0", 1));

	std::vector<uint8_t> junk(64, 0xff);
	// Input that is not a tree yields an empty vector instead of a patched blob.
	EXPECT_TRUE(sim::bootloader_fixup(junk, "x").empty());
}

} // namespace

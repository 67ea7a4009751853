// The platform's flattened-tree walker against Debian's libfdt on the same
// blobs: the repository's device trees, edited ones and damaged ones.
#include <gtest/gtest.h>

extern "C" {
#include <libfdt.h>
}

#include <sim/fdt.h>
#include <sim/of.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using Blob = std::vector<uint8_t>;

// Walks the same blob with the platform's walker and with libfdt, turns each walk into a list of
// these records and compares them. expect_same() does that comparison and then checks path
// lookups, properties by name and the reserve map. The tests feed it repository trees, blobs built
// by the editor and blobs edited in place by libfdt. A last test damages blobs and requires both
// sides to refuse them. Offsets are part of a record, so the two walks must agree on positions as
// well as contents.
struct NodeRec {
	int offset;
	int depth;
	std::string name;
	std::string path;
	std::vector<std::pair<std::string, std::string>> props;
	bool operator==(const NodeRec &o) const
	{
		return offset == o.offset && depth == o.depth && name == o.name && path == o.path &&
		       props == o.props;
	}
};

// Rebuilds a path from the names of the ancestors. stack[0] is the root's empty name, so the loop
// starts at 1: at depth 2 with stack[1] "soc" and name "uart" the result is "/soc/uart".
std::string join(const std::vector<std::string> &stack, const std::string &name, int depth)
{
	if (depth == 0)
		return "/";
	std::string p;
	for (int i = 1; i < depth; i++)
		p += "/" + stack[i];
	return p + "/" + name;
}

std::vector<NodeRec> walk_ours(const Blob &b)
{
	sim::fdt::View v;
	EXPECT_EQ(v.open(b.data(), b.size()), 0);
	std::vector<NodeRec> out;
	std::vector<std::string> stack;
	int depth = -1;
	// Starting from offset -1 and depth -1 makes the root the first node. The walk ends on a
	// negative offset, or when the depth falls below 0 on leaving the root.
	for (int n = v.next_node(-1, &depth); n >= 0 && depth >= 0; n = v.next_node(n, &depth)) {
		NodeRec r{n, depth, v.node_name(n), "", {}};
		// Going back up a level drops the names of the finished branch; going down makes room for
		// the new one.
		stack.resize(depth + 1);
		stack[depth] = r.name;
		r.path = join(stack, r.name, depth);
		for (int p = v.first_property(n); p >= 0; p = v.next_property(p)) {
			const char *name;
			uint32_t len;
			const uint8_t *val = v.property(p, &name, &len);
			// Built from pointer and length, since values may hold zero bytes that would cut a C
			// string short.
			r.props.emplace_back(name, std::string(reinterpret_cast<const char *>(val), len));
		}
		out.push_back(r);
	}
	return out;
}

// Mirrors walk_ours() step by step with libfdt calls, so that any difference between the lists
// comes from the walkers and not from how the records are made.
std::vector<NodeRec> walk_libfdt(const Blob &b)
{
	const void *fdt = b.data();
	EXPECT_EQ(fdt_check_header(fdt), 0);
	std::vector<NodeRec> out;
	std::vector<std::string> stack;
	int depth = -1;
	for (int n = fdt_next_node(fdt, -1, &depth); n >= 0 && depth >= 0; n = fdt_next_node(fdt, n, &depth)) {
		NodeRec r{n, depth, fdt_get_name(fdt, n, nullptr), "", {}};
		stack.resize(depth + 1);
		stack[depth] = r.name;
		r.path = join(stack, r.name, depth);
		int p;
		fdt_for_each_property_offset(p, fdt, n)
		{
			const char *name;
			int len;
			const void *val = fdt_getprop_by_offset(fdt, p, &name, &len);
			r.props.emplace_back(name, std::string(static_cast<const char *>(val), len));
		}
		out.push_back(r);
	}
	return out;
}

/* The walker and libfdt see the same tree, find the same paths and the
 * same reserve map. */
void expect_same(const Blob &b)
{
	std::vector<NodeRec> ours = walk_ours(b), theirs = walk_libfdt(b);
	// Two empty lists would compare equal and prove nothing. A fatal assertion here leaves only
	// this function; the calling test goes on.
	ASSERT_FALSE(ours.empty());
	ASSERT_EQ(ours.size(), theirs.size());
	for (size_t i = 0; i < ours.size(); i++)
		EXPECT_EQ(ours[i], theirs[i]) << ours[i].path << " vs " << theirs[i].path;

	sim::fdt::View v;
	ASSERT_EQ(v.open(b.data(), b.size()), 0);
	std::vector<std::string> paths;
	for (auto &n : ours) {
		paths.push_back(n.path);
		/* a component without its unit address */
		size_t at = n.path.rfind('@');
		// Shortens a path only when the last '@' is in its last component: "/soc@1/uart@2" also
		// gives "/soc@1/uart", while "/soc@1/uart" adds nothing. Where several siblings fit the
		// short name, both sides must pick the same one.
		if (at != std::string::npos && n.path.find('/', at) == std::string::npos)
			paths.push_back(n.path.substr(0, at));
	}
	// Absent nodes and odd spellings. Nothing is assumed about which of them resolve; libfdt's
	// answer decides.
	paths.insert(paths.end(), {"/nonexistent", "/cpus/nothere", "//cpus", "/cpus/", "/chosen/bootargs"});
	for (auto &p : paths) {
		int ofs = fdt_path_offset(b.data(), p.c_str());
		int mine = v.path_offset(p.c_str());
		// Only success and the offset must match. For a failure any negative value will do, as the
		// two sides may use different error codes.
		if (ofs >= 0)
			EXPECT_EQ(mine, ofs) << p;
		else
			EXPECT_LT(mine, 0) << p;
		/* properties looked up by name agree too */
		if (ofs >= 0) {
			// Finds the record of the resolved node by its offset, to know which property names to
			// ask for.
			for (auto &n : ours) {
				if (n.offset != ofs)
					continue;
				for (auto &pr : n.props) {
					int l1;
					uint32_t l2;
					const void *a = fdt_getprop(b.data(), ofs, pr.first.c_str(), &l1);
					const uint8_t *c = v.getprop(mine, pr.first.c_str(), &l2);
					ASSERT_TRUE(a && c) << p << ":" << pr.first;
					EXPECT_EQ((int)l2, l1);
					EXPECT_EQ(memcmp(a, c, l2), 0);
				}
			}
		}
	}

	auto rsv = v.reserve_map();
	// Equal sizes are required first because the loop indexes both maps by the same i.
	ASSERT_EQ((int)rsv.size(), fdt_num_mem_rsv(b.data()));
	for (size_t i = 0; i < rsv.size(); i++) {
		uint64_t a, s;
		ASSERT_EQ(fdt_get_mem_rsv(b.data(), (int)i, &a, &s), 0);
		EXPECT_EQ(rsv[i].first, a);
		EXPECT_EQ(rsv[i].second, s);
	}
}

Blob board_blob(const char *name)
{
	Blob b = sim::fdt::load_file(sim::dtb_path(name));
	// A non-fatal check, because the fatal ASSERT macros need a function returning void. A missing
	// file therefore shows up again as failures in the caller.
	EXPECT_FALSE(b.empty()) << sim::dtb_path(name);
	return b;
}

TEST(FdtWalker, MatchesLibfdtOnTheRepositoryDeviceTrees)
{
	for (const char *name : {"talun", "other_board"}) {
		SCOPED_TRACE(name);
		expect_same(board_blob(name));
	}
}

/* Blobs the editor builds (with a reserve map, NOPs from libfdt's own
 * edits, long and empty properties) read the same in both. */
TEST(FdtWalker, MatchesLibfdtOnEditedBlobs)
{
	sim::fdt::Tree t;
	Blob base = board_blob("talun");
	ASSERT_EQ(sim::fdt::parse(base.data(), base.size(), t), 0);
	t.reserve = {{0x10000000, 0x1000000}, {0x7ff00000, 0x100000}};
	// A 2000-byte value and the empty one below exercise both ends of the length handling.
	t.find("/chosen")->set("linux,bdinfo-crash", Blob(2000, 0xA5));
	t.find("/chosen")->set("empty", Blob());
	t.find("/a/b@1/c", true)->set_string("x", "y");
	Blob built = sim::fdt::build(t);
	expect_same(built);

	/* libfdt's in-place edits leave NOP tokens that the walker skips */
	Blob edited = built;
	// Spare room for libfdt: fdt_open_into() takes the enlarged buffer as the blob's new size, and
	// fdt_setprop_string() below can grow into it.
	edited.resize(edited.size() + 4096);
	ASSERT_EQ(fdt_open_into(edited.data(), edited.data(), (int)edited.size()), 0);
	int chosen = fdt_path_offset(edited.data(), "/chosen");
	ASSERT_GE(chosen, 0);
	ASSERT_EQ(fdt_nop_property(edited.data(), chosen, "empty"), 0);
	int c = fdt_path_offset(edited.data(), "/a/b@1/c");
	ASSERT_GE(c, 0);
	ASSERT_EQ(fdt_nop_node(edited.data(), c), 0);
	// Offset 0 is the root. Setting a property can shift everything behind it, so this comes after
	// the last use of chosen and c; the NOP edits overwrite in place and move nothing.
	ASSERT_EQ(fdt_setprop_string(edited.data(), 0, "model", "edited"), 0);
	expect_same(edited);

	/* and what the walker parses, the editor rebuilds: libfdt agrees */
	sim::fdt::Tree again;
	ASSERT_EQ(sim::fdt::parse(edited.data(), edited.size(), again), 0);
	// Parsing leaves out what was overwritten with NOPs, so neither the property nor the node
	// comes back in the rebuilt tree.
	EXPECT_EQ(again.find("/chosen")->prop("empty"), nullptr);
	EXPECT_EQ(again.find("/a/b@1/c"), nullptr);
	expect_same(sim::fdt::build(again));
}

/* Damage the walker must refuse (where libfdt refuses too) and survive. */
TEST(FdtWalker, RefusesDamagedBlobsWithoutReadingOutside)
{
	Blob good = board_blob("talun");
	auto put32 = [](Blob &b, size_t off, uint32_t v) {
		// Stores the most significant byte first, as the format requires: 0xdeadbeef becomes de ad
		// be ef.
		for (int i = 0; i < 4; i++)
			b[off + i] = (uint8_t)(v >> (24 - 8 * i));
	};
	struct Case {
		const char *what;
		std::function<void(Blob &)> damage;
	};
	// The offsets are header fields: 0 magic, 4 total size, 8 start of the structure block, 20 and
	// 24 the version and last compatible version, 32 size of the strings block. The last case
	// leaves 20 bytes, less than a whole header.
	const Case cases[] = {
		{"bad magic", [&](Blob &b) { put32(b, 0, 0xdeadbeef); }},
		{"totalsize beyond the buffer", [&](Blob &b) { put32(b, 4, (uint32_t)b.size() + 64); }},
		{"struct block beyond the blob", [&](Blob &b) { put32(b, 8, (uint32_t)b.size()); }},
		{"strings beyond the blob", [&](Blob &b) { put32(b, 32, (uint32_t)b.size()); }},
		{"unsupported version", [&](Blob &b) { put32(b, 20, 1); put32(b, 24, 1); }},
		{"truncated header", [&](Blob &b) { b.resize(20); }},
	};
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		// Each case starts from a fresh copy, so damage does not add up.
		Blob b = good;
		c.damage(b);
		/* copy into an exactly sized buffer so ASan sees any overread */
		std::vector<uint8_t> *exact = new std::vector<uint8_t>(b);
		sim::fdt::View v;
		EXPECT_LT(v.open(exact->data(), exact->size()), 0);
		EXPECT_NE(fdt_check_full(exact->data(), exact->size()), 0);
		sim::fdt::Tree t;
		EXPECT_LT(sim::fdt::parse(exact->data(), exact->size(), t), 0);
		delete exact;
	}

	/* a property length running past the structure block: the header is
	 * fine, the walk stops with an error instead of reading past it */
	Blob b = good;
	sim::fdt::View v;
	ASSERT_EQ(v.open(b.data(), b.size()), 0);
	int chosen = v.path_offset("/chosen");
	int prop = v.first_property(chosen);
	ASSERT_GE(prop, 0);
	// A property starts with its token, followed by the length word, hence + 4. The offset from
	// first_property() is relative to the structure block, so off_struct is added to reach the
	// byte in the blob.
	put32(b, v.off_struct + prop + 4, 0x7ffffff0);
	// Opening still succeeds with the bad length in place; the error must come from reading the
	// property.
	ASSERT_EQ(v.open(b.data(), b.size()), 0);
	const char *name;
	uint32_t len;
	EXPECT_EQ(v.property(prop, &name, &len), nullptr);
	sim::fdt::Tree t;
	EXPECT_LT(sim::fdt::parse(b.data(), b.size(), t), 0);
	const void *fdt = b.data();
	int l;
	// The damaged property is the node's first, so libfdt's search by name meets it whichever
	// property it is after.
	EXPECT_EQ(fdt_getprop(fdt, chosen, "bootargs", &l), nullptr);
}

} // namespace

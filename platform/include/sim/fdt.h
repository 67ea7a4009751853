#pragma once
/* Flattened device trees (the blob format dtc writes, version 16/17).
 *
 * A read-only walker of our own, used by the platform's early scan
 * (<linux/of_fdt.h>) and by the unflattening into the OF tree
 * (<linux/of.h>), plus a small editor for tests and the boot loader's
 * fix-ups (a blob is parsed into a Tree, changed, and built again).
 *
 * Offsets are byte offsets of tokens inside the structure block; the root
 * node is at offset 0. Every entry point checks its offsets against the
 * blob, so a damaged blob gives an error, never a read outside it. */
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim::fdt {

constexpr uint32_t MAGIC = 0xd00dfeed;
constexpr uint32_t TOKEN_BEGIN_NODE = 1;
constexpr uint32_t TOKEN_END_NODE = 2;
constexpr uint32_t TOKEN_PROP = 3;
constexpr uint32_t TOKEN_NOP = 4;
constexpr uint32_t TOKEN_END = 9;
constexpr uint32_t HEADER_SIZE = 40;

/* A view of one blob. The blob must stay alive while the view is used. */
struct View {
	const uint8_t *base = nullptr;
	size_t size = 0;     /* bytes of the buffer (the header's totalsize must fit) */
	uint32_t off_struct = 0, size_struct = 0;
	uint32_t off_strings = 0, size_strings = 0;
	uint32_t off_rsvmap = 0;
	uint32_t version = 0, boot_cpuid = 0;

	/* Checks the header and the block bounds: 0, or -EINVAL (bad magic,
	 * version, or a block outside the blob). */
	int open(const void *blob, size_t bufsize);

	/* The next node after `node` in depth-first order; *depth is adjusted
	 * by the levels entered and left (start with node = -1 and depth -1:
	 * the root comes at depth 0). Returns the node offset; -ENOENT at the
	 * end of the tree or when the walk leaves the level it started at
	 * (*depth then below 0); -EINVAL for a damaged structure block. */
	int next_node(int node, int *depth) const;
	/* The node's name with its unit address ("" for the root), or nullptr. */
	const char *node_name(int node) const;
	/* First property of a node / the one after a property: offset of the
	 * property token, -ENOENT when there is none, -EINVAL when damaged. */
	int first_property(int node) const;
	int next_property(int prop) const;
	/* A property's name, value and length; nullptr when damaged. */
	const uint8_t *property(int prop, const char **name, uint32_t *len) const;
	/* The value of a node's named property, nullptr when absent. */
	const uint8_t *getprop(int node, const char *name, uint32_t *len) const;
	/* The node at an absolute path ("/", "/soc@ffe000000/gpio@130000");
	 * a component without a unit address also matches the first child
	 * named "name@addr". -ENOENT when absent, -EINVAL for a relative path. */
	int path_offset(const char *path) const;
	/* The reserved-memory map: pairs of (address, size). */
	std::vector<std::pair<uint64_t, uint64_t>> reserve_map() const;

	/* Big-endian helpers. */
	static uint32_t be32(const uint8_t *p)
	{
		return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
	}
	static uint64_t be64(const uint8_t *p) { return (uint64_t)be32(p) << 32 | be32(p + 4); }

private:
	bool token_at(int off, uint32_t *tok) const;
	int skip_name(int off) const;    /* offset after the name of a node at off */
	int skip_prop(int off) const;    /* offset after a property token at off */
};

/* An editable tree. */
struct Node {
	std::string name;                                   /* with unit address */
	std::vector<std::pair<std::string, std::vector<uint8_t>>> props;
	std::vector<Node> children;

	Node *child(const std::string &n);
	const std::vector<uint8_t> *prop(const std::string &n) const;
	void set(const std::string &n, const std::vector<uint8_t> &v);
	void set_string(const std::string &n, const std::string &s);  /* NUL-terminated */
	void set_u32(const std::string &n, std::vector<uint32_t> cells);
	bool remove(const std::string &n);
};

struct Tree {
	uint32_t boot_cpuid = 0;
	std::vector<std::pair<uint64_t, uint64_t>> reserve;
	Node root;

	/* The node at an absolute path; with create, missing nodes are added. */
	Node *find(const std::string &path, bool create = false);
};

/* Parses a blob through the walker: 0 or -EINVAL. */
int parse(const void *blob, size_t size, Tree &out);
/* Writes a version 17 blob (strings shared, blocks 8-byte aligned). */
std::vector<uint8_t> build(const Tree &t);
/* Reads a blob file; empty on error. */
std::vector<uint8_t> load_file(const std::string &path);

/* Cell helpers for tests. */
std::vector<uint8_t> cells(std::initializer_list<uint32_t> v);
std::vector<uint8_t> strings(std::initializer_list<const char *> v); /* NUL-separated list */

} // namespace sim::fdt

// Flattened device trees: the read-only walker and the small editor.
#include <sim/fdt.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>

namespace sim::fdt {

namespace {
// Reads a device tree blob in place through View, and converts it to and from an editable Tree.
// View::open checks the header once and stores the block offsets; the walking methods then pass
// around byte offsets into the structure block and check each token they land on. parse walks a
// View to fill a Tree, and build lays a Tree out as a new blob. Failures in the walker come back
// as negative errno values, with -ENOENT as the normal end of a walk.
constexpr uint32_t align4(uint32_t v) { return (v + 3) & ~3u; }
} // namespace

int View::open(const void *blob, size_t bufsize)
{
	*this = View();
	// 36 bytes cover the nine header words up to size_strings, the last one that version 16 has.
	if (!blob || bufsize < 36)
		return -EINVAL;
	const auto *p = static_cast<const uint8_t *>(blob);
	if (be32(p) != MAGIC)
		return -EINVAL;
	uint32_t total = be32(p + 4);
	uint32_t version = be32(p + 20);
	uint32_t last_comp = be32(p + 24);
	// Later bounds are measured against total, so it must itself fit the buffer. A blob whose last
	// compatible version is above 17 needs a newer reader.
	if (total > bufsize || total < 36 || version < 16 || last_comp > 17)
		return -EINVAL;
	if (version >= 17 && total < HEADER_SIZE)
		return -EINVAL;
	off_struct = be32(p + 8);
	off_strings = be32(p + 12);
	off_rsvmap = be32(p + 16);
	this->version = version;
	boot_cpuid = be32(p + 28);
	size_strings = be32(p + 32);
	// A version 16 header has no structure size, so the block is taken to run to the end of the
	// blob: total 1000 and offset 56 give 944. An offset beyond total gives 0 here and is refused
	// just below.
	size_struct = version >= 17 ? be32(p + 36) : (off_struct <= total ? total - off_struct : 0);
	uint32_t hdr = version >= 17 ? HEADER_SIZE : 36;
	// Testing the offset against total first keeps total - off_struct from wrapping, and comparing
	// by subtraction avoids an overflowing sum.
	if (off_struct < hdr || off_struct % 4 || off_struct > total || size_struct > total - off_struct)
		return *this = View(), -EINVAL;
	if (off_strings < hdr || off_strings > total || size_strings > total - off_strings)
		return *this = View(), -EINVAL;
	if (off_rsvmap < hdr || off_rsvmap % 8 || off_rsvmap > total)
		return *this = View(), -EINVAL;
	// token_at refuses everything while base is null, so base must be set before the first token
	// is read. Offset 0 has to be the root node, because path_offset starts there.
	base = p;
	size = total;
	uint32_t tok;
	if (!token_at(0, &tok) || tok != TOKEN_BEGIN_NODE)
		return *this = View(), -EINVAL;
	return 0;
}

bool View::token_at(int off, uint32_t *tok) const
{
	// Offsets count from the start of the structure block. The sum is done in 64 bits so that it
	// cannot wrap past the size check.
	if (!base || off < 0 || off % 4 || (uint64_t)off + 4 > size_struct)
		return false;
	*tok = be32(base + off_struct + off);
	return true;
}

// Gives the offset of the token after a node's name; the caller has already checked that off is a
// BEGIN_NODE. For "cpus" at offset 0 the name starts at 4, its NUL is at 8, and align4(9) gives
// 12.
int View::skip_name(int off) const
{
	const uint8_t *s = base + off_struct;
	uint32_t i = (uint32_t)off + 4;
	while (i < size_struct && s[i])
		i++;
	if (i >= size_struct)
		return -EINVAL;
	return (int)align4(i + 1);
}

int View::skip_prop(int off) const
{
	if ((uint64_t)off + 12 > size_struct)
		return -EINVAL;
	const uint8_t *s = base + off_struct;
	uint32_t len = be32(s + off + 4);
	uint32_t nameoff = be32(s + off + 8);
	// The first check guarantees that this subtraction cannot wrap.
	if (len > size_struct - (uint32_t)off - 12)
		return -EINVAL;
	// The name must end inside the strings block, otherwise the strcmp in getprop would run past
	// it.
	if (nameoff >= size_strings || !memchr(base + off_strings + nameoff, 0, size_strings - nameoff))
		return -EINVAL;
	// Values are padded to four bytes: a 5-byte value of a property at 12 ends at 29, so the next
	// token is at 32.
	return (int)align4((uint32_t)off + 12 + len);
}

// Moves to the next BEGIN_NODE in document order, adjusting the caller's depth by one for each
// node entered or left. A negative node starts at the beginning of the block. With depth 0 at the
// starting node, its children come back as 1 and grandchildren as 2.
int View::next_node(int node, int *depth) const
{
	int off = 0;
	uint32_t tok;
	if (!base || !depth)
		return -EINVAL;
	if (node >= 0) {
		if (!token_at(node, &tok) || tok != TOKEN_BEGIN_NODE)
			return -EINVAL;
		off = skip_name(node);
		if (off < 0)
			return off;
	}
	for (;;) {
		if (!token_at(off, &tok))
			return -EINVAL;
		switch (tok) {
		case TOKEN_PROP:
			off = skip_prop(off);
			if (off < 0)
				return off;
			break;
		case TOKEN_NOP:
			off += 4;
			break;
		case TOKEN_BEGIN_NODE:
			if (skip_name(off) < 0)
				return -EINVAL;
			++*depth;
			return off;
		case TOKEN_END_NODE:
			off += 4;
			// Depth falls below zero when the starting node itself closes, which confines a walk
			// begun at depth 0 to that node's subtree.
			if (--*depth < 0)
				return -ENOENT;
			break;
		case TOKEN_END:
			return -ENOENT;
		default:
			return -EINVAL;
		}
	}
}

const char *View::node_name(int node) const
{
	uint32_t tok;
	if (!token_at(node, &tok) || tok != TOKEN_BEGIN_NODE || skip_name(node) < 0)
		return nullptr;
	return reinterpret_cast<const char *>(base + off_struct + node + 4);
}

namespace {
/* The property at off or after the NOPs from there (off < 0 passes an
 * error through); -ENOENT where the next other token is not a property. */
int property_from(const View &v, int off, bool (View::*tok_at)(int, uint32_t *) const)
{
	uint32_t tok;
	for (; off >= 0; off += 4) {
		if (!(v.*tok_at)(off, &tok))
			return -EINVAL;
		if (tok != TOKEN_NOP)
			return tok == TOKEN_PROP ? off : -ENOENT;
	}
	return off;
}
} // namespace

int View::first_property(int node) const
{
	uint32_t tok;
	if (!token_at(node, &tok) || tok != TOKEN_BEGIN_NODE)
		return -EINVAL;
	// A negative result of skip_name goes straight through property_from as the error.
	return property_from(*this, skip_name(node), &View::token_at);
}

int View::next_property(int prop) const
{
	uint32_t tok;
	if (!token_at(prop, &tok) || tok != TOKEN_PROP)
		return -EINVAL;
	return property_from(*this, skip_prop(prop), &View::token_at);
}

// The name and value point into the blob and live as long as it does. An empty property still
// returns a non-null pointer, with length 0, so null means a bad offset or a malformed property.
const uint8_t *View::property(int prop, const char **name, uint32_t *len) const
{
	uint32_t tok;
	if (!token_at(prop, &tok) || tok != TOKEN_PROP || skip_prop(prop) < 0)
		return nullptr;
	const uint8_t *s = base + off_struct + prop;
	if (name)
		*name = reinterpret_cast<const char *>(base + off_strings + be32(s + 8));
	if (len)
		*len = be32(s + 4);
	return s + 12;
}

const uint8_t *View::getprop(int node, const char *name, uint32_t *len) const
{
	for (int p = first_property(node); p >= 0; p = next_property(p)) {
		const char *n;
		uint32_t l;
		const uint8_t *v = property(p, &n, &l);
		if (v && strcmp(n, name) == 0) {
			if (len)
				*len = l;
			return v;
		}
	}
	return nullptr;
}

namespace {
bool name_matches(const char *node, const char *comp, size_t n)
{
	if (strncmp(node, comp, n) != 0)
		return false;
	if (node[n] == '\0')
		return true;
	// "uart" finds "uart@1000", but "uart@1" does not, since a component with a unit address must
	// match in full. Reading node[n] is in bounds because the n characters before it matched.
	return node[n] == '@' && !memchr(comp, '@', n);
}
} // namespace

int View::path_offset(const char *path) const
{
	if (!base)
		return -EINVAL;
	if (!path || path[0] != '/')
		return -EINVAL;
	int node = 0;
	const char *p = path;
	for (;;) {
		while (*p == '/')
			p++;
		if (!*p)
			return node;
		const char *end = strchr(p, '/');
		size_t n = end ? (size_t)(end - p) : strlen(p);
		// Depth restarts at 0 for each component, so direct children are the nodes at depth 1;
		// deeper ones are walked over. The first matching child wins.
		int depth = 0, found = -ENOENT;
		for (int c = next_node(node, &depth); c >= 0 && depth >= 1; c = next_node(c, &depth)) {
			if (depth != 1)
				continue;
			const char *nm = node_name(c);
			if (nm && name_matches(nm, p, n)) {
				found = c;
				break;
			}
		}
		if (found < 0)
			return found;
		node = found;
		p += n;
	}
}

std::vector<std::pair<uint64_t, uint64_t>> View::reserve_map() const
{
	std::vector<std::pair<uint64_t, uint64_t>> out;
	if (!base)
		return out;
	// The list ends at an all-zero pair, or at the end of the blob if none comes.
	for (uint64_t off = off_rsvmap; off + 16 <= size; off += 16) {
		uint64_t a = be64(base + off), s = be64(base + off + 8);
		if (!a && !s)
			break;
		out.emplace_back(a, s);
	}
	return out;
}

/* ---- the editable tree ---- */

Node *Node::child(const std::string &n)
{
	for (auto &c : children)
		if (c.name == n)
			return &c;
	return nullptr;
}

const std::vector<uint8_t> *Node::prop(const std::string &n) const
{
	for (auto &p : props)
		if (p.first == n)
			return &p.second;
	return nullptr;
}

void Node::set(const std::string &n, const std::vector<uint8_t> &v)
{
	for (auto &p : props)
		if (p.first == n) {
			// Replacing the value in place keeps the property's position, and so the order in
			// which build writes it.
			p.second = v;
			return;
		}
	props.emplace_back(n, v);
}

void Node::set_string(const std::string &n, const std::string &s)
{
	std::vector<uint8_t> v(s.begin(), s.end());
	// The terminating NUL is part of the value: "okay" is stored as 5 bytes.
	v.push_back(0);
	set(n, v);
}

// Cells are stored big-endian: 0x12345678 becomes the bytes 12 34 56 78.
void Node::set_u32(const std::string &n, std::vector<uint32_t> c)
{
	std::vector<uint8_t> v;
	for (uint32_t x : c)
		for (int sh = 24; sh >= 0; sh -= 8)
			v.push_back((uint8_t)(x >> sh));
	set(n, v);
}

bool Node::remove(const std::string &n)
{
	for (auto it = props.begin(); it != props.end(); ++it)
		if (it->first == n) {
			props.erase(it);
			return true;
		}
	return false;
}

// Follows the path by exact names, unit address included, unlike View::path_offset. With create,
// each missing component is added on the way down; without it, a missing one gives null. "/" gives
// the root.
Node *Tree::find(const std::string &path, bool create)
{
	if (path.empty() || path[0] != '/')
		return nullptr;
	Node *n = &root;
	size_t i = 0;
	while (i < path.size()) {
		while (i < path.size() && path[i] == '/')
			i++;
		if (i >= path.size())
			break;
		size_t j = path.find('/', i);
		std::string comp = path.substr(i, j == std::string::npos ? std::string::npos : j - i);
		Node *c = n->child(comp);
		if (!c) {
			if (!create)
				return nullptr;
			n->children.push_back(Node{comp, {}, {}});
			c = &n->children.back();
		}
		n = c;
		i = j == std::string::npos ? path.size() : j;
	}
	return n;
}

int parse(const void *blob, size_t size, Tree &out)
{
	View v;
	int ret = v.open(blob, size);
	if (ret)
		return ret;
	// The tree is built aside and moved to out at the end, so a failed parse leaves out as it was.
	Tree t;
	t.boot_cpuid = v.boot_cpuid;
	t.reserve = v.reserve_map();
	std::vector<Node *> stack;
	// Starting one below zero makes the root come back at depth 0.
	int depth = -1;
	int node;
	for (node = v.next_node(-1, &depth); node >= 0; node = v.next_node(node, &depth)) {
		Node *n;
		if (depth == 0) {
			if (!stack.empty())
				return -EINVAL; /* a second root */
			n = &t.root;
			n->name = v.node_name(node);
		} else {
			if ((size_t)depth > stack.size())
				return -EINVAL;
			// The stack holds the path of open nodes, so cutting it to depth leaves the parent on
			// top. After root, a and b, a node at depth 1 cuts it to just root. This also drops
			// pointers to earlier siblings before the push_back, which may move them.
			stack.resize(depth);
			stack.back()->children.push_back(Node{v.node_name(node), {}, {}});
			n = &stack.back()->children.back();
		}
		int p;
		for (p = v.first_property(node); p >= 0; p = v.next_property(p)) {
			const char *name;
			uint32_t len;
			const uint8_t *val = v.property(p, &name, &len);
			if (!val)
				return -EINVAL;
			n->props.emplace_back(name, std::vector<uint8_t>(val, val + len));
		}
		// Any end other than -ENOENT means that the property list was malformed.
		if (p != -ENOENT)
			return -EINVAL;
		stack.push_back(n);
	}
	if (node != -ENOENT)
		return -EINVAL;
	out = std::move(t);
	return 0;
}

namespace {
// Collects the structure block and the strings block separately, because the offset of the second
// in the blob depends on the final size of the first.
struct Writer {
	std::vector<uint8_t> st;
	std::string strings;
	std::map<std::string, uint32_t> string_off;

	void u32(uint32_t x)
	{
		for (int sh = 24; sh >= 0; sh -= 8)
			st.push_back((uint8_t)(x >> sh));
	}
	void pad()
	{
		while (st.size() % 4)
			st.push_back(0);
	}
	// Each distinct property name is stored once and its offset reused: after "reg" and "status",
	// a second "reg" gives 0 again and "status" sits at 4.
	uint32_t str(const std::string &s)
	{
		auto it = string_off.find(s);
		if (it != string_off.end())
			return it->second;
		uint32_t off = (uint32_t)strings.size();
		strings += s;
		strings.push_back('\0');
		string_off[s] = off;
		return off;
	}
	void node(const Node &n)
	{
		u32(TOKEN_BEGIN_NODE);
		st.insert(st.end(), n.name.begin(), n.name.end());
		st.push_back(0);
		pad();
		// Properties go before child nodes, since first_property and next_property stop at the
		// first token that is neither a property nor a NOP.
		for (auto &p : n.props) {
			u32(TOKEN_PROP);
			u32((uint32_t)p.second.size());
			u32(str(p.first));
			st.insert(st.end(), p.second.begin(), p.second.end());
			pad();
		}
		for (auto &c : n.children)
			node(c);
		u32(TOKEN_END_NODE);
	}
};

void put32(std::vector<uint8_t> &b, size_t off, uint32_t x)
{
	for (int i = 0; i < 4; i++)
		b[off + i] = (uint8_t)(x >> (24 - 8 * i));
}
} // namespace

std::vector<uint8_t> build(const Tree &t)
{
	Writer w;
	w.node(t.root);
	w.u32(TOKEN_END);
	uint32_t off_rsv = HEADER_SIZE;
	// The extra entry is the all-zero terminator, which the zero-filled buffer supplies. Two
	// reservations with a 40-byte header put the structure block at 40 + 16 * 3 = 88.
	uint32_t off_struct = off_rsv + 16 * (uint32_t)(t.reserve.size() + 1);
	uint32_t off_strings = off_struct + (uint32_t)w.st.size();
	uint32_t total = off_strings + (uint32_t)w.strings.size();
	std::vector<uint8_t> b(total, 0);
	put32(b, 0, MAGIC);
	put32(b, 4, total);
	put32(b, 8, off_struct);
	put32(b, 12, off_strings);
	put32(b, 16, off_rsv);
	// Version 17, readable by anything that understands version 16.
	put32(b, 20, 17);
	put32(b, 24, 16);
	put32(b, 28, t.boot_cpuid);
	put32(b, 32, (uint32_t)w.strings.size());
	put32(b, 36, (uint32_t)w.st.size());
	size_t off = off_rsv;
	for (auto &r : t.reserve) {
		put32(b, off, (uint32_t)(r.first >> 32));
		put32(b, off + 4, (uint32_t)r.first);
		put32(b, off + 8, (uint32_t)(r.second >> 32));
		put32(b, off + 12, (uint32_t)r.second);
		off += 16;
	}
	memcpy(b.data() + off_struct, w.st.data(), w.st.size());
	memcpy(b.data() + off_strings, w.strings.data(), w.strings.size());
	return b;
}

std::vector<uint8_t> load_file(const std::string &path)
{
	std::ifstream f(path, std::ios::binary);
	// A file that cannot be opened gives the same empty result as an empty file; View::open
	// refuses both as too short.
	if (!f)
		return {};
	return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> cells(std::initializer_list<uint32_t> v)
{
	std::vector<uint8_t> out;
	for (uint32_t x : v)
		for (int sh = 24; sh >= 0; sh -= 8)
			out.push_back((uint8_t)(x >> sh));
	return out;
}

// Joins the strings with a NUL after each, the layout of a list property: "a" and "bc" become 5
// bytes.
std::vector<uint8_t> strings(std::initializer_list<const char *> v)
{
	std::vector<uint8_t> out;
	for (const char *s : v) {
		out.insert(out.end(), s, s + strlen(s));
		out.push_back(0);
	}
	return out;
}

} // namespace sim::fdt

// pakvo: the forwarding-manager devices /dev/klif_rx and /dev/klif_tx, their
// read message, the fix-up write and its limits, poll, close and ioctls.
// Packets are put on the rings by the test with a callback of its own, so
// what a write hands on is seen here directly.
#include "pakvo_fixture.h"

#include <sim/user.h>

#include <linux/poll.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <functional>

using namespace pakvo_test;

namespace {

using GetRxFn = struct vrif_particle *(*)(u32, u32);
using FreeFn = void (*)(struct vrif_particle *);
using PutFn = int (*)(struct vrif_particle *, vrif_ring_cb, u32, u32, struct vrif_ring *);
using GetFn = int (*)(struct vrif_ring_slot *, struct vrif_ring *);
using CdevFn = struct vrif_cdev *(*)(u32);
using WakeFn = void (*)(struct vrif_cdev *);
using IsOpenFn = u32 (*)(u32);
using StampFn = void (*)(u8 *, u32);
using NmInitFn = int (*)(struct vrif_ring *, struct vrif_ring *, struct vrif_ring *,
			 struct vrif_ring *);

using Bytes = std::vector<u8>;

/* what the writes handed on, in order */
struct Handed {
	// The chain belongs to the test once it is recorded here. TearDown frees whatever is still in
	// the list, so a test that frees a chain itself must also clear handed, or the chain would be
	// freed twice.
	struct vrif_particle *chain;
	u32 msgsrc;
};
// Global because the ring callback is a plain function pointer with no context argument. DevTest
// empties it before and after each test.
std::vector<Handed> handed;
void record_cb(struct vrif_particle *chain, u32 msgsrc) { handed.push_back({ chain, msgsrc }); }

// Reads a big-endian word, the byte order of the manager messages. There is no bounds check, so
// off + 3 must lie inside b.
u32 be32(const Bytes &b, size_t off)
{
	return (u32)b[off] << 24 | (u32)b[off + 1] << 16 | (u32)b[off + 2] << 8 | b[off + 3];
}
u16 be16(const Bytes &b, size_t off) { return (u16)(b[off] << 8 | b[off + 1]); }
void add32(Bytes &b, u32 v)
{
	// The shift runs 24, 16, 8, 0 and the loop ends at -8, so s has to be signed.
	for (int s = 24; s >= 0; s -= 8)
		b.push_back((u8)(v >> s));
}
void add16(Bytes &b, u16 v)
{
	b.push_back((u8)(v >> 8));
	b.push_back((u8)v);
}
// The step of 7 is odd, so the values repeat only after 256 bytes and data moved by a few bytes
// compares unequal. pattern(12, 1) begins 1, 8, 15.
Bytes pattern(size_t n, u8 seed)
{
	Bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = (u8)(seed + i * 7);
	return b;
}
Bytes slice(const Bytes &b, size_t from, size_t n) { return Bytes(b.begin() + from, b.begin() + from + n); }
Bytes cat(Bytes a, const Bytes &b)
{
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// Brings byte pointers and particle handles to one pointer type, so that just the addresses are
// compared.
const void *vp(const void *p) { return p; }

// Packs the routing word: queue in bits 27 to 31, ASIC in 25 and 26, message source in 21 to 24,
// drop in bit 20. route(2, 3, 0) gives 0x16000000. Nothing is masked, so a message source of 16
// would spill into the ASIC bits.
u32 route(u32 q, u32 asic, u32 msgsrc, bool drop = false)
{
	return q << 27 | asic << 25 | msgsrc << 21 | (drop ? 1u << 20 : 0);
}

/* A fix-up message as the manager writes it. */
struct Fix {
	u32 route = 0, twamp = 0;
	// Each flag decides whether bytes() writes that block. Bytes set for a block whose flag is
	// false are not sent.
	bool hdr = false, pre = false, data = false, repl = false;
	// The header block carries no length word in the message, so its size has to stay at 48 for
	// the blocks behind it to be found.
	Bytes hdr_bytes = Bytes(48, 0xEE);
	Bytes pre_bytes, data_bytes, repl_bytes;
	// Data bytes taken off the front before repl_bytes go there. With 0 the replacement is a pure
	// insertion.
	u16 strip = 0;
	u32 pre_len_field = ~0u;  /* the prepend's length word when not its size */

	// Writes a head of 32 bytes and then the chosen blocks in the fixed order header, prepend,
	// data, replacement. The length in front of a prepend has 32 bits, that of a data block 16,
	// and a replacement starts with two 16-bit words, strip and size. A plain Fix{} is therefore
	// 32 bytes, and one with an empty replacement is 36.
	Bytes bytes() const
	{
		Bytes b;
		u32 flags = (hdr ? 1 : 0) | (pre ? 2 : 0) | (data ? 4 : 0) | (repl ? 8 : 0);
		b.push_back(1);
		b.push_back(0);
		add16(b, 0);  // blocks_len, not looked at
		add32(b, route);
		add32(b, flags);
		add32(b, 0);
		// The value matches no cookie taken from a read, and the writes succeed all the same: a
		// fix-up goes to the oldest pending packet.
		add32(b, 0xC0C0C0C0);  // cookie
		add32(b, 0);
		add32(b, 0);
		add32(b, twamp);
		if (hdr)
			b = cat(b, hdr_bytes);
		if (pre) {
			// The length word can be made to disagree with the bytes that follow, which a limit
			// test uses to claim 11 bytes while sending 10.
			add32(b, pre_len_field != ~0u ? pre_len_field : (u32)pre_bytes.size());
			b = cat(b, pre_bytes);
		}
		if (data) {
			add16(b, (u16)data_bytes.size());
			b = cat(b, data_bytes);
		}
		if (repl) {
			add16(b, strip);
			add16(b, (u16)repl_bytes.size());
			b = cat(b, repl_bytes);
		}
		return b;
	}
};

/* The 8 bytes a stamp of the ASIC clock at sec/ns writes. */
Bytes stamp(u32 sec, u32 frac)
{
	Bytes b;
	add32(b, sec);
	add32(b, frac);
	return b;
}
const u32 kSec = 0x12345678, kNs = 123456789, kFrac = 530242871;  // ns * 2^32 / 10^9
// Takes b by value and returns the changed copy, so the caller's bytes stay as they were. It
// overwrites and never grows the buffer: off + v.size() must not exceed b.size().
Bytes put_at(Bytes b, size_t off, const Bytes &v)
{
	std::copy(v.begin(), v.end(), b.begin() + off);
	return b;
}

// Drives a packet through the manager path. queue() puts a chain on the device's to-manager ring,
// read() fetches its message and moves the chain to the pending ring, and write() applies a fix-up
// to the oldest pending chain and passes it to record_cb, which leaves it in handed. Device 0 is
// klif_rx and device 1 is klif_tx throughout.
class DevTest : public PakvoTest {
public:
	GetRxFn get_rx = nullptr;
	FreeFn free_chain = nullptr;
	PutFn put = nullptr;
	// The driver's live counters, not a copy: tests read them directly and also preset them.
	u32 *st = nullptr;
	// User memory of 16384 bytes. Reads land at its start and writes are staged from offset 8192,
	// so a message just read is not overwritten by the next fix-up. Some tests unmap parts of it
	// to force copy failures.
	uint32_t ubuf = 0;
	// Descriptors that TearDown still has to close. close_dev() takes its descriptor out again, so
	// none is closed twice.
	std::vector<int> fds;

	void SetUp() override
	{
		PakvoTest::SetUp();
		handed.clear();
		start();
		// A fatal failure inside start() returns from that function alone, so it has to be checked
		// before symbols are looked up in a driver that may not be there.
		if (HasFatalFailure())
			return;
		get_rx = fn<GetRxFn>("vrif_get_rx_buf");
		free_chain = fn<FreeFn>("vrif_vpkt_freebuf");
		put = fn<PutFn>("vrif_ring_put");
		st = var<u32>("pakvo", "vrif_stats");
		ubuf = sim::user_map(16384);
		// The clock is set to a fixed time so that the expected stamp bytes are known in advance.
		asic->set_clock(kSec, kNs);
	}
	void TearDown() override
	{
		// Chains are freed and descriptors closed before the base teardown, because both steps
		// still call into the driver.
		for (auto &h : handed)
			free_chain(h.chain);
		handed.clear();
		for (int fd : fds)
			sim::sys_close(fd);
		PakvoTest::TearDown();
	}
	int open_dev(int dev, int flags = O_RDWR)
	{
		int fd = sim::sys_open(dev ? "/dev/klif_tx" : "/dev/klif_rx", flags);
		EXPECT_GE(fd, 0);
		if (fd >= 0)
			fds.push_back(fd);
		return fd;
	}
	// Only for descriptors from open_dev(): the lookup must find fd in the list, as erasing the
	// end iterator is undefined.
	void close_dev(int fd)
	{
		EXPECT_EQ(sim::sys_close(fd), 0);
		fds.erase(std::find(fds.begin(), fds.end(), fd));
	}
	/* a second process playing the manager: one descriptor, its own memory */
	struct Mgr {
		struct task_struct *p;
		int fd;
		// An address in the process's own memory, so it can be read only while acting as that
		// process.
		uint32_t buf;
	};
	// The ActAs object lasts to the end of the function, so both the open and the mapping are made
	// as the new process. The descriptor is not entered in fds, so the test has to finish with
	// end().
	Mgr manager(int dev)
	{
		Mgr m;
		m.p = sim::process_create("vornmgr");
		sim::ActAs as(m.p);
		m.fd = sim::sys_open(dev ? "/dev/klif_tx" : "/dev/klif_rx", O_RDWR);
		EXPECT_GE(m.fd, 0);
		m.buf = sim::user_map(4096);
		return m;
	}
	void end(Mgr &m)
	{
		sim::ActAs as(m.p);
		EXPECT_EQ(sim::sys_close(m.fd), 0);
	}
	struct vrif_ring *ring(const char *name) { return var<struct vrif_ring>("pakvo", name); }
	// Packets that wait for a read().
	struct vrif_ring *to_mgr(int dev) { return ring(dev ? "vrif_tx_to_vorn_mgr" : "vrif_rx_to_vorn_mgr"); }
	// Packets that were read and wait for their fix-up. The ring belongs to the device, not to a
	// descriptor, so one descriptor may answer what another has read.
	struct vrif_ring *pending(int dev)
	{
		return ring(dev ? "vrif_tx_from_vorn_mgr" : "vrif_rx_from_vorn_mgr");
	}
	// The unsigned difference also holds after put has wrapped, as long as the size is a power of
	// two: put 3 and get 510 in a ring of 512 give 5.
	static u32 used(struct vrif_ring *r) { return (r->put - r->get) % r->size; }

	/* a chain of receive particles holding the given pieces */
	struct vrif_particle *packet(const std::vector<Bytes> &pieces, u32 q = 0)
	{
		struct vrif_particle *c = get_rx((u32)pieces.size(), q), *p = c;
		EXPECT_NE(c, nullptr);
		for (size_t i = 0; p && i < pieces.size(); i++, p = p->next) {
			// A receive particle starts with 192 bytes of headroom. The offset 240 used by the
			// fix-up tests is this plus a 48-byte ASIC header.
			EXPECT_EQ(vp(p->lp_buf), vp((u8 *)p->handle + 192));
			// A piece may hold at most 320 bytes, which is what the 512-byte buffer has left
			// behind the headroom.
			memcpy(p->lp_buf, pieces[i].data(), pieces[i].size());
			p->len = (u32)pieces[i].size();
			// 4 marks the first particle and 2 the last, so a packet in one particle carries 6.
			p->flags = (i == 0 ? 4 : 0) | (i + 1 == pieces.size() ? 2 : 0);
		}
		return c;
	}
	// The assertion ends only this helper, not the calling test. On success the ring holds the
	// chain and the caller must not free it.
	void queue(int dev, struct vrif_particle *c, u32 msgsrc, u32 type)
	{
		ASSERT_EQ(put(c, record_cb, msgsrc, type, to_mgr(dev)), 1);
	}
	long read(int fd, Bytes *msg, size_t count = 4096)
	{
		long r = sim::sys_read(fd, ubuf, count);
		// msg is emptied when the read returns 0 or an error, so bytes of an earlier message
		// cannot pass a later check.
		if (msg)
			*msg = r > 0 ? sim::user_bytes(ubuf, (size_t)r) : Bytes();
		return r;
	}
	long write(int fd, const Bytes &b)
	{
		EXPECT_TRUE(sim::user_write(ubuf + 8192, b.data(), b.size()));
		return sim::sys_write(fd, ubuf + 8192, b.size());
	}

	/* An ASIC packet of 48 header bytes and n data bytes read from
	 * /dev/klif_rx: it is pending with its data at handle + 240. */
	struct vrif_particle *read_asic(int fd, const Bytes &data, u32 q = 0)
	{
		struct vrif_particle *p = packet({ cat(pattern(48, 0xA0), data) }, q);
		queue(0, p, 1, VRIF_TYPE_ASIC);
		Bytes m;
		// The message is a 32-byte head, the 48-byte header without a length word, a 2-byte data
		// length and at most 64 data bytes. With 100 data bytes that makes 146.
		EXPECT_EQ(read(fd, &m), (long)(32 + 48 + 2 + std::min<size_t>(data.size(), 64)));
		EXPECT_EQ(vp(p->lp_buf), vp((u8 *)p->handle + 240));
		return p;
	}
	// Covers the one particle given, not the rest of its chain.
	Bytes data_of(const struct vrif_particle *p) { return Bytes(p->lp_buf, p->lp_buf + p->len); }
};

/* ---- the read message ---- */

TEST_F(DevTest, ReadMessageLaysOutHeadAndBlocks)
{
	struct Case {
		const char *what;
		int dev;
		u32 type, msgsrc, q;
		std::vector<Bytes> pieces;
		u32 flags;
		size_t hdr_block;   /* bytes of the header block after its length word, if any */
		// The word at offset 20. For an ASIC packet it counts the data of the whole chain behind
		// the header, 200 + 100 - 48 = 252. For a quorp packet it is the total from the packet's
		// own header, 30 here. Other kinds give 0.
		u32 length;
		// Bytes that really follow in the message. They stop at 64 even where length is larger.
		size_t n;           /* data bytes */
		size_t lp_moved;
	};
	// Bytes 6 and 7 hold the packet length and bytes 8 and 9 the total, both big-endian. The
	// header size is their difference, 30 - 10 = 20.
	Bytes qrh = put_at(put_at(pattern(40, 3), 6, { 0, 10 }), 8, { 0, 30 });  // header of 20 bytes
	const Case cases[] = {
		{ "ASIC packet of 60 bytes", 0, VRIF_TYPE_ASIC, 1, 21, { pattern(60, 1) }, 5, 48, 12, 12, 48 },
		{ "ASIC header alone", 0, VRIF_TYPE_ASIC, 1, 3, { pattern(48, 1) }, 5, 48, 0, 0, 48 },
		{ "ASIC packet in two particles", 0, VRIF_TYPE_ASIC, 1, 31,
		  { pattern(200, 1), pattern(100, 9) }, 5, 48, 252, 64, 48 },
		{ "quorp packet with its header", 1, VRIF_TYPE_QUORP, 2, 5, { qrh }, 6, 20, 30, 20, 20 },
		{ "a packet of another kind", 1, 0, 4, 7, { pattern(100, 5) }, 4, 0, 0, 64, 0 },
	};
	int fd[2] = { open_dev(0), open_dev(1) };
	u32 seq[2] = { 0, 0 };
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		struct vrif_particle *p = packet(c.pieces, c.q);
		u8 *lp = p->lp_buf;
		queue(c.dev, p, c.msgsrc, c.type);
		Bytes m;
		// Only the quorp header is preceded by a 4-byte length word. The totals come to 32 + 48 +
		// 2 + 12 = 94 for the first ASIC case and 32 + 24 + 2 + 20 = 78 for the quorp one.
		size_t hdr = c.hdr_block ? c.hdr_block + (c.type == VRIF_TYPE_QUORP ? 4 : 0) : 0;
		size_t total = 32 + hdr + 2 + c.n;
		ASSERT_EQ(read(fd[c.dev], &m), (long)total);
		EXPECT_EQ(m[0], 1);
		EXPECT_EQ(m[1], 0);
		EXPECT_EQ(be16(m, 2), total - 32);
		// Queue and message source sit in the same bits as in the routing word of a fix-up, with
		// the ASIC bits zero.
		EXPECT_EQ(be32(m, 4), c.q << 27 | c.msgsrc << 21);
		EXPECT_EQ(be32(m, 8), c.flags);
		EXPECT_EQ(be32(m, 12), 0u);
		EXPECT_EQ(be32(m, 20), c.length);
		EXPECT_EQ(be32(m, 24), seq[c.dev]++);  // each device counts its own
		EXPECT_EQ(be32(m, 28), 0u);
		const Bytes &first = c.pieces[0];
		size_t off = 32;
		if (c.type == VRIF_TYPE_QUORP) {
			EXPECT_EQ(be32(m, off), c.hdr_block);
			off += 4;
		}
		EXPECT_EQ(slice(m, off, c.hdr_block), slice(first, 0, c.hdr_block));
		off += c.hdr_block;
		EXPECT_EQ(be16(m, off), c.n);
		EXPECT_EQ(slice(m, off + 2, c.n), slice(first, c.lp_moved, c.n));
		// pending with its data behind the header
		ASSERT_EQ(used(pending(c.dev)), 1u);
		// The slot at get is the oldest entry, the one the next write takes.
		struct vrif_ring_slot *s = &pending(c.dev)->slot[pending(c.dev)->get];
		EXPECT_EQ(s->chain, p);
		EXPECT_EQ(s->callback, &record_cb);
		EXPECT_EQ(s->msgsrc, c.msgsrc);
		EXPECT_EQ(s->type, c.type);
		// The start of the data has moved behind the header, so fix-up offsets count from the data
		// and not from the packet's first byte.
		EXPECT_EQ(vp(p->lp_buf), vp(lp + c.lp_moved));
		EXPECT_EQ(p->len, first.size() - c.lp_moved);
		// An empty fix-up hands the packet on and leaves the pending ring empty, which the next
		// case needs for its count of 1.
		ASSERT_EQ(write(fd[c.dev], Fix{}.bytes()), 32);
		ASSERT_EQ(handed.size(), 1u);
		free_chain(handed[0].chain);
		handed.clear();
	}
}

TEST_F(DevTest, CookiesTellOutstandingPacketsApart)
{
	int fd = open_dev(1);
	Bytes a, b;
	queue(1, packet({ pattern(20, 1) }), 0, 0);
	queue(1, packet({ pattern(20, 2) }), 0, 0);
	ASSERT_GT(read(fd, &a), 0);
	ASSERT_GT(read(fd, &b), 0);
	// Both packets are pending at the same time here. The test asks only that their cookies
	// differ, not for particular values.
	EXPECT_NE(be32(a, 16), be32(b, 16));
	EXPECT_EQ(write(fd, Fix{}.bytes()), 32);
	EXPECT_EQ(write(fd, Fix{}.bytes()), 32);
}

TEST_F(DevTest, InvalidPacketsAreDroppedCountedAndTheirSequenceNumberReused)
{
	struct Case {
		const char *what;
		int dev;
		u32 type;
		Bytes data;
		const char *log;
	};
	// Builds a quorp header with the two length fields the driver checks. The header size it
	// implies is total - pkt_len.
	auto qrh = [](u16 pkt_len, u16 total, size_t size) {
		return put_at(put_at(pattern(size, 1), 6, { (u8)(pkt_len >> 8), (u8)pkt_len }), 8,
			      { (u8)(total >> 8), (u8)total });
	};
	// The implied header sizes pick the check that fails. 71 - 10 = 61 is one more than the 60
	// bytes held. Nine bytes end before the total field does, at offset 9. A header of 220 bytes
	// fills 32 + 4 + 220 = 256 before any data, and one of 200 leaves too little for the length
	// word and 64 data bytes.
	const Case cases[] = {
		{ "ASIC packet shorter than its header", 0, VRIF_TYPE_ASIC, pattern(47, 1),
		  "vrif: Dropping invalid packet ..." },
		{ "QRH packet length equal to the total", 1, VRIF_TYPE_QUORP, qrh(40, 40, 60),
		  "vrif: Invalid QRH Header info :: total_len (40) / packet_len (40)" },
		{ "QRH packet length above the total", 1, VRIF_TYPE_QUORP, qrh(50, 40, 60),
		  "vrif: Invalid QRH Header info :: total_len (40) / packet_len (50)" },
		{ "QRH header longer than the particle", 1, VRIF_TYPE_QUORP, qrh(10, 71, 60),
		  "vrif: Invalid QRH Header info :: total_len (71) / packet_len (10)" },
		{ "particle too short for a QRH header", 1, VRIF_TYPE_QUORP, pattern(9, 1),
		  "vrif: Dropping invalid packet ..." },
		{ "QRH header beyond the message", 1, VRIF_TYPE_QUORP, qrh(10, 230, 300),
		  "vrif: Internal buffer too small" },
		{ "QRH header leaving no room for the data", 1, VRIF_TYPE_QUORP, qrh(10, 210, 300),
		  "vrif: Internal buffer too small" },
	};
	int fd[2] = { open_dev(0), open_dev(1) };
	u32 out = buffers_out();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		sim::log_clear();
		u32 drops = st[VRIF_STAT_MGR_DROPS];
		Bytes m;
		// A good packet goes first to learn the current sequence number. On klif_tx it has type 0,
		// because as a quorp packet the pattern's bytes 6 to 9 would be read as lengths 11058 and
		// 14656, and the packet would itself be dropped.
		queue(c.dev, packet({ pattern(60, 1) }), 1, c.type == VRIF_TYPE_ASIC ? 1 : 0);
		ASSERT_GT(read(fd[c.dev], &m), 0);
		u32 seq = be32(m, 24);
		queue(c.dev, packet({ c.data }), 1, c.type);
		// A dropped packet makes the read return 0 and not an error. The caller sees the reason
		// only in the log and the counter.
		EXPECT_EQ(read(fd[c.dev], &m), 0);
		EXPECT_EQ(st[VRIF_STAT_MGR_DROPS], drops + 1);
		EXPECT_EQ(sim::log_count(c.log), 1) << sim::dmesg();
		EXPECT_EQ(used(pending(c.dev)), 1u) << "only the good packet waits";
		queue(c.dev, packet({ pattern(60, 1) }), 1, 0);
		ASSERT_GT(read(fd[c.dev], &m), 0);
		EXPECT_EQ(be32(m, 24), seq + 1) << "the dropped packet's number is used again";
		EXPECT_EQ(write(fd[c.dev], Fix{}.bytes()), 32);
		EXPECT_EQ(write(fd[c.dev], Fix{}.bytes()), 32);
		for (auto &h : handed)
			free_chain(h.chain);
		handed.clear();
		EXPECT_EQ(buffers_out(), out);
	}
}

TEST_F(DevTest, SequenceRunsTo7000ThenRestartsAndRestartsAfterAWait)
{
	int fd = open_dev(1);
	Fix drop;
	// With the drop bit the write frees each packet, so thousands of rounds leave nothing in
	// handed and use no additional buffers.
	drop.route = route(0, 0, 0, true);
	Bytes fix = drop.bytes(), m;
	// 7002 rounds: the numbers 0 to 7000 are each used once, and the last round shows the return
	// to 0.
	for (u32 i = 0; i <= 7001; i++) {
		queue(1, packet({ pattern(16, 1) }), 0, 0);
		ASSERT_EQ(read(fd, &m), 32 + 2 + 16);
		ASSERT_EQ(be32(m, 24), i <= 7000 ? i : 0) << i;
		ASSERT_EQ(write(fd, fix), (long)fix.size());
	}
	EXPECT_EQ(st[VRIF_STAT_MGR_ASKED_DROPS], 7002u);

	// a reader that finds the ring empty and waits starts again at 0
	queue(1, packet({ pattern(16, 1) }), 0, 0);
	ASSERT_GT(read(fd, &m), 0);
	EXPECT_EQ(be32(m, 24), 1u);
	// The reader has to sleep while the test goes on to queue a packet, so it runs on its own
	// thread as a process with its own descriptor and memory.
	Mgr mgr = manager(1);
	// A value none of the calls here returns, so it means that the read has not come back yet.
	std::atomic<long> r{ -1000 };
	sim::ProcessThread reader(mgr.p, [&] { r = sim::sys_read(mgr.fd, mgr.buf, 255); });
	sim::settle();
	EXPECT_EQ(r.load(), -1000) << "the reader sleeps on the empty ring";
	struct vrif_particle *p = packet({ pattern(60, 1) }, 9);
	queue(1, p, 0, 0);
	sim::settle();
	EXPECT_EQ(r.load(), -1000) << "a put alone wakes nobody";
	// Putting a packet on the ring and waking the reader are separate steps. Without this call the
	// reader would sleep on with a packet waiting.
	fn<WakeFn>("wake_up_vorn_mgr")(fn<CdevFn>("vrif_get_cdev")(1));
	reader.join();
	EXPECT_EQ(r.load(), 32 + 2 + 60);
	{
		sim::ActAs as(mgr.p);
		m = sim::user_bytes(mgr.buf, 32);
	}
	end(mgr);
	// Without the wait this packet would have had number 2.
	EXPECT_EQ(be32(m, 24), 0u);
	EXPECT_EQ(be32(m, 4), 9u << 27);
	// One packet was read through the test's descriptor and one by the other process, and both
	// wait on the device's one pending ring.
	EXPECT_EQ(used(pending(1)), 2u);
	EXPECT_EQ(write(fd, fix), (long)fix.size());
	EXPECT_EQ(write(fd, fix), (long)fix.size());
}

TEST_F(DevTest, ShortBufferFailedCopyAndEmptyRing)
{
	int fd = open_dev(0);
	u32 out = buffers_out();
	// one byte short of the 94-byte message
	queue(0, packet({ pattern(60, 1) }), 1, VRIF_TYPE_ASIC);
	// 32 + 48 + 2 + 12 = 94 bytes are needed. The packet is lost and not kept for a second try
	// with a larger buffer.
	EXPECT_EQ(read(fd, nullptr, 93), 0);
	EXPECT_EQ(st[VRIF_STAT_MGR_DROPS], 1u);
	EXPECT_TRUE(sim::log_contains("vrif: vrif_read() - user buffer too small ..."));
	EXPECT_EQ(buffers_out(), out);
	// a buffer the caller cannot write
	ASSERT_EQ(sim::user_unmap(ubuf + 4096, 4096), 0);
	queue(0, packet({ pattern(60, 1) }), 1, VRIF_TYPE_ASIC);
	// Only the first 50 of the 94 bytes fall on mapped memory, so the copy fails part of the way
	// through.
	EXPECT_EQ(sim::sys_read(fd, ubuf + 4096 - 50, 255), -EFAULT);
	EXPECT_EQ(st[VRIF_STAT_MGR_DROPS], 2u);
	EXPECT_TRUE(sim::log_contains("vrif: vrif_read() - copy_to_user failed ..."));
	EXPECT_EQ(buffers_out(), out);
	// After a failed copy the packet is on neither ring, so no fix-up is expected for a message
	// the manager did not get.
	EXPECT_EQ(used(pending(0)), 0u);
	EXPECT_EQ(used(to_mgr(0)), 0u);
	// nothing waiting and no waiting asked for
	int nb = open_dev(0, O_RDWR | O_NONBLOCK);
	EXPECT_EQ(read(nb, nullptr), -EAGAIN);
	EXPECT_EQ(st[VRIF_STAT_MGR_DROPS], 2u);
}

TEST_F(DevTest, PollReportsWaitingPacketsAndRoomForFixups)
{
	int fd = open_dev(0);
	// 0x104 is POLLOUT with POLLWRNORM, which stands for room on the pending ring. A waiting
	// packet adds POLLIN and POLLRDNORM, 0x41, and gives 0x145.
	EXPECT_EQ(sim::poll_fd(fd, POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM, 0), 0x104);
	struct vrif_particle *p = packet({ pattern(60, 1) });
	queue(0, p, 1, VRIF_TYPE_ASIC);
	EXPECT_EQ(sim::poll_fd(fd, POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM, 0), 0x145);
	// a pending ring with no room left (511 of 512)
	for (u32 i = 0; i < 511; i++)
		ASSERT_EQ(put(p, record_cb, 1, 1, pending(0)), 1);
	EXPECT_EQ(sim::poll_fd(fd, POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM, 0), 0x41);
	// the read cannot park the packet: dropped
	EXPECT_EQ(read(fd, nullptr), 0);
	EXPECT_TRUE(sim::log_contains("vrif: vrif_read() - failed to put pak on fixup ring ..."));
	EXPECT_EQ(st[VRIF_STAT_MGR_DROPS], 1u);
	struct vrif_ring_slot s;
	auto get = fn<GetFn>("vrif_ring_get");
	// All 511 entries name the chain that the failed read has just freed. They are taken off
	// directly, without being looked at, so that neither a write nor the last close handles them
	// as packets.
	while (get(&s, pending(0)))
		;
	EXPECT_EQ(sim::poll_fd(fd, POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM, 0), 0x104);

	// a sleeping poller is woken by the wake-up that follows a put
	Mgr mgr = manager(0);
	std::atomic<int> r{ -1000 };
	// Only POLLIN is asked for: the pending ring has room, so asking for POLLOUT too would end the
	// poll at once.
	sim::ProcessThread poller(mgr.p, [&] { r = sim::poll_fd(mgr.fd, POLLIN, -1); });
	sim::settle();
	EXPECT_EQ(r.load(), -1000);
	queue(0, packet({ pattern(60, 1) }), 1, VRIF_TYPE_ASIC);
	fn<WakeFn>("wake_up_vorn_mgr")(fn<CdevFn>("vrif_get_cdev")(0));
	poller.join();
	EXPECT_EQ(r.load(), POLLIN);
	end(mgr);
}

/* ---- the fix-up ---- */

TEST_F(DevTest, WriteWithNothingPendingTouchesNoUserMemory)
{
	int fd = open_dev(0);
	ASSERT_EQ(sim::user_unmap(ubuf, 16384), 0);
	// The result is 0 and not -EFAULT although the address is unmapped, which shows that the
	// pending ring is checked before the copy.
	EXPECT_EQ(sim::sys_write(fd, ubuf + 8192, 100), 0);
	EXPECT_EQ(handed.size(), 0u);
}

TEST_F(DevTest, RouteSetsQueueAsicAndDestinationInReadOrder)
{
	int fd = open_dev(0);
	struct vrif_particle *a = read_asic(fd, pattern(12, 1), 21);
	struct vrif_particle *b = read_asic(fd, pattern(12, 2), 3);
	Fix f;
	f.route = route(2, 3, 0);
	EXPECT_EQ(write(fd, f.bytes()), 32);
	f.route = route(31, 1, 6);
	EXPECT_EQ(write(fd, f.bytes()), 32);
	ASSERT_EQ(handed.size(), 2u);
	EXPECT_EQ(handed[0].chain, a);  // the oldest pending packet, whatever the cookie
	EXPECT_EQ(handed[0].msgsrc, 0u);
	EXPECT_EQ(a->q_id, 2u);
	EXPECT_EQ(a->tx_asic, 3u);
	EXPECT_EQ(handed[1].chain, b);
	EXPECT_EQ(handed[1].msgsrc, 6u);
	EXPECT_EQ(b->q_id, 31u);
	EXPECT_EQ(b->tx_asic, 1u);
	EXPECT_EQ(data_of(a), pattern(12, 1));
	EXPECT_EQ(write(fd, f.bytes()), 0) << "nothing pending any more";
}

TEST_F(DevTest, TimestampsOfTheTwampControlWord)
{
	struct Case {
		// With 0xDABC in the upper half, each of the two low bytes is the data offset of an 8-byte
		// stamp and a zero byte means none. 0xDABC0818 stamps at 24 and at 8.
		u32 twamp;
		std::vector<size_t> at;
	};
	const Case cases[] = {
		{ 0xDABC0010, { 16 } }, { 0xDABC1000, { 16 } }, { 0xDABC0000, {} },
		{ 0xDABC0818, { 24, 8 } }, { 0xDABC0058, { 88 } },  // the last 8 bytes of 96
		{ 0xFABCDE10, {} },                                 // only with a replacement
		{ 0x12340010, {} },
	};
	int fd = open_dev(0);
	for (const Case &c : cases) {
		SCOPED_TRACE(testing::Message() << std::hex << c.twamp);
		Bytes data = pattern(96, 4);
		struct vrif_particle *p = read_asic(fd, data);
		Fix f;
		f.twamp = c.twamp;
		ASSERT_EQ(write(fd, f.bytes()), 32);
		ASSERT_EQ(handed.size(), 1u);
		Bytes want = data;
		for (size_t o : c.at)
			want = put_at(want, o, stamp(kSec, kFrac));
		EXPECT_EQ(data_of(p), want);
		free_chain(p);
		handed.clear();
	}
}

TEST_F(DevTest, HeaderReplacementMovesTheDataStartAndStampsWhenAsked)
{
	struct Case {
		const char *what;
		u16 strip, add;
		u32 twamp;
		int marker;         /* replacement byte of 0xFABCDE00, -1 none */
		bool stamp_in_repl; /* the marker becomes a timestamp */
		// The offset is the low byte of 0xFABCDExx and counts from the new start of the data,
		// replacement included. After a strip of 30 with 10 new bytes, offset 4 lies inside the
		// replacement.
		int stamp_after;    /* offset of a stamp after the replacement, -1 none */
		bool data_block;
	};
	// The marker is honoured only when strip equals the replacement size and lies between 9 and
	// 71. At 71 the marker at 63 leaves exactly the 8 bytes of a stamp, 63 + 8 = 71. At 72 it
	// would fit too, but the size is out of range.
	const Case cases[] = {
		{ "same size with the marker at 12", 20, 20, 0, 12, true, -1, false },
		{ "same size, no marker", 20, 20, 0, -1, false, -1, false },
		{ "marker with strip below 9", 8, 8, 0, 0, false, -1, false },
		{ "marker with strip above 71", 72, 72, 0, 64, false, -1, false },
		{ "marker with strip 71", 71, 71, 0, 63, true, -1, false },
		{ "marker but strip and new differ", 20, 24, 0, 12, false, -1, false },
		{ "grows by 20", 10, 30, 0, -1, false, -1, false },
		{ "shrinks by 20, stamp at 4 after", 30, 10, 0xFABCDE04, -1, false, 4, false },
		{ "stamp at 0 after", 20, 20, 0xFABCDE00, -1, false, 0, false },
		{ "behind a skipped data block", 20, 20, 0, -1, false, -1, true },
		{ "strip the whole data", 100, 0, 0, -1, false, -1, false },
	};
	int fd = open_dev(0);
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		Bytes data = pattern(100, 9);
		struct vrif_particle *p = read_asic(fd, data);
		u8 *lp = p->lp_buf;
		Fix f;
		f.repl = true;
		f.strip = c.strip;
		f.repl_bytes = pattern(c.add, 0x50);
		if (c.marker >= 0)
			f.repl_bytes = put_at(f.repl_bytes, c.marker, { 0xFA, 0xBC, 0xDE, 0x00 });
		f.twamp = c.twamp;
		f.data = c.data_block;
		// Filled with bytes that differ from the packet and the replacement, so any of them
		// reaching the packet would show in the comparison.
		f.data_bytes = pattern(12, 0x77);
		Bytes msg = f.bytes();
		ASSERT_EQ(write(fd, msg), (long)msg.size());
		ASSERT_EQ(handed.size(), 1u);
		Bytes want = f.repl_bytes;
		if (c.stamp_in_repl)
			want = put_at(want, c.marker, stamp(kSec, kFrac));
		want = cat(want, slice(data, c.strip, 100 - c.strip));
		if (c.stamp_after >= 0)
			want = put_at(want, c.stamp_after, stamp(kSec, kFrac));
		// The start moves by strip - add: a strip of 10 with 30 new bytes goes 20 bytes back into
		// the headroom, and 30 with 10 goes 20 forward. The bytes behind the stripped part stay
		// where they are.
		EXPECT_EQ(vp(p->lp_buf), vp(lp + c.strip - c.add));
		EXPECT_EQ(p->len, 100u + c.add - c.strip);
		EXPECT_EQ(data_of(p), want);
		free_chain(p);
		handed.clear();
	}
}

TEST_F(DevTest, PrependAndNewAsicHeaderParticle)
{
	int fd = open_dev(0);
	Bytes data = pattern(40, 2);
	// a prepend reaching the start of the buffer
	struct vrif_particle *p = read_asic(fd, data);
	Fix f;
	f.pre = true;
	// 240 is the whole room in front of the data: 192 bytes of headroom and the 48 the read has
	// stepped over.
	f.pre_bytes = pattern(240, 0x30);
	ASSERT_EQ(write(fd, f.bytes()), (long)f.bytes().size());
	EXPECT_EQ(vp(p->lp_buf), p->handle);
	EXPECT_EQ(data_of(p), cat(f.pre_bytes, data));
	free_chain(p);
	handed.clear();

	// a new header particle in front, the prepend going before it
	u32 out = buffers_out();
	p = read_asic(fd, data, 22);  // pool 3, the new particle's pool 0
	Fix h;
	h.route = route(21, 2, 1);
	h.hdr = true;
	h.hdr_bytes = pattern(48, 0x90);
	h.pre = true;
	h.pre_bytes = pattern(8, 0x10);
	h.repl = true;
	h.strip = 4;
	h.repl_bytes = pattern(4, 0x60);
	ASSERT_EQ(write(fd, h.bytes()), (long)h.bytes().size());
	ASSERT_EQ(handed.size(), 1u);
	struct vrif_particle *n = handed[0].chain;
	ASSERT_NE(n, p);
	EXPECT_EQ(n->next, p);
	EXPECT_EQ(n->flags, 4u);
	EXPECT_EQ(p->flags, 2u) << "the old first particle keeps only its last flag";
	EXPECT_EQ(n->q_id, 21u);
	EXPECT_EQ(n->tx_asic, 2u);
	// The new particle has the full headroom of 192, its header starts there, and the 8 prepended
	// bytes go directly before it.
	EXPECT_EQ(vp(n->lp_buf), vp((u8 *)n->handle + 192 - 8));
	EXPECT_EQ(data_of(n), cat(h.pre_bytes, h.hdr_bytes));
	EXPECT_EQ(data_of(p), cat(h.repl_bytes, slice(data, 4, 36)));
	// The count was taken before read_asic(), so it grows by the packet's own particle and by the
	// new one.
	EXPECT_EQ(buffers_out(), out + 2);
	free_chain(n);
	handed.clear();
	EXPECT_EQ(buffers_out(), out);
	EXPECT_EQ(stats()->wrong_pool_frees, 0u) << "each buffer goes back to its own pool";

	// without a particle to be had the header is left out
	p = read_asic(fd, data);
	// Set only after read_asic(), which needs a buffer itself, and reset before any later
	// allocation.
	stats()->gets_fail = 1;
	Fix g;
	g.hdr = true;
	// The header block counts as consumed although no particle could be had for it: 32 + 48 = 80.
	ASSERT_EQ(write(fd, g.bytes()), 32 + 48);
	stats()->gets_fail = 0;
	ASSERT_EQ(handed.size(), 1u);
	EXPECT_EQ(handed[0].chain, p);
	EXPECT_EQ(p->flags, 6u);
	EXPECT_EQ(data_of(p), data);
}

TEST_F(DevTest, DropBitAppliesTheFixupThenFreesThePacket)
{
	int fd = open_dev(0);
	u32 out = buffers_out();
	read_asic(fd, pattern(100, 1));
	Fix f;
	f.route = route(0, 0, 1, true);
	f.repl = true;
	f.strip = 20;
	f.repl_bytes = pattern(20, 0x40);
	EXPECT_EQ(write(fd, f.bytes()), (long)f.bytes().size());
	EXPECT_EQ(handed.size(), 0u);
	EXPECT_EQ(st[VRIF_STAT_MGR_ASKED_DROPS], 1u);
	EXPECT_EQ(used(pending(0)), 0u);
	EXPECT_EQ(buffers_out(), out);
	// a drop fix-up is held to the same limits
	read_asic(fd, pattern(100, 1));
	f.strip = 101;
	// A refused fix-up leaves the packet pending even when it asked for a drop, so nothing is
	// freed or counted.
	EXPECT_EQ(write(fd, f.bytes()), -EINVAL);
	EXPECT_EQ(st[VRIF_STAT_MGR_ASKED_DROPS], 1u);
	EXPECT_EQ(used(pending(0)), 1u);
}

TEST_F(DevTest, FixupsBeyondTheirLimitsAreRefusedAndThePacketWaits)
{
	struct Case {
		const char *what;
		std::function<Bytes()> msg;
		long err;
	};
	// Builds the message from a default Fix changed by set, then takes cut bytes off its end, so a
	// block's length word promises more than was written.
	auto with = [](std::function<void(Fix &)> set, size_t cut = 0) {
		return [set, cut] {
			Fix f;
			set(f);
			Bytes b = f.bytes();
			b.resize(b.size() - cut);
			return b;
		};
	};
	/* the pending packet: 100 data bytes at handle + 240 */
	const Case cases[] = {
		{ "shorter than the head", [] { return Bytes(31, 0); }, -EINVAL },
		{ "longer than the kernel buffer", [] { return cat(Fix{}.bytes(), Bytes(4096, 0)); }, -EINVAL },
		{ "header block cut", with([](Fix &f) { f.hdr = true; }, 1), -EINVAL },
		{ "prepend beyond the written bytes", with([](Fix &f) {
			  f.pre = true;
			  f.pre_bytes = Bytes(10, 1);
			  f.pre_len_field = 11;
		  }), -EINVAL },
		{ "data block cut", with([](Fix &f) { f.data = true; f.data_bytes = Bytes(5, 1); }, 1), -EINVAL },
		{ "replacement bytes cut", with([](Fix &f) { f.repl = true; f.repl_bytes = Bytes(20, 1); }, 1), -EINVAL },
		{ "replacement head cut", with([](Fix &f) { f.repl = true; }, 1), -EINVAL },
		{ "prepend without room", with([](Fix &f) { f.pre = true; f.pre_bytes = Bytes(241, 1); }), -EINVAL },
		{ "prepend without room after a growth", with([](Fix &f) {
			  f.pre = true;
			  // 231 bytes alone would fit in the 240, but the replacement grows the front by 10
			  // first, and 241 do not.
			  f.pre_bytes = Bytes(231, 1);
			  f.repl = true;
			  f.repl_bytes = Bytes(10, 2);
		  }), -EINVAL },
		{ "strip above the data", with([](Fix &f) { f.repl = true; f.strip = 101; }), -EINVAL },
		{ "growth without room", with([](Fix &f) { f.repl = true; f.repl_bytes = Bytes(241, 1); }), -EINVAL },
		{ "stamp past the data", with([](Fix &f) { f.twamp = 0xDABC005D; }), -EINVAL },
		{ "second stamp past the data", with([](Fix &f) { f.twamp = 0xDABC5D08; }), -EINVAL },
		{ "stamp after replacement past the data", with([](Fix &f) {
			  f.repl = true;
			  f.strip = 30;
			  f.repl_bytes = Bytes(10, 1);
			  // The stamp would end at 77 + 8 = 85. That is inside the original 100 bytes but
			  // beyond the 100 - 30 + 10 = 80 left by the replacement, so the limit is taken from
			  // the new length.
			  f.twamp = 0xFABCDE4D;
		  }), -EINVAL },
	};
	int fd = open_dev(0);
	Bytes data = pattern(100, 3);
	struct vrif_particle *p = read_asic(fd, data);
	u32 out = buffers_out();
	for (const Case &c : cases) {
		SCOPED_TRACE(c.what);
		EXPECT_EQ(write(fd, c.msg()), c.err);
		EXPECT_EQ(used(pending(0)), 1u);
		EXPECT_EQ(handed.size(), 0u);
		// A refused fix-up changes nothing at all. With 0xDABC5D08 the stamp at 8 would fit, but
		// it is not written either, because the one at 93 does not.
		EXPECT_EQ(data_of(p), data);
		EXPECT_EQ(buffers_out(), out);
	}
	// a fix-up the caller's memory does not hold
	ASSERT_EQ(sim::user_unmap(ubuf + 4096, 4096), 0);
	EXPECT_EQ(sim::sys_write(fd, ubuf + 4096, 32), -EFAULT);
	EXPECT_EQ(used(pending(0)), 1u);
	// the packet still takes the next good fix-up, right at the limits
	Fix ok;
	// 0x5C is offset 92, and 92 + 8 = 100 ends exactly with the data. 0x5D was refused above.
	ok.twamp = 0xDABC5C00;
	Bytes m = ok.bytes();
	ASSERT_TRUE(sim::user_write(ubuf, m.data(), m.size()));
	EXPECT_EQ(sim::sys_write(fd, ubuf, m.size()), 32);
	ASSERT_EQ(handed.size(), 1u);
	EXPECT_EQ(handed[0].chain, p);
	EXPECT_EQ(data_of(p), put_at(data, 92, stamp(kSec, kFrac)));
	EXPECT_EQ(used(pending(0)), 0u);
}

TEST_F(DevTest, StrippingToTheBufferEndIsRefused)
{
	int fd = open_dev(0);
	// 48 + 272 bytes fill the particle's 320 bytes up to the buffer's end
	struct vrif_particle *p = read_asic(fd, pattern(272, 3));
	Fix f;
	f.repl = true;
	// The strip does not exceed the 272 data bytes, but it would put the data start at handle +
	// 512, one past the buffer. With 271 a single byte remains, at handle + 511.
	f.strip = 272;
	EXPECT_EQ(write(fd, f.bytes()), -EINVAL);
	f.strip = 271;
	EXPECT_EQ(write(fd, f.bytes()), 36);
	ASSERT_EQ(handed.size(), 1u);
	EXPECT_EQ(p->len, 1u);
	EXPECT_EQ(vp(p->lp_buf), vp((u8 *)p->handle + 511));
}

/* ---- timestamps ---- */

TEST_F(PakvoTest, TimestampWithoutAsicClockLeavesTheBytes)
{
	base(false);
	ASSERT_EQ(load_pakvo(), 0);
	sim::log_clear();
	u8 buf[16];
	// A known fill makes any byte written by the failed stamp visible. A successful one would have
	// covered bytes 4 to 11.
	memset(buf, 0x5A, sizeof(buf));
	fn<StampFn>("twamp_apply_egress_timestamp")(buf, 4);
	for (u8 b : buf)
		EXPECT_EQ(b, 0x5A);
	auto recs = sim::log_records();
	ASSERT_EQ(recs.size(), 1u) << sim::dmesg();
	// Level 0 is the kernel's highest severity, KERN_EMERG.
	EXPECT_EQ(recs[0].level, 0);
	EXPECT_EQ(recs[0].text, "twamp_apply_egress_timestamp: failing to read kelbe hw-timestamp!");
}

TEST_F(DevTest, TimestampFractionOfTheAsicClock)
{
	struct Case {
		u32 sec, ns, frac;
	};
	// The fraction is in units of 2^-32 seconds and is rounded down: half a second is 0x80000000,
	// and 999999999 ns give 4294967291, which is 0xFFFFFFFB. The product needs more than 32 bits.
	const Case cases[] = {
		{ 1, 0, 0 }, { 2, 500000000, 0x80000000u }, { kSec, kNs, kFrac },
		{ 0xFFFFFFFFu, 999999999, 0xFFFFFFFBu },
	};
	auto ts = fn<StampFn>("twamp_apply_egress_timestamp");
	for (const Case &c : cases) {
		asic->set_clock(c.sec, c.ns);
		// Twelve bytes with the stamp at offset 2 leave two bytes on either side that must stay
		// 0x11.
		Bytes buf(12, 0x11);
		ts(buf.data(), 2);
		EXPECT_EQ(buf, put_at(Bytes(12, 0x11), 2, stamp(c.sec, c.frac))) << c.ns;
	}
}

/* ---- open, close, ioctl ---- */

TEST_F(DevTest, LastCloseFreesBothRingsOfItsDevice)
{
	auto is_open = fn<IsOpenFn>("vrif_is_open");
	auto cdev = fn<CdevFn>("vrif_get_cdev");
	EXPECT_NE(cdev(0), nullptr);
	EXPECT_NE(cdev(1), cdev(0));
	EXPECT_EQ(cdev(2), nullptr);
	u32 out = buffers_out();
	int a = open_dev(0), b = open_dev(0), t = open_dev(1);
	EXPECT_EQ(is_open(0), 2u);
	EXPECT_EQ(is_open(1), 1u);
	// Index 2 gives the sum over both devices, 2 + 1.
	EXPECT_EQ(is_open(2), 3u);
	EXPECT_EQ(is_open(3), 0u);
	read_asic(a, pattern(20, 1));
	queue(0, packet({ pattern(60, 2), pattern(30, 3) }), 1, VRIF_TYPE_ASIC);
	queue(1, packet({ pattern(60, 4) }), 0, VRIF_TYPE_QUORP);
	// One pending particle, two in the queued ASIC packet and one on the other device.
	EXPECT_EQ(buffers_out(), out + 4);
	close_dev(a);
	EXPECT_EQ(used(pending(0)), 1u);
	EXPECT_EQ(used(to_mgr(0)), 1u);
	close_dev(b);
	EXPECT_EQ(is_open(0), 0u);
	EXPECT_EQ(used(pending(0)), 0u);
	EXPECT_EQ(used(to_mgr(0)), 0u);
	EXPECT_EQ(used(to_mgr(1)), 1u) << "the other device keeps its packets";
	// The last close frees what waits for a read as well as what waits for a fix-up, three buffers
	// in all. Closing the first descriptor freed none.
	EXPECT_EQ(buffers_out(), out + 1);
	close_dev(t);
	EXPECT_EQ(buffers_out(), out);
	EXPECT_EQ(is_open(2), 0u);
}

TEST_F(DevTest, LastCloseReleasesTheReceiveThreadFromAFullRing)
{
	ASSERT_EQ(sim::write_file(start_file(), "1"), 1);
	sim::run_pending();
	int fd = open_dev(0);
	// a punted packet reaches the reader through "vrif-rx"
	Pkt::RxDesc d;
	d.data = pattern(80, 1);
	ASSERT_TRUE(pkt->rx_inject(7, d));
	sim::run_pending();
	sim::settle();
	ASSERT_EQ(used(to_mgr(0)), 1u);
	u32 from_asic = st[VRIF_STAT_FROM_ASIC];
	// fill the ring: the next punted packet makes the thread wait for room
	for (u32 i = 1; i < 511; i++)
		queue(0, packet({ pattern(60, 1) }), 1, VRIF_TYPE_ASIC);
	ASSERT_TRUE(pkt->rx_inject(7, d));
	sim::run_pending();
	sim::settle();
	// The counter moves when a packet is taken over, not when it arrives, so it stands still while
	// the thread waits for room.
	EXPECT_EQ(st[VRIF_STAT_FROM_ASIC], from_asic) << "the packet waits with the DMA layer";
	u32 rx_drops = st[VRIF_STAT_RX_DROPS];
	close_dev(fd);
	sim::settle();
	sim::run_pending();
	sim::settle();
	// woken, the thread finds no reader: the packet is dropped, its buffer back
	EXPECT_EQ(st[VRIF_STAT_FROM_ASIC], from_asic + 1);
	EXPECT_EQ(st[VRIF_STAT_RX_DROPS], rx_drops + 1);
	EXPECT_EQ(used(to_mgr(0)), 0u);
}

TEST_F(DevTest, StatisticsIoctls)
{
	int fd = open_dev(0), t = open_dev(1);
	st[VRIF_STAT_MGR_DROPS] = 5;
	st[VRIF_STAT_TX_DROPS] = 7;
	EXPECT_EQ(sim::sys_ioctl(fd, 0x20004C20, 0), 0);
	for (int i = 0; i < VRIF_STAT_WORDS; i++)
		EXPECT_EQ(st[i], 0u) << i;
	st[VRIF_STAT_MGR_ASKED_DROPS] = 3;
	EXPECT_EQ(sim::sys_ioctl(t, 0x40044C22, ubuf), 0);
	Bytes b = sim::user_bytes(ubuf, 192);
	u32 w[VRIF_STAT_WORDS];
	memcpy(w, b.data(), sizeof(w));
	EXPECT_EQ(w[VRIF_STAT_PARTICLE_SIZE], 512u);
	EXPECT_EQ(w[VRIF_STAT_PARTICLE_COUNT], 16384u);
	EXPECT_EQ(w[VRIF_STAT_MGR_ASKED_DROPS], 3u);
	// The ioctl fills in size, count and connected readers when asked: these words were zero after
	// the clear although both descriptors were open. It writes them to the driver's own array,
	// which is why the copy equals st below.
	EXPECT_EQ(w[VRIF_STAT_MGR_CONNECTED], 2u);
	EXPECT_EQ(memcmp(w, st, sizeof(w)), 0);
	EXPECT_EQ(sim::user_bytes(ubuf + 192, 4), Bytes(4, 0)) << "192 bytes and no more";
	// a destination the caller cannot write
	EXPECT_EQ(sim::sys_ioctl(fd, 0x40044C22, 0xBFFF0000u), -EINVAL);
	// Neither of these two commands is known to do anything here: they return 0, and the counter
	// keeps its value.
	EXPECT_EQ(sim::sys_ioctl(fd, 0x40044C21, ubuf), 0);
	EXPECT_EQ(sim::sys_ioctl(fd, 0x20004C21, 0), 0);
	EXPECT_EQ(st[VRIF_STAT_MGR_ASKED_DROPS], 3u);
}

/* ---- creation ---- */

TEST_F(PakvoTest, ManagerDevicesAreCreatedAndTheirFailuresUndone)
{
	base();
	ASSERT_EQ(load_pakvo(), 0);
	EXPECT_TRUE(sim::exists("/dev/klif_rx"));
	EXPECT_TRUE(sim::exists("/dev/klif_tx"));
	sim::Stat a, b;
	ASSERT_EQ(sim::stat("/dev/klif_rx", &a), 0);
	ASSERT_EQ(sim::stat("/dev/klif_tx", &b), 0);
	EXPECT_NE(a.major, b.major);
	auto init = fn<NmInitFn>("vrif_nm_init");
	struct vrif_ring *r = var<struct vrif_ring>("pakvo", "vrif_rx_to_vorn_mgr");
	sim::log_clear();
	// One missing ring among the four is enough to be refused.
	EXPECT_EQ(init(r, r, nullptr, r), -ENODEV);
	EXPECT_TRUE(sim::log_contains("VRIF: Null fixup rings"));
	unload_pakvo();
	EXPECT_FALSE(sim::exists("/dev/klif_rx"));
	EXPECT_FALSE(sim::exists("/dev/klif_tx"));

	// the second region (klif_rx's) refused: neither device
	sim::vfs_fail("alloc_chrdev_region", -EBUSY, 1);
	// Loading succeeds even though the devices could not be made. The failure shows only in the
	// log and the missing nodes.
	ASSERT_EQ(load_pakvo(), 0);
	EXPECT_TRUE(sim::log_contains("VRIF: Can't register device"));
	EXPECT_FALSE(sim::exists("/dev/klif_rx"));
	unload_pakvo();
	// klif_tx's node refused: klif_rx stays, all is undone at unload
	sim::log_clear();
	sim::vfs_fail("device_create", -ENOMEM, 2);
	ASSERT_EQ(load_pakvo(), 0);
	EXPECT_TRUE(sim::log_contains("VRIF: cannot create packet device"));
	EXPECT_TRUE(sim::exists("/dev/klif_rx"));
	EXPECT_FALSE(sim::exists("/dev/klif_tx"));
	unload_pakvo();
	// Both planned failures were really met, so the checks above did not pass on an ordinary load.
	EXPECT_EQ(sim::vfs_fail_pending(), 0);
	EXPECT_FALSE(sim::exists("/dev/klif_rx"));
}

} // namespace

// The forwarding-manager stand-in: message codec, policy table, manager.
#include <gtest/gtest.h>
#include <linux/kernel.h>
#include <linux/fs.h>
#include <linux/miscdevice.h>
#include <linux/poll.h>
#include <linux/uaccess.h>
#include <linux/wait.h>
#include <linux/vexmor_board.h>

#include <sim/kelbe_asic.h>
#include <sim/kelbe_asic_pkt.h>
#include <sim/kernel.h>
#include <sim/pci.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/vfs.h>
#include <sim/vorn_mgr.h>

#include <fcntl.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

using namespace sim::vorn;
using Bytes = std::vector<uint8_t>;

namespace {

// Takes ints so that the tests can list lengths and shifted values without a cast for each; the
// low byte of each is kept.
void add(Bytes &v, std::initializer_list<int> b)
{
	for (int x : b)
		v.push_back((uint8_t)x);
}

/* Head of a read message, field by field. */
Bytes head(uint16_t blocks_len, uint32_t route, uint32_t flags, uint32_t cookie, uint32_t length, uint32_t seq)
{
	Bytes v;
	auto be32 = [&](uint32_t x) { add(v, {int(x >> 24), int(x >> 16 & 0xFF), int(x >> 8 & 0xFF), int(x & 0xFF)}); };
	add(v, {1, 0, blocks_len >> 8, blocks_len & 0xFF});
	be32(route);
	be32(flags);
	// The word at offset 12, which decode_read skips.
	be32(0);
	be32(cookie);
	be32(length);
	be32(seq);
	be32(0);
	return v;
}

/* A read of a 60-byte ASIC packet (48-byte header, 12 bytes) on queue 5. */
Bytes asic_read(uint8_t n_data = 12)
{
	// Blocks of 48 + 2 + 12 = 62 bytes. The route is 5 << 27 | 1 << 21, and flags 5 announce the
	// ASIC header (1) and the data (4).
	Bytes v = head((uint16_t)(48 + 2 + n_data), 0x28200000, 5, 0x11223344, n_data, 7);
	for (int i = 0; i < 48; i++)
		v.push_back((uint8_t)(0x80 + i));
	// The data count is two bytes, high one first; n_data fits in one byte, so the high one is 0.
	add(v, {0, n_data});
	for (int i = 0; i < n_data; i++)
		v.push_back((uint8_t)i);
	return v;
}

} // namespace

/* ---- codec ---- */

TEST(VornCodec, ReadOfASixtyByteAsicPacket)
{
	Bytes msg = asic_read();
	// 32 of head, 48 of ASIC header, 2 of data count and 12 of data.
	ASSERT_EQ(msg.size(), 94u);
	ReadMsg m;
	ASSERT_TRUE(decode_read(msg.data(), msg.size(), &m));
	EXPECT_EQ(m.version, 1);
	EXPECT_EQ(m.blocks_len, 62);
	EXPECT_EQ(m.route, 0x28200000u);
	EXPECT_EQ(m.q_id, 5u);
	EXPECT_EQ(m.msgsrc, 1u);
	EXPECT_EQ(m.flags, 5u);
	EXPECT_EQ(m.cookie, 0x11223344u);
	EXPECT_EQ(m.length, 12u);
	EXPECT_EQ(m.seq, 7u);
	EXPECT_EQ(m.twamp_ctl, 0u);
	EXPECT_EQ(m.asic_hdr[0], 0x80);
	EXPECT_EQ(m.asic_hdr[47], 0x80 + 47);
	EXPECT_TRUE(m.qrh.empty());
	EXPECT_EQ(m.data, (Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));

	/* a first particle of exactly the header: an empty data block */
	Bytes empty = asic_read(0);
	// Decodes into the same m as before, so the 12 bytes of the first message must be gone
	// afterwards.
	ASSERT_TRUE(decode_read(empty.data(), empty.size(), &m));
	EXPECT_EQ(m.blocks_len, 50);
	EXPECT_TRUE(m.data.empty());
}

TEST(VornCodec, ReadOfAQuorpPacketWithItsQrhBlock)
{
	/* queue 9 from PTP: route 9 << 27 | 2 << 21 */
	Bytes v = head(4 + 6 + 2 + 3, 0x48400000, 6, 0xABCD, 70, 7000);
	// The QRH count takes four bytes while the data count on the next line takes two, as
	// decode_read expects.
	add(v, {0, 0, 0, 6, 0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5});
	add(v, {0, 3, 0xE0, 0xE1, 0xE2});
	ReadMsg m;
	ASSERT_TRUE(decode_read(v.data(), v.size(), &m));
	EXPECT_EQ(m.q_id, 9u);
	EXPECT_EQ(m.msgsrc, 2u);
	EXPECT_EQ(m.flags, 6u);
	// Larger than the 3 bytes of data that came along: length is handed on as it stands and not
	// checked against the data block.
	EXPECT_EQ(m.length, 70u);
	EXPECT_EQ(m.seq, 7000u);
	EXPECT_EQ(m.qrh, (Bytes{0xD0, 0xD1, 0xD2, 0xD3, 0xD4, 0xD5}));
	EXPECT_EQ(m.data, (Bytes{0xE0, 0xE1, 0xE2}));
}

TEST(VornCodec, MalformedReadsAreRefused)
{
	Bytes good = asic_read();
	struct Case {
		const char *what;
		Bytes msg;
	};
	std::vector<Case> cases;
	// One byte less than the head, so no field may be read at all.
	cases.push_back({"head cut short", Bytes(good.begin(), good.begin() + 31)});
	Bytes b = good;
	b[3] = 61;
	cases.push_back({"blocks_len one short", b});
	cases.push_back({"one byte missing", Bytes(good.begin(), good.end() - 1)});
	b = good;
	b.push_back(0);
	// blocks_len is raised from 62 to 63 to fit the longer message; otherwise that check would
	// refuse it before the one for leftover bytes is reached.
	b[3] = 63;
	cases.push_back({"a byte left over", b});
	b = good;
	b[11] = 5 | 8;
	cases.push_back({"unknown flag", b});
	b = good;
	// Bytes 80 and 81, after 32 of head and 48 of ASIC header, hold the data count. It now claims
	// 13 where 12 follow.
	b[80] = 0;
	b[81] = 13;
	cases.push_back({"data block past the end", b});
	// The total of 4 + 6 = 10 is right, but the block's own count says 7.
	b = head(10, 0, 2, 0, 0, 0);
	add(b, {0, 0, 0, 7, 1, 2, 3, 4, 5, 6});
	cases.push_back({"QRH block past the end", b});
	b = head(40, 0x00200000, 1, 0, 0, 0);
	// Again blocks_len fits the message, so that the 48 bytes needed for the header are what is
	// missing.
	b.resize(32 + 40);
	cases.push_back({"ASIC header cut short", b});
	for (auto &c : cases) {
		ReadMsg m;
		// A mark that must survive, since decode_read may write its output only on success.
		m.cookie = 0x5A5A;
		EXPECT_FALSE(decode_read(c.msg.data(), c.msg.size(), &m)) << c.what;
		EXPECT_EQ(m.cookie, 0x5A5Au) << c.what << ": output touched";
	}
	EXPECT_FALSE(decode_read(nullptr, 94, nullptr));
}

TEST(VornCodec, FixupWithHeaderReplacementAndTwamp)
{
	Fixup f;
	f.msgsrc = ASIC;
	f.q_id = 3;
	f.tx_asic = 2;
	Bytes repl(20);
	for (int i = 0; i < 20; i++)
		repl[i] = (uint8_t)(0xA0 + i);
	repl[12] = 0xFA, repl[13] = 0xBC, repl[14] = 0xDE, repl[15] = 0x00;
	f.replace = Fixup::Replace{20, repl};
	// Goes into the head as given; encode_fixup does not look into the replacement bytes for it.
	f.twamp_ctl = 0xFABCDE10;
	f.cookie = 0xCAFEF00D;
	f.seq = 9;

	Bytes want;
	add(want, {1, 0, 0, 24});             /* version, blocks_len 2 + 2 + 20 */
	add(want, {0x1C, 0x20, 0, 0});        /* q 3 << 27 | tx_asic 2 << 25 | dest 1 << 21 */
	add(want, {0, 0, 0, 8});              /* flags */
	add(want, {0, 0, 0, 0});
	add(want, {0xCA, 0xFE, 0xF0, 0x0D});  /* cookie */
	add(want, {0, 0, 0, 0});              /* length */
	add(want, {0, 0, 0, 9});              /* seq */
	add(want, {0xFA, 0xBC, 0xDE, 0x10});  /* twamp_ctl */
	add(want, {0, 20, 0, 20});            /* strip, new */
	want.insert(want.end(), repl.begin(), repl.end());
	EXPECT_EQ(encode_fixup(f), want);
}

TEST(VornCodec, FixupBlocksInFlagOrderWithDrop)
{
	Fixup f;
	f.msgsrc = KALD_COPY;
	f.q_id = 31;
	f.tx_asic = 3;
	f.drop = true;
	AsicHeader h;
	for (int i = 0; i < 48; i++)
		h[i] = (uint8_t)(0x30 + i);
	f.asic_hdr = h;
	f.prepend = Bytes{1, 2, 3};
	f.data = Bytes{9, 8};
	// strip and the new length are independent: 4 bytes go and 1 comes in, while the block holds
	// just the new one.
	f.replace = Fixup::Replace{4, {7}};

	Bytes want;
	add(want, {1, 0, 0, 64});            /* 48 + 4 + 3 + 2 + 2 + 2 + 2 + 1 */
	add(want, {0xFE, 0xD0, 0, 0});       /* 31 << 27 | 3 << 25 | 6 << 21 | drop */
	add(want, {0, 0, 0, 15});
	// Leaves the rest of the head zero, as this fix-up sets no cookie, seq or twamp_ctl.
	want.resize(32, 0);
	want.insert(want.end(), h.begin(), h.end());
	add(want, {0, 0, 0, 3, 1, 2, 3});
	add(want, {0, 2, 9, 8});
	add(want, {0, 4, 0, 1, 7});
	EXPECT_EQ(encode_fixup(f), want);

	/* nothing set: the bare head, queue 0 for an unresolved own queue */
	Bytes bare = encode_fixup(Fixup{});
	ASSERT_EQ(bare.size(), 32u);
	EXPECT_EQ(bare[0], 1);
	EXPECT_EQ(bare[3], 0);
	for (size_t i = 4; i < 32; i++)
		EXPECT_EQ(bare[i], 0) << i;
}

/* ---- policy ---- */

namespace {

// Cookie, seq and the last data byte are derived from the queue, so a test can tell that decide
// echoed this very packet: queue 7 gives cookie 0x1007 and seq 47.
ReadMsg read_of(unsigned msgsrc, unsigned q_id)
{
	ReadMsg m;
	m.version = 1;
	m.msgsrc = msgsrc;
	m.q_id = q_id;
	m.cookie = 0x1000 + q_id;
	m.seq = 40 + q_id;
	m.data = {0xEE, (uint8_t)q_id};
	return m;
}

// -1 in the first three arguments stands for any device, source or queue. The action keeps its
// default queue, which decide resolves to the packet's own.
Rule rule(int device, int src, int q, unsigned dest)
{
	Rule r;
	r.device = device;
	r.src_msgsrc = src;
	r.q_id = q;
	r.action.msgsrc = dest;
	return r;
}

} // namespace

TEST(VornPolicy, FirstMatchWinsAndNoMatchDrops)
{
	Policy p = {rule(TX, PTP, -1, PTP), rule(TX, -1, -1, ZOMPD), rule(-1, -1, 7, KALD_5)};
	struct {
		int device;
		unsigned src, q;
		bool matched;
		unsigned dest;
	} cases[] = {
		{TX, PTP, 0, true, PTP},
		{TX, PTP, 7, true, PTP},  /* the first rule, though the third fits */
		{TX, KALD, 7, true, ZOMPD},
		{RX, ASIC, 7, true, KALD_5},
		{RX, ASIC, 3, false, KALD},
	};
	for (auto &c : cases) {
		// Starts out as the opposite of what is expected, so the check fails if decide does not
		// write it.
		bool matched = !c.matched;
		Fixup f = decide(p, c.device, read_of(c.src, c.q), &matched);
		EXPECT_EQ(matched, c.matched) << c.device << "/" << c.src << "/" << c.q;
		// In the last row no rule fits, and KALD is simply what a new Fixup holds; the drop flag
		// is what counts there.
		EXPECT_EQ(f.msgsrc, c.dest) << c.device << "/" << c.src << "/" << c.q;
		EXPECT_EQ(f.drop, !c.matched);
		EXPECT_EQ(f.q_id, (int)c.q) << "the packet's own queue";
		EXPECT_EQ(f.cookie, 0x1000 + c.q);
		EXPECT_EQ(f.seq, 40 + c.q);
		EXPECT_FALSE(f.asic_hdr || f.prepend || f.data || f.replace);
	}
	/* an empty table drops everything */
	bool matched = true;
	EXPECT_TRUE(decide({}, RX, read_of(ASIC, 1), &matched).drop);
	EXPECT_FALSE(matched);
}

TEST(VornPolicy, ActionQueueAndEchoedData)
{
	Rule r = rule(-1, -1, -1, ASIC);
	r.action.q_id = 2;
	r.action.tx_asic = 1;
	r.echo_data = true;
	Fixup f = decide({r}, RX, read_of(ASIC, 17));
	// The action names queue 2, so the packet's own queue 17 is not used.
	EXPECT_EQ(f.q_id, 2);
	EXPECT_EQ(f.tx_asic, 1u);
	ASSERT_TRUE(f.data);
	EXPECT_EQ(*f.data, (Bytes{0xEE, 17}));
	Bytes wire = encode_fixup(f);
	// 32 of head, 2 of count and the 2 echoed bytes.
	ASSERT_EQ(wire.size(), 36u);
	EXPECT_EQ(wire[4], 0x12);  /* 2 << 27 | 1 << 25 | 1 << 21 */
	EXPECT_EQ(wire[5], 0x20);
	EXPECT_EQ(wire[11], 4);
	EXPECT_EQ(wire[32], 0);
	EXPECT_EQ(wire[33], 2);
}

TEST(VornPolicy, DefaultPolicy)
{
	AsicHeader h{};
	// Marks the first and last of the 48 bytes. They must turn up at 32 and 79 of the encoded
	// fix-up, which shows the header was carried whole.
	h[0] = 0xC1;
	h[47] = 0x5E;
	Policy p = default_policy(h);

	/* ASIC packets go to KALD on their own queue, unchanged */
	bool matched = false;
	Fixup f = decide(p, RX, read_of(ASIC, 21), &matched);
	EXPECT_TRUE(matched);
	EXPECT_EQ(f.msgsrc, (unsigned)KALD);
	EXPECT_EQ(f.q_id, 21);
	EXPECT_FALSE(f.drop);
	// No block is added, so the head alone goes out and the packet stays as it was.
	EXPECT_EQ(encode_fixup(f).size(), 32u);

	/* quorp packets of KALD, PTP and ZOMPD go to the ASIC with the header */
	for (unsigned src : {KALD, PTP, ZOMPD}) {
		f = decide(p, TX, read_of(src, 6), &matched);
		EXPECT_TRUE(matched) << src;
		EXPECT_EQ(f.msgsrc, (unsigned)ASIC);
		EXPECT_EQ(f.q_id, 0);
		EXPECT_EQ(f.tx_asic, 0u);
		EXPECT_FALSE(f.drop);
		ASSERT_TRUE(f.asic_hdr);
		EXPECT_EQ(*f.asic_hdr, h);
		Bytes wire = encode_fixup(f);
		ASSERT_EQ(wire.size(), 80u);
		EXPECT_EQ(wire[3], 48);
		EXPECT_EQ(wire[4], 0x00);
		EXPECT_EQ(wire[5], 0x20);
		EXPECT_EQ(wire[11], 1);
		EXPECT_EQ(wire[32], 0xC1);
		EXPECT_EQ(wire[79], 0x5E);
	}
	/* other sources on tx are dropped */
	for (unsigned src : {1u, 3u, 5u}) {
		f = decide(p, TX, read_of(src, 6), &matched);
		EXPECT_FALSE(matched) << src;
		EXPECT_TRUE(f.drop);
	}
}

/* ---- the manager, against two stand-in devices ---- */

namespace {

/* A device of the manager's protocol with canned messages: a read takes
 * the oldest (an empty one is a packet the driver dropped: the read gives
 * 0), -EAGAIN when none waits; each message read makes one fix-up
 * expected, and a write without one gives 0. */
struct FakeDev {
	struct miscdevice misc;
	wait_queue_head_t wq;
	// Guards the queue, the counts and the written list, since the manager's thread and the test
	// both use them.
	std::mutex mu;
	std::deque<Bytes> queue;
	// Messages read and not yet answered. A write that finds it at 0 returns 0, which the manager
	// counts as a write error.
	int pending = 0;
	std::vector<Bytes> written;
	long write_result = 0; /* 0: the bytes taken */
	int opens = 0, releases = 0;
	unsigned last_flags = 0;
};
FakeDev fakes[2];

// A file operation is not told which fake it serves, so the index is a template argument and each
// device gets functions of its own.
template <int D> int fake_open(struct inode *, struct file *file)
{
	std::lock_guard<std::mutex> g(fakes[D].mu);
	fakes[D].opens++;
	fakes[D].last_flags = file->f_flags;
	return 0;
}
template <int D> int fake_release(struct inode *, struct file *)
{
	std::lock_guard<std::mutex> g(fakes[D].mu);
	fakes[D].releases++;
	return 0;
}
template <int D> ssize_t fake_read(struct file *, char __user *buf, size_t count, loff_t *)
{
	FakeDev &f = fakes[D];
	Bytes m;
	{
		std::lock_guard<std::mutex> g(f.mu);
		if (f.queue.empty())
			return -EAGAIN;
		m = f.queue.front();
		f.queue.pop_front();
		// The message is already off the queue, so one too long for the reader is lost and
		// reported as a dropped packet. It returns before pending is raised, as no answer is due.
		if (m.empty() || m.size() > count)
			return 0;
		f.pending++;
	}
	// Done after the lock is released, since copying to user memory can sleep.
	if (copy_to_user(buf, m.data(), m.size()))
		return -EFAULT;
	return (ssize_t)m.size();
}
template <int D> ssize_t fake_write(struct file *, const char __user *buf, size_t count, loff_t *)
{
	FakeDev &f = fakes[D];
	Bytes m(count);
	if (copy_from_user(m.data(), buf, count))
		return -EFAULT;
	std::lock_guard<std::mutex> g(f.mu);
	if (!f.pending)
		return 0;
	f.pending--;
	f.written.push_back(m);
	// The message was recorded above even when a refusal is returned, so a test can see what the
	// manager tried to write.
	return f.write_result ? f.write_result : (ssize_t)count;
}
template <int D> unsigned int fake_poll(struct file *file, poll_table *wait)
{
	// Called before taking mu to look at the queue, so a message pushed in between still wakes the
	// poller.
	poll_wait(file, &fakes[D].wq, wait);
	std::lock_guard<std::mutex> g(fakes[D].mu);
	// Writing is reported as possible at all times. That does not keep the manager awake, as it
	// asks for POLLIN alone.
	return (fakes[D].queue.empty() ? 0 : POLLIN | POLLRDNORM) | POLLOUT | POLLWRNORM;
}
template <int D> const struct file_operations fake_fops = {
	.owner = nullptr,
	.read = fake_read<D>,
	.write = fake_write<D>,
	.poll = fake_poll<D>,
	.open = fake_open<D>,
	.release = fake_release<D>,
};

class VornFake : public ::testing::Test {
protected:
	// The fakes are global and outlive a test, so queues, counts and the forced write result are
	// reset before the devices are registered again.
	void SetUp() override
	{
		const char *names[2] = {"klif_rx", "klif_tx"};
		const struct file_operations *ops[2] = {&fake_fops<0>, &fake_fops<1>};
		for (int d = 0; d < 2; d++) {
			FakeDev &f = fakes[d];
			memset(&f.misc, 0, sizeof(f.misc));
			f.misc.minor = MISC_DYNAMIC_MINOR;
			f.misc.name = names[d];
			f.misc.fops = ops[d];
			init_waitqueue_head(&f.wq);
			f.queue.clear();
			f.written.clear();
			f.pending = 0;
			f.write_result = 0;
			f.opens = f.releases = 0;
			ASSERT_EQ(misc_register(&f.misc), 0);
		}
	}
	void TearDown() override
	{
		for (FakeDev &f : fakes)
			misc_deregister(&f.misc);
	}
	void push(int d, const Bytes &m)
	{
		{
			std::lock_guard<std::mutex> g(fakes[d].mu);
			fakes[d].queue.push_back(m);
		}
		// After the message is queued and the lock released: the woken poller runs fake_poll,
		// which takes the same lock and must find the message.
		wake_up_interruptible(&fakes[d].wq);
	}
	// Returns a copy, so the caller can look through it while the manager's thread goes on
	// writing.
	std::vector<Bytes> written(int d)
	{
		std::lock_guard<std::mutex> g(fakes[d].mu);
		return fakes[d].written;
	}
};

/* A quorp packet read from instance src on queue q (QRH of 4 bytes). */
Bytes quorp_read(unsigned src, unsigned q, uint32_t cookie)
{
	// 4 of count and 4 of QRH, then 2 of count and 2 of data: 12 bytes, with flags 6 for those two
	// blocks.
	Bytes v = head(4 + 4 + 2 + 2, q << 27 | src << 21, 6, cookie, 40, 0);
	add(v, {0, 0, 0, 4, 0x51, 0x52, 0x53, 0x54, 0, 2, 0x61, 0x62});
	return v;
}

// The cookie lies at offset 16 in read messages and fix-ups alike.
uint32_t cookie_of(const Bytes &m) { return (uint32_t)m[16] << 24 | m[17] << 16 | m[18] << 8 | m[19]; }

} // namespace

TEST_F(VornFake, ServeAnswersEveryReadInOrder)
{
	AsicHeader h{};
	h[0] = 0x77;
	Manager mgr(default_policy(h));
	ASSERT_EQ(mgr.open(), 0);
	EXPECT_EQ(fakes[0].opens, 1);
	EXPECT_EQ(fakes[1].opens, 1);
	EXPECT_TRUE(fakes[0].last_flags & O_NONBLOCK);
	EXPECT_EQ(fakes[1].last_flags & O_ACCMODE, (unsigned)O_RDWR);
	EXPECT_EQ(sim::open_fds(), 0) << "the descriptors are the manager's";
	EXPECT_EQ(mgr.serve(), 0);

	Bytes a = asic_read();
	Bytes a2 = asic_read(3);
	// Byte 19 is the lowest of the cookie, which turns 0x11223344 into 0x11223355.
	a2[19] = 0x55; /* another cookie */
	push(RX, a);
	push(RX, Bytes{}); /* dropped by the driver: no fix-up */
	push(RX, a2);
	push(TX, quorp_read(PTP, 4, 0xAA));
	push(TX, quorp_read(3, 4, 0xBB)); /* Linux: no rule, dropped */
	Bytes bad = asic_read();
	bad[3] = 0; /* blocks_len wrong */
	push(TX, bad);
	// Two on rx and three on tx. The undecodable message counts, since it is answered with a drop;
	// the empty one does not.
	EXPECT_EQ(mgr.serve(), 5);

	std::vector<Bytes> rx = written(RX), tx = written(TX);
	ASSERT_EQ(rx.size(), 2u);
	ASSERT_EQ(tx.size(), 3u);
	/* ASIC packets to KALD on queue 5, cookie and seq echoed */
	EXPECT_EQ(cookie_of(rx[0]), 0x11223344u);
	EXPECT_EQ(cookie_of(rx[1]), 0x11223355u);
	EXPECT_EQ(rx[0].size(), 32u);
	// 0x28 is queue 5 shifted into the top byte. The remaining zeros are destination KALD, no drop
	// and no flags.
	EXPECT_EQ(Bytes(rx[0].begin() + 4, rx[0].begin() + 12), (Bytes{0x28, 0, 0, 0, 0, 0, 0, 0}));
	EXPECT_EQ(rx[0][27], 7);
	/* PTP's packet to the ASIC with the new header */
	ASSERT_EQ(tx[0].size(), 80u);
	EXPECT_EQ(cookie_of(tx[0]), 0xAAu);
	EXPECT_EQ(Bytes(tx[0].begin() + 4, tx[0].begin() + 12), (Bytes{0, 0x20, 0, 0, 0, 0, 0, 1}));
	EXPECT_EQ(tx[0][32], 0x77);
	/* Linux's packet and the undecodable one: drop fix-ups, in order */
	EXPECT_EQ(cookie_of(tx[1]), 0xBBu);
	// Bit 20 of the route, the drop flag, seen in its second byte; the destination bits are zero.
	EXPECT_EQ(tx[1][5], 0x10);
	EXPECT_EQ(tx[1][4], 4 << 3) << "its own queue";
	EXPECT_EQ(tx[2].size(), 32u);
	EXPECT_EQ(tx[2][5], 0x10);

	sim::vorn::Counters c = mgr.counters();
	EXPECT_EQ(c.read[RX], 2u);
	EXPECT_EQ(c.read[TX], 3u);
	EXPECT_EQ(c.read_zero, 1u);
	EXPECT_EQ(c.fixups, 5u);
	EXPECT_EQ(c.drops, 2u);
	EXPECT_EQ(c.decode_errors, 1u);
	EXPECT_EQ(c.read_errors + c.write_errors, 0u);
	EXPECT_EQ(mgr.last_device(), TX);
	// The broken message came later but was never decoded, so last_read keeps the one before it,
	// while last_fixup already holds its drop.
	EXPECT_EQ(mgr.last_read().cookie, 0xBBu) << "the last message decoded";
	EXPECT_EQ(mgr.last_fixup(), tx[2]);

	mgr.close();
	EXPECT_EQ(fakes[0].releases, 1);
	EXPECT_EQ(fakes[1].releases, 1);
	EXPECT_EQ(mgr.serve(), -ENODEV);
}

TEST_F(VornFake, RefusedWritesAreCounted)
{
	Manager mgr;
	ASSERT_EQ(mgr.open(), 0);
	EXPECT_EQ(mgr.open(), -EBUSY);
	// The fake still takes the message and just returns the error, so serve counts it as handled
	// although no fix-up succeeded.
	fakes[RX].write_result = -EINVAL;
	push(RX, asic_read());
	EXPECT_EQ(mgr.serve(), 1);
	/* a fix-up longer than the manager writes becomes a drop */
	Rule big;
	// With the head and the count on top, the result is over the limit for certain.
	big.action.prepend = Bytes(MAX_FIXUP_LEN, 0);
	mgr.set_policy({big});
	fakes[RX].write_result = 0;
	push(RX, asic_read());
	EXPECT_EQ(mgr.serve(), 1);
	sim::vorn::Counters c = mgr.counters();
	// The first write was refused: one error. The second fix-up was too big, another error, but
	// the drop sent in its place was written and counts as a fix-up too.
	EXPECT_EQ(c.fixups, 1u);
	EXPECT_EQ(c.write_errors, 2u);
	EXPECT_EQ(c.drops, 1u);
	std::vector<Bytes> rx = written(RX);
	ASSERT_EQ(rx.size(), 2u);
	EXPECT_EQ(rx[1].size(), 32u);
	// The replacement drop still names the packet's own queue 5, kept from before the read was
	// moved away.
	EXPECT_EQ(rx[1][4], 5 << 3);
	EXPECT_EQ(rx[1][5], 0x10);
}

TEST_F(VornFake, ThreadServesWhenWokenAndStops)
{
	Manager mgr;
	ASSERT_EQ(mgr.open(), 0);
	ASSERT_EQ(mgr.start(), 0);
	EXPECT_TRUE(mgr.running());
	EXPECT_EQ(mgr.start(), -EBUSY);
	EXPECT_EQ(mgr.serve(), -EBUSY);
	sim::settle();
	// Counted after a poll returns with events, so 0 means that the first one is still sleeping.
	EXPECT_EQ(mgr.counters().polls, 0u) << "it sleeps while nothing waits";

	push(RX, asic_read());
	sim::settle();
	EXPECT_EQ(written(RX).size(), 1u);
	push(TX, quorp_read(ZOMPD, 1, 9));
	push(TX, quorp_read(KALD, 2, 10));
	sim::settle();
	ASSERT_EQ(written(TX).size(), 2u);
	EXPECT_EQ(cookie_of(written(TX)[1]), 10u);
	sim::vorn::Counters c = mgr.counters();
	EXPECT_EQ(c.fixups, 3u);
	// A lower bound only: the two tx messages may be met by one wake-up or by two, after the one
	// for rx.
	EXPECT_GE(c.polls, 2u);

	mgr.stop();
	EXPECT_FALSE(mgr.running());
	// The signal that ends the poll gives -EINTR, which must not be counted as an error.
	EXPECT_EQ(mgr.counters().read_errors, 0u);
	/* back to the test's own serving */
	push(RX, asic_read());
	// Possible again because stop discards the thread; while it existed, serve gave -EBUSY.
	EXPECT_EQ(mgr.serve(), 1);
	/* close stops a running thread too */
	ASSERT_EQ(mgr.start(), 0);
	sim::settle();
	mgr.close();
	EXPECT_FALSE(mgr.running());
	EXPECT_EQ(fakes[RX].releases, 1);
}

/* ---- the manager alone ---- */

TEST(VornManager, WithoutTheDevicesNothingOpens)
{
	Manager mgr;
	ASSERT_FALSE(sim::exists("/dev/klif_rx"));
	ASSERT_FALSE(sim::exists("/dev/klif_tx"));
	// The error of the first device's open is passed on, and the process created before it is
	// released again, as the next checks show.
	EXPECT_EQ(mgr.open(), -ENOENT);
	EXPECT_FALSE(mgr.is_open());
	EXPECT_EQ(mgr.process(), nullptr);
	EXPECT_EQ(mgr.serve(), -ENODEV);
	EXPECT_EQ(mgr.start(), -ENODEV);
	EXPECT_FALSE(mgr.running());
	EXPECT_EQ(mgr.last_device(), -1);
	// Closing a manager that is not open does nothing.
	mgr.close();
	/* the test process's descriptors are untouched */
	EXPECT_EQ(sim::open_fds(), 0);
}

/* ---- the manager against pakvo's devices ---- */

class VornPakvo : public ::testing::Test {
protected:
	void SetUp() override
	{
		saved_subtype_ = zovp_subtype;
		// Set before the modules are loaded, and put back in TearDown because it is a global that
		// other tests share.
		zovp_subtype = ZOVP_SUBTYPE_TALUN;
		asic_.reset(new sim::KelbeAsic());
		pkt_.reset(new sim::KelbeAsicPkt(*asic_));
		ASSERT_EQ(asic_->plug(), 0);
		for (const char *m : {"kelbe_pci", "quorp", "pakvo"}) {
			ASSERT_EQ(sim::insmod(m), 0) << m;
			// Put in front, so that TearDown unloads in reverse order of loading. If a load fails,
			// just the modules loaded so far are on the list.
			loaded_.insert(loaded_.begin(), m);
		}
	}
	void TearDown() override
	{
		for (const char *m : loaded_)
			EXPECT_EQ(sim::rmmod(m), 0) << m;
		// Goes before asic_, which it was built on.
		pkt_.reset();
		asic_.reset();
		sim::pci_reset();
		zovp_subtype = saved_subtype_;
	}

	std::unique_ptr<sim::KelbeAsic> asic_;
	std::unique_ptr<sim::KelbeAsicPkt> pkt_;
	std::vector<const char *> loaded_;
	u32 saved_subtype_ = 0;
};

TEST_F(VornPakvo, OpensBothDevicesAndServesAnEmptyRing)
{
	Manager mgr;
	ASSERT_EQ(mgr.open(), 0);
	EXPECT_EQ(mgr.serve(), 0);
	ASSERT_EQ(mgr.start(), 0);
	sim::settle();
	mgr.stop();
	sim::vorn::Counters c = mgr.counters();
	EXPECT_EQ(c.read[RX] + c.read[TX] + c.read_zero, 0u);
	EXPECT_EQ(c.fixups + c.read_errors + c.write_errors, 0u);
	// The one poll was ended by the signal of stop and not by a device, so it is not counted.
	EXPECT_EQ(c.polls, 0u);
	mgr.close();
	EXPECT_EQ(sim::rmmod("pakvo"), 0) << "the manager left nothing open";
	// pakvo was loaded last and stands first. It is taken off the list so that TearDown does not
	// unload it a second time.
	loaded_.erase(loaded_.begin());
}

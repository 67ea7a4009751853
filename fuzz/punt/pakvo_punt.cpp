// pakvo's punt doors: received descriptors with any status word, 48-byte
// header and data (multi-descriptor runs too) through the packet model's
// rx_inject; quorp's transmit hook with any pak (count, lengths, buffers,
// queue, instance) and quorp_send with any data; reads and fix-up writes of
// /dev/klif_rx and /dev/klif_tx (fix-ups built from the input, truncated or
// lying about their blocks, plus raw device operations), on the booted
// board with the ASIC interrupts started.
//
// Reset: the manager's process ends (its files close, so the rings to and
// from the manager are purged), what reached quorp is received by its
// instances, quorp's cached packet records and half-assembled packets are
// freed, and then every quorp buffer and every free particle of the
// buffer layer must be back where they were before the input.
#include "board.h"
#include "device_ops.h"
#include "fuzz_sim.h"

#include <sim/kelbe_asic_pkt.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <linux/types.h>
#include <linux/fcntl.h>
#include "../../platform/modules/quorp/quorp.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

/* words of pakvo's statistics block: free particles, then the three
 * instance queues waiting for quorp */
constexpr int kStatFreeParticles = 2;

sim::KelbeAsicPkt *pkt;
struct quorp_stats *qs;
struct quorp_rx_hooks *qrx;  /* pakvo's receive record: quorp's getbuf/freebuf */
struct quorp_tx_hooks *qtx;  /* pakvo's transmit record: the driver's tx_pak */
u32 *vstats;
void (*update_stats)(void);
int (*q_send)(int, u32, const u8 *, u32);
int (*q_receive)(int, u8 *, u32);
int (*q_trim)(void);
constexpr int kStock = 2048;

void init()
{
	fuzz::boot_board();
	auto pkts = sim::kelbe_asic_board_pkt();
	if (pkts.empty() || !sim::module_loaded("pakvo"))
		fuzz::fail("the packet block or pakvo is missing");
	pkt = pkts[0];
	qs = (struct quorp_stats *)sim::module_symbol("quorp", "quorp_stats");
	qrx = (struct quorp_rx_hooks *)sim::module_symbol("pakvo", "quorp_rx");
	qtx = (struct quorp_tx_hooks *)sim::module_symbol("pakvo", "quorp_tx");
	vstats = (u32 *)sim::module_symbol("pakvo", "vrif_stats");
	update_stats = sim::module_fn<void (*)(void)>("pakvo", "vrif_update_stats");
	q_send = sim::module_fn<int (*)(int, u32, const u8 *, u32)>("quorp", "quorp_send");
	q_receive = sim::module_fn<int (*)(int, u8 *, u32)>("quorp", "quorp_receive");
	q_trim = sim::module_fn<int (*)(void)>("quorp", "quorp_trim");
	if (!qs || !qrx || !qtx || !vstats || !update_stats || !q_send || !q_receive || !q_trim ||
	    !qrx->getbuf || !qrx->freebuf)
		fuzz::fail("a quorp or pakvo symbol is missing");
	/* quorp's pools grow on demand and keep what they made: a stock made
	 * now means that the buffers an input takes (and the receive rings'
	 * refills) come from it rather than from new allocations */
	static std::vector<void *> stock;
	for (u32 pool = 0; pool < QUORP_POOLS; pool++) {
		for (int i = 0; i < kStock; i++)
			stock.push_back(qrx->getbuf(QUORP_BUF_SIZE, pool));
		for (void *b : stock)
			if (b)
				qrx->freebuf(b, pool);
		stock.clear();
	}
	if (sim::write_file("/sys/class/pakvo/pakvo/vpktdrv/vpkt_start", "1") < 0)
		fuzz::fail("the ASIC interrupts did not start");
	sim::run_pending();
	sim::settle();
	sim::run_pending();
}

u32 buffers_out()
{
	u32 n = 0;
	for (u32 b : qs->buffers_out)
		n += b;
	return n;
}

u32 free_particles()
{
	update_stats();
	return vstats[kStatFreeParticles];
}

void inject(fuzz::Input &in)
{
	unsigned q = in.pick(32);
	unsigned run = 1 + in.pick(4);
	for (unsigned i = 0; i < run; i++) {
		sim::KelbeAsicPkt::RxDesc d;
		switch (in.pick(3)) {
		case 0: /* a well-formed run */
			d.flags = (i == 0 ? sim::KelbeAsicPkt::kSop : 0) |
				  (i + 1 == run ? sim::KelbeAsicPkt::kEop : 0);
			break;
		case 1:
			d.flags = in.u32() & 0xFFFF0000u;
			break;
		default:
			d.flags = (in.u32() & 0x3FFF0000u) | sim::KelbeAsicPkt::kSop | sim::KelbeAsicPkt::kEop;
			break;
		}
		auto data = in.bytes(600);
		if (in.flag()) {
			/* a header that describes the data, some bytes changed */
			sim::KelbeAsicPkt::rx_header(d.hdr, data.size(), in.pick(64));
			for (unsigned k = in.pick(4); k; k--)
				d.hdr[in.pick(48)] = in.u8();
		} else {
			auto hdr = in.bytes(48);
			std::copy(hdr.begin(), hdr.end(), d.hdr);
		}
		d.data = std::move(data);
		if (in.pick(4) == 0)
			d.len = in.u16();
		pkt->rx_inject(q, d);
	}
	sim::run_pending();
}

/* quorp's transmit hook called as quorp calls it, with any pak: buffers of
 * quorp's pool 0 (or none), lengths, counts up to past the limit, any
 * queue and instance. What the driver did not take goes back to quorp. */
void tx_pak(fuzz::Input &in)
{
	static struct quorp_pak pak;
	if (!qtx->tx_pak || !qrx->getbuf || !qtx->freebuf)
		return;
	memset(&pak, 0, sizeof(pak));
	unsigned count = in.pick(8) == 0 ? in.u8() : in.pick(6);
	unsigned filled = count < 128 ? count : 128;
	for (unsigned i = 0; i < filled; i++) {
		struct quorp_pak_entry *e = &pak.entry[i];
		if (in.pick(8)) {
			u8 *b = (u8 *)qrx->getbuf(QUORP_BUF_SIZE, 0);
			if (b) {
				auto bytes = in.bytes(QUORP_BUF_SIZE);
				std::copy(bytes.begin(), bytes.end(), b);
			}
			e->buf = quorp_pak_word(b);
		}
		switch (in.pick(4)) {
		case 0:
			e->len = in.u32();
			break;
		case 1:
			e->len = 0;
			break;
		default:
			e->len = in.u16() % (QUORP_BUF_SIZE + 1);
			break;
		}
	}
	pak.count = count;
	u32 qid = in.pick(4) == 0 ? in.u32() : in.pick(32);
	int instance = in.pick(8) == 0 ? (int)in.u32() : (int)in.pick(6);
	int r = qtx->tx_pak(&pak, qid, instance);
	if (r < 0) {
		/* refused: the buffers are still the sender's */
		for (unsigned i = 0; i < filled; i++)
			if (pak.entry[i].buf)
				qtx->freebuf(quorp_pak_buf(pak.entry[i].buf), 0);
	}
	sim::run_pending();
}

void send(fuzz::Input &in)
{
	int instance = (int)in.pick(6);
	u32 qid = in.pick(32);
	std::vector<u8> data = in.bytes(2048);
	if (in.flag()) /* long packets, several buffers */
		data.resize(data.size() + in.u16() % 4096, in.u8());
	q_send(instance, qid, data.data(), (u32)data.size());
	sim::run_pending();
}

void put16(std::vector<u8> &m, size_t off, u32 v)
{
	m[off] = (u8)(v >> 8);
	m[off + 1] = (u8)v;
}

void put32(std::vector<u8> &m, size_t off, u32 v)
{
	for (int i = 0; i < 4; i++)
		m[off + i] = (u8)(v >> (24 - 8 * i));
}

/* A fix-up for the oldest packet read from a device: the head and the
 * blocks its flags announce, the lengths true or not, cut or not. */
std::vector<u8> fixup(fuzz::Input &in)
{
	std::vector<u8> m(32, 0);
	m[0] = in.pick(8) ? 1 : in.u8();
	u32 route = in.u32();
	if (in.flag()) /* a destination this board has */
		route = (route & ~0x01E00000u) | (u32)in.pick(8) << 21;
	put32(m, 4, route);
	u32 flags = in.pick(8) ? in.pick(16) : in.u32();
	put32(m, 8, flags);
	put32(m, 16, in.u32());
	put32(m, 24, in.u32());
	static const u32 twamp[] = { 0, 0xDABCu, 0xFABCDE00u };
	u32 tw = in.pick(4);
	put32(m, 28, tw < 3 ? twamp[tw] | (tw == 2 ? in.u8() : 0u) : in.u32());
	if (flags & 1) {
		auto h = in.bytes(48);
		h.resize(48);
		m.insert(m.end(), h.begin(), h.end());
	}
	if (flags & 2) {
		auto b = in.bytes(600);
		size_t at = m.size();
		m.resize(at + 4);
		put32(m, at, in.pick(8) ? (u32)b.size() : in.u32());
		m.insert(m.end(), b.begin(), b.end());
	}
	if (flags & 4) {
		auto b = in.bytes(300);
		size_t at = m.size();
		m.resize(at + 2);
		put16(m, at, in.pick(8) ? (u32)b.size() : in.u16());
		m.insert(m.end(), b.begin(), b.end());
	}
	if (flags & 8) {
		u32 strip = in.pick(4) ? in.pick(128) : in.u16();
		auto b = in.bytes(600);
		size_t at = m.size();
		m.resize(at + 4);
		put16(m, at, strip);
		put16(m, at + 2, in.pick(8) ? (u32)b.size() : in.u16());
		m.insert(m.end(), b.begin(), b.end());
	}
	u32 len = (u32)m.size();
	put16(m, 2, in.pick(8) ? len - 32 : in.u16());
	if (in.pick(8) == 0)
		m.resize(in.u16() % (m.size() + 1));
	return m;
}

struct Manager {
	int fd[2] = { -1, -1 };
	bool nonblock[2] = { false, false };
	uint32_t buf = 0;
	static constexpr size_t kBuf = 8192;

	void open(fuzz::Input &in)
	{
		static const char *const path[2] = { "/dev/klif_rx", "/dev/klif_tx" };
		int d = (int)in.pick(2);
		if (fd[d] >= 0)
			return;
		nonblock[d] = in.pick(4) != 0;
		fd[d] = sim::sys_open(path[d], O_RDWR | (nonblock[d] ? O_NONBLOCK : 0));
		sim::run_pending();
	}
	void close(fuzz::Input &in)
	{
		int d = (int)in.pick(2);
		if (fd[d] < 0)
			return;
		sim::sys_close(fd[d]);
		fd[d] = -1;
		sim::run_pending();
	}
	void read(fuzz::Input &in)
	{
		int d = (int)in.pick(2);
		if (fd[d] < 0)
			return;
		size_t count = in.pick(4) ? 255 : in.u16() % 300;
		/* a blocking read with nothing waiting would sleep for good */
		if (!nonblock[d] && sim::poll_fd(fd[d], 1, 0) <= 0)
			return;
		sim::sys_read(fd[d], buf, count);
		sim::run_pending();
	}
	void write(fuzz::Input &in)
	{
		int d = (int)in.pick(2);
		if (fd[d] < 0)
			return;
		auto m = fixup(in);
		if (m.size() > kBuf)
			m.resize(kBuf);
		sim::user_write(buf, m.data(), m.size());
		size_t count = in.pick(16) ? m.size() : in.u16();
		if (count > kBuf)
			count = kBuf;
		sim::sys_write(fd[d], buf, count);
		sim::run_pending();
	}
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::setup_once(init);
	fuzz::Input in(data, size);
	u32 out_before = buffers_out(), free_before = free_particles();
	fuzz::run_input(
		[&] {
			struct task_struct *p = fuzz::new_process(true, "vorn_mgr");
			{
				sim::ActAs as(p);
				Manager mgr;
				mgr.buf = sim::user_map(Manager::kBuf);
				fuzz::DeviceOps ops;
				ops.paths = { "/dev/klif_rx", "/dev/klif_tx" };
				ops.nonblocking = true;
				for (int rounds = 0; !in.empty() && rounds < 24; rounds++) {
					switch (in.pick(9)) {
					case 0:
						inject(in);
						break;
					case 1:
						tx_pak(in);
						break;
					case 2:
						send(in);
						break;
					case 3:
						mgr.open(in);
						break;
					case 4:
						mgr.close(in);
						break;
					case 5:
					case 6:
						mgr.read(in);
						break;
					case 7:
						mgr.write(in);
						break;
					default: {
						auto chunk = in.bytes(64);
						fuzz::Input ci(chunk.data(), chunk.size());
						ops.run(ci);
						break;
					}
					}
				}
			}
			fuzz::end_process(p);
			sim::settle();
			sim::run_pending();
		},
		[&] {
			/* what reached quorp's instances is taken by them, and the
			 * records quorp keeps for later (packets half assembled
			 * too) are freed */
			for (int i = 0; i < 8; i++)
				while (q_receive(i, nullptr, 0) >= 0)
					;
			q_trim();
			sim::settle();
			sim::run_pending();
			if (buffers_out() != out_before)
				fuzz::fail("quorp buffers not back after the input");
			if (free_particles() != free_before)
				fuzz::fail("free particles not back after the input");
			if (qs->double_frees || qs->foreign_frees || qs->wrong_pool_frees)
				fuzz::fail("quorp saw a double, foreign or wrong-pool free");
		});
	return 0;
}

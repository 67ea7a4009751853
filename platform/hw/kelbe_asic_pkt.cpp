/*
 * Packet block of the Kelbe ASIC model: receive and transmit DMA over
 * descriptor rings in host memory, and the packet-block registers. Hooked
 * into the model through its BAR handlers.
 */
#include <sim/kelbe_asic_pkt.h>
#include <sim/kelbe_asic.h>
#include <sim/mem.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <unordered_map>
#include <mutex>

namespace sim {

namespace {
// Register writes reach State::write, which stores them in a map and treats two kinds as
// doorbells: a receive read pointer lets fill_rx place waiting descriptors, and a transmit write
// pointer lets run_tx send. rx_inject and rx_packet queue received data in a per-queue backlog,
// from which fill_rx copies it to host memory as the ring gets room. Sent frames are copied from
// host memory and collected in wire. Both directions record their status bits and raise a cause on
// the ASIC, all under the ASIC model's lock.
constexpr uint32_t kIndStatus = 0x100, kIndMask = 0x104, kIndMaskClr = 0x10C;
constexpr uint32_t kTxCtl = 0x60100, kTxStatus = 0x60104;
constexpr uint32_t kRxStatus = 0x70104, kRxError = 0x70108;
constexpr uint32_t kProbe = 0x4000;
inline uint32_t rx_start(unsigned q) { return 0x71000 + 4 * q; }
inline uint32_t rx_end(unsigned q) { return 0x71200 + 4 * q; }
inline uint32_t rx_read(unsigned q) { return 0x71400 + 4 * q; }
inline uint32_t rx_write(unsigned q) { return 0x71600 + 4 * q; }
inline uint32_t rx_bufsz(unsigned q) { return 0x71800 + 4 * q; }
inline uint32_t tx_start(unsigned t) { return 0x61000 + 4 * t; }
inline uint32_t tx_end(unsigned t) { return 0x61200 + 4 * t; }
inline uint32_t tx_read(unsigned t) { return 0x61400 + 4 * t; }
inline uint32_t tx_write(unsigned t) { return 0x61600 + 4 * t; }
/* The block's state is guarded by the ASIC model's lock: the register
 * path comes in holding it, and the block raises and clears the ASIC's
 * causes under it (a lock of the block's own, always taken right after
 * it, guarded nothing more). */
using Guard = std::lock_guard<std::recursive_mutex>;
} // namespace

struct KelbeAsicPkt::State {
	KelbeAsic *asic;
	// Sparse register store: an offset that was not written reads as 0 through get.
	std::unordered_map<uint32_t, uint32_t> regs;
	bool probe_lost = false;
	bool tx_paused = false;
	// Descriptors that found no room wait here in arrival order until the driver moves the read
	// pointer.
	std::deque<RxDesc> backlog[32];
	std::vector<TxFrame> wire;
	int tx_signals = 0;
	int faults = 0;
	bool attached = true;

	uint32_t get(uint32_t off) const
	{
		auto it = regs.find(off);
		return it == regs.end() ? 0 : it->second;
	}

	uint32_t read(uint32_t off)
	{
		Guard g(asic->model_mutex());
		uint32_t v = get(off);
		// The bit is hidden from register reads alone; the stored value keeps it, and reg() still
		// shows it.
		if (off == kTxCtl && probe_lost)
			v &= ~kProbe;
		return v;
	}

	void write(uint32_t off, uint32_t v)
	{
		Guard g(asic->model_mutex());
		switch (off) {
		case kIndStatus:
		case kTxStatus:
		case kRxStatus:
		case kRxError:
			// Writing ones clears: with 0x6 stored, a write of 0x2 leaves 0x4.
			regs[off] = get(off) & ~v;
			/* the receive-done indication summarises RxPacketStatus */
			if (off == kRxStatus && !regs[off])
				regs[kIndStatus] = get(kIndStatus) & ~(1u << 16);
			/* a cleared indication takes its cause with it */
			{
				// Built from what is still set after the clear. If bit 25 remains in kIndStatus
				// and bit 16 does not, cause 16 is dropped and cause 25 stays.
				uint32_t gone = ~get(kIndStatus) & ((1u << 16) | (1u << 25));
				if (!get(kRxError))
					gone |= 1u << 17;
				if (!(get(kTxStatus) & 0xF00u))
					gone |= 1u << 19;
				if (attached && asic)
					asic->clear_cause(gone);
			}
			return;
		case kIndMaskClr:
			regs[kIndMask] = get(kIndMask) & ~v;
			return;
		default:
			break;
		}
		// Must come before the doorbells, because fill_rx and run_tx take the pointers from regs.
		regs[off] = v;
		// The queue number comes from the offset: 0x71408 is 8 bytes past rx_read(0), so queue 2.
		if (off >= rx_read(0) && off < rx_read(32))
			fill_rx((off - rx_read(0)) / 4);
		else if (off >= tx_write(0) && off < tx_write(4))
			run_tx((off - tx_write(0)) / 4);
	}

	// A usable ring has a nonzero start and an exclusive end, with a whole number of 64-byte
	// descriptors between them.
	bool ring_ok(uint32_t s, uint32_t e) const { return s && e > s && ((e - s) % 64) == 0; }

	/* Places backlogged descriptors of q while the ring has room. */
	void fill_rx(unsigned q)
	{
		bool any = false;
		while (!backlog[q].empty()) {
			uint32_t s = get(rx_start(q)), e = get(rx_end(q));
			uint32_t w = get(rx_write(q)), r = get(rx_read(q));
			// Here equal pointers mean no room, so the driver must keep its read pointer ahead. In
			// a ring from 0x1000 to 0x1100 with w at 0x1000 and r at 0x10C0, three descriptors are
			// placed before w meets r.
			if (!ring_ok(s, e) || w < s || w >= e || w == r)
				break;
			const RxDesc &d = backlog[q].front();
			// The driver's buffer address is the first descriptor word. It is left untouched, as
			// the status goes to offset 4 and the header to offset 8.
			uint32_t buf = dma_read_be32(w);
			// A negative len means the real data size; other values are reported as given, even if
			// they differ from the data.
			uint32_t len = d.len < 0 ? (uint32_t)d.data.size() : (uint32_t)d.len;
			if (!d.data.empty() && dma_write(buf, d.data.data(), d.data.size()) != 0)
				faults++;
			// Flags sit in the upper half and the length in the lower, so 320 bytes show as 0x140.
			// A DMA failure is counted, but the descriptor is still used up.
			if (dma_write_be32(w + 4, (d.flags & 0xFFFF0000u) | (len & 0xFFFF)) != 0 ||
			    dma_write(w + 8, d.hdr, 48) != 0)
				faults++;
			w += 64;
			if (w >= e)
				w = s;
			regs[rx_write(q)] = w;
			// Ends the life of d, so it has to follow the last use of the descriptor.
			backlog[q].pop_front();
			any = true;
		}
		// One status update and one raise cover the whole batch.
		if (any) {
			regs[kRxStatus] = get(kRxStatus) | (1u << q);
			regs[kIndStatus] = get(kIndStatus) | (1u << 16);
			asic->raise_cause(1u << 16);
		}
	}

	// Sends from the read pointer up to the write pointer. Unlike on the receive side, equal
	// pointers mean an empty ring.
	void run_tx(unsigned t)
	{
		// The write pointer is already stored, so set_tx_paused(false) can pick the frames up
		// later.
		if (tx_paused)
			return;
		uint32_t s = get(tx_start(t)), e = get(tx_end(t));
		uint32_t r = get(tx_read(t)), w = get(tx_write(t));
		if (!ring_ok(s, e) || r < s || r >= e || w < s || w >= e)
			return;
		bool signal = false;
		while (r != w) {
			TxFrame f;
			f.queue = t;
			f.desc = r;
			uint32_t buf = dma_read_be32(r);
			f.status = dma_read_be32(r + 4);
			if (dma_read(r + 8, f.hdr, 48) != 0)
				faults++;
			// The low half of the status word is the payload length; zero skips the payload DMA.
			f.payload.resize(f.status & 0xFFFF);
			if (!f.payload.empty() && dma_read(buf, f.payload.data(), f.payload.size()) != 0)
				faults++;
			// One frame without kNoTxIntr is enough to signal the whole batch.
			if (!(f.status & kNoTxIntr))
				signal = true;
			wire.push_back(std::move(f));
			r += 64;
			if (r >= e)
				r = s;
		}
		regs[tx_read(t)] = r;
		if (signal) {
			tx_signals++;
			regs[kTxStatus] = get(kTxStatus) | (1u << t);
			regs[kIndStatus] = get(kIndStatus) | (1u << 25);
			asic->raise_cause(1u << 25);
		}
	}
};

KelbeAsicPkt::KelbeAsicPkt(KelbeAsic &asic) : s_(std::make_shared<State>())
{
	s_->asic = &asic;
	// A weak reference lets the handlers outlive the block: they then read 0 and ignore writes.
	std::weak_ptr<State> ws = s_;
	auto rd = [ws](uint32_t off) -> uint32_t {
		auto s = ws.lock();
		return s ? s->read(off) : 0;
	};
	auto wr = [ws](uint32_t off, uint32_t v) {
		if (auto s = ws.lock())
			s->write(off, v);
	};
	asic.add_bar_handler(0x100, 0x10, rd, wr);
	asic.add_bar_handler(0x60000, 0x2000, rd, wr);
	asic.add_bar_handler(0x70000, 0x2000, rd, wr);
}

KelbeAsicPkt::~KelbeAsicPkt() = default;

uint32_t KelbeAsicPkt::reg(uint32_t off) const
{
	Guard g(s_->asic->model_mutex());
	return s_->get(off);
}

// Stores the value as it is, with no clearing by ones, no doorbell and no cause raised or dropped.
void KelbeAsicPkt::set_reg(uint32_t off, uint32_t value)
{
	Guard g(s_->asic->model_mutex());
	s_->regs[off] = value;
}

void KelbeAsicPkt::set_probe_bit_lost(bool lost)
{
	Guard g(s_->asic->model_mutex());
	s_->probe_lost = lost;
}

// True means the queue's backlog is empty, so this descriptor and those before it were placed.
// False means a bad queue number or a descriptor that is still waiting, not lost.
bool KelbeAsicPkt::rx_inject(unsigned q, const RxDesc &d)
{
	if (q >= 32)
		return false;
	Guard g(s_->asic->model_mutex());
	s_->backlog[q].push_back(d);
	s_->fill_rx(q);
	return s_->backlog[q].empty();
}

void KelbeAsicPkt::rx_header(uint8_t hdr[48], size_t payload, unsigned cellpad)
{
	// Rounds up to 64-byte cells: 100 bytes take 2 cells with 28 bytes of padding, and 0 bytes
	// take none.
	size_t cells = (payload + 63) / 64;

	memset(hdr, 0, 48);
	hdr[2] = (uint8_t)cells;
	hdr[3] = (uint8_t)(cells * 64 - payload);
	hdr[12] = (uint8_t)cellpad;
}

int KelbeAsicPkt::rx_packet(unsigned q, const uint8_t hdr[48], const std::vector<uint8_t> &payload)
{
	if (q >= 32)
		return 0;
	Guard g(s_->asic->model_mutex());
	size_t piece = s_->get(rx_bufsz(q));
	if (!piece)
		piece = 320;
	size_t before = s_->backlog[q].size(), off = 0, n = 0;
	// The body runs at least once, so an empty payload still makes one descriptor marked both kSop
	// and kEop. With 320-byte pieces, 700 bytes become 320, 320 and 60, kSop on the first and kEop
	// on the last.
	do {
		RxDesc d;
		size_t len = std::min(piece, payload.size() - off);
		d.flags = (off == 0 ? kSop : 0) | (off + len >= payload.size() ? kEop : 0);
		std::memcpy(d.hdr, hdr, 48);
		d.data.assign(payload.begin() + off, payload.begin() + off + len);
		s_->backlog[q].push_back(std::move(d));
		off += len;
		n++;
	} while (off < payload.size());
	s_->fill_rx(q);
	size_t left = s_->backlog[q].size();
	size_t placed = before + n > left ? before + n - left : 0;
	return (int)std::min(placed, n);
}

size_t KelbeAsicPkt::rx_backlog(unsigned q) const
{
	Guard g(s_->asic->model_mutex());
	return q < 32 ? s_->backlog[q].size() : 0;
}

uint32_t KelbeAsicPkt::rx_write_ptr(unsigned q) const
{
	return reg(rx_write(q));
}

// Returns a copy, so the caller can look through it without the lock.
std::vector<KelbeAsicPkt::TxFrame> KelbeAsicPkt::wire() const
{
	Guard g(s_->asic->model_mutex());
	return s_->wire;
}

void KelbeAsicPkt::clear_wire()
{
	Guard g(s_->asic->model_mutex());
	s_->wire.clear();
}

void KelbeAsicPkt::set_tx_paused(bool paused)
{
	Guard g(s_->asic->model_mutex());
	s_->tx_paused = paused;
	// Goes through the four queues because their doorbells may have rung during the pause.
	if (!paused)
		for (unsigned t = 0; t < 4; t++)
			s_->run_tx(t);
}

int KelbeAsicPkt::tx_done_signals() const
{
	Guard g(s_->asic->model_mutex());
	return s_->tx_signals;
}

int KelbeAsicPkt::dma_faults() const
{
	Guard g(s_->asic->model_mutex());
	return s_->faults;
}

static std::vector<std::unique_ptr<KelbeAsicPkt>> &board_pkts()
{
	static std::vector<std::unique_ptr<KelbeAsicPkt>> v;
	return v;
}

int kelbe_asic_board_attach_pkt()
{
	int n = 0;
	for (KelbeAsic *a : kelbe_asic_board()) {
		board_pkts().emplace_back(new KelbeAsicPkt(*a));
		n++;
	}
	return n;
}

// Destroys the blocks; pointers handed out by kelbe_asic_board_pkt are dead afterwards.
void kelbe_asic_board_detach_pkt()
{
	board_pkts().clear();
}

std::vector<KelbeAsicPkt *> kelbe_asic_board_pkt()
{
	std::vector<KelbeAsicPkt *> out;
	for (auto &p : board_pkts())
		out.push_back(p.get());
	return out;
}

} // namespace sim

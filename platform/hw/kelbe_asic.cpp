// Model of a Kelbe forwarding ASIC (see sim/kelbe_asic.h).
#include <sim/kelbe_asic.h>
#include <sim/mmio.h>
#include <sim/pci.h>
#include <sim/ppc.h>
#include <sim/time.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace sim {

namespace {

struct Handler {
	uint32_t start;
	uint32_t len;
	KelbeAsic::BarRead r;
	KelbeAsic::BarWrite w;
	// Subtracting instead of computing start + len keeps a range that ends at the top of the
	// 32-bit space from overflowing.
	bool covers(uint32_t a) const { return a >= start && a - start < len; }
};

// The next power of two, less one: 1 gives 0, 2 gives 1, 3 and 4 give 3, 5 gives 7.
// start_transfer() compares it with the size field of the control word.
unsigned size_code(unsigned n)
{
	if (n <= 1)
		return 0;
	unsigned p = 1;
	while (p < n)
		p <<= 1;
	return p - 1;
}

uint64_t thread_tag()
{
	/* the same for the thread's whole life: hashed once */
	thread_local uint64_t tag = (uint64_t)std::hash<std::thread::id>()(std::this_thread::get_id());
	return tag;
}

} // namespace

// The model's state. An MMIO access enters through read32() or write32(), which pick a fixed
// register, the transfer window, a handler or a plain stored word. These expect mu to be held. It
// is recursive because handlers run under it and may call the public methods again.
struct KelbeAsic::Impl {
	Options opt;
	mutable std::recursive_mutex mu;
	std::unordered_map<uint32_t, uint32_t> bar;                 /* sparse words */
	std::map<unsigned, std::unordered_map<uint32_t, uint32_t>> blocks;
	std::vector<Handler> bar_handlers;
	std::map<unsigned, std::vector<Handler>> block_handlers;

	uint32_t status = 0;
	// A set bit blocks its cause, so the model starts with everything masked.
	uint32_t mask = 0xFFFFFFFF;
	int msis = 0;

	/* master cache */
	uint32_t mc_config = 0;
	uint32_t mc_addr = 0;
	bool mc_error = false;
	// While set, a driver's write of kMcError does not clear the error.
	bool mc_sticky = false;
	bool mc_fail_next = false;
	// Set by a kMcConfig write and used up by the next transfer, so each transfer needs its own
	// configuration.
	bool mc_configured = false;
	// True while window accesses belong to a completed transfer; mc_block, mc_base and mc_count
	// say which.
	bool mc_armed = false;
	unsigned mc_block = 0;
	uint32_t mc_base = 0;
	unsigned mc_count = 0;
	uint32_t window[kMcWindowLen / 4] = {};
	std::vector<Transfer> xfers;
	int protocol_errors = 0;

	/* clock */
	uint64_t clock_base_ns = 0;   /* clock value at clock_set_at, in ns */
	uint64_t clock_set_at = 0;
	uint32_t latches = 0;

	std::vector<Access> log;
	std::unique_ptr<FnModel> bar0; /* BAR 0 as the MMIO layer sees it, big-endian */
	struct pci_dev *pdev = nullptr;

	uint32_t word(uint32_t off) const
	{
		auto it = bar.find(off);
		return it == bar.end() ? 0 : it->second;
	}

	uint32_t block_word(unsigned b, uint32_t a) const
	{
		auto bi = blocks.find(b);
		if (bi == blocks.end())
			return 0;
		auto it = bi->second.find(a);
		return it == bi->second.end() ? 0 : it->second;
	}

	// Where ranges overlap, the handler added first wins.
	const Handler *block_handler(unsigned b, uint32_t a) const
	{
		auto bi = block_handlers.find(b);
		if (bi == block_handlers.end())
			return nullptr;
		for (const Handler &h : bi->second)
			if (h.covers(a))
				return &h;
		return nullptr;
	}

	// A handler hides the stored word even when it has no read function; the read then gives 0.
	uint32_t block_read(unsigned b, uint32_t a)
	{
		if (const Handler *h = block_handler(b, a))
			return h->r ? h->r(a) : 0;
		return block_word(b, a);
	}

	void block_write(unsigned b, uint32_t a, uint32_t v)
	{
		if (const Handler *h = block_handler(b, a)) {
			if (h->w)
				h->w(a, v);
			return;
		}
		if (b == kBlockFe && a == kTsControl) {
			// Bit 0x20 is a trigger: it latches the clock and is stored as 0, so a driver reading
			// the register back sees it cleared.
			if (v & 0x20)
				latch_clock();
			blocks[b][a] = v & ~0x20u;
			return;
		}
		blocks[b][a] = v;
	}

	// The clock advances with now_ns() from the moment it was last set.
	uint64_t clock_ns() const { return clock_base_ns + (now_ns() - clock_set_at); }

	void latch_clock()
	{
		// Both halves come from one reading, so they belong together: 2.5 s is stored as 500000000
		// and 2. The third word counts latches and tells a new sample from an old one.
		uint64_t c = clock_ns();
		blocks[kBlockFe][kTsSample] = (uint32_t)(c % 1000000000ull);
		blocks[kBlockFe][kTsSample + 4] = (uint32_t)(c / 1000000000ull);
		blocks[kBlockFe][kTsSample + 8] = ++latches;
	}

	uint32_t open_pending() const { return status & ~mask; }

	void start_transfer(uint32_t control)
	{
		Transfer t;
		// For example, a config of 0x00030200 means block 2 and 3 + 1 = 4 words. The matching
		// control word is 0x8000000C, whose bits 2 to 7 hold size_code(4) = 3.
		t.block = (mc_config >> 8) & 0xF;
		t.count = ((mc_config >> 16) & 0xFF) + 1;
		t.addr = mc_addr;
		t.config = mc_config;
		t.control = control;
		t.failed = false;
		if (!mc_configured)
			protocol_errors++;
		mc_configured = false;
		// Adds one error even if both the length and the size code are wrong. The transfer still
		// goes ahead.
		if (t.count > kMcWindowLen / 4 || (((control >> 2) & 0x3F) != size_code(t.count)))
			protocol_errors++;
		// Fails before any block register is read, so no block read handler runs and the window
		// keeps its old words.
		if (mc_fail_next) {
			mc_fail_next = false;
			mc_error = true;
			t.failed = true;
			mc_armed = false;
			xfers.push_back(t);
			return;
		}
		if (t.count > kMcWindowLen / 4)
			t.count = kMcWindowLen / 4;
		// The words are fetched now, whichever direction the driver intends. Later window reads
		// return this snapshot, while window writes go on to the block at once.
		for (unsigned i = 0; i < t.count; i++)
			window[i] = block_read(t.block, t.addr + 4 * i);
		mc_block = t.block;
		mc_base = t.addr;
		mc_count = t.count;
		mc_armed = true;
		xfers.push_back(t);
	}

	uint32_t read32(uint32_t off)
	{
		// The fixed registers and the window come before the handlers, so a handler cannot replace
		// them. The offset must be a multiple of 4.
		switch (off) {
		case kDevIdReg:
			return opt.device_id_word;
		case kDevVerReg:
			return opt.device_version;
		case kIntStatus:
			return status;
		case kIntMask:
			return mask;
		case kMcConfig:
			return mc_config | (mc_error ? kMcError : 0);
		case kMcAddr:
			return mc_addr;
		default:
			break;
		}
		if (off >= kMcWindow && off < kMcWindow + kMcWindowLen) {
			unsigned i = (off - kMcWindow) / 4;
			// Reading outside a transfer is counted, but still returns what the window holds.
			if (!mc_armed || i >= mc_count)
				protocol_errors++;
			return window[i];
		}
		for (const Handler &h : bar_handlers)
			if (h.covers(off))
				return h.r ? h.r(off) : 0;
		return word(off);
	}

	/* returns true when an MSI is due */
	bool write32(uint32_t off, uint32_t v)
	{
		// Only causes that become open through this write call for an MSI. With status 0x5 and
		// mask 0x4, clearing the mask opens 0x4 and returns true; doing it again returns false.
		uint32_t before = open_pending();
		switch (off) {
		case kDevIdReg:
		case kDevVerReg:
		// Writes to the status are ignored; causes go away through clear_cause() or set_reg().
		case kIntStatus:
			return false;
		case kIntMask:
			mask = v;
			return (open_pending() & ~before) != 0;
		case kIntMaskSet:
			// Masking cannot open a cause, so no MSI can be due.
			mask |= v;
			return false;
		case kIntMaskClr:
			mask &= ~v;
			return (open_pending() & ~before) != 0;
		case kScratch:
			if (!opt.scratch_stuck)
				bar[off] = v;
			return false;
		case kMcConfig:
			// Writing the error bit as 1 clears it. The bit is kept out of mc_config because reads
			// add it from mc_error.
			if ((v & kMcError) && !mc_sticky)
				mc_error = false;
			mc_config = v & ~kMcError;
			mc_configured = true;
			// A new configuration ends the previous transfer's hold on the window.
			mc_armed = false;
			return false;
		case kMcAddr:
			mc_addr = v;
			return false;
		case kMcCtrl:
			bar[off] = v;
			// The value is stored either way, but only bit 31 starts a transfer.
			if (v & 0x80000000u)
				start_transfer(v);
			return false;
		default:
			break;
		}
		if (off >= kMcWindow && off < kMcWindow + kMcWindowLen) {
			unsigned i = (off - kMcWindow) / 4;
			window[i] = v;
			// Inside an armed transfer the word reaches the block immediately, through its handler
			// if there is one. Otherwise it only changes the window and counts as an error.
			if (mc_armed && i < mc_count)
				block_write(mc_block, mc_base + 4 * i, v);
			else
				protocol_errors++;
			return false;
		}
		for (const Handler &h : bar_handlers)
			if (h.covers(off)) {
				if (h.w)
					h.w(off, v);
				return false;
			}
		bar[off] = v;
		return false;
	}
};

KelbeAsic::KelbeAsic() : KelbeAsic(Options()) {}

KelbeAsic::KelbeAsic(const Options &o) : impl_(new Impl)
{
	impl_->opt = o;
	reset();
}

KelbeAsic::~KelbeAsic()
{
	unplug();
	delete impl_;
}

const KelbeAsic::Options &KelbeAsic::options() const { return impl_->opt; }

// Restores registers, logs and clock to their starting state. Options, handlers, the MSI count and
// a plugged device stay.
void KelbeAsic::reset()
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	Impl &m = *impl_;
	m.bar.clear();
	m.blocks.clear();
	m.status = 0;
	m.mask = 0xFFFFFFFF;
	m.mc_config = m.mc_addr = 0;
	m.mc_error = m.mc_sticky = m.mc_fail_next = m.mc_configured = m.mc_armed = false;
	m.mc_count = 0;
	for (uint32_t &w : m.window)
		w = 0;
	m.xfers.clear();
	m.protocol_errors = 0;
	m.clock_base_ns = 0;
	m.clock_set_at = now_ns();
	m.latches = 0;
	m.log.clear();
}

int KelbeAsic::plug()
{
	if (impl_->pdev)
		return -17; /* EEXIST */
	const Options &o = impl_->opt;
	// The lambdas capture this, so the object must stay at its address while plugged.
	impl_->bar0.reset(new FnModel([this](uint64_t off, unsigned w) { return mmio_read(off, w); },
				      [this](uint64_t off, unsigned w, uint64_t v) { mmio_write(off, w, v); }));
	int ret = mmio_register(o.bar0, o.bar0_len, impl_->bar0.get(), "kelbe-asic");
	if (ret) {
		impl_->bar0.reset();
		return ret;
	}
	PciDeviceDesc desc;
	desc.vendor = kVendorId;
	desc.device = o.device;
	desc.bus = o.bus;
	desc.devfn = o.devfn;
	desc.class_code = 0x020000; /* network controller */
	desc.bar[0].start = o.bar0;
	desc.bar[0].len = o.bar0_len;
	desc.msi_capable = o.msi_capable;
	/* the BAR answers before a driver probes the device */
	impl_->pdev = pci_plug(desc);
	// unplug() does nothing without a pdev, so the mapping has to be undone here.
	if (!impl_->pdev) {
		mmio_unregister(impl_->bar0.get());
		impl_->bar0.reset();
		return -12;
	}
	return 0;
}

void KelbeAsic::unplug()
{
	if (!impl_->pdev)
		return;
	// The reverse of plug(): the BAR still answers while the device is being removed.
	pci_unplug(impl_->pdev);
	impl_->pdev = nullptr;
	mmio_unregister(impl_->bar0.get());
	impl_->bar0.reset();
}

bool KelbeAsic::plugged() const { return impl_->pdev != nullptr; }
struct pci_dev *KelbeAsic::pdev() const { return impl_->pdev; }

// A look from outside: unlike an MMIO read it runs no handler, logs nothing and counts no protocol
// error.
uint32_t KelbeAsic::reg(uint32_t off) const
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	switch (off) {
	case kDevIdReg:
		return impl_->opt.device_id_word;
	case kDevVerReg:
		return impl_->opt.device_version;
	case kIntStatus:
		return impl_->status;
	case kIntMask:
		return impl_->mask;
	case kMcConfig:
		return impl_->mc_config | (impl_->mc_error ? kMcError : 0);
	case kMcAddr:
		return impl_->mc_addr;
	default:
		break;
	}
	if (off >= kMcWindow && off < kMcWindow + kMcWindowLen)
		return impl_->window[(off - kMcWindow) / 4];
	return impl_->word(off & ~3u);
}

// Changes state without the effects of a driver's write: opening a cause here raises no MSI, and
// kMcError is set or cleared even when sticky.
void KelbeAsic::set_reg(uint32_t off, uint32_t value)
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	switch (off) {
	case kIntStatus:
		impl_->status = value;
		return;
	case kIntMask:
		impl_->mask = value;
		return;
	case kMcConfig:
		impl_->mc_config = value & ~kMcError;
		impl_->mc_error = (value & kMcError) != 0;
		return;
	case kMcAddr:
		impl_->mc_addr = value;
		return;
	default:
		break;
	}
	if (off >= kMcWindow && off < kMcWindow + kMcWindowLen) {
		impl_->window[(off - kMcWindow) / 4] = value;
		return;
	}
	impl_->bar[off & ~3u] = value;
}

uint32_t KelbeAsic::block_reg(unsigned block, uint32_t addr) const
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	return impl_->block_word(block, addr);
}

// Goes past the handlers, and setting the trigger bit of kTsControl this way latches nothing.
void KelbeAsic::set_block_reg(unsigned block, uint32_t addr, uint32_t value)
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	impl_->blocks[block][addr] = value;
}

// The functions are called with the model's mutex held. Either may be empty: reads then give 0 and
// writes are dropped.
void KelbeAsic::add_bar_handler(uint32_t off, uint32_t len, BarRead r, BarWrite w)
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	impl_->bar_handlers.push_back({ off, len, std::move(r), std::move(w) });
}

void KelbeAsic::add_block_handler(unsigned block, uint32_t addr, uint32_t len, BarRead r, BarWrite w)
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	impl_->block_handlers[block].push_back({ addr, len, std::move(r), std::move(w) });
}

// Returns 1 and counts the MSI unless there is no device, or the raise gives -1 while MSI is
// disabled.
static int raise_msi_of(struct pci_dev *pdev, int *counter)
{
	if (!pdev)
		return 0;
	/* -1: interrupts are off here, the MSI is delivered later */
	if (pci_raise_msi(pdev) == -1 && !pci_state(pdev).msi_enabled)
		return 0;
	(*counter)++;
	return 1;
}

// Raises an MSI only for causes that newly become open. With 0x1 already open and nothing masked,
// raising 0x3 opens 0x2 and gives one MSI; raising 0x3 again gives none. The MSI goes out after
// the lock is released, so an interrupt handler on another thread can reach the registers.
int KelbeAsic::raise_cause(uint32_t bits)
{
	bool due;
	{
		std::lock_guard<std::recursive_mutex> g(impl_->mu);
		uint32_t before = impl_->open_pending();
		impl_->status |= bits;
		due = (impl_->open_pending() & ~before) != 0;
	}
	return due ? raise_msi_of(impl_->pdev, &impl_->msis) : 0;
}

void KelbeAsic::clear_cause(uint32_t bits)
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	impl_->status &= ~bits;
}

uint32_t KelbeAsic::cause() const
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	return impl_->status;
}

uint32_t KelbeAsic::mask() const
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	return impl_->mask;
}

int KelbeAsic::msi_count() const { return impl_->msis; }

void KelbeAsic::inject_mc_error(uint32_t addr)
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	impl_->mc_error = true;
	impl_->mc_addr = addr;
}

// Applies to one transfer; start_transfer() clears the flag when it uses it.
void KelbeAsic::fail_next_transfer()
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	impl_->mc_fail_next = true;
}

void KelbeAsic::set_mc_error_sticky(bool sticky)
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	impl_->mc_sticky = sticky;
}

std::vector<KelbeAsic::Transfer> KelbeAsic::transfers() const
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	return impl_->xfers;
}

int KelbeAsic::mc_protocol_errors() const
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	return impl_->protocol_errors;
}

// The time is kept in nanoseconds: 5 s and 250 ns become 5000000250, counted on from now.
void KelbeAsic::set_clock(uint32_t sec, uint32_t ns)
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	impl_->clock_base_ns = (uint64_t)sec * 1000000000ull + ns;
	impl_->clock_set_at = now_ns();
}

std::vector<KelbeAsic::Access> KelbeAsic::accesses() const
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	return impl_->log;
}

std::vector<KelbeAsic::Access> KelbeAsic::writes_at(uint32_t off) const
{
	std::vector<Access> out;
	// Works on the copy that accesses() returns, so no lock is needed here. Logged offsets are
	// word-aligned: a byte write at 0x12 is found under 0x10.
	for (const Access &a : accesses())
		if (a.write && a.off == off)
			out.push_back(a);
	return out;
}

// Also drops the transfer list and the protocol error count, but leaves the registers alone.
void KelbeAsic::clear_accesses()
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	impl_->log.clear();
	impl_->xfers.clear();
	impl_->protocol_errors = 0;
}

uint64_t KelbeAsic::mmio_read(uint64_t off, unsigned width)
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	uint32_t base = (uint32_t)off & ~3u;
	// A narrow read still reads the whole register, with all its effects, and the log holds the
	// full word.
	uint32_t w = impl_->read32(base);
	impl_->log.push_back({ base, false, w, now_ns(), thread_tag(), next_event_seq() });
	if (width >= 4)
		return w;
	// Big-endian lanes: a byte at offset 0 of the word is bits 24 to 31 (shift 24), and a halfword
	// at offset 2 is the low half (shift 0).
	unsigned shift = 8 * (4 - width - (unsigned)(off - base));
	return (w >> shift) & ((1u << (8 * width)) - 1);
}

// Lets a caller hold the model still over several calls; being recursive, it does not block that
// thread's own calls.
std::recursive_mutex &KelbeAsic::model_mutex() const
{
	return impl_->mu;
}

void KelbeAsic::mmio_write(uint64_t off, unsigned width, uint64_t value)
{
	bool msi;
	{
		std::lock_guard<std::recursive_mutex> g(impl_->mu);
		if (width > 4)
			return;
		uint32_t base = (uint32_t)off & ~3u;
		uint32_t v = (uint32_t)value;
		if (width < 4) {
			/* narrower stores merge into their register */
			unsigned shift = 8 * (4 - width - (unsigned)(off - base));
			uint32_t m = ((1u << (8 * width)) - 1) << shift;
			// The old value comes from read32(), so a register's read handler runs on a narrow
			// write too. A byte 0xAB at offset 1 has shift 16 and replaces only bits 16 to 23.
			v = (impl_->read32(base) & ~m) | (((uint32_t)value << shift) & m);
		}
		impl_->log.push_back({ base, true, v, now_ns(), thread_tag(), next_event_seq() });
		msi = impl_->write32(base, v);
	}
	// Raised after the lock is released, as in raise_cause().
	if (msi)
		raise_msi_of(impl_->pdev, &impl_->msis);
}

/* ---- the board's ASICs ---- */

namespace {
std::vector<std::unique_ptr<KelbeAsic>> &board_asics()
{
	// Allocated once and never freed, so no ASIC is torn down by static destructors at exit.
	static auto *v = new std::vector<std::unique_ptr<KelbeAsic>>;
	return *v;
}
} // namespace

int kelbe_asic_board_plug(unsigned count)
{
	static const uint64_t bars[] = { 0xD0000000ull, 0xE0000000ull, 0xE8000000ull };
	// Plugs at most three, on buses 2, 3 and 4. The first failure ends the loop, and the ASICs
	// plugged before it stay on the board.
	for (unsigned i = 0; i < count && i < 3; i++) {
		KelbeAsic::Options o;
		o.bar0 = bars[i];
		o.bus = 2 + i;
		std::unique_ptr<KelbeAsic> a(new KelbeAsic(o));
		int ret = a->plug();
		if (ret)
			return ret;
		board_asics().push_back(std::move(a));
	}
	return 0;
}

void kelbe_asic_board_unplug()
{
	// Destroying each ASIC unplugs it, which also ends the life of pointers from
	// kelbe_asic_board().
	board_asics().clear();
}

std::vector<KelbeAsic *> kelbe_asic_board()
{
	std::vector<KelbeAsic *> out;
	for (auto &a : board_asics())
		out.push_back(a.get());
	return out;
}

} // namespace sim

// Model of the board FPGA and its CPLD register window (see sim/fpga_cpld.h).
#include <sim/fpga_cpld.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include <sim/ppc.h>

#include "fpga_cpld_glue.h"

namespace sim {

namespace {

/* Register rules of the CPLD, in the big-endian view. Offsets without a
 * rule are read-write with reset value 0. */
const CpldFpga::Rule kRules[] = {
	/* off     reset        read-only    write-1-clear name */
	{ 0x0000, 0x00000000, 0xFFFFFFFF, 0x00000000, "cp_version" },
	{ 0x000C, 0x00000000, 0xFFFFFFFF, 0x00000000, "cp_status" },
	{ 0x0024, 0x00000000, 0x00000000, 0xFFFFFFFF, "rp_locint_status" },
	{ 0x0028, 0xFFFFFFFF, 0x00000000, 0x00000000, "rp_locint_mask" },
	{ 0x0034, 0x00000000, 0x00000000, 0xFFFFFFFF, "rp_cardint_status" },
	{ 0x0038, 0xFFFFFFFF, 0x00000000, 0x00000000, "rp_cardint_mask" },
	/* TOLV: causes 0, 2-5, 30 clear by writing 1; the peer's state
	 * (16-17) and backplane lock (20) belong to the other board */
	{ 0x003C, 0x00000000, 0x00130000, 0x4000003D, "rp_tolvint_status" },
	{ 0x0060, 0x00000000, 0xFFFFFFFF, 0x00000000, "rp_dabrin_evfc_test" },
	{ 0x0080, 0x00000000, 0xFFFFFFFF, 0x00000000, "board_id" },
	{ 0x0408, 0x00000000, 0x00000000, 0xFFFFFFFF, "cc_cp_interrupt_status" },
	{ 0x0608, 0x00000000, 0x00000000, 0xFFFFFFFF, "fp_cp_interrupt_status" },
	{ 0x1020, 0x00000000, 0xFFFFFFFF, 0x00000000, "zarlink_sts" },
	{ 0x1644, 0x00000000, 0x00000000, 0xFFFFFFFF, "qvp_chasint_status" },
	{ 0x1648, 0xFFFFFFFF, 0x00000000, 0x00000000, "qvp_chasint_mask" },
	{ 0x1650, 0x00000000, 0xFFFFFFFF, 0x00000000, "qvp_chassis_status" },
	{ 0x1658, 0x00000000, 0xFFFFFFFF, 0x00000000, "misc_pending_intr" },
	{ 0x200C, 0x00000000, 0xFFFFFFFF, 0x00000000, "talun_voltage_status" },
};

// Assembling the word byte by byte makes the result independent of host byte order and of
// alignment: bytes 12 34 56 78 give 0x12345678.
uint32_t be_get(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

void be_put(uint8_t *p, uint32_t v)
{
	p[0] = v >> 24;
	p[1] = v >> 16;
	p[2] = v >> 8;
	p[3] = v;
}

uint32_t bswap(uint32_t v)
{
	return __builtin_bswap32(v);
}

} // namespace

struct CpldFpga::Impl {
	Options opt;
	std::vector<uint8_t> win;
	std::map<uint32_t, Rule> rules;
	std::vector<Access> log;
	unsigned long nreads = 0;
	int msis = 0;
	// Set while deliver() loops, so a register write made by a handler cannot start a second,
	// nested delivery.
	bool in_delivery = false;
	glue::Device *dev = nullptr;
	mutable std::recursive_mutex mu;

	// The low two offset bits are dropped, so 0x3E reads the word at 0x3C. The offset must lie
	// inside win, as nothing here checks it.
	uint32_t be(uint32_t off) const { return be_get(&win[off & ~3u]); }
	void set_be(uint32_t off, uint32_t v) { be_put(&win[off & ~3u], v); }

	/* A driver write of the register value v (big-endian view). */
	void store(uint32_t off, uint32_t v)
	{
		uint32_t old = be(off);
		auto it = rules.find(off & ~3u);
		if (it == rules.end()) {
			set_be(off, v);
			return;
		}
		const Rule &r = it->second;
		uint32_t rw = ~r.ro_mask & ~r.w1c_mask;
		// Read-only bits keep their old value, plain bits take v, and write-1-clear bits stay set
		// only where v has a 0. A bit in both masks counts as read-only. For rp_tolvint_status
		// holding 0x00010005, writing 0x00000001 leaves 0x00010004.
		uint32_t res = (old & r.ro_mask) | (v & rw) | (old & r.w1c_mask & ~r.ro_mask & ~v);
		set_be(off, res);
	}

	bool pending() const
	{
		// A set mask bit blocks its cause: status 0x5 with mask 0xFFFFFFFE leaves 0x1 pending.
		uint32_t loc = be(kLocStatus) & ~be(kLocMask);
		uint32_t chas = be(kChasStatus) & ~be(kChasMask);
		return loc || chas;
	}
};

CpldFpga::CpldFpga() : CpldFpga(Options()) {}

CpldFpga::CpldFpga(const Options &o) : impl_(new Impl)
{
	impl_->opt = o;
	// The window has at least 0x80000 bytes even if the BAR is shorter; the BAR itself is still
	// registered with the length from the options.
	impl_->win.assign(o.bar0_len < 0x80000 ? 0x80000 : o.bar0_len, 0);
	for (const Rule &r : kRules)
		impl_->rules[r.off] = r;
	// Runs after the rules are loaded because it takes the reset values from them.
	reset();
}

CpldFpga::~CpldFpga()
{
	// The plugged device holds a pointer back to this model, so it has to go before impl_ is
	// freed.
	unplug();
	delete impl_;
}

const CpldFpga::Options &CpldFpga::options() const { return impl_->opt; }

void CpldFpga::add_rule(const Rule &r)
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	// Replaces an earlier rule for the same word and loads the new reset value at once, discarding
	// what the register held.
	impl_->rules[r.off & ~3u] = r;
	impl_->set_be(r.off, r.reset);
}

void CpldFpga::reset()
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	std::fill(impl_->win.begin(), impl_->win.end(), 0);
	for (auto &kv : impl_->rules)
		impl_->set_be(kv.first, kv.second.reset);
	// Written after the rules, so that the options win over a rule's reset value at these offsets.
	// The access log and the counters survive a reset.
	impl_->set_be(0x0, impl_->opt.cpld_version);
	impl_->set_be(kBoardId, impl_->opt.identity);
}

uint32_t CpldFpga::reg(uint32_t off) const
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	return impl_->be(off);
}

// Test-side access: it bypasses the read-only and write-1-clear rules, is not logged, and raises
// no MSI even if it makes a cause pending.
void CpldFpga::set_reg(uint32_t off, uint32_t value)
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	impl_->set_be(off, value);
}

uint32_t CpldFpga::word_le(uint32_t off) const { return bswap(reg(off)); }
void CpldFpga::set_word_le(uint32_t off, uint32_t value) { set_reg(off, bswap(value)); }

uint64_t CpldFpga::mmio_read(uint64_t off, unsigned width)
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	impl_->nreads++;
	// A read past the window returns all ones, but it has already been counted.
	if (off + width > impl_->win.size())
		return ~0ull;
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++)
		v = v << 8 | impl_->win[off + i];
	return v;
}

void CpldFpga::mmio_write(uint64_t off, unsigned width, uint64_t value)
{
	bool raise = false;
	{
		std::lock_guard<std::recursive_mutex> g(impl_->mu);
		if (off + width > impl_->win.size() || width > 4)
			return;
		// Logs the value as the driver passed it, before merging and rules. Writes rejected above
		// leave no entry.
		impl_->log.push_back({ (uint32_t)off, width, (uint32_t)value, next_event_seq() });
		// Only the step from nothing pending to something pending raises an MSI; a write made
		// while a cause is already pending does not.
		bool before = impl_->pending();
		/* narrower accesses are merged into their register; the rules
		 * apply to the register */
		uint32_t base = (uint32_t)off & ~3u;
		uint8_t bytes[4];
		// Starts from the current register so that untouched bytes keep their value. Writing the
		// byte 0xAB at 0x29 while rp_locint_mask is 0xFFFFFFFF gives 0xFFABFFFF. Bytes that would
		// run into the next word are dropped.
		be_put(bytes, impl_->be(base));
		for (unsigned i = 0; i < width; i++) {
			unsigned idx = (unsigned)(off - base) + i;
			if (idx < 4)
				bytes[idx] = (uint8_t)(value >> (8 * (width - 1 - i)));
		}
		impl_->store(base, be_get(bytes));
		/* opening the mask of a pending cause raises the MSI */
		raise = !before && impl_->pending();
	}
	if (raise)
		deliver();
}

bool CpldFpga::cause_pending() const
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	return impl_->pending();
}

int CpldFpga::deliver()
{
	int n = 0;

	if (!impl_->dev || impl_->in_delivery)
		return 0;
	impl_->in_delivery = true;
	// Repeats while a cause is pending, as a handler may clear only some of them. The limit of 16
	// ends the loop if the handlers never clear the cause, and a result of 0 ends it after
	// counting that MSI.
	while (n < 16 && cause_pending()) {
		/* -1: left pending (interrupts off here); it runs later */
		int handled = glue::raise_msi(impl_->dev);
		if (handled < 0)
			break;
		impl_->msis++;
		n++;
		if (handled == 0)
			break;
	}
	impl_->in_delivery = false;
	return n;
}

// Adds the bits to those already latched. Masked bits stay in the status until a write opens the
// mask. The returned MSI count may also include work for a pending chassis cause.
int CpldFpga::raise_local(uint32_t bits)
{
	{
		std::lock_guard<std::recursive_mutex> g(impl_->mu);
		impl_->set_be(kLocStatus, impl_->be(kLocStatus) | bits);
	}
	return deliver();
}

int CpldFpga::raise_chassis(uint32_t bits)
{
	{
		std::lock_guard<std::recursive_mutex> g(impl_->mu);
		impl_->set_be(kChasStatus, impl_->be(kChasStatus) | bits);
	}
	return deliver();
}

// Raises one MSI without setting or checking a cause register. Returns 1 if it was taken, 0 if
// unplugged or refused.
int CpldFpga::raise_fpga_msi()
{
	if (!impl_->dev || glue::raise_msi(impl_->dev) < 0)
		return 0;
	impl_->msis++;
	return 1;
}

int CpldFpga::dying_gasp()
{
	return glue::raise_hwirq(impl_->opt.dying_gasp_hwirq);
}

int CpldFpga::msi_count() const { return impl_->msis; }

std::vector<CpldFpga::Access> CpldFpga::writes() const
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	return impl_->log;
}

// Matches the exact offset of the access: a byte write at 0x29 is not found under 0x28.
std::vector<CpldFpga::Access> CpldFpga::writes_at(uint32_t off) const
{
	std::vector<Access> out;
	for (const Access &a : writes())
		if (a.off == off)
			out.push_back(a);
	return out;
}

// Also restarts the read count, but leaves the MSI count alone.
void CpldFpga::clear_writes()
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	impl_->log.clear();
	impl_->nreads = 0;
}

unsigned long CpldFpga::reads() const
{
	std::lock_guard<std::recursive_mutex> g(impl_->mu);
	return impl_->nreads;
}

int CpldFpga::plug()
{
	if (impl_->dev)
		return -17; /* EEXIST */
	// The glue sets impl_->dev before it adds the PCI device, so plugged() is already true during
	// a driver's probe; it is null again if adding fails.
	return glue::plug(this, &impl_->dev);
}

void CpldFpga::unplug()
{
	if (!impl_->dev)
		return;
	// dev is cleared only afterwards, so the model still counts as plugged while the PCI device is
	// being removed.
	glue::unplug(impl_->dev);
	impl_->dev = nullptr;
}

bool CpldFpga::plugged() const { return impl_->dev != nullptr; }

struct pci_dev *CpldFpga::pdev() const
{
	return impl_->dev ? glue::pdev(impl_->dev) : nullptr;
}

} // namespace sim

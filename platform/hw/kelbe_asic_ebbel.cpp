/*
 * Ebbel event block of the Kelbe ASIC model: two MAC-learning caches and
 * the OAM table with their status, enable and clear registers, behind the
 * model's FE block handlers. It drives cause 22 of the ASIC.
 */
#include <sim/kelbe_asic_ebbel.h>
#include <sim/kelbe_asic.h>

#include <map>
#include <mutex>

namespace sim {

namespace {
// Guest register accesses arrive through the FE block handlers at State::read and State::write,
// while learn and post_oam change the same State from the model's side. Both kinds of change run
// under mu and then ask line_change whether the interrupt level moved. The answer is handed to
// apply after mu is released, which raises or clears the cause on the ASIC. The handlers hold weak
// references, so they go quiet once the KelbeEbbel that owns the State is gone.
constexpr unsigned kFe = KelbeAsic::kBlockFe;
constexpr uint32_t kCause22 = 1u << 22;

// Block addresses of one cache: valid starts four bitmap words and entries starts records of 32
// bytes, while clear, enable and disable are single words that act on bit 0 of the value written.
struct CacheRegs {
	uint32_t valid, entries, clear, enable, disable;
};
// The order must match State::cache, because the same index picks a row here and a cache there.
const CacheRegs kCaches[2] = {
	{ 0xA80048, 0xA90000, 0xA80068, 0xA8006C, 0xA80070 },
	{ 0x9C0064, 0x9C8000, 0x9C0038, 0x9C003C, 0x9C0040 },
};
} // namespace

struct KelbeEbbel::State {
	KelbeAsic *asic;
	mutable std::recursive_mutex mu;
	// The status words latch events until the guest writes ones to their clear registers; the
	// enable words decide what top_status passes on.
	uint32_t top_enable = 0, enable_a = 0, status_a = 0, enable_b = 0, status_b = 0;
	uint32_t top_clears = 0;
	struct Cache {
		uint32_t valid[4] = {};
		uint32_t words[kCacheEntries][8] = {};
		// Gates the event in learn, not the learning: an entry still becomes valid while this is
		// off.
		bool intr_on = false;
		int clears = 0;
	} cache[2];
	uint32_t oam_valid = 0;
	uint32_t oam_slot[kOamSlotCount] = {};
	/* the OAM clear sequence: the first word of a pair, the step reached
	 * and its bits */
	uint32_t oam_cmd = 0;
	int oam_step = 0;
	uint32_t oam_bits = 0;
	int oam_errors = 0;
	// The level last handed to the ASIC, kept so that line_change reports edges and not repeats.
	bool line_up = false;

	uint32_t top_status() const
	{
		// Computed on demand and not stored, so a summary bit drops by itself once its source is
		// cleared or disabled.
		uint32_t s = 0;
		if (status_a & enable_a)
			s |= 0x4;
		if (status_b & enable_b)
			s |= 0x1;
		return s;
	}

	/* +1 raise, -1 clear, 0 nothing; the caller acts on the ASIC */
	int line_change()
	{
		// Both enable levels must agree. With A pending and enabled the summary is 0x4; a
		// top_enable of 0x1 masks it to 0 and the line stays down.
		bool up = (top_status() & top_enable) != 0;
		if (up == line_up)
			return 0;
		line_up = up;
		return up ? 1 : -1;
	}

	// Call with mu released, so that this block does not hold its own lock while it enters the
	// ASIC model.
	void apply(int change)
	{
		if (change > 0)
			asic->raise_cause(kCause22);
		else if (change < 0)
			asic->clear_cause(kCause22);
	}

	// Reading has no side effects. Addresses that match nothing here, such as the caches' clear,
	// enable and disable words, read as 0.
	uint32_t read(uint32_t a)
	{
		std::lock_guard<std::recursive_mutex> g(mu);
		switch (a) {
		case kTopEnable:
			return top_enable;
		case kTopStatus:
			return top_status();
		case kEnableA:
			return enable_a;
		case kStatusA:
			return status_a;
		case kEnableB:
			return enable_b;
		case kStatusB:
			return status_b;
		case kOamValid:
			return oam_valid;
		default:
			break;
		}
		for (const Cache &c : cache) {
			const CacheRegs &r = kCaches[&c - cache];
			if (a >= r.valid && a < r.valid + 16)
				return c.valid[(a - r.valid) / 4];
			// Offset 0x24 into the entries is 36 bytes: 36 / 32 picks entry 1, and the remaining 4
			// bytes pick its word 1.
			if (a >= r.entries && a < r.entries + 32 * kCacheEntries)
				return c.words[(a - r.entries) / 32][((a - r.entries) % 32) / 4];
		}
		if (a >= kOamSlots && a < kOamSlots + 4 * kOamSlotCount)
			return oam_slot[(a - kOamSlots) / 4];
		return 0;
	}

	// Clearing OAM valid bits takes three pairs with commands 1, 0, 1 and the same bits in each.
	// For slot 2 the guest writes (1, 0x4), (0, 0x4), (1, 0x4), and the third pair clears bit 2 of
	// oam_valid.
	void oam_clear_word(uint32_t bits)
	{
		uint32_t want = oam_step == 1 ? 0 : 1;
		if (oam_cmd != want || (oam_step && bits != oam_bits)) {
			oam_errors++;
			oam_step = 0;
			// A wrong pair with command 1 can still open a new sequence, so it falls through to
			// step 0. After (1, 0x4), (1, 0x8) one error is counted and the sequence now waits for
			// (0, 0x8).
			if (oam_cmd != 1)
				return;
		}
		if (oam_step == 0) {
			oam_bits = bits;
			oam_step = 1;
		} else if (oam_step == 1) {
			oam_step = 2;
		} else {
			oam_valid &= ~bits;
			oam_step = 0;
		}
	}

	void write(uint32_t a, uint32_t v)
	{
		int change;
		{
			std::lock_guard<std::recursive_mutex> g(mu);
			switch (a) {
			case kTopEnable:
				top_enable = v;
				break;
			// Counted and nothing more: the top status follows A and B, so it has no latch of its
			// own to clear.
			case kTopClear:
				top_clears++;
				break;
			case kEnableA:
				enable_a = v;
				break;
			// Takes away just the bits written, whereas kEnableA replaces the whole word.
			case kDisableA:
				enable_a &= ~v;
				break;
			case kStatusAClear:
				status_a &= ~v;
				break;
			case kEnableB:
				enable_b = v;
				break;
			case kStatusBClear:
				status_b &= ~v;
				break;
			// Direct writes are ignored; the guest clears these bits through the kOamClear
			// sequence.
			case kOamValid:
				break;
			case kOamClear:
				oam_cmd = v;
				break;
			case kOamClear + 4:
				oam_clear_word(v);
				break;
			default:
				for (Cache &c : cache) {
					const CacheRegs &r = kCaches[&c - cache];
					// Valid bits are cleared by writing ones: 0x5 to the first word forgets
					// entries 0 and 2.
					if (a >= r.valid && a < r.valid + 16)
						c.valid[(a - r.valid) / 4] &= ~v;
					else if (a == r.clear && (v & 1))
						c.clears++;
					else if (a == r.enable && (v & 1))
						c.intr_on = true;
					else if (a == r.disable && (v & 1))
						c.intr_on = false;
					else if (a >= r.entries && a < r.entries + 32 * kCacheEntries)
						c.words[(a - r.entries) / 32][((a - r.entries) % 32) / 4] = v;
				}
				if (a >= kOamSlots && a < kOamSlots + 4 * kOamSlotCount)
					oam_slot[(a - kOamSlots) / 4] = v;
				break;
			}
			// Taken under mu with the update, as nearly any write may move the level; when it did
			// not move, apply does nothing.
			change = line_change();
		}
		apply(change);
	}
};

KelbeEbbel::KelbeEbbel(KelbeAsic &asic) : s_(std::make_shared<State>())
{
	s_->asic = &asic;
	// The destructor removes no handlers, so they must not keep the State alive or point at it
	// directly. After destruction reads give 0 and writes are dropped.
	std::weak_ptr<State> ws = s_;
	auto rd = [ws](uint32_t a) -> uint32_t {
		auto s = ws.lock();
		return s ? s->read(a) : 0;
	};
	auto wr = [ws](uint32_t a, uint32_t v) {
		if (auto s = ws.lock())
			s->write(a, v);
	};
	asic.add_block_handler(kFe, 0x000010, 0x10, rd, wr);
	asic.add_block_handler(kFe, 0xA00010, 0x10, rd, wr);
	asic.add_block_handler(kFe, 0x800010, 0x10, rd, wr);
	for (const CacheRegs &r : kCaches) {
		asic.add_block_handler(kFe, r.valid, 16, rd, wr);
		asic.add_block_handler(kFe, r.entries, 32 * kCacheEntries, rd, wr);
		asic.add_block_handler(kFe, r.clear, 4, rd, wr);
		asic.add_block_handler(kFe, r.enable, 4, rd, wr);
		asic.add_block_handler(kFe, r.disable, 4, rd, wr);
	}
	asic.add_block_handler(kFe, kOamValid, 0x10, rd, wr);
	asic.add_block_handler(kFe, kOamSlots, 4 * kOamSlotCount, rd, wr);
}

KelbeEbbel::~KelbeEbbel() = default;

// Fills entry n, wrapped to the cache size, and marks it valid under one lock, so a register read
// cannot find the valid bit without the new words.
void KelbeEbbel::learn(Cache c, unsigned n, const uint32_t words[8])
{
	int change;
	{
		std::lock_guard<std::recursive_mutex> g(s_->mu);
		State::Cache &k = s_->cache[c];
		n %= kCacheEntries;
		for (int i = 0; i < 8; i++)
			k.words[n][i] = words[i];
		// The bitmap has four words, so kCacheEntries must not exceed 128.
		k.valid[n / 32] |= 1u << (n % 32);
		// Tested at the moment of learning: turning the interrupt on later does not report entries
		// learned before.
		if (k.intr_on) {
			if (c == A)
				s_->status_a |= kStatusAMac;
			else
				s_->status_b |= kStatusBMac;
		}
		change = s_->line_change();
	}
	s_->apply(change);
}

void KelbeEbbel::post_oam(unsigned slot, uint32_t word)
{
	int change;
	{
		std::lock_guard<std::recursive_mutex> g(s_->mu);
		slot %= kOamSlotCount;
		s_->oam_slot[slot] = word;
		// One bit per slot in a 32-bit word, which limits kOamSlotCount to 32.
		s_->oam_valid |= 1u << slot;
		// Status latches just when the OAM enable is already set. A word posted earlier shows in
		// oam_valid but brings no interrupt when the enable comes later.
		if (s_->enable_a & kStatusAOam)
			s_->status_a |= kStatusAOam;
		change = s_->line_change();
	}
	s_->apply(change);
}

bool KelbeEbbel::mac_valid(Cache c, unsigned n) const
{
	std::lock_guard<std::recursive_mutex> g(s_->mu);
	n %= kCacheEntries;
	// Entry 37, for example, is bit 5 of word 1.
	return (s_->cache[c].valid[n / 32] >> (n % 32)) & 1;
}

unsigned KelbeEbbel::mac_valid_count(Cache c) const
{
	std::lock_guard<std::recursive_mutex> g(s_->mu);
	unsigned n = 0;
	for (uint32_t w : s_->cache[c].valid)
		n += (unsigned)__builtin_popcount(w);
	return n;
}

uint32_t KelbeEbbel::oam_valid() const
{
	std::lock_guard<std::recursive_mutex> g(s_->mu);
	return s_->oam_valid;
}

bool KelbeEbbel::mac_intr_on(Cache c) const
{
	std::lock_guard<std::recursive_mutex> g(s_->mu);
	return s_->cache[c].intr_on;
}

int KelbeEbbel::mac_intr_clears(Cache c) const
{
	std::lock_guard<std::recursive_mutex> g(s_->mu);
	return s_->cache[c].clears;
}

bool KelbeEbbel::oam_intr_on() const
{
	std::lock_guard<std::recursive_mutex> g(s_->mu);
	return (s_->enable_a & kStatusAOam) != 0;
}

uint32_t KelbeEbbel::reg(uint32_t addr) const { return s_->read(addr); }

int KelbeEbbel::oam_clear_errors() const
{
	std::lock_guard<std::recursive_mutex> g(s_->mu);
	return s_->oam_errors;
}

bool KelbeEbbel::line() const
{
	std::lock_guard<std::recursive_mutex> g(s_->mu);
	return s_->line_up;
}

/* ---- the board's blocks ---- */

namespace {
std::vector<std::unique_ptr<KelbeEbbel>> &board_ebbels()
{
	// Allocated once and not freed, so the blocks are not destroyed by static destructors at exit.
	static auto *v = new std::vector<std::unique_ptr<KelbeEbbel>>;
	return *v;
}
} // namespace

// Appends one block per ASIC on the board and returns how many it added. Detach before attaching
// again, since earlier blocks are kept.
int kelbe_asic_board_attach_ebbel()
{
	int n = 0;
	for (KelbeAsic *a : kelbe_asic_board()) {
		board_ebbels().emplace_back(new KelbeEbbel(*a));
		n++;
	}
	return n;
}

// Destroys the blocks, which turns their handlers inert and leaves pointers from
// kelbe_asic_board_ebbel dangling.
void kelbe_asic_board_detach_ebbel()
{
	board_ebbels().clear();
}

std::vector<KelbeEbbel *> kelbe_asic_board_ebbel()
{
	std::vector<KelbeEbbel *> out;
	for (auto &p : board_ebbels())
		out.push_back(p.get());
	return out;
}

} // namespace sim

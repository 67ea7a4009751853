// Models of the TALUN board's CCSR space and of the board controller's
// window as the boot code reaches it.
#include <sim/ccsr.h>
#include <sim/ppc.h>
#include <sim/time.h>
#include <sim/uart.h>

#include <cerrno>

// Simulates two memory-mapped register windows as maps of 32-bit big-endian words, with narrower
// accesses cut out of or merged into a word. CCSR reads prefer a preset over the stored value, and
// offsets belonging to a UART go to its model instead. Accesses are logged with a sequence number
// and time, except UART traffic and board controller reads. Writing the key to the controller's
// reset register triggers a board reset. Both windows are mapped by board_hw_init(), which runs
// when either model is first asked for.
extern "C" void sim_board_reset(void);
sim::Uart16550 *sim_ccsr_uart(uint64_t offset);

namespace sim {

namespace {
// For word 0x11223344, offset 1 and width 1 give a shift of 16 and the result 0x22; offset 2 and
// width 2 give 0x3344. The bytes must not cross the word's end.
uint32_t be_part(uint32_t word, uint64_t offset, unsigned width)
{
	/* the bytes [offset, offset + width) of a big-endian word at offset & ~3 */
	unsigned shift = (unsigned)(8 * (4 - width - (offset & 3)));
	// Full width is handled apart, because shifting a 32-bit value by 32 is undefined.
	uint32_t mask = width >= 4 ? 0xffffffffu : ((1u << (8 * width)) - 1);
	return (word >> shift) & mask;
}

// The reverse of be_part(): writing 0xaa with width 1 at offset 3 turns 0x11223344 into
// 0x112233aa.
uint32_t be_merge(uint32_t word, uint64_t offset, unsigned width, uint32_t value)
{
	unsigned shift = (unsigned)(8 * (4 - width - (offset & 3)));
	uint32_t mask = width >= 4 ? 0xffffffffu : ((1u << (8 * width)) - 1);
	return (word & ~(mask << shift)) | ((value & mask) << shift);
}

void default_presets(std::map<uint64_t, uint32_t> &p)
{
	p.clear();
	p[CcsrModel::kGpioData] = 0x02000000;       /* board revision 2 */
	p[CcsrModel::kUsb1ClockValid] = 0x00000001; /* PHY clocks valid */
	p[CcsrModel::kUsb2ClockValid] = 0x00000001;
}
} // namespace

CcsrModel::CcsrModel() { default_presets(presets_); }

uint64_t CcsrModel::read(uint64_t offset, unsigned width)
{
	// UART registers are a byte wide and picked by the low three bits of the offset. This path
	// returns before mu_ is taken and leaves no log entry.
	if (Uart16550 *u = sim_ccsr_uart(offset))
		return u->read((unsigned)(offset & 7));
	std::lock_guard<std::mutex> g(mu_);
	uint64_t word_off = offset & ~3ull;
	uint32_t word;
	// A preset hides what was written. Writes are still stored and show up once clear_preset()
	// removes it.
	auto p = presets_.find(word_off);
	if (p != presets_.end())
		word = p->second;
	else {
		auto r = regs_.find(word_off);
		word = r == regs_.end() ? 0 : r->second;
	}
	uint64_t v = width >= 4 ? word : be_part(word, offset, width);
	if (width == 8) {
		auto r = regs_.find(word_off + 4);
		// The lower address holds the high half, as in big-endian memory: words 0x1 and 0x2 read
		// as 0x0000000100000002. write() splits the value the same way.
		v = (uint64_t)word << 32 | (r == regs_.end() ? 0 : r->second);
	}
	log_.push_back({next_event_seq(), offset, width, false, v, now_ns()});
	return v;
}

void CcsrModel::write(uint64_t offset, unsigned width, uint64_t value)
{
	if (Uart16550 *u = sim_ccsr_uart(offset)) {
		u->write((unsigned)(offset & 7), (uint8_t)value);
		return;
	}
	std::lock_guard<std::mutex> g(mu_);
	uint64_t word_off = offset & ~3ull;
	if (width == 8) {
		regs_[word_off] = (uint32_t)(value >> 32);
		regs_[word_off + 4] = (uint32_t)value;
	} else if (width == 4) {
		regs_[word_off] = (uint32_t)value;
	} else {
		// Merges with the stored word, not with a preset, and a word never written counts as 0.
		regs_[word_off] = be_merge(regs_[word_off], offset, width, (uint32_t)value);
	}
	// Logs the offset, width and value as the caller gave them, not the merged word.
	log_.push_back({next_event_seq(), offset, width, true, value, now_ns()});
}

void CcsrModel::preset(uint64_t offset, uint32_t value)
{
	std::lock_guard<std::mutex> g(mu_);
	presets_[offset & ~3ull] = value;
}

void CcsrModel::clear_preset(uint64_t offset)
{
	std::lock_guard<std::mutex> g(mu_);
	presets_.erase(offset & ~3ull);
}

// Looks up a word in the same order as read(), but adds nothing to the log.
uint32_t CcsrModel::reg(uint64_t offset) const
{
	std::lock_guard<std::mutex> g(mu_);
	auto p = presets_.find(offset & ~3ull);
	if (p != presets_.end())
		return p->second;
	auto r = regs_.find(offset & ~3ull);
	return r == regs_.end() ? 0 : r->second;
}

std::vector<RegAccess> CcsrModel::accesses() const
{
	std::lock_guard<std::mutex> g(mu_);
	return log_;
}

std::vector<RegAccess> CcsrModel::writes() const
{
	std::lock_guard<std::mutex> g(mu_);
	std::vector<RegAccess> out;
	for (auto &a : log_)
		if (a.write)
			out.push_back(a);
	return out;
}

void CcsrModel::clear_log()
{
	std::lock_guard<std::mutex> g(mu_);
	log_.clear();
}

void CcsrModel::reset()
{
	std::lock_guard<std::mutex> g(mu_);
	regs_.clear();
	log_.clear();
	// Also drops presets set through preset() and brings back the defaults.
	default_presets(presets_);
}

uint64_t BoardController::read(uint64_t offset, unsigned width)
{
	std::lock_guard<std::mutex> g(mu_);
	auto r = regs_.find(offset & ~3ull);
	uint32_t word = r == regs_.end() ? 0 : r->second;
	return width >= 4 ? word : be_part(word, offset, width);
}

void BoardController::write(uint64_t offset, unsigned width, uint64_t value)
{
	bool reset_now = false;
	{
		std::lock_guard<std::mutex> g(mu_);
		uint64_t word_off = offset & ~3ull;
		regs_[word_off] = width >= 4 ? (uint32_t)value
					     : be_merge(regs_[word_off], offset, width, (uint32_t)value);
		log_.push_back({next_event_seq(), offset, width, true, value, now_ns()});
		// Only a single 32-bit write of the key counts; building it up from narrower writes stores
		// the value but doesn't reset the board.
		if (offset == kResetReg && width == 4 && (uint32_t)value == kResetKey) {
			resets_++;
			reset_now = true;
		}
	}
	// Called after mu_ is released, because a reset path that came back to this model would
	// otherwise deadlock.
	if (reset_now)
		sim_board_reset();
}

std::vector<RegAccess> BoardController::writes() const
{
	std::lock_guard<std::mutex> g(mu_);
	return log_;
}

// Sets a value for later reads without logging it or triggering a reset, even at the reset
// register.
void BoardController::set_reg(uint64_t offset, uint32_t value)
{
	std::lock_guard<std::mutex> g(mu_);
	regs_[offset & ~3ull] = value;
}

int BoardController::resets() const
{
	std::lock_guard<std::mutex> g(mu_);
	return resets_;
}

void BoardController::reset()
{
	std::lock_guard<std::mutex> g(mu_);
	regs_.clear();
	log_.clear();
	resets_ = 0;
}

CcsrModel &ccsr()
{
	static CcsrModel *m = new CcsrModel;
	// Runs after m is initialised, since board_hw_init() calls ccsr() again and would otherwise
	// re-enter the static's initialisation.
	board_hw_init();
	return *m;
}

BoardController &board_controller()
{
	static BoardController *m = new BoardController;
	board_hw_init();
	return *m;
}

int board_hw_init()
{
	static int result = -1;
	static bool done;
	if (done)
		return result;
	// Set before the calls below, as ccsr() and board_controller() call back into this function.
	// The inner calls return at once and their result is ignored.
	done = true;
	int r1 = mmio_register(CcsrModel::kBase, CcsrModel::kSize, &ccsr(), "ccsr");
	int r2 = mmio_register(BoardController::kBase, BoardController::kSize, &board_controller(),
			       "board-controller");
	// Both windows are tried even if the first fails, and the first error is the one kept for
	// later calls.
	result = r1 ? r1 : r2;
	return result;
}

} // namespace sim

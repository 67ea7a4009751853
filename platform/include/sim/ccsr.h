#pragma once
/* Models of the TALUN board's SoC register space (CCSR, 16 MiB at
 * physical 0xF_FB000000) and of the board controller's register window as
 * the boot code reaches it (physical 0xF0000000, behind local access
 * window 3). C++ for tests and the boot program. */
#include <sim/mmio.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

namespace sim {

/* One access the kernel made, in order. seq orders it among the other
 * models' accesses and the platform calls (sim::next_event_seq()). */
struct RegAccess {
	uint64_t seq;
	uint64_t offset;     /* from the model's base */
	unsigned width;
	bool write;
	uint64_t value;      /* big-endian register value */
	uint64_t time_ns;    /* simulated time of the access */
};

/* The CCSR space: plain registers (a read gives the last value written,
 * zero at first), except offsets with a preset value, which always read
 * that value (status and data registers the hardware drives). */
class CcsrModel : public MmioModel {
public:
	static constexpr uint64_t kBase = 0xFFB000000ull;
	static constexpr uint64_t kSize = 0x1000000;
	/* Registers the boot reads */
	static constexpr uint64_t kGpioData = 0x133008;       /* board revision in bits 27..24 */
	static constexpr uint64_t kUsb1ClockValid = 0x210500;
	static constexpr uint64_t kUsb2ClockValid = 0x211500;
	/* The global-utilities block (the kernel maps it as zovp_guts) and its
	 * machine-check summary register MCPSUMR. */
	static constexpr uint64_t kGuts = 0xE0000;
	static constexpr uint64_t kGutsMcpsumr = kGuts + 0x90;

	CcsrModel();
	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;

	void preset(uint64_t offset, uint32_t value);
	void clear_preset(uint64_t offset);
	/* The register as the model holds it. */
	uint32_t reg(uint64_t offset) const;
	std::vector<RegAccess> accesses() const;
	std::vector<RegAccess> writes() const;
	void clear_log();
	/* Back to zero registers, the board's presets and an empty log. */
	void reset();

private:
	mutable std::mutex mu_;
	std::map<uint64_t, uint32_t> regs_, presets_;
	std::vector<RegAccess> log_;
};

/* The board controller's window: a write of the reset key to +8 resets
 * the board (sim::run_until_stop reports MachineStop::Reset). Other
 * accesses are plain registers. */
class BoardController : public MmioModel {
public:
	static constexpr uint64_t kBase = 0xF0000000ull;
	static constexpr uint64_t kSize = 0x1000;
	static constexpr uint64_t kResetReg = 0x8;
	static constexpr uint32_t kResetKey = 0x52535421u;

	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;
	std::vector<RegAccess> writes() const;
	int resets() const;
	void reset();
	/* Presets a 32-bit register (as the board's power-on state would),
	 * not logged as a write. */
	void set_reg(uint64_t offset, uint32_t value);

private:
	mutable std::mutex mu_;
	std::map<uint64_t, uint32_t> regs_;
	std::vector<RegAccess> log_;
	int resets_ = 0;
};

/* The board's models, registered in the MMIO layer on first use (the
 * boot registers them before the kernel starts). */
CcsrModel &ccsr();
BoardController &board_controller();
/* Registers both (once); 0 or the MMIO layer's error. */
int board_hw_init();

} // namespace sim

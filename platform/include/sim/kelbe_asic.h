#pragma once
/*
 * Model of a Kelbe forwarding ASIC: a PCI device (the maker's vendor id,
 * device 0x005E) with one 128 MiB memory BAR 0 and one MSI vector.
 *
 * BAR 0 (big-endian 32-bit registers; everything not listed below is
 * plain read-write storage, sparse, zero at reset):
 *   0x00000  device id word (low 16 bits 0x03BA), read-only
 *   0x00004  device version, read-only
 *   0x00200  interrupt cause: bit n = cause n pending, whether masked or
 *            not; read-only to the driver (owners clear their sources in
 *            their own blocks; the test side raises and clears causes)
 *   0x00204  interrupt mask (1 = masked, all masked at reset); writable
 *   0x00208  mask set: the 1 bits of a written word become masked
 *   0x0020C  mask clear: the 1 bits of a written word become unmasked
 *            An MSI is raised whenever an unmasked cause becomes pending,
 *            also when a pending cause is unmasked.
 *   0x20104  scratch register (read-write unless made stuck)
 *   0x86000  master-cache data window, 2048 bytes
 *   0x87800  MC_CONFIG_ADDR: block << 8 | (count - 1) << 16; bit 28 reads
 *            1 after a cache-line error and is cleared by writing it (1)
 *   0x87804  master-cache address (the failing address after an error)
 *   0x87808  master-cache control: writing bit 31 starts the programmed
 *            transfer: the window's first count words are filled from the
 *            block (a read), and each window word i < count written after
 *            that start is committed to block address + 4 i (a write).
 *
 * Indirect blocks: 3 (FE) and 4 (TOP), sparse word spaces reached through
 * the master cache. FE 0x30001000: writing a word with bit 5 (0x20) set
 * latches the ASIC clock into FE 0x30001020 (nanoseconds), 0x30001024
 * (seconds) and 0x30001028 (latch count); the bit reads back 0.
 *
 * Later behaviour (descriptor rings, DMA, packet blocks) is added with
 * add_bar_handler()/add_block_handler() rather than by editing the model:
 * a handler owns a range of BAR 0 or of a block and sees every access to
 * it; the model's own registers above cannot be overridden.
 *
 * C++ for tests and the boot program.
 */
#include <cstdint>
#include <functional>
#include <string>
#include <mutex>
#include <vector>

struct pci_dev;

namespace sim {

class KelbeAsic {
public:
	static constexpr uint16_t kVendorId = 0x1E5F; /* the maker's */
	static constexpr uint16_t kDeviceId = 0x005E;
	static constexpr uint64_t kBar0Len = 0x08000000;

	static constexpr uint32_t kDevIdReg = 0x000, kDevVerReg = 0x004;
	static constexpr uint32_t kIntStatus = 0x200, kIntMask = 0x204;
	static constexpr uint32_t kIntMaskSet = 0x208, kIntMaskClr = 0x20C;
	static constexpr uint32_t kScratch = 0x20104;
	static constexpr uint32_t kMcWindow = 0x86000, kMcWindowLen = 0x800;
	static constexpr uint32_t kMcConfig = 0x87800, kMcAddr = 0x87804, kMcCtrl = 0x87808;
	static constexpr uint32_t kMcError = 0x10000000;
	static constexpr unsigned kBlockFe = 3, kBlockTop = 4;
	static constexpr uint32_t kTsControl = 0x30001000, kTsSample = 0x30001020;

	struct Options {
		uint64_t bar0 = 0xD0000000ull;
		uint64_t bar0_len = kBar0Len;
		unsigned bus = 2;
		unsigned devfn = 0;
		uint16_t device = kDeviceId;
		uint32_t device_id_word = 0x000003BA;
		uint32_t device_version = 0x00000001;
		bool msi_capable = true;
		bool scratch_stuck = false; /* the scratch register ignores writes */
	};

	/* One driver access to BAR 0 (the process's own loads and stores
	 * through a mapping included), in order. time_ns is the simulated
	 * time of the access, thread a tag of the host thread that made it,
	 * seq its place among other models' accesses (sim::next_event_seq). */
	struct Access {
		uint32_t off;
		bool write;
		uint32_t value;
		uint64_t time_ns;
		uint64_t thread;
		uint64_t seq;
	};
	/* One started master-cache transfer. */
	struct Transfer {
		unsigned block;
		uint32_t addr;
		unsigned count;    /* from MC_CONFIG_ADDR */
		uint32_t config;   /* MC_CONFIG_ADDR at the start */
		uint32_t control;  /* the control word written */
		bool failed;       /* refused by an injected error */
	};

	using BarRead = std::function<uint32_t(uint32_t off)>;
	using BarWrite = std::function<void(uint32_t off, uint32_t value)>;

	KelbeAsic();
	explicit KelbeAsic(const Options &o);
	~KelbeAsic();
	KelbeAsic(const KelbeAsic &) = delete;
	KelbeAsic &operator=(const KelbeAsic &) = delete;

	/* Adds the PCI device (matching drivers probe now) with BAR 0 mapped
	 * to the model. 0 or a negative errno. */
	int plug();
	/* Takes it out (the bound driver's remove runs first). */
	void unplug();
	bool plugged() const;
	struct pci_dev *pdev() const;
	const Options &options() const;
	/* Back to the reset state (registers, blocks, errors, traces). */
	void reset();

	/* ---- registers from the test's side (no trace) ---- */
	uint32_t reg(uint32_t off) const;
	void set_reg(uint32_t off, uint32_t value);
	uint32_t block_reg(unsigned block, uint32_t addr) const;
	void set_block_reg(unsigned block, uint32_t addr, uint32_t value);

	/* ---- extension by later pieces ---- */
	void add_bar_handler(uint32_t off, uint32_t len, BarRead r, BarWrite w);
	void add_block_handler(unsigned block, uint32_t addr, uint32_t len, BarRead r, BarWrite w);

	/* ---- interrupts ---- */
	/* Sets cause bits; raises the MSI if an unmasked cause became
	 * pending. Returns the number of MSIs raised (0 or 1). */
	int raise_cause(uint32_t bits);
	void clear_cause(uint32_t bits);
	uint32_t cause() const;
	uint32_t mask() const;
	int msi_count() const;

	/* ---- master-cache errors ---- */
	/* A cache-line error now: bit 28 set, the address register = addr. */
	void inject_mc_error(uint32_t addr);
	/* The next started transfer fails (nothing moves; bit 28 and the
	 * address register report it). */
	void fail_next_transfer();
	/* While set, writing bit 28 does not clear it. */
	void set_mc_error_sticky(bool sticky);
	std::vector<Transfer> transfers() const;
	/* Window accesses outside the started transfer's words, and control
	 * starts without a fresh MC_CONFIG_ADDR write. */
	int mc_protocol_errors() const;

	/* ---- clock behind the timestamp latch ---- */
	/* The clock reads sec/ns now and runs with simulated time. */
	void set_clock(uint32_t sec, uint32_t ns);

	/* ---- trace ---- */
	std::vector<Access> accesses() const;
	std::vector<Access> writes_at(uint32_t off) const;
	void clear_accesses();

	/* Called by the MMIO layer (offsets into BAR 0, big-endian values). */
	uint64_t mmio_read(uint64_t off, unsigned width);
	void mmio_write(uint64_t off, unsigned width, uint64_t value);

	/* The model's lock. Blocks hooked in through the BAR handlers take it
	 * before their own, as the register path does, so the two are always
	 * taken in one order. */
	std::recursive_mutex &model_mutex() const;

private:
	struct Impl;
	Impl *impl_;
};

/* The board's ASICs as the boot program plugs them before kelbe_pci is
 * loaded: count ASICs (1 on TALUN) at BAR 0 0xD0000000, 0xE0000000,
 * 0xE8000000. Returns 0 or the first error. The models live until
 * kelbe_asic_board_unplug(). */
int kelbe_asic_board_plug(unsigned count = 1);
void kelbe_asic_board_unplug();
std::vector<KelbeAsic *> kelbe_asic_board();

} // namespace sim

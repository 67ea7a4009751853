#pragma once
/*
 * Model of the board FPGA and the CPLD behind it: a PCI device (the maker's
 * vendor id, device 0x005F) whose 512 KiB BAR 0 is the CPLD register
 * window. The window is a big-endian device: the CPLD's registers are its
 * big-endian 32-bit words, and the FPGA's own little-endian registers at +0
 * and +4 are the same bytes read with readl/ioread32.
 *
 * Register behaviour comes from a table of register rules (reset value,
 * read-only bits, write-1-to-clear bits); an offset without a rule is plain
 * read-write memory. Later pieces add rules with add_rule().
 *
 * Interrupts: the FPGA's MSI is raised while an unmasked cause is pending
 * (local causes 0x24 under mask 0x28, chassis causes 0x1644 under mask
 * 0x1648; 1 = masked) and raised again after the handler while one remains.
 * The dying-gasp line is hardware interrupt 1 of the default domain.
 *
 * C++ for tests and the boot program.
 */
#include <cstdint>
#include <string>
#include <vector>

struct pci_dev;

namespace sim {

class CpldFpga {
public:
	static constexpr uint32_t kWindowSize = 0x80000;
	static constexpr uint16_t kVendorId = 0x1E5F; /* the maker's */
	static constexpr uint16_t kDeviceId = 0x005F;
	static constexpr uint64_t kDefaultBar0 = 0x80000000ull;

	/* CPLD offsets the model itself acts on */
	static constexpr uint32_t kLocStatus = 0x24, kLocMask = 0x28;
	static constexpr uint32_t kChasStatus = 0x1644, kChasMask = 0x1648;
	static constexpr uint32_t kBoardId = 0x80;

	struct Options {
		uint64_t bar0 = kDefaultBar0;
		uint32_t bar0_len = kWindowSize;
		unsigned bus = 1;
		unsigned devfn = 0;
		uint32_t identity = 0x0100001E;  /* CPLD register 0x80 */
		uint32_t cpld_version = 0x01020304; /* CPLD register 0x0 (big-endian) */
		bool msi_capable = true;
		unsigned dying_gasp_hwirq = 1;
	};

	/* One register rule, in the CPLD's (big-endian) view. */
	struct Rule {
		uint32_t off;
		uint32_t reset;
		uint32_t ro_mask;   /* bits the driver cannot change */
		uint32_t w1c_mask;  /* bits a written 1 clears */
		const char *name;
	};

	/* One driver write, in order: the value as the CPLD's (big-endian)
	 * view of those bytes holds it (a writel(v) of the FPGA's own
	 * registers shows as swab32(v)). seq orders it among other models'
	 * accesses and platform calls (sim::next_event_seq()). */
	struct Access {
		uint32_t off;
		unsigned width;
		uint32_t value;
		uint64_t seq;
	};

	CpldFpga();
	explicit CpldFpga(const Options &o);
	~CpldFpga();
	CpldFpga(const CpldFpga &) = delete;
	CpldFpga &operator=(const CpldFpga &) = delete;

	/* Add the PCI device (drivers that match are probed now) and map BAR 0
	 * at its physical address. Returns 0 or a negative errno. */
	int plug();
	/* Take it out again (the bound driver's remove runs). */
	void unplug();
	bool plugged() const;
	struct pci_dev *pdev() const;
	const Options &options() const;

	/* Add or replace a register rule (applied to the current value too). */
	void add_rule(const Rule &r);
	/* Back to the reset values (and the identity word and version). */
	void reset();

	/* Test side: the register as the CPLD holds it, and a preset that
	 * bypasses the rules. */
	uint32_t reg(uint32_t off) const;
	void set_reg(uint32_t off, uint32_t value);
	/* The little-endian word at off (the FPGA's own registers). */
	uint32_t word_le(uint32_t off) const;
	void set_word_le(uint32_t off, uint32_t value);

	/* Raise causes: set the bits in the status register, then raise the
	 * MSI while an unmasked cause is pending. Return the number of MSIs
	 * raised. */
	int raise_local(uint32_t bits);
	int raise_chassis(uint32_t bits);
	/* An interrupt of the FPGA itself (no CPLD cause). */
	int raise_fpga_msi();
	/* Raise the MSI while an unmasked cause is pending (at most 16 in a
	 * row, so a handler that never masks cannot hang a test). */
	int deliver();
	bool cause_pending() const;
	/* The dying-gasp line: its handler result (IRQ_NONE 0 / HANDLED 1), or
	 * -1 when the line has no handler or mapping. */
	int dying_gasp();

	int msi_count() const;
	/* Driver writes, in order (reads are counted only). */
	std::vector<Access> writes() const;
	std::vector<Access> writes_at(uint32_t off) const;
	void clear_writes();
	unsigned long reads() const;

	/* Called by the MMIO layer (offsets into BAR 0, big-endian values). */
	uint64_t mmio_read(uint64_t off, unsigned width);
	void mmio_write(uint64_t off, unsigned width, uint64_t value);

private:
	struct Impl;
	Impl *impl_;
};

} // namespace sim

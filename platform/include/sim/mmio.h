#pragma once
/* Test-side view of device space: hardware models registered at physical
 * ranges, the log and counters of every access, and the live ioremap
 * mappings. C++ (tests, models and the boot program). */
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sim {

enum class Endian { Big, Little };

/* A device's registers (any bus target) at a physical range. offset is
 * from the start of the registered range; width is 1, 2, 4 or 8 bytes.
 * Values are in the model's byte order: for a big-endian model, a 32-bit
 * access at offset covers bytes offset..offset+3 with offset the most
 * significant. The accessors convert: out_be32(v) on a big-endian model
 * writes v; writel(v) on it writes swab32(v), as on the bus.
 * Models are called without any simulation lock held (they may raise
 * interrupts or do DMA). */
class MmioModel {
public:
	virtual ~MmioModel() = default;
	virtual uint64_t read(uint64_t offset, unsigned width) = 0;
	virtual void write(uint64_t offset, unsigned width, uint64_t value) = 0;
	virtual Endian endian() const { return Endian::Big; }
};

/* A model from two callbacks. */
class FnModel : public MmioModel {
public:
	using ReadFn = std::function<uint64_t(uint64_t offset, unsigned width)>;
	using WriteFn = std::function<void(uint64_t offset, unsigned width, uint64_t value)>;
	FnModel(ReadFn r, WriteFn w, Endian e = Endian::Big) : r_(std::move(r)), w_(std::move(w)), e_(e) {}
	uint64_t read(uint64_t offset, unsigned width) override { return r_ ? r_(offset, width) : 0; }
	void write(uint64_t offset, unsigned width, uint64_t value) override
	{
		if (w_)
			w_(offset, width, value);
	}
	Endian endian() const override { return e_; }

private:
	ReadFn r_;
	WriteFn w_;
	Endian e_;
};

/* Plain memory (zero at start), also a base for register files: get/set
 * work in the model's byte order without going through the log. */
class MemoryModel : public MmioModel {
public:
	explicit MemoryModel(size_t size, Endian e = Endian::Big);
	uint64_t read(uint64_t offset, unsigned width) override;
	void write(uint64_t offset, unsigned width, uint64_t value) override;
	Endian endian() const override { return endian_; }
	uint8_t *data() { return bytes_.data(); }
	size_t size() const { return bytes_.size(); }
	uint64_t get(uint64_t offset, unsigned width) const;
	void set(uint64_t offset, unsigned width, uint64_t value);
	uint32_t get32(uint64_t offset) const { return (uint32_t)get(offset, 4); }
	void set32(uint64_t offset, uint32_t value) { set(offset, 4, value); }

private:
	std::vector<uint8_t> bytes_;
	Endian endian_;
};

/* Registers a model over [phys, phys + len). Returns 0, -EINVAL (empty
 * range, kernel RAM) or -EBUSY (overlaps another model). The model must
 * outlive its registration. */
int mmio_register(uint64_t phys, uint64_t len, MmioModel *model, const std::string &name = "");
/* Removes every range of the model; returns how many. */
int mmio_unregister(MmioModel *model);
MmioModel *mmio_model_at(uint64_t phys);

/* ---- access log and counters ---- */
struct MmioAccess {
	uint64_t phys;           /* physical address of the access */
	uint64_t offset;         /* from the start of the model's range (or phys) */
	unsigned width;          /* bytes */
	bool write;
	bool user;               /* a process's load or store through its mapping */
	uint64_t value;          /* as the model saw it (its byte order; big-endian
				    for space without a model) */
	const MmioModel *model;  /* nullptr: plain memory where nothing is registered */
};
/* The most recent accesses (up to 200000), oldest first. */
std::vector<MmioAccess> mmio_log();
void mmio_log_enable(bool on);  /* counters always run */
struct MmioCount {
	unsigned long reads;
	unsigned long writes;
};
/* Every access since the last clear; or those starting in [phys, phys + len). */
MmioCount mmio_count();
MmioCount mmio_count(uint64_t phys, uint64_t len = 1);
/* Clears the log and the counters. */
void mmio_log_clear();

/* ---- the bus from the test's side (no log, no counters) ---- */
/* Reads or writes device space (or RAM) by physical address, in the given
 * byte order, as another bus master would. */
uint64_t phys_read(uint64_t phys, unsigned width, Endian e = Endian::Big);
void phys_write(uint64_t phys, unsigned width, uint64_t value, Endian e = Endian::Big);

/* ---- ioremap mappings ---- */
struct IoMapping {
	const void *cookie;  /* what ioremap returned */
	uint64_t phys;       /* the physical address asked for */
	uint64_t size;       /* the size asked for */
	std::string caller;
};
std::vector<IoMapping> mmio_mappings();
bool mmio_is_cookie(const volatile void *addr);
/* Physical address behind a cookie (any address inside a live mapping),
 * or ~0 when there is none. */
uint64_t mmio_cookie_phys(const volatile void *addr);

} // namespace sim

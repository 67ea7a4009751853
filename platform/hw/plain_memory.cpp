// A device's plain memory (or register file) as a bus target: bytes that
// read back what was written, in the model's byte order.
#include <sim/mmio.h>

namespace sim {

MemoryModel::MemoryModel(size_t size, Endian e) : bytes_(size, 0), endian_(e) {}

uint64_t MemoryModel::get(uint64_t offset, unsigned width) const
{
	if (offset > bytes_.size() || width > bytes_.size() - offset)
		return 0;
	bool big = endian_ == Endian::Big;
	uint64_t v = 0;
	for (unsigned i = 0; i < width; i++)
		v |= (uint64_t)bytes_[offset + i] << (8 * (big ? width - 1 - i : i));
	return v;
}

void MemoryModel::set(uint64_t offset, unsigned width, uint64_t value)
{
	if (offset > bytes_.size() || width > bytes_.size() - offset)
		return;
	bool big = endian_ == Endian::Big;
	for (unsigned i = 0; i < width; i++)
		bytes_[offset + i] = (uint8_t)(value >> (8 * (big ? width - 1 - i : i)));
}

uint64_t MemoryModel::read(uint64_t offset, unsigned width) { return get(offset, width); }

void MemoryModel::write(uint64_t offset, unsigned width, uint64_t value) { set(offset, width, value); }

} // namespace sim

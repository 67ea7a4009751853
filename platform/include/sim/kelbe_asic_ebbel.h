#pragma once
/*
 * Ebbel event block of the Kelbe ASIC model (sim::KelbeAsic): attach one
 * to a model and it owns these FE-block words (block 3, reached through
 * the master cache; everything else of the FE block stays the model's):
 *   0x000010  top enable (bit 0x4 block A, bit 0x1 block B)
 *   0x000014  top status (read-only): 0x4 while status A & enable A is not
 *             0, 0x1 while status B & enable B is not 0
 *   0x00001C  top status clear (writes are counted only: the top status
 *             follows the block statuses)
 *   0xA00010  enable A; 0xA00014 disable A (clears the written bits of it)
 *   0xA00018  status A: 0x2000 OAM event, 0x200000 a cache-A MAC event
 *   0xA0001C  status A clear (clears the written bits)
 *   0x800010  enable B; 0x800018 status B (0x8 a cache-B MAC event);
 *   0x80001C  status B clear
 *   MAC cache A: valid bits 0xA80048..0xA80054 (bit b of word w = entry
 *   32w + b; writing a word clears its 1 bits), entries 0xA90000 + 32n
 *   (8 words, n < 128), interrupt clear / enable / disable 0xA80068 /
 *   0xA8006C / 0xA80070 (write 1). Cache B: valid 0x9C0064..0x9C0070,
 *   entries 0x9C8000 + 32n, clear / enable / disable 0x9C0038 / 0x9C003C /
 *   0x9C0040. Both cache interrupts are off at reset.
 *   OAM: valid bits 0x30000200 (bit b = slot b), slots 0x30004800 + 4b;
 *   0x30000208/0x3000020C: a two-word write {1, bits}, {0, bits}, {1, bits}
 *   (the same bits each time) clears those valid bits; any other sequence
 *   counts as a clear error and starts over.
 *
 * An event (learn, post_oam) sets its entry or slot and its valid bit.
 * While its source is on (the cache's interrupt enabled; for OAM bit
 * 0x2000 of enable A) it also sets its status bit. Cause 22 of the ASIC
 * is raised while the top status and the top enable meet, and cleared
 * when they no longer do.
 *
 * One Ebbel block per model, for the model's life (its handlers go quiet
 * once the block is gone).
 */
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

class KelbeAsic;

class KelbeEbbel {
public:
	static constexpr uint32_t kTopEnable = 0x000010, kTopStatus = 0x000014;
	static constexpr uint32_t kTopClear = 0x00001C;
	static constexpr uint32_t kEnableA = 0xA00010, kDisableA = 0xA00014;
	static constexpr uint32_t kStatusA = 0xA00018, kStatusAClear = 0xA0001C;
	static constexpr uint32_t kEnableB = 0x800010, kStatusB = 0x800018;
	static constexpr uint32_t kStatusBClear = 0x80001C;
	static constexpr uint32_t kOamValid = 0x30000200, kOamClear = 0x30000208;
	static constexpr uint32_t kOamSlots = 0x30004800;
	static constexpr uint32_t kStatusAOam = 0x2000, kStatusAMac = 0x200000;
	static constexpr uint32_t kStatusBMac = 0x8;
	static constexpr unsigned kCacheEntries = 128, kOamSlotCount = 32;
	enum Cache { A = 0, B = 1 };

	explicit KelbeEbbel(KelbeAsic &asic);
	~KelbeEbbel();
	KelbeEbbel(const KelbeEbbel &) = delete;
	KelbeEbbel &operator=(const KelbeEbbel &) = delete;

	/* The forwarding hardware learns entry n of a cache (8 words). */
	void learn(Cache c, unsigned n, const uint32_t words[8]);
	/* An OAM event in slot b. */
	void post_oam(unsigned slot, uint32_t word);

	bool mac_valid(Cache c, unsigned n) const;
	unsigned mac_valid_count(Cache c) const;
	uint32_t oam_valid() const;
	/* whether the cache's interrupt is enabled */
	bool mac_intr_on(Cache c) const;
	/* writes of 1 to the cache's interrupt clear */
	int mac_intr_clears(Cache c) const;
	/* bit 0x2000 of enable A */
	bool oam_intr_on() const;
	uint32_t reg(uint32_t addr) const;
	int oam_clear_errors() const;
	/* whether the block holds cause 22 up */
	bool line() const;

	struct State;
private:
	std::shared_ptr<State> s_;
};

/* The boot program: gives every ASIC of kelbe_asic_board() its Ebbel
 * block. Returns the number attached; they live until
 * kelbe_asic_board_detach_ebbel(), called before the board is unplugged. */
int kelbe_asic_board_attach_ebbel();
void kelbe_asic_board_detach_ebbel();
std::vector<KelbeEbbel *> kelbe_asic_board_ebbel();

} // namespace sim

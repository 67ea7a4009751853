#pragma once
/*
 * Packet block of the Kelbe ASIC model (sim::KelbeAsic): attach one to a
 * model and it owns these BAR 0 ranges (big-endian 32-bit registers,
 * plain storage unless listed):
 *   0x00100  IndicationStatus: bit 16 receive done, 25 transmit done;
 *            writing a word clears its 1 bits
 *   0x00104  IndicationMask; 0x0010C clears the written bits of it
 *   0x60100  TxPacketControl (bit 0x4000 can be made to read back 0)
 *   0x60104  TxPacketStatus: bit t transmit done of queue t; write 1s to clear
 *   0x61000/0x61200/0x61400/0x61600 + 4t  TxDescStart/End/Read/Write
 *   0x70100  RxPacketControl
 *   0x70104  RxPacketStatus: bit q = queue q received; write 1s to clear
 *            (clearing the last bit also clears IndicationStatus bit 16)
 *   A write to these four registers also clears the model's causes whose
 *   source is gone: 16 and 25 with IndicationStatus bits 16 and 25, 17
 *   when RxPacketError is 0, 19 when TxPacketStatus bits 8-11 are 0.
 *   0x70108  RxPacketError: bit q = receive error on q; write 1s to clear
 *   0x71000/0x71200/0x71400/0x71600/0x71800 + 4q
 *            RxDescStart/End/Read/Write, receive buffer size
 *
 * Receive DMA: a test injects descriptors on a queue. The model fills the
 * descriptor at RxDescWrite while RxDescWrite differs from RxDescRead (so
 * a ring holds count - 1): the data goes to the descriptor's buffer
 * address, the status word to bytes 4-7, the 48-byte header to bytes
 * 8-55; RxDescWrite advances (wrapping at the end), the queue's bit is set
 * in RxPacketStatus, bit 16 in IndicationStatus, and cause 16 is raised.
 * What does not fit waits in a backlog until the host writes RxDescRead.
 *
 * Transmit DMA: a write of TxDescWrite sends every descriptor from
 * TxDescRead up to it to the wire log (payload read from the buffer
 * address, length from the status word's low 16 bits) and advances
 * TxDescRead; unless every sent descriptor had status bit 25, the queue's
 * bit is set in TxPacketStatus, bit 25 in IndicationStatus, and cause 25
 * is raised. While paused, descriptors wait until resumed.
 *
 * Descriptor words in host memory are big-endian; addresses are 32-bit
 * bus addresses (sim::dma_read/dma_write); a bad address counts as a DMA
 * fault of the model (dma_faults()).
 *
 * One packet block per model, for the model's life: the model keeps the
 * block's BAR handlers, which go quiet (read 0) once the block is gone.
 */
#include <cstdint>
#include <memory>
#include <vector>

namespace sim {

class KelbeAsic;

class KelbeAsicPkt {
public:
	static constexpr uint32_t kSop = 0x80000000u, kEop = 0x40000000u;
	static constexpr uint32_t kXferErr = 0x04000000u, kNoTxIntr = 0x02000000u;

	struct RxDesc {
		uint32_t flags = kSop | kEop;  /* status bits above bit 15 */
		uint8_t hdr[48] = {};
		std::vector<uint8_t> data;     /* written at the buffer address */
		int len = -1;                  /* status length; -1: data.size() */
	};
	struct TxFrame {
		unsigned queue;
		uint32_t desc;                 /* bus address of the descriptor */
		uint32_t status;
		uint8_t hdr[48];
		std::vector<uint8_t> payload;
	};

	explicit KelbeAsicPkt(KelbeAsic &asic);
	~KelbeAsicPkt();
	KelbeAsicPkt(const KelbeAsicPkt &) = delete;
	KelbeAsicPkt &operator=(const KelbeAsicPkt &) = delete;

	uint32_t reg(uint32_t off) const;
	void set_reg(uint32_t off, uint32_t value);
	/* TxPacketControl reads bit 0x4000 as 0 while set. */
	void set_probe_bit_lost(bool lost);

	/* One descriptor on queue q; true when written now, false when it
	 * waits in the backlog. */
	bool rx_inject(unsigned q, const RxDesc &d);
	/* A receive header of zeros that describes payload bytes behind its
	 * 48: the count of 64-byte cells (byte 2), the pad of the last cell
	 * (byte 3) and the cell pad (byte 12). */
	static void rx_header(uint8_t hdr[48], size_t payload, unsigned cellpad = 0);
	/* A packet cut into pieces of the queue's buffer size (the last one
	 * shorter), SOP on the first and EOP on the last, the header in every
	 * descriptor. Returns the number of descriptors written now. */
	int rx_packet(unsigned q, const uint8_t hdr[48], const std::vector<uint8_t> &payload);
	size_t rx_backlog(unsigned q) const;
	/* Bus address of the descriptor the model fills next. */
	uint32_t rx_write_ptr(unsigned q) const;

	std::vector<TxFrame> wire() const;
	void clear_wire();
	void set_tx_paused(bool paused);
	int tx_done_signals() const;
	int dma_faults() const;

	struct State;
private:
	std::shared_ptr<State> s_;
};

/* The boot program: gives every ASIC of kelbe_asic_board() its packet
 * block (call after kelbe_asic_board_plug(), before pakvo is loaded).
 * Returns the number attached. The blocks live until
 * kelbe_asic_board_detach_pkt(). */
int kelbe_asic_board_attach_pkt();
void kelbe_asic_board_detach_pkt();
std::vector<KelbeAsicPkt *> kelbe_asic_board_pkt();

} // namespace sim

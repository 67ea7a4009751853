#pragma once
/* The board's two 16550 UARTs, carved out of the CCSR space at 0x11C500 and
 * 0x11C600 (eight byte registers each, the divisor latch behind LCR bit 7).
 * C++ for tests and the boot program. */
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sim {

struct UartAccess {
	uint64_t seq;
	unsigned reg;        /* 0..7; the divisor latch's bytes are 8 (DLL), 9 (DLM) */
	bool write;
	uint8_t value;
	uint64_t time_ns;
};

class Uart16550 {
public:
	static constexpr uint64_t kCcsrOffset[2] = {0x11C500, 0x11C600};
	static constexpr unsigned kIrq = 36;
	static constexpr unsigned kClock = 300000000; /* the device tree's clock-frequency */

	uint8_t read(unsigned reg);
	void write(unsigned reg, uint8_t value);

	/* ---- test side ---- */
	/* What the transmitter has sent, in order. */
	std::string output() const;
	void clear_output();
	/* Received bytes; lsr_errors (LSR bits 0x1E) go with every byte given. */
	void inject(const std::string &bytes, uint8_t lsr_errors = 0);
	/* Modem lines as the peer drives them; a change sets its MSR delta. */
	void set_cts(bool on);
	void set_dsr(bool on);
	void set_dcd(bool on);
	void set_ri(bool on);
	/* Time for one character: the divisor's (10 bits at uartclk / 16 /
	 * divisor), a fixed time (1 us at power-on, so a boot's log costs
	 * little simulated time), or a stalled transmitter. */
	void tx_divisor_time();
	void tx_fixed_time(uint64_t ns);
	void tx_stall(bool stalled);
	/* The interrupt it raises (the device tree's 36 unless mapped). */
	void set_irq(unsigned irq);
	uint8_t ier() const;
	uint8_t lcr() const;
	uint8_t mcr() const;
	uint16_t divisor() const;
	std::vector<UartAccess> accesses() const;
	void clear_log();
	/* Power-on state: registers, lines (CTS, DSR, DCD on), FIFOs, output, log. */
	void reset();

private:
	void update_locked();
	uint64_t char_ns_locked() const;
	uint8_t iir_locked();
	bool irq_wanted_locked();
	void raise_if_wanted();
	void schedule_tx_event_locked();

	mutable std::recursive_mutex mu_;
	uint8_t ier_ = 0, lcr_ = 0, mcr_ = 0, scr_ = 0, fcr_ = 0;
	uint8_t dll_ = 0, dlm_ = 0;
	uint8_t msr_lines_ = 0xB0, msr_delta_ = 0;
	uint8_t lsr_sticky_ = 0;
	std::vector<uint8_t> holding_; /* the transmit FIFO: 16 with FCR bit 0, else 1 */
	bool shifting_ = false;
	uint8_t shift_byte_ = 0;
	uint64_t shift_done_ns_ = 0;
	bool thri_pending_ = false;
	unsigned irq_ = kIrq;
	int mode_ = 1; /* 0 divisor, 1 fixed (the default: short), 2 stalled */
	uint64_t fixed_ns_ = 1000;
	std::vector<std::pair<uint8_t, uint8_t>> rx_; /* byte, error bits */
	std::string out_;
	std::vector<UartAccess> log_;
};

/* UART 0 or 1. */
Uart16550 &uart(int n);

} // namespace sim

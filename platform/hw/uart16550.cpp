// The board's 16550 UARTs inside the CCSR space.
#include <sim/uart.h>
#include <sim/ppc.h>
#include <sim/time.h>

#include <linux/serial_reg.h>

namespace sim {

namespace {
// Sent bytes go from holding_ through a one-byte shifter to out_, and received bytes wait in rx_
// until read. Time is applied lazily: update_locked finishes the characters whose deadline has
// passed, and register accesses call it first. A chain of hardware events does the same at each
// deadline, so transmit interrupts come without register accesses. Interrupt causes are derived
// from the current state in iir_locked, and raise_if_wanted signals them after dropping the lock.
constexpr size_t kRxFifo = 16;
constexpr uint64_t kNever = ~0ull;
} // namespace

// Mode 2 is a stall, mode 1 a fixed time, and otherwise the divisor decides. Divisor bytes 0x01
// and 0x45 make 325, so a character of 10 bits lasts 10 * 16 * 325 = 52000 clock periods.
uint64_t Uart16550::char_ns_locked() const
{
	if (mode_ == 2)
		return kNever;
	if (mode_ == 1)
		return fixed_ns_;
	unsigned div = (unsigned)dlm_ << 8 | dll_;
	// Avoids a zero character time while the divisor is unset.
	if (!div)
		div = 1;
	/* start, 8 data, stop bits at uartclk / 16 / divisor */
	return 10ull * 16 * div * 1000000000ull / kClock;
}

void Uart16550::update_locked()
{
	uint64_t now = now_ns();
	// Loops because several characters may have ended since the last call. At 1000 ns each, with a
	// deadline of 5000 and two bytes held, a call at 7500 sends three, ending at 5000, 6000 and
	// 7000.
	while (shifting_ && shift_done_ns_ != kNever && now >= shift_done_ns_) {
		out_.push_back((char)shift_byte_);
		if (!holding_.empty()) {
			shift_byte_ = holding_.front();
			holding_.erase(holding_.begin());
			// The transmit-empty event belongs to the moment the last held byte enters the
			// shifter, not to its end on the wire.
			if (holding_.empty())
				thri_pending_ = true;
			uint64_t t = char_ns_locked();
			// Counted from the old deadline and not from now, so a late call does not stretch the
			// stream. kNever is kept apart because adding to it would wrap.
			shift_done_ns_ = t == kNever ? kNever : shift_done_ns_ + t;
		} else {
			shifting_ = false;
		}
	}
}

void Uart16550::schedule_tx_event_locked()
{
	// Nothing to wait for when idle or stalled; tx_stall(false) starts a new chain.
	if (!shifting_ || shift_done_ns_ == kNever)
		return;
	uint64_t now = now_ns();
	uint64_t in = shift_done_ns_ > now ? shift_done_ns_ - now : 0;
	hw_event_after_ns(in, [this] {
		bool more;
		{
			std::lock_guard<std::recursive_mutex> g(mu_);
			update_locked();
			more = shifting_;
			if (more)
				schedule_tx_event_locked();
		}
		raise_if_wanted();
	});
}

// Tests causes in priority order and returns the first: line errors, received data, transmitter
// empty, modem change. Lower ones stay pending behind it.
uint8_t Uart16550::iir_locked()
{
	uint8_t fifo = (fcr_ & UART_FCR_ENABLE_FIFO) ? 0xC0 : 0;
	uint8_t lsr_err = lsr_sticky_ | (rx_.empty() ? 0 : rx_.front().second);
	if ((ier_ & UART_IER_RLSI) && (lsr_err & UART_LSR_BRK_ERROR_BITS))
		return fifo | UART_IIR_RLSI;
	if ((ier_ & UART_IER_RDI) && !rx_.empty())
		return fifo | UART_IIR_RDI;
	if ((ier_ & UART_IER_THRI) && thri_pending_ && holding_.empty())
		return fifo | UART_IIR_THRI;
	if ((ier_ & UART_IER_MSI) && msr_delta_)
		return fifo | UART_IIR_MSI;
	return fifo | UART_IIR_NO_INT;
}

bool Uart16550::irq_wanted_locked() { return !(iir_locked() & UART_IIR_NO_INT); }

void Uart16550::raise_if_wanted()
{
	bool want;
	{
		std::lock_guard<std::recursive_mutex> g(mu_);
		want = irq_wanted_locked();
	}
	// Called without mu_, so the UART is not locked while the interrupt is delivered.
	if (want)
		raise_irq(irq_);
}

uint8_t Uart16550::read(unsigned reg)
{
	std::lock_guard<std::recursive_mutex> g(mu_);
	update_locked();
	uint8_t v = 0;
	// Divisor accesses are logged as 8 and 9 to tell them from the data and IER accesses at the
	// same offsets.
	unsigned logged = reg;
	bool dlab = lcr_ & UART_LCR_DLAB;
	switch (reg & 7) {
	case UART_RX:
		if (dlab) {
			v = dll_;
			logged = 8;
		} else if (!rx_.empty()) {
			v = rx_.front().first;
			rx_.erase(rx_.begin());
		}
		break;
	case UART_IER:
		if (dlab) {
			v = dlm_;
			logged = 9;
		} else {
			v = ier_;
		}
		break;
	case UART_IIR:
		v = iir_locked();
		// Reading IIR acknowledges the transmit event just when that is the cause reported; if
		// received data hides it, it stays pending.
		if ((v & UART_IIR_ID) == UART_IIR_THRI)
			thri_pending_ = false;
		break;
	case UART_LCR: v = lcr_; break;
	case UART_MCR: v = mcr_; break;
	case UART_LSR:
		v = lsr_sticky_;
		if (!rx_.empty()) {
			v |= UART_LSR_DR | rx_.front().second;
			// The error of the first byte is reported once, while the byte itself stays queued for
			// UART_RX.
			rx_.front().second = 0;
		}
		// THRE needs an empty holding queue; TEMT also needs an idle shifter.
		if (holding_.empty())
			v |= UART_LSR_THRE;
		if (holding_.empty() && !shifting_)
			v |= UART_LSR_TEMT;
		lsr_sticky_ = 0;
		break;
	case UART_MSR: {
		uint8_t lines = msr_lines_;
		// In loopback the modem inputs mirror the MCR outputs instead of the outside lines.
		if (mcr_ & UART_MCR_LOOP) {
			lines = 0;
			if (mcr_ & UART_MCR_RTS) lines |= UART_MSR_CTS;
			if (mcr_ & UART_MCR_DTR) lines |= UART_MSR_DSR;
			if (mcr_ & 0x04) lines |= UART_MSR_RI;
			if (mcr_ & UART_MCR_OUT2) lines |= UART_MSR_DCD;
		}
		v = lines | msr_delta_;
		msr_delta_ = 0;
		break;
	}
	case UART_SCR: v = scr_; break;
	}
	log_.push_back({next_event_seq(), logged, false, v, now_ns()});
	return v;
}

void Uart16550::write(unsigned reg, uint8_t value)
{
	bool kick = false;
	{
		std::lock_guard<std::recursive_mutex> g(mu_);
		update_locked();
		bool dlab = lcr_ & UART_LCR_DLAB;
		unsigned logged = reg;
		switch (reg & 7) {
		case UART_TX:
			if (dlab) {
				dll_ = value;
				logged = 8;
				break;
			}
			thri_pending_ = false;
			if (!shifting_) {
				shifting_ = true;
				shift_byte_ = value;
				uint64_t t = char_ns_locked();
				shift_done_ns_ = t == kNever ? kNever : now_ns() + t;
				// An idle shifter takes the byte at once and leaves the holding queue empty, so
				// the transmitter is ready again immediately.
				thri_pending_ = true;
				schedule_tx_event_locked();
			} else if (holding_.size() < ((fcr_ & UART_FCR_ENABLE_FIFO) ? 16u : 1u)) {
				// The event chain started for the byte in the shifter carries on to this one, so
				// no new event is posted.
				holding_.push_back(value);
			} /* else: the byte is lost, as on the wire */
			break;
		case UART_IER:
			if (dlab) {
				dlm_ = value;
				logged = 9;
			} else {
				// Turning the transmit interrupt on with an empty queue triggers it at once, which
				// lets a driver start sending from its interrupt handler.
				if ((value & UART_IER_THRI) && !(ier_ & UART_IER_THRI) && holding_.empty())
					thri_pending_ = true;
				ier_ = value & 0x4F;
				kick = true;
			}
			break;
		case UART_FCR:
			fcr_ = value;
			if (value & UART_FCR_CLEAR_RCVR)
				rx_.clear();
			if (value & UART_FCR_CLEAR_XMIT)
				holding_.clear();
			break;
		case UART_LCR: lcr_ = value; break;
		case UART_MCR: mcr_ = value & 0x1F; break;
		case UART_SCR: scr_ = value; break;
		default: break;
		}
		log_.push_back({next_event_seq(), logged, true, value, now_ns()});
	}
	// Raised from an event, not inside the register write itself.
	if (kick)
		hw_event_after_ns(0, [this] { raise_if_wanted(); });
}

std::string Uart16550::output() const
{
	std::lock_guard<std::recursive_mutex> g(mu_);
	// Brings the output up to date first; otherwise characters already due would be absent.
	const_cast<Uart16550 *>(this)->update_locked();
	return out_;
}

void Uart16550::clear_output()
{
	std::lock_guard<std::recursive_mutex> g(mu_);
	update_locked();
	out_.clear();
}

void Uart16550::inject(const std::string &bytes, uint8_t lsr_errors)
{
	{
		std::lock_guard<std::recursive_mutex> g(mu_);
		for (char c : bytes) {
			// When full, the newcomers are lost and the queued bytes stay: 20 bytes into an empty
			// queue keep the first 16 and set the overrun flag.
			if (rx_.size() >= kRxFifo) {
				lsr_sticky_ |= UART_LSR_OE;
				continue;
			}
			rx_.push_back({(uint8_t)c, (uint8_t)(lsr_errors & UART_LSR_BRK_ERROR_BITS)});
		}
	}
	raise_if_wanted();
}

namespace {
void set_line(uint8_t &lines, uint8_t &delta, uint8_t bit, uint8_t delta_bit, bool on, bool ri)
{
	bool was = lines & bit;
	// Setting a line to its present level makes no delta, hence no modem interrupt.
	if (was == on)
		return;
	lines = on ? (lines | bit) : (lines & ~bit);
	if (!ri || !on) /* RI's delta is its trailing edge */
		delta |= delta_bit;
}
} // namespace

void Uart16550::set_cts(bool on)
{
	{ std::lock_guard<std::recursive_mutex> g(mu_); set_line(msr_lines_, msr_delta_, UART_MSR_CTS, UART_MSR_DCTS, on, false); }
	raise_if_wanted();
}
void Uart16550::set_dsr(bool on)
{
	{ std::lock_guard<std::recursive_mutex> g(mu_); set_line(msr_lines_, msr_delta_, UART_MSR_DSR, UART_MSR_DDSR, on, false); }
	raise_if_wanted();
}
void Uart16550::set_dcd(bool on)
{
	{ std::lock_guard<std::recursive_mutex> g(mu_); set_line(msr_lines_, msr_delta_, UART_MSR_DCD, UART_MSR_DDCD, on, false); }
	raise_if_wanted();
}
void Uart16550::set_ri(bool on)
{
	{ std::lock_guard<std::recursive_mutex> g(mu_); set_line(msr_lines_, msr_delta_, UART_MSR_RI, UART_MSR_TERI, on, true); }
	raise_if_wanted();
}

void Uart16550::tx_divisor_time() { std::lock_guard<std::recursive_mutex> g(mu_); update_locked(); mode_ = 0; }
// Catching up first charges elapsed characters at the old speed. The one in the shifter keeps its
// deadline, and the next uses the new time.
void Uart16550::tx_fixed_time(uint64_t ns) { std::lock_guard<std::recursive_mutex> g(mu_); update_locked(); mode_ = 1; fixed_ns_ = ns; }
void Uart16550::tx_stall(bool stalled)
{
	std::lock_guard<std::recursive_mutex> g(mu_);
	update_locked();
	if (stalled) {
		mode_ = 2;
		// Freezes the character in the shifter; an event already posted finds no deadline to meet
		// and ends the chain.
		shift_done_ns_ = kNever;
	} else {
		mode_ = 0;
		if (shifting_) {
			// The frozen character starts over with a full character time, at the divisor's speed
			// even if a fixed time was set before the stall.
			shift_done_ns_ = now_ns() + char_ns_locked();
			schedule_tx_event_locked();
		}
	}
}
void Uart16550::set_irq(unsigned irq) { std::lock_guard<std::recursive_mutex> g(mu_); irq_ = irq; }
uint8_t Uart16550::ier() const { std::lock_guard<std::recursive_mutex> g(mu_); return ier_; }
uint8_t Uart16550::lcr() const { std::lock_guard<std::recursive_mutex> g(mu_); return lcr_; }
uint8_t Uart16550::mcr() const { std::lock_guard<std::recursive_mutex> g(mu_); return mcr_; }
uint16_t Uart16550::divisor() const { std::lock_guard<std::recursive_mutex> g(mu_); return (uint16_t)(dlm_ << 8 | dll_); }
std::vector<UartAccess> Uart16550::accesses() const { std::lock_guard<std::recursive_mutex> g(mu_); return log_; }
void Uart16550::clear_log() { std::lock_guard<std::recursive_mutex> g(mu_); log_.clear(); }

void Uart16550::reset()
{
	std::lock_guard<std::recursive_mutex> g(mu_);
	ier_ = lcr_ = mcr_ = scr_ = fcr_ = dll_ = dlm_ = 0;
	// The lines start on with no delta, so a reset causes no modem interrupt. The interrupt number
	// is kept.
	msr_lines_ = UART_MSR_CTS | UART_MSR_DSR | UART_MSR_DCD;
	msr_delta_ = lsr_sticky_ = 0;
	holding_.clear();
	shifting_ = thri_pending_ = false;
	mode_ = 1;
	fixed_ns_ = 1000;
	rx_.clear();
	out_.clear();
	log_.clear();
}

Uart16550 &uart(int n)
{
	static Uart16550 *u = new Uart16550[2];
	// Every nonzero n selects the second UART.
	return u[n ? 1 : 0];
}

} // namespace sim

/* The CCSR model hands the UARTs' registers to them. */
sim::Uart16550 *sim_ccsr_uart(uint64_t offset)
{
	// Matches the 8-byte register window of each UART; other offsets give null.
	for (int i = 0; i < 2; i++)
		if (offset >= sim::Uart16550::kCcsrOffset[i] && offset < sim::Uart16550::kCcsrOffset[i] + 8)
			return &sim::uart(i);
	return nullptr;
}

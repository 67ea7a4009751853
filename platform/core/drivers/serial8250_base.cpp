// The 8250 driver's port side as the board leaves it: the port array from
// the device tree, register access, the port operations the board does not
// change, the transmit and modem-status routines, the shared interrupt and
// the plain console routines.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/interrupt.h>
#include <linux/io.h>
#include <linux/of.h>
#include <linux/of_address.h>
#include <linux/of_irq.h>
#include <linux/serial_8250.h>
#include <linux/serial_reg.h>
#include <linux/delay.h>
#include <linux/string.h>

// Fills a fixed array of ports from the device tree and drives their registers for both the serial
// core and the console. Startup clears the chip, requests the interrupt and enables reception;
// start_tx merely enables the transmit interrupt, and serial8250_tx_chars moves the bytes.
// Interrupts go through the handle_irq pointer chosen for each node. The ier, lcr and mcr fields
// shadow the chip's registers, so code that changes a bit has to update the field together with
// the register.
unsigned int nr_uarts = 4;
struct uart_8250_port serial8250_ports[4];

/* The image's handlers, bound by name when it is loaded. */
extern "C" __attribute__((weak)) int fsl8250_handle_irq(struct uart_port *port);
extern "C" __attribute__((weak)) int serial8250_default_handle_irq(struct uart_port *port);

// Registers lie 1 << regshift bytes apart: with a shift of 2, register 5 is at byte 20. An
// unmapped port reads as all ones, which includes THRE, so loops waiting for the transmitter end
// at once.
extern "C" unsigned int serial_in(struct uart_8250_port *up, int offset)
{
	if (!up->port.membase)
		return 0xff;
	return readb(up->port.membase + (offset << up->port.regshift));
}

extern "C" void serial_out(struct uart_8250_port *up, int offset, int value)
{
	if (up->port.membase)
		writeb((u8)value, up->port.membase + (offset << up->port.regshift));
}

extern "C" void serial8250_init_ports(void)
{
	static bool done;
	// A second call would wipe ports that may already be in use.
	if (done)
		return;
	done = true;
	struct device_node *np = nullptr;
	unsigned i;
	for (i = 0; i < ARRAY_SIZE(serial8250_ports); i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		memset(up, 0, sizeof(*up));
		spin_lock_init(&up->port.lock);
		up->port.line = i;
		up->port.type = PORT_UNKNOWN;
	}
	i = 0;
	for_each_compatible_node(np, NULL, "ns16550") {
		if (i >= ARRAY_SIZE(serial8250_ports))
			break;
		struct uart_8250_port *up = &serial8250_ports[i];
		struct resource res;
		// i is not advanced here, so a node without a usable address leaves no gap in the array.
		if (of_address_to_resource(np, 0, &res))
			continue;
		int len = 0;
		const __be32 *clk = (const __be32 *)of_get_property(np, "clock-frequency", &len);
		up->port.mapbase = res.start;
		up->port.membase = (unsigned char __iomem *)ioremap(res.start, res.end - res.start + 1);
		up->port.irq = irq_of_parse_and_map(np, 0);
		// A missing or too short property falls back to 1843200 Hz, which divided by 16 gives a
		// top rate of 115200 baud.
		up->port.uartclk = clk && len >= 4 ? be32_to_cpup(clk) : 1843200;
		up->port.iotype = UPIO_MEM;
		up->port.flags = UPF_BOOT_AUTOCONF | UPF_FIXED_PORT | UPF_SHARE_IRQ;
		up->port.irqflags = IRQF_SHARED;
		up->port.fifosize = 16;
		up->port.type = PORT_16550A;
		up->capabilities = UART_CAP_FIFO;
		up->port.handle_irq = of_device_is_compatible(np, "fsl,ns16550") ? fsl8250_handle_irq
										  : serial8250_default_handle_irq;
		i++;
	}
}

static irqreturn_t serial8250_interrupt(int irq, void *dev_id)
{
	struct uart_8250_port *up = (struct uart_8250_port *)dev_id;
	// A weak handler that was not bound is a null pointer. The interrupt is then reported as not
	// handled, which leaves a shared line to its other users.
	int handled = up->port.handle_irq ? up->port.handle_irq(&up->port) : 0;
	return IRQ_RETVAL(handled);
}

extern "C" int serial8250_startup(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	if (port->type == PORT_UNKNOWN || !port->membase)
		return -ENODEV;
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	// These reads are made for their side effects: they drop line errors, a leftover byte and
	// pending interrupt causes from before the port was opened.
	serial_in(up, UART_LSR);
	serial_in(up, UART_RX);
	serial_in(up, UART_IIR);
	serial_in(up, UART_MSR);
	serial_out(up, UART_LCR, UART_LCR_WLEN8);
	// Requested while the chip's interrupts are still to be enabled below, so the first one finds
	// its handler. On failure irq_requested is not set, and shutdown will not free an interrupt it
	// does not own.
	int ret = request_irq(port->irq, serial8250_interrupt, port->irqflags, "serial", up);
	if (ret)
		return ret;
	up->irq_requested = 1;
	spin_lock_irqsave(&port->lock, flags);
	port->mctrl |= TIOCM_OUT2;
	serial8250_set_mctrl(port, port->mctrl);
	up->lsr_saved_flags = 0;
	up->msr_saved_flags = 0;
	// Receive and line-status interrupts only; the transmit one is added by serial8250_start_tx
	// when there is something to send.
	up->ier = UART_IER_RLSI | UART_IER_RDI;
	serial_out(up, UART_IER, up->ier);
	spin_unlock_irqrestore(&port->lock, flags);
	return 0;
}

extern "C" void serial8250_shutdown(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	// The chip is silenced before anything else, so no new interrupts are raised while the port is
	// taken down.
	up->ier = 0;
	serial_out(up, UART_IER, 0);
	port->mctrl &= ~TIOCM_OUT2;
	serial8250_set_mctrl(port, port->mctrl);
	spin_unlock_irqrestore(&port->lock, flags);
	// 0x40 is the bit serial8250_break_ctl sets, so a break still being sent ends here.
	serial_out(up, UART_LCR, serial_in(up, UART_LCR) & ~0x40);
	serial_out(up, UART_FCR, UART_FCR_ENABLE_FIFO | UART_FCR_CLEAR_RCVR | UART_FCR_CLEAR_XMIT);
	serial_in(up, UART_RX);
	if (up->irq_requested) {
		// Called without port->lock, because free_irq waits for a running handler, which may need
		// that lock.
		free_irq(port->irq, up);
		up->irq_requested = 0;
	}
}

extern "C" void serial8250_set_termios(struct uart_port *port, struct ktermios *termios,
				       struct ktermios *old)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned long flags;
	unsigned char lcr;

	switch (termios->c_cflag & CSIZE) {
	case CS5: lcr = 0x00; break;
	case CS6: lcr = 0x01; break;
	case CS7: lcr = 0x02; break;
	default: lcr = UART_LCR_WLEN8; break;
	}
	if (termios->c_cflag & CSTOPB)
		lcr |= UART_LCR_STOP;
	if (termios->c_cflag & PARENB)
		lcr |= UART_LCR_PARITY;
	// Parity is even unless PARODD asks for odd.
	if (!(termios->c_cflag & PARODD) && (termios->c_cflag & PARENB))
		lcr |= UART_LCR_EPAR;

	// The divisor is the clock over 16 times the rate. At 1843200 Hz, 9600 baud gives 12, and 300
	// baud gives 384, which is written as 0x80 in DLL and 1 in DLM.
	unsigned int baud = uart_get_baud_rate(port, termios, old, 0, port->uartclk / 16);
	unsigned int quot = uart_get_divisor(port, baud);

	spin_lock_irqsave(&port->lock, flags);
	uart_update_timeout(port, termios->c_cflag, baud);
	port->read_status_mask = UART_LSR_OE | UART_LSR_THRE | UART_LSR_DR;
	if (!(termios->c_cflag & CREAD))
		port->ignore_status_mask = UART_LSR_DR;
	up->ier &= ~UART_IER_MSI;
	// Modem-status interrupts are needed for hardware flow control or for a line that follows
	// carrier; a local line without either leaves them off.
	if ((termios->c_cflag & CRTSCTS) || !(termios->c_cflag & CLOCAL))
		up->ier |= UART_IER_MSI;
	serial_out(up, UART_IER, up->ier);
	// DLAB puts the divisor latches in place of the data and interrupt-enable registers. The lock
	// is held until it is cleared, so no other holder writes a data byte into the divisor.
	serial_out(up, UART_LCR, lcr | UART_LCR_DLAB);
	serial_out(up, UART_DLL, quot & 0xff);
	serial_out(up, UART_DLM, quot >> 8 & 0xff);
	serial_out(up, UART_LCR, lcr);
	up->lcr = lcr;
	spin_unlock_irqrestore(&port->lock, flags);
	// Reports the rate actually chosen, which may differ from the one requested.
	tty_termios_encode_baud_rate(termios, baud, baud);
}

extern "C" unsigned int serial8250_tx_empty(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int lsr = serial_in(up, UART_LSR);
	// Reading LSR clears its error bits, so they are saved for the receive side instead of being
	// lost. TEMT, unlike THRE, also waits for the shift register to empty.
	up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
	return (lsr & UART_LSR_TEMT) ? 1 : 0;
}

// No byte is written here: with an empty transmitter, enabling THRI raises an interrupt by itself.
// The register write is skipped if it is already on.
extern "C" void serial8250_start_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	if (!(up->ier & UART_IER_THRI)) {
		up->ier |= UART_IER_THRI;
		serial_out(up, UART_IER, up->ier);
	}
}

extern "C" void serial8250_stop_tx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	if (up->ier & UART_IER_THRI) {
		up->ier &= ~UART_IER_THRI;
		serial_out(up, UART_IER, up->ier);
	}
}

extern "C" void serial8250_stop_rx(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	up->ier &= ~UART_IER_RLSI;
	port->read_status_mask &= ~UART_LSR_DR;
	serial_out(up, UART_IER, up->ier);
}

extern "C" void serial8250_enable_ms(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	up->ier |= UART_IER_MSI;
	serial_out(up, UART_IER, up->ier);
}

// MCR is rebuilt from nothing, so a signal missing from mctrl is dropped. Startup and shutdown
// call this with port->lock held, so it takes no lock itself.
extern "C" void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char mcr = 0;
	if (mctrl & TIOCM_RTS) mcr |= UART_MCR_RTS;
	if (mctrl & TIOCM_DTR) mcr |= UART_MCR_DTR;
	if (mctrl & TIOCM_OUT2) mcr |= UART_MCR_OUT2;
	if (mctrl & TIOCM_LOOP) mcr |= UART_MCR_LOOP;
	up->mcr = mcr;
	serial_out(up, UART_MCR, mcr);
}

extern "C" unsigned int serial8250_get_mctrl(struct uart_port *port)
{
	// Reading MSR clears its change bits, so the read goes through serial8250_modem_status, which
	// counts them first.
	unsigned int status = serial8250_modem_status(up_to_u8250p(port));
	unsigned int ret = 0;
	if (status & UART_MSR_DCD) ret |= TIOCM_CAR;
	if (status & UART_MSR_RI) ret |= TIOCM_RNG;
	if (status & UART_MSR_DSR) ret |= TIOCM_DSR;
	if (status & UART_MSR_CTS) ret |= TIOCM_CTS;
	return ret;
}

extern "C" void serial8250_break_ctl(struct uart_port *port, int break_state)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	// -1 starts a break and other values end it. Working on the saved lcr keeps the word format
	// set by serial8250_set_termios.
	if (break_state == -1)
		up->lcr |= 0x40;
	else
		up->lcr &= ~0x40;
	serial_out(up, UART_LCR, up->lcr);
}

extern "C" const char *serial8250_type(struct uart_port *port)
{
	return port->type == PORT_16550A ? "16550A" : "unknown";
}
extern "C" void serial8250_release_port(struct uart_port *) {}
extern "C" int serial8250_request_port(struct uart_port *port) { return port->membase ? 0 : -EBUSY; }
extern "C" void serial8250_config_port(struct uart_port *, int) {}

extern "C" void serial8250_tx_chars(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	struct circ_buf *xmit = &port->state->xmit;

	// A flow-control character goes ahead of buffered data, even when output is stopped. THRI
	// stays on, so the next interrupt carries on with the buffer.
	if (port->x_char) {
		serial_out(up, UART_TX, port->x_char);
		port->icount.tx++;
		port->x_char = 0;
		return;
	}
	if (!xmit->buf || uart_circ_empty(xmit) || uart_tx_stopped(port)) {
		serial8250_stop_tx(port);
		return;
	}
	// At most one FIFO's worth is written per call, 16 bytes for ports set up here, without
	// checking for room between bytes. The caller must therefore know that the transmitter is
	// empty.
	int count = (int)port->fifosize;
	do {
		serial_out(up, UART_TX, (unsigned char)xmit->buf[xmit->tail]);
		// The mask wraps the tail to 0 at the end of the buffer, which works because its size is a
		// power of two.
		xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
		port->icount.tx++;
		if (uart_circ_empty(xmit))
			break;
	} while (--count > 0);
	if (uart_circ_chars_pending(xmit) < WAKEUP_CHARS)
		uart_write_wakeup(port);
	// With nothing left, an enabled transmit interrupt would keep firing on the empty FIFO.
	if (uart_circ_empty(xmit))
		serial8250_stop_tx(port);
}

extern "C" unsigned int serial8250_modem_status(struct uart_8250_port *up)
{
	struct uart_port *port = &up->port;
	unsigned int status = serial_in(up, UART_MSR);

	// Change bits set aside by an earlier MSR read are merged in and then forgotten, so each is
	// handled once.
	status |= up->msr_saved_flags;
	up->msr_saved_flags = 0;
	// Counters and waiters are touched only when modem interrupts are on and the serial core has
	// attached its state; the status is returned either way.
	if ((status & UART_MSR_ANY_DELTA) && (up->ier & UART_IER_MSI) && port->state) {
		if (status & UART_MSR_TERI)
			port->icount.rng++;
		if (status & UART_MSR_DDSR)
			port->icount.dsr++;
		if (status & UART_MSR_DDCD)
			uart_handle_dcd_change(port, status & UART_MSR_DCD);
		if (status & UART_MSR_DCTS)
			uart_handle_cts_change(port, status & UART_MSR_CTS);
		wake_up_interruptible(&port->state->port.delta_msr_wait);
	}
	return status;
}

/* The plain console: one character at a time, waiting for THRE. */
extern "C" void serial8250_console_write(struct console *co, const char *s, unsigned int count)
{
	struct uart_8250_port *up = &serial8250_ports[co->index];
	for (unsigned int i = 0; i < count; i++) {
		// A newline takes two rounds, sending a carriage return and then the newline; other
		// characters start at 1 and take one.
		for (int c = (s[i] == '\n') ? 0 : 1; c < 2; c++) {
			// Waits at least 10000 steps of 1 microsecond, about 10 ms, then writes anyway, so a
			// stuck transmitter cannot hang the console.
			for (int tmout = 10000; tmout && !(serial_in(up, UART_LSR) & UART_LSR_THRE); tmout--)
				udelay(1);
			serial_out(up, UART_TX, c == 0 ? '\r' : s[i]);
		}
	}
}

extern "C" int serial8250_console_setup(struct console *co, char *options)
{
	int baud = 9600, bits = 8, parity = 'n', flow = 'n';
	// An index outside the array falls back to port 0: with 4 ports, both -1 and 4 become 0.
	if (co->index < 0 || co->index >= (int)nr_uarts)
		co->index = 0;
	struct uart_port *port = &serial8250_ports[co->index].port;
	if (!port->iobase && !port->membase)
		return -ENODEV;
	if (options)
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	return uart_set_options(port, co, baud, parity, bits, flow);
}

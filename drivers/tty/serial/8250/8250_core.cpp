/*
 * The 8250 driver's registration with the board's polled mode, its polling
 * operations, and the receive routine and interrupt handlers that push
 * received characters to whoever owns the port (a direct client's hook or
 * the tty) with interrupts on.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/delay.h>
#include <linux/init.h>
#include <linux/module.h>
#include <linux/console.h>
#include <linux/major.h>
#include <linux/serial_8250.h>
#include <linux/serial_reg.h>
#include <linux/tty_flip.h>

// Limits the wait in serial8250_poll_shutdown to about 10 ms of delay, plus the time of the
// register reads.
#define POLL_SHUTDOWN_WAITS 10000 /* 1 us each */

extern "C" {
// Declared ahead of serial8250_pops, which takes the addresses of the polling functions. The C
// linkage given here also holds for their definitions below.
int serial8250_poll_startup(struct uart_port *port, u32 *saved);
void serial8250_poll_shutdown(struct uart_port *port, u32 saved);
void serial8250_poll(struct uart_port *port, unsigned mask);
int serial8250_in_flow_control(struct uart_port *port);
int serial8250_polled_init(void);
int serial8250_default_handle_irq(struct uart_port *port);
}

// serial8250_polled_init points each port it lists at this table, and serial8250_init does so for
// a port that still has none.
const struct uart_ops serial8250_pops = {
	.tx_empty = serial8250_tx_empty,
	.set_mctrl = serial8250_set_mctrl,
	.get_mctrl = serial8250_get_mctrl,
	.stop_tx = serial8250_stop_tx,
	.start_tx = serial8250_start_tx,
	.send_xchar = NULL,
	.stop_rx = serial8250_stop_rx,
	.enable_ms = serial8250_enable_ms,
	.break_ctl = serial8250_break_ctl,
	.startup = serial8250_startup,
	.shutdown = serial8250_shutdown,
	.flush_buffer = NULL,
	.set_termios = serial8250_set_termios,
	.set_ldisc = NULL,
	.pm = NULL,
	.set_wake = NULL,
	.poll_startup = serial8250_poll_startup,
	.poll_shutdown = serial8250_poll_shutdown,
	.poll = serial8250_poll,
	.in_flow_control = serial8250_in_flow_control,
	.poll_get_options = NULL,
	.type = serial8250_type,
	.release_port = serial8250_release_port,
	.request_port = serial8250_request_port,
	.config_port = serial8250_config_port,
	.verify_port = NULL,
	.ioctl = NULL,
};

// Four slots, which is why serial8250_polled_init cuts nr_uarts down to 4 before filling them.
struct uart_port *serial8250_pollable_ports[4];

// The console and the driver point at each other, so one of them has to be declared first.
extern struct uart_driver serial8250_reg;

// Initialized by position, so the values must keep the order of the fields in struct console. The
// index -1 means no port has been chosen yet.
struct console serial8250_console = {
	"ttyS",
	serial8250_console_write,
	NULL,
	uart_console_device,
	NULL,
	serial8250_console_setup,
	NULL,
	CON_PRINTBUFFER,
	-1,
	0,
	&serial8250_reg,
	NULL,
};

// Also initialized by position. The port counts and the pollable list are empty here;
// serial8250_polled_init fills them in before either registration uses them.
struct uart_driver serial8250_reg = {
	THIS_MODULE,
	"serial",
	"ttyS",
	TTY_MAJOR,
	64,
	0,
	&serial8250_console,
	0,
	0,
	NULL,
	NULL,
	NULL,
	{NULL, NULL},
};

/* ---- receive and interrupts ---- */

unsigned char serial8250_rx_chars(struct uart_8250_port *up, unsigned char lsr)
{
	// The interrupt handlers call this with the port lock held, while serial8250_poll calls it
	// without taking the lock itself.
	struct uart_port *port = &up->port;
	// Keeps a line that never goes quiet from holding the caller for good. The count is tested
	// after the body, so at most 257 characters are taken in one call.
	int max_count = 256;

	do {
		unsigned char ch = 0;
		char flag = TTY_NORMAL;

		// A break can be flagged with no data ready. The receive register is then left alone and a
		// null character stands for the break.
		if (lsr & UART_LSR_DR)
			ch = (unsigned char)serial_in(up, UART_RX);
		port->icount.rx++;
		// Reading the line status clears its error bits, so those set aside by an earlier read are
		// merged in here. They are zeroed at once so that they count for one character only.
		lsr |= up->lsr_saved_flags;
		up->lsr_saved_flags = 0;
		if (lsr & UART_LSR_BRK_ERROR_BITS) {
			if (lsr & UART_LSR_BI) {
				// A break also looks like a framing error, so the lesser bits are dropped and it
				// is counted once, as a break.
				lsr &= ~(UART_LSR_FE | UART_LSR_PE);
				port->icount.brk++;
			} else if (lsr & UART_LSR_PE) {
				port->icount.parity++;
			} else if (lsr & UART_LSR_FE) {
				port->icount.frame++;
			}
			// Counted apart from the chain above, because an overrun concerns a lost character and
			// can come with any of the other errors.
			if (lsr & UART_LSR_OE)
				port->icount.overrun++;
			// The counters above see every error; the mask only decides which of them mark the
			// character.
			lsr &= port->read_status_mask;
			if (lsr & UART_LSR_BI)
				flag = TTY_BREAK;
			else if (lsr & UART_LSR_PE)
				flag = TTY_PARITY;
			else if (lsr & UART_LSR_FE)
				flag = TTY_FRAME;
		}
		// With no state there is nowhere to store the character, but reading it has still emptied
		// the receiver.
		if (port->state)
			uart_insert_char(port, lsr, UART_LSR_OE, ch, flag);
		// Decides whether to go round again, and the last value read is returned so that callers
		// can test it for transmitter space.
		lsr = (unsigned char)serial_in(up, UART_LSR);
	} while ((lsr & (UART_LSR_DR | UART_LSR_BI)) && (max_count-- > 0));
	/* pushed by the interrupt handler, with interrupts on */
	return lsr;
}

/* Hands the received characters to the port's owner. Called with the port
 * lock dropped and interrupts restored. */
static void serial8250_push(struct uart_port *port)
{
	struct uart_state *state = port->state;

	if (!state)
		return;
	// A direct client comes before the tty. If it has no rx_push hook nothing is pushed, and the
	// tty is not used in its place.
	if (state->direct) {
		if (state->direct->rx_push)
			state->direct->rx_push(port);
	} else if (state->port.tty) {
		tty_flip_buffer_push(&state->port);
	}
}

int serial8250_handle_irq(struct uart_port *port, unsigned int iir)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char status;
	unsigned long flags;

	// The bit is set when no interrupt is pending, and 0 tells the caller that the interrupt was
	// not this port's.
	if (iir & UART_IIR_NO_INT)
		return 0;
	spin_lock_irqsave(&port->lock, flags);
	status = (unsigned char)serial_in(up, UART_LSR);
	if (status & (UART_LSR_DR | UART_LSR_BI)) {
		status = serial8250_rx_chars(up, status);
		// The lock is not recursive, so it is dropped before the push; an owner that calls back
		// into the port would otherwise deadlock.
		spin_unlock_irqrestore(&port->lock, flags);
		serial8250_push(port);
		spin_lock_irqsave(&port->lock, flags);
	}
	serial8250_modem_status(up);
	if ((status & UART_LSR_THRE) && port->state)
		serial8250_tx_chars(up);
	spin_unlock_irqrestore(&port->lock, flags);
	return 1;
}
EXPORT_SYMBOL_GPL(serial8250_handle_irq);

int serial8250_default_handle_irq(struct uart_port *port)
{
	// Reading this register can itself clear a pending transmit interrupt, so it is read once and
	// the value passed on.
	unsigned int iir = serial_in(up_to_u8250p(port), UART_IIR);
	return serial8250_handle_irq(port, iir);
}

int fsl8250_handle_irq(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned char lsr, orig_lsr;
	unsigned long flags;
	unsigned int iir;

	spin_lock_irqsave(&port->lock, flags);
	// Read with the lock already held, unlike in serial8250_default_handle_irq, so the
	// no-interrupt path has to unlock before it returns.
	iir = serial_in(up, UART_IIR);
	if (iir & UART_IIR_NO_INT) {
		spin_unlock_irqrestore(&port->lock, flags);
		return 0;
	}
	/* the break erratum: after a break the controller gives one more
	 * null character, read and dropped here */
	lsr = orig_lsr = (unsigned char)serial_in(up, UART_LSR);
	if ((lsr & UART_LSR_BI) && (up->lsr_saved_flags & UART_LSR_BI)) {
		lsr &= UART_LSR_DR;
		serial_in(up, UART_RX);
		spin_unlock_irqrestore(&port->lock, flags);
		return 1;
	}
	if (lsr & (UART_LSR_DR | UART_LSR_BI)) {
		lsr = serial8250_rx_chars(up, lsr);
		spin_unlock_irqrestore(&port->lock, flags);
		serial8250_push(port);
		spin_lock_irqsave(&port->lock, flags);
	}
	serial8250_modem_status(up);
	if ((lsr & UART_LSR_THRE) && port->state)
		serial8250_tx_chars(up);
	up->lsr_saved_flags = orig_lsr;
	spin_unlock_irqrestore(&port->lock, flags);
	return 1;
}
EXPORT_SYMBOL_GPL(fsl8250_handle_irq);

/* ---- polling operations ---- */

int serial8250_poll_startup(struct uart_port *port, u32 *saved)
{
	struct uart_8250_port *up = up_to_u8250p(port);

	*saved = serial_in(up, UART_IER);
	// Turns off the port's interrupts while it is polled. On ports with UART_CAP_UUE that bit
	// stays set, because it enables the unit itself.
	serial_out(up, UART_IER, (up->capabilities & UART_CAP_UUE) ? UART_IER_UUE : 0);
	return 0;
}

// Each pass receives, handles modem status and then sends at most one character. Only a sent
// character starts another pass, so the loop ends when the transmitter is busy, the ring is empty
// or sending was not asked for.
void serial8250_poll(struct uart_port *port, unsigned mask)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	// A port that is polled before it is opened may have no state, and then there is nothing to
	// send.
	struct circ_buf *xmit = port->state ? &port->state->xmit : NULL;

	for (;;) {
		unsigned char lsr = (unsigned char)serial_in(up, UART_LSR);

		if ((mask & UART_POLL_RX) && (lsr & UART_LSR_DR))
			lsr = serial8250_rx_chars(up, lsr);
		else
			up->lsr_saved_flags |= lsr & UART_LSR_BRK_ERROR_BITS;
		if (mask & UART_POLL_MS)
			serial8250_modem_status(up);
		if ((mask & UART_POLL_TX) && (lsr & UART_LSR_THRE) && xmit && xmit->buf &&
		    !uart_circ_empty(xmit)) {
			serial_out(up, UART_TX, (unsigned char)xmit->buf[xmit->tail]);
			// The mask wraps the tail and needs a power-of-two size: with 4096, tail 4095 goes to
			// 0.
			xmit->tail = (xmit->tail + 1) & (UART_XMIT_SIZE - 1);
			port->icount.tx++;
			continue;
		}
		break;
	}
}

int serial8250_in_flow_control(struct uart_port *port)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	unsigned int msr = serial_in(up, UART_MSR);

	// Reading the modem status clears its change bits, so they are kept for the next
	// serial8250_modem_status call.
	up->msr_saved_flags |= msr & UART_MSR_ANY_DELTA;
	return (msr & UART_MSR_CTS) ? 0 : 1;
}

void serial8250_poll_shutdown(struct uart_port *port, u32 saved)
{
	struct uart_8250_port *up = up_to_u8250p(port);
	// THRE alone means the holding register is empty; TEMT also waits for the last character to
	// leave the shift register.
	const unsigned int both = UART_LSR_TEMT | UART_LSR_THRE;
	int n;

	/* bounded: a stuck transmitter must not hold interrupts off for good */
	for (n = 0; n < POLL_SHUTDOWN_WAITS && (serial_in(up, UART_LSR) & both) != both; n++)
		udelay(1);
	// Put back even when the wait ran out, so the port gets its interrupts back in every case.
	serial_out(up, UART_IER, (int)saved);
	// Handles the changes that serial8250_in_flow_control set aside during polling, which would
	// otherwise wait for the next modem interrupt.
	if (up->msr_saved_flags)
		serial8250_modem_status(up);
}

/* ---- registration ---- */

int serial8250_polled_init(void)
{
	static int done;
	unsigned int i;
	int n = 0;

	// Reached both as a console initcall and from serial8250_init; only the first call does the
	// work.
	if (done)
		return 0;
	done = 1;
	if (nr_uarts > 4)
		nr_uarts = 4;
	serial8250_init_ports();
	for (i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		up->port.ops = &serial8250_pops;
		serial8250_pollable_ports[i] = &up->port;
		n++;
	}
	// Always 4, while npolled is the number of ports really listed: with nr_uarts at 2, nr is 4
	// and npolled is 2.
	serial8250_reg.nr = 4;
	serial8250_reg.npolled = n;
	serial8250_reg.pollable_ports = serial8250_pollable_ports;
	uart_register_polled(&serial8250_reg);
	return 0;
}
console_initcall(serial8250_polled_init);

static int serial8250_console_init(void)
{
	// Also called by serial8250_polled_init and serial8250_init, so it has to put up with being
	// repeated.
	serial8250_init_ports();
	register_console(&serial8250_console);
	return 0;
}
console_initcall(serial8250_console_init);

extern "C" int serial8250_init(void)
{
	unsigned int i;
	int ret;

	serial8250_init_ports();
	printk(KERN_INFO "Serial: 8250/16550 driver, %d ports, IRQ sharing enabled\n", nr_uarts);
	serial8250_polled_init();
	ret = uart_register_driver(&serial8250_reg);
	if (ret)
		goto unreg_polled;
	for (i = 0; i < nr_uarts; i++) {
		struct uart_8250_port *up = &serial8250_ports[i];
		if (!up->port.ops)
			up->port.ops = &serial8250_pops;
		ret = uart_add_one_port(&serial8250_reg, &up->port);
		if (ret) {
			// Undoes only the ports already added: a failure at index 2 removes 1 and then 0, and
			// leaves the failed port out.
			while (i-- > 0)
				uart_remove_one_port(&serial8250_reg, &serial8250_ports[i].port);
			uart_unregister_driver(&serial8250_reg);
			goto unreg_polled;
		}
	}
	return 0;

unreg_polled:
	uart_unregister_polled(&serial8250_reg);
	return ret;
}
module_init(serial8250_init);

extern "C" void serial8250_exit(void)
{
	unsigned int i;

	// Takes things down in the reverse order of serial8250_init: ports first, then the driver,
	// then the polled registration.
	for (i = 0; i < nr_uarts; i++)
		uart_remove_one_port(&serial8250_reg, &serial8250_ports[i].port);
	uart_unregister_driver(&serial8250_reg);
	uart_unregister_polled(&serial8250_reg);
}

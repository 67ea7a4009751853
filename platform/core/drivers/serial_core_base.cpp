// The serial core's helpers that the board leaves as they are: the
// console's device lookup, console options, baud rates and divisors.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/jiffies.h>
#include <linux/serial_core.h>
#include <linux/string.h>

// Turns a console option string into line settings and gives a port's driver its baud arithmetic.
// The parsed values go through uart_set_options into a termios, which is passed to the port's
// set_termios callback. No state is kept here: results go to the port, the console or the caller's
// pointers.
extern "C" struct tty_driver *uart_console_device(struct console *co, int *index)
{
	struct uart_driver *p = (struct uart_driver *)co->data;
	*index = co->index;
	return p->tty_driver;
}

// "115200n8r" gives baud 115200, parity 'n', bits 8 and flow 'r'. A string that ends early leaves
// the later outputs as they were, so the caller sets defaults first.
extern "C" void uart_parse_options(char *options, int *baud, int *parity, int *bits, int *flow)
{
	char *s = options;
	*baud = (int)simple_strtoul(s, nullptr, 10);
	while (*s >= '0' && *s <= '9')
		s++;
	if (*s)
		*parity = *s++;
	if (*s)
		*bits = *s++ - '0';
	if (*s)
		*flow = *s;
}

extern "C" int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity,
				int bits, int flow)
{
	struct ktermios termios;
	static struct ktermios dummy;

	memset(&termios, 0, sizeof(termios));
	termios.c_cflag = CREAD | HUPCL | CLOCAL;
	tty_termios_encode_baud_rate(&termios, (speed_t)baud, (speed_t)baud);
	if (bits == 7)
		termios.c_cflag |= CS7;
	else
		termios.c_cflag |= CS8;
	switch (parity) {
	case 'o':
	case 'O':
		// Odd parity needs PARENB as well, hence the fall through.
		termios.c_cflag |= PARODD;
		/* fall through */
	case 'e':
	case 'E':
		termios.c_cflag |= PARENB;
		break;
	}
	if (flow == 'r')
		termios.c_cflag |= CRTSCTS;
	port->mctrl |= TIOCM_DTR;
	port->ops->set_termios(port, &termios, &dummy);
	if (co)
		co->cflag = (int)termios.c_cflag;
	return 0;
}

extern "C" unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios,
					   struct ktermios *old, unsigned int min, unsigned int max)
{
	unsigned int baud = tty_termios_baud_rate(termios);
	if (baud >= min && baud <= max && baud)
		return baud;
	if (old) {
		baud = tty_termios_baud_rate(old);
		if (baud >= min && baud <= max && baud)
			return baud;
	}
	return min > 9600 ? min : (max < 9600 ? max : 9600);
}

extern "C" unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud)
{
	// Adding 8 * baud, half of the denominator, rounds to the nearest divisor. baud must not be 0.
	return (port->uartclk + 8 * baud) / (16 * baud);
}

extern "C" void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud)
{
	// One start bit, eight data bits and one stop bit.
	unsigned int bits = 10;
	if (cflag & CSTOPB)
		bits++;
	if (cflag & PARENB)
		bits++;
	bits = bits * port->fifosize;
	port->timeout = (HZ * bits) / (baud ? baud : 9600) + HZ / 50;
}

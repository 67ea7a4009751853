/*
 * Lays out the record kept for an 8250 port and declares the routines that work on it. The record
 * starts with the generic uart_port, so an operation called with only that pointer gets back to
 * the full record through up_to_u8250p. Routines taking a uart_8250_port, such as serial_in and
 * serial_tx-side helpers, work on the full record directly.
 */
#pragma once
/* The 8250 driver's port record and the platform's 8250 routines. */
#include <linux/serial_core.h>

#define UART_CAP_FIFO (1 << 8)
#define UART_CAP_UUE (1 << 12)  /* the IER's UART unit enable */

struct uart_8250_port {
	/* Must stay the first member: up_to_u8250p casts a uart_port pointer to the whole record,
	   which works only while both start at the same address. */
	struct uart_port port;
	/* Holds UART_CAP_ bits. The values 0x100 and 0x1000 need a 16-bit field; an unsigned char
	   would lose both. */
	unsigned short capabilities;
	unsigned char ier;
	unsigned char lcr;
	unsigned char mcr;
	unsigned char mcr_mask;
	unsigned char mcr_force;
	unsigned char lsr_saved_flags;
	unsigned char msr_saved_flags;
	int irq_requested;
};

/* Use it only on a port embedded in a uart_8250_port. With a bare uart_port, fields such as ier
   would lie past its end. */
static inline struct uart_8250_port *up_to_u8250p(struct uart_port *up)
{
	return (struct uart_8250_port *)up;
}

#ifdef __cplusplus
extern "C" {
#endif
/* the platform's port array and its configuration */
extern unsigned int nr_uarts;
/* An index must stay below 4 whatever nr_uarts holds. */
extern struct uart_8250_port serial8250_ports[4];
void serial8250_init_ports(void);
unsigned int serial_in(struct uart_8250_port *up, int offset);
void serial_out(struct uart_8250_port *up, int offset, int value);
/* the platform's port operations */
int serial8250_startup(struct uart_port *port);
void serial8250_shutdown(struct uart_port *port);
void serial8250_set_termios(struct uart_port *port, struct ktermios *termios, struct ktermios *old);
unsigned int serial8250_tx_empty(struct uart_port *port);
void serial8250_start_tx(struct uart_port *port);
void serial8250_stop_tx(struct uart_port *port);
void serial8250_stop_rx(struct uart_port *port);
void serial8250_enable_ms(struct uart_port *port);
void serial8250_set_mctrl(struct uart_port *port, unsigned int mctrl);
unsigned int serial8250_get_mctrl(struct uart_port *port);
void serial8250_break_ctl(struct uart_port *port, int break_state);
const char *serial8250_type(struct uart_port *port);
void serial8250_release_port(struct uart_port *port);
int serial8250_request_port(struct uart_port *port);
void serial8250_config_port(struct uart_port *port, int flags);
void serial8250_tx_chars(struct uart_8250_port *up);
unsigned int serial8250_modem_status(struct uart_8250_port *up);
/* the platform's 8250 console */
void serial8250_console_write(struct console *co, const char *s, unsigned int count);
int serial8250_console_setup(struct console *co, char *options);
/* the image's 8250 operations, receive routine and interrupt handlers */
extern const struct uart_ops serial8250_pops;
extern struct uart_port *serial8250_pollable_ports[4];
unsigned char serial8250_rx_chars(struct uart_8250_port *up, unsigned char lsr);
int serial8250_handle_irq(struct uart_port *port, unsigned int iir);
int fsl8250_handle_irq(struct uart_port *port);
int serial8250_default_handle_irq(struct uart_port *port);
#ifdef __cplusplus
}
#endif

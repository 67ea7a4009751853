/*
 * Defines the records through which the serial core, UART drivers, consoles and direct clients
 * share a port. A uart_driver describes a family of lines and is registered before its ports are
 * added with uart_add_one_port. Each uart_port carries the ops table that reaches its hardware and
 * points to a uart_state, which holds the tty side and the transmit ring and points back to the
 * port. The ring macros work on head and tail alone, so code that moves these indices must agree
 * on UART_XMIT_SIZE.
 */
#pragma once
/* The serial core: UART drivers, ports and their states. */
#include <linux/types.h>
#include <linux/spinlock.h>
#include <linux/list.h>
#include <linux/circ_buf.h>
#include <linux/tty.h>
#include <linux/console.h>

/* Must stay a power of two, because CIRC_CNT and CIRC_SPACE wrap the indices by masking with the
   size minus one. */
#define UART_XMIT_SIZE 4096
#define WAKEUP_CHARS 256

#define uart_circ_empty(circ) ((circ)->head == (circ)->tail)
/* Discards pending output by resetting the indices; the bytes stay in the buffer. The two stores
   are separate, so producers and consumers must be kept out meanwhile. */
#define uart_circ_clear(circ) ((circ)->head = (circ)->tail = 0)
/* Stays right after head has wrapped: with head 5 and tail 4090, (5 - 4090) & 4095 gives 11
   pending bytes. */
#define uart_circ_chars_pending(circ) (CIRC_CNT((circ)->head, (circ)->tail, UART_XMIT_SIZE))
/* One slot is kept empty so that a full ring differs from an empty one. With head 5 and tail 4090
   it gives 4084, which with the 11 pending bytes makes 4095, not 4096. */
#define uart_circ_chars_free(circ) (CIRC_SPACE((circ)->head, (circ)->tail, UART_XMIT_SIZE))

#define PORT_UNKNOWN 0
#define PORT_16550A 4

#define UPIO_PORT 0
#define UPIO_MEM 2

/* modem control lines */
#define TIOCM_DTR 0x002
#define TIOCM_RTS 0x004
#define TIOCM_CTS 0x020
#define TIOCM_CAR 0x040
#define TIOCM_RNG 0x080
#define TIOCM_DSR 0x100
#define TIOCM_OUT1 0x2000
#define TIOCM_OUT2 0x4000
#define TIOCM_LOOP 0x8000

struct uart_port;
struct uart_state;
struct ktermios;

/* Bits of the mask of the ops' poll. */
#define UART_POLL_RX 1
#define UART_POLL_TX 2
#define UART_POLL_MS 4

struct uart_ops {
	unsigned int (*tx_empty)(struct uart_port *);
	void (*set_mctrl)(struct uart_port *, unsigned int mctrl);
	unsigned int (*get_mctrl)(struct uart_port *);
	void (*stop_tx)(struct uart_port *);
	void (*start_tx)(struct uart_port *);
	void (*send_xchar)(struct uart_port *, char ch);
	void (*stop_rx)(struct uart_port *);
	void (*enable_ms)(struct uart_port *);
	void (*break_ctl)(struct uart_port *, int ctl);
	int (*startup)(struct uart_port *);
	void (*shutdown)(struct uart_port *);
	void (*flush_buffer)(struct uart_port *);
	void (*set_termios)(struct uart_port *, struct ktermios *new_, struct ktermios *old);
	void (*set_ldisc)(struct uart_port *, int new_);
	void (*pm)(struct uart_port *, unsigned int state, unsigned int oldstate);
	int (*set_wake)(struct uart_port *, unsigned int state);
	/* polled operation: interrupts masked, the caller pumps the port */
	int (*poll_startup)(struct uart_port *, u32 *saved);
	/* Takes by value the word that poll_startup stored through its pointer, so the caller must
	   keep it between the two calls. */
	void (*poll_shutdown)(struct uart_port *, u32 saved);
	/* The mask combines UART_POLL_ bits: 3 asks for receive and transmit together, 4 for modem
	   status alone. */
	void (*poll)(struct uart_port *, unsigned mask);
	int (*in_flow_control)(struct uart_port *);
	int (*poll_get_options)(struct uart_port *, int *baud, int *parity, int *bits, int *flow);
	const char *(*type)(struct uart_port *);
	void (*release_port)(struct uart_port *);
	int (*request_port)(struct uart_port *);
	void (*config_port)(struct uart_port *, int);
	int (*verify_port)(struct uart_port *, void *);
	int (*ioctl)(struct uart_port *, unsigned int, unsigned long);
};

/* The counters are 32 bits wide and wrap to 0, so a difference between two readings should be
   taken in unsigned arithmetic. */
struct uart_icount {
	u32 cts;
	u32 dsr;
	u32 rng;
	u32 dcd;
	u32 rx;
	u32 tx;
	u32 frame;
	u32 overrun;
	u32 parity;
	u32 brk;
	u32 buf_overrun;
};

typedef unsigned int upf_t;

/* port flags */
#define UPF_FOURPORT ((upf_t)(1 << 1))
#define UPF_SAK ((upf_t)(1 << 2))
#define UPF_TTY_OPEN ((upf_t)0x100)  /* open through its tty */
#define UPF_DIRECT ((upf_t)0x200)    /* held by a direct client */
#define UPF_CONS_FLOW ((upf_t)(1 << 23))
#define UPF_SHARE_IRQ ((upf_t)(1 << 24))
#define UPF_BOOT_AUTOCONF ((upf_t)(1 << 28))
#define UPF_FIXED_PORT ((upf_t)(1 << 29))
#define UPF_DEAD ((upf_t)(1 << 30))
/* The literal is unsigned because shifting a signed 1 by 31 would run into the sign bit of a
   32-bit int. */
#define UPF_IOREMAP ((upf_t)(1U << 31))

struct uart_port {
	spinlock_t lock;
	unsigned long iobase;
	unsigned char __iomem *membase;
	unsigned int (*serial_in)(struct uart_port *, int);
	void (*serial_out)(struct uart_port *, int, int);
	int (*handle_irq)(struct uart_port *);
	unsigned int irq;
	unsigned long irqflags;
	unsigned int uartclk;
	unsigned int fifosize;
	unsigned char x_char;
	unsigned char regshift;
	unsigned char iotype;
	unsigned int read_status_mask;
	unsigned int ignore_status_mask;
	/* uart_tx_stopped follows this pointer without a null test, so it must be set before that
	   macro is used on the port. */
	struct uart_state *state;
	struct uart_icount icount;
	/* May be null for a port without a console; uart_console tests for that before it reads the
	   index. */
	struct console *cons;
	upf_t flags;
	unsigned int mctrl;
	unsigned int timeout;
	unsigned int type;
	const struct uart_ops *ops;
	unsigned int custom_divisor;
	unsigned int line;
	resource_size_t mapbase;
	struct device *dev;
	unsigned char hub6;
	unsigned char suspended;
	void *private_data;
};

/* Port state flags. */
#define UART_STATE_TTY_STARTED 0x1  /* started by a tty open */
/* A separate bit from UART_STATE_TTY_STARTED, so flags of 3 records both conditions; set and clear
   them by mask, not by assignment. */
#define UART_STATE_CONSOLE_RING 0x2 /* the console owns the transmit ring */

struct uart_direct_ops;

struct uart_state {
	struct tty_port port;
	int pm_state;
	/* The uart_circ_ macros measure this ring against UART_XMIT_SIZE, so its buffer must have room
	   for that many bytes. */
	struct circ_buf xmit;
	u32 flags;
	struct uart_port *uart_port;
	struct uart_direct_ops *direct;
};

/* A direct client's hooks (each may be null). */
struct uart_direct_ops {
	/* The two reserved words fix the offsets of the hooks below; removing one would shift every
	   hook for code built against this layout. */
	unsigned long reserved0;
	unsigned long reserved1;
	void (*dcd_change)(struct uart_port *, unsigned int status);
	void (*cts_change)(struct uart_port *, unsigned int status);
	void (*insert_char)(struct uart_port *, unsigned int status, unsigned int overrun,
			    unsigned int ch, unsigned int flag);
	void (*rx_push)(struct uart_port *);
};

/* Driver flags. */
#define UART_DRIVER_POLLED 0x1

struct uart_driver {
	struct module *owner;
	const char *driver_name;
	const char *dev_name;
	int major;
	int minor;
	int nr;
	struct console *cons;
	u32 flags;
	int npolled;
	struct uart_port **pollable_ports;
	struct uart_state *state;
	struct tty_driver *tty_driver;
	struct list_head polled_list;
};

#ifdef __cplusplus
extern "C" {
#endif
/* the serial core */
int uart_register_driver(struct uart_driver *uart);
void uart_unregister_driver(struct uart_driver *uart);
int uart_add_one_port(struct uart_driver *reg, struct uart_port *port);
int uart_remove_one_port(struct uart_driver *reg, struct uart_port *port);
void uart_write_wakeup(struct uart_port *port);
void uart_handle_dcd_change(struct uart_port *port, unsigned int status);
void uart_handle_cts_change(struct uart_port *port, unsigned int status);
void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun,
		      unsigned int ch, unsigned int flag);
int uart_register_polled(struct uart_driver *drv);
void uart_unregister_polled(struct uart_driver *drv);
int uartdrv_console_setup(struct console *co, char *options);
void uartdrv_console_write(struct console *co, const char *s, unsigned int count);
struct uart_port *uart_get_direct_port(const char *name, int index);
int uart_put_direct_port(struct uart_port *port);
int uart_direct_write(struct uart_port *port, const char *buf, int count, int irqsave);
int uart_circ_write(struct circ_buf *circ, const char *buf, int count);
/* the platform's unchanged helpers */
struct tty_driver *uart_console_device(struct console *co, int *index);
void uart_parse_options(char *options, int *baud, int *parity, int *bits, int *flow);
int uart_set_options(struct uart_port *port, struct console *co, int baud, int parity, int bits,
		     int flow);
unsigned int uart_get_baud_rate(struct uart_port *port, struct ktermios *termios,
				struct ktermios *old, unsigned int min, unsigned int max);
unsigned int uart_get_divisor(struct uart_port *port, unsigned int baud);
void uart_update_timeout(struct uart_port *port, unsigned int cflag, unsigned int baud);
#ifdef __cplusplus
}
#endif

/* Returning 0 reports the character as not consumed, so the receive path goes on to treat it as
   ordinary input. */
static inline int uart_handle_sysrq_char(struct uart_port *port, unsigned int ch) { return 0; }
static inline int uart_handle_break(struct uart_port *port) { return 0; }
/* The cast keeps the comparison signed, since line is unsigned while a console index can be -1
   before one is assigned. */
#define uart_console(port) ((port)->cons && (port)->cons->index == (int)(port)->line)
/* False when no tty is attached, so a port used without one is not held back. Otherwise either
   stop flag is enough. The argument is evaluated several times and must have no side effects. */
#define uart_tx_stopped(port) \
	((port)->state->port.tty && ((port)->state->port.tty->stopped || (port)->state->port.tty->hw_stopped))

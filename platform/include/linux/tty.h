/*
 * Describes the contract between a driver for terminal lines and the tty layer. A driver allocates
 * a tty_driver for its lines, fills it in, attaches its operations and registers it; unregistering
 * and putting it undo this in reverse. Each line has a tty_port, which lasts across opens, while a
 * tty_struct stands for the line while it is open. Output and settings reach the driver through
 * tty_operations, and received characters travel the other way through the port.
 */
#pragma once
/* The tty layer: drivers, ports, open ttys, the flip buffer. */
#include <linux/types.h>
#include <linux/wait.h>
#include <linux/mutex.h>
#include <linux/bitops.h>

struct file;
struct tty_struct;
struct tty_driver;
struct module;

/* termios control flags, in the board's (PowerPC) encoding */
#ifndef CBAUD
#define CBAUD 0x000000ff
/* The speeds are codes to compare after masking with CBAUD, not rates in baud. B0 asks for the
   line to be hung up. */
#define B0 0x00000000
#define B1200 0x00000009
#define B2400 0x0000000b
#define B9600 0x0000000d
#define B19200 0x0000000e
#define B38400 0x0000000f
#define B57600 0x00000010
#define B115200 0x00000011
/* A two-bit field: mask with CSIZE and compare, since CS5 is 0 and cannot be tested as a bit. A
   c_cflag of 0x30d holds CS8 (0x300) and B9600 (0x0d). */
#define CSIZE 0x00000300
#define CS5 0x00000000
#define CS6 0x00000100
#define CS7 0x00000200
#define CS8 0x00000300
#define CSTOPB 0x00000400
#define CREAD 0x00000800
#define PARENB 0x00001000
#define PARODD 0x00002000
#define HUPCL 0x00004000
#define CLOCAL 0x00008000
#define CRTSCTS 0x80000000
#endif

typedef unsigned int tcflag_t;
typedef unsigned char cc_t;
typedef unsigned int speed_t;

struct ktermios {
	tcflag_t c_iflag;
	tcflag_t c_oflag;
	tcflag_t c_cflag;
	tcflag_t c_lflag;
	cc_t c_cc[19];
	cc_t c_line;
	speed_t c_ispeed;
	speed_t c_ospeed;
};

/* flags of a received character */
#define TTY_NORMAL 0
#define TTY_BREAK 1
#define TTY_FRAME 2
#define TTY_PARITY 3
#define TTY_OVERRUN 4

/* tty port flags (bit numbers) */
#define ASYNCB_HUP_NOTIFY 0
#define ASYNCB_CTS_FLOW 26
#define ASYNCB_CLOSING 27
#define ASYNCB_NORMAL_ACTIVE 29
#define ASYNCB_INITIALIZED 31
/* These masks are for testing port->flags directly, the ASYNCB_ numbers above for set_bit and its
   relatives. The 1U is needed because bit 31 does not fit a signed int. */
#define ASYNC_HUP_NOTIFY (1U << ASYNCB_HUP_NOTIFY)
#define ASYNC_CTS_FLOW (1U << ASYNCB_CTS_FLOW)
#define ASYNC_CLOSING (1U << ASYNCB_CLOSING)
#define ASYNC_NORMAL_ACTIVE (1U << ASYNCB_NORMAL_ACTIVE)
#define ASYNC_INITIALIZED (1U << ASYNCB_INITIALIZED)

struct tty_port;
struct tty_port_operations {
	/* Nonzero when carrier is present; an open that waits for carrier asks this. */
	int (*carrier_raised)(struct tty_port *port);
	/* Asserts the modem control lines when raise is nonzero and drops them when it is 0. */
	void (*dtr_rts)(struct tty_port *port, int raise);
};

struct tty_port {
	/* The open tty, or NULL while there is none. Code that can race with a close takes it through
	   tty_port_tty_get, which adds a reference. */
	struct tty_struct *tty;
	const struct tty_port_operations *ops;
	unsigned long flags;
	int count;
	/* Openers still waiting in tty_port_block_til_ready. */
	int blocked_open;
	wait_queue_head_t open_wait;
	wait_queue_head_t close_wait;
	/* For sleepers that wait for a change of the modem status lines. */
	wait_queue_head_t delta_msr_wait;
	struct mutex mutex;
	void *sim; /* the stand-in's flip buffer */
};

struct tty_operations {
	int (*open)(struct tty_struct *tty, struct file *filp);
	void (*close)(struct tty_struct *tty, struct file *filp);
	/* Returns how many characters were accepted, which may be fewer than count; the rest remains
	   the caller's to offer again. */
	int (*write)(struct tty_struct *tty, const unsigned char *buf, int count);
	int (*put_char)(struct tty_struct *tty, unsigned char ch);
	void (*flush_chars)(struct tty_struct *tty);
	int (*write_room)(struct tty_struct *tty);
	int (*chars_in_buffer)(struct tty_struct *tty);
	int (*ioctl)(struct tty_struct *tty, unsigned int cmd, unsigned long arg);
	/* The new settings are already in tty->termios when this runs; old holds the previous ones,
	   for finding out what changed. */
	void (*set_termios)(struct tty_struct *tty, struct ktermios *old);
	void (*flush_buffer)(struct tty_struct *tty);
	void (*hangup)(struct tty_struct *tty);
	/* The timeout is in jiffies. */
	void (*wait_until_sent)(struct tty_struct *tty, int timeout);
};

#define TTY_DRIVER_TYPE_SERIAL 0x0003
#define SERIAL_TYPE_NORMAL 1
#define TTY_DRIVER_REAL_RAW 0x0004
#define TTY_DRIVER_DYNAMIC_DEV 0x0008

struct tty_driver {
	struct module *owner;
	const char *driver_name;
	const char *name;
	int major;
	/* The lines take num consecutive minors from here: a minor_start of 64 with num 4 covers 64 to
	   67. */
	int minor_start;
	unsigned int num;
	short type;
	short subtype;
	struct ktermios init_termios;
	unsigned long flags;
	const struct tty_operations *ops;
	void *driver_state;
	/* One port per line, indexed by the line number; tty_port_link_device fills in an entry. */
	struct tty_port **ports;
	void *sim;
};

struct tty_struct {
	struct tty_driver *driver;
	const struct tty_operations *ops;
	/* The line's number within its driver, counted from 0 and not from minor_start. */
	int index;
	void *driver_data;
	struct tty_port *port;
	struct ktermios termios;
	unsigned int count;
	unsigned long flags;
	/* Set while hardware flow control holds back output; stopped is the counterpart for software
	   flow control. */
	int hw_stopped;
	int stopped;
	int dcd_changes;   /* DCD changes the line discipline was told of */
	unsigned long wakeups; /* tty_wakeup calls */
	unsigned int low_latency;
	wait_queue_head_t read_wait;
	wait_queue_head_t write_wait;
};

/* tty flags (bit numbers) */
#define TTY_IO_ERROR 1
#define TTY_HUPPED 18

#ifdef __cplusplus
extern "C" {
#endif
struct tty_driver *alloc_tty_driver(unsigned int lines);
void put_tty_driver(struct tty_driver *driver);
void tty_set_operations(struct tty_driver *driver, const struct tty_operations *op);
int tty_register_driver(struct tty_driver *driver);
int tty_unregister_driver(struct tty_driver *driver);
void tty_port_init(struct tty_port *port);
void tty_port_destroy(struct tty_port *port);
void tty_port_link_device(struct tty_port *port, struct tty_driver *driver, unsigned index);
/* Returns NULL when no tty is open on the port. Otherwise the caller owns a reference and must
   give it back with tty_kref_put. */
struct tty_struct *tty_port_tty_get(struct tty_port *port);
void tty_kref_put(struct tty_struct *tty);
int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp);
void tty_wakeup(struct tty_struct *tty);
void tty_hangup(struct tty_struct *tty);
speed_t tty_termios_baud_rate(const struct ktermios *termios);
void tty_termios_encode_baud_rate(struct ktermios *termios, speed_t ibaud, speed_t obaud);
/* The line discipline's notice of a DCD change. */
void tty_ldisc_dcd_change(struct tty_struct *tty, unsigned int status);
extern const struct ktermios tty_std_termios;
#ifdef __cplusplus
}
#endif

static inline int tty_port_initialized(const struct tty_port *port)
{
	return (port->flags & ASYNC_INITIALIZED) != 0;
}

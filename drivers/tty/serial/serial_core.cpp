/*
 * The serial core with the board's polled mode and direct port API.
 *
 * A UART driver can be registered in polled mode before its tty side: it
 * gets its port states early, publishes the ports that can be driven with
 * interrupts off, and its console writes through the port's transmit ring,
 * pumping the UART by polling. A kernel client can take one of those ports
 * for its own use (uart_get_direct_port); the tty side and a direct client
 * exclude each other, and received characters and modem-line changes go
 * to the client's hooks instead of the tty.
 *
 * Uniprocessor image: port flags and rings are guarded by disabling
 * interrupts; polled_list_lock serialises lookups against registration and
 * is never taken by the console.
 */
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/export.h>
#include <linux/delay.h>
#include <linux/gfp.h>
#include <linux/irqflags.h>
#include <linux/module.h>
#include <linux/mutex.h>
#include <linux/serial_core.h>
#include <linux/slab.h>
#include <linux/string.h>
#include <linux/tty.h>
#include <linux/tty_flip.h>
#include <linux/capability.h>

// Together these bound how long the console holds interrupts off. A character that finds no room
// waits up to 10000 us = 10 ms, then up to 1000000 us = 1 s if flow control holds the port, and
// the final drain ends after about 10 ms without progress. Time spent inside the polls comes on
// top.
#define CONSOLE_SPACE_WAITS 10000   /* 1 us each */
#define CONSOLE_FLOW_WAITS 1000000  /* 1 us each */
#define CONSOLE_DRAIN_WAITS 10000   /* 1 us each, renewed by progress */

// Held by uart_add_one_port and uart_remove_one_port while they bind or unbind state->uart_port.
// Both take it before state->port.mutex; the opposite order could deadlock.
static DEFINE_MUTEX(port_mutex);
static LIST_HEAD(polled_list);
static DEFINE_MUTEX(polled_list_lock);

/* ---- transmit ring ---- */

int uart_circ_write(struct circ_buf *circ, const char *buf, int count)
{
	int ret = 0;

	// Copies at most two pieces, because the free space can wrap. In a ring of 4096 bytes with
	// head 4090 and tail 100, 20 bytes go in as 6 up to the end, head wraps to 0, and 14 more
	// follow. One slot stays empty so that head == tail can only mean an empty ring; a full one
	// gives c = 0 and a short count.
	while (count > 0) {
		int c = CIRC_SPACE_TO_END(circ->head, circ->tail, UART_XMIT_SIZE);
		if (count < c)
			c = count;
		if (c <= 0)
			break;
		memcpy(circ->buf + circ->head, buf, c);
		circ->head = (circ->head + c) & (UART_XMIT_SIZE - 1);
		buf += c;
		count -= c;
		ret += c;
	}
	return ret;
}

/* ---- wake-ups and received data ---- */

void uart_write_wakeup(struct uart_port *port)
{
	struct uart_state *state = port->state;

	BUG_ON(!state);
	/* only a state started by a tty open has writers to wake */
	if ((state->flags & UART_STATE_TTY_STARTED) && state->port.tty)
		tty_wakeup(state->port.tty);
}
EXPORT_SYMBOL(uart_write_wakeup);

void uart_handle_dcd_change(struct uart_port *uport, unsigned int status)
{
	struct tty_port *port = &uport->state->port;
	struct tty_struct *tty = port->tty;
	struct uart_direct_ops *direct = uport->state->direct;

	if (tty)
		tty_ldisc_dcd_change(tty, status);
	// A direct client takes the event over completely: without a dcd_change hook it is dropped,
	// and icount.dcd is left alone either way.
	if (direct) {
		if (direct->dcd_change)
			direct->dcd_change(uport, status);
		return;
	}
	uport->icount.dcd++;
	// Set by uart_change_speed when CLOCAL is clear. Carrier coming up then wakes opens that wait
	// for it, and carrier loss hangs the tty up.
	if (port->flags & ASYNC_HUP_NOTIFY) {
		if (status)
			wake_up_interruptible(&port->open_wait);
		else if (tty)
			tty_hangup(tty);
	}
}
EXPORT_SYMBOL_GPL(uart_handle_dcd_change);

void uart_handle_cts_change(struct uart_port *uport, unsigned int status)
{
	struct tty_port *port = &uport->state->port;
	struct tty_struct *tty = port->tty;
	struct uart_direct_ops *direct = uport->state->direct;

	if (direct) {
		if (direct->cts_change)
			direct->cts_change(uport, status);
		return;
	}
	uport->icount.cts++;
	// A non-zero status means CTS is on. Testing hw_stopped first makes repeated reports harmless,
	// since the transmitter is touched only on a real change. uart_start reads the same flag, so
	// data written while stopped just waits in the ring.
	if (tty && (port->flags & ASYNC_CTS_FLOW)) {
		if (tty->hw_stopped) {
			if (status) {
				tty->hw_stopped = 0;
				uport->ops->start_tx(uport);
				uart_write_wakeup(uport);
			}
		} else if (!status) {
			tty->hw_stopped = 1;
			uport->ops->stop_tx(uport);
		}
	}
}
EXPORT_SYMBOL_GPL(uart_handle_cts_change);

void uart_insert_char(struct uart_port *port, unsigned int status, unsigned int overrun,
		      unsigned int ch, unsigned int flag)
{
	struct uart_direct_ops *direct = port->state->direct;
	struct tty_port *tport = &port->state->port;

	if (direct) {
		if (direct->insert_char)
			direct->insert_char(port, status, overrun, ch, flag);
		return;
	}
	// The overrun bit is masked out here so that it cannot discard the character that arrived with
	// it. With overrun = 0x02 and status = 0x02, the character is stored whatever the ignore mask
	// says about 0x02; the test below then adds a zero byte flagged TTY_OVERRUN, unless the mask
	// contains 0x02.
	if ((status & port->ignore_status_mask & ~overrun) == 0)
		if (tty_insert_flip_char(tport, (unsigned char)ch, (char)flag) == 0)
			++port->icount.buf_overrun;
	if (status & ~port->ignore_status_mask & overrun)
		if (tty_insert_flip_char(tport, 0, TTY_OVERRUN) == 0)
			++port->icount.buf_overrun;
}
EXPORT_SYMBOL_GPL(uart_insert_char);

/* ---- start-up and shutdown of the tty side ---- */

static void uart_change_speed(struct tty_struct *tty, struct uart_state *state, struct ktermios *old)
{
	struct uart_port *uport = state->uart_port;

	if (!tty || uport->type == PORT_UNKNOWN)
		return;
	// The modem-line handlers look at these port flags and not at termios, so both must be brought
	// in step whenever the settings are applied.
	if (tty->termios.c_cflag & CRTSCTS)
		state->port.flags |= ASYNC_CTS_FLOW;
	else
		state->port.flags &= ~ASYNC_CTS_FLOW;
	if (tty->termios.c_cflag & CLOCAL)
		state->port.flags &= ~ASYNC_HUP_NOTIFY;
	else
		state->port.flags |= ASYNC_HUP_NOTIFY;
	uport->ops->set_termios(uport, &tty->termios, old);
}

// Returns 0 if the hardware runs, 1 if the tty may open without it, or a negative errno.
// uart_startup reports 1 as success but leaves TTY_IO_ERROR set and ASYNC_INITIALIZED clear. A
// ring made by console set-up is used as it stands, characters included; one allocated here
// survives a failed start until uart_shutdown frees it.
static int uart_port_startup(struct tty_struct *tty, struct uart_state *state)
{
	struct uart_port *uport = state->uart_port;
	int retval;

	if (uport->type == PORT_UNKNOWN)
		return 1;
	if (!state->xmit.buf) {
		unsigned long page = get_zeroed_page(GFP_KERNEL);
		if (!page)
			return -ENOMEM;
		state->xmit.buf = (char *)page;
		uart_circ_clear(&state->xmit);
	}
	retval = uport->ops->startup(uport);
	if (retval == 0) {
		uart_change_speed(tty, state, NULL);
		if (tty && (tty->termios.c_cflag & CBAUD))
			uport->ops->set_mctrl(uport, uport->mctrl |= TIOCM_RTS | TIOCM_DTR);
	}
	/* an administrator may still set up a port that failed to start */
	if (retval && capable(CAP_SYS_ADMIN))
		return 1;
	return retval;
}

static int uart_startup(struct tty_struct *tty, struct uart_state *state)
{
	struct tty_port *port = &state->port;
	int retval;

	if (port->flags & ASYNC_INITIALIZED) {
		state->flags |= UART_STATE_TTY_STARTED;
		return 0;
	}
	set_bit(TTY_IO_ERROR, &tty->flags);
	retval = uart_port_startup(tty, state);
	if (retval == 0) {
		port->flags |= ASYNC_INITIALIZED;
		clear_bit(TTY_IO_ERROR, &tty->flags);
	} else if (retval > 0) {
		retval = 0;
	}
	if (retval == 0)
		state->flags |= UART_STATE_TTY_STARTED;
	return retval;
}

// Can run twice, as when a close follows a hangup: the cleared ASYNC_INITIALIZED skips the
// hardware and the NULL ring pointer skips the free. The UART is shut down before the page is
// freed, so the driver is no longer sending from it. Without a tty, DTR and RTS drop as if HUPCL
// were set.
static void uart_shutdown(struct tty_struct *tty, struct uart_state *state)
{
	struct uart_port *uport = state->uart_port;
	struct tty_port *port = &state->port;

	if (tty)
		set_bit(TTY_IO_ERROR, &tty->flags);
	if (port->flags & ASYNC_INITIALIZED) {
		port->flags &= ~ASYNC_INITIALIZED;
		if (!tty || (tty->termios.c_cflag & HUPCL))
			uport->ops->set_mctrl(uport, uport->mctrl &= ~(TIOCM_DTR | TIOCM_RTS));
		uport->ops->shutdown(uport);
	}
	/* the console's ring stays with the state */
	if (state->xmit.buf && !(state->flags & UART_STATE_CONSOLE_RING)) {
		free_page((unsigned long)state->xmit.buf);
		state->xmit.buf = NULL;
	}
	state->flags &= ~UART_STATE_TTY_STARTED;
}

/* ---- tty operations ---- */

static void uart_start(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->uart_port;
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	if (!uart_circ_empty(&state->xmit) && state->xmit.buf && !tty->stopped && !tty->hw_stopped)
		port->ops->start_tx(port);
	spin_unlock_irqrestore(&port->lock, flags);
}

static int uart_write(struct tty_struct *tty, const unsigned char *buf, int count)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port;
	unsigned long flags;
	int ret;

	if (!state) {
		WARN_ON(1);
		return -EL3HLT;
	}
	port = state->uart_port;
	if (!state->xmit.buf)
		return 0;
	spin_lock_irqsave(&port->lock, flags);
	ret = uart_circ_write(&state->xmit, (const char *)buf, count);
	spin_unlock_irqrestore(&port->lock, flags);
	// uart_start takes port->lock itself, so the lock must be dropped first. It runs even if
	// nothing fitted, to keep the transmitter going on what the ring already holds; the caller
	// sees the short count.
	uart_start(tty);
	return ret;
}

static int uart_write_room(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&state->uart_port->lock, flags);
	ret = state->xmit.buf ? (int)uart_circ_chars_free(&state->xmit) : 0;
	spin_unlock_irqrestore(&state->uart_port->lock, flags);
	return ret;
}

static int uart_chars_in_buffer(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	unsigned long flags;
	int ret;

	spin_lock_irqsave(&state->uart_port->lock, flags);
	ret = state->xmit.buf ? (int)uart_circ_chars_pending(&state->xmit) : 0;
	spin_unlock_irqrestore(&state->uart_port->lock, flags);
	return ret;
}

static void uart_flush_buffer(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct uart_port *port = state->uart_port;
	unsigned long flags;

	spin_lock_irqsave(&port->lock, flags);
	uart_circ_clear(&state->xmit);
	if (port->ops->flush_buffer)
		port->ops->flush_buffer(port);
	spin_unlock_irqrestore(&port->lock, flags);
	// Called after the unlock because a woken writer may come straight back into uart_write, which
	// takes port->lock.
	tty_wakeup(tty);
}

static void uart_clear_tty_open(struct uart_port *uport)
{
	unsigned long flags;

	local_irq_save(flags);
	uport->flags &= ~UPF_TTY_OPEN;
	local_irq_restore(flags);
}

static int uart_open(struct tty_struct *tty, struct file *filp)
{
	struct uart_driver *drv = (struct uart_driver *)tty->driver->driver_state;
	struct uart_state *state = drv->state + tty->index;
	struct tty_port *port = &state->port;
	struct uart_port *uport;
	unsigned long flags;
	int retval;

	mutex_lock(&port->mutex);
	port->count++;
	uport = state->uart_port;
	if (!uport || (uport->flags & UPF_DEAD)) {
		retval = -ENXIO;
		goto err_dec_count;
	}
	// Testing UPF_DIRECT and setting UPF_TTY_OPEN form one step with interrupts off, the
	// counterpart of the test and set in uart_get_direct_port. If they were split, a tty open and
	// a direct client could both win the port. The mark goes on before uart_startup, which may
	// sleep.
	local_irq_save(flags);
	if (uport->flags & UPF_DIRECT) {
		local_irq_restore(flags);
		retval = -EAGAIN;
		goto err_dec_count;
	}
	uport->flags |= UPF_TTY_OPEN;
	local_irq_restore(flags);

	tty->driver_data = state;
	uport->state = state;
	port->tty = tty;

	retval = uart_startup(tty, state);
	mutex_unlock(&port->mutex);
	// The wait for carrier can last indefinitely, so it runs without port->mutex, which close and
	// hangup need. The count may have changed by the time it fails: if another open still holds
	// the port, 2 drops to 1 below and the hardware keeps running.
	if (retval == 0)
		retval = tty_port_block_til_ready(port, tty, filp);
	if (retval == 0)
		return 0;

	/* the failed open is undone here: the tty layer calls no close */
	mutex_lock(&port->mutex);
	if (--port->count <= 0) {
		port->count = 0;
		uart_shutdown(tty, state);
		port->tty = NULL;
		uart_clear_tty_open(uport);
	}
	mutex_unlock(&port->mutex);
	return retval;

err_dec_count:
	port->count--;
	mutex_unlock(&port->mutex);
	return retval;
}

static void uart_close(struct tty_struct *tty, struct file *filp)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;
	struct tty_port *port;
	struct uart_port *uport;

	if (!state)
		return;
	port = &state->port;
	uport = state->uart_port;

	mutex_lock(&port->mutex);
	// After uart_hangup the count is already 0, so this yields -1 and takes the last-close path.
	// That path is needed then too: uart_hangup leaves UPF_TTY_OPEN set, and clearing it here is
	// what lets a direct client have the port again.
	if (--port->count > 0) {
		mutex_unlock(&port->mutex);
		return;
	}
	port->count = 0;
	port->flags |= ASYNC_CLOSING;
	if (port->flags & ASYNC_INITIALIZED)
		uport->ops->stop_rx(uport);
	uart_shutdown(tty, state);
	port->tty = NULL;
	port->flags &= ~ASYNC_NORMAL_ACTIVE;
	uart_clear_tty_open(uport);
	port->flags &= ~ASYNC_CLOSING;
	mutex_unlock(&port->mutex);
	wake_up_interruptible(&port->close_wait);
}

static void uart_hangup(struct tty_struct *tty)
{
	struct uart_state *state = (struct uart_state *)tty->driver_data;

	mutex_lock(&state->port.mutex);
	// A second hangup finds the flag clear and does nothing. The flush matters most for the
	// console's ring, which uart_shutdown keeps: unsent tty output left in it would go out with
	// the next kernel message.
	if (state->port.flags & ASYNC_NORMAL_ACTIVE) {
		uart_flush_buffer(tty);
		uart_shutdown(tty, state);
		state->port.count = 0;
		state->port.flags &= ~ASYNC_NORMAL_ACTIVE;
		state->port.tty = NULL;
		wake_up_interruptible(&state->port.open_wait);
	}
	mutex_unlock(&state->port.mutex);
}

static int uart_carrier_raised(struct tty_port *port)
{
	struct uart_state *state = container_of(port, struct uart_state, port);
	struct uart_port *uport = state->uart_port;
	unsigned long flags;
	unsigned int mctrl;

	spin_lock_irqsave(&uport->lock, flags);
	mctrl = uport->ops->get_mctrl(uport);
	spin_unlock_irqrestore(&uport->lock, flags);
	return (mctrl & TIOCM_CAR) ? 1 : 0;
}

// No dtr_rts hook: uart_port_startup raises DTR and RTS itself, and uart_shutdown drops them.
static const struct tty_port_operations uart_port_ops = {
	.carrier_raised = uart_carrier_raised,
	.dtr_rts = NULL,
};

static const struct tty_operations uart_ops = {
	.open = uart_open,
	.close = uart_close,
	.write = uart_write,
	.put_char = NULL,
	.flush_chars = NULL,
	.write_room = uart_write_room,
	.chars_in_buffer = uart_chars_in_buffer,
	.ioctl = NULL,
	.set_termios = NULL,
	.flush_buffer = uart_flush_buffer,
	.hangup = uart_hangup,
	.wait_until_sent = NULL,
};

/* ---- driver and port registration ---- */

int uart_register_driver(struct uart_driver *drv)
{
	struct tty_driver *normal;
	int i, retval;

	/* a polled driver already has its states and keeps them */
	if (drv->state) {
		if (!(drv->flags & UART_DRIVER_POLLED))
			return -EBUSY;
	} else {
		// The zeroing counts: a NULL uart_port marks a free slot for uart_add_one_port and makes
		// uart_open fail with -ENXIO, and a NULL xmit.buf means that no ring exists yet.
		drv->state = (struct uart_state *)kzalloc(sizeof(struct uart_state) * drv->nr, GFP_KERNEL);
		if (!drv->state)
			return -ENOMEM;
	}

	normal = alloc_tty_driver(drv->nr);
	if (!normal) {
		retval = -ENOMEM;
		goto out_kfree;
	}
	drv->tty_driver = normal;
	normal->driver_name = drv->driver_name;
	normal->name = drv->dev_name;
	normal->major = drv->major;
	normal->minor_start = drv->minor;
	normal->type = TTY_DRIVER_TYPE_SERIAL;
	normal->subtype = SERIAL_TYPE_NORMAL;
	normal->init_termios = tty_std_termios;
	normal->init_termios.c_cflag = B9600 | CS8 | CREAD | HUPCL | CLOCAL;
	normal->init_termios.c_ispeed = normal->init_termios.c_ospeed = 9600;
	normal->flags = TTY_DRIVER_REAL_RAW;
	normal->driver_state = drv;
	tty_set_operations(normal, &uart_ops);

	for (i = 0; i < drv->nr; i++) {
		struct tty_port *port = &drv->state[i].port;
		/* the port part of a polled state is still untouched */
		tty_port_init(port);
		port->ops = &uart_port_ops;
		tty_port_link_device(port, normal, i);
	}

	// Comes after every port is initialised and linked, since opens can arrive as soon as the
	// driver is registered.
	retval = tty_register_driver(normal);
	if (retval >= 0)
		return retval;

	for (i = 0; i < drv->nr; i++)
		tty_port_destroy(&drv->state[i].port);
	put_tty_driver(normal);
	drv->tty_driver = NULL;
out_kfree:
	// Polled states belong to uart_register_polled and may hold the ring of a running console, so
	// a failed tty registration must leave them in place.
	if (!(drv->flags & UART_DRIVER_POLLED)) {
		kfree(drv->state);
		drv->state = NULL;
	}
	return retval;
}
EXPORT_SYMBOL(uart_register_driver);

// For a polled driver this has to run before uart_unregister_polled, which frees the array that
// contains the tty ports destroyed here.
void uart_unregister_driver(struct uart_driver *drv)
{
	struct tty_driver *p = drv->tty_driver;
	int i;

	if (p) {
		tty_unregister_driver(p);
		put_tty_driver(p);
	}
	if (drv->state)
		for (i = 0; i < drv->nr; i++)
			tty_port_destroy(&drv->state[i].port);
	/* a polled driver's states go with uart_unregister_polled */
	if (!(drv->flags & UART_DRIVER_POLLED)) {
		kfree(drv->state);
		drv->state = NULL;
	}
	drv->tty_driver = NULL;
}
EXPORT_SYMBOL(uart_unregister_driver);

int uart_add_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state;
	unsigned long flags;
	int ret = 0;

	if (uport->line >= (unsigned int)drv->nr || !drv->state)
		return -EINVAL;
	state = drv->state + uport->line;

	mutex_lock(&port_mutex);
	mutex_lock(&state->port.mutex);
	if (state->uart_port) {
		ret = -EINVAL;
		goto out;
	}
	/* a port that console set-up gave a state brings its ring along */
	if (uport->state) {
		// If the console's table index equals the port's line, old and state are the same entry
		// and the copies change nothing. Otherwise the ring moves with interrupts off, so no
		// console write falls between the assignments. The flags carry UART_STATE_CONSOLE_RING
		// along; without it uart_shutdown would free the page under the console.
		struct uart_state *old = uport->state;
		local_irq_save(flags);
		state->xmit.buf = old->xmit.buf;
		state->xmit.head = old->xmit.head;
		state->xmit.tail = old->xmit.tail;
		state->flags |= old->flags;
		local_irq_restore(flags);
	}
	state->uart_port = uport;
	state->pm_state = -1;
	uport->cons = drv->cons;
	uport->state = state;
	// An enabled console may already be using this lock, so it is not initialised a second time.
	if (!(uart_console(uport) && (uport->cons->flags & CON_ENABLED)))
		spin_lock_init(&uport->lock);
	if (uport->type != PORT_UNKNOWN)
		printk(KERN_INFO "%s%d at MMIO 0x%llx (irq = %d) is a %s\n", drv->dev_name, uport->line,
		       (unsigned long long)uport->mapbase, uport->irq,
		       uport->ops->type ? uport->ops->type(uport) : "unknown");
	// register_console runs the console's setup and may print at once, so uport->state and
	// uport->cons have to be in place by now.
	if (uport->cons && !(uport->cons->flags & CON_ENABLED) && uart_console(uport))
		register_console(uport->cons);
	uport->flags &= ~UPF_DEAD;
out:
	mutex_unlock(&state->port.mutex);
	mutex_unlock(&port_mutex);
	return ret;
}
EXPORT_SYMBOL(uart_add_one_port);

int uart_remove_one_port(struct uart_driver *drv, struct uart_port *uport)
{
	struct uart_state *state = drv->state + uport->line;
	struct tty_struct *tty;

	mutex_lock(&port_mutex);
	if (state->uart_port != uport) {
		mutex_unlock(&port_mutex);
		return -EINVAL;
	}
	mutex_lock(&state->port.mutex);
	// From here uart_open refuses the port with -ENXIO, so no new user arrives while the present
	// one is hung up. uart_add_one_port clears the flag again.
	uport->flags |= UPF_DEAD;
	tty = state->port.tty;
	mutex_unlock(&state->port.mutex);
	if (tty)
		tty_hangup(tty);
	mutex_lock(&state->port.mutex);
	if (state->port.flags & ASYNC_INITIALIZED)
		uart_shutdown(tty, state);
	state->uart_port = NULL;
	mutex_unlock(&state->port.mutex);
	mutex_unlock(&port_mutex);
	return 0;
}
EXPORT_SYMBOL(uart_remove_one_port);

/* ---- polled registration ---- */

int uart_register_polled(struct uart_driver *drv)
{
	struct console *co = drv->cons;
	int ret = 0;

	mutex_lock(&polled_list_lock);
	// Polled registration has to precede uart_register_driver: once that has allocated states,
	// this call fails with -EBUSY and leaves them untouched.
	if (drv->state || (drv->flags & UART_DRIVER_POLLED)) {
		printk(KERN_ERR "uart_register_polled: %s already has port states\n", drv->driver_name);
		ret = -EBUSY;
		goto out;
	}
	drv->state = (struct uart_state *)kzalloc(sizeof(struct uart_state) * drv->nr, GFP_KERNEL);
	if (!drv->state) {
		printk(KERN_ERR "uart_register_polled: no memory for the port states of %s\n",
		       drv->driver_name);
		ret = -ENOMEM;
		goto out;
	}
	list_add_tail(&drv->polled_list, &polled_list);
	drv->flags |= UART_DRIVER_POLLED;
	// The console is only rewired here; registering it is a separate step. co->data is how the
	// setup and write functions find the driver, and index -1 leaves the choice of port open.
	// CON_PRINTBUFFER makes registration replay the log gathered so far. A console already enabled
	// is in use and keeps its own functions.
	if (drv->npolled && co && !(co->flags & CON_ENABLED)) {
		co->write = uartdrv_console_write;
		co->device = uart_console_device;
		co->setup = uartdrv_console_setup;
		co->flags = CON_PRINTBUFFER;
		co->data = drv;
		co->index = -1;
	}
out:
	mutex_unlock(&polled_list_lock);
	return ret;
}
EXPORT_SYMBOL(uart_register_polled);

void uart_unregister_polled(struct uart_driver *drv)
{
	struct uart_state *states;
	unsigned long flags;
	int i;

	if (!(drv->flags & UART_DRIVER_POLLED) || !drv->state)
		return;
	/* nothing may reach the states once they are freed: the console
	 * first, then the list that uart_get_direct_port walks */
	if (drv->cons && drv->npolled)
		unregister_console(drv->cons);
	mutex_lock(&polled_list_lock);
	list_del(&drv->polled_list);
	local_irq_save(flags);
	states = drv->state;
	drv->state = NULL;
	drv->flags &= ~UART_DRIVER_POLLED;
	local_irq_restore(flags);
	mutex_unlock(&polled_list_lock);

	// Frees only rings marked as the console's; a ring made by a tty open is freed by
	// uart_shutdown.
	for (i = 0; i < drv->nr; i++) {
		struct uart_state *state = &states[i];
		if (state->xmit.buf && (state->flags & UART_STATE_CONSOLE_RING))
			free_page((unsigned long)state->xmit.buf);
		if (state->uart_port && state->uart_port->state == state)
			state->uart_port->state = NULL;
	}
	// Catches ports that were given a state without uart_add_one_port, which no state->uart_port
	// names. The range check spares a port whose state lies in some other array.
	for (i = 0; i < drv->npolled; i++)
		if (drv->pollable_ports[i] && drv->pollable_ports[i]->state >= states &&
		    drv->pollable_ports[i]->state < states + drv->nr)
			drv->pollable_ports[i]->state = NULL;
	kfree(states);
}
EXPORT_SYMBOL(uart_unregister_polled);

/* ---- the polled console ---- */

int uartdrv_console_setup(struct console *co, char *options)
{
	struct uart_driver *drv = (struct uart_driver *)co->data;
	struct uart_port *port;
	struct uart_state *state;
	int baud = 9600, parity = 'n', bits = 8, flow = 'n';
	int ret;

	if (!drv || drv->npolled <= 0 || !drv->state)
		return -ENODEV;
	if (co->index < 0 || co->index >= drv->npolled)
		co->index = 0;
	port = drv->pollable_ports[co->index];
	if (!port || (!port->iobase && !port->membase))
		return -ENODEV;
	// Later sources win: the 9600n8 defaults, then the port's own settings, then the options
	// string. An error from the port ends the set-up.
	if (port->ops->poll_get_options) {
		ret = port->ops->poll_get_options(port, &baud, &parity, &bits, &flow);
		if (ret)
			return ret;
	}
	if (options)
		uart_parse_options(options, &baud, &parity, &bits, &flow);
	ret = uart_set_options(port, co, baud, parity, bits, flow);
	if (ret)
		return ret;

	state = drv->state + co->index;
	// port->state is assigned only once the ring exists, so after a failed allocation on a port
	// without a state, uartdrv_console_write simply returns. Running set-up again keeps the page
	// but empties the ring. Having a ring also makes uart_get_direct_port refuse the port.
	if (!state->xmit.buf) {
		unsigned long page = get_zeroed_page(GFP_KERNEL);
		if (!page)
			return -ENOMEM;
		state->xmit.buf = (char *)page;
	}
	state->flags |= UART_STATE_CONSOLE_RING;
	port->state = state;
	state->xmit.head = 0;
	state->xmit.tail = 0;
	return 0;
}

static int console_room(struct circ_buf *circ)
{
	return (int)uart_circ_chars_free(circ);
}

// Uses the same ring as the tty side, so kernel text goes out behind any tty output already
// queued. Interrupts stay off from before poll_startup until after poll_shutdown, which is what
// guards the ring here.
void uartdrv_console_write(struct console *co, const char *s, unsigned int count)
{
	struct uart_driver *drv = (struct uart_driver *)co->data;
	struct uart_port *port;
	struct uart_state *state;
	struct circ_buf *circ;
	unsigned long flags;
	u32 saved = 0;
	unsigned int i;

	if (!count || !drv || co->index < 0 || co->index >= drv->npolled)
		return;
	port = drv->pollable_ports[co->index];
	if (!port || !port->state || !port->state->xmit.buf)
		return;
	state = port->state;
	circ = &state->xmit;

	local_irq_save(flags);
	// A port that cannot be polled loses the message, and poll_shutdown is skipped. Writers are
	// still woken below.
	if (port->ops->poll_startup(port, &saved))
		goto out;

	for (i = 0; i < count; i++) {
		// A line feed needs room for CR and LF together, so a CR is never stored without its LF.
		// With one free slot, 'k' goes in at once, while '\n' waits and is dropped whole if no
		// second slot opens up.
		int need = s[i] == '\n' ? 2 : 1;
		int n;

		port->ops->poll(port, UART_POLL_TX);
		if (console_room(circ) < need) {
			for (n = 0; n < CONSOLE_SPACE_WAITS && console_room(circ) < need; n++) {
				port->ops->poll(port, UART_POLL_TX);
				udelay(1);
			}
			if (console_room(circ) < need && (port->flags & UPF_CONS_FLOW) &&
			    port->ops->in_flow_control) {
				// This wait watches flow control and not the room, so it ends as soon as the other
				// side lets go. One more poll then moves what it can before the last check.
				for (n = 0; n < CONSOLE_FLOW_WAITS && port->ops->in_flow_control(port); n++)
					udelay(1);
			}
			port->ops->poll(port, UART_POLL_TX);
			if (console_room(circ) < need)
				continue; /* dropped */
		}
		if (need == 2) {
			circ->buf[circ->head] = '\r';
			circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
		}
		circ->buf[circ->head] = s[i];
		circ->head = (circ->head + 1) & (UART_XMIT_SIZE - 1);
	}

	/* drain: give up after a budget of polls without progress */
	{
		// Any change in the pending count renews the budget: 40 characters at about 1 ms each take
		// 40 ms, yet never use up the 10 ms. Once the ring is empty the count stays at 0, so a
		// transmitter that never reports empty is given up after 10000 waits.
		int budget = CONSOLE_DRAIN_WAITS;
		int last = (int)uart_circ_chars_pending(circ);
		for (;;) {
			int pending;
			port->ops->poll(port, UART_POLL_TX);
			pending = (int)uart_circ_chars_pending(circ);
			if (!pending && port->ops->tx_empty(port))
				break;
			if (pending != last) {
				last = pending;
				budget = CONSOLE_DRAIN_WAITS;
			}
			if (budget-- <= 0)
				break;
			udelay(1);
		}
	}
	port->ops->poll_shutdown(port, saved);
out:
	local_irq_restore(flags);
	// Polling may have emptied a ring that tty writers were waiting on, so they are woken here,
	// after interrupts are restored.
	if (tty_port_initialized(&state->port))
		uart_write_wakeup(port);
}

/* ---- the direct port API ---- */

struct uart_port *uart_get_direct_port(const char *name, int index)
{
	struct uart_driver *drv = NULL, *d;
	struct uart_port *port = NULL;
	unsigned long flags;

	if (!name)
		return NULL;
	mutex_lock(&polled_list_lock);
	list_for_each_entry(d, &polled_list, polled_list) {
		if (d->dev_name && !strcmp(d->dev_name, name)) {
			drv = d;
			break;
		}
	}
	if (!drv || index < 0 || index >= drv->npolled)
		goto out;
	port = drv->pollable_ports[index];
	if (!port)
		goto out;
	// Fails while the owner is unloading, even when its own exit function asks. On success the
	// reference keeps the owner loaded until uart_put_direct_port. polled_list_lock, held since
	// the walk, keeps the driver from being unregistered in between.
	if (!try_module_get(drv->owner)) {
		port = NULL;
		goto out;
	}
	local_irq_save(flags);
	// Refuses a port that the tty side or another client holds, one without a state, and one that
	// already has a ring, such as the console's.
	if ((port->flags & (UPF_TTY_OPEN | UPF_DIRECT)) || !port->state || port->state->xmit.buf) {
		local_irq_restore(flags);
		module_put(drv->owner);
		port = NULL;
		goto out;
	}
	port->flags |= UPF_DIRECT;
	local_irq_restore(flags);
out:
	mutex_unlock(&polled_list_lock);
	return port;
}
EXPORT_SYMBOL(uart_get_direct_port);

int uart_put_direct_port(struct uart_port *port)
{
	struct uart_driver *drv = NULL, *d;
	unsigned long flags;
	int i, ret = -EINVAL;

	mutex_lock(&polled_list_lock);
	list_for_each_entry(d, &polled_list, polled_list) {
		// The NULL test matters because pollable_ports may have empty slots, which a NULL port
		// would otherwise match.
		for (i = 0; i < d->npolled; i++)
			if (port && d->pollable_ports[i] == port)
				drv = d;
		if (drv)
			break;
	}
	if (drv) {
		local_irq_save(flags);
		// Putting a port twice finds the flag clear and returns -EINVAL without dropping a second
		// module reference.
		if (port->flags & UPF_DIRECT) {
			port->flags &= ~UPF_DIRECT;
			ret = 0;
		}
		local_irq_restore(flags);
		if (ret == 0)
			module_put(drv->owner);
	}
	mutex_unlock(&polled_list_lock);
	return ret;
}
EXPORT_SYMBOL(uart_put_direct_port);

// uart_get_direct_port hands out only ports without a ring, so this returns 0 until
// state->xmit.buf has been given one. A ring still there after uart_put_direct_port makes the next
// request for the port fail. The result may be less than count when the ring fills up.
int uart_direct_write(struct uart_port *port, const char *buf, int count, int irqsave)
{
	struct uart_state *state = port->state;
	unsigned long flags = 0;
	int n;

	if (!state || !state->xmit.buf)
		return 0;
	// With irqsave 0 the caller must already have interrupts off, because nothing else here guards
	// the ring.
	if (irqsave)
		local_irq_save(flags);
	n = uart_circ_write(&state->xmit, buf, count);
	if (n)
		port->ops->start_tx(port);
	if (irqsave)
		local_irq_restore(flags);
	return n;
}
EXPORT_SYMBOL(uart_direct_write);

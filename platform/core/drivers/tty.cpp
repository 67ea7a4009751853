// The tty layer: tty drivers and their /dev nodes (read, write, poll,
// carrier wait), tty ports, the flip buffer and the line discipline's DCD
// notice. One tty per line, shared by its openers.
#include <linux/kernel.h>
#include <linux/errno.h>
#include <linux/fs.h>
#include <linux/cdev.h>
#include <linux/device.h>
#include <linux/fcntl.h>
#include <linux/poll.h>
#include <linux/slab.h>
#include <linux/tty.h>
#include <linux/tty_flip.h>
#include <linux/uaccess.h>
#include <sim/tty.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <vector>

namespace {

// Carries bytes between tty drivers and the files opened on their lines. On open, the device
// number selects a driver record and a slot in it, and the openers of that line share one counted
// tty_struct. Received bytes go from tty_insert_flip_char into a port's pending queue, become
// readable at tty_flip_buffer_push, and leave through tty_read; written bytes go straight to the
// driver's write. tty_mu guards the driver list, the slots and the open counts, while each flip
// buffer has its own mutex. A hangup sets a flag that readers, writers, pollers and carrier
// waiters test when woken.
constexpr size_t kFlipMax = 65536;

struct flip {
	std::mutex mu;
	// Inserted but still invisible to readers; tty_flip_buffer_push moves these bytes to pushed.
	std::deque<unsigned char> pending;
	std::deque<unsigned char> pushed;
};

struct driver_rec {
	struct tty_driver *drv;
	// Embedded, so the record must outlive the cdev's registration.
	struct cdev cdev;
	dev_t base;
	// One slot per line, indexed by the offset from base; null while nobody has the line open.
	std::vector<struct tty_struct *> ttys;
};

std::mutex &tty_mu()
{
	static std::mutex m;
	return m;
}
std::vector<driver_rec *> &drivers()
{
	static std::vector<driver_rec *> *v = new std::vector<driver_rec *>;
	return *v;
}
struct class_ *tty_class;
/* every flip buffer, also reachable from here: the ports that hold them may
 * live in kernel memory the host's leak checker does not scan */
std::vector<flip *> &all_flips()
{
	static std::vector<flip *> *v = new std::vector<flip *>;
	return *v;
}

// The buffer is made on first use. This takes tty_mu, which is not recursive, so no caller may
// hold it.
flip *flip_of(struct tty_port *port)
{
	std::lock_guard<std::mutex> g(tty_mu());
	if (!port->sim) {
		port->sim = new flip;
		all_flips().push_back((flip *)port->sim);
	}
	return (flip *)port->sim;
}

// A hung-up tty counts as readable, so that a sleeping reader wakes and gets end of file instead
// of waiting for bytes.
bool readable(struct tty_struct *tty)
{
	if (test_bit(TTY_HUPPED, &tty->flags))
		return true;
	if (!tty->port)
		return false;
	flip *f = flip_of(tty->port);
	std::lock_guard<std::mutex> g(f->mu);
	return !f->pushed.empty();
}

int tty_open(struct inode *inode, struct file *file)
{
	driver_rec *rec = nullptr;
	unsigned index = 0;
	{
		std::lock_guard<std::mutex> g(tty_mu());
		for (auto *r : drivers()) {
			// The range is half open: with base minor 64 and num 4, minors 64 to 67 match and give
			// index 0 to 3.
			if (inode->i_rdev >= r->base && inode->i_rdev < r->base + r->drv->num) {
				rec = r;
				index = (unsigned)(inode->i_rdev - r->base);
			}
		}
	}
	if (!rec)
		return -ENODEV;
	struct tty_driver *drv = rec->drv;
	struct tty_struct *tty;
	{
		// Lookup, creation and counting share one lock, so two first openers cannot each make a
		// tty for the same line.
		std::lock_guard<std::mutex> g(tty_mu());
		tty = rec->ttys[index];
		if (!tty) {
			tty = (struct tty_struct *)kzalloc(sizeof(*tty), GFP_KERNEL);
			if (!tty)
				return -ENOMEM;
			tty->driver = drv;
			tty->ops = drv->ops;
			tty->index = (int)index;
			tty->termios = drv->init_termios;
			tty->port = drv->ports ? drv->ports[index] : nullptr;
			init_waitqueue_head(&tty->read_wait);
			init_waitqueue_head(&tty->write_wait);
			rec->ttys[index] = tty;
		}
		// Counted before the driver's open runs, so another file's release meanwhile cannot free
		// the tty.
		tty->count++;
	}
	file->private_data = tty;
	int ret = drv->ops->open ? drv->ops->open(tty, file) : 0;
	if (ret) {
		/* the driver undid its own part of the failed open */
		std::lock_guard<std::mutex> g(tty_mu());
		// A failed open gets no release call, so its count is given back here, and the last holder
		// also clears the slot.
		if (--tty->count == 0) {
			rec->ttys[index] = nullptr;
			kfree(tty);
		}
		file->private_data = nullptr;
	}
	return ret;
}

int tty_release(struct inode *inode, struct file *file)
{
	struct tty_struct *tty = (struct tty_struct *)file->private_data;
	if (!tty)
		return 0;
	// The driver's close runs while this opener is still counted, so it sees a count of 1 when the
	// last file closes.
	if (tty->ops->close)
		tty->ops->close(tty, file);
	std::lock_guard<std::mutex> g(tty_mu());
	if (--tty->count == 0) {
		for (auto *r : drivers())
			if (r->drv == tty->driver)
				r->ttys[tty->index] = nullptr;
		kfree(tty);
	}
	return 0;
}

ssize_t tty_read(struct file *file, char __user *buf, size_t count, loff_t *)
{
	struct tty_struct *tty = (struct tty_struct *)file->private_data;
	if (!count)
		return 0;
	if (!readable(tty)) {
		if (file->f_flags & O_NONBLOCK)
			return -EAGAIN;
		if (wait_event_interruptible(tty->read_wait, readable(tty)))
			return -ERESTARTSYS;
	}
	if (test_bit(TTY_HUPPED, &tty->flags) || !tty->port)
		return 0;
	flip *f = flip_of(tty->port);
	std::vector<unsigned char> out;
	{
		// Bytes are moved to a local buffer under the lock and copied to user space after it is
		// dropped, so a slow or faulting copy does not hold up the driver's inserts.
		std::lock_guard<std::mutex> g(f->mu);
		while (out.size() < count && !f->pushed.empty()) {
			out.push_back(f->pushed.front());
			f->pushed.pop_front();
		}
	}
	if (copy_to_user(buf, out.data(), out.size()))
		return -EFAULT;
	return (ssize_t)out.size();
}

ssize_t tty_write(struct file *file, const char __user *buf, size_t count, loff_t *)
{
	struct tty_struct *tty = (struct tty_struct *)file->private_data;
	if (!tty->ops->write)
		return -EIO;
	size_t done = 0;
	unsigned char chunk[512];
	while (done < count) {
		if (test_bit(TTY_HUPPED, &tty->flags))
			return done ? (ssize_t)done : -EIO;
		// User data is copied in pieces of at most 512 bytes: a write of 1000 takes 512, then 488.
		size_t n = count - done < sizeof(chunk) ? count - done : sizeof(chunk);
		if (copy_from_user(chunk, buf + done, n))
			return done ? (ssize_t)done : -EFAULT;
		size_t off = 0;
		while (off < n) {
			int c = tty->ops->write(tty, chunk + off, (int)(n - off));
			// Bytes already accepted win over an error: the caller gets the short count, and the
			// error code comes back only when nothing was taken.
			if (c < 0)
				return done + off ? (ssize_t)(done + off) : c;
			off += (size_t)c;
			if (off < n) {
				if (file->f_flags & O_NONBLOCK) {
					// done covers finished chunks and off the part taken from this one. If the
					// driver accepts 100 bytes of the second chunk, the result is 512 + 100 = 612.
					done += off;
					return done ? (ssize_t)done : -EAGAIN;
				}
				// A driver without write_room cannot report space, so the condition holds at once
				// and the write is tried again without sleeping.
				if (wait_event_interruptible(tty->write_wait,
							     test_bit(TTY_HUPPED, &tty->flags) ||
								     !tty->ops->write_room ||
								     tty->ops->write_room(tty) > 0))
					return done + off ? (ssize_t)(done + off) : -ERESTARTSYS;
			}
		}
		done += n;
	}
	return (ssize_t)done;
}

unsigned int tty_poll(struct file *file, poll_table *wait)
{
	struct tty_struct *tty = (struct tty_struct *)file->private_data;
	// Both queues are registered before the state is tested, so a wakeup between the test and the
	// sleep is not lost.
	poll_wait(file, &tty->read_wait, wait);
	poll_wait(file, &tty->write_wait, wait);
	unsigned int mask = 0;
	if (readable(tty))
		mask |= POLLIN | POLLRDNORM;
	// A hung-up tty reports POLLHUP and, through readable, POLLIN, but not POLLOUT.
	if (test_bit(TTY_HUPPED, &tty->flags))
		mask |= POLLHUP;
	else if (!tty->ops->write_room || tty->ops->write_room(tty) > 0)
		mask |= POLLOUT | POLLWRNORM;
	return mask;
}

long tty_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	struct tty_struct *tty = (struct tty_struct *)file->private_data;
	if (tty->ops->ioctl)
		return tty->ops->ioctl(tty, cmd, arg);
	return -ENOIOCTLCMD;
}

const struct file_operations tty_fops = {
	.owner = nullptr,
	.llseek = no_llseek,
	.read = tty_read,
	.write = tty_write,
	.poll = tty_poll,
	.unlocked_ioctl = tty_ioctl,
	.open = tty_open,
	.release = tty_release,
};

} // namespace

const struct ktermios tty_std_termios = {
	.c_iflag = 0,
	.c_oflag = 0,
	.c_cflag = B9600 | CS8 | CREAD | HUPCL,
	.c_lflag = 0,
	.c_cc = {},
	.c_line = 0,
	.c_ispeed = 9600,
	.c_ospeed = 9600,
};

extern "C" struct tty_driver *alloc_tty_driver(unsigned int lines)
{
	struct tty_driver *d = (struct tty_driver *)kzalloc(sizeof(*d), GFP_KERNEL);
	if (!d)
		return nullptr;
	d->num = lines;
	// At least one element is requested, so a null result means failure even when lines is 0.
	d->ports = (struct tty_port **)kcalloc(lines ? lines : 1, sizeof(*d->ports), GFP_KERNEL);
	if (!d->ports) {
		kfree(d);
		return nullptr;
	}
	return d;
}

extern "C" void put_tty_driver(struct tty_driver *d)
{
	if (!d)
		return;
	kfree(d->ports);
	kfree(d);
}

extern "C" void tty_set_operations(struct tty_driver *d, const struct tty_operations *op) { d->ops = op; }

extern "C" int tty_register_driver(struct tty_driver *d)
{
	dev_t base = MKDEV(d->major, d->minor_start);
	int ret;
	if (d->major)
		ret = register_chrdev_region(base, d->num, d->name);
	else {
		// Major 0 asks for a free one, and the choice is written back to the driver for its later
		// use.
		ret = alloc_chrdev_region(&base, d->minor_start, d->num, d->name);
		d->major = (int)MAJOR(base);
	}
	if (ret)
		return ret;
	driver_rec *rec = new driver_rec{};
	rec->drv = d;
	rec->base = base;
	rec->ttys.assign(d->num, nullptr);
	cdev_init(&rec->cdev, &tty_fops);
	ret = cdev_add(&rec->cdev, base, d->num);
	// The numbers were reserved above and must be returned, or they would stay taken with no
	// driver behind them.
	if (ret) {
		unregister_chrdev_region(base, d->num);
		delete rec;
		return ret;
	}
	{
		std::lock_guard<std::mutex> g(tty_mu());
		// The class is made by the first driver and shared by later ones; unregistering a driver
		// leaves it in place.
		if (!tty_class)
			tty_class = class_create(nullptr, "tty");
		drivers().push_back(rec);
	}
	d->sim = rec;
	// Nodes come last, once the record is in the list, since an open through a node looks there.
	// Drivers with TTY_DRIVER_DYNAMIC_DEV get no nodes here.
	if (!(d->flags & TTY_DRIVER_DYNAMIC_DEV))
		for (unsigned i = 0; i < d->num; i++)
			device_create(tty_class, nullptr, base + i, nullptr, "%s%u", d->name, i);
	return 0;
}

extern "C" int tty_unregister_driver(struct tty_driver *d)
{
	driver_rec *rec = (driver_rec *)d->sim;
	if (!rec)
		return -EINVAL;
	// Teardown reverses registration: nodes, then cdev and numbers, then the list entry, and only
	// then is the record freed.
	if (!(d->flags & TTY_DRIVER_DYNAMIC_DEV))
		for (unsigned i = 0; i < d->num; i++)
			device_destroy(tty_class, rec->base + i);
	cdev_del(&rec->cdev);
	unregister_chrdev_region(rec->base, d->num);
	{
		std::lock_guard<std::mutex> g(tty_mu());
		auto &v = drivers();
		for (auto it = v.begin(); it != v.end(); ++it)
			if (*it == rec) {
				v.erase(it);
				break;
			}
	}
	d->sim = nullptr;
	delete rec;
	return 0;
}

extern "C" void tty_port_init(struct tty_port *port)
{
	// This also clears sim, so a port that already has a flip buffer must go through
	// tty_port_destroy first.
	memset(port, 0, sizeof(*port));
	init_waitqueue_head(&port->open_wait);
	init_waitqueue_head(&port->close_wait);
	init_waitqueue_head(&port->delta_msr_wait);
	mutex_init(&port->mutex);
}

// Frees the flip buffer with any unread bytes. Readers and the driver must be done with the port,
// since they use the buffer outside tty_mu.
extern "C" void tty_port_destroy(struct tty_port *port)
{
	std::lock_guard<std::mutex> g(tty_mu());
	if (port->sim) {
		auto &v = all_flips();
		v.erase(std::find(v.begin(), v.end(), (flip *)port->sim));
		delete (flip *)port->sim;
	}
	port->sim = nullptr;
}

extern "C" void tty_port_link_device(struct tty_port *port, struct tty_driver *d, unsigned index)
{
	if (index < d->num)
		d->ports[index] = port;
}

extern "C" struct tty_struct *tty_port_tty_get(struct tty_port *port) { return port->tty; }
extern "C" void tty_kref_put(struct tty_struct *) {}

extern "C" int tty_port_block_til_ready(struct tty_port *port, struct tty_struct *tty, struct file *filp)
{
	// These opens do not wait for carrier: a nonblocking one, a line set to ignore modem control,
	// or a port that cannot report carrier.
	if ((filp->f_flags & O_NONBLOCK) || (tty->termios.c_cflag & CLOCAL) || !port->ops ||
	    !port->ops->carrier_raised) {
		port->flags |= ASYNC_NORMAL_ACTIVE;
		return 0;
	}
	port->blocked_open++;
	int ret = wait_event_interruptible(port->open_wait,
					   test_bit(TTY_HUPPED, &tty->flags) ||
						   port->ops->carrier_raised(port));
	port->blocked_open--;
	if (ret)
		return -ERESTARTSYS;
	// Hangup also ends the wait, so it is checked before the port is marked active.
	if (test_bit(TTY_HUPPED, &tty->flags))
		return -EAGAIN;
	port->flags |= ASYNC_NORMAL_ACTIVE;
	return 0;
}

extern "C" void tty_wakeup(struct tty_struct *tty)
{
	__atomic_add_fetch(&tty->wakeups, 1, __ATOMIC_RELAXED);
	wake_up_interruptible(&tty->write_wait);
	wake_up_interruptible(&tty->read_wait);
}

extern "C" void tty_hangup(struct tty_struct *tty)
{
	// The flag is set before the wakeups, so that sleepers find it when they test their condition
	// again.
	set_bit(TTY_HUPPED, &tty->flags);
	wake_up_interruptible(&tty->read_wait);
	wake_up_interruptible(&tty->write_wait);
}

extern "C" void tty_ldisc_dcd_change(struct tty_struct *tty, unsigned int)
{
	tty->dcd_changes++;
}

extern "C" int tty_insert_flip_char(struct tty_port *port, unsigned char ch, char)
{
	flip *f = flip_of(port);
	std::lock_guard<std::mutex> g(f->mu);
	// The limit covers both queues together, so a reader that stalls also stops new input. The
	// return value is the number of bytes taken, 0 or 1.
	if (f->pending.size() + f->pushed.size() >= kFlipMax)
		return 0;
	f->pending.push_back(ch);
	return 1;
}

extern "C" void tty_flip_buffer_push(struct tty_port *port)
{
	flip *f = flip_of(port);
	{
		std::lock_guard<std::mutex> g(f->mu);
		while (!f->pending.empty()) {
			f->pushed.push_back(f->pending.front());
			f->pending.pop_front();
		}
	}
	// The wakeup comes after f->mu is dropped, because a woken reader takes that lock in readable.
	// tty may be null when no line is attached.
	if (port->tty)
		wake_up_interruptible(&port->tty->read_wait);
}

namespace {
const struct {
	speed_t code, baud;
} baud_table[] = {{B0, 0}, {B1200, 1200}, {B2400, 2400}, {B9600, 9600}, {B19200, 19200},
		  {B38400, 38400}, {B57600, 57600}, {B115200, 115200}};
}

extern "C" speed_t tty_termios_baud_rate(const struct ktermios *t)
{
	for (auto &b : baud_table)
		if ((t->c_cflag & CBAUD) == b.code)
			return b.baud;
	// A speed code outside the table falls back on the numeric output speed.
	return t->c_ospeed;
}

extern "C" void tty_termios_encode_baud_rate(struct ktermios *t, speed_t ibaud, speed_t obaud)
{
	t->c_ispeed = ibaud;
	t->c_ospeed = obaud;
	for (auto &b : baud_table)
		if (b.baud == obaud) {
			// The old speed bits are cleared first, since codes are whole values and would mix if
			// merely ORed.
			t->c_cflag = (t->c_cflag & ~CBAUD) | b.code;
			return;
		}
}

namespace sim {
size_t tty_unpushed(struct tty_port *port)
{
	flip *f = flip_of(port);
	std::lock_guard<std::mutex> g(f->mu);
	return f->pending.size();
}
size_t tty_pushed(struct tty_port *port)
{
	flip *f = flip_of(port);
	std::lock_guard<std::mutex> g(f->mu);
	return f->pushed.size();
}
} // namespace sim

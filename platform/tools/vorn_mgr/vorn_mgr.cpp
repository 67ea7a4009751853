// Stand-in of the user-space forwarding manager: message codec, policy
// table, and a manager process serving /dev/klif_rx and /dev/klif_tx.
#include <sim/vorn_mgr.h>

#include <sim/process.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>

// Turns the byte messages of two klif devices into structures, picks an answer for each from a
// table of rules, and runs a simulated process that does this over the devices. Bytes read pass
// through decode_read, decide and encode_fixup, and the answer goes back to the same device. open
// makes the process, its buffer and descriptors and must precede serve or start. serve works in
// the caller's thread, start in a new one, and neither runs while that thread exists. mu_ guards
// the policy, counters, last-seen values and stop flag.
extern "C" int send_sig(int sig, struct task_struct *p, int priv);

namespace sim::vorn {

namespace {

uint16_t get16(const uint8_t *p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t *p)
{
	return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
void put16(std::vector<uint8_t> &v, uint16_t x)
{
	v.push_back((uint8_t)(x >> 8));
	v.push_back((uint8_t)x);
}
void put32(std::vector<uint8_t> &v, uint32_t x)
{
	// s is signed so that the loop ends when it goes from 0 to -8.
	for (int s = 24; s >= 0; s -= 8)
		v.push_back((uint8_t)(x >> s));
}
void set16(std::vector<uint8_t> &v, size_t at, uint16_t x)
{
	v[at] = (uint8_t)(x >> 8);
	v[at + 1] = (uint8_t)x;
}

const char *const DEV_PATH[2] = {"/dev/klif_rx", "/dev/klif_tx"};

/* User memory of the manager process. */
constexpr uint32_t READ_OFF = 0, READ_LEN = 256;
constexpr uint32_t POLL_OFF = 512;
// Reads, the poll array and writes have separate places in one mapping, so an answer does not
// overwrite the message it answers.
constexpr uint32_t WRITE_OFF = 4096;
constexpr size_t UBUF_LEN = WRITE_OFF + MAX_FIXUP_LEN;
/* A bound on one device's reads per serve, against a driver that never
 * says -EAGAIN. */
constexpr int MAX_READS_PER_SERVE = 1 << 16;

// Laid out like the pollfd that sys_poll expects in user memory, since thread_body copies the
// array there byte for byte.
struct UserPollFd {
	int fd;
	short events;
	short revents;
};

} // namespace

/* ---- codec ---- */

bool decode_read(const uint8_t *msg, size_t len, ReadMsg *out)
{
	if (!msg || !out || len < HEAD_LEN)
		return false;
	// Filled locally and moved out at the end, so a refused message leaves *out untouched.
	ReadMsg m;
	m.version = msg[0];
	m.blocks_len = get16(msg + 2);
	m.route = get32(msg + 4);
	// The queue is the top 5 bits and the source 4 bits from bit 21: route 0x28200000 gives queue
	// 5 and source 1.
	m.q_id = m.route >> 27;
	m.msgsrc = (m.route >> 21) & 0xF;
	m.flags = get32(msg + 8);
	m.cookie = get32(msg + 16);
	m.length = get32(msg + 20);
	m.seq = get32(msg + 24);
	m.twamp_ctl = get32(msg + 28);
	// An unknown flag would mean a block of unknown size, so the message is refused instead of
	// misread.
	if (m.blocks_len != len - HEAD_LEN || (m.flags & ~(RD_ASIC_HDR | RD_QRH | RD_DATA)))
		return false;
	size_t at = HEAD_LEN;
	if (m.flags & RD_ASIC_HDR) {
		// Compared as len - at, which cannot wrap since at stays at or below len; at plus a 32-bit
		// count from the message could.
		if (len - at < ASIC_HDR_LEN)
			return false;
		memcpy(m.asic_hdr.data(), msg + at, ASIC_HDR_LEN);
		at += ASIC_HDR_LEN;
	}
	if (m.flags & RD_QRH) {
		if (len - at < 4)
			return false;
		uint32_t n = get32(msg + at);
		at += 4;
		if (len - at < n)
			return false;
		m.qrh.assign(msg + at, msg + at + n);
		at += n;
	}
	if (m.flags & RD_DATA) {
		if (len - at < 2)
			return false;
		uint16_t n = get16(msg + at);
		at += 2;
		if (len - at < n)
			return false;
		m.data.assign(msg + at, msg + at + n);
		at += n;
	}
	if (at != len)
		return false;
	*out = std::move(m);
	return true;
}

std::vector<uint8_t> encode_fixup(const Fixup &f)
{
	uint32_t flags = 0;
	if (f.asic_hdr)
		flags |= WR_ASIC_HDR;
	if (f.prepend)
		flags |= WR_PREPEND;
	if (f.data)
		flags |= WR_DATA;
	if (f.replace)
		flags |= WR_REPLACE;
	// A queue still negative here was not resolved by decide and becomes 0. Masking it would turn
	// -1 into 31, a real queue.
	uint32_t q = f.q_id < 0 ? 0 : (uint32_t)f.q_id & 0x1F;
	uint32_t route = q << 27 | (f.tx_asic & 3u) << 25 | (f.msgsrc & 0xFu) << 21 | (f.drop ? 1u << 20 : 0);

	std::vector<uint8_t> v;
	/* the whole message in one allocation */
	v.reserve(HEAD_LEN + (f.asic_hdr ? f.asic_hdr->size() : 0) + (f.prepend ? 4 + f.prepend->size() : 0) +
		  (f.data ? 2 + f.data->size() : 0) + (f.replace ? 4 + f.replace->bytes.size() : 0));
	v.push_back(1);
	v.push_back(0);
	put16(v, 0); /* blocks_len, below */
	put32(v, route);
	put32(v, flags);
	put32(v, 0);
	put32(v, f.cookie);
	put32(v, 0);
	put32(v, f.seq);
	put32(v, f.twamp_ctl);
	if (f.asic_hdr)
		v.insert(v.end(), f.asic_hdr->begin(), f.asic_hdr->end());
	if (f.prepend) {
		put32(v, (uint32_t)f.prepend->size());
		v.insert(v.end(), f.prepend->begin(), f.prepend->end());
	}
	if (f.data) {
		put16(v, (uint16_t)f.data->size());
		// Cut to the same 16 bits as the count before it, so that count and block agree.
		v.insert(v.end(), f.data->begin(), f.data->begin() + (uint16_t)f.data->size());
	}
	if (f.replace) {
		put16(v, f.replace->strip);
		put16(v, (uint16_t)f.replace->bytes.size());
		v.insert(v.end(), f.replace->bytes.begin(),
			 f.replace->bytes.begin() + (uint16_t)f.replace->bytes.size());
	}
	// Known only now: all that follows the head, such as 24 for a replacement block of 4 + 20
	// bytes.
	set16(v, 2, (uint16_t)(v.size() - HEAD_LEN));
	return v;
}

/* ---- policy ---- */

Fixup decide(const Policy &policy, int device, const ReadMsg &m, bool *matched)
{
	Fixup f;
	bool hit = false;
	for (const Rule &r : policy) {
		// A negative field in a rule matches anything. The first fitting rule wins, so narrow
		// rules must stand before broad ones.
		if ((r.device < 0 || r.device == device) && (r.src_msgsrc < 0 || (unsigned)r.src_msgsrc == m.msgsrc) &&
		    (r.q_id < 0 || (unsigned)r.q_id == m.q_id)) {
			f = r.action;
			if (r.echo_data)
				f.data = m.data;
			hit = true;
			break;
		}
	}
	if (!hit)
		f.drop = true;
	// Done for unmatched packets too, so that a drop still names the packet's own queue.
	if (f.q_id == Fixup::SAME_QUEUE)
		f.q_id = (int)m.q_id;
	// Set after the action was copied, so the packet's cookie and seq replace whatever the rule
	// held.
	f.cookie = m.cookie;
	f.seq = m.seq;
	if (matched)
		*matched = hit;
	return f;
}

Policy default_policy(const AsicHeader &hdr)
{
	Policy p;
	Rule rx;
	rx.device = RX;
	rx.action.msgsrc = KALD;
	p.push_back(rx);
	// Sources not listed here match no rule on TX, and decide drops them.
	for (int src : {KALD, PTP, ZOMPD}) {
		Rule tx;
		tx.device = TX;
		tx.src_msgsrc = src;
		tx.action.msgsrc = ASIC;
		tx.action.q_id = 0;
		tx.action.tx_asic = 0;
		tx.action.asic_hdr = hdr;
		p.push_back(tx);
	}
	return p;
}

/* ---- the manager ---- */

Manager::Manager(Policy policy) : policy_(std::move(policy)) {}

Manager::~Manager() { close(); }

int Manager::open()
{
	if (proc_)
		return -EBUSY;
	struct task_struct *p = process_create("vornmgr");
	if (!p)
		return -ENOMEM;
	int err = 0;
	{
		// The mapping and descriptors must belong to the manager's process, not to the caller's.
		ActAs as(p);
		ubuf_ = user_map(UBUF_LEN);
		if (!ubuf_)
			err = -ENOMEM;
		for (int d = 0; d < 2 && !err; d++) {
			int fd = sys_open(DEV_PATH[d], O_RDWR | O_NONBLOCK);
			if (fd < 0)
				err = fd;
			else
				fd_[d] = fd;
		}
	}
	// Set before the error check, because close returns at once without a process and could not
	// undo a half-finished open.
	proc_ = p;
	if (err) {
		close();
		return err;
	}
	return 0;
}

void Manager::close()
{
	if (!proc_)
		return;
	// The thread must end first, as it uses the descriptors and the memory given back below.
	stop();
	{
		ActAs as(proc_);
		for (int &fd : fd_) {
			if (fd >= 0)
				sys_close(fd);
			fd = -1;
		}
		if (ubuf_)
			user_unmap(ubuf_, UBUF_LEN);
		ubuf_ = 0;
	}
	process_release(proc_);
	proc_ = nullptr;
}

void Manager::set_policy(Policy policy)
{
	std::lock_guard<std::mutex> g(mu_);
	policy_ = std::move(policy);
}

Counters Manager::counters() const
{
	std::lock_guard<std::mutex> g(mu_);
	return counters_;
}

ReadMsg Manager::last_read() const
{
	std::lock_guard<std::mutex> g(mu_);
	return last_read_;
}

int Manager::last_device() const
{
	std::lock_guard<std::mutex> g(mu_);
	return last_dev_;
}

std::vector<uint8_t> Manager::last_fixup() const
{
	std::lock_guard<std::mutex> g(mu_);
	return last_fixup_;
}

/* One device, acting as the manager process: read until -EAGAIN, answer
 * every message read. mu_ is not held across the system calls: the write
 * runs the driver's dispatch, which may sleep. */
int Manager::serve_device(int dev)
{
	int handled = 0;
	for (int i = 0; i < MAX_READS_PER_SERVE; i++) {
		long n = sys_read(fd_[dev], ubuf_ + READ_OFF, READ_LEN);
		if (n == -EAGAIN)
			break;
		if (n <= 0) {
			std::lock_guard<std::mutex> g(mu_);
			if (n < 0) {
				counters_.read_errors++;
				break;
			}
			counters_.read_zero++; /* the driver dropped that packet */
			// Nothing is owed for such a packet, so no fix-up is written, and reading goes on.
			continue;
		}
		msg_.resize((size_t)n);
		ReadMsg m;
		bool ok = user_read(ubuf_ + READ_OFF, msg_.data(), msg_.size()) &&
			  decode_read(msg_.data(), msg_.size(), &m);
		/* what goes out instead of a fix-up too big to write: made
		 * before the read is kept (moved into last_read_) */
		Fixup drop;
		drop.drop = true;
		drop.q_id = (int)m.q_id;
		drop.cookie = m.cookie;
		drop.seq = m.seq;
		Fixup f;
		bool too_big = false;
		{
			std::lock_guard<std::mutex> g(mu_);
			counters_.read[dev]++;
			if (ok) {
				f = decide(policy_, dev, m);
				last_read_ = std::move(m);
				last_dev_ = dev;
			} else {
				/* still one fix-up for the packet, to keep the order */
				counters_.decode_errors++;
				f.drop = true;
				f.q_id = 0;
			}
		}
		std::vector<uint8_t> out = encode_fixup(f);
		if (out.size() > MAX_FIXUP_LEN) {
			too_big = true;
			f = std::move(drop);
			out = encode_fixup(f);
		}
		// Stays in place when the copy to user memory fails, so that case counts as a write error
		// as well.
		long w = -EFAULT;
		if (user_write(ubuf_ + WRITE_OFF, out.data(), out.size()))
			w = sys_write(fd_[dev], ubuf_ + WRITE_OFF, out.size());
		std::lock_guard<std::mutex> g(mu_);
		if (f.drop)
			counters_.drops++;
		if (too_big || w != (long)out.size())
			counters_.write_errors++;
		if (w == (long)out.size())
			counters_.fixups++;
		last_fixup_ = std::move(out);
		handled++;
	}
	return handled;
}

int Manager::serve_all()
{
	int total = 0;
	for (int d = 0; d < 2; d++)
		total += serve_device(d);
	return total;
}

int Manager::serve()
{
	if (!proc_)
		return -ENODEV;
	// The thread and the caller would otherwise share msg_ and the user buffer.
	if (thread_)
		return -EBUSY;
	ActAs as(proc_);
	return serve_all();
}

void Manager::thread_body()
{
	for (;;) {
		{
			std::lock_guard<std::mutex> g(mu_);
			if (stopping_)
				return;
		}
		// The returned events are not looked at: both devices are served after each wake-up, and
		// an idle one just answers -EAGAIN.
		UserPollFd pfd[2] = {{fd_[0], POLLIN, 0}, {fd_[1], POLLIN, 0}};
		if (!user_write(ubuf_ + POLL_OFF, pfd, sizeof(pfd))) {
			std::lock_guard<std::mutex> g(mu_);
			counters_.read_errors++;
			return;
		}
		int r = sys_poll(ubuf_ + POLL_OFF, 2, -1);
		if (r == -EINTR) {
			// Consumes the signal, which would otherwise end the next poll too; the loop then
			// checks stopping_.
			deliver_signals(proc_);
			continue;
		}
		if (r < 0) {
			std::lock_guard<std::mutex> g(mu_);
			counters_.read_errors++;
			return;
		}
		{
			std::lock_guard<std::mutex> g(mu_);
			counters_.polls++;
		}
		serve_all();
	}
}

int Manager::start()
{
	if (!proc_)
		return -ENODEV;
	if (thread_)
		return -EBUSY;
	{
		std::lock_guard<std::mutex> g(mu_);
		// Still true after an earlier stop, which would make the new thread return at once.
		stopping_ = false;
	}
	thread_.reset(new ProcessThread(proc_, [this] { thread_body(); }));
	return 0;
}

void Manager::stop()
{
	if (!thread_)
		return;
	{
		std::lock_guard<std::mutex> g(mu_);
		stopping_ = true;
	}
	/* the signal ends the poll; a signal sent before the thread sleeps
	 * stays pending and makes the poll return at once */
	send_sig(SIGUSR1, proc_, 1);
	// Joined without holding mu_, which the thread needs to see stopping_.
	thread_->join();
	thread_.reset();
	// The thread may have seen the flag before the signal, which would then stay pending and
	// disturb a later start.
	deliver_signals(proc_);
}

} // namespace sim::vorn

#pragma once
/* Test-side stand-in of the user-space forwarding manager (the Vorn
 * manager): the codec of the messages of /dev/klif_rx and /dev/klif_tx, a
 * small first-match policy table, and a manager that opens both devices
 * as a simulated process of its own, reads every waiting packet, decides
 * its fix-up and writes it back, one per packet, in the order read. C++.
 *
 * Message head (big-endian, offsets in bytes): 0 version (u8), 1 reserved,
 * 2 blocks_len (u16, bytes after the 32-byte head), 4 route (u32: bits
 * 31-27 q_id, 26-25 tx_asic, 24-21 msgsrc, bit 20 drop), 8 flags, 12
 * reserved, 16 cookie, 20 length, 24 seq, 28 twamp_ctl; the blocks follow
 * at 32 in the order of their flag bits. */
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct task_struct;

namespace sim {

class ProcessThread;

namespace vorn {

constexpr size_t HEAD_LEN = 32;
constexpr size_t ASIC_HDR_LEN = 48;
constexpr size_t MAX_READ_LEN = 255;
/* The largest fix-up the manager writes. */
constexpr size_t MAX_FIXUP_LEN = 4096;

/* flags of a read message */
constexpr uint32_t RD_ASIC_HDR = 1, RD_QRH = 2, RD_DATA = 4;
/* flags of a fix-up */
constexpr uint32_t WR_ASIC_HDR = 1, WR_PREPEND = 2, WR_DATA = 4, WR_REPLACE = 8;

/* Destinations (msgsrc of a fix-up) and sources (msgsrc of a read). */
enum Dest : unsigned { KALD = 0, ASIC = 1, PTP = 2, LINUX = 3, ZOMPD = 4, KALD_5 = 5, KALD_COPY = 6 };
/* Devices. */
enum Device : int { RX = 0, TX = 1 };

using AsicHeader = std::array<uint8_t, ASIC_HDR_LEN>;

/* ---- codec ---- */

struct ReadMsg {
	uint8_t version = 0;
	uint16_t blocks_len = 0;
	uint32_t route = 0;
	unsigned q_id = 0;   /* route bits 31-27 */
	unsigned msgsrc = 0; /* route bits 24-21 */
	uint32_t flags = 0;
	uint32_t cookie = 0;
	uint32_t length = 0;
	uint32_t seq = 0;
	uint32_t twamp_ctl = 0;
	AsicHeader asic_hdr{};     /* flag 1 */
	std::vector<uint8_t> qrh;  /* flag 2: hdr_len = qrh.size() */
	std::vector<uint8_t> data; /* flag 4 */
};

/* Decodes a read message: false when it is shorter than the head,
 * blocks_len is not the rest of it, a block runs past the end or is left
 * over, or a flag other than 1, 2 and 4 is set. */
bool decode_read(const uint8_t *msg, size_t len, ReadMsg *out);

struct Fixup {
	/* The packet's own queue: decide() puts the read's q_id there
	 * (encode_fixup writes 0 for it). */
	static constexpr int SAME_QUEUE = -1;

	unsigned msgsrc = KALD; /* destination, 4 bits */
	int q_id = SAME_QUEUE;  /* 0 to 31, or SAME_QUEUE */
	unsigned tx_asic = 0;   /* 2 bits */
	bool drop = false;
	std::optional<AsicHeader> asic_hdr;          /* flag 1 */
	std::optional<std::vector<uint8_t>> prepend; /* flag 2 */
	std::optional<std::vector<uint8_t>> data;    /* flag 4 (the driver skips it) */
	struct Replace {
		uint16_t strip = 0;
		std::vector<uint8_t> bytes; /* new = bytes.size() */
	};
	std::optional<Replace> replace; /* flag 8 */
	uint32_t twamp_ctl = 0;
	/* Echoed in the head; the driver does not look at them. */
	uint32_t cookie = 0;
	uint32_t seq = 0;
};

/* The fix-up message: version 1, blocks_len, route, flags, cookie, seq,
 * twamp_ctl, then the blocks. */
std::vector<uint8_t> encode_fixup(const Fixup &f);

/* ---- policy ---- */

struct Rule {
	int device = -1;     /* RX, TX, or -1 any */
	int src_msgsrc = -1; /* msgsrc of the read, -1 any */
	int q_id = -1;       /* q_id of the read, -1 any */
	Fixup action;
	bool echo_data = false; /* send the read's data block back (flag 4) */
};
using Policy = std::vector<Rule>;

/* The first rule that matches gives the fix-up, with cookie and seq of the
 * read and SAME_QUEUE resolved; no match: a drop fix-up (drop set, no
 * block, destination KALD, the packet's own queue). *matched, when given,
 * tells which. */
Fixup decide(const Policy &policy, int device, const ReadMsg &m, bool *matched = nullptr);

/* ASIC packets (rx) to KALD on their own queue; quorp packets on tx from
 * KALD, PTP or ZOMPD to the ASIC: transmit queue 0, tx_asic 0, with hdr as
 * the new ASIC header. Everything else is dropped. */
Policy default_policy(const AsicHeader &hdr = AsicHeader{});

/* ---- the manager ---- */

struct Counters {
	uint64_t read[2] = {0, 0}; /* messages read per device */
	uint64_t read_zero = 0;    /* reads that gave 0 (the driver dropped the packet) */
	uint64_t fixups = 0;       /* fix-ups written in full */
	uint64_t drops = 0;        /* drop fix-ups decided */
	uint64_t decode_errors = 0;
	uint64_t read_errors = 0;  /* negative reads other than -EAGAIN */
	uint64_t write_errors = 0; /* writes that did not take the whole fix-up */
	uint64_t polls = 0;        /* wake-ups of the serving thread */
};

class Manager {
public:
	explicit Manager(Policy policy = default_policy());
	~Manager(); /* close() */
	Manager(const Manager &) = delete;
	Manager &operator=(const Manager &) = delete;

	/* Creates the process "vornmgr" and opens /dev/klif_rx and
	 * /dev/klif_tx read-write and non-blocking in it: 0, -EBUSY when
	 * already open, or the open's error (nothing stays open). */
	int open();
	/* Stops the thread, closes both devices and ends the process. A
	 * manager lives within one test. */
	void close();
	bool is_open() const { return proc_ != nullptr; }

	/* Reads every waiting packet of each device (rx, then tx) until
	 * -EAGAIN, writes one fix-up per message read, and returns the
	 * number of messages answered; -ENODEV when not open, -EBUSY while
	 * the thread runs. From the test's main thread. */
	int serve();

	/* A thread of the process that sleeps in poll() on both devices and
	 * serves whenever one is readable, until stop(), which wakes it with
	 * a signal. 0, -ENODEV when not open, -EBUSY when running. */
	int start();
	void stop();
	bool running() const { return thread_ != nullptr; }

	void set_policy(Policy policy);
	Counters counters() const;
	/* The last message decoded, its device (-1 before any) and the last
	 * fix-up written. */
	ReadMsg last_read() const;
	int last_device() const;
	std::vector<uint8_t> last_fixup() const;
	struct task_struct *process() const { return proc_; }

private:
	int serve_all();
	int serve_device(int dev);
	void thread_body();

	Policy policy_;
	mutable std::mutex mu_; /* policy_, counters_, last_* */
	Counters counters_;
	ReadMsg last_read_;
	int last_dev_ = -1;
	std::vector<uint8_t> last_fixup_;
	std::vector<uint8_t> msg_; /* the message read, reused from read to read */

	struct task_struct *proc_ = nullptr;
	int fd_[2] = {-1, -1};
	uint32_t ubuf_ = 0; /* user memory: read buffer, poll array, write buffer */
	std::unique_ptr<ProcessThread> thread_;
	bool stopping_ = false; /* guarded by mu_ */
};

} // namespace vorn
} // namespace sim

// Text doors: every writable file under /sys, /proc and /proc/sys of the
// booted board with every module loaded, found by walking the trees, is
// written with the input's text (whole or in pieces, privileged or not),
// and every readable file is read. After each input the files written get
// their first contents back where they can take them.
#include "board.h"
#include "fuzz_sim.h"

#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <fcntl.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kMaxSteps = 16;   /* file accesses of one input */
std::vector<std::string> writable, readable;
std::map<std::string, std::string> first_contents;

/* Doors whose job is to end or reshape the system: a write to sysrq-crash
 * panics by design, so does the trap logger's kqxt_dbg with its panic bit
 * (its own target fuzzes it with that bit masked), unbind/remove/driver_override take devices away for
 * the rest of the process, a rescan adds them. */
bool excluded(const std::string &path, const std::string &name)
{
	static const std::set<std::string> names = { "sysrq-crash", "kqxt_dbg", "unbind", "bind", "remove", "rescan",
						     "driver_override", "new_id", "remove_id", "uevent",
						     "new_device", "delete_device" };
	return names.count(name) || path.find("/proc/self") == 0;
}

bool numeric(const std::string &s)
{
	return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

void walk(const std::string &dir, int depth, std::set<std::string> &seen)
{
	if (depth > 12 || !seen.insert(dir).second)
		return;
	for (const std::string &name : sim::list_dir(dir)) {
		std::string path = (dir == "/" ? "" : dir) + "/" + name;
		if (dir == "/proc" && (numeric(name) || name == "self" || name == "sys"))
			continue;
		sim::Stat st;
		if (sim::stat(path, &st, false) != 0)
			continue;
		if (st.type == 'd')
			walk(path, depth + 1, seen);
		else if (st.type == 'f' && !excluded(path, name)) {
			if (st.mode & 0444)
				readable.push_back(path);
			if (st.mode & 0222)
				writable.push_back(path);
		}
	}
}

void init()
{
	fuzz::boot_board();
	std::set<std::string> seen;
	walk("/sys", 0, seen);
	walk("/proc", 0, seen);
	walk("/proc/sys", 0, seen);
	for (auto &w : writable) {
		std::string text;
		if (sim::read_file(w, &text) >= 0)
			first_contents[w] = text;
	}
	if (getenv("TALUN_FUZZ_LIST")) {
		for (size_t i = 0; i < writable.size(); i++)
			fprintf(stderr, "writable %zu %s\n", i, writable[i].c_str());
		for (size_t i = 0; i < readable.size(); i++)
			fprintf(stderr, "readable %zu %s\n", i, readable[i].c_str());
		fprintf(stderr, "%zu writable, %zu readable\n", writable.size(), readable.size());
	}
	if (writable.empty() || readable.empty())
		fuzz::fail("no text files found");
}

/* quorp grows its pools on demand and keeps what comes back for the next
 * get: the buffers an input's test sends take (at most one a step) are
 * taken and given back once before fuzzing, so no input grows a pool. */
void warm_test_send_buffers()
{
	using GetFn = void *(*)(uint32_t, uint32_t);
	using FreeFn = void (*)(void *, uint32_t);
	GetFn get = sim::module_fn<GetFn>("pakvo", "vrif_get_rx_buf");
	FreeFn put = sim::module_fn<FreeFn>("pakvo", "vrif_free_rx_buf");
	if (!get || !put)
		return;
	std::vector<void *> held;
	for (int i = 0; i < 2 * kMaxSteps; i++)
		if (void *p = get(1, 1))
			held.push_back(p);
	for (void *p : held)
		put(p, 1);
}

/* A test send of pakvo (test_tx_asicN) leaves its buffer on the ASIC's
 * transmit ring until the transmit-done handler reaps it; on the fuzz
 * board the packet interrupts are not started, so the reset reaps the
 * rings as the interrupt tasklet would. */
void reap_test_sends()
{
	using TxDoneFn = void (*)(uint32_t, uint32_t);
	static TxDoneFn tx_done = sim::module_fn<TxDoneFn>("pakvo", "vpkt_dma_tx_done_handler");
	if (!tx_done)
		return;
	for (uint32_t asic = 0; asic < 2; asic++)
		for (uint32_t q = 0; q < 4; q++)
			tx_done(asic, q);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::setup_once(init);
	static bool warmed = (warm_test_send_buffers(), true);
	(void)warmed;
	fuzz::Input in(data, size);
	std::set<std::string> written;
	fuzz::run_as_process(
		in,
		[&] {
			for (int steps = 0; !in.empty() && steps < kMaxSteps; steps++) {
				if (in.pick(4) == 0) {
					std::string out;
					sim::read_file(readable[in.u16() % readable.size()], &out);
					continue;
				}
				const std::string &path = writable[in.u16() % writable.size()];
				written.insert(path);
				std::string text = in.text(600);
				int fd = sim::sys_open(path, O_WRONLY);
				if (fd < 0)
					continue;
				/* whole, or in two pieces */
				size_t cut = in.flag() ? in.u16() % (text.size() + 1) : text.size();
				sim::write_some(fd, text.substr(0, cut));
				if (cut < text.size())
					sim::write_some(fd, text.substr(cut));
				sim::sys_close(fd);
			}
		},
		[&] {
			for (auto &w : written) {
				auto it = first_contents.find(w);
				if (it != first_contents.end())
					sim::write_file(w, it->second);
			}
			reap_test_sends();
		});
	return 0;
}

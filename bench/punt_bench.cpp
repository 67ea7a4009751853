// Benchmark of the punt path: packets injected at the ASIC model travel
// through pakvo (interrupt, tasklet, "vrif-rx", the manager's fix-up) to
// quorp's KALD instance, are sent back through quorp, fixed up again by the
// manager and leave on the ASIC's wire. A baseline copies the same packets
// through one mutex-guarded ring of its own.
//
// Packet sizes are the bytes a platform process receives and sends: the
// 48-byte ASIC header comes on top of them on the ASIC's side.
#include <benchmark/benchmark.h>

#include <sim/kernel.h>
#include <sim/kelbe_asic.h>
#include <sim/kelbe_asic_pkt.h>
#include <sim/mem.h>
#include <sim/pci.h>
#include <sim/time.h>
#include <sim/vfs.h>
#include <sim/vorn_mgr.h>

#include <linux/vexmor_board.h>

#include "quorp.h"
#include "pakvo_warm_up.h"
#include "sampler.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

extern "C" void sim_test_begin(void);
extern "C" void sim_test_end(void);

namespace {

using Asic = sim::KelbeAsic;
using Pkt = sim::KelbeAsicPkt;
using Clock = std::chrono::steady_clock;

constexpr unsigned kRxQueue = 4;   /* a high-priority punt queue, pool 0 */
constexpr int kKald = 0;           /* quorp instance the default policy delivers to */
constexpr unsigned kTxQid = 4;
constexpr unsigned kBatch = 32;
constexpr unsigned kHdr = 48;

struct pp_config {
	u32 queue, rate, burst, enable;
};

using ReceiveFn = int (*)(int, u8 *, u32);
using SendFn = int (*)(int, u32, const u8 *, u32);
using PolicerFn = void (*)(const pp_config *);

/* Everything loaded once for the whole run. */
struct Rig {
	std::unique_ptr<Asic> asic;
	std::unique_ptr<Pkt> pkt;
	std::unique_ptr<sim::vorn::Manager> mgr;
	ReceiveFn receive = nullptr;
	SendFn send = nullptr;
	struct quorp_stats *qs = nullptr;
	bool pci = false, quorp = false, pakvo = false;
	std::string error;

	bool fail(const std::string &e)
	{
		if (error.empty())
			error = e;
		return false;
	}

	bool up()
	{
		asic.reset(new Asic());
		pkt.reset(new Pkt(*asic));
		if (asic->plug() != 0)
			return fail("ASIC model: plug failed");
		if (sim::insmod("kelbe_pci") != 0)
			return fail("insmod kelbe_pci failed");
		pci = true;
		if (sim::insmod("quorp") != 0)
			return fail("insmod quorp failed");
		quorp = true;
		if (sim::insmod("pakvo") != 0)
			return fail("insmod pakvo failed");
		pakvo = true;
		receive = sim::module_fn<ReceiveFn>("quorp", "quorp_receive");
		send = sim::module_fn<SendFn>("quorp", "quorp_send");
		qs = (struct quorp_stats *)sim::module_symbol("quorp", "quorp_stats");
		auto police = sim::module_fn<PolicerFn>("pakvo", "vpkt_punt_policer_handle");
		if (!receive || !send || !qs || !police)
			return fail("a symbol of quorp or pakvo is missing");
		/* the policer open for the benchmark's queue */
		pp_config c = { kRxQueue, 0x7FFFFFFFu, 0x7FFFFFFFu, 1 };
		police(&c);
		if (sim::write_file("/sys/class/pakvo/pakvo/vpktdrv/vpkt_start", "1") != 1)
			return fail("writing vpkt_start failed");
		sim::run_pending();
		sim::vorn::AsicHeader hdr{};
		for (unsigned i = 0; i < kHdr; i++)
			hdr[i] = (u8)(0x50 + i);
		mgr.reset(new sim::vorn::Manager(sim::vorn::default_policy(hdr)));
		int r = mgr->open();
		if (r != 0)
			return fail("the manager could not open its devices: " + std::to_string(r));
		sim::log_clear();
		return true;
	}

	/* Unloads everything; the buffers quorp still counts as out, summed
	 * over its pools, in *left (-1 when quorp never loaded). */
	void down(long *left)
	{
		*left = -1;
		if (mgr)
			mgr->close();
		mgr.reset();
		sim::run_pending();
		sim::settle();
		if (pakvo && sim::rmmod("pakvo") != 0)
			fail("rmmod pakvo failed");
		pakvo = false;
		if (quorp) {
			long n = 0;
			for (int i = 0; i < QUORP_POOLS; i++)
				n += qs->buffers_out[i];
			*left = n;
			if (qs->double_frees || qs->foreign_frees || qs->wrong_pool_frees)
				fail("quorp saw bad frees: double " + std::to_string(qs->double_frees) +
				     ", foreign " + std::to_string(qs->foreign_frees) + ", wrong pool " +
				     std::to_string(qs->wrong_pool_frees));
			if (sim::rmmod("quorp") != 0)
				fail("rmmod quorp failed");
			quorp = false;
		}
		if (pci && sim::rmmod("kelbe_pci") != 0)
			fail("rmmod kelbe_pci failed");
		pci = false;
		if (pkt && pkt->dma_faults())
			fail("ASIC model: " + std::to_string(pkt->dma_faults()) + " DMA faults");
		pkt.reset();
		asic.reset();
		sim::pci_reset();
	}
};

Rig *rig;

/* a benchmark that failed its checks makes the run fail */
bool any_skipped;

void skip(benchmark::State &state, const std::string &why)
{
	any_skipped = true;
	state.SkipWithError(why.c_str());
}

/* packets per second of the baseline, per size, for the ratio */
std::map<int, double> baseline_pps;

/* the sampler's samples of each round trip (every run of it, the
 * benchmark library's estimation runs too), for the share lines printed
 * after the table */
std::vector<std::pair<std::string, sampler::Share>> shares;

void add_share(const std::string &name, const sampler::Share &sh)
{
	for (auto &[n, s] : shares)
		if (n == name) {
			s.samples += sh.samples;
			s.own += sh.own;
			for (auto &[obj, k] : sh.by_object) {
				s.by_object[obj] += k;
				s.object_is_own[obj] = sh.object_is_own.at(obj);
			}
			return;
		}
	shares.push_back({ name, sh });
}

std::vector<u8> payload_of(unsigned size, unsigned n)
{
	std::vector<u8> p(size);
	for (unsigned i = 0; i < size; i++)
		p[i] = (u8)(n * 7 + i);
	/* a packet number the checks can read back */
	if (size >= 4) {
		p[0] = (u8)(n >> 24);
		p[1] = (u8)(n >> 16);
		p[2] = (u8)(n >> 8);
		p[3] = (u8)n;
	}
	return p;
}

/* ---- the baseline: one lock-protected ring ---- */

class CopyRing {
public:
	static constexpr unsigned kSlots = 64;
	static constexpr unsigned kSlotLen = 2048;

	bool put(const u8 *data, u32 len)
	{
		std::lock_guard<std::mutex> g(mu_);
		if (count_ == kSlots || len > kSlotLen)
			return false;
		Slot &s = slot_[(head_ + count_) % kSlots];
		memcpy(s.data, data, len);
		s.len = len;
		count_++;
		return true;
	}
	/* the oldest packet copied into buf: its length, or -1 when empty */
	int get(u8 *buf, u32 size)
	{
		std::lock_guard<std::mutex> g(mu_);
		if (!count_)
			return -1;
		Slot &s = slot_[head_];
		u32 n = s.len < size ? s.len : size;
		memcpy(buf, s.data, n);
		head_ = (head_ + 1) % kSlots;
		count_--;
		return (int)s.len;
	}

private:
	struct Slot {
		u32 len;
		u8 data[kSlotLen];
	};
	std::mutex mu_;
	unsigned head_ = 0, count_ = 0;
	std::array<Slot, kSlots> slot_;
};

/* In (the ASIC's side), out (the process), back in (its send) and out
 * again (the wire): the copies and hand-offs a punt path cannot avoid. */
void BM_baseline(benchmark::State &state)
{
	const unsigned size = (unsigned)state.range(0);
	auto ring = std::make_unique<CopyRing>();
	std::vector<std::vector<u8>> src(kBatch);
	for (unsigned i = 0; i < kBatch; i++)
		src[i] = payload_of(size, i);
	std::vector<u8> app(QUORP_MAX_PKT), wire(QUORP_MAX_PKT);
	u64 packets = 0;
	Clock::duration busy{};
	for (auto _ : state) {
		auto t0 = Clock::now();
		for (unsigned i = 0; i < kBatch; i++)
			if (!ring->put(src[i].data(), size)) {
				skip(state, "baseline ring refused a packet");
				return;
			}
		for (unsigned i = 0; i < kBatch; i++) {
			int n = ring->get(app.data(), (u32)app.size());
			if (n != (int)size || !ring->put(app.data(), (u32)n)) {
				skip(state, "baseline ring lost a packet");
				return;
			}
		}
		for (unsigned i = 0; i < kBatch; i++) {
			int n = ring->get(wire.data(), (u32)wire.size());
			if (n != (int)size || memcmp(wire.data(), src[i].data(), size) != 0) {
				skip(state, "baseline ring changed a packet");
				return;
			}
			benchmark::DoNotOptimize(wire.data());
		}
		busy += Clock::now() - t0;
		packets += kBatch;
	}
	double secs = std::chrono::duration<double>(busy).count();
	if (secs > 0)
		baseline_pps[(int)size] = (double)packets / secs;
	state.SetItemsProcessed((int64_t)packets);
	state.SetBytesProcessed((int64_t)(packets * size));
}

/* ---- the full round trip ---- */

/* Manager system calls from its counters. Each serve (one per wake-up
 * from poll() in the thread) reads each device until -EAGAIN, so it makes
 * one more read per device than the messages it got; it writes one fix-up
 * per message. */
struct Syscalls {
	u64 reads = 0, writes = 0, polls = 0;
};

Syscalls syscalls_of(const sim::vorn::Counters &c, u64 serves)
{
	Syscalls s;
	u64 msgs = c.read[0] + c.read[1];
	s.reads = msgs + c.read_zero + c.read_errors + 2 * (serves + c.polls);
	s.writes = msgs;
	s.polls = c.polls;
	return s;
}

void BM_round_trip(benchmark::State &state)
{
	const unsigned size = (unsigned)state.range(0);
	/* 0: the benchmark's thread serves for the manager after each step;
	 * 1: the manager's own thread sleeps in poll() and serves on wake-up */
	const bool polling = state.range(1) != 0;
	Rig &g = *rig;
	if (!g.error.empty() || !g.mgr) {
		skip(state, "set-up failed: " + g.error);
		return;
	}
	if (polling && g.mgr->start() != 0) {
		skip(state, "the manager's thread did not start");
		return;
	}
	struct StopThread {
		Rig &g;
		bool on;
		~StopThread()
		{
			if (on) {
				g.mgr->stop();
				sim::run_pending();
				sim::settle();
			}
		}
	} stop_thread{ g, polling };
	std::vector<std::vector<u8>> src(kBatch);
	u8 hdr[kHdr];
	Pkt::rx_header(hdr, size);
	std::vector<u8> app(QUORP_MAX_PKT);
	std::vector<std::vector<u8>> got(kBatch);

	u64 packets = 0, accesses = 0, serves = 0;
	int msi0 = g.asic->msi_count();
	sim::vorn::Counters c0 = g.mgr->counters();
	Clock::duration busy{};
	unsigned next = 0;
	g.asic->clear_accesses();
	g.pkt->clear_wire();

	auto pump = [&] {
		sim::run_pending();
		sim::settle();
	};
	auto serve = [&] {
		if (!polling) {
			g.mgr->serve();
			serves++;
		}
		pump();
	};

	sampler::clear();
	for (auto _ : state) {
		state.PauseTiming();
		for (unsigned i = 0; i < kBatch; i++)
			src[i] = payload_of(size, next + i);
		next += kBatch;
		state.ResumeTiming();
		auto t0 = Clock::now();
		sampler::on();

		/* in at the ASIC: interrupt, tasklet, "vrif-rx", the manager ring */
		for (unsigned i = 0; i < kBatch; i++)
			g.pkt->rx_packet(kRxQueue, hdr, src[i]);
		pump();
		/* the manager's fix-ups send them to KALD */
		serve();
		unsigned n = 0;
		for (int round = 0; n < kBatch && round < 4; round++) {
			int len;
			while (n < kBatch && (len = g.receive(kKald, app.data(), (u32)app.size())) >= 0) {
				got[n].assign(app.data(), app.data() + len);
				/* and straight back through quorp */
				if (g.send(kKald, kTxQid, app.data(), (u32)len) < 0) {
					skip(state, "quorp_send refused a packet");
					return;
				}
				n++;
			}
			if (n < kBatch && g.pkt->rx_backlog(kRxQueue))
				pump();
			if (n < kBatch)
				serve();
		}
		/* the manager's fix-ups for the ASIC: out on the wire */
		serve();
		sampler::off();
		busy += Clock::now() - t0;

		state.PauseTiming();
		if (n != kBatch) {
			skip(state, "delivered " + std::to_string(n) + " of " +
				    std::to_string(kBatch) + " packets to quorp");
			return;
		}
		for (unsigned i = 0; i < kBatch; i++)
			if (got[i] != src[i]) {
				skip(state, "packet " + std::to_string(i) + " of the batch reached quorp changed (" +
					    std::to_string(got[i].size()) + " of " + std::to_string(size) +
					    " bytes)");
				return;
			}
		auto wire = g.pkt->wire();
		if (wire.size() != kBatch) {
			skip(state, "sent " + std::to_string(wire.size()) + " of " +
				    std::to_string(kBatch) + " packets on the wire");
			return;
		}
		for (unsigned i = 0; i < kBatch; i++)
			if (wire[i].payload != src[i]) {
				skip(state, "packet " + std::to_string(i) + " left on the wire changed (" +
					    std::to_string(wire[i].payload.size()) + " of " +
					    std::to_string(size) + " bytes)");
				return;
			}
		g.pkt->clear_wire();
		accesses += g.asic->accesses().size();
		g.asic->clear_accesses();
		sim::log_clear();
		packets += kBatch;
		state.ResumeTiming();
	}

	sim::vorn::Counters c1 = g.mgr->counters();
	sim::vorn::Counters d = c1;
	for (int i = 0; i < 2; i++)
		d.read[i] -= c0.read[i];
	d.read_zero -= c0.read_zero;
	d.read_errors -= c0.read_errors;
	d.polls -= c0.polls;
	d.drops -= c0.drops;
	d.write_errors -= c0.write_errors;
	if (d.drops || d.write_errors || d.read_errors || d.read_zero) {
		skip(state, "the manager dropped or failed on packets");
		return;
	}
	Syscalls s = syscalls_of(d, serves);
	double per = packets ? 1.0 / (double)packets : 0;
	state.SetItemsProcessed((int64_t)packets);
	state.SetBytesProcessed((int64_t)(packets * size));
	state.counters["asic_regs"] = (double)accesses * per;
	state.counters["irqs"] = (double)(g.asic->msi_count() - msi0) * per;
	state.counters["mgr_reads"] = (double)s.reads * per;
	state.counters["mgr_writes"] = (double)s.writes * per;
	state.counters["mgr_polls"] = (double)s.polls * per;
	state.counters["mgr_syscalls"] = (double)(s.reads + s.writes + s.polls) * per;
	double secs = std::chrono::duration<double>(busy).count();
	auto b = baseline_pps.find((int)size);
	if (secs > 0 && b != baseline_pps.end() && b->second > 0)
		state.counters["full/baseline"] = ((double)packets / secs) / b->second;
	/* the share of the round trip's CPU time in the system's own code */
	std::string name = "size:" + std::to_string(size) + "/mgr_thread:" + std::to_string(polling ? 1 : 0);
	sampler::dump(name.c_str());
	add_share(name, sampler::share());
	sampler::clear();
	for (auto &[n, sh] : shares)
		if (n == name && sh.samples)
			state.counters["own_share"] = (double)sh.own / (double)sh.samples;
}

/* Wall-clock time: the path runs on the kernel threads of the simulation
 * as well as on the benchmark's own. */
BENCHMARK(BM_baseline)->Arg(64)->Arg(512)->Arg(1500)->UseRealTime();
BENCHMARK(BM_round_trip)
	->ArgNames({ "size", "mgr_thread" })
	->ArgsProduct({ { 64, 512, 1500 }, { 0, 1 } })
	->UseRealTime();

} // namespace

int main(int argc, char **argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	sim::faults_clear();
	sim_test_begin();
	u32 saved_subtype = zovp_subtype;
	zovp_subtype = ZOVP_SUBTYPE_TALUN;
	pakvo_test::pakvo_warm_up();
	sim::MemSnapshot snap = sim::mem_snapshot();

	int status = 0;
	rig = new Rig();
	if (!rig->up())
		fprintf(stderr, "punt_bench: set-up failed: %s\n", rig->error.c_str());
	sampler::start();
	benchmark::RunSpecifiedBenchmarks();
	if (!shares.empty()) {
		printf("Share of the round trip's CPU time (profiling-timer samples; * the system's own):\n");
		for (auto &[n, sh] : shares)
			printf("  %s: %s\n", n.c_str(), sampler::describe(sh).c_str());
	}

	long left = -1;
	rig->down(&left);
	if (left != 0) {
		fprintf(stderr, "punt_bench: ERROR: %ld quorp buffer(s) still out after unload\n", left);
		status = 1;
	}
	if (!rig->error.empty()) {
		fprintf(stderr, "punt_bench: ERROR: %s\n", rig->error.c_str());
		status = 1;
	}
	delete rig;
	zovp_subtype = saved_subtype;
	sim_test_end();
	auto leaks = sim::mem_leaks_since(snap);
	if (!leaks.empty()) {
		fprintf(stderr, "punt_bench: ERROR: memory left allocated:\n%s",
			sim::mem_describe(leaks).c_str());
		status = 1;
	}
	sim::Faults f = sim::faults();
	if (f.might_sleep || f.bugs || f.warns) {
		fprintf(stderr, "punt_bench: ERROR: simulated-kernel faults: might_sleep=%d bug=%d warn=%d\n%s",
			f.might_sleep, f.bugs, f.warns, sim::dmesg().c_str());
		status = 1;
	}
	if (any_skipped) {
		fprintf(stderr, "punt_bench: ERROR: a benchmark failed its checks\n");
		status = 1;
	}
	benchmark::Shutdown();
	return status;
}

// Fixture of the event-queue and /dev/kelbemem tests: ASICs with their
// Ebbel block, the module loaded, and the platform daemon's side (the
// device opened, bound and started, reads into its memory).
#pragma once
#include "kelbe_fixture.h"

#include <sim/kelbe_asic_ebbel.h>

#include <fcntl.h>
#include <poll.h>

#include "kelbe_ebbel.h"

#include <array>

namespace kelbe_test {

using Ebbel = sim::KelbeEbbel;
using Entry = std::array<uint32_t, 8>;

class EventTest : public KelbeTest {
public:
	std::vector<std::unique_ptr<Ebbel>> ebbels;
	int fd = -1;

	void TearDown() override
	{
		if (fd >= 0)
			sim::sys_close(fd);
		sim::fail_kthread_clear();
		KelbeTest::TearDown();
		ebbels.clear();
	}

	/* ASICs plugged with their Ebbel block, the module loaded */
	Ebbel *boot(unsigned asics = 1)
	{
		static const uint64_t bars[] = { kBarA, kBarB, kBarC };
		for (unsigned i = 0; i < asics; i++) {
			Asic *a = plug(bars[i]);
			ebbels.emplace_back(new Ebbel(*a));
		}
		EXPECT_EQ(load(), 0);
		return ebbels.empty() ? nullptr : ebbels[0].get();
	}
	/* ... and the daemon's file bound to ASIC 0 and started */
	Ebbel *daemon(unsigned asic = 0)
	{
		Ebbel *e = boot();
		fd = sim::sys_open("/dev/kelbemem", O_RDWR);
		EXPECT_GE(fd, 0);
		EXPECT_EQ(sim::sys_ioctl(fd, 20, asic), 0);
		EXPECT_EQ(sim::sys_ioctl(fd, 10, asic), 0);
		sim::run_pending();
		sim::settle();
		sim::log_clear();
		return e;
	}

	static Entry entry(uint32_t tag)
	{
		return Entry{ tag, 0x11110000u | tag, 2, 3, 4, 5, 6, tag ^ 0xFFFFFFFFu };
	}
	/* the hardware learns, the pump runs what it set off */
	static void learn(Ebbel *e, Ebbel::Cache c, unsigned n, const Entry &en)
	{
		e->learn(c, n, en.data());
	}
	static void pump()
	{
		sim::run_pending();
		sim::settle();
		sim::run_pending();
	}

	/* one read(2) of up to len bytes; the entries it gave */
	long read_entries(size_t len, std::vector<Entry> *out)
	{
		uint32_t ubuf = sim::user_map(len + 4096);
		long n = sim::sys_read(fd, ubuf, len);
		if (n > 0 && out) {
			std::vector<uint32_t> w(n / 4);
			EXPECT_TRUE(sim::user_read(ubuf, w.data(), n));
			for (long i = 0; i + 8 <= n / 4; i += 8) {
				Entry en;
				std::copy(w.begin() + i, w.begin() + i + 8, en.begin());
				out->push_back(en);
			}
		}
		sim::user_unmap(ubuf, len + 4096);
		return n;
	}
	/* ioctl 50 for up to count words */
	long read_oam(uint32_t count, std::vector<uint32_t> *out, int on_fd = -1)
	{
		uint32_t buf = sim::user_map(4096);
		uint32_t req[2] = { buf, count };
		uint32_t ureq = sim::user_alloc(req, sizeof(req));
		long n = sim::sys_ioctl(on_fd >= 0 ? on_fd : fd, 50, ureq);
		if (n > 0 && out) {
			std::vector<uint32_t> w(n / 4);
			EXPECT_TRUE(sim::user_read(buf, w.data(), n));
			out->insert(out->end(), w.begin(), w.end());
		}
		sim::user_unmap(buf, 4096);
		sim::user_unmap(ureq, 4096);
		return n;
	}
	int poll_now(int on_fd = -1) { return sim::poll_fd(on_fd >= 0 ? on_fd : fd, POLLIN | POLLRDNORM, 0); }

	struct kelbe_mac_learning_fifo *mac_q(unsigned i)
	{
		return &var<struct kelbe_mac_learning_fifo>("g_kelbe_mac_learning_fifo")[i];
	}
	struct kelbe_eoam_intr_fifo *oam_q(unsigned i)
	{
		return &var<struct kelbe_eoam_intr_fifo>("g_kelbe_eoam_intr_fifo")[i];
	}
	u32 polling_only() { return *var<u32>("g_kelbe_mac_learning_polling_only_mode"); }
	u32 wait_msecs() { return *var<u32>("vorn_mac_learning_wait_msecs"); }
	bool ebbel_masked(unsigned asic = 0) { return asics[asic]->mask() & (1u << 22); }
};

} // namespace kelbe_test

// The benchmark's in-process sampler (see sampler.h).
#include "sampler.h"

#include <dlfcn.h>
#include <signal.h>
#include <sys/time.h>
#include <ucontext.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

namespace sampler {

namespace {

// Records the program counter interrupted by each SIGPROF into a fixed array, then resolves the
// addresses to loaded objects. start() arms the handler and timer, on() and off() gate recording,
// and clear() rewinds the counter. share() and dump() read the array later, and describe() formats
// what share() returns. The handler and the readers share the array and counter without a lock, so
// the numbers are settled only when no handler is still storing.
constexpr size_t kMax = 1u << 20;
uintptr_t pcs[kMax];
std::atomic<size_t> count{0};
std::atomic<bool> enabled{false};

uintptr_t pc_of(void *ctx)
{
	auto *uc = (ucontext_t *)ctx;
#if defined(__x86_64__)
	return (uintptr_t)uc->uc_mcontext.gregs[REG_RIP];
#elif defined(__i386__)
	return (uintptr_t)uc->uc_mcontext.gregs[REG_EIP];
#elif defined(__aarch64__)
	return (uintptr_t)uc->uc_mcontext.pc;
#else
	(void)uc;
	return 0;
#endif
}

void on_prof(int, siginfo_t *, void *ctx)
{
	if (!enabled.load(std::memory_order_relaxed))
		return;
	// Each handler claims its own index, so two threads never write the same element. The counter
	// keeps rising past kMax while the extra samples are dropped, which is why readers clamp it.
	size_t i = count.fetch_add(1, std::memory_order_relaxed);
	if (i < kMax)
		pcs[i] = pc_of(ctx);
}

std::string base_name(const char *f)
{
	// "/lib/a.so" gives "a.so", "a.so" stays as it is, and null gives "?".
	const char *s = f ? strrchr(f, '/') : nullptr;
	return s ? s + 1 : (f ? f : "?");
}

/* The system's own objects: the kernel image and its modules. The
 * stand-in's modules are the outside ones of the platform OS. */
bool is_own(const std::string &obj)
{
	static const std::set<std::string> standin_modules = { "quorp.ko", "hartel.ko", "pca954x.ko",
							       "demo_diverter.ko" };
	if (obj == "libtalun_kernel.so")
		return true;
	// The length test keeps size() - 3 from wrapping on short names.
	if (obj.size() > 3 && obj.compare(obj.size() - 3, 3, ".ko") == 0)
		return !standin_modules.count(obj);
	return false;
}

} // namespace

void start()
{
	static bool started;
	if (started)
		return;
	started = true;
	struct sigaction sa;
	memset(&sa, 0, sizeof(sa));
	sa.sa_sigaction = on_prof;
	// SA_SIGINFO supplies the context that pc_of() reads; SA_RESTART lets restartable system calls
	// resume after a sample instead of failing with EINTR.
	sa.sa_flags = SA_SIGINFO | SA_RESTART;
	sigemptyset(&sa.sa_mask);
	sigaction(SIGPROF, &sa, nullptr);
	struct itimerval it;
	it.it_interval.tv_sec = 0;
	it.it_interval.tv_usec = 250;
	// A zero it_value would leave the timer disarmed, so the first expiry uses the interval as
	// well.
	it.it_value = it.it_interval;
	setitimer(ITIMER_PROF, &it, nullptr);
}

void on() { enabled.store(true); }
void off() { enabled.store(false); }
void clear() { count.store(0); }

Share share()
{
	Share s;
	size_t n = count.load();
	if (n > kMax)
		n = kMax;
	for (size_t i = 0; i < n; i++) {
		Dl_info info;
		std::string obj = "?";
		if (pcs[i] && dladdr((void *)pcs[i], &info) && info.dli_fname)
			obj = base_name(info.dli_fname);
		bool own = is_own(obj);
		s.samples++;
		s.own += own;
		s.by_object[obj]++;
		s.object_is_own[obj] = own;
	}
	return s;
}

std::string describe(const Share &s)
{
	if (!s.samples)
		return "no samples";
	char buf[160];
	auto pct = [&](uint64_t n) { return 100.0 * (double)n / (double)s.samples; };
	snprintf(buf, sizeof(buf), "system's own code %.1f%%, stand-in %.1f%% (%llu samples):",
		 pct(s.own), pct(s.samples - s.own), (unsigned long long)s.samples);
	std::string out = buf;
	std::vector<std::pair<uint64_t, std::string>> v;
	for (auto &[obj, k] : s.by_object)
		v.push_back({ k, obj });
	// Reverse iterators put the largest count first, so the loop below can stop at the first
	// object under 0.5%.
	std::sort(v.rbegin(), v.rend());
	for (auto &[k, obj] : v) {
		if (pct(k) < 0.5)
			break;
		snprintf(buf, sizeof(buf), " %s%s %.1f%%", s.object_is_own.at(obj) ? "*" : "", obj.c_str(),
			 pct(k));
		out += buf;
	}
	return out;
}

void dump(const char *label)
{
	const char *file = getenv("PUNT_BENCH_SAMPLES");
	if (!file || !*file)
		return;
	FILE *f = fopen(file, "a");
	if (!f)
		return;
	size_t n = count.load();
	if (n > kMax)
		n = kMax;
	for (size_t i = 0; i < n; i++) {
		Dl_info info;
		if (pcs[i] && dladdr((void *)pcs[i], &info) && info.dli_fname)
			fprintf(f, "%s %s %#lx\n", label, info.dli_fname,
				(unsigned long)(pcs[i] - (uintptr_t)info.dli_fbase));
		else
			fprintf(f, "%s ? %#lx\n", label, (unsigned long)pcs[i]);
	}
	fclose(f);
}

} // namespace sampler

// In-process sampler of the benchmark: a profiling timer (ITIMER_PROF, the
// process's CPU time on every thread) interrupts whatever thread runs, and
// each sample keeps the interrupted instruction's address. Afterwards each
// address is classified by the object it falls in: the system's own code
// (its modules and libtalun_kernel.so) or the stand-in (libtalun_platform.so,
// the stand-in modules, the benchmark with the manager stand-in, the C and
// C++ runtime). Time in the host kernel counts for the user code that made
// the system call or took the page fault.
#pragma once
#include <cstdint>
#include <map>
#include <string>

namespace sampler {

/* Installs the handler and starts the timer (once; every 250 us of CPU). */
void start();
/* Samples are kept only while on. */
void on();
void off();
/* Forgets the samples kept so far. */
void clear();

struct Share {
	uint64_t samples = 0, own = 0;
	/* samples per object (file name), each marked own or not */
	std::map<std::string, uint64_t> by_object;
	std::map<std::string, bool> object_is_own;
};
/* Classifies the samples kept (while every module is still mapped). */
Share share();
/* One line: own and stand-in percentages, then the objects. */
std::string describe(const Share &s);
/* With PUNT_BENCH_SAMPLES set to a file name, appends one line per sample
 * ("object offset"), for addr2line. */
void dump(const char *label);

} // namespace sampler

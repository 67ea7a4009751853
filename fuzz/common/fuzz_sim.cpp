/*
 * Runs fuzz inputs against the simulated kernel and aborts the process when one leaves a fault or
 * a live allocation behind. setup_once prepares the long-lived state and must come before the
 * first run_input, whose memory snapshot then counts only what the input itself allocated.
 * run_as_process wraps run_input with a temporary process.
 */
#include "fuzz_sim.h"

#include <sim/kernel.h>
#include <sim/mem.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/vfs.h>

#include <cstdio>
#include <cstdlib>

extern "C" void sim_test_begin(void);

namespace fuzz {

void default_environment()
{
#ifdef TALUN_FUZZ_BINARY_DIR
	// The final 0 keeps a value already set in the environment.
	setenv("TALUN_MODULE_DIR", TALUN_FUZZ_BINARY_DIR "/modules", 0);
	setenv("TALUN_BIN_DIR", TALUN_FUZZ_BINARY_DIR "/bin", 0);
	setenv("TALUN_DTB_DIR", TALUN_FUZZ_BINARY_DIR "/boot/dts", 0);
#endif
#ifdef TALUN_FUZZ_SOURCE_DIR
	setenv("TALUN_SOURCE_DIR", TALUN_FUZZ_SOURCE_DIR, 0);
#endif
}

void fail(const std::string &what)
{
	fprintf(stderr, "==== fuzz: %s\n%s\n", what.c_str(), sim::dmesg().c_str());
	fflush(stderr);
	abort();
}

void setup_once(const std::function<void()> &init)
{
	static bool done;
	if (done)
		return;
	done = true;
	default_environment();
	sim::faults_clear();
	sim_test_begin();
	init();
	// Work that init left pending runs before the check, so its faults are blamed on set-up and
	// not on the first input.
	sim::run_pending();
	sim::Faults f = sim::faults();
	if (f.might_sleep || f.bugs || f.warns)
		fail("set-up left simulated-kernel faults");
}

void run_input(const std::function<void()> &body, const std::function<void()> &reset)
{
	sim::faults_clear();
	// Clearing the log here means that a failure prints only this input's messages.
	sim::log_clear();
	sim::MemSnapshot snap = sim::mem_snapshot();
	body();
	sim::run_pending();
	if (reset)
		reset();
	// The second pump lets work queued by reset finish, including deferred frees, before faults
	// and leaks are judged.
	sim::run_pending();
	sim::Faults f = sim::faults();
	if (f.might_sleep || f.bugs || f.warns) {
		char buf[128];
		snprintf(buf, sizeof(buf), "simulated-kernel fault: might_sleep=%d bug=%d warn=%d", f.might_sleep,
			 f.bugs, f.warns);
		fail(buf);
	}
	auto leaks = sim::mem_leaks_since(snap);
	if (!leaks.empty())
		fail("allocations of the input still live after the reset:\n" + sim::mem_describe(leaks));
}

struct task_struct *new_process(bool privileged, const char *comm)
{
	return sim::process_create(comm, privileged);
}

void end_process(struct task_struct *p)
{
	sim::process_end(p);
	sim::process_release(p);
}

void run_as_process(Input &in, const std::function<void()> &body,
		    const std::function<void()> &reset, const char *comm)
{
	// This takes the input's first byte before body sees the rest; a multiple of 4, or an empty
	// input, gives an unprivileged process.
	bool privileged = in.pick(4) != 0;
	run_input(
		[&] {
			struct task_struct *p = new_process(privileged, comm);
			{
				// The inner scope ends the impersonation before the process itself is ended and
				// released.
				sim::ActAs as(p);
				body();
			}
			end_process(p);
		},
		reset);
}

} // namespace fuzz

/* What a target loads stays loaded until the process ends, so the exit-time
 * leak report would list it all; leaks of an input are found by the
 * allocation ledger in run_input instead. */
extern "C" const char *__asan_default_options(void)
{
	return "detect_leaks=0";
}

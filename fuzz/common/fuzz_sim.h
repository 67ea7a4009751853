// Shared by the fuzz targets: reading an input as a sequence of choices, and
// running it against the simulation so that anything it leaves behind (a
// simulated-kernel fault, a live allocation, a reset that does not bring the
// state back) ends the process as a crash.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct task_struct;

namespace fuzz {

/* The input read front to back; past its end every read gives zeros. */
class Input {
public:
	Input(const uint8_t *data, size_t size) : p_(data), n_(size) {}
	bool empty() const { return off_ >= n_; }
	size_t left() const { return off_ < n_ ? n_ - off_ : 0; }
	uint8_t u8() { return off_ < n_ ? p_[off_++] : 0; }
	uint16_t u16() { return (uint16_t)(u8() << 8 | u8()); }
	uint32_t u32() { return (uint32_t)u16() << 16 | u16(); }
	bool flag() { return u8() & 1; }
	/* one of n choices (n > 0) */
	unsigned pick(unsigned n) { return u8() % n; }
	/* up to max bytes: a length byte, then that many */
	std::vector<uint8_t> bytes(size_t max)
	{
		size_t len = u16() % (max + 1);
		std::vector<uint8_t> out;
		while (len-- && !empty())
			out.push_back(u8());
		return out;
	}
	std::string text(size_t max)
	{
		auto b = bytes(max);
		return std::string(b.begin(), b.end());
	}
	/* what is left, all of it */
	std::vector<uint8_t> rest()
	{
		std::vector<uint8_t> out(p_ + (off_ < n_ ? off_ : n_), p_ + n_);
		off_ = n_;
		return out;
	}

private:
	const uint8_t *p_;
	size_t n_;
	size_t off_ = 0;
};

/* Once per process, before the first input: the simulation set up as for a
 * test (a privileged process current), then init (boot, models, modules).
 * Modules stay loaded until the process ends: the fuzzer keeps pointers
 * into every instrumented object, so an unload would crash it. */
void setup_once(const std::function<void()> &init);

/* Runs one input: faults cleared and a memory snapshot taken, body run,
 * the pump run, reset run (it undoes what the input set up). Afterwards a
 * simulated-kernel fault, or an allocation made during the input and still
 * live, aborts the process with its description. */
void run_input(const std::function<void()> &body, const std::function<void()> &reset = {});

/* A process for one input (privileged or not), ended by end_process. */
struct task_struct *new_process(bool privileged, const char *comm = "fuzz");
void end_process(struct task_struct *p);

/* run_input with body played by one process named comm, privileged for
 * three inputs in four (the input's next choice); the process ends after
 * body, before the pump and reset. */
void run_as_process(Input &in, const std::function<void()> &body,
		    const std::function<void()> &reset = {}, const char *comm = "fuzz");

/* Ends the process as a crash, with the message and the kernel log. */
[[noreturn]] void fail(const std::string &what);

/* $TALUN_MODULE_DIR defaults to the build's module directory when unset
 * (so a target runs without CTest's environment). */
void default_environment();

} // namespace fuzz

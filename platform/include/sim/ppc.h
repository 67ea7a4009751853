#pragma once
/* Test-side view of the PowerPC machine layer: which machine runs, what
 * the platform's board-support routines were asked to do, the early debug
 * console, the special-purpose registers, machine checks and stops. */
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct pt_regs;

namespace sim {

/* One sequence shared by the hardware models' access logs and the
 * platform-call log, so a test can order events of different kinds. */
uint64_t next_event_seq();

/* The running machine's descriptor id ("tqz_t104x_qds"); "" before the probe. */
std::string machine_name();
/* Forgets the running machine (tests that probe again). */
void machine_reset();

struct PlatformCall {
	uint64_t seq;
	std::string name;
};
/* Calls of the platform's board-support routines, in order. */
std::vector<PlatformCall> platform_calls();
void platform_calls_clear();

/* The early debug console's text. */
std::string udbg_text();
void udbg_clear();

/* Special-purpose registers of the simulated core (MCSR, PIR, ...):
 * reads return the last value set or written; writes are logged. */
void spr_set(int spr, uint32_t value);
uint32_t spr_get(int spr);
struct SprWrite {
	int spr;
	uint32_t value;
};
std::vector<SprWrite> spr_writes();
void spr_writes_clear();

/* How a run of code that may stop the machine ended. */
enum class MachineStop {
	Returned,   /* fn returned */
	Reset,      /* the board controller took its reset key and the core
		       reached its next busy-wait step (cpu_relax) */
	Spinning,   /* the code spun in a busy-wait loop for max_spins steps */
};
/* Runs fn; a board reset or a spin budget ends it at a busy-wait step (no
 * object with a destructor may live in the frames it leaves). */
MachineStop run_until_stop(const std::function<void()> &fn, unsigned long max_spins = 100000);
/* Board resets so far. */
int board_resets();

/* Takes a machine check on the simulated core with these saved registers,
 * in the context of the current task; returns the board hook's result
 * (1 handled), or 0 when the platform's own handler ran. */
int machine_check(struct pt_regs *regs);

/* The Book-E watchdog timer: one period elapsing. The first sets TSR[ENW],
 * the next TSR[WIS] and takes the watchdog exception when TCR[WIE] is set,
 * the next resets the board when TCR has reset control. */
enum class WatchdogStep { Enabled, Status, Interrupt, Reset, Nothing };
WatchdogStep booke_wdt_expire();
/* The next watchdog_register_device fails with err. */
void watchdog_fail_register(int err);

} // namespace sim

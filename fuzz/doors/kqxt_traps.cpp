// The machine-check trap logger's doors: the /dev nodes of major 205 minors
// 0 to 9 (made here, as the platform's scripts make them) opened, read,
// written and closed, every ioctl 0x80044D00 + n (n 0 to 31, other types
// and random words) with the argument in mapped memory, a hole, just below
// or beyond the top of user space, privileged or not; the sysctl and the
// /proc dump; and the machine-check path as hardware input: the handlers
// called by symbol (and through the kernel's hook) with fuzzed MCSR, MCAR,
// MCARU, MCSRR0/1 and saved registers, between the ioctls that read their
// records. The module's state is put back after each input.
#include "doors.h"

#include <sim/kernel.h>
#include <sim/ppc.h>
#include <sim/process.h>
#include <sim/time.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <linux/fs.h>
#include <asm/ptrace.h>
#include <asm/reg.h>

#include "../../drivers/kernel/board/kqx_traps_mod/kqxt.h"

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *kMod = "kqx_traps_mod";
constexpr unsigned kMinors = 10;
const int kSprs[] = { SPRN_MCSR, SPRN_MCAR, SPRN_MCARU, SPRN_MCSRR0, SPRN_MCSRR1, SPRN_HID0 };

/* the module's words an input may change, and their values at load */
struct Saved {
	void *addr;
	size_t len;
	std::vector<uint8_t> bytes;
};
std::vector<Saved> saved;
uint32_t saved_sprs[sizeof(kSprs) / sizeof(kSprs[0])];

decltype(&ko_kqx_mchk) dispatch;
decltype(&kqxt_hw_mchk) hw_mchk;
decltype(&kqx_fennow_mchk) fennow;

void save(const char *name, size_t len)
{
	void *p = sim::module_symbol(kMod, name);
	if (!p)
		fuzz::fail(std::string("kqx_traps_mod has no ") + name);
	saved.push_back({ p, len, std::vector<uint8_t>((uint8_t *)p, (uint8_t *)p + len) });
}

void init()
{
	doors::boot_board_with_events();
	if (!sim::module_loaded(kMod))
		fuzz::fail("kqx_traps_mod not loaded");
	for (unsigned m = 0; m < kMinors; m++)
		if (sim::mknod("/dev/kqx_mchk" + std::to_string(m), S_IFCHR | 0666, KQXT_MAJOR, m) != 0)
			fuzz::fail("mknod of a kqx_mchk node");
	save("kqxt_dbg", sizeof(u32));
	save("kqxt_dbg1", sizeof(u32));
	save("kqxt_flags", sizeof(u32));
	save("ko_kqx_mchk_hdlr", sizeof(kqxt_mchk_fn) * KQXT_NHDLR);
	save("kqxt_flog", sizeof(struct kqxt_flog) * KQXT_NLOG);
	save("kqxt_err", sizeof(u32) * KQXT_NERR);
	save("kqxt_info", sizeof(u32) * KQXT_NINFO);
	save("mt_mchk", sizeof(struct kqxt_mchk_entry) * KQXT_LOG_SIZE);
	save("mt_htlog", sizeof(struct kqxt_htlog_entry) * KQXT_LOG_SIZE);
	save("mt_mchk_sram", sizeof(struct kqxt_sram_entry) * KQXT_LOG_SIZE);
	for (size_t i = 0; i < sizeof(kSprs) / sizeof(kSprs[0]); i++)
		saved_sprs[i] = sim::spr_get(kSprs[i]);
	dispatch = sim::module_fn<decltype(&ko_kqx_mchk)>(kMod, "ko_kqx_mchk");
	hw_mchk = sim::module_fn<decltype(&kqxt_hw_mchk)>(kMod, "kqxt_hw_mchk");
	fennow = sim::module_fn<decltype(&kqx_fennow_mchk)>(kMod, "kqx_fennow_mchk");
	if (!dispatch || !hw_mchk || !fennow)
		fuzz::fail("kqx_traps_mod's handlers not found");
}

void reset()
{
	for (auto &s : saved)
		memcpy(s.addr, s.bytes.data(), s.len);
	for (size_t i = 0; i < sizeof(kSprs) / sizeof(kSprs[0]); i++)
		sim::spr_set(kSprs[i], saved_sprs[i]);
}

unsigned command(fuzz::Input &in)
{
	switch (in.pick(5)) {
	case 0:
	case 1:
	case 2:
		return KQXT_IOC(in.u8() % 32);
	case 3: /* type 'M' with any direction, size and number */
		return (in.u32() & 0xFFFF00FFu) | ('M' << 8);
	default:
		return in.u32();
	}
}

/* A machine check as the hardware reports it. */
void machine_check(fuzz::Input &in)
{
	uint32_t mcsr = in.flag() ? in.u32() : (in.flag() ? 0x8u : 0x80000000u);
	uint64_t addr;
	switch (in.pick(3)) {
	case 0: /* in the Fennow window */
		addr = 0x400000000ull + ((uint64_t)in.u32() << 1) % 0x300000000ull;
		break;
	case 1: /* at its edges */
		addr = in.flag() ? 0x3FFFFFFFFull + in.u8() % 3 : 0x6FFFFFFFFull + in.u8() % 3;
		break;
	default:
		addr = (uint64_t)in.u32() << 32 | in.u32();
	}
	sim::spr_set(SPRN_MCSR, mcsr);
	sim::spr_set(SPRN_MCARU, (uint32_t)(addr >> 32));
	sim::spr_set(SPRN_MCAR, (uint32_t)addr);
	sim::spr_set(SPRN_MCSRR0, in.u32());
	sim::spr_set(SPRN_MCSRR1, in.u32());

	struct pt_regs regs;
	memset(&regs, 0, sizeof(regs));
	for (int i = 0; i < 32; i++)
		regs.gpr[i] = in.flag() ? in.u32() : 0xC0000000u + (in.u16() << 4);
	regs.nip = in.flag() ? in.u32() : 0xC0000000u + (in.u16() << 2);
	regs.msr = in.flag() ? MSR_PR : (in.flag() ? in.u32() : 0);
	int arg = (int)(in.flag() ? in.u32() : in.u8() % 4);
	switch (in.pick(4)) {
	case 0:
		fennow(&regs, arg);
		break;
	case 1:
		hw_mchk(&regs, arg);
		break;
	case 2:
		dispatch(&regs, arg);
		break;
	default:
		sim::machine_check(&regs);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::setup_once(init);
	fuzz::Input in(data, size);
	fuzz::run_as_process(
		in,
		[&] {
			std::vector<std::string> paths;
			for (unsigned m = 0; m < kMinors; m++)
				paths.push_back("/dev/kqx_mchk" + std::to_string(m));
			doors::Proc proc(paths);
			for (int steps = 0; !in.empty() && steps < 64; steps++) {
				switch (in.pick(12)) {
				case 0:
				case 1:
					proc.open(in);
					break;
				case 2:
					proc.close(in);
					break;
				case 3:
					proc.read(in);
					break;
				case 4:
					proc.write(in);
					break;
				case 5:
				case 6:
				case 7:
					proc.ioctl(in, command(in));
					break;
				case 8:
				case 9:
					machine_check(in);
					break;
				case 10:
					sim::advance_jiffies(in.u16() % 600);
					sim::run_pending();
					break;
				default: {
					if (in.flag()) {
						std::string out;
						sim::read_file("/proc/kqxtraps/all", &out);
					} else {
						/* the panic bit panics by design */
						uint32_t v = in.u32() & ~(uint32_t)KQXT_DBG_PANIC;
						sim::write_file("/proc/sys/kqxt/kqxt_dbg", std::to_string((int32_t)v));
					}
				}
				}
			}
			proc.close_all();
		},
		reset);
	return 0;
}

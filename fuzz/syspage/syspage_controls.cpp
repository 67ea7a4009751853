// The system page's doors: prctl 17 and 101-107 with any arguments (the
// buffer mapped, straddling the end of a mapping, in a hole, or any value),
// the numeric sysctl call with any name under vm (50-53 mostly) and any
// old and new buffers and lengths, and writes and reads of
// /proc/exiting_bays; by processes privileged or not, exec'd or not,
// forked, threads of one another, ended in any order.
//
// Reset: every process ends; then no task slot of the page may still be
// held, and the page's settings get their values from before the input.
#include "board.h"
#include "fuzz_sim.h"

#include <sim/exec.h>
#include <sim/kernel.h>
#include <sim/process.h>
#include <sim/sysctl_binary.h>
#include <sim/task_hooks.h>
#include <sim/time.h>
#include <sim/user.h>
#include <sim/vfs.h>

#include <linux/sched.h>
#include <linux/syspage.h>

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <vector>

namespace {

constexpr int kPrctlNr = 171;
constexpr int kSysctlNr = 149;
constexpr int kCtlVm = 2;
constexpr size_t kBuf = 4096;

struct syspage saved;

void init()
{
	fuzz::boot_board();
	if (!syspage_kaddr)
		fuzz::fail("no system page after boot");
}

struct Proc {
	struct task_struct *t;
	uint32_t buf;  /* kBuf bytes, then a hole */
};

/* An address for a user buffer: in the mapping, straddling its end, in a
 * hole, or any value. */
uint32_t where(fuzz::Input &in, const Proc &p)
{
	switch (in.pick(8)) {
	case 0:
		return p.buf + kBuf - in.pick(16);
	case 1:
		return p.buf + kBuf + 4096 * in.pick(4);
	case 2:
		return in.u32();
	case 3:
		return 0;
	default:
		return p.buf + in.pick(64);
	}
}

void fill(fuzz::Input &in, const Proc &p)
{
	auto b = in.bytes(512);
	if (!b.empty())
		sim::user_write(p.buf + in.pick(64), b.data(), std::min(b.size(), kBuf - 64));
}

void prctl(fuzz::Input &in, const Proc &p)
{
	static const int options[] = { 17, 101, 102, 103, 104, 105, 106, 107 };
	int opt = in.pick(16) ? options[in.pick(8)] : (int)in.u32();
	fill(in, p);
	unsigned long arg2 = in.pick(4) ? where(in, p) : in.u32();
	sim_syscall(kPrctlNr, (unsigned long)opt, arg2, in.u32(), in.u32(), in.u32(), 0);
}

void sysctl(fuzz::Input &in, const Proc &p)
{
	/* the argument block at +1024, the name at +0, the old length at +64,
	 * old at +128, new at +512 (or elsewhere) */
	uint32_t name[4] = { kCtlVm, 50 + in.pick(4), 0, 0 };
	if (in.pick(8) == 0)
		name[0] = in.u32();
	if (in.pick(8) == 0)
		name[1] = in.u32();
	name[2] = in.u32();
	name[3] = in.u32();
	sim::user_write(p.buf, name, sizeof(name));
	struct sysctl_args32 a = {};
	a.name = in.pick(8) ? p.buf : where(in, p);
	a.nlen = in.pick(8) ? 2 : (int32_t)in.u32();
	a.oldval = in.flag() ? p.buf + 128 : (in.flag() ? where(in, p) : 0);
	a.oldlenp = a.oldval || in.flag() ? (in.pick(8) ? p.buf + 64 : where(in, p)) : 0;
	uint32_t oldlen = in.pick(4) ? in.pick(256) : in.u32();
	sim::user_write(p.buf + 64, &oldlen, 4);
	if (in.flag()) {
		auto nv = in.bytes(300);
		if (!nv.empty())
			sim::user_write(p.buf + 512, nv.data(), nv.size());
		a.newval = in.pick(8) ? p.buf + 512 : where(in, p);
		a.newlen = in.pick(8) ? (uint32_t)nv.size() : in.u32();
	}
	sim::user_write(p.buf + 1024, &a, sizeof(a));
	uint32_t args = in.pick(16) ? p.buf + 1024 : where(in, p);
	sim_syscall(kSysctlNr, args, 0, 0, 0, 0, 0);
}

void bays(fuzz::Input &in)
{
	if (in.flag()) {
		static const char *const words[] = { "0x81\n", "0x82", "0x83\n", "1", "2", "3\n", "129" };
		std::string s = in.pick(2) ? words[in.pick(7)] : in.text(40);
		sim::write_file("/proc/exiting_bays", s);
	} else {
		std::string out;
		sim::read_file("/proc/exiting_bays", &out);
	}
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::setup_once(init);
	fuzz::Input in(data, size);
	memcpy(&saved, syspage_kaddr, sizeof(saved));
	std::vector<Proc> procs;
	fuzz::run_input(
		[&] {
			for (int rounds = 0; !in.empty() && rounds < 32; rounds++) {
				unsigned op = in.pick(10);
				if (procs.empty() || op == 0) {
					if (procs.size() >= 6)
						continue;
					struct task_struct *t = nullptr;
					if (procs.empty() || in.pick(3) == 0) {
						t = fuzz::new_process(in.pick(4) != 0, "syspaged");
					} else {
						/* a child or a thread of one of them */
						struct task_struct *parent = procs[in.pick((unsigned)procs.size())].t;
						t = sim::fork_process(parent, in.flag() ? 0 : CLONE_VM | CLONE_THREAD | CLONE_SIGHAND);
					}
					if (!t)
						continue;
					Proc p{ t, 0 };
					if (in.pick(4) != 0 && !(t->mm && procs.size() && in.flag()))
						sim::exec(t);
					{
						sim::ActAs as(t);
						p.buf = sim::user_map(kBuf);
					}
					procs.push_back(p);
					continue;
				}
				Proc &p = procs[in.pick((unsigned)procs.size())];
				sim::ActAs as(p.t);
				switch (op) {
				case 1:
				case 2:
				case 3:
				case 4:
					prctl(in, p);
					break;
				case 5:
				case 6:
					sysctl(in, p);
					break;
				case 7:
					bays(in);
					break;
				case 8:
					sim::advance_jiffies(in.pick(8));
					break;
				default: {
					/* one of them ends */
					size_t i = &p - procs.data();
					struct task_struct *t = p.t;
					procs.erase(procs.begin() + (long)i);
					sim::process_end(t);
					sim::process_release(t);
					break;
				}
				}
			}
			while (!procs.empty()) {
				size_t i = in.pick((unsigned)procs.size());
				struct task_struct *t = procs[i].t;
				procs.erase(procs.begin() + (long)i);
				sim::process_end(t);
				sim::process_release(t);
			}
		},
		[&] {
			struct syspage *sp = syspage_kaddr;
			for (int i = 0; i < SYSPAGE_TASK_ENTRIES; i++)
				if (syspage_get_be32(&sp->tasks[i].pid) != syspage_get_be32(&saved.tasks[i].pid))
					fuzz::fail("task slot " + std::to_string(i) + " still held after its process ended");
			sp->log_level = saved.log_level;
			sp->chassis_type = saved.chassis_type;
			sp->exiting_bays = saved.exiting_bays;
			memcpy(sp->tz_string, saved.tz_string, sizeof(sp->tz_string));
		});
	return 0;
}

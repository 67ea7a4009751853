// Process-service doors: the live-dump ptrace request (pid, parameter
// block in the caller's memory or a bad address), prctl 18, and writes and
// reads of /proc/<pid>/fault_notify and /proc/<pid>/times, by a privileged
// or an unprivileged caller, on a target process of one to three user
// threads, with signals sent in between. The sysctl and /proc root files
// of the same subsystem are the text_stores target's.
#include "fuzz_sim.h"

#include <linux/livedump.h>
#include <linux/coredump.h>
#include <linux/sched.h>
#include <linux/signal.h>
#include <linux/mm.h>

#include <sim/coredump.h>
#include <sim/process.h>
#include <sim/task_hooks.h>
#include <sim/time.h>
#include <sim/user.h>
#include <sim/uthread.h>
#include <sim/vfs.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned long THREAD = CLONE_VM | CLONE_THREAD | CLONE_SIGHAND | CLONE_FILES;
std::vector<task_struct *> made;

void init()
{
	sim::core_pipe_program("/sbin/fuzzcore", sim::PipeKind::Read);
	strcpy(core_pattern, "|/sbin/fuzzcore %p");
}

task_struct *target(fuzz::Input &in)
{
	sim::ProcessDesc desc;
	desc.comm = "fuzzd";
	desc.sys_admin = desc.net_admin = in.flag();
	task_struct *t = sim::process_create(desc);
	made.push_back(t);
	sim::user_map(PAGE_SIZE, 3, t->mm);
	int threads = 1 + (int)in.pick(3);
	sim::uthread_start(t, [threads] {
		for (int i = 1; i < threads; i++)
			sim::u_clone(THREAD, [] { for (;;) sim::u_sleep(50); });
		for (;;)
			sim::u_sleep(50);
	});
	sim::run_until([&] { return (int)sim::thread_group(t).size() == threads; }, 20);
	return t;
}

void body(fuzz::Input &in)
{
	task_struct *t = target(in);
	task_struct *caller = in.flag() ? sim::test_process() : fuzz::new_process(false, "fuzzcaller");
	if (caller != sim::test_process())
		made.push_back(caller);
	std::string dir = "/proc/" + std::to_string(t->pid);
	for (int step = 0; step < 8 && !in.empty(); step++) {
		sim::ActAs as(caller);
		switch (in.pick(6)) {
		case 0: {
			/* the parameter block, a NULL pointer or an unmapped address */
			unsigned long data = 0;
			unsigned how = in.pick(3);
			if (how == 1) {
				auto b = in.bytes(16);
				b.resize(16);
				data = sim::user_alloc(b.data(), b.size(), caller->mm);
			} else if (how == 2) {
				data = 0x10;
			}
			/* the target, or an id that names no task (the simulation's
			 * other processes run no user threads that would take the
			 * dump's SIGKILL) */
			pid_t pid = in.pick(4) ? t->pid : (pid_t)(30000 + in.pick(200));
			sim_syscall(26, PTRACE_LIVEDUMP, (unsigned long)pid, 0, data, 0, 0);
			break;
		}
		case 1:
			sim_syscall(171, 18, in.u32(), 0, 0, 0, 0);
			break;
		case 2:
			sim::write_file(dir + "/fault_notify", in.text(20));
			break;
		case 3:
			sim::write_file(dir + "/times", in.text(20));
			break;
		case 4: {
			std::string out;
			sim::read_file(dir + "/fault_notify", &out);
			sim::read_file(dir + "/times", &out);
			break;
		}
		case 5: {
			static const int sigs[] = { SIGTERM, SIGUSR1, SIGSEGV, SIGCHLD, SIGKILL };
			kill_pid(find_vpid(t->pid), sigs[in.pick(5)], 0);
			sim::run_until([] { return false; }, in.pick(4));
			break;
		}
		}
	}
}

void reset()
{
	sim::uthreads_end_all();
	for (auto *p : made)
		fuzz::end_process(p);
	made.clear();
	sim::test_process()->fault_notify = 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	fuzz::setup_once(init);
	fuzz::Input in(data, size);
	fuzz::run_input([&] { body(in); }, reset);
	return 0;
}

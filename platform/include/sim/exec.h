#pragma once
/* Test-side control of exec, fork and clone of simulated processes. C++.
 * exec runs the platform's exec path as the given task: a fresh address
 * space with the initial stack, setup_arg_pages (with the image's change at
 * its common exit), then the new program's credentials are installed, as
 * load_elf_binary does after setup_arg_pages. */
#include <linux/types.h>
#include <string>

struct task_struct;

namespace sim {

struct ExecDesc {
	std::string comm;               /* "" keeps the command name */
	bool setuid_root = false;       /* the program is set-user-id root:
					   euid 0 and the full capability sets */
	bool drop_caps = false;         /* the new program ends up with no
					   capabilities (a non-root program) */
	bool randomize_stack = false;   /* stack randomisation on */
	unsigned long random_pages = 0; /* its offset, 0 to 0x7FF pages */
};

/* 0 or a negative errno (the process keeps its old image then). */
int exec(struct task_struct *p, const ExecDesc &desc = ExecDesc());

/* copy_process: a child of parent (fork, or with CLONE_VM | CLONE_THREAD |
 * CLONE_SIGHAND a thread of its group). The task record is copied from the
 * parent; the child's times start at 0; the image's change points run.
 * nullptr on failure. The child is ended like any process (process_end). */
struct task_struct *fork_process(struct task_struct *parent, unsigned long clone_flags = 0);

} // namespace sim

namespace sim {

/* After boot: a privileged daemon process (comm) is created and execs, so
 * it gets the system page; it claims a task slot with prctl 17, runs
 * `ticks` user-mode ticks, and its slot entry is read through its mapping
 * of the page and logged ("<comm>[pid]: syspage slot N: pid P utime U ms
 * stime S ms"). Returns the slot, or a negative errno. The process stays
 * (*daemon, when given). */
int boot_syspage_daemon(const char *comm, unsigned long ticks = 25,
			struct task_struct **daemon = nullptr);

} // namespace sim

#pragma once
/* Points inside the platform's process paths where the kernel image makes
 * its changes: fork, exec and prctl (the tick and exit call the image's
 * functions directly, see clock.cpp and task.cpp). The image registers a
 * record at load; the platform calls every registered record, oldest
 * first. C-compatible: kernel-side code registers through it. */
struct task_struct;

struct sim_task_hooks {
	/* copy_process: the new task, before it can run */
	void (*copy_process)(struct task_struct *p, unsigned long clone_flags);
	/* setup_arg_pages: at its common exit, mmap_sem released; current is
	 * the exec'ing task, still with the credentials it had before exec */
	void (*setup_arg_pages_exit)(void);
	/* sys_prctl option switch, after the security module declined: sets
	 * *handled when the option is one of the image's */
	long (*prctl)(int option, unsigned long arg2, unsigned long arg3,
		      unsigned long arg4, unsigned long arg5, int *handled);
	struct sim_task_hooks *next;
};

#ifdef __cplusplus
extern "C" {
#endif
void sim_register_task_hooks(struct sim_task_hooks *h);
/* Called by the platform's paths. */
void sim_hooks_copy_process(struct task_struct *p, unsigned long clone_flags);
void sim_hooks_setup_arg_pages_exit(void);
long sim_hooks_prctl(int option, unsigned long arg2, unsigned long arg3,
		     unsigned long arg4, unsigned long arg5, int *handled);

/* System-call table of the simulated board (PowerPC numbers). The image
 * enters its own calls; an empty slot answers -ENOSYS. */
typedef long (*sim_syscall_fn)(unsigned long a1, unsigned long a2, unsigned long a3,
			       unsigned long a4, unsigned long a5, unsigned long a6);
void sim_register_syscall(int nr, sim_syscall_fn fn, const char *name);
/* An entry that saves every register in the frame first (r13 to r31,
 * trap bit 0 cleared), as the fork and clone entries do. */
void sim_register_syscall_full(int nr, sim_syscall_fn fn, const char *name);
int sim_syscall_full_regs(int nr);
/* Name a slot was entered under, NULL for an empty slot. */
const char *sim_syscall_name(int nr);
long sim_syscall(int nr, unsigned long a1, unsigned long a2, unsigned long a3,
		 unsigned long a4, unsigned long a5, unsigned long a6);

/* The security module's prctl hook: it answers first; -ENOSYS declines
 * and lets the option switch run. NULL: no module (always declines). */
typedef int (*sim_security_prctl_fn)(int option, unsigned long arg2, unsigned long arg3,
				     unsigned long arg4, unsigned long arg5);
void sim_set_security_prctl(sim_security_prctl_fn fn);
long sys_prctl(int option, unsigned long arg2, unsigned long arg3,
	       unsigned long arg4, unsigned long arg5);
#ifdef __cplusplus
}
#endif

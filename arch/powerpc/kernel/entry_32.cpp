// The system-call entries that save the whole register frame: exit,
// ptrace and exit_group enter through ppc_exit, ppc_ptrace and
// ppc_exit_group, which (like the fork and clone entries) store r13 to
// r31 in the frame and clear bit 0 of its trap word before calling
// SyS_exit, SyS_ptrace and sys_exit_group, so that a thread cloned inside
// one of these calls hands complete registers to its clone. The board's
// assembly is entry_32.S; here the table's entries carry the same mark.
#include <linux/kernel.h>
#include <linux/sched.h>
#include <sim/task_hooks.h>

#define __NR_exit	1
#define __NR_ptrace	26
#define __NR_exit_group	234

static long ppc_exit(unsigned long status, unsigned long, unsigned long, unsigned long,
		     unsigned long, unsigned long)
{
	return SyS_exit((long)status);
}

static long ppc_ptrace(unsigned long request, unsigned long pid, unsigned long addr,
		       unsigned long data, unsigned long, unsigned long)
{
	return SyS_ptrace((long)request, (long)pid, addr, data);
}

static long ppc_exit_group(unsigned long status, unsigned long, unsigned long, unsigned long,
			   unsigned long, unsigned long)
{
	return sys_exit_group((int)status);
}

static void __attribute__((constructor)) entry_32_register(void)
{
	sim_register_syscall_full(__NR_exit, ppc_exit, "ppc_exit");
	sim_register_syscall_full(__NR_ptrace, ppc_ptrace, "ppc_ptrace");
	sim_register_syscall_full(__NR_exit_group, ppc_exit_group, "ppc_exit_group");
}

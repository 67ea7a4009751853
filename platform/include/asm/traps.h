#pragma once
/* Exceptions of the simulated core. */
#include <asm/ptrace.h>

#ifdef __cplusplus
extern "C" {
#endif
/* The user-exception path: delivers signal signr with code and fault
 * address addr to the current task (forced: it cannot be blocked). */
void _exception(int signr, struct pt_regs *regs, int code, unsigned long addr);
/* The machine-check entry: the machine's hook first; when it does not
 * report the check handled, the platform decodes MCSR, signals a user
 * task with SIGBUS and ends the kernel on a check from kernel mode. */
void machine_check_exception(struct pt_regs *regs);
#ifdef __cplusplus
}
#endif

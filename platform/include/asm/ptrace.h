#pragma once
/* The registers an exception saves on entry (32-bit PowerPC). */
#include <linux/types.h>
#include <asm/reg.h>

struct pt_regs {
	unsigned long gpr[32];
	unsigned long nip;
	unsigned long msr;
	unsigned long orig_gpr3;
	unsigned long ctr;
	unsigned long link;
	unsigned long xer;
	unsigned long ccr;
	unsigned long mq;
	unsigned long trap;
	unsigned long dar;
	unsigned long dsisr;
	unsigned long result;
};

#define user_mode(regs) (((regs)->msr & MSR_PR) != 0)
#define instruction_pointer(regs) ((regs)->nip)

#ifdef __cplusplus
extern "C" {
#endif
/* Prints the saved registers to the kernel log. */
void show_regs(struct pt_regs *regs);
#ifdef __cplusplus
}
#endif
